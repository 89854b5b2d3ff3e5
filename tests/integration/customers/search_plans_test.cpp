// The plans of the lists' searches as the routes send them: a reseller's and one customer's
// search of customers' names reads that scope's customers through their own index, never the
// table-wide search rows or a walk of every customer; and a counted search's page reads its
// hits once as one array of ids, never as the inner side of a semi-join; a broad search's page
// walks its order's index and stops with the page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "integration/customers/customers_fixture.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

constexpr int kCustomers = 60;

std::string planText(const json::object& node, std::string_view key) {
  const auto* v = node.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Every node of a plan, depth first.
void eachNode(const json::object& node, const std::function<void(const json::object&)>& fn) {
  fn(node);
  if (const auto* children = node.if_contains("Plans"))
    for (const auto& child : children->as_array()) eachNode(child.as_object(), fn);
}

class SearchPlans : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adm = admin();
    res = reseller();
    own = customerOf(res.id);
    // Customers of the reseller and of none, all named alike, with a site each; the own
    // customer's mailboxes.
    exec(fmt::format("INSERT INTO customers (user_id, reseller_id, first_name, last_name, company, email, active, "
                     "created_at, updated_at) SELECT 900000 + g, CASE WHEN g % 2 = 0 THEN {} END, 'Kunde' || g, "
                     "'Nachname', 'Firma', 'kunde' || g || '@plan.example', true, now(), now() "
                     "FROM generate_series(1, {}) g",
                     res.id, kCustomers));
    exec("INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
         "SELECT id, 1, 'web' || id, 'shop' || id || '.example', 'public_html', now(), now() FROM customers");
    exec(fmt::format("INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at) "
                     "SELECT {0}, 'box' || g || '@own.example', 'own.example', now(), now() "
                     "FROM generate_series(1, 20) g",
                     own.id));
  }

  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  // The plan of `sql` run with `args` (SQL literals), sequential scans off: the tables are
  // small enough for one to win otherwise.
  // With `analyze` the plan as run, each node's actual rows and loops in it.
  json::object planOf(const std::string& sql, const std::string& args, bool analyze = false) {
    std::string plan;
    auto st = db().transaction([&](db::Tx& tx) -> Status {
      for (const std::string& s : {std::string("SET LOCAL enable_seqscan = off"), "PREPARE searched AS " + sql})
        if (auto r = tx.exec(s); !r) return std::unexpected(r.error());
      auto r = tx.query(fmt::format("EXPLAIN ({}FORMAT JSON) EXECUTE searched({})", analyze ? "ANALYZE, " : "", args));
      if (!r) return std::unexpected(r.error());
      plan = (*r)[0][0].c_str();
      if (auto d = tx.exec("DEALLOCATE searched"); !d) return std::unexpected(d.error());
      return ok();
    });
    EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().msg);
    if (plan.empty()) return {};
    return json::parse(plan).as_array().at(0).at("Plan").as_object();
  }

  Login adm, res, own;
};

