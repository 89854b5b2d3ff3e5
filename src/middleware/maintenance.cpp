/*
 * Turns requests away during maintenance; the cached switch is asked first, so while it is off
 * neither path nor claims are looked at.
 */
#include "middleware/maintenance.hpp"

#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "middleware/guard_settings.hpp"

namespace hd::middleware {

bool maintenanceExempt(std::string_view path) {
  // The slash at the end matters: "/api/v1/authors" is not exempt, whereas "/api/docs" also covers
  // longer names and "/health" must match whole.
  return path.starts_with("/api/v1/auth/") || path.starts_with("/api/v1/setup/") || path.starts_with("/api/docs") ||
         path == "/health";
}

http::HandlerFunc MaintenanceMode(db::DB db) {
  return [db = std::move(db)](http::Context& c) {
    if (!loadMaintenanceMode(db)) return;
    if (maintenanceExempt(c.Path())) return;
    // Claims may be null, as in chains without Auth; such a caller is refused like any other role.
    if (const auto* claims = http::GetClaims(c); claims && claims->Role == "admin") return;
    c.AbortWithStatusJSON(503, http::Envelope(nullptr, "maintenance",
                                              "Das Panel befindet sich im Wartungsmodus. Bitte versuchen Sie es "
                                              "später erneut."));
  };
}

}  // namespace hd::middleware
