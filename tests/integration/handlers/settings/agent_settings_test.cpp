// The settings that reach an agent, through the assembled routes against fake agents: the
// mail service settings and their pushes, the backup defaults with their masks and the
// connection test, the pass-throughs of the panel server, and the PHP installation jobs.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/worker_pool.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/panel.hpp"
#include "support/eventually.hpp"

namespace hd::test::databases {
namespace {

using boost::json::object;
using boost::json::serialize;

// Checks what the panel stores, what it sends on to an agent and what it answers when the agent
// fails or is absent. A test scripts a fake agent's replies, calls a route through adm, then
// compares the reply, the rows in panel_settings and the requests the agent recorded. Those
// recordings add up during a test, so clearRequests comes before a step whose calls are compared
// as a whole. The installation jobs run in the background and are polled, and TearDown waits for
// them. Reads mostly degrade to stored or empty values, while writes that need the agent report
// its failure.
const std::string kBullets = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// Adds an administrator, the sealing key and direct access to panel_settings to the database
// fixture, which brings the first agent as server 1.
class AgentSettings : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    admin = adminToken();
    key = crypto::DeriveKey(kSecret);
  }
  void TearDown() override {
    // Background jobs may still be using the database and the agents, so they have to finish
    // before the base teardown takes those away.
    backgroundPool().waitIdle();
    // Drops the manual clock that the PHP job test installs, so later tests run on the normal
    // clock again.
    setClock(nullptr);
    DatabaseTest::TearDown();
  }
  // Sends the body as it is, which allows malformed JSON. The overload below serializes an object.
  Answer adm(const std::string& method, const std::string& path, const std::string& body = {}) {
    return as(admin, method, path, body);
  }
  Answer adm(const std::string& method, const std::string& path, const object& body) {
    return as(admin, method, path, serialize(body));
  }
  // Writes the row directly, past the route's key filter and sealing, and replaces a row that
  // exists. ASSERT_TRUE needs a void function, and a failure leaves this helper without ending the
  // calling test.
  void set(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value) VALUES ($1, $2) ON CONFLICT (key) DO UPDATE SET "
                          "value = EXCLUDED.value",
                          {k, v}));
  }
  std::optional<std::string> stored(const std::string& k) {
    auto r = db().first<models::PanelSetting>(db::where("key = $1", k));
    return r ? std::optional(r->Value) : std::nullopt;
  }
  // Keeps the server rows and deactivates them, so the routes find servers but none they may use.
  void noActiveServer() { ASSERT_TRUE(db().exec("UPDATE servers SET active = false")); }
  // Method and path of every call the agent received, in order.
  std::vector<std::string> calls(const fake::FakeAgent& a) {
    std::vector<std::string> out;
    for (const auto& r : a.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  std::string admin;
  // Derived from kSecret like the panel's own key, so tests can seal values the routes can open
  // and open values the routes have sealed.
  crypto::Key key;
};

// ---- mail service settings ----

TEST_F(AgentSettings, MailReadShowsDefaultsRowsAndAgentStatus) {
  set("mail_max_recipients", "250");
  set("mailx_other", "matches the pattern");
  // One key has a row and shows 250, while the others fall back to defaults such as 15. The read
  // is not limited to known keys: mailx_other appears although it lacks the mail_ prefix.
  auto r = adm("GET", "/api/v1/admin/settings/mail");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& d = r.data().as_object();
  EXPECT_EQ(d.at("mail_max_recipients"), "250");
  EXPECT_EQ(d.at("mail_spam_reject_threshold"), "15");
  EXPECT_EQ(d.at("mail_inbound_whitelist_hosts"), "");
  EXPECT_EQ(d.at("mailx_other"), "matches the pattern");
  EXPECT_EQ(d.at("agent_running"), true);
  EXPECT_TRUE(d.at("agent_settings").is_object());

  agent->script("GET", "/api/v1/system/rspamd-status", fake::Reply::error(500, "rspamd down"));
  // Has to exist before the request, since it is the request that writes the log line.
  LogCapture logs;
  r = adm("GET", "/api/v1/admin/settings/mail");
  ASSERT_EQ(r.status, 200);
  // A failed status call leaves the field out instead of showing false, so "unknown" is not
  // mistaken for "stopped".
  EXPECT_FALSE(r.data().as_object().contains("agent_running"));
  EXPECT_TRUE(logs.contains("failed to get rspamd status from agent"));
}

TEST_F(AgentSettings, MailSaveStoresThenAppliesThenPushesAllowList) {
  auto r = adm("PUT", "/api/v1/admin/settings/mail",
               R"({"mail_max_recipients":"40","mail_extra":"x","mail_inbound_whitelist_hosts":"mx.example"})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.message(), "Mail-Einstellungen aktualisiert");
  EXPECT_EQ(stored("mail_max_recipients"), "40");
  EXPECT_EQ(stored("mail_extra"), std::nullopt);
  // Comparing the full list fixes the order, filter first and allow list second, and shows that no
  // other call was made.
  EXPECT_EQ(calls(*agent), (std::vector<std::string>{"POST /api/v1/system/rspamd-apply",
                                                     "POST /api/v1/system/mail-inbound-whitelist"}));
  auto reqs = agent->requests();
  // The filter gets the posted object unchanged, the unknown key included.
  EXPECT_EQ(reqs[0].json(), boost::json::parse(R"({"mail_max_recipients":"40","mail_extra":"x",
                                                   "mail_inbound_whitelist_hosts":"mx.example"})"));
  // "enabled" was neither posted nor stored, so it is sent as an empty string and not left out.
  EXPECT_EQ(reqs[1].json(), (object{{"enabled", ""}, {"hosts", "mx.example"}}));

  // An empty object stores nothing but is still applied; no allow-list push.
  agent->clearRequests();
  r = adm("PUT", "/api/v1/admin/settings/mail", "{}");
  ASSERT_EQ(r.status, 200);
  // The allow list is pushed when one of its keys comes with a value, and an empty object has
  // none.
  EXPECT_EQ(calls(*agent), std::vector<std::string>{"POST /api/v1/system/rspamd-apply"});
  EXPECT_EQ(agent->requests()[0].json(), object{});
}

TEST_F(AgentSettings, MailAllowListCompletedFromStorage) {
  struct Case {
    std::optional<std::string> storedEnabled, storedHosts;
    std::string postedEnabled, postedHosts;
    std::optional<object> pushed;  // nullopt: no push
  };
  // A blank half is filled from storage and a posted half wins. In the third row "true" is posted
  // without hosts and b.example is stored, so true with b.example is pushed. In the fourth both
  // posted values replace the stored ones, and in the last both are blank, so nothing is pushed.
  for (const auto& [se, sh, pe, ph, pushed] : {
           Case{std::nullopt, std::nullopt, "", "a.example", object{{"enabled", ""}, {"hosts", "a.example"}}},
           Case{"true", std::nullopt, "", "a.example", object{{"enabled", "true"}, {"hosts", "a.example"}}},
           Case{std::nullopt, "b.example", "true", "", object{{"enabled", "true"}, {"hosts", "b.example"}}},
           Case{"false", "b.example", "true", "c.example", object{{"enabled", "true"}, {"hosts", "c.example"}}},
           Case{"true", "b.example", "", "", std::nullopt},
       }) {
    SCOPED_TRACE(pe + "/" + ph);
    // Every case sets up its own storage; rows saved by the case before would otherwise fill in
    // the blanks.
    ASSERT_TRUE(db().exec("DELETE FROM panel_settings"));
    if (se) set("mail_inbound_whitelist_enabled", *se);
    if (sh) set("mail_inbound_whitelist_hosts", *sh);
    agent->clearRequests();
    auto r = adm("PUT", "/api/v1/admin/settings/mail",
                 object{{"mail_inbound_whitelist_enabled", pe}, {"mail_inbound_whitelist_hosts", ph}});
    ASSERT_EQ(r.status, 200);
    auto pushes = agent->requests("POST", "/api/v1/system/mail-inbound-whitelist");
    if (!pushed) {
      EXPECT_TRUE(pushes.empty());
      continue;
    }
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].json(), *pushed);
  }
  // Stored hosts survive an empty post.
  EXPECT_EQ(stored("mail_inbound_whitelist_hosts"), "b.example");
}

