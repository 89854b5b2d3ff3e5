// Backup schedules: what is backed up, how often, how long it is kept and where to. Four
// kinds share the table "backup_schedules":
//   customer     backup_type "customer", customer_id set
//   server-wide  backup_type "customer", customer_id null
//   panel        backup_type "panel"    (the panel host itself)
//   node         backup_type "node"     (a whole managed server, node_server_id)
// Administrators manage every schedule, a customer its own customer schedules. One
// `BackupHandler`, built once (wiring step 5, events set at step 6); the routes are in
// src/app/routes/backups.cpp.
//
// Refusals of the schedule routes carry only "error" and "message" (the permission gate's
// keep "data": null). Sealed columns, s3_endpoint, s3_access_key, subscription_id and
// updated_at never appear in an answer; the repository key only in the key route's GET.
//
// Every route acting on one schedule resolves it first, then runs one shared worker:
//   auto s = resolveSchedule(c);            // administrators: any schedule
//   auto s = resolveOwnedSchedule(c);       // customers: their own customer schedules
//   if (!s) return;                         // answered
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "handlers/backup/backup_secrets.hpp"
#include "handlers/common/agent_handler.hpp"
#include "models/panel.hpp"

namespace hd::handlers {

struct createScheduleReq;
struct updateScheduleReq;

// A refusal of the backup routes: {"error", "message"} only, or the whole envelope with
// "data" null on a route that asked for it with `refuseInEnvelope`.
void backupRefuse(http::Context& c, int status, std::string_view error, std::string_view message);
// The job routes answer every refusal in the whole envelope, their lookups' too.
void refuseInEnvelope(http::Context& c);

// 409 "job already running": a customer's schedule already has a pending or running job.
void refuseBusySchedule(http::Context& c);
// Whether a job of the schedule is pending or running, under the schedule's lock until `tx`
// ends (a job inserted in `tx` after a false is the schedule's only open one).
Result<bool> scheduleHasOpenJob(db::Tx& tx, std::uint64_t scheduleID);

// The manual lane: runs and restores users start hold places of their own, never the
// scheduled jobs' (backup_worker.hpp), so however many of them wait on slow agents the
// worker's jobs still start. A customer runs at most two manual backups at once, one server
// carries at most three manual jobs and all servers together sixteen: with the ten scheduled
// jobs that stays below backupPool()'s threads, and a slow server's manual jobs hold only
// its own three places.
inline constexpr int kManualMaxPerCustomer = 2;
inline constexpr int kManualMaxPerServer = 3;
inline constexpr int kManualMaxTotal = 16;
// The claim key every manual admission takes: the counts and the insert are one step.
inline constexpr std::string_view kManualLaneKey = "backup:manual";
enum class ManualLaneFull { Customer, Server, All };
// Under a claim of kManualLaneKey: which of the manual lane's bounds a new job of
// `customerID` on `serverID` would pass, if any (`backup`: a run, which the customer's
// bound counts; restores have their own one-per-account rule).
Result<std::optional<ManualLaneFull>> manualLaneFull(db::Tx& tx, std::optional<std::uint64_t> customerID,
                                                     std::uint64_t serverID, bool backup);
// 409 "too many manual backups running" naming the bound, with Retry-After.
void refuseManualLaneFull(http::Context& c, ManualLaneFull full);

// The condition on backup_jobs that a row is a restore which may still run on the agent:
// pending or running, or cut off by a stop of this process, and started less than the agent
// call's time-out ago. Its parameters are numbered from `first`. The next restore of the
// account waits for such a row, so a customer's delete keeps it.
db::Query restoreMayStillRun(int first);

// The view of a job in every job list (an empty backup type shows "customer").
boost::json::object toJobItem(const models::BackupJob& j);
boost::json::array toJobItems(const std::vector<models::BackupJob>& jobs);

// "%d B" below 1024, else one decimal and the unit ("1.5 KB", "1024.0 KB" for 1048575).
std::string formatBytes(std::int64_t bytes);

// Marks the schedule's restorable backup rows whose snapshot is not in `live` as pruned at
// `at` (one update). Logs, never fails.
void reconcileScheduleSnapshots(db::DB& db, std::uint64_t scheduleID, const std::vector<std::string>& live,
                                TimePoint at);

// The answered view of a schedule.
boost::json::object toScheduleItem(const models::BackupSchedule& s);
boost::json::array toScheduleItems(const std::vector<models::BackupSchedule>& schedules);
// 200 "OK" with the schedules' answered views as its data, written straight to text (the same
// bytes as Success with toScheduleItems).
void answerScheduleList(http::Context& c, const std::vector<models::BackupSchedule>& schedules);

class BackupHandler : public EventingAgentHandler {
 public:
  // `key`: the field-encryption key; `jwtSecret`: the configured token-signing secret,
  // which keys the derived repository passwords.
  BackupHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key key, std::string jwtSecret);

