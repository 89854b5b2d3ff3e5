// A site's five PHP limits (memory, upload, POST size, execution and input time) and the
// OPcache of its PHP version.
//
//   read      GET /admin/sites/:id/phpconfig, GET /sites/:id/phpconfig
//   update    PUT /admin/sites/:id/phpconfig (the row's five columns, then the agent)
//   OPcache   POST /admin/sites/:id/opcache/reset, POST /sites/:id/opcache/reset
//
// Customers may read and empty the OPcache when the package of their oldest active
// subscription grants "perm_manage_php_settings"; only administrators change the limits.
// A site on no server (server_id 0) is updated in the database only; its OPcache reset is
// answered 503 "no_agent".
#pragma once
#include <cstdint>
#include <optional>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class PHPConfigHandler {
 public:
  PHPConfigHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminGetPHPConfig(http::Context& c);
  void CustomerGetPHPConfig(http::Context& c);
  void AdminUpdatePHPConfig(http::Context& c);
  void AdminOPcacheReset(http::Context& c);
  void CustomerOPcacheReset(http::Context& c);

 private:
  // The customer routes' prelude and lookup; nullopt when answered.
  std::optional<models::Site> customerSite(http::Context& c);
  std::optional<models::Site> adminSite(http::Context& c);
  // Pushes the stored limits to the site's agent; false when the route has been answered.
  bool applyToAgent(http::Context& c, const models::Site& site);
  void resetOPcache(http::Context& c, const models::Site& site, bool customerRoute);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
