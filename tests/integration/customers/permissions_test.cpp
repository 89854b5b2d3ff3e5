// GET /api/v1/my/permissions and the quota status routes over one fixture: a customer with
// two active subscriptions on different packages and a suspended one, enabled and disabled
// extensions, and traffic in this and the previous month.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The text must be valid RFC 3339, because the parse result is dereferenced without a check. The
// callers pass literals only.
TimePoint at(std::string_view rfc3339) { return *parseRFC3339(rfc3339); }

// Seeds the rows that both tests read and keeps the subscription ids and logins as members, so
// that the case tables can build queries from them. Row counts differ between subscriptions, so a
// wrong total shows which subscription was counted by mistake.
class Usage : public CustomersTest {
 protected:
  // The clock goes in before the base set-up runs, so whatever the base does already sees the
  // March time.
  void SetUp() override {
    // Thirty minutes into March: the first day counts, the last of February does not.
    clock_ = std::make_shared<ManualClock>(at("2031-03-01T00:30:00Z"));
    setClock(clock_);
    CustomersTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own function. Without this
    // check the seeding below would go on without a usable database.
    if (IsSkipped() || HasFatalFailure()) return;

    adminLogin = admin();
    resellerLogin = reseller();
    owner = customer();
    other = customer();
    suspendedOnly = customer();
    lostPackage = customer();

    // This package sets finite limits and switches permissions off, while "second" keeps the
    // helper's values. Its explicit false for perm_ai_assistant beats the default of true in the
    // "ai" manifest, so the first subscription answers false and the second true.
    first = quota::addPackage(db(), [](models::Package& p) {
      p.Name = "first";
      p.MaxSites = 5;
      p.MaxWordPressInstalls = 3;
      p.PermManageDNS = false;
      p.ExtensionPermissions = R"({"perm_ai_assistant": false})";
      p.AllowedPHPVersions = "8.2,8.3";
      p.MaxTrafficGB = 10;
      p.DiskQuotaMB = 1000;
    });
    second = quota::addPackage(db(), [](models::Package& p) { p.Name = "second"; });
    // s1 must get a lower id than s2, because a request that names no subscription is expected to
    // answer for the lowest active id.
    s1 = quota::addSubscription(db(), owner.id, first);
    s2 = quota::addSubscription(db(), owner.id, second);
    s3 = quota::addSubscription(db(), owner.id, first, "suspended");
    otherSub = quota::addSubscription(db(), other.id, second);
    quota::addSubscription(db(), suspendedOnly.id, first, "suspended");
    // No package is created with id 999999, so this customer has an active subscription whose
    // package cannot be found.
    quota::addSubscription(db(), lostPackage.id, 999999);
    ASSERT_TRUE(db().updateFields<models::Subscription>(s1, {{"disk_usage_mb", 250}}));

    // Active sites of the owner add up to 2 + 3 = 5. Counting the suspended subscription too would
    // give 9, and counting the other customer's would give 6.
    quota::addRows(db(), "site", s1, 2);
    quota::addRows(db(), "domain", s1, 1);
    // One working and one failed installation separate the two routes: the permissions route
    // reports 2 in use, the quota status 1.
    quota::addRows(db(), "wordpress", s1, 1, "active");
    quota::addRows(db(), "wordpress", s1, 1, "error");
    quota::addRows(db(), "site", s2, 3);
    quota::addRows(db(), "mailbox", s2, 1);
    quota::addRows(db(), "site", s3, 4);
    quota::addRows(db(), "site", otherSub, 1);

    // 1572864 bytes are 1.5 MiB and are expected as 1, so the megabyte figure is rounded down.
    addTraffic(s1, "2031-03-01T00:00:00Z", 1572864);
    // Ten GiB on the last day of February would add 10240 MB if the month boundary were wrong. The
    // LL suffix is needed because the shifted value does not fit in 32 bits.
    addTraffic(s1, "2031-02-28T00:00:00Z", 10LL << 30);
    addTraffic(s2, "2031-03-01T00:00:00Z", 5 * 1048576);

    // Of these six extensions only "ai" and "seo" add a key to a package's permissions, which
    // turns 28 into 30. The others name a fixed key, are disabled, hold no JSON or lack
    // package_key, and none of them may make the request fail.
    addExtension("ai", true, R"({"permissions": {"package_key": "perm_ai_assistant", "default": true}})");
    addExtension("dnsext", true, R"({"permissions": {"package_key": "perm_manage_dns", "default": true}})");
    addExtension("off", false, R"({"permissions": {"package_key": "perm_off", "default": true}})");
    addExtension("broken", true, "not json");
    addExtension("nokey", true, R"({"permissions": {"default": true}})");
    addExtension("seo", true, R"({"permissions": {"package_key": "perm_seo", "default": false}})");
  }
  // GoogleTest also runs this after a skipped or failed SetUp. The manual clock stays until the
  // base has torn down and is then removed, so that it does not carry over into later tests.
  void TearDown() override {
    CustomersTest::TearDown();
    setClock(nullptr);
  }

