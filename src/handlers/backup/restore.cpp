// Restores of a customer schedule's snapshot into the customer's own account, and the job
// route that follows them.
//
// The account restored into comes from the schedule alone (its customer's repository user,
// its customer id, the agent that serves it); no body key names an account, and the
// selections a caller names must be rows of that customer. A customer's file paths must lie
// in its own homes: whoever holds the repository's key can write any path into a snapshot.
// One restore of a customer's account runs at a time, also past a restart of this process:
// the agent goes on with a restore the panel stopped waiting for.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "handlers/backup/snapshot_input.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/name_rules.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

struct restoreReq {
  std::string SnapshotID;
  std::string Type;
  std::string FilePath;
  std::optional<std::vector<std::string>> FilePaths;  // absent and [] differ on the wire
  std::vector<std::string> SelectedDatabases;
  std::vector<std::string> SelectedMailDomains;
};
HD_BINDING(restoreReq, (SnapshotID, "snapshot_id", "required"), (Type, "type", "required"),
           (FilePath, "file_path", ""), (FilePaths, "file_paths", ""),
           (SelectedDatabases, "selected_databases", ""), (SelectedMailDomains, "selected_mail_domains", ""))

namespace {

bool isRestoreType(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"full", "web", "db", "mail", "ssl", "config", "file"};
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

bool restoreAllListed(const std::vector<std::string>& wanted, const std::set<std::string>& have) {
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& n) { return have.contains(n); });
}

// A file path the customer names, as the agent is to read it (it takes every path from the
// snapshot's root): absolute, a relative one taken from `home`. The path's own segments are
// read plainly: no "..", "." or empty segment, the site paths' characters only.
struct RestoreOwnPath {
  std::string path;
  bool plain = false;   // false: refused as written
  bool inside = false;  // at or below one of the customer's homes
};

RestoreOwnPath restoreOwnPath(std::string_view p, std::string_view home, const std::vector<std::string>& homes) {
  RestoreOwnPath r;
  r.plain = !p.empty() && p.size() <= 4096 && (p == "/" || !p.ends_with('/')) && isPlainPathText(p);
  if (!r.plain) return r;
  r.path = p.starts_with('/') ? std::string(p) : fmt::format("{}/{}", home, p);
  r.inside = services::isFTPHomeWithin(r.path, homes);
  return r;
}

// How the restore job's insert went: inserted, or what holds it back.
struct RestoreAdmission {
  bool scheduleBusy = false;                 // a job of the schedule is open (customer route)
  std::optional<ManualLaneFull> laneFull;    // the manual lane's server or total bound
  std::optional<models::BackupJob> holding;  // the customer's restore that may still run
};

