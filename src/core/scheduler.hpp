// Periodic background tasks, each on a thread of its own that the scheduler owns.
//
//   Scheduler workers;                               // or Scheduler(&manualClock) in tests
//   workers.add({.name = "metrics worker", .delay = 30s, .period = 5min,
//                .run = [=](const CancelToken& cancel) { collectAllMetrics(..., cancel); }});
//   ...
//   workers.stop();                                  // cancels and joins
//
// A task runs once `delay` after add(), then at every tick of a fixed phase (delay + k *
// period, or counted from the end of the first run with phaseFromFirstRunEnd). Runs of one task never overlap: ticks that fall due during a run give one run
// right after it and are otherwise dropped, and the phase stays. Each run gets a token of
// its own, a child of the scheduler's: stop() fires it, so sleeps and agent calls made
// under it end at once. An exception escaping a run is logged ("background task failed"
// with "task" and "error") and the task goes on with its next tick.
//
// Time comes from the given clock (the process clock by default); with a ManualClock the
// tasks sleep until a test moves it.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/cancel.hpp"
#include "core/clock.hpp"

namespace hd {

struct PeriodicTask {
  std::string name;                    // names the task in its log lines
  std::chrono::nanoseconds delay{0};   // before the first run
  std::chrono::nanoseconds period{0};  // between ticks; must be above 0
  std::function<void(const CancelToken&)> run;
  // The phase starts when the first run ends (delay, run, then ticks at its end + k * period)
  // instead of at the delay.
  bool phaseFromFirstRunEnd = false;
};

class Scheduler {
 public:
  // `clock` (when given) must outlive the scheduler and its threads.
  explicit Scheduler(const Clock* clock = nullptr);
  ~Scheduler();  // stop()
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the task's thread. Returns false (and starts nothing) once stop() began or for
  // a period that is not above 0.
  bool add(PeriodicTask task);

  // Cancels every sleep and run and joins the threads.
  void stop();
  // Fires when stop() begins: for detached work that should end with the workers.
  CancelToken stopToken() const;
  // As stop(), but waits at most `timeout`: threads still inside a run then are left to end
  // on their own (they keep what they use alive). False when some were left.
  bool stopFor(std::chrono::milliseconds timeout);

  struct Shared;

 private:
  std::shared_ptr<Shared> sh_;
};

}  // namespace hd
