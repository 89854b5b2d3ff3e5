// The WordPress tools passed through to the agent, through the real route table against the
// test database and the fake agent: body rules, keys sent, data and texts, and their order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

using boost::json::object;
using boost::json::value;

// Sends the WordPress tool requests as a tenant and compares what the fake agent recorded with
// what the caller got back. One test walks accepted bodies, first with a successful agent reply
// and then with an agent error. Another walks refused bodies, for which the agent must hear
// nothing, and ends with the agent's server switched off. The last checks which directory is sent
// for a staging copy and who may reach an installation. The tests share the fixture's agent, whose
// recorded requests are cleared before each table row, because the checks count them.
class WordPressTools : public InstallersTest {};

// One request and both of its outcomes: the loop plays each row twice with the same body, so
// okMessage and failMessage belong to the same call.
struct ToolCase {
  std::string route;           // after /api/v1/wordpress/:id
  std::string body;            // "" sends none
  std::string agentPath;
  // Compared by count as well as by value: the agent's body must hold 3 plus this many keys, so a
  // key that is sent but not listed fails the row. One entry for maintenance-mode means four keys
  // in all.
  object sentKeys;             // beyond the three details keys
  // Expected when the agent succeeds; 201 for users/create, 200 for the other rows. The failing
  // replay expects 502 whatever stands here.
  int status;
  std::string okMessage;
  // When false, the agent is scripted to reply null and the answer's data must be null too.
  bool dataFromAgent;          // the agent's data is the answer's
  std::string failMessage;
};

