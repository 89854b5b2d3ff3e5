/*
 * Turns due backup schedules into job rows and carries those jobs out through agents. A cycle
 * first inserts pending rows for the schedules that are due, then claims pending rows as running
 * within the limits and hands them to a shared pool, where executeJob lets doBackup call the agent
 * and writes the outcome. The steps pass work on through the status column of backup_jobs, and a
 * row that stays at running keeps its slot. For that reason StartBackupWorker closes leftover
 * running rows before it registers the first cycle.
 */
#include "handlers/backup/backup_worker.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/scheduler.hpp"
#include "core/worker_pool.hpp"
#include "extensions/hooks.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/events.hpp"
#include "services/notifier_slot.hpp"

namespace hd::handlers {

namespace {

// Largest number of rows per insertAll: 1200 new jobs go in as 500, 500 and 200, and a failing
// chunk costs only its own jobs.
constexpr std::size_t kInsertChunk = 500;

// The calendar type knows leap years: February 2024 gives 29, February 2023 gives 28.
int lastDayOfMonth(std::chrono::year_month ym) { return static_cast<int>(unsigned((ym / std::chrono::last).day())); }

// One pending job as the cycle reads it: whether its schedule still exists and the server
// of the first site of the schedule's subscription (0: none).
struct PendingJob {
  models::BackupJob job;
  bool hasSchedule = false;
  std::uint64_t serverID = 0;
};

// A null column becomes 0, which the cycle reads as "no server".
std::uint64_t rowU64(const auto& f) { return f.is_null() ? 0 : f.template as<std::uint64_t>(); }

}  // namespace

// Stays true for the whole matching hour, so many cycles see the same schedule as due.
// createDueJobs drops the repeats by looking for a run since periodStart.
bool isDue(const models::BackupSchedule& s, TimePoint now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  year_month_day ymd{day};
  auto hour = duration_cast<hours>(now - day).count();
  // Comes before the hour test, because an hourly schedule is due whatever its Hour holds.
  if (s.Frequency == "hourly") return true;
  if (hour != s.Hour) return false;
  if (s.Frequency == "daily") return true;
  // c_encoding counts Sunday as 0 up to Saturday as 6, so Weekday has to be stored the same way.
  if (s.Frequency == "weekly") return static_cast<std::int64_t>(weekday{day}.c_encoding()) == s.Weekday;
  if (s.Frequency == "monthly") {
    int today = static_cast<int>(unsigned(ymd.day()));
    int last = lastDayOfMonth(ymd.year() / ymd.month());
    // A day the month does not have moves to its last day: MonthDay 31 runs on 30 April, since
    // today and last are both 30 and 31 > 30.
    return today == s.MonthDay || (today == last && s.MonthDay > last);
  }
  return false;
}

// Must know the same frequencies as isDue: the fallback to `now` would find no earlier run, and
// each cycle would then create another job.
TimePoint periodStart(std::string_view frequency, TimePoint now) {
  using namespace std::chrono;
  auto day = floor<days>(now);
  if (frequency == "hourly") return floor<hours>(now);
  if (frequency == "daily") return day;
  // Goes back to Sunday 00:00, in line with the weekday numbers of isDue: a Wednesday encodes as
  // 3, so three days are taken off.
  if (frequency == "weekly") return day - days(weekday{day}.c_encoding());
  if (frequency == "monthly") {
    year_month_day ymd{day};
    return sys_days(ymd.year() / ymd.month() / 1);
  }
  return now;
}

WorkerPool& backupPool() {
  // Built on the first call, which C++ guards against concurrent callers, and shared by timed and
  // manual runs from then on.
  static WorkerPool pool(32);
  return pool;
}

// `secret` is not moved into secrets_, because resolver_ is initialised after it and still derives
// its key from the same string.
BackupWorker::BackupWorker(db::DB db, std::string secret, CancelToken stop, BackupWorkerOptions opts)
    : db_(db),
      secrets_(crypto::DeriveKey(secret), secret),
      resolver_(agent::NewResolver(db, agent::NewPool(), crypto::DeriveKey(secret))),
      stop_(std::move(stop)),
      opts_(opts) {}

// Call it before this process has started a job: it goes by status alone and would also fail rows
// whose task is alive. An error in either update returns 0, even if the restores were already
// written.
std::int64_t BackupWorker::failInterrupted() {
  const auto at = hd::now();
  auto restores = db_.updateColumnsWhere<models::BackupJob>(
      db::where("status = 'running' AND type = 'restore'"),
      {{"status", "failed"}, {"finished_at", at}, {"error_msg", std::string(kInterruptedRestoreError)}});
  // Restores must be finished first, since this update matches every row still running and would
  // give them the general text. If the first update failed, this one is skipped and its error is
  // passed on to the log.
  auto n = restores ? db_.updateColumnsWhere<models::BackupJob>(
                          db::where("status = 'running'"),
                          {{"status", "failed"}, {"finished_at", at}, {"error_msg", std::string(kInterruptedJobError)}})
                    : restores;
  if (!n) {
    log::error("backup worker: fail interrupted jobs", {{"error", n.error()}});
    return 0;
  }
  const auto count = *restores + *n;
  if (count > 0) log::warn("backup worker: interrupted jobs marked failed", {{"count", count}});
  return count;
}

void BackupWorker::runCycle() {
  // Tells the catch blocks which half threw. An exception in createDueJobs also skips
  // executePendingJobs for this cycle, so the pending rows wait for the next one.
  const char* step = "createDueJobs";
  try {
    createDueJobs(hd::now());
    step = "executePendingJobs";
    executePendingJobs();
  } catch (const std::exception& e) {
    log::error("backup worker panic", {{"recover", e.what()}, {"stack", step}});
  } catch (...) {
    log::error("backup worker panic", {{"recover", "unknown exception"}, {"stack", step}});
  }
}

// The look for existing runs and the insert are separate statements, so one job per period relies
// on cycles not overlapping. A failed read creates nothing, and a later cycle tries again while
// the schedule is still due.
void BackupWorker::createDueJobs(TimePoint now) {
  // Only what the due check and a new job need: every cycle reads all active schedules, and
  // their sealed secrets and target settings would be most of the bytes.
  auto read = db_.query(
      "SELECT id, customer_id, backup_type, frequency, hour, weekday, month_day FROM backup_schedules "
      "WHERE active = true ORDER BY id");
  if (!read) {
    log::error("backup worker: load schedules", {{"error", read.error()}});
    return;
  }
  std::vector<models::BackupSchedule> schedules(static_cast<std::size_t>(read->size()));
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const auto row = (*read)[static_cast<pqxx::result::size_type>(i)];
    auto& s = schedules[i];
    s.ID = row[0].as<std::uint64_t>();
    if (!row[1].is_null()) s.CustomerID = row[1].as<std::uint64_t>();
    s.BackupType = row[2].as<std::string>("");
    s.Frequency = row[3].as<std::string>("");
    s.Hour = row[4].as<std::int64_t>(0);
    s.Weekday = row[5].as<std::int64_t>(0);
    s.MonthDay = row[6].as<std::int64_t>(0);
  }
  // Due schedules grouped by their period start (at most one group per frequency).
  std::map<TimePoint, std::vector<std::uint64_t>> byStart;
  std::vector<const models::BackupSchedule*> due;
  for (const auto& s : schedules) {
    if (!isDue(s, now)) continue;
    // Points into `schedules`, which must not grow or be reordered after this loop.
    due.push_back(&s);
    // At 10:20 an hourly schedule goes under 10:00 and a daily one under 00:00; at 00:20 both
    // share the key 00:00 and thus one condition in the query.
    byStart[periodStart(s.Frequency, now)].push_back(s.ID);
  }
  // Without this return the query would end in an empty "AND ()", which is not valid SQL.
  if (due.empty()) return;

