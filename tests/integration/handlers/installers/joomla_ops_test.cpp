// The Joomla operations that make one agent call, through the route table against the fake
// agent: what each sends and answers, where it reads its body, the texts the panel forms
// (login link, export name) and the owner filter of every customer route.
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "handlers/joomla/joomla.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"

namespace hd::test::installers {
namespace {

namespace json = boost::json;

// Each test seeds a tenant and a Joomla row, sends requests through the route table with as(), and
// then holds the answer against what the fake agent logged or the database stored. sent() is the
// window on the agent's side: it turns the logged request into JSON, so a test can check single
// keys. Replies that the agent would not give by itself are scripted just before the request that
// should meet them. The request log runs on through a test, so it is cleared before steps whose
// check must not see earlier traffic.
class JoomlaOps : public InstallersTest {
 protected:
  // The body of the one request that reached `agentPath`, or null when none did.
  json::value sent(std::string_view method, std::string_view agentPath) {
    // With several matching requests the newest one is returned, so an older body can be taken for
    // a new one unless the log is cleared in between. The null for "none" is not an object, and
    // reading a key from it with at() throws.
    auto r = agent->requests(method, agentPath);
    return r.empty() ? json::value(nullptr) : r.back().json();
  }
};

// All rows run in table order against one tenant and one installation; only the request log is
// reset between them.
TEST_F(JoomlaOps, WhatEachOperationSendsAndAnswers) {
  auto t = addToolTenant();
  // A path other than "/" lets the cache row at the end of the table prove that the stored
  // JoomlaPath is what the agent is sent.
  auto id = addJoomla(t, [](models::JoomlaInstallation& r) { r.JoomlaPath = "/cms"; });
  auto s = site(t.siteID);
  const std::string root = handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot);
  // An absolute path below this customer's own directory. It is built from the generated user
  // name, because the import row expects it to be accepted and to arrive unchanged.
  const std::string dump = fmt::format("/var/www/customers/{}/dumps/site.sql", s.LinuxUsername);
  auto admin = adminToken();

