// Routes of the area "Managed servers and system administration": SettingsHandler (the
// server registry, provisioning, server certificates), SystemHandler,
// IPAddressHandler, TrafficHandler, FirewallHandler, Fail2banHandler, WAFHandler,
// SecurityHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Registers the administrator routes for managed servers, the system itself, IP addresses, the
// security audit, the firewall and fail2ban. Traffic is offered to customers, resellers and
// administrators through three separate methods, and the web application firewall is the one twin
// group here. Some handlers are used across prefixes or areas: SettingsHandler also serves routes
// in settings.cpp, and EmailHandler answers two of the system paths.
void registerServerRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::SettingsHandler;
  // The prefix lies below "/admin/settings", which settings.cpp opens for the panel's settings, so
  // a path added there must not start with "/servers".
  auto srv = t.group("/admin/settings/servers", Chain::Admin);
  srv.GET("", HD_ROUTE(w.settings, SettingsHandler, ListServers));
  srv.POST("", HD_ROUTE(w.settings, SettingsHandler, CreateServer));
  srv.PUT("/:id", HD_ROUTE(w.settings, SettingsHandler, UpdateServer));
  srv.POST("/:id/ssl", HD_ROUTE(w.settings, SettingsHandler, InstallServerSSL));
  srv.DELETE("/:id", HD_ROUTE(w.settings, SettingsHandler, DeleteServer));
  srv.POST("/provision", HD_ROUTE(w.settings, SettingsHandler, ProvisionServer));
  srv.POST("/:id/update-agent", HD_ROUTE(w.settings, SettingsHandler, UpdateServerAgent));
  // No GET "/:id" exists in this group, so "suggestions" cannot be read as a server id. Adding one
  // would make the two paths overlap.
  srv.GET("/suggestions", HD_ROUTE(w.settings, SettingsHandler, ServerSuggestions));
  srv.GET("/:id/metrics", HD_ROUTE(w.settings, SettingsHandler, ServerMetricsEndpoint));

  using handlers::TrafficHandler;
  // The customer's route has no subscription id in its path, unlike the reseller and administrator
  // routes below.
  t.group("", Chain::SignedIn).GET("/traffic", HD_ROUTE(w.traffic, TrafficHandler, CustomerGetTraffic));
  t.group("/reseller", Chain::Reseller)
      .GET("/subscriptions/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, ResellerGetTraffic));
  // Shares its prefix with the subscription routes in customers.cpp but needs a group of its own
  // here, because a group object lives only within its registering function.
  t.group("/admin/subscriptions", Chain::Admin).GET("/:id/traffic", HD_ROUTE(w.traffic, TrafficHandler, AdminGetTraffic));

  using handlers::SystemHandler;
  auto sys = t.group("/admin/system", Chain::Admin);
  sys.GET("/stats", HD_ROUTE(w.system, SystemHandler, Stats));
  sys.GET("/metrics", HD_ROUTE(w.system, SystemHandler, Metrics));
  sys.GET("/services", HD_ROUTE(w.system, SystemHandler, Services));
  // These two fail2ban routes go to SystemHandler, while the "/admin/fail2ban" group below goes to
  // Fail2banHandler. Bans can thus be lifted by two separate methods, Unban and UnbanIP, and a
  // change to one does not reach the other.
  sys.GET("/fail2ban", HD_ROUTE(w.system, SystemHandler, Fail2ban));
  sys.POST("/fail2ban/unban", HD_ROUTE(w.system, SystemHandler, Unban));
  sys.GET("/opcache/:version", HD_ROUTE(w.system, SystemHandler, OPcacheStatus));
  sys.POST("/opcache/:version/reset", HD_ROUTE(w.system, SystemHandler, OPcacheReset));
  sys.GET("/update-status", HD_ROUTE(w.system, SystemHandler, UpdateStatus));
  sys.GET("/changelog", HD_ROUTE(w.system, SystemHandler, GetChangelog));
  sys.POST("/upgrade", HD_ROUTE(w.system, SystemHandler, TriggerUpgrade));
  sys.PUT("/update-settings", HD_ROUTE(w.system, SystemHandler, UpdateSettings));
  sys.POST("/repair", HD_ROUTE(w.system, SystemHandler, RepairSites));
  sys.POST("/reboot", HD_ROUTE(w.system, SystemHandler, Reboot));
  sys.GET("/orphans", HD_ROUTE(w.system, SystemHandler, ListOrphans));
  sys.POST("/orphans/cleanup", HD_ROUTE(w.system, SystemHandler, CleanupOrphan));
  // Leftover mailboxes are handled by EmailHandler, although the path sits among the orphan routes
  // of SystemHandler. The extra "/mailboxes" segment keeps both cleanups apart.
  sys.GET("/orphans/mailboxes", HD_ROUTE(w.email, handlers::EmailHandler, ListLeftoverMailboxes));
  sys.POST("/orphans/mailboxes/cleanup", HD_ROUTE(w.email, handlers::EmailHandler, CleanupLeftoverMailbox));
  t.group("/admin/onboarding", Chain::Admin).GET("/status", HD_ROUTE(w.system, SystemHandler, OnboardingStatus));

  using handlers::IPAddressHandler;
  auto ips = t.group("/admin/ip-addresses", Chain::Admin);
  ips.GET("", HD_ROUTE(w.ipAddress, IPAddressHandler, List));
  ips.POST("", HD_ROUTE(w.ipAddress, IPAddressHandler, Create));
  ips.POST("/detect", HD_ROUTE(w.ipAddress, IPAddressHandler, Detect));
  ips.PUT("/:id", HD_ROUTE(w.ipAddress, IPAddressHandler, Update));
  ips.DELETE("/:id", HD_ROUTE(w.ipAddress, IPAddressHandler, Delete));

  using handlers::SecurityHandler;
  auto sec = t.group("/admin/security", Chain::Admin);
  sec.GET("/audit", HD_ROUTE(w.security, SecurityHandler, AdminSecurityAudit));
  sec.POST("/fix", HD_ROUTE(w.security, SecurityHandler, AdminSecurityFix));

  using handlers::FirewallHandler;
  auto fw = t.group("/admin/firewall", Chain::Admin);
  fw.GET("/status", HD_ROUTE(w.firewall, FirewallHandler, GetStatus));
  fw.GET("/rules", HD_ROUTE(w.firewall, FirewallHandler, GetRules));
  fw.POST("/rules", HD_ROUTE(w.firewall, FirewallHandler, AddRule));
  // The path names no rule, so the rule to delete has to be given elsewhere in the request.
  // Adding, listing and deleting share this one path and differ by HTTP method alone.
  fw.DELETE("/rules", HD_ROUTE(w.firewall, FirewallHandler, DeleteRule));
  fw.POST("/toggle", HD_ROUTE(w.firewall, FirewallHandler, Toggle));

  using handlers::Fail2banHandler;
  auto f2b = t.group("/admin/fail2ban", Chain::Admin);
  f2b.GET("/jails", HD_ROUTE(w.fail2ban, Fail2banHandler, ListJails));
  f2b.PUT("/jails/:name", HD_ROUTE(w.fail2ban, Fail2banHandler, UpdateJail));
  // Jail and address are both path parameters of one segment each, so a value with a plain slash
  // in it, such as a network range, would not match this route.
  f2b.DELETE("/jails/:name/bans/:ip", HD_ROUTE(w.fail2ban, Fail2banHandler, UnbanIP));

  using handlers::WAFHandler;
  // Customers reach these routes too, through the twin group. Exclusions are addressed by site,
  // whereas the logs path carries no id.
  auto waf = t.customerGroup("/waf");
  waf.GET("/logs", HD_TWIN(w.waf, WAFHandler, GetLogs));
  waf.GET("/exclusions/:site_id", HD_TWIN(w.waf, WAFHandler, GetExclusions));
  waf.POST("/exclusions/:site_id", HD_TWIN(w.waf, WAFHandler, SaveExclusions));
}

}  // namespace hd::app
