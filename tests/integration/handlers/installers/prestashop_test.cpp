// The PrestaShop routes through the real route table against the database and a fake
// agent: the site rule of every role, the install with its automatic database and its
// detached job, the status table, and the shop routes.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/installer/auto_database.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "support/eventually.hpp"

namespace hd::test::installers {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Fixture whose requests go through the route table and answer at once, while the install itself
// runs as a detached job on w->installerTasks. A test that looks at what a job did must therefore
// call waitJobs() first; the agent's recorded requests, the database rows and the install-status
// answer are the three places where the effects show.
class PrestaShop : public InstallersTest {
 protected:
  void TearDown() override {
    // The wait comes before the base class tears down, or a running job would lose the database
    // and the agent under it. gtest runs TearDown even after a fatal failure in SetUp, so both
    // pointers are tested before use.
    if (w && w->installerTasks) w->installerTasks->waitIdle();  // install jobs use this suite's database
    // StatusEntryLifetime installs a manual clock. Undoing it here instead of in that test also
    // covers the case where an ASSERT ends the test early, so its moved time does not leak into
    // later tests.
    setClock(nullptr);
    InstallersTest::TearDown();
  }

  // A customer whose package grants the tool (an extension permission) unless `grant` is false.
  Tenant addShopTenant(bool grant = true, std::uint64_t serverID = 1,
                       std::optional<std::uint64_t> resellerID = std::nullopt) {
    // The lambda edits the package of the new tenant. With `grant` false the permissions field
    // keeps its default, which is what the permission_denied case of SiteRuleOfEveryRole depends
    // on.
    return addTenant(
        serverID,
        [&](models::Package& p) {
          if (grant) p.ExtensionPermissions = R"({"perm_prestashop_toolkit":true})";
        },
        resellerID);
  }
  // A reseller login with its profile row; returns its token and sets `resellerID`.
  std::string addResellerLogin(std::uint64_t* resellerID) {
    auto u = addUser("reseller");
    models::Reseller r;
    r.UserID = u.ID;
    r.Email = u.Email;
    // EXPECT and not ASSERT: gtest's fatal assertions return without a value and do not compile in
    // a function that returns a string. The insert must come before r.ID is handed out, because
    // the new row's id is needed by the caller to attach customers to this reseller.
    EXPECT_TRUE(db().insert(r));
    *resellerID = r.ID;
    return tokenFor(u);
  }