TEST_F(SearchPlans, NameSearchesReadTheirScopesCustomersAndCountedHitsAnArray) {
  std::mutex mu;
  std::vector<std::string> sent;
  db::DB recording(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                              std::lock_guard lk(mu);
                                              sent.emplace_back(sql);
                                            }});
  wire(recording);
  ASSERT_FALSE(HasFatalFailure());
  exec("VACUUM ANALYZE customers, customer_search, sites, site_search, mailboxes");

  enum class Shape { scoped, tableWide, hitsArray };
  struct Case {
    const char* name;
    std::string token, target;
    const char* statement;  // a part of the statement to explain
    std::string args;
    const char* scopeCond;  // scoped: what each read of customers is bounded by
    Shape shape;
  } cases[] = {
      {"control: the administrators' search matches every customer", adm.token, "/api/v1/admin/sites?search=kunde",
       "SELECT count(*)", "'%kunde%'", "", Shape::tableWide},
      {"a reseller's", res.token, "/api/v1/reseller/sites?search=kunde", "SELECT count(*)",
       fmt::format("{}, '%kunde%'", res.id), "reseller_id", Shape::scoped},
      {"one customer's", adm.token, fmt::format("/api/v1/admin/email/mailboxes?customer_id={}&search=kunde", own.id),
       "SELECT count(*)", fmt::format("{}, '%kunde%'", own.id), "id =", Shape::scoped},
      {"a counted search's page", adm.token, "/api/v1/admin/sites?search=kunde&page=2&per_page=5", " OFFSET ",
       "'%kunde%', 5, 5", "", Shape::hitsArray},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lk(mu);
      sent.clear();
    }
    auto a = callAs(k.token, "GET", k.target);
    ASSERT_EQ(a.status, 200) << a.raw;
    std::string statement;
    {
      std::lock_guard lk(mu);
      for (const auto& s : sent)
        if (s.find(k.statement) != std::string::npos) statement = s;
    }
    ASSERT_FALSE(statement.empty());
    const auto plan = planOf(statement, k.args);
    ASSERT_FALSE(plan.empty());
    const auto shown = json::serialize(plan);
    bool searchRows = false, unbounded = false, hitsRead = false, hitsJoined = false;
    eachNode(plan, [&](const json::object& node) {
      const auto relation = planText(node, "Relation Name");
      if (relation == "customer_search") searchRows = true;
      const auto bound = planText(node, "Index Cond") + planText(node, "Recheck Cond");
      if (relation == "customers" && bound.find(k.scopeCond) == std::string::npos) unbounded = true;
      // The hits (the search rows of sites) read once into the array of an InitPlan, never
      // as the inner side of a join or a subplan run per row.
      if (relation == "site_search") {
        hitsRead = true;
        if (planText(node, "Parent Relationship") != "InitPlan") hitsJoined = true;
      }
    });
    switch (k.shape) {
      case Shape::tableWide:
        EXPECT_TRUE(searchRows) << statement << "\n" << shown;
        break;
      case Shape::scoped:
        EXPECT_FALSE(searchRows) << statement << "\n" << shown;
        EXPECT_FALSE(unbounded) << statement << "\n" << shown;
        break;
      case Shape::hitsArray:
        EXPECT_TRUE(hitsRead) << statement << "\n" << shown;
        EXPECT_FALSE(hitsJoined) << statement << "\n" << shown;
        break;
    }
  }
}

