// Routes of the area "Application installers": WordPressHandler, JoomlaHandler,
// PrestaShopInstallHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

namespace {

// A Joomla operation `(Context&, customerID)`: the customer route through the handler's
// asCustomer (lookup, toolkit gate, the install count when `counted`), the administrator
// route with customer 0.
TwinHandlers joomlaOp(std::shared_ptr<handlers::JoomlaHandler> h, handlers::JoomlaHandler::Operation op,
                      handlers::Counted counted = handlers::Counted::No) {
  // Each lambda holds its own copy of the shared_ptr, so the handler lives as long as either route
  // does. The administrator lambda calls the operation directly and skips asCustomer, which is why
  // it does not capture `counted`: the install count concerns customers only.
  return {[h, op, counted](http::Context& c) { h->asCustomer(c, op, counted); },
          [h, op](http::Context& c) { ((*h).*op)(c, 0); }};
}

}  // namespace

// WordPress and Joomla are twin groups, so each call adds two routes: "/:id/harden" on the first
// becomes "/wordpress/:id/harden" and "/admin/wordpress/:id/harden". WordPress pairs two handler
// methods by name, Joomla mostly wraps one operation for both audiences, and PrestaShop has a
// single set of routes for all roles.
void registerApplicationRoutes(const RouteTable& t, const Wiring& w) {
  // WordPress.
  auto wp = t.customerGroup("/wordpress");
  // List stands for CustomerList and AdminList; if the handler lacks either one, the line does not
  // compile.
  wp.GET("", HD_TWIN(w.wordpress, handlers::WordPressHandler, List));
  // The signed-in chain has no guard for who owns `:id`, so limiting customers to their own
  // installations is left to the Customer methods, here and on the routes below.
  wp.GET("/:id", HD_TWIN(w.wordpress, handlers::WordPressHandler, Get));

  // WordPress core: installation, removal, refresh, updates, sign-in, plugins and themes, discovery.
  wp.POST("", HD_TWIN(w.wordpress, handlers::WordPressHandler, Create));
  // No POST route is registered on "/:id" alone, so "scan" cannot be taken for an id.
  wp.POST("/scan", HD_TWIN(w.wordpress, handlers::WordPressHandler, ScanWordPress));
  wp.DELETE("/:id", HD_TWIN(w.wordpress, handlers::WordPressHandler, Delete));
  wp.GET("/:id/refresh", HD_TWIN(w.wordpress, handlers::WordPressHandler, Refresh));
  wp.POST("/:id/update-core", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdateCore));
  wp.POST("/:id/update-plugins", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdatePlugins));
  wp.POST("/:id/update-themes", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdateThemes));
  wp.POST("/:id/autologin", HD_TWIN(w.wordpress, handlers::WordPressHandler, AutoLogin));
  wp.POST("/:id/reset-password", HD_TWIN(w.wordpress, handlers::WordPressHandler, ResetPassword));
  wp.PATCH("/:id/auto-update", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdateAutoUpdate));
  wp.POST("/:id/plugin/toggle", HD_TWIN(w.wordpress, handlers::WordPressHandler, TogglePlugin));
  wp.POST("/:id/plugin/install", HD_TWIN(w.wordpress, handlers::WordPressHandler, InstallPlugin));
  wp.POST("/:id/plugin/delete", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeletePlugin));
  wp.POST("/:id/theme/activate", HD_TWIN(w.wordpress, handlers::WordPressHandler, ActivateTheme));
  wp.POST("/:id/theme/install", HD_TWIN(w.wordpress, handlers::WordPressHandler, InstallTheme));
  wp.POST("/:id/theme/delete", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeleteTheme));

  // WordPress advanced: migration from a backup (the form read by the handler, up to
  // WP_TRANSFER_LIMIT_MB) and the database export.
  wp.POST("/:id/migrate", HD_TWIN(w.wordpress, handlers::WordPressHandler, Migrate))
      .StreamBody()
      .MaxBody(static_cast<std::size_t>(w.cfg.WPTransferLimitMB) << 20);
  // The body settings above belong to the TwinRef that the migrate call returned; this route and
  // those after it keep the default body rule.
  wp.POST("/:id/export-db", HD_TWIN(w.wordpress, handlers::WordPressHandler, ExportDB));
  // WordPress tools passed through to the agent.
  wp.POST("/:id/db-optimize", HD_TWIN(w.wordpress, handlers::WordPressHandler, DBOptimize));
  wp.POST("/:id/security-scan", HD_TWIN(w.wordpress, handlers::WordPressHandler, SecurityScan));
  wp.POST("/:id/verify-checksums", HD_TWIN(w.wordpress, handlers::WordPressHandler, VerifyChecksums));
  wp.POST("/:id/harden", HD_TWIN(w.wordpress, handlers::WordPressHandler, Harden));
  wp.POST("/:id/maintenance-mode", HD_TWIN(w.wordpress, handlers::WordPressHandler, MaintenanceMode));
  wp.POST("/:id/debug-mode", HD_TWIN(w.wordpress, handlers::WordPressHandler, DebugMode));
  // No MaxBody follows, so the default of 10 MiB bounds this upload on the customer and the
  // administrator route alike. A larger limit would be chained here and would apply to both
  // through TwinRef.
  wp.POST("/:id/plugin/upload", HD_TWIN(w.wordpress, handlers::WordPressHandler, UploadPlugin));
  wp.POST("/:id/theme/upload", HD_TWIN(w.wordpress, handlers::WordPressHandler, UploadTheme));
  wp.POST("/:id/users", HD_TWIN(w.wordpress, handlers::WordPressHandler, ListUsers));
  wp.POST("/:id/users/create", HD_TWIN(w.wordpress, handlers::WordPressHandler, CreateUser));
  wp.POST("/:id/users/delete", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeleteUser));
  wp.POST("/:id/users/update-password", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdateUserPassword));
  wp.POST("/:id/cache-status", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheStatus));
  wp.POST("/:id/cache-setup", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheSetup));
  wp.POST("/:id/cache-flush", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheFlush));
  wp.POST("/:id/db-import", HD_TWIN(w.wordpress, handlers::WordPressHandler, DBImport));
  wp.POST("/:id/wp-cli", HD_TWIN(w.wordpress, handlers::WordPressHandler, RunWPCLI));
  wp.POST("/:id/rollback-core", HD_TWIN(w.wordpress, handlers::WordPressHandler, RollbackCore));
  // WordPress staging copies.
  wp.POST("/:id/clone", HD_TWIN(w.wordpress, handlers::WordPressHandler, Clone));
  wp.GET("/:id/staging", HD_TWIN(w.wordpress, handlers::WordPressHandler, GetStaging));
  // Both parameters need distinct names so that the handler can tell the installation from its
  // staging copy.
  wp.DELETE("/:id/staging/:stagingId", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeleteStaging));
  wp.POST("/:id/push-to-live", HD_TWIN(w.wordpress, handlers::WordPressHandler, PushToLive));

  // Joomla.
  auto joomla = t.customerGroup("/joomla");
  // List and Get have separate Customer and Admin methods, so they use HD_TWIN; most routes below
  // share one operation and go through joomlaOp.
  joomla.GET("", HD_TWIN(w.joomla, handlers::JoomlaHandler, List));
  joomla.GET("/:id", HD_TWIN(w.joomla, handlers::JoomlaHandler, Get));
  {
    using J = handlers::JoomlaHandler;
    // Only an alias for this block: joomlaOp takes the pointer by value, so no route keeps a
    // reference into the wiring.
    const auto& h = w.joomla;
    // The one Joomla operation registered with Counted::Yes, as it adds an installation; the
    // others leave the default, Counted::No.
    joomla.POST("", joomlaOp(h, &J::handleJoomlaCreate, handlers::Counted::Yes));
    // Pairs two handler methods by hand, with the same result as HD_TWIN with the name ScanJoomla.
    // The customer's handler has to come first: swapped, the administrator's method would run
    // behind the signed-in chain.
    joomla.POST("/scan", {HD_ROUTE(h, J, CustomerScanJoomla), HD_ROUTE(h, J, AdminScanJoomla)});
    // DELETE on "/joomla/7" runs asCustomer, which leads to the operation; DELETE on
    // "/admin/joomla/7" calls handleJoomlaDelete(c, 0) at once. An operation therefore has to
    // accept 0 as its customer id.
    joomla.DELETE("/:id", joomlaOp(h, &J::handleJoomlaDelete));
    joomla.POST("/:id/update-core", joomlaOp(h, &J::handleJoomlaUpdateCore));
    joomla.POST("/:id/update-extensions", joomlaOp(h, &J::handleJoomlaUpdateExtensions));
    joomla.POST("/:id/security-scan", joomlaOp(h, &J::handleJoomlaSecurityScan));
    joomla.POST("/:id/harden", joomlaOp(h, &J::handleJoomlaHarden));
    joomla.POST("/:id/autologin", joomlaOp(h, &J::handleJoomlaAutoLogin));
    joomla.GET("/:id/refresh", joomlaOp(h, &J::handleJoomlaRefresh));
    joomla.POST("/:id/toggle-extension", joomlaOp(h, &J::handleJoomlaToggleExtension));
    joomla.POST("/:id/install-extension", joomlaOp(h, &J::handleJoomlaInstallExtension));
    joomla.POST("/:id/remove-extension", joomlaOp(h, &J::handleJoomlaRemoveExtension));
    joomla.POST("/:id/activate-template", joomlaOp(h, &J::handleJoomlaActivateTemplate));
    joomla.POST("/:id/reset-password", joomlaOp(h, &J::handleJoomlaResetPassword));
    joomla.POST("/:id/db-optimize", joomlaOp(h, &J::handleJoomlaDBOptimize));
    joomla.POST("/:id/export-db", joomlaOp(h, &J::handleJoomlaExportDB));
    joomla.POST("/:id/db-import", joomlaOp(h, &J::handleJoomlaDBImport));
    joomla.POST("/:id/maintenance-mode", joomlaOp(h, &J::handleJoomlaMaintenanceMode));
    joomla.POST("/:id/cache-clean", joomlaOp(h, &J::handleJoomlaCacheClean));
    joomla.POST("/:id/users", joomlaOp(h, &J::handleJoomlaListUsers));
    joomla.POST("/:id/users/create", joomlaOp(h, &J::handleJoomlaCreateUser));
    joomla.POST("/:id/users/delete", joomlaOp(h, &J::handleJoomlaDeleteUser));
    joomla.POST("/:id/users/update-password", joomlaOp(h, &J::handleJoomlaUpdateUserPassword));
    joomla.POST("/:id/clone", joomlaOp(h, &J::handleJoomlaClone));
    joomla.GET("/:id/staging", joomlaOp(h, &J::handleJoomlaGetStaging));
    // The customer id is the only extra argument an operation gets, so `:id` and `:stagingId` have
    // to be read from the context.
    joomla.DELETE("/:id/staging/:stagingId", joomlaOp(h, &J::handleJoomlaDeleteStaging));
    joomla.POST("/:id/push-to-live", joomlaOp(h, &J::handleJoomlaPushToLive));
    joomla.POST("/:id/cli", joomlaOp(h, &J::handleJoomlaRunCLI));
    joomla.PATCH("/:id/auto-update", joomlaOp(h, &J::handleJoomlaAutoUpdate));
    joomla.POST("/:id/language", joomlaOp(h, &J::handleJoomlaSetLanguage));
    // Shares its path with the POST above; the method alone decides between reading and setting
    // the language, and each has its own pair of rows.
    joomla.GET("/:id/language", joomlaOp(h, &J::handleJoomlaGetLanguage));
  }

  // PrestaShop: every signed-in role; the handler limits the site by the caller's role.
  {
    using handlers::PrestaShopInstallHandler;
    // "/prestashop" is not in kTwinGroups, so a plain signed-in group is accepted and no route
    // below "/admin" is made. Adding the prefix to that list would make these registrations throw
    // at start-up until they moved to customerGroup().
    auto ps = t.group("/prestashop", Chain::SignedIn);
    ps.POST("/install", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Install));
    ps.GET("/install-status", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, InstallStatus));
    ps.POST("/scan", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Scan));
    // No PrestaShop path has a parameter, so the request's own data has to say which shop is
    // meant.
    ps.POST("/details", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Details));
    ps.POST("/modules/list", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Modules));
    ps.POST("/modules/toggle", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, ToggleModule));
    ps.POST("/autologin", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, AutoLogin));
    // Removal is a POST on a fixed path, in line with the other routes of this group, which carry
    // no id in the path.
    ps.POST("/delete", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Delete));
  }
}

}  // namespace hd::app