TEST_F(AgentSettings, MailSaveSurvivesTheAgent) {
  LogCapture logs;
  agent->script("POST", "/api/v1/system/rspamd-apply", fake::Reply::error(500, "reload failed"));
  agent->script("POST", "/api/v1/system/mail-inbound-whitelist", fake::Reply::error(500, "postfix"));
  auto r = adm("PUT", "/api/v1/admin/settings/mail", object{{"mail_inbound_whitelist_enabled", "true"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored("mail_inbound_whitelist_enabled"), "true");
  EXPECT_TRUE(logs.contains("failed to apply rspamd config on agent"));
  // Both failures are logged, so a failed filter update does not stop the allow-list push that
  // follows it.
  EXPECT_TRUE(logs.contains("failed to apply inbound whitelist on agent"));

  // Agent unreachable: nothing listens at its address.
  ASSERT_TRUE(db().exec("UPDATE servers SET agent_url = 'https://127.0.0.1:9' WHERE id = 1"));
  // The address was changed directly in the table, so the resolver has to forget what it holds for
  // server 1 before the new address is used.
  w->resolver->InvalidateServer(1);
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/mail", object{{"mail_dkim_enabled", "false"}}).status, 200);
  EXPECT_EQ(stored("mail_dkim_enabled"), "false");
  // The read also answers without the agent, from rows and defaults.
  EXPECT_EQ(adm("GET", "/api/v1/admin/settings/mail").status, 200);

  // Values have to be strings. A number is refused while decoding, before anything is stored.
  auto bad = adm("PUT", "/api/v1/admin/settings/mail", R"({"mail_max_recipients":15})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(stored("mail_max_recipients"), std::nullopt);
}

// ---- backup defaults ----

TEST_F(AgentSettings, BackupReadMasksSecrets) {
  auto r = adm("GET", "/api/v1/admin/settings/backup");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data().at("backup_default_target"), "local");
  // A secret without a row is left out altogether. Once a row exists the field appears, masked or,
  // if empty, as "".
  EXPECT_FALSE(r.data().as_object().contains("backup_s3_secret_key"));

  ASSERT_EQ(adm("PUT", "/api/v1/admin/settings/backup", object{{"backup_s3_secret_key", "s3cr3t"},
                                                                 {"backup_ftp_password", ""}, {"backup_extra", "x"},
                                                                 {"backup_auto_schedule", "false"}})
                .status,
            200);
  // The reply of the save does not show how the value was stored, so the row is read directly: it
  // must differ from the plain text and open with the key.
  auto sealed = stored("backup_s3_secret_key").value();
  EXPECT_NE(sealed, "s3cr3t");
  EXPECT_EQ(crypto::Decrypt(key, sealed).value(), "s3cr3t");
  EXPECT_EQ(stored("backup_extra"), std::nullopt);
  EXPECT_EQ(stored("backup_auto_schedule"), "false");
  r = adm("GET", "/api/v1/admin/settings/backup");
  EXPECT_EQ(text(r.data().at("backup_s3_secret_key")), kBullets);
  EXPECT_EQ(r.data().at("backup_ftp_password"), "");
  EXPECT_EQ(r.raw.find("s3cr3t"), std::string::npos);
}

// posted × stored → what stays stored, and what the connection test sends.
TEST_F(AgentSettings, BackupSecretMasks) {
  struct Case {
    std::string posted;
    std::optional<std::string> before;  // plain text, stored sealed
    std::string after;                  // plain text after the save ("" none)
    std::optional<std::string> sent;    // what the test sends; nullopt: left out
  };
  // Both masks, bullets and asterisks, stand for the stored secret. An empty value keeps the
  // secret on saving but sends none when testing. With a mask and nothing stored, the mask itself
  // is neither saved nor sent.
  for (const auto& [posted, before, after, sent] : {
           Case{kBullets, "old", "old", "old"},
           Case{"********", "old", "old", "old"},
           Case{"", "old", "old", std::nullopt},
           Case{"new", "old", "new", "new"},
           Case{kBullets, std::nullopt, "", std::nullopt},
           Case{"new", std::nullopt, "new", "new"},
       }) {
    SCOPED_TRACE("posted '" + posted + "', stored " + before.value_or("<none>"));
    ASSERT_TRUE(db().exec("DELETE FROM panel_settings"));
    // Sealed here because the helper writes the row as given, and the route expects to open it.
    if (before) set("backup_ftp_password", crypto::Encrypt(key, *before).value());

    agent->clearRequests();
    // The connection test runs before the save, since the save could replace the stored secret
    // that a posted mask refers to.
    auto t = adm("POST", "/api/v1/admin/settings/backup/test",
                 object{{"target", "ftp"}, {"ftp_host", "ftp.example"}, {"ftp_password", posted}});
    ASSERT_EQ(t.status, 200) << t.raw;
    EXPECT_EQ(t.message(), "Verbindung erfolgreich");
    auto sentBody = agent->requests("POST", "/api/v1/backup/test").at(0).json().as_object();
    if (sent) {
      EXPECT_EQ(text(sentBody.at("ftp_password")), *sent);
    } else {
      EXPECT_FALSE(sentBody.contains("ftp_password"));
    }
    // Fields that were not posted are left out of the agent's body instead of being sent empty.
    EXPECT_FALSE(sentBody.contains("s3_bucket"));

    ASSERT_EQ(adm("PUT", "/api/v1/admin/settings/backup", object{{"backup_ftp_password", posted}}).status, 200);
    auto now = stored("backup_ftp_password");
    // If the value cannot be opened the raw text is compared, so a mask stored unsealed would show
    // up as a mismatch. No row counts as "".
    EXPECT_EQ(now ? crypto::Decrypt(key, *now).value_or(*now) : "", after);
  }
}

TEST_F(AgentSettings, BackupConnectionTestFailures) {
  auto r = adm("POST", "/api/v1/admin/settings/backup/test", object{{"target", "s3"}});
  // The agent refuses the missing bucket with 400. The panel turns that into 502 and quotes the
  // agent's status and text in the error.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.message(), "Verbindungstest fehlgeschlagen");
  EXPECT_NE(r.error().find("returned HTTP 400"), std::string::npos) << r.error();
  EXPECT_NE(r.error().find("s3_bucket is required"), std::string::npos);

  // Refused by the panel itself, hence 400 and not the 502 of a refusal by the agent.
  EXPECT_EQ(adm("POST", "/api/v1/admin/settings/backup/test", R"({"ftp_port":21})").status, 400);

  noActiveServer();
  // The agent is looked up before the body is read, so broken, empty and valid bodies get the same
  // 503.
  for (std::string body : {"not json", "", R"({"target":"local"})"}) {
    r = adm("POST", "/api/v1/admin/settings/backup/test", body);
    EXPECT_EQ(r.status, 503) << body;
    EXPECT_EQ(r.error(), "no agent configured");
    EXPECT_EQ(r.message(), "Kein Agent verfügbar");
  }
}

// ---- panel server through the agent ----

TEST_F(AgentSettings, PassThroughsWithoutAnAgent) {
  noActiveServer();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* error;  // envelope "error", or the bare object's
  };
  // The rows show which check comes first. The web, SSH and update routes look for the agent
  // before parsing, so "{not json" gives 503. The writes of mysql-remote and rbl parse first and
  // give 400. Reading mysql-remote succeeds even without an agent.
  for (const auto& [method, path, body, status, error] : {
           Case{"GET", "/server-info", "", 503, "Kein Agent verbunden"},
           Case{"PUT", "/timezone", R"({"timezone":"Europe/Berlin"})", 503, "Kein Agent verbunden"},
           Case{"PUT", "/hostname", R"({"hostname":"h.example"})", 503, "Kein Agent verbunden"},
           Case{"GET", "/web", "", 503, "Kein Agent verbunden"},
           Case{"PUT", "/web", "{not json", 503, "Kein Agent verbunden"},
           Case{"GET", "/security", "", 503, "Kein Agent verbunden"},
           Case{"PUT", "/security/ssh", "{not json", 503, "Kein Agent verbunden"},
           Case{"PUT", "/security/updates", "[1]", 503, "Kein Agent verbunden"},
           Case{"GET", "/mysql-remote", "", 200, "<null>"},
           Case{"PUT", "/mysql-remote", R"({"enabled":true})", 503, "kein Agent erreichbar"},
           Case{"PUT", "/mysql-remote", "{not json", 400, nullptr},
           Case{"GET", "/rbl", "", 503, "agent not available"},
           Case{"PUT", "/rbl", R"({"rbls":[]})", 503, "agent not available"},
           Case{"PUT", "/rbl", "{not json", 400, "invalid request"},
       }) {
    SCOPED_TRACE(std::string(method) + " " + path);
    auto r = adm(method, std::string("/api/v1/admin/settings") + path, body);
    EXPECT_EQ(r.status, status) << r.raw;
    // A null entry means the wording of the error is left open and the status alone counts.
    if (error) {
      EXPECT_EQ(r.error(), error);
    }
    // Errors of the rbl route are a plain object with an "error" field, outside the usual
    // envelope, so "message" is missing there.
    bool bare = std::string(path) == "/rbl" && status != 200;
    EXPECT_EQ(r.obj().contains("message"), !bare);
  }
  auto r = adm("GET", "/api/v1/admin/settings/mysql-remote");
  EXPECT_EQ(r.data(), (object{{"enabled", false}}));
}

TEST_F(AgentSettings, ServerChosenByID) {
  auto second = startAgent();
  addServer(*second, 2);
  // Server 3 is inactive, which separates "exists but may not be used" from "not found" in the
  // cases below.
  addServer(*startAgent(), 3, false);
  ASSERT_TRUE(db().exec("UPDATE servers SET name = 'off-3' WHERE id = 3"));
  struct Case {
    std::string id;  // query value; "<none>": no parameter
    int status;
    std::string error;
    const fake::FakeAgent* asked;
  };
  // An empty parameter counts as none and picks the first server. Text and negative numbers are
  // malformed and give 400, while 0 is a well-formed number without a server and gives 404.
  for (const auto& [id, status, error, asked] : {
           Case{"<none>", 200, "<null>", agent.get()},
           Case{"", 200, "<null>", agent.get()},
           Case{"2", 200, "<null>", second.get()},
           Case{"abc", 400, "ungültige server_id", nullptr},
           Case{"-1", 400, "ungültige server_id", nullptr},
           Case{"3", 404, "server 3 (off-3) is inactive", nullptr},
           Case{"0", 404, "server 0 not found", nullptr},
       }) {
    SCOPED_TRACE(id);
    // Both agents are cleared so that the counts below belong to this case alone.
    agent->clearRequests();
    second->clearRequests();
    auto r = adm("GET", "/api/v1/admin/settings/server-info" + (id == "<none>" ? "" : "?server_id=" + id));
    EXPECT_EQ(r.status, status) << r.raw;
    // Compares as many characters as the table gives, so the actual error may go on after that.
    EXPECT_EQ(r.error().substr(0, error.size()), error);
    // "asked" points at the agent expected to be called. For a refused id it is null, so both
    // counts have to be 0.
    EXPECT_EQ(agent->requests().size(), asked == agent.get() ? 1u : 0u);
    EXPECT_EQ(second->requests().size(), asked == second.get() ? 1u : 0u);
  }

  // The body's "server_id", as text or as a number.
  for (std::string sid : {R"("2")", "2"}) {
    second->clearRequests();
    auto r = adm("PUT", "/api/v1/admin/settings/timezone", R"({"timezone":"Asia/Tokyo","server_id":)" + sid + "}");
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.message(), "Zeitzone aktualisiert");
    // server_id chooses the agent and is removed before the body is forwarded.
    EXPECT_EQ(second->requests("PUT", "/api/v1/server/settings/timezone").at(0).json(),
              (object{{"timezone", "Asia/Tokyo"}}));
  }
  // The body's id follows the same rules as the query: "x" is malformed, and the inactive server 3
  // is refused with 404.
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/hostname", R"({"hostname":"h.example","server_id":"x"})").status, 400);
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/hostname", R"({"hostname":"h.example","server_id":"3"})").status, 404);
  agent->clearRequests();
  // An empty time zone is refused by the panel, so the agent is not asked.
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/timezone", R"({"timezone":""})").status, 400);
  EXPECT_TRUE(agent->requests().empty());
}

