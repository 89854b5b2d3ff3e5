// WordPress discovery through the real route table: the fake agent answers the find and the
// WP-CLI reads from WordPress the tests place at document roots.
#include <gtest/gtest.h>

#include <future>
#include <set>

#include <fmt/format.h>

#include "core/text.hpp"
#include "fake-agent/commands.hpp"
#include "fake-agent/wp_sites.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

class WordPressScan : public InstallersTest {
 protected:
  std::string rootOf(std::uint64_t siteID) {
    auto s = site(siteID);
    return handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot);
  }
  void setRoot(std::uint64_t siteID, const std::string& root) {
    ASSERT_TRUE(db().exec("UPDATE sites SET document_root = $1 WHERE id = $2", {db::toValue(root), db::toValue(siteID)}));
  }
  Answer scan(const std::string& token, bool admin = false) {
    return as(token, "POST", admin ? "/api/v1/admin/wordpress/scan" : "/api/v1/wordpress/scan");
  }
  std::vector<models::WordPressInstallation> rowsOf(std::uint64_t siteID) {
    return db().list<models::WordPressInstallation>(db::where("site_id = $1", siteID)).value();
  }
};

TEST_F(WordPressScan, HostileRootsReachTheAgentAsOneWord) {
  auto t = addToolTenant();
  const std::vector<std::string> roots = {
      "/srv/it's mine", "/srv/a;touch /tmp/pwned", "/srv/with space", "/srv/$(id)", "/srv/`id`", "/srv/line\nbreak",
      "/srv/\"dq\"", "/srv/back\\slash",
  };
  for (const auto& root : roots) {
    setRoot(t.siteID, root);
    fake::placeWordPress(*agent, root, {.version = "6.1", .admins = {{"boss", "boss@example.com"}}});
    auto a = scan(t.token);
    ASSERT_EQ(a.status, 200) << root << ": " << a.raw;
    EXPECT_EQ(a.data().at("found"), 1) << root;
    auto r = rowsOf(t.siteID);
    ASSERT_EQ(r.size(), 1u) << root;
    EXPECT_EQ(r[0].WPVersion, "6.1") << root;
    EXPECT_EQ(r[0].AdminUser, "boss") << root;
    fake::removeWordPress(*agent, root);
  }
  // Every command the scan sent splits into the words it meant, and each root reached the
  // agent as one whole word.
  const auto sent = agent->requests("POST", "/api/v1/system/run-command");
  ASSERT_FALSE(sent.empty());
  std::set<std::string> wordsSeen;
  for (const auto& req : sent) {
    auto cmd = text(req.json().at("command"));
    auto words = fake::shellWords(cmd);
    ASSERT_TRUE(words) << cmd;
    EXPECT_TRUE((*words)[0] == "find" || (*words)[0] == "sudo") << cmd;
    wordsSeen.insert(words->begin(), words->end());
  }
  for (const auto& root : roots) EXPECT_TRUE(wordsSeen.contains(root)) << root;
}

