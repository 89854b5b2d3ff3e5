/*
 * Assembles the guard lists per route group; their order is behaviour, since a guard that aborts
 * answers for those behind it.
 */
#include "middleware/chains.hpp"

#include "http/envelope.hpp"
#include "middleware/auth.hpp"
#include "middleware/ip_whitelist.hpp"
#include "middleware/maintenance.hpp"

namespace hd::middleware {

app::GuardChains guardChains(std::string jwtSecret, const db::DB& db, http::HandlerFunc setupGuard) {
  // Without a guard from the caller, setup counts as done and requests that pass maintenance end
  // in 403.
  if (!setupGuard)
    setupGuard = [](http::Context& c) {
      c.AbortWithStatusJSON(403, http::Envelope(nullptr, "already configured", "Das Panel ist bereits eingerichtet"));
    };
  auto maintenance = MaintenanceMode(db);
  auto auth = Auth(std::move(jwtSecret));
  app::GuardChains g;
  g.Public = {maintenance};
  g.Setup = {maintenance, std::move(setupGuard)};
  g.SignedIn = {auth, maintenance};
  g.Reseller = {auth, maintenance, RequireRole({"reseller"})};
  g.Webhook = {auth, maintenance, RequireRole({"admin", "reseller"})};
  // The whitelist stands before auth, so an address it refuses costs no look at credentials.
  g.Admin = {IPWhitelist(db), auth, maintenance, RequireRole({"admin"})};
  return g;
}

}  // namespace hd::middleware
