// Traffic reports: a subscription's traffic of the current UTC month, day by day, with the
// month's totals and its package's limit ("max_traffic_gb", 0 when the subscription or
// its package cannot be read).
//   GET /api/v1/admin/subscriptions/:id/traffic     AdminGetTraffic     any subscription
//   GET /api/v1/reseller/subscriptions/:id/traffic  ResellerGetTraffic  its customers' ones
//   GET /api/v1/traffic                             CustomerGetTraffic  the caller's active
//                                                   subscription with the lowest id
// Days are printed as UTC days ("YYYY-MM-DD"), whatever the process's time zone.
#pragma once
#include <cstdint>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class TrafficHandler {
 public:
  explicit TrafficHandler(db::DB db) : db_(std::move(db)) {}

  void AdminGetTraffic(http::Context& c);
  void ResellerGetTraffic(http::Context& c);
  void CustomerGetTraffic(http::Context& c);

 private:
  void getTraffic(http::Context& c, std::uint64_t subscriptionID);
  db::DB db_;
};

}  // namespace hd::handlers
