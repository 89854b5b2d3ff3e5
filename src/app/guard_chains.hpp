// The real guards of the route table's six chains (route_table.hpp):
//
//   Public    RefusalLimit, MaintenanceMode, CallerLimit (the caller is its address)
//   Setup     MaintenanceMode, SetupGuard
//   SignedIn  RefusalLimit, Auth, MaintenanceMode, CallerLimit
//   Reseller  RefusalLimit, Auth, MaintenanceMode, RequireRole("reseller"), CallerLimit
//   Webhook   RefusalLimit, Auth, MaintenanceMode, RequireRole("admin", "reseller"), CallerLimit
//   Admin     RefusalLimit, IPWhitelist, Auth, MaintenanceMode, RequireRole("admin"), CallerLimit
//
// One guard object of each kind is shared by all chains. `setupGuard` is the first-run
// setup's guard; without one the setup chain refuses every request (403 "already
// configured"), so a setup route can never be served unguarded.
#pragma once
#include <string>

#include "app/route_table.hpp"
#include "db/db.hpp"

namespace hd::app {

GuardChains guardChains(std::string jwtSecret, const db::DB& db, http::HandlerFunc setupGuard = {});

}  // namespace hd::app
