// The three database lists: scope, search (the search text's wildcards kept), sort map,
// filters and paging.
#include <gtest/gtest.h>

#include "integration/handlers/database/database_fixture.hpp"

namespace hd::test::databases {
namespace {

// Four rows in a fixed order: three of customer A, who belongs to the reseller, and one of
// customer B, who has none. A's rows cover a real subscription, none (0) and an id that matches no
// subscription of A's (999). Three of the names contain "q7", but only shop_q7x has an "x" after
// it.
class DatabaseList : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    reseller = addUser("reseller");
    models::Reseller r;
    r.UserID = reseller.ID;
    r.Email = reseller.Email;
    // The role alone doesn't make a reseller: the profile row made here is what the reseller route
    // looks up, and its ID is what customer A points to.
    ASSERT_TRUE(db().insert(r));
    resellerID = r.ID;
    a = addTenant(1, {}, resellerID);
    b = addTenant();
    addDatabaseRow(a.customer.ID, "shop_q7x", 1, a.subscriptionID);
    addDatabaseRow(a.customer.ID, "blog", 1, 0);
    addDatabaseRow(a.customer.ID, "wiki_1q7", 1, 999);
    addDatabaseRow(b.customer.ID, "b_aq7", 1, b.subscriptionID);
  }
  // The names of a list answer, in order, after checking the envelope.
  std::vector<std::string> names(const Answer& ans, std::int64_t total) {
    EXPECT_EQ(ans.status, 200) << ans.raw;
    // data() throws on an answer without the expected envelope, so a failed request ends here with
    // its raw text already reported.
    if (ans.status != 200) return {};
    const auto& page = ans.data().as_object();
    // The total counts all matches, not the rows of this page.
    EXPECT_EQ(page.at("total").to_number<std::int64_t>(), total);
    std::vector<std::string> out;
    for (const auto& it : page.at("data").as_array()) out.push_back(text(it.at("name")));
    return out;
  }
  models::User reseller;
  std::uint64_t resellerID = 0;
  Tenant a, b;
};

using Names = std::vector<std::string>;

TEST_F(DatabaseList, AdminSearchSortAndFilters) {
  auto admin = adminToken();
  auto list = [&](const std::string& q) { return as(admin, "GET", "/api/v1/admin/databases" + q); };
  struct Case {
    std::string query;
    std::int64_t total;
    Names names;
  };
  // An unknown sort key falls back to the id but keeps the direction: "databases.name" with "desc"
  // gives rows 4, 3, 2, 1. Any spelling other than "desc" sorts upwards. A page past the end is an
  // empty list that still reports the total of 4.
  std::vector<Case> cases = {
      {"", 4, {"shop_q7x", "blog", "wiki_1q7", "b_aq7"}},                // oldest first
      {"?sort=name&order=desc", 4, {"wiki_1q7", "shop_q7x", "blog", "b_aq7"}},
      {"?sort=name&order=DESC", 4, {"b_aq7", "blog", "shop_q7x", "wiki_1q7"}},  // only "desc" descends
      {"?sort=databases.name&order=desc", 4, {"b_aq7", "wiki_1q7", "blog", "shop_q7x"}},  // not in the map
      {"?search=q%25x", 1, {"shop_q7x"}},                             // the "%" stays a wildcard
      {"?search=q_x", 1, {"shop_q7x"}},                               // "_" matches any one character
      {"?search=" + b.customer.LastName, 1, {"b_aq7"}},               // customer's name
      {"?customer_id=" + std::to_string(a.customer.ID), 3, {"shop_q7x", "blog", "wiki_1q7"}},
      {"?per_page=2&page=2", 4, {"wiki_1q7", "b_aq7"}},
      {"?per_page=2&page=9", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(names(list(c.query), c.total), c.names);
  }
  auto page = list("?per_page=3").data().as_object();
  // Four rows at three a page round up to two pages.
  EXPECT_EQ(page.at("total_pages").to_number<std::int64_t>(), 2);
  const auto& first = page.at("data").as_array()[0].as_object();
  EXPECT_EQ(text(first.at("customer_name")), a.customer.FirstName + " " + a.customer.LastName);
  // The fixture's rows store no password; the answer tells only whether there is one.
  EXPECT_EQ(first.at("has_password"), false);
  // A field added to the list answer fails here, which guards against sending a column by
  // accident.
  EXPECT_EQ(first.size(), 8u);

  // The search's columns have their trigram indexes (the start-up made them).
  EXPECT_EQ(countRows("SELECT count(*) FROM pg_indexes WHERE indexname IN ('idx_databases_name_trgm', "
                      "'idx_databases_db_user_trgm', 'idx_customers_first_name_trgm', 'idx_customers_last_name_trgm', "
                      "'idx_customers_email_trgm')"),
            5);

  auto bad = list("?customer_id=abc");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.error(), "internal server error");
}

// Each role's scope comes from the profile behind its token, so the same four rows give three to A
// and to A's reseller.
TEST_F(DatabaseList, CustomerAndResellerSeeTheirOwn) {
  auto own = as(a.token, "GET", "/api/v1/databases?sort=id");
  EXPECT_EQ(names(own, 3), (Names{"shop_q7x", "blog", "wiki_1q7"}));
  EXPECT_EQ(text(own.data().at("data").as_array()[0].at("customer_name")),
            a.customer.FirstName + " " + a.customer.LastName);
  // A subscription filter keeps the rows of no subscription.
  auto bySub = as(a.token, "GET", fmt::format("/api/v1/databases?subscription_id={}&sort=id", a.subscriptionID));
  // The row with subscription 999 drops out, while "blog" with 0 stays.
  EXPECT_EQ(names(bySub, 2), (Names{"shop_q7x", "blog"}));
  // b_aq7 matches the search as well, but it belongs to customer B, so the total must be 2 and not
  // 3.
  EXPECT_EQ(names(as(a.token, "GET", "/api/v1/databases?search=q7"), 2), (Names{"shop_q7x", "wiki_1q7"}));

  EXPECT_EQ(names(as(tokenFor(reseller), "GET", "/api/v1/reseller/databases"), 3),
            (Names{"shop_q7x", "blog", "wiki_1q7"}));

  // This user has the reseller role but no profile row, and gets a 404 rather than an empty list.
  auto otherReseller = addUser("reseller");
  auto none = as(tokenFor(otherReseller), "GET", "/api/v1/reseller/databases");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "reseller not found");
  EXPECT_EQ(none.message(), "");

  // The administrator passes the route's guards but has no customer profile, so the handler itself
  // answers 404.
  auto adminOnCustomerRoute = as(adminToken(), "GET", "/api/v1/databases");
  EXPECT_EQ(adminOnCustomerRoute.status, 404);
  EXPECT_EQ(adminOnCustomerRoute.error(), "customer profile not found");
  EXPECT_EQ(adminOnCustomerRoute.message(), "Kein Kundenprofil gefunden");
}

}  // namespace
}  // namespace hd::test::databases
