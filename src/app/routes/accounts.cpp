// Routes of the area "Accounts and access": SetupHandler, AuthHandler, ApiKeyHandler,
// ImpersonationHandler, AuditLogHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerAccountRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {}

}  // namespace hd::app
