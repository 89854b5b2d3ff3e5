// The paged lists, the customer's list and the resource-limit routes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/subscription/subscriptions_fixture.hpp"

namespace hd::test::subscriptions {
namespace {

using SubscriptionLists = SubscriptionsTest;

TEST_F(SubscriptionLists, AdminPagingFiltersAndSearch) {
  auto c = customer();
  auto pkg = policyPackage("disabled");
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 21; ++i) ids.push_back(sub(c.id, pkg, fmt::format("pg{:02}", i), i % 2 ? 2 : 0).ID);
  site(*db().find<models::Subscription>(ids[20]), "pgsite");

  auto a = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?page=3&per_page=10&sort=id&order=asc");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& d = a.data().as_object();
  EXPECT_EQ(d.at("total"), 21);
  EXPECT_EQ(d.at("total_pages"), 3);
  ASSERT_EQ(d.at("data").as_array().size(), 1u);
  EXPECT_EQ(d.at("data").as_array()[0].at("id"), ids[0]) << "newest first, whatever sort and order say";

  auto first = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?per_page=2").data().at("data").as_array();
  EXPECT_EQ(first[0].at("id"), ids[20]);
  EXPECT_EQ(first[0].at("sites_count"), 1);
  EXPECT_EQ(first[0].at("server_name"), "");
  EXPECT_TRUE(first[0].at("server_id").is_null());
  EXPECT_FALSE(first[0].as_object().contains("expires_at"));
  EXPECT_EQ(first[1].at("server_name"), "srv2");
  EXPECT_EQ(first[0].at("customer_name"), "Carl Customer");
  EXPECT_EQ(first[0].at("created_at").as_string().size(), 16u);

  struct Case {
    std::string query;
    std::int64_t total;
  } cases[] = {
      {"server_id=2", 10},
      {"status=active", 21},
      {"status=suspended", 0},
      {"search=pg0_", 10},  // "_" keeps its pattern meaning
      {fmt::format("search={}", c.user.Email), 21},
      {fmt::format("customer_id={}", c.id), 21},
  };
  for (const auto& tc : cases) {
    auto r = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << r.raw;
    EXPECT_EQ(r.data().at("total"), tc.total) << tc.query;
  }
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?package_id=abc").status, 500);
}

TEST_F(SubscriptionLists, ResellerSeesOnlyItsCustomers) {
  auto r1 = reseller();
  auto r2 = reseller();
  auto mine = customerOf(r1.id);
  auto theirs = customerOf(r2.id);
  auto pkg = policyPackage("disabled");
  sub(mine.id, pkg, "mine");
  sub(theirs.id, pkg, "theirs");

  auto a = callAs(r1.token, "GET", "/api/v1/reseller/subscriptions");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.data().at("total"), 1);
  EXPECT_EQ(a.data().at("data").as_array()[0].at("main_domain"), "mine.example");
  EXPECT_TRUE(a.data().at("data").as_array()[0].at("server_id").is_null());
  EXPECT_EQ(callAs(r1.token, "GET", fmt::format("/api/v1/reseller/subscriptions?customer_id={}", theirs.id))
                .data()
                .at("total"),
            0);
  EXPECT_EQ(callAs(r1.token, "GET", "/api/v1/reseller/subscriptions?search=" + mine.user.Email).data().at("total"), 0)
      << "the reseller's search leaves the e-mail out";
  EXPECT_EQ(callAs(r1.token, "GET", "/api/v1/reseller/subscriptions?customer_id=abc").data().at("total"), 0);
  auto noRow = addUser("reseller");
  EXPECT_EQ(callAs(tokenFor(noRow), "GET", "/api/v1/reseller/subscriptions").status, 404);
}

// The unnarrowed total is counted apart from the page: it must still leave out a subscription
// whose customer row is gone, and agree with the filtered count over the same rows.
TEST_F(SubscriptionLists, AdminTotalSkipsSubscriptionsOfMissingCustomers) {
  auto kept = customer();
  auto gone = customer();
  auto pkg = policyPackage("disabled");
  sub(kept.id, pkg, "keep1");
  sub(kept.id, pkg, "keep2");
  sub(gone.id, pkg, "gone1");
  ASSERT_TRUE(db().exec("DELETE FROM customers WHERE id = $1", {gone.id}));
  auto all = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.data().at("total"), 2);
  EXPECT_EQ(all.data().at("data").as_array().size(), 2u);
  EXPECT_EQ(callAs(adminLogin.token, "GET", fmt::format("/api/v1/admin/subscriptions?package_id={}", pkg))
                .data()
                .at("total"),
            2);
}

TEST_F(SubscriptionLists, CustomerList) {
  auto c = customer();
  auto pkg = policyPackage("disabled");
  auto s = sub(c.id, pkg, "own");
  sub(c.id, pkg, "own2");
  ASSERT_TRUE(db().exec("DELETE FROM packages WHERE id = $1", {pkg}));
  auto a = callAs(c.token, "GET", "/api/v1/subscriptions");
  ASSERT_EQ(a.status, 200) << a.raw;
  ASSERT_EQ(a.data().as_array().size(), 2u);
  EXPECT_EQ(a.data().as_array()[0].as_object().size(), 5u);
  EXPECT_EQ(a.data().as_array()[0].at("package_name"), "");
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions").data().at("total"), 0)
      << "a subscription without package row is not listed";
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/subscriptions").data().as_array().size(), 0u);
  (void)s;
}

