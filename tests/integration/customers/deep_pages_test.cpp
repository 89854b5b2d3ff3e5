// The administrators' paged lists whose pages are cut over their ids first (db::pageIDsIn):
// every page, the last one and one past the end, in the default and a second order and
// filtered, holds the rows the plain LIMIT/OFFSET query over the table gives; and the part
// that skips the offset reads an index alone.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "integration/customers/customers_fixture.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

constexpr int kRows = 45;    // per table; 7 a page: six full pages and a last one of three
constexpr int kPerPage = 7;

struct PagedList {
  std::string route;
  std::string table;
  std::string order;      // the default order, as the plain query writes it
  std::string descOrder;  // with "sort=created_at&order=desc"
  std::string filterQuery, filterWhere;
  std::string index;  // what the default order's offset is skipped in
};

std::string byCreated(const std::string& t) { return t + ".created_at, " + t + ".id"; }
std::string byCreatedDesc(const std::string& t) { return t + ".created_at desc, " + t + ".id desc"; }
const std::string kCustomerFilter = "&customer_id=3";  // customers 1..15 own three rows of each table

const PagedList kLists[] = {
    // Its ties go by the id ascending in either order.
    {"/api/v1/admin/customers", "customers", "customers.id", "customers.created_at desc, customers.id", "&search=kunde1",
     "customers.email ILIKE '%kunde1%'", "customers_pkey"},
    {"/api/v1/admin/sites", "sites", byCreated("sites"), byCreatedDesc("sites"), "&search=shop",
     "sites.domain ILIKE '%shop%'", "idx_sites_created_at_id"},
    {"/api/v1/admin/domains", "domains", byCreated("domains"), byCreatedDesc("domains"), kCustomerFilter,
     "domains.customer_id = 3", "idx_domains_created_at_id"},
    {"/api/v1/admin/databases", "databases", byCreated("databases"), byCreatedDesc("databases"), kCustomerFilter,
     "databases.customer_id = 3", "idx_databases_created_at_id"},
    {"/api/v1/admin/email/mailboxes", "mailboxes", byCreated("mailboxes"), byCreatedDesc("mailboxes"), "&search=shop",
     "mailboxes.email ILIKE '%shop%'", "idx_mailboxes_created_at_id"},
    {"/api/v1/admin/email/forwarders", "forwarders", byCreated("forwarders"), byCreatedDesc("forwarders"),
     "&search=shop", "forwarders.source ILIKE '%shop%'", "idx_forwarders_created_at_id"},
    // One order whatever the query asks.
    {"/api/v1/admin/subdomains", "subdomains", "subdomains.id desc", "subdomains.id desc", kCustomerFilter,
     "subdomains.customer_id = 3", "subdomains_pkey"},
    {"/api/v1/admin/domain-aliases", "domain_aliases", "domain_aliases.id desc", "domain_aliases.id desc",
     kCustomerFilter, "domain_aliases.customer_id = 3", "domain_aliases_pkey"},
};

