/*
 * Answers the traffic requests of three kinds of caller through one shared report builder. Each
 * entry point first settles which subscription is meant and whether the caller may see it, sending
 * its own error and stopping when that fails; getTraffic then reads the month's rows, sums them
 * and adds the package limit. getTraffic checks no permission itself, so a new caller has to do so
 * before calling it.
 */
#include "handlers/traffic/traffic.hpp"

#include <chrono>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/log.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "services/traffic_worker.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;

// Ids past the database's bigint range name no row; asking would fail the statement.
bool trafficStorableID(std::uint64_t id) {
  return id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

std::string utcDate(TimePoint t) {
  // floor rounds down to the UTC day, so 23:30 UTC on 5 March still prints as the 5th.
  std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

void addTrafficTotal(std::int64_t& total, std::int64_t v) {
  // The total saturates instead of wrapping. Overflow needs both operands to have the same sign,
  // so the sign of v tells which end was passed: with the total 5 below the maximum, adding 10
  // leaves the maximum.
  if (__builtin_add_overflow(total, v, &total))
    total = v > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Null means the 401 has already been sent, so the caller just returns.
const http::Claims* trafficClaims(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  return claims;
}

}  // namespace

void TrafficHandler::getTraffic(http::Context& c, std::uint64_t subscriptionID) {
  TimePoint now = hd::now();
  std::vector<models::TrafficRecord> rows;
  // An id too large to store skips the query and gets the same answer as a month without traffic:
  // status 200, no records and zero totals.
  if (trafficStorableID(subscriptionID)) {
    // The upper bound is exclusive, so a row dated at the start of next month is not counted twice
    // across two reports. The id breaks ties between rows of the same date.
    auto got = db_.list<models::TrafficRecord>(
        db::where("subscription_id = $1 AND date >= $2 AND date < $3", subscriptionID, services::utcMonthStart(now),
                  services::utcNextMonthStart(now))
            .orderBy("date ASC, id ASC"));
    if (!got) {
      log::error("failed to list traffic records", {{"error", got.error()}});
      return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
    }
    rows = std::move(*got);
  }

  json::array records;
  records.reserve(rows.size());
  std::int64_t in = 0, out = 0, requests = 0;
  for (const auto& r : rows) {
    records.emplace_back(json::object{{"date", utcDate(r.Date)},
                                      {"inbound_bytes", r.InboundBytes},
                                      {"outbound_bytes", r.OutboundBytes},
                                      {"requests", r.Requests}});
    addTrafficTotal(in, r.InboundBytes);
    addTrafficTotal(out, r.OutboundBytes);
    addTrafficTotal(requests, r.Requests);
  }

  // The limit is extra information: a failed lookup leaves it 0 and the report is still sent.
  std::int64_t limit = 0;
  if (trafficStorableID(subscriptionID))
    if (auto sub = db_.find<models::Subscription>(subscriptionID))
      if (auto pkg = db_.find<models::Package>(sub->PackageID)) limit = pkg->MaxTrafficGB;

  json::object data;
  data["records"] = std::move(records);
  data["total_inbound"] = in;
  data["total_outbound"] = out;
  data["total_requests"] = requests;
  data["max_traffic_gb"] = limit;
  http::Success(c, 200, std::move(data), "OK");
}

void TrafficHandler::AdminGetTraffic(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  getTraffic(c, *id);
}

void TrafficHandler::ResellerGetTraffic(http::Context& c) {
  const http::Claims* claims = trafficClaims(c);
  if (!claims) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 403, "not a reseller", "Zugriff verweigert");
  // Starting as "not found" lets an id that cannot be stored take the same 404 path as a missing
  // row, without a query.
  Result<models::Subscription> sub = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (trafficStorableID(*id)) sub = db_.find<models::Subscription>(*id);
  if (!sub) return http::Failure(c, 404, "not found", "Subscription nicht gefunden");
  // Ownership runs from subscription to customer to reseller; matching both ids in one query
  // proves the last link.
  auto customer = db_.first<models::Customer>(db::where("id = $1 AND reseller_id = $2", sub->CustomerID, reseller->ID));
  if (!customer) return http::Failure(c, 403, "not your customer", "Zugriff verweigert");
  getTraffic(c, sub->ID);
}

void TrafficHandler::CustomerGetTraffic(http::Context& c) {
  const http::Claims* claims = trafficClaims(c);
  if (!claims) return;
  auto customer = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!customer) {
    // Only a missing profile is a 404; other database errors are logged and answered 500.
    if (customer.error().is(db::kNotFound))
      return http::Failure(c, 404, "customer profile not found", "Kein Kundenprofil gefunden");
    log::error("failed to resolve customer from user id", {{"error", customer.error()}, {"user_id", claims->UserID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  auto subID = getSubscriptionIDForCustomer(db_, customer->ID);
  // An id of 0 means that no subscription was found.
  if (subID == 0) return http::Failure(c, 404, "no_subscription", "Keine aktive Subscription vorhanden");
  getTraffic(c, subID);
}

}  // namespace hd::handlers
