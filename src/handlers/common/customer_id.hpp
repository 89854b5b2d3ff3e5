// The caller's customer for the customer-facing handlers: the customers row whose user_id
// is the request's user id.
//
//   auto customerID = resolveCustomerID(c, db_);
//   if (!customerID) return;   // answered
//
// No row: 404 {error "customer profile not found", message "Kein Kundenprofil gefunden"}.
// Another database error: logged at ERROR "failed to resolve customer from user id" with
// "error" and "user_id", then 500 {error "internal server error", message "An unexpected
// error occurred"}.
#pragma once
#include <cstdint>
#include <optional>

#include "db/db.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

std::optional<std::uint64_t> resolveCustomerID(http::Context& c, db::Session& db);

}  // namespace hd::handlers
