/*
 * Prepares a database and two running fake agents for the subscription tests and gives them
 * shortcuts for rows and agent logs. SetUp builds on the customers fixture, then starts each agent
 * and registers it as server 1 or 2, so agents[n - 1] belongs to server n. The row helpers write
 * straight to the database, which lets a test create states without going through the routes. A
 * failure trigger planted by a test lives in the database until TearDown removes it.
 */
#include "integration/subscription/subscriptions_fixture.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fake-agent/register.hpp"
#include "models/hosting.hpp"

namespace hd::test::subscriptions {

void SubscriptionsTest::SetUp() {
  CustomersTest::SetUp();
  // A skip or fatal failure in the base only returns from the base's SetUp, so it has to be
  // checked here before the database is used.
  if (IsSkipped() || HasFatalFailure()) return;
  auto r = db().exec(
      "TRUNCATE resource_limits, forwarders, catch_alls, domain_spam_settings, error_documents, protected_dirs, "
      "backup_jobs, password_reset_tokens, server_metrics RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  const char* roles[] = {"standalone", "web"};
  for (int i = 0; i < 2; ++i) {
    auto a = fake::FakeAgent::start({.token = fmt::format("sub-tok{}", i), .threads = 2});
    ASSERT_TRUE(a) << a.error().msg;
    models::Server row;
    row.ID = static_cast<std::uint64_t>(i + 1);
    row.Roles = roles[i];
    row.Name = fmt::format("srv{}", i + 1);
    auto s = fake::registerServer(db(), **a, w->encKey, row);
    ASSERT_TRUE(s) << s.error().msg;
    agents.push_back(std::move(*a));
  }
  adminLogin = admin();
}

// Dropping the function with CASCADE also removes the triggers that failOn() hung on tables; IF
// EXISTS covers tests that never called it.
void SubscriptionsTest::TearDown() {
  (void)db().exec("DROP FUNCTION IF EXISTS sub_test_fail() CASCADE");
  for (auto& a : agents) a->stop();
  CustomersTest::TearDown();
}

std::uint64_t SubscriptionsTest::policyPackage(const std::string& policy, std::int64_t validityDays) {
  models::Package p;
  p.Name = "pkg-" + policy;
  p.SuspendedSiteStatus = policy;
  p.ValidityPeriodDays = validityDays;
  EXPECT_TRUE(db().insert(p));
  // An empty policy is stored as the column default on insert; set it as asked.
  EXPECT_TRUE(db().updateColumns<models::Package>(p.ID, {{"suspended_site_status", policy}}));
  return p.ID;
}

models::Subscription SubscriptionsTest::sub(std::uint64_t customerID, std::uint64_t packageID, const std::string& name,
                                            std::uint64_t server, const std::string& status) {
  models::Subscription s;
  s.CustomerID = customerID;
  s.PackageID = packageID;
  // 0 leaves the field unset, so the row has no server.
  if (server) s.ServerID = server;
  s.Status = status;
  s.LinuxUsername = name;
  s.MainDomain = name + ".example";
  EXPECT_TRUE(db().insert(s));
  return s;
}

models::Site SubscriptionsTest::site(const models::Subscription& s, const std::string& user, bool active,
                                     std::uint64_t server) {
  models::Site st;
  st.SubscriptionID = s.ID;
  st.CustomerID = s.CustomerID;
  st.ServerID = server;
  st.LinuxUsername = user;
  st.Domain = user + ".example";
  st.DocumentRoot = "public";
  EXPECT_TRUE(db().insert(st));
  if (!active) {
    EXPECT_TRUE(db().updateColumns<models::Site>(st.ID, {{"active", false}}));
  }
  st.Active = active;
  return st;
}

// n is the server id, counted from 1; at() throws for a server that does not exist.
std::vector<std::string> SubscriptionsTest::calls(int n) {
  std::vector<std::string> out;
  for (const auto& r : agents.at(static_cast<std::size_t>(n - 1))->requests()) out.push_back(r.method + " " + r.path);
  return out;
}

void SubscriptionsTest::clearCalls() {
  for (auto& a : agents) a->clearRequests();
}

// Both arguments are pasted into the SQL as they are, so `table` may be a whole join. A failed
// query gives -1, which no real count can equal.
std::int64_t SubscriptionsTest::rows(std::string_view table, std::string_view cond) {
  auto r = db().query(fmt::format("SELECT count(*) FROM {} WHERE {}", table, cond));
  return r ? (*r)[0][0].as<std::int64_t>() : -1;
}

// Row-level, so a statement that touches no row still succeeds. The function can be replaced for
// use on several tables, but the fixed trigger name allows one trigger per table.
void SubscriptionsTest::failOn(std::string_view table, std::string_view op) {
  ASSERT_TRUE(db().exec("CREATE OR REPLACE FUNCTION sub_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'boom on %', TG_TABLE_NAME; END $$"));
  ASSERT_TRUE(db().exec(fmt::format(
      "CREATE TRIGGER sub_test_fail BEFORE {} ON {} FOR EACH ROW EXECUTE FUNCTION sub_test_fail()", op, table)));
}

}  // namespace hd::test::subscriptions
