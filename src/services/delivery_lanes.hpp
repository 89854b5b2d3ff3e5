// Outgoing deliveries (webhook POSTs, notification mails) apart by destination: each
// destination has a lane in which at most `perDestination` of its deliveries run at once on
// the background pool, the rest of that lane waiting without a thread (at most `queued`,
// more are dropped and logged). A destination that hangs holds only its own lane's threads,
// so another destination's delivery never waits behind it. A delivery made for an owner (a
// webhook endpoint's user) runs in that owner's lane of the destination, and one owner's
// deliveries hold at most `perOwner` threads together: a tenant whose endpoints name many
// hanging destinations (other hosts, other ports) holds a few threads, never the pool
// everyone's deliveries and background work need.
//
// Bounds per owner add up, so the owners' deliveries all together hold at most `allOwners`
// threads (a quarter of the pool): however many tenants' endpoints hang, the pool keeps
// three quarters for mail and other background work. Inside that roof, owners with a
// delivery running longer than `slowAfter` (slow owners) start new ones only while slow
// owners hold less than half of it; a place that comes free goes to the next owner in line
// that may take it, so once hanging deliveries end, owners whose endpoints answer keep
// half the roof. Notification mail (no owner) keeps its own lane beside the roof.
// backgroundPool().waitIdle() also waits for the deliveries: a lane's next one starts
// before the last one's task ends.
//
//   deliveryLanes().submit("webhook:hooks.example", [=] { ... one delivery ... }, "user 7");
#pragma once
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/worker_pool.hpp"

namespace hd::services {

struct DeliveryLaneLimits {
  std::size_t perDestination = 2;
  // Two hanging destinations' worth: one never holds up the owner's others.
  std::size_t perOwner = 4;
  // Every owner's deliveries together.
  std::size_t allOwners = kBackgroundWorkers / 4;
  std::chrono::milliseconds slowAfter = std::chrono::seconds(2);
  std::size_t queued = 1000;
};

class DeliveryLanes {
 public:
  DeliveryLanes(WorkerPool& pool, DeliveryLaneLimits limits = {}) : limits_(limits), pool_(pool) {}
  DeliveryLanes(const DeliveryLanes&) = delete;
  DeliveryLanes& operator=(const DeliveryLanes&) = delete;

  // Runs `task` in the lane of `destination` (of `owner`, when one is named); false when the
  // lane is full or the pool stops (the task is dropped).
  bool submit(std::string destination, std::function<void()> task, std::string owner = {});

  // Deliveries of owners running now.
  std::size_t ownersRunning() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Lane {
    std::string owner;
    std::size_t running = 0;
    bool held = false;  // waits in its owner's line for a place
    std::deque<std::function<void()>> waiting;
  };
  struct Owner {
    std::size_t running = 0;
    std::multiset<Clock::time_point> since;  // the starts of its running deliveries
    std::deque<std::string> held;            // lanes with work waiting for a place
    bool inLine = false;                     // in the roof's line
  };
  struct Start {
    std::string lane;
    std::function<void()> task;
    Clock::time_point since;
  };
  // Under the lock.
  bool slow(const Owner& o, Clock::time_point now) const;
  bool mayStart(const std::string& owner, Clock::time_point now) const;
  void enterLine(const std::string& owner);
  void dropIfIdle(const std::string& owner);
  Start begin(Lane& lane, const std::string& key, std::function<void()> task, Clock::time_point now);
  // The next delivery of `owner` its bounds allow, from the lanes it holds back.
  bool nextOfOwner(const std::string& owner, Clock::time_point now, Start& out);
  // The deliveries free places allow, round the owners in line.
  void takeStarts(Clock::time_point now, std::vector<Start>& out);

  void start(Start s);
  void finished(const std::string& lane, Clock::time_point since);

  DeliveryLaneLimits limits_;
  WorkerPool& pool_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
  std::unordered_map<std::string, Owner> owners_;
  std::deque<std::string> line_;  // owners with lanes held back, in turn
  std::size_t ownersRunning_ = 0;
};

// The process's lanes over backgroundPool() (made on first use, lives until exit).
DeliveryLanes& deliveryLanes();

}  // namespace hd::services
