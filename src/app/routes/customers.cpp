// Routes of the area "Customers, subscriptions and resellers": CustomerHandler,
// SubscriptionHandler, PackageHandler, ResellerHandler, ResourceLimitHandler,
// ResellerPlanHandler, QuotaStatusHandler, PermissionsHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include <memory>

#include "app/routes/areas.hpp"
#include "app/wiring.hpp"
#include "handlers/permissions/permissions.hpp"

namespace hd::app {

void registerCustomerRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::PackageHandler;
  auto adminPackages = t.group("/admin/packages", Chain::Admin);
  adminPackages.GET("", HD_ROUTE(w.package, PackageHandler, List));
  adminPackages.POST("", HD_ROUTE(w.package, PackageHandler, Create));
  adminPackages.PUT("/:id", HD_ROUTE(w.package, PackageHandler, Update));
  adminPackages.DELETE("/:id", HD_ROUTE(w.package, PackageHandler, Delete));
  auto resellerPackages = t.group("/reseller/packages", Chain::Reseller);
  resellerPackages.GET("", HD_ROUTE(w.package, PackageHandler, ResellerList));
  resellerPackages.POST("", HD_ROUTE(w.package, PackageHandler, Create));
  resellerPackages.PUT("/:id", HD_ROUTE(w.package, PackageHandler, Update));
  resellerPackages.DELETE("/:id", HD_ROUTE(w.package, PackageHandler, Delete));

  using handlers::ResellerPlanHandler;
  auto plans = t.group("/admin/reseller-plans", Chain::Admin);
  plans.GET("", HD_ROUTE(w.resellerPlan, ResellerPlanHandler, List));
  plans.POST("", HD_ROUTE(w.resellerPlan, ResellerPlanHandler, Create));
  plans.PUT("/:id", HD_ROUTE(w.resellerPlan, ResellerPlanHandler, Update));
  plans.DELETE("/:id", HD_ROUTE(w.resellerPlan, ResellerPlanHandler, Delete));

  using handlers::QuotaStatusHandler;
  t.group("", Chain::SignedIn).GET("/quota-status", HD_ROUTE(w.quotaStatus, QuotaStatusHandler, CustomerQuotaStatus));
  t.group("/admin", Chain::Admin)
      .GET("/quota-status/:customer_id", HD_ROUTE(w.quotaStatus, QuotaStatusHandler, AdminQuotaStatus));

  // Made here, where its route is registered; the route keeps it alive.
  using handlers::PermissionsHandler;
  auto permissions = std::make_shared<PermissionsHandler>(w.db);
  t.group("", Chain::SignedIn).GET("/my/permissions", HD_ROUTE(permissions, PermissionsHandler, MyPermissions));
}

}  // namespace hd::app
