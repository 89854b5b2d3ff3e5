/*
 * Serves the current time through one replaceable clock and lets threads sleep until a point on
 * it. The real clock sleeps through the cancel token; the manual one parks threads on a condition
 * variable that is notified when the time is moved, a token fires or another sleeper arrives. Its
 * waiting state is shared with the cancel callbacks, so a callback still running can use it after
 * the clock is gone.
 */
#include "core/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/cancel.hpp"
#include "core/request_scope.hpp"

namespace hd {
namespace {
SystemClock systemClock;
std::shared_ptr<const Clock> installed;
std::atomic<const Clock*> current{&systemClock};
}  // namespace

const Clock& clock() { return *current.load(std::memory_order_acquire); }

void setClock(std::shared_ptr<const Clock> c) {
  // `installed` owns the clock and `current` only points at it, so readers load a pointer without
  // touching the reference count.
  installed = std::move(c);
  current.store(installed ? installed.get() : &systemClock, std::memory_order_release);
}

bool Clock::sleepUntil(TimePoint t, const CancelToken& cancel) const {
  RequestScope::release();
  for (;;) {
    TimePoint n = now();
    // A cancelled token gives false even when the time has been reached.
    if (n >= t) return !cancel.cancelled();
    // The wall clock may have been set meanwhile: look at it again after each sleep.
    if (!cancel.sleepFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(t - n))) return false;
  }
}

struct ManualClock::Waiters {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<TimePoint> deadlines;  // one entry per sleeping thread
};

ManualClock::ManualClock(TimePoint start)
    : ns_(start.time_since_epoch().count()), waiters_(std::make_shared<Waiters>()) {}

ManualClock::~ManualClock() = default;

void ManualClock::wake() const {
  // Taking the lock orders the new time before any sleeper's next check.
  std::lock_guard lk(waiters_->mu);
  waiters_->cv.notify_all();
}

void ManualClock::set(TimePoint t) {
  ns_.store(t.time_since_epoch().count());
  wake();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  wake();
}

bool ManualClock::sleepUntil(TimePoint t, const CancelToken& cancel) const {
  RequestScope::release();
  auto w = waiters_;
  // Registered before w->mu is taken: a token that has already fired runs the callback here, and
  // it locks the same mutex.
  auto id = cancel.onCancel([w] {
    std::lock_guard lk(w->mu);
    w->cv.notify_all();
  });
  bool reached;
  {
    std::unique_lock lk(w->mu);
    w->deadlines.push_back(t);
    w->cv.notify_all();  // for awaitSleepers
    auto due = [&] { return now() >= t || cancel.cancelled(); };
    if (auto d = cancel.deadline()) w->cv.wait_until(lk, *d, due);  // a deadline fires without a callback
    // Reached still waiting mainly when the token has no deadline; then only a moved clock or a
    // cancellation ends the wait.
    if (!due()) w->cv.wait(lk, due);
    // Removes one entry only, since other threads may sleep towards the same time.
    w->deadlines.erase(std::find(w->deadlines.begin(), w->deadlines.end(), t));
    reached = !cancel.cancelled();
  }
  cancel.removeCallback(id);
  return reached;
}

std::vector<TimePoint> ManualClock::sleepers() const {
  std::lock_guard lk(waiters_->mu);
  auto out = waiters_->deadlines;
  std::sort(out.begin(), out.end());
  return out;
}

bool ManualClock::awaitSleepers(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(waiters_->mu);
  return waiters_->cv.wait_for(lk, timeout, [&] {
    // Entries at or before now belong to threads that are due but have not yet woken to remove
    // them, so they do not count.
    TimePoint t = now();
    return static_cast<std::size_t>(std::count_if(waiters_->deadlines.begin(), waiters_->deadlines.end(),
                                                  [&](TimePoint d) { return d > t; })) >= n;
  });
}

}  // namespace hd