  // One request and what must follow from it. With an empty agentPath the two sent fields are
  // ignored. Otherwise sentValue is compared with serialized JSON, so a string needs its quotes
  // and the number 0 differs from the text "0". The marker "-" cannot clash with a real value,
  // since it is no valid JSON text.
  struct Case {
    std::string name, method, op, body;
    int status;
    std::string message;
    std::string agentPath;  // "" : no agent call
    std::string sentKey;    // a key whose sent value is checked ("-" : must be absent)
    std::string sentValue;  // its JSON text
  };
  // A 400 row stops at the panel, while a 502 row still names an agent path, because there the
  // agent itself said no. Absent values differ by operation: a missing user_id goes out as 0, a
  // missing extension_id is left out, and a missing extension_ids becomes null although an empty
  // list stays []. The long console line is 12 + 4090 = 4102 characters. The quoted password
  // decodes to p'"\$:x and must serialize back to the same escapes, which shows that nothing was
  // stripped or escaped twice.
  const std::vector<Case> cases = {
      {"extension update without a body", "POST", "/update-extensions", "", 200, "Erweiterungen aktualisiert",
       "/api/v1/joomla/update-extensions", "extension_ids", "null"},
      {"extension update with no JSON", "POST", "/update-extensions", "nope", 200, "Erweiterungen aktualisiert",
       "/api/v1/joomla/update-extensions", "extension_ids", "null"},
      {"extension update with an empty list", "POST", "/update-extensions", R"({"extension_ids":[]})", 200,
       "Erweiterungen aktualisiert", "/api/v1/joomla/update-extensions", "extension_ids", "[]"},
      {"toggle without enable sends none", "POST", "/toggle-extension", R"({"extension_id":245})", 200, "OK",
       "/api/v1/joomla/extension/toggle", "enable", "-"},
      {"removal of nothing: the agent decides", "POST", "/remove-extension", "{}", 502,
       "Erweiterung konnte nicht entfernt werden", "/api/v1/joomla/extension/remove", "extension_id", "-"},
      {"install from an address only", "POST", "/install-extension", R"({"url":"https://pkg.test/a.zip"})", 200,
       "Erweiterung installiert", "/api/v1/joomla/extension/install", "slug", "-"},
      {"template without id", "POST", "/activate-template", R"({"client":"site"})", 400, "Ungültige Anfrage", "", "", ""},
      {"template client always sent", "POST", "/activate-template", R"({"template_id":11})", 200, "Template aktiviert",
       "/api/v1/joomla/template/activate", "client", R"("")"},
      {"template client as an option", "POST", "/activate-template", R"({"template_id":11,"client":"--x"})", 400,
       "Ungültiger Wert: client", "", "", ""},
      {"language without a tag: empty message", "POST", "/language", "{}", 400, "", "", "", ""},
      {"language set", "POST", "/language", R"({"language":"de-DE"})", 200, "Sprache geändert",
       "/api/v1/joomla/language", "language", R"("de-DE")"},
      {"maintenance {} switches off", "POST", "/maintenance-mode", "{}", 200, "Wartungsmodus deaktiviert",
       "/api/v1/joomla/maintenance-mode", "enable", "false"},
      {"hardening with an empty list", "POST", "/harden", R"({"actions":[]})", 200, "Hardening angewandt",
       "/api/v1/joomla/harden", "actions", "[]"},
      {"hardening without actions", "POST", "/harden", "{}", 400, "Ungültige Anfrage", "", "", ""},
      {"import without a path", "POST", "/db-import", R"({"sql_path":""})", 400, "Ungültige Anfrage", "", "", ""},
      {"import leaving the root", "POST", "/db-import", R"({"sql_path":"dumps/../../etc/shadow"})", 400,
       "Ungültige Anfrage", "", "", ""},
      {"import", "POST", "/db-import", fmt::format(R"({{"sql_path":"{}"}})", dump), 200, "Datenbank importiert",
       "/api/v1/joomla/db-import", "sql_path", "\"" + dump + "\""},
      {"console line with a line break", "POST", "/cli", R"({"command":"cache:clean\nrm -rf ~"})", 400,
       "Ungültige Anfrage", "", "", ""},
      {"console", "POST", "/cli", R"({"command":"cache:clean"})", 200, "OK", "/api/v1/joomla/cli", "command",
       R"("cache:clean")"},
      {"user created", "POST", "/users/create", R"({"username":"ed","password":"s3cret"})", 201,
       "Joomla-Benutzer erstellt", "/api/v1/joomla/users/create", "password", R"("s3cret")"},
      // Values the agent hands on as they are: refused at the client, nothing sent.
      {"user named as an option", "POST", "/users/create", R"({"username":"--exec=id","password":"s3cret"})", 400,
       "Ungültiger Wert: username", "", "", ""},
      {"user's address with two addresses", "POST", "/users/create",
       R"({"username":"ed","email":"ed@x.example,root@localhost"})", 400, "Ungültiger Wert: email", "", "", ""},
      {"password with a line separator", "POST", "/users/update-password", R"({"user_id":1,"password":"a\u2028b"})",
       400, "Ungültiger Wert: password", "", "", ""},
      {"console line past its bound", "POST", "/cli", fmt::format(R"({{"command":"cache:clean {}"}})", std::string(4090, 'x')),
       400, "Ungültiger Wert: command", "", "", ""},
      {"password with quotes and a dollar", "POST", "/users/create", R"({"username":"ed2","password":"p'\"\\$:x"})",
       201, "Joomla-Benutzer erstellt", "/api/v1/joomla/users/create", "password", R"("p'\"\\$:x")"},
      {"user id as text", "POST", "/users/delete", R"({"user_id":"42"})", 400, "Ungültige Anfrage", "", "", ""},
      {"missing user id sends 0", "POST", "/users/update-password", R"({"password":"x"})", 502,
       "Passwort ändern fehlgeschlagen", "/api/v1/joomla/users/update-password", "user_id", "0"},
      {"cache", "POST", "/cache-clean", "", 200, "Cache geleert", "/api/v1/joomla/cache-clean", "joomla_path",
       R"("/cms")"},
  };
  for (const auto& tc : cases) {
    // Without this, a refused row would find the requests of the rows before it and fail its check
    // for an empty log.
    agent->clearRequests();
    auto a = as(admin, tc.method, joomlaRoute(id, tc.op), tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    EXPECT_EQ(a.message(), tc.message) << tc.name;
    // Refused rows check the whole log rather than one path, so a call to some other agent
    // endpoint would be noticed too.
    if (tc.agentPath.empty()) {
      EXPECT_TRUE(agent->requests().empty()) << tc.name;
      continue;
    }
    auto body = sent("POST", tc.agentPath);
    // ASSERT leaves the test at the first row whose request never arrived; going on would only
    // throw when document_root is read from null.
    ASSERT_TRUE(body.is_object()) << tc.name;
    // Holds for every row that reaches the agent: the root goes out in the absolute form made from
    // the site's user and stored document root.
    EXPECT_EQ(text(body.at("document_root")), root) << tc.name;
    if (tc.sentValue == "-") {
      EXPECT_FALSE(body.as_object().contains(tc.sentKey)) << tc.name;
    } else {
      EXPECT_EQ(json::serialize(body.at(tc.sentKey)), tc.sentValue) << tc.name;
    }
  }
}

// Shows which check comes first when both would fail. With "{}", /harden answers 400 in the table
// above because the agent is there, but 502 here, so the agent is looked up before the body is
// judged. /toggle-extension, /activate-template and /language still answer 400, so they judge the
// body first. Moving either check inside a handler changes the answer a client sees.
TEST_F(JoomlaOps, BodyBeforeOrAfterTheAgent) {
  // Server 9 has no row: the agent cannot be had.
  auto t = addToolTenant(9);
  auto id = addJoomla(t);
  auto admin = adminToken();
  struct Case {
    std::string op, body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/maintenance-mode", "nope", 502, "Server nicht erreichbar"},
      {"/harden", "{}", 502, "Server nicht erreichbar"},
      {"/db-import", "{}", 502, "Server nicht erreichbar"},
      {"/cli", "{}", 502, "Server nicht erreichbar"},
      {"/users/delete", R"({"user_id":"x"})", 502, "Server nicht erreichbar"},
      {"/toggle-extension", "nope", 400, "Ungültige Anfrage"},
      {"/activate-template", "{}", 400, "Ungültige Anfrage"},
      {"/language", "{}", 400, ""},
      {"/update-extensions", "nope", 502, "Server nicht erreichbar"},
  };
  for (const auto& tc : cases) {
    auto a = as(admin, "POST", joomlaRoute(id, tc.op), tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.op << ": " << a.raw;
    EXPECT_EQ(a.message(), tc.message) << tc.op;
  }
  // The automatic-update choices need no agent at all.
  auto a = as(admin, "PATCH", joomlaRoute(id, "/auto-update"), R"({"auto_update_core":true})");
  // The 200 comes on the same installation whose server cannot be reached. Only one of the two
  // choices is in the body, and the one left out must still read false afterwards.
  ASSERT_EQ(a.status, 200) << a.raw;
  auto r = db().find<models::JoomlaInstallation>(id).value();
  EXPECT_TRUE(r.AutoUpdateCore);
  EXPECT_FALSE(r.AutoUpdateExtensions);
}

// The steps share one installation and one answer variable, so each must check its answer before
// the next request replaces it.
TEST_F(JoomlaOps, FailuresAndStoredResults) {
  auto t = addToolTenant();
  // A known starting version makes it visible if the failed details read below were to blank or
  // replace the stored one.
  auto id = addJoomla(t, [](models::JoomlaInstallation& r) { r.JoomlaVersion = "4.4.0"; });
  auto admin = adminToken();

  // Core update whose details read fails: 200, version unchanged.
  agent->script("POST", "/api/v1/joomla/details", fake::Reply::error(500, "busy"));
  auto a = as(admin, "POST", joomlaRoute(id, "/update-core"));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Core aktualisiert");
  // The update itself went through, so the failed read afterwards neither turns the answer into an
  // error nor touches the version.
  EXPECT_EQ(db().find<models::JoomlaInstallation>(id)->JoomlaVersion, "4.4.0");

  // Reading the language fails: 502 with an empty message.
  agent->script("POST", "/api/v1/joomla/language/get", fake::Reply::error(500, "broken"));
  a = as(admin, "GET", joomlaRoute(id, "/language"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "");

  // A reset stores the new password sealed and shows it once.
  a = as(admin, "POST", joomlaRoute(id, "/reset-password"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const std::string pw = text(a.data().at("new_password"));
  // Opening the stored value with the panel's key must give exactly the password from the answer.
  // This ties the two together: a reset that stored one password and showed another would fail
  // here.
  EXPECT_EQ(*crypto::Decrypt(w->encKey, db().find<models::JoomlaInstallation>(id)->AdminPasswordEnc), pw);

  // A user list the agent does not send is null, an empty one [].
  agent->script("POST", "/api/v1/joomla/users", fake::Reply::data(nullptr));
  a = as(admin, "POST", joomlaRoute(id, "/users"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().is_null()) << a.raw;
  // A reply with no data member at all has to end as the same null as an explicit null. Only a
  // real empty array may come through as [], so a client can tell "no list" from "no users".
  agent->script("POST", "/api/v1/joomla/users", fake::Reply::raw(200, "{}"));
  a = as(admin, "POST", joomlaRoute(id, "/users"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().is_null()) << a.raw;
  agent->script("POST", "/api/v1/joomla/users", fake::Reply::data(json::array{}));
  a = as(admin, "POST", joomlaRoute(id, "/users"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data(), json::array{}) << a.raw;

  // Security scan: the agent's object as it came.
  a = as(admin, "POST", joomlaRoute(id, "/security-scan"));
  ASSERT_EQ(a.status, 200);
  // Nothing is scripted for this call, so the score is the fake agent's own and shows that the
  // object is passed through.
  EXPECT_EQ(a.data().at("score"), 90);
}

// Three installations share one site, so the site row alone cannot tell them apart. The root sent
// to the agent depends on StagingOfID and StagingPath of the row, while the Linux user stays that
// of the site.
TEST_F(JoomlaOps, StagingCopyAddressedAtItsPath) {
  auto t = addToolTenant();
  auto live = addJoomla(t);
  auto copy = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.StagingOfID = live;
    r.StagingPath = "/var/www/customers/x/staging_1700000000";
  });
  // Marked as a copy but with no StagingPath, which is the case that falls back to the site's
  // root.
  auto empty = addJoomla(t, [&](models::JoomlaInstallation& r) { r.StagingOfID = live; });
  auto s = site(t.siteID);
  auto a = as(adminToken(), "POST", joomlaRoute(copy, "/db-optimize"));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto body = sent("POST", "/api/v1/joomla/db-optimize");
  EXPECT_EQ(text(body.at("document_root")), "/var/www/customers/x/staging_1700000000");
  EXPECT_EQ(text(body.at("linux_username")), s.LinuxUsername);
  // Both calls use the same agent path. If the second one sent nothing, sent() would otherwise
  // hand back the body of the first.
  agent->clearRequests();
  // A copy without a path is read from the site's root.
  ASSERT_EQ(as(adminToken(), "POST", joomlaRoute(empty, "/db-optimize")).status, 200);
  EXPECT_EQ(text(sent("POST", "/api/v1/joomla/db-optimize").at("document_root")),
            handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot));
}

// First the link builder is checked alone with a table, then one real request shows that the
// handler uses it and leaves an audit entry.
TEST_F(JoomlaOps, LoginLinkAndAudit) {
  struct Case {
    std::string siteURL, domain, path, agentURL, want;
  };
  const std::vector<Case> cases = {
      {"https://shop.test/", "shop.test", "/", "https://agent/x/administrator/vl_autologin.php?vl_token=abc",
       "https://shop.test/administrator/vl_autologin.php?vl_token=abc"},
      {"https://shop.test", "shop.test", "/", "https://a/?lang=de&vl_token=t1&x=1",
       "https://shop.test/administrator/vl_autologin.php?vl_token=t1&x=1"},
      {"https://shop.test", "shop.test", "/", "https://a/?vl_autologin=q", "https://shop.test/administrator/vl_autologin.php?vl_autologin=q"},
      {"https://shop.test", "shop.test", "/", "https://a/administrator/index.php", "https://shop.test/administrator/"},
      {"", "shop.test", "/", "https://a/?vl_token=z", "https://shop.test/administrator/vl_autologin.php?vl_token=z"},
      {"", "shop.test", "/shop/", "none", "https://shop.test/shop/administrator/"},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(handlers::joomlaLoginURL(tc.siteURL, tc.domain, tc.path, tc.agentURL), tc.want) << tc.agentURL;

  auto t = addToolTenant();
  auto id = addJoomla(t, [](models::JoomlaInstallation& r) { r.SiteURL = "https://portal.test/"; });
  // Sent with the customer's token on the customer route, so the audit entry below has a customer
  // filter to record.
  auto a = as(t.token, "POST", joomlaRoute(id, "/autologin", false));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(text(a.data().at("redirect_url")).starts_with("https://portal.test/administrator/vl_autologin.php?vl_token="))
      << a.raw;
  // The details text is matched whole, so a change in its wording gives a count of 0. Exactly 1
  // also rules out a second entry for the same login.
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM audit_logs WHERE action = 'joomla_autologin' AND resource_id = {} "
                                  "AND details = 'actor_user_id={} customer_filter={}'",
                                  id, t.user.ID, t.customer.ID)),
            1);
}

TEST_F(JoomlaOps, ExportIsNamedAfterTheSiteAndTheLocalDate) {
  using namespace std::chrono;
  // Noon UTC keeps the local date at March 5 in every zone from UTC-12 to just under UTC+12, so
  // the expected name does not hang on the zone of the machine.
  const TimePoint march5 = time_point_cast<TimePoint::duration>(sys_days(year(2024) / March / 5) + hours(12));
  EXPECT_EQ(handlers::joomlaExportFileName("shop.test", march5), "joomla_db_shop.test_2024-03-05.sql");
  auto t = addToolTenant();
  auto live = addJoomla(t);
  auto copy = addJoomla(t, [&](models::JoomlaInstallation& r) {
    r.StagingOfID = live;
    r.StagingPath = "/var/www/customers/x/staging_1";
  });
  auto a = as(adminToken(), "POST", joomlaRoute(copy, "/export-db"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.header("Content-Type").value_or(""), "application/sql");
  // The copy is exported, yet the file name carries the domain of the site row, which live and
  // copy share. The name comes from the function checked above, with today's date.
  EXPECT_EQ(a.header("Content-Disposition").value_or(""),
            fmt::format("attachment; filename=\"{}\"", handlers::joomlaExportFileName(site(t.siteID).Domain, hd::now())));
  // The body is the dump itself, not JSON with the dump inside.
  EXPECT_TRUE(a.raw.starts_with("-- MariaDB dump")) << a.raw;

  agent->script("POST", "/api/v1/joomla/export-db", fake::Reply::error(500, "mysqldump died"));
  // When the agent fails, the client gets the usual JSON error rather than a download with a
  // broken dump in it.
  a = as(adminToken(), "POST", joomlaRoute(live, "/export-db"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "DB-Export fehlgeschlagen");
}

// The caller has a complete tool tenant of its own, so the refusals come from who owns the
// installation and not from a missing permission to use the tools.
TEST_F(JoomlaOps, EveryCustomerRouteKeepsToItsOwner) {
  auto mine = addToolTenant();
  auto other = addToolTenant();
  auto theirs = addJoomla(other);
  // The list is kept by hand: a customer route added elsewhere is covered only once it is entered
  // here.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"DELETE", ""},
      {"GET", "/refresh"},
      {"POST", "/update-core"},
      {"POST", "/update-extensions"},
      {"POST", "/security-scan"},
      {"POST", "/harden"},
      {"POST", "/autologin"},
      {"POST", "/toggle-extension"},
      {"POST", "/install-extension"},
      {"POST", "/remove-extension"},
      {"POST", "/activate-template"},
      {"POST", "/reset-password"},
      {"POST", "/db-optimize"},
      {"POST", "/export-db"},
      {"POST", "/db-import"},
      {"POST", "/maintenance-mode"},
      {"POST", "/cache-clean"},
      {"POST", "/users"},
      {"POST", "/users/create"},
      {"POST", "/users/delete"},
      {"POST", "/users/update-password"},
      {"POST", "/clone"},
      {"GET", "/staging"},
      {"DELETE", "/staging/1"},
      {"POST", "/push-to-live"},
      {"POST", "/cli"},
      {"PATCH", "/auto-update"},
      {"POST", "/language"},
      {"GET", "/language"},
  };
  agent->clearRequests();
  for (const auto& [method, op] : routes) {
    // Some of these routes answer 400 to "{}" for an owner, /language and /harden among them. A
    // 404 throughout therefore shows that ownership is settled before the body is looked at.
    auto a = as(mine.token, method, joomlaRoute(theirs, op, false), "{}");
    EXPECT_EQ(a.status, 404) << method << " " << op << ": " << a.raw;
    EXPECT_EQ(a.message(), "Joomla-Installation nicht gefunden") << op;
  }
  // Checked once after the loop, since the log was cleared just before it: not one of the refused
  // requests may have touched the agent.
  EXPECT_TRUE(agent->requests().empty());
  // The administrator reaches it.
  EXPECT_EQ(as(adminToken(), "POST", joomlaRoute(theirs, "/cache-clean")).status, 200);
}

}  // namespace
}  // namespace hd::test::installers
