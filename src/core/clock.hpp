// The one time source that caches, locks, tokens and workers read. Tests install a
// ManualClock and move it instead of sleeping.
#pragma once
#include <atomic>
#include <chrono>
#include <memory>

namespace hd {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = std::chrono::system_clock::now()) : ns_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(TimePoint::duration(ns_.load())); }
  void set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<TimePoint::duration>(d).count());
  }

 private:
  std::atomic<TimePoint::rep> ns_;
};

// Process-wide clock; the system clock unless a test installed another one.
const Clock& clock();
// Installs `c` (nullptr restores the system clock). For tests; not thread-safe against readers.
void setClock(std::shared_ptr<const Clock> c);

inline TimePoint now() { return clock().now(); }

}  // namespace hd
