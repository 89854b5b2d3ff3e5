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
// threads (a quarter of the pool), a hard total whatever happens: however many tenants'
// endpoints hang, the pool keeps three quarters for mail and other background work. Inside
// that roof, owners not proven fast and slow owners (a delivery running past `slowAfter`)
// together hold at most half, counted from the moment a delivery starts: an owner is proven
// fast while a delivery of its own ended within `slowAfter` in the last `provenFor` and none
// of its deliveries is slow now (remembered for at most `remembered` owners, the oldest
// proof forgotten first). So any number of new owners whose endpoints hang from the start
// hold half the roof, and an owner whose endpoints answer finds a place in the other half at
// once. A new owner's first delivery starts while the unproven half has room, else in turn
// with the others waiting for it. A place that comes free goes to the next owner in line that
// may take it. What the rule cannot hold: owners proven fast whose endpoints all start to
// hang within `slowAfter` of each other start up to `perOwner` deliveries each before they
// count as slow, so (allOwners / 2) / perOwner of them (two by default) fill the roof until
// their deliveries time out; the roof itself still holds. Nor does it keep a place for an
// owner whose proof is older than `provenFor` or was pushed out by `remembered` newer ones:
// it waits its turn in the unproven half. Notification mail (no owner) keeps its own lane
// beside the roof.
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
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/worker_pool.hpp"

namespace hd::services {

struct DeliveryLaneLimits {
  std::size_t perDestination = 2;
  // Two hanging destinations' worth: one never holds up the owner's others.
  std::size_t perOwner = 4;
  // Every owner's deliveries together.
  std::size_t allOwners = kBackgroundWorkers / 4;
  std::chrono::milliseconds slowAfter = std::chrono::seconds(2);
  std::chrono::milliseconds provenFor = std::chrono::hours(1);
  std::size_t remembered = 4096;  // owners proven fast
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
  // Of them, the ones of owners not proven fast or slow now: at most half the roof, past it
  // only by proven owners' deliveries that turned slow (no unproven one starts meanwhile).
  std::size_t unprovenRunning() const;

 private:
  // The process clock, so a test moves it past `slowAfter` or `provenFor`.
  using Time = TimePoint;
  struct Lane {
    std::string owner;
    std::size_t running = 0;
    bool held = false;  // waits in its owner's line for a place
    std::deque<std::function<void()>> waiting;
  };
  struct Owner {
    std::size_t running = 0;
    std::size_t unproven = 0;             // of them, started while it was not proven fast
    std::multiset<Time> since;            // the starts of its running deliveries
    std::deque<std::string> held;         // lanes with work waiting for a place
    bool inLine = false;                  // in the roof's line
  };
  struct Start {
    std::string lane;
    std::function<void()> task;
    Time since;
    bool unproven = false;  // holds a place of the unproven half
  };
  // Under the lock.
  bool slow(const Owner& o, Time now) const;
  bool proven(const std::string& owner, Time now) const;
  std::size_t unprovenHeld(Time now) const;
  std::size_t unprovenShare() const;
  // A delivery of `owner` ended after `took`: a proof of a fast owner, or the end of one.
  void remember(const std::string& owner, Time::duration took, Time now);
  bool mayStart(const std::string& owner, Time now) const;
  void enterLine(const std::string& owner);
  void dropIfIdle(const std::string& owner);
  Start begin(Lane& lane, const std::string& key, std::function<void()> task, Time now);
  // Undoes a started delivery's count in its owner.
  void release(Owner& o, Time since, bool unproven);
  // The next delivery of `owner` its bounds allow, from the lanes it holds back.
  bool nextOfOwner(const std::string& owner, Time now, Start& out);
  // The deliveries free places allow, round the owners in line.
  void takeStarts(Time now, std::vector<Start>& out);

  void start(Start s);
  void finished(const std::string& lane, Time since, bool unproven);

  DeliveryLaneLimits limits_;
  WorkerPool& pool_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
  std::unordered_map<std::string, Owner> owners_;
  std::deque<std::string> line_;  // owners with lanes held back, in turn
  // Owners proven fast: the end of their last delivery within `slowAfter`, and the same by age.
  std::unordered_map<std::string, Time> provenAt_;
  std::set<std::pair<Time, std::string>> proofs_;
  std::size_t ownersRunning_ = 0;
};

// The process's lanes over backgroundPool() (made on first use, lives until exit).
DeliveryLanes& deliveryLanes();

}  // namespace hd::services
