// A schedule's snapshots (stored or live), browsing one, reconciliation of the stored rows
// with the repository, and the schedule's live databases.
#include <chrono>
#include <climits>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/snapshot_input.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

namespace {

// These limits differ in what they hang on. The live list counts against the handler's own stop
// token, browsing and reconciling against the request's token, so only the last two also end when
// the request is cancelled.
constexpr std::chrono::seconds kLiveListLimit{180};
constexpr std::chrono::seconds kBrowseLimit{120};
constexpr std::chrono::seconds kReconcileLimit{180};
constexpr std::chrono::seconds kListDatabasesLimit{30};

// A stored backup row that still names a snapshot in the repository.
constexpr std::string_view kRestorable =
    "schedule_id = $1 AND type = 'backup' AND status IN ('success', 'prune_failed') AND snapshot_id <> '' "
    "AND pruned_at IS NULL";

// The snapshot list's answer carries "source" beside the envelope.
void snapshotsOK(http::Context& c, boost::json::array data, std::string_view source) {
  boost::json::object o;
  o.reserve(4);
  o.emplace("data", std::move(data));
  o.emplace("error", nullptr);
  o.emplace("message", "OK");
  o.emplace("source", source);
  c.JSON(200, o);
}

// Where a schedule's repository lives and how it is opened.
struct RepoAccess {
  agent::ClientPtr client;
  // The customer's resolved user name, or "server" for a schedule that belongs to no customer.
  std::string user;  // the path user
  // Stays 0 for a schedule without a customer.
  std::uint64_t customerID = 0;
  std::string password;
  BackupTarget target;
};

// Counts more than kRestorable selects, as neither type nor status matters here. Rows marked with
// pruned_at drop out, which is what lets doReconcile measure its effect by counting twice. A
// failed count reads as 0.
std::int64_t countVisibleRows(db::DB& db, std::uint64_t scheduleID) {
  auto n = db.count<models::BackupJob>(
      db::where("schedule_id = $1 AND snapshot_id <> '' AND pruned_at IS NULL", scheduleID));
  return n ? *n : 0;
}

}  // namespace

// Divides by 1024 until less than 1024 whole units remain, counting the steps in `exp` to pick the
// unit letter. 1536 gives n = 1, so the loop is skipped and the result is "1.5 KB"; 5242880 gives
// n = 5120, one step, and "5.0 MB". The largest 64-bit value stops at exp = 5, the last letter, so
// the index stays inside kUnits. Rounding comes after the unit is chosen, so 1048575 prints as
// "1024.0 KB".
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr char kUnits[] = "KMGTPE";
  std::int64_t div = 1024;
  int exp = 0;
  for (std::int64_t n = bytes / 1024; n >= 1024; n /= 1024) {
    div *= 1024;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(bytes) / static_cast<double>(div), kUnits[exp]);
}

// Marks the restorable rows whose snapshot id is not in `live`; no row is deleted. With live ids
// {a1, b2} and rows for a1 and c3, only the row of c3 gets pruned_at = `at`. The list has to come
// from a listing that succeeded: an empty `live` marks every restorable row of the schedule.
// Nothing is returned, and failures to read or update leave the rows as they were.
void reconcileScheduleSnapshots(db::DB& db, std::uint64_t scheduleID, const std::vector<std::string>& live,
                                TimePoint at) {
  std::set<std::string> ids;
  // The set also folds duplicates, so the "live" figure in the log counts distinct ids.
  for (const auto& id : live)
    if (!id.empty()) ids.insert(id);
  auto rows = db.list<models::BackupJob>(db::where(std::string(kRestorable), scheduleID));
  if (!rows) return;
  std::vector<std::uint64_t> gone;
  for (const auto& r : *rows)
    if (!ids.contains(r.SnapshotID)) gone.push_back(r.ID);
  if (gone.empty()) return;
  // The update names the collected ids instead of repeating the condition, so a row stored after
  // the read above cannot be marked without having been compared.
  auto n = db.updateColumnsWhere<models::BackupJob>(db::where("id = ANY($1::bigint[])", db::idArray(gone)),
                                                   {{"pruned_at", at}});
  if (!n) {
    log::warn("backup reconcile: failed to mark pruned rows",
              {{"schedule_id", scheduleID}, {"count", gone.size()}, {"error", n.error()}});
    return;
  }
  log::info("backup reconcile: marked rows as pruned",
            {{"schedule_id", scheduleID}, {"count", gone.size()}, {"live", ids.size()}});
}