// The administrators' searches of aliases, subdomains, subscriptions and customers: the count
// and a rare search's page read every searched table through an index condition (the
// aliases', subdomains' and customers' search rows by their trigram index, the subscriptions
// by their main domain's trigram index and their customers' ids), never walking a table; the
// control, an unsearched page far down, walks its order's index, which the check must see.
TEST_F(SearchPlans, AdministratorsSearchesReadTheirTablesThroughIndexes) {
  constexpr int kRows = 3000;
  exec("INSERT INTO packages (name, created_at, updated_at) VALUES ('Plan', now(), now())");
  exec(fmt::format(
      "INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, main_domain, "
      "created_at, updated_at) SELECT (SELECT min(id) FROM customers) + g % {1}, (SELECT max(id) FROM packages), 1, "
      "'active', 'abo' || g, '/var/www/abo' || g, 'abo' || g || '.example', now(), now() "
      "FROM generate_series(1, {0}) g",
      kRows, kCustomers));
  exec(fmt::format("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
                   "SELECT g, g, {1}, 'alias' || g || '.example', now(), now() FROM generate_series(1, {0}) g",
                   kRows, own.id));
  exec(fmt::format("INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
                   "document_root, created_at, updated_at) SELECT g, g, g, {1}, 'teil' || g, 'teil' || g || "
                   "'.shop.example', 'public_html/teil' || g, now(), now() FROM generate_series(1, {0}) g",
                   kRows, own.id));
  std::mutex mu;
  std::vector<std::string> sent;
  db::DB recording(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                              std::lock_guard lk(mu);
                                              sent.emplace_back(sql);
                                            }});
  wire(recording);
  ASSERT_FALSE(HasFatalFailure());
  exec("VACUUM ANALYZE subscriptions, customers, customer_search, domain_aliases, alias_search, subdomains, "
       "subdomain_search");

  struct Case {
    const char* name;
    std::string target;
    const char* statement;  // a part of the statement to explain
    std::string args;
    std::vector<std::string> tables;  // each read, every read through an index condition
    bool walks = false;               // the control: the first table is walked
  } cases[] = {
      {"control: an unsearched page far down walks the aliases' order", "/api/v1/admin/domain-aliases?page=3",
       " OFFSET ", "25, 50", {"domain_aliases"}, true},
      {"aliases counted", "/api/v1/admin/domain-aliases?search=alias1234", "SELECT count(*)", "'%alias1234%'",
       {"alias_search"}},
      {"a page of aliases", "/api/v1/admin/domain-aliases?search=alias1234", " OFFSET ", "'%alias1234%', 25, 0",
       {"alias_search", "domain_aliases"}},
      {"one customer's aliases counted",
       fmt::format("/api/v1/admin/domain-aliases?search=alias1234&customer_id={}", own.id), "SELECT count(*)",
       fmt::format("'%alias1234%', {}", own.id), {"alias_search"}},
      {"subdomains counted", "/api/v1/admin/subdomains?search=teil1234", "SELECT count(*)", "'%teil1234%'",
       {"subdomain_search"}},
      {"a page of subdomains", "/api/v1/admin/subdomains?search=teil1234", " OFFSET ", "'%teil1234%', 25, 0",
       {"subdomain_search", "subdomains"}},
      {"subscriptions counted", "/api/v1/admin/subscriptions?search=abo1234", "SELECT COUNT(*)", "'%abo1234%'",
       {"subscriptions"}},
      {"customers counted", "/api/v1/admin/customers?search=kunde12", "SELECT count(*)", "'%kunde12%'",
       {"customer_search"}},
      {"a page of subscriptions", "/api/v1/admin/subscriptions?search=abo1234", " OFFSET ", "'%abo1234%', 25, 0",
       {"subscriptions"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lk(mu);
      sent.clear();
    }
    auto a = callAs(adm.token, "GET", k.target);
    ASSERT_EQ(a.status, 200) << a.raw;
    std::string statement;
    {
      std::lock_guard lk(mu);
      for (const auto& s : sent)
        if (s.find(k.statement) != std::string::npos) statement = s;
    }
    ASSERT_FALSE(statement.empty());
    const auto plan = planOf(statement, k.args);
    ASSERT_FALSE(plan.empty());
    const auto shown = json::serialize(plan);
    for (std::size_t i = 0; i < k.tables.size(); ++i) {
      const auto& table = k.tables[i];
      bool read = false, walked = false;
      eachNode(plan, [&](const json::object& node) {
        if (planText(node, "Relation Name") != table) return;
        read = true;
        if ((planText(node, "Index Cond") + planText(node, "Recheck Cond")).empty()) walked = true;
      });
      EXPECT_TRUE(read) << table << ": " << statement << "\n" << shown;
      EXPECT_EQ(walked, k.walks && i == 0) << table << ": " << statement << "\n" << shown;
    }
  }
}

