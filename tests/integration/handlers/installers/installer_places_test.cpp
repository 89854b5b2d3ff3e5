// Across the three installer tools, through the route table against the fake agent: one
// installation per place (site and directory), the removal of an installation whose site
// is gone, and the values, paths and databases an install or operation may name.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "handlers/joomla/joomla.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

using boost::json::object;

class InstallerPlaces : public InstallersTest {
 protected:
  void TearDown() override {
    if (w && w->installerTasks) w->installerTasks->waitIdle();
    InstallersTest::TearDown();
  }
  // A customer with both toolkits and the shop tool.
  Tenant addAllToolsTenant() {
    return addToolTenant(1, [](models::Package& p) { p.ExtensionPermissions = R"({"perm_prestashop_toolkit":true})"; });
  }
  // The install of `tool` ("wordpress", "joomla", "prestashop") at `path` of a site, with an
  // automatic database.
  Answer installAt(const std::string& token, std::string_view tool, std::uint64_t siteID, std::string_view path) {
    if (tool == "prestashop") {
      object b{{"site_id", siteID}, {"ps_path", path}, {"shop_name", "Laden"}, {"auto_create_db", true}};
      return as(token, "POST", "/api/v1/prestashop/install", boost::json::serialize(b));
    }
    object b{{"site_id", siteID}, {tool == "wordpress" ? "wp_path" : "joomla_path", path}, {"auto_create_db", true}};
    return as(token, "POST", fmt::format("/api/v1/{}", tool), boost::json::serialize(b));
  }
  std::size_t installCalls() {
    return agent->requests("POST", "/api/v1/wordpress").size() + agent->requests("POST", "/api/v1/joomla").size() +
           agent->requests("POST", "/api/v1/prestashop").size();
  }
};

TEST_F(InstallerPlaces, RemovalWithTheSiteGone) {
  auto t = addToolTenant();
  struct Case {
    std::string tool, code, message, logLine;
  };
  const std::vector<Case> cases = {
      {"wordpress", "wp", "WordPress entfernt", "wordpress delete: site gone, record removed alone"},
      {"joomla", "jm", "Joomla entfernt", "joomla delete: site gone, record removed alone"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.tool);
    const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
    const auto id = tc.tool == "wordpress"
                        ? addWordPressOn(t, siteID)
                        : addJoomla(t, [&](models::JoomlaInstallation& r) { r.SiteID = siteID; });
    addDatabaseRow(t.customer.ID, fmt::format("c{}_{}{}", t.customer.ID, tc.code, siteID), 1, t.subscriptionID);
    ASSERT_TRUE(db().remove<models::Site>(siteID));
    agent->clearRequests();
    LogCapture logs;
    auto a = as(t.token, "DELETE", fmt::format("/api/v1/{}/{}", tc.tool, id));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_TRUE(a.data().is_null());
    EXPECT_EQ(rows(tc.tool + "_installations"), 0);
    EXPECT_TRUE(agent->requests().empty());
    EXPECT_TRUE(logs.contains(tc.logLine));
    // The row alone: a database row stays for the customer's own database list.
    EXPECT_EQ(rows("databases"), 1);
    ASSERT_TRUE(db().exec("DELETE FROM databases"));
  }
}

