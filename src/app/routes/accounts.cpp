// Routes of the area "Accounts and access": SetupHandler, AuthHandler, ApiKeyHandler,
// ImpersonationHandler, AuditLogHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerAccountRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::AuthHandler;
  auto pub = t.group("/auth", Chain::Public);
  pub.POST("/login", HD_ROUTE(w.auth, AuthHandler, Login));
  pub.POST("/forgot-password", HD_ROUTE(w.auth, AuthHandler, ForgotPassword));
  pub.POST("/reset-password", HD_ROUTE(w.auth, AuthHandler, ResetPassword));
  pub.POST("/2fa/verify", HD_ROUTE(w.auth, AuthHandler, Verify2FA));
  auto own = t.group("/auth", Chain::SignedIn);
  own.POST("/logout", HD_ROUTE(w.auth, AuthHandler, Logout));
  own.GET("/me", HD_ROUTE(w.auth, AuthHandler, Me));
  own.POST("/2fa/setup", HD_ROUTE(w.auth, AuthHandler, Setup2FA));
  own.POST("/2fa/confirm", HD_ROUTE(w.auth, AuthHandler, Confirm2FA));
  own.POST("/2fa/disable", HD_ROUTE(w.auth, AuthHandler, Disable2FA));
}

}  // namespace hd::app
