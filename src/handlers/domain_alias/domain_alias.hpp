// Domain aliases: further host names under which the site of an existing domain answers.
//
//   GET/POST /admin/domain-aliases, DELETE /admin/domain-aliases/:id   (any customer's)
//   GET/POST /domain-aliases,       DELETE /domain-aliases/:id         (the caller's own)
//
// A creation writes the alias row and a domain row of the same name and answers; a detached
// task on the background pool (with copies of the rows) then creates the name's zone, points
// the name and its "www." name at the site server's public IPv4 address, re-sends the
// site's full configuration and reissues its certificate. A deletion removes the alias row;
// detached tasks remove the zone, re-send the site and reissue the certificate.
#pragma once
#include <cstdint>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class DomainAliasHandler {
 public:
  DomainAliasHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  // The background steps, public so that they can be run directly.
  static void applyAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias, models::Site site);
  static void removeAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias);

 private:
  void createAlias(http::Context& c, std::uint64_t customerID);
  void deleteAlias(http::Context& c, std::uint64_t id, std::uint64_t customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
