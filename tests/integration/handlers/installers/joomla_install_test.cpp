// Joomla installation, removal and refresh through the route table against the fake agent:
// the row and the agent request an install writes, the automatic database's names, the
// failures, the detached install that ends alike whether the caller waits, and which
// databases a removal takes along.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/crypto.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "support/eventually.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::installers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Sends install, removal and refresh requests through the routes and checks three places against
// each other: the answer, the rows, and the requests the fake agent recorded. The helpers build
// the request body and the expected automatic database name, and agent scripts replace the default
// replies where a failure, a delay or a held reply is wanted. Tests with an own database that are
// meant to succeed first add its row for the customer; the others let the install create one.
class JoomlaInstall : public InstallersTest {
 protected:
  // `extra` holds raw JSON members without a leading comma, which is added here: site 7 with "a":1
  // gives {"site_id":7,"a":1}, and an empty `extra` gives {"site_id":7}.
  static std::string install(std::uint64_t siteID, const std::string& extra) {
    return fmt::format(R"({{"site_id":{}{}}})", siteID, extra.empty() ? "" : "," + extra);
  }
  // `admin` chooses the path alone; the caller must pass a token that fits it.
  Answer post(const std::string& token, std::uint64_t siteID, const std::string& extra, bool admin = true) {
    return as(token, "POST", admin ? "/api/v1/admin/joomla" : "/api/v1/joomla", install(siteID, extra));
  }
  // The first automatic name for the tenant's site, e.g. c3_jm12 for customer 3 and site 12;
  // further ones append b to z.
  std::string base(const Tenant& t) { return fmt::format("c{}_jm{}", t.customer.ID, t.siteID); }
  static constexpr const char* kOwnDB = R"("db_name":"d1","db_user":"d1","db_password":"p1")";
};

TEST_F(JoomlaInstall, DefaultsAndTheAgentRequest) {
  auto t = addToolTenant();
  addDatabaseRow(t.customer.ID, "d1", 1);  // the own database the install names
  auto s = site(t.siteID);
  // Names just the site and the database, so the path, title, administrator and address checked
  // below are defaults.
  auto a = post(adminToken(), t.siteID, kOwnDB);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Joomla erfolgreich installiert");
  const auto& d = a.data();
  EXPECT_EQ(text(d.at("status")), "active");
  EXPECT_EQ(text(d.at("joomla_version")), "5.0.3");
  EXPECT_EQ(text(d.at("site_domain")), s.Domain);
  EXPECT_EQ(text(d.at("customer_name")), "");

  auto sent = agent->requests("POST", "/api/v1/joomla").at(0).json().as_object();
  EXPECT_EQ(text(sent.at("joomla_path")), "/");
  EXPECT_EQ(text(sent.at("site_name")), "Joomla");
  EXPECT_EQ(text(sent.at("site_url")), "http://" + s.Domain);
  EXPECT_EQ(text(sent.at("admin_user")), "jadmin");
  // The agent request carries the administrator's name under two keys, which must hold the same
  // value.
  EXPECT_EQ(text(sent.at("admin_username")), "jadmin");
  EXPECT_EQ(text(sent.at("admin_email")), t.customer.Email);
  EXPECT_EQ(text(sent.at("db_password")), "p1");
  // The request gave no password, so one of 20 characters is generated. The same value must reach
  // the agent, the answer and, encrypted, the row.
  EXPECT_EQ(text(sent.at("admin_pass")).size(), 20u);
  EXPECT_EQ(text(d.at("admin_password")), text(sent.at("admin_pass")));

  auto row = db().find<models::JoomlaInstallation>(d.at("id").to_number<std::uint64_t>()).value();
  EXPECT_EQ(row.SiteURL, "http://" + s.Domain);
  EXPECT_EQ(*crypto::Decrypt(w->encKey, row.AdminPasswordEnc), text(sent.at("admin_pass")));
  EXPECT_EQ(rows("databases"), 1);  // own credentials: the customer's own row, no automatic one
  EXPECT_TRUE(agent->requests("POST", "/api/v1/ssl/obtain").empty());

  // The same path again.
  a = post(adminToken(), t.siteID, kOwnDB);
  // Both requests leave the path out and so both mean "/" on this site, which is what makes the
  // second a duplicate.
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "already installed");
}

