// Manual backup runs, trigger-all and the job lists of BackupHandler.
#include <algorithm>
#include <climits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"

namespace hd::handlers {

namespace {

struct deleteJobsReq {
  std::vector<std::uint64_t> IDs;
};
// The list arrives under "ids"; when binding fails, deleteJobs answers 400 with the binding's
// message and deletes nothing.
HD_BINDING(deleteJobsReq, (IDs, "ids", "required,min=1"))

constexpr std::string_view kJobOpen = "status IN ('pending', 'running')";

// A job that has not started or finished yet shows JSON null instead of a made-up time.
boost::json::value optionalTime(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return boost::json::value(formatRFC3339UTC(*t));
}

// What a manual run covers.
struct RunContents {
  // For panel and node schedules all of these stay empty; linuxUsername is set only when the
  // schedule belongs to a customer.
  std::vector<std::string> usernames, databases, mailDomains, sslDomains;
  std::string linuxUsername;
};

// Each domain counts as a mail domain, but only one with SSL enabled is also listed for
// certificates: two domains, one with SSL, give two mail entries and one SSL entry.
void addDomains(RunContents& rc, const std::vector<models::Domain>& domains) {
  for (const auto& d : domains) {
    rc.mailDomains.push_back(d.Name);
    if (d.SSLEnabled) rc.sslDomains.push_back(d.Name);
  }
}

// Must run before triggerJob moves the lists into the request. Empty lists leave out their line,
// so a panel run shows just scope, target and retention.
std::string runDetails(const models::BackupSchedule& s, const RunContents& rc) {
  std::vector<std::string> lines;
  lines.push_back("Scope: " + s.Scope);
  if (!rc.databases.empty()) lines.push_back(fmt::format("Datenbanken: {}", fmt::join(rc.databases, ", ")));
  if (!rc.mailDomains.empty()) lines.push_back(fmt::format("Mail-Domains: {}", fmt::join(rc.mailDomains, ", ")));
  if (!rc.sslDomains.empty()) lines.push_back(fmt::format("SSL-Domains: {}", fmt::join(rc.sslDomains, ", ")));
  lines.push_back("Ziel: " + s.Target);
  lines.push_back(fmt::format("Aufbewahrung: {} Snapshots", s.Retention));
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The "days" of a clean-up: 30 when absent; not a whole number counts as 0; below 1 is 1.
std::int64_t cleanupDays(const http::Context& c) {
  auto raw = c.GetQuery("days");
  if (!raw) return 30;
  // The floor of one day keeps jobs of the last 24 hours out of a clean-up, whatever the query
  // asks for.
  return std::max<std::int64_t>(http::parseIntParam(*raw, 0), 1);
}

}  // namespace

boost::json::object toJobItem(const models::BackupJob& j) {
  boost::json::object o;
  // One slot for each of the fourteen keys below; adjust it when a key is added.
  o.reserve(14);
  o.emplace("id", j.ID);
  o.emplace("schedule_id", j.ScheduleID);
  if (j.CustomerID) o.emplace("customer_id", *j.CustomerID);
  else o.emplace("customer_id", nullptr);
  // Gives rows with an empty type the same "customer" that new jobs are stored with. Both branches
  // are views, so the text is not copied for the choice.
  o.emplace("backup_type", j.BackupType.empty() ? std::string_view("customer") : std::string_view(j.BackupType));
  o.emplace("type", j.Type);
  o.emplace("restore_type", j.RestoreType);
  o.emplace("status", j.Status);
  o.emplace("snapshot_id", j.SnapshotID);
  o.emplace("size_bytes", j.SizeBytes);
  o.emplace("details", j.Details);
  o.emplace("started_at", optionalTime(j.StartedAt));
  o.emplace("finished_at", optionalTime(j.FinishedAt));
  o.emplace("error_msg", j.ErrorMsg);
  o.emplace("created_at", formatRFC3339UTC(j.CreatedAt));
  return o;
}

boost::json::array toJobItems(const std::vector<models::BackupJob>& jobs) {
  boost::json::array a;
  a.reserve(jobs.size());
  for (const auto& j : jobs) a.emplace_back(toJobItem(j));
  return a;
}

void BackupHandler::AdminTrigger(http::Context& c) {
  refuseInEnvelope(c);
  // Passing false lets an admin start a run although the schedule already has an open job; the
  // limits of the manual lane still apply.
  if (auto s = resolveSchedule(c)) triggerJob(c, *s, false);
}

void BackupHandler::CustomerTrigger(http::Context& c) {
  refuseInEnvelope(c);
  // Passing true makes insertJob refuse a second open job for the same schedule.
  if (auto s = resolveOwnedSchedule(c)) triggerJob(c, *s, true);
}

// Collects what to back up, inserts a running row within the lane's limits, then builds the
// request and leaves the agent call to the pool. Once the row is in, a path that gives up has to
// set it failed, because until then it counts against the manual limits.
void BackupHandler::triggerJob(http::Context& c, const models::BackupSchedule& s, bool serialised) {
  std::uint64_t serverID = 0;
  // serverID is filled here and stored in the job, where manualLaneFull counts it against the
  // server's limit.
  auto client = agentForSchedule(s, &serverID);
  if (!client) return backupRefuse(c, 503, "agent not available", "Service Unavailable");

  // The sites the worker would back up: the subscription's, else the customer's; a run of
  // one site alone would let retention prune the complete snapshots.
  RunContents rc;
  const bool stateOnly = s.BackupType == "panel" || s.BackupType == "node";
  if (!stateOnly && s.CustomerID) {
    auto user = resolveCustomerUsername(c, db_, *s.CustomerID);
    if (!user) return;
    rc.linuxUsername = *user;
    auto sites = s.SubscriptionID != 0
                     ? db_.list<models::Site>(db::where("subscription_id = $1", s.SubscriptionID).orderBy("id"))
                     : db_.list<models::Site>(db::where("customer_id = $1", *s.CustomerID).orderBy("id"));
    if (sites)
      for (const auto& site : *sites)
        if (!site.LinuxUsername.empty() &&
            std::find(rc.usernames.begin(), rc.usernames.end(), site.LinuxUsername) == rc.usernames.end())
          rc.usernames.push_back(site.LinuxUsername);
    // Reached when the site read failed, found nothing or found only empty names; the customer's
    // own user is then backed up alone.
    if (rc.usernames.empty()) rc.usernames.push_back(*user);
    if (s.Scope == "full" || s.Scope == "db")
      if (auto dbs = db_.list<models::Database>(db::where("customer_id = $1", *s.CustomerID)))
        for (const auto& d : *dbs) rc.databases.push_back(d.Name);
    if (s.Scope == "full" || s.Scope == "mail" || s.Scope == "ssl")
      if (auto domains = db_.list<models::Domain>(db::where("customer_id = $1", *s.CustomerID)))
        addDomains(rc, *domains);
  } else if (!stateOnly) {
    if (auto sites = db_.list<models::Site>(db::where("linux_username <> ''"))) {
      // Sites can share a Linux user; the set lets each name in once, while the vector keeps the
      // order of the read.
      std::set<std::string> seen;
      for (const auto& site : *sites)
        if (seen.insert(site.LinuxUsername).second) rc.usernames.push_back(site.LinuxUsername);
    }
    if (s.Scope == "full" || s.Scope == "db")
      if (auto dbs = db_.list<models::Database>())
        for (const auto& d : *dbs) rc.databases.push_back(d.Name);
    if (s.Scope == "full" || s.Scope == "mail" || s.Scope == "ssl")
      if (auto domains = db_.list<models::Domain>()) addDomains(rc, *domains);
  }

  models::BackupJob job;
  job.ScheduleID = s.ID;
  job.CustomerID = s.CustomerID;
  job.BackupType = s.BackupType.empty() ? "customer" : s.BackupType;
  job.Type = "backup";
  // Starts as running, not pending, so the worker's cycle, which picks up pending rows, does not
  // start it a second time.
  job.Status = "running";
  job.StartedAt = hd::now();
  job.Details = runDetails(s, rc);
  // Keeps the job out of the worker's running counts and puts it into those of manualLaneFull.
  job.Manual = true;
  job.ServerID = serverID;
  std::optional<ManualLaneFull> full;
  auto inserted = insertJob(job, serialised, full);
  if (!inserted) {
    log::error("backup job create failed", {{"error", inserted.error()}});
    return backupRefuse(c, 500, "internal server error", "Internal Server Error");
  }
  // Tested before *inserted, because insertJob returns false for a full lane as well, and the
  // caller would be told that the schedule is busy.
  if (full) return refuseManualLaneFull(c, *full);
  if (!*inserted) return refuseBusySchedule(c);

  // The row exists by now, so a missing password must close it before the request is answered.
  auto password = secrets_.resticPassword(s);
  if (!password) {
    log::error("restic password derivation failed", {{"schedule_id", s.ID}, {"error", password.error()}});
    (void)db_.updateColumns<models::BackupJob>(
        job.ID, {{"status", "failed"}, {"finished_at", hd::now()}, {"error_msg", password.error().msg}});
    return backupRefuse(c, 500, "backup encryption key unavailable", "Backup-Passwort konnte nicht ermittelt werden");
  }

  std::map<std::string, std::string> globals;
  // Other targets need no global settings, so the map stays empty and the read is saved.
  if (s.Target == "s3" || s.Target == "ftp") globals = loadBackupGlobals(db_);
  auto t = secrets_.fillTarget(s, globals, TargetFill::S3AndFTP);
  agent::RunBackupRequest req;
  req.Scope = s.Scope;
  req.Usernames = std::move(rc.usernames);
  req.Databases = std::move(rc.databases);
  req.MailDomains = std::move(rc.mailDomains);
  req.SSLDomains = std::move(rc.sslDomains);
  req.LinuxUsername = rc.linuxUsername;
  req.CustomerID = s.CustomerID.value_or(0);
  req.Retention = static_cast<int>(s.Retention);
  req.Target = s.Target;
  req.S3Bucket = t.S3Bucket;
  req.S3Path = t.S3Path;
  req.S3Endpoint = t.S3Endpoint;
  req.S3AccessKey = t.S3AccessKey;
  req.S3SecretKey = t.S3SecretKey;
  req.FTPHost = t.FTPHost;
  req.FTPUser = t.FTPUser;
  req.FTPPassword = t.FTPPassword;
  req.FTPPath = t.FTPPath;
  req.FTPPort = static_cast<int>(t.FTPPort);
  req.ResticPassword = std::move(*password);
  req.IncludePanelState = s.BackupType == "panel";
  req.IncludeNodeState = s.BackupType == "node";
  req.NodeServerID = s.NodeServerID.value_or(0);

  // Captures by value, because the handler answers and returns while the task may still wait in
  // the pool. The token is a child of taskStop_, so stopping the handler's tasks also ends the
  // agent call.
  auto run = [db = db_, jobID = job.ID, schedule = s, target = std::move(t), details = job.Details, client,
              req = std::move(req), token = taskStop_.child()]() mutable {
    auto fail = [&](const std::string& error) {
      log::error("backup job failed", {{"job_id", jobID}, {"error", error}});
      (void)db.updateColumns<models::BackupJob>(
          jobID, {{"status", "failed"}, {"error_msg", error}, {"finished_at", hd::now()}});
    };
    try {
      // Runs inside the task, when the 202 may already have been sent, so a refusal reaches the
      // user through the job's error_msg and not through the response.
      if (auto refused = customerTargetRefusal(token, schedule, target)) return fail(*refused);
      log::info("starting backup job", {{"job_id", jobID}, {"schedule_id", schedule.ID}, {"scope", schedule.Scope}});
      auto res = client->RunBackup(token, req);
      if (!res) return fail(res.error().msg);
      log::info("backup job completed", {{"job_id", jobID},
                                         {"snapshot_id", res->SnapshotID},
                                         {"live_snapshots", res->CurrentSnapshots.size()},
                                         {"prune_error", res->PruneError}});
      // One time for the row and for the reconciling below, so both refer to the same moment.
      auto finished = hd::now();
      // A failed prune still leaves a new snapshot, so its id and size are stored in both cases.
      // The separate status also keeps the row out of cleanupJobs.
      db::Sets sets{{"status", res->PruneError.empty() ? "success" : "prune_failed"},
                    {"snapshot_id", res->SnapshotID},
                    {"size_bytes", res->SizeBytes},
                    {"finished_at", finished},
                    {"prune_error", res->PruneError}};
      // Appends the agent's log to the text written at insert; without a log the column is left
      // untouched.
      if (!res->Log.empty()) sets.emplace_back("details", details + "\n\n── Ergebnis ──\n" + res->Log);
      (void)db.updateColumns<models::BackupJob>(jobID, sets);
      // A missing list decodes empty: reconciling against it would prune the new snapshot.
      if (res->PruneError.empty() && !res->CurrentSnapshots.empty()) {
        std::vector<std::string> live;
        live.reserve(res->CurrentSnapshots.size());
        for (const auto& snap : res->CurrentSnapshots) live.push_back(snap.ID);
        reconcileScheduleSnapshots(db, schedule.ID, live, finished);
      }
    } catch (const std::exception& e) {
      log::error("backup job panic", {{"job_id", jobID}, {"recover", e.what()}});
      fail("internal error");
    } catch (...) {
      log::error("backup job panic", {{"job_id", jobID}, {"recover", "unknown exception"}});
      fail("internal error");
    }
  };
  // The pool took no task, so nothing else would ever close the row that is already running.
  if (!backupPool().submit(std::move(run))) {
    (void)db_.updateColumns<models::BackupJob>(
        job.ID, {{"status", "failed"}, {"finished_at", hd::now()}, {"error_msg", std::string(kInterruptedJobError)}});
    return backupRefuse(c, 503, "agent not available", "Service Unavailable");
  }
  log::info("backup job triggered", {{"job_id", job.ID}, {"schedule_id", s.ID}, {"customer_id", s.CustomerID.value_or(0)}});
  // Answers 202 because the backup is still to come; its outcome shows up in the job lists under
  // this id.
  http::Success(c, 202, boost::json::object{{"job_id", job.ID}, {"status", "running"}},
             fmt::format("Backup job #{} gestartet", job.ID));
}

// Call it in the transaction that also inserts the job. The advisory lock lasts until that
// transaction ends, so a second trigger for the schedule waits and then sees the first one's row.
Result<bool> scheduleHasOpenJob(db::Tx& tx, std::uint64_t scheduleID) {
  // This form of the lock takes 32-bit keys, hence the modulo. Schedule 2147483648 shares key 1
  // with schedule 1, which only makes the two wait for each other; the count below still uses the
  // full id.
  if (auto l = tx.exec("SELECT pg_advisory_xact_lock(4707, $1::int)",
                       {db::toValue(static_cast<std::int64_t>(scheduleID % INT_MAX))});
      !l)
    return std::unexpected(l.error());
  auto open = tx.count<models::BackupJob>(db::where("schedule_id = $1 AND " + std::string(kJobOpen), scheduleID));
  if (!open) return std::unexpected(open.error());
  return *open > 0;
}

// Gives the first limit that is reached, in the order customer, server, all, or nothing when there
// is room. With `backup` false the customer's limit is left out and the other two still hold. The
// answer stays true only while the caller holds the lane's claim.
Result<std::optional<ManualLaneFull>> manualLaneFull(db::Tx& tx, std::optional<std::uint64_t> customerID,
                                                     std::uint64_t serverID, bool backup) {
  // One pass over the open manual rows yields all three counts. Jobs without a customer are
  // counted together as customer 0.
  auto counts = tx.query(
      "SELECT count(*) FILTER (WHERE type = 'backup' AND COALESCE(customer_id, 0) = $1), "
      "count(*) FILTER (WHERE server_id = $2), count(*) FROM backup_jobs "
      "WHERE manual AND status IN ('pending', 'running')",
      db::Params{db::toValue(customerID.value_or(0)), db::toValue(serverID)});
  if (!counts) return std::unexpected(counts.error());
  // An aggregate without GROUP BY gives one row even when no job matches, so this index is valid
  // for an empty lane.
  const auto row = (*counts)[0];
  if (backup && row[0].as<std::int64_t>() >= kManualMaxPerCustomer) return ManualLaneFull::Customer;
  if (row[1].as<std::int64_t>() >= kManualMaxPerServer) return ManualLaneFull::Server;
  if (row[2].as<std::int64_t>() >= kManualMaxTotal) return ManualLaneFull::All;
  return std::nullopt;
}

void refuseManualLaneFull(http::Context& c, ManualLaneFull full) {
  // The value is in seconds, as HTTP defines the header, and goes out with all three refusals.
  c.Header("Retry-After", "60");
  switch (full) {
    case ManualLaneFull::Customer:
      return backupRefuse(c, 409, "too many manual backups running",
                          fmt::format("Für diesen Kunden laufen bereits {} manuelle Backup-Aufträge",
                                      kManualMaxPerCustomer));
    case ManualLaneFull::Server:
      return backupRefuse(c, 409, "too many manual backups running",
                          fmt::format("Auf diesem Server laufen bereits {} manuelle Backup-Aufträge",
                                      kManualMaxPerServer));
    case ManualLaneFull::All:
      break;
  }
  backupRefuse(c, 409, "too many manual backups running",
               fmt::format("Es laufen bereits {} manuelle Backup-Aufträge", kManualMaxTotal));
}

// True means the row was inserted. False means nothing was written: either `full` names the limit,
// or it is empty and the schedule has an open job. An error is returned only when the database
// work failed.
Result<bool> BackupHandler::insertJob(models::BackupJob& job, bool serialised, std::optional<ManualLaneFull>& full) {
  bool busy = false;
  // The lane's counts, the schedule's open job and the insert are one step.
  services::Claim claim;
  // The key is the same for all customers and servers, because the limits count across them;
  // separate keys would let two triggers take the last slot together.
  claim.key(std::string(kManualLaneKey));
  auto inserted = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto lane = manualLaneFull(tx, job.CustomerID, job.ServerID, true);
    if (!lane) return std::unexpected(lane.error());
    // Stores the result for the caller and tests it in one go. Returning ok() ends the transaction
    // normally without an insert, so a full lane is not reported as an error.
    if ((full = *lane)) return ok();
    if (serialised) {
      auto open = scheduleHasOpenJob(tx, job.ScheduleID);
      if (!open) return std::unexpected(open.error());
      if (*open) {
        busy = true;
        return ok();
      }
    }
    return tx.insert(job);
  });
  if (!inserted) return std::unexpected(inserted.error());
  return !busy && !full;
}

