#include "middleware/caller_limit.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "http/ip.hpp"

namespace hd::middleware {

namespace {

std::atomic<std::size_t> writeLimit{kDefaultCallerWriteLimit};
std::atomic<std::size_t> requestLimit{kDefaultCallerRequestLimit};
std::atomic<std::size_t> familyLimit{kDefaultCallerFamilyLimit};

// A credential let through at its address lately, and whose it is: once the address is past
// its refusals, the credentials it served go on by their caller's own tally, so the users
// behind one NAT address keep their way in while a neighbour floods it.
struct Served {
  std::string caller;
  std::optional<std::uint64_t> family;
  std::int64_t second = 0;  // last let through or refused by CallerLimit
};
// Entries younger than this count; the map holds at most kServedEntries (swept of older ones
// at most once a second, new credentials not noted while it is full of younger ones).
constexpr std::int64_t kServedSeconds = 60;
constexpr std::size_t kServedEntries = 16384;

struct CallerWrites {
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> running;  // caller -> requests under way
  std::unordered_map<std::string, std::size_t> writes;   // caller -> writes under way
  std::unordered_map<std::uint64_t, std::size_t> families;  // reseller -> its family's requests
  std::unordered_map<std::string, Served> served;  // refusal key -> its caller
  std::int64_t sweptAt = 0;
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
  std::unordered_map<std::string, std::size_t> byCaller;  // address and caller, all its credentials
  std::unordered_map<std::string, std::size_t> byFamily;  // address and reseller, all its family's callers
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

// The client's network (an IPv6 client by its /64): counted by address, one client could
// take a fresh tally with every address of its network.
std::string clientNetwork(const http::Context& c) { return http::ClientNetwork(c.ClientIP()); }

// The address with the credential the request came with (its hash: a key is no map key).
std::string refusalKey(const http::Context& c) {
  auto credential = c.GetHeader("X-API-Key");
  if (credential.empty()) credential = c.GetHeader("Authorization");
  return fmt::format("{}\n{:x}", clientNetwork(c), std::hash<std::string_view>{}(credential));
}

std::int64_t currentSecond() {
  return std::chrono::duration_cast<std::chrono::seconds>(hd::now().time_since_epoch()).count();
}

void startSecond(Refusals& r, std::int64_t second) {
  r.count.clear();
  r.byAddress.clear();
  r.byCaller.clear();
  r.byFamily.clear();
  r.second = second;
}

std::string addressCaller(const http::Context& c, std::string_view caller) {
  return fmt::format("{}\n{}", clientNetwork(c), caller);
}

std::string addressFamily(const http::Context& c, std::uint64_t family) {
  return fmt::format("{}\n{}", clientNetwork(c), family);
}

// Counts a refusal of `c`, made by `caller` of `family`, in the current second; under mu.
void countRefusal(Refusals& r, const http::Context& c, std::string_view caller, std::optional<std::uint64_t> family) {
  const auto second = currentSecond();
  if (second != r.second) startSecond(r, second);
  ++r.count[refusalKey(c)];
  ++r.byAddress[clientNetwork(c)];
  ++r.byCaller[addressCaller(c, caller)];
  if (family) ++r.byFamily[addressFamily(c, *family)];
}

// Notes that the request's credential, at its address, is `caller`'s; under w.mu.
void noteServed(CallerWrites& w, std::string key, const std::string& caller, std::optional<std::uint64_t> family,
                std::int64_t second) {
  if (auto it = w.served.find(key); it != w.served.end()) {
    it->second = {caller, family, second};
    return;
  }
  if (w.served.size() >= kServedEntries && w.sweptAt != second) {
    w.sweptAt = second;
    std::erase_if(w.served, [&](const auto& e) { return second - e.second.second >= kServedSeconds; });
  }
  if (w.served.size() < kServedEntries) w.served.emplace(std::move(key), Served{caller, family, second});
}

// The caller a credential was noted for at its address lately, with its family; none when
// not noted.
std::optional<Served> servedCaller(const std::string& key, std::int64_t second) {
  auto& w = callerWrites();
  std::lock_guard lk(w.mu);
  auto it = w.served.find(key);
  if (it == w.served.end() || second - it->second.second >= kServedSeconds) return std::nullopt;
  return it->second;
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
// the caller is its address (its network).
std::string callerKey(const http::Context& c) {
  if (const auto* claims = http::GetClaims(c); claims && claims->ImpersonatedBy)
    return "u" + std::to_string(*claims->ImpersonatedBy);
  if (auto user = http::GetUserID(c)) return "u" + std::to_string(*user);
  return "a" + clientNetwork(c);
}

}  // namespace

std::size_t callerWriteLimit() { return writeLimit.load(); }
void setCallerWriteLimit(std::size_t limit) { writeLimit.store(limit); }
std::size_t callerRequestLimit() { return requestLimit.load(); }
void setCallerRequestLimit(std::size_t limit) { requestLimit.store(limit); }
std::size_t addressRefusalLimit() { return kAddressRefusalCallers * 2 * callerRequestLimit(); }
std::size_t callerFamilyLimit() { return familyLimit.load(); }
void setCallerFamilyLimit(std::size_t limit) { familyLimit.store(limit); }
std::size_t familyRefusalLimit() { return 2 * callerFamilyLimit(); }

void resetRefusalCounts() {
  {
    auto& r = refusals();
    std::lock_guard lk(r.mu);
    startSecond(r, 0);
  }
  auto& w = callerWrites();
  std::lock_guard lk(w.mu);
  w.served.clear();
  w.sweptAt = 0;
}

http::HandlerFunc CallerLimit() {
  return [](http::Context& c) {
    auto key = callerKey(c);
    // What its agent answers hold of the parse memory and the spool all answers share is
    // counted to it.
    RequestScope::noteCaller(key);
    const auto* familyOf = c.GetAs<std::uint64_t>(kCallerFamilyKey);
    // A reseller's customers share the spool's answers as one holder (core/spool_disk.hpp).
    RequestScope::noteCallerFamily(familyOf ? std::to_string(*familyOf) : std::string());
    // The guards' pass before the body took the place; the request holds it until it ends.
    if (c.Request().guarded) return c.Next();
    const bool write = !isRead(c.Method());
    const std::optional<std::uint64_t> family = familyOf ? std::optional(*familyOf) : std::nullopt;
    auto& w = callerWrites();
    auto credentialKey = refusalKey(c);
    const auto second = currentSecond();
    {
      std::lock_guard lk(w.mu);
      noteServed(w, std::move(credentialKey), key, family, second);
      auto count = [](const auto& m, const auto& k) -> std::size_t {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
      };
      if (count(w.running, key) >= callerRequestLimit() || (write && count(w.writes, key) >= callerWriteLimit()) ||
          (family && count(w.families, *family) >= callerFamilyLimit())) {
        {
          auto& r = refusals();
          std::lock_guard rl(r.mu);
          countRefusal(r, c, key, family);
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
    // Its answers held in the spool are shared out by it (core/spool_disk.hpp).
    RequestScope::noteCaller(leave->key);
    c.Next();
    // An answer written from its file waits for its client without a worker: its place stays
    // held until it is written or the connection ends, so a caller holds no more such answers
    // in the spool than its limit lets it have requests.
    if (c.AnsweredFromFile() && !c.Request().guardsOnly) c.Request().holds.push_back(std::move(leave));
  };
}

std::size_t callerRequestsHeld() {
  auto& w = callerWrites();
  std::lock_guard lk(w.mu);
  std::size_t n = 0;
  for (const auto& [caller, running] : w.running) n += running;
  return n;
}

http::HandlerFunc RefusalLimit() {
  return [](http::Context& c) {
    auto& r = refusals();
    std::string key;
    std::int64_t second = 0;
    bool overCredential = false;
    {
      std::lock_guard lk(r.mu);
      if (r.count.empty()) return;  // nobody refused lately: no key to make
      second = currentSecond();
      if (r.second != second) {
        startSecond(r, second);
        return;
      }
      key = refusalKey(c);
      auto it = r.count.find(key);
      auto address = r.byAddress.find(clientNetwork(c));
      overCredential = it != r.count.end() && it->second > 2 * callerRequestLimit();
      if (!overCredential && (address == r.byAddress.end() || address->second <= addressRefusalLimit())) return;
    }
    if (overCredential) return refuseTooMany(c);
    // The address is past its refusals: a credential it let through lately goes on by its
    // caller's tally at the address, all its credentials together, and its family's, all
    // the reseller's customers together (each signed in there would otherwise cost its own
    // tally of authentications); any other is refused.
    if (const auto served = servedCaller(key, second)) {
      std::lock_guard lk(r.mu);
      if (r.second != second) return;
      auto within = [](const auto& m, const std::string& k, std::size_t bound) {
        auto it = m.find(k);
        return it == m.end() || it->second <= bound;
      };
      if (within(r.byCaller, addressCaller(c, served->caller), 2 * callerRequestLimit()) &&
          (!served->family || within(r.byFamily, addressFamily(c, *served->family), familyRefusalLimit())))
        return;
    }
    refuseTooMany(c);
  };
}

}  // namespace hd::middleware
