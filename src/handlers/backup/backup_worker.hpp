// The backup worker: turns due schedules into pending jobs and starts pending jobs within
// the limits, one cycle at once and then every 30 seconds on a task of the start-up's
// scheduler (cycles never overlap; ticks missed during a long cycle give one cycle right
// after it).
//
//   Scheduler workers;
//   auto worker = StartBackupWorker(workers, database, cfg.JWTSecret);  // before serving
//
// A cycle: one read of the active schedules, `isDue`/`periodStart` here, one query for the
// due schedules whose period already has its run (pending, running or success), one chunked
// insert; then the running counts of the worker's own jobs, never the manual lane's
// (backup.hpp: `kManualMaxPerCustomer`) (in all, per server through the sites of the schedule's
// subscription: a job counts once per site), one read of at most 2 × (10 − R) pending jobs
// with their schedule's first-site server, and one claim of the started ones. A job runs on
// backupPool() under a child of the scheduler's stop token with a 4-hour limit; it ends
// "success" (hook "on_backup_completed") or "failed" (notification "backup_failed"), also
// when the process stops under it or its task throws ("internal error").
//
// Start-up first sets every job left "running" by a previous process "failed": its task is
// gone, and a row stuck "running" would hold a slot of the limits forever. A restore's text
// says that the agent may still be restoring.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "handlers/backup/backup_secrets.hpp"
#include "models/panel.hpp"

namespace hd {
class Scheduler;
class WorkerPool;
}  // namespace hd
namespace hd::agent {
struct RunBackupResponse;
class Resolver;
}  // namespace hd::agent

namespace hd::handlers {

inline constexpr int kBackupMaxTotal = 10;
inline constexpr int kBackupMaxPerServer = 3;
inline constexpr std::string_view kInterruptedJobError =
    "interrupted: the management server stopped while the job was running";
// A restore's: the agent is not told when the panel stops waiting, so it may go on with the
// restore for as long as the call could have lasted (agent::kLongTimeout from its start);
// until then the customer's next restore is refused (restore.cpp).
inline constexpr std::string_view kInterruptedRestoreError =
    "interrupted: the management server stopped while the restore was running; the agent may still be restoring "
    "until 4 hours after its start";

struct BackupWorkerOptions {
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::chrono::milliseconds runLimit = std::chrono::hours(4);  // one backup call to an agent
};

// Whether a schedule's timed run falls into the hour of `now` (UTC).
bool isDue(const models::BackupSchedule& s, TimePoint now);
// The start of the period whose run `now` belongs to (UTC); `now` for an unknown frequency.
TimePoint periodStart(std::string_view frequency, TimePoint now);

// The bounded executor of backup jobs, manual runs and restores (not backgroundPool(): a
// run can take hours and must not hold up mail or webhooks).
WorkerPool& backupPool();

class BackupWorker : public std::enable_shared_from_this<BackupWorker> {
 public:
  // `secret`: the token-signing secret (the field key is its digest); `stop`: fires when the
  // process stops, ending the jobs' agent calls.
  BackupWorker(db::DB db, std::string secret, CancelToken stop, BackupWorkerOptions opts = {});

  // Sets every "running" job "failed" (finished now, kInterruptedRestoreError for restores,
  // else kInterruptedJobError). The count.
  std::int64_t failInterrupted();
  // One cycle; a fault ends it with ERROR "backup worker panic".
  void runCycle();
  void createDueJobs(TimePoint now);
  void executePendingJobs();
  // Runs a claimed ("running") job to its end on the calling thread.
  void executeJob(const models::BackupJob& job);
  Result<agent::RunBackupResponse> doBackup(const models::BackupJob& job, const CancelToken& cancel);

 private:
  db::DB db_;
  BackupSecrets secrets_;
  std::shared_ptr<agent::Resolver> resolver_;
  CancelToken stop_;
  BackupWorkerOptions opts_;
};

// Marks leftover running jobs failed, then adds the worker to `workers` (a cycle at once,
// then every `opts.period`) and returns at once.
std::shared_ptr<BackupWorker> StartBackupWorker(Scheduler& workers, db::DB db, std::string secret,
                                                BackupWorkerOptions opts = {});

}  // namespace hd::handlers