// A broad search's page (every row a hit) walks its order's index, newest first, and stops
// with the page: it reads fewer rows than its walk's bound, and the hits' own read (their
// trigram index) never runs; the control, a rare search's page, reads its hits through it.
TEST_F(SearchPlans, BroadSearchesPagesWalkTheirOrderAndStop) {
  constexpr int kRows = 3000;
  exec("INSERT INTO packages (name, created_at, updated_at) VALUES ('Plan', now(), now())");
  exec(fmt::format(
      "INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, main_domain, "
      "created_at, updated_at) SELECT (SELECT min(id) FROM customers) + g % {1}, (SELECT max(id) FROM packages), 1, "
      "'active', 'abo' || g, '/var/www/abo' || g, 'abo' || g || '.example', now(), now() "
      "FROM generate_series(1, {0}) g",
      kRows, kCustomers));
  exec(fmt::format("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
                   "SELECT g, g, {1}, 'alias' || g || '.example', now(), now() FROM generate_series(1, {0}) g",
                   kRows, own.id));
  std::mutex mu;
  std::vector<std::string> sent;
  db::DB recording(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                              std::lock_guard lk(mu);
                                              sent.emplace_back(sql);
                                            }});
  wire(recording);
  ASSERT_FALSE(HasFatalFailure());
  exec("VACUUM ANALYZE subscriptions, customers, customer_search, domain_aliases, alias_search");

  struct Case {
    const char* name;
    std::string target;
    std::string args;
    const char* table;  // its primary key walked, or (rare) its other index read
    bool walks;
    std::int64_t bound;  // the most rows the walk may read
  } cases[] = {
      {"control: a rare search's page of aliases reads its hits", "/api/v1/admin/domain-aliases?search=alias1234",
       "'%alias1234%', 25, 0", "alias_search", false, 0},
      {"aliases", "/api/v1/admin/domain-aliases?search=alias", "'%alias%', 25, 0", "alias_search", true, 25 * 64},
      {"aliases, page 3 of 10", "/api/v1/admin/domain-aliases?search=example&per_page=10&page=3",
       "'%example%', 10, 20", "alias_search", true, 30 * 64},
      {"subscriptions", "/api/v1/admin/subscriptions?search=abo", "'%abo%', 25, 0", "subscriptions", true, 25 * 64},
      {"customers", "/api/v1/admin/customers?search=kunde", "'%kunde%', 25, 0", "customer_search", true, kCustomers},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lk(mu);
      sent.clear();
    }
    auto a = callAs(adm.token, "GET", k.target);
    ASSERT_EQ(a.status, 200) << a.raw;
    std::string statement;
    {
      std::lock_guard lk(mu);
      for (const auto& s : sent)
        if (s.find(" OFFSET ") != std::string::npos) statement = s;
    }
    ASSERT_FALSE(statement.empty());
    const auto plan = planOf(statement, k.args, true);
    ASSERT_FALSE(plan.empty());
    const auto shown = json::serialize(plan);
    const std::string pkey = std::string(k.table) + "_pkey";
    std::int64_t walked = -1;  // rows the primary key's walk read
    bool otherRun = false;     // the table read otherwise than by its primary key
    eachNode(plan, [&](const json::object& node) {
      if (planText(node, "Relation Name") != k.table) return;
      const auto count = [&](std::string_view key) {
        const auto* v = node.if_contains(key);
        return v ? v->to_number<std::int64_t>() : 0;
      };
      if (planText(node, "Index Name") != pkey) {
        if (count("Actual Loops") > 0) otherRun = true;
      } else if (planText(node, "Index Cond").empty()) {
        walked = std::max<std::int64_t>(walked, 0) + count("Actual Rows") * count("Actual Loops") +
                 count("Rows Removed by Filter");
      }
    });
    if (k.walks) {
      EXPECT_GE(walked, 1) << statement << "\n" << shown;
      EXPECT_LE(walked, k.bound) << statement << "\n" << shown;
      EXPECT_FALSE(otherRun) << statement << "\n" << shown;
    } else {
      EXPECT_EQ(walked, -1) << statement << "\n" << shown;
      EXPECT_TRUE(otherRun) << statement << "\n" << shown;
    }
  }
}

}  // namespace
}  // namespace hd::test::customers
