// The maintenance guard, in every chain below "/api/v1": first in the public and setup
// chains, right after Auth elsewhere so that it sees the caller's claims.
//
// While "maintenance_mode" is "true" (guard_settings.hpp) only these pass: paths beginning
// "/api/v1/auth/", "/api/v1/setup/" or "/api/docs", the path "/health", and callers whose
// role is "admin" (so administrators can switch maintenance off through the API). Every
// other request gets 503 {"error": "maintenance", "message": "Das Panel befindet sich im
// Wartungsmodus. Bitte versuchen Sie es später erneut."}.
#pragma once
#include <string_view>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::middleware {

http::HandlerFunc MaintenanceMode(db::DB db);

// Whether the decoded request path stays open during maintenance for every caller.
bool maintenanceExempt(std::string_view path);

}  // namespace hd::middleware