// The agent writes the host name into the system's files: anything but RFC 1123 labels is
// refused before any agent is asked.
TEST_F(AgentSettings, HostNamesAreCheckedBeforeTheAgent) {
  // 63 characters is the longest label allowed, so one more "a" makes a label that is too long.
  // The full names count their dots: 3 × 63 + 3 + 62 = 254 is refused, and with 61 at the end 253
  // is accepted.
  const std::string label63(63, 'a');
  struct Case {
    std::string hostname;
    int status;
    bool bodyRule = false;  // refused by the body's "required" rule, with its own text
  };
  const Case cases[] = {
      {"", 400, true},
      {" h.example", 400},
      {"h.example ", 400},
      {"h example", 400},
      {"h.example;reboot", 400},
      {"h.example\"", 400},
      {"h'x.example", 400},
      {"h\nx.example", 400},
      {"h\x01x.example", 400},
      {"$(id).example", 400},
      {"h_x.example", 400},
      {"h..example", 400},
      {"-h.example", 400},
      {"h.example.", 400},
      {"h.ex\u00e4mple", 400},
      {label63 + "a.example", 400},                                             // a label of 64
      {label63 + "." + label63 + "." + label63 + "." + label63.substr(0, 62), 400},  // 254 in all
      {"web.123", 400},  // a last label of digits is read as an address
      {"1234", 400},
      // Controls: a full name, a single label, the longest label and name.
      {"node1.example.com", 200},
      {"web1", 200},
      {label63 + ".example", 200},
      {label63 + "." + label63 + "." + label63 + "." + label63.substr(0, 61), 200},  // 253
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.hostname);
    agent->clearRequests();
    auto r = adm("PUT", "/api/v1/admin/settings/hostname", object{{"hostname", k.hostname}});
    EXPECT_EQ(r.status, k.status) << r.raw;
    if (k.status == 400) {
      // An empty name is stopped earlier by the required-field rule, so the host name check's text
      // is not expected for it.
      if (!k.bodyRule) {
        EXPECT_EQ(r.error(), "ungültiger Hostname");
      }
      EXPECT_TRUE(agent->requests().empty());
    } else {
      // The accepted name reaches the agent exactly as posted, without trimming or rewriting.
      EXPECT_EQ(agent->requests("PUT", "/api/v1/server/settings/hostname").at(0).json(),
                (object{{"hostname", k.hostname}}));
    }
  }
}

