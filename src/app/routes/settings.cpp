// Routes of the area "Panel settings, notifications and webhooks": ServerSettingsHandler,
// SettingsHandler, NotificationHandler, WebhookHandler, AIModelsHandler, LogoUploadHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerSettingsRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::SettingsHandler;
  auto own = t.group("", Chain::SignedIn);
  own.POST("/auth/change-password", HD_ROUTE(w.settings, SettingsHandler, ChangePassword));
  own.PUT("/auth/language", HD_ROUTE(w.settings, SettingsHandler, SetLanguage));
  own.GET("/settings/config", HD_ROUTE(w.settings, SettingsHandler, GetConfig));

  using handlers::WebhookHandler;
  auto hooks = t.group("/auth/webhooks", Chain::Webhook);
  hooks.GET("", HD_ROUTE(w.webhook, WebhookHandler, List));
  hooks.POST("", HD_ROUTE(w.webhook, WebhookHandler, Create));
  hooks.PUT("/:id", HD_ROUTE(w.webhook, WebhookHandler, Update));
  hooks.DELETE("/:id", HD_ROUTE(w.webhook, WebhookHandler, Delete));
  hooks.GET("/events", HD_ROUTE(w.webhook, WebhookHandler, ListEvents));
  hooks.GET("/:id/deliveries", HD_ROUTE(w.webhook, WebhookHandler, ListDeliveries));
  hooks.POST("/:id/test", HD_ROUTE(w.webhook, WebhookHandler, SendTest));
}

}  // namespace hd::app
