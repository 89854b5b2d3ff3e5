#include "middleware/caller_limit.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/claims.hpp"
#include "http/envelope.hpp"

namespace hd::middleware {

namespace {

std::atomic<std::size_t> writeLimit{kDefaultCallerWriteLimit};
std::atomic<std::size_t> requestLimit{kDefaultCallerRequestLimit};
std::atomic<std::size_t> familyLimit{kDefaultCallerFamilyLimit};

struct CallerWrites {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> running;  // caller -> requests under way
  std::unordered_map<std::string, std::size_t> writes;   // caller -> writes under way
  std::unordered_map<std::uint64_t, std::size_t> families;  // reseller -> its family's requests
};

CallerWrites& callerWrites() {
  static CallerWrites w;
  return w;
}

bool isRead(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// The user is the caller, its sessions and API keys together: keys cost nothing to make,
// and a bound per key would let one tenant hold as many writes as it made keys. An
// administrator or reseller acting as another user is the caller itself, whoever it acts
// as: a reseller acting as each of its customers would hold a bound per customer. Without
// a sign-in (the sign-in itself, whose password comparisons queue on the address's lock)
// the caller is its address.
std::string callerKey(const http::Context& c) {
  if (const auto* claims = http::GetClaims(c); claims && claims->ImpersonatedBy)
    return "u" + std::to_string(*claims->ImpersonatedBy);
  if (auto user = http::GetUserID(c)) return "u" + std::to_string(*user);
  return "a" + c.ClientIP();
}

}  // namespace

std::size_t callerWriteLimit() { return writeLimit.load(); }
void setCallerWriteLimit(std::size_t limit) { writeLimit.store(limit); }
std::size_t callerRequestLimit() { return requestLimit.load(); }
void setCallerRequestLimit(std::size_t limit) { requestLimit.store(limit); }
std::size_t callerFamilyLimit() { return familyLimit.load(); }
void setCallerFamilyLimit(std::size_t limit) { familyLimit.store(limit); }

http::HandlerFunc CallerLimit() {
  return [](http::Context& c) {
    auto key = callerKey(c);
    const bool write = !isRead(c.Method());
    const auto* familyOf = c.GetAs<std::uint64_t>(kCallerFamilyKey);
    const std::optional<std::uint64_t> family = familyOf ? std::optional(*familyOf) : std::nullopt;
    auto& w = callerWrites();
    {
      std::lock_guard lk(w.mu);
      auto count = [](const auto& m, const auto& k) -> std::size_t {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
      };
      if (count(w.running, key) >= callerRequestLimit() || (write && count(w.writes, key) >= callerWriteLimit()) ||
          (family && count(w.families, *family) >= callerFamilyLimit())) {
        c.Header("Retry-After", "1");
        c.AbortWithStatusJSON(429, http::Envelope(nullptr, "too_many_requests", kTooManyWrites));
        return;
      }
      ++w.running[key];
      if (write) ++w.writes[key];
      if (family) ++w.families[*family];
    }
    struct Leave {
      CallerWrites& w;
      const std::string& key;
      bool write;
      std::optional<std::uint64_t> family;
      ~Leave() {
        std::lock_guard lk(w.mu);
        auto drop = [](auto& m, const auto& k) {
          if (auto it = m.find(k); it != m.end() && --it->second == 0) m.erase(it);
        };
        drop(w.running, key);
        if (write) drop(w.writes, key);
        if (family) drop(w.families, *family);
      }
    } leave{w, key, write, family};
    c.Next();
  };
}

}  // namespace hd::middleware
