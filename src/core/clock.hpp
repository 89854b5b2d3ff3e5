// The one time source that caches, locks, tokens and workers read. Tests install a
// ManualClock and move it instead of sleeping.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace hd {

class CancelToken;  // core/cancel.hpp

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Blocks until now() reaches `t` or `cancel` fires; false when it fired first. The base
  // form sleeps in real time and checks the clock again after waking.
  virtual bool sleepUntil(TimePoint t, const CancelToken& cancel) const;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// Time that moves only when a test moves it; threads sleeping on it wake when it passes
// their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::system_clock::now());
  ~ManualClock() override;
  TimePoint now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
  void set(TimePoint t);
  void advance(std::chrono::nanoseconds d);

  bool sleepUntil(TimePoint t, const CancelToken& cancel) const override;
  // Deadlines of the threads now asleep on this clock, earliest first.
  std::vector<TimePoint> sleepers() const;
  // Waits (real time, at most `timeout`) until at least `n` threads sleep on this clock
  // towards a deadline still ahead, so a test moves it only once the workers wait for it.
  bool awaitSleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  struct Waiters;

 private:
  void wake() const;
  std::atomic<TimePoint::rep> ns_;
  std::shared_ptr<Waiters> waiters_;
};

// Process-wide clock; the system clock unless a test installed another one.
const Clock& clock();
// Installs `c` (nullptr restores the system clock). For tests; not thread-safe against readers.
void setClock(std::shared_ptr<const Clock> c);

inline TimePoint now() { return clock().now(); }

}  // namespace hd