// Inserts the restore job unless another restore of the customer's account may still run:
// one "running" (or "pending") or interrupted by a stop of this process, started within the
// time the agent call may last. Under the customer's restore key, so two requests never
// both pass the check; `scheduleOpen` adds the manual runs' rule.
Result<RestoreAdmission> admitRestore(db::DB& db, models::BackupJob& job, std::uint64_t customerID,
                                      bool scheduleOpen) {
  RestoreAdmission out;
  services::Claim claim;
  claim.key(fmt::format("restore:{}", customerID)).key(std::string(kManualLaneKey));
  auto st = claim.run(db, [&](db::Tx& tx) -> Status {
    auto running = restoreMayStillRun(2);
    auto q = db::where("customer_id = $1 AND " + running.cond, customerID);
    q.params.insert(q.params.end(), running.params.begin(), running.params.end());
    auto holding = tx.first<models::BackupJob>(std::move(q).orderBy("started_at DESC, id DESC"));
    if (holding) {
      out.holding = std::move(*holding);
      return ok();
    }
    if (!holding.error().is(db::kNotFound)) return std::unexpected(holding.error());
    auto lane = manualLaneFull(tx, job.CustomerID, job.ServerID, false);
    if (!lane) return std::unexpected(lane.error());
    if ((out.laneFull = *lane)) return ok();
    if (scheduleOpen) {
      auto open = scheduleHasOpenJob(tx, job.ScheduleID);
      if (!open) return std::unexpected(open.error());
      if (*open) {
        out.scheduleBusy = true;
        return ok();
      }
    }
    return tx.insert(job);
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// 409 while `holding` may still run on the agent, with when to try again: once it ends, and
// at the latest when its call could have lasted no longer.
void refuseHeldRestore(http::Context& c, const models::BackupJob& holding) {
  using namespace std::chrono;
  const TimePoint until = holding.StartedAt.value_or(hd::now()) + agent::kLongTimeout;
  const auto at = formatRFC3339UTC(ceil<seconds>(until));
  if (holding.Status == "failed") {
    c.Header("Retry-After", std::to_string(std::max<std::int64_t>(1, ceil<seconds>(until - hd::now()).count())));
    return backupRefuse(c, 409, "interrupted restore may still be running",
                        fmt::format("Die Wiederherstellung #{} wurde unterbrochen und kann auf dem Server noch "
                                    "laufen; bitte ab {} erneut versuchen",
                                    holding.ID, at));
  }
  backupRefuse(c, 409, "restore already running",
               fmt::format("Für dieses Konto läuft bereits die Wiederherstellung #{}; bitte nach ihrem Ende "
                           "erneut versuchen, spätestens ab {}",
                           holding.ID, at));
}

std::optional<std::vector<std::string>> restoreListOrNull(std::vector<std::string> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// What a restore covers, worked out from the request and the customer's rows.
struct RestoreSelection {
  std::vector<std::string> files, databases, mailDomains, sslDomains;
};

std::string restoreSummary(const restoreReq& req, const RestoreSelection& sel) {
  std::vector<std::string> lines{"Snapshot: " + req.SnapshotID, "Typ: " + req.Type};
  auto add = [&](std::string_view label, const std::vector<std::string>& list) {
    if (!list.empty()) lines.push_back(fmt::format("{}: {}", label, fmt::join(list, ", ")));
  };
  add("Dateien", sel.files);
  add("Datenbanken", sel.databases);
  add("Mail-Domains", sel.mailDomains);
  add("SSL-Domains", sel.sslDomains);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

db::Query restoreMayStillRun(int first) {
  return db::where(fmt::format("type = 'restore' AND started_at > ${} AND "
                               "(status IN ('pending', 'running') OR (status = 'failed' AND error_msg = ${}))",
                               first, first + 1),
                   hd::now() - agent::kLongTimeout, kInterruptedRestoreError);
}

void BackupHandler::AdminRestore(http::Context& c) {
  if (auto s = resolveSchedule(c)) doRestore(c, *s, false);
}

void BackupHandler::CustomerRestore(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doRestore(c, *s, true);
}

void BackupHandler::doRestore(http::Context& c, const models::BackupSchedule& s, bool customerRoute) {
  std::uint64_t serverID = 0;
  auto client = agentForSchedule(s, &serverID);
  if (!client) return backupRefuse(c, 503, "agent not available", "Service Unavailable");

  restoreReq req;
  if (auto st = http::bindJSON(c, req); !st) return backupRefuse(c, 400, st.error().msg, "Bad Request");
  if (!isRestoreType(req.Type)) return backupRefuse(c, 400, "invalid restore type", "Bad Request");
  if (!isSnapshotID(req.SnapshotID)) return backupRefuse(c, 400, "invalid snapshot_id", "Bad Request");
  if (!s.CustomerID)
    return backupRefuse(c, 501, "server-wide restore not yet implemented",
                        "Server-weite Wiederherstellung ist noch nicht implementiert");
  const std::uint64_t customerID = *s.CustomerID;
  auto user = resolveCustomerUsername(c, db_, customerID);
  if (!user) return;

  RestoreSelection sel;
  std::string filePath = req.FilePath;
  if (req.FilePaths) sel.files = *req.FilePaths;
  if (customerRoute) {
    // Each path as the agent will read it, inside one of the customer's own homes.
    auto homes = services::customerHomeDirs(db_, customerID);
    if (!homes) {
      log::error("restore: load homes", {{"schedule_id", s.ID}, {"error", homes.error()}});
      return backupRefuse(c, 500, "internal server error", "Internal Server Error");
    }
    const std::string home = services::siteHomeDir(*user);
    auto own = [&](std::string& p) {
      auto r = restoreOwnPath(p, home, *homes);
      if (!r.plain) backupRefuse(c, 400, "invalid file path: " + p, "Bad Request");
      else if (!r.inside) backupRefuse(c, 400, "file path outside the customer's home: " + p, "Bad Request");
      else p = std::move(r.path);
      return r.inside;
    };
    for (auto& p : sel.files)
      if (!own(p)) return;
    if (!filePath.empty() && !own(filePath)) return;
  }
  if (!filePath.empty() && std::find(sel.files.begin(), sel.files.end(), filePath) == sel.files.end())
    sel.files.push_back(filePath);
  if (!customerRoute && !std::all_of(sel.files.begin(), sel.files.end(), isSnapshotPath))
    return backupRefuse(c, 400, "invalid file path", "Bad Request");

  const bool full = req.Type == "full";
  const bool wantsDomains = full || req.Type == "mail" || req.Type == "ssl" || !req.SelectedMailDomains.empty();
  const bool wantsDatabases = full || req.Type == "db" || !req.SelectedDatabases.empty();
  std::vector<models::Domain> domains;
  std::vector<models::Database> databases;
  if (wantsDomains) {
    auto rows = db_.list<models::Domain>(db::where("customer_id = $1", customerID).orderBy("id"));
    if (!rows && !req.SelectedMailDomains.empty()) {
      log::error("restore: load domains", {{"schedule_id", s.ID}, {"error", rows.error()}});
      return backupRefuse(c, 500, "internal server error", "Internal Server Error");
    }
    if (rows) domains = std::move(*rows);
  }
  if (wantsDatabases) {
    auto rows = db_.list<models::Database>(db::where("customer_id = $1", customerID).orderBy("id"));
    if (!rows && !req.SelectedDatabases.empty()) {
      log::error("restore: load databases", {{"schedule_id", s.ID}, {"error", rows.error()}});
      return backupRefuse(c, 500, "internal server error", "Internal Server Error");
    }
    if (rows) databases = std::move(*rows);
  }
  // A name the customer no longer holds may since belong to another customer.
  std::set<std::string> ownDomains, ownDatabases;
  for (const auto& d : domains) ownDomains.insert(d.Name);
  for (const auto& d : databases) ownDatabases.insert(d.Name);
  if (!restoreAllListed(req.SelectedMailDomains, ownDomains) || !restoreAllListed(req.SelectedDatabases, ownDatabases))
    return backupRefuse(c, 400, "invalid restore selection", "Bad Request");

  if (full || req.Type == "mail") {
    if (!req.SelectedMailDomains.empty()) sel.mailDomains = req.SelectedMailDomains;
    else
      for (const auto& d : domains) sel.mailDomains.push_back(d.Name);
  }
  if (full || req.Type == "ssl")
    for (const auto& d : domains)
      if (d.SSLEnabled) sel.sslDomains.push_back(d.Name);
  if (full || req.Type == "db") {
    if (!req.SelectedDatabases.empty()) sel.databases = req.SelectedDatabases;
    else
      for (const auto& d : databases) sel.databases.push_back(d.Name);
  }

  auto password = secrets_.resticPassword(s);
  if (!password) {
    log::error("restic password derivation failed", {{"schedule_id", s.ID}, {"error", password.error()}});
    return backupRefuse(c, 500, "backup encryption key unavailable", "Backup-Passwort konnte nicht ermittelt werden");
  }
  std::map<std::string, std::string> globals;
  if (s.Target == "s3") globals = loadBackupGlobals(db_);
  auto target = secrets_.fillTarget(s, globals, TargetFill::S3Only);

  // The request names whose account this is only by the path's user (the customer's
  // repository user) and customer_id; it has no key for a target directory or a user to
  // write as. The agent must restore as that user and into its homes alone: the panel can
  // hold back only the paths a customer names, not what its snapshot holds.
  agent::BackupRestoreRequest areq;
  areq.SnapshotID = req.SnapshotID;
  areq.Type = req.Type;
  areq.FilePath = filePath;
  // A caller's empty list stays an empty list; no list at all goes as null.
  if (!sel.files.empty() || req.FilePaths) areq.FilePaths = sel.files;
  areq.MailDomains = restoreListOrNull(sel.mailDomains);
  areq.SSLDomains = restoreListOrNull(sel.sslDomains);
  areq.SelectedDatabases = restoreListOrNull(sel.databases);
  areq.Target = s.Target;
  areq.CustomerID = customerID;
  areq.ResticPassword = std::move(*password);
  areq.S3Bucket = target.S3Bucket;
  areq.S3Path = target.S3Path;
  areq.S3Endpoint = target.S3Endpoint;
  areq.S3AccessKey = target.S3AccessKey;
  areq.S3SecretKey = target.S3SecretKey;

  models::BackupJob job;
  job.ScheduleID = s.ID;
  job.CustomerID = s.CustomerID;
  job.BackupType = s.BackupType.empty() ? "customer" : s.BackupType;
  job.Type = "restore";
  job.RestoreType = req.Type;
  job.Status = "running";
  job.SnapshotID = req.SnapshotID;
  job.StartedAt = hd::now();
  job.Details = restoreSummary(req, sel);
  job.Manual = true;
  job.ServerID = serverID;
  auto admitted = admitRestore(db_, job, customerID, customerRoute);
  if (!admitted) {
    log::error("restore job create failed", {{"error", admitted.error()}});
    return backupRefuse(c, 500, "internal server error", "Internal Server Error");
  }
  if (admitted->holding) return refuseHeldRestore(c, *admitted->holding);
  if (admitted->laneFull) return refuseManualLaneFull(c, *admitted->laneFull);
  if (admitted->scheduleBusy) return refuseBusySchedule(c);

  auto task = [db = db_, jobID = job.ID, schedule = s, target = std::move(target), snapshotID = req.SnapshotID,
               type = req.Type, client, user = *user, areq = std::move(areq), token = taskStop_.child()]() mutable {
    const auto scheduleID = schedule.ID;
    auto failed = [&](const std::string& error) {
      log::error("backup restore failed", {{"job_id", jobID}, {"schedule_id", scheduleID}, {"error", error}});
      (void)db.updateColumns<models::BackupJob>(
          jobID, {{"status", "failed"}, {"error_msg", error}, {"finished_at", hd::now()}});
    };
    try {
      // The customer's own S3 endpoint is judged again, as before every run: it may point inside
      // by now. An FTP host goes nowhere in this request.
      if (schedule.Target == "s3")
        if (auto refused = customerTargetRefusal(token, schedule, target)) return failed(*refused);
      log::info("starting backup restore",
                {{"job_id", jobID}, {"schedule_id", scheduleID}, {"snapshot_id", snapshotID}, {"type", type}});
      auto res = client->BackupRestore(token, user, areq);
      // Stopped under the call: the agent was not told and may go on restoring.
      if (!res) return failed(token.cancelled() ? std::string(kInterruptedRestoreError) : res.error().msg);
      log::info("backup restore completed", {{"job_id", jobID}, {"schedule_id", scheduleID}});
      db::Sets sets{{"status", "success"}, {"finished_at", hd::now()}};
      if (!res->Log.empty()) sets.emplace_back("details", res->Log);
      (void)db.updateColumns<models::BackupJob>(jobID, sets);
    } catch (const std::exception& e) {
      log::error("backup restore panic", {{"job_id", jobID}, {"recover", e.what()}});
      failed("internal error");
    } catch (...) {
      log::error("backup restore panic", {{"job_id", jobID}, {"recover", "unknown exception"}});
      failed("internal error");
    }
  };
  if (!backupPool().submit(std::move(task))) {
    (void)db_.updateColumns<models::BackupJob>(
        job.ID, {{"status", "failed"}, {"finished_at", hd::now()}, {"error_msg", std::string(kInterruptedJobError)}});
    return backupRefuse(c, 503, "agent not available", "Service Unavailable");
  }
  http::Success(c, 202, boost::json::object{{"job_id", job.ID}}, "Restore gestartet");
}

void BackupHandler::GetRestoreJob(http::Context& c) {
  auto raw = c.Param("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size())
    return http::Failure(c, 400, "invalid id", "Bad Request");
  Result<models::BackupJob> job = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (id <= static_cast<std::uint64_t>(INT64_MAX)) job = db_.find<models::BackupJob>(id);
  if (!job) return http::Failure(c, 404, "job not found", "Not Found");
  // The matched pattern, never the request's own path: only the administrators' route
  // answers every customer's jobs.
  if (c.FullPath().find("/admin/") == std::string::npos) {
    auto customerID = resolveBackupCustomerID(c);
    if (!customerID) return;
    if (!job->CustomerID || *job->CustomerID != *customerID) return http::Failure(c, 403, "forbidden", "Forbidden");
  }
  http::Success(c, 200, toJobItem(*job), "OK");
}

}  // namespace hd::handlers
