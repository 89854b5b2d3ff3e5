// Deliveries apart: a destination that hangs holds its own lane only, and one owner whose
// endpoints name many hanging destinations (here: many ports of one host) holds a few of the
// pool's threads, never the ones other owners' deliveries and the panel's mail need.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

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

}  // namespace
}  // namespace hd::services
