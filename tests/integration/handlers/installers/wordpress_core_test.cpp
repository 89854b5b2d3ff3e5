// WordPress installation, removal, refresh and the operations on an installation through
// the real route table, against the test database and the fake agent.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "handlers/installer/auto_database.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::installers {
namespace {

using namespace std::chrono_literals;

// Each test seeds tenants and rows, sends a request and then compares three records of it: the
// answer, the requests the fake agent noted and the rows left in the database. The helpers here
// build the request body, the expected database name and the row lookup that the tests share. Work
// may go on after an answer on the installerTasks pool, so a test that looks at such work calls
// waitIdle first. Failures are staged by scripting the agent's reply, switching the server row to
// inactive or adding a trigger, and the tests then check how much was undone.
class WordPressCore : public InstallersTest {
 protected:
  void SetUp() override {
    InstallersTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so without this check the
    // lines below would go on and use a fixture that was not set up.
    if (IsSkipped()) return;
    // RowInsertFailureMakesNoDatabase drops its trigger in its last statement. A run that stopped
    // before that would leave the trigger in the database, and inserts of installations in later
    // tests would fail.
    ASSERT_TRUE(db().exec("DROP TRIGGER IF EXISTS wp_insert_refused ON wordpress_installations"));
    // No risk data from outside: the directory is a closed loopback port.
    handlers::PluginDirectoryOptions dir;
    // Together with the short timeout this lets a lookup fail quickly, so no result depends on a
    // network.
    dir.baseURL = "https://127.0.0.1:9";
    dir.timeout = 200ms;
    w->wordpress->SetPluginDirectory(dir);
  }
  void TearDown() override {
    // w is null when SetUp was skipped. Otherwise detached tasks may still be using the fixture,
    // so they must finish before the base class takes it down.
    if (w) w->installerTasks->waitIdle();
    InstallersTest::TearDown();
  }

