// Recovery of a whole node from its node schedule's repository, the node's recovery state,
// and whether the panel's own recovery finished less than four hours ago. The agents hold
// every recovery's state; nothing here is stored.
#include <chrono>

#include "agent/client.hpp"
#include "agent/repository_fields.hpp"
#include "agent/resolver.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "handlers/backup/backup.hpp"
#include "handlers/backup/snapshot_input.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

struct adminRestoreNodeReq {
  std::string SnapshotID;
};
HD_BINDING(adminRestoreNodeReq, (SnapshotID, "snapshot_id", ""))

namespace {

// The second phase of a panel recovery is pending this long after its finish.
constexpr std::chrono::hours kRecoveryPhaseBWindow{4};

bool isNodeSchedule(const models::BackupSchedule& s) { return s.BackupType == "node"; }

// data.state.<key> of a recovery state as text; empty when missing or not text.
std::string recoveryStateText(const boost::json::object& answer, std::string_view key) {
  const auto* data = answer.if_contains("data");
  if (!data || !data->is_object()) return {};
  const auto* state = data->as_object().if_contains("state");
  if (!state || !state->is_object()) return {};
  const auto* v = state->as_object().if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace

void BackupHandler::AdminRestoreNode(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return;
  if (!isNodeSchedule(*s))
    return http::Failure(c, 400, "not a node backup", "Nur Node-Backup-Schedules können wiederhergestellt werden");
  const std::uint64_t nodeID = s->NodeServerID.value_or(0);
  if (nodeID == 0) return http::Failure(c, 400, "no target server", "Schedule hat keinen Ziel-Server");

  // The body is optional: none, or one that does not read, restores the latest snapshot.
  adminRestoreNodeReq req;
  if (!http::bindJSON(c, req)) req = {};
  if (req.SnapshotID.empty()) req.SnapshotID = "latest";
  if (req.SnapshotID != "latest" && !isSnapshotID(req.SnapshotID))
    return http::Failure(c, 400, "invalid snapshot_id", "Bad Request");

  auto client = resolver_ ? resolver_->ForServer(nodeID) : Result<agent::ClientPtr>(fail("no resolver"));
  if (!client || !*client) return http::Failure(c, 503, "agent unavailable", "Ziel-Server-Agent nicht erreichbar");
  auto password = secrets_.resticPassword(*s);
  if (!password) return http::Failure(c, 500, password.error().msg, "Encryption Key nicht verfügbar");

  // The schedule's own target, unfilled: the node restores from where its backups went.
  agent::RestoreNodeRequest body;
  body.Target = s->Target;
  body.S3Endpoint = s->S3Endpoint;
  body.S3Bucket = s->S3Bucket;
  body.S3Path = s->S3Path;
  body.S3AccessKey = s->S3AccessKey;
  body.S3SecretKey = secrets_.resolveS3SecretKey(*s);
  body.FTPHost = s->FTPHost;
  body.FTPPort = std::to_string(s->FTPPort);
  body.FTPUser = s->FTPUser;
  body.FTPPassword = secrets_.resolveFTPPassword(*s);
  body.FTPPath = s->FTPPath;
  body.ResticPassword = std::move(*password);
  body.SnapshotID = req.SnapshotID;
  body.NodeServerID = nodeID;
  // The call goes through DoRaw, past the backup operations' own check of these fields.
  if (auto st = agent::checkRepositoryFields(body); !st) {
    log::error("admin restore-node failed", {{"schedule_id", s->ID}, {"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "Wiederherstellung konnte nicht gestartet werden");
  }
  auto encoded = agent::wire::encode(body);
  if (!encoded || !encoded->is_object()) {
    log::error("admin restore-node failed", {{"schedule_id", s->ID}, {"error", "encode request"}});
    return http::Failure(c, 502, "encode request", "Wiederherstellung konnte nicht gestartet werden");
  }

  RequestScope::release();
  auto res = (*client)->DoRaw(c.Request().cancel, "POST", agent::paths::RecoveryRestoreNode, encoded->as_object());
  if (!res) {
    log::error("admin restore-node failed", {{"schedule_id", s->ID}, {"error", res.error()}});
    return http::Failure(c, 502, res.error().msg, "Wiederherstellung konnte nicht gestartet werden");
  }
  http::Success(c, 200,
                boost::json::object{{"started", true}, {"snapshot_id", req.SnapshotID}, {"server_id", nodeID}},
                "Node-Wiederherstellung gestartet");
}

void BackupHandler::AdminRecoveryState(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return;
  const std::uint64_t nodeID = s->NodeServerID.value_or(0);
  if (!isNodeSchedule(*s) || nodeID == 0) return http::Failure(c, 400, "not a node backup", "Bad Request");
  auto client = resolver_ ? resolver_->ForServer(nodeID) : Result<agent::ClientPtr>(fail("no resolver"));
  if (!client || !*client) return http::Failure(c, 503, "agent unavailable", "Service Unavailable");
  RequestScope::release();
  auto state = (*client)->DoRaw(c.Request().cancel, "GET", agent::paths::RecoveryState, std::nullopt);
  if (!state) return http::Failure(c, 502, state.error().msg, "State nicht verfügbar");
  c.JSON(200, *state);
}

void BackupHandler::AdminRecoveryStatus(http::Context& c) {
  // No web server, or no answer from it: nothing is known to be pending.
  auto shortForm = [&] { http::Success(c, 200, boost::json::object{{"phase_b_pending", false}}, "OK"); };
  auto client = resolver_ ? resolver_->ForRole("web") : Result<agent::ClientPtr>(fail("no resolver"));
  if (!client || !*client) return shortForm();
  RequestScope::release();
  auto state = (*client)->DoRaw(c.Request().cancel, "GET", agent::paths::RecoveryState, std::nullopt);
  if (!state) return shortForm();

  auto phase = recoveryStateText(*state, "phase");
  auto finishedAt = recoveryStateText(*state, "finished_at");
  auto snapshotID = recoveryStateText(*state, "snapshot_id");
  bool pending = false;
  if (phase == "done" && !finishedAt.empty())
    if (auto t = parseRFC3339(finishedAt)) pending = hd::now() - *t < kRecoveryPhaseBWindow;

  auto schedules =
      db_.list<models::BackupSchedule>(db::where("active = true AND backup_type = 'customer'").orderBy("name, id"));
  boost::json::object data;
  data.reserve(4);
  data.emplace("phase_b_pending", pending);
  data.emplace("panel_finished_at", finishedAt);
  data.emplace("panel_snapshot_id", snapshotID);
  data.emplace("customer_schedules", schedules ? toScheduleItems(*schedules) : boost::json::array{});
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace hd::handlers
