// Node recovery, a node's recovery state and the panel's recovery status through the real
// router: server 1 is the panel's fake agent, server 2 the node's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "integration/handlers/backup/backup_route_fixture.hpp"

namespace hd::test::backups {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Each test starts with a second fake agent registered beside the inherited `agent`. A test sends
// requests through `as()`, scripts an agent's replies where it needs special ones, and reads the
// requests that agent recorded to see what was sent and to whom.
class BackupRecoveryRoutes : public BackupRouteTest {
 protected:
  void SetUp() override {
    BackupRouteTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the node
    // would be set up on a fixture that is not ready.
    if (IsSkipped()) return;
    node = startAgent();
    addServer(*node, 2);
  }

  // A node schedule of server `nodeID` (none: 0) with its own credentials.
  models::BackupSchedule addNodeSchedule(std::optional<std::uint64_t> nodeID = 2) {
    // Encrypting with the secrets of the backup object under test is what lets the handler decrypt
    // the stored values again.
    const auto& secrets = w->backup->secrets();
    models::BackupSchedule s;
    s.BackupType = "node";
    s.NodeServerID = nodeID;
    s.Name = "node";
    s.Scope = "node";
    s.Frequency = "daily";
    s.Target = "s3";
    s.S3SecretKeyEnc = secrets.encryptS3SecretKey("s3-secret");
    s.FTPHost = "ftp.example";
    s.FTPUser = "nodeftp";
    s.FTPPasswordEnc = secrets.encryptFTPPassword("ftp-secret");
    // The key is generated per schedule, so a test has to derive the expected restic password from
    // the schedule and cannot compare with a constant.
    s.RepoKeyEnc = *secrets.generateRepoKey();
    // EXPECT and not ASSERT: the fatal gtest macros work only in functions returning void, and
    // this one returns the schedule.
    EXPECT_TRUE(db().insert(s));
    return s;
  }
  static std::string nodePath(std::uint64_t id, std::string_view what) {
    return fmt::format("/api/v1/admin/backup/schedules/{}/{}", id, what);
  }

  std::unique_ptr<fake::FakeAgent> node;
};

TEST_F(BackupRecoveryRoutes, ANodeRestoreHandsTheSchedulesOwnCredentialsToTheNode) {
  auto s = addNodeSchedule();
  // Panel-wide settings stay out of a node restore.
  models::PanelSetting global;
  // The schedule's own bucket is left unset, so a fallback to the panel-wide setting would show up
  // as "global-bucket" in the check of `s3_bucket` below.
  global.Key = "backup_s3_bucket";
  global.Value = "global-bucket";
  ASSERT_TRUE(db().insert(global));
  auto admin = adminToken();

  struct Case {
    const char* name;
    std::string body, snapshot;
  };
  // An id that is missing, empty or of the wrong type falls back to "latest" instead of being
  // refused. Only a non-empty string is taken as it is: "abc123" must come back in the answer and
  // in the node's request.
  const Case cases[] = {
      {"no body", "", "latest"},
      {"an empty id", R"({"snapshot_id":""})", "latest"},
      {"a body that does not read", R"({"snapshot_id":5})", "latest"},
      {"a named snapshot", R"({"snapshot_id":"abc123"})", "abc123"},
      {"the latest by name", R"({"snapshot_id":"latest"})", "latest"},
  };
  for (const auto& c : cases) {
    auto a = as(admin, "POST", nodePath(s.ID, "restore-node"), c.body);
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.raw;
    EXPECT_EQ(a.message(), "Node-Wiederherstellung gestartet");
    // Comparing the serialized text pins the exact keys and their order. The doubled braces are
    // fmt escapes, so the last case expects {"started":true,"snapshot_id":"latest","server_id":2}.
    EXPECT_EQ(json::serialize(a.data()),
              fmt::format(R"({{"started":true,"snapshot_id":"{}","server_id":2}})", c.snapshot))
        << c.name;
    // Requests pile up over the loop, so the last one belongs to the current case.
    auto sent = node->requests("POST", "/api/v1/recovery/restore-node").back().json().as_object();
    EXPECT_EQ(sent.at("snapshot_id"), json::value(c.snapshot)) << c.name;
  }
  auto sent = node->requests("POST", "/api/v1/recovery/restore-node").back().json().as_object();
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this comparison fails on a reordered key
  // as well as on a missing or extra one.
  for (const auto& [k, v] : sent) keys.emplace_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"target", "s3_endpoint", "s3_bucket", "s3_path", "s3_access_key",
                                            "s3_secret_key", "ftp_host", "ftp_port", "ftp_user", "ftp_password",
                                            "ftp_path", "restic_password", "snapshot_id", "node_server_id"}));
  // Both credential sets travel whatever the target is: the FTP values are expected although the
  // target is "s3".
  EXPECT_EQ(sent.at("target"), "s3");
  EXPECT_EQ(sent.at("s3_bucket"), "");  // not filled in
  EXPECT_EQ(sent.at("s3_endpoint"), "");
  EXPECT_EQ(sent.at("s3_secret_key"), "s3-secret");
  // The port travels as a string, and 21 is expected although the schedule never set one.
  EXPECT_EQ(sent.at("ftp_port"), "21");
  EXPECT_EQ(sent.at("ftp_host"), "ftp.example");
  EXPECT_EQ(sent.at("ftp_password"), "ftp-secret");
  EXPECT_EQ(sent.at("restic_password"), json::value(*w->backup->secrets().resticPassword(s)));
  // The server id has to be a JSON number; the string "2" would fail here.
  EXPECT_TRUE(sent.at("node_server_id").is_number());
  EXPECT_EQ(sent.at("node_server_id"), 2);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/recovery/restore-node").empty());  // not the panel's agent
  // Starting a node restore leaves neither a job row nor an audit entry in the panel's database.
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs"), 0);
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs"), 0);
}