void refuseBusySchedule(http::Context& c) {
  backupRefuse(c, 409, "job already running", "Für diesen Zeitplan läuft bereits ein Backup-Auftrag");
}

// Only queues: the rows are pending and not marked manual, so the worker starts them in later
// cycles within its own limits, not those of the manual lane.
void BackupHandler::AdminTriggerAll(http::Context& c) {
  refuseInEnvelope(c);
  auto schedules = db_.list<models::BackupSchedule>(db::where("active = true AND customer_id IS NOT NULL").orderBy("id"));
  // A failed read is treated like an empty list and answered with queued 0.
  std::vector<models::BackupSchedule> list = schedules ? std::move(*schedules) : std::vector<models::BackupSchedule>{};
  if (list.empty()) return http::Success(c, 200, boost::json::object{{"queued", 0}}, "Keine aktiven Backup-Zeitpläne vorhanden");
  std::int64_t queued = 0;
  for (const auto& s : list) {
    models::BackupJob j;
    j.ScheduleID = s.ID;
    j.CustomerID = s.CustomerID;
    j.BackupType = s.BackupType.empty() ? "customer" : s.BackupType;
    j.Status = "pending";
    // Inserted one by one, so a failure costs only that schedule; the response then shows queued
    // below total_schedules.
    if (db_.insert(j)) ++queued;
  }
  log::info("admin trigger-all: backup jobs queued", {{"total_schedules", list.size()}, {"queued", queued}});
  http::Success(c, 202, boost::json::object{{"queued", queued}, {"total_schedules", list.size()}},
             fmt::format("{} Backup-Jobs in die Warteschlange gestellt", queued));
}