  Answer install(const std::string& token, object body) {
    return as(token, "POST", "/api/v1/prestashop/install", boost::json::serialize(body));
  }
  // A valid body to vary. With `autoDB` false the install names the database "shopdb", and the
  // caller has to add that row for the same customer first; otherwise the route answers
  // unknown_database, as InstallRefusals shows.
  static object installBody(std::uint64_t siteID, bool autoDB = true) {
    object b{{"site_id", siteID}, {"shop_name", "Mein Laden"}, {"auto_create_db", autoDB}};
    if (!autoDB) {
      b["db_name"] = "shopdb";
      b["db_user"] = "shopdb";  // the database's own user
      b["db_password"] = "given-secret";
    }
    return b;
  }
  Answer status(const std::string& token, std::uint64_t siteID) {
    return as(token, "GET", fmt::format("/api/v1/prestashop/install-status?site_id={}", siteID));
  }
  // Returns an empty string when the answer is not 200, so a failed poll is reported here and the
  // caller's comparison fails too instead of reading data that is not there.
  std::string statusText(const std::string& token, std::uint64_t siteID) {
    auto a = status(token, siteID);
    EXPECT_EQ(a.status, 200) << a.raw;
    return a.status == 200 ? text(a.data().at("status")) : std::string();
  }
  Answer shopCall(const std::string& token, std::string_view route, object body) {
    return as(token, "POST", fmt::format("/api/v1/prestashop/{}", route), boost::json::serialize(body));
  }
  // A 202 answer tells only that the job was started. This blocks until the install jobs have
  // ended, after which the status, rows and agent requests no longer change by themselves.
  void waitJobs() { w->installerTasks->waitIdle(); }
  std::size_t agentCalls() { return agent->requests().size(); }
  std::vector<fake::RecordedRequest> installs() { return agent->requests("POST", "/api/v1/prestashop"); }
  // The first name tried for an automatic database: customer 7 with site 12 gives "c7_ps12". If it
  // is taken, a letter is appended from "b" on, so the plain name and "b" to "z" make the 26 names
  // that InstallRefusals uses up.
  std::string baseName(const Tenant& t) { return fmt::format("c{}_ps{}", t.customer.ID, t.siteID); }
};

// Every role against sites inside and outside its limits, on a route that needs the agent
// and on the status route, which needs none. Refusals never reach the agent.
TEST_F(PrestaShop, SiteRuleOfEveryRole) {
  std::uint64_t resellerID = 0;
  auto resellerToken = addResellerLogin(&resellerID);
  auto ofReseller = addShopTenant(true, 1, resellerID);
  auto mine = addShopTenant();
  auto other = addShopTenant();
  auto noKit = addShopTenant(false);
  auto noAgent = addShopTenant(true, 9);  // server 9 has no row
  auto noCustomerRow = tokenFor(addUser("customer"));
  auto admin = adminToken();

  // One caller and one site, with the expected answers of both routes. "<null>" is what error()
  // yields for a successful answer. The two expected statuses are separate because they differ for
  // a site without an agent: details needs the agent and gives 502, install-status still gives
  // 200.
  struct Case {
    std::string name;
    std::string token;
    std::uint64_t siteID;
    int details;  // POST details
    std::string detailsError;
    int status;  // GET install-status
  };
  const std::vector<Case> cases = {
      {"administrator, any site", admin, other.siteID, 200, "<null>", 200},
      {"reseller, its customer's site", resellerToken, ofReseller.siteID, 200, "<null>", 200},
      {"reseller, a foreign site", resellerToken, mine.siteID, 404, "not_found", 404},
      {"customer, own site", mine.token, mine.siteID, 200, "<null>", 200},
      {"customer, foreign site", mine.token, other.siteID, 404, "not_found", 404},
      {"customer, missing site", mine.token, 999999, 404, "not_found", 404},
      {"customer login without customer row", noCustomerRow, mine.siteID, 403, "not_a_customer", 403},
      {"package without the permission", noKit.token, noKit.siteID, 403, "permission_denied", 403},
      {"site without agent", noAgent.token, noAgent.siteID, 502, "no_agent", 200},
  };
  for (const auto& tc : cases) {
    // The request list grows over the whole test, so each case counts from its own starting value.
    const auto before = agentCalls();
    auto d = shopCall(tc.token, "details", object{{"site_id", tc.siteID}, {"ps_path", "/"}});
    EXPECT_EQ(d.status, tc.details) << tc.name << ": " << d.raw;
    EXPECT_EQ(d.error(), tc.detailsError) << tc.name;
    if (tc.details == 404) {
      EXPECT_EQ(d.message(), "Site nicht gefunden") << tc.name;
    }
    if (tc.details == 403 && tc.detailsError == "not_a_customer") {
      EXPECT_EQ(d.message(), "Kein Kunden-Konto");
    }
    if (tc.details == 502) {
      EXPECT_EQ(d.message(), "Kein Agent erreichbar") << tc.name;
    }
    EXPECT_EQ(agentCalls() - before, tc.details == 200 ? 1u : 0u) << tc.name;

    auto s = status(tc.token, tc.siteID);
    EXPECT_EQ(s.status, tc.status) << tc.name << ": " << s.raw;
    // No install has run for these sites, so an allowed caller sees "unknown" and not a 404; the
    // 404 is kept for sites outside the caller's limits.
    if (s.status == 200) {
      EXPECT_EQ(s.data().at("status"), "unknown") << tc.name;
    }
    // Still measured from the count before the details call. A total that stays at 1 or 0 shows
    // that install-status added no agent request of its own.
    EXPECT_EQ(agentCalls() - before, tc.details == 200 ? 1u : 0u) << tc.name;
  }

  // The install route names its own missing agent; the status route's query rules.
  auto i = install(noAgent.token, installBody(noAgent.siteID));
  EXPECT_EQ(i.status, 502) << i.raw;
  EXPECT_EQ(i.message(), "Kein Agent für diese Site erreichbar");
  auto missing = shopCall(mine.token, "details", object{{"ps_path", "/"}});
  EXPECT_EQ(missing.status, 400);
  // The two routes spell this error differently: the POST route with an underscore, the status
  // route below with a blank. Clients may compare the text, so both spellings are pinned.
  EXPECT_EQ(missing.error(), "missing_site_id");
  EXPECT_EQ(missing.message(), "site_id erforderlich");
  auto noQuery = as(mine.token, "GET", "/api/v1/prestashop/install-status");
  EXPECT_EQ(noQuery.status, 400);
  EXPECT_EQ(noQuery.error(), "missing site_id");
  auto bad = as(mine.token, "GET", "/api/v1/prestashop/install-status?site_id=x1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid site_id");
  EXPECT_EQ(bad.message(), "Ungültige site_id");
  // The query number is read leniently: a leading blank is skipped and reading stops at the first
  // character that is no digit, so " 12xyz" means site 12. "x1" above has no digit at the start
  // and is refused.
  EXPECT_EQ(as(mine.token, "GET", fmt::format("/api/v1/prestashop/install-status?site_id=%20{}xyz", mine.siteID)).status,
            200);
  // Without a token the request ends at 401, before any site rule is looked at.
  EXPECT_EQ(call("GET", "/api/v1/prestashop/install-status?site_id=1").status, 401);
}

TEST_F(PrestaShop, InstallWithAutomaticDatabase) {
  auto t = addShopTenant();
  // An empty customer address forces the fallback "admin@" plus the site's domain, which the agent
  // request and the certificate request are both checked for below.
  ASSERT_TRUE(db().exec(fmt::format("UPDATE customers SET email = '' WHERE id = {}", t.customer.ID)));
  const auto s = site(t.siteID);
  const std::string base = baseName(t);
  // The base name and its "b" variant belong to another customer, so the search has to pass over
  // both and settle on base + "c". Names count as taken whoever owns them.
  addDatabaseRow(999, base, 1);
  addDatabaseRow(999, base + "b", 1);

  LogCapture logs;
  auto body = installBody(t.siteID);
  body["db_name"] = "ignored";  // the automatic database wins over given credentials
  body["db_user"] = "ignored";
  body["db_password"] = "ignored";
  body["enable_ssl"] = true;
  body["language"] = "de";
  auto a = install(t.token, body);
  ASSERT_EQ(a.status, 202) << a.raw;
  EXPECT_EQ(a.message(), "PrestaShop-Installation gestartet");
  // Comparing the serialized text pins the field order as well as the values. The doubled braces
  // are fmt's escape for single ones.
  EXPECT_EQ(boost::json::serialize(a.data()), fmt::format(R"({{"status":"installing","site_id":{}}})", t.siteID));
  waitJobs();

  auto row = db().first<models::Database>(db::where("name = $1", base + "c"));
  ASSERT_TRUE(row) << "automatic database row";
  EXPECT_EQ(row->DBUser, base + "c");
  EXPECT_EQ(row->CustomerID, t.customer.ID);
  EXPECT_EQ(row->SubscriptionID, t.subscriptionID);
  // The row holds the password encrypted. Decrypting it here and expecting the same text in the
  // agent's request proves that the stored password and the one given to the shop belong together.
  // value() throws if the decryption fails, which ends the test.
  const auto password = crypto::Decrypt(w->encKey, row->DBPasswordEnc).value();

  ASSERT_EQ(installs().size(), 1u);
  const auto sent = installs()[0].json().as_object();
  const std::string domain = s.Domain;
  // The complete request apart from the administrator password. document_root is joined from the
  // site's user and its own document root, and optional fields the body left out (first and last
  // name, country, version) arrive as empty strings instead of being absent.
  const object want{{"linux_username", s.LinuxUsername},
                    {"document_root", "/var/www/customers/" + s.LinuxUsername + "/" + s.DocumentRoot},
                    {"ps_path", "/"},
                    {"domain", domain},
                    {"use_https", true},
                    {"db_name", base + "c"},
                    {"db_user", base + "c"},
                    {"db_password", password},
                    {"shop_name", "Mein Laden"},
                    {"admin_email", "admin@" + domain},
                    {"admin_first", ""},
                    {"admin_last", ""},
                    {"language", "de"},
                    {"country", ""},
                    {"version", ""}};
  // The loop below looks up just the expected keys and would not notice a surplus one; the size
  // check does.
  EXPECT_EQ(sent.size(), want.size() + 1);  // and the administrator password
  for (const auto& [k, v] : want) EXPECT_EQ(sent.at(k), v) << k;
  const std::string adminPassword = text(sent.at("admin_password"));
  // The body gave no administrator password, so this one is generated. Its value differs from run
  // to run and cannot be compared, its length can.
  EXPECT_EQ(adminPassword.size(), 20u);

  // The certificate's contact is the same fallback address; the site was sent again.
  auto ssl = agent->requests("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(ssl.size(), 1u);
  EXPECT_EQ(ssl[0].json().at("email"), value("admin@" + domain));
  EXPECT_EQ(ssl[0].json().at("domain"), value(domain));
  EXPECT_EQ(agent->requests("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure").size(), 1u);
  // Only the start is compared, since the folder name that follows comes from the fake agent's
  // answer.
  EXPECT_TRUE(statusText(t.token, t.siteID).starts_with("done:admin"));

  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM audit_logs WHERE action = 'install_started' AND "
                                  "resource_type = 'prestashop' AND resource_id = {} AND details = 'async'",
                                  t.siteID)),
            1);
  EXPECT_TRUE(logs.contains("prestashop installed via panel"));
  EXPECT_TRUE(logs.contains("prestashop install: SSL obtained"));
  // The generated password must not turn up in the log. The capture was opened before the install
  // request, so lines of the route and of the job are both searched.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(adminPassword), std::string::npos) << l;
}

