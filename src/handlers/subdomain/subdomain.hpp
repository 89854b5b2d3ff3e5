// Subdomains: a label under one of a customer's domains, served by one of its sites from a
// directory of its own.
//
//   GET/POST /admin/subdomains, DELETE /admin/subdomains/:id   (any customer's)
//   GET/POST /subdomains,       DELETE /subdomains/:id         (the caller's own)
//
// A creation writes the row and answers; detached tasks on the background pool (each with
// its own copies) make the directory and the A record in the parent domain's zone, re-send
// the site and reissue its certificate. A deletion removes the row; detached tasks delete
// the A record, re-send the site and reissue the certificate. The directory stays.
#pragma once
#include <cstdint>
#include <string>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class SubdomainHandler {
 public:
  SubdomainHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  // The background steps, public so that they can be run directly.
  static void applySubdomain(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub, models::Site site);
  static void removeSubdomain(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub);

 private:
  void createSubdomain(http::Context& c, std::uint64_t customerID);
  void deleteSubdomain(http::Context& c, std::uint64_t id, std::uint64_t customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
