// The panel web-server reconfiguration against the fake agent: which host reaches the
// agent, the ACME address chain, no agent, a failed certificate, and the calls made.
#include <gtest/gtest.h>

#include "handlers/server_settings/server_settings.hpp"
#include "integration/services/workers_fixture.hpp"
#include "models/panel.hpp"

namespace hd::test::workers {
namespace {

// Calls the settings handler directly, without HTTP, and reads the outcome from the requests a
// fake agent received and from the log. The handler takes a host from the panel address, has the
// agent configure nginx, and, if a mail address can be found, obtains a certificate and configures
// nginx again. SetUp empties the settings, so a test starts without a fallback address, and
// addServer() provides the agent to call.
class PanelReconfigure : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE panel_settings RESTART IDENTITY"));
    handler = std::make_unique<handlers::ServerSettingsHandler>(db(), resolver, key);
  }
  void set(const std::string& k, const std::string& v) {
    // A plain insert: setting the same key twice in one test would add a second row or fail.
    ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value) VALUES ($1, $2)", {k, v}));
  }
  // "nginx <hostname>" and "obtain <domain> <email>" per agent call, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : agent().requests()) {
      auto b = r.json();
      // Requests to other paths are left out, so the expected lists cover just these two calls.
      if (r.path == "/api/v1/system/panel-nginx")
        out.push_back("nginx " + std::string(b.at("hostname").as_string()));
      else if (r.path == "/api/v1/ssl/obtain")
        out.push_back("obtain " + std::string(b.at("domain").as_string()) + " " + std::string(b.at("email").as_string()));
    }
    return out;
  }
  std::unique_ptr<handlers::ServerSettingsHandler> handler;
};

TEST_F(PanelReconfigure, HostTakenFromTheAddress) {
  addServer(0, "panel");
  struct Case {
    const char* url;
    const char* host;  // nullptr: the agent is not called
    bool warned;       // "invalid host name"
  };
  for (auto [url, host, warned] : {
           Case{"https://panel.example.com:8443/admin", "panel.example.com", false},
           Case{"http://panel.example.com", "panel.example.com", false},
           Case{"panel-1.example.com/x", "panel-1.example.com", false},
           Case{"https://203.0.113.7:8443", "203.0.113.7", false},
           Case{"https://localhost:3000", nullptr, false},
           Case{"https://", nullptr, false},
           Case{"https://my panel.example", nullptr, false},
           Case{"https://[2001:db8::1]:8443/", nullptr, true},
           Case{"https://panel.example;evil", nullptr, true},
           Case{"https://-panel.example", nullptr, true},
           Case{"https://panel.example}\n", nullptr, true},
           Case{"https://300.1.1.1", nullptr, true},
       }) {
    SCOPED_TRACE(url);
    // Requests and logs are cleared for each row, so the counts below belong to a single address.
    agent().clearRequests();
    clearLogs();
    handler->reconfigurePanelNginx(url, "");
    // Neither an argument nor a setting supplies a mail address, so a usable host leads to one
    // nginx call and no certificate request.
    EXPECT_EQ(calls(), host ? std::vector<std::string>{std::string("nginx ") + host} : std::vector<std::string>{});
    EXPECT_EQ(logs("panel nginx reconfigure skipped: invalid host name").size(), warned ? 1u : 0u);
    EXPECT_EQ(logs("reconfiguring panel nginx").size(), host ? 1u : 0u);
  }
}

TEST_F(PanelReconfigure, CertificateAddressChain) {
  addServer(0, "panel");
  set("admin_email", "admin@example.com");
  handler->reconfigurePanelNginx("https://p.example", "");
  // nginx is configured before the certificate is requested and once more after it has been
  // obtained.
  EXPECT_EQ(calls(), (std::vector<std::string>{"nginx p.example", "obtain p.example admin@example.com", "nginx p.example"}));
  EXPECT_EQ(logs("panel SSL certificate obtained").size(), 1u);

  agent().clearRequests();
  set("ssl_default_email", "acme@example.com");
  handler->reconfigurePanelNginx("https://p.example", "");
  // admin_email is still set, so ssl_default_email takes precedence over it. Index 1 is the
  // certificate request, between the two nginx calls.
  EXPECT_EQ(calls()[1], "obtain p.example acme@example.com");

  agent().clearRequests();
  handler->reconfigurePanelNginx("https://p.example", "given@example.com");
  // An address passed by the caller beats both settings.
  EXPECT_EQ(calls()[1], "obtain p.example given@example.com");
}

TEST_F(PanelReconfigure, NoAddressNoCertificate) {
  addServer(0, "panel");
  handler->reconfigurePanelNginx("https://p.example", "");
  EXPECT_EQ(calls(), std::vector<std::string>{"nginx p.example"});
}

TEST_F(PanelReconfigure, FailuresStopAndAreLogged) {
  // No server has been added yet, so there is no default agent and the call ends with a log entry.
  handler->reconfigurePanelNginx("https://p.example", "a@example.com");
  EXPECT_EQ(logs("no default agent for panel nginx reconfigure").size(), 1u);

  addServer(0, "panel");
  agent().script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "acme down"));
  handler->reconfigurePanelNginx("https://p.example", "a@example.com");
  // A failed certificate request stops the sequence: the second nginx call is missing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"nginx p.example", "obtain p.example a@example.com"}));
  EXPECT_EQ(logs("panel SSL obtain failed (will retry manually)").size(), 1u);

  agent().clearRequests();
  agent().script("POST", "/api/v1/system/panel-nginx", fake::Reply::error(500, "nginx -t failed"));
  handler->reconfigurePanelNginx("https://p.example", "a@example.com");
  // When the first nginx call fails, no certificate is requested, although an address was given.
  EXPECT_EQ(calls(), std::vector<std::string>{"nginx p.example"});
  auto failed = logs("panel nginx reconfigure failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("host").as_string(), "p.example");
}

}  // namespace
}  // namespace hd::test::workers
