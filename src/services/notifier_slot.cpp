/*
 * Holds the shared notifier in a function-local atomic, where a release store paired with an
 * acquire load shows readers a fully built object.
 */
#include "services/notifier_slot.hpp"

#include <atomic>

namespace hd::services {
namespace {
std::atomic<std::shared_ptr<Notifier>>& slot() {
  static std::atomic<std::shared_ptr<Notifier>> s;
  return s;
}
}  // namespace

std::shared_ptr<Notifier> currentNotifier() { return slot().load(std::memory_order_acquire); }

void setCurrentNotifier(std::shared_ptr<Notifier> n) { slot().store(std::move(n), std::memory_order_release); }

}  // namespace hd::services