  // A failed run is not in the list, so a schedule whose job failed gets a new one in a later
  // cycle of the same due hour. Manual runs are not filtered out, so a successful one in the
  // period stands in for the timed run.
  std::string sql =
      "SELECT DISTINCT schedule_id FROM backup_jobs WHERE status IN ('pending', 'running', 'success') AND (";
  db::Params params;
  for (const auto& [start, ids] : byStart) {
    if (!params.empty()) sql += " OR ";
    // Each group takes two placeholders, numbered from the parameters already present: the first
    // group gets $1 and $2, the second $3 and $4. The pushes below must keep that order.
    sql += fmt::format("(schedule_id = ANY(${}::bigint[]) AND created_at >= ${})", params.size() + 1,
                       params.size() + 2);
    params.push_back(db::toValue(db::idArray(ids)));
    params.push_back(db::toValue(start));
  }
  sql += ")";
  auto done = db_.query(sql, params);
  if (!done) {
    log::error("backup worker: load schedules", {{"error", done.error()}});
    return;
  }
  std::unordered_map<std::uint64_t, bool> hasRun;
  for (const auto& r : *done) hasRun[r[0].as<std::uint64_t>()] = true;

  std::vector<models::BackupJob> jobs;
  for (const auto* s : due) {
    if (hasRun.contains(s->ID)) continue;
    models::BackupJob j;
    j.ScheduleID = s->ID;
    j.CustomerID = s->CustomerID;
    j.BackupType = s->BackupType.empty() ? "customer" : s->BackupType;
    j.Status = "pending";
    jobs.push_back(std::move(j));
  }
  for (std::size_t i = 0; i < jobs.size(); i += kInsertChunk) {
    std::vector<models::BackupJob> part(jobs.begin() + static_cast<long>(i),
                                        jobs.begin() + static_cast<long>(std::min(jobs.size(), i + kInsertChunk)));
    if (auto st = db_.insertAll(part); !st) {
      // The chunk went in as a whole or not at all: one line per schedule it held.
      for (const auto& j : part)
        log::error("backup worker: create job", {{"schedule_id", j.ScheduleID}, {"error", st.error()}});
    }
  }
}

