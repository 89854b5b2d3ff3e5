// The WordPress and Joomla lists and details through the route table: paging, sorting and
// search as the lists do them, the owner filter, rows without site or customer, the
// background refreshes after a list, the plugin directory's risk data, and an agent that
// cannot be reached.
#include <gtest/gtest.h>

#include <chrono>

#include "handlers/installer/plugin_directory.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

using std::chrono::hours;

// Titles come back in the order the answer lists them, so comparing against a fixed vector checks
// membership, sorting and paging in one go. A row whose title is NULL in the database comes out as
// an empty string.
std::vector<std::string> titlesOf(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& e : a.data().at("data").as_array()) out.push_back(text(e.at("site_title")));
  return out;
}

class InstallLists : public InstallersTest {
 protected:
  // Counted already, so a list starts no agent calls of its own for it.
  std::uint64_t addCounted(const Tenant& t, std::string title, std::string version = "6.4",
                           TimePoint created = TimePoint{} + hours(24)) {
    // The default creation time is the same for every row, so rows added without their own time
    // have no order under the default sort; tests that check an order pass distinct times or sort
    // by id.
    return addWordPress(t, [&](models::WordPressInstallation& r) {
      r.SiteTitle = title;
      r.WPVersion = version;
      r.PluginCount = 1;
      r.CreatedAt = created;
    });
  }
};

TEST_F(InstallLists, PagingEdges) {
  auto t = addToolTenant();
  // 51 rows make two full pages of 25 and a third holding a single row, so rounding the page count
  // down would show up as 2 instead of 3.
  for (int i = 0; i < 51; ++i) addCounted(t, fmt::format("Blog {}", i));
  auto admin = adminToken();
  struct Case {
    std::string query;
    std::size_t items;
    std::int64_t page, perPage, totalPages;
  };
  // Zero, negative and unreadable numbers fall back to page 1 and 25 rows, while 500 is cut to
  // 200, which puts all 51 rows on one page. A page past the end is not pulled back: page 9
  // answers with its own number, no rows and the full total.
  const std::vector<Case> cases = {
      {"", 25, 1, 25, 3},          {"?per_page=0", 25, 1, 25, 3}, {"?per_page=-4", 25, 1, 25, 3},
      {"?per_page=500", 51, 1, 200, 1}, {"?page=0", 25, 1, 25, 3}, {"?page=3", 1, 3, 25, 3},
      {"?page=9", 0, 9, 25, 3},    {"?page=x&per_page=y", 25, 1, 25, 3},
  };
  for (const auto& tc : cases) {
    auto a = as(admin, "GET", "/api/v1/admin/wordpress" + tc.query);
    ASSERT_EQ(a.status, 200) << tc.query << a.raw;
    EXPECT_EQ(a.message(), "OK");
    const auto& d = a.data();
    EXPECT_EQ(d.at("data").as_array().size(), tc.items) << tc.query;
    EXPECT_EQ(d.at("total"), 51) << tc.query;
    EXPECT_EQ(d.at("page"), tc.page) << tc.query;
    EXPECT_EQ(d.at("per_page"), tc.perPage) << tc.query;
    EXPECT_EQ(d.at("total_pages"), tc.totalPages) << tc.query;
  }
  // With no rows at all the page count is 0, not 1.
  ASSERT_TRUE(db().exec("DELETE FROM wordpress_installations"));
  auto none = as(admin, "GET", "/api/v1/admin/wordpress");
  EXPECT_EQ(none.data().at("total"), 0);
  EXPECT_EQ(none.data().at("total_pages"), 0);
}

