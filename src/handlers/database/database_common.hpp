// Answers and entries shared by the sources of the database handler (not used elsewhere).
#pragma once
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "http/envelope.hpp"

namespace hd::handlers::dbshared {

inline void internalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

inline void notAuthenticated(http::Context& c) {
  http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
}

inline void databaseNotFound(http::Context& c) { http::Failure(c, 404, "database not found", "Datenbank nicht gefunden"); }

// Ids beyond the database's bigint range name no row; asking for one would fail the
// statement and answer 500 instead of 404.
inline bool storableID(std::uint64_t id) {
  return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// First name, one blank, last name (a lone blank when both are empty).
inline std::string customerName(std::string_view first, std::string_view last) {
  std::string s;
  s.reserve(first.size() + 1 + last.size());
  s.append(first).append(" ").append(last);
  return s;
}

// One entry of the lists and the answer of a single read.
inline boost::json::object listItem(std::uint64_t id, std::uint64_t customerID, std::string customerName,
                                    std::string_view name, std::string_view dbUser, bool hasPassword,
                                    TimePoint createdAt, TimePoint updatedAt) {
  boost::json::object o;
  o.reserve(8);
  o.emplace("id", id);
  o.emplace("customer_id", customerID);
  o.emplace("customer_name", std::move(customerName));
  o.emplace("name", name);
  o.emplace("db_user", dbUser);
  o.emplace("has_password", hasPassword);
  o.emplace("created_at", formatRFC3339UTC(createdAt));
  o.emplace("updated_at", formatRFC3339UTC(updatedAt));
  return o;
}

}  // namespace hd::handlers::dbshared
