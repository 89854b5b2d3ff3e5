// First-run setup through the route table: status, completion and its guard, the detached
// panel/mail and address tasks against the fake agent, and the recovery proxy.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/bcrypt.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"

namespace hd::test::access {
namespace {

namespace json = boost::json;
using fake::Reply;

// Satisfies the policy spelled out in Refusals: 8 characters or more, an uppercase letter and a
// number. The raw bodies there repeat the same text, so the two change together.
constexpr const char* kPassword = "Sicher-Genug-42";

// Replaces the two hooks through which setup reaches beyond its request: detached work is queued
// in tasks instead of being started, and the address source reports an empty list. A test can
// therefore look at the state right after the answer, then call runTasks() and look at what the
// detached part did.
class AccessSetup : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would use w although its preparation was cut short.
    if (IsSkipped()) return;
    w->setup->setSpawn([this](std::function<void()> task) { tasks.push_back(std::move(task)); });
    // Keeps the addresses of the machine running the tests out of the database.
    // PublicHostAddressesJoinThePool hands its own source to handlers::autoDetectIPs instead.
    w->setup->setAddressSource([] { return Result<std::vector<http::IPAddr>>(std::vector<http::IPAddr>{}); });
  }
  void runTasks() {
    // The queue is moved out first, so a task that spawns another one appends to the member and
    // not to the vector being iterated, which could invalidate the loop's iterators. Such a new
    // task waits for the next runTasks().
    auto run = std::move(tasks);
    // A moved-from vector is valid but not guaranteed to be empty.
    tasks.clear();
    for (auto& t : run) t();
  }
  // A fake agent registered as the panel host's server (its address is on 127.0.0.1).
  models::Server startAgent() {
    agent = fake::FakeAgent::start({.token = "agent-token"}).value();
    models::Server row;
    // Both modes start at a value other than "letsencrypt", so a switch after a certificate was
    // obtained is visible in the row.
    row.PanelSSLMode = "custom";
    row.MailSSLMode = "custom";
    auto s = fake::registerServer(db(), *agent, w->encKey, row);
    // EXPECT rather than ASSERT, because the ASSERT macros need a function returning void.
    EXPECT_TRUE(s) << s.error().msg;
    return *s;
  }
  Answer complete(const json::object& body) { return call("POST", "/api/v1/setup/complete", json::serialize(body)); }
  // Email and password are the two required members; tests add the optional ones to this object.
  json::object body(std::string email) { return {{"email", std::move(email)}, {"password", kPassword}}; }
  // Gives nullopt whenever the lookup yields no row, so a test can tell a setting never written
  // from one stored as an empty string.
  std::optional<std::string> setting(std::string_view key) {
    auto s = db().first<models::PanelSetting>(db::where("key = $1", key));
    return s ? std::optional<std::string>(s->Value) : std::nullopt;
  }
  // Joins method, path and body into one string per request, so that a single vector comparison
  // checks order, number and content of the calls.
  std::vector<std::string> agentCalls() {
    std::vector<std::string> out;
    for (const auto& r : agent->requests()) out.push_back(r.method + " " + r.path + " " + r.body);
    return out;
  }

  std::vector<std::function<void()>> tasks;
  // Null until startAgent() ran; agentCalls() dereferences it unchecked.
  std::unique_ptr<fake::FakeAgent> agent;
};

bool needsSetup(const Answer& a) { return a.data().at("needs_setup").as_bool(); }