TEST_F(PrestaShop, InstallRefusals) {
  auto t = addShopTenant();
  struct Case {
    std::string name;
    object body;
    int status;
    std::string error;
    std::string message;
  };
  auto noPassword = installBody(t.siteID, false);
  // An empty password counts as a missing one, the same as leaving the field out would.
  noPassword["db_password"] = "";
  auto noShop = installBody(t.siteID);
  noShop.erase("shop_name");
  // Builds a fresh valid body and replaces one field, so that a refusal can have no other cause
  // than that field.
  auto with = [&](std::string_view key, value v) {
    auto b = installBody(t.siteID);
    b[key] = std::move(v);
    return b;
  };
  auto otherCustomersDB = installBody(t.siteID, false);
  // The name exists but under customer 999. The answer is the same "not found" text a missing
  // database would suggest, so it does not tell the caller that somebody else owns it.
  addDatabaseRow(999, "shopdb", 1);  // a database of another customer
  const std::vector<Case> cases = {
      {"a credential missing", noPassword, 400, "missing_db_credentials",
       "Datenbank-Name, Benutzer und Passwort erforderlich (oder 'Datenbank automatisch anlegen' aktivieren)"},
      {"another customer's database", otherCustomersDB, 400, "unknown_database", "Datenbank nicht gefunden"},
      {"no shop name", noShop, 400, "", "Ungültige Anfrage"},
      {"site id 0", installBody(0), 400, "", "Ungültige Anfrage"},
      {"ps_path leaving the root", with("ps_path", "shop/../../.."), 400, "invalid ps_path", "Ungültige Anfrage"},
      {"ps_path as an option", with("ps_path", "-rf"), 400, "invalid ps_path", "Ungültige Anfrage"},
      {"ps_path with a shell word", with("ps_path", "shop;id"), 400, "invalid ps_path", "Ungültige Anfrage"},
      {"version not dotted numbers", with("version", "8.1.5;id"), 400, "invalid version", "Ungültige Anfrage"},
      {"language with a blank", with("language", "de DE"), 400, "invalid language", "Ungültige Anfrage"},
      {"country with a quote", with("country", "de'"), 400, "invalid country", "Ungültige Anfrage"},
  };
  for (const auto& tc : cases) {
    auto a = install(t.token, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    // An empty expected error means that the error text is not compared for this case; status and
    // message still are.
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.name;
    }
    EXPECT_EQ(a.message(), tc.message) << tc.name;
  }
  // The count covers all the cases above together: validation ends before the first agent request.
  EXPECT_EQ(agentCalls(), 0u);

  // All 26 names taken: 409 before the agent, and the reservation is gone again.
  for (const auto& n : handlers::autoDatabaseNames(t.customer.ID, "ps", t.siteID)) addDatabaseRow(999, n, 1);
  auto full = install(t.token, installBody(t.siteID));
  EXPECT_EQ(full.status, 409) << full.raw;
  EXPECT_EQ(full.error(), "db_exists");
  EXPECT_EQ(full.message(), "Keine freien Datenbank-Namen verfügbar.");
  EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
  EXPECT_TRUE(installs().empty());
  // If the reservation stayed behind, the site would answer "installing" here and refuse later
  // installs with install_running although no job is there to end it.
  EXPECT_EQ(statusText(t.token, t.siteID), "unknown");
  // The audit row is written for an install that starts. The refusals above, the late 409
  // included, leave none.
  EXPECT_EQ(rows("audit_logs"), 0);
}