class DeepPages : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE forwarders RESTART IDENTITY");
    adm = admin();
    // created_at repeats (every value three or four times) and runs against the ids, so the
    // id decides every tie; rows alternate between "shop" and "hotel" names.
    const std::string at = "timestamptz '2026-01-01' + (g * 7 % 13) * interval '1 second'";
    const std::string name = "CASE WHEN g % 2 = 0 THEN 'shop' ELSE 'hotel' END || g || '.example'";
    const std::string owner = "g % 15 + 1";
    exec(fmt::format("INSERT INTO customers (user_id, first_name, last_name, company, email, active, created_at, "
                     "updated_at) SELECT 800000 + g, 'Vorname', 'Nachname', 'Firma', 'kunde' || g || '@deep.example', "
                     "true, {0}, {0} FROM generate_series(1, {1}) g",
                     at, kRows));
    exec("INSERT INTO packages (name, created_at, updated_at) VALUES ('Deep', now(), now())");
    const std::string inserts[] = {
        "INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, main_domain, "
        "created_at, updated_at) SELECT {2}, 1, 1, 'active', 'sub' || g, '/var/www/sub' || g, {1}, {0}, {0}",
        "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
        "SELECT {2}, 1, 'web' || g, {1}, 'public_html', {0}, {0}",
        "INSERT INTO domains (customer_id, name, created_at, updated_at) SELECT {2}, {1}, {0}, {0}",
        "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, "
        "updated_at) SELECT g, {2}, 1, 'db' || g, 'u' || g, 'sealed', {0}, {0}",
        "INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at) "
        "SELECT {2}, 'info@' || {1}, {1}, {0}, {0}",
        "INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
        "SELECT {2}, 'kontakt@' || {1}, 'inhaber@mail.example', {0}, {0}",
        "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, document_root, "
        "created_at, updated_at) SELECT g, g, g, {2}, 'www', 'www.' || {1}, 'public_html', {0}, {0}",
        "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
        "SELECT g, g, {2}, 'alias-' || {1}, {0}, {0}",
    };
    for (const auto& sql : inserts)
      exec(fmt::format(fmt::runtime(sql), at, name, owner) + fmt::format(" FROM generate_series(1, {}) g", kRows));
  }

  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  std::vector<std::uint64_t> ids(const std::string& sql) {
    std::vector<std::uint64_t> out;
    auto r = db().query(sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().msg;
    if (r)
      for (const auto& row : *r) out.push_back(row[0].as<std::uint64_t>());
    return out;
  }

  // The page of the route against the plain query's page of the same rows.
  void expectPage(const PagedList& l, const std::string& query, const std::string& where, const std::string& order,
                  int page) {
    const auto label = fmt::format("{}?page={}{}", l.route, page, query);
    auto a = callAs(adm.token, "GET", fmt::format("{}?per_page={}&page={}{}", l.route, kPerPage, page, query));
    ASSERT_EQ(a.status, 200) << label << a.raw;
    std::vector<std::uint64_t> got;
    for (const auto& item : a.data().at("data").as_array()) got.push_back(item.at("id").to_number<std::uint64_t>());
    EXPECT_EQ(got, ids(fmt::format("SELECT {0}.id FROM {0} WHERE {1} ORDER BY {2} LIMIT {3} OFFSET {4}", l.table,
                                   where, order, kPerPage, (page - 1) * kPerPage)))
        << label;
    EXPECT_EQ(a.data().at("total").to_number<std::uint64_t>(),
              ids(fmt::format("SELECT count(*) FROM {} WHERE {}", l.table, where)).at(0))
        << label;
  }

  Login adm;
};

TEST_F(DeepPages, EveryPageHoldsThePlainQuerysRows) {
  for (const auto& l : kLists) {
    for (int page : {1, 2, 4, 7, 8}) expectPage(l, "", "TRUE", l.order, page);
    expectPage(l, "&sort=created_at&order=desc", "TRUE", l.descOrder, 3);
    expectPage(l, "&sort=created_at&order=desc", "TRUE", l.descOrder, 7);
    expectPage(l, l.filterQuery, l.filterWhere, l.order, 1);
    expectPage(l, l.filterQuery, l.filterWhere, l.order, 2);
  }
  // The unfiltered totals are kept counts: they follow deletes too.
  for (const auto& l : kLists)
    if (l.table != "customers") exec(fmt::format("DELETE FROM {0} WHERE {0}.id % 4 = 0", l.table));
  for (const auto& l : kLists) {
    expectPage(l, "", "TRUE", l.order, 1);
    expectPage(l, "", "TRUE", l.order, 5);
  }
}

