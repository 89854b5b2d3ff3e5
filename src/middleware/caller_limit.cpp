#include "middleware/caller_limit.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock.hpp"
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

// CallerLimit's refusals in the current second, by address and credential, and by address
// whatever the credential (new keys and junk headers cost the caller nothing).
struct Refusals {
  std::mutex mu;
  std::int64_t second = 0;
  std::unordered_map<std::string, std::size_t> count;
  std::unordered_map<std::string, std::size_t> byAddress;
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

// The address with the credential the request came with (its hash: a key is no map key).
std::string refusalKey(const http::Context& c) {
  auto credential = c.GetHeader("X-API-Key");
  if (credential.empty()) credential = c.GetHeader("Authorization");
  return fmt::format("{}\n{:x}", c.ClientIP(), std::hash<std::string_view>{}(credential));
}

std::int64_t currentSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(hd::now().time_since_epoch()).count();
}

// Counts a refusal of `c` in the current second; under mu.
void countRefusal(Refusals& r, const http::Context& c) {
  const auto second = currentSecond();
  if (second != r.second) {
    r.count.clear();
    r.byAddress.clear();
    r.second = second;
  }
  ++r.count[refusalKey(c)];
  ++r.byAddress[c.ClientIP()];
}

void refuseTooMany(http::Context& c) {
  c.Header("Retry-After", "1");
  c.AbortWithStatusJSON(429, http::Envelope(nullptr, "too_many_requests", kTooManyWrites));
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
std::size_t addressRefusalLimit() { return kAddressRefusalCallers * 2 * callerRequestLimit(); }
std::size_t callerFamilyLimit() { return familyLimit.load(); }
void setCallerFamilyLimit(std::size_t limit) { familyLimit.store(limit); }

http::HandlerFunc CallerLimit() {
  return [](http::Context& c) {
    // The guards' pass before the body took the place; the request holds it until it ends.
    if (c.Request().guarded) return c.Next();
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
        {
          auto& r = refusals();
          std::lock_guard rl(r.mu);
          countRefusal(r, c);
        }
        return refuseTooMany(c);
      }
      ++w.running[key];
      if (write) ++w.writes[key];
      if (family) ++w.families[*family];
    }
    struct Leave {
      CallerWrites& w;
      std::string key;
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
    };
    auto leave = std::make_shared<Leave>(w, std::move(key), write, family);
    // Held while the body arrives and the handler runs.
    if (c.Request().guardsOnly) c.Request().holds.push_back(leave);
    c.Next();
  };
}

http::HandlerFunc RefusalLimit() {
  return [](http::Context& c) {
    auto& r = refusals();
    {
      std::lock_guard lk(r.mu);
      if (r.count.empty()) return;  // nobody refused lately: no key to make
      if (r.second != currentSecond()) {
        r.count.clear();
        r.byAddress.clear();
        return;
      }
      auto it = r.count.find(refusalKey(c));
      auto address = r.byAddress.find(c.ClientIP());
      const bool caller = it != r.count.end() && it->second > 2 * callerRequestLimit();
      if (!caller && (address == r.byAddress.end() || address->second <= addressRefusalLimit())) return;
    }
    refuseTooMany(c);
  };
}

}  // namespace hd::middleware