  // Gives the first name an automatic database gets: customer 7 and site 12 give "c7_wp12". When
  // that is taken a letter follows, so the next ones are "c7_wp12b" and "c7_wp12c".
  std::string base(const Tenant& t) { return fmt::format("c{}_wp{}", t.customer.ID, t.siteID); }
  std::size_t agentCalls(std::string_view method, std::string_view path) {
    return agent->requests(method, path).size();
  }
  Answer install(const Tenant& t, const std::string& body) { return as(t.token, "POST", "/api/v1/wordpress", body); }
  // extra is pasted in before the closing brace, so it must be empty or start with a comma. The
  // doubled braces are fmt's escape for literal ones, and site 12 with no extra gives
  // {"site_id":12,"auto_create_db":true}.
  std::string autoBody(const Tenant& t, std::string_view extra = "") {
    return fmt::format(R"({{"site_id":{},"auto_create_db":true{}}})", t.siteID, extra);
  }
  models::WordPressInstallation row(std::uint64_t id) { return db().find<models::WordPressInstallation>(id).value(); }
};

TEST_F(WordPressCore, InstallWithAutomaticDatabase) {
  auto t = addToolTenant();
  // With the bare name and the "b" name taken, the install has to settle on "c", which the request
  // to the agent shows below.
  addDatabaseRow(t.customer.ID, base(t), 1);
  addDatabaseRow(t.customer.ID, base(t) + "b", 1);
  // The capture has to exist before the request, or lines logged during the install would escape
  // the password check at the end.
  LogCapture logs;
  auto a = install(t, autoBody(t, R"(,"locale":"de_DE","enable_ssl":true)"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "WordPress erfolgreich installiert");
  EXPECT_EQ(a.header("Cache-Control").value_or(""), "no-store");
  const auto& d = a.data().as_object();
  EXPECT_EQ(text(d.at("status")), "active");
  EXPECT_EQ(text(d.at("wp_version")), "6.5.3");
  EXPECT_EQ(text(d.at("admin_user")), "wpadmin");
  EXPECT_EQ(text(d.at("site_domain")), site(t.siteID).Domain);
  EXPECT_EQ(text(d.at("customer_name")), "");
  // The https scheme comes from enable_ssl in the body. WPPathRules sends no such flag and gets
  // http.
  EXPECT_EQ(text(d.at("site_url")), "https://" + site(t.siteID).Domain);
  const std::string password = text(d.at("admin_password"));
  EXPECT_EQ(password.size(), 20u);

  // The body gave no path, address or password. This request shows what was filled in: the root
  // path, the customer's own email and the same password that the answer carries.
  auto sent = agent->requests("POST", "/api/v1/wordpress").at(0).json().as_object();
  EXPECT_EQ(text(sent.at("db_name")), base(t) + "c");
  EXPECT_EQ(text(sent.at("db_user")), base(t) + "c");
  EXPECT_EQ(text(sent.at("admin_pass")), password);
  EXPECT_EQ(text(sent.at("admin_email")), t.customer.Email);
  EXPECT_EQ(text(sent.at("locale")), "de_DE");
  EXPECT_EQ(text(sent.at("wp_path")), "/");

  auto r = row(d.at("id").as_int64());
  EXPECT_EQ(r.Status, "active");
  // The row holds the password encrypted, and decrypting it with the server's key must give back
  // what the caller was shown.
  EXPECT_EQ(*crypto::Decrypt(w->encKey, r.AdminPasswordEnc), password);
  // The certificate follows the answer on the detached pool.
  w->installerTasks->waitIdle();
  auto ssl = agent->requests("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(ssl.size(), 1u);
  EXPECT_EQ(text(ssl[0].json().at("domain")), site(t.siteID).Domain);
  // The password is in the answer and in the agent request, but no captured line may contain it.
  // This comes after waitIdle so that lines from the certificate task are searched too.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;
}

// Each refusal must come before any outside effect, so the agent's call counts and the row count
// are checked once, after all cases have run.
TEST_F(WordPressCore, InstallRefusals) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto failedAt = addSite(t.customer.ID, t.subscriptionID, 1);
  // A row in status "error" still holds its path, so the site cannot be installed at "/" again
  // while that row exists.
  addWordPressOn(t, failedAt, [](auto& r) { r.Status = "error"; });
  auto installedAt = addSite(t.customer.ID, t.subscriptionID, 1);
  // The stored path is "/blog" and the request sends "blog". The conflict is found only if the
  // path is normalised before it is compared.
  addWordPressOn(t, installedAt, [](auto& r) { r.WPPath = "/blog"; });
  // Uses up every automatic name for the tenant's first site alone. The cases on the other sites
  // therefore fail for their own reason and not for lack of a name.
  for (const auto& n : handlers::autoDatabaseNames(t.customer.ID, "wp", t.siteID)) addDatabaseRow(t.customer.ID, n, 1);

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"all 26 names taken", autoBody(t), 409, "db_exists", "Keine freien Datenbank-Namen verfügbar."},
      {"missing credentials", fmt::format(R"({{"site_id":{},"db_name":"x","db_user":"x"}})", t.siteID), 400,
       "missing db credentials",
       "Datenbankname, Benutzer und Passwort sind erforderlich (oder 'Datenbank automatisch anlegen' aktivieren)"},
      {"path of a failed install", fmt::format(R"({{"site_id":{},"auto_create_db":true}})", failedAt), 409,
       "already installed", "An diesem Pfad ist bereits eine WordPress-Installation vorhanden"},
      {"same path, leading slash added", fmt::format(R"({{"site_id":{},"wp_path":"blog"}})", installedAt), 409,
       "already installed", "An diesem Pfad ist bereits eine WordPress-Installation vorhanden"},
      {"another customer's site", fmt::format(R"({{"site_id":{},"auto_create_db":true}})", other.siteID), 404,
       "not found", "Site nicht gefunden"},
      {"no site id", R"({"auto_create_db":true})", 400, "", "Ungültige Anfrage"},
  };
  for (const auto& tc : cases) {
    auto a = install(t, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    // An empty error in the table means the error text is left unchecked, as for the body without
    // a site id. Status and message are compared for every case.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.name;
    }
    EXPECT_EQ(a.message(), tc.message) << tc.name;
  }
  EXPECT_EQ(agentCalls("POST", "/api/v1/wordpress"), 0u);
  EXPECT_EQ(agentCalls("POST", "/api/v1/databases"), 0u);
  // The two rows are the ones seeded above, so no refused install left one of its own.
  EXPECT_EQ(rows("wordpress_installations"), 2);
}

