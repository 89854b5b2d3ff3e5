// The system page: status reads and actions on an agent, update status and settings, the
// upgrade task, the changelog feed, dashboard counts and the onboarding checklist.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/worker_pool.hpp"
#include "handlers/system/system.hpp"
#include "integration/handlers/system/sysadmin_fixture.hpp"
#include "integration/services/hook_receiver.hpp"
#include "models/panel.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::parse;
using boost::json::serialize;

// Adds direct access to stored panel settings, so a test can check what was saved and not only
// what the answer says.
class SystemAPI : public SysadminTest {
 protected:
  std::string setting(const std::string& key) {
    auto row = db().first<models::PanelSetting>(db::where("key = $1", key));
    return row ? row->Value : "<none>";
  }
};

TEST_F(SystemAPI, StatusReadsAndActionsRelayTheAgent) {
  auto a = startAgent();
  addServer(*a, 1);

  auto metrics = adm("GET", "/api/v1/admin/system/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.message(), "OK");
  EXPECT_TRUE(metrics.data().as_object().contains("cpu"));

  // A scripted reply replaces the fake agent's built-in one for this method and path. A failed
  // status read comes back as a 500 with the agent's text in the error, while the failed reboot
  // below becomes a 502 with a message of its own.
  a->script("GET", "/api/v1/system/services", fake::Reply::error(500, "systemd gone"));
  auto failed = adm("GET", "/api/v1/admin/system/services");
  EXPECT_EQ(failed.status, 500);
  EXPECT_FALSE(failed.obj().contains("data"));
  EXPECT_EQ(failed.message(), "Internal Server Error");
  EXPECT_TRUE(failed.error().starts_with("agent error: agent: ")) << failed.error();

  auto opcache = adm("GET", "/api/v1/admin/system/opcache/8.2");
  EXPECT_EQ(opcache.status, 200);
  // The version moves from the end of the panel's path into the middle of the agent's: opcache/8.2
  // is asked as opcache/8.2/status.
  EXPECT_EQ(a->requests("GET", "/api/v1/opcache/8.2/status").size(), 1u);

  // The body is read after the agent check, and both values are required.
  for (const char* body : {R"({"jail":"sshd"})", R"({"jail":"","ip":"203.0.113.7"})", "{"}) {
    SCOPED_TRACE(body);
    auto r = adm("POST", "/api/v1/admin/system/fail2ban/unban", std::string(body));
    EXPECT_EQ(r.status, 400);
    EXPECT_FALSE(r.obj().contains("data"));
    EXPECT_EQ(r.message(), "Bad Request");
  }
  // Comparing the raw answer also fixes the order of the keys and the explicit nulls, which
  // comparing single fields would miss.
  EXPECT_EQ(adm("POST", "/api/v1/admin/system/fail2ban/unban", std::string(R"({"jail":"sshd","ip":"203.0.113.7"})")).raw,
            R"({"data":null,"error":null,"message":"OK"})");

  EXPECT_EQ(adm("POST", "/api/v1/admin/system/reboot").raw,
            R"({"data":null,"error":null,"message":"Neustart wird durchgeführt"})");
  a->script("POST", "/api/v1/server/reboot", fake::Reply::error(500, "busy"));
  auto reboot = adm("POST", "/api/v1/admin/system/reboot");
  EXPECT_EQ(reboot.status, 502);
  EXPECT_EQ(reboot.message(), "Neustart konnte nicht ausgelöst werden");
  EXPECT_TRUE(reboot.data().is_null());
}

TEST_F(SystemAPI, UpdateStatus) {
  auto a = startAgent();
  addServer(*a, 1);
  auto r = adm("GET", "/api/v1/admin/system/update-status");
  ASSERT_EQ(r.status, 200);
  // The versions come from the fake agent's unscripted reply. The mode and channel are defaults,
  // since this test has stored neither.
  EXPECT_EQ(r.data().at("panel_installed"), "1.4.2");
  EXPECT_EQ(r.data().at("update_available"), true);
  EXPECT_EQ(r.data().at("update_mode"), "manual");
  EXPECT_EQ(r.data().at("update_channel"), "stable");

  // An empty installed version never counts as an update; a stored empty mode stays empty.
  a->script("GET", "/api/v1/agent/package-versions",
            fake::Reply::data(parse(R"({"hostdeck_installed":"","hostdeck_available":"2.0.0",
                                       "agent_installed":"1.0.0","agent_available":"1.0.0"})")));
  ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value) VALUES ('update_mode', '')"));
  r = adm("GET", "/api/v1/admin/system/update-status");
  EXPECT_EQ(r.data().at("update_available"), false);
  EXPECT_EQ(r.data().at("update_mode"), "");

  // An agent failure does not fail this route: the status stays 200 and the data shrinks to a
  // single "error" key, without versions or settings.
  a->script("GET", "/api/v1/agent/package-versions", fake::Reply::error(500, "apt locked"));
  r = adm("GET", "/api/v1/admin/system/update-status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "OK");
  ASSERT_EQ(r.data().as_object().size(), 1u);
  // The agent's text is only searched for, so wording put around it does not matter here.
  EXPECT_NE(std::string(r.data().at("error").as_string()).find("apt locked"), std::string::npos);
}

TEST_F(SystemAPI, UpdateSettingsReachesEveryActiveServer) {
  // The inactive server gets a running agent too. A wrong call to it would be recorded and seen,
  // where a dead address would only swallow it.
  auto a = startAgent(), b = startAgent(), c = startAgent(), off = startAgent();
  addServer(*a, 1);
  addServer(*b, 2);
  addServer(*c, 3);
  addServer(*off, 4, false);
  // The second of three servers fails. The answer must still report success, and the third server
  // must still be called.
  b->script("POST", "/api/v1/agent/configure-auto-updates", fake::Reply::error(500, "apt broken"));

  auto r = adm("PUT", "/api/v1/admin/system/update-settings", std::string(R"({"mode":"auto","channel":"testing"})"));
  EXPECT_EQ(r.raw, R"({"data":null,"error":null,"message":"Update-Einstellungen gespeichert"})");
  for (auto* agent : {a.get(), b.get(), c.get()}) {
    auto calls = agent->requests("POST", "/api/v1/agent/configure-auto-updates");
    ASSERT_EQ(calls.size(), 1u);
    // The agents get a flag and not the mode: "auto" turns into enabled true, and the channel is
    // not sent to them.
    EXPECT_EQ(serialize(calls[0].json()), R"({"enabled":true})");
  }
  EXPECT_TRUE(off->requests().empty());
  EXPECT_EQ(setting("update_mode"), "auto");
  EXPECT_EQ(setting("update_channel"), "testing");

  // A mode that differs only in case is stored as sent and switches updates off.
  clearAll({a.get(), b.get(), c.get()});
  adm("PUT", "/api/v1/admin/system/update-settings", std::string(R"({"mode":"Auto"})"));
  EXPECT_EQ(setting("update_mode"), "Auto");
  EXPECT_EQ(serialize(a->requests("POST", "/api/v1/agent/configure-auto-updates").at(0).json()),
            R"({"enabled":false})");

  // An empty object is a valid request that changes nothing: no agent is called and the stored
  // mode stays "Auto". A request without a body, further down, is refused with 400 instead.
  clearAll({a.get(), b.get(), c.get()});
  EXPECT_EQ(adm("PUT", "/api/v1/admin/system/update-settings", std::string("{}")).status, 200);
  EXPECT_TRUE(agentsCalled({a.get(), b.get(), c.get()}).empty());
  EXPECT_EQ(setting("update_mode"), "Auto");

  auto none = adm("PUT", "/api/v1/admin/system/update-settings");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "request body is empty");
}

TEST_F(SystemAPI, UpgradeRunsAfterTheAnswerOverEveryActiveServerPanelLast) {
  auto panel = startAgent(), b = startAgent(), c = startAgent(), off = startAgent();
  addServer(*panel, 1);
  addServer(*b, 2);
  addServer(*c, 3);
  addServer(*off, 4, false);
  b->script("POST", "/api/v1/agent/upgrade-packages", fake::Reply::error(500, "dpkg interrupted"));

  auto r = adm("POST", "/api/v1/admin/system/upgrade");
  EXPECT_EQ(r.raw,
            R"({"data":{"status":"upgrading"},"error":null,)"
            R"("message":"Upgrade gestartet — Panel wird nach dem Update automatisch neu gestartet."})");
  // The answer comes before the work is done, so the calls can be counted only once the background
  // pool is idle.
  backgroundPool().waitIdle();
  // A failing server does not stop the run.
  EXPECT_EQ(b->requests("POST", "/api/v1/agent/upgrade-packages").size(), 1u);
  EXPECT_EQ(c->requests("POST", "/api/v1/agent/upgrade-packages").size(), 1u);
  EXPECT_EQ(panel->requests("POST", "/api/v1/agent/upgrade-packages").size(), 1u);
  EXPECT_TRUE(off->requests().empty());

  // With the panel's own server inactive, the first active one is upgraded twice: once in
  // the loop and once in the panel's place.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  // Without this the calls of the first run would still count, and the agent of server 2 would
  // show three upgrades instead of two.
  clearAll({panel.get(), b.get(), c.get()});
  adm("POST", "/api/v1/admin/system/upgrade");
  backgroundPool().waitIdle();
  EXPECT_EQ(b->requests("POST", "/api/v1/agent/upgrade-packages").size(), 2u);
  EXPECT_TRUE(panel->requests().empty());
}

// Serves the changelog from a local receiver and checks that a bad feed never turns into a failed
// request: the status stays 200 and the data becomes an empty object.
TEST_F(SystemAPI, ChangelogFeed) {
  HookReceiver feed;
  ASSERT_TRUE(feed.ok());
  w->system->setChangelogURL(feed.url("/changelog.json"));
  const std::string good = R"({"1.4.2":"Fixes","1.5.0":"New dashboard"})";
  // `feedStatus` and `feedBody` are what the feed replies; `data` is the serialized data the panel
  // must answer with.
  struct Row {
    const char* query;
    int feedStatus;
    std::string feedBody;
    const char* data;
  };
  // The query decodes to " 1.5.0 " and is trimmed before the lookup. An unknown version still gets
  // a name, with an empty body. One value that is not a string, the 3, discards the whole feed, as
  // do an array, a 404 and text that is not JSON.
  const Row rows[] = {
      {"", 200, good, R"({"1.4.2":"Fixes","1.5.0":"New dashboard"})"},
      {"?version=%201.5.0%20", 200, good, R"({"body":"New dashboard","name":"v1.5.0"})"},
      {"?version=9.9", 200, good, R"({"body":"","name":"v9.9"})"},
      {"", 200, R"({"1.4.2":"Fixes","1.5.0":3})", "{}"},
      {"?version=1.5.0", 200, "[]", "{}"},
      {"?version=1.5.0", 404, good, "{}"},
      {"", 200, "not json", "{}"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.query) + " " + r.feedBody);
    feed.script({{r.feedStatus, r.feedBody}});
    auto ans = adm("GET", std::string("/api/v1/admin/system/changelog") + r.query);
    EXPECT_EQ(ans.status, 200);
    EXPECT_EQ(ans.message(), "OK");
    EXPECT_EQ(serialize(ans.data()), r.data);
  }
  // Seven rows make seven hits: the feed is fetched anew for each request, so a row never sees the
  // reply scripted for the one before.
  EXPECT_EQ(feed.hits().size(), std::size(rows));

  // A feed nobody serves.
  w->system->setChangelogURL("http://127.0.0.1:9/changelog.json");
  EXPECT_EQ(serialize(adm("GET", "/api/v1/admin/system/changelog").data()), "{}");
}

