// Routes of the area "Application installers": WordPressHandler, JoomlaHandler,
// PrestaShopInstallHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerApplicationRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {}

}  // namespace hd::app