// The administrator's names reach the installer as values of its options: the route refuses
// what would end the line or read as an option, before any job starts; the control's names
// arrive as given, quotes and all.
TEST_F(PrestaShop, AdminNamesAreCheckedByTheRoute) {
  auto t = addShopTenant();
  struct Case {
    // Inside this struct `value` is a plain string member that hides the JSON type of the same
    // name. In the loop below `value(...)` means the JSON type again.
    std::string key, value, error;  // error "" for the control
  };
  const std::vector<Case> cases = {
      {"admin_first", "Ada\nLovelace", "invalid admin_first"},
      {"admin_first", "--email=evil@example.org", "invalid admin_first"},
      {"admin_last", "Lovelace\u2028x", "invalid admin_last"},
      {"admin_last", "O'Hara \"Ada\" {$x}", ""},  // text the installer encodes
  };
  // The control has to stay the last case: its install makes agent requests, after which the count
  // of 0 expected for refused names would no longer hold.
  for (const auto& tc : cases) {
    auto body = installBody(t.siteID);
    // The name that is not under test gets a valid value, so the error can come only from the key
    // the case names.
    body["admin_first"] = tc.key == "admin_first" ? tc.value : "Ada";
    body["admin_last"] = tc.key == "admin_last" ? tc.value : "Lovelace";
    auto a = install(t.token, body);
    if (tc.error.empty()) {
      ASSERT_EQ(a.status, 202) << a.raw;
      waitJobs();
      ASSERT_EQ(installs().size(), 1u);
      EXPECT_EQ(installs()[0].json().at("admin_first"), value("Ada"));
      EXPECT_EQ(installs()[0].json().at("admin_last"), value(tc.value));
      continue;
    }
    EXPECT_EQ(a.status, 400) << tc.value << ": " << a.raw;
    EXPECT_EQ(a.error(), tc.error) << tc.value;
    EXPECT_EQ(a.message(), "Ungültige Anfrage") << tc.value;
    EXPECT_EQ(agentCalls(), 0u) << tc.value;
  }
}

// The job's outcomes, with scripted agent answers.
TEST_F(PrestaShop, JobOutcomes) {
  auto t = addShopTenant();
  const std::string base = baseName(t);
  const auto dbRows = [&] { return rows("databases"); };

  // Failure with an automatic database: the agent drops it (and refuses here), the row goes anyway.
  agent->script("POST", "/api/v1/prestashop", fake::Reply::error(500, "installer crashed"));
  // No name is taken in this test, so the automatic database gets the plain base name and its drop
  // request is known beforehand. Answers are scripted before the install call because the job
  // starts on another thread and may ask the agent at once.
  agent->script("DELETE", "/api/v1/databases/" + base, fake::Reply::error(500, "drop refused"));
  {
    LogCapture logs;
    ASSERT_EQ(install(t.token, installBody(t.siteID)).status, 202);
    waitJobs();
    EXPECT_TRUE(logs.contains("prestashop install: agent call failed"));
    EXPECT_TRUE(logs.contains("prestashop install: failed to clean up DB after failed install"));
  }
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + base).size(), 1u);
  // Although the agent refused the drop, the panel's row is gone. The count runs over the whole
  // table, so it also shows that no second row was left behind.
  EXPECT_EQ(dbRows(), 0);
  const auto failed = statusText(t.token, t.siteID);
  EXPECT_TRUE(failed.starts_with("error: ")) << failed;
  EXPECT_NE(failed.find("installer crashed"), std::string::npos) << failed;
  // The site is sent to the agent again only as part of a successful install; a failed one leaves
  // the site's configuration alone.
  EXPECT_TRUE(agent->requests("PUT", "/api/v1/sites/" + site(t.siteID).LinuxUsername + "/reconfigure").empty());

  // Failure with given credentials: nothing is dropped.
  addDatabaseRow(t.customer.ID, "shopdb", 1, t.subscriptionID);
  agent->clearRequests();
  agent->script("POST", "/api/v1/prestashop", fake::Reply::error(502, "no php"));
  ASSERT_EQ(install(t.token, installBody(t.siteID, false)).status, 202);
  waitJobs();
  EXPECT_TRUE(statusText(t.token, t.siteID).starts_with("error: "));
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/shopdb").empty());
  // The database was the customer's before the install, so a failure must neither drop it at the
  // agent nor remove its row. Only what the install made itself is cleaned up.
  EXPECT_EQ(dbRows(), 1);

  // A certificate that cannot be had changes nothing of the outcome.
  agent->script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "rate limited"));
  auto body = installBody(t.siteID, false);
  body["enable_ssl"] = true;
  {
    LogCapture logs;
    // The site's last entry is "error: ..." at this point. A finished entry, failed or not, does
    // not block a new install; only a running one does. The scripted failure above was used up by
    // the install before, so this one succeeds.
    ASSERT_EQ(install(t.token, body).status, 202);
    waitJobs();
    EXPECT_TRUE(logs.contains("prestashop install: SSL cert could not be obtained"));
  }
  const auto done = statusText(t.token, t.siteID);
  ASSERT_TRUE(done.starts_with("done:admin")) << done;
  // The status carries the folder name and nothing after it, so the certificate's failure shows in
  // the log but does not alter the text that clients cut the folder from.
  EXPECT_EQ(done.find(' '), std::string::npos);
}