TEST_F(WordPressCore, WPPathRules) {
  struct Case {
    std::string path;
    int status;
    std::string stored;  // and appended to the URL unless "/"
  };
  // An empty path becomes "/" and a missing leading slash is added, while a trailing slash is
  // kept, as "/shop/" shows. Segments of one or two dots are refused wherever they stand, and so
  // are control characters.
  const std::vector<Case> cases = {
      {"", 200, "/"},           {"/", 200, "/"},         {"blog", 200, "/blog"}, {"/shop/", 200, "/shop/"},
      {"a/../..", 400, ""},     {".", 400, ""},          {"/x/./y", 400, ""},    {"/a\\nb", 400, ""},
      {"/a\\u0000b", 400, ""},  {"..", 400, ""},
  };
  auto t = addToolTenant();
  addDatabaseRow(t.customer.ID, "d", 1);  // the own database the installs name
  const auto domain = site(t.siteID).Domain;
  for (const auto& tc : cases) {
    auto a = install(t, fmt::format(R"({{"site_id":{},"wp_path":"{}","db_name":"d","db_user":"d","db_password":"p"}})",
                                    t.siteID, tc.path));
    // This is an ASSERT because the lines below read fields of a successful answer, which a
    // refusal would not have.
    ASSERT_EQ(a.status, tc.status) << tc.path << ": " << a.raw;
    if (tc.status != 200) {
      EXPECT_EQ(a.error(), "invalid wp_path") << tc.path;
      EXPECT_EQ(a.message(), "Ungültige Anfrage") << tc.path;
      continue;
    }
    EXPECT_EQ(text(a.data().at("wp_path")), tc.stored);
    // The root adds nothing to the URL, so "/" gives the bare domain, while "blog" gives the
    // domain followed by "/blog".
    EXPECT_EQ(text(a.data().at("site_url")), "http://" + domain + (tc.stored == "/" ? "" : tc.stored));
    // The cases share one site, and "" and "/" both end up as "/". Without this delete the second
    // would be answered with 409 as already installed.
    ASSERT_TRUE(db().exec("DELETE FROM wordpress_installations"));
  }
}

// An install the agent fails, or one the client refuses before sending, leaves nothing: its
// automatic database goes on the agent and as a row, its row too, and a retry installs.
TEST_F(WordPressCore, FailedOrRefusedInstallLeavesNothingAndARetryWorks) {
  auto t = addToolTenant();
  // Repeating the failure shows that leftovers do not pile up: a row kept from one attempt would
  // turn the next answer into a 409.
  for (int attempt = 0; attempt < 3; ++attempt) {
    agent->script("POST", "/api/v1/wordpress", fake::Reply::error(500, "php missing"));
    auto a = install(t, autoBody(t));
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_NE(a.error().find("php missing"), std::string::npos);
    EXPECT_EQ(a.message(), "WordPress-Installation fehlgeschlagen");
    EXPECT_EQ(rows("wordpress_installations"), 0);
    EXPECT_EQ(rows("databases"), 0);
    // The count grows by one per attempt and the name stays the same, so each attempt got the
    // unsuffixed name back and dropped it again. After the third attempt it is 3.
    EXPECT_EQ(agentCalls("DELETE", "/api/v1/databases/" + base(t)), static_cast<std::size_t>(attempt + 1));
  }
  agent->clearScripts();
  auto a = install(t, autoBody(t));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The name without a letter proves that the failed attempts no longer occupy it. With a leftover
  // row it would be the "b" name.
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/wordpress").back().json().at("db_name")), base(t));
  EXPECT_EQ(rows("databases"), 1);
  EXPECT_EQ(row(a.data().at("id").to_number<std::uint64_t>()).Status, "active");
}

// The database's row and the install's commit before the agent hears of the database: a
// refused database takes both back, and the path is free for the next try.
TEST_F(WordPressCore, RefusedDatabaseTakesTheInstallRowBack) {
  auto t = addToolTenant();
  // The failure is put on the database call, which comes before the WordPress call, so the latter
  // must not happen at all.
  agent->script("POST", "/api/v1/databases", fake::Reply::error(500, "disk full"));
  auto a = install(t, autoBody(t));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Datenbank konnte nicht angelegt werden");
  EXPECT_EQ(rows("wordpress_installations"), 0);
  EXPECT_EQ(rows("databases"), 0);
  EXPECT_EQ(rows("pending_creates"), 0);
  EXPECT_EQ(agentCalls("POST", "/api/v1/wordpress"), 0u);
  // The scripted error was used up by the first install, so this one meets the fake's normal
  // answer without clearing scripts.
  auto again = install(t, autoBody(t));
  EXPECT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(rows("databases"), 1);
}