TEST_F(SubscriptionLists, ResourceLimits) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "lim");
  auto path = fmt::format("/api/v1/admin/subscriptions/{}/resource-limits", s.ID);

  auto a = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions/777/resource-limits");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.data().at("tasks_max"), 512);
  EXPECT_EQ(a.data().at("subscription_id"), 777);
  EXPECT_EQ(a.data().at("created_at"), "0001-01-01T00:00:00Z");

  // Negative limits would reach the slice as they are, and the reseller's twin of a package's
  // defaults keeps to their bounds (the agent's CPU and task fields are 32-bit); 0 keeps its
  // meaning (no bound, the default task count), and so do ordinary values up to the bounds.
  struct Limit {
    const char* body;
    const char* error;  // "" for accepted
  } limits[] = {
      {R"({"cpu_quota_percent":-5})", "invalid cpu_quota_percent"},
      {R"({"memory_max_mb":-1})", "invalid memory_max_mb"},
      {R"({"io_read_bps":-1048576})", "invalid io_read_bps"},
      {R"({"io_write_bps":-1})", "invalid io_write_bps"},
      {R"({"tasks_max":-1})", "invalid tasks_max"},
      {R"({"cpu_quota_percent":2147483648})", "invalid cpu_quota_percent"},
      {R"({"cpu_quota_percent":100001})", "invalid cpu_quota_percent"},
      {R"({"memory_max_mb":2147483648})", "invalid memory_max_mb"},
      {R"({"tasks_max":4294967296})", "invalid tasks_max"},
      {R"({"cpu_quota_percent":100000,"memory_max_mb":2147483647,"tasks_max":2147483647})", ""},
      {R"({"cpu_quota_percent":0,"memory_max_mb":0,"io_read_bps":0,"io_write_bps":0,"tasks_max":0})", ""},
  };
  for (const auto& l : limits) {
    SCOPED_TRACE(l.body);
    agents[1]->clearRequests();
    a = callAs(adminLogin.token, "PUT", path, l.body);
    if (*l.error) {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), l.error);
      EXPECT_TRUE(agents[1]->requests().empty());
    } else {
      EXPECT_EQ(a.status, 200) << a.raw;
    }
  }
  EXPECT_EQ(callAs(adminLogin.token, "GET", path).data().at("cpu_quota_percent"), 0);

  agents[1]->clearRequests();
  a = callAs(adminLogin.token, "PUT", path, R"({"cpu_quota_percent":50,"memory_max_mb":256,"tasks_max":0})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Limits aktualisiert");
  EXPECT_EQ(a.data().at("tasks_max"), 512);
  EXPECT_EQ(a.data().at("cpu_quota_percent"), 50);
  auto sent = agents[1]->requests("POST", "/api/v1/slices");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().at("tasks_max"), 0) << "the agent gets the value as asked";
  EXPECT_EQ(sent[0].json().at("username"), "lim");
  EXPECT_EQ(callAs(adminLogin.token, "GET", path).data().at("memory_max_mb"), 256);
  EXPECT_EQ(callAs(adminLogin.token, "PUT", "/api/v1/admin/subscriptions/999/resource-limits", "{}").status, 404);

  // Ownership of a reseller: 401, 403, 404, 403, and no agent call on a refusal.
  auto r1 = reseller();
  auto mine = customerOf(r1.id);
  auto own = sub(mine.id, policyPackage("disabled"), "limown");
  auto noRow = addUser("reseller");
  agents[1]->clearRequests();
  struct Case {
    std::string token;
    std::uint64_t id;
    int status;
    std::string error;
  } cases[] = {
      {"", own.ID, 401, ""},
      {tokenFor(noRow), own.ID, 403, "not a reseller"},
      {r1.token, 9999, 404, "not found"},
      {r1.token, s.ID, 403, "not your customer"},
  };
  for (const auto& tc : cases) {
    auto p = fmt::format("/api/v1/reseller/subscriptions/{}/resource-limits", tc.id);
    for (const char* m : {"GET", "PUT"}) {
      auto r = tc.token.empty() ? call(m, p, "{}") : callAs(tc.token, m, p, "{}");
      EXPECT_EQ(r.status, tc.status) << m << " " << tc.error << r.raw;
      if (!tc.error.empty()) {
        EXPECT_EQ(r.error(), tc.error);
      }
    }
  }
  EXPECT_TRUE(agents[1]->requests().empty());
  a = callAs(r1.token, "PUT", fmt::format("/api/v1/reseller/subscriptions/{}/resource-limits", own.ID),
             R"({"tasks_max":64})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("tasks_max"), 64);
}

}  // namespace
}  // namespace hd::test::subscriptions
