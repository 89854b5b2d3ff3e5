// Routes of the area "Panel settings, notifications and webhooks": ServerSettingsHandler,
// SettingsHandler, NotificationHandler, WebhookHandler, AIModelsHandler, LogoUploadHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Registers account actions for signed-in users, public routes for agent installation and login
// page settings, and a long run of administrator settings. Most of the settings are a GET and a
// PUT on the same path, served by ServerSettingsHandler, so reading and writing one setting stay
// side by side. PHP versions, AI models, notifications and webhooks follow in groups of their own.
// Logo uploads differ from the rest in that their bodies are streamed under a fixed limit.
void registerSettingsRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::SettingsHandler;
  // The empty prefix lets one group hold paths under both "/auth" and "/settings". Being under
  // "/auth" says nothing about access: these need a login, while the "/auth" group further down is
  // public.
  auto own = t.group("", Chain::SignedIn);
  own.POST("/auth/change-password", HD_ROUTE(w.settings, SettingsHandler, ChangePassword));
  own.PUT("/auth/language", HD_ROUTE(w.settings, SettingsHandler, SetLanguage));
  own.GET("/settings/config", HD_ROUTE(w.settings, SettingsHandler, GetConfig));
  // Public because the caller has no login to present. The token in the path is what the request
  // brings instead, and both the script and the binary are fetched with it.
  auto install = t.group("/agent-install", Chain::Public);
  install.GET("/:token", HD_ROUTE(w.settings, SettingsHandler, AgentInstallScript));
  install.GET("/:token/binary", HD_ROUTE(w.settings, SettingsHandler, AgentBinary));

  using handlers::ServerSettingsHandler;
  // These methods are separate from the administrator's GetPasswordPolicy below. Whatever they
  // return is visible without a login, so new fields in the administrator's answer should not be
  // copied here unthinkingly.
  auto pub = t.group("/auth", Chain::Public);
  pub.GET("/password-policy", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetPasswordPolicyPublic));
  pub.GET("/default-locale", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetDefaultLocalePublic));
  auto adm = t.group("/admin/settings", Chain::Admin);
  adm.GET("/panel", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetPanelSettings));
  adm.PUT("/panel", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdatePanelSettings));
  using handlers::LogoUploadHandler;
  // StreamBody and MaxBody are chained to this one route and do not carry over to the others in
  // the group. Leaving them out would give the upload the ordinary treatment of request bodies.
  adm.POST("/logo", HD_ROUTE(w.logo, LogoUploadHandler, AdminUploadLogo)).StreamBody().MaxBody(handlers::kLogoBodyLimit);
  // Same handler and same limit as the administrator's upload, but another method, so the
  // reseller's logo is handled apart from the panel's. Both routes use one constant, which keeps
  // their limits equal.
  t.group("/reseller", Chain::Reseller)
      .POST("/branding/logo", HD_ROUTE(w.logo, LogoUploadHandler, ResellerUploadLogo))
      .StreamBody()
      .MaxBody(handlers::kLogoBodyLimit);
  adm.GET("/dns", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetDNSSettings));
  adm.PUT("/dns", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateDNSSettings));
  adm.GET("/password-policy", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetPasswordPolicy));
  adm.PUT("/password-policy", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdatePasswordPolicy));
  adm.GET("/login-protection", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetLoginProtection));
  adm.PUT("/login-protection", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateLoginProtection));
  adm.GET("/ip-whitelist", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetIPWhitelist));
  adm.PUT("/ip-whitelist", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateIPWhitelist));
  adm.GET("/maintenance", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetMaintenanceMode));
  adm.PUT("/maintenance", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateMaintenanceMode));
  adm.GET("/update-channel", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetUpdateChannel));
  adm.PUT("/update-channel", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateUpdateChannel));
  adm.GET("/mail", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetMailSettings));
  adm.PUT("/mail", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateMailSettings));
  adm.GET("/backup", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetBackupSettings));
  adm.PUT("/backup", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateBackupSettings));
  // A POST beside the GET and PUT of the same setting: it starts a connection test and is not a
  // way to save.
  adm.POST("/backup/test", HD_ROUTE(w.serverSettings, ServerSettingsHandler, TestBackupConnection));
  adm.GET("/server-info", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetServerInfo));
  // Time zone and host name can be written here but have no GET of their own on these paths.
  adm.PUT("/timezone", HD_ROUTE(w.serverSettings, ServerSettingsHandler, SetTimezone));
  adm.PUT("/hostname", HD_ROUTE(w.serverSettings, ServerSettingsHandler, SetHostname));
  adm.GET("/web", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetWebConfig));
  adm.PUT("/web", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateWebConfig));
  // One GET covers the security settings, while SSH and unattended upgrades are written through
  // two separate PUT routes. A new part needs its own PUT and a place in what GetSecurityConfig
  // returns.
  adm.GET("/security", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetSecurityConfig));
  adm.PUT("/security/ssh", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateSSHConfig));
  adm.PUT("/security/updates", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateUnattendedUpgrades));
  adm.GET("/mysql-remote", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetMySQLRemote));
  adm.PUT("/mysql-remote", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateMySQLRemote));
  adm.GET("/rbl", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetRBLConfig));
  adm.PUT("/rbl", HD_ROUTE(w.serverSettings, ServerSettingsHandler, UpdateRBLConfig));

  auto php = t.group("/admin/php-versions", Chain::Admin);
  php.POST("/install", HD_ROUTE(w.serverSettings, ServerSettingsHandler, InstallPHPVersion));
  php.GET("/available", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetAvailablePHPVersions));
  // The id is that of an installation job, not a PHP version. The path has as many segments as
  // "/:version/modules", yet "/jobs/12" fits only this route and "/8.3/modules" only the other;
  // they would meet only at "/jobs/modules".
  php.GET("/jobs/:id", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetPHPInstallJob));
  // The version to remove is in the path, whereas POST "/install" has none there and must receive
  // it in the request.
  php.DELETE("/:version", HD_ROUTE(w.serverSettings, ServerSettingsHandler, RemovePHPVersion));
  php.GET("/:version/modules", HD_ROUTE(w.serverSettings, ServerSettingsHandler, GetPHPModules));

  using handlers::AIModelsHandler;
  t.group("/admin", Chain::Admin).POST("/ai/list-models", HD_ROUTE(w.aiModels, AIModelsHandler, ListModels));

  using handlers::NotificationHandler;
  auto ntf = t.group("/admin/notifications", Chain::Admin);
  ntf.GET("/settings", HD_ROUTE(w.notification, NotificationHandler, ListSettings));
  ntf.PUT("/settings", HD_ROUTE(w.notification, NotificationHandler, UpdateSettings));
  ntf.GET("/templates", HD_ROUTE(w.notification, NotificationHandler, ListTemplates));
  // Templates can be edited and reset but neither created nor deleted, as no such routes exist in
  // this group.
  ntf.PUT("/templates/:id", HD_ROUTE(w.notification, NotificationHandler, UpdateTemplate));
  ntf.POST("/templates/:id/reset", HD_ROUTE(w.notification, NotificationHandler, ResetTemplate));
  ntf.POST("/test", HD_ROUTE(w.notification, NotificationHandler, SendTest));
  ntf.GET("/log", HD_ROUTE(w.notification, NotificationHandler, ListLog));
  ntf.GET("/smtp", HD_ROUTE(w.notification, NotificationHandler, GetSMTP));
  ntf.PUT("/smtp", HD_ROUTE(w.notification, NotificationHandler, UpdateSMTP));

  using handlers::WebhookHandler;
  // The one group in this file with Chain::Webhook. Moving a route from here into a SignedIn or
  // Admin group would change who may call it, even with the path left alone.
  auto hooks = t.group("/auth/webhooks", Chain::Webhook);
  hooks.GET("", HD_ROUTE(w.webhook, WebhookHandler, List));
  hooks.POST("", HD_ROUTE(w.webhook, WebhookHandler, Create));
  hooks.PUT("/:id", HD_ROUTE(w.webhook, WebhookHandler, Update));
  hooks.DELETE("/:id", HD_ROUTE(w.webhook, WebhookHandler, Delete));
  // Works without a clash because the group has no GET "/:id". If one were added, "events" would
  // also fit as a webhook id.
  hooks.GET("/events", HD_ROUTE(w.webhook, WebhookHandler, ListEvents));
  // Deliveries are listed per webhook, so ":id" is the webhook and not a delivery.
  hooks.GET("/:id/deliveries", HD_ROUTE(w.webhook, WebhookHandler, ListDeliveries));
  hooks.POST("/:id/test", HD_ROUTE(w.webhook, WebhookHandler, SendTest));
}

}  // namespace hd::app