// A node restore reaches the agent past the backup operations (DoRaw): the stored
// repository fields (written before their rules) are checked on the way, nothing sent.
TEST_F(BackupRecoveryRoutes, ANodeRestoreChecksTheStoredRepositoryFields) {
  const auto& secrets = w->backup->secrets();
  // `edit` spoils one field of an otherwise valid schedule; `field` is the name the error must
  // begin with, as in "invalid s3_bucket: ".
  struct Case {
    const char* name;
    std::function<void(models::BackupSchedule&)> edit;
    std::string field;  // "" for the control
  };
  // The line separator in the secret is hidden by encryption in the stored column, so that case
  // passes only if the check sees the decrypted value. The control leaves the schedule alone and
  // shows that the refusals come from the edits.
  const Case cases[] = {
      {"a bucket with an option", [](auto& s) { s.S3Bucket = "b --password-command=id"; }, "s3_bucket"},
      {"an address as bucket", [](auto& s) { s.S3Bucket = "192.168.1.1"; }, "s3_bucket"},
      {"a secret with a line separator",
       [&](auto& s) { s.S3SecretKeyEnc = secrets.encryptS3SecretKey("s3\u2028secret"); }, "s3_secret_key"},
      {"a climbing FTP path", [](auto& s) { s.FTPPath = "../other"; }, "ftp_path"},
      {"control", [](auto&) {}, ""},
  };
  auto admin = adminToken();
  for (const auto& c : cases) {
    // A fresh schedule per case keeps one case's bad field out of the next.
    auto s = addNodeSchedule();
    c.edit(s);
    ASSERT_TRUE(db().update(s));
    // Starts the case with an empty record, so both the count of 1 and the check for no requests
    // speak about this case alone.
    node->clearRequests();
    auto a = as(admin, "POST", nodePath(s.ID, "restore-node"));
    if (c.field.empty()) {
      EXPECT_EQ(a.status, 200) << c.name << ": " << a.raw;
      EXPECT_EQ(node->requests("POST", "/api/v1/recovery/restore-node").size(), 1u) << c.name;
      continue;
    }
    // A refused field gives the same status and message as a failing agent; only the error text
    // tells the two apart.
    EXPECT_EQ(a.status, 502) << c.name << ": " << a.raw;
    EXPECT_TRUE(a.error().starts_with("invalid " + c.field + ": ")) << c.name << ": " << a.error();
    EXPECT_EQ(a.message(), "Wiederherstellung konnte nicht gestartet werden") << c.name;
    EXPECT_TRUE(node->requests().empty()) << c.name;
  }
}

TEST_F(BackupRecoveryRoutes, ANodeRestoreRefusesAnIdTheAgentNeverIssues) {
  auto s = addNodeSchedule();
  auto admin = adminToken();
  // The ids cover a leading option, upper case, an inner space and a trailing newline. The last
  // catches a pattern whose end anchor tolerates a final newline; the serializer escapes it, so
  // the handler gets a real newline after parsing.
  for (const char* id : {"--host=x", "ABC123", "abc 123", "abc123\n"}) {
    auto body = json::serialize(json::object{{"snapshot_id", id}});
    auto a = as(admin, "POST", nodePath(s.ID, "restore-node"), body);
    EXPECT_EQ(a.status, 400) << id << ": " << a.raw;
    EXPECT_EQ(a.error(), "invalid snapshot_id") << id;
  }
  EXPECT_TRUE(node->requests("POST", "/api/v1/recovery/restore-node").empty());
}

