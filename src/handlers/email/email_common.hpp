// Answers and helpers shared by the sources of the mail handler (not used elsewhere).
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/rfc3339.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"

namespace hd::handlers::emailshared {

inline void internalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

inline void mailboxNotFound(http::Context& c) { http::Failure(c, 404, "mailbox not found", "Postfach nicht gefunden"); }

// Ids beyond bigint name no row (asking would fail the statement: 500 instead of 404).
inline bool storableID(std::uint64_t id) {
  return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// The text after the last "@".
inline std::string domainPart(std::string_view email) {
  auto at = email.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(email.substr(at + 1));
}

// The mailbox as every answer shows it (never the subscription, password or texts).
inline boost::json::object mailboxListItem(const models::Mailbox& m, std::string customerName) {
  boost::json::object o;
  o.reserve(11);
  o.emplace("id", m.ID);
  o.emplace("customer_id", m.CustomerID);
  o.emplace("customer_name", std::move(customerName));
  o.emplace("email", m.Email);
  o.emplace("domain", m.Domain);
  o.emplace("quota_mb", m.QuotaMB);
  o.emplace("used_mb", m.UsedMB);
  o.emplace("active", m.Active);
  o.emplace("autoresponder_enabled", m.AutoresponderEnabled);
  o.emplace("created_at", formatRFC3339UTC(m.CreatedAt));
  o.emplace("updated_at", formatRFC3339UTC(m.UpdatedAt));
  return o;
}

}  // namespace hd::handlers::emailshared
