/*
 * Decides when each outgoing delivery may run on the worker pool and keeps the rest waiting
 * without a thread. submit() either books a place through begin() and hands the task to start(),
 * or queues it in its lane. The worker that ran a task then calls finished(), which gives the
 * place back and starts what now fits. Ownerless lanes pass a place straight to their next task,
 * while owners take turns through line_. mu_ guards all counts, lanes and proofs, and is released
 * before start() is called.
 */
#include "services/delivery_lanes.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace hd::services {

namespace {

std::string laneKey(const std::string& owner, const std::string& destination) {
  return owner.empty() ? destination : owner + "\n" + destination;
}

}  // namespace

std::size_t DeliveryLanes::ownersRunning() const {
  std::lock_guard lk(mu_);
  return ownersRunning_;
}

std::size_t DeliveryLanes::unprovenRunning() const {
  std::lock_guard lk(mu_);
  return unprovenHeld(hd::now());
}

// The set is ordered, so its first entry is the longest-running delivery; at the default limit,
// exactly 2 s is already slow.
bool DeliveryLanes::slow(const Owner& o, Time now) const {
  return !o.since.empty() && now - *o.since.begin() >= limits_.slowAfter;
}

bool DeliveryLanes::proven(const std::string& owner, Time now) const {
  if (auto o = owners_.find(owner); o != owners_.end() && slow(o->second, now)) return false;
  auto at = provenAt_.find(owner);
  return at != provenAt_.end() && now - at->second < limits_.provenFor;
}

// An owner with 3 running, 1 of them started unproven, counts 1 here, and 3 once its oldest
// delivery turns slow.
std::size_t DeliveryLanes::unprovenHeld(Time now) const {
  // A slow owner's deliveries all count, those it started while proven too.
  std::size_t held = 0;
  for (const auto& [name, o] : owners_) held += slow(o, now) ? o.running : o.unproven;
  return held;
}

std::size_t DeliveryLanes::unprovenShare() const {
  // At least one place, or no new owner could ever prove itself.
  return std::max<std::size_t>(limits_.allOwners / 2, 1);
}

// provenAt_ and proofs_ must hold the same pairs: the old one leaves both before a new one goes
// in, and a slow end puts none back.
void DeliveryLanes::remember(const std::string& owner, Time::duration took, Time now) {
  auto at = provenAt_.find(owner);
  if (at != provenAt_.end()) {
    proofs_.erase({at->second, owner});
    provenAt_.erase(at);
  }
  if (took < limits_.slowAfter) {
    provenAt_.emplace(owner, now);
    proofs_.emplace(now, owner);
  }
  while (!proofs_.empty() &&
         (proofs_.size() > limits_.remembered || now - proofs_.begin()->first >= limits_.provenFor)) {
    provenAt_.erase(proofs_.begin()->second);
    proofs_.erase(proofs_.begin());
  }
}

// Only reads the counts, so the caller must book the place with begin() under the same lock. With
// allOwners at 16, an unproven owner is refused once unproven and slow owners hold 8 places, while
// a proven one may still start, within perOwner, until all 16 are taken.
bool DeliveryLanes::mayStart(const std::string& owner, Time now) const {
  if (owner.empty()) return true;
  if (ownersRunning_ >= limits_.allOwners) return false;
  if (auto it = owners_.find(owner); it != owners_.end() && it->second.running >= limits_.perOwner) return false;
  return proven(owner, now) || unprovenHeld(now) < unprovenShare();
}

// inLine keeps an owner in line_ at most once, however many lanes it holds back, so turns go by
// owner and not by backlog.
void DeliveryLanes::enterLine(const std::string& owner) {
  auto& o = owners_[owner];
  if (o.inLine || o.held.empty()) return;
  o.inLine = true;
  line_.push_back(owner);
}

// An entry still in line must stay: a fresh one would have inLine false and could be queued twice.
void DeliveryLanes::dropIfIdle(const std::string& owner) {
  auto it = owners_.find(owner);
  if (it != owners_.end() && it->second.running == 0 && it->second.held.empty() && !it->second.inLine)
    owners_.erase(it);
}

DeliveryLanes::Start DeliveryLanes::begin(Lane& lane, const std::string& key, std::function<void()> task, Time now) {
  ++lane.running;
  bool unproven = false;
  if (!lane.owner.empty()) {
    // Kept in the Start, so release() lowers the same counter even if the owner's standing changes
    // before the delivery ends.
    unproven = !proven(lane.owner, now);
    auto& o = owners_[lane.owner];
    ++o.running;
    if (unproven) ++o.unproven;
    o.since.insert(now);
    ++ownersRunning_;
  }
  return Start{key, std::move(task), now, unproven};
}

void DeliveryLanes::release(Owner& o, Time since, bool unproven) {
  if (o.running > 0) --o.running;
  if (unproven && o.unproven > 0) --o.unproven;
  // Erasing by iterator removes one entry; erasing by value would drop every delivery begun at
  // that same instant.
  if (auto at = o.since.find(since); at != o.since.end()) o.since.erase(at);
  if (ownersRunning_ > 0) --ownersRunning_;
}

