// Routes of the area "Migration import": ImportHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerImportRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::ImportHandler;
  auto admin = t.group("/admin/import", Chain::Admin);
  // The backup arrives whole before the analysis (past 1 MiB in an unlinked temporary file,
  // within the uploads' share of the disk), never whole in memory.
  admin.POST("/plesk/analyze/upload", HD_ROUTE(w.importer, ImportHandler, PleskAnalyzeUpload))
      .StreamBody()
      .MaxBody(static_cast<std::size_t>(w.cfg.ImportBackupLimitMB) << 20);
  admin.POST("/plesk/analyze/ssh", HD_ROUTE(w.importer, ImportHandler, PleskAnalyzeSSH));
  admin.POST("/plesk/execute", HD_ROUTE(w.importer, ImportHandler, PleskExecute));
  admin.POST("/enhance/analyze", HD_ROUTE(w.importer, ImportHandler, EnhanceAnalyzeSSH));
  admin.POST("/enhance/analyze-api", HD_ROUTE(w.importer, ImportHandler, EnhanceAnalyzeAPI));
  admin.POST("/enhance/execute", HD_ROUTE(w.importer, ImportHandler, EnhanceExecute));
  admin.POST("/sessions", HD_ROUTE(w.importer, ImportHandler, CreateSession));
  admin.GET("/sessions", HD_ROUTE(w.importer, ImportHandler, ListSessions));
  admin.GET("/sessions/:id", HD_ROUTE(w.importer, ImportHandler, GetSession));
  admin.DELETE("/sessions/:id", HD_ROUTE(w.importer, ImportHandler, DeleteSession));
  admin.POST("/sessions/:id/migrate-customer/:login", HD_ROUTE(w.importer, ImportHandler, MigrateCustomer));
  admin.POST("/sessions/:id/migrate-item/:item_id", HD_ROUTE(w.importer, ImportHandler, MigrateItem));
  admin.POST("/sessions/:id/sync-item/:item_id", HD_ROUTE(w.importer, ImportHandler, SyncItem));
  admin.POST("/sessions/:id/migrate-all", HD_ROUTE(w.importer, ImportHandler, MigrateAll));
  admin.POST("/sessions/:id/complete", HD_ROUTE(w.importer, ImportHandler, CompleteSession));
}

}  // namespace hd::app
