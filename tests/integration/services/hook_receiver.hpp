// A webhook receiver on loopback for delivery tests: the project's own HTTP server,
// answering scripted replies and recording every request.
//
//   test::HookReceiver rx;                          // 127.0.0.1, any free port
//   rx.script({{500, "first"}, {204}});             // then the default reply (204)
//   ... deliver to rx.url() ...
//   auto hits = rx.waitForHits(2);
#pragma once
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "support/eventually.hpp"

namespace hd::test {

// Runs an HTTP server on its own thread, so a test can deliver to it and then check what arrived.
// Each request is stored as a hit and answered with the next scripted reply, or with the default
// once the script is used up. The server's handler and the test share the script, the default and
// the hits, all under one mutex.
class HookReceiver {
 public:
  struct Reply {
    Reply(int s = 204, std::string b = {}, std::chrono::milliseconds d = {}, http::Headers h = {})
        : status(s), body(std::move(b)), delay(d), headers(std::move(h)) {}
    int status;
    std::string body;
    std::chrono::milliseconds delay;  // before answering
    http::Headers headers;
  };
  struct Hit {
    std::string method;
    std::string target;
    http::Headers headers;
    std::string body;
    // An absent header and an empty one both give an empty string; hasHeader tells them apart.
    std::string header(std::string_view name) const {
      auto v = http::findHeader(headers, name);
      return v ? std::string(*v) : std::string();
    }
    bool hasHeader(std::string_view name) const { return http::findHeader(headers, name).has_value(); }
  };

  explicit HookReceiver(const std::string& host = "127.0.0.1") : host_(host) {
    http::ServerOptions o;
    // Port 0 lets the system pick a free port, so port() and url() mean something only after
    // listen() has succeeded.
    o.addr = host + ":0";
    server_ = std::make_unique<http::Server>(o, [this](http::Request& r, http::ResponseWriter& w) { serve(r, w); });
    ok_ = server_->listen().has_value();
    // Started in the constructor body, when the mutex and queues that serve() uses already exist,
    // though they are declared after the thread.
    if (ok_) thread_ = std::thread([this] { (void)server_->serve(); });
  }
  ~HookReceiver() {
    if (ok_) {
      (void)server_->shutdown(std::chrono::seconds(2));
      // Joining a thread that was never started would throw, hence the ok_ check.
      thread_.join();
    }
  }

  bool ok() const { return ok_; }
  unsigned short port() const { return server_->port(); }
  std::string url(const std::string& path = "/hook") const {
    return "http://" + host_ + ":" + std::to_string(port()) + path;
  }

  void script(std::vector<Reply> replies) {
    std::lock_guard lk(mu_);
    // Replaces replies still queued from an earlier script; recorded hits stay.
    queue_.assign(replies.begin(), replies.end());
  }
  void setDefault(Reply r) {
    std::lock_guard lk(mu_);
    default_ = std::move(r);
  }
  std::vector<Hit> hits() const {
    std::lock_guard lk(mu_);
    return hits_;
  }
  std::vector<Hit> waitForHits(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::vector<Hit> h;
    // On timeout the hits so far are returned, possibly fewer than n, so callers check the size.
    eventually([&] { return (h = hits()).size() >= n; }, timeout);
    return h;
  }

 private:
  void serve(http::Request& r, http::ResponseWriter& w) {
    Reply reply;
    {
      std::lock_guard lk(mu_);
      hits_.push_back({r.method, r.target, r.headers, r.body});
      if (queue_.empty()) {
        reply = default_;
      } else {
        reply = queue_.front();
        queue_.pop_front();
      }
    }
    // Sleeps after the lock is released, so hits() can already show this request while its reply
    // is pending.
    if (reply.delay.count() > 0) r.cancel.sleepFor(reply.delay);
    w.send(reply.status, reply.headers, reply.body);
  }

  std::string host_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::deque<Reply> queue_;
  Reply default_;
  std::vector<Hit> hits_;
};

}  // namespace hd::test