TEST_F(WordPressTools, PassThroughTable) {
  auto t = addToolTenant();
  // A path other than "/" makes the wp_path check in the loop meaningful: "/blog" can only come
  // from this row.
  auto id = addWordPress(t, [](auto& r) { r.WPPath = "/blog"; });
  const auto s = site(t.siteID);
  const std::string home = "/var/www/customers/" + s.LinuxUsername;  // server files must lie in here
  // Some routes stand here twice to show the defaults for keys left out: "{}" reaches the agent as
  // enable false, and users/create with "{}" sends four empty strings. Doubled braces in the
  // fmt::format strings become single JSON braces. In the second users/create row the JSON escapes
  // decode to p'"\$:x, so quotes, backslash and dollar sign must arrive unchanged.
  const std::vector<ToolCase> cases = {
      {"/security-scan", "", "/api/v1/wordpress/security-scan", {}, 200, "OK", true, "Sicherheitsscan fehlgeschlagen"},
      {"/verify-checksums", "", "/api/v1/wordpress/verify-checksums", {}, 200, "OK", true,
       "Integritätsprüfung fehlgeschlagen"},
      {"/harden", R"({"actions":[]})", "/api/v1/wordpress/harden", {{"actions", boost::json::array{}}}, 200, "OK", true,
       "Hardening fehlgeschlagen"},
      {"/maintenance-mode", R"({"enable":true})", "/api/v1/wordpress/maintenance-mode", {{"enable", true}}, 200,
       "Wartungsmodus aktiviert", false, "Wartungsmodus fehlgeschlagen"},
      {"/maintenance-mode", "{}", "/api/v1/wordpress/maintenance-mode", {{"enable", false}}, 200,
       "Wartungsmodus deaktiviert", false, "Wartungsmodus fehlgeschlagen"},
      {"/debug-mode", R"({"enable":true})", "/api/v1/wordpress/debug-mode", {{"enable", true}}, 200,
       "Debug-Modus aktiviert", false, "Debug-Modus fehlgeschlagen"},
      {"/debug-mode", "{}", "/api/v1/wordpress/debug-mode", {{"enable", false}}, 200, "Debug-Modus deaktiviert", false,
       "Debug-Modus fehlgeschlagen"},
      {"/plugin/upload", fmt::format(R"({{"zip_path":"{}/seo.zip"}})", home), "/api/v1/wordpress/plugin/upload",
       {{"zip_path", home + "/seo.zip"}, {"activate", false}}, 200, "Plugin installiert", false,
       "Plugin-Upload fehlgeschlagen"},
      {"/theme/upload", fmt::format(R"({{"zip_path":"{}/public/t.zip","activate":true}})", home),
       "/api/v1/wordpress/theme/upload", {{"zip_path", home + "/public/t.zip"}, {"activate", true}}, 200,
       "Theme installiert", false, "Theme-Upload fehlgeschlagen"},
      {"/users", "", "/api/v1/wordpress/users", {}, 200, "OK", true, "Benutzer laden fehlgeschlagen"},
      {"/users/create", "{}", "/api/v1/wordpress/users/create",
       {{"username", ""}, {"email", ""}, {"password", ""}, {"role", ""}}, 201, "WordPress-Benutzer erstellt", false,
       "Benutzer erstellen fehlgeschlagen"},
      {"/users/create", R"({"username":"ed.smith","email":"ed@example.org","password":"p'\"\\$:x","role":"editor"})",
       "/api/v1/wordpress/users/create",
       {{"username", "ed.smith"}, {"email", "ed@example.org"}, {"password", "p'\"\\$:x"}, {"role", "editor"}}, 201,
       "WordPress-Benutzer erstellt", false, "Benutzer erstellen fehlgeschlagen"},
      {"/users/delete", R"({"user_id":5})", "/api/v1/wordpress/users/delete", {{"user_id", 5}, {"reassign_to", 0}},
       200, "WordPress-Benutzer gelöscht", false, "Benutzer löschen fehlgeschlagen"},
      {"/users/update-password", R"({"user_id":1,"password":"n3w-Secret!"})",
       "/api/v1/wordpress/users/update-password", {{"user_id", 1}, {"password", "n3w-Secret!"}}, 200,
       "Passwort aktualisiert", false, "Passwort ändern fehlgeschlagen"},
      {"/db-optimize", "", "/api/v1/wordpress/db-optimize", {}, 200, "Datenbank optimiert", false,
       "DB-Optimierung fehlgeschlagen"},
      {"/cache-status", "", "/api/v1/wordpress/cache-status", {}, 200, "OK", true, "Cache-Status fehlgeschlagen"},
      {"/cache-setup", R"({"plugin":"w3tc"})", "/api/v1/wordpress/cache-setup", {{"plugin", "w3tc"}}, 200,
       "Cache eingerichtet", false, "Cache-Setup fehlgeschlagen"},
      {"/cache-flush", "", "/api/v1/wordpress/cache-flush", {}, 200, "Cache geleert", false, "Cache-Flush fehlgeschlagen"},
      {"/db-import", fmt::format(R"({{"sql_path":"{}/dump.sql"}})", home), "/api/v1/wordpress/db-import",
       {{"sql_path", home + "/dump.sql"}}, 200, "Datenbank importiert", false, "DB-Import fehlgeschlagen"},
      {"/wp-cli", R"({"command":"plugin list; rm -rf /"})", "/api/v1/wordpress/wp-cli",
       {{"command", "plugin list; rm -rf /"}}, 200, "OK", true, "WP-CLI fehlgeschlagen"},
      {"/rollback-core", R"({"version":"6.3.1"})", "/api/v1/wordpress/rollback-core", {{"version", "6.3.1"}}, 200,
       "WordPress zurückgesetzt", true, "Rollback fehlgeschlagen"},
  };
  // Set up before the first request, so the check after the loop covers the whole table, including
  // the row that changes a password.
  LogCapture logs;
  for (const auto& tc : cases) {
    // The route alone would not name the failing row, since maintenance-mode, debug-mode and
    // users/create occur twice.
    SCOPED_TRACE(tc.route + " " + tc.body);
    const auto target = fmt::format("/api/v1/wordpress/{}{}", id, tc.route);
    agent->clearScripts();
    // A pass leaves its own calls on agentPath behind, from the success and from the failure.
    // Without this, the second row of a repeated route would find them too and break the check for
    // exactly one request.
    agent->clearRequests();
    // The probe carries the row's own route, so data left over from another row would not match.
    // The users route gets an array instead, which shows that a list passes through as well as an
    // object.
    const value agentData = tc.route == "/users" ? value(boost::json::array{object{{"ID", 7}}})
                                                 : value(object{{"probe", tc.route}});
    agent->script("POST", tc.agentPath, fake::Reply::data(tc.dataFromAgent ? agentData : value(nullptr)));
    auto a = as(t.token, "POST", target, tc.body);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.message(), tc.okMessage);
    EXPECT_EQ(a.error(), "<null>");
    if (tc.dataFromAgent) {
      EXPECT_EQ(a.data(), agentData);
    } else {
      EXPECT_TRUE(a.data().is_null());
    }
    auto sent = agent->requests("POST", tc.agentPath);
    // An assertion that ends the test here, because the next line reads sent[0].
    ASSERT_EQ(sent.size(), 1u);
    auto got = sent[0].json().as_object();
    // Counted before the values are compared: the lookups below find missing or wrong keys but
    // would not notice a surplus one.
    EXPECT_EQ(got.size(), 3 + tc.sentKeys.size()) << boost::json::serialize(got);
    EXPECT_EQ(text(got.at("linux_username")), s.LinuxUsername);
    // The expectation comes from the handlers' own absDocRoot, so this shows which root is sent
    // for the site; it does not pin down the form of that path.
    EXPECT_EQ(text(got.at("document_root")), handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot));
    EXPECT_EQ(text(got.at("wp_path")), "/blog");
    for (const auto& [k, v] : tc.sentKeys) EXPECT_EQ(got.at(k), v) << k;

    // The same request again, now failing at the agent. The caller must see 502 and not the
    // agent's 500, with the agent's text inside error and the route's fixed German text in
    // message.
    agent->script("POST", tc.agentPath, fake::Reply::error(500, "agent says no"));
    auto failed = as(t.token, "POST", target, tc.body);
    EXPECT_EQ(failed.status, 502) << failed.raw;
    EXPECT_NE(failed.error().find("agent says no"), std::string::npos);
    EXPECT_EQ(failed.message(), tc.failMessage);
  }
  // The password of the users/update-password row went through the panel twice, once with success
  // and once with the agent's error, and neither pass may write it to the log.
  EXPECT_FALSE(logs.contains("n3w-Secret!"));
}