TEST_F(InstallerPlaces, OneInstallationPerPlace) {
  auto t = addAllToolsTenant();
  const std::string wpTaken = "An diesem Pfad ist bereits eine WordPress-Installation vorhanden";
  const std::string jmTaken = "An diesem Pfad ist bereits eine Joomla-Installation vorhanden";
  const std::string psTaken = "An diesem Pfad ist bereits eine PrestaShop-Installation vorhanden";
  struct Case {
    std::string name;
    std::string holder;  // "wordpress" or "joomla" row already at `heldPath`, "" none
    std::string heldPath;
    std::string heldStatus;
    bool stagingCopy;
    std::string tool;  // the install
    std::string path;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"WordPress over Joomla", "joomla", "/", "active", false, "wordpress", "", 409, wpTaken},
      {"WordPress over Joomla, trailing slash", "joomla", "/blog", "active", false, "wordpress", "blog/", 409, wpTaken},
      {"Joomla over WordPress", "wordpress", "/", "active", false, "joomla", "/", 409, jmTaken},
      {"Joomla over a removed WordPress", "wordpress", "/", "removed", false, "joomla", "", 409, jmTaken},
      {"PrestaShop over WordPress", "wordpress", "/shop", "active", false, "prestashop", "shop", 409, psTaken},
      {"PrestaShop over Joomla", "joomla", "/", "installing", false, "prestashop", "", 409, psTaken},
      {"WordPress over a failed Joomla", "joomla", "/", "error", false, "wordpress", "/", 200, ""},
      {"Joomla beside WordPress", "wordpress", "/blog", "active", false, "joomla", "/", 200, ""},
      {"a staging copy's row lies elsewhere", "wordpress", "/", "active", true, "joomla", "/", 200, ""},
      {"PrestaShop beside Joomla", "joomla", "/cms", "active", false, "prestashop", "shop", 202, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
    const std::optional<std::uint64_t> copyOf =
        tc.stagingCopy ? std::optional<std::uint64_t>(addWordPressOn(t, siteID, [](auto& r) { r.WPPath = "/live"; }))
                       : std::nullopt;
    if (tc.holder == "wordpress") {
      addWordPressOn(t, siteID, [&](models::WordPressInstallation& r) {
        r.WPPath = tc.heldPath;
        r.Status = tc.heldStatus;
        r.StagingOfID = copyOf;
        if (copyOf) r.StagingPath = "/var/www/customers/x/staging_1";
      });
    } else {
      addJoomla(t, [&](models::JoomlaInstallation& r) {
        r.SiteID = siteID;
        r.JoomlaPath = tc.heldPath;
        r.Status = tc.heldStatus;
      });
    }
    const auto wpRows = rows("wordpress_installations"), jmRows = rows("joomla_installations");
    const auto dbRows = rows("databases");
    agent->clearRequests();
    auto a = installAt(t.token, tc.tool, siteID, tc.path);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status != 409) continue;
    EXPECT_EQ(a.error(), "already installed");
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_EQ(installCalls(), 0u);
    EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
    EXPECT_EQ(rows("wordpress_installations"), wpRows);
    EXPECT_EQ(rows("joomla_installations"), jmRows);
    EXPECT_EQ(rows("databases"), dbRows);
  }

  // A second shop at the place the agent's scan finds the first: refused, the first and its
  // database stay.
  const auto siteID = addSite(t.customer.ID, t.subscriptionID, 1);
  ASSERT_EQ(installAt(t.token, "prestashop", siteID, "shop").status, 202);
  w->installerTasks->waitIdle();
  const auto dbRows = rows("databases");
  agent->clearRequests();
  auto again = installAt(t.token, "prestashop", siteID, "/shop/");
  EXPECT_EQ(again.status, 409) << again.raw;
  EXPECT_EQ(again.message(), psTaken);
  EXPECT_EQ(agent->requests("POST", "/api/v1/prestashop/scan").size(), 1u);
  EXPECT_EQ(installCalls(), 0u);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
  EXPECT_EQ(rows("databases"), dbRows);
  // Another directory of the same site is free.
  EXPECT_EQ(installAt(t.token, "prestashop", siteID, "b2b").status, 202);
}