// The entry's life: "installing" while the agent works, a second install refused then,
// gone five minutes after the end of the task that wrote it last.
TEST_F(PrestaShop, StatusEntryLifetime) {
  // The clock starts at the real time but moves only through advance(), which makes the expiry
  // checks below exact and independent of how long the test takes.
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
  setClock(clock);
  auto t = addShopTenant();
  addDatabaseRow(t.customer.ID, "shopdb", 1, t.subscriptionID);
  // Each install at a place of its own: a shop already at a place refuses another.
  auto at = [&](std::string_view psPath, bool autoDB) {
    auto b = installBody(t.siteID, autoDB);
    b["ps_path"] = psPath;
    return b;
  };

  ASSERT_EQ(install(t.token, installBody(t.siteID, false)).status, 202);
  waitJobs();
  EXPECT_TRUE(statusText(t.token, t.siteID).starts_with("done:"));
  // Timeline from the first install's end at minute 0: the second starts at minute 4, is still
  // running at minute 6, ends there, and its entry expires at minute 11.
  clock->advance(std::chrono::minutes(4));

  // The delay of 1.5 seconds is real time, which the manual clock does not shorten. The checks up
  // to waitJobs() have to fit into it, as they expect the job to be still running.
  agent->script("POST", "/api/v1/prestashop", fake::Reply::data(object{{"admin_folder", "admin42"}}).after(std::chrono::milliseconds(1500)));
  ASSERT_EQ(install(t.token, at("second", false)).status, 202);
  EXPECT_EQ(statusText(t.token, t.siteID), "installing");

  // A second install while one runs: refused before any database is made.
  const auto creates = agent->requests("POST", "/api/v1/databases").size();
  auto second = install(t.token, at("third", true));
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.error(), "install_running");
  EXPECT_EQ(second.message(), "Für diese Site läuft bereits eine PrestaShop-Installation");
  // The refused request asked for an automatic database. An unchanged count of create requests
  // shows that the running install is noticed first, so there is nothing to clean up.
  EXPECT_EQ(agent->requests("POST", "/api/v1/databases").size(), creates);

  // Past the first install's five minutes, the running one keeps its entry.
  clock->advance(std::chrono::minutes(2));
  EXPECT_EQ(handlers::psInstallStatus().sweep(), 0u);
  EXPECT_EQ(statusText(t.token, t.siteID), "installing");

  waitJobs();
  EXPECT_EQ(statusText(t.token, t.siteID), "done:admin42");
  // The five minutes count from the end of the second job. One second before they are over the
  // entry is still served, at exactly five minutes it is gone, so the limit itself already counts
  // as expired.
  clock->advance(std::chrono::minutes(5) - std::chrono::seconds(1));
  EXPECT_EQ(statusText(t.token, t.siteID), "done:admin42");
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(statusText(t.token, t.siteID), "unknown");
}

// A shop's install waits on its agent for hours: however many do (nine here), an install of
// another tool starts at once instead of waiting behind them. The shops' answers are held
// until the process stops, which ends their agent calls.
TEST_F(PrestaShop, LongShopInstallsLeaveRoomForOtherTools) {
  std::vector<Tenant> shops;
  for (int i = 0; i < 9; ++i) shops.push_back(addShopTenant());
  // A scripted answer serves one request, so one is queued for each of the nine installs. Ten
  // minutes is far longer than the test runs, which keeps the jobs waiting until they are
  // cancelled.
  for (std::size_t i = 0; i < shops.size(); ++i)
    agent->script("POST", "/api/v1/prestashop",
                  fake::Reply::data(object{{"admin_folder", "admin1"}}).after(std::chrono::minutes(10)));
  for (const auto& s : shops) {
    // Each shop names a database of its own customer.
    const auto dbName = fmt::format("shopdb{}", s.siteID);
    addDatabaseRow(s.customer.ID, dbName, 1, s.subscriptionID);
    auto body = installBody(s.siteID, false);
    body["db_name"] = body["db_user"] = dbName;
    auto a = install(s.token, body);
    ASSERT_EQ(a.status, 202) << a.raw;
    EXPECT_EQ(text(a.data().at("status")), "installing");
  }
  // Every shop's install is on a thread, waiting on the agent.
  eventually([&] { return installs().size() >= shops.size(); });
  // This reports a wait that ended without all the installs having reached the agent. With fewer
  // shops waiting, the check of the other tool below would prove nothing.
  ASSERT_EQ(installs().size(), shops.size());

  auto blog = addTenant(1, [](models::Package& p) { p.PermWordPressToolkit = true; });
  auto a = as(blog.token, "POST", "/api/v1/wordpress", fmt::format(R"({{"site_id":{},"auto_create_db":true}})", blog.siteID));
  // WordPress answers 200 where PrestaShop answers 202.
  EXPECT_EQ(a.status, 200) << a.raw;
  // The nine are still waiting after the other install has been answered, so it did not get its
  // turn through one of them ending.
  for (const auto& s : shops) EXPECT_EQ(statusText(s.token, s.siteID), "installing");

  // The cancel has to come before the wait, which would otherwise last until the ten-minute
  // answers arrive.
  w->installerTasks->stopToken().cancel();
  waitJobs();
  // An agent call ended by the stop is recorded like any failed one, so no entry stays at
  // "installing".
  for (const auto& s : shops) EXPECT_TRUE(statusText(s.token, s.siteID).starts_with("error: ")) << s.siteID;
}