// Each row must get 400 with an empty message and cause no agent call. The last step takes the
// server out of service to show which check comes first.
TEST_F(WordPressTools, BodyRulesAndTheirOrder) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto id = addWordPress(t);
  const std::string home = "/var/www/customers/" + site(t.siteID).LinuxUsername;
  // A home that belongs to another tenant's site, so the refusal is about whose directory it is
  // and not about a path of the wrong shape.
  const std::string otherHome = "/var/www/customers/" + site(other.siteID).LinuxUsername;
  // The path rows aim at the edges of "inside the home". With a home of /var/www/customers/u1, the
  // file /var/www/customers/u1x/dump.sql starts with the same characters but lies in a
  // neighbouring directory, and /var/www/customers/u1/../t.zip climbs out after a correct start.
  // An empty body is refused for maintenance-mode, although "{}" is accepted in the table above.
  const struct {
    std::string route, body, error;
  } bad[] = {
      // server files outside the site's home, or not named absolutely
      {"/plugin/upload", R"({"zip_path":"/tmp/x.zip"})", "invalid path"},
      {"/theme/upload", fmt::format(R"({{"zip_path":"{}/t.zip"}})", otherHome), "invalid path"},
      {"/theme/upload", fmt::format(R"({{"zip_path":"{}/../t.zip"}})", home), "invalid path"},
      {"/db-import", R"({"sql_path":"dump.sql"})", "invalid path"},
      {"/db-import", R"({"sql_path":"/etc/shadow"})", "invalid path"},
      {"/db-import", fmt::format(R"({{"sql_path":"{}x/dump.sql"}})", home), "invalid path"},
      // values that end up in the agent's commands
      {"/harden", R"({"actions":["disable-xmlrpc","-rf"]})", "invalid actions"},
      {"/harden", R"({"actions":["a;id"]})", "invalid actions"},
      {"/users/create", R"({"username":"ed","role":"Administrator"})", "invalid role"},
      {"/users/create", R"({"username":"ed","role":"editor --skip"})", "invalid role"},
      {"/users/create", R"({"username":"--exec=system('id');","email":"ed@example.org"})", "invalid username"},
      {"/users/create", R"({"username":"ed","email":"ed@example.org\n--role=administrator"})", "invalid email"},
      {"/users/create", R"({"username":"ed","email":"ed@example.org","password":"a\nb"})", "invalid password"},
      {"/users/update-password", R"({"user_id":1,"password":"a\u2028b"})", "invalid password"},
      {"/users/update-password", R"({"user_id":1,"password":"a\u0000b"})", "invalid password"},
      {"/cache-setup", R"({"plugin":"w3 total cache"})", "invalid plugin"},
      {"/rollback-core", R"({"version":"6.4;id"})", "invalid version"},
      {"/rollback-core", R"({"version":"latest"})", "invalid version"},
      // global options that point the command line elsewhere
      {"/wp-cli", R"({"command":"plugin list --path=/var/www/customers/other"})", "option not allowed: --path"},
      {"/wp-cli", R"({"command":"--url=https://other.example option get siteurl"})", "option not allowed: --url"},
      {"/wp-cli", R"({"command":"eval 1 --require /tmp/x.php"})", "option not allowed: --require"},
      {"/wp-cli", R"({"command":"cli info --exec='system(1);'"})", "option not allowed: --exec"},
      {"/wp-cli", R"({"command":"plugin list --ssh=root@10.0.0.5"})", "option not allowed: --ssh"},
      {"/wp-cli", R"({"command":"plugin list \"--http=https://evil.example\""})", "option not allowed: --http"},
      {"/harden", "{}", ""},
      {"/harden", R"({"actions":null})", ""},
      {"/harden", "", ""},
      {"/maintenance-mode", "", ""},
      {"/plugin/upload", R"({"zip_path":""})", ""},
      {"/theme/upload", "{}", ""},
      {"/plugin/upload", R"({"zip_path":"/home/u/../../etc/x.zip"})", "invalid path"},
      {"/theme/upload", R"({"zip_path":"a\u0001.zip"})", "invalid path"},
      {"/db-import", R"({"sql_path":"../dump.sql"})", "invalid path"},
      {"/db-import", "{}", ""},
      {"/wp-cli", R"({"command":""})", ""},
      {"/wp-cli", "", ""},
      {"/cache-setup", "{}", ""},
      {"/rollback-core", R"({"version":""})", ""},
      {"/users/create", "not json", ""},
      {"/users/delete", R"({"user_id":"x"})", ""},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.route + " " + tc.body);
    agent->clearRequests();
    auto a = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}{}", id, tc.route), tc.body);
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.message(), "");
    // Rows without an error text pin down the status, the empty message and the silence of the
    // agent, but leave the wording open.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    // The agent's path is the tenant's path without the installation id, so it can be built from
    // the route.
    EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress" + tc.route).empty());
  }
  // The agent first: with the server down a bad body gets 502.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto down = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/wp-cli", id), "{}");
  EXPECT_EQ(down.status, 502) << down.raw;
  EXPECT_EQ(down.message(), "Server nicht erreichbar");
}

