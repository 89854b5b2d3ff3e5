// Slow uploaders for bench/server_liveness.sh: customers each keeping a number of
// file-manager uploads open, the body a byte every few seconds. An upload the server answers
// or closes is opened anew at the next byte, so the flood lasts as long as the object.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "live_server.hpp"

namespace hd::bench {

// One upload: its head and the start of its body, then a byte whenever `trickle` is called.
class SlowUpload {
 public:
  SlowUpload(unsigned short port, const BenchTenant& t) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    const auto head = fmt::format(
        "POST /api/v1/filemanager/sites/{}/upload?path=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer {}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100000\r\n\r\n--b\r\n",
        t.siteID, t.token);
    open_ = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }
  ~SlowUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowUpload(const SlowUpload&) = delete;
  SlowUpload& operator=(const SlowUpload&) = delete;

  // One more byte of the body; false once the connection is closed.
  bool trickle() {
    if (open_) open_ = ::send(fd_, "x", 1, MSG_NOSIGNAL) == 1;
    return open_;
  }
  // The status of the answer the server sent so far; 0 while none came.
  int status() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) open_ = false;
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    if (got_.size() < 12 || !got_.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(got_.substr(9, 3).c_str());
  }
  bool open() const { return open_; }

 private:
  int fd_;
  bool open_ = false;
  std::string got_;
};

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
