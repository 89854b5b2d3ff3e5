// The paged lists, the customer's list and the resource-limit routes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "integration/subscription/subscriptions_fixture.hpp"

namespace hd::test::subscriptions {
namespace {

using SubscriptionLists = SubscriptionsTest;

// Creates 21 subscriptions, pg00 to pg20, straight in the database and reads them back through the
// admin list. With 10 a page that makes pages of 10, 10 and 1, and since the newest comes first,
// page 3 holds just the oldest row, ids[0], although the request asks for ascending ids.
TEST_F(SubscriptionLists, AdminPagingFiltersAndSearch) {
  auto c = customer();
  auto pkg = policyPackage("disabled");
  std::vector<std::uint64_t> ids;
  // Odd numbers go to server 2 and even ones to no server: 10 rows with a server (1, 3, ... 19)
  // and 11 without. The server_id=2 case below counts on that split.
  for (int i = 0; i < 21; ++i) ids.push_back(sub(c.id, pkg, fmt::format("pg{:02}", i), i % 2 ? 2 : 0).ID);
  // The newest subscription gets one site, so that sites_count on the first row can be told from a
  // constant 0.
  site(*db().find<models::Subscription>(ids[20]), "pgsite");

  auto a = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?page=3&per_page=10&sort=id&order=asc");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& d = a.data().as_object();
  EXPECT_EQ(d.at("total"), 21);
  EXPECT_EQ(d.at("total_pages"), 3);
  ASSERT_EQ(d.at("data").as_array().size(), 1u);
  EXPECT_EQ(d.at("data").as_array()[0].at("id"), ids[0]) << "newest first, whatever sort and order say";

  auto first = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?per_page=2").data().at("data").as_array();
  // Row 0 is pg20, an even number without a server, hence the empty name and the null id; row 1 is
  // pg19, which sits on server 2 ("srv2").
  EXPECT_EQ(first[0].at("id"), ids[20]);
  EXPECT_EQ(first[0].at("sites_count"), 1);
  EXPECT_EQ(first[0].at("server_name"), "");
  EXPECT_TRUE(first[0].at("server_id").is_null());
  EXPECT_FALSE(first[0].as_object().contains("expires_at"));
  EXPECT_EQ(first[1].at("server_name"), "srv2");
  EXPECT_EQ(first[0].at("customer_name"), "Carl Customer");
  // 16 characters is a shortened form: a full stamp such as 0001-01-01T00:00:00Z, which the
  // resource-limit route returns, has 20.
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
  // For "pg0_" the underscore stands for one character, so pg00 to pg09 match, which makes 10;
  // taken literally it would match none of the names.
  for (const auto& tc : cases) {
    auto r = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?" + tc.query);
    ASSERT_EQ(r.status, 200) << tc.query << r.raw;
    EXPECT_EQ(r.data().at("total"), tc.total) << tc.query;
  }
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions?package_id=abc").status, 500);
}

// Two resellers with one customer and one subscription each, so a row that leaks across the border
// shows up as a total of 2.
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
  // sub() put this subscription on server 2 by default, so the null shows that the reseller's list
  // withholds the server rather than that there is none.
  EXPECT_TRUE(a.data().at("data").as_array()[0].at("server_id").is_null());
  // The customer filter narrows within the reseller's own rows: naming another reseller's customer
  // gives an empty list, not that customer's subscription.
  EXPECT_EQ(callAs(r1.token, "GET", fmt::format("/api/v1/reseller/subscriptions?customer_id={}", theirs.id))
                .data()
                .at("total"),
            0);
  EXPECT_EQ(callAs(r1.token, "GET", "/api/v1/reseller/subscriptions?search=" + mine.user.Email).data().at("total"), 0)
      << "the reseller's search leaves the e-mail out";
  EXPECT_EQ(callAs(r1.token, "GET", "/api/v1/reseller/subscriptions?customer_id=abc").data().at("total"), 0);
  // A user with the reseller role that was made by addUser() instead of reseller(). The list
  // answers 404 for it, whereas the resource-limit routes answer 403 "not a reseller".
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
  // Deletes the customer directly in SQL, past the routes, so that the subscription "gone1" stays
  // behind as an orphan.
  ASSERT_TRUE(db().exec("DELETE FROM customers WHERE id = $1", {gone.id}));
  auto all = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions");
  ASSERT_EQ(all.status, 200) << all.raw;
  EXPECT_EQ(all.data().at("total"), 2);
  EXPECT_EQ(all.data().at("data").as_array().size(), 2u);
  // All three subscriptions use this package, so the filter alone would count 3; the answer is 2
  // only if the filtered count drops the orphan too.
  EXPECT_EQ(callAs(adminLogin.token, "GET", fmt::format("/api/v1/admin/subscriptions?package_id={}", pkg))
                .data()
                .at("total"),
            2);
}

// The unfiltered total is a count kept by triggers ("listed", install_listed.hpp), and the
// dashboard's subscription figures counts kept likewise (row_counts.hpp): after each kind of
// write, and after writers on several connections mixed creates and deletes of subscriptions,
// customers and packages, they equal the join and the rows they stand for.
TEST_F(SubscriptionLists, KeptTotalsEqualTheRows) {
  // Works as the table argument of rows(), which pastes it after FROM. The inner joins drop
  // subscriptions without a customer or package row, just as the list must.
  constexpr std::string_view kJoin =
      "subscriptions JOIN customers ON customers.id = subscriptions.customer_id "
      "JOIN packages ON packages.id = subscriptions.package_id";
  // Compares both routes with counts taken freshly from the tables. The list total follows the
  // join, while the dashboard's figures follow the plain tables and so still include orphans.
  // Nothing may write between the request and the count, or the two sides differ for no fault of
  // the triggers.
  auto check = [&](std::string_view when) {
    SCOPED_TRACE(when);
    auto list = callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions");
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(list.data().at("total"), rows(kJoin));
    auto stats = callAs(adminLogin.token, "GET", "/api/v1/admin/system/stats");
    ASSERT_EQ(stats.status, 200) << stats.raw;
    EXPECT_EQ(stats.data().at("subscriptions"), rows("subscriptions"));
    EXPECT_EQ(stats.data().at("active_subs"), rows("subscriptions", "status = 'active'"));
    EXPECT_EQ(stats.data().at("suspended_subs"), rows("subscriptions", "status = 'suspended'"));
    EXPECT_EQ(stats.data().at("customers"), rows("customers"));
  };
  // A failed assertion leaves only this lambda, not the test, so the message carries the statement
  // to show which step went wrong.
  auto exec = [&](const std::string& sql, db::Params p = {}) {
    auto r = db().exec(sql, p);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  };
  std::vector<Login> owners;
  for (int i = 0; i < 4; ++i) owners.push_back(customer());
  auto pkg = policyPackage("disabled");
  auto spare = policyPackage("disabled");
  // Copies of the rows let a later step put a deleted customer or package back under its old id,
  // which reconnects the subscriptions that still point at it. They have to be taken once all
  // owners and both packages exist.
  ASSERT_TRUE(db().exec("CREATE TABLE customers_kept AS SELECT * FROM customers"));
  ASSERT_TRUE(db().exec("CREATE TABLE packages_kept AS SELECT * FROM packages"));
  const auto a = owners[0].id, b = owners[1].id;
  struct Case {
    std::string name, sql;
  };
  // The cases run in order, each on what the one before left. From 4 owners with 2 subscriptions
  // each, the listed total goes 8, 6 (customer a gone), 8, 0 (the package they all share gone), 8,
  // 6 (b's two point at no package), 8, then stays 8 through the status change and the rename, and
  // ends at 7.
  const std::vector<Case> cases = {
      {"created", ""},
      {"customer deleted", fmt::format("DELETE FROM customers WHERE id = {}", a)},
      {"customer inserted again", fmt::format("INSERT INTO customers SELECT * FROM customers_kept WHERE id = {}", a)},
      {"package deleted", fmt::format("DELETE FROM packages WHERE id = {}", pkg)},
      {"package inserted again", fmt::format("INSERT INTO packages SELECT * FROM packages_kept WHERE id = {}", pkg)},
      {"moved to a missing package", fmt::format("UPDATE subscriptions SET package_id = 979797 WHERE customer_id = {}", b)},
      {"moved to another package", fmt::format("UPDATE subscriptions SET package_id = {} WHERE customer_id = {}", spare, b)},
      {"suspended", fmt::format("UPDATE subscriptions SET status = 'suspended' WHERE customer_id = {}", b)},
      {"renamed", "UPDATE subscriptions SET main_domain = 'x' || main_domain"},
      {"one deleted", fmt::format("DELETE FROM subscriptions WHERE id = (SELECT min(id) FROM subscriptions)")},
  };
  // Runs before the cases, so the first one, "created", has no statement and checks these plain
  // inserts.
  for (std::size_t i = 0; i < owners.size(); ++i)
    for (int j = 0; j < 2; ++j) sub(owners[i].id, pkg, fmt::format("kt{}x{}", i, j));
  for (const auto& tc : cases) {
    if (!tc.sql.empty()) exec(tc.sql);
    check(tc.name);
  }

  // Writers side by side on shared customers: a statement that loses a lock race (a
  // deadlock) is refused as a whole, which the totals must follow too.
  std::atomic<int> written = 0;
  std::vector<std::thread> writers;
  // Each thread takes w by value because the loop changes it. Everything else is captured by
  // reference, which holds because the threads are joined before those locals go away.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int j = 0; j < 30; ++j) {
        // The two indexes differ by 2w + 1 modulo 4, which is odd, so a writer never inserts and
        // deletes for the same owner in one round. In round 0 writer 0 has owners 0 and 1 while
        // writer 1 has 1 and 0, so they cross on the same customers.
        const auto mine = owners[static_cast<std::size_t>(w + j) % owners.size()].id;
        const auto other = owners[static_cast<std::size_t>(w * 3 + j + 1) % owners.size()].id;
        std::vector<std::pair<std::string, db::Params>> steps = {
            {"INSERT INTO subscriptions (customer_id, package_id, status, linux_username, main_domain, created_at, "
             "updated_at) VALUES ($1, $2, $3, $4, $4 || '.example', now(), now())",
             {mine, j % 5 ? pkg : spare, j % 3 ? "active" : "suspended", fmt::format("mix{}x{}", w, j)}},
            {"DELETE FROM subscriptions WHERE id = (SELECT min(id) FROM subscriptions WHERE customer_id = $1)",
             {other}},
        };
        // True in 5 of a writer's 30 rounds (writer 1: 1, 7, 13, 19, 25). Another writer may have
        // put the same customer back already, hence ON CONFLICT DO NOTHING.
        if (j % 6 == w % 3) {
          steps.push_back({"DELETE FROM customers WHERE id = $1", {other}});
          steps.push_back({"INSERT INTO customers SELECT * FROM customers_kept WHERE id = $1 ON CONFLICT DO NOTHING",
                           {other}});
        }
        // True in 3 rounds per writer (writer 2: 2, 12, 22). Only the spare package is removed, so
        // subscriptions on the main one keep their package row.
        if (j % 10 == w) {
          steps.push_back({"DELETE FROM packages WHERE id = $1", {spare}});
          steps.push_back({"INSERT INTO packages SELECT * FROM packages_kept WHERE id = $1 ON CONFLICT DO NOTHING",
                           {spare}});
        }
        // Refusals are expected here, so a result is counted and not asserted.
        for (const auto& [sql, params] : steps)
          if (db().exec(sql, params)) ++written;
      }
    });
  // The totals can be compared only once no writer is left running.
  for (auto& t : writers) t.join();
  // The writers send 4 * (30 * 2 + 5 * 2 + 3 * 2) = 304 statements. The bound leaves room for many
  // refusals but fails if hardly anything got through, when the checks below would prove little.
  EXPECT_GT(written.load(), 120);
  // Every customer and package back, then all of them gone: the orphans drop out, then in.
  exec("INSERT INTO customers SELECT * FROM customers_kept ON CONFLICT DO NOTHING");
  exec("INSERT INTO packages SELECT * FROM packages_kept ON CONFLICT DO NOTHING");
  check("after the writers");
  exec(fmt::format("DELETE FROM customers WHERE id IN ({}, {})", a, b));
  check("after the writers, two customers gone");
  // PostgreSQL fires no row-level DELETE triggers for TRUNCATE, so counts kept by triggers have to
  // deal with it separately.
  exec("TRUNCATE customers");
  check("customers truncated");
  exec("INSERT INTO customers SELECT * FROM customers_kept");
  check("customers back");
  exec("TRUNCATE subscriptions");
  check("subscriptions truncated");
  // The copies are ordinary tables and would make the CREATE TABLE of another run on the same
  // database fail.
  exec("DROP TABLE customers_kept, packages_kept");
}

