// Outgoing deliveries (webhook POSTs, notification mails) apart by destination: each
// destination has a lane in which at most `perDestination` of its deliveries run at once on
// the background pool, the rest of that lane waiting without a thread (at most `queued`,
// more are dropped and logged). A destination that hangs holds only its own lane's threads,
// so another destination's delivery never waits behind it. backgroundPool().waitIdle()
// also waits for the deliveries: a lane's next one starts before the last one's task ends.
//
//   deliveryLanes().submit("webhook:hooks.example", [=] { ... one delivery ... });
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
  std::size_t queued = 1000;
};

class DeliveryLanes {
 public:
  DeliveryLanes(WorkerPool& pool, DeliveryLaneLimits limits = {}) : limits_(limits), pool_(pool) {}
  DeliveryLanes(const DeliveryLanes&) = delete;
  DeliveryLanes& operator=(const DeliveryLanes&) = delete;

  // Runs `task` in the lane of `destination`; false when the lane is full or the pool stops
  // (the task is dropped).
  bool submit(std::string destination, std::function<void()> task);

 private:
  struct Lane {
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
  };
  void start(const std::string& destination, std::function<void()> task);
  void finished(const std::string& destination);

  DeliveryLaneLimits limits_;
  WorkerPool& pool_;
  std::mutex mu_;
  std::unordered_map<std::string, Lane> lanes_;
};

// The process's lanes over backgroundPool() (made on first use, lives until exit).
DeliveryLanes& deliveryLanes();

}  // namespace hd::services
