/*
 * Gives each thread an atomic counter that Held raises when made and lowers when it ends, through
 * its own pointer to that counter. noteHeldAcrossCall reads the calling thread's counter and
 * records a crossing in process-wide state.
 */
#include "core/thread_holds.hpp"

#include <mutex>

#include "core/log.hpp"

namespace hd::holds {

namespace {

// Shared with the things counted, so one that ends on another thread counts down here.
const std::shared_ptr<std::atomic<int>>& threadCount() {
  // Shared ownership keeps the counter alive when its thread ends before the last Held.
  thread_local const auto count = std::make_shared<std::atomic<int>>(0);
  return count;
}

std::atomic<std::uint64_t> crossingCount{0};
std::mutex lastMu;
std::string lastOperation;

}  // namespace

Held::Held() : count_(threadCount()) { count_->fetch_add(1); }

Held& Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    if (count_) count_->fetch_sub(1);
    count_ = std::move(o.count_);
  }
  return *this;
}

Held::~Held() {
  // A moved-from Held has a null count_ and lowers nothing, so each hold is counted down once.
  if (count_) count_->fetch_sub(1);
}

int onThisThread() { return threadCount()->load(); }

bool noteHeldAcrossCall(std::string_view operation) {
  const int held = onThisThread();
  if (held <= 0) return false;
  log::warn("agent call while holding a database connection",
            {{"operation", operation}, {"held", static_cast<std::int64_t>(held)}});
  {
    std::lock_guard lk(lastMu);
    lastOperation = std::string(operation);
  }
  crossingCount.fetch_add(1);
  return true;
}

std::uint64_t crossings() { return crossingCount.load(); }

std::string lastCrossing() {
  std::lock_guard lk(lastMu);
  return lastOperation;
}

}  // namespace hd::holds
