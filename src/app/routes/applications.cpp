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

  // WordPress advanced: migration from a backup (the form read by the handler, up to
  // WP_TRANSFER_LIMIT_MB) and the database export.
  wp.POST("/:id/migrate", HD_TWIN(w.wordpress, handlers::WordPressHandler, Migrate))
      .StreamBody()
      .MaxBody(static_cast<std::size_t>(w.cfg.WPTransferLimitMB) << 20);
  wp.POST("/:id/export-db", HD_TWIN(w.wordpress, handlers::WordPressHandler, ExportDB));
  // WordPress tools passed through to the agent.
  wp.POST("/:id/db-optimize", HD_TWIN(w.wordpress, handlers::WordPressHandler, DBOptimize));
  wp.POST("/:id/security-scan", HD_TWIN(w.wordpress, handlers::WordPressHandler, SecurityScan));
  wp.POST("/:id/verify-checksums", HD_TWIN(w.wordpress, handlers::WordPressHandler, VerifyChecksums));
  wp.POST("/:id/harden", HD_TWIN(w.wordpress, handlers::WordPressHandler, Harden));
  wp.POST("/:id/maintenance-mode", HD_TWIN(w.wordpress, handlers::WordPressHandler, MaintenanceMode));
  wp.POST("/:id/debug-mode", HD_TWIN(w.wordpress, handlers::WordPressHandler, DebugMode));
  wp.POST("/:id/plugin/upload", HD_TWIN(w.wordpress, handlers::WordPressHandler, UploadPlugin));
  wp.POST("/:id/theme/upload", HD_TWIN(w.wordpress, handlers::WordPressHandler, UploadTheme));
  wp.POST("/:id/users", HD_TWIN(w.wordpress, handlers::WordPressHandler, ListUsers));
  wp.POST("/:id/users/create", HD_TWIN(w.wordpress, handlers::WordPressHandler, CreateUser));
  wp.POST("/:id/users/delete", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeleteUser));
  wp.POST("/:id/users/update-password", HD_TWIN(w.wordpress, handlers::WordPressHandler, UpdateUserPassword));
  wp.POST("/:id/cache-status", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheStatus));
  wp.POST("/:id/cache-setup", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheSetup));
  wp.POST("/:id/cache-flush", HD_TWIN(w.wordpress, handlers::WordPressHandler, CacheFlush));
  wp.POST("/:id/db-import", HD_TWIN(w.wordpress, handlers::WordPressHandler, DBImport));
  wp.POST("/:id/wp-cli", HD_TWIN(w.wordpress, handlers::WordPressHandler, RunWPCLI));
  wp.POST("/:id/rollback-core", HD_TWIN(w.wordpress, handlers::WordPressHandler, RollbackCore));
  // WordPress staging copies.
  wp.POST("/:id/clone", HD_TWIN(w.wordpress, handlers::WordPressHandler, Clone));
  wp.GET("/:id/staging", HD_TWIN(w.wordpress, handlers::WordPressHandler, GetStaging));
  wp.DELETE("/:id/staging/:stagingId", HD_TWIN(w.wordpress, handlers::WordPressHandler, DeleteStaging));
  wp.POST("/:id/push-to-live", HD_TWIN(w.wordpress, handlers::WordPressHandler, PushToLive));

  // Joomla.
  auto joomla = t.customerGroup("/joomla");
  joomla.GET("", HD_TWIN(w.joomla, handlers::JoomlaHandler, List));
  joomla.GET("/:id", HD_TWIN(w.joomla, handlers::JoomlaHandler, Get));
}

}  // namespace hd::app