// Counts what runs, picks pending jobs for the free slots, claims them in the database and only
// then submits them. A failed read or claim ends the step without starting a job.
void BackupWorker::executePendingJobs() {
  // The total comes from its own branch, marked by a null key, because the groups do not add up to
  // it. A job whose subscription has sites on two servers counts on both, and one whose schedule
  // is gone is in no group, yet each takes one slot of the total.
  auto counts = db_.query(
      "SELECT COALESCE(s.server_id, 0), count(*) FROM backup_jobs j "
      "JOIN backup_schedules bs ON bs.id = j.schedule_id "
      "LEFT JOIN sites s ON bs.subscription_id <> 0 AND s.subscription_id = bs.subscription_id "
      "WHERE j.status = 'running' AND NOT j.manual GROUP BY 1 "
      "UNION ALL SELECT NULL, count(*) FROM backup_jobs WHERE status = 'running' AND NOT manual");
  if (!counts) {
    log::error("backup worker: count running jobs", {{"error", counts.error()}});
    return;
  }
  std::int64_t running = 0;
  std::unordered_map<std::uint64_t, std::int64_t> perServer;
  for (const auto& r : *counts) {
    if (r[0].is_null()) running = r[1].as<std::int64_t>();
    else perServer[r[0].as<std::uint64_t>()] = r[1].as<std::int64_t>();
  }
  // Also keeps `free` at 1 or more, so the LIMIT below is never zero or negative.
  if (running >= kBackupMaxTotal) return;
  const std::int64_t free = kBackupMaxTotal - running;

  // Reads twice the free slots, oldest first, so that jobs held back by a full server leave others
  // to choose from: with 7 running, 3 are free and up to 6 rows are read. The left join keeps jobs
  // without a schedule in the result, so they can be failed below.
  auto rows = db_.query(
      "SELECT j.id, j.schedule_id, j.customer_id, j.backup_type, bs.id IS NOT NULL, "
      "COALESCE((SELECT s.server_id FROM sites s WHERE bs.subscription_id <> 0 AND "
      "s.subscription_id = bs.subscription_id ORDER BY s.id LIMIT 1), 0) "
      "FROM backup_jobs j LEFT JOIN backup_schedules bs ON bs.id = j.schedule_id "
      "WHERE j.status = 'pending' ORDER BY j.created_at, j.id LIMIT $1",
      db::Params{db::toValue(2 * free)});
  if (!rows) {
    log::error("backup worker: load pending jobs", {{"error", rows.error()}});
    return;
  }
  std::vector<PendingJob> pending;
  pending.reserve(rows->size());
  for (const auto& r : *rows) {
    PendingJob p;
    p.job.ID = r[0].as<std::uint64_t>();
    p.job.ScheduleID = r[1].as<std::uint64_t>();
    if (!r[2].is_null()) p.job.CustomerID = r[2].as<std::uint64_t>();
    p.job.BackupType = r[3].c_str();
    p.hasSchedule = r[4].as<bool>();
    p.serverID = rowU64(r[5]);
    pending.push_back(std::move(p));
  }

  std::vector<std::uint64_t> orphaned, started;
  for (const auto& p : pending) {
    if (static_cast<std::int64_t>(started.size()) >= free) break;
    if (!p.hasSchedule) {
      orphaned.push_back(p.job.ID);
      continue;
    }
    // A reference into the map, so starts of this cycle count at once: a server with 2 running
    // takes one more and the next job for it stays pending. Jobs without a site share the key 0
    // and therefore one limit.
    auto& n = perServer[p.serverID];
    if (n >= kBackupMaxPerServer) continue;
    ++n;
    started.push_back(p.job.ID);
  }
  // The status is tested again, so a row that has left pending since the read keeps its new state.
  if (!orphaned.empty())
    (void)db_.updateColumnsWhere<models::BackupJob>(
        db::where("id = ANY($1::bigint[]) AND status = 'pending'", db::idArray(orphaned)), {{"status", "failed"}});
  if (started.empty()) return;

  // Claimed here rather than by each task: a job still queued on the executor must not be
  // read as pending (and started again) by the next cycle.
  auto startedAt = hd::now();
  auto claimed = db_.query(
      "UPDATE backup_jobs SET status = 'running', started_at = $2 WHERE id = ANY($1::bigint[]) AND status = "
      "'pending' RETURNING id",
      db::Params{db::toValue(db::idArray(started)), db::toValue(startedAt)});
  if (!claimed) {
    log::error("backup worker: start jobs", {{"error", claimed.error()}});
    return;
  }
  // Only ids the update returned are started; a row that was deleted or changed status after the
  // read drops out here.
  std::unordered_map<std::uint64_t, bool> isClaimed;
  for (const auto& r : *claimed) isClaimed[r[0].as<std::uint64_t>()] = true;
  std::size_t count = 0;
  for (const auto& p : pending) {
    if (!isClaimed.contains(p.job.ID)) continue;
    auto job = p.job;
    job.Status = "running";
    job.StartedAt = startedAt;
    // The task owns a share of the worker and a copy of the job, since `pending` is gone once this
    // method returns while the task may still be queued.
    auto self = shared_from_this();
    // The row is already running at this point, so a refused task has to close it; otherwise it
    // would hold a slot until the next start-up.
    if (!backupPool().submit([self, job] { self->executeJob(job); })) {
      (void)db_.updateColumns<models::BackupJob>(
          job.ID, {{"status", "failed"}, {"finished_at", hd::now()}, {"error_msg", std::string(kInterruptedJobError)}});
      continue;
    }
    ++count;
  }
  // pending_remaining covers only the rows read in this cycle, orphaned ones included, not the
  // whole backlog.
  if (count > 0)
    log::info("backup worker: started jobs",
              {{"count", count}, {"pending_remaining", static_cast<std::int64_t>(pending.size() - count)}});
}