TEST_F(AgentSettings, PassThroughsReachTheAgent) {
  auto r = adm("PUT", "/api/v1/admin/settings/security/ssh", object{{"port", 2222}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "SSH-Konfiguration aktualisiert");
  // Reads the port back through the panel, so the value has gone to the agent and returned.
  EXPECT_EQ(adm("GET", "/api/v1/admin/settings/security").data().at("ssh").at("port"), 2222);
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/security/updates", "{}").status, 200);
  // A missing "enabled" is sent as an explicit false, so posting {} asks the agent to switch
  // updates off.
  EXPECT_EQ(agent->requests("PUT", "/api/v1/security/updates").at(0).json(), (object{{"enabled", false}}));
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/web", "[]").status, 400);

  ASSERT_EQ(adm("PUT", "/api/v1/admin/settings/mysql-remote", object{{"enabled", true}}).status, 200);
  EXPECT_EQ(adm("GET", "/api/v1/admin/settings/mysql-remote").data(), (object{{"enabled", true}}));
  // A failed read still answers 200 with enabled false, and the agent's text goes into "error". A
  // caller has to look at "error" to tell this from a real "off".
  agent->script("GET", "/api/v1/system/mysql-remote", fake::Reply::error(500, "mariadb down"));
  r = adm("GET", "/api/v1/admin/settings/mysql-remote");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data(), (object{{"enabled", false}}));
  EXPECT_NE(r.error().find("mariadb down"), std::string::npos);
  agent->script("PUT", "/api/v1/system/mysql-remote", fake::Reply::error(500, "mariadb down"));
  r = adm("PUT", "/api/v1/admin/settings/mysql-remote", object{{"enabled", true}});
  // Unlike the read, a failed write is reported as 500, so a change that did not happen is not
  // taken for done.
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.error().find("returned HTTP 500"), std::string::npos);

  agent->script("GET", "/api/v1/web/config", fake::Reply::error(500, "nginx"));
  r = adm("GET", "/api/v1/admin/settings/web");
  EXPECT_EQ(r.status, 500);
  // This route replaces the agent's text with a fixed message, where mysql-remote passes it on.
  EXPECT_EQ(r.error(), "Webserver-Konfiguration konnte nicht abgerufen werden");
}

