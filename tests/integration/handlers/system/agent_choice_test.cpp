// Which agent the administrator routes with a "server_id" act on: reads fall back to the
// route's default agent, changes refuse an id they cannot use with their own 503 answer and
// call no agent at all.
#include <gtest/gtest.h>

#include "integration/handlers/system/sysadmin_fixture.hpp"

namespace hd::test::sysadmin {
namespace {

// Runs a table of administrator routes against several "server_id" values and finds the agent
// chosen by looking at which fake agents recorded a request. Each row says whether the route
// changes something, which default it falls back to and what its refusal looks like, and the first
// test derives the expected agent from these flags and the id. The second test leaves only an
// inactive server and compares whole answers, as the routes differ there in status and body.
// Recorded requests are cleared before each combination, so a call is counted for its own
// combination only.
struct ChoiceRoute {
  const char* method;
  const char* path;
  const char* body;
  bool change;
  bool fail2ban;         // falls back to the "panel" role, not the first active server
  const char* refusal;   // exact 503 body of a change route without a usable agent
};

// These are compared with the raw answer byte for byte, so key order counts, and so does whether
// "data" is null or absent.
constexpr const char* kSystemRefusal = R"({"error":"no server configured","message":"Service Unavailable"})";
constexpr const char* kRebootRefusal = R"({"data":null,"error":"no agent configured","message":"Kein Agent verfügbar"})";
constexpr const char* kFirewallRefusal = R"({"data":null,"error":"Kein Agent verbunden","message":""})";
constexpr const char* kFail2banRefusal = R"({"error":"no agent configured","message":"Kein Agent konfiguriert"})";

// The fail2ban flag follows the default agent, not the path: the routes under /system/fail2ban
// have it false and use the first active server.
const ChoiceRoute kChoiceRoutes[] = {
    {"GET", "/api/v1/admin/system/metrics", "", false, false, kSystemRefusal},
    {"GET", "/api/v1/admin/system/services", "", false, false, kSystemRefusal},
    {"GET", "/api/v1/admin/system/fail2ban", "", false, false, kSystemRefusal},
    {"GET", "/api/v1/admin/system/opcache/8.3", "", false, false, kSystemRefusal},
    {"POST", "/api/v1/admin/system/fail2ban/unban", R"({"jail":"sshd","ip":"203.0.113.7"})", true, false,
     kSystemRefusal},
    {"POST", "/api/v1/admin/system/opcache/8.3/reset", "", true, false, kSystemRefusal},
    {"POST", "/api/v1/admin/system/reboot", "", true, false, kRebootRefusal},
    {"GET", "/api/v1/admin/firewall/status", "", false, false, kFirewallRefusal},
    {"GET", "/api/v1/admin/firewall/rules", "", false, false, kFirewallRefusal},
    {"POST", "/api/v1/admin/firewall/rules", R"({"port":8080,"protocol":"tcp"})", true, false, kFirewallRefusal},
    {"DELETE", "/api/v1/admin/firewall/rules", R"({"port":"80","protocol":"tcp","action":"allow","source":"any"})",
     true, false, kFirewallRefusal},
    {"POST", "/api/v1/admin/firewall/toggle", R"({"enabled":true})", true, false, kFirewallRefusal},
    {"GET", "/api/v1/admin/fail2ban/jails", "", false, true, kFail2banRefusal},
    {"PUT", "/api/v1/admin/fail2ban/jails/sshd", R"({"maxretry":7})", true, true, kFail2banRefusal},
    {"DELETE", "/api/v1/admin/fail2ban/jails/sshd/bans/203.0.113.7", "", true, true, kFail2banRefusal},
};

class AgentChoice : public SysadminTest {};

// Fifteen routes with seven queries make 105 requests. Eight routes are changes and four ids are
// named but unusable, so 32 of them must be refused.
TEST_F(AgentChoice, ReadsFallBackAndChangesRefuseAnUnusableServerID) {
  // 1: the first active server (default); 2: the panel role (fail2ban's default); 3: a
  // second web server; 4: inactive.
  auto a = startAgent(), b = startAgent(), c = startAgent(), d = startAgent();
  addServer(*a, 1, true, "web");
  addServer(*b, 2, true, "panel");
  addServer(*c, 3, true, "web");
  addServer(*d, 4, false, "web");
  // The position is the server id minus one; the expected values below are positions in this list.
  const std::vector<fake::FakeAgent*> agents{a.get(), b.get(), c.get(), d.get()};

  struct IDCase {
    const char* query;  // appended to the path
    bool usable;        // names an active server (3)
  };
  // An id can be unusable by being no number, zero, inactive or unknown. The last entry has the
  // parameter without a value.
  const IDCase ids[] = {{"", false}, {"?server_id=3", true}, {"?server_id=abc", false}, {"?server_id=0", false},
                        {"?server_id=4", false}, {"?server_id=99", false}, {"?server_id=", false}};

  for (const auto& r : kChoiceRoutes) {
    for (const auto& id : ids) {
      SCOPED_TRACE(std::string(r.method) + " " + r.path + id.query);
      clearAll(agents);
      auto ans = adm(r.method, std::string(r.path) + id.query, std::string(r.body));
      // "?server_id=" alone has 11 characters, so it is not longer than the prefix and counts as
      // no id: even a change then goes to the default agent. "?server_id=0" has 12 and is a named
      // id.
      const bool named = std::string_view(id.query).size() > std::string_view("?server_id=").size();
      if (r.change && named && !id.usable) {
        EXPECT_EQ(ans.status, 503);
        EXPECT_EQ(ans.raw, r.refusal);
        EXPECT_TRUE(agentsCalled(agents).empty());
        continue;
      }
      // Position 2 is server 3, asked for by id; 1 is the panel server; 0 is the first active
      // server.
      const std::size_t want = id.usable ? 2 : (r.fail2ban ? 1 : 0);
      EXPECT_EQ(agentsCalled(agents), std::vector<std::size_t>{want});
      // Only the refusal status is excluded, because this test is about the agent chosen and not
      // about the outcome of the call.
      EXPECT_NE(ans.status, 503) << ans.raw;
    }
  }
}

TEST_F(AgentChoice, WithoutAnyActiveServer) {
  auto d = startAgent();
  // The agent itself is running, so its empty request list at the end shows that the inactive flag
  // kept it out, not a failed connection.
  addServer(*d, 1, false);
  struct Row {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;
  };
  // Without an agent the firewall reads still answer 200 with an inactive status or an empty list,
  // while the firewall change is refused.
  const Row rows[] = {
      {"GET", "/api/v1/admin/system/metrics", "", 503, kSystemRefusal},
      // The agent check comes before the body.
      {"POST", "/api/v1/admin/system/fail2ban/unban", "{", 503, kSystemRefusal},
      {"POST", "/api/v1/admin/system/reboot", "", 503, kRebootRefusal},
      {"GET", "/api/v1/admin/system/update-status", "", 502,
       R"({"data":null,"error":"agent not available","message":""})"},
      {"GET", "/api/v1/admin/firewall/status", "", 200,
       R"({"data":{"active":false,"backend":"nftables"},"error":null,"message":""})"},
      {"GET", "/api/v1/admin/firewall/rules", "", 200, R"({"data":[],"error":null,"message":""})"},
      {"POST", "/api/v1/admin/firewall/toggle", R"({"enabled":true})", 503, kFirewallRefusal},
      {"GET", "/api/v1/admin/fail2ban/jails", "", 503, kFail2banRefusal},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto ans = adm(r.method, r.path, std::string(r.body));
    EXPECT_EQ(ans.status, r.status);
    EXPECT_EQ(ans.raw, r.answer);
  }
  EXPECT_TRUE(d->requests().empty());
}

}  // namespace
}  // namespace hd::test::sysadmin
