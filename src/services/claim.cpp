#include "services/claim.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/ranges.h>

#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "services/name_rules.hpp"

namespace hd::services {

Error claimAnswered() { return Error{std::string(kClaimAnswered), std::string(kClaimAnswered)}; }

std::string nameClaimKey(std::string_view host) { return "name:" + registrableDomain(trimASCIISpace(host)); }

std::string quotaClaimKey(std::uint64_t subscriptionID, std::string_view kind) {
  return fmt::format("quota:{}:{}", subscriptionID, kind);
}

std::string poolClaimKey(std::uint64_t resellerID, std::string_view kind) {
  return fmt::format("pool:{}:{}", resellerID, kind);
}

Claim& Claim::name(std::string_view host) {
  keys_.push_back(nameClaimKey(host));
  return *this;
}

Claim& Claim::quota(std::uint64_t subscriptionID, std::string_view kind) {
  keys_.push_back(quotaClaimKey(subscriptionID, kind));
  return *this;
}

Claim& Claim::pool(std::uint64_t resellerID, std::string_view kind) {
  keys_.push_back(poolClaimKey(resellerID, kind));
  return *this;
}

Claim& Claim::key(std::string key) {
  keys_.push_back(std::move(key));
  return *this;
}

std::vector<std::string> Claim::keys() const {
  auto out = keys_;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

namespace {

// How long one attempt waits for a lock while holding its pooled connection, and how long a
// claim keeps trying. A holder may be in an agent call inside its transaction (provisioning):
// waiters then give their connection back between attempts, so they never starve the
// holder of the second connection it may need.
constexpr auto kLockWaitPerAttempt = std::chrono::milliseconds(200);
constexpr auto kClaimPatience = std::chrono::seconds(120);

bool isLockTimeout(const Error& e) { return e.msg.find("SQLSTATE 55P03") != std::string::npos; }

Status takeLocks(db::Tx& tx, std::vector<std::string> keys, bool bounded) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (bounded)
    if (auto r = tx.exec(fmt::format("SET LOCAL lock_timeout = '{}ms'", kLockWaitPerAttempt.count())); !r)
      return std::unexpected(r.error());
  // One statement per key keeps the order; a 64-bit hash of the text, so two keys share a
  // lock only by a collision, which costs a wait and nothing else.
  for (const auto& k : keys)
    if (auto r = tx.query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {k}); !r)
      return std::unexpected(r.error());
  if (bounded)
    if (auto r = tx.exec("SET LOCAL lock_timeout TO DEFAULT"); !r) return std::unexpected(r.error());
  return ok();
}

}  // namespace

Status lockClaimKeys(db::Tx& tx, std::vector<std::string> keys) { return takeLocks(tx, std::move(keys), false); }

namespace {
// Claims this thread runs now: a claim inside another's `fn` takes no second ticket.
thread_local int claimDepth = 0;
}  // namespace

Status Claim::run(db::DB& db, const std::function<Status(db::Tx&)>& fn) const {
  // The transaction may stay open across agent calls: a ticket first, so that many such
  // claims at once never hold every pooled connection while each waits for another.
  std::optional<db::Pool::HoldTicket> ticket;
  if (claimDepth == 0 && db.pool()) {
    ticket = db.pool()->tryHoldTicket();
    if (!ticket) {
      RequestScope::release();
      ticket.emplace(db.pool()->holdTicket());
    }
  }
  ++claimDepth;
  struct Leave {
    ~Leave() { --claimDepth; }
  } leave;
  const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    bool timedOut = false;
    auto s = db.transaction([&](db::Tx& tx) -> Status {
      if (auto l = takeLocks(tx, keys_, true); !l) {
        timedOut = isLockTimeout(l.error());
        return l;
      }
      return fn(tx);
    });
    if (s || !timedOut) return s;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("claim of {} still held by another request", fmt::join(keys(), ", ")),
                  std::string(kClaimBusy));
    RequestScope::release();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace hd::services
