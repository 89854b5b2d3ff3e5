// Snapshot lists, browsing, reconciliation and live databases through the real router.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "fake-agent/backups.hpp"
#include "integration/handlers/backup/backup_route_fixture.hpp"

namespace hd::test::backups {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class BackupSnapshotRoutes : public BackupRouteTest {
 protected:
  std::string password(const models::BackupSchedule& s) { return *w->backup->secrets().resticPassword(s); }
};

TEST_F(BackupSnapshotRoutes, StoredListShowsRestorableRowsNewestFirst) {
  auto t = addTenant();
  auto s = addSchedule(t, [](auto& s) { s.Scope = "web"; });
  auto finished = [](const char* at, std::int64_t size) {
    return [=](models::BackupJob& j) {
      j.FinishedAt = *parseRFC3339(at);
      j.SizeBytes = size;
    };
  };
  addJob(s.ID, t.customer.ID, "success", "old", finished("2026-03-01T03:00:00.250Z", 1023));
  addJob(s.ID, t.customer.ID, "prune_failed", "new", finished("2026-03-02T03:00:00Z", 1536));
  addJob(s.ID, t.customer.ID, "success", "empty", finished("2026-03-01T12:00:00Z", 0));
  addJob(s.ID, t.customer.ID, "failed", "broken", finished("2026-03-03T03:00:00Z", 5));
  addJob(s.ID, t.customer.ID, "success", "restored", [&](auto& j) {
    finished("2026-03-03T03:00:00Z", 5)(j);
    j.Type = "restore";
  });
  addJob(s.ID, t.customer.ID, "success", "pruned", [&](auto& j) {
    finished("2026-03-03T03:00:00Z", 5)(j);
    j.PrunedAt = hd::now();
  });
  // The scope shown is the schedule's current one.
  ASSERT_TRUE(db().updateColumns<models::BackupSchedule>(s.ID, {{"scope", "db"}}));

  for (const char* q : {"", "?refresh=0", "?refresh=true"}) {
    auto a = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/snapshots{}", s.ID, q));
    ASSERT_EQ(a.status, 200) << q << a.raw;
    EXPECT_EQ(a.obj().at("source"), "db");
    EXPECT_EQ(json::serialize(a.data()),
              R"([{"id":"new","time":"2026-03-02T03:00:00Z","hostname":"","tags":["db"],"paths":[],"size":"1.5 KB"},)"
              R"({"id":"empty","time":"2026-03-01T12:00:00Z","hostname":"","tags":["db"],"paths":[]},)"
              R"({"id":"old","time":"2026-03-01T03:00:00Z","hostname":"","tags":["db"],"paths":[],"size":"1023 B"}])")
        << q;
  }
  EXPECT_TRUE(agent->requests().empty());
}

TEST_F(BackupSnapshotRoutes, LiveListAndBrowseOpenTheRepositoryOfTheSchedule) {
  auto t = addTenant();
  auto s = addSchedule(t);
  auto wide = addSchedule(t, [](auto& s) {
    s.CustomerID.reset();
    s.SubscriptionID = 0;
  });
  fake::seedSnapshot(*agent, t.customer.ID, "c1", password(s));
  fake::seedSnapshot(*agent, 0, "f1", password(wide));
  auto admin = adminToken();

  auto live = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/snapshots?refresh=1", s.ID));
  ASSERT_EQ(live.status, 200) << live.raw;
  EXPECT_EQ(live.obj().at("source"), "restic");
  ASSERT_EQ(live.data().as_array().size(), 1u);
  EXPECT_EQ(live.data().at(0).at("id"), "c1");
  EXPECT_FALSE(live.data().at(0).as_object().contains("size"));
  auto user = db().find<models::Site>(t.siteID)->LinuxUsername;
  EXPECT_EQ(agent->requests().back().path, "/api/v1/backup/" + user + "/snapshots");

  auto serverWide = as(admin, "GET", fmt::format("/api/v1/admin/backup/schedules/{}/snapshots?refresh=1", wide.ID));
  ASSERT_EQ(serverWide.status, 200) << serverWide.raw;
  EXPECT_EQ(serverWide.data().at(0).at("id"), "f1");
  EXPECT_EQ(agent->requests().back().path, "/api/v1/backup/server/snapshots");

  auto browse = as(admin, "GET", fmt::format("/api/v1/admin/backup/schedules/{}/browse/f1", wide.ID));
  ASSERT_EQ(browse.status, 200) << browse.raw;
  EXPECT_EQ(agent->requests().back().json().at("path"), "/");
  EXPECT_EQ(browse.data().at(0).at("path"), "/public_html");
  auto sub = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/browse/c1?path=/etc", s.ID));
  ASSERT_EQ(sub.status, 200) << sub.raw;
  EXPECT_EQ(sub.data().at(0).at("path"), "/etc/public_html");

  // A repository key set after the snapshot was made no longer opens it.
  ASSERT_TRUE(db().updateColumns<models::BackupSchedule>(
      s.ID, {{"repo_key_enc", *w->backup->secrets().generateRepoKey()}}));
  auto wrong = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/browse/c1", s.ID));
  EXPECT_EQ(wrong.status, 500);
  EXPECT_EQ(wrong.message(), "Failed to browse snapshot");
  EXPECT_NE(wrong.error().find("returned HTTP 500"), std::string::npos) << wrong.error();
}

// The id and the directory go to restic as they stand: both are refused before the agent.
TEST_F(BackupSnapshotRoutes, BrowseTakesOnlyHexIdsAndPathsInsideTheSnapshot) {
  auto t = addTenant();
  auto s = addSchedule(t);
  fake::seedSnapshot(*agent, t.customer.ID, "c1", password(s));
  auto admin = adminToken();
  struct Case {
    const char* name;
    std::string idAndQuery;
    int status;
    const char* error;
  };
  const Case cases[] = {
      {"a restic keyword as the id", "latest", 400, "invalid snapshot_id"},
      {"an option as the id", "--tag=x", 400, "invalid snapshot_id"},
      {"upper-case hex", "C1", 400, "invalid snapshot_id"},
      {"a climbing path", "c1?path=/public_html/../../etc", 400, "invalid path"},
      {"a climbing relative path", "c1?path=..", 400, "invalid path"},
      {"a line feed", "c1?path=/a%0A/b", 400, "invalid path"},
      {"a NUL byte", "c1?path=/a%00", 400, "invalid path"},
      {"a name that only starts with two dots", "c1?path=/..config", 200, ""},
      {"a relative path", "c1?path=public_html", 200, ""},
  };
  for (const auto& c : cases)
    for (bool adminRoute : {false, true}) {
      agent->clearRequests();
      auto target = fmt::format("/api/v1/{}backup/schedules/{}/browse/{}", adminRoute ? "admin/" : "", s.ID, c.idAndQuery);
      auto r = as(adminRoute ? admin : t.token, "GET", target);
      EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
      if (c.status != 400) continue;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(r.message(), "Bad Request") << c.name;
      EXPECT_TRUE(agent->requests().empty()) << c.name;
    }
}

TEST_F(BackupSnapshotRoutes, AgentFailuresAnswer500ForListsAnd502ForReconciliation) {
  auto t = addTenant();
  auto s = addSchedule(t);
  const auto snapshots = "/api/v1/backup/" + db().find<models::Site>(t.siteID)->LinuxUsername + "/snapshots";
  struct Case {
    const char* method;
    std::string target;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"GET", fmt::format("/api/v1/backup/schedules/{}/snapshots?refresh=1", s.ID), 500, "Failed to list snapshots"},
      {"POST", fmt::format("/api/v1/backup/schedules/{}/reconcile", s.ID), 502,
       "Snapshot-Liste konnte nicht geladen werden"},
  };
  for (const auto& c : cases) {
    agent->script("POST", snapshots, fake::Reply::error(500, "repository locked"));
    auto a = as(t.token, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_EQ(a.message(), c.message);
    EXPECT_EQ(a.error().rfind("agent: request POST " + snapshots + " returned HTTP 500: ", 0), 0u) << a.error();
  }
  ASSERT_TRUE(db().exec("TRUNCATE servers"));
  for (const auto& c : cases) {
    auto a = as(t.token, c.method, c.target);
    EXPECT_EQ(a.status, 503) << c.target;
    EXPECT_EQ(a.error(), "agent not available");
  }
}

TEST_F(BackupSnapshotRoutes, ReconciliationMarksVanishedSnapshots) {
  auto t = addTenant();
  auto s = addSchedule(t);
  auto kept = addJob(s.ID, t.customer.ID, "success", "k1");
  auto gone = addJob(s.ID, t.customer.ID, "prune_failed", "g1");
  auto restore = addJob(s.ID, t.customer.ID, "success", "k1", [](auto& j) { j.Type = "restore"; });
  fake::seedSnapshot(*agent, t.customer.ID, "k1", password(s));

  auto target = fmt::format("/api/v1/admin/backup/schedules/{}/reconcile", s.ID);
  auto a = as(adminToken(), "POST", target);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(json::serialize(a.data()), R"({"live_snapshots":1,"pruned_rows":1,"visible_rows":2})");
  EXPECT_EQ(a.message(), "1 Snapshots im Storage, 1 DB-Einträge bereinigt");
  EXPECT_FALSE(job(kept).PrunedAt);
  EXPECT_TRUE(job(gone).PrunedAt);

  // An empty repository prunes every backup row; the restore row stays visible.
  agent->script("POST", "/api/v1/backup/" + db().find<models::Site>(t.siteID)->LinuxUsername + "/snapshots",
                fake::Reply::data(json::array{}));
  auto empty = as(adminToken(), "POST", target);
  EXPECT_EQ(json::serialize(empty.data()), R"({"live_snapshots":0,"pruned_rows":1,"visible_rows":1})");
  EXPECT_TRUE(job(kept).PrunedAt);
  EXPECT_FALSE(job(restore).PrunedAt);
}

TEST_F(BackupSnapshotRoutes, LiveDatabasesListPanelRowsTheServerHas) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSchedule(t);
  addDatabaseRow(t.customer.ID, "shop", 1, t.subscriptionID);
  addDatabaseRow(t.customer.ID, "blog", 1, t.subscriptionID);
  addDatabaseRow(other.customer.ID, "alien", 1, other.subscriptionID);
  createOn(*agent, "shop");
  createOn(*agent, "alien");
  createOn(*agent, "unmanaged");
  auto names = [](const Answer& a) { return json::serialize(a.data()); };

  auto admin = adminToken();
  auto a = as(admin, "GET", fmt::format("/api/v1/admin/backup/schedules/{}/live-databases", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(names(a), R"([{"name":"shop"}])");

  agent->script("GET", "/api/v1/databases", fake::Reply::error(500, "mysql down"));
  auto fallback = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/live-databases", s.ID));
  ASSERT_EQ(fallback.status, 200) << fallback.raw;
  EXPECT_EQ(names(fallback), R"([{"name":"shop"},{"name":"blog"}])");

  for (const auto& [token, target] : {std::pair{other.token, fmt::format("/api/v1/backup/schedules/{}/live-databases", s.ID)},
                                      std::pair{admin, std::string("/api/v1/admin/backup/schedules/abc/live-databases")}}) {
    auto missing = as(token, "GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(json::serialize(missing.obj()), R"({"data":null,"error":"schedule not found","message":"not found"})");
  }
}

}  // namespace
}  // namespace hd::test::backups
