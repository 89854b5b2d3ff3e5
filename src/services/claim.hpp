// A claim of a name or a quota place in PostgreSQL, so that it holds across every server
// process over one database: one transaction takes transaction-scoped advisory locks on
// the claim's keys, runs the caller's checks (who holds the name, how many rows the quota
// counts) and writes the caller's row, then commits. A second claimant of a conflicting key
// waits for the commit and then sees the row. The agent is called after the commit; when it
// refuses, the caller removes the row it wrote (and only that one).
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
//   name:<registrable domain>   every host name, read through the public suffix list, so
//                               "p.example", "Shop.P.Example." and "www.p.example" share one
//   quota:<subscription>:<kind> a package limit's count and the row it admits
//   pool:<reseller>:<kind>      the same for a reseller's pool over all its customers
//   other keys as given (mail addresses, FTP logins: name_lock.hpp's keys)
// Keys are taken in one order (sorted), so two claims never wait on each other crosswise.
// Inside `fn` every statement goes through `tx`: another statement would take a second
// pooled connection while this one is held.
#pragma once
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
// A claim whose locks stayed held by others for minutes (a hung holder).
inline constexpr std::string_view kClaimBusy = "claim busy";

std::string nameClaimKey(std::string_view host);
std::string quotaClaimKey(std::uint64_t subscriptionID, std::string_view kind);
std::string poolClaimKey(std::uint64_t resellerID, std::string_view kind);

class Claim {
 public:
  Claim& name(std::string_view host);
  Claim& quota(std::uint64_t subscriptionID, std::string_view kind);
  Claim& pool(std::uint64_t resellerID, std::string_view kind);
  Claim& key(std::string key);

  // The keys in the order they are taken.
  std::vector<std::string> keys() const;

  // One transaction: the locks, then `fn`; committed when `fn` succeeds. A lock another
  // transaction holds is waited for in short attempts, the connection given back between
  // them (`fn` runs once, after the locks are had); error kind kClaimBusy after two minutes.
  Status run(db::DB& db, const std::function<Status(db::Tx&)>& fn) const;

 private:
  std::vector<std::string> keys_;
};

// Takes the advisory locks of `keys` in `tx` (sorted, duplicates once), waiting as long as
// it takes; for a transaction that is already open (an import's).
Status lockClaimKeys(db::Tx& tx, std::vector<std::string> keys);

}  // namespace hd::services