TEST_F(BackupRecoveryRoutes, NodeRestoreAndStateRefusals) {
  auto t = addTenant();
  auto customer = addSchedule(t);
  // Without customer and subscription, and with its own type, this is the second kind of schedule
  // that is not a node backup.
  auto panel = addSchedule(t, [](auto& s) {
    s.CustomerID.reset();
    s.SubscriptionID = 0;
    s.BackupType = "panel";
  });
  // A missing target can be stored as null or as 0, and both must give the same answer.
  auto noNode = addNodeSchedule(std::nullopt);
  auto zeroNode = addNodeSchedule(0);
  // This agent is running and only its server row is inactive, so the 503 must come from the row
  // and not from a failed connection. The check for no requests after the loop confirms it.
  auto inactive = startAgent();
  addServer(*inactive, 3, false);
  auto onInactive = addNodeSchedule(3);
  auto good = addNodeSchedule();
  auto admin = adminToken();

  struct Case {
    const char* name;
    std::string path;
    int status;
    std::string error, message;
  };
  const Case restores[] = {
      {"id not a number", "/api/v1/admin/backup/schedules/a1/restore-node", 400, "invalid id", "Bad Request"},
      {"no such schedule", nodePath(999, "restore-node"), 404, "schedule not found", "Not Found"},
      {"customer schedule", nodePath(customer.ID, "restore-node"), 400, "not a node backup",
       "Nur Node-Backup-Schedules können wiederhergestellt werden"},
      {"panel schedule", nodePath(panel.ID, "restore-node"), 400, "not a node backup",
       "Nur Node-Backup-Schedules können wiederhergestellt werden"},
      {"no node server", nodePath(noNode.ID, "restore-node"), 400, "no target server", "Schedule hat keinen Ziel-Server"},
      {"node server 0", nodePath(zeroNode.ID, "restore-node"), 400, "no target server",
       "Schedule hat keinen Ziel-Server"},
      {"inactive node", nodePath(onInactive.ID, "restore-node"), 503, "agent unavailable",
       "Ziel-Server-Agent nicht erreichbar"},
      {"state: customer schedule", nodePath(customer.ID, "recovery-state"), 400, "not a node backup", "Bad Request"},
      {"state: no node server", nodePath(noNode.ID, "recovery-state"), 400, "not a node backup", "Bad Request"},
      {"state: inactive node", nodePath(onInactive.ID, "recovery-state"), 503, "agent unavailable",
       "Service Unavailable"},
  };
  for (const auto& c : restores) {
    // The table mixes both routes; the path's ending picks POST for a restore and GET for a state.
    auto a = as(admin, c.path.ends_with("restore-node") ? "POST" : "GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_EQ(a.message(), c.message) << c.name;
  }
  EXPECT_TRUE(inactive->requests().empty());

  // The node's agent refuses or fails.
  node->script("POST", "/api/v1/recovery/restore-node", fake::Reply::error(500, "restic busy"));
  auto refused = as(admin, "POST", nodePath(good.ID, "restore-node"));
  EXPECT_EQ(refused.status, 502) << refused.raw;
  // `rfind` with position 0 tests for a prefix, so whatever follows the status in the agent's
  // error is left open.
  EXPECT_EQ(refused.error().rfind("agent: request POST /api/v1/recovery/restore-node returned HTTP 500", 0), 0u)
      << refused.error();
  EXPECT_EQ(refused.message(), "Wiederherstellung konnte nicht gestartet werden");
  EXPECT_EQ(json::serialize(refused.data()), "null");
  node->script("GET", "/api/v1/recovery/state", fake::Reply::error(500, "no state"));
  auto noState = as(admin, "GET", nodePath(good.ID, "recovery-state"));
  EXPECT_EQ(noState.status, 502) << noState.raw;
  EXPECT_EQ(noState.message(), "State nicht verfügbar");
  EXPECT_EQ(json::serialize(noState.data()), "null");
}

TEST_F(BackupRecoveryRoutes, TheRecoveryStateIsTheAgentsObjectAsItIs) {
  auto s = addNodeSchedule();
  // The extra key, the nested values and the null error would be lost or moved if the handler
  // rebuilt the answer. The comparison is on raw text, so even a change in spacing would fail.
  const std::string state = R"({"data":{"state":{"phase":"restoring","step":3}},"extra":[1,"two"],"error":null})";
  node->script("GET", "/api/v1/recovery/state", fake::Reply::raw(200, state));
  auto a = as(adminToken(), "GET", nodePath(s.ID, "recovery-state"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.raw, state);
}

TEST_F(BackupRecoveryRoutes, RecoveryStatusOnAManualClock) {
  const auto now = *parseRFC3339("2026-06-01T12:00:00Z");
  // A fixed clock makes the case one second short of the four-hour limit repeatable; with real
  // time it would depend on how long the test runs.
  setClock(std::make_shared<ManualClock>(now));
  auto t = addTenant();
  // Inserted in reverse order of name, so the expected list also proves the sorting. "0-paused"
  // would come first if inactive schedules counted, and the node schedule must not appear either.
  addSchedule(t, [](auto& s) { s.Name = "b-nightly"; });
  addSchedule(t, [](auto& s) { s.Name = "a-weekly"; });
  addSchedule(t, [](auto& s) {
    s.Name = "0-paused";
    s.Active = false;
  });
  addNodeSchedule();
  auto admin = adminToken();
  // A negative age lies in the future: with noon as now, `at(3h)` is 09:00:00Z and `at(-1h)` is
  // 13:00:00Z.
  auto at = [&](std::chrono::seconds ago) { return formatRFC3339UTC(now - ago); };

  struct Case {
    const char* name;
    std::string phase, finishedAt;
    bool pending;
  };
  // Pending needs the phase "done" and a readable time less than four hours old. 4h - 1s gives
  // 08:00:01Z and still counts, 5h gives 07:00:00Z and does not; a future time has a negative age
  // and counts.
  const Case cases[] = {
      {"done 3 hours ago", "done", at(3h), true},
      {"done just under 4 hours ago", "done", at(4h - 1s), true},
      {"done 5 hours ago", "done", at(5h), false},
      {"done in the future", "done", at(-1h), true},
      {"another phase", "restoring", at(1h), false},
      {"a time that does not parse", "done", "yesterday", false},
      {"no time", "done", "", false},
  };
  for (const auto& c : cases) {
    agent->script("GET", "/api/v1/recovery/state",
                  fake::Reply::data(json::object{
                      {"state", json::object{{"phase", c.phase}, {"finished_at", c.finishedAt}, {"snapshot_id", "p1"}}}}));
    auto a = as(admin, "GET", "/api/v1/admin/recovery/status");
    ASSERT_EQ(a.status, 200) << c.name << ": " << a.raw;
    EXPECT_EQ(a.message(), "OK");
    EXPECT_EQ(a.error(), "<null>");
    const auto& d = a.data().as_object();
    EXPECT_EQ(d.at("phase_b_pending"), c.pending) << c.name;
    // The time is passed on as the agent sent it, even "yesterday", which only keeps
    // `phase_b_pending` false.
    EXPECT_EQ(d.at("panel_finished_at"), json::value(c.finishedAt)) << c.name;
    EXPECT_EQ(d.at("panel_snapshot_id"), "p1") << c.name;
    std::vector<std::string> names;
    for (const auto& s : d.at("customer_schedules").as_array()) names.emplace_back(s.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"a-weekly", "b-nightly"})) << c.name;
  }

  // A state without the keys reads them as empty.
  agent->script("GET", "/api/v1/recovery/state", fake::Reply::data(json::object{{"state", 5}}));
  // Here `state` is the number 5 and not an object; the route must still answer with the long
  // form.
  auto bare = as(admin, "GET", "/api/v1/admin/recovery/status");
  EXPECT_EQ(bare.data().at("phase_b_pending"), false);
  EXPECT_EQ(bare.data().at("panel_finished_at"), "");

  // The agent fails, or no server serves the role "web": the short form.
  agent->script("GET", "/api/v1/recovery/state", fake::Reply::error(500, "down"));
  auto failed = as(admin, "GET", "/api/v1/admin/recovery/status");
  // A failing agent does not fail this route: it answers 200 with `phase_b_pending` alone, without
  // the schedules.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(json::serialize(failed.data()), R"({"phase_b_pending":false})");
  // The update has no WHERE and takes the role from all servers, so it has to come after the cases
  // that need the panel's agent.
  ASSERT_TRUE(db().exec("UPDATE servers SET roles = 'mail'"));
  auto noWeb = as(admin, "GET", "/api/v1/admin/recovery/status");
  EXPECT_EQ(noWeb.status, 200);
  EXPECT_EQ(json::serialize(noWeb.data()), R"({"phase_b_pending":false})");
  // Removes the manual clock last, since the ages above are measured against its fixed time.
  setClock(nullptr);
}

}  // namespace
}  // namespace hd::test::backups