TEST_F(AgentSettings, BlockLists) {
  auto r = adm("PUT", "/api/v1/admin/settings/rbl",
               R"({"rbls":[{"id":"a","name":"A","rbl":"a.example","symbol":"A","enabled":true,"custom":false},
                           {"id":"b","name":"B","rbl":"b.example","symbol":"B","enabled":false,"custom":true}]})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.message(), "RBL configuration updated");
  auto sent = agent->requests("PUT", "/api/v1/mail/rbl").at(0).json().at("rbls").as_array();
  // "custom" is sent when true and left out when false, so a missing field means false to the
  // agent.
  EXPECT_FALSE(sent[0].as_object().contains("custom"));
  EXPECT_EQ(sent[1].at("custom"), true);

  r = adm("GET", "/api/v1/admin/settings/rbl");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data().at("rbls").as_array().size(), 2u);

  // The list itself is required and {} is refused. An empty list is valid: further down it gets as
  // far as the agent's scripted failure.
  EXPECT_EQ(adm("PUT", "/api/v1/admin/settings/rbl", "{}").status, 400);
  agent->script("GET", "/api/v1/mail/rbl", fake::Reply::error(500, "rspamd"));
  r = adm("GET", "/api/v1/admin/settings/rbl");
  EXPECT_EQ(r.status, 500);
  // The whole body is compared, so the envelope fields must be absent and the agent's "rspamd"
  // text must not appear.
  EXPECT_EQ(r.body, (object{{"error", "could not load RBL configuration"}}));
  agent->script("PUT", "/api/v1/mail/rbl", fake::Reply::error(500, "rspamd"));
  r = adm("PUT", "/api/v1/admin/settings/rbl", R"({"rbls":[]})");
  EXPECT_EQ(r.body, (object{{"error", "could not save RBL configuration"}}));
}

