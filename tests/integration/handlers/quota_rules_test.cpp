// The quota rules against a real database: package limits per kind, permissions, the
// reseller pool, choosing the subscription, the overuse policy, and failing closed.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "integration/handlers/quota_fixture.hpp"
#include "services/quota.hpp"
#include "support/db_fixture.hpp"

namespace hd::test {
namespace {

using namespace quota;
using services::kErrPermissionDenied;
using services::kErrQuotaExceeded;
using services::QuotaChecker;

// Writes packages, plans, customers, subscriptions and counted rows to the database, asks a fresh
// QuotaChecker for a verdict, and compares the returned Status by error kind and exact text. The
// expectations fix the order of the checks: permission first, then the package's limit, then the
// reseller's pool. Disk overuse takes a separate path through EnforceOverusePolicy and is judged
// by the captured log messages and the status stored afterwards. errorText turns a Status that
// succeeded into "passed", so one table column can hold both outcomes.
std::string errorText(const Status& s) { return s ? std::string("passed") : s.error().msg; }

class QuotaRules : public DBTest {};

// Ties a kind's name to the package field that limits it, as a pointer to member, so one loop can
// set a different field for each kind.
struct KindField {
  std::string_view kind;
  std::int64_t models::Package::*limit;
};
const KindField kPackageKinds[] = {
    {"site", &models::Package::MaxSites},
    {"domain", &models::Package::MaxDomains},
    {"subdomain", &models::Package::MaxSubdomains},
    {"domain_alias", &models::Package::MaxDomainAliases},
    {"database", &models::Package::MaxDatabases},
    {"mailbox", &models::Package::MaxMailboxes},
    {"ftp", &models::Package::MaxFTPAccounts},
    {"cronjob", &models::Package::MaxCronJobs},
    {"backup", &models::Package::MaxBackupCount},
    {"wordpress", &models::Package::MaxWordPressInstalls},
    {"joomla", &models::Package::MaxJoomlaInstalls},
};

// Runs each kind through each case with a package, customer and subscription of its own, so rows
// of one combination never add to the count of the next.
TEST_F(QuotaRules, PackageLimitPerKind) {
  // A limit of 0 or below means unlimited: 3 rows pass under 0 and under -1. Above 0, the check
  // refuses once the rows reach the limit: with limit 3, 2 rows leave room for one more, 3 do not,
  // and 4, already over, are refused as well.
  struct Case {
    std::int64_t limit;
    int rows;
    bool refused;
  } cases[] = {{0, 3, false}, {-1, 3, false}, {3, 2, false}, {3, 3, true}, {3, 4, true}, {1, 1, true}};
  for (const auto& k : kPackageKinds) {
    for (const auto& c : cases) {
      // Member access binds tighter than .*, so this reads p.*(k.limit) and sets just the field of
      // the kind under test.
      auto pkg = addPackage(db(), [&](models::Package& p) { p.*k.limit = c.limit; });
      auto sub = addSubscription(db(), addCustomer(db()), pkg);
      addRows(db(), k.kind, sub, c.rows);
      // The empty permission key skips the permission step, which leaves the count as the reason
      // for a refusal.
      auto s = QuotaChecker(db()).CheckCreateAllowed(sub, "", k.kind);
      SCOPED_TRACE(fmt::format("{} limit {} rows {}", k.kind, c.limit, c.rows));
      if (!c.refused) {
        EXPECT_TRUE(s) << errorText(s);
        continue;
      }
      // Must stop the test here if the check passed, because the next lines read s.error().
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().is(kErrQuotaExceeded));
      // The text carries the limit and not the count: 4 rows against limit 3 still say "(3)".
      EXPECT_EQ(s.error().msg, fmt::format("quota exceeded: {}-Limit ({}) erreicht", k.kind, c.limit));
    }
  }
}

TEST_F(QuotaRules, WhatCounts) {
  // Installations in status "error" do not count; every other status does.
  for (std::string_view kind : {"wordpress", "joomla"}) {
    auto pkg = addPackage(db(), [](models::Package& p) { p.MaxWordPressInstalls = p.MaxJoomlaInstalls = 2; });
    auto sub = addSubscription(db(), addCustomer(db()), pkg);
    // Three rows already exceed the limit of 2, so the pass below shows that they are left out of
    // the count.
    addRows(db(), kind, sub, 3, "error");
    addRows(db(), kind, sub, 1, "installing");
    EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(sub, "", kind)) << kind;
    // The second row that counts: "installing" plus "active" makes 2 of 2, and the next
    // installation is refused.
    addRows(db(), kind, sub, 1, "active");
    EXPECT_FALSE(QuotaChecker(db()).CheckCreateAllowed(sub, "", kind)) << kind;
  }
  // Another subscription's rows do not count; kinds without a package limit pass.
  auto pkg = addPackage(db(), [](models::Package& p) { p.MaxSites = 1; });
  auto customer = addCustomer(db());
  auto full = addSubscription(db(), customer, pkg);
  // Same customer and same package as the full subscription, so a count taken by customer or by
  // package would wrongly refuse this one.
  auto empty = addSubscription(db(), customer, pkg);
  addRows(db(), "site", full, 1);
  EXPECT_FALSE(QuotaChecker(db()).CheckCreateAllowed(full, "", "site"));
  EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(empty, "", "site"));
  // Asked of the full subscription on purpose. "Site" passes although "site" is refused, so kinds
  // are matched with their case, and an unrecognised or empty kind is not limited by the package.
  for (std::string_view kind : {"prestashop", "customer", "subscription", "Site", ""})
    EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(full, "", kind)) << kind;
}