// A copy is served from its own StagingPath, which takes the place of the site's document root,
// while the Linux user stays that of the site both belong to.
TEST_F(WordPressTools, StagingCopyAndOtherTenants) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto live = addWordPress(t);
  auto copy = addWordPress(t, [&](auto& r) {
    r.StagingOfID = live;
    r.StagingPath = "/var/www/customers/u/staging_1";
  });
  auto a = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/cache-flush", copy));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto sent = agent->requests("POST", "/api/v1/wordpress/cache-flush");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].json().at("document_root")), "/var/www/customers/u/staging_1");
  EXPECT_EQ(text(sent[0].json().at("linux_username")), site(t.siteID).LinuxUsername);

  // The check below looks at requests on all paths, so the cache-flush call from above has to go
  // first.
  agent->clearRequests();
  for (auto target : {live, copy}) {
    auto refused = as(other.token, "POST", fmt::format("/api/v1/wordpress/{}/wp-cli", target), R"({"command":"x"})");
    // Both the live installation and its copy belong to the first tenant; for the second tenant
    // they are not found, even though the body is a valid one.
    EXPECT_EQ(refused.status, 404) << refused.raw;
  }
  EXPECT_TRUE(agent->requests().empty());
  // The administrator reaches any installation.
  auto admin = as(adminToken(), "POST", fmt::format("/api/v1/admin/wordpress/{}/users", live));
  EXPECT_EQ(admin.status, 200) << admin.raw;
}

}  // namespace
}  // namespace hd::test::installers