TEST_F(InstallLists, SortOrderAndSearch) {
  auto t = addToolTenant();
  // Insertion, creation time and ascending version give three different sequences here: by
  // creation "qz cent", "a_b", "q% off", "axb"; by version "axb" (4.9), "q% off" (6.1), "a_b"
  // (6.2), "qz cent" (6.3).
  addCounted(t, "q% off", "6.1", TimePoint{} + hours(3));
  addCounted(t, "qz cent", "6.3", TimePoint{} + hours(1));
  addCounted(t, "a_b", "6.2", TimePoint{} + hours(2));
  addCounted(t, "axb", "4.9", TimePoint{} + hours(4));
  auto admin = adminToken();
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // A sort key the list does not know is no error: the answer is still 200, in creation order. The
  // searches give no sort key either, so their hits come in creation order too, "qz cent" (hour 1)
  // before "q% off" (hour 3).
  const std::vector<Case> cases = {
      {"", {"qz cent", "a_b", "q% off", "axb"}},                              // created_at
      {"?sort=wp_version", {"axb", "q% off", "a_b", "qz cent"}},
      {"?sort=wp_version&order=desc", {"qz cent", "a_b", "q% off", "axb"}},
      {"?sort=wp_version&order=DESC", {"axb", "q% off", "a_b", "qz cent"}},   // only "desc" descends
      {"?sort=domain", {"qz cent", "a_b", "q% off", "axb"}},                 // not in the table
      {"?sort=id%3BDROP%20TABLE%20sites", {"qz cent", "a_b", "q% off", "axb"}},
      {"?search=q%25", {"qz cent", "q% off"}},  // "%" is a wildcard: q then anything
      {"?search=a_b", {"a_b", "axb"}},          // "_" is any one character
      {"?search=6.3", {"qz cent"}},             // the version is searched on the administrators' list
  };
  for (const auto& tc : cases) {
    auto a = as(admin, "GET", "/api/v1/admin/wordpress" + tc.query);
    ASSERT_EQ(a.status, 200) << tc.query << a.raw;
    EXPECT_EQ(titlesOf(a), tc.titles) << tc.query;
  }
  // A customer's search does not look at the version.
  auto mine = as(t.token, "GET", "/api/v1/wordpress?search=6.3");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  // The row with version 6.3 belongs to this very customer, so the empty result comes from the
  // columns searched and not from the owner filter.
  EXPECT_TRUE(titlesOf(mine).empty());
}

// A search matching by the site's domain and by the row's own columns: every row matched by
// either counts once, in one order across pages, for administrators and the customer alike.
TEST_F(InstallLists, SearchBySiteAndOwnColumns) {
  auto t = addToolTenant();
  // Four tenants give four separate sites, so a domain hit and a title hit can be combined freely
  // per row.
  std::vector<Tenant> sites{t, addToolTenant(), addToolTenant(), addToolTenant()};
  // The other tenants' sites move to t's customer, so the customer's list sees them too.
  const char* domains[] = {"alpha-hit.example", "beta.example", "gamma-hit.example", "delta.example"};
  for (std::size_t i = 0; i < sites.size(); ++i) {
    ASSERT_TRUE(db().exec("UPDATE sites SET domain = $1, customer_id = $2 WHERE id = $3",
                          {std::string(domains[i]), t.customer.ID, sites[i].siteID}));
    // The local copy has to follow the database, because the rows below are built from it and must
    // belong to the same customer as the site.
    sites[i].customer = t.customer;
  }
  addCounted(sites[0], "domain only", "6.4", TimePoint{} + hours(1));
  addCounted(sites[1], "title hit", "6.4", TimePoint{} + hours(2));
  // Matches by domain and by title. Adding up the two kinds of match without removing duplicates
  // would list it twice and give the administrators a total of 6 instead of 5.
  addCounted(sites[2], "hit in both", "6.4", TimePoint{} + hours(3));
  addCounted(sites[3], "neither", "6.4", TimePoint{} + hours(4));
  auto untitled = addCounted(sites[0], "", "6.4", TimePoint{} + hours(5));  // no title, domain hit
  // A comparison with NULL is neither true nor false in SQL, so a condition such as "not matched
  // by its own columns" can silently drop this row. Its domain must still bring it in.
  ASSERT_TRUE(db().exec("UPDATE wordpress_installations SET site_title = NULL, wp_version = NULL WHERE id = $1",
                        {untitled}));
  addCounted(sites[3], "version only", "6.hit", TimePoint{} + hours(6));
  // Both lists are in creation order, which the paged and descending checks below rely on.
  // "neither" is missing because delta.example, its title and its version all lack the search
  // word.
  const std::vector<std::string> adminWants{"domain only", "title hit", "hit in both", "", "version only"};
  const std::vector<std::string> customerWants{"domain only", "title hit", "hit in both", ""};  // no version search
  struct Case {
    std::string token, path;
    // Only a reference is kept, so the vectors must outlive the loop over the cases.
    const std::vector<std::string>& wants;
  };
  for (const auto& tc : {Case{adminToken(), "/api/v1/admin/wordpress", adminWants},
                         Case{t.token, "/api/v1/wordpress", customerWants}}) {
    SCOPED_TRACE(tc.path);
    auto all = as(tc.token, "GET", tc.path + "?search=hit");
    ASSERT_EQ(all.status, 200) << all.raw;
    EXPECT_EQ(titlesOf(all), tc.wants);
    EXPECT_EQ(all.data().at("total"), static_cast<std::int64_t>(tc.wants.size()));
    std::vector<std::string> paged;
    // Two rows a page over three pages: the administrators get 2, 2 and 1, the customer 2, 2 and
    // 0. Joined together they must equal the unpaged list, so a row repeated or lost at a page
    // border is noticed, and the total must not change from page to page.
    for (int page = 1; page <= 3; ++page) {
      auto a = as(tc.token, "GET", fmt::format("{}?search=hit&per_page=2&page={}", tc.path, page));
      ASSERT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.data().at("total"), static_cast<std::int64_t>(tc.wants.size()));
      for (auto& title : titlesOf(a)) paged.push_back(title);
    }
    EXPECT_EQ(paged, tc.wants);
    auto desc = as(tc.token, "GET", tc.path + "?search=hit&order=desc&per_page=2&page=2");
    ASSERT_EQ(desc.status, 200) << desc.raw;
    // Page 2 of the descending list holds the third and fourth rows from the end: for five
    // administrator rows indexes 2 and 1, "hit in both" and "title hit"; for four customer rows
    // indexes 1 and 0. The expected lists need at least four entries, or the unsigned index wraps
    // around.
    EXPECT_EQ(titlesOf(desc), (std::vector<std::string>{tc.wants[tc.wants.size() - 3], tc.wants[tc.wants.size() - 4]}));
  }
}

