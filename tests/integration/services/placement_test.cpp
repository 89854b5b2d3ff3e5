// Server placement against a migrated database: capacity, load, roles and the fallback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/db_fixture.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/placement.hpp"
#include "handlers/subscription/provisioning_defaults.hpp"

namespace hd::services {
namespace {

class ServerPlacement : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    auto r = db().exec("TRUNCATE servers, sites, server_metrics RESTART IDENTITY CASCADE");
    ASSERT_TRUE(r) << r.error().msg;
  }
  std::uint64_t server(std::string roles, std::int64_t maxSites = 0, std::int64_t maxAccounts = 0, bool active = true) {
    models::Server s;
    s.Name = fmt::format("srv-{}", ++n_);
    s.Hostname = s.Name + ".example";
    s.Roles = std::move(roles);
    s.MaxSites = maxSites;
    s.MaxAccounts = maxAccounts;
    s.Active = active;
    EXPECT_TRUE(db().insert(s));
    return s.ID;
  }
  void sites(std::uint64_t serverID, int count, bool active = true) {
    for (int i = 0; i < count; ++i) {
      models::Site s;
      s.ServerID = serverID;
      s.LinuxUsername = fmt::format("u{}", ++n_);
      s.Domain = s.LinuxUsername + ".example";
      s.Active = active;
      EXPECT_TRUE(db().insert(s));
    }
  }
  void metrics(std::uint64_t serverID, double cpu, double mem, double disk, double freeGB = 0) {
    models::ServerMetrics m;
    m.ServerID = serverID;
    m.CPUUsagePct = cpu;
    m.MemoryUsagePct = mem;
    m.DiskUsagePct = disk;
    m.DiskFreeGB = freeGB;
    EXPECT_TRUE(db().insert(m));
  }
  std::vector<std::uint64_t> ranked(std::string_view role, double minFree = 0) {
    PlacementService ps(db(), minFree);
    auto list = ps.SuggestServers(role);
    EXPECT_TRUE(list) << list.error().msg;
    std::vector<std::uint64_t> ids;
    if (list)
      for (const auto& s : *list) ids.push_back(s.ServerID);
    return ids;
  }
  int n_ = 0;
};

TEST_F(ServerPlacement, CapacityCountsEverySiteAndMaxSitesWins) {
  auto unlimited = server("web");           // never full
  auto byAccounts = server("web", 0, 10);   // full at 10
  auto bySites = server("web", 12, 10);     // max_sites wins: not full at 10
  sites(unlimited, 10);
  sites(byAccounts, 5);
  sites(byAccounts, 5, false);  // inactive sites count too
  sites(bySites, 10);
  EXPECT_EQ(ranked("web"), (std::vector<std::uint64_t>{unlimited, bySites}));
  PlacementService ps(db());
  auto list = ps.SuggestServers("web").value();
  EXPECT_EQ(list.at(1).MaxAccounts, 12);
  EXPECT_EQ(list.at(1).AccountCount, 10);
}

TEST_F(ServerPlacement, ScoreRolesOrderAndDisk) {
  auto loaded = server("web");
  auto idle = server("standalone");  // offered for every role
  auto mail = server("mail");
  auto tie = server("web,dns");
  server("web", 0, 0, false);  // inactive
  metrics(loaded, 50, 40, 30, 5);
  sites(idle, 2);
  sites(tie, 2);
  PlacementService ps(db());
  auto list = ps.SuggestServers("web").value();
  ASSERT_EQ(list.size(), 3u);
  // Equal scores keep the id order; a server without metrics scores 0.4 per site.
  EXPECT_EQ(list[0].ServerID, idle);
  EXPECT_EQ(list[1].ServerID, tie);
  EXPECT_DOUBLE_EQ(list[0].Score, 0.8);
  EXPECT_EQ(list[2].ServerID, loaded);
  EXPECT_DOUBLE_EQ(list[2].Score, 0.3 * 50 + 0.2 * 40 + 0.1 * 30);
  EXPECT_EQ(ranked("mail"), (std::vector<std::uint64_t>{mail, idle}));
  // A known free disk below the minimum excludes; an unknown one (0) never does.
  EXPECT_EQ(ranked("web", 10), (std::vector<std::uint64_t>{idle, tie}));
  auto obj = toJSON(list[2]);
  EXPECT_EQ(obj.at("memory_usage_pct").as_double(), 40);
  EXPECT_EQ(obj.at("server_name").as_string(), "srv-1");
}

// A role is a whole element of the comma list, blanks trimmed: "mail" is neither
// "mail_gateway" nor "mail_storage", "web" not "webmail", and "_" is no pattern.
TEST_F(ServerPlacement, RolesAreWholeElements) {
  auto all = server("mail_gateway,standalone");
  server("mail_gateways");
  auto gateway = server(" mail_gateway ");
  server("mail_storage");
  auto mail = server(" backup , mail ");
  server("webmail");
  const std::pair<std::string, std::vector<std::uint64_t>> cases[] = {
      {"mail", {all, mail}},
      {"web", {all}},
      {"mail_", {all}},
      {"mail_gateway", {all, gateway}},
      {"backup", {all, mail}},
  };
  for (const auto& [role, want] : cases) EXPECT_EQ(ranked(role), want) << role;
  // The provisioning's gateway: a server with that role and without "standalone".
  auto gw = handlers::findMailGateway(db());
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->ID, gateway);
}

TEST_F(ServerPlacement, SelectFallsBackToTheLowestActiveServer) {
  PlacementService ps(db());
  auto none = ps.SelectWebServer();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "no active servers available");
  server("web", 0, 0, false);
  auto mailOnly = server("mail", 1);
  auto fullWeb = server("web", 1);
  sites(fullWeb, 1);
  sites(mailOnly, 1);
  auto got = ps.SelectWebServer();
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->ID, mailOnly);  // full and without the role, but the lowest active id
  auto freeWeb = server("web");
  EXPECT_EQ(ps.SelectWebServer().value().ID, freeWeb);
}

}  // namespace
}  // namespace hd::services
