#include "services/claim.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "services/name_rules.hpp"

namespace hd::services {

Error claimAnswered() { return Error{std::string(kClaimAnswered), std::string(kClaimAnswered)}; }

namespace {

std::atomic<std::int64_t> claimWaitMs{kDefaultClaimWait.count()};

// Lower case, surrounding blanks and the final dot dropped: the spelling the keys compare.
std::string claimHost(std::string_view host) {
  host = trimASCIISpace(host);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return toLowerASCII(host);
}

}  // namespace

std::chrono::milliseconds claimWait() { return std::chrono::milliseconds(claimWaitMs.load()); }
void setClaimWait(std::chrono::milliseconds wait) { claimWaitMs.store(wait.count()); }

std::string nameClaimKey(std::string_view host) { return "name:" + claimHost(host); }

std::string quotaClaimKey(std::uint64_t subscriptionID, std::string_view kind) {
  return fmt::format("quota:{}:{}", subscriptionID, kind);
}

std::string poolClaimKey(std::uint64_t resellerID, std::string_view kind) {
  return fmt::format("pool:{}:{}", resellerID, kind);
}

Claim& Claim::name(std::string_view host) {
  const std::string name = claimHost(host);
  keys_.push_back({"name:" + name, false});
  // Each parent up to the registrable domain, shared: a claim of a parent (exclusive on it)
  // waits for this one, a claim of a sibling does not.
  const std::string top = registrableDomain(name);
  if (top.size() < name.size() && name.ends_with(top) && name[name.size() - top.size() - 1] == '.') {
    for (std::size_t dot = name.find('.'); dot != std::string::npos && dot + 1 <= name.size() - top.size();
         dot = name.find('.', dot + 1))
      keys_.push_back({"name:" + name.substr(dot + 1), true});
  }
  return *this;
}

Claim& Claim::quota(std::uint64_t subscriptionID, std::string_view kind) {
  keys_.push_back({quotaClaimKey(subscriptionID, kind), false});
  return *this;
}

Claim& Claim::pool(std::uint64_t resellerID, std::string_view kind) {
  keys_.push_back({poolClaimKey(resellerID, kind), false});
  return *this;
}

Claim& Claim::key(std::string key) {
  keys_.push_back({std::move(key), false});
  return *this;
}

namespace {

std::vector<ClaimKey> sortedLocks(std::vector<ClaimKey> keys) {
  // Exclusive sorts before shared for one key: the first of each key is the one kept.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.key == b.key; }),
             keys.end());
  return keys;
}

bool isWaitOver(const Error& e) {
  return e.msg.find("SQLSTATE 55P03") != std::string::npos || e.msg.find("SQLSTATE 57014") != std::string::npos;
}

std::string describe(const std::vector<ClaimKey>& keys) {
  std::string out;
  for (const auto& k : keys) {
    if (!out.empty()) out += ", ";
    out += k.key;
    if (k.shared) out += " (shared)";
  }
  return out;
}

// All locks in one statement, left to right in sorted order, under a time limit for the
// whole: a waiter queues in PostgreSQL's lock queue and is served in turn, and gives up at
// the limit with kClaimBusy. A 64-bit hash of the text, so two keys share a lock only by a
// collision, which costs a wait and nothing else.
Status takeLocks(db::Tx& tx, const std::vector<ClaimKey>& keys, std::chrono::milliseconds wait) {
  if (keys.empty()) return ok();
  std::string sql = "SELECT ";
  db::Params params;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) sql += ", ";
    sql += fmt::format("{}(hashtextextended(${}, 0))",
                       keys[i].shared ? "pg_advisory_xact_lock_shared" : "pg_advisory_xact_lock", i + 1);
    params.emplace_back(keys[i].key);
  }
  const auto limit = fmt::format("{}ms", std::max<std::int64_t>(1, wait.count()));
  if (auto r = tx.query("SELECT set_config('lock_timeout', $1, true), set_config('statement_timeout', $1, true)",
                        {limit});
      !r)
    return std::unexpected(r.error());
  if (auto r = tx.query(sql, params); !r) {
    if (!isWaitOver(r.error())) return std::unexpected(r.error());
    RequestScope::noteShortage(RequestScope::Shortage::Busy);
    return fail(fmt::format("claim of {} still held by another request", describe(keys)), std::string(kClaimBusy));
  }
  if (auto r = tx.exec("SET LOCAL lock_timeout TO DEFAULT"); !r) return std::unexpected(r.error());
  if (auto r = tx.exec("SET LOCAL statement_timeout TO DEFAULT"); !r) return std::unexpected(r.error());
  return ok();
}

// Claims this thread runs now: a claim inside another's `fn` takes no second ticket.
thread_local int claimDepth = 0;

}  // namespace

std::vector<ClaimKey> Claim::locks() const { return sortedLocks(keys_); }

Status lockClaimKeys(db::Tx& tx, std::vector<std::string> keys) {
  std::vector<ClaimKey> locks;
  for (auto& k : keys) locks.push_back({std::move(k), false});
  return takeLocks(tx, sortedLocks(std::move(locks)), claimWait());
}

Status Claim::run(db::DB& db, const std::function<Status(db::Tx&)>& fn) const {
  const auto locks = sortedLocks(keys_);
  const auto deadline = std::chrono::steady_clock::now() + claimWait();
  // The waits below may last: the request's turn and parked connection go first.
  RequestScope::release();
  const bool outermost = claimDepth == 0;
  ++claimDepth;
  struct Leave {
    ~Leave() { --claimDepth; }
  } leave;
  // The transaction holds its connection while it waits in PostgreSQL's queue (never across
  // an agent call: core/thread_holds.hpp): a ticket first, so that such claims, waiting or
  // running, never hold every pooled connection while one of them needs another (a
  // holder's second statement); twenty claims of one name at once would otherwise. One
  // caller's claims hold at most its bound of writes (middleware/caller_limit.hpp), at most
  // half the tickets, so one tenant's waits never make another's claims wait for a ticket.
  std::optional<db::Pool::HoldTicket> ticket;
  if (outermost && db.pool()) {
    ticket = db.pool()->tryHoldTicket();
    if (!ticket) {
      auto t = db.pool()->holdTicket(deadline);
      if (!t) return std::unexpected(t.error());
      ticket.emplace(std::move(*t));
    }
  }
  return db.transaction([&](db::Tx& tx) -> Status {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto l = takeLocks(tx, locks, std::max(left, std::chrono::milliseconds(100))); !l) return l;
    return fn(tx);
  });
}

}  // namespace hd::services
