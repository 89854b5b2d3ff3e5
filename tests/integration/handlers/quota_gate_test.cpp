// The permission and quota gate and the subscription lookups against a real database.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/json.hpp>

#include "core/log.hpp"
#include "handlers/quota_check.hpp"
#include "http/context.hpp"
#include "integration/handlers/quota_fixture.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

using namespace quota;
using handlers::quotaCheck;

// Outcome of one gate call: the returned verdict beside what the client would receive, so a test
// can check that the two agree.
struct GateAnswer {
  bool passed = false;
  int status = 0;
  std::string body;
};

GateAnswer gate(db::Session& d, std::uint64_t customer, std::string_view key, std::string_view kind,
                std::uint64_t subscription = 0) {
  // A fresh recorder and context for each call keep one answer from leaking into the next.
  // finish() comes before the recorder is read, so status and body describe the completed
  // response.
  http::testing::Recorder rec;
  auto req = http::testing::makeRequest("POST", "/api/v1/sites");
  http::Context c(req, rec);
  GateAnswer a;
  a.passed = quotaCheck(c, d, customer, key, kind, subscription);
  c.finish();
  a.status = rec.status;
  a.body = rec.body;
  return a;
}

// Bodies are compared as text, so key order matters: the JSON object keeps insertion order, giving
// data, error, message.
std::string envelope(std::string_view error, std::string_view message) {
  return boost::json::serialize(boost::json::object{{"data", nullptr}, {"error", error}, {"message", message}});
}

class QuotaGate : public DBTest {};

TEST_F(QuotaGate, Answers) {
  // Both limits are 1 and both get used up by the rows below. The site case therefore fails on
  // quota, while the database case, equally full, must answer 403 because the permission is tested
  // first. perm_create_domains isn't set here, so the passing cases rest on its default.
  auto pkg = addPackage(db(), [](models::Package& p) {
    p.MaxSites = 1;
    p.PermCreateDatabases = false;
    p.MaxDatabases = 1;
  });
  auto customer = addCustomer(db());
  auto sub = addSubscription(db(), customer, pkg);
  addRows(db(), "site", sub, 1);
  addRows(db(), "database", sub, 1);
  // Has a subscription, but no active one, and must get the same answer as customer 0, who has
  // none.
  auto suspendedOnly = addCustomer(db());
  addSubscription(db(), suspendedOnly, pkg, "suspended");

  struct Case {
    std::uint64_t customer;
    std::string key, kind;
    int status;
    std::string body;
  } cases[] = {
      {customer, "perm_create_domains", "domain", 200, ""},
      {customer, "perm_create_domains", "site", 409, envelope("quota_exceeded", "quota exceeded: site-Limit (1) erreicht")},
      {customer, "perm_create_databases", "database", 403,
       envelope("permission_denied", "permission denied: perm_create_databases ist in diesem Paket nicht erlaubt")},
      {customer, "perm_create_domains", "", 200, ""},  // an empty kind tests the permission only
      {suspendedOnly, "perm_create_domains", "site", 403,
       envelope("no_subscription", "Keine aktive Subscription vorhanden")},
      {suspendedOnly, "perm_access_logs", "", 403, envelope("no_subscription", "Keine aktive Subscription vorhanden")},
      {0, "perm_create_domains", "site", 403, envelope("no_subscription", "Keine aktive Subscription vorhanden")},
  };
  for (const auto& c : cases) {
    auto a = gate(db(), c.customer, c.key, c.kind);
    SCOPED_TRACE(c.key + "/" + c.kind);
    EXPECT_EQ(a.passed, c.status == 200);
    EXPECT_EQ(a.status, c.status);  // 200: nothing written, the chain's default status
    EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(QuotaGate, TestsTheSubscriptionThatWillOwnTheResource) {
  auto full = addPackage(db(), [](models::Package& p) { p.MaxSites = 1; });
  auto roomy = addPackage(db(), [](models::Package& p) { p.MaxSites = 5; });
  auto customer = addCustomer(db());
  auto first = addSubscription(db(), customer, full);
  auto second = addSubscription(db(), customer, roomy);
  auto suspended = addSubscription(db(), customer, roomy, "suspended");
  auto stranger = addSubscription(db(), addCustomer(db()), roomy);
  addRows(db(), "site", first, 1);

  // The same customer gets two verdicts: second holds 0 of 5 sites and passes, first holds 1 of 1
  // and gets 409. Adding up sites across the customer, or always picking the first subscription,
  // would break one of these.
  EXPECT_TRUE(gate(db(), customer, "perm_create_domains", "site", second).passed);
  EXPECT_EQ(gate(db(), customer, "perm_create_domains", "site", first).status, 409);
  // Nothing named: the lowest active subscription stands in.
  EXPECT_EQ(gate(db(), customer, "perm_create_domains", "site").status, 409);
  // A named subscription must be an active one of this customer.
  for (auto other : {suspended, stranger, std::uint64_t{99999999}}) {
    auto a = gate(db(), customer, "perm_create_domains", "site", other);
    EXPECT_FALSE(a.passed) << other;
    EXPECT_EQ(a.body, envelope("no_subscription", "Keine aktive Subscription vorhanden")) << other;
  }
}

TEST_F(QuotaGate, Lookups) {
  auto pkg = addPackage(db(), [](models::Package& p) { p.PermWAF = true; p.PermGitDeploy = false; });
  auto customer = addCustomer(db());
  // Inserted before the active ones, so a lookup that took the lowest id without testing status
  // would return this subscription.
  addSubscription(db(), customer, pkg, "suspended", "old.example");
  auto active = addSubscription(db(), customer, pkg, "active", "shop.example");
  auto later = addSubscription(db(), customer, pkg);
  // A domain row of the same name in another subscription loses to the main domain.
  models::Domain dom;
  // Points at later although active has shop.example as its main domain; the two sources disagree
  // on purpose, so the lookup's result shows which one wins.
  dom.CustomerID = customer;
  dom.SubscriptionID = later;
  dom.Name = "shop.example";
  ASSERT_TRUE(db().insert(dom));
  models::Domain other = dom;
  // The copy carries the ID that dom received from its insert; clearing it lets blog.example go in
  // as a row of its own.
  other.ID = 0;
  other.Name = "blog.example";
  ASSERT_TRUE(db().insert(other));
  models::Site site;
  site.CustomerID = customer;
  site.SubscriptionID = later;
  site.LinuxUsername = unique("lookup");
  site.Domain = unique("lookup") + ".example";
  ASSERT_TRUE(db().insert(site));

  EXPECT_EQ(handlers::getSubscriptionIDForCustomer(db(), customer), active);
  EXPECT_EQ(handlers::getSubscriptionIDForCustomer(db(), addCustomer(db())), 0u);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(db(), site.ID), later);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(db(), 99999999), 0u);
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(db(), customer, "shop.example"), active);
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(db(), customer, "blog.example"), later);
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(db(), customer, "old.example"), 0u);  // not active, no domain row
  // The domain exists, but the customer id differs, so the name alone must not be enough to find
  // it.
  EXPECT_EQ(handlers::getSubscriptionIDForDomain(db(), customer + 1, "blog.example"), 0u);
  EXPECT_TRUE(handlers::checkPackagePermission(db(), active, "perm_waf"));
  EXPECT_FALSE(handlers::checkPackagePermission(db(), active, "perm_git_deploy"));
  EXPECT_FALSE(handlers::checkPackagePermission(db(), 99999999, "perm_waf"));

  // Id 0 is answered without a query.
  std::atomic<int> statements{0};
  // The two calls with id 0 must leave the counter at 0. The real lookup afterwards raises it to
  // 1, which proves that the counter works and that a site is resolved in a single statement.
  db::DB counting = countingDB(statements);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(counting, 0), 0u);
  EXPECT_FALSE(handlers::checkPackagePermission(counting, 0, "perm_waf"));
  EXPECT_EQ(statements.load(), 0);
  EXPECT_EQ(handlers::getSubscriptionIDForSite(counting, site.ID), later);
  EXPECT_EQ(statements.load(), 1);
}

