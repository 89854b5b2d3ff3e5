// Restores of a customer schedule's snapshot into the customer's own account, and the job
// route that follows them.
//
// The account restored into comes from the schedule alone (its customer's repository user,
// its customer id, the agent that serves it); no body key names an account, and the
// selections a caller names must be rows of that customer.
#include <algorithm>
#include <charconv>
#include <climits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "handlers/backup/snapshot_input.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"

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

void BackupHandler::AdminRestore(http::Context& c) {
  if (auto s = resolveSchedule(c)) doRestore(c, *s, false);
}

void BackupHandler::CustomerRestore(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doRestore(c, *s, true);
}

void BackupHandler::doRestore(http::Context& c, const models::BackupSchedule& s, bool serialised) {
  auto client = agentForSchedule(s);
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
  if (req.FilePaths) sel.files = *req.FilePaths;
  if (!req.FilePath.empty() && std::find(sel.files.begin(), sel.files.end(), req.FilePath) == sel.files.end())
    sel.files.push_back(req.FilePath);
  if (!std::all_of(sel.files.begin(), sel.files.end(), isSnapshotPath))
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

  agent::BackupRestoreRequest areq;
  areq.SnapshotID = req.SnapshotID;
  areq.Type = req.Type;
  areq.FilePath = req.FilePath;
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
  auto inserted = insertJob(job, serialised);
  if (!inserted) {
    log::error("restore job create failed", {{"error", inserted.error()}});
    return backupRefuse(c, 500, "internal server error", "Internal Server Error");
  }
  if (!*inserted) return refuseBusySchedule(c);

  auto task = [db = db_, jobID = job.ID, scheduleID = s.ID, snapshotID = req.SnapshotID, type = req.Type, client,
               user = *user, areq = std::move(areq), token = taskStop_.child()]() mutable {
    auto failed = [&](const std::string& error) {
      log::error("backup restore failed", {{"job_id", jobID}, {"schedule_id", scheduleID}, {"error", error}});
      (void)db.updateColumns<models::BackupJob>(
          jobID, {{"status", "failed"}, {"error_msg", error}, {"finished_at", hd::now()}});
    };
    try {
      log::info("starting backup restore",
                {{"job_id", jobID}, {"schedule_id", scheduleID}, {"snapshot_id", snapshotID}, {"type", type}});
      auto res = client->BackupRestore(token, user, areq);
      if (!res) return failed(res.error().msg);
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
