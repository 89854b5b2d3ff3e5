// The quota rules: package permissions, package limits per subscription, the reseller's
// pool limits over all its customers' subscriptions, and the disk overuse policy.
//
// A limit of 0 or less is unlimited; a resource is refused when the rows already counted
// reach the limit (the count is taken before the new row exists, so a limit of 5 allows
// five rows). Refusals wrap one of the two sentinels, so callers tell them apart with
// err.is(kErrQuotaExceeded) / err.is(kErrPermissionDenied):
//   "quota exceeded: site-Limit (3) erreicht"
//   "quota exceeded: Reseller-Pool site-Limit (10) erreicht"
//   "permission denied: perm_create_databases ist in diesem Paket nicht erlaubt"
// Every other error is a failed read or write and wraps neither: the rules fail closed, so a
// count that cannot be taken refuses rather than passes.
//
// The checker holds no state and no lock; make one around the database handle where it
// is needed. A count and the caller's later insert are separate statements.
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"
#include "models/hosting.hpp"

namespace hd::services {

inline constexpr std::string_view kErrQuotaExceeded = "quota exceeded";
inline constexpr std::string_view kErrPermissionDenied = "permission denied";

// A subscription with its package, as the rules read them.
struct ResolvedSubscription {
  models::Subscription Subscription;
  std::optional<models::Package> Package;  // absent when the package row is missing
};

// The package limits the rules count, with the table whose rows they count, in the rules'
// order: site, domain, subdomain, domain_alias, database, mailbox, ftp, cronjob, backup,
// wordpress, joomla.
struct PackageLimitKind {
  std::string_view kind;
  std::int64_t models::Package::*limit;
  std::string_view table;  // quoted table name
  bool skipErrored;        // installations in status "error" are not counted
};
std::span<const PackageLimitKind> packageLimitKinds();

// The rows of each of `kinds` that belong to any of `subscriptionIDs`, counted as the rules
// count them (`countErrored` counts failed installations too), in one statement whatever
// the number of kinds and rows. A kind outside packageLimitKinds() counts 0.
Result<std::vector<std::int64_t>> CountUsage(db::Session& db, const std::vector<std::uint64_t>& subscriptionIDs,
                                             std::span<const std::string_view> kinds, bool countErrored = false);

class QuotaChecker {
 public:
  explicit QuotaChecker(db::Session& db) : db_(&db) {}

  // Permission key (empty: not tested), then the package limit of `kind` (empty: no limit
  // tested), then the pool of the customer's reseller.
  Status CheckCreateAllowed(std::uint64_t subscriptionID, std::string_view permissionKey, std::string_view kind);
  // The pool limit of `kind` for the `resellers` row `resellerID`; a reseller without a
  // plan has an unlimited pool.
  Status CheckResellerPool(std::uint64_t resellerID, std::string_view kind);
  // Whether the subscription's package, or the reseller's plan, sets a limit of `kind` (a
  // read that fails counts as a limit): a create claims the quota's key only then.
  bool PackageLimits(std::uint64_t subscriptionID, std::string_view kind);
  bool PoolLimits(std::uint64_t resellerID, std::string_view kind);
  // The customer's active subscription with the lowest id, with its package. Fails with
  // "no active subscription found for customer <id>: <cause>"; the cause has the kind
  // db::kNotFound when the customer simply has none.
  Result<ResolvedSubscription> ResolveSubscriptionForCustomer(std::uint64_t customerID);
  // Logs the disk alert and applies the package's overuse policy ("block" suspends,
  // "notify" logs, "allow" and anything else do nothing) to one subscription.
  Status EnforceOverusePolicy(std::uint64_t subscriptionID);

 private:
  Status checkSubscriptionQuotaInternal(const ResolvedSubscription& s, std::string_view kind);
  Result<ResolvedSubscription> loadWithPackage(std::uint64_t subscriptionID);
  db::Session* db_;
};

}  // namespace hd::services
