/*
 * Builds the six ordered guard lists that RouteTable::with later applies to a route group, front
 * to back. Guards used by several chains are built first and copied into each list; the role
 * checks and the address check are built in place.
 */
#include "app/guard_chains.hpp"

#include "http/envelope.hpp"
#include "middleware/auth.hpp"
#include "middleware/caller_limit.hpp"
#include "middleware/ip_whitelist.hpp"
#include "middleware/maintenance.hpp"

namespace hd::app {

GuardChains guardChains(std::string jwtSecret, const db::DB& db, http::HandlerFunc setupGuard) {
  if (!setupGuard)
    setupGuard = [](http::Context& c) {
      c.AbortWithStatusJSON(403, http::Envelope(nullptr, "already configured", "Das Panel ist bereits eingerichtet"));
    };
  auto maintenance = middleware::MaintenanceMode(db);
  auto auth = middleware::Auth(std::move(jwtSecret));
  auto callers = middleware::CallerLimit();
  // Before anything that reads the database: a caller's flood past its bound is refused cheaply.
  auto refusals = middleware::RefusalLimit();
  GuardChains g;
  g.Public = {refusals, maintenance, callers};
  g.Setup = {maintenance, std::move(setupGuard)};
  g.SignedIn = {refusals, auth, maintenance, callers};
  g.Reseller = {refusals, auth, maintenance, middleware::RequireRole({"reseller"}), callers};
  g.Webhook = {refusals, auth, maintenance, middleware::RequireRole({"admin", "reseller"}), callers};
  // The address check comes before auth, so a request it refuses never reaches the token check;
  // the role check has to follow auth, which identifies the caller.
  g.Admin = {refusals, middleware::IPWhitelist(db), auth, maintenance, middleware::RequireRole({"admin"}), callers};
  return g;
}

}  // namespace hd::app