// The admin and customer routes differ only in how the schedule is looked up. When the lookup
// gives nothing the handler just returns, leaving the answer to the resolver.
void BackupHandler::AdminSnapshots(http::Context& c) {
  if (auto s = resolveSchedule(c)) doSnapshots(c, *s);
}
void BackupHandler::CustomerSnapshots(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doSnapshots(c, *s);
}
void BackupHandler::AdminBrowse(http::Context& c) {
  if (auto s = resolveSchedule(c)) doBrowse(c, *s);
}
void BackupHandler::CustomerBrowse(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doBrowse(c, *s);
}
void BackupHandler::AdminReconcileSnapshots(http::Context& c) {
  if (auto s = resolveSchedule(c)) doReconcile(c, *s);
}
void BackupHandler::CustomerReconcileSnapshots(http::Context& c) {
  if (auto s = resolveOwnedSchedule(c)) doReconcile(c, *s);
}

namespace {

// The repository address, password and target of `s`; answers and gives nullopt on failure.
// `logPassword`: log a password failure (the reconciliation answers it silently).
std::optional<RepoAccess> openRepo(http::Context& c, db::DB& db, const BackupSecrets& secrets,
                                   agent::ClientPtr client, const models::BackupSchedule& s, bool logPassword) {
  RepoAccess r;
  r.client = std::move(client);
  if (s.CustomerID) {
    auto user = resolveCustomerUsername(c, db, *s.CustomerID);
    if (!user) return std::nullopt;
    r.user = *user;
    r.customerID = *s.CustomerID;
  } else {
    // A schedule of the server itself has no customer row to look up, so a fixed user name stands
    // in and customerID keeps its 0.
    r.user = "server";
  }
  auto pw = secrets.resticPassword(s);
  if (!pw) {
    if (logPassword)
      log::error("restic password derivation failed", {{"schedule_id", s.ID}, {"error", pw.error()}});
    // The client gets a fixed text; the underlying error goes to the log at most.
    backupRefuse(c, 500, "backup encryption key unavailable", "Backup-Passwort konnte nicht ermittelt werden");
    return std::nullopt;
  }
  r.password = std::move(*pw);
  std::map<std::string, std::string> globals;
  // Other targets do not need the global settings and pass an empty map, which spares them the
  // read.
  if (s.Target == "s3") globals = loadBackupGlobals(db);
  r.target = secrets.fillTarget(s, globals, TargetFill::S3Only);
  return r;
}

// Shared by the live list and the reconciliation. One token covers both the endpoint check and the
// agent call, so the caller's limit bounds the two together.
Result<std::vector<agent::BackupSnapshot>> listRepo(const RepoAccess& r, const models::BackupSchedule& s,
                                                    const CancelToken& token) {
  // Comes after openRepo has done its reads and before the long wait on the agent. doReconcile
  // goes on using db_ after this returns.
  RequestScope::release();
  // The customer's own S3 endpoint is judged again before every call, as before every run (an
  // FTP host goes nowhere in these requests).
  if (s.Target == "s3")
    if (auto refused = customerTargetRefusal(token, s, r.target)) return fail(*refused);
  return r.client->BackupSnapshots(token, r.user, r.customerID, s.Target, r.password, r.target.S3Bucket,
                                   r.target.S3Path, r.target.S3Endpoint, r.target.S3AccessKey, r.target.S3SecretKey);
}

}  // namespace