  // Schedules.
  void AdminListSchedules(http::Context& c);
  void AdminCreateSchedule(http::Context& c);
  void AdminUpdateSchedule(http::Context& c);
  void AdminDeleteSchedule(http::Context& c);
  void CustomerListSchedules(http::Context& c);
  void CustomerCreateSchedule(http::Context& c);
  void CustomerUpdateSchedule(http::Context& c);
  void CustomerDeleteSchedule(http::Context& c);

  // Repository keys.
  void AdminGetEncryptionKey(http::Context& c);
  void AdminSetEncryptionKey(http::Context& c);
  void CustomerGetEncryptionKey(http::Context& c);
  void CustomerSetEncryptionKey(http::Context& c);

  const BackupSecrets& secrets() const { return secrets_; }

  // Manual runs and the job list (jobs.cpp). A run's task goes to backupPool() under a
  // child of `stop`, which fires when the process stops.
  void SetTaskStop(CancelToken stop) { taskStop_ = std::move(stop); }
  void AdminTrigger(http::Context& c);
  void CustomerTrigger(http::Context& c);
  void AdminTriggerAll(http::Context& c);
  void AdminListJobs(http::Context& c);
  void CustomerListJobs(http::Context& c);
  void AdminGetActiveJobs(http::Context& c);
  void CustomerGetActiveJobs(http::Context& c);
  void AdminDeleteJobs(http::Context& c);
  void CustomerDeleteJobs(http::Context& c);
  void AdminCleanupJobs(http::Context& c);
  void CustomerCleanupJobs(http::Context& c);

  // Restores (restore.cpp): the job runs on backupPool() like a manual run; the job route
  // serves both audiences and tells them apart by the matched pattern.
  void AdminRestore(http::Context& c);
  void CustomerRestore(http::Context& c);
  void GetRestoreJob(http::Context& c);

  // Node recovery (recovery.cpp): handed to the node's agent, nothing stored.
  void AdminRestoreNode(http::Context& c);
  void AdminRecoveryState(http::Context& c);
  void AdminRecoveryStatus(http::Context& c);

  // Snapshots, browsing, reconciliation and live databases (snapshots.cpp).
  void AdminSnapshots(http::Context& c);
  void CustomerSnapshots(http::Context& c);
  void AdminBrowse(http::Context& c);
  void CustomerBrowse(http::Context& c);
  void AdminReconcileSnapshots(http::Context& c);
  void CustomerReconcileSnapshots(http::Context& c);
  void AdminLiveDatabases(http::Context& c);
  void CustomerLiveDatabases(http::Context& c);
  // The names of the schedule's panel databases that its server also lists.
  Result<std::vector<std::string>> liveDatabasesForSchedule(const CancelToken& cancel,
                                                            const models::BackupSchedule& s);

  // The agent that serves a schedule: the panel host for panel schedules, the node's server
  // for node schedules, the server of the first site of the subscription, then of the
  // customer, then the first active "web" (or standalone) server; null when none answers.
  // `serverID`, when given, is set to the chosen server's id (0 for the "web" fallback).
  std::shared_ptr<agent::Client> agentForSchedule(const models::BackupSchedule& s, std::uint64_t* serverID = nullptr);

