/*
 * Decides whether a subscription may gain another resource, by comparing counted rows with limits
 * found through pointers to model fields. Two static tables drive this: one maps a kind to a
 * package limit and its table, the other to a reseller plan limit and its counter.
 * CheckCreateAllowed loads the subscription, package and customer, then goes through permission,
 * package limit and reseller pool, stopping at the first refusal. PackageLimits and PoolLimits
 * read the same tables but answer only whether a limit exists. EnforceOverusePolicy is separate
 * and works on the stored disk usage, not on row counts.
 */
#include "services/quota.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"

namespace hd::services {
namespace {

using Counter = std::function<Result<std::int64_t>(db::Session&, const db::Query&)>;

// Hides the model type behind one function signature, so that counters for different models fit in
// the same array.
template <class R>
Counter counter() {
  return [](db::Session& s, const db::Query& q) { return s.count<R>(q); };
}

template <class R>
std::string_view quotedTable() {
  return R::table().quotedName;
}

// Every subscription, in any status, of every customer of the reseller.
constexpr std::string_view kPool =
    "SELECT subscriptions.id FROM subscriptions JOIN customers ON customers.id = subscriptions.customer_id "
    "WHERE customers.reseller_id = $1";

// One pool rule: the plan field holding the limit, and how to count the reseller's rows against
// it.
struct PoolKind {
  std::string_view kind;
  std::int64_t models::ResellerPlan::*limit;
  Counter count;
  std::string_view column;  // compared with the pool; empty: "reseller_id = $1"
};

// Built once, on the first call. Customers carry reseller_id themselves, hence the empty column;
// subscriptions are matched by their own id, and the other kinds by the subscription they belong
// to. A kind added here also needs its limit field in ResellerPlan.
const std::array<PoolKind, 11>& poolKinds() {
  static const std::array<PoolKind, 11> kinds{{
      {"site", &models::ResellerPlan::MaxSites, counter<models::Site>(), "subscription_id"},
      {"domain", &models::ResellerPlan::MaxDomains, counter<models::Domain>(), "subscription_id"},
      {"subdomain", &models::ResellerPlan::MaxSubdomains, counter<models::Subdomain>(), "subscription_id"},
      {"domain_alias", &models::ResellerPlan::MaxDomainAliases, counter<models::DomainAlias>(), "subscription_id"},
      {"database", &models::ResellerPlan::MaxDatabases, counter<models::Database>(), "subscription_id"},
      {"mailbox", &models::ResellerPlan::MaxMailboxes, counter<models::Mailbox>(), "subscription_id"},
      {"ftp", &models::ResellerPlan::MaxFTPAccounts, counter<models::FTPAccount>(), "subscription_id"},
      {"cronjob", &models::ResellerPlan::MaxCronJobs, counter<models::CronJob>(), "subscription_id"},
      {"backup", &models::ResellerPlan::MaxBackupCount, counter<models::BackupSchedule>(), "subscription_id"},
      {"customer", &models::ResellerPlan::MaxCustomers, counter<models::Customer>(), ""},
      {"subscription", &models::ResellerPlan::MaxSubscriptions, counter<models::Subscription>(), "id"},
  }};
  return kinds;
}

// The sentinel is passed twice: in front of the text for the reader, and on its own as the kind
// that callers test with is().
Error refusal(std::string_view sentinel, const std::string& detail) {
  return Error(fmt::format("{}: {}", sentinel, detail), std::string(sentinel));
}

}  // namespace

// Built on the first call, because the table names come from the models at run time. Only the two
// installation kinds set skipErrored, so a failed install does not use up a place in the package.
std::span<const PackageLimitKind> packageLimitKinds() {
  static const std::array<PackageLimitKind, 11> kinds{{
      {"site", &models::Package::MaxSites, quotedTable<models::Site>(), false},
      {"domain", &models::Package::MaxDomains, quotedTable<models::Domain>(), false},
      {"subdomain", &models::Package::MaxSubdomains, quotedTable<models::Subdomain>(), false},
      {"domain_alias", &models::Package::MaxDomainAliases, quotedTable<models::DomainAlias>(), false},
      {"database", &models::Package::MaxDatabases, quotedTable<models::Database>(), false},
      {"mailbox", &models::Package::MaxMailboxes, quotedTable<models::Mailbox>(), false},
      {"ftp", &models::Package::MaxFTPAccounts, quotedTable<models::FTPAccount>(), false},
      {"cronjob", &models::Package::MaxCronJobs, quotedTable<models::CronJob>(), false},
      {"backup", &models::Package::MaxBackupCount, quotedTable<models::BackupSchedule>(), false},
      {"wordpress", &models::Package::MaxWordPressInstalls, quotedTable<models::WordPressInstallation>(), true},
      {"joomla", &models::Package::MaxJoomlaInstalls, quotedTable<models::JoomlaInstallation>(), true},
  }};
  return kinds;
}

// The result has one entry per requested kind, in the order of `kinds`. With no kinds or no
// subscriptions it returns zeros without a query.
Result<std::vector<std::int64_t>> CountUsage(db::Session& db, const std::vector<std::uint64_t>& subscriptionIDs,
                                             std::span<const std::string_view> kinds, bool countErrored) {
  std::vector<std::int64_t> out(kinds.size(), 0);
  if (kinds.empty() || subscriptionIDs.empty()) return out;
  // One scalar subquery per kind; a kind without a table stays 0 and is not asked for.
  std::string sql;
  // Maps each result column back to its place in `kinds`. For {"site", "customer", "ftp"} it
  // becomes {0, 2}: column 1 goes to out[2], and out[1] stays 0 because "customer" is not a
  // package kind.
  std::vector<std::size_t> asked;
  bool withStatus = false;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    for (const auto& k : packageLimitKinds()) {
      if (k.kind != kinds[i]) continue;
      sql += sql.empty() ? "SELECT " : ", ";
      bool skip = k.skipErrored && !countErrored;
      // All the subqueries that skip failed installs share one $2. The flag records whether it
      // occurs at all, since the parameters sent must match the placeholders in the statement.
      withStatus = withStatus || skip;
      // A table name cannot be a bound parameter, so it is formatted into the text. It comes from
      // the static table; the caller's kind is only compared and never reaches the SQL.
      sql += fmt::format("(SELECT count(*) FROM {} WHERE subscription_id = ANY($1::bigint[]){})", k.table,
                         skip ? " AND status != $2" : "");
      asked.push_back(i);
      break;
    }
  }
  if (asked.empty()) return out;
  db::Params params{db::idArray(subscriptionIDs)};
  if (withStatus) params.emplace_back(std::string("error"));
  auto rows = db.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return out;
  const auto& row = (*rows)[0];
  for (std::size_t j = 0; j < asked.size(); ++j) out[asked[j]] = row[static_cast<int>(j)].as<std::int64_t>();
  return out;
}

