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
}

}  // namespace hd::app