void BackupWorker::executeJob(const models::BackupJob& job) {
  const std::uint64_t customerID = job.CustomerID.value_or(0);
  // Shared by the error result and both catch blocks, so they end in the same row update and
  // notification. With no notifier set, the row and the log are the only traces.
  auto fail = [&](const std::string& error) {
    log::error("backup job failed", {{"job_id", job.ID}, {"customer_id", customerID}, {"error", error}});
    (void)db_.updateColumns<models::BackupJob>(
        job.ID, {{"status", "failed"}, {"finished_at", hd::now()}, {"error_msg", error}});
    if (auto n = services::currentNotifier())
      services::EventEmitter(db_, nullptr, n)
          .Notify("backup_failed", customerID, "de",
                  {{"subscription_name", fmt::format("Job #{}", job.ID)}, {"error", error}});
  };
  try {
    // The limit starts when the task runs, not when the job was claimed, so waiting in the pool
    // uses up none of it.
    auto token = stop_.child().withTimeout(opts_.runLimit);
    auto res = doBackup(job, token);
    if (!res) {
      fail(res.error().msg);
      return;
    }
    log::info("backup job succeeded",
              {{"job_id", job.ID}, {"customer_id", customerID}, {"snapshot_id", res->SnapshotID}});
    (void)db_.updateColumns<models::BackupJob>(job.ID, {{"status", "success"},
                                                        {"finished_at", hd::now()},
                                                        {"snapshot_id", res->SnapshotID},
                                                        {"size_bytes", res->SizeBytes}});
    // Fired after the row update; a job without a customer sends null here, while the log shows 0.
    boost::json::object hook;
    hook["job_id"] = job.ID;
    if (job.CustomerID) hook["customer_id"] = *job.CustomerID;
    else hook["customer_id"] = nullptr;
    hook["snapshot_id"] = res->SnapshotID;
    hook["size_bytes"] = res->SizeBytes;
    extensions::Fire(extensions::kOnBackupCompleted, hook);
  } catch (const std::exception& e) {
    log::error("backup job panic", {{"job_id", job.ID}, {"recover", e.what()}});
    fail("internal error");
  } catch (...) {
    log::error("backup job panic", {{"job_id", job.ID}, {"recover", "unknown exception"}});
    fail("internal error");
  }
}