// The install's row is written with the database's, before the agent hears of either.
TEST_F(WordPressCore, RowInsertFailureMakesNoDatabase) {
  auto t = addToolTenant();
  // An exception raised in a BEFORE INSERT trigger makes the INSERT fail, which gives a database
  // error at exactly this write while the other tables keep working.
  ASSERT_TRUE(db().exec(
      "CREATE OR REPLACE FUNCTION wp_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'insert refused'; END $$ "
      "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec(
      "CREATE TRIGGER wp_insert_refused BEFORE INSERT ON wordpress_installations FOR EACH ROW EXECUTE FUNCTION "
      "wp_refuse()"));
  auto a = install(t, autoBody(t));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.message(), "Datenbankfehler");
  // No call to the agent shows the order: both rows are written first, so a failed insert leaves
  // no database on the server to clean up.
  EXPECT_EQ(agentCalls("POST", "/api/v1/databases"), 0u);
  EXPECT_EQ(rows("databases"), 0);
  EXPECT_EQ(rows("pending_creates"), 0);
  EXPECT_EQ(agentCalls("POST", "/api/v1/wordpress"), 0u);
  // The trigger belongs to the table and outlives this test, so it has to go before another test
  // inserts an installation.
  ASSERT_TRUE(db().exec("DROP TRIGGER wp_insert_refused ON wordpress_installations"));
}

TEST_F(WordPressCore, InstallLongerThanTheShortClassStillAnswers) {
  AgentTimeLimits shortened({.shortClass = 3s});  // 30 s in production
  auto t = addToolTenant();
  // The reply takes 6 s against a short limit of 3 s. A 200 is possible only if the install call
  // runs under a longer limit.
  agent->script("POST", "/api/v1/wordpress",
                fake::Reply::data(boost::json::object{{"wp_version", "6.6"}}).after(6s));
  auto a = install(t, autoBody(t));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(text(a.data().at("wp_version")), "6.6");
  EXPECT_EQ(row(a.data().at("id").as_int64()).Status, "active");
}

TEST_F(WordPressCore, CallerHangingUpDoesNotStopTheInstall) {
  auto t = addToolTenant();
  // The gate holds the agent's reply until it is opened, so the test can act at a known point
  // inside the install without relying on sleeps.
  auto installing = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/wordpress",
                fake::Reply::data(boost::json::object{{"wp_version", "6.6"}}).heldBy(installing));
  auto req = http::testing::makeRequest("POST", "/api/v1/wordpress",
                                        {{"Authorization", "Bearer " + t.token}, {"Content-Type", "application/json"}},
                                        autoBody(t));
  CancelToken hangUp;
  // The request gets a copy of the token, and cancelling hangUp below has to reach that copy.
  req.cancel = hangUp;
  // serve blocks until the request is done, and the agent's reply is held, so it needs a thread of
  // its own while this one hangs up. The lambda borrows req, which stays alive until get returns.
  auto served = std::async(std::launch::async, [&] { return http::testing::serve(*engine, req); });
  // Hang up while the agent is installing.
  EXPECT_TRUE(eventually([&] { return installing->reached() == 1; }));
  // The row is already there while the agent works, which is what keeps the path taken during a
  // long install.
  EXPECT_EQ(db().first<models::WordPressInstallation>()->Status, "installing");
  // Cancel before opening the gate. The other way round the install could finish first, and the
  // test would pass without any hang-up during it.
  hangUp.cancel();
  installing->open();
  // The answer is ignored since its caller has gone. The outcome is read from the row, once the
  // pool is idle.
  served.get();
  w->installerTasks->waitIdle();
  auto rec = db().first<models::WordPressInstallation>().value();
  EXPECT_EQ(rec.Status, "active");
  EXPECT_EQ(rec.WPVersion, "6.6");
}