TEST_F(PrestaShop, ScanItems) {
  auto t = addShopTenant();
  const auto s = site(t.siteID);
  // Builds one scan result as the agent reports it. The three used below write their path in
  // different ways: empty for the document root, with slashes on both ends, and with one at the
  // end.
  auto shop = [](std::string psPath, std::string name, std::string folder) {
    return object{{"path", "/x/" + psPath}, {"ps_path", psPath}, {"ps_version", "8.1.5"}, {"shop_name", name},
                  {"admin_folder", folder}, {"db_name", "d"},     {"db_prefix", "ps_"},    {"theme_name", "classic"},
                  {"module_count", 4},      {"status", "ok"}};
  };
  agent->script("POST", "/api/v1/prestashop/scan",
                fake::Reply::data(array{shop("", "Root", "admin1"), shop("/shop/", "", "admin2"), shop("b2b/", "B2B", "")}));
  auto a = shopCall(t.token, "scan", object{{"site_id", t.siteID}});
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& items = a.data().as_array();
  ASSERT_EQ(items.size(), 3u);
  const std::string https = "https://" + s.Domain;
  struct Want {
    std::uint64_t id;
    std::string shopName, shopURL, adminURL;
  };
  // The id is the site's id times 1000 plus the position, so site 12 gives 12000, 12001 and 12002.
  // "/shop/" loses its outer slashes in the address, an empty shop name is replaced by the domain,
  // and an empty back-office folder gives an empty admin_url instead of a link to the shop itself.
  const Want want[] = {{t.siteID * 1000, "Root", https, https + "/admin1"},
                       {t.siteID * 1000 + 1, s.Domain, https + "/shop", https + "/shop/admin2"},
                       {t.siteID * 1000 + 2, "B2B", https + "/b2b", ""}};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& it = items[i].as_object();
    EXPECT_EQ(it.at("id").to_number<std::uint64_t>(), want[i].id);
    EXPECT_EQ(it.at("shop_name"), value(want[i].shopName));
    EXPECT_EQ(it.at("shop_url"), value(want[i].shopURL));
    EXPECT_EQ(it.at("admin_url"), value(want[i].adminURL));
    EXPECT_EQ(it.at("site_id").to_number<std::uint64_t>(), t.siteID);
    EXPECT_EQ(it.at("site_domain"), value(s.Domain));
    EXPECT_EQ(it.at("module_count"), 4);
  }
  const auto sent = agent->requests("POST", "/api/v1/prestashop/scan").at(0).json().as_object();
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent.at("linux_username"), value(s.LinuxUsername));

  agent->script("POST", "/api/v1/prestashop/scan", fake::Reply::data(nullptr));
  auto none = shopCall(t.token, "scan", object{{"site_id", t.siteID}});
  // The agent's null becomes an empty list, so clients of the scan can loop over the answer
  // without a test for null.
  EXPECT_EQ(boost::json::serialize(none.data()), "[]");
  agent->script("POST", "/api/v1/prestashop/scan", fake::Reply::error(500, "find failed"));
  auto failed = shopCall(t.token, "scan", object{{"site_id", t.siteID}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.message(), "Scan fehlgeschlagen");
  EXPECT_EQ(shopCall(t.token, "scan", object{{"site_id", 0}}).message(), "Ungültige Anfrage");
}