// A missing package row is a valid result with an empty Package, which the rules treat as having
// no permissions to test and no limits. Any other failed package read is returned as an error, so
// that it cannot pass for "unlimited".
Result<ResolvedSubscription> QuotaChecker::loadWithPackage(std::uint64_t subscriptionID) {
  auto sub = db_->find<models::Subscription>(subscriptionID);
  if (!sub) return std::unexpected(sub.error());
  ResolvedSubscription r{std::move(*sub), std::nullopt};
  auto pkg = db_->find<models::Package>(r.Subscription.PackageID);
  if (pkg) r.Package = std::move(*pkg);
  else if (!pkg.error().is(db::kNotFound)) return std::unexpected(pkg.error());
  return r;
}

Status QuotaChecker::CheckCreateAllowed(std::uint64_t subscriptionID, std::string_view permissionKey,
                                        std::string_view kind) {
  auto s = loadWithPackage(subscriptionID);
  if (!s) return failWrap("load subscription", s.error());
  std::optional<models::Customer> customer;
  // A missing customer row only skips the pool step below; a read that fails for another reason
  // ends the check with an error.
  if (auto c = db_->find<models::Customer>(s->Subscription.CustomerID)) customer = std::move(*c);
  else if (!c.error().is(db::kNotFound)) return failWrap("load subscription", c.error());

  if (s->Package && !permissionKey.empty() && !s->Package->HasPermission(permissionKey))
    return std::unexpected(
        refusal(kErrPermissionDenied, fmt::format("{} ist in diesem Paket nicht erlaubt", permissionKey)));
  if (!kind.empty())
    if (auto q = checkSubscriptionQuotaInternal(*s, kind); !q) return q;
  // Reached only after the package limit has passed, so both limits must have room. With an empty
  // kind the pool check returns ok before it reads anything.
  if (customer && customer->ResellerID) return CheckResellerPool(*customer->ResellerID, kind);
  return ok();
}