TEST_F(JoomlaInstall, SubdirectoryWithSSLAndAnAutomaticDatabase) {
  auto t = addToolTenant();
  auto s = site(t.siteID);
  // The path is given without its slash: "blog" is stored as "/blog" and appended to the domain
  // for the address. This one goes through the customer route, with the customer's own token.
  auto a = post(t.token, t.siteID, R"("joomla_path":"blog","auto_create_db":true,"enable_ssl":true,"site_title":"Blog")",
                false);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(text(a.data().at("site_url")), "https://" + s.Domain + "/blog");
  EXPECT_EQ(text(a.data().at("joomla_path")), "/blog");
  auto ssl = agent->requests("POST", "/api/v1/ssl/obtain");
  // enable_ssl leads to a single certificate request, and the site address changes from http to
  // https.
  ASSERT_EQ(ssl.size(), 1u);
  EXPECT_EQ(text(ssl[0].json().at("domain")), s.Domain);
  auto sent = agent->requests("POST", "/api/v1/joomla").at(0).json().as_object();
  EXPECT_EQ(text(sent.at("db_name")), base(t));
  EXPECT_EQ(text(sent.at("db_user")), base(t));
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}' AND customer_id = {}", base(t),
                                  t.customer.ID)),
            1);
}

TEST_F(JoomlaInstall, RefusedBeforeTheAgent) {
  auto t = addToolTenant();
  auto other = addToolTenant();
  struct Case {
    std::string name;
    std::string token;
    std::uint64_t siteID;
    std::string extra;
    bool admin;
    int status;
    std::string error;
  };
  // "a/../../b" goes down one level and up two, ending above the document root. In the raw string
  // \t is a JSON escape, so the path becomes a real tab once the body is parsed. An empty error
  // leaves that field unchecked.
  const std::vector<Case> cases = {
      {"no site id", adminToken(), 0, "", true, 400, ""},
      {"missing password", adminToken(), t.siteID, R"("db_name":"d","db_user":"u","db_password":"")", true, 400,
       "missing db credentials"},
      {"path leaving the root", adminToken(), t.siteID, std::string(R"("joomla_path":"a/../../b",)") + kOwnDB, true, 400,
       "invalid joomla_path"},
      {"path with a control character", adminToken(), t.siteID, std::string(R"("joomla_path":"a\tb",)") + kOwnDB, true,
       400, "invalid joomla_path"},
      {"another customer's site", t.token, other.siteID, kOwnDB, false, 404, "not found"},
  };
  for (const auto& tc : cases) {
    // Clears the record, so that the emptiness check speaks for this case alone.
    agent->clearRequests();
    auto a = post(tc.token, tc.siteID, tc.extra, tc.admin);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.name;
    }
    EXPECT_TRUE(agent->requests().empty()) << tc.name;
  }
  EXPECT_EQ(rows("joomla_installations"), 0);
}

TEST_F(JoomlaInstall, AutomaticDatabaseNames) {
  auto t = addToolTenant();
  // The rows belong to other customers and still block the names: with the bare name and "b" gone,
  // the install has to take "c".
  addDatabaseRow(999, base(t), 1);
  addDatabaseRow(998, base(t) + "b", 1);
  auto a = post(adminToken(), t.siteID, R"("auto_create_db":true)");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla").at(0).json().at("db_name")), base(t) + "c");

  auto full = addToolTenant();
  // The letter a stands for the bare name, so the loop fills all 26 names: the bare one and b to
  // z.
  for (char l = 'a'; l <= 'z'; ++l) addDatabaseRow(999, l == 'a' ? base(full) : base(full) + l, 1);
  a = post(adminToken(), full.siteID, R"("auto_create_db":true)");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.error(), "db_exists");
  EXPECT_EQ(a.message(), "Keine freien Datenbank-Namen verfügbar.");
}

TEST_F(JoomlaInstall, FailedInstallLeavesNothingAndARetryWorks) {
  auto t = addToolTenant();
  // The agent fails after the automatic database has been made, so the install has to take back
  // its own row, the database row and the agent's database.
  agent->script("POST", "/api/v1/joomla", fake::Reply::error(500, "unzip failed"));
  auto a = post(adminToken(), t.siteID, R"("auto_create_db":true)");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Joomla-Installation fehlgeschlagen");
  EXPECT_EQ(rows("joomla_installations"), 0);
  EXPECT_EQ(rows("databases"), 0);
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + base(t)).size(), 1u);
  // Without this the retry would meet the scripted failure again.
  agent->clearScripts();
  a = post(adminToken(), t.siteID, R"("auto_create_db":true)");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The record still holds the failed attempt, hence the last entry. Getting the bare name again
  // shows that the cleanup freed it; a leftover row would have pushed the retry to "b".
  EXPECT_EQ(text(agent->requests("POST", "/api/v1/joomla").back().json().at("db_name")), base(t));
  EXPECT_EQ(rows("databases"), 1);
}