namespace {

// The server a job runs on: the node's server, the first site of the subscription, the
// first site of the customer (a customer schedule without subscription must back up where
// the customer is hosted), then the lowest-id active server.
std::optional<models::Server> workerServerFor(db::DB& db, const models::BackupSchedule& s) {
  // Treats id 0, a missing row and an inactive server alike, so each step of the choice falls
  // through to the next.
  auto active = [&](std::uint64_t id) -> std::optional<models::Server> {
    if (id == 0) return std::nullopt;
    auto row = db.find<models::Server>(id);
    if (row && row->Active) return std::move(*row);
    return std::nullopt;
  };
  if (s.BackupType == "node" && s.NodeServerID.value_or(0) != 0)
    if (auto row = active(*s.NodeServerID)) return row;
  // A subscription without a usable site server goes straight to the lowest-id active server; the
  // customer's sites are looked at only when no subscription is set.
  if (s.SubscriptionID != 0) {
    auto site = db.first<models::Site>(db::where("subscription_id = $1", s.SubscriptionID).orderBy("id"));
    if (site)
      if (auto row = active(site->ServerID)) return row;
  } else if (s.CustomerID && s.BackupType == "customer") {
    auto site = db.first<models::Site>(db::where("customer_id = $1", *s.CustomerID).orderBy("id"));
    if (site)
      if (auto row = active(site->ServerID)) return row;
  }
  auto first = db.first<models::Server>(db::where("active = true").orderBy("id"));
  if (first) return std::move(*first);
  return std::nullopt;
}

}  // namespace