// Deletes the package under two subscriptions to set the two lists apart: the customer still sees
// both, with an empty package name, while the admin list joins the package and shows neither.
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
  // The admin owns no subscriptions, and the customer route answers that with an empty list, not
  // an error.
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/subscriptions").data().as_array().size(), 0u);
  (void)s;
}

TEST_F(SubscriptionLists, ResourceLimits) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "lim");
  auto path = fmt::format("/api/v1/admin/subscriptions/{}/resource-limits", s.ID);

  // Reading limits for an id without a subscription answers 200 with defaults and a year-one
  // creation time; writing to such an id (999 below) is a 404.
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
  // Server 2 hosts the subscription, so its log is emptied before each body to show that a refused
  // one never reached the agent. The 4294967296 case matters because its low 32 bits are all 0:
  // cut to 32 bits it would pass as "default task count".
  for (const auto& l : limits) {
    SCOPED_TRACE(l.body);
    agents[1]->clearRequests();
    a = callAs(adminLogin.token, "PUT", path, l.body);
    // Tests the first character, so "" counts as accepted.
    if (*l.error) {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), l.error);
      EXPECT_TRUE(agents[1]->requests().empty());
    } else {
      EXPECT_EQ(a.status, 200) << a.raw;
    }
  }
  // The last accepted body set everything to 0, so it must have replaced the 100000 stored by the
  // case before it.
  EXPECT_EQ(callAs(adminLogin.token, "GET", path).data().at("cpu_quota_percent"), 0);

  agents[1]->clearRequests();
  a = callAs(adminLogin.token, "PUT", path, R"({"cpu_quota_percent":50,"memory_max_mb":256,"tasks_max":0})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Limits aktualisiert");
  // The request said 0, and the answer shows the default of 512 in its place, while the agent is
  // sent the 0 itself.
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
  // s belongs to a customer made without this reseller, so it exists but is refused with 403; 9999
  // does not exist and gives 404.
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
    // Reading and writing must refuse alike, so each case runs with both methods.
    for (const char* m : {"GET", "PUT"}) {
      auto r = tc.token.empty() ? call(m, p, "{}") : callAs(tc.token, m, p, "{}");
      EXPECT_EQ(r.status, tc.status) << m << " " << tc.error << r.raw;
      if (!tc.error.empty()) {
        EXPECT_EQ(r.error(), tc.error);
      }
    }
  }
  EXPECT_TRUE(agents[1]->requests().empty());
  // The same reseller on its own customer's subscription succeeds, which shows that the refusals
  // above come from ownership and not from the route.
  a = callAs(r1.token, "PUT", fmt::format("/api/v1/reseller/subscriptions/{}/resource-limits", own.ID),
             R"({"tasks_max":64})");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("tasks_max"), 64);
}

}  // namespace
}  // namespace hd::test::subscriptions