// ---- PHP versions ----

// Polls the job until it is no longer running.
template <class Get>
Answer waitForJob(const Get& get, const std::string& id) {
  // Declared outside the lambda so that the last answer polled is the one returned. A status other
  // than 200 also ends the wait, since such an answer has no job status to read.
  Answer r;
  eventually([&] {
    r = get(id);
    return r.status != 200 || r.data().at("status") != "running";
  });
  return r;
}

TEST_F(AgentSettings, PHPInstallOverTwoServers) {
  auto second = startAgent();
  addServer(*second, 2);
  // Job errors name the server, so both get names that can be told apart.
  ASSERT_TRUE(db().exec("UPDATE servers SET name = CASE id WHEN 1 THEN 'web-1' ELSE 'web-2' END"));
  second->script("POST", "/api/v1/php-versions/install", fake::Reply::error(500, "apt failed"));

  auto r = adm("POST", "/api/v1/admin/php-versions/install", object{{"version", "8.4"}});
  // 202 means the job was started, not that it succeeded: the install that fails on web-2 shows up
  // later in the job.
  ASSERT_EQ(r.status, 202) << r.raw;
  EXPECT_EQ(r.message(), "PHP 8.4 Installation gestartet auf 2 Server(n)");
  EXPECT_EQ(r.data().at("total_servers"), 2);
  std::string id(r.data().at("job_id").as_string());
  EXPECT_TRUE(id.starts_with("php-8.4-"));

  auto get = [&](const std::string& j) { return adm("GET", "/api/v1/admin/php-versions/jobs/" + j); };
  auto job = waitForJob(get, id);
  ASSERT_EQ(job.status, 200) << job.raw;
  const auto& d = job.data().as_object();
  EXPECT_EQ(d.at("status"), "error");
  // "completed" counts servers that are finished, failed ones included. One failure out of two
  // gives 2 completed, one entry in "errors" and "error" as the overall status.
  EXPECT_EQ(d.at("completed"), 2);
  EXPECT_EQ(d.at("current_server"), "");
  ASSERT_EQ(d.at("errors").as_array().size(), 1u);
  auto err = std::string(d.at("errors").as_array()[0].as_string());
  EXPECT_TRUE(err.starts_with("web-2: agent: request POST /api/v1/php-versions/install returned HTTP 500")) << err;
  EXPECT_EQ(agent->requests("POST", "/api/v1/php-versions/install").at(0).json(), (object{{"version", "8.4"}}));

  // Removed five minutes after it ended.
  auto clock = std::make_shared<ManualClock>(now());
  // The manual clock starts at the present time, just after the job ended. 299 seconds on, the job
  // is still inside its 300 seconds; two more make 301 and it is gone.
  setClock(clock);
  clock->advance(std::chrono::seconds(299));
  EXPECT_EQ(get(id).status, 200);
  clock->advance(std::chrono::seconds(2));
  auto gone = get(id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.error(), "job not found");
}

