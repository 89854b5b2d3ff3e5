// Deliveries apart: a destination that hangs holds its own lane only, and one owner whose
// endpoints name many hanging destinations (here: many ports of one host) holds a few of the
// pool's threads, never the ones other owners' deliveries and the panel's mail need; many
// such owners together hold the roof of all owners' deliveries, never the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.hpp"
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
  // A failed assertion lets the held deliveries go before the pool joins them.
  struct Released {
    std::shared_ptr<std::atomic<bool>> release;
    ~Released() { *release = true; }
  } released{release};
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
    if (c.runsMeanwhile) {
      EXPECT_TRUE(test::eventually([&] { return done->load(); })) << "waited for the tenant's lanes";
    }
  }
  EXPECT_EQ(hanging->load(), 4) << "the tenant holds more than its bound of threads";
  for (std::size_t i = 0; i < std::size(cases); ++i)
    if (!cases[i].runsMeanwhile) {
      EXPECT_FALSE(ran[i]->load()) << cases[i].what;
    }

  *release = true;
  pool.waitIdle();
  EXPECT_EQ(hanging->load(), 16) << "every held delivery ran in the end";
  for (const auto& done : ran) EXPECT_TRUE(done->load());
}

// Deliveries that hang until the test lets each go.
struct HeldDeliveries {
  std::vector<std::shared_ptr<std::atomic<bool>>> gates;
  std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::function<void()> next() {
    auto gate = gates.emplace_back(std::make_shared<std::atomic<bool>>(false));
    return [gate, running = running, started = started] {
      ++*running;
      ++*started;
      test::eventually([&] { return gate->load(); }, 120s);
      --*running;
    };
  }
  void releaseAll() {
    for (auto& g : gates) *g = true;
  }
  // A row that fails lets its held deliveries go at once: the pool joins them, not their hangs.
  ~HeldDeliveries() { releaseAll(); }
};

// Owners whose every delivery hangs (each at its own destinations), and a probe of what
// starts beside them. The owners counted as proven fast had one delivery end at once first.
struct HangingOwners {
  WorkerPool pool{32};
  DeliveryLanes lanes;
  HeldDeliveries held;
  explicit HangingOwners(DeliveryLaneLimits limits) : lanes(pool, limits) {}
  void prove(const std::string& owner) {
    ASSERT_TRUE(lanes.submit("webhook proof.example", [] {}, owner));
    pool.waitIdle();
  }
  void hang(const std::string& owner, int deliveries) {
    for (int d = 0; d < deliveries; ++d)
      ASSERT_TRUE(lanes.submit(fmt::format("webhook {}.hang.example", d), held.next(), owner));
  }
  ~HangingOwners() {
    held.releaseAll();
    pool.waitIdle();
  }
};

