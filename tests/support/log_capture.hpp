// Log lines written while a LogCapture lives, as parsed JSON objects by message.
#pragma once
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "support/eventually.hpp"

namespace hd::test {

// Log lines written while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::setSink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { log::setSink({}); }
  std::vector<boost::json::object> withMsg(const std::string& msg) {
    std::lock_guard lk(mu_);
    std::vector<boost::json::object> out;
    for (const auto& l : lines_) {
      auto v = boost::json::parse(l).as_object();
      if (v.at("msg").as_string() == msg) out.push_back(v);
    }
    return out;
  }
  std::string all() {
    std::lock_guard lk(mu_);
    std::string s;
    for (const auto& l : lines_) s += l + "\n";
    return s;
  }
  // Polls until a line with `msg` was written (or the wait's deadline passed).
  std::vector<boost::json::object> await(const std::string& msg) {
    std::vector<boost::json::object> got;
    eventually([&] { return !(got = withMsg(msg)).empty(); });
    return got;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace hd::test