// An empty customer id stands for the admin's view across all customers. The customer variants
// pass their resolved id, and the shared methods below derive their filter from it.
void BackupHandler::AdminListJobs(http::Context& c) { listJobs(c, std::nullopt); }
void BackupHandler::CustomerListJobs(http::Context& c) {
  refuseInEnvelope(c);
  // Without a resolved id the list is not read at all, so a customer request never falls back to
  // the unfiltered admin view.
  if (auto id = resolveBackupCustomerID(c)) listJobs(c, *id);
}
void BackupHandler::AdminGetActiveJobs(http::Context& c) { activeJobs(c, std::nullopt); }
void BackupHandler::CustomerGetActiveJobs(http::Context& c) {
  refuseInEnvelope(c);
  if (auto id = resolveBackupCustomerID(c)) activeJobs(c, *id);
}
void BackupHandler::AdminDeleteJobs(http::Context& c) { deleteJobs(c, std::nullopt); }
void BackupHandler::CustomerDeleteJobs(http::Context& c) {
  refuseInEnvelope(c);
  if (auto id = resolveBackupCustomerID(c)) deleteJobs(c, *id);
}
void BackupHandler::AdminCleanupJobs(http::Context& c) { cleanupJobs(c, std::nullopt); }
void BackupHandler::CustomerCleanupJobs(http::Context& c) {
  refuseInEnvelope(c);
  if (auto id = resolveBackupCustomerID(c)) cleanupJobs(c, *id);
}