TEST_F(AccessSetup, CompletionCreatesTheAdministratorAndClosesSetup) {
  // Without a registered agent, the final check that no request arrived would hold trivially.
  startAgent();
  auto status = call("GET", "/api/v1/setup/status");
  ASSERT_EQ(status.status, 200);
  EXPECT_TRUE(needsSetup(status));
  EXPECT_EQ(status.data().at("db_connected"), true);
  EXPECT_EQ(status.message(), "OK");

  auto b = body("Root@Example.com");
  b["panel_name"] = "Hostdeck";
  b["admin_email"] = "ops@example.com";
  b["ssl_default_email"] = "certs@example.com";
  b["default_locale"] = "en";
  auto a = complete(b);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Panel erfolgreich eingerichtet");
  EXPECT_EQ(a.data().at("email"), "Root@Example.com");
  // No panel_url was sent: the answer carries an empty string, while no settings row is written
  // for it.
  EXPECT_EQ(a.data().at("panel_url"), "");
  auto admin = db().find<models::User>(a.data().at("admin_id").to_number<std::uint64_t>());
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->Role, "admin");
  EXPECT_TRUE(admin->Active);
  // The prefix names the bcrypt variant and cost 10; the hash is salted, so the next line compares
  // through bcrypt and not by text.
  EXPECT_TRUE(admin->Password.starts_with("$2b$10$"));
  EXPECT_TRUE(bcrypt::Compare(admin->Password, kPassword));
  EXPECT_EQ(setting("panel_name"), "Hostdeck");
  EXPECT_EQ(setting("admin_email"), "ops@example.com");
  EXPECT_EQ(setting("ssl_default_email"), "certs@example.com");
  EXPECT_EQ(setting("default_locale"), "en");
  EXPECT_FALSE(setting("panel_url"));
  EXPECT_FALSE(setting("mail_hostname"));

  EXPECT_FALSE(needsSetup(call("GET", "/api/v1/setup/status")));
  // A fresh address, so the refusal comes from the setup guard and not from the 409 for an address
  // in use.
  auto again = complete(body("second@example.com"));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error(), "already configured");
  EXPECT_EQ(again.message(), "Das Panel ist bereits eingerichtet");
  // The recovery routes share the guard of completion: once an administrator exists, they answer
  // 403 without asking the agent.
  for (auto [method, path] : {std::pair{"POST", "/api/v1/setup/recovery/list-snapshots"},
                              {"POST", "/api/v1/setup/recovery/preview"},
                              {"POST", "/api/v1/setup/recovery/start-panel"},
                              {"GET", "/api/v1/setup/recovery/state"}}) {
    // The method is a const char*; wrapping one side in std::string compares the text and not the
    // pointers.
    auto r = call(method, path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.error(), "already configured");
  }
  // Covers the refused recovery calls and the completion itself, whose detached tasks are still
  // queued because runTasks() is not called here.
  EXPECT_TRUE(agent->requests().empty());

  // The new administrator can log in and use the panel.
  EXPECT_EQ(callAs(tokenFor(*admin), "GET", "/api/v1/admin/audit-logs").status, 200);
}

TEST_F(AccessSetup, SettingsFallBackToTheAdministratorsAddress) {
  models::PanelSetting kept;
  kept.Key = "panel_name";
  kept.Value = "Alt";
  ASSERT_TRUE(db().insert(kept));
  // An old value different from the fallback: if "de" were applied only where no row exists, "fr"
  // would remain.
  models::PanelSetting old;
  old.Key = "default_locale";
  old.Value = "fr";
  ASSERT_TRUE(db().insert(old));

  auto a = complete(body("first@example.com"));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(setting("admin_email"), "first@example.com");
  EXPECT_EQ(setting("ssl_default_email"), "first@example.com");
  EXPECT_EQ(setting("default_locale"), "de");  // an empty value falls back, and the fallback is written
  EXPECT_EQ(setting("panel_name"), "Alt");     // empty: the row stays as it was
}