// The roof of all owners (eight places here) keeps half for owners proven fast: sixteen new
// owners whose endpoints hang from the start hold the other half only, from the moment their
// deliveries start, so a proven owner's webhook starts at once; mail and other background
// work run beside them. A new owner's first delivery starts while the unproven half has
// room. Owners proven fast that all hang at once fill the roof, never past it.
TEST(DeliveryLanes, OwnersNotProvenFastHoldHalfTheRoof) {
  enum Probe { kProven, kNew, kMail, kTask };
  struct Case {
    const char* what;
    int newHanging;     // new owners, two hanging deliveries each
    int provenHanging;  // owners proven fast first, two hanging deliveries each
    Probe probe;
    bool startsMeanwhile;
    std::size_t ownersRunning;  // before the probe
  } cases[] = {
      {"a proven owner's webhook beside sixteen new hanging owners", 16, 0, kProven, true, 4},
      {"the panel's mail beside them", 16, 0, kMail, true, 4},
      {"other background work (a DKIM step) beside them", 16, 0, kTask, true, 4},
      {"a new owner's first webhook while the unproven half has room", 1, 0, kNew, true, 2},
      {"proven owners hanging at once fill the roof and no more", 16, 2, kProven, false, 8},
      // control: the unproven half is full
      {"a new owner's first webhook beside sixteen new hanging owners", 16, 0, kNew, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HangingOwners f({.perDestination = 2, .perOwner = 2, .allOwners = 8, .slowAfter = 1h, .queued = 10});
    f.prove("webhook owner proven");
    for (int i = 0; i < c.provenHanging; ++i) f.prove(fmt::format("webhook owner proven {}", i));
    for (int i = 0; i < c.newHanging; ++i) f.hang(fmt::format("webhook owner {}", i), 2);
    for (int i = 0; i < c.provenHanging; ++i) f.hang(fmt::format("webhook owner proven {}", i), 2);
    EXPECT_EQ(f.lanes.ownersRunning(), c.ownersRunning);
    EXPECT_EQ(f.lanes.unprovenRunning(), std::min<std::size_t>(c.ownersRunning, 4)) << "past the unproven half";

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto probe = [started, gate] {
      *started = true;
      test::eventually([&] { return gate->load(); }, 120s);
    };
    switch (c.probe) {
      case kProven: ASSERT_TRUE(f.lanes.submit("webhook quiet.example", probe, "webhook owner proven")); break;
      case kNew: ASSERT_TRUE(f.lanes.submit("webhook quiet.example", probe, "webhook owner new")); break;
      case kMail: ASSERT_TRUE(f.lanes.submit("mail", probe)); break;
      case kTask: ASSERT_TRUE(f.pool.submit(probe)); break;
    }
    const bool delivery = c.probe == kProven || c.probe == kNew;
    // A start happens in submit: the count tells at once whether the probe took a place.
    if (delivery) {
      EXPECT_EQ(f.lanes.ownersRunning(), c.ownersRunning + (c.startsMeanwhile ? 1 : 0));
    }
    EXPECT_LE(f.lanes.ownersRunning(), 8u) << "past the roof";
    if (c.startsMeanwhile) {
      EXPECT_TRUE(test::eventually([&] { return started->load(); })) << "waited for the hanging owners";
    }
    *gate = true;
    f.held.releaseAll();
    f.pool.waitIdle();
    EXPECT_TRUE(started->load()) << "never started";
    EXPECT_EQ(f.lanes.ownersRunning(), 0u);
  }
}

// Proven fast is what an owner showed lately: a delivery running past `slowAfter` counts in
// the unproven half at once, a proof older than `provenFor` is forgotten, and of the proofs
// the lanes remember the newest only. Beside a full unproven half the owner's next delivery
// waits; the control, proven a moment ago, starts.
TEST(DeliveryLanes, AProofOfAFastOwnerIsRecentAndBounded) {
  struct Case {
    const char* what;
    std::function<void(HangingOwners&, ManualClock&)> after;  // after the owner's proof, before the others hang
    bool starts;
  } cases[] = {
      {"its delivery runs past slowAfter",
       [](HangingOwners& f, ManualClock& clk) {
         f.hang("webhook owner p", 1);
         clk.advance(2s);
       },
       false},
      {"its proof is older than provenFor", [](HangingOwners&, ManualClock& clk) { clk.advance(1h); }, false},
      {"three newer owners were proven since",
       [](HangingOwners& f, ManualClock& clk) {
         for (int i = 0; i < 3; ++i) {
           clk.advance(1s);
           f.prove(fmt::format("webhook owner q{}", i));
         }
       },
       false},
      // control
      {"proven a moment ago", [](HangingOwners&, ManualClock& clk) { clk.advance(59min); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto clk = std::make_shared<ManualClock>();
    setClock(clk);
    {
      HangingOwners f({.perDestination = 2,
                       .perOwner = 2,
                       .allOwners = 8,
                       .slowAfter = 2s,
                       .provenFor = 1h,
                       .remembered = 3,
                       .queued = 10});
      f.prove("webhook owner p");
      c.after(f, *clk);
      for (int i = 0; i < 2; ++i) f.hang(fmt::format("webhook owner {}", i), 2);  // the unproven half
      const auto before = f.lanes.ownersRunning();
      ASSERT_TRUE(f.lanes.submit("webhook p.example", f.held.next(), "webhook owner p"));
      EXPECT_EQ(f.lanes.ownersRunning(), before + (c.starts ? 1 : 0));
      EXPECT_EQ(f.lanes.unprovenRunning(), 4u) << "a slow owner's deliveries count in the unproven half";
    }
    setClock(nullptr);
  }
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
  // A delivery that ends hands its place to its lane's next one, and only that one: an owner's
  // lane (its first delivery) and the mail's (the seventh).
  for (const std::size_t first : {std::size_t{0}, std::size_t{6}}) {
    SCOPED_TRACE(fmt::format("delivery {} ends", first));
    const int startedBefore = held.started->load();
    *held.gates[first] = true;
    ASSERT_TRUE(test::eventually([&] { return held.started->load() == startedBefore + 1; }));
    ASSERT_TRUE(test::eventually([&] { return held.running->load() == expectRunning; }));
    std::this_thread::sleep_for(100ms);  // room for a start past the bound to show
    EXPECT_EQ(held.started->load(), startedBefore + 1) << "a lane ran past its destination's bound";
    EXPECT_EQ(held.running->load(), expectRunning);
  }
  held.releaseAll();
  pool.waitIdle();
  EXPECT_EQ(held.running->load(), 0);
}

// A delivery that fails, whatever it throws, gives back its lane's and its owner's places, so
// the next delivery of that lane starts and the roof counts nothing for it.
TEST(DeliveryLanes, AFailedDeliveryGivesItsPlacesBack) {
  WorkerPool pool(4);
  DeliveryLanes lanes(pool, {.perDestination = 1, .perOwner = 1, .allOwners = 2, .queued = 10});
  struct Case {
    const char* what;
    std::function<void()> task;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("endpoint gone"); }},
      {"anything else thrown", [] { throw 7; }},
      // control: a delivery that ends normally
      {"no failure", [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto after = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(lanes.submit("webhook hooks.example", c.task, "webhook owner 3"));
    ASSERT_TRUE(lanes.submit("webhook hooks.example", [after] { *after = true; }, "webhook owner 3"));
    pool.waitIdle();
    EXPECT_TRUE(after->load()) << "the lane's next delivery never started";
    EXPECT_EQ(lanes.ownersRunning(), 0u);
    EXPECT_EQ(lanes.unprovenRunning(), 0u);
  }
}

}  // namespace
}  // namespace hd::services