void BackupHandler::listJobs(http::Context& c, std::optional<std::uint64_t> customerID) {
  db::Query q;
  if (customerID) {
    // Customers see only jobs of type "customer", the newest 100; the id breaks ties between rows
    // created at the same time, which keeps the order stable.
    q = db::where("customer_id = $1 AND backup_type = 'customer'", *customerID).orderBy("created_at DESC, id DESC").limit(100);
  } else {
    // A filter that is not a number makes the read fail (as the database refuses the text),
    // which answers an empty list.
    std::vector<std::string> conds;
    db::Params params;
    for (const char* key : {"schedule_id", "customer_id"}) {
      auto v = c.Query(key);
      if (v.empty()) continue;
      params.push_back(db::toValue(v));
      // Only the fixed key names enter the SQL text, the values go as parameters. With both
      // filters set the result is "schedule_id = $1::bigint AND customer_id = $2::bigint"; with
      // none the condition stays empty.
      conds.push_back(fmt::format("{} = ${}::bigint", key, params.size()));
    }
    q.cond = fmt::format("{}", fmt::join(conds, " AND "));
    q.params = std::move(params);
    q.order = "created_at DESC, id DESC";
    q.lim = 200;
  }
  auto jobs = db_.list<models::BackupJob>(q);
  http::Success(c, 200, jobs ? toJobItems(*jobs) : boost::json::array{}, "OK");
}

