// WAFHandler: the web application firewall's event log and a site's rule exclusions,
// relayed to the agent of the site's server. Administrators reach every site; customers
// only their own and only with the package permission "perm_waf" (checked before the site
// is looked at). Nothing is stored here and nothing is written to the audit log.
//
// One object, built at start with the database handle and the resolver.
#pragma once
#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

class WAFHandler {
 public:
  WAFHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminGetLogs(http::Context& c);
  void AdminGetExclusions(http::Context& c);
  void AdminSaveExclusions(http::Context& c);
  void CustomerGetLogs(http::Context& c);
  void CustomerGetExclusions(http::Context& c);
  void CustomerSaveExclusions(http::Context& c);

 private:
  agent::ClientPtr resolveAgentForSite(http::Context& c, const models::Site& site);
  agent::ClientPtr defaultAgent(http::Context& c);
  // The calling customer's id after the permission gate; nullopt when answered.
  std::optional<std::uint64_t> customerGate(http::Context& c);
  // The site by id (and customer); nullopt when answered 404 (or 500).
  std::optional<models::Site> loadSite(http::Context& c, std::uint64_t siteID, std::optional<std::uint64_t> customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
