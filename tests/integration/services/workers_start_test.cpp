// The workers as the wiring starts them, on a scheduler driven by a manual clock: traffic
// at once, metrics after 30 s, disk usage after 60 s; and a stop that ends an agent call.
#include <gtest/gtest.h>

#include <future>

#include "core/rfc3339.hpp"
#include "core/scheduler.hpp"
#include "integration/services/workers_fixture.hpp"
#include "services/metrics_worker.hpp"
#include "services/traffic_worker.hpp"
#include "support/eventually.hpp"

namespace hd::test::workers {
namespace {

using namespace std::chrono_literals;

class WorkerStart : public WorkerTest {};

TEST_F(WorkerStart, TrafficAtOnceMetricsAfter30sDiskUsageAfter60s) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(addCustomer(), addPackage(), srv.ID);
  addSite(sub.ID, srv.ID);
  TimePoint t0 = *parseRFC3339("2025-03-14T10:00:00Z");
  ClockScope at(t0);
  auto& clock = *at.clock;
  {
    // Declared in an inner block so that the scheduler is gone before the clock its tasks sleep
    // on.
    Scheduler workers(&clock);
    services::StartTrafficWorker(workers, db(), resolver);
    services::StartMetricsWorker(workers, db(), resolver);

    ASSERT_TRUE(awaitLogs("traffic data collected", 1));
    EXPECT_EQ(*db().count<models::TrafficRecord>(db::where("subscription_id = $1", sub.ID)), 1);
    // Once all three tasks sleep, none is in the middle of a run, so the list of wake times and
    // the row counts below are stable.
    ASSERT_TRUE(clock.awaitSleepers(3));
    // In order of time: metrics first at 30 s, disk usage at 60 s, and the traffic worker, which
    // has already run, again after an hour.
    EXPECT_EQ(clock.sleepers(), (std::vector<TimePoint>{t0 + 30s, t0 + 60s, t0 + 1h}));
    EXPECT_EQ(*db().count<models::ServerMetrics>(), 0);

    clock.advance(30s);
    ASSERT_TRUE(clock.awaitSleepers(3));  // asleep again: the metrics run is over
    // The next metrics run is due 5 minutes after this one, at 5 min 30 s; the other two wake
    // times have not moved.
    EXPECT_EQ(clock.sleepers(), (std::vector<TimePoint>{t0 + 60s, t0 + 30s + 5min, t0 + 1h}));
    EXPECT_EQ(*db().count<models::ServerMetrics>(db::where("server_id = $1", srv.ID)), 1);
    EXPECT_TRUE(logs("disk usage collection completed").empty());

    // Now 60 s after the start in all, which wakes disk usage alone.
    clock.advance(30s);
    ASSERT_TRUE(awaitLogs("disk usage collection completed", 1));
    ASSERT_TRUE(clock.awaitSleepers(3));
    EXPECT_EQ(clock.sleepers(), (std::vector<TimePoint>{t0 + 30s + 5min, t0 + 60s + 15min, t0 + 1h}));
    EXPECT_GT(db().find<models::Subscription>(sub.ID)->DiskUsageMB, 0);
  }  // the scheduler stops and joins while its tasks sleep

  for (auto [msg, interval] : {std::pair{"metrics worker started", "5m"}, {"disk usage worker started", "15m"}}) {
    auto l = logs(msg);
    ASSERT_EQ(l.size(), 1u) << msg;
    EXPECT_EQ(l[0].at("interval").as_string(), interval);
  }
  EXPECT_EQ(logs("traffic worker started").size(), 1u);
}

TEST_F(WorkerStart, WithoutAResolverTheTrafficWorkerDoesNotStart) {
  // Never advanced, so a worker that had started would show up as a sleeper or in the log.
  ManualClock clock;
  Scheduler workers(&clock);
  services::StartTrafficWorker(workers, db(), nullptr);
  auto l = logs("traffic worker: no agent resolver configured, skipping");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].at("level"), "WARN");
  EXPECT_TRUE(logs("traffic worker started").empty());
  // The short limit is spent in full when the test passes, as no sleeper is expected.
  EXPECT_FALSE(clock.awaitSleepers(1, 50ms));
}

TEST_F(WorkerStart, StopEndsAnAgentCallInProgress) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(addCustomer(), addPackage(), srv.ID);
  auto site = addSite(sub.ID, srv.ID);
  // The answer is held back for 60 s, far longer than the 10 s allowed for stop() below.
  agent().script("GET", "/api/v1/traffic/" + site.LinuxUsername, agentData({{"outbound_bytes", 1}}).after(60s));

  Scheduler workers;  // the real clock
  services::StartTrafficWorker(workers, db(), resolver);
  // Stopping before the request has reached the agent would not test a call in progress.
  ASSERT_TRUE(eventually([&] { return !agent().requests().empty(); }));

  // Runs on its own thread so that the time stop() takes can be bounded. Being ready within 10 s
  // means the call was broken off, as its answer is due only after 60 s.
  auto stopped = std::async(std::launch::async, [&] { workers.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "stop() waited for the agent's answer";
  EXPECT_EQ(*db().count<models::TrafficRecord>(), 0) << "a stopped run writes nothing";
  // A call ended by the stop is not reported as a failure of the agent.
  EXPECT_TRUE(logs("traffic worker: agent GetTraffic failed").empty());
}

}  // namespace
}  // namespace hd::test::workers