TEST_F(AccessSetup, Refusals) {
  // A customer does not close setup, but occupies the address that the 409 case needs.
  auto customer = addUser("customer", "taken@example.com");
  // An error of "*" leaves the error text unchecked, and a message of "=" expects the error text
  // again. The password "kurz" breaks three rules and all three are reported at once. The last
  // password is "Aa1" plus 70 letters, 73 bytes: it meets the policy but exceeds bcrypt's 72
  // bytes, so it ends as an internal error.
  struct Case {
    std::string body;
    int status;
    std::string error, message;
  } cases[] = {
      {"", 400, "*", "Ungültige Anfrage"},
      {"[]", 400, "*", "Ungültige Anfrage"},
      {R"({"password": "Sicher-Genug-42"})", 400, "*", "Ungültige Anfrage"},
      {R"({"email": "a@example.com"})", 400, "*", "Ungültige Anfrage"},
      {R"({"email": "a@example", "password": "Sicher-Genug-42"})", 400, "invalid email", "Ungültige E-Mail-Adresse"},
      {R"({"email": "a b@example.com", "password": "Sicher-Genug-42"})", 400, "invalid email",
       "Ungültige E-Mail-Adresse"},
      {R"({"email": "a@example.com", "password": "kurz"})", 400,
       "password policy: minimum 8 characters required; at least one uppercase letter required; at least one number "
       "required",
       "="},
      {R"({"email": "taken@example.com", "password": "Sicher-Genug-42"})", 409, "email already in use",
       "Diese E-Mail-Adresse ist bereits vergeben"},
      {fmt::format(R"({{"email": "long@example.com", "password": "Aa1{}"}})", std::string(70, 'x')), 500,
       "internal server error", "An unexpected error occurred"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto a = call("POST", "/api/v1/setup/complete", tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (tc.error != "*") {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_EQ(a.message(), tc.message == "=" ? tc.error : tc.message);
    EXPECT_TRUE(a.data().is_null());
  }
  // The one user is the customer from above, so even the case that fails with a 500 left no
  // account behind.
  auto users = db().count<models::User>();
  ASSERT_TRUE(users);
  EXPECT_EQ(*users, 1);
  EXPECT_FALSE(setting("admin_email"));
  EXPECT_TRUE(needsSetup(call("GET", "/api/v1/setup/status")));
  (void)customer;
}

// The guard goes by the role and ignores the active flag; otherwise deactivating the sole
// administrator would reopen first-run setup.
TEST_F(AccessSetup, AnInactiveAdministratorKeepsSetupClosed) {
  addUser("admin", {}, false);
  EXPECT_FALSE(needsSetup(call("GET", "/api/v1/setup/status")));
  EXPECT_EQ(complete(body("new@example.com")).status, 403);
}

TEST_F(AccessSetup, ConcurrentCompletionsCreateOneAdministrator) {
  constexpr int kN = 4;
  // Releases the threads together so that the requests overlap. Started one by one, the first
  // could finish before the next begins, and a gap between check and insert would go unnoticed.
  std::barrier start(kN);
  // Sized up front: each thread writes its own element, so no lock is needed, and the joins make
  // the values visible here.
  std::vector<int> statuses(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread uses its own address, so the uniqueness of emails cannot be what stops the
      // losers.
      statuses[i] = complete(body(fmt::format("race{}@example.com", i))).status;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  // The three losers must see the guard's 403; a 409 or 500 would fail here.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), kN - 1);
  auto admins = db().count<models::User>(db::where("role = $1", "admin"));
  ASSERT_TRUE(admins);
  EXPECT_EQ(*admins, 1);
}

TEST_F(AccessSetup, PanelAndMailHostsAreConfiguredAfterTheAnswer) {
  auto server = startAgent();
  const std::string ok = R"({"data": null})";
  // The scripts are the replies that differ from success, and calls is the exact sequence the
  // agent must see. In the first case the URL is reduced to its host, without port 8443 and path,
  // and panel-nginx is called twice, before and after the certificate is obtained.
  struct Case {
    const char* name;
    std::string panelURL, mailHost, certEmail;
    std::vector<std::pair<std::string, Reply>> scripts;
    std::vector<std::string> calls;
    std::string panelSSL, mailSSL;
  } cases[] = {
      {"both succeed, certificates for admin@host",
       "https://panel.example.com:8443/login",
       "mail.example.com",
       "",
       {},
       {R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example.com"})",
        R"(POST /api/v1/ssl/obtain {"domain":"panel.example.com","email":"admin@panel.example.com"})",
        R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example.com"})",
        R"(POST /api/v1/ssl/obtain {"domain":"mail.example.com","email":"admin@mail.example.com"})",
        R"(POST /api/v1/system/mail-hostname {"hostname":"mail.example.com"})"},
       "letsencrypt",
       "letsencrypt"},
      {"panel host fails: no certificate; mail goes on",
       "http://panel.example.com/",
       "mail.example.com",
       "certs@example.com",
       {{"/api/v1/system/panel-nginx", Reply::error(500, "nginx -t failed")}},
       {R"(POST /api/v1/system/panel-nginx {"hostname":"panel.example.com"})",
        R"(POST /api/v1/ssl/obtain {"domain":"mail.example.com","email":"certs@example.com"})",
        R"(POST /api/v1/system/mail-hostname {"hostname":"mail.example.com"})"},
       "custom",
       "letsencrypt"},
      {"mail certificate fails: the host name is still configured",
       "",
       "mx.example.com",
       "",
       {{"/api/v1/ssl/obtain", Reply::error(500, "acme failed")}},
       {R"(POST /api/v1/ssl/obtain {"domain":"mx.example.com","email":"admin@mx.example.com"})",
        R"(POST /api/v1/system/mail-hostname {"hostname":"mx.example.com"})"},
       "custom",
       "custom"},
      {"panel on localhost: no agent call", "http://localhost:3000", "", "", {}, {}, "custom", "custom"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes the previous case's administrator, without which the next completion would get 403.
    ASSERT_TRUE(db().exec("TRUNCATE users, panel_settings RESTART IDENTITY CASCADE"));
    // The server row is shared by the cases, so a "letsencrypt" left by an earlier one would hide
    // a missing or wrong update.
    ASSERT_TRUE(db().updateFields<models::Server>(
        server.ID, {{"panel_ssl_mode", "custom"}, {"mail_ssl_mode", "custom"}, {"mail_hostname", ""}}));
    agent->clearRequests();
    agent->clearScripts();
    for (auto& [path, reply] : tc.scripts) agent->script("POST", path, reply);
    // Queued behind the case's own replies, so a scripted failure is served first. The longest
    // case needs two replies each for panel-nginx and ssl/obtain; unused ones are dropped by
    // clearScripts() in the next round.
    for (auto path : {"/api/v1/system/panel-nginx", "/api/v1/system/panel-nginx", "/api/v1/ssl/obtain",
                      "/api/v1/ssl/obtain", "/api/v1/system/mail-hostname"})
      agent->script("POST", path, Reply::raw(200, ok));

    auto b = body("admin@example.com");
    b["panel_url"] = tc.panelURL;
    b["mail_hostname"] = tc.mailHost;
    b["ssl_default_email"] = tc.certEmail;
    auto a = complete(b);
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.data().at("panel_url").as_string(), tc.panelURL);
    EXPECT_TRUE(agent->requests().empty());  // nothing before the answer
    // Checked before runTasks(): the setting and the server's mail host name are stored by the
    // request itself, not by the detached task.
    if (!tc.mailHost.empty()) {
      EXPECT_EQ(setting("mail_hostname"), tc.mailHost);
      EXPECT_EQ(db().find<models::Server>(server.ID)->MailHostname, tc.mailHost);
    }

    runTasks();
    EXPECT_EQ(agentCalls(), tc.calls);
    auto row = db().find<models::Server>(server.ID);
    ASSERT_TRUE(row);
    // A mode changes only where the certificate was obtained: it stays "custom" when the panel
    // host or the mail certificate fails.
    EXPECT_EQ(row->PanelSSLMode, tc.panelSSL);
    EXPECT_EQ(row->MailSSLMode, tc.mailSSL);
    // The stored certificate address falls back to the administrator's, the requests did not.
    EXPECT_EQ(setting("ssl_default_email"), tc.certEmail.empty() ? "admin@example.com" : tc.certEmail);
  }
}

TEST_F(AccessSetup, PublicHostAddressesJoinThePool) {
  auto ip = [](const char* s) { return *http::ParseIP(s); };
  // Of these eleven, the first three count as public. The others are private, loopback, link-local
  // or unique local addresses and must not reach the pool.
  std::vector<http::IPAddr> host = {ip("203.0.113.5"), ip("198.51.100.7"), ip("2001:db8:0:0:0:0:0:1"),
                                    ip("10.0.0.4"),    ip("127.0.0.1"),    ip("::1"),
                                    ip("fe80::1"),     ip("169.254.3.3"),  ip("fd00::5"),
                                    ip("172.20.1.1"),  ip("192.168.1.9")};
  auto source = [&] { return Result<std::vector<http::IPAddr>>(host); };

  handlers::autoDetectIPs(db(), source);  // no server yet: nothing
  EXPECT_EQ(*db().count<models::IPAddress>(), 0);

  models::Server second, first;
  first.Name = "first";
  first.Active = false;  // the lowest id counts, active or not
  // Inserted before the other server to get the lower id, whatever the order of declaration.
  ASSERT_TRUE(db().insert(first));
  second.Name = "second";
  ASSERT_TRUE(db().insert(second));
  models::IPAddress known;
  // The known address belongs to the other server: it must be neither added again nor moved to the
  // first one.
  known.ServerID = second.ID;
  known.Address = "198.51.100.7";
  ASSERT_TRUE(db().insert(known));

  handlers::autoDetectIPs(db(), source);
  handlers::autoDetectIPs(db(), source);  // a second run adds nothing
  auto rows = db().list<models::IPAddress>(db::all().orderBy("id"));
  ASSERT_TRUE(rows);
  // One known row plus two new ones; the third public address was already there.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].Address, "203.0.113.5");
  // Stored in the short form, although the source was given the address with its zeros written
  // out.
  EXPECT_EQ((*rows)[2].Address, "2001:db8::1");
  // Starts at 1 because row 0 is the known address, which still belongs to the second server.
  for (std::size_t i = 1; i < rows->size(); ++i) {
    EXPECT_EQ((*rows)[i].ServerID, first.ID);
    EXPECT_EQ((*rows)[i].Type, "shared");
    EXPECT_TRUE((*rows)[i].Active);
  }

  // A failing listing ends the task quietly.
  handlers::autoDetectIPs(db(), [] { return Result<std::vector<http::IPAddr>>(std::unexpected(Error("no ifaddrs"))); });
  EXPECT_EQ(*db().count<models::IPAddress>(), 3);
}

TEST_F(AccessSetup, RecoveryProxy) {
  // Must come before startAgent(): with no server registered there is no agent to forward to.
  auto none = call("POST", "/api/v1/setup/recovery/list-snapshots", "{}");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.error(), "no agent");
  EXPECT_EQ(none.message(), "Agent nicht verfügbar");

  startAgent();
  const std::string answer = R"({"data":{"snapshots":[{"id":"abc"}]},"extra":true})";
  agent->script("POST", "/api/v1/recovery/list-snapshots", Reply::raw(200, answer));
  auto ok = call("POST", "/api/v1/setup/recovery/list-snapshots", R"({"target": "s3", "s3_bucket": "b"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body, json::parse(answer));  // the agent's whole answer, no envelope
  auto sent = agent->requests("POST", "/api/v1/recovery/list-snapshots");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as parsed JSON, so spacing in the forwarded body does not matter.
  EXPECT_EQ(sent[0].json(), json::parse(R"({"target": "s3", "s3_bucket": "b"})"));

  agent->script("GET", "/api/v1/recovery/state", Reply::raw(200, R"({"data":{"phase":"idle"}})"));
  auto state = call("GET", "/api/v1/setup/recovery/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.body, json::parse(R"({"data":{"phase":"idle"}})"));
  EXPECT_EQ(agent->requests("GET", "/api/v1/recovery/state").at(0).body, "");

  // A body that is valid JSON but not an object is refused here with 400 and never forwarded.
  auto bad = call("POST", "/api/v1/setup/recovery/preview", "[1, 2]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.message(), "Ungültige Anfrage");
  EXPECT_TRUE(agent->requests("POST", "/api/v1/recovery/preview").empty());

  // The agent's path differs from the panel's: start-panel is forwarded to restore-panel. The
  // agent's 500 becomes a 502 that carries its error text.
  agent->script("POST", "/api/v1/recovery/restore-panel", Reply::error(500, "restic: repository not found"));
  auto failed = call("POST", "/api/v1/setup/recovery/start-panel", R"({"snapshot_id": "abc"})");
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.error().starts_with("agent: ")) << failed.error();
  EXPECT_NE(failed.error().find("restic: repository not found"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.message(), "Recovery-Anfrage fehlgeschlagen");
  EXPECT_TRUE(failed.data().is_null());

  // A 200 from the agent is not enough: an answer that is not a JSON object also ends as 502.
  agent->script("POST", "/api/v1/recovery/preview", Reply::raw(200, "[1]"));
  EXPECT_EQ(call("POST", "/api/v1/setup/recovery/preview", "{}").status, 502);
}

}  // namespace
}  // namespace hd::test::access