TEST_F(WordPressScan, Outcomes) {
  auto admin = adminToken();
  auto t = addToolTenant();
  const auto sub = t.subscriptionID;
  const auto cust = t.customer.ID;
  // A site with WordPress and no row: registered, administrators optional.
  auto fresh = t.siteID;
  fake::placeWordPress(*agent, rootOf(fresh), {.version = "", .siteURL = "https://fresh.example", .title = "Fresh", .admins = {}});
  // A "removed" row whose WordPress is back.
  auto back = addSite(cust, sub, 1);
  auto backRow = addWordPressOn(t, back, [](auto& r) { r.Status = "removed"; });
  fake::placeWordPress(*agent, rootOf(back), {.admins = {{"first", "f@example.com"}, {"second", "s@example.com"}}});
  // A row whose WordPress is gone.
  auto gone = addSite(cust, sub, 1);
  auto goneRow = addWordPressOn(t, gone);
  // The find fails: nothing is known, the row stays.
  auto flaky = addSite(cust, sub, 1);
  auto flakyRow = addWordPressOn(t, flaky);
  fake::answerCommand(*agent, fmt::format("find {} -maxdepth 1 -name wp-config.php", shellQuote(rootOf(flaky))),
                      fake::Reply::error(500, "agent busy"));
  // Only a "/blog" install and a staging copy on the site: the root's WordPress is new.
  auto blog = addSite(cust, sub, 1);
  auto blogRow = addWordPressOn(t, blog, [](auto& r) { r.WPPath = "/blog"; r.WPVersion = "5.0"; });
  auto stagingRow = addWordPressOn(t, blog, [&](auto& r) { r.StagingOfID = blogRow; r.StagingPath = "/srv/stg"; });
  fake::placeWordPress(*agent, rootOf(blog));
  // A site without a server is skipped but counted.
  addSite(cust, sub, 0);

  auto a = scan(admin, true);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data(), (boost::json::value{{"scanned", 6}, {"found", 3}, {"registered", 3}, {"next_after_id", nullptr}}));
  EXPECT_EQ(a.message(), "3 neue WordPress-Installationen gefunden");

  auto f = rowsOf(fresh);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].WPVersion, "unknown");
  EXPECT_EQ(f[0].AdminUser, "admin");
  EXPECT_EQ(f[0].AdminEmail, "");
  EXPECT_EQ(f[0].SiteURL, "https://fresh.example");
  EXPECT_EQ(f[0].SiteTitle, "Fresh");
  EXPECT_EQ(f[0].Status, "active");
  EXPECT_EQ(f[0].SubscriptionID, sub);

  auto b = db().find<models::WordPressInstallation>(backRow).value();
  EXPECT_EQ(b.Status, "active");
  EXPECT_EQ(b.AdminUser, "first");
  EXPECT_EQ(b.AdminEmail, "f@example.com");
  EXPECT_EQ(db().find<models::WordPressInstallation>(goneRow)->Status, "removed");
  EXPECT_EQ(db().find<models::WordPressInstallation>(flakyRow)->Status, "active");

  auto onBlog = rowsOf(blog);
  ASSERT_EQ(onBlog.size(), 3u);
  EXPECT_EQ(onBlog[0].WPVersion, "5.0");  // the /blog row is not this WordPress
  EXPECT_EQ(onBlog[1].ID, stagingRow);
  EXPECT_EQ(onBlog[1].Status, "active");
  EXPECT_EQ(onBlog[2].WPPath, "/");

  // Gone from the blog site too: only its root row becomes "removed".
  fake::removeWordPress(*agent, rootOf(blog));
  ASSERT_EQ(scan(admin, true).status, 200);
  onBlog = rowsOf(blog);
  EXPECT_EQ(onBlog[0].Status, "active");
  EXPECT_EQ(onBlog[1].Status, "active");
  EXPECT_EQ(onBlog[2].Status, "removed");
}

TEST_F(WordPressScan, CustomerScansOnlyTheirOwnActiveSites) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  fake::placeWordPress(*agent, rootOf(t.siteID));
  fake::placeWordPress(*agent, rootOf(other.siteID));
  auto inactive = addSite(t.customer.ID, t.subscriptionID, 1);
  ASSERT_TRUE(db().exec(fmt::format("UPDATE sites SET active = false WHERE id = {}", inactive)));
  fake::placeWordPress(*agent, rootOf(inactive));

  auto a = scan(t.token);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data(), (boost::json::value{{"scanned", 1}, {"found", 1}, {"registered", 1}, {"next_after_id", nullptr}}));
  EXPECT_EQ(rowsOf(other.siteID).size(), 0u);
  EXPECT_EQ(rowsOf(inactive).size(), 0u);

  auto none = scan(tokenFor(addUser("customer")));
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.error(), "no customer record");
}

TEST_F(WordPressScan, ConcurrentScansRegisterOneRow) {
  auto t = addToolTenant();
  fake::placeWordPress(*agent, rootOf(t.siteID));
  std::vector<std::future<int>> scans;
  for (int i = 0; i < 4; ++i) scans.push_back(std::async(std::launch::async, [&] { return scan(t.token).status; }));
  for (auto& s : scans) EXPECT_EQ(s.get(), 200);
  EXPECT_EQ(rowsOf(t.siteID).size(), 1u);
}

}  // namespace
}  // namespace hd::test::installers
