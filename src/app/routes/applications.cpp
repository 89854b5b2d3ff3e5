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
}

}  // namespace hd::app