 private:
  // Path id (400 "invalid id"), then the row (404 "schedule not found").
  std::optional<models::BackupSchedule> resolveSchedule(http::Context& c);
  // Claims (401), the caller's customer (404 / 500).
  std::optional<std::uint64_t> resolveBackupCustomerID(http::Context& c);
  // resolveSchedule, resolveBackupCustomerID, then ownership (403 "access denied").
  std::optional<models::BackupSchedule> resolveOwnedSchedule(http::Context& c);

  // `customerRoute`: the customer's own request (its FTP host and S3 endpoint must be public).
  void createSchedule(http::Context& c, const createScheduleReq& req, std::optional<std::uint64_t> customerID,
                      bool customerRoute);
  void createPanelSchedule(http::Context& c, const createScheduleReq& req);
  void createNodeSchedule(http::Context& c, const createScheduleReq& req);
  // The stored fields every kind takes from a creation body alike.
  models::BackupSchedule scheduleFromRequest(const createScheduleReq& req) const;
  // A customer schedule's target fields set by the request (`before`: the stored row, or a
  // blank one on creation): the "perm_custom_backup_target" gate, and on the customer route
  // the address rule for a new FTP host or S3 endpoint (400 "invalid ftp_host" /
  // "invalid s3_endpoint"). False after answering.
  bool checkCustomerTarget(http::Context& c, const createScheduleReq& req, const models::BackupSchedule& before,
                           const models::BackupSchedule& after, bool customerRoute);
  // Gives the new schedule its repository's password (the oldest schedule's key on the same
  // repository, else a new one) and inserts it, both under the repository lock. A key that
  // cannot be made is fatal for schedules without a customer (`keyLog`, when set, and 500);
  // an insert failure is logged as `insertLog` and answered 500. False after answering.
  bool insertSchedule(http::Context& c, models::BackupSchedule& s, std::string_view keyLog, std::string_view insertLog);
  // The webhook "backup.completed" of a new schedule, with one extra key when `key` is set.
  void announceSchedule(http::Context& c, const models::BackupSchedule& s, std::string_view key,
                        std::string_view value);
  void applyUpdate(http::Context& c, models::BackupSchedule s, bool customerRoute);
  void deleteSchedule(http::Context& c, const models::BackupSchedule& s);
  void returnEncryptionKey(http::Context& c, const models::BackupSchedule& s);
  void setEncryptionKey(http::Context& c, const models::BackupSchedule& s);

  // Manual runs (jobs.cpp). `serialised`: refuse while a job of the schedule is open.
  void triggerJob(http::Context& c, const models::BackupSchedule& s, bool serialised);
  // Inserts a manual job unless the manual lane is full (`full` set); with `serialised` it
  // gives false, inserting nothing, while a job of the schedule is pending or running (the
  // checks and the insert are one step).
  Result<bool> insertJob(models::BackupJob& job, bool serialised, std::optional<ManualLaneFull>& full);
  // Restores (restore.cpp). `customerRoute`: the customer's own request: its file paths
  // must lie in its own homes, and it waits for an open job of the schedule as manual runs
  // do. On both routes one restore of a customer's account runs at a time.
  void doRestore(http::Context& c, const models::BackupSchedule& s, bool customerRoute);
  void listJobs(http::Context& c, std::optional<std::uint64_t> customerID);
  void activeJobs(http::Context& c, std::optional<std::uint64_t> customerID);
  void deleteJobs(http::Context& c, std::optional<std::uint64_t> customerID);
  void cleanupJobs(http::Context& c, std::optional<std::uint64_t> customerID);
  // Snapshots (snapshots.cpp).
  void doSnapshots(http::Context& c, const models::BackupSchedule& s);
  void doBrowse(http::Context& c, const models::BackupSchedule& s);
  void doReconcile(http::Context& c, const models::BackupSchedule& s);
  void answerLiveDatabases(http::Context& c, const models::BackupSchedule& s, std::string_view warning,
                           std::optional<std::uint64_t> fallbackCustomer);

  CancelToken taskStop_;
  BackupSecrets secrets_;
};

}  // namespace hd::handlers
