// Site lists, reads, the on/off switch and the PHP versions, through the router; the
// statements one list page costs.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/format.h>

#include "handlers/site/site.hpp"
#include "http/context.hpp"
#include "integration/sites/site_fixture.hpp"
#include "services/site_config.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// The domains of one list page in the order of the answer, so that comparing them also checks the
// sorting. The list lies under a second "data" inside the payload. A missing key throws, which
// fails the test instead of passing as an empty list.
std::vector<std::string> domains(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& s : a.data().at("data").as_array()) out.emplace_back(s.at("domain").as_string());
  return out;
}

using SiteLists = SiteTest;

TEST_F(SiteLists, AdminListPagesSortsAndSearches) {
  auto a1 = addTenant();
  auto b1 = addTenant();
  // Only the second tenant gets this last name, which gives the search for "zeta" and the
  // customer_name checks something to tell the tenants apart by.
  ASSERT_TRUE(db().updateFields<models::Customer>(b1.customerID, {{"last_name", std::string("Zeta")}}));
  ASSERT_TRUE(db().exec("UPDATE servers SET webserver = 'apache' WHERE id = 1"));
  // Created in this order, one second apart, so created_at decides the default order.
  const std::vector<std::string> names{"b.example", "c.example", "a.example", "d-site.example"};
  std::vector<models::Site> made;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Even indexes go to a1 (b.example, a.example), odd ones to b1 (c.example, d-site.example).
    // The searches by name and by mail address below rest on this split.
    made.push_back(addSite(i % 2 ? b1 : a1, names[i]));
    ASSERT_TRUE(db().exec(fmt::format("UPDATE sites SET created_at = now() + interval '{} seconds' WHERE id = {}", i,
                                      made.back().ID)));
  }
  // No server has this ID. The site must still be listed and counted, so a missing server row may
  // not drop it from the page.
  ASSERT_TRUE(db().updateFields<models::Site>(made[3].ID, {{"server_id", std::uint64_t{9}}}));

  struct Case {
    std::string query;
    std::vector<std::string> domains;
    std::int64_t page, perPage, total;
  };
  // Unusable paging values fall back to page 1 and 25 a page, and 500 is cut to 200. A sort key
  // that isn't accepted, or an order without a sort, leaves the order of creation. Page 2 at three
  // a page holds the fourth of four. %25 arrives as % and works as a wildcard like _: no domain
  // here contains either, yet % finds all four and _-site finds d-site.example.
  const Case cases[] = {
      {"", names, 1, 25, 4},
      {"?page=0&per_page=0", names, 1, 25, 4},
      {"?page=abc&per_page=500", names, 1, 200, 4},
      {"?sort=linux_username", names, 1, 25, 4},
      {"?order=DESC", names, 1, 25, 4},
      {"?sort=domain&order=desc", {"d-site.example", "c.example", "b.example", "a.example"}, 1, 25, 4},
      {"?sort=domain&per_page=3&page=2", {"d-site.example"}, 2, 3, 4},
      {"?search=%25", names, 1, 25, 4},
      {"?search=zeta", {"c.example", "d-site.example"}, 1, 25, 2},
      {"?search=_-site", {"d-site.example"}, 1, 25, 1},
      {"?search=" + a1.user.Email.substr(0, a1.user.Email.find('@')), {"b.example", "a.example"}, 1, 25, 2},
  };
  for (const auto& k : cases) {
    auto a = callAs(admin, "GET", "/api/v1/admin/sites" + k.query);
    ASSERT_EQ(a.status, 200) << k.query << a.raw;
    EXPECT_EQ(domains(a), k.domains) << k.query;
    EXPECT_EQ(a.data().at("page").to_number<std::int64_t>(), k.page) << k.query;
    EXPECT_EQ(a.data().at("per_page").to_number<std::int64_t>(), k.perPage) << k.query;
    EXPECT_EQ(a.data().at("total").to_number<std::int64_t>(), k.total) << k.query;
  }
  // By ID the sites come in the order they were made: item 0 is a1's on server 1, item 1 is b1's,
  // item 3 is the one moved to the missing server.
  auto a = callAs(admin, "GET", "/api/v1/admin/sites?sort=id");
  const auto& items = a.data().at("data").as_array();
  EXPECT_EQ(items[0].at("customer_name"), "Erika Muster");
  EXPECT_EQ(items[1].at("customer_name"), "Erika Zeta");
  EXPECT_EQ(items[0].at("webserver"), "apache");
  EXPECT_EQ(items[3].at("webserver"), "nginx") << "a site whose server row is missing";
  EXPECT_EQ(a.data().at("total_pages").to_number<std::int64_t>(), 1);

  a = callAs(admin, "GET", "/api/v1/admin/sites?search=nothing-matches");
  EXPECT_TRUE(a.data().at("data").as_array().empty());
  // No rows means zero pages, not one empty page.
  EXPECT_EQ(a.data().at("total_pages").to_number<std::int64_t>(), 0);
}