TEST_F(PrestaShop, DetailsModulesAndAutoLogin) {
  auto t = addShopTenant();
  // The site's row says 8.2 while the agent reports 7.4 below. The row wins in the answer.
  ASSERT_TRUE(db().exec(fmt::format("UPDATE sites SET php_version = '8.2' WHERE id = {}", t.siteID)));
  const auto s = site(t.siteID);
  const std::string https = "https://" + s.Domain;

  agent->script("POST", "/api/v1/prestashop/details",
                fake::Reply::data(object{{"version", "8.1.5"}, {"shop_name", ""}, {"shop_url", "http://internal"},
                                         {"admin_url", "http://internal/admin7"}, {"admin_folder", "admin7"},
                                         {"php_version", "7.4"}, {"module_count", 3}}));
  auto d = shopCall(t.token, "details", object{{"site_id", t.siteID}, {"ps_path", "/shop/"}});
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_EQ(d.data().at("shop_url"), value(https + "/shop"));
  EXPECT_EQ(d.data().at("admin_url"), value(https + "/shop/admin7"));
  EXPECT_EQ(d.data().at("php_version"), "8.2");
  EXPECT_EQ(d.data().at("shop_name"), value(s.Domain));
  // The agent receives the path as the client wrote it; the slashes are trimmed only for the
  // addresses built from it.
  EXPECT_EQ(agent->requests("POST", "/api/v1/prestashop/details").at(0).json().at("ps_path"), "/shop/");

  // Without a back-office folder the agent's address stays; a "ps_path" that is no text reads as empty.
  agent->script("POST", "/api/v1/prestashop/details",
                fake::Reply::data(object{{"shop_name", "Laden"}, {"admin_url", "https://agent/admin"}, {"admin_folder", ""}}));
  auto kept = shopCall(t.token, "details", object{{"site_id", t.siteID}, {"ps_path", 5}});
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.data().at("admin_url"), "https://agent/admin");
  EXPECT_EQ(kept.data().at("shop_url"), value(https));
  EXPECT_EQ(agent->requests("POST", "/api/v1/prestashop/details").at(1).json().at("ps_path"), "");

  auto modules = shopCall(t.token, "modules/list", object{{"site_id", t.siteID}, {"ps_path", ""}});
  ASSERT_EQ(modules.status, 200) << modules.raw;
  // Nothing is scripted yet, so these three modules are the fake agent's own answer.
  ASSERT_EQ(modules.data().as_array().size(), 3u);
  EXPECT_EQ(modules.data().as_array()[2].at("technical_name"), "ps_emailsubscription");
  EXPECT_EQ(modules.data().as_array()[2].at("active"), false);
  agent->script("POST", "/api/v1/prestashop/modules/list", fake::Reply::data(array{}));
  EXPECT_EQ(boost::json::serialize(shopCall(t.token, "modules/list", object{{"site_id", t.siteID}}).data()), "[]");
  agent->script("POST", "/api/v1/prestashop/modules/list", fake::Reply::data(nullptr));
  // Unlike the scan, the module list passes the agent's null through unchanged.
  EXPECT_TRUE(shopCall(t.token, "modules/list", object{{"site_id", t.siteID}}).data().is_null());

  agent->script("POST", "/api/v1/prestashop/autologin", fake::Reply::data(object{{"admin_path", "admin7/index.php?t=1"}}));
  auto login = shopCall(t.token, "autologin", object{{"site_id", t.siteID}, {"ps_path", "shop"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  // The address is put together from the site's domain, the path and the agent's admin_path, with
  // one slash between the parts.
  EXPECT_EQ(login.data().at("redirect_url"), value(https + "/shop/admin7/index.php?t=1"));
  agent->script("POST", "/api/v1/prestashop/autologin", fake::Reply::error(500, "no employee"));
  auto refused = shopCall(t.token, "autologin", object{{"site_id", t.siteID}});
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.message().starts_with("Auto-Login konnte nicht erstellt werden: agent: ")) << refused.message();
}

TEST_F(PrestaShop, ModuleToggle) {
  auto t = addShopTenant();
  // The trailing slash is deliberate input: `root` below has none, and the working directory must
  // still come out without a doubled slash.
  ASSERT_TRUE(db().exec(fmt::format("UPDATE sites SET document_root = 'public/' WHERE id = {}", t.siteID)));
  const auto s = site(t.siteID);
  const std::string cli = "/api/v1/sites/" + s.LinuxUsername + "/cli";
  const std::string root = "/var/www/customers/" + s.LinuxUsername + "/public";  // the shop directory's base

  // `name` is a JSON value and not a string so that a number can be sent too; that case does not
  // bind and gives 400 with an error text that is not compared.
  struct Case {
    value name;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ps_checkout", 200, "<null>"},        {"my-module_2", 200, "<null>"},
      {"a b", 400, "invalid_module_name"},   {"a;id", 400, "invalid_module_name"},
      {"a/b", 400, "invalid_module_name"},   {"\xc3\xbc", 400, "invalid_module_name"},
      {"", 400, "missing_module_name"},      {5, 400, ""},
      {"PS_Checkout", 400, "invalid_module_name"}, {"-enable", 400, "invalid_module_name"},
  };
  for (const auto& tc : cases) {
    // Clearing before each case makes the count and at(0) below refer to this case's own command.
    agent->clearRequests();
    auto a = shopCall(t.token, "modules/toggle",
                      object{{"site_id", t.siteID}, {"ps_path", "/shop/"}, {"module_name", tc.name}, {"enable", true}});
    EXPECT_EQ(a.status, tc.status) << boost::json::serialize(tc.name) << ": " << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_EQ(agent->requests("POST", cli).size(), tc.status == 200 ? 1u : 0u);
    if (tc.status == 200) {
      EXPECT_EQ(a.message(), "Modul enablet");
      EXPECT_EQ(a.data().at("module"), tc.name);
      const auto sent = agent->requests("POST", cli).at(0).json().as_object();
      // The module name is one element of its own in the argument list, never part of a command
      // line. That is also why a name with a leading "-" is refused: the console would read it as
      // an option.
      EXPECT_EQ(boost::json::serialize(sent.at("args")),
                boost::json::serialize(array{"bin/console", "prestashop:module", "enable", tc.name}));
      EXPECT_EQ(sent.at("binary"), "php");
      EXPECT_EQ(sent.at("cwd"), value(root + "/shop"));
      EXPECT_EQ(sent.at("timeout_seconds"), 60);
    }
  }
  EXPECT_EQ(shopCall(t.token, "modules/toggle", object{{"site_id", t.siteID}, {"module_name", 5}}).message(),
            "Invalid request body");
  auto escaping = shopCall(t.token, "modules/toggle",
                           object{{"site_id", t.siteID}, {"ps_path", "../other"}, {"module_name", "x"}});
  EXPECT_EQ(escaping.status, 400);
  EXPECT_EQ(escaping.error(), "invalid ps_path");
  EXPECT_EQ(escaping.message(), "Invalid request body");

  // A command that fails: 500 with its output; stderr trimmed, else stdout.
  agent->script("POST", cli, fake::Reply::data(object{{"stdout", "x\n"}, {"stderr", "  Module foo not found\n"}, {"exit_code", 1}}));
  auto failed = shopCall(t.token, "modules/toggle",
                         object{{"site_id", t.siteID}, {"module_name", "foo"}, {"enable", false}});
  // The agent's call itself succeeded here; it is the exit code 1 that turns the answer into a
  // 500. The message gets the trimmed text, while data hands back the output exactly as it came.
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_EQ(failed.error(), "cli_failed");
  EXPECT_EQ(failed.message(), "Modul konnte nicht umgeschaltet werden: Module foo not found");
  EXPECT_EQ(boost::json::serialize(failed.data()),
            R"({"stdout":"x\n","stderr":"  Module foo not found\n","exit_code":1})");
  // A stderr of blanks counts as empty once trimmed, so the message falls back to stdout, trimmed
  // from " only out " to "only out".
  agent->script("POST", cli, fake::Reply::data(object{{"stdout", " only out "}, {"stderr", " "}, {"exit_code", 2}}));
  EXPECT_EQ(shopCall(t.token, "modules/toggle", object{{"site_id", t.siteID}, {"module_name", "foo"}}).message(),
            "Modul konnte nicht umgeschaltet werden: only out");
  // Both scripted failures are used up, so the fake agent's normal answer makes this command
  // succeed.
  auto off = shopCall(t.token, "modules/toggle", object{{"site_id", t.siteID}, {"module_name", "foo"}, {"enable", false}});
  EXPECT_EQ(off.message(), "Modul disablet");
  EXPECT_EQ(off.data().at("enabled"), false);
  EXPECT_EQ(agent->requests("POST", cli).back().json().at("cwd"), value(root + "/"));  // the root as it is
}

TEST_F(PrestaShop, Delete) {
  auto t = addShopTenant();
  // A "ps_path" that does not bind, or leaves the document root: refused, no agent call.
  for (const value& bad : {value(123), value(".."), value("shop/../..")}) {
    auto a = shopCall(t.token, "delete", object{{"site_id", t.siteID}, {"ps_path", bad}});
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.message(), "Ungültige Anfrage");
  }
  EXPECT_EQ(agentCalls(), 0u);

  agent->script("POST", "/api/v1/prestashop/delete", fake::Reply::error(500, "busy"));
  auto failed = shopCall(t.token, "delete", object{{"site_id", t.siteID}, {"ps_path", "shop"}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.message(), "Installation konnte nicht entfernt werden");
  // The audit row is written after the agent has removed the shop, so a failed removal leaves
  // none. The single row counted at the end therefore belongs to the successful call.
  EXPECT_EQ(rows("audit_logs"), 0);

  // An empty path is valid and means the shop in the document root, in contrast to the refused
  // values above. It is also why the audit text ends right after "path=".
  auto ok = shopCall(t.token, "delete", object{{"site_id", t.siteID}, {"ps_path", ""}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.message(), "PrestaShop-Installation entfernt");
  EXPECT_TRUE(ok.data().is_null());
  // The failed attempt was recorded as well, so the last request is the one to look at.
  EXPECT_EQ(agent->requests("POST", "/api/v1/prestashop/delete").back().json().at("ps_path"), "");
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM audit_logs WHERE action = 'delete' AND resource_type = "
                                  "'prestashop' AND resource_id = {} AND details = 'path='",
                                  t.siteID)),
            1);
}