// Loads the full schedule again, because the job carries little more than its id and createDueJobs
// reads only a few columns. Writes no job state itself: executeJob turns the result or error into
// the final status.
Result<agent::RunBackupResponse> BackupWorker::doBackup(const models::BackupJob& job, const CancelToken& cancel) {
  auto loaded = db_.find<models::BackupSchedule>(job.ScheduleID);
  if (!loaded) return failWrap("load schedule", loaded.error());
  auto s = std::move(*loaded);

  auto server = workerServerFor(db_, s);
  if (!server) return fail("no active agent server configured for this subscription");
  auto client = resolver_->ForServerRow(*server);
  if (!client || !*client) return fail("no active agent server configured for this subscription");

  auto settings = models::LoadBackupSettings(db_);
  auto password = secrets_.resticPassword(s, PasswordRule::Worker);
  if (!password) return std::unexpected(password.error());

  agent::RunBackupRequest req;
  req.Scope = s.Scope;
  req.CustomerID = job.CustomerID.value_or(0);
  req.Retention = static_cast<int>(s.Retention);
  // Must come before the s3/ftp test below, so that an empty target whose default is "s3" also
  // gets its bucket and keys filled in.
  if (s.Target.empty()) s.Target = settings["backup_default_target"];
  req.Target = s.Target;
  req.ResticPassword = std::move(*password);
  req.IncludePanelState = s.BackupType == "panel";
  req.IncludeNodeState = s.BackupType == "node";
  req.NodeServerID = s.NodeServerID.value_or(0);
  if (s.Target == "s3" || s.Target == "ftp") {
    auto t = secrets_.fillTarget(s, settings, TargetFill::S3AndFTP, PasswordRule::Worker);
    // Checked on the filled target, before the request takes over its credentials; a refusal fails
    // the job without calling the agent.
    if (auto refused = customerTargetRefusal(cancel, s, t)) return fail(*refused);
    if (s.Target == "s3") {
      req.S3Bucket = t.S3Bucket;
      req.S3Path = t.S3Path;
      req.S3Endpoint = t.S3Endpoint;
      req.S3AccessKey = t.S3AccessKey;
      req.S3SecretKey = t.S3SecretKey;
    } else {
      req.FTPHost = t.FTPHost;
      req.FTPUser = t.FTPUser;
      req.FTPPassword = t.FTPPassword;
      req.FTPPath = t.FTPPath;
      req.FTPPort = t.FTPPort > 0 ? static_cast<int>(t.FTPPort) : 0;
    }
  }

  // Such runs are described by the two Include flags alone, so they leave before sites, databases
  // and domains are read.
  if (s.BackupType == "panel" || s.BackupType == "node") {
    auto res = (*client)->RunBackup(cancel, req);
    if (!res) return failWrap("agent RunBackup (panel)", res.error());
    return res;
  }

  // The subscription wins over the customer; with neither, the query keeps no condition and the
  // lists below cover all customers.
  db::Query rows;
  if (s.SubscriptionID != 0) rows = db::where("subscription_id = $1", s.SubscriptionID);
  else if (job.CustomerID) rows = db::where("customer_id = $1", *job.CustomerID);
  const std::string& scope = s.Scope;
  if (scope == "web" || scope == "full" || scope == "config") {
    auto sites = db_.list<models::Site>(rows);
    if (!sites) return failWrap("load sites", sites.error());
    for (const auto& site : *sites) {
      // Scope "config" sends no user list, only the single LinuxUsername taken from the first site
      // that has one.
      if (scope != "config") req.Usernames.push_back(site.LinuxUsername);
      if (req.LinuxUsername.empty()) req.LinuxUsername = site.LinuxUsername;
    }
  }
  if (scope == "db" || scope == "full") {
    auto dbs = db_.list<models::Database>(rows);
    if (!dbs) return failWrap("load databases", dbs.error());
    for (const auto& d : *dbs) req.Databases.push_back(d.Name);
  }
  if (scope == "mail" || scope == "ssl" || scope == "full") {
    auto domains = db_.list<models::Domain>(rows);
    if (!domains) return failWrap("load domains", domains.error());
    for (const auto& d : *domains) {
      // "mail" fills only MailDomains and "ssl" only SSLDomains, while "full" fills both; a domain
      // without SSL is never in the second list.
      if (scope != "ssl") req.MailDomains.push_back(d.Name);
      if (scope != "mail" && d.SSLEnabled) req.SSLDomains.push_back(d.Name);
    }
  }
  auto res = (*client)->RunBackup(cancel, req);
  if (!res) return failWrap("agent RunBackup", res.error());
  return res;
}

std::shared_ptr<BackupWorker> StartBackupWorker(Scheduler& workers, db::DB db, std::string secret,
                                                BackupWorkerOptions opts) {
  // Schedules stored before their hosts carried who set them (until then a run judges them
  // by the same rule).
  if (auto marked = markStoredTargetHosts(db); !marked)
    log::error("backup worker: marking stored schedule hosts failed", {{"error", marked.error()}});
  else if (*marked > 0)
    log::info("backup worker: stored schedule hosts marked", {{"schedules", *marked}});
  // Has to be owned by a shared_ptr, because executePendingJobs calls shared_from_this. `db` is
  // moved only here, after the marking above has used it.
  auto worker = std::make_shared<BackupWorker>(std::move(db), std::move(secret), workers.stopToken(), opts);
  // Must run before the task is added, since the first cycle starts at once and its own running
  // rows would otherwise be failed too.
  worker->failInterrupted();
  log::info("backup worker started", {{"max_parallel_per_server", kBackupMaxPerServer}, {"max_total", kBackupMaxTotal}});
  // The lambda holds a share of the worker, so it lives on even if the caller drops the returned
  // pointer.
  workers.add({.name = "backup worker",
               .delay = std::chrono::nanoseconds(0),
               .period = opts.period,
               .run = [worker](const CancelToken&) { worker->runCycle(); }});
  return worker;
}

}  // namespace hd::handlers