TEST_F(SiteLists, ResellerSeesOnlyItsCustomersSites) {
  std::uint64_t resellerID = 0;
  auto r = addReseller(resellerID);
  auto mine = addTenant({}, 1, true, resellerID);
  auto foreign = addTenant();
  addSite(mine, "resold.example");
  addSite(foreign, "direct.example");
  auto a = callAs(r.token, "GET", "/api/v1/reseller/sites");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(domains(a), std::vector<std::string>{"resold.example"});
  // The term matches the other tenant's domain, so an empty answer shows that the search narrows
  // the reseller's own sites and can't widen them.
  a = callAs(r.token, "GET", "/api/v1/reseller/sites?search=direct");
  EXPECT_TRUE(domains(a).empty());

  // A user with the role but no reseller record gets a 404, not an empty list.
  auto orphan = addUser("reseller");
  a = callAs(tokenFor(orphan), "GET", "/api/v1/reseller/sites");
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_EQ(a.error(), "reseller not found");
  EXPECT_EQ(a.message(), "");
}

TEST_F(SiteLists, CustomerListAndReads) {
  auto t = addTenant();
  auto other = addTenant();
  auto first = addSite(t, "first.example");
  auto second = addSite(t, "second.example");
  // The test makes no subscription 77. The site stays in its customer's list, can be filtered by
  // that number, and later shows what an administrator reads when the subscription is missing.
  ASSERT_TRUE(db().updateFields<models::Site>(second.ID, {{"subscription_id", std::uint64_t{77}}}));
  addSite(other, "other.example");

  struct Case {
    std::string query;
    std::vector<std::string> domains;
  };
  // An unreadable subscription_id gives an empty list; it is not ignored, which would return both
  // sites. The search takes no notice of case.
  const Case cases[] = {
      {"", {"first.example", "second.example"}},
      {fmt::format("?subscription_id={}", t.subscriptionID), {"first.example"}},
      {"?subscription_id=77", {"second.example"}},
      {"?subscription_id=abc", {}},
      {"?search=SECOND", {"second.example"}},
  };
  for (const auto& k : cases) {
    auto a = callAs(t.token, "GET", "/api/v1/sites" + k.query);
    ASSERT_EQ(a.status, 200) << k.query << a.raw;
    EXPECT_EQ(domains(a), k.domains) << k.query;
  }
  auto a = callAs(t.token, "GET", "/api/v1/sites");
  // Customers get the field empty in the list as in the single read; the administrators' routes
  // fill it.
  EXPECT_EQ(a.data().at("data").at(0).at("webserver"), "");
  EXPECT_EQ(a.data().at("data").at(0).at("customer_name"), "Erika Muster");

  a = callAs(t.token, "GET", fmt::format("/api/v1/sites/{}", first.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("webserver"), "");

  // The administrators' read takes the web server of the subscription's server.
  models::Server apache;
  apache.ID = 2;
  apache.Name = "apache";
  apache.Hostname = "apache.example";
  apache.Webserver = "apache";
  ASSERT_TRUE(db().insert(apache));
  // Only the subscription moves to server 2, the site's own server_id stays 1. The two values then
  // differ, so the read shows where each field comes from.
  ASSERT_TRUE(db().updateFields<models::Subscription>(t.subscriptionID, {{"server_id", std::uint64_t{2}}}));
  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}", first.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("webserver"), "apache");
  EXPECT_EQ(a.data().at("server_id").to_number<std::uint64_t>(), 1u);
  // Its subscription 77 has no row, so the web server falls back to nginx.
  a = callAs(admin, "GET", fmt::format("/api/v1/admin/sites/{}", second.ID));
  EXPECT_EQ(a.data().at("webserver"), "nginx");

  a = callAs(admin, "GET", "/api/v1/admin/sites/12345");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "site not found");
  a = callAs(admin, "GET", "/api/v1/admin/sites/x1");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "invalid id");
}