// The package both forbids databases and is full of them, so the database row would be refused by
// either check; the exact text shows which one spoke first.
TEST_F(QuotaRules, PermissionComesFirst) {
  auto pkg = addPackage(db(), [](models::Package& p) {
    p.PermCreateDatabases = false;
    p.MaxDatabases = 1;
    p.MaxSites = 1;
    // A key missing from this JSON is denied just like one set to false: ext_unknown gets the same
    // refusal as ext_off.
    p.ExtensionPermissions = R"({"ext_shop": true, "ext_off": false})";
  });
  auto sub = addSubscription(db(), addCustomer(db()), pkg);
  addRows(db(), "database", sub, 1);
  addRows(db(), "site", sub, 1);
  // An empty kind asks for the permission alone, an empty key for the quota alone. With both
  // given, an allowed permission still leaves the quota to refuse, as perm_create_domains with
  // "site" shows.
  struct Case {
    std::string key, kind, want;
  } cases[] = {
      {"perm_create_databases", "database",
       "permission denied: perm_create_databases ist in diesem Paket nicht erlaubt"},
      {"perm_create_domains", "site", "quota exceeded: site-Limit (1) erreicht"},
      {"", "site", "quota exceeded: site-Limit (1) erreicht"},
      {"perm_create_domains", "", "passed"},
      {"ext_shop", "", "passed"},
      {"ext_off", "", "permission denied: ext_off ist in diesem Paket nicht erlaubt"},
      {"ext_unknown", "", "permission denied: ext_unknown ist in diesem Paket nicht erlaubt"},
      {"mail_enabled", "", "passed"},
      {"perm_waf", "", "permission denied: perm_waf ist in diesem Paket nicht erlaubt"},
  };
  for (const auto& c : cases) {
    auto s = QuotaChecker(db()).CheckCreateAllowed(sub, c.key, c.kind);
    EXPECT_EQ(errorText(s), c.want) << c.key << '/' << c.kind;
    if (!s) {
      // Holds in both directions: a denial must carry kErrPermissionDenied, and a quota refusal
      // must not.
      EXPECT_EQ(s.error().is(kErrPermissionDenied), c.want.starts_with("permission denied")) << c.key;
    }
  }
}