// Looks the kind up, reads its limit through the member pointer and counts only when that limit is
// positive. A kind outside the table passes.
Status QuotaChecker::checkSubscriptionQuotaInternal(const ResolvedSubscription& s, std::string_view kind) {
  if (!s.Package || kind.empty()) return ok();
  for (const auto& k : packageLimitKinds()) {
    if (k.kind != kind) continue;
    std::int64_t limit = (*s.Package).*k.limit;
    if (limit <= 0) return ok();  // unlimited: nothing to count
    // countErrored keeps its default of false, so failed WordPress and Joomla installs are not
    // held against the limit.
    auto n = CountUsage(*db_, {s.Subscription.ID}, std::span(&kind, 1));
    if (!n) return failWrap(fmt::format("count {}", kind), n.error());
    if ((*n)[0] >= limit)
      return std::unexpected(refusal(kErrQuotaExceeded, fmt::format("{}-Limit ({}) erreicht", kind, limit)));
    return ok();
  }
  return ok();
}

// Follows reseller to plan to limit, then counts. A missing reseller row is an error here, while a
// missing plan row is not.
Status QuotaChecker::CheckResellerPool(std::uint64_t resellerID, std::string_view kind) {
  if (kind.empty()) return ok();
  auto reseller = db_->find<models::Reseller>(resellerID);
  if (!reseller) return failWrap("load reseller", reseller.error());
  if (!reseller->ResellerPlanID) return ok();
  auto plan = db_->find<models::ResellerPlan>(*reseller->ResellerPlanID);
  if (!plan) {
    if (plan.error().is(db::kNotFound)) return ok();  // a plan that no longer exists limits nothing
    return failWrap("load reseller", plan.error());
  }
  // "wordpress" and "joomla" have no pool rule, so they run through the loop and pass.
  for (const auto& k : poolKinds()) {
    if (k.kind != kind) continue;
    std::int64_t limit = (*plan).*k.limit;
    if (limit <= 0) return ok();
    // In both forms $1 is the reseller id. For "site" the condition reads subscription_id IN (the
    // subscriptions of the reseller's customers), for "subscription" it reads id IN (the same),
    // and for "customer" it is reseller_id = $1.
    auto n = k.column.empty() ? k.count(*db_, db::where("reseller_id = $1", resellerID))
                              : k.count(*db_, db::where(fmt::format("{} IN ({})", k.column, kPool), resellerID));
    if (!n) return failWrap(fmt::format("count reseller pool {}", kind), n.error());
    if (*n >= limit)
      return std::unexpected(
          refusal(kErrQuotaExceeded, fmt::format("Reseller-Pool {}-Limit ({}) erreicht", kind, limit)));
    return ok();
  }
  return ok();
}

// The kind is matched before any read, so an unknown one costs no query. A missing subscription or
// package row means no limit; this must stay in step with checkSubscriptionQuotaInternal, which
// also lets a missing package pass.
bool QuotaChecker::PackageLimits(std::uint64_t subscriptionID, std::string_view kind) {
  for (const auto& k : packageLimitKinds()) {
    if (k.kind != kind) continue;
    auto sub = db_->find<models::Subscription>(subscriptionID);
    // True for a failed read, false for a row that does not exist.
    if (!sub) return !sub.error().is(db::kNotFound);
    auto pkg = db_->find<models::Package>(sub->PackageID);
    if (!pkg) return !pkg.error().is(db::kNotFound);
    return (*pkg).*k.limit > 0;
  }
  return false;
}

