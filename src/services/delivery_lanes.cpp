#include "services/delivery_lanes.hpp"

#include "core/log.hpp"

namespace hd::services {

bool DeliveryLanes::submit(std::string destination, std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    auto& lane = lanes_[destination];
    if (lane.running >= limits_.perDestination) {
      if (lane.waiting.size() >= limits_.queued) {
        log::warn("delivery dropped, its destination's lane is full", {{"destination", destination}});
        return false;
      }
      lane.waiting.push_back(std::move(task));
      return true;
    }
    ++lane.running;
  }
  start(destination, std::move(task));
  return true;
}

void DeliveryLanes::start(const std::string& destination, std::function<void()> task) {
  const bool taken = pool_.submit([this, destination, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("delivery failed", {{"destination", destination}, {"error", e.what()}});
    }
    finished(destination);
  });
  if (!taken) {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(destination);
    if (it != lanes_.end() && it->second.running > 0 && --it->second.running == 0 && it->second.waiting.empty())
      lanes_.erase(it);
  }
}

void DeliveryLanes::finished(const std::string& destination) {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(destination);
    if (it == lanes_.end()) return;
    auto& lane = it->second;
    if (lane.waiting.empty()) {
      if (--lane.running == 0) lanes_.erase(it);
      return;
    }
    next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
  }
  start(destination, std::move(next));
}

DeliveryLanes& deliveryLanes() {
  static auto* lanes = new DeliveryLanes(backgroundPool());  // lives until exit, like the pool
  return *lanes;
}

}  // namespace hd::services
