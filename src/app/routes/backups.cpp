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
}

}  // namespace hd::app
