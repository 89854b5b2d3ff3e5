// The six guard chains with the real guards, through the route table: who gets through
// with maintenance on or off and with the administrators' whitelist on.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "guard_fixture.hpp"
#include "middleware/auth.hpp"
#include "app/guard_chains.hpp"
#include "middleware/guard_settings.hpp"
#include "models/panel.hpp"
#include "support/answer_log.hpp"
#include "support/db_fixture.hpp"
#include "unit/http/recorder.hpp"

namespace hd::middleware {
namespace {

using app::Chain;
using http::testing::makeRequest;
using http::testing::serve;

// Sends requests through an engine whose routes sit behind the guard chains and checks the status,
// body and log of the answers. The handler here answers 200 with "ok", so that body proves a
// request passed its whole chain, while a refusal comes back as JSON. A test calls build once to
// register the routes, writes panel settings straight to the database, empties the guards' caches
// and then serves requests; without the reset a guard could still act on values it read earlier.
// Log lines reach the fixture through a sink, and the signed tokens are shared between the tests.
void answer(http::Context& c) { c.String(200, "ok"); }

class GuardChainsTest : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Nothing below may touch db() after a skip. GoogleTest still runs TearDown then, so TearDown
    // must not rely on a finished SetUp.
    if (IsSkipped()) return;
    resetGuardCaches();
    SetAPIKeyDB(db());
    // The sink captures this, so TearDown has to remove it before the object and its lines_ are
    // gone.
    log::setSink([this](std::string_view l) { lines_.emplace_back(l); });
    // The users are inserted once per run of the program and later tests reuse their tokens. These
    // are signed with kGuardSecret, which build also hands to the chains, and expire an hour after
    // they are made.
    if (!seeded_) {
      for (const char* role : {"admin", "reseller", "customer"})
        tokens_[role] = test::bearer(test::sessionClaims(test::addUser(db(), fmt::format("chain-{}@example.com", role), role)));
      seeded_ = true;
    }
  }
  void TearDown() override {
    log::setSink({});
    SetAPIKeyDB(std::nullopt);
    resetGuardCaches();
  }

  // Replaces the row of the key. With nullopt the row stays absent, which is not the same as a
  // stored empty string.
  void setSetting(const std::string& key, std::optional<std::string> value) {
    ASSERT_TRUE(db().removeWhere<models::PanelSetting>(db::where("key = $1", key)));
    if (!value) return;
    models::PanelSetting s;
    s.Key = key;
    s.Value = *value;
    ASSERT_TRUE(db().insert(s));
  }

  // The route table of a few representative routes, one or more per chain.
  void build(http::HandlerFunc setupGuard) {
    // The engine belongs to one test, so each test can register the same paths with a different
    // setup guard.
    app::RouteTable t(engine_.Group("/api/v1"), app::guardChains(test::kGuardSecret, db(), std::move(setupGuard)));
    t.group("/auth", Chain::Public).POST("/login", answer);
    t.group("", Chain::Public).GET("/agent-install/:token", answer);
    t.group("/setup", Chain::Public).GET("/status", answer);
    // Shares its prefix with the status route above: the chain is chosen per group, not per path.
    t.group("/setup", Chain::Setup).POST("/complete", answer);
    t.group("", Chain::SignedIn).GET("/my/permissions", answer);
    // Registers two routes, /sites for customers and the twin /admin/sites that the cases request.
    t.customerGroup("/sites").GET("", app::TwinHandlers{answer, answer});
    t.group("/reseller", Chain::Reseller).GET("/me", answer);
    t.group("/auth/webhooks", Chain::Webhook).GET("", answer);
    t.group("/admin/settings", Chain::Admin).PUT("/maintenance", answer);
  }

  http::Engine engine_;
  test::UnrecordedAnswers unrecorded_;  // the routes answer through stand-ins
  std::vector<std::string> lines_;
  // Static because GoogleTest creates a new fixture object for each test and the tokens have to
  // outlive it.
  static inline bool seeded_ = false;
  static inline std::map<std::string, std::string> tokens_;
};