TEST_F(WordPressCore, TwoInstallsAtOnePathOneWins) {
  auto t = addToolTenant();
  // The delay keeps the first install at the agent long enough for the second request to arrive
  // while its row is still unfinished.
  agent->script("POST", "/api/v1/wordpress", fake::Reply::data(boost::json::object{{"wp_version", "6.6"}}).after(500ms));
  auto first = std::async(std::launch::async, [&] { return install(t, autoBody(t)).status; });
  auto second = std::async(std::launch::async, [&] { return install(t, autoBody(t)).status; });
  std::vector<int> got{first.get(), second.get()};
  // Either request may win, so the statuses are sorted and compared as a pair.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{200, 409}));
  EXPECT_EQ(rows("wordpress_installations"), 1);
  // One database row means the loser left none behind, neither under the first name nor under a
  // lettered one.
  EXPECT_EQ(rows("databases"), 1);
}

TEST_F(WordPressCore, RemovalDropsOnlyTheSitesAutomaticDatabases) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  auto second = addWordPress(t, [](auto& r) { r.WPPath = "/blog"; });
  // The bare name and the one with "b" have the automatic form. "0" and "shop" share the beginning
  // but not the form, so a removal that matched by prefix would wrongly drop them.
  for (const auto& suffix : {"", "b", "0", "shop"}) addDatabaseRow(t.customer.ID, base(t) + suffix, 1);
  // The name has the automatic form for this site but the row has another owner, so it survives
  // only if the customer is compared as well.
  addDatabaseRow(t.customer.ID + 1000, base(t) + "c", 1);  // another customer's

  // Another installation remains on the site: every database stays.
  auto a = as(t.token, "DELETE", fmt::format("/api/v1/wordpress/{}", second));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "WordPress entfernt");
  EXPECT_EQ(rows("databases"), 5);

  // With this removal the site has no installation left, and only now may its automatic databases
  // go.
  auto last = as(t.token, "DELETE", fmt::format("/api/v1/wordpress/{}", id));
  ASSERT_EQ(last.status, 200) << last.raw;
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/wordpress"), 2u);
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/databases/" + base(t)), 1u);
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/databases/" + base(t) + "b"), 1u);
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/databases/" + base(t) + "0"), 0u);
  EXPECT_EQ(agentCalls("DELETE", "/api/v1/databases/" + base(t) + "shop"), 0u);
  // Checks the survivors by name, where the total below only shows that two of the five are gone.
  EXPECT_EQ(countRows("SELECT count(*) FROM databases WHERE name IN ('" + base(t) + "0', '" + base(t) + "shop', '" +
                      base(t) + "c')"),
            3);
  EXPECT_EQ(rows("databases"), 3);
  EXPECT_EQ(rows("wordpress_installations"), 0);
}

TEST_F(WordPressCore, Refresh) {
  auto t = addToolTenant();
  // The seeded version differs from the one the fake reports, so a matching answer must come from
  // the agent and not from the row.
  auto id = addWordPress(t, [](auto& r) { r.WPVersion = "5.0"; });
  auto a = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}/refresh", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  EXPECT_EQ(text(a.data().at("wp_version")), "6.4.3");
  EXPECT_FALSE(a.data().as_object().contains("admin_password"));
  EXPECT_EQ(a.data().at("live_details").at("plugins").as_array().size(), 2u);
  // The refresh also writes to the row: the count is that of the two plugins in the live details.
  EXPECT_EQ(row(id).PluginCount, 2);

  agent->script("POST", "/api/v1/wordpress/details", fake::Reply::error(500, "wp-cli broken"));
  auto failed = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}/refresh", id));
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_TRUE(failed.error().starts_with("agent WPGetDetails: ")) << failed.error();
  EXPECT_EQ(failed.message(), "Agent nicht erreichbar");

  // An inactive server is a different failure from an agent that answers with an error. Both give
  // 502, but the message tells them apart.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto down = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}/refresh", id));
  EXPECT_EQ(down.status, 502) << down.raw;
  EXPECT_EQ(down.message(), "Server nicht erreichbar");
}

// Each operation: route, agent path, body sent, what reached the agent, answers.
struct OpCase {
  std::string name;
  std::string method;
  std::string route;  // after /api/v1/wordpress/{id}
  std::string body;
  std::string agentPath;
  std::string okMessage;
  // Expected on the second run of the case, when the agent answers the same request with an error.
  std::string failMessage;
  boost::json::object expectSent;  // keys besides the common ones; null: must be absent
};

