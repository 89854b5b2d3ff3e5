// The security audit (every active server's agent asked side by side under one deadline,
// plus the panel's two checks) and the fixes.
#include <gtest/gtest.h>

#include <chrono>

#include <boost/json/serialize.hpp>

#include "handlers/security/security.hpp"
#include "integration/handlers/system/sysadmin_fixture.hpp"
#include "models/panel.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::serialize;

// Sends audit and fix requests through the admin API to a panel with fake agents, then checks the
// JSON answers, the calls the agents saw and the rows left in panel_settings. An audit returns one
// entry for each active server, with either its checks or an error, and the panel's own checks
// beside them. A fix goes to a server's agent or into panel_settings, depending on the check's
// name. Agents have to be started and added as servers before the request, since the audit works
// from the registered servers.
class SecurityAPI : public SysadminTest {
 protected:
  std::string setting(const std::string& key) {
    auto row = db().first<models::PanelSetting>(db::where("key = $1", key));
    return row ? row->Value : "<none>";
  }
};

// The deadline is shortened (15 s in production); the slow agent never answers while the
// audit runs, so the answer can only have come at the deadline.
TEST_F(SecurityAPI, AuditSharesOneDeadline) {
  constexpr auto deadline = std::chrono::seconds(5);  // the quick agents answer well inside it
  w->security->setAuditDeadline(deadline);
  // The slow agent sits between two quick ones, so the third entry shows that a server listed
  // after it still gets its result.
  auto a = startAgent(), slow = startAgent(), c = startAgent();
  addServer(*a, 1);
  addServer(*slow, 2);
  addServer(*c, 3);
  // An inactive server on an agent that does answer: the three entries expected below prove it was
  // left out for its state and not for a failed call.
  addServer(*c, 4, false);
  // The test does not open this gate, so the slow agent's reply stays held while the audit waits.
  auto never = std::make_shared<fake::ReplyGate>();
  slow->script("GET", "/api/v1/security/audit", fake::Reply::data(boost::json::array{}).heldBy(never));

  const auto start = std::chrono::steady_clock::now();
  auto r = adm("GET", "/api/v1/admin/security/audit");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 200) << r.raw;
  // The call did arrive at the slow agent, so its error stems from the wait and not from a failed
  // connection.
  EXPECT_EQ(never->reached(), 1u);
  EXPECT_GE(took, deadline);

  const auto& servers = r.data().at("servers").as_array();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[0].at("server_name"), "server-1");
  EXPECT_EQ(servers[0].at("checks").as_array().size(), 5u);
  // A server that answered has no "error" key at all, while one that did not has "checks" set to
  // null and not to an empty list.
  EXPECT_FALSE(servers[0].as_object().contains("error"));
  EXPECT_EQ(servers[1].at("server_id"), 2);
  EXPECT_TRUE(servers[1].at("checks").is_null());
  EXPECT_TRUE(std::string(servers[1].at("error").as_string()).starts_with("agent audit: ")) << servers[1];
  EXPECT_EQ(servers[2].at("checks").as_array().size(), 5u);

  // Comparing the serialized text fixes the order of the keys and the wording as well as the
  // values. The test writes no panel setting, so these are the results for the defaults.
  EXPECT_EQ(serialize(r.data().at("panel_checks")),
            R"([{"check":"password_policy_min_length","status":"warn",)"
            R"("message":"Password minimum length is 8 — recommend at least 12 characters","fix_action":"password_policy"},)"
            R"({"check":"brute_force_protection","status":"pass",)"
            R"("message":"Login protection active: 5 attempts, 15 min lockout","fix_action":"login_protection"}])");
}

TEST_F(SecurityAPI, AuditWithoutServers) {
  auto r = adm("GET", "/api/v1/admin/security/audit");
  ASSERT_EQ(r.status, 200);
  // Without servers the list is an empty array and not null, and the panel's checks are still
  // made.
  EXPECT_EQ(serialize(r.data().at("servers")), "[]");
  EXPECT_EQ(r.data().at("panel_checks").as_array().size(), 2u);
}

TEST_F(SecurityAPI, Fixes) {
  auto a = startAgent(), off = startAgent();
  addServer(*a, 1);
  addServer(*off, 3, false);
  // Gives the fix an existing row to overwrite, from 50 to 5, while the lockout and password
  // settings are not written by this test beforehand.
  ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value) VALUES ('login_max_attempts', '50')"));

  struct Row {
    const char* body;
    int status;
    const char* error;  // exact, or "*" for a text of its own
    const char* message;
  };
  // The check's name and server_id are judged together: a panel check sent with server 3 is
  // unknown, and so is a server check without a server. A server_id of 0 counts as none, so the
  // password fix still runs.
  const Row rows[] = {
      {"{}", 400, "*", "Ungültige Anfrage"},
      {R"({"check":"brute_force_protection","server_id":3})", 400, "unknown_check", "Unbekannter Security-Check"},
      {R"({"check":"ssh_port"})", 400, "unknown_check", "Unbekannter Security-Check"},
      {R"({"check":"firewall_active","server_id":3})", 502, "server 3 (server-3) is inactive", "Agent nicht erreichbar"},
      {R"({"check":"ssh_port","server_id":1})", 502, "*", "Fix fehlgeschlagen"},
      {R"({"check":"ssh_root_login","server_id":1})", 200, "<null>", "Fixed: ssh_root_login"},
      {R"({"check":"brute_force_protection"})", 200, "<null>", "Brute-Force-Schutz aktiviert"},
      {R"({"check":"password_policy_min_length","server_id":0})", 200, "<null>", "Passwort-Mindestlänge auf 12 gesetzt"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    auto ans = adm("POST", "/api/v1/admin/security/fix", std::string(r.body));
    EXPECT_EQ(ans.status, r.status) << ans.raw;
    // The string_view makes this compare the characters; two plain const char pointers would be
    // compared by address.
    if (std::string_view(r.error) != "*") {
      EXPECT_EQ(ans.error(), r.error);
    }
    EXPECT_EQ(ans.message(), r.message);
    EXPECT_TRUE(ans.data().is_null());
  }
  // The inactive server is refused before its agent is contacted, so the agent has seen no
  // request.
  EXPECT_TRUE(off->requests().empty());
  EXPECT_EQ(setting("login_max_attempts"), "5");
  EXPECT_EQ(setting("login_lockout_minutes"), "15");
  EXPECT_EQ(setting("password_min_length"), "12");

  auto audit = adm("GET", "/api/v1/admin/security/audit");
  // The audit reads the value the fix has just stored: with 12 in place, the message is no longer
  // the recommendation to use at least 12.
  EXPECT_EQ(audit.data().at("panel_checks").as_array().at(0).at("message"), "Password minimum length is 12 characters");

  // A failed write is no success.
  ASSERT_TRUE(db().exec("ALTER TABLE panel_settings RENAME TO panel_settings_away"));
  // With the table renamed away the write must fail, and the answer has to say so instead of
  // reporting the protection as active.
  auto failed = adm("POST", "/api/v1/admin/security/fix", std::string(R"({"check":"brute_force_protection"})"));
  ASSERT_TRUE(db().exec("ALTER TABLE panel_settings_away RENAME TO panel_settings"));
  // The whole body is compared, so the caller gets the general text and none of the database's own
  // error.
  EXPECT_EQ(failed.raw, R"({"data":null,"error":"internal server error","message":"An unexpected error occurred"})");
}

}  // namespace
}  // namespace hd::test::sysadmin