// Answers from the stored rows unless "refresh" is exactly "1"; only then are the agent and the
// repository password needed. Both branches give items the same id, time, hostname, tags and paths
// keys, so a client can treat them alike. Only stored items can carry "size".
void BackupHandler::doSnapshots(http::Context& c, const models::BackupSchedule& s) {
  if (c.Query("refresh") != "1") {
    boost::json::array items;
    // Newest first; rows without a finish time go last, and the id settles ties so that the order
    // is stable.
    auto rows = db_.list<models::BackupJob>(
        db::where(std::string(kRestorable), s.ID).orderBy("finished_at DESC NULLS LAST, id DESC"));
    if (rows) {
      items.reserve(rows->size());
      for (const auto& r : *rows) {
        boost::json::object o;
        o.emplace("id", r.SnapshotID);
        // Cut down to whole seconds, so 12:00:05.9 is shown as 12:00:05. A row without a finish
        // time keeps the key with an empty text.
        o.emplace("time", r.FinishedAt ? formatRFC3339UTC(std::chrono::floor<std::chrono::seconds>(*r.FinishedAt))
                                       : std::string());
        o.emplace("hostname", "");
        // The schedule's scope serves as the single tag of a stored row. Hostname and paths are
        // left blank to keep the item's shape.
        o.emplace("tags", boost::json::array{boost::json::value(s.Scope)});
        o.emplace("paths", boost::json::array{});
        // A size of 0 or less leaves the key out instead of showing "0 B".
        if (r.SizeBytes > 0) o.emplace("size", formatBytes(r.SizeBytes));
        items.emplace_back(std::move(o));
      }
    }
    return snapshotsOK(c, std::move(items), "db");
  }
  // Asked before openRepo, so without an agent no password is derived and no settings are read.
  auto client = agentForSchedule(s);
  if (!client) return backupRefuse(c, 503, "agent not available", "Service Unavailable");
  auto repo = openRepo(c, db_, secrets_, client, s, true);
  if (!repo) return;
  // The list is worth finishing even when the browser goes away.
  auto list = listRepo(*repo, s, taskStop_.withTimeout(kLiveListLimit));
  if (!list) {
    log::error("list snapshots failed", {{"schedule_id", s.ID}, {"error", list.error()}});
    return backupRefuse(c, 500, list.error().msg, "Failed to list snapshots");
  }
  boost::json::array items;
  items.reserve(list->size());
  for (const auto& snap : *list) {
    boost::json::array tags, paths;
    for (const auto& t : snap.Tags) tags.emplace_back(t);
    for (const auto& p : snap.Paths) paths.emplace_back(p);
    items.emplace_back(boost::json::object{{"id", snap.ID},
                                           {"time", snap.Time},
                                           {"hostname", snap.Hostname},
                                           {"tags", std::move(tags)},
                                           {"paths", std::move(paths)}});
  }
  snapshotsOK(c, std::move(items), "restic");
}