// Takes the same path as CheckResellerPool without counting. A missing reseller answers false
// here, whereas that check reports an error.
bool QuotaChecker::PoolLimits(std::uint64_t resellerID, std::string_view kind) {
  for (const auto& k : poolKinds()) {
    if (k.kind != kind) continue;
    auto reseller = db_->find<models::Reseller>(resellerID);
    if (!reseller) return !reseller.error().is(db::kNotFound);
    if (!reseller->ResellerPlanID) return false;
    auto plan = db_->find<models::ResellerPlan>(*reseller->ResellerPlanID);
    if (!plan) return !plan.error().is(db::kNotFound);
    return (*plan).*k.limit > 0;
  }
  return false;
}

Result<ResolvedSubscription> QuotaChecker::ResolveSubscriptionForCustomer(std::uint64_t customerID) {
  auto ctx = fmt::format("no active subscription found for customer {}", customerID);
  auto sub = db_->first<models::Subscription>(
      db::where("customer_id = $1 AND status = $2", customerID, "active").orderBy("id ASC"));
  if (!sub) return std::unexpected(wrap(ctx, sub.error()));
  ResolvedSubscription r{std::move(*sub), std::nullopt};
  auto pkg = db_->find<models::Package>(r.Subscription.PackageID);
  // A subscription whose package row is gone is still returned, with Package empty.
  if (pkg) r.Package = std::move(*pkg);
  else if (!pkg.error().is(db::kNotFound)) return std::unexpected(wrap(ctx, pkg.error()));
  return r;
}

// Compares the disk usage stored in the subscription row with the package quota; it measures
// nothing itself. Being over quota is not an error for the caller: a failed status comes only from
// a read or the update.
Status QuotaChecker::EnforceOverusePolicy(std::uint64_t subscriptionID) {
  auto s = loadWithPackage(subscriptionID);
  if (!s) return failWrap("load subscription", s.error());
  // A suspended subscription leaves before the alert too, so later runs neither log nor suspend it
  // again.
  if (!s->Package || s->Subscription.Status == "suspended") return ok();
  const auto& pkg = *s->Package;
  const auto& sub = s->Subscription;
  std::int64_t quota = pkg.DiskQuotaMB;
  if (quota <= 0) return ok();
  std::int64_t usage = sub.DiskUsageMB;
  // With a quota of 1001 MB and 80 percent the alert starts at 800 MB, as 80080 / 100 drops the
  // fraction. A value outside 1 to 99 turns the alert off.
  std::int64_t pct = pkg.DiskAlertPct;

  // quota × pct / 100, truncated; 128 bits so that no stored quota can overflow it.
  if (pct >= 1 && pct <= 99 && usage >= static_cast<__int128>(quota) * pct / 100)
    log::warn("subscription disk usage exceeds alert threshold",
              {{"subscription_id", sub.ID}, {"username", sub.LinuxUsername}, {"usage_mb", usage},
               {"quota_mb", quota}, {"alert_pct", pct}});

  // Usage equal to the quota is still allowed, unlike the row limits, which refuse at equality:
  // 1000 of 1000 MB passes, 1001 goes on to the policy.
  if (usage <= quota) return ok();
  if (pkg.OverusePolicy == "block") {
    // Only the status field is written. The warning follows a successful update, so it never
    // reports a suspension that failed.
    auto n = db_->updateFields<models::Subscription>(sub.ID, {{"status", "suspended"}});
    if (!n) return failWrap(fmt::format("suspend subscription {}", sub.ID), n.error());
    log::warn("subscription suspended due to disk overuse",
              {{"subscription_id", sub.ID}, {"username", sub.LinuxUsername}, {"usage_mb", usage}, {"quota_mb", quota}});
  } else if (pkg.OverusePolicy == "notify") {
    log::warn("subscription disk quota exceeded (notify policy)",
              {{"subscription_id", sub.ID}, {"username", sub.LinuxUsername}, {"usage_mb", usage}, {"quota_mb", quota}});
  }
  return ok();
}

}  // namespace hd::services
