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
  return {[h, op, counted](http::Context& c) { h->asCustomer(c, op, counted); },
          [h, op](http::Context& c) { ((*h).*op)(c, 0); }};
}

}  // namespace

void registerApplicationRoutes(const RouteTable& t, const Wiring& w) {
  // WordPress.
  auto wp = t.customerGroup("/wordpress");
  wp.GET("", HD_TWIN(w.wordpress, handlers::WordPressHandler, List));
  wp.GET("/:id", HD_TWIN(w.wordpress, handlers::WordPressHandler, Get));

  // WordPress core: installation, removal, refresh, updates, sign-in, plugins and themes, discovery.
  wp.POST("", HD_TWIN(w.wordpress, handlers::WordPressHandler, Create));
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

  // Joomla.
  auto joomla = t.customerGroup("/joomla");
  joomla.GET("", HD_TWIN(w.joomla, handlers::JoomlaHandler, List));
  joomla.GET("/:id", HD_TWIN(w.joomla, handlers::JoomlaHandler, Get));
  {
    using J = handlers::JoomlaHandler;
    const auto& h = w.joomla;
    joomla.POST("", joomlaOp(h, &J::handleJoomlaCreate, handlers::Counted::Yes));
    joomla.POST("/scan", {HD_ROUTE(h, J, CustomerScanJoomla), HD_ROUTE(h, J, AdminScanJoomla)});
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
    joomla.DELETE("/:id/staging/:stagingId", joomlaOp(h, &J::handleJoomlaDeleteStaging));
    joomla.POST("/:id/push-to-live", joomlaOp(h, &J::handleJoomlaPushToLive));
    joomla.POST("/:id/cli", joomlaOp(h, &J::handleJoomlaRunCLI));
    joomla.PATCH("/:id/auto-update", joomlaOp(h, &J::handleJoomlaAutoUpdate));
    joomla.POST("/:id/language", joomlaOp(h, &J::handleJoomlaSetLanguage));
    joomla.GET("/:id/language", joomlaOp(h, &J::handleJoomlaGetLanguage));
  }

  // PrestaShop: every signed-in role; the handler limits the site by the caller's role.
  {
    using handlers::PrestaShopInstallHandler;
    auto ps = t.group("/prestashop", Chain::SignedIn);
    ps.POST("/install", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Install));
    ps.GET("/install-status", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, InstallStatus));
    ps.POST("/scan", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Scan));
    ps.POST("/details", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Details));
    ps.POST("/modules/list", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Modules));
    ps.POST("/modules/toggle", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, ToggleModule));
    ps.POST("/autologin", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, AutoLogin));
    ps.POST("/delete", HD_ROUTE(w.prestashop, PrestaShopInstallHandler, Delete));
  }
}

}  // namespace hd::app