  // The return type has to be void for ASSERT_TRUE. A failure there leaves this helper only, not
  // its caller.
  void addTraffic(std::uint64_t sub, std::string_view day, std::int64_t bytes) {
    models::TrafficRecord t;
    t.SubscriptionID = sub;
    t.Date = at(day);
    t.OutboundBytes = bytes;
    ASSERT_TRUE(db().insert(t));
  }
  // The manifest is stored as given, without parsing, which is what lets the "broken" row exist.
  void addExtension(std::string id, bool enabled, std::string manifest) {
    models::Extension e;
    e.ID = std::move(id);
    e.Name = e.ID;
    e.Version = "1.0.0";
    e.Type = "app";
    e.Enabled = enabled;
    e.Manifest = std::move(manifest);
    ASSERT_TRUE(db().insert(e));
  }

  std::shared_ptr<ManualClock> clock_;
  Login adminLogin, resellerLogin, owner, other, suspendedOnly, lostPackage;
  std::uint64_t first = 0, second = 0, s1 = 0, s2 = 0, s3 = 0, otherSub = 0;
};

// The three forms of a permissions answer: everything granted without limits, the fixed keys all
// false, or the values of one package with its usage.
enum class Shape { Admin, Nothing, Package };

// The route answers 200 for every row, even when a foreign or malformed subscription is named, so
// the shape of the body is what tells the cases apart.
TEST_F(Usage, MyPermissions) {
  struct Case {
    std::string name;
    const Login* caller;
    std::string query;
    Shape shape;
    // These fields are compared for Shape::Package only; the other rows leave them at their
    // defaults.
    std::string php = {};
    std::int64_t sites = 0, mailboxes = 0, wordpress = 0, trafficMB = 0;
    bool dns = false, ai = false;
  } cases[] = {
      {"administrator", &adminLogin, "", Shape::Admin},
      {"reseller", &resellerLogin, "", Shape::Nothing},
      {"lowest active id", &owner, "", Shape::Package, "8.2,8.3", 2, 0, 2, 1, false, false},
      {"named subscription", &owner, fmt::format("?subscription_id={}", s2), Shape::Package, "8.1,8.2,8.3,8.4", 3,
       1, 0, 5, true, true},
      {"suspended subscription", &owner, fmt::format("?subscription_id={}", s3), Shape::Nothing},
      {"another customer's", &owner, fmt::format("?subscription_id={}", otherSub), Shape::Nothing},
      {"not a number", &owner, "?subscription_id=abc", Shape::Nothing},
      {"only suspended", &suspendedOnly, "", Shape::Nothing},
      {"package gone", &lostPackage, "", Shape::Nothing},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = callAs(tc.caller->token, "GET", "/api/v1/my/permissions" + tc.query);
    // This has to be fatal, because the lines below index into the data without checking that it
    // is there.
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), "OK");
    const auto& d = a.data().as_object();
    const auto& perms = d.at("permissions").as_object();
    const auto& limits = d.at("limits").as_object();
    EXPECT_EQ(d.at("role"), json::value(tc.caller->user.Role));
    switch (tc.shape) {
      case Shape::Admin:
        EXPECT_EQ(perms.size(), 30u);  // 28 fixed keys and two extension keys
        for (const auto& kv : perms) EXPECT_EQ(kv.value(), kv.key() != "ssh_access") << kv.key();
        // Together with the loop above this shows that an administrator gets true for perm_seo
        // although its manifest default is false.
        EXPECT_TRUE(perms.contains("perm_seo"));
        EXPECT_TRUE(limits.empty());
        EXPECT_FALSE(d.contains("allowed_php_versions"));
        break;
      case Shape::Nothing:
        // Only the fixed keys appear here: without a package the extension keys are left out, not
        // set to false.
        EXPECT_EQ(perms.size(), 28u);
        for (const auto& kv : perms) EXPECT_EQ(kv.value(), false) << kv.key();
        EXPECT_TRUE(limits.empty());
        EXPECT_FALSE(d.contains("allowed_php_versions"));
        break;
      case Shape::Package:
        EXPECT_EQ(perms.size(), 30u);
        EXPECT_FALSE(perms.contains("perm_off"));
        // The "dnsext" manifest defaults to true, yet the first subscription must stay at false
        // because its package has PermManageDNS off.
        EXPECT_EQ(perms.at("perm_manage_dns"), tc.dns);  // an extension never overrides a fixed key
        EXPECT_EQ(perms.at("perm_ai_assistant"), tc.ai);
        EXPECT_EQ(perms.at("perm_seo"), false);
        EXPECT_EQ(perms.at("ssl_enabled"), true);
        EXPECT_FALSE(perms.contains("perm_waf"));
        EXPECT_EQ(d.at("allowed_php_versions"), json::value(tc.php));
        EXPECT_EQ(limits.size(), 19u);
        EXPECT_EQ(limits.at("sites_used"), tc.sites);
        EXPECT_EQ(limits.at("mailboxes_used"), tc.mailboxes);
        EXPECT_EQ(limits.at("wordpress_used"), tc.wordpress);  // failed installations too
        EXPECT_EQ(limits.at("traffic_used_mb"), tc.trafficMB);
        break;
    }
  }

  // Spells out the 19 limit keys for s1, so a renamed or swapped key fails here even though the
  // count matches. The object is copied because the answer it comes from is a temporary.
  auto d = callAs(owner.token, "GET", "/api/v1/my/permissions").data().as_object();
  const auto& limits = d.at("limits").as_object();
  json::object want{{"disk_quota_mb", 1000}, {"disk_usage_mb", 250}, {"max_sites", 5}, {"sites_used", 2},
                    {"max_domains", 0},      {"domains_used", 1},    {"max_databases", 0}, {"databases_used", 0},
                    {"max_mailboxes", 0},    {"mailboxes_used", 0},  {"max_mailbox_quota_mb", 512},
                    {"max_ftp_accounts", 0}, {"ftp_used", 0},        {"max_cron_jobs", 0}, {"cronjobs_used", 0},
                    {"max_wordpress_installs", 3}, {"wordpress_used", 2}, {"max_traffic_gb", 10},
                    {"traffic_used_mb", 1}};
  EXPECT_EQ(limits, want);
  EXPECT_EQ(call("GET", "/api/v1/my/permissions").status, 401);
}

