// Routes of the area "Accounts and access": SetupHandler, AuthHandler, ApiKeyHandler,
// ImpersonationHandler, AuditLogHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Several groups here share a prefix but not a chain: the chain belongs to the group object, so a
// route's guards depend on the variable it is added through, not on its path. None of these
// prefixes is a twin group, so plain group() accepts the signed-in ones and no administrator twin
// arises.
void registerAccountRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::AuthHandler;
  auto pub = t.group("/auth", Chain::Public);
  pub.POST("/login", HD_ROUTE(w.auth, AuthHandler, Login));
  pub.POST("/forgot-password", HD_ROUTE(w.auth, AuthHandler, ForgotPassword));
  pub.POST("/reset-password", HD_ROUTE(w.auth, AuthHandler, ResetPassword));
  // Public, unlike the other 2fa routes: no Auth guard runs before it, so the handler has to
  // establish the caller from the request itself.
  pub.POST("/2fa/verify", HD_ROUTE(w.auth, AuthHandler, Verify2FA));
  auto own = t.group("/auth", Chain::SignedIn);
  own.POST("/logout", HD_ROUTE(w.auth, AuthHandler, Logout));
  own.GET("/me", HD_ROUTE(w.auth, AuthHandler, Me));
  own.POST("/2fa/setup", HD_ROUTE(w.auth, AuthHandler, Setup2FA));
  own.POST("/2fa/confirm", HD_ROUTE(w.auth, AuthHandler, Confirm2FA));
  own.POST("/2fa/disable", HD_ROUTE(w.auth, AuthHandler, Disable2FA));

  using handlers::SetupHandler;
  // Status does not pass the setup guard, so it can still be read when that guard refuses the
  // other setup routes.
  t.group("/setup", Chain::Public).GET("/status", HD_ROUTE(w.setup, SetupHandler, Status));
  t.group("/setup", Chain::Setup).POST("/complete", HD_ROUTE(w.setup, SetupHandler, Complete));
  auto recovery = t.group("/setup/recovery", Chain::Setup);
  recovery.POST("/list-snapshots", HD_ROUTE(w.setup, SetupHandler, RecoveryListSnapshots));
  recovery.POST("/preview", HD_ROUTE(w.setup, SetupHandler, RecoveryPreview));
  recovery.POST("/start-panel", HD_ROUTE(w.setup, SetupHandler, RecoveryStartPanel));
  recovery.GET("/state", HD_ROUTE(w.setup, SetupHandler, RecoveryState));

  using handlers::ApiKeyHandler;
  auto keys = t.group("/auth/api-keys", Chain::SignedIn);
  keys.GET("", HD_ROUTE(w.apiKey, ApiKeyHandler, List));
  keys.POST("", HD_ROUTE(w.apiKey, ApiKeyHandler, Create));
  keys.DELETE("/:id", HD_ROUTE(w.apiKey, ApiKeyHandler, Delete));

  using handlers::ImpersonationHandler;
  // The empty prefix gives the pattern "/auth/return". No role guard runs here, so a session
  // acting as a customer can reach it.
  t.group("", Chain::SignedIn).POST("/auth/return", HD_ROUTE(w.impersonation, ImpersonationHandler, Return));
  t.group("/reseller", Chain::Reseller)
      .POST("/impersonate/:customer_id", HD_ROUTE(w.impersonation, ImpersonationHandler, ResellerImpersonate));
  // The parameter is named differently from the reseller route's; a rename has to go together with
  // the handler method that reads it.
  t.group("/admin", Chain::Admin)
      .POST("/impersonate/:user_id", HD_ROUTE(w.impersonation, ImpersonationHandler, AdminImpersonate));

  using handlers::AuditLogHandler;
  t.group("/admin", Chain::Admin).GET("/audit-logs", HD_ROUTE(w.auditLog, AuditLogHandler, List));
}

}  // namespace hd::app
