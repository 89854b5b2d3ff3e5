#include "core/clock.hpp"

namespace hd {
namespace {
SystemClock systemClock;
std::shared_ptr<const Clock> installed;
std::atomic<const Clock*> current{&systemClock};
}  // namespace

const Clock& clock() { return *current.load(std::memory_order_acquire); }

void setClock(std::shared_ptr<const Clock> c) {
  installed = std::move(c);
  current.store(installed ? installed.get() : &systemClock, std::memory_order_release);
}

}  // namespace hd