TEST_F(SiteLists, AListPageCostsTwoStatementsWhateverItsSize) {
  auto t = addTenant();
  for (int i = 0; i < 30; ++i) addSite(t, fmt::format("page{:02}.example", i));
  // Declared before the handler, whose database counts into it, so that it outlives the handler.
  std::atomic<int> statements{0};
  // The handler is called without the router, so the count holds its own statements and none from
  // the login check.
  handlers::SiteHandler h(countingDB(statements), w->resolver);
  // One row against thirty: a lookup for each row would raise the second count far above two.
  for (std::string query : {"per_page=1", "per_page=30&search=page&sort=domain"}) {
    http::Request req = http::testing::makeRequest("GET", "/api/v1/admin/sites?" + query);
    http::testing::Recorder rec;
    http::Context c(req, rec);
    statements = 0;
    h.AdminList(c);
    EXPECT_EQ(rec.status, 200) << rec.body;
    EXPECT_EQ(statements.load(), 2) << query;
  }
}

TEST_F(SiteLists, EnableAndDisableAskTheAgentFirst) {
  auto t = addTenant();
  auto s = addSite(t, "switch.example");
  auto a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/enable", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Site erfolgreich aktiviert");
  EXPECT_EQ(a.data(), (json::value{{"id", s.ID}, {"active", true}}));
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"POST /api/v1/sites/" + s.LinuxUsername + "/enable"});

  // A scripted answer serves one request. The first disable meets the 500 and the second gets the
  // fake's normal answer.
  agent->script("POST", "/api/v1/sites/" + s.LinuxUsername + "/disable", fake::Reply::error(500, "systemd"));
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/disable", s.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte den Site-Status nicht ändern");
  // The agent is asked before the row is written, so its refusal leaves the site active.
  EXPECT_TRUE(siteRow(s.ID)->Active);
  a = callAs(admin, "POST", fmt::format("/api/v1/admin/sites/{}/disable", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Site erfolgreich deaktiviert");
  EXPECT_FALSE(siteRow(s.ID)->Active);
}

TEST_F(SiteLists, PHPVersionsFromTheAgentOrTheFallback) {
  auto t = addTenant();
  auto a = callAs(t.token, "GET", "/api/v1/php-versions");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  // The agent's list lacks 8.4 and the fallback has it, so the data alone tells which of the two
  // answered.
  EXPECT_EQ(a.data(), (json::array{"8.1", "8.2", "8.3"}));

  agent->script("GET", "/api/v1/php-versions", fake::Reply::error(500, "broken"));
  a = callAs(admin, "GET", "/api/v1/admin/php-versions");
  EXPECT_EQ(a.message(), "OK (fallback)");
  EXPECT_EQ(a.data(), (json::array{"8.1", "8.2", "8.3", "8.4"}));

  // With no active server there is no agent to ask; the answer is still 200 with the fallback.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false"));
  a = callAs(admin, "GET", "/api/v1/admin/php-versions");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.message(), "OK (fallback)");
  EXPECT_EQ(a.data(), (json::array{"8.1", "8.2", "8.3", "8.4"}));
}

TEST_F(SiteLists, ExtraServerNamesOfASite) {
  auto t = addTenant();
  auto s = addSite(t, "main.example");
  EXPECT_TRUE(services::loadAliasNamesForSite(db(), s.ID).empty()) << "no domain rows, no names";

  auto own = addDomain("main.example", t.customerID, s.ID);
  auto second = addDomain("second.example", t.customerID, s.ID);
  addAlias("second.example", own);  // same name as another domain: listed once, as alias
  addAlias("www.main.example", own);
  addAlias("", second);
  addAlias("www.second.example", second);
  addDomain("third.example", t.customerID, s.ID);
  // Aliases come first, then the other domains. main.example is left out as the site's own name,
  // the empty alias is skipped, and second.example keeps its place as an alias and isn't repeated
  // as a domain.
  EXPECT_EQ(services::loadAliasNamesForSite(db(), s.ID),
            (std::vector<std::string>{"second.example", "www.main.example", "www.second.example", "third.example"}));

  // The domains hang on the site row and the aliases do not: only third.example goes, as
  // second.example is also an alias.
  ASSERT_TRUE(db().remove<models::Site>(s.ID));
  EXPECT_EQ(services::loadAliasNamesForSite(db(), s.ID),
            (std::vector<std::string>{"second.example", "www.main.example", "www.second.example"}))
      << "alias names stay without the site row";
}

}  // namespace
}  // namespace hd::test::sites