// Each case runs twice, once with the fake's normal answer and once with a scripted 500, so a
// table row covers the forwarded body and both messages.
TEST_F(WordPressCore, OperationsTable) {
  auto t = addToolTenant();
  // A path other than the default shows that wp_path is taken from the row and not filled in as
  // "/".
  auto id = addWordPress(t, [](auto& r) { r.WPPath = "/blog"; });
  const std::vector<OpCase> cases = {
      {"core update", "POST", "/update-core", "", "/api/v1/wordpress/update-core", "Core aktualisiert",
       "Core-Update fehlgeschlagen", {}},
      {"plugin update without body", "POST", "/update-plugins", "", "/api/v1/wordpress/update-plugins",
       "Plugins aktualisiert", "Plugin-Update fehlgeschlagen", {{"slugs", nullptr}}},
      {"theme update with slugs", "POST", "/update-themes", R"({"slugs":["t1"]})", "/api/v1/wordpress/update-themes",
       "Themes aktualisiert", "Theme-Update fehlgeschlagen", {{"slugs", boost::json::array{"t1"}}}},
      {"plugin toggle without action", "POST", "/plugin/toggle", R"({"slug":"akismet"})",
       "/api/v1/wordpress/plugin/toggle", "OK", "Plugin-Aktion fehlgeschlagen", {{"slug", "akismet"}, {"action", nullptr}}},
      {"plugin toggle", "POST", "/plugin/toggle", R"({"slug":"akismet","action":"deactivate","activate":true})",
       "/api/v1/wordpress/plugin/toggle", "OK", "Plugin-Aktion fehlgeschlagen",
       {{"action", "deactivate"}, {"activate", nullptr}}},
      {"plugin install activated", "POST", "/plugin/install", R"({"slug":"seo","activate":true,"action":"x"})",
       "/api/v1/wordpress/plugin/install", "Plugin installiert", "Plugin-Installation fehlgeschlagen",
       {{"slug", "seo"}, {"activate", true}, {"action", nullptr}}},
      {"plugin install", "POST", "/plugin/install", R"({"slug":"seo","activate":false})",
       "/api/v1/wordpress/plugin/install", "Plugin installiert", "Plugin-Installation fehlgeschlagen",
       {{"activate", nullptr}}},
      {"plugin delete", "POST", "/plugin/delete", R"({"slug":"hello-dolly"})", "/api/v1/wordpress/plugin/delete",
       "Plugin gelöscht", "Plugin konnte nicht gelöscht werden", {{"slug", "hello-dolly"}}},
      {"theme activate", "POST", "/theme/activate", R"({"slug":"twentytwentythree","activate":true})",
       "/api/v1/wordpress/theme/activate", "Theme aktiviert", "Theme konnte nicht aktiviert werden",
       {{"slug", "twentytwentythree"}, {"activate", nullptr}}},
      {"theme install", "POST", "/theme/install", R"({"slug":"tt5","activate":true})",
       "/api/v1/wordpress/theme/install", "Theme installiert", "Theme-Installation fehlgeschlagen",
       {{"activate", true}}},
      {"theme delete", "POST", "/theme/delete", R"({"slug":"twentytwentythree"})", "/api/v1/wordpress/theme/delete",
       "Theme gelöscht", "Theme konnte nicht gelöscht werden (aktives Theme kann nicht gelöscht werden)",
       {{"slug", "twentytwentythree"}}},
  };
  const auto s = site(t.siteID);
  for (const auto& tc : cases) {
    const auto target = fmt::format("/api/v1/wordpress/{}{}", id, tc.route);
    // Cleared for each case, so the check for exactly one request does not count the failing run
    // of an earlier case on the same agent path, such as the two toggles.
    agent->clearRequests();
    auto a = as(t.token, tc.method, target, tc.body);
    ASSERT_EQ(a.status, 200) << tc.name << ": " << a.raw;
    EXPECT_EQ(a.message(), tc.okMessage) << tc.name;
    EXPECT_TRUE(a.data().is_null()) << tc.name;
    auto sent = agent->requests("POST", tc.agentPath);
    ASSERT_EQ(sent.size(), 1u) << tc.name;
    auto got = sent[0].json().as_object();
    EXPECT_EQ(text(got.at("linux_username")), s.LinuxUsername) << tc.name;
    EXPECT_EQ(text(got.at("document_root")), handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot)) << tc.name;
    EXPECT_EQ(text(got.at("wp_path")), "/blog") << tc.name;
    for (const auto& [k, v] : tc.expectSent) {
      // A null in the table has two meanings. For the update routes the key must be sent with the
      // value null, as slugs is when the body is empty. For the others the key must be missing, as
      // activate is in the toggle even though the caller sent it.
      if (v.is_null() && !(tc.route.starts_with("/update-"))) {
        EXPECT_FALSE(got.contains(k)) << tc.name << " sent " << k;
      } else {
        // Stops here if the key is missing, because at() on the next line would throw instead of
        // naming the case.
        ASSERT_TRUE(got.contains(k)) << tc.name << " lacks " << k;
        EXPECT_EQ(got.at(k), v) << tc.name << " " << k;
      }
    }
    // Scripted only after the successful run, so that the first request still got the normal
    // answer.
    agent->script("POST", tc.agentPath, fake::Reply::error(500, "agent says no"));
    auto failed = as(t.token, tc.method, target, tc.body);
    EXPECT_EQ(failed.status, 502) << tc.name << ": " << failed.raw;
    EXPECT_NE(failed.error().find("agent says no"), std::string::npos) << tc.name;
    EXPECT_EQ(failed.message(), tc.failMessage) << tc.name;
  }
  // The core update wrote the version it read afterwards.
  EXPECT_EQ(row(id).WPVersion, "6.5.3");

  // A slug action without a slug: 400 before any agent is asked, even with the server down.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  agent->clearRequests();
  // With the server inactive a lookup would end in 502. The 400 therefore shows that the slug is
  // checked first.
  auto noSlug = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/plugin/install", id), R"({"activate":true})");
  EXPECT_EQ(noSlug.status, 400) << noSlug.raw;
  EXPECT_EQ(noSlug.message(), "Ungültige Anfrage");
  EXPECT_TRUE(agent->requests().empty());
}