// Checks the snapshot id and the path before the repository is opened, then has the agent list
// that path. Unlike the snapshot list there is no stored fallback, so a missing agent ends the
// request with 503.
void BackupHandler::doBrowse(http::Context& c, const models::BackupSchedule& s) {
  auto client = agentForSchedule(s);
  if (!client) return backupRefuse(c, 503, "agent not available", "Service Unavailable");
  auto snapshotID = c.Param("snapshot_id");
  if (snapshotID.empty()) return backupRefuse(c, 400, "snapshot_id required", "Bad Request");
  // Only hex digits pass, so a word such as "latest" is refused here with 400 and does not reach
  // the agent.
  if (!isSnapshotID(snapshotID)) return backupRefuse(c, 400, "invalid snapshot_id", "Bad Request");
  auto path = c.Query("path");
  // No path means the snapshot's root.
  if (path.empty()) path = "/";
  // Whole segments are compared: "a/../b" is refused, while "a..b" passes.
  if (!isSnapshotPath(path)) return backupRefuse(c, 400, "invalid path", "Bad Request");
  auto repo = openRepo(c, db_, secrets_, client, s, true);
  if (!repo) return;
  agent::BackupBrowseRequest req;
  req.SnapshotID = std::string(snapshotID);
  req.Path = path;
  req.CustomerID = repo->customerID;
  req.Target = s.Target;
  req.ResticPassword = repo->password;
  req.S3Bucket = repo->target.S3Bucket;
  req.S3Path = repo->target.S3Path;
  req.S3Endpoint = repo->target.S3Endpoint;
  req.S3AccessKey = repo->target.S3AccessKey;
  req.S3SecretKey = repo->target.S3SecretKey;
  RequestScope::release();
  // Bound to the request, since a directory listing is of no use once its reader has gone. The
  // limit starts before the endpoint check and covers it too.
  const auto cancel = c.Request().cancel.withTimeout(kBrowseLimit);
  // The lambda turns a refused endpoint and a failed agent call into one Result, so both take the
  // same error branch below.
  auto entries = [&]() -> Result<std::vector<agent::BackupBrowseEntry>> {
    if (s.Target == "s3")
      if (auto refused = customerTargetRefusal(cancel, s, repo->target)) return fail(*refused);
    return repo->client->BackupBrowse(cancel, repo->user, req);
  }();
  if (!entries) {
    log::error("browse snapshot failed", {{"schedule_id", s.ID}, {"error", entries.error()}});
    return backupRefuse(c, 500, entries.error().msg, "Failed to browse snapshot");
  }
  boost::json::array items;
  items.reserve(entries->size());
  for (const auto& e : *entries)
    items.emplace_back(boost::json::object{
        {"name", e.Name}, {"path", e.Path}, {"type", e.Type}, {"size", e.Size}, {"mtime", e.Mtime}});
  http::Success(c, 200, std::move(items), "OK");
}

// Lists the repository, marks the rows whose snapshot has gone and reports the change. Nothing is
// marked unless the listing succeeded.
void BackupHandler::doReconcile(http::Context& c, const models::BackupSchedule& s) {
  auto client = agentForSchedule(s);
  if (!client) return backupRefuse(c, 503, "agent not available", "Service Unavailable");
  auto repo = openRepo(c, db_, secrets_, client, s, false);
  if (!repo) return;
  auto list = listRepo(*repo, s, c.Request().cancel.withTimeout(kReconcileLimit));
  if (!list) {
    log::error("reconcile: list snapshots failed", {{"schedule_id", s.ID}, {"error", list.error()}});
    // Leaving here protects the stored rows: carrying on with an empty list would mark every
    // restorable one as pruned.
    return backupRefuse(c, 502, list.error().msg, "Snapshot-Liste konnte nicht geladen werden");
  }
  // Counted after the slow listing and right before the marking, so few other changes can slip
  // into the difference. 12 rows before and 9 after are reported as 3 pruned.
  auto before = countVisibleRows(db_, s.ID);
  std::vector<std::string> live;
  live.reserve(list->size());
  for (const auto& snap : *list) live.push_back(snap.ID);
  reconcileScheduleSnapshots(db_, s.ID, live, hd::now());
  auto after = countVisibleRows(db_, s.ID);
  boost::json::object o;
  // "visible_rows" may exceed "live_snapshots", because it also counts rows with a snapshot id
  // that kRestorable leaves out and the marking does not touch.
  o.emplace("data", boost::json::object{{"live_snapshots", list->size()},
                                        {"pruned_rows", before - after},
                                        {"visible_rows", after}});
  o.emplace("error", nullptr);
  o.emplace("message", fmt::format("{} Snapshots im Storage, {} DB-Einträge bereinigt", list->size(), before - after));
  c.JSON(200, o);
}

