// The resellers' usage counts read from the usage rows' kept sums against the plain count
// over the customers and their sites, domains, databases and mailboxes: after every kind of
// write (rows moved between customers, customers moved between resellers, gone and back by
// delete, id change and truncation, rows written before their customer), with two writers of
// one reseller at once, and after a start that fills rows written before the triggers existed
// or corrects rows a stale version left.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/migrate.hpp"
#include "support/test_env.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

class ResellerUsage : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    adm = admin();
    resellers = {reseller().id, reseller().id, reseller().id};
    a = customerOf(resellers[0]).id;
    b = customerOf(resellers[0]).id;
    c = customerOf(resellers[1]).id;
    d = customer().id;
    addSite(a, "a1.example");
    addSite(a, "a2.example");
    addSite(d, "d.example");
    addDomain(a, "a1.example");
    addDomain(c, "c.example");
    addDatabase(b, "db_b");
    addDatabase(c, "db_c");
    addMailbox(a, "info@a1.example");
    addMailbox(c, "info@c.example");
  }

  void exec(const std::string& sql) {
    auto r = db().exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  // Every reseller's usage in the list and in its single read equals the plain count.
  void expectExact(const std::string& context) {
    std::string counts;
    for (std::string_view t : {"sites", "domains", "databases", "mailboxes"})
      counts += fmt::format(
          ", (SELECT count(*) FROM {} t JOIN customers c ON c.id = t.customer_id WHERE c.reseller_id = r.id)", t);
    auto want = db().query("SELECT r.id, (SELECT count(*) FROM customers c WHERE c.reseller_id = r.id)" + counts +
                           " FROM resellers r ORDER BY r.id");
    ASSERT_TRUE(want) << want.error().msg;
    auto list = callAs(adm.token, "GET", "/api/v1/admin/resellers?per_page=100");
    ASSERT_EQ(list.status, 200) << list.raw;
    const auto& items = list.data().at("data").as_array();
    ASSERT_EQ(items.size(), want->size()) << context;
    const char* keys[] = {"customers_used", "sites_used", "domains_used", "databases_used", "mailboxes_used"};
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto& row = (*want)[static_cast<pqxx::result::size_type>(i)];
      const auto id = row[0].as<std::uint64_t>();
      ASSERT_EQ(items[i].at("id"), id) << context;
      auto single = callAs(adm.token, "GET", fmt::format("/api/v1/admin/resellers/{}", id));
      ASSERT_EQ(single.status, 200) << single.raw;
      for (int k = 0; k < 5; ++k) {
        const auto n = row[k + 1].as<std::int64_t>();
        EXPECT_EQ(items[i].at(keys[k]), n) << context << ": reseller " << id << " " << keys[k];
        EXPECT_EQ(single.data().at(keys[k]), n) << context << ": single read of " << id << " " << keys[k];
      }
    }
  }

  std::string customerRow(std::uint64_t id, std::uint64_t userID, const std::string& reseller) {
    return fmt::format(
        "INSERT INTO customers (id, user_id, reseller_id, first_name, last_name, email, active, created_at, "
        "updated_at) VALUES ({0}, {1}, {2}, 'Cora', 'Zurück', 'back{1}@example.com', true, now(), now())",
        id, userID, reseller);
  }

  Login adm;
  std::vector<std::uint64_t> resellers;
  std::uint64_t a = 0, b = 0, c = 0, d = 0;  // a, b: the first reseller's; c: the second's; d: none
};