TEST_F(InstallLists, OwnersAndJoins) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto second = addTenant(1);  // a second subscription of t's customer
  // Moving the subscription to t's customer gives that customer two of them, which the
  // subscription filter below has to tell apart.
  ASSERT_TRUE(db().exec(fmt::format("UPDATE subscriptions SET customer_id = {} WHERE id = {}", t.customer.ID,
                                    second.subscriptionID)));
  addCounted(t, "mine");
  addWordPress(t, [&](auto& r) {
    r.SiteTitle = "mine, other subscription";
    r.SubscriptionID = second.subscriptionID;
    r.PluginCount = 1;
  });
  addCounted(other, "theirs");
  // No site has this id. The row exists in the installations table but has nothing to join to,
  // just like the unknown customer id in the next one.
  addWordPressOn(t, 424242, [](auto& r) { r.SiteTitle = "site gone"; });
  addWordPress(t, [](auto& r) {
    r.SiteTitle = "customer gone";
    r.CustomerID = 434343;
    r.PluginCount = 1;
  });

  auto admin = as(adminToken(), "GET", "/api/v1/admin/wordpress?sort=id");
  ASSERT_EQ(admin.status, 200);
  // Sorting by id gives insertion order. The two rows with a dangling site or customer are left
  // out of the page and of the total as well, so the count must use the same joins as the rows.
  EXPECT_EQ(titlesOf(admin), (std::vector<std::string>{"mine", "mine, other subscription", "theirs"}));
  EXPECT_EQ(admin.data().at("total"), 3);
  const auto& first = admin.data().at("data").at(0).as_object();
  EXPECT_EQ(text(first.at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
  EXPECT_EQ(text(first.at("site_domain")), site(t.siteID).Domain);
  // List entries carry neither the stored password nor live details; the latter belong to the
  // detail answer of a single installation.
  EXPECT_FALSE(first.contains("admin_password"));
  EXPECT_FALSE(first.contains("live_details"));

  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // The filter value is handled as one value: "1 OR 1=1" does not widen the result to other rows,
  // it yields an empty page with total 0 and status 200, like "abc".
  const std::vector<Case> cases = {
      {"?sort=id", {"mine", "mine, other subscription"}},
      {fmt::format("?sort=id&subscription_id={}", second.subscriptionID), {"mine, other subscription"}},
      {"?subscription_id=abc", {}},  // no number: the query fails, the page is empty
      {"?subscription_id=1%20OR%201=1", {}},
  };
  for (const auto& tc : cases) {
    auto a = as(t.token, "GET", "/api/v1/wordpress" + tc.query);
    ASSERT_EQ(a.status, 200) << tc.query << a.raw;
    EXPECT_EQ(titlesOf(a), tc.titles) << tc.query;
    EXPECT_EQ(a.data().at("total"), static_cast<std::int64_t>(tc.titles.size())) << tc.query;
    // The key is present for customers too, but empty; the name is filled in on the
    // administrators' list only.
    for (const auto& e : a.data().at("data").as_array()) EXPECT_EQ(text(e.at("customer_name")), "") << tc.query;
  }
}

TEST_F(InstallLists, CustomerRefusals) {
  // This tenant is a customer without the toolkit permission, while the reseller below is a user
  // with no customer record at all; the two are refused with different errors.
  auto noKit = addTenant();
  auto reseller = tokenFor(addUser("reseller"));
  struct Case {
    std::string name;
    std::string token;
    std::string path;
    int status;
    std::string error;
  };
  // No installation is created here, so the 403 answers for id 1 show that access is decided
  // before the row is looked up. The bad id is sent by a tenant with the toolkit, since otherwise
  // the permission check would answer first.
  const std::vector<Case> cases = {
      {"list without customer record", reseller, "/api/v1/wordpress", 403, "no customer record"},
      {"joomla list without customer record", reseller, "/api/v1/joomla", 403, "no customer record"},
      {"detail without customer record", reseller, "/api/v1/wordpress/1", 403, "no customer"},
      {"list without the toolkit", noKit.token, "/api/v1/wordpress", 403, "permission_denied"},
      {"joomla detail without the toolkit", noKit.token, "/api/v1/joomla/1", 403, "permission_denied"},
      {"bad id", addToolTenant().token, "/api/v1/wordpress/x1", 400, "invalid id"},
  };
  for (const auto& tc : cases) {
    auto a = as(tc.token, "GET", tc.path);
    EXPECT_EQ(a.status, tc.status) << tc.name << a.raw;
    EXPECT_EQ(a.error(), tc.error) << tc.name;
  }
}

TEST_F(InstallLists, CountsRefreshedAfterTheAdministratorListOnly) {
  auto t = addToolTenant();
  auto live = addWordPress(t);
  // A staging copy lies in its own directory, so the agent must be given StagingPath as document
  // root, not a path built from the site's user name and WPPath.
  auto staging = addWordPress(t, [&](auto& r) {
    r.StagingOfID = live;
    r.StagingPath = "/var/www/customers/x/staging-7";
    r.WPPath = "/";
  });
  // The fake agent's record of requests keeps growing and is read afresh at each call, so an
  // unchanged count later on means that no new call was made.
  auto details = [&] { return agent->requests("POST", "/api/v1/wordpress/details"); };

  ASSERT_EQ(as(t.token, "GET", "/api/v1/wordpress").status, 200);
  // The refresh runs in the pool after the answer is sent. Without waiting, an empty record could
  // simply mean that the job has not started yet.
  backgroundPool().waitIdle();
  EXPECT_TRUE(details().empty());

  ASSERT_EQ(as(adminToken(), "GET", "/api/v1/admin/wordpress").status, 200);
  backgroundPool().waitIdle();
  auto calls = details();
  ASSERT_EQ(calls.size(), 2u);
  // A set, because the order in which the two background calls arrive is not fixed.
  std::set<std::string> roots;
  for (const auto& c : calls) roots.insert(text(c.json().at("document_root")));
  EXPECT_TRUE(roots.contains("/var/www/customers/x/staging-7"));
  EXPECT_TRUE(roots.contains("/var/www/customers/" + site(t.siteID).LinuxUsername + "/"));
  auto rec = db().find<models::WordPressInstallation>(live).value();
  // These figures come from the agent's answer and were written back to the row; the list itself
  // had started with uncounted rows.
  EXPECT_EQ(rec.WPVersion, "6.4.3");
  EXPECT_EQ(rec.PluginCount, 2);
  EXPECT_EQ(rec.ThemeCount, 2);
  EXPECT_EQ(rec.PluginUpdates, 1);
  EXPECT_EQ(rec.ThemeUpdates, 1);
  EXPECT_EQ(db().find<models::WordPressInstallation>(staging)->PluginCount, 2);

  // Counted now: the next list leaves them alone.
  ASSERT_EQ(as(adminToken(), "GET", "/api/v1/admin/wordpress").status, 200);
  backgroundPool().waitIdle();
  // Still two calls in total: once a row has counts, listing it again causes no further agent
  // traffic.
  EXPECT_EQ(details().size(), 2u);

  // Joomla likewise, after the administrators' list only.
  auto j = addJoomla(t);
  ASSERT_EQ(as(t.token, "GET", "/api/v1/joomla").status, 200);
  backgroundPool().waitIdle();
  EXPECT_TRUE(agent->requests("POST", "/api/v1/joomla/details").empty());
  ASSERT_EQ(as(adminToken(), "GET", "/api/v1/admin/joomla").status, 200);
  backgroundPool().waitIdle();
  EXPECT_EQ(agent->requests("POST", "/api/v1/joomla/details").size(), 1u);
  // The exact number depends on the fake agent's standard answer; what matters is that the count
  // is no longer zero.
  EXPECT_GE(db().find<models::JoomlaInstallation>(j)->ExtensionCount, 1);
}

TEST_F(InstallLists, ScreenshotsGroupedPerServer) {
  auto second = startAgent();
  // The second agent stands for server 2, so the sites on servers 1 and 2 report to different
  // fakes and each request can be traced to its server.
  addServer(*second, 2);
  auto t = addToolTenant();
  auto siteB = addSite(t.customer.ID, t.subscriptionID, 1);
  auto siteC = addSite(t.customer.ID, t.subscriptionID, 2);
  addCounted(t, "a");
  addWordPressOn(t, siteB, [](auto& r) {
    r.WPPath = "/blog";
    r.PluginCount = 1;
  });
  addWordPressOn(t, siteC, [](auto& r) { r.ThemeCount = 1; });

  // Screenshots are refreshed after a customer's list too, unlike the counts.
  ASSERT_EQ(as(t.token, "GET", "/api/v1/wordpress").status, 200);
  backgroundPool().waitIdle();
  auto one = agent->requests("POST", "/api/v1/screenshots/refresh");
  auto two = second->requests("POST", "/api/v1/screenshots/refresh");
  // One request per server, not one per installation: server 1 has two sites and still gets a
  // single call.
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(two.size(), 1u);
  // Kept in a variable because the array reference below points into it and would dangle if the
  // parsed body were a temporary.
  const auto body1 = one[0].json();
  const auto& sites1 = body1.at("sites").as_array();
  ASSERT_EQ(sites1.size(), 2u);
  EXPECT_EQ(text(sites1[0].at("domain")), site(t.siteID).Domain);
  EXPECT_EQ(text(sites1[0].at("wp_path")), "/");
  EXPECT_EQ(text(sites1[1].at("username")), site(siteB).LinuxUsername);
  EXPECT_EQ(text(sites1[1].at("wp_path")), "/blog");
  const auto body2 = two[0].json();
  const auto& sites2 = body2.at("sites").as_array();
  ASSERT_EQ(sites2.size(), 1u);
  EXPECT_EQ(text(sites2[0].at("domain")), site(siteC).Domain);
}

// A second fake server plays the plugin directory, so each way a lookup can end is reproduced
// under a slug of its own, without network access.
class InstallDetails : public InstallersTest {
 protected:
  void SetUp() override {
    InstallersTest::SetUp();
    // A skip in the base set-up only leaves that function, so it has to be checked again here
    // before anything builds on it.
    if (IsSkipped()) return;
    fake::Options o;
    // Lets several lookups be served at the same time.
    o.threads = 4;
    directory = fake::FakeAgent::start(o).value();
    directory->addRoute("GET", "/plugins/info/1.2/", [this](fake::Call& c) { return directoryAnswer(c); }, true);
    handlers::PluginDirectoryOptions opts;
    opts.baseURL = directory->baseURL();
    // The client has to be given the fake's own certificate to accept its TLS connection.
    opts.caBundlePEM = directory->certificatePEM();
    opts.timeout = std::chrono::seconds(3);  // far above a quick answer on a loaded machine
    // Must come after the start, since the address and certificate are known only then, and before
    // the first detail request.
    w->wordpress->SetPluginDirectory(opts);
  }

  static fake::Reply directoryAnswer(fake::Call& c) {
    auto slug = c.req.queryValue("slug").value_or("");
    if (slug == "akismet")
      return fake::Reply::raw(
          200, R"({"name":"Akismet","last_updated":"2024-02-01 9:00am GMT","active_installs":6000000,"tested":"6.4.3","rating":98})");
    // The directory can report a missing entry with status 200 and an error object, so the status
    // alone does not tell a hit from a miss.
    if (slug == "twentytwentyfour") return fake::Reply::raw(200, R"({"error":"Plugin not found."})");
    // Well-formed JSON, but more than 70000 characters long; the lookup is expected to give no
    // risk data for it.
    if (slug == "big") return fake::Reply::raw(200, R"({"tested":")" + std::string(70000, 'x') + R"("})");
    // A rating that is not a whole number makes the whole answer unusable, not just this one
    // field.
    if (slug == "fraction") return fake::Reply::raw(200, R"({"rating":4.5})");
    // Far longer than the client's three seconds, so this lookup can only end by timeout.
    if (slug == "stalled") return fake::Reply::raw(200, R"({"rating":1})").after(std::chrono::minutes(10));
    // Any other slug lands here, "hello-dolly" among them.
    return fake::Reply::error(404, "not found");
  }

  static boost::json::object entry(std::string_view name, std::string_view update) {
    return {{"name", name}, {"status", "active"}, {"version", "1.0"}, {"update", update}};
  }

  std::unique_ptr<fake::FakeAgent> directory;
};

TEST_F(InstallDetails, LiveDetailsWithPluginRisk) {
  auto t = addToolTenant();
  auto id = addWordPress(t, [](auto& r) { r.WPVersion = "6.0"; });
  // The five plugins cover one usable answer and four failing lookups: not found, too large, wrong
  // number type and timeout.
  agent->script("POST", "/api/v1/wordpress/details",
                fake::Reply::data(boost::json::object{
                    {"wp_version", "6.4.3"},
                    {"site_url", "https://blog.example"},
                    {"site_title", "Live title"},
                    {"core_update", "none"},
                    {"plugins", boost::json::array{entry("akismet", "available"), entry("hello-dolly", "Available"),
                                                   entry("big", "available "), entry("fraction", "none"),
                                                   entry("stalled", "none")}},
                    {"themes", boost::json::array{entry("twentytwentyfour", "available")}}}));
  const auto before = db().find<models::WordPressInstallation>(id).value();
  auto a = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& d = a.data().as_object();
  // Built before the refresh: the stored figures from before it.
  EXPECT_EQ(text(d.at("wp_version")), "6.0");
  EXPECT_FALSE(d.contains("admin_password"));
  const auto& live = d.at("live_details").as_object();
  EXPECT_EQ(text(live.at("site_title")), "Live title");
  const auto& plugins = live.at("plugins").as_array();
  ASSERT_EQ(plugins.size(), 5u);
  std::vector<std::string> order;
  for (const auto& p : plugins) order.push_back(text(p.at("name")));
  // The agent's order has to survive although the lookups end at very different times, the stalled
  // one last.
  EXPECT_EQ(order, (std::vector<std::string>{"akismet", "hello-dolly", "big", "fraction", "stalled"}));
  const auto& risk = plugins[0].at("risk").as_object();
  EXPECT_EQ(risk.at("active_installs"), 6000000);
  EXPECT_EQ(risk.at("rating"), 98);
  EXPECT_EQ(text(risk.at("tested")), "6.4.3");
  EXPECT_TRUE(risk.at("vulnerabilities").as_array().empty());
  // A failed lookup leaves the key out and does not fail the request, so a reader can tell
  // "nothing known" from a risk entry with zero values.
  for (std::size_t i = 1; i < plugins.size(); ++i) EXPECT_FALSE(plugins[i].as_object().contains("risk")) << order[i];
  const auto& theme = live.at("themes").at(0).as_object();
  ASSERT_TRUE(theme.contains("risk"));  // an error object: empty and zero values
  EXPECT_EQ(theme.at("risk").at("rating"), 0);
  EXPECT_EQ(text(theme.at("risk").at("last_updated")), "");

  // Read without waiting for the pool, so the live figures must already be stored when the answer
  // arrives.
  auto rec = db().find<models::WordPressInstallation>(id).value();
  EXPECT_EQ(rec.WPVersion, "6.4.3");
  EXPECT_EQ(rec.PluginCount, 5);
  EXPECT_EQ(rec.ThemeCount, 1);
  EXPECT_EQ(rec.PluginUpdates, 1);  // "Available" and "available " are not "available"
  EXPECT_EQ(rec.ThemeUpdates, 1);
  EXPECT_EQ(rec.VulnerabilityCount, 0);
  EXPECT_EQ(rec.UpdatedAt, before.UpdatedAt);  // a read stores what it found, the row is not changed
}

TEST_F(InstallDetails, UnreachableAgentAnswersTheStoredRecord) {
  auto t = addToolTenant();
  auto down = startAgent();
  // Server 2 is registered so that the panel does not reach it; the check at the end confirms that
  // its agent received nothing.
  addServer(*down, 2, false);
  auto siteOnDown = addSite(t.customer.ID, t.subscriptionID, 2);
  auto id = addWordPressOn(t, siteOnDown, [](auto& r) { r.WPVersion = "6.1"; });
  auto jid = addJoomla(t, [](auto& r) { r.JoomlaVersion = "4.4"; });
  // The second kind of failure: this agent is reachable but answers with an error. Both kinds must
  // lead to the same result, the stored record with status 200.
  agent->script("POST", "/api/v1/joomla/details", fake::Reply::error(500, "php fatal"));
  const auto before = db().find<models::WordPressInstallation>(id).value();
  const auto jBefore = db().find<models::JoomlaInstallation>(jid).value();
  // Has to exist before the requests, or their log lines would be missed.
  LogCapture logs;

  auto a = as(adminToken(), "GET", fmt::format("/api/v1/admin/wordpress/{}", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The missing key is the only sign in the answer that the live query failed.
  EXPECT_FALSE(a.data().as_object().contains("live_details"));
  EXPECT_EQ(text(a.data().at("wp_version")), "6.1");
  auto j = as(t.token, "GET", fmt::format("/api/v1/joomla/{}", jid));
  ASSERT_EQ(j.status, 200) << j.raw;
  EXPECT_FALSE(j.data().as_object().contains("live_details"));

  auto after = db().find<models::WordPressInstallation>(id).value();
  // A failed query must leave the stored version and the change time as they were, not overwrite
  // them with empty values.
  EXPECT_EQ(after.WPVersion, "6.1");
  EXPECT_EQ(after.UpdatedAt, before.UpdatedAt);
  auto jAfter = db().find<models::JoomlaInstallation>(jid).value();
  EXPECT_EQ(jAfter.JoomlaVersion, "4.4");
  EXPECT_EQ(jAfter.UpdatedAt, jBefore.UpdatedAt);
  EXPECT_TRUE(logs.contains("failed to get live wp details"));
  EXPECT_TRUE(logs.contains("failed to get live joomla details (customer)"));
  EXPECT_TRUE(logs.contains("agent JoomlaGetDetails: "));
  EXPECT_TRUE(down->requests().empty());
}

TEST_F(InstallDetails, JoomlaLiveDetailsAndOwnerFilter) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto id = addJoomla(t);
  auto a = as(t.token, "GET", fmt::format("/api/v1/joomla/{}", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& live = a.data().at("live_details").as_object();
  EXPECT_TRUE(live.at("extensions").is_array());
  // The template's home flag must reach the client as a JSON boolean, not as a number or string.
  EXPECT_TRUE(live.at("templates").at(0).at("home").is_bool());
  auto rec = db().find<models::JoomlaInstallation>(id).value();
  EXPECT_EQ(rec.ExtensionCount, static_cast<std::int64_t>(live.at("extensions").as_array().size()));

  auto theirs = as(other.token, "GET", fmt::format("/api/v1/joomla/{}", id));
  // The other tenant has the toolkit as well, so this is the owner filter at work and not a
  // missing permission. It answers 404 like an unknown id, which does not reveal that the
  // installation exists.
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.message(), "Joomla-Installation nicht gefunden");
  auto missing = as(adminToken(), "GET", "/api/v1/admin/joomla/987654");
  EXPECT_EQ(missing.status, 404);
  auto admin = as(adminToken(), "GET", fmt::format("/api/v1/admin/joomla/{}", id));
  EXPECT_EQ(admin.status, 200);
  // The administrators' detail names the owner, and no owner filter applies to it.
  EXPECT_EQ(text(admin.data().at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
}

}  // namespace
}  // namespace hd::test::installers
