// The metrics loop (one server_metrics row per active server) and the disk-usage loop
// (whole MiB, then the package's overuse policy), run by hand against fake agents.
#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "integration/services/workers_fixture.hpp"
#include "services/metrics_worker.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using services::collectAllMetrics;
using services::collectDiskUsage;

constexpr std::string_view kMetricsPath = "/api/v1/system/metrics";

// The used size is derived, so a case states just total and free: 100'000'000'000 total with
// 60'000'000'000 free reports 40'000'000'000 used. The percentage is passed on its own and is not
// compared with the sizes here.
json::object metricsDisk(std::string_view mount, std::int64_t total, std::int64_t free, double pct) {
  return {{"device", "/dev/x"}, {"mount_point", mount}, {"total_bytes", total},
          {"used_bytes", total - free}, {"free_bytes", free}, {"usage_pct", pct}};
}

// CPU and disks vary by case; the fixed memory 40.5 and load1 1.25 are the figures the first test
// expects back in the row. The collection time lies in 2001, far from the 2025 test clock, so a
// row that took the agent's time would fail the CollectedAt check.
json::object metricsAnswer(double cpu, json::array disks) {
  return {{"collected_at", "2001-01-01T00:00:00Z"},
          {"cpu", {{"usage_pct", cpu}, {"cores", 8}}},
          {"memory", {{"total_bytes", 100}, {"used_bytes", 40}, {"free_bytes", 60}, {"usage_pct", 40.5}}},
          {"disk", std::move(disks)},
          {"load", {{"load1", 1.25}, {"load5", 2.0}, {"load15", 3.0}}},
          {"uptime_seconds", 99}};
}

// Also asserts that the server has exactly one row, which is how the tests notice a run that
// inserts instead of updating. It uses EXPECT because gtest's ASSERT macros need a void function;
// on failure the caller gets a default row and its own checks fail, with no access to an empty
// list.
models::ServerMetrics metricsRow(db::DB& d, std::uint64_t serverID) {
  auto rows = d.list<models::ServerMetrics>(db::where("server_id = $1", serverID));
  EXPECT_TRUE(rows);
  EXPECT_EQ(rows ? rows->size() : 0u, 1u) << "server " << serverID;
  return rows && !rows->empty() ? rows->front() : models::ServerMetrics{};
}

class MetricsWorker : public WorkerTest {};

TEST_F(MetricsWorker, ChoosesTheDiskAndWritesDecimalGigabytes) {
  auto srv = addServer(0, "alpha");
  ClockScope at(*parseRFC3339("2025-03-14T10:00:00Z"));
  struct Case {
    std::string name;
    json::array disks;
    double pct, totalGB, freeGB;
  } cases[] = {
      {"a larger disk after the root one wins",
       {metricsDisk("/", 100'000'000'000, 60'000'000'000, 40), metricsDisk("/data", 500'000'000'000, 100'000'000'000, 80)},
       80, 500, 100},
      {"the root disk after a larger one wins",
       {metricsDisk("/data", 500'000'000'000, 100'000'000'000, 80), metricsDisk("/", 100'000'000'000, 60'000'000'000, 40)},
       40, 100, 60},
      {"gigabytes of 10^9 bytes", {metricsDisk("/", 250'000'000'000, 125'000'000'000, 50)}, 50, 250, 125},
      {"no disks", {}, 0, 0, 0},
  };
  // The four cases share one server and so one row. Each pass has to overwrite what the case
  // before it left, or metricsRow finds a second row.
  for (auto& c : cases) {
    // A new time per pass makes the CollectedAt check prove that this run wrote the row.
    at.clock->advance(std::chrono::minutes(5));
    agent().script("GET", std::string(kMetricsPath), agentData(metricsAnswer(12.5, c.disks)));
    collectAllMetrics(db(), *resolver, CancelToken::none());
    auto row = metricsRow(db(), srv.ID);
    EXPECT_DOUBLE_EQ(row.DiskUsagePct, c.pct) << c.name;
    // The size is divided by 10^9: 500'000'000'000 bytes give 500, where dividing by 2^30 would
    // give about 465.66. In the last case the zeros must replace the 250 and 125 of the case
    // before, so an empty disk list still writes the disk columns.
    EXPECT_DOUBLE_EQ(row.DiskTotalGB, c.totalGB) << c.name;
    EXPECT_DOUBLE_EQ(row.DiskFreeGB, c.freeGB) << c.name;
    EXPECT_DOUBLE_EQ(row.CPUUsagePct, 12.5);
    EXPECT_DOUBLE_EQ(row.MemoryUsagePct, 40.5);
    EXPECT_DOUBLE_EQ(row.Load1, 1.25);
    EXPECT_EQ(row.CollectedAt, at.clock->now()) << "the panel's clock, not the agent's";
  }
}

