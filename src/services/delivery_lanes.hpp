// Outgoing deliveries (webhook POSTs, notification mails) apart by destination: each
// destination has a lane in which at most `perDestination` of its deliveries run at once on
// the background pool, the rest of that lane waiting without a thread (at most `queued`,
// more are dropped and logged). A destination that hangs holds only its own lane's threads,
// so another destination's delivery never waits behind it. A delivery made for an owner (a
// webhook endpoint's user) runs in that owner's lane of the destination, and one owner's
// deliveries hold at most `perOwner` threads together: a tenant whose endpoints name many
// hanging destinations (other hosts, other ports) holds a few threads, never the pool
// everyone's deliveries and background work need. backgroundPool().waitIdle() also waits
// for the deliveries: a lane's next one starts before the last one's task ends.
//
//   deliveryLanes().submit("webhook:hooks.example", [=] { ... one delivery ... }, "user 7");
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/worker_pool.hpp"

namespace hd::services {

struct DeliveryLaneLimits {
  std::size_t perDestination = 2;
  // Two hanging destinations' worth: one never holds up the owner's others.
  std::size_t perOwner = 4;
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

 private:
  struct Lane {
    std::string owner;
    std::size_t running = 0;
    bool held = false;  // waits in its owner's line for a place
    std::deque<std::function<void()>> waiting;
  };
  struct Owner {
    std::size_t running = 0;
    std::deque<std::string> held;  // lanes with work waiting for the owner's place
  };
  bool ownerFull(const std::string& owner) const;
  void start(const std::string& lane, std::function<void()> task);
  void finished(const std::string& lane);
  // Under the lock, after a place of `owner` came free: a lane it held back gets it.
  bool nextOfOwner(const std::string& owner, std::string& lane, std::function<void()>& task);

  DeliveryLaneLimits limits_;
  WorkerPool& pool_;
  std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
  std::unordered_map<std::string, Owner> owners_;
};

// The process's lanes over backgroundPool() (made on first use, lives until exit).
DeliveryLanes& deliveryLanes();

}  // namespace hd::services
