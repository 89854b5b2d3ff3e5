// Routes of the area "Managed servers and system administration": SystemHandler,
// IPAddressHandler, TrafficHandler, FirewallHandler, Fail2banHandler, WAFHandler,
// SecurityHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerServerRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::TrafficHandler;
  t.group("", Chain::SignedIn).GET("/traffic", HD_ROUTE(w.traffic, TrafficHandler, CustomerGetTraffic));
  t.group("/reseller", Chain::Reseller)
      .GET("/subscriptions/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, ResellerGetTraffic));
  t.group("/admin/subscriptions", Chain::Admin).GET("/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, AdminGetTraffic));
}

}  // namespace hd::app