void BackupHandler::activeJobs(http::Context& c, std::optional<std::uint64_t> customerID) {
  // Unlike listJobs, this does not filter on backup_type, so a customer's open jobs of other types
  // appear too.
  auto q = customerID ? db::where("customer_id = $1 AND " + std::string(kJobOpen), *customerID)
                      : db::where(std::string(kJobOpen));
  auto jobs = db_.list<models::BackupJob>(std::move(q).orderBy("created_at DESC, id DESC").limit(50));
  http::Success(c, 200, jobs ? toJobItems(*jobs) : boost::json::array{}, "OK");
}

void BackupHandler::deleteJobs(http::Context& c, std::optional<std::uint64_t> customerID) {
  deleteJobsReq req;
  if (auto st = http::bindJSON(c, req); !st) {
    return http::Failure(c, 400, st.error().msg, "invalid request");
  }
  std::vector<std::uint64_t> ids;
  // Ids are bigint in the database, so a larger number cannot belong to a row. Dropping it lets
  // the rest of the list go through instead of failing the whole delete.
  for (auto id : req.IDs)
    if (id <= static_cast<std::uint64_t>(INT64_MAX)) ids.push_back(id);
  auto arr = db::idArray(ids);
  std::int64_t deleted = 0;
  if (customerID) {
    // A restore that may still run stays: without its row the account's next restore would start beside it.
    auto running = restoreMayStillRun(3);
    // A null from the inner condition would make NOT null again and keep the row; COALESCE turns
    // it into false, so such a row can be deleted.
    auto q = db::where("id = ANY($1::bigint[]) AND customer_id = $2 AND NOT COALESCE(" + running.cond + ", false)",
                       arr, *customerID);
    q.params.insert(q.params.end(), running.params.begin(), running.params.end());
    auto n = db_.removeWhere<models::BackupJob>(q);
    deleted = n ? *n : 0;
  } else {
    // Read before the delete, since the audit entry is to name the rows that existed and not
    // whatever ids were sent.
    std::vector<std::uint64_t> existing;
    if (auto rows = db_.list<models::BackupJob>(db::where("id = ANY($1::bigint[])", arr).orderBy("id")))
      for (const auto& j : *rows) existing.push_back(j.ID);
    auto n = db_.removeWhere<models::BackupJob>(db::where("id = ANY($1::bigint[])", arr));
    deleted = n ? *n : 0;
    LogAction(db_, c, "delete", "backup_jobs", 0, "", fmt::format("deleted_ids=[{}]", fmt::join(existing, " ")));
  }
  http::Success(c, 200, boost::json::object{{"deleted", deleted}}, "OK");
}

// Age goes by created_at, not by the finish time: with 30 days, a job created 31 days ago is
// removed even if it ended later.
void BackupHandler::cleanupJobs(http::Context& c, std::optional<std::uint64_t> customerID) {
  auto before = hd::now() - std::chrono::days(cleanupDays(c));
  // Open jobs are left alone however old they are, as their rows still count against the limits.
  auto q = customerID ? db::where("status IN ('success', 'failed') AND created_at < $1 AND customer_id = $2", before,
                                  *customerID)
                      : db::where("status IN ('success', 'failed') AND created_at < $1", before);
  auto n = db_.removeWhere<models::BackupJob>(q);
  http::Success(c, 200, boost::json::object{{"deleted", n ? *n : 0}}, "OK");
}

}  // namespace hd::handlers