// Unlike the permissions route, a subscription that cannot be used does not empty this answer: it
// falls back to the sum over all active subscriptions.
TEST_F(Usage, QuotaStatus) {
  struct Case {
    std::string name;
    const Login* caller;
    std::string path;
    int status;
    bool hasSubscription = false;
    std::string package = {};  // empty: no package part
    std::int64_t sites = 0, siteLimit = 0;
    bool canCreateSite = false;
    std::int64_t wordpress = 0, mailboxes = 0;
  };
  const std::string own = "/api/v1/quota-status";
  const std::string byAdmin = fmt::format("/api/v1/admin/quota-status/{}", owner.id);
  // The expected fallback: 2 + 3 sites reach the first package's limit of 5, so no further site
  // may be created. The mailbox comes from s2 and the one working WordPress installation from s1.
  const Case all{"", &owner, own, 200, true, "first", 5, 5, false, 1, 1};
  // Copies the fallback row and replaces only name, caller and path, so the rows built with it
  // must all give the same totals.
  auto allAs = [&](std::string name, const Login* caller, std::string path) {
    Case c = all;
    c.name = std::move(name);
    c.caller = caller;
    c.path = std::move(path);
    return c;
  };
  // An id with a leading zero is not accepted as a name, so it gives the totals and not s2. In the
  // rows for "second" a limit of 0 means unlimited: 3 sites are in use and another may still be
  // created.
  const Case cases[] = {
      allAs("all active against the first package", &owner, own),
      {"one named", &owner, fmt::format("{}?subscription_id={}", own, s2), 200, true, "second", 3, 0, true, 0, 1},
      {"the first named", &owner, fmt::format("{}?subscription_id={}", own, s1), 200, true, "first", 2, 5, true, 1, 0},
      allAs("leading zero", &owner, fmt::format("{}?subscription_id=0{}", own, s2)),
      allAs("suspended named", &owner, fmt::format("{}?subscription_id={}", own, s3)),
      allAs("another customer's named", &owner, fmt::format("{}?subscription_id={}", own, otherSub)),
      allAs("administrator", &adminLogin, byAdmin),
      {"administrator naming one", &adminLogin, fmt::format("{}?subscription_id={}", byAdmin, s2), 200, true,
       "second", 3, 0, true, 0, 1},
      {"administrator, no such customer", &adminLogin, "/api/v1/admin/quota-status/999999", 200, false},
      {"administrator, not a number", &adminLogin, "/api/v1/admin/quota-status/abc", 400},
      {"no customer profile", &resellerLogin, own, 404},
      {"only suspended", &suspendedOnly, own, 200, false},
      {"package gone", &lostPackage, own, 200, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = callAs(tc.caller->token, "GET", tc.path);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 400) {
      EXPECT_EQ(a.error(), "invalid id");
      continue;
    }
    if (tc.status == 404) {
      EXPECT_EQ(a.error(), "customer not found");
      EXPECT_EQ(a.message(), "");
      continue;
    }
    const auto& d = a.data().as_object();
    EXPECT_EQ(d.at("has_subscription"), tc.hasSubscription);
    const auto& quotas = d.at("quotas").as_array();
    // A missing subscription and a missing package both end here, with has_subscription and an
    // empty quotas list as the only two fields. The flag alone tells them apart.
    if (tc.package.empty()) {
      EXPECT_EQ(d.size(), 2u);
      EXPECT_TRUE(quotas.empty());
      continue;
    }
    EXPECT_EQ(d.at("package_name"), json::value(tc.package));
    // Fatal because fixed positions are read below: 5 is the mailbox entry and 8 the WordPress
    // entry, which the order check confirms.
    ASSERT_EQ(quotas.size(), 9u);
    std::string order;
    for (const auto& q : quotas) order += std::string(q.at("resource").as_string()) + " ";
    EXPECT_EQ(order, "site domain subdomain domain_alias database mailbox ftp cronjob wordpress ");
    EXPECT_EQ(quotas[0], (json::object{{"resource", "site"}, {"used", tc.sites}, {"limit", tc.siteLimit},
                                       {"can_create", tc.canCreateSite}}));
    EXPECT_EQ(quotas[5].at("used"), tc.mailboxes);
    EXPECT_EQ(quotas[8].at("used"), tc.wordpress);  // failed installations are not counted
    const auto& perms = d.at("permissions").as_object();
    // This is a smaller set than the 28 fixed keys of the permissions route, with neither
    // extension keys nor ssh_access.
    EXPECT_EQ(perms.size(), 22u);
    EXPECT_EQ(perms.at("perm_manage_dns"), tc.package == "second");
    EXPECT_FALSE(perms.contains("perm_ai_assistant"));
    EXPECT_FALSE(perms.contains("ssh_access"));
  }
  auto d = callAs(owner.token, "GET", own).data().as_object();
  // Usage is summed over the subscriptions, but the disk quota is still the 1000 of the first
  // package.
  EXPECT_EQ(d.at("disk_quota_mb"), 1000);
  EXPECT_EQ(call("GET", own).status, 401);
}

}  // namespace
}  // namespace hd::test::customers
