// Deliveries apart: a destination that hangs holds its own lane only, and one owner whose
// endpoints name many hanging destinations (here: many ports of one host) holds a few of the
// pool's threads, never the ones other owners' deliveries and the panel's mail need; many
// such owners together hold the roof of all owners' deliveries, never the pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "services/delivery_lanes.hpp"
#include "support/eventually.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;

TEST(DeliveryLanes, AnOwnerOfManyHangingDestinationsHoldsAFewThreads) {
  WorkerPool pool(8);
  DeliveryLanes lanes(pool, {.perDestination = 2, .perOwner = 4, .queued = 100});
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto hanging = std::make_shared<std::atomic<int>>(0);
  auto hang = [release, hanging] {
    ++*hanging;
    test::eventually([&] { return release->load(); }, 120s);
  };
  const std::string tenant = "webhook owner 7";
  for (int round = 0; round < 2; ++round)
    for (int port = 8000; port < 8008; ++port)
      ASSERT_TRUE(lanes.submit(fmt::format("webhook hooks.tenant.example:{}", port), hang, tenant));
  ASSERT_TRUE(test::eventually([&] { return hanging->load() == 4; }));

  struct Case {
    const char* what;
    std::string destination;
    std::string owner;
    bool runsMeanwhile;
  } cases[] = {
      {"another owner's destination", "webhook hooks.example", "webhook owner 8", true},
      {"another owner on a hanging destination", "webhook hooks.tenant.example:8000", "webhook owner 8", true},
      {"the panel's mail", "mail", "", true},
      // control: the tenant's own next destination waits for one of its places
      {"the tenant's next destination", "webhook hooks.tenant.example:9000", tenant, false},
  };
  std::vector<std::shared_ptr<std::atomic<bool>>> ran;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = std::make_shared<std::atomic<bool>>(false);
    ran.push_back(done);
    ASSERT_TRUE(lanes.submit(c.destination, [done] { *done = true; }, c.owner));
    if (c.runsMeanwhile) EXPECT_TRUE(test::eventually([&] { return done->load(); })) << "waited for the tenant's lanes";
  }
  EXPECT_EQ(hanging->load(), 4) << "the tenant holds more than its bound of threads";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (!cases[i].runsMeanwhile) EXPECT_FALSE(ran[i]->load()) << cases[i].what;

  *release = true;
  pool.waitIdle();
  EXPECT_EQ(hanging->load(), 16) << "every held delivery ran in the end";
  for (const auto& done : ran) EXPECT_TRUE(done->load());
}

// Deliveries that hang until the test lets each go.
struct HeldDeliveries {
  std::vector<std::shared_ptr<std::atomic<bool>>> gates;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::function<void()> next() {
    auto gate = gates.emplace_back(std::make_shared<std::atomic<bool>>(false));
    return [gate, running = running] {
      ++*running;
      test::eventually([&] { return gate->load(); }, 120s);
      --*running;
    };
  }
  void releaseAll() {
    for (auto& g : gates) *g = true;
  }
};

// Three owners with hanging destinations fill the roof of all owners (four places of a pool
// of sixteen) and no more; mail and other background work run meanwhile. Once a hanging
// delivery ends, its place goes to an owner that has none under way, not back to the slow
// ones still waiting (every owner with a delivery under way counts as slow here).
TEST(DeliveryLanes, AllOwnersTogetherHoldTheirRoofOnly) {
  WorkerPool pool(16);
  DeliveryLanes lanes(pool, {.perDestination = 2, .perOwner = 3, .allOwners = 4, .slowAfter = 0ms, .queued = 3});
  HeldDeliveries held;
  const std::pair<int, const char*> hanging[] = {{0, "a"}, {0, "b"}, {1, "a"}, {2, "a"},  // these four run
                                                 {0, "c"}, {1, "b"}, {2, "b"}};
  for (const auto& [owner, host] : hanging)
    ASSERT_TRUE(lanes.submit(fmt::format("webhook {}.hang.example", host), held.next(),
                             fmt::format("webhook owner {}", owner)));
  ASSERT_TRUE(test::eventually([&] { return held.running->load() == 4; }));

  struct Case {
    const char* what;
    std::string destination;
    std::string owner;  // empty: a plain background task, not a delivery
    bool delivery;
    bool runsMeanwhile;
  } cases[] = {
      {"the panel's mail", "mail", "", true, true},
      {"other background work (a DKIM step)", "", "", false, true},
      // control: every owner's delivery waits while the roof is full
      {"a quiet owner's webhook", "webhook quiet.example", "webhook owner 99", true, false},
  };
  std::vector<std::shared_ptr<std::atomic<bool>>> ran;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = std::make_shared<std::atomic<bool>>(false);
    ran.push_back(done);
    auto task = [done] { *done = true; };
    ASSERT_TRUE(c.delivery ? lanes.submit(c.destination, task, c.owner) : pool.submit(task));
    if (c.runsMeanwhile) {
      EXPECT_TRUE(test::eventually([&] { return done->load(); })) << "waited for the owners' roof";
    }
  }
  EXPECT_EQ(held.running->load(), 4) << "the owners hold more than their roof";
  EXPECT_EQ(lanes.ownersRunning(), 4u);
  EXPECT_FALSE(ran[2]->load()) << "a delivery ran past the roof";

  *held.gates[0] = true;  // one of owner 0's two ends
  EXPECT_TRUE(test::eventually([&] { return ran[2]->load(); })) << "the freed place went back to a slow owner";
  EXPECT_EQ(held.running->load(), 3);

  held.releaseAll();
  pool.waitIdle();
  EXPECT_EQ(lanes.ownersRunning(), 0u);
}

// A lane's own bounds inside the roof: at most `perDestination` of one destination run at
// once, and a lane past `queued` waiting deliveries drops the next one.
TEST(DeliveryLanes, ALaneKeepsItsDestinationAndQueueBounds) {
  WorkerPool pool(16);
  DeliveryLanes lanes(pool, {.perDestination = 2, .perOwner = 4, .allOwners = 8, .queued = 3});
  HeldDeliveries held;
  struct Case {
    const char* what;
    std::string owner;
    int submitted;
    int accepted;
    int runningAtOnce;
  } cases[] = {
      {"an owner's destination", "webhook owner 1", 6, 5, 2},
      {"the panel's mail", "", 6, 5, 2},
      // control: what fits its bounds all runs
      {"a second owner's destination", "webhook owner 2", 2, 2, 2},
  };
  int expectRunning = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int accepted = 0;
    for (int i = 0; i < c.submitted; ++i) accepted += lanes.submit("webhook slow.example", held.next(), c.owner) ? 1 : 0;
    EXPECT_EQ(accepted, c.accepted);
    expectRunning += c.runningAtOnce;
    ASSERT_TRUE(test::eventually([&] { return held.running->load() == expectRunning; }));
  }
  EXPECT_EQ(held.running->load(), expectRunning) << "a lane ran past its destination's bound";
  held.releaseAll();
  pool.waitIdle();
  EXPECT_EQ(held.running->load(), 0);
}

}  // namespace
}  // namespace hd::services