TEST_F(InstallerPlaces, InstallValuesAndOwnDatabases) {
  auto t = addAllToolsTenant();
  auto other = addToolTenant();
  addDatabaseRow(t.customer.ID, "mine", 1, t.subscriptionID);
  addDatabaseRow(other.customer.ID, "theirs", 1, other.subscriptionID);
  const std::string longTitle(256, 't');
  struct Case {
    std::string name, tool, extra;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"WordPress path as an option", "wordpress", R"("wp_path":"-rf","auto_create_db":true)", 400, "invalid wp_path"},
      {"WordPress path with a shell word", "wordpress", R"("wp_path":"a;id","auto_create_db":true)", 400,
       "invalid wp_path"},
      {"WordPress hidden directory", "wordpress", R"("wp_path":"/.git","auto_create_db":true)", 400, "invalid wp_path"},
      {"WordPress path too long", "wordpress", fmt::format(R"("wp_path":"{}","auto_create_db":true)", std::string(256, 'a')),
       400, "invalid wp_path"},
      {"WordPress locale with a command", "wordpress", R"("locale":"de_DE;id","auto_create_db":true)", 400,
       "invalid locale"},
      {"WordPress title over 255", "wordpress", fmt::format(R"("site_title":"{}","auto_create_db":true)", longTitle),
       400, ""},
      {"WordPress on another customer's database", "wordpress",
       R"("db_name":"theirs","db_user":"theirs","db_password":"x")", 400, "unknown database"},
      {"WordPress on a database the panel does not know", "wordpress",
       R"("db_name":"mysql","db_user":"root","db_password":"x")", 400, "unknown database"},
      {"Joomla path with a blank", "joomla", R"("joomla_path":"my site","auto_create_db":true)", 400,
       "invalid joomla_path"},
      {"Joomla title over 255", "joomla", fmt::format(R"("site_title":"{}","auto_create_db":true)", longTitle), 400, ""},
      {"Joomla on another customer's database", "joomla", R"("db_name":"theirs","db_user":"theirs","db_password":"x")",
       400, "unknown database"},
      {"WordPress on its own database", "wordpress",
       fmt::format(R"("db_name":"mine","db_user":"mine","db_password":"x","site_title":"{}")", std::string(255, 't')),
       200, "<null>"},
      {"Joomla on its own database", "joomla", R"("joomla_path":"cms","db_name":"mine","db_user":"mine","db_password":"x")",
       200, "<null>"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    agent->clearRequests();
    auto a = as(t.token, "POST", "/api/v1/" + tc.tool, fmt::format(R"({{"site_id":{},{}}})", t.siteID, tc.extra));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    if (tc.status != 400) continue;
    EXPECT_EQ(a.message(), tc.error == "unknown database" ? "Datenbank nicht gefunden" : "Ungültige Anfrage");
    EXPECT_TRUE(agent->requests().empty());
  }
  EXPECT_EQ(rows("databases"), 2);
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla").at(0).json().at("db_name")), "mine");
}

TEST_F(InstallerPlaces, OperationValuesReachNoAgent) {
  auto t = addAllToolsTenant();
  auto wp = addWordPress(t);
  auto jm = addJoomla(t);
  const std::string home = "/var/www/customers/" + site(t.siteID).LinuxUsername;
  struct Case {
    std::string route, body, error;
  };
  const std::vector<Case> cases = {
      {fmt::format("/api/v1/wordpress/{}/plugin/install", wp), R"({"slug":"../../x"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/plugin/delete", wp), R"({"slug":"-rf"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/theme/activate", wp), R"({"slug":"Twenty"})", "invalid slug"},
      {fmt::format("/api/v1/wordpress/{}/plugin/toggle", wp), R"({"slug":"akismet","action":"--activate"})",
       "invalid action"},
      {fmt::format("/api/v1/wordpress/{}/update-plugins", wp), R"({"slugs":["akismet","a b"]})", "invalid slug"},
      {joomlaRoute(jm, "/harden", false), R"({"actions":["htaccess","x;y"]})", "invalid actions"},
      {joomlaRoute(jm, "/language", false), R"({"language":"de-DE;id"})", "invalid language"},
      {joomlaRoute(jm, "/install-extension", false), R"({"slug":"com_x;id"})", "invalid slug"},
      {joomlaRoute(jm, "/db-import", false), R"({"sql_path":"/etc/passwd"})", "invalid path"},
      {joomlaRoute(jm, "/db-import", false), R"({"sql_path":"dumps/site.sql"})", "invalid path"},
      {joomlaRoute(jm, "/cli", false), R"({"command":"cache:clean --path=/var/www/customers/other"})",
       "option not allowed: --path"},
      {joomlaRoute(jm, "/cli", false), R"({"command":"--require=/tmp/x.php list"})", "option not allowed: --require"},
      {"/api/v1/prestashop/details", fmt::format(R"({{"site_id":{},"ps_path":"-x"}})", t.siteID), "invalid ps_path"},
      {"/api/v1/prestashop/delete", fmt::format(R"({{"site_id":{},"ps_path":"a b"}})", t.siteID), "invalid ps_path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.route + " " + tc.body);
    agent->clearRequests();
    auto a = as(t.token, "POST", tc.route, tc.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_TRUE(agent->requests().empty());
  }
  // The same routes with sound values reach the agent.
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/harden", false), R"({"actions":["htaccess"]})").status, 200);
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/cli", false), R"({"command":"cache:clean --group=x"})").status, 200);
  EXPECT_EQ(as(t.token, "POST", joomlaRoute(jm, "/db-import", false),
               fmt::format(R"({{"sql_path":"{}/dumps/site.sql"}})", home))
                .status,
            200);
}

