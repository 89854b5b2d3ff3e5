// The periodic-task scheduler on a manual clock: first run after the delay, fixed phase,
// one follow-up for ticks missed during a long run, exceptions contained, prompt stop.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/log.hpp"
#include "core/scheduler.hpp"

namespace hd {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait for another thread

// Run start times as the task saw them on the clock, and a gate a run can be held at.
class RunLog {
 public:
  explicit RunLog(const ManualClock& clock) : clock_(clock) {}

  std::function<void(const CancelToken&)> task(std::function<void(int)> body = {}) {
    return [this, body](const CancelToken&) {
      int n;
      {
        std::lock_guard lk(mu_);
        starts_.push_back(clock_.now());
        n = static_cast<int>(starts_.size());
        cv_.notify_all();
      }
      if (body) body(n);
    };
  }
  bool awaitRuns(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return starts_.size() >= n; });
  }
  std::vector<TimePoint> starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  const ManualClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> starts_;
};

// Runs `fn`; one that does not finish within kWait ends the test process instead of
// hanging it.
void finishes(std::function<void()> fn) {
  auto f = std::async(std::launch::async, std::move(fn));
  if (f.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "did not finish";
    std::abort();
  }
}

TEST(Scheduler, FirstRunAfterTheDelayThenTicksAtAFixedPhase) {
  TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000));
  ManualClock clock(t0);
  RunLog runs(clock);
  Scheduler s(&clock);
  ASSERT_TRUE(s.add({"test", 30s, 5min, runs.task()}));

  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.sleepers(), std::vector<TimePoint>{t0 + 30s});
  clock.advance(29s);
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_TRUE(runs.starts().empty());

  clock.advance(1s);
  ASSERT_TRUE(runs.awaitRuns(1));
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.sleepers(), std::vector<TimePoint>{t0 + 30s + 5min});

  clock.advance(5min + 7s);  // a late wake-up does not shift the phase
  ASSERT_TRUE(runs.awaitRuns(2));
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(clock.sleepers(), std::vector<TimePoint>{t0 + 30s + 10min});
  EXPECT_EQ(runs.starts(), (std::vector<TimePoint>{t0 + 30s, t0 + 30s + 5min + 7s}));
}

TEST(Scheduler, TicksDuringALongRunGiveOneFollowUpAndKeepThePhase) {
  TimePoint t0 = TimePoint(std::chrono::seconds(1'700'000'000));
  ManualClock clock(t0);
  RunLog runs(clock);
  std::promise<void> release;
  auto gate = release.get_future().share();
  Scheduler s(&clock);
  ASSERT_TRUE(s.add({"slow", 0s, 1h, runs.task([gate](int n) {
                       if (n == 1) gate.wait();
                     })}));

  ASSERT_TRUE(runs.awaitRuns(1));
  clock.advance(2h + 30min);  // three ticks fall due while the first run lasts
  release.set_value();

  ASSERT_TRUE(runs.awaitRuns(2));
  ASSERT_TRUE(clock.awaitSleepers(1));
  EXPECT_EQ(runs.starts(), (std::vector<TimePoint>{t0, t0 + 2h + 30min}));
  EXPECT_EQ(clock.sleepers(), std::vector<TimePoint>{t0 + 3h});
}

TEST(Scheduler, AThrowingRunIsLoggedAndTheLoopGoesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::setSink([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  ManualClock clock;
  RunLog runs(clock);
  {
    Scheduler s(&clock);
    s.add({"flaky", 0s, 1min, runs.task([](int n) {
             if (n == 1) throw std::runtime_error("boom");
             if (n == 2) throw 7;
           })});
    for (std::size_t n = 1; n <= 3; ++n) {
      ASSERT_TRUE(runs.awaitRuns(n));
      ASSERT_TRUE(clock.awaitSleepers(1));
      clock.advance(1min);
    }
    ASSERT_TRUE(runs.awaitRuns(4));
  }
  log::setSink(nullptr);
  std::lock_guard lk(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"ERROR","msg":"background task failed","task":"flaky","error":"boom")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("task":"flaky","error":"unknown exception")"), std::string::npos) << lines[1];
}

TEST(Scheduler, StopEndsSleepsAndRunsAtOnce) {
  // Asleep on a clock that never moves (manual) and on the real clock for an hour.
  ManualClock manual;
  Scheduler onManual(&manual);
  onManual.add({"asleep", 1h, 1h, [](const CancelToken&) {}});
  Scheduler onSystem;
  onSystem.add({"asleep", 1h, 1h, [](const CancelToken&) {}});
  ASSERT_TRUE(manual.awaitSleepers(1));
  finishes([&] { onManual.stop(); });
  finishes([&] { onSystem.stop(); });

  // A run waiting on its token ends when stop() fires it.
  std::promise<void> started;
  Scheduler busy;
  busy.add({"busy", 0s, 1h, [&](const CancelToken& c) {
              started.set_value();
              c.sleepFor(1h);
            }});
  started.get_future().wait();
  finishes([&] { busy.stop(); });
  EXPECT_FALSE(busy.add({"late", 0s, 1h, [](const CancelToken&) {}}));
}

TEST(Scheduler, StopForLeavesARunThatIgnoresItsToken) {
  std::promise<void> started;
  std::promise<void> release;
  auto gate = release.get_future().share();
  Scheduler s;
  s.add({"stuck", 0s, 1h, [&, gate](const CancelToken&) {
           started.set_value();
           gate.wait();
         }});
  started.get_future().wait();
  EXPECT_FALSE(s.stopFor(10ms));
  release.set_value();  // the left thread ends on its own; the destructor does not wait for it
}

}  // namespace
}  // namespace hd