TEST_F(AgentSettings, PHPInstallDoneAndRefusals) {
  auto r = adm("POST", "/api/v1/admin/php-versions/install", object{{"version", "8.3"}});
  ASSERT_EQ(r.status, 202);
  auto get = [&](const std::string& j) { return adm("GET", "/api/v1/admin/php-versions/jobs/" + j); };
  auto job = waitForJob(get, std::string(r.data().at("job_id").as_string()));
  EXPECT_EQ(job.data().at("status"), "done");
  EXPECT_EQ(job.data().at("completed"), 1);
  // A job without failures leaves "errors" out instead of giving an empty list.
  EXPECT_FALSE(job.data().as_object().contains("errors"));

  EXPECT_EQ(adm("POST", "/api/v1/admin/php-versions/install", "{}").status, 400);
  // The path jobs/modules also fits the shape of the modules route, with "jobs" as the version.
  // The 404 shows that it is read as a job named "modules".
  EXPECT_EQ(get("modules").status, 404);
  noActiveServer();
  r = adm("POST", "/api/v1/admin/php-versions/install", object{{"version", "8.3"}});
  // Without an active server the request is refused at once and no job is created to poll.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.error(), "kein Agent erreichbar");
}

TEST_F(AgentSettings, PHPListsAndRemoval) {
  auto r = adm("GET", "/api/v1/admin/php-versions/available");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "OK");
  EXPECT_FALSE(r.data().as_array().empty());
  r = adm("GET", "/api/v1/admin/php-versions/8.3/modules");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.data().as_array().empty());

  for (const char* path : {"/api/v1/php-versions/available", "/api/v1/php-versions/8.3/modules"})
    agent->script("GET", path, fake::Reply::error(500, "apt cache"));
  for (const char* path : {"/available", "/8.3/modules"}) {
    r = adm("GET", std::string("/api/v1/admin/php-versions") + path);
    EXPECT_EQ(r.status, 200) << path;
    // A failing agent gives an empty list with status 200, and the reason is found in "error"
    // alone.
    EXPECT_EQ(r.data(), boost::json::array());
    EXPECT_NE(r.error().find("apt cache"), std::string::npos) << path;
  }

  // In use by two sites: refused before any agent call.
  auto t = addTenant(1);
  addSite(t.customer.ID, t.subscriptionID, 1);
  // Sets the version on all sites: the one from addSite and the one that comes with the tenant,
  // which makes the two in the message.
  ASSERT_TRUE(db().exec("UPDATE sites SET php_version = '8.1'"));
  // The list reads above were recorded as well, so they are cleared before checking that the
  // refused removal made no call.
  agent->clearRequests();
  r = adm("DELETE", "/api/v1/admin/php-versions/8.1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.error(), "version_in_use");
  EXPECT_EQ(r.message(), "PHP 8.1 wird noch von 2 Sites genutzt");
  EXPECT_TRUE(agent->requests().empty());

  // The version goes into the agent's path as one escaped segment.
  r = adm("DELETE", "/api/v1/admin/php-versions/8.0%2Fx");
  EXPECT_EQ(r.status, 200) << r.raw;
  // The message shows the decoded "8.0/x", while the agent's path below keeps %2F. Sent unescaped,
  // the slash would split the version into two path segments.
  EXPECT_EQ(r.message(), "PHP 8.0/x deinstalliert");
  EXPECT_EQ(calls(*agent), std::vector<std::string>{"DELETE /api/v1/php-versions/8.0%2Fx"});

  agent->script("DELETE", "/api/v1/php-versions/7.4", fake::Reply::error(500, "in use by cli"));
  EXPECT_EQ(adm("DELETE", "/api/v1/admin/php-versions/7.4").status, 500);
  noActiveServer();
  // The removal needs an agent and gives 503 without one. The list that follows answers 200 with
  // an empty array and, unlike with a failing agent, no error.
  EXPECT_EQ(adm("DELETE", "/api/v1/admin/php-versions/7.4").status, 503);
  r = adm("GET", "/api/v1/admin/php-versions/available");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.error(), "<null>");
  EXPECT_EQ(r.data(), boost::json::array());
}

}  // namespace
}  // namespace hd::test::databases