// The whole road: install, poll to "done:", find it, switch a module, open and remove it.
TEST_F(PrestaShop, CustomerRoad) {
  auto t = addShopTenant();
  auto body = installBody(t.siteID);
  body["ps_path"] = "shop";
  ASSERT_EQ(install(t.token, body).status, 202);
  waitJobs();
  const auto done = statusText(t.token, t.siteID);
  ASSERT_TRUE(done.starts_with("done:")) << done;
  // "done:" has five characters; what follows is the back-office folder, so "done:admin42" gives
  // "admin42".
  const std::string folder = done.substr(5);

  auto scan = shopCall(t.token, "scan", object{{"site_id", t.siteID}});
  ASSERT_EQ(scan.status, 200) << scan.raw;
  // No answer is scripted in this test. The fake agent remembers the shop that the install made,
  // so scan, login and delete have to agree on the same path and folder.
  ASSERT_EQ(scan.data().as_array().size(), 1u);
  EXPECT_EQ(scan.data().as_array()[0].at("admin_folder"), value(folder));
  EXPECT_EQ(scan.data().as_array()[0].at("shop_name"), "Mein Laden");
  const object shop{{"site_id", t.siteID}, {"ps_path", "shop"}};
  auto toggled = shopCall(t.token, "modules/toggle",
                          object{{"site_id", t.siteID}, {"ps_path", "shop"}, {"module_name", "ps_mainmenu"}});
  EXPECT_EQ(toggled.status, 200) << toggled.raw;
  auto login = shopCall(t.token, "autologin", shop);
  ASSERT_EQ(login.status, 200) << login.raw;
  // The login address must lead into the folder that the status reported, which ties the poll's
  // text to the shop that is opened.
  EXPECT_NE(text(login.data().at("redirect_url")).find(folder), std::string::npos);
  EXPECT_EQ(shopCall(t.token, "delete", shop).status, 200);
  auto after = shopCall(t.token, "scan", object{{"site_id", t.siteID}});
  // The scan after the delete finds nothing, so the removal reached the same shop that the install
  // had made.
  EXPECT_TRUE(after.data().as_array().empty());
}

}  // namespace
}  // namespace hd::test::installers