TEST_F(MetricsWorker, OneRowPerActiveServerInPlaceAndAnUnreachableAgentLeavesItsRow) {
  auto alpha = addServer(0, "alpha");
  auto beta = addServer(1, "beta");
  // Shares agent 0 with alpha but is inactive, so its missing row below comes from its state and
  // not from an agent that cannot answer.
  auto off = addServer(0, "off", false);
  auto pkg = addPackage();
  auto cust = addCustomer();
  // Three subscriptions, one per status, give alpha an account count of 3. The two added next, on
  // the inactive server and on no server, must not show up in the count of alpha or beta.
  for (auto status : {"active", "suspended", "expired"}) addSubscription(cust, pkg, alpha.ID, status);
  addSubscription(cust, pkg, off.ID);
  addSubscription(cust, pkg, std::nullopt);
  ClockScope at(*parseRFC3339("2025-03-14T10:00:00Z"));

  // Nothing is scripted for this run, so both agents give their standing answer. Beta's 12.5
  // percent CPU from here is what the second run must leave in place.
  collectAllMetrics(db(), *resolver, CancelToken::none());
  auto a1 = metricsRow(db(), alpha.ID);
  EXPECT_EQ(a1.AccountCount, 3) << "every status counts";
  EXPECT_EQ(metricsRow(db(), beta.ID).AccountCount, 0);
  EXPECT_EQ(*db().count<models::ServerMetrics>(db::where("server_id = $1", off.ID)), 0) << "inactive: not visited";

  // Five minutes on, the row times tell the servers apart: alpha moves to 10:05, and beta, whose
  // agent fails, stays at 10:00.
  auto t2 = at.clock->now() + std::chrono::minutes(5);
  at.clock->set(t2);
  agent(0).script("GET", std::string(kMetricsPath), agentData(metricsAnswer(77, {})));
  agent(1).script("GET", std::string(kMetricsPath), fake::Reply::error(500, "collector down"));
  collectAllMetrics(db(), *resolver, CancelToken::none());

  auto a2 = metricsRow(db(), alpha.ID);
  // The same ID rules out a delete followed by an insert, which the one-row check in metricsRow
  // would let through.
  EXPECT_EQ(a2.ID, a1.ID) << "updated in place";
  EXPECT_DOUBLE_EQ(a2.CPUUsagePct, 77);
  EXPECT_EQ(a2.CollectedAt, t2);
  auto b = metricsRow(db(), beta.ID);
  EXPECT_DOUBLE_EQ(b.CPUUsagePct, 12.5) << "the fake agent's standing figures of the first run";
  EXPECT_LT(b.CollectedAt, t2) << "the failed server's row keeps its time";
  auto warn = logs("metrics worker: failed to get metrics");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].at("level"), "WARN");
  EXPECT_EQ(warn[0].at("server"), "beta");
  EXPECT_TRUE(std::string(warn[0].at("error").as_string()).starts_with("agent: ")) << warn[0];
}

class DiskUsageWorker : public WorkerTest {};

