// Slow uploaders for bench/server_liveness.sh: customers each keeping a number of
// file-manager uploads open, the body a byte every few seconds. An upload the server answers
// or closes is opened anew at the next byte, so the flood lasts as long as the object.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live_server.hpp"
#include "support/slow_upload.hpp"

namespace hd::bench {

using test::SlowUpload;

// `perCustomer` uploads of each of `customers`, a byte each every `period`, until the object
// ends. How each upload ended: its status, or 0 when closed without an answer.
class SlowUploaders {
 public:
  SlowUploaders(unsigned short port, std::vector<BenchTenant> customers, int perCustomer, std::chrono::milliseconds period)
      : port_(port), customers_(std::move(customers)) {
    for (const auto& c : customers_)
      for (int k = 0; k < perCustomer; ++k) uploads_.push_back({&c, std::make_unique<SlowUpload>(port_, c)});
    thread_ = std::thread([this, period] {
      std::unique_lock lk(mu_);
      while (!cv_.wait_for(lk, period, [this] { return stop_; })) tick();
    });
  }
  ~SlowUploaders() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SlowUploaders(const SlowUploaders&) = delete;
  SlowUploaders& operator=(const SlowUploaders&) = delete;

  std::map<int, int> ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  // Uploads open now, their server's answer still to come.
  std::size_t open() {
    std::lock_guard lk(mu_);
    std::size_t n = 0;
    for (auto& u : uploads_) n += u.upload->open() && u.upload->status() == 0;
    return n;
  }

 private:
  struct Slot {
    const BenchTenant* who;
    std::unique_ptr<SlowUpload> upload;
  };
  void tick() {
    for (auto& s : uploads_) {
      const int status = s.upload->status();
      if (status == 0 && s.upload->trickle()) continue;
      ++ended_[status];
      s.upload = std::make_unique<SlowUpload>(port_, *s.who);
    }
  }

  unsigned short port_;
  std::vector<BenchTenant> customers_;
  std::vector<Slot> uploads_;
  std::map<int, int> ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace hd::bench
