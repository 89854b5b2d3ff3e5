// Routes of the area "Extensions": ExtensionHandler, ProxyHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerExtensionRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::ExtensionHandler;
  auto admin = t.group("/admin/extensions", Chain::Admin);
  admin.GET("", HD_ROUTE(w.extension, ExtensionHandler, AdminList));
  admin.GET("/:id", HD_ROUTE(w.extension, ExtensionHandler, AdminGet));
  admin.POST("/install", HD_ROUTE(w.extension, ExtensionHandler, AdminInstall));
  admin.DELETE("/:id", HD_ROUTE(w.extension, ExtensionHandler, AdminUninstall));
  admin.POST("/:id/enable", HD_ROUTE(w.extension, ExtensionHandler, AdminEnable));
  admin.POST("/:id/disable", HD_ROUTE(w.extension, ExtensionHandler, AdminDisable));
  admin.GET("/:id/settings", HD_ROUTE(w.extension, ExtensionHandler, AdminGetSettings));
  admin.PUT("/:id/settings", HD_ROUTE(w.extension, ExtensionHandler, AdminSaveSettings));
  admin.GET("/permissions", HD_ROUTE(w.extension, ExtensionHandler, AdminListPermissions));
  admin.GET("/marketplace", HD_ROUTE(w.extension, ExtensionHandler, AdminMarketplace));
  admin.POST("/install-from-url", HD_ROUTE(w.extension, ExtensionHandler, AdminInstallFromURL));
  t.group("/admin/packages", Chain::Admin)
      .GET("/toolkit-fields", HD_ROUTE(w.extension, ExtensionHandler, AdminToolkitPackageSettings));

  t.group("/extensions", Chain::SignedIn).GET("/active", HD_ROUTE(w.extension, ExtensionHandler, ListActive));
  // Bodies of any size pass through as they arrive.
  t.group("", Chain::SignedIn)
      .ANY("/ext/:extensionId/*path", HD_ROUTE(w.extensionProxy, handlers::ProxyHandler, Proxy))
      .StreamBody()
      .MaxBody(http::kNoBodyLimit);
}

}  // namespace hd::app
