// Routes of the area "Managed servers and system administration": SettingsHandler (the
// server registry, provisioning, server certificates), SystemHandler,
// IPAddressHandler, TrafficHandler, FirewallHandler, Fail2banHandler, WAFHandler,
// SecurityHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerServerRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::SettingsHandler;
  auto srv = t.group("/admin/settings/servers", Chain::Admin);
  srv.GET("", HD_ROUTE(w.settings, SettingsHandler, ListServers));
  srv.POST("", HD_ROUTE(w.settings, SettingsHandler, CreateServer));
  srv.PUT("/:id", HD_ROUTE(w.settings, SettingsHandler, UpdateServer));
  srv.POST("/:id/ssl", HD_ROUTE(w.settings, SettingsHandler, InstallServerSSL));
  srv.DELETE("/:id", HD_ROUTE(w.settings, SettingsHandler, DeleteServer));
  srv.POST("/provision", HD_ROUTE(w.settings, SettingsHandler, ProvisionServer));
  srv.POST("/:id/update-agent", HD_ROUTE(w.settings, SettingsHandler, UpdateServerAgent));
  srv.GET("/suggestions", HD_ROUTE(w.settings, SettingsHandler, ServerSuggestions));
  srv.GET("/:id/metrics", HD_ROUTE(w.settings, SettingsHandler, ServerMetricsEndpoint));

  using handlers::TrafficHandler;
  t.group("", Chain::SignedIn).GET("/traffic", HD_ROUTE(w.traffic, TrafficHandler, CustomerGetTraffic));
  t.group("/reseller", Chain::Reseller)
      .GET("/subscriptions/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, ResellerGetTraffic));
  t.group("/admin/subscriptions", Chain::Admin).GET("/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, AdminGetTraffic));
}

}  // namespace hd::app