// With no package row to read, both the permission and the package limit let the request through,
// and the reseller plan's limit of 1 is what refuses the second site.
TEST_F(QuotaRules, MissingPackageLimitsNothingButThePool) {
  auto plan = addPlan(db(), [](models::ResellerPlan& p) { p.MaxSites = 1; });
  auto customer = addCustomer(db(), addReseller(db(), plan));
  auto sub = addSubscription(db(), customer, /*packageID=*/987654);
  EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(sub, "perm_create_domains", "site"));
  addRows(db(), "site", sub, 1);
  EXPECT_EQ(errorText(QuotaChecker(db()).CheckCreateAllowed(sub, "perm_create_domains", "site")),
            "quota exceeded: Reseller-Pool site-Limit (1) erreicht");
}

// The pool adds up the rows of all the reseller's customers. Sites stand at 2 of 3 after the
// setup, so b1 may create one more; customers are at 2 of 2 and subscriptions at 3 of 3, so those
// are refused.
TEST_F(QuotaRules, ResellerPool) {
  auto plan = addPlan(db(), [](models::ResellerPlan& p) {
    p.MaxSites = 3;
    p.MaxCustomers = 2;
    p.MaxSubscriptions = 3;
    p.MaxDomains = 0;
    p.MaxCronJobs = 1;
  });
  auto reseller = addReseller(db(), plan);
  // Ten sites keep the package out of the way of the pool's 3. One cronjob equals the pool's
  // limit, so a1 is stopped by its own package while b1, with none of its own, is stopped by the
  // pool.
  auto roomy = addPackage(db(), [](models::Package& p) { p.MaxSites = 10; p.MaxCronJobs = 1; });
  auto a = addCustomer(db(), reseller);
  auto b = addCustomer(db(), reseller);
  auto a1 = addSubscription(db(), a, roomy);
  auto a2 = addSubscription(db(), a, roomy, "suspended");
  auto b1 = addSubscription(db(), b, roomy);
  addRows(db(), "site", a1, 1);
  addRows(db(), "site", a2, 1);  // suspended subscriptions belong to the pool too
  addRows(db(), "domain", b1, 50);
  addRows(db(), "cronjob", a1, 1);

  struct Case {
    std::uint64_t sub;
    std::string kind, want;
  } cases[] = {
      {b1, "site", "passed"},
      {b1, "domain", "passed"},  // plan limit 0: unlimited
      {b1, "customer", "quota exceeded: Reseller-Pool customer-Limit (2) erreicht"},
      {b1, "subscription", "quota exceeded: Reseller-Pool subscription-Limit (3) erreicht"},
      {b1, "cronjob", "quota exceeded: Reseller-Pool cronjob-Limit (1) erreicht"},
      {a1, "cronjob", "quota exceeded: cronjob-Limit (1) erreicht"},  // a full package is reported first
      {b1, "wordpress", "passed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(errorText(QuotaChecker(db()).CheckCreateAllowed(c.sub, "", c.kind)), c.want) << c.kind;

  // Brings the pool to 3 of 3 sites while b1's own package has used 1 of 10, so the refusal must
  // come from the pool.
  addRows(db(), "site", b1, 1);
  EXPECT_EQ(errorText(QuotaChecker(db()).CheckCreateAllowed(b1, "", "site")),
            "quota exceeded: Reseller-Pool site-Limit (3) erreicht");
  EXPECT_EQ(errorText(QuotaChecker(db()).CheckResellerPool(reseller, "site")),
            "quota exceeded: Reseller-Pool site-Limit (3) erreicht");
  // An empty kind passes even though the pool is full of sites.
  EXPECT_TRUE(QuotaChecker(db()).CheckResellerPool(reseller, ""));

  // No plan, or no reseller: no pool.
  auto planless = addCustomer(db(), addReseller(db(), std::nullopt));
  auto direct = addCustomer(db());
  for (auto customer : {planless, direct}) {
    auto sub = addSubscription(db(), customer, roomy);
    // Five sites would overrun the pool limit of 3 used above but fit the package's 10, so a pass
    // means that no pool was applied.
    addRows(db(), "site", sub, 5);
    EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(sub, "", "site"));
  }
}

// The suspended subscription is added before the active ones, and a second active one after the
// expected answer, so neither the first row of whatever status nor the last active one would
// satisfy the test.
TEST_F(QuotaRules, ResolveChoosesTheLowestActiveSubscription) {
  auto pkg = addPackage(db());
  auto customer = addCustomer(db());
  addSubscription(db(), customer, pkg, "suspended");
  auto first = addSubscription(db(), customer, pkg);
  addSubscription(db(), customer, pkg);
  auto r = QuotaChecker(db()).ResolveSubscriptionForCustomer(customer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Subscription.ID, first);
  ASSERT_TRUE(r->Package);
  EXPECT_EQ(r->Package->ID, pkg);

  auto lonely = addCustomer(db());
  addSubscription(db(), lonely, pkg, "expired");
  auto none = QuotaChecker(db()).ResolveSubscriptionForCustomer(lonely);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, fmt::format("no active subscription found for customer {}: record not found", lonely));
  // The wrapped error keeps its kind, so a caller can recognise a missing subscription without
  // parsing the text.
  EXPECT_TRUE(none.error().is(db::kNotFound));
}