TEST_F(InstallerPlaces, ExtensionPackageAddresses) {
  auto t = addToolTenant();
  auto jm = addJoomla(t);
  struct Case {
    std::string url;
    bool admin;
    int status;
  };
  const std::vector<Case> cases = {
      {"https://downloads.example.com/pkg.zip", false, 200},
      {"HTTP://downloads.example.com/pkg.zip", false, 200},
      {"ftp://downloads.example.com/pkg.zip", false, 400},
      {"file:///etc/passwd", false, 400},
      {"downloads.example.com/pkg.zip", false, 400},
      {"http://127.0.0.1/pkg.zip", false, 400},
      {"http://127.1:8080/pkg.zip", false, 400},
      {"http://10.0.0.5/pkg.zip", false, 400},
      {"http://169.254.169.254/latest/meta-data", false, 400},
      {"http://user@[::1]/pkg.zip", false, 400},
      // The administrator may name an address of the server's own network.
      {"http://10.0.0.5/pkg.zip", true, 200},
      {"ftp://10.0.0.5/pkg.zip", true, 400},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    agent->clearRequests();
    auto a = as(tc.admin ? adminToken() : t.token, "POST", joomlaRoute(jm, "/install-extension", tc.admin),
                boost::json::serialize(object{{"url", tc.url}}));
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 400) {
      EXPECT_EQ(a.error(), "invalid url");
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
    }
    EXPECT_EQ(agent->requests("POST", "/api/v1/joomla/extension/install").size(), tc.status == 200 ? 1u : 0u);
  }
}

TEST_F(InstallerPlaces, JoomlaExportKeepsToTheTransferLimit) {
  auto t = addToolTenant();
  auto jm = addJoomla(t);
  w->joomla->SetTransferLimit(64 * 1024);
  agent->script("POST", "/api/v1/joomla/export-db",
                fake::Reply::generated(64 * 1024 + 1, 16 * 1024, {}, "application/sql"));
  auto over = as(t.token, "POST", joomlaRoute(jm, "/export-db", false));
  EXPECT_EQ(over.status, 502) << over.raw.substr(0, 200);
  EXPECT_EQ(over.message(), "DB-Export fehlgeschlagen");

  agent->script("POST", "/api/v1/joomla/export-db", fake::Reply::generated(32 * 1024, 16 * 1024, {}, "application/sql"));
  auto within = as(t.token, "POST", joomlaRoute(jm, "/export-db", false));
  EXPECT_EQ(within.status, 200);
  EXPECT_EQ(within.raw.size(), 32u * 1024);
}

}  // namespace
}  // namespace hd::test::installers