// All cases are set up first and handled by a single collection, so the failing agent call of the
// last one must not spoil the others. subs[i] belongs to cases[i], which the checks after the run
// rely on.
TEST_F(DiskUsageWorker, WholeMebibytesThenTheOverusePolicy) {
  auto srv = addServer(0, "alpha");
  auto cust = addCustomer();
  // Bytes are cut down to whole MiB: 1'572'864 is 1.5 MiB and gives 1, and 1'048'575 is one byte
  // short of a MiB and gives 0. With a quota of 1, the result 1 is not yet overuse, so the first
  // case stays active even under the block policy.
  constexpr std::int64_t MiB = 1 << 20;
  struct Case {
    std::string policy;
    std::optional<std::int64_t> bytes;  // nullopt: the agent call fails
    std::int64_t wantMB;
    std::string wantStatus;
    std::string wantLine;  // "" for none about this subscription
  } cases[] = {
      {"block", 1'572'864, 1, "active", ""},
      {"block", 1'048'575, 0, "active", ""},
      {"block", 3 * MiB, 3, "suspended", "subscription suspended due to disk overuse"},
      {"notify", 3 * MiB, 3, "active", "subscription disk quota exceeded (notify policy)"},
      {"allow", 3 * MiB, 3, "active", ""},
      {"block", std::nullopt, 42, "active", "disk usage worker: failed to get disk usage"},
  };
  std::vector<models::Subscription> subs;
  for (auto& c : cases) {
    // Quota 1 MiB and no alert threshold, so only the overuse decision logs.
    auto pkg = addPackage([&](models::Package& p) {
      p.DiskQuotaMB = 1;
      p.DiskAlertPct = 100;
      p.OverusePolicy = c.policy;
    });
    auto s = addSubscription(cust, pkg, srv.ID);
    // 42 is a value no successful case produces. It has to survive where the agent call fails, and
    // be replaced everywhere else.
    ASSERT_TRUE(db().updateFields<models::Subscription>(s.ID, {{"disk_usage_mb", 42}}));
    std::string path = "/api/v1/sites/" + s.LinuxUsername + "/disk-usage";
    agent().script("GET", path, c.bytes ? agentData(json::object{{"bytes", *c.bytes}}) : fake::Reply::error(502, "du failed"));
    subs.push_back(s);
  }
  // Without a server there is no agent to ask, yet this subscription is still loaded and counted.
  // The suspended one after it is left out of the count.
  auto noServer = addSubscription(cust, addPackage(), std::nullopt);
  addSubscription(cust, addPackage(), srv.ID, "suspended");

  collectDiskUsage(db(), *resolver, CancelToken::none());

  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto& c = cases[i];
    auto row = db().find<models::Subscription>(subs[i].ID);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->DiskUsageMB, c.wantMB) << i;
    EXPECT_EQ(row->Status, c.wantStatus) << i;
    // Each case is checked against all three messages, so a line of the wrong kind fails as well
    // as a missing one.
    for (auto msg : {"subscription suspended due to disk overuse", "subscription disk quota exceeded (notify policy)",
                     "disk usage worker: failed to get disk usage"}) {
      std::size_t n = 0;
      // The log holds the lines of all cases together, hence the filter by subscription; each
      // comparison adds 0 or 1 to n.
      for (auto& l : logs(msg)) n += l.at("subscription_id").to_number<std::uint64_t>() == subs[i].ID;
      EXPECT_EQ(n, msg == c.wantLine ? 1u : 0u) << i << ": " << msg;
    }
  }
  EXPECT_TRUE(agent().requests("GET", "/api/v1/sites/" + noServer.LinuxUsername + "/disk-usage").empty());
  auto done = logs("disk usage collection completed");
  ASSERT_EQ(done.size(), 1u);
  // Six cases plus the one without a server make 7. The subscription whose agent call failed is
  // part of that number.
  EXPECT_EQ(done[0].at("subscriptions").to_number<std::size_t>(), subs.size() + 1) << "the one without a server counts, suspended ones are not loaded";
}

}  // namespace
}  // namespace hd::test::workers
