// IPAddressHandler: the pool of IP addresses of the managed servers (table ip_addresses) —
// list with server and subscription names, create, update, delete (refused while a
// subscription uses the address) and detection of the addresses the agents report.
// Administrator routes; none writes the audit log.
//
// One object, built at start with the database handle; the resolver is set afterwards.
#pragma once
#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class IPAddressHandler {
 public:
  explicit IPAddressHandler(db::DB db) : db_(std::move(db)) {}
  void SetResolver(agent::ResolverPtr r) { resolver_ = std::move(r); }

  void List(http::Context& c);
  void Create(http::Context& c);
  void Update(http::Context& c);
  void Delete(http::Context& c);
  void Detect(http::Context& c);

 private:
  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
