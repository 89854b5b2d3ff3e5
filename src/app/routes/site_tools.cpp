// Routes of the area "Site tools": FTPHandler, FileManagerHandler, CronHandler,
// ComposerHandler, GitHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

// Takes its handlers straight from w, so buildWiring must have filled ftp, cron, composer, git and
// fileManager before this runs. Two kinds of registration are used: the customerGroup routes get
// an administrator twin, while the file manager is registered once for all roles.
void registerSiteToolRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::ComposerHandler;
  using handlers::CronHandler;
  using handlers::FileManagerHandler;
  using handlers::FTPHandler;
  using handlers::GitHandler;

  auto ftp = t.customerGroup("/ftp");
  ftp.GET("/accounts", HD_TWIN(w.ftp, FTPHandler, List));
  ftp.POST("/accounts", HD_TWIN(w.ftp, FTPHandler, Create));
  ftp.DELETE("/accounts/:id", HD_TWIN(w.ftp, FTPHandler, Delete));
  ftp.PUT("/accounts/:id/password", HD_TWIN(w.ftp, FTPHandler, ResetPassword));

  auto cron = t.customerGroup("/cron");
  cron.GET("", HD_TWIN(w.cron, CronHandler, List));
  cron.POST("", HD_TWIN(w.cron, CronHandler, Create));
  cron.PUT("/:id", HD_TWIN(w.cron, CronHandler, Update));
  cron.DELETE("/:id", HD_TWIN(w.cron, CronHandler, Delete));

  // registerSiteRoutes adds its own routes under the same "/sites" prefix. A new path here must
  // therefore differ in method or path from the ones there, such as "/:id/preview".
  auto sites = t.customerGroup("/sites");
  sites.GET("/:id/composer/status", HD_TWIN(w.composer, ComposerHandler, ComposerStatus));
  sites.POST("/:id/composer/install", HD_TWIN(w.composer, ComposerHandler, ComposerInstall));
  sites.POST("/:id/composer/update", HD_TWIN(w.composer, ComposerHandler, ComposerUpdate));
  sites.POST("/:id/git", HD_TWIN(w.git, GitHandler, InitGit));
  sites.GET("/:id/git", HD_TWIN(w.git, GitHandler, GetGitStatus));
  sites.DELETE("/:id/git", HD_TWIN(w.git, GitHandler, DeleteGit));
  sites.POST("/:id/git/deploy", HD_TWIN(w.git, GitHandler, DeployGit));
  sites.GET("/:id/git/log", HD_TWIN(w.git, GitHandler, GetGitLog));

  // Every signed-in role; the handler decides by role and ownership.
  auto fm = t.group("/filemanager/sites/:site_id", Chain::SignedIn);
  fm.GET("/list", HD_ROUTE(w.fileManager, FileManagerHandler, List));
  fm.GET("/read", HD_ROUTE(w.fileManager, FileManagerHandler, ReadFile));
  fm.POST("/write", HD_ROUTE(w.fileManager, FileManagerHandler, WriteFile));
  fm.POST("/mkdir", HD_ROUTE(w.fileManager, FileManagerHandler, Mkdir));
  fm.POST("/rename", HD_ROUTE(w.fileManager, FileManagerHandler, Rename));
  // The empty path means the group prefix itself, for example DELETE /filemanager/sites/7. The
  // path names only the site, so what is to be deleted has to come from elsewhere in the request.
  fm.DELETE("", HD_ROUTE(w.fileManager, FileManagerHandler, DeleteFile));
  fm.POST("/chmod", HD_ROUTE(w.fileManager, FileManagerHandler, Chmod));
  fm.GET("/download", HD_ROUTE(w.fileManager, FileManagerHandler, Download));
  // The upload is the one route in this function with a body limit of its own. The setting is in
  // MB and becomes bytes by the shift: 100 << 20 is 104857600. The cast comes first so that the
  // shift is done in std::size_t; 2048 << 20 is 2147483648, which no longer fits a signed 32-bit
  // int.
  fm.POST("/upload", HD_ROUTE(w.fileManager, FileManagerHandler, Upload))
      .StreamBody()
      .MaxBody(static_cast<std::size_t>(w.cfg.FileManagerUploadLimitMB) << 20);
  fm.GET("/disk", HD_ROUTE(w.fileManager, FileManagerHandler, DiskUsage));
  fm.POST("/bulk-delete", HD_ROUTE(w.fileManager, FileManagerHandler, BulkDelete));
  fm.POST("/copy", HD_ROUTE(w.fileManager, FileManagerHandler, CopyFile));
  fm.POST("/move", HD_ROUTE(w.fileManager, FileManagerHandler, MoveFile));
  fm.POST("/fix-permissions", HD_ROUTE(w.fileManager, FileManagerHandler, FixPermissions));
}

}  // namespace hd::app
