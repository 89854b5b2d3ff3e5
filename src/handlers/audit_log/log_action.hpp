// LogAction: the one writer of the audit log ("audit_logs", record models::AuditLog).
//
// Call it after an action has succeeded (or a background job was accepted) and before
// answering, with the handler's plain database handle (never a transaction, so the row
// is written on its own):
//
//   handlers::LogAction(db_, c, "create", "site", site.ID, site.Domain, "");
//
// The row takes the request's client address, the user id the authentication guard
// stored (0 without one) and the e-mail and role of the request's claims (empty without).
// A text longer than its column is cut to fit, so the row is never lost to a long name.
// A failed write is logged at ERROR as "failed to write audit log" and not reported: the
// caller answers as if the row had been written.
#pragma once
#include <cstdint>
#include <string_view>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

void LogAction(db::DB& db, const http::Context& c, std::string_view action, std::string_view resourceType,
               std::uint64_t resourceID, std::string_view resourceName, std::string_view details);

}  // namespace hd::handlers