// Collects log lines for as long as the object lives. The sink holds this object's address, so the
// destructor must detach it before the members go. The mutex covers lines logged from another
// thread while a test reads them.
class LogCapture {
 public:
  LogCapture() {
    log::setSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  // Installs an empty sink and does not bring back an earlier one, so captures must not be nested.
  ~LogCapture() { log::setSink({}); }
  std::vector<std::string> messages() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    // Expects each line to be a JSON object with a string "msg"; a line of another shape throws
    // and fails the test.
    for (const auto& line : lines_) out.emplace_back(boost::json::parse(line).at("msg").as_string());
    return out;
  }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The alert starts at quota × pct / 100 inclusive (800 of 1000 at 80), but the quota is exceeded
// only above it: 1000 is fine, 1001 is not. A pct of 0 or 100 gives no alert. Policies match
// exactly, so "Block" and "unknown" act like "allow". A quota of 0 or below, or a subscription
// already suspended, is left alone without a log line.
TEST_F(QuotaRules, OverusePolicy) {
  const std::string alert = "subscription disk usage exceeds alert threshold";
  const std::string suspended = "subscription suspended due to disk overuse";
  const std::string notified = "subscription disk quota exceeded (notify policy)";
  struct Case {
    std::int64_t quota, pct, usage;
    std::string policy, status;
    std::vector<std::string> logs;
    std::string finalStatus;
  } cases[] = {
      {1000, 80, 799, "block", "active", {}, "active"},
      {1000, 80, 800, "block", "active", {alert}, "active"},
      {1000, 80, 1000, "block", "active", {alert}, "active"},
      {1000, 80, 1001, "block", "active", {alert, suspended}, "suspended"},
      {1000, 100, 1000, "block", "active", {}, "active"},
      {1000, 100, 1001, "block", "active", {suspended}, "suspended"},
      {1000, 0, 1001, "notify", "active", {notified}, "active"},
      {1000, 99, 990, "allow", "active", {alert}, "active"},
      {1000, 80, 5000, "allow", "active", {alert}, "active"},
      {1000, 80, 5000, "Block", "active", {alert}, "active"},
      {1000, 80, 5000, "unknown", "active", {alert}, "active"},
      {1000, 80, 5000, "block", "suspended", {}, "suspended"},
      {0, 80, 5000, "block", "active", {}, "active"},
      {-5, 80, 5000, "block", "active", {}, "active"},
      {15, 33, 3, "notify", "active", {}, "active"},  // 15 × 33 / 100 = 4.95, truncated to 4
      {15, 33, 4, "notify", "active", {alert}, "active"},
  };
  for (const auto& c : cases) {
    auto pkg = addPackage(db(), [&](models::Package& p) {
      p.DiskQuotaMB = c.quota;
      p.DiskAlertPct = c.pct;
      p.OverusePolicy = c.policy;
    });
    auto sub = addSubscription(db(), addCustomer(db()), pkg, c.status);
    // The policy judges the usage stored in the row, so the test sets that field instead of
    // filling a disk.
    ASSERT_TRUE(db().updateFields<models::Subscription>(sub, {{"disk_usage_mb", c.usage}}));
    // Created after the setup, so messages logged while adding rows do not land in the expected
    // list.
    LogCapture cap;
    auto s = QuotaChecker(db()).EnforceOverusePolicy(sub);
    SCOPED_TRACE(fmt::format("quota {} pct {} usage {} policy {} status {}", c.quota, c.pct, c.usage, c.policy, c.status));
    // Suspending is a success of the call too; the outcome shows in the log and in the stored
    // status.
    EXPECT_TRUE(s) << errorText(s);
    EXPECT_EQ(cap.messages(), c.logs);
    EXPECT_EQ(db().find<models::Subscription>(sub)->Status, c.finalStatus);
  }

  // The log line carries the subscription and the numbers.
  auto pkg = addPackage(db(), [](models::Package& p) { p.DiskQuotaMB = 100; p.OverusePolicy = "notify"; });
  auto sub = addSubscription(db(), addCustomer(db()), pkg);
  ASSERT_TRUE(db().updateFields<models::Subscription>(sub, {{"disk_usage_mb", 150}}));
  LogCapture cap;
  ASSERT_TRUE(QuotaChecker(db()).EnforceOverusePolicy(sub));
  // Takes the last line because an alert, if the package's percentage gives one, is logged before
  // the policy's own message.
  auto line = boost::json::parse(cap.lines().back()).as_object();
  EXPECT_EQ(line.at("level"), "WARN");
  EXPECT_EQ(line.at("subscription_id").to_number<std::int64_t>(), static_cast<std::int64_t>(sub));
  EXPECT_EQ(line.at("usage_mb").to_number<std::int64_t>(), 150);
  EXPECT_EQ(line.at("quota_mb").to_number<std::int64_t>(), 100);

  auto missing = QuotaChecker(db()).EnforceOverusePolicy(99999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "load subscription: record not found");
}

// A count that cannot be taken refuses instead of counting 0. Own suite: it drops tables.
class QuotaRulesFailClosed : public DBTest {};

// No cronjob rows exist and both limits are 10, so a failed count taken as 0 would pass. The two
// subscriptions reach different counts: viaPackage fails at its package's, while viaPool has an
// unlimited package and gets as far as the pool's.
TEST_F(QuotaRulesFailClosed, FailedCountsRefuse) {
  auto plan = addPlan(db(), [](models::ResellerPlan& p) { p.MaxCronJobs = 10; });
  auto reseller = addReseller(db(), plan);
  auto limited = addPackage(db(), [](models::Package& p) { p.MaxCronJobs = 10; });
  auto unlimited = addPackage(db());
  auto customer = addCustomer(db(), reseller);
  auto viaPackage = addSubscription(db(), customer, limited);
  auto viaPool = addSubscription(db(), customer, unlimited);
  // Comes after the setup, and makes the count queries themselves fail.
  ASSERT_TRUE(db().exec("DROP TABLE cron_jobs"));

  auto package = QuotaChecker(db()).CheckCreateAllowed(viaPackage, "", "cronjob");
  auto pool = QuotaChecker(db()).CheckCreateAllowed(viaPool, "", "cronjob");
  for (const auto* s : {&package, &pool}) {
    ASSERT_FALSE(*s);
    // A database failure must not be reported as a full quota or a missing permission, which would
    // tell the customer something untrue.
    EXPECT_FALSE(s->error().is(kErrQuotaExceeded));
    EXPECT_FALSE(s->error().is(kErrPermissionDenied));
  }
  EXPECT_TRUE(package.error().msg.starts_with("count cronjob: ")) << package.error().msg;
  EXPECT_TRUE(pool.error().msg.starts_with("count reseller pool cronjob: ")) << pool.error().msg;
  // An unlimited kind needs no count.
  auto unplanned = addSubscription(db(), addCustomer(db()), unlimited);
  // Neither the package nor a reseller limits this subscription, so the missing table is not
  // queried and the check passes.
  EXPECT_TRUE(QuotaChecker(db()).CheckCreateAllowed(unplanned, "", "cronjob"));
}

}  // namespace
}  // namespace hd::test
