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

// Binds URL paths to handler methods, one group per path prefix and Chain value. A group's prefix
// goes in front of the path given to GET, POST and so on, so "/admin/customers" with "/:id" serves
// one customer. The same handler object often serves administrators, resellers and signed-in
// customers, and the group a route is added to decides which chain guards it and which method
// runs. Handlers come from the wiring, except the permissions handler, which is made at the end.
// No twin group is used here, so each administrator route is written out by hand.
void registerCustomerRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::CustomerHandler;
  auto customers = t.group("/admin/customers", Chain::Admin);
  customers.GET("", HD_ROUTE(w.customer, CustomerHandler, List));
  customers.POST("", HD_ROUTE(w.customer, CustomerHandler, Create));
  customers.GET("/:id", HD_ROUTE(w.customer, CustomerHandler, Get));
  customers.PUT("/:id", HD_ROUTE(w.customer, CustomerHandler, Update));
  customers.POST("/:id/suspend", HD_ROUTE(w.customer, CustomerHandler, Suspend));
  customers.POST("/:id/unsuspend", HD_ROUTE(w.customer, CustomerHandler, Unsuspend));
  customers.POST("/:id/set-password", HD_ROUTE(w.customer, CustomerHandler, SetPassword));
  customers.DELETE("/:id", HD_ROUTE(w.customer, CustomerHandler, Delete));
  // The parameter is the id of a delete job, not of a customer. The path has two segments below
  // the prefix, so it does not compete with GET "/:id", which has one.
  customers.GET("/delete-status/:jobId", HD_ROUTE(w.customer, CustomerHandler, DeleteStatus));

  using handlers::SubscriptionHandler;
  // Kept in a variable because the resource limit routes further down are added to the same group.
  auto subs = t.group("/admin/subscriptions", Chain::Admin);
  subs.GET("", HD_ROUTE(w.subscription, SubscriptionHandler, AdminList));
  subs.POST("", HD_ROUTE(w.subscription, SubscriptionHandler, AdminCreate));
  subs.GET("/:id", HD_ROUTE(w.subscription, SubscriptionHandler, AdminGet));
  // A PUT on a subscription reaches the package change, not a general update; suspending and
  // renewing have POST routes of their own.
  subs.PUT("/:id", HD_ROUTE(w.subscription, SubscriptionHandler, AdminChangePackage));
  subs.DELETE("/:id", HD_ROUTE(w.subscription, SubscriptionHandler, AdminDelete));
  subs.POST("/:id/suspend", HD_ROUTE(w.subscription, SubscriptionHandler, AdminSuspend));
  subs.POST("/:id/unsuspend", HD_ROUTE(w.subscription, SubscriptionHandler, AdminUnsuspend));
  subs.POST("/:id/renew", HD_ROUTE(w.subscription, SubscriptionHandler, AdminRenew));
  t.group("/reseller", Chain::Reseller).GET("/subscriptions", HD_ROUTE(w.subscription, SubscriptionHandler, ResellerList));
  // The empty prefix puts the route at "/subscriptions". Administrators, resellers and customers
  // each get a separate list method, so the path that was called, not a shared method, decides
  // which list is built.
  t.group("", Chain::SignedIn).GET("/subscriptions", HD_ROUTE(w.subscription, SubscriptionHandler, CustomerList));

  using handlers::ResourceLimitHandler;
  // Added to the subscription group, so ":id" is the subscription's place in the path although
  // another handler answers.
  subs.GET("/:id/resource-limits", HD_ROUTE(w.resourceLimit, ResourceLimitHandler, Get));
  subs.PUT("/:id/resource-limits", HD_ROUTE(w.resourceLimit, ResourceLimitHandler, Update));
  // Resellers get their own pair of methods instead of Get and Update. Binding the administrator
  // methods here would run them for resellers with only the reseller chain in front.
  auto resellerSubs = t.group("/reseller/subscriptions", Chain::Reseller);
  resellerSubs.GET("/:id/resource-limits", HD_ROUTE(w.resourceLimit, ResourceLimitHandler, ResellerGet));
  resellerSubs.PUT("/:id/resource-limits", HD_ROUTE(w.resourceLimit, ResourceLimitHandler, ResellerUpdate));

  using handlers::ResellerHandler;
  auto resellers = t.group("/admin/resellers", Chain::Admin);
  resellers.GET("", HD_ROUTE(w.reseller, ResellerHandler, AdminList));
  resellers.POST("", HD_ROUTE(w.reseller, ResellerHandler, AdminCreate));
  resellers.GET("/:id", HD_ROUTE(w.reseller, ResellerHandler, AdminGet));
  resellers.PUT("/:id", HD_ROUTE(w.reseller, ResellerHandler, AdminUpdate));
  resellers.DELETE("/:id", HD_ROUTE(w.reseller, ResellerHandler, AdminDelete));
  resellers.POST("/:id/suspend", HD_ROUTE(w.reseller, ResellerHandler, AdminSuspend));
  resellers.POST("/:id/unsuspend", HD_ROUTE(w.reseller, ResellerHandler, AdminUnsuspend));
  // Here ":id" is the reseller whose customers are listed. The reseller's own list at
  // "/reseller/customers" has no such parameter.
  resellers.GET("/:id/customers", HD_ROUTE(w.reseller, ResellerHandler, AdminListCustomers));
  // No path in this group names a reseller; where ":id" appears it stands for a customer. Which
  // reseller is meant therefore has to come from the request's sign-in, not from the URL.
  auto own = t.group("/reseller", Chain::Reseller);
  own.GET("/me", HD_ROUTE(w.reseller, ResellerHandler, ResellerMe));
  own.GET("/customers", HD_ROUTE(w.reseller, ResellerHandler, ResellerListCustomers));
  own.POST("/customers", HD_ROUTE(w.reseller, ResellerHandler, ResellerCreateCustomer));
  own.PUT("/customers/:id", HD_ROUTE(w.reseller, ResellerHandler, ResellerUpdateCustomer));
  own.DELETE("/customers/:id", HD_ROUTE(w.reseller, ResellerHandler, ResellerDeleteCustomer));
  own.POST("/customers/:id/suspend", HD_ROUTE(w.reseller, ResellerHandler, ResellerSuspendCustomer));
  own.POST("/customers/:id/unsuspend", HD_ROUTE(w.reseller, ResellerHandler, ResellerUnsuspendCustomer));
  own.POST("/customers/:id/set-password", HD_ROUTE(w.reseller, ResellerHandler, ResellerSetPassword));
  own.GET("/branding", HD_ROUTE(w.reseller, ResellerHandler, ResellerGetBranding));
  own.PUT("/branding", HD_ROUTE(w.reseller, ResellerHandler, ResellerUpdateBranding));
  // The chain belongs to the group, so the "/auth" prefix is opened twice: once for signed-in
  // users and once for the public lookup by domain. Adding the second route to the first group
  // would demand a login for it.
  t.group("/auth", Chain::SignedIn).GET("/branding", HD_ROUTE(w.reseller, ResellerHandler, GetBrandingForCurrentUser));
  t.group("/auth", Chain::Public)
      .GET("/branding-by-domain", HD_ROUTE(w.reseller, ResellerHandler, GetBrandingByDomain));

  using handlers::PackageHandler;
  // "/admin/packages/toolkit-fields" is registered in extensions.cpp under the same prefix. A GET
  // "/:id" added here would have the same shape as that path, so the two would then depend on the
  // router preferring the literal segment.
  auto adminPackages = t.group("/admin/packages", Chain::Admin);
  adminPackages.GET("", HD_ROUTE(w.package, PackageHandler, List));
  adminPackages.POST("", HD_ROUTE(w.package, PackageHandler, Create));
  adminPackages.PUT("/:id", HD_ROUTE(w.package, PackageHandler, Update));
  adminPackages.DELETE("/:id", HD_ROUTE(w.package, PackageHandler, Delete));
  auto resellerPackages = t.group("/reseller/packages", Chain::Reseller);
  // Only the list differs from the administrator group. Create, Update and Delete below are the
  // very methods bound under "/admin/packages", so they run behind both chains, and a change to
  // one of them affects administrators and resellers alike.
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
  // The customer's route carries no id, while the administrator's route below names the customer
  // in ":customer_id".
  t.group("", Chain::SignedIn).GET("/quota-status", HD_ROUTE(w.quotaStatus, QuotaStatusHandler, CustomerQuotaStatus));
  t.group("/admin", Chain::Admin)
      .GET("/quota-status/:customer_id", HD_ROUTE(w.quotaStatus, QuotaStatusHandler, AdminQuotaStatus));

  // Made here, where its route is registered; the route keeps it alive.
  using handlers::PermissionsHandler;
  // std::make_shared needs the complete class, which is why the handler's own header is included
  // above. The database from the wiring is all it is built with.
  auto permissions = std::make_shared<PermissionsHandler>(w.db);
  t.group("", Chain::SignedIn).GET("/my/permissions", HD_ROUTE(permissions, PermissionsHandler, MyPermissions));
}

}  // namespace hd::app
