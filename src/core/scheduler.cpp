/*
 * Runs each task in a loop on its own thread until the shared stop token fires. The scheduler and
 * its threads own the shared state together, so a thread left behind can still use it after the
 * scheduler is gone. Stopping first bars new tasks, then cancels, then waits for each thread to
 * mark itself done.
 */
#include "core/scheduler.hpp"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace hd {

// mu guards stopping, the list and the flags in its entries; ended is signalled when a thread sets
// done.
struct Scheduler::Shared {
  const Clock* clock = nullptr;
  CancelToken stop;
  std::mutex mu;
  std::condition_variable ended;
  bool stopping = false;
  struct Runner {
    std::thread thread;
    bool done = false;
    bool left = false;  // detached by a stopFor() that timed out
  };
  std::list<Runner> runners;  // stable addresses: each thread marks its own entry

  const Clock& clk() const { return clock ? *clock : hd::clock(); }
};

namespace {

// Catches everything, because an exception leaving a thread's function would end the whole
// process.
void runOnce(const PeriodicTask& task, const CancelToken& token) {
  try {
    task.run(token);
  } catch (const std::exception& e) {
    log::error("background task failed", {{"task", task.name}, {"error", e.what()}});
  } catch (...) {
    log::error("background task failed", {{"task", task.name}, {"error", "unknown exception"}});
  }
}

void loop(Scheduler::Shared& sh, const PeriodicTask& task) {
  const Clock& clk = sh.clk();
  const auto period = std::chrono::duration_cast<TimePoint::duration>(task.period);
  TimePoint next = clk.now() + std::chrono::duration_cast<TimePoint::duration>(task.delay);
  if (!clk.sleepUntil(next, sh.stop)) return;
  bool first = true;
  for (;;) {
    runOnce(task, sh.stop.child());
    if (sh.stop.cancelled()) return;
    if (first && task.phaseFromFirstRunEnd) next = clk.now();
    first = false;
    next += period;
    TimePoint now = clk.now();
    // With period 10 and a run from 0 to 34, next is 10 and moves on by 20 to 30. The late run
    // starts at once, and the tick after it is 40.
    if (now >= next) {
      // Ticks fell due during the run: one run now stands for all of them; the phase stays.
      next += ((now - next) / period) * period;
      continue;
    }
    if (!clk.sleepUntil(next, sh.stop)) return;
  }
}

}  // namespace

Scheduler::Scheduler(const Clock* clock) : sh_(std::make_shared<Shared>()) { sh_->clock = clock; }

Scheduler::~Scheduler() { stop(); }

bool Scheduler::add(PeriodicTask task) {
  if (task.period <= std::chrono::nanoseconds::zero() || !task.run) return false;
  std::lock_guard lk(sh_->mu);
  if (sh_->stopping) return false;
  auto& r = sh_->runners.emplace_back();
  // The reference r stays valid because the captured sh keeps the list alive. The lock is let go
  // before that capture is destroyed.
  r.thread = std::thread([sh = sh_, &r, task = std::move(task)] {
    loop(*sh, task);
    std::lock_guard done(sh->mu);
    r.done = true;
    sh->ended.notify_all();
  });
  return true;
}

CancelToken Scheduler::stopToken() const { return sh_->stop; }

void Scheduler::stop() { stopFor(std::chrono::milliseconds::max()); }

// Must not be called from a task's own run: it would wait for that very thread, and without a
// timeout never return.
bool Scheduler::stopFor(std::chrono::milliseconds timeout) {
  std::unique_lock lk(sh_->mu);
  sh_->stopping = true;
  lk.unlock();
  sh_->stop.cancel();
  lk.lock();
  auto allDone = [&] {
    for (auto& r : sh_->runners)
      if (!r.done && !r.left) return false;
    return true;
  };
  // The largest timeout means no limit and takes the plain wait, since adding it to the current
  // time would overflow.
  bool finished = timeout == std::chrono::milliseconds::max()
                      ? (sh_->ended.wait(lk, allDone), true)
                      : sh_->ended.wait_for(lk, timeout, allDone);
  for (auto& r : sh_->runners) {
    if (!r.thread.joinable()) continue;
    // Joining under mu cannot deadlock: done was set under mu, so the thread has already let the
    // lock go.
    if (r.done) r.thread.join();
    else {
      r.thread.detach();  // it holds the shared state and its task until it ends
      // Later calls, the destructor's among them, no longer wait for this thread.
      r.left = true;
    }
  }
  return finished;
}

}  // namespace hd
