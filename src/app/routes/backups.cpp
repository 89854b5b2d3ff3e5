// Routes of the area "Backups and restore": BackupHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"

namespace hd::app {

void registerBackupRoutes(const RouteTable& t, const Wiring& w) {
  using handlers::BackupHandler;

  auto backup = t.customerGroup("/backup");
  backup.GET("/schedules", HD_TWIN(w.backup, BackupHandler, ListSchedules));
  backup.POST("/schedules", HD_TWIN(w.backup, BackupHandler, CreateSchedule));
  backup.PUT("/schedules/:id", HD_TWIN(w.backup, BackupHandler, UpdateSchedule));
  backup.DELETE("/schedules/:id", HD_TWIN(w.backup, BackupHandler, DeleteSchedule));
  backup.GET("/schedules/:id/encryption-key", HD_TWIN(w.backup, BackupHandler, GetEncryptionKey));
  backup.PUT("/schedules/:id/encryption-key", HD_TWIN(w.backup, BackupHandler, SetEncryptionKey));

  // Manual runs, the job list, snapshots, browsing, reconciliation and live databases.
  backup.POST("/schedules/:id/trigger", HD_TWIN(w.backup, BackupHandler, Trigger));
  backup.GET("/jobs", HD_TWIN(w.backup, BackupHandler, ListJobs));
  backup.DELETE("/jobs/cleanup", HD_TWIN(w.backup, BackupHandler, CleanupJobs));
  backup.DELETE("/jobs", HD_TWIN(w.backup, BackupHandler, DeleteJobs));
  backup.GET("/active-jobs", HD_TWIN(w.backup, BackupHandler, GetActiveJobs));
  backup.GET("/schedules/:id/snapshots", HD_TWIN(w.backup, BackupHandler, Snapshots));
  backup.GET("/schedules/:id/browse/:snapshot_id", HD_TWIN(w.backup, BackupHandler, Browse));
  backup.GET("/schedules/:id/live-databases", HD_TWIN(w.backup, BackupHandler, LiveDatabases));
  backup.POST("/schedules/:id/reconcile", HD_TWIN(w.backup, BackupHandler, ReconcileSnapshots));
  t.group("/admin/backup", Chain::Admin).POST("/trigger-all", HD_ROUTE(w.backup, BackupHandler, AdminTriggerAll));

  // Restores, the restore job (one method for both audiences) and node recovery.
  backup.POST("/schedules/:id/restore", HD_TWIN(w.backup, BackupHandler, Restore));
  backup.GET("/restore-jobs/:id", HD_SHARED(w.backup, BackupHandler, GetRestoreJob));
  auto adminBackup = t.group("/admin/backup", Chain::Admin);
  adminBackup.POST("/schedules/:id/restore-node", HD_ROUTE(w.backup, BackupHandler, AdminRestoreNode));
  adminBackup.GET("/schedules/:id/recovery-state", HD_ROUTE(w.backup, BackupHandler, AdminRecoveryState));
  t.group("/admin/recovery", Chain::Admin).GET("/status", HD_ROUTE(w.backup, BackupHandler, AdminRecoveryStatus));
}

}  // namespace hd::app