// Gives the names that are both on the server and in the panel's table, in the order of the rows.
// If the server lists {shop, mysql} and the panel knows {shop, old}, the result is {shop}. A
// missing agent or a failed listing comes back as an error, which answerLiveDatabases turns into
// its fallback.
Result<std::vector<std::string>> BackupHandler::liveDatabasesForSchedule(const CancelToken& cancel,
                                                                         const models::BackupSchedule& s) {
  auto client = agentForSchedule(s);
  if (!client) return failf("no agent available for schedule {}", s.ID);
  RequestScope::release();
  auto onServer = client->ListDatabases(cancel.withTimeout(kListDatabasesLimit));
  if (!onServer) return failWrap("agent list databases", onServer.error());
  std::set<std::string> listed(onServer->begin(), onServer->end());
  // The agent lists the whole server, so this filter is what keeps other customers' databases out
  // of a customer's schedule. A schedule without a customer is matched against all rows.
  auto rows = s.CustomerID ? db_.list<models::Database>(db::where("customer_id = $1", *s.CustomerID))
                           : db_.list<models::Database>();
  std::vector<std::string> names;
  if (rows)
    for (const auto& d : *rows)
      if (listed.contains(d.Name)) names.push_back(d.Name);
  return names;
}

void BackupHandler::AdminLiveDatabases(http::Context& c) {
  // A text that is not a number reads as 0 and finds nothing.
  auto id = std::strtoll(std::string(c.Param("id")).c_str(), nullptr, 10);
  // The cast runs only for positive ids, so a negative one cannot wrap to a huge number. Otherwise
  // a not-found error is made up without a query, and both cases meet in the same 404.
  auto s = id > 0 ? db_.find<models::BackupSchedule>(static_cast<std::uint64_t>(id))
                  : Result<models::BackupSchedule>(fail(std::string(db::kNotFound), std::string(db::kNotFound)));
  if (!s) {
    return http::Failure(c, 404, "schedule not found", "not found");
  }
  // Passes on the schedule's customer; without one the fallback lists the databases of all
  // customers.
  answerLiveDatabases(c, *s, "live-databases: agent error, falling back to panel list", s->CustomerID);
}

void BackupHandler::CustomerLiveDatabases(http::Context& c) {
  auto customerID = resolveBackupCustomerID(c);
  if (!customerID) return;
  auto id = std::strtoll(std::string(c.Param("id")).c_str(), nullptr, 10);
  // The customer is part of the condition, so another customer's schedule gets the same 404 as one
  // that does not exist.
  auto s = id > 0 ? db_.first<models::BackupSchedule>(
                        db::where("id = $1 AND customer_id = $2", static_cast<std::uint64_t>(id), *customerID))
                  : Result<models::BackupSchedule>(fail(std::string(db::kNotFound), std::string(db::kNotFound)));
  if (!s) {
    return http::Failure(c, 404, "schedule not found", "not found");
  }
  answerLiveDatabases(c, *s, "live-databases (customer): agent error, falling back to panel list", *customerID);
}

// An agent failure is logged but does not reach the client, who gets 200 with the panel's own list
// instead. That list is not compared with the server, so it can name databases that are no longer
// there.
void BackupHandler::answerLiveDatabases(http::Context& c, const models::BackupSchedule& s, std::string_view warning,
                                        std::optional<std::uint64_t> fallbackCustomer) {
  auto names = liveDatabasesForSchedule(c.Request().cancel, s);
  if (!names) {
    log::warn(warning, {{"error", names.error()}});
    auto rows = fallbackCustomer ? db_.list<models::Database>(db::where("customer_id = $1", *fallbackCustomer))
                                 : db_.list<models::Database>();
    // `names` holds an error at this point and needs a fresh vector before anything can be
    // appended through it.
    names = std::vector<std::string>{};
    if (rows)
      for (const auto& d : *rows) names->push_back(d.Name);
  }
  boost::json::array items;
  items.reserve(names->size());
  for (const auto& n : *names) items.emplace_back(boost::json::object{{"name", n}});
  http::Success(c, 200, std::move(items), "OK");
}

}  // namespace hd::handlers
