#include "services/delivery_lanes.hpp"

#include "core/log.hpp"

namespace hd::services {

namespace {

std::string laneKey(const std::string& owner, const std::string& destination) {
  return owner.empty() ? destination : owner + "\n" + destination;
}

}  // namespace

bool DeliveryLanes::ownerFull(const std::string& owner) const {
  if (owner.empty()) return false;
  auto it = owners_.find(owner);
  return it != owners_.end() && it->second.running >= limits_.perOwner;
}

bool DeliveryLanes::submit(std::string destination, std::function<void()> task, std::string owner) {
  auto key = laneKey(owner, destination);
  {
    std::lock_guard lk(mu_);
    auto& lane = lanes_[key];
    lane.owner = owner;
    if (lane.running >= limits_.perDestination || !lane.waiting.empty() || ownerFull(owner)) {
      if (lane.waiting.size() >= limits_.queued) {
        log::warn("delivery dropped, its destination's lane is full", {{"destination", destination}});
        if (lane.running == 0 && lane.waiting.empty()) lanes_.erase(key);
        return false;
      }
      lane.waiting.push_back(std::move(task));
      // Held back by its owner's bound alone: in the owner's line for the next free place.
      if (lane.running < limits_.perDestination && !lane.held) {
        lane.held = true;
        owners_[owner].held.push_back(key);
      }
      return true;
    }
    ++lane.running;
    if (!owner.empty()) ++owners_[owner].running;
  }
  start(key, std::move(task));
  return true;
}

void DeliveryLanes::start(const std::string& key, std::function<void()> task) {
  const bool taken = pool_.submit([this, key, task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("delivery failed", {{"destination", key}, {"error", e.what()}});
    }
    finished(key);
  });
  if (!taken) {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    if (auto o = owners_.find(it->second.owner); o != owners_.end() && o->second.running > 0) --o->second.running;
    if (it->second.running > 0 && --it->second.running == 0 && it->second.waiting.empty()) lanes_.erase(it);
  }
}

bool DeliveryLanes::nextOfOwner(const std::string& owner, std::string& key, std::function<void()>& task) {
  auto o = owners_.find(owner);
  if (o == owners_.end()) return false;
  while (!o->second.held.empty() && o->second.running < limits_.perOwner) {
    auto candidate = std::move(o->second.held.front());
    o->second.held.pop_front();
    auto it = lanes_.find(candidate);
    if (it == lanes_.end()) continue;
    auto& lane = it->second;
    lane.held = false;
    if (lane.waiting.empty() && lane.running == 0) {
      lanes_.erase(it);
      continue;
    }
    if (lane.waiting.empty() || lane.running >= limits_.perDestination) continue;
    task = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    ++lane.running;
    ++o->second.running;
    key = std::move(candidate);
    // More of it waits: back in the line, behind the owner's other lanes.
    if (!lane.waiting.empty() && lane.running < limits_.perDestination) {
      lane.held = true;
      o->second.held.push_back(key);
    }
    return true;
  }
  if (o->second.running == 0 && o->second.held.empty()) owners_.erase(o);
  return false;
}

void DeliveryLanes::finished(const std::string& key) {
  std::function<void()> next;
  std::string nextKey = key;
  {
    std::lock_guard lk(mu_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    auto& lane = it->second;
    const std::string owner = lane.owner;
    if (owner.empty()) {
      if (lane.waiting.empty()) {
        if (--lane.running == 0) lanes_.erase(it);
        return;
      }
      next = std::move(lane.waiting.front());
      lane.waiting.pop_front();
    } else {
      // The owner's place goes round its lanes in turn, so a hanging destination's backlog
      // never keeps it from the owner's other destinations.
      --lane.running;
      if (auto o = owners_.find(owner); o != owners_.end() && o->second.running > 0) --o->second.running;
      if (!lane.waiting.empty() && !lane.held) {
        lane.held = true;
        owners_[owner].held.push_back(key);
      }
      if (lane.running == 0 && lane.waiting.empty() && !lane.held) lanes_.erase(it);
      if (!nextOfOwner(owner, nextKey, next)) return;
    }
  }
  start(nextKey, std::move(next));
}

DeliveryLanes& deliveryLanes() {
  static auto* lanes = new DeliveryLanes(backgroundPool());  // lives until exit, like the pool
  return *lanes;
}

}  // namespace hd::services