// The plan of each list's page statement as the route sends it, after VACUUM (so that an
// index-only scan reads no rows) and without sequential scans (the tables are small enough for
// one to win otherwise): the offset is skipped in the index that holds the order.
TEST_F(DeepPages, TheOffsetIsSkippedInAnIndexAlone) {
  std::mutex mu;
  std::vector<std::string> sent;
  db::DB recording(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                              std::lock_guard lk(mu);
                                              sent.emplace_back(sql);
                                            }});
  wire(recording);
  ASSERT_FALSE(HasFatalFailure());
  exec("VACUUM ANALYZE customers, subscriptions, sites, domains, databases, mailboxes, forwarders, subdomains, "
       "domain_aliases");

  struct Case {
    std::string route, table, index;
    std::string query = "", args = "";  // the search's pattern before the page's parameters
    std::string hitsIndex = "";         // the search's: its hits come from the search rows' index
  };
  std::vector<Case> cases;
  for (const auto& l : kLists) cases.push_back({l.route, l.table, l.index});
  // The subscriptions' rows whose customer and package exist, newest first: their own index.
  cases.push_back({"/api/v1/admin/subscriptions", "subscriptions", "idx_subscriptions_listed_id"});
  // A search's hits come from its search rows' trigram index (which of the table's own
  // indexes then reads the few rows here says nothing of a large table: the benchmark shows it).
  for (std::string t : {"site", "domain", "database"})
    cases.push_back({"/api/v1/admin/" + t + "s", t + "s", "", "&search=shop", "'%shop%', ", "idx_" + t + "_search_trgm"});
  for (const auto& k : cases) {
    {
      std::lock_guard lk(mu);
      sent.clear();
    }
    auto a = callAs(adm.token, "GET", fmt::format("{}?per_page={}&page=2{}", k.route, kPerPage, k.query));
    ASSERT_EQ(a.status, 200) << k.route << a.raw;
    std::string page;
    {
      std::lock_guard lk(mu);
      for (const auto& s : sent)
        if (s.find(" OFFSET ") != std::string::npos) page = s;
    }
    ASSERT_FALSE(page.empty()) << k.route;
    std::string plan;
    ASSERT_TRUE(db().transaction([&](db::Tx& tx) -> Status {
      for (const std::string& s : {std::string("SET LOCAL enable_seqscan = off"), "PREPARE deep_page AS " + page})
        if (auto r = tx.exec(s); !r) return std::unexpected(r.error());
      auto r = tx.query(fmt::format("EXPLAIN (FORMAT JSON) EXECUTE deep_page({}{}, {})", k.args, kPerPage, kPerPage));
      if (!r) return std::unexpected(r.error());
      plan = (*r)[0][0].c_str();
      if (auto d = tx.exec("DEALLOCATE deep_page"); !d) return std::unexpected(d.error());
      return ok();
    })) << k.route;
    // The limit's input is the index (read alone where the order allows it), or the sort of
    // the search's hits read through it; nothing reads the table whole.
    const auto text = [](const json::object& node, std::string_view key) {
      const auto* v = node.if_contains(key);
      return v && v->is_string() ? std::string(v->as_string()) : std::string();
    };
    const json::object* limit = nullptr;
    bool seqScan = false, hitsFromIndex = false;
    const auto walk = [&](const auto& self, const json::object& node) -> void {
      if (text(node, "Node Type") == "Limit") limit = &node;
      // The table or its search rows ("sites", "site_search").
      if (text(node, "Node Type") == "Seq Scan" && text(node, "Relation Name").starts_with(k.table.substr(0, 4)))
        seqScan = true;
      if (!k.hitsIndex.empty() && text(node, "Index Name") == k.hitsIndex) hitsFromIndex = true;
      if (const auto* children = node.if_contains("Plans"))
        for (const auto& child : children->as_array()) self(self, child.as_object());
    };
    const json::value parsed = json::parse(plan);
    walk(walk, parsed.as_array().at(0).at("Plan").as_object());
    const auto outer = [&](const json::object& node) -> const json::object& {
      for (const auto& child : node.at("Plans").as_array())
        if (text(child.as_object(), "Parent Relationship") == "Outer") return child.as_object();
      return node;
    };
    ASSERT_NE(limit, nullptr) << k.route << "\n" << plan;
    EXPECT_FALSE(seqScan) << k.route << "\n" << plan;
    if (!k.hitsIndex.empty()) {
      EXPECT_TRUE(hitsFromIndex) << k.route << "\n" << plan;
      continue;
    }
    const json::object& input = outer(*limit);
    EXPECT_EQ(text(input, "Node Type"), "Index Only Scan") << k.route << "\n" << plan;
    EXPECT_EQ(text(input, "Relation Name"), k.table) << k.route << "\n" << plan;
    EXPECT_EQ(text(input, "Index Name"), k.index) << k.route << "\n" << plan;
  }
}

}  // namespace
}  // namespace hd::test::customers
