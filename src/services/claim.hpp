// A claim of a name or a quota place in PostgreSQL, so that it holds across every server
// process over one database: one transaction takes transaction-scoped advisory locks on
// the claim's keys, runs the caller's checks (who holds the name, how many rows the quota
// counts) and writes the caller's row, then commits. A second claimant of a conflicting key
// waits for the commit and then sees the row. The agent is called after the commit, with
// nothing held; when it refuses, the caller removes the row it wrote (and only that one). A
// create whose object a killed server could leave behind holds its row pending meanwhile
// (services/pending_create.hpp: `PendingRow::hold` inside `fn`).
//
//   services::Claim claim;
//   claim.name(domain).quota(subscriptionID, "site");
//   auto st = claim.run(db, [&](db::Tx& tx) -> Status {
//     if (held) { http::Failure(c, 409, ...); return services::claimAnswered(); }
//     return tx.insert(site);
//   });
//   if (!st && st.error().is(services::kClaimAnswered)) return;   // the refusal is written
//
// Lock keys:
//   name:<host>                 a host name, lower case without its final dot: exclusive on
//                               the name itself and shared on each of its parents up to the
//                               registrable domain (public suffix list), so a claim conflicts
//                               only with claims of the same name, its parents and the names
//                               below it: "p.x", "Shop.P.X." and "www.p.x" wait on each other,
//                               "c1.p.x" and "c2.p.x" do not
//   quota:<subscription>:<kind> a package limit's count and the row it admits
//   pool:<reseller>:<kind>      the same for a reseller's pool over all its customers
//   other keys as given (database names "database:<name>", mail addresses, FTP logins:
//   name_lock.hpp's keys)
//
// Lock order, the one every request keeps: an in-process lock of name_lock.hpp (only where
// no claim covers its key), then an installer thread's turn (InstallerTasks::reserve), then
// the pool's hold ticket, then one claim's keys, all in one statement in sorted order, then
// any further pooled connection. No claim takes an in-process lock or a second claim's keys
// while it holds its own (a claim inside another's `fn` is the one exception: its keys are
// other kinds', taken after the outer's), and none calls an agent inside `fn` (the agent
// client counts a call made while its thread holds a pooled connection,
// core/thread_holds.hpp): ticket, connection and keys are held only for the wait and the
// claim's statements. Every wait on the way is bounded: a key held by
// another request past `claimWait()` gives kClaimBusy (answered 409 "busy"), a turn, hold
// ticket or connection not free in time kPoolBusy (503).
#pragma once
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

// The error `fn` returns after it has written a refusal: the transaction rolls back and the
// caller returns without another answer.
inline constexpr std::string_view kClaimAnswered = "claim answered";
Error claimAnswered();
// A claim whose keys another request held for longer than `claimWait()`: the request
// answers 409 "busy" (noted in its RequestScope).
inline constexpr std::string_view kClaimBusy = "claim busy";

// How long a claim waits for its keys (and then for a hold ticket): a few seconds, well
// under a request's time limit. Tests shorten it.
inline constexpr std::chrono::milliseconds kDefaultClaimWait{5'000};
std::chrono::milliseconds claimWait();
void setClaimWait(std::chrono::milliseconds wait);

// The exclusive key of one host name (see above); its parents are taken shared by `Claim::name`.
std::string nameClaimKey(std::string_view host);
std::string quotaClaimKey(std::uint64_t subscriptionID, std::string_view kind);
std::string poolClaimKey(std::uint64_t resellerID, std::string_view kind);

// One advisory lock of a claim.
struct ClaimKey {
  std::string key;
  bool shared = false;
  auto operator<=>(const ClaimKey&) const = default;
};

class Claim {
 public:
  Claim& name(std::string_view host);
  Claim& quota(std::uint64_t subscriptionID, std::string_view kind);
  Claim& pool(std::uint64_t resellerID, std::string_view kind);
  Claim& key(std::string key);

  // The locks in the order they are taken: sorted by key, each key once (exclusive where
  // any of its takers wants it so).
  std::vector<ClaimKey> locks() const;

  // The hold ticket (outermost claim of a thread), then one transaction: the locks, then
  // `fn`; committed when `fn` succeeds. Ticket and locks together wait at most `claimWait()`:
  // the locks in PostgreSQL's own queue (first come, first served), kClaimBusy when they
  // are not had by then, kPoolBusy when no ticket was.
  Status run(db::DB& db, const std::function<Status(db::Tx&)>& fn) const;

 private:
  std::vector<ClaimKey> keys_;
};

// Takes exclusive advisory locks of `keys` in `tx` (sorted, duplicates once), waiting up to
// `claimWait()` (kClaimBusy then); for a transaction that is already open (an import's).
Status lockClaimKeys(db::Tx& tx, std::vector<std::string> keys);

}  // namespace hd::services