// Own suite: it drops a table.
class QuotaGateFailClosed : public DBTest {};

TEST_F(QuotaGateFailClosed, AFailedReadIs500WithoutItsCause) {
  auto pkg = addPackage(db(), [](models::Package& p) { p.MaxMailboxes = 3; });
  auto customer = addCustomer(db());
  addSubscription(db(), customer, pkg);
  // Dropped only after the package and subscription are in place, so those stay readable and the
  // failure arises where the gate needs the mailboxes table.
  ASSERT_TRUE(db().exec("DROP TABLE mailboxes"));

  std::vector<std::string> lines;
  // The sink captures lines by reference, so it must be cleared before the vector goes out of
  // scope. Doing so right after the call, ahead of the assertions, also covers an ASSERT that
  // returns early.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });
  auto a = gate(db(), customer, "perm_create_mailboxes", "mailbox");
  log::setSink({});

  EXPECT_FALSE(a.passed);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, envelope("internal_error", "Die Berechtigungsprüfung ist fehlgeschlagen"));
  // ASSERT rather than EXPECT, since lines[0] is read next and an empty vector would make that
  // undefined.
  ASSERT_EQ(lines.size(), 1u);
  auto line = boost::json::parse(lines[0]).as_object();
  EXPECT_EQ(line.at("msg"), "quota check failed");
  // The table name must show up in the log's error field, while the body checked above carries
  // only the general message: the cause reaches the operator, not the client.
  EXPECT_NE(std::string(line.at("error").as_string()).find("mailboxes"), std::string::npos);
}

}  // namespace
}  // namespace hd::test
