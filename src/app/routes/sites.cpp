// Routes of the area "Sites and web-server configuration": SiteHandler, PHPConfigHandler,
// LogHandler, ProtectedDirHandler, ErrorDocumentHandler, WebStatsHandler, LogsBrowserHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"
#include "nginx/directive_check.hpp"

namespace hd::app {

// Needs a finished Wiring, because the routes are bound to the handlers it holds. The access level
// follows from the group a route is added to: customerGroup for customers with administrator
// twins, or t.group with an explicit Admin, Reseller or SignedIn chain. Moving a line to another
// group therefore changes who may call it.
void registerSiteRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::SiteHandler;
  auto sites = t.customerGroup("/sites");
  sites.GET("", HD_TWIN(w.site, SiteHandler, List));
  sites.POST("", HD_TWIN(w.site, SiteHandler, Create));
  sites.GET("/:id", HD_TWIN(w.site, SiteHandler, Get));
  sites.PUT("/:id", HD_TWIN(w.site, SiteHandler, Update));
  sites.DELETE("/:id", HD_TWIN(w.site, SiteHandler, Delete));
  sites.POST("/:id/preview", HD_TWIN(w.site, SiteHandler, EnablePreview));
  sites.DELETE("/:id/preview", HD_TWIN(w.site, SiteHandler, DisablePreview));
  // HD_SHARED adds the administrator route just as HD_TWIN does, so no second line for it belongs
  // under the admin group below.
  sites.GET("/:id/thumbnail", HD_SHARED(w.site, SiteHandler, Thumbnail));
  sites.GET("/:id/access-rules", HD_TWIN(w.site, SiteHandler, GetAccessRules));
  sites.PUT("/:id/access-rules", HD_TWIN(w.site, SiteHandler, SetAccessRules));
  sites.GET("/:id/nginx-directives", HD_TWIN(w.site, SiteHandler, GetNginxDirectives));
  // A text beyond the check's bound is refused before it is read (413).
  sites.PUT("/:id/nginx-directives", HD_TWIN(w.site, SiteHandler, SetNginxDirectives)).MaxBody(nginx::kMaxDirectivesBody);
  // The bound is the same as for the PUT above, so a text small enough to be validated is also
  // small enough to be saved.
  sites.POST("/:id/nginx-directives/validate", HD_SHARED(w.site, SiteHandler, ValidateNginxDirectives))
      .MaxBody(nginx::kMaxDirectivesBody);
  using handlers::PHPConfigHandler;
  sites.GET("/:id/phpconfig", HD_TWIN(w.phpConfig, PHPConfigHandler, GetPHPConfig));
  sites.POST("/:id/opcache/reset", HD_TWIN(w.phpConfig, PHPConfigHandler, OPcacheReset));
  using handlers::LogHandler;
  sites.GET("/:id/logs", HD_TWIN(w.logs, LogHandler, TailLog));
  sites.GET("/:id/logs/rotation", HD_TWIN(w.logs, LogHandler, LogRotation));
  sites.GET("/:id/logs/download", HD_TWIN(w.logs, LogHandler, LogDownload));
  // Written by hand because these three have no customer counterpart. Customers can read a site's
  // PHP configuration through the twin group above, but the route that changes it exists only
  // here.
  auto admin = t.group("/admin/sites", Chain::Admin);
  admin.PUT("/:id/phpconfig", HD_ROUTE(w.phpConfig, PHPConfigHandler, AdminUpdatePHPConfig));
  admin.POST("/:id/enable", HD_ROUTE(w.site, SiteHandler, AdminEnable));
  admin.POST("/:id/disable", HD_ROUTE(w.site, SiteHandler, AdminDisable));
  using handlers::WebStatsHandler;
  // The web statistics do not use the twin mechanism, because the two sides differ in path and in
  // method. The signed-in routes carry no id and call the Customer methods; the administrator
  // routes below name the subscription in the path and call the Admin methods. A new operation
  // needs a line in both groups.
  auto stats = t.group("/web-stats", Chain::SignedIn);
  stats.POST("/enable", HD_ROUTE(w.webStats, WebStatsHandler, CustomerEnable));
  stats.POST("/disable", HD_ROUTE(w.webStats, WebStatsHandler, CustomerDisable));
  stats.GET("/config", HD_ROUTE(w.webStats, WebStatsHandler, CustomerGetConfig));
  stats.GET("/domains", HD_ROUTE(w.webStats, WebStatsHandler, CustomerGetDomains));
  stats.GET("/report", HD_ROUTE(w.webStats, WebStatsHandler, CustomerGetReport));
  auto adminStats = t.group("/admin/subscriptions/:id/web-stats", Chain::Admin);
  adminStats.POST("/enable", HD_ROUTE(w.webStats, WebStatsHandler, AdminEnable));
  adminStats.POST("/disable", HD_ROUTE(w.webStats, WebStatsHandler, AdminDisable));
  adminStats.GET("/config", HD_ROUTE(w.webStats, WebStatsHandler, AdminGetConfig));
  adminStats.GET("/domains", HD_ROUTE(w.webStats, WebStatsHandler, AdminGetDomains));
  adminStats.GET("/report", HD_ROUTE(w.webStats, WebStatsHandler, AdminGetReport));
  t.group("/reseller", Chain::Reseller).GET("/sites", HD_ROUTE(w.site, SiteHandler, ResellerList));
  using handlers::ProtectedDirHandler;
  // Neither this group nor "/error-documents" carries a site id in its paths, unlike
  // "/sites/:id/...". Both offer list, create and delete, and no PUT.
  auto protectedDirs = t.customerGroup("/protected-dirs");
  protectedDirs.GET("", HD_TWIN(w.protectedDir, ProtectedDirHandler, List));
  protectedDirs.POST("", HD_TWIN(w.protectedDir, ProtectedDirHandler, Create));
  protectedDirs.DELETE("/:id", HD_TWIN(w.protectedDir, ProtectedDirHandler, Delete));
  using handlers::ErrorDocumentHandler;
  auto errorDocs = t.customerGroup("/error-documents");
  errorDocs.GET("", HD_TWIN(w.errorDocument, ErrorDocumentHandler, List));
  errorDocs.POST("", HD_TWIN(w.errorDocument, ErrorDocumentHandler, Create));
  errorDocs.DELETE("/:id", HD_TWIN(w.errorDocument, ErrorDocumentHandler, Delete));
  t.group("/admin/system", Chain::Admin)
      .GET("/logs", HD_ROUTE(w.logsBrowser, handlers::LogsBrowserHandler, GetLogs));
  // One method answers at two addresses, /php-versions for every signed-in role and
  // /admin/php-versions for administrators. Both are registered by hand since neither comes from a
  // customerGroup, so a change to PHPVersions shows on both.
  t.group("", Chain::SignedIn).GET("/php-versions", HD_ROUTE(w.site, SiteHandler, PHPVersions));
  t.group("/admin", Chain::Admin).GET("/php-versions", HD_ROUTE(w.site, SiteHandler, PHPVersions));
}

}  // namespace hd::app
