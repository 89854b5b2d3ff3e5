// The firewall and fail2ban relays: the protected flag of listed rules, the bodies that
// reach the agent, and the answers of refused or failed calls.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "integration/handlers/system/sysadmin_fixture.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::parse;
using boost::json::serialize;

// Each test drives the panel's admin routes against a fake agent registered as server 1. A test
// scripts the agent's replies or leaves it to its own, then compares the panel's answer with the
// requests the agent recorded.
class FirewallAPI : public SysadminTest {
 protected:
  void SetUp() override {
    SysadminTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so without this check the agent
    // would still be started for a skipped test.
    if (IsSkipped()) return;
    agent = startAgent();
    addServer(*agent, 1);
  }
  std::unique_ptr<fake::FakeAgent> agent;
};

// The protected flag depends on the exact comment: "SSH" gives true, "ssh" false. Fractions are
// cut (4.9 becomes 4, 2222.5 becomes 2222), missing fields turn into "" or 0, and the number given
// as protocol becomes "". The entry with handle 5, which has no port, and the plain string are
// dropped, while the port 443 entry stays although its comment also begins with "Loopback".
TEST_F(FirewallAPI, RulesCarryTheProtectedFlagAndSkipBaseRules) {
  agent->script("GET", "/api/v1/firewall/rules", fake::Reply::data(parse(R"([
      {"handle":3,"chain":"input","protocol":"tcp","port":22,"source":"any","action":"accept","comment":"SSH"},
      {"handle":4.9,"chain":"input","protocol":"tcp","port":2222.5,"action":"accept","comment":"ssh"},
      {"handle":5,"chain":"input","comment":"Loopback"},
      "not a rule",
      {"port":443,"comment":"Loopback - Lokale Kommunikation zwischen Diensten","protocol":7}])")));
  auto r = adm("GET", "/api/v1/admin/firewall/rules");
  ASSERT_EQ(r.status, 200);
  // Comparing the serialized text makes key order and number form count too: a handle sent on as a
  // double would print differently from 4.
  EXPECT_EQ(serialize(r.data()), serialize(parse(R"([
      {"handle":3,"chain":"input","protocol":"tcp","port":22,"source":"any","action":"accept","comment":"SSH","protected":true},
      {"handle":4,"chain":"input","protocol":"tcp","port":2222,"source":"","action":"accept","comment":"ssh","protected":false},
      {"handle":0,"chain":"","protocol":"","port":443,"source":"","action":"","comment":"Loopback - Lokale Kommunikation zwischen Diensten","protected":true}])")));

  // A list in which no rule qualifies gives null; an agent failure the empty list.
  agent->script("GET", "/api/v1/firewall/rules", fake::Reply::data(parse(R"([{"chain":"input"}])")));
  // The raw body is compared because the answer must tell null from an empty list.
  EXPECT_EQ(adm("GET", "/api/v1/admin/firewall/rules").raw, R"({"data":null,"error":null,"message":""})");
  agent->script("GET", "/api/v1/firewall/rules", fake::Reply::error(500, "nft failed"));
  EXPECT_EQ(adm("GET", "/api/v1/admin/firewall/rules").raw, R"({"data":[],"error":null,"message":""})");
}

TEST_F(FirewallAPI, ToggleNeedsEnabled) {
  struct Row {
    const char* body;
    int status;
    const char* answer;  // exact, or "" to check only the status
    const char* sent;    // the agent's body, or "" for no call
  };
  const Row rows[] = {
      // An empty object must not switch the firewall off.
      {"{}", 400, R"({"data":null,"error":"enabled is required","message":""})", ""},
      {R"({"enabled":null})", 400, R"({"data":null,"error":"enabled is required","message":""})", ""},
      {"", 400, R"({"data":null,"error":"request body is empty","message":""})", ""},
      {R"({"enabled":"yes"})", 400, "", ""},
      {R"({"enabled":false})", 200, R"({"data":null,"error":null,"message":"Firewall deaktiviert"})",
       R"({"enabled":false})"},
      {R"({"enabled":true})", 200, R"({"data":null,"error":null,"message":"Firewall aktiviert"})",
       R"({"enabled":true})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    // Requests of the previous row would otherwise be counted in this row's calls.
    agent->clearRequests();
    auto ans = adm("POST", "/api/v1/admin/firewall/toggle", std::string(r.body));
    EXPECT_EQ(ans.status, r.status) << ans.raw;
    // Tests the first character, so an empty string skips the comparison; the "yes" row uses this
    // and checks its status alone.
    if (*r.answer) {
      EXPECT_EQ(ans.raw, r.answer);
    }
    auto calls = agent->requests("POST", "/api/v1/firewall/toggle");
    if (*r.sent) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(serialize(calls[0].json()), r.sent);
    } else {
      EXPECT_TRUE(calls.empty());
    }
  }
  // The agent's own text, "nft failed", is not part of the answer here; the caller gets a fixed
  // error.
  agent->script("POST", "/api/v1/firewall/toggle", fake::Reply::error(500, "nft failed"));
  EXPECT_EQ(adm("POST", "/api/v1/admin/firewall/toggle", std::string(R"({"enabled":true})")).raw,
            R"({"data":null,"error":"Firewall konnte nicht umgeschaltet werden","message":""})");
}

// The rule has a key of its own, "extra", with an array, so a relay that rebuilt the body from
// known fields would fail the comparison.
TEST_F(FirewallAPI, RuleChangesForwardTheBodyUnchanged) {
  const std::string rule = R"({"port":8443,"protocol":"tcp","comment":"SSH","extra":[1,2]})";
  auto add = adm("POST", "/api/v1/admin/firewall/rules", rule);
  EXPECT_EQ(add.status, 201);
  EXPECT_EQ(add.raw, R"({"data":null,"error":null,"message":"Firewall-Regel erstellt"})");
  auto sent = agent->requests("POST", "/api/v1/firewall/rules");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), parse(rule));

  // A protected rule is deleted like any other.
  auto del = adm("DELETE", "/api/v1/admin/firewall/rules", rule);
  EXPECT_EQ(del.raw, R"({"data":null,"error":null,"message":"Firewall-Regel gelöscht"})");

  // The agent's 409 reaches the caller as 500: the message is fixed, and the agent's reason is
  // found inside the error text.
  agent->script("DELETE", "/api/v1/firewall/rules", fake::Reply::error(409, "rule is protected"));
  auto refused = adm("DELETE", "/api/v1/admin/firewall/rules", rule);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.message(), "Firewall-Regel konnte nicht gelöscht werden");
  EXPECT_NE(refused.error().find("rule is protected"), std::string::npos) << refused.error();

  // An empty body, an array and a cut-off object are each refused with 400.
  for (const char* bad : {"", "[1]", "{"}) {
    SCOPED_TRACE(bad);
    auto r = adm("POST", "/api/v1/admin/firewall/rules", std::string(bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(r.data().is_null());
    EXPECT_EQ(r.message(), "");
  }
}

// Zero, false and -1 are forwarded as given, and an absent key stays absent: {"maxretry":-1}
// arrives without enabled, bantime or findtime.
TEST_F(FirewallAPI, JailUpdateSendsExactlyTheKeysGiven) {
  struct Row {
    const char* body;
    const char* sent;
  };
  const Row rows[] = {
      {"{}", "{}"},
      {R"({"maxretry":-1})", R"({"maxretry":-1})"},
      {R"({"enabled":false,"bantime":0,"findtime":60})", R"({"enabled":false,"bantime":0,"findtime":60})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    agent->clearRequests();
    auto ans = adm("PUT", "/api/v1/admin/fail2ban/jails/sshd", std::string(r.body));
    EXPECT_EQ(ans.raw, R"({"data":null,"error":null,"message":"OK"})");
    auto calls = agent->requests("PUT", "/api/v1/fail2ban/jails/sshd");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json(), parse(r.sent));
  }
  // Unlike the firewall routes' refusals, these answers have no "data" key, not even a null one,
  // hence the check on the object itself.
  auto bad = adm("PUT", "/api/v1/admin/fail2ban/jails/sshd", std::string(R"({"maxretry":"many"})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_FALSE(bad.obj().contains("data"));
  EXPECT_EQ(bad.message(), "Bad Request");

  // The same empty body was accepted for sshd, so the 502 comes from the jail's name.
  auto missing = adm("PUT", "/api/v1/admin/fail2ban/jails/nojail", std::string("{}"));
  EXPECT_EQ(missing.status, 502);
  EXPECT_FALSE(missing.obj().contains("data"));
  EXPECT_EQ(missing.message(), "Fail2ban-Update fehlgeschlagen");

  // The colons of the IPv6 address travel in the path. The order of the two calls matters: the
  // first lifts the ban, and the identical second one fails with 502.
  auto unban = adm("DELETE", "/api/v1/admin/fail2ban/jails/sshd/bans/2001:db8::7");
  EXPECT_EQ(unban.raw, R"({"data":null,"error":null,"message":"OK"})");
  auto again = adm("DELETE", "/api/v1/admin/fail2ban/jails/sshd/bans/2001:db8::7");
  EXPECT_EQ(again.status, 502);
  EXPECT_FALSE(again.obj().contains("data"));
  EXPECT_EQ(again.message(), "Unban fehlgeschlagen");

  auto jails = adm("GET", "/api/v1/admin/fail2ban/jails");
  ASSERT_EQ(jails.status, 200);
  ASSERT_TRUE(jails.data().is_array());
  EXPECT_EQ(jails.data().as_array().size(), 3u);
}

}  // namespace
}  // namespace hd::test::sysadmin