TEST_F(ResellerUsage, FollowsEveryWrite) {
  expectExact("seeded");
  const auto r1 = std::to_string(resellers[0]), r2 = std::to_string(resellers[1]),
             r3 = std::to_string(resellers[2]);
  const auto A = std::to_string(a), B = std::to_string(b), C = std::to_string(c), D = std::to_string(d);
  const std::pair<std::string, std::string> writes[] = {
      {"site inserted", "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, "
                        "updated_at) VALUES (" + B + ", 1, 'web_new', 'new.example', 'public_html', now(), now())"},
      {"site to another reseller's customer",
       "UPDATE sites SET customer_id = " + C + " WHERE id = (SELECT min(id) FROM sites WHERE customer_id = " + A + ")"},
      {"domain to a customer without reseller", "UPDATE domains SET customer_id = " + D + " WHERE customer_id = " + A},
      {"database to a missing customer", "UPDATE databases SET customer_id = 999999 WHERE customer_id = " + C},
      {"mailbox deleted", "DELETE FROM mailboxes WHERE customer_id = " + C},
      {"rows of several customers in one statement",
       "UPDATE sites SET customer_id = " + B + " WHERE customer_id IN (" + A + ", " + C + ", " + D + ")"},
      {"a column not counted", "UPDATE sites SET domain = domain || '.old'"},
      {"customer to another reseller", "UPDATE customers SET reseller_id = " + r2 + " WHERE id = " + B},
      {"customer without reseller", "UPDATE customers SET reseller_id = NULL WHERE id = " + A},
      {"customer back to a reseller", "UPDATE customers SET reseller_id = " + r3 + " WHERE id = " + A},
      {"customer id changed", "UPDATE customers SET id = id + 1000 WHERE id = " + B},
      {"customer id back", "UPDATE customers SET id = id - 1000 WHERE id = " + B + " + 1000"},
      {"customer deleted", "DELETE FROM customers WHERE id = " + B},
      {"customer back", customerRow(b, 990001, r1)},
      {"rows before their customer", "INSERT INTO domains (customer_id, name, created_at, updated_at) "
                                     "VALUES (999998, 'later.example', now(), now())"},
      {"their customer created", customerRow(999998, 990002, r2)},
      {"sites truncated", "TRUNCATE sites"},
      {"customers truncated", "TRUNCATE customers"},
      {"a customer after truncation", customerRow(a, 990003, r1)},
      {"a customer's rows deleted", "DELETE FROM databases WHERE customer_id = " + B},
  };
  for (const auto& [name, sql] : writes) {
    exec(sql);
    if (HasFatalFailure()) return;
    expectExact("after " + name);
    if (HasFatalFailure()) return;
  }
}

// Rows written before the usage rows existed, and rows a stale trigger version left wrong or
// behind: the next start writes them all again from the tables.
TEST_F(ResellerUsage, StartFillsAndCorrectsTheRows) {
  exec("DROP TABLE customer_usage");
  exec("DROP FUNCTION hd_customer_usage_customers() CASCADE");
  for (std::string_view t : {"sites", "domains", "databases", "mailboxes"})
    exec(fmt::format("DROP FUNCTION hd_customer_usage_{}() CASCADE", t));
  addMailbox(999999, "orphan@gone.example");
  addSite(b, "b.example");
  ASSERT_TRUE(models::Migrate(db()));
  expectExact("filled");
  exec(customerRow(999999, 990004, std::to_string(resellers[2])));
  expectExact("a customer of rows written before");

  exec("CREATE OR REPLACE FUNCTION hd_customer_usage_sites() RETURNS trigger LANGUAGE plpgsql AS "
       "$$ BEGIN RETURN NULL; END $$");
  exec("UPDATE customer_usage SET sites = 42");
  exec(fmt::format("INSERT INTO customer_usage (customer_id, reseller_id, mailboxes) VALUES (777777, {}, 3)",
                   resellers[1]));
  ASSERT_TRUE(models::Migrate(db()));
  expectExact("corrected");
  addSite(c, "c.example");
  expectExact("a site after the correction");
}

// The resellers' kept sums: two open transactions writing rows of one reseller's two
// customers wait for nothing (each folds only the rows no other open transaction holds), and
// once they are done the next write folds the reseller's rows into one.
TEST_F(ResellerUsage, WritersOfOneResellersCustomersWaitForEachOtherNever) {
  pqxx::connection first(db::conninfo(testDBConfig(dbName()))), second(db::conninfo(testDBConfig(dbName())));
  pqxx::work one(first), two(second);
  // Any wait for a lock fails the second writer at once.
  two.exec("SET LOCAL lock_timeout = '1ms'");
  one.exec(fmt::format("INSERT INTO domains (customer_id, name, created_at, updated_at) "
                       "VALUES ({}, 'one.example', now(), now())",
                       a));
  EXPECT_NO_THROW(two.exec(fmt::format("INSERT INTO domains (customer_id, name, created_at, updated_at) "
                                       "VALUES ({}, 'two.example', now(), now())",
                                       b)));
  if (HasFailure()) return;
  one.commit();
  two.commit();
  expectExact("after two writers at once");
  addDomain(a, "three.example");
  expectExact("after a third");
  auto rows = db().query("SELECT count(*) FROM reseller_usage WHERE reseller_id = $1", {resellers[0]});
  ASSERT_TRUE(rows) << rows.error().msg;
  EXPECT_EQ((*rows)[0][0].as<std::int64_t>(), 1);
}

}  // namespace
}  // namespace hd::test::customers