TEST_F(GuardChainsTest, WhoGetsThrough) {
  build([](http::Context&) {});  // the first-run setup is still open
  // The last two members have defaults, so a row may end after error. A whitelist of nullopt
  // removes both whitelist rows, while "" switches the whitelist on with an empty list.
  struct Case {
    std::string name;
    bool maintenance;
    std::optional<std::string> whitelist;  // enabled with this list
    std::string method, path, who;         // who: "" (no credentials) or a role
    int status;
    std::string error;  // "" for the handler's answer
    std::string peer = "192.0.2.10";
    http::Headers extra = {};
  };
  const std::string denied = "insufficient permissions", ipDenied = "IP-Zugriff verweigert";
  std::vector<Case> cases = {
      // Maintenance on: login, setup and administrators go on.
      {"login during maintenance", true, {}, "POST", "/api/v1/auth/login", "", 200, ""},
      {"setup status during maintenance", true, {}, "GET", "/api/v1/setup/status", "", 200, ""},
      {"setup during maintenance", true, {}, "POST", "/api/v1/setup/complete", "", 200, ""},
      {"install script during maintenance", true, {}, "GET", "/api/v1/agent-install/abc", "", 503, "maintenance"},
      {"customer during maintenance", true, {}, "GET", "/api/v1/my/permissions", "customer", 503, "maintenance"},
      {"no credentials during maintenance", true, {}, "GET", "/api/v1/my/permissions", "", 401,
       "missing authorization header"},
      {"administrator during maintenance", true, {}, "GET", "/api/v1/my/permissions", "admin", 200, ""},
      {"customer route", true, {}, "GET", "/api/v1/sites", "customer", 503, "maintenance"},
      {"its twin, as administrator", true, {}, "GET", "/api/v1/admin/sites", "admin", 200, ""},
      {"reseller area", true, {}, "GET", "/api/v1/reseller/me", "reseller", 503, "maintenance"},
      {"reseller area, administrator", true, {}, "GET", "/api/v1/reseller/me", "admin", 403, denied},
      {"webhooks stay open", true, {}, "GET", "/api/v1/auth/webhooks", "reseller", 200, ""},
      {"webhooks, customer", true, {}, "GET", "/api/v1/auth/webhooks", "customer", 403, denied},
      {"switching maintenance off", true, {}, "PUT", "/api/v1/admin/settings/maintenance", "admin", 200, ""},
      {"reseller on an admin route", true, {}, "PUT", "/api/v1/admin/settings/maintenance", "reseller", 503,
       "maintenance"},
      // Maintenance off.
      {"install script", false, {}, "GET", "/api/v1/agent-install/abc", "", 200, ""},
      {"customer", false, {}, "GET", "/api/v1/my/permissions", "customer", 200, ""},
      {"customer route without credentials", false, {}, "GET", "/api/v1/sites", "", 401,
       "missing authorization header"},
      {"customer on an admin twin", false, {}, "GET", "/api/v1/admin/sites", "customer", 403, denied},
      {"reseller on an admin route", false, {}, "PUT", "/api/v1/admin/settings/maintenance", "reseller", 403, denied},
      {"administrator in the reseller area", false, {}, "GET", "/api/v1/reseller/me", "admin", 403, denied},
      {"reseller area", false, {}, "GET", "/api/v1/reseller/me", "reseller", 200, ""},
      {"customer in the reseller area", false, {}, "GET", "/api/v1/reseller/me", "customer", 403, denied},
      // Whitelist on: only the administrator routes are restricted, before authentication.
      {"unlisted administrator", false, "203.0.113.0/24", "PUT", "/api/v1/admin/settings/maintenance", "admin", 403,
       ipDenied},
      {"unlisted, no credentials", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "", 403, ipDenied},
      {"listed administrator", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "admin", 200, "",
       "203.0.113.7"},
      {"loopback", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "admin", 200, "", "127.0.0.1"},
      {"IPv6 loopback", false, "", "GET", "/api/v1/admin/sites", "admin", 200, "", "::1"},
      {"empty list", false, "", "GET", "/api/v1/admin/sites", "admin", 403, ipDenied, "203.0.113.7"},
      {"untrusted peer naming loopback", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "admin", 403,
       ipDenied, "192.0.2.10", {{"X-Forwarded-For", "127.0.0.1"}}},
      {"trusted proxy for a listed client", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "admin", 200, "",
       "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}},
      {"trusted proxy for an unlisted client", false, "203.0.113.0/24", "GET", "/api/v1/admin/sites", "admin", 403,
       ipDenied, "127.0.0.1", {{"X-Forwarded-For", "192.0.2.99"}}},
      {"customer route under a whitelist", false, "", "GET", "/api/v1/sites", "customer", 200, ""},
  };
  // Rows are independent of each other: every pass rewrites all three settings before its request.
  for (const auto& c : cases) {
    setSetting("maintenance_mode", c.maintenance ? std::optional<std::string>("true") : std::nullopt);
    setSetting("panel_ip_whitelist_enabled", c.whitelist ? std::optional<std::string>("true") : std::nullopt);
    setSetting("panel_ip_whitelist", c.whitelist);
    // The rows run within moments of each other, so without this a guard would answer from the
    // previous row's settings.
    resetGuardCaches();
    // Leaves only this row's log lines for the warning check below.
    lines_.clear();

    http::Headers h = c.extra;
    // The stored token already carries the "Bearer " prefix.
    if (!c.who.empty()) h.push_back({"Authorization", tokens_[c.who]});
    auto rec = serve(engine_, makeRequest(c.method, c.path, h, {}, c.peer));
    EXPECT_EQ(rec.status, c.status) << c.name << ": " << rec.body;
    if (c.error.empty()) {
      EXPECT_EQ(rec.body, "ok") << c.name;
    } else {
      auto body = boost::json::parse(rec.body).as_object();
      EXPECT_EQ(body["error"], c.error.c_str()) << c.name;
      EXPECT_TRUE(body["data"].is_null()) << c.name;
    }
    // Checked in both directions: the warning must appear for a whitelist refusal and must be
    // absent for any other outcome, including a 403 for a missing role.
    bool warned = false;
    for (const auto& l : lines_) warned = warned || l.find("\"msg\":\"IP whitelist: access denied\"") != std::string::npos;
    EXPECT_EQ(warned, c.error == ipDenied) << c.name;
  }
}

// Compares whole bodies, where the table above looks only at single fields. Maintenance and
// whitelist are both on, so each answer also shows which guard speaks first on its route.
TEST_F(GuardChainsTest, RefusalBodies) {
  build({});  // no setup guard: the setup chain stays closed
  setSetting("maintenance_mode", "true");
  setSetting("panel_ip_whitelist_enabled", "true");
  setSetting("panel_ip_whitelist", "203.0.113.1");
  resetGuardCaches();

  auto rec = serve(engine_, makeRequest("GET", "/api/v1/agent-install/x"));
  EXPECT_EQ(rec.status, 503);
  EXPECT_EQ(rec.body,
            R"({"data":null,"error":"maintenance","message":"Das Panel befindet sich im Wartungsmodus. Bitte )"
            R"(versuchen Sie es später erneut."})");

  // Carries no credentials during maintenance, yet the answer is the whitelist's 403 and neither
  // 401 nor 503: on admin routes the address is checked first.
  rec = serve(engine_, makeRequest("GET", "/api/v1/admin/sites", {}, {}, "198.51.100.4"));
  EXPECT_EQ(rec.status, 403);
  EXPECT_EQ(rec.body,
            R"({"data":null,"error":"IP-Zugriff verweigert","message":"Your IP address is not on the whitelist"})");
  // Stops the test here if nothing was logged, since back() on an empty vector is undefined.
  ASSERT_FALSE(lines_.empty());
  EXPECT_NE(lines_.back().find(R"("level":"WARN","msg":"IP whitelist: access denied","ip":"198.51.100.4")"),
            std::string::npos)
      << lines_.back();

  // The setup route is not held back by maintenance, so this 403 comes from the closed setup
  // chain.
  rec = serve(engine_, makeRequest("POST", "/api/v1/setup/complete"));
  EXPECT_EQ(rec.status, 403);
  EXPECT_EQ(rec.body, R"({"data":null,"error":"already configured","message":"Das Panel ist bereits eingerichtet"})");
}

}  // namespace
}  // namespace hd::middleware
