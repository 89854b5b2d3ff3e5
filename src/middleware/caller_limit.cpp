#include "middleware/caller_limit.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/claims.hpp"
#include "http/envelope.hpp"

namespace hd::middleware {

namespace {

std::atomic<std::size_t> writeLimit{kDefaultCallerWriteLimit};

struct CallerWrites {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> running;  // caller -> writes under way
};

CallerWrites& callerWrites() {
  static CallerWrites w;
  return w;
}

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The user is the caller, its sessions and API keys together: keys cost nothing to make,
// and a bound per key would let one tenant hold as many writes as it made keys.
std::string callerKey(const http::Context& c) {
  if (auto user = http::GetUserID(c)) return "u" + std::to_string(*user);
  return {};
}

}  // namespace

std::size_t callerWriteLimit() { return writeLimit.load(); }
void setCallerWriteLimit(std::size_t limit) { writeLimit.store(limit); }

http::HandlerFunc CallerWriteLimit() {
  return [](http::Context& c) {
    if (isRead(c.Method())) return;
    auto key = callerKey(c);
    if (key.empty()) return;
    auto& w = callerWrites();
    {
      std::lock_guard lk(w.mu);
      auto& n = w.running[key];
      if (n >= callerWriteLimit()) {
        if (n == 0) w.running.erase(key);
        c.Header("Retry-After", "1");
        c.AbortWithStatusJSON(429, http::Envelope(nullptr, "too_many_requests", kTooManyWrites));
        return;
      }
      ++n;
    }
    struct Leave {
      CallerWrites& w;
      const std::string& key;
      ~Leave() {
        std::lock_guard lk(w.mu);
        if (auto it = w.running.find(key); it != w.running.end() && --it->second == 0) w.running.erase(it);
      }
    } leave{w, key};
    c.Next();
  };
}

}  // namespace hd::middleware
