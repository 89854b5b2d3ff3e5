/*
 * Maps the request's user to a customer id with one query, and answers the request itself whenever
 * it returns nullopt.
 */
#include "handlers/common/customer_id.hpp"

#include "core/log.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

std::optional<std::uint64_t> resolveCustomerID(http::Context& c, db::Session& db) {
  // A request without a user id searches for user 0 and takes the same error paths.
  const std::uint64_t userID = http::GetUserID(c).value_or(0);
  auto cust = db.first<models::Customer>(db::where("user_id = $1", userID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer profile not found", "Kein Kundenprofil gefunden");
  } else {
    log::error("failed to resolve customer from user id", {{"error", cust.error()}, {"user_id", userID}});
    http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  return std::nullopt;
}

}  // namespace hd::handlers