TEST_F(WordPressCore, AutoUpdateFlagsNeedNoAgent) {
  auto t = addToolTenant();
  // Both flags start as true so that the change to false below can be seen.
  auto id = addWordPress(t, [](auto& r) { r.AutoUpdatePlugins = true; r.AutoUpdateThemes = true; });
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  // The request names one flag, yet all three are saved: the two left out become false. A caller
  // that wants to keep a flag has to send it again.
  auto a = as(t.token, "PATCH", fmt::format("/api/v1/wordpress/{}/auto-update", id), R"({"auto_update_core":true})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Auto-Update-Einstellungen gespeichert");
  auto r = row(id);
  EXPECT_TRUE(r.AutoUpdateCore);
  EXPECT_FALSE(r.AutoUpdatePlugins);
  EXPECT_FALSE(r.AutoUpdateThemes);
  // The string "yes" is not taken as a boolean, and the whole request is refused.
  auto bad = as(t.token, "PATCH", fmt::format("/api/v1/wordpress/{}/auto-update", id), R"({"auto_update_core":"yes"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "Ungültige Anfrage");
}

TEST_F(WordPressCore, LoginLinkAndPasswordResetStayOutOfTheLogs) {
  auto t = addToolTenant();
  // The audit entry uses this URL as the name of the resource, which is checked below.
  auto id = addWordPress(t, [](auto& r) { r.SiteURL = "https://blog.example"; });
  auto admin = addUser("admin");
  LogCapture logs;

  auto link = as(tokenFor(admin), "POST", fmt::format("/api/v1/admin/wordpress/{}/autologin", id));
  ASSERT_EQ(link.status, 200) << link.raw;
  EXPECT_EQ(link.message(), "OK");
  EXPECT_EQ(link.header("Cache-Control").value_or(""), "no-store");
  const auto url = text(link.data().at("redirect_url"));
  EXPECT_NE(url.find("hostdeck_token="), std::string::npos);
  // The query has no ORDER BY and needs none, since the size check allows a single entry.
  auto audit = db().query("SELECT action, resource_type, resource_id, resource_name, details FROM audit_logs").value();
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0][0].as<std::string>(), "wp_autologin");
  EXPECT_EQ(audit[0][1].as<std::string>(), "wordpress");
  EXPECT_EQ(audit[0][2].as<std::uint64_t>(), id);
  EXPECT_EQ(audit[0][3].as<std::string>(), "https://blog.example");
  // An admin acts without a customer restriction, written as filter 0. The customer's own link
  // further down records that customer's ID instead.
  EXPECT_EQ(audit[0][4].as<std::string>(), fmt::format("actor_user_id={} customer_filter=0", admin.ID));

  auto customerLink = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/autologin", id));
  ASSERT_EQ(customerLink.status, 200);
  // The admin's entry is still in the table, so the newest one has to be picked by id.
  auto details = db().query("SELECT details FROM audit_logs ORDER BY id DESC LIMIT 1").value();
  EXPECT_EQ(details[0][0].as<std::string>(),
            fmt::format("actor_user_id={} customer_filter={}", t.user.ID, t.customer.ID));

  auto reset = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/reset-password", id));
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.message(), "Passwort zurückgesetzt");
  EXPECT_EQ(reset.header("Cache-Control").value_or(""), "no-store");
  const auto pw = text(reset.data().at("new_password"));
  // The reset must also replace the stored password, or the panel would keep one that no longer
  // matches.
  EXPECT_EQ(*crypto::Decrypt(w->encKey, row(id).AdminPasswordEnc), pw);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(pw), std::string::npos) << line;
    EXPECT_EQ(line.find(url), std::string::npos) << line;
  }
  // These lines prove that the capture was recording. With an empty log the searches above would
  // pass without testing anything.
  EXPECT_TRUE(logs.contains("wordpress autologin URL issued"));
  EXPECT_TRUE(logs.contains("wordpress admin password reset via panel"));
}

