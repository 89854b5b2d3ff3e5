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
}

}  // namespace hd::app