bool DeliveryLanes::submit(std::string destination, std::function<void()> task, std::string owner) {
  auto key = laneKey(owner, destination);
  Start s;
  {
    std::lock_guard lk(mu_);
    const auto now = hd::now();
    auto& lane = lanes_[key];
    lane.owner = owner;
    // A new task also waits when others already do, which keeps the lane first in, first out.
    if (lane.running >= limits_.perDestination || !lane.waiting.empty() || !mayStart(owner, now)) {
      if (lane.waiting.size() >= limits_.queued) {
        log::warn("delivery dropped, its destination's lane is full", {{"destination", destination}});
        if (lane.running == 0 && lane.waiting.empty() && !lane.held) lanes_.erase(key);
        return false;
      }
      lane.waiting.push_back(std::move(task));
      // Held back by its owner's bounds alone: in the owner's line for the next free place.
      if (!owner.empty() && lane.running < limits_.perDestination && !lane.held) {
        lane.held = true;
        owners_[owner].held.push_back(key);
        enterLine(owner);
      }
      return true;
    }
    s = begin(lane, key, std::move(task), now);
  }
  // Outside the lock, because start() locks mu_ itself when the pool refuses the task.
  start(std::move(s));
  return true;
}

void DeliveryLanes::start(Start s) {
  const auto key = s.lane;
  const auto since = s.since;
  const bool unproven = s.unproven;
  const bool taken = pool_.submit([this, s = std::move(s)] {
    try {
      s.task();
    } catch (const std::exception& e) {
      log::error("delivery failed", {{"destination", s.lane}, {"error", e.what()}});
    } catch (...) {
      // Whatever it threw, its places are given back below.
      log::error("delivery failed", {{"destination", s.lane}, {"error", "unknown exception"}});
    }
    finished(s.lane, s.since, s.unproven);
  });
  if (taken) return;
  // A refused task never ran, so its counts are undone without remember(): it proves nothing about
  // the owner's speed.
  std::lock_guard lk(mu_);
  auto it = lanes_.find(key);
  if (it == lanes_.end()) return;
  const auto owner = it->second.owner;
  if (auto o = owners_.find(owner); !owner.empty() && o != owners_.end() && o->second.running > 0)
    release(o->second, since, unproven);
  if (it->second.running > 0 && --it->second.running == 0 && it->second.waiting.empty() && !it->second.held)
    lanes_.erase(it);
  if (!owner.empty()) dropIfIdle(owner);
}

bool DeliveryLanes::nextOfOwner(const std::string& owner, Time now, Start& out) {
  auto o = owners_.find(owner);
  if (o == owners_.end()) return false;
  // Held lanes are tried in order until one starts; once the owner itself may not start, the rest
  // stay for its next turn.
  while (!o->second.held.empty() && mayStart(owner, now)) {
    auto candidate = std::move(o->second.held.front());
    o->second.held.pop_front();
    auto it = lanes_.find(candidate);
    if (it == lanes_.end()) continue;
    auto& lane = it->second;
    lane.held = false;
    if (lane.waiting.empty()) {
      if (lane.running == 0) lanes_.erase(it);
      continue;
    }
    // At its destination's bound: its own next end holds it back again.
    if (lane.running >= limits_.perDestination) continue;
    auto task = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    out = begin(lane, candidate, std::move(task), now);
    // More of it waits: back in the owner's line, behind its other lanes.
    if (!lane.waiting.empty() && lane.running < limits_.perDestination) {
      lane.held = true;
      o->second.held.push_back(candidate);
    }
    return true;
  }
  return false;
}

// Take the line u1, u2, u3 with one free place and u1 at perOwner: u1 goes to the back, u2 starts,
// and the full roof ends the pass. If u2 has more held back, the line is then u3, u1, u2.
void DeliveryLanes::takeStarts(Time now, std::vector<Start>& out) {
  // Each owner in line once per pass; one started goes behind the others.
  for (std::size_t turns = line_.size(); turns > 0 && !line_.empty() && ownersRunning_ < limits_.allOwners; --turns) {
    auto owner = std::move(line_.front());
    line_.pop_front();
    // Cleared first, or enterLine() below would take the owner as still in line and not put it
    // back.
    if (auto o = owners_.find(owner); o != owners_.end()) o->second.inLine = false;
    Start s;
    if (nextOfOwner(owner, now, s)) out.push_back(std::move(s));
    enterLine(owner);
    dropIfIdle(owner);
  }
}

void DeliveryLanes::finished(const std::string& key, Time since, bool unproven) {
  std::vector<Start> next;
  {
    std::lock_guard lk(mu_);
    const auto now = hd::now();
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    auto& lane = it->second;
    const std::string owner = lane.owner;
    if (owner.empty()) {
      if (lane.waiting.empty()) {
        if (--lane.running == 0) lanes_.erase(it);
        return;
      }
      // The place passes on directly: running stays unchanged, so the lane's bound holds without a
      // new check.
      next.push_back(Start{key, std::move(lane.waiting.front()), now});
      lane.waiting.pop_front();
    } else {
      // The freed place goes round the owners in line (this one too), so neither a hanging
      // destination's backlog nor one owner's keeps it from the others.
      --lane.running;
      auto& o = owners_[owner];
      release(o, since, unproven);
      // Before takeStarts(), so a fast end already lets this owner start as proven. The time runs
      // from begin(), so any wait for a worker counts.
      remember(owner, now - since, now);
      if (!lane.waiting.empty() && !lane.held) {
        lane.held = true;
        o.held.push_back(key);
      }
      if (lane.running == 0 && lane.waiting.empty() && !lane.held) lanes_.erase(it);
      enterLine(owner);
      takeStarts(now, next);
      dropIfIdle(owner);
    }
  }
  for (auto& s : next) start(std::move(s));
}

DeliveryLanes& deliveryLanes() {
  // Never deleted, so no destructor runs at exit while a worker may still be in finished().
  static auto* lanes = new DeliveryLanes(backgroundPool());  // lives until exit, like the pool
  return *lanes;
}

}  // namespace hd::services