TEST_F(WordPressCore, OtherTenantsAndMissingToolkitAreRefused) {
  auto a = addToolTenant();
  auto b = addToolTenant();
  // This tenant comes from addTenant instead of addToolTenant and so lacks the permission that the
  // WordPress routes ask for.
  auto noKit = addTenant(1);
  auto mine = addWordPress(a);
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"DELETE", ""},
      {"GET", "/refresh"},
      {"POST", "/update-core"},
      {"POST", "/update-plugins"},
      {"POST", "/update-themes"},
      {"POST", "/autologin"},
      {"POST", "/reset-password"},
      {"PATCH", "/auto-update"},
      {"POST", "/plugin/toggle"},
      {"POST", "/plugin/install"},
      {"POST", "/plugin/delete"},
      {"POST", "/theme/activate"},
      {"POST", "/theme/install"},
      {"POST", "/theme/delete"},
  };
  for (const auto& [method, route] : routes) {
    const auto target = fmt::format("/api/v1/wordpress/{}{}", mine, route);
    // One body serves all routes. The slug is there so that a slug route cannot answer 400 for a
    // missing one and hide the ownership check.
    auto other = as(b.token, method, target, R"({"slug":"x"})");
    EXPECT_EQ(other.status, 404) << method << route << ": " << other.raw;
    EXPECT_EQ(other.message(), "WordPress-Installation nicht gefunden") << route;
    // This tenant does not own the installation either, yet gets 403 and not 404, so the
    // permission is checked before the installation is looked up.
    auto refused = as(noKit.token, method, target, R"({"slug":"x"})");
    EXPECT_EQ(refused.status, 403) << method << route;
    EXPECT_EQ(refused.error(), "permission_denied") << route;
  }
  auto scan = as(noKit.token, "POST", "/api/v1/wordpress/scan");
  EXPECT_EQ(scan.status, 403);
  EXPECT_EQ(scan.error(), "permission_denied");
  // The site is the tenant's own, which leaves the missing permission as the reason for the
  // refusal.
  auto create = install(noKit, fmt::format(R"({{"site_id":{},"auto_create_db":true}})", noKit.siteID));
  EXPECT_EQ(create.status, 403);
  // Covers every request of the test: none of the refused calls reached the agent, the scan and
  // the install included.
  EXPECT_TRUE(agent->requests().empty());
  EXPECT_EQ(row(mine).Status, "active");
}

}  // namespace
}  // namespace hd::test::installers