TEST_F(JoomlaInstall, DelayedInstallAnswersAtItsEnd) {
  auto t = addToolTenant();
  addDatabaseRow(t.customer.ID, "d1", 1);  // the own database the install names
  agent->script("POST", "/api/v1/joomla", fake::Reply::data(json::object{{"joomla_version", "5.2.1"}}).after(800ms));
  // Taken before the request, so the measured time includes the whole 800 ms the agent holds back
  // its reply.
  const auto started = std::chrono::steady_clock::now();
  auto a = post(adminToken(), t.siteID, kOwnDB);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 800ms);
  // Differs from the 5.0.3 of the default reply, so the version must have come from the delayed
  // one.
  EXPECT_EQ(text(a.data().at("joomla_version")), "5.2.1");
  EXPECT_EQ(db().first<models::JoomlaInstallation>()->Status, "active");
}

TEST_F(JoomlaInstall, HangUpStillEndsActive) {
  auto t = addToolTenant();
  addDatabaseRow(t.customer.ID, "d1", 1);  // the own database the install names
  // Holds the agent's reply until opened, which fixes the moment of the hang-up without relying on
  // sleeps.
  auto installing = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/joomla",
                fake::Reply::data(json::object{{"joomla_version", "5.2.1"}}).heldBy(installing));
  // The caller hangs up while the agent installs.
  http::Headers h{{"Authorization", "Bearer " + adminToken()}, {"Content-Type", "application/json"}};
  auto req = http::testing::makeRequest("POST", "/api/v1/admin/joomla", h, install(t.siteID, kOwnDB), "192.0.2.20");
  // Copied before the request is moved into the thread; afterwards `req` can no longer be used to
  // reach the token.
  CancelToken hangUp = req.cancel;
  std::thread caller([&] { (void)http::testing::serve(*engine, std::move(req)); });
  // An EXPECT on purpose: an ASSERT would return with the thread still joinable, and destroying it
  // would terminate the test program.
  EXPECT_TRUE(eventually([&] { return installing->reached() == 1; })) << "the install never reached the agent";
  // Cancelled while the reply is still held, so the install is certain to be unfinished when the
  // caller leaves. Opening the gate first would let it end before the hang-up.
  hangUp.cancel();
  installing->open();
  caller.join();
  // The caller may return before the install has ended, so the row is read once the background
  // tasks are idle.
  w->installerTasks->waitIdle();
  auto row = db().first<models::JoomlaInstallation>().value();
  EXPECT_EQ(row.Status, "active");
  EXPECT_EQ(row.JoomlaVersion, "5.2.1");
}

TEST_F(JoomlaInstall, RemovalTakesOnlyTheSitesOwnDatabases) {
  auto t = addToolTenant();
  const std::string b = base(t);
  // base + "0" is the first name of the site whose id has one more digit.
  for (const auto& n : {b, b + "b", b + "0"}) addDatabaseRow(t.customer.ID, n, 1);
  auto first = addJoomla(t);
  // On the same site at another path, so the site's databases are still in use after the first
  // removal.
  auto second = addJoomla(t, [](models::JoomlaInstallation& r) { r.JoomlaPath = "/shop"; });
  auto admin = adminToken();

  auto a = as(admin, "DELETE", fmt::format("/api/v1/admin/joomla/{}", first));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(rows("databases"), 3);  // another installation is left

  // The agent failing to delete the files does not stop the removal: the answer stays 200, and the
  // row and databases still go.
  agent->script("DELETE", "/api/v1/joomla", fake::Reply::error(500, "rm failed"));
  a = as(admin, "DELETE", fmt::format("/api/v1/admin/joomla/{}", second));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Joomla entfernt");
  EXPECT_EQ(rows("joomla_installations"), 0);
  // For site 1 the base c1_jm1 plus "0" is c1_jm10, the name of site 10. Matching by prefix alone
  // would drop that site's database.
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", b + "0")), 1);
  EXPECT_EQ(rows("databases"), 1);
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + b).size(), 1u);
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + b + "b").size(), 1u);
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/" + b + "0").empty());
}

TEST_F(JoomlaInstall, RefreshShowsLiveDetails) {
  auto t = addToolTenant();
  auto id = addJoomla(t, [&](models::JoomlaInstallation& r) {
    // Stores a password so that its absence from the answer means it was withheld, not that there
    // was none.
    r.AdminPasswordEnc = crypto::Encrypt(w->encKey, "pw").value();
  });
  auto a = as(t.token, "GET", fmt::format("/api/v1/joomla/{}/refresh", id));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(a.data().as_object().contains("admin_password"));
  EXPECT_EQ(text(a.data().at("live_details").at("joomla_version")), "5.0.3");
  EXPECT_EQ(a.data().at("extension_count"), 2);

  agent->script("POST", "/api/v1/joomla/details", fake::Reply::error(500, "down"));
  a = as(t.token, "GET", fmt::format("/api/v1/joomla/{}/refresh", id));
  // A refresh depends on the live details, so an agent failure is passed on as 502 and not covered
  // by the stored record.
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.message(), "Agent nicht erreichbar");
}

}  // namespace
}  // namespace hd::test::installers
