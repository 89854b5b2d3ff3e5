// Password-protected directories of a site: one row per protection and one setting on the
// site's server, made by its agent, which keeps the password file (agent first, row
// second, neither undone). User names and passwords go to the agent only: never stored,
// logged or answered.
//
//   list     GET /admin/protected-dirs, GET /protected-dirs ("subscription_id" filter)
//   create   POST /admin/protected-dirs (for the body's "customer_id"), POST /protected-dirs
//   delete   DELETE /admin/protected-dirs/:id, DELETE /protected-dirs/:id
//
// Both create routes pass the gate "perm_manage_htpasswd" for the customer the protection
// is made for. Paths, realms and user names are checked before the agent sees them. A row
// whose site is gone is deleted without an agent call.
#pragma once
#include "handlers/common/twin_routes.hpp"

namespace hd::handlers {

struct ProtectedDirArea;  // protected_dir.cpp
using ProtectedDirHandler = TwinRoutes<ProtectedDirArea>;

}  // namespace hd::handlers