TEST_F(SystemAPI, DashboardCountsAndOnboarding) {
  // Has to run before any row is added, since it expects each step of the checklist to be open.
  auto empty = adm("GET", "/api/v1/admin/onboarding/status");
  EXPECT_EQ(serialize(empty.data()),
            R"({"has_package":false,"has_customer":false,"has_subscription":false,"has_site":false,)"
            R"("has_remote_server":false,"completed":false})");

  auto a = startAgent();
  addServer(*a, 1);
  auto cust = addCustomer();
  auto sub = addSubscription(cust.ID);
  // addSubscription has no parameter for the status, so the first subscription is suspended by SQL
  // and the second stays active. The stats below then show 2 in total, 1 active and 1 suspended.
  ASSERT_TRUE(db().exec("UPDATE subscriptions SET status = 'suspended' WHERE id = $1", {sub.ID}));
  addSubscription(cust.ID);
  // Packages, customers and subscriptions make it complete; neither a site nor a second
  // server is needed.
  auto done = adm("GET", "/api/v1/admin/onboarding/status");
  EXPECT_EQ(done.data().at("completed"), true);
  EXPECT_EQ(done.data().at("has_site"), false);
  // Server 1 is registered by now, yet it does not count as a remote server.
  EXPECT_EQ(done.data().at("has_remote_server"), false);

  // Added only after the checklist was read, so that has_site could be seen as false while
  // completed was already true.
  addSite(1, cust.ID, sub.ID);
  auto stats = adm("GET", "/api/v1/admin/system/stats");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.data().at("customers"), 1);
  EXPECT_EQ(stats.data().at("sites"), 1);
  EXPECT_EQ(stats.data().at("subscriptions"), 2);
  EXPECT_EQ(stats.data().at("active_subs"), 1);
  EXPECT_EQ(stats.data().at("suspended_subs"), 1);
  EXPECT_EQ(stats.data().at("cron_jobs"), 0);
}

}  // namespace
}  // namespace hd::test::sysadmin
