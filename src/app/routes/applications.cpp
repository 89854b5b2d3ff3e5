// Routes of the area "Application installers": WordPressHandler, JoomlaHandler,
// PrestaShopInstallHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerApplicationRoutes(const RouteTable& t, const Wiring& w) {
  // WordPress.
  auto wp = t.customerGroup("/wordpress");
  wp.GET("", HD_TWIN(w.wordpress, handlers::WordPressHandler, List));
  wp.GET("/:id", HD_TWIN(w.wordpress, handlers::WordPressHandler, Get));

  // Joomla.
  auto joomla = t.customerGroup("/joomla");
  joomla.GET("", HD_TWIN(w.joomla, handlers::JoomlaHandler, List));
  joomla.GET("/:id", HD_TWIN(w.joomla, handlers::JoomlaHandler, Get));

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
