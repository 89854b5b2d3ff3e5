// A reseller's branding: the checks of a save, the answers per caller and per domain, and
// the custom-domain set-up against the fake agent as the panel's host.
#include <gtest/gtest.h>

#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "support/log_capture.hpp"
#include "integration/customers/customers_fixture.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;
using fake::Reply;

// Sends branding requests as different callers and compares the answers, the stored reseller
// columns and the calls that reach the agent. Work started by a save does not run at once: the
// hook set in SetUp appends it to tasks, where a test can count it and then run it with runTasks.
// A save's answer is therefore settled before any agent call happens. Tests that look at agent
// traffic call startAgent first, then save, then runTasks, then agentCalls.
class ResellerBranding : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that method, so without this
    // check the next line could dereference w before it is set.
    if (IsSkipped() || HasFatalFailure()) return;
    w->reseller->setSpawn([this](std::function<void()> t) { tasks.push_back(std::move(t)); });
  }
  Answer save(const Login& r, const json::object& body) {
    return callAs(r.token, "PUT", "/api/v1/reseller/branding", json::serialize(body));
  }
  void runTasks() {
    // The queue is moved to a local first, so a task that spawns another one appends to the member
    // and not to the vector being iterated. The new task then waits for the next runTasks.
    auto run = std::move(tasks);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    tasks.clear();
    for (auto& t : run) t();
  }
  void startAgent() {
    agent = fake::FakeAgent::start({.token = "agent-token"}).value();
    auto s = fake::registerServer(db(), *agent, w->encKey);
    ASSERT_TRUE(s) << s.error().msg;
    // NoActiveServerEndsTheSetUpQuietly switches the server off by the fixed id 1, so the id is
    // pinned here.
    ASSERT_EQ(s->ID, 1u);
  }
  // Flattens each recorded request to "METHOD path body", so one vector comparison checks number,
  // order and content together. Bodies are compared as text, which makes the order of their JSON
  // keys count too.
  std::vector<std::string> agentCalls() {
    std::vector<std::string> out;
    for (const auto& r : agent->requests()) out.push_back(r.method + " " + r.path + " " + r.body);
    return out;
  }
  // Writes the columns straight to the row, past the checks of a save and without queuing a task.
  void setBranding(std::uint64_t id, db::Sets sets) { ASSERT_TRUE(db().updateColumns<models::Reseller>(id, sets)); }

  std::vector<std::function<void()>> tasks;
  // Null until startAgent has run; agentCalls dereferences it.
  std::unique_ptr<fake::FakeAgent> agent;
};

// Plants one source for each kind of domain conflict, sends the refused saves, and then shows that
// none of them left a trace before the accepted saves begin.
TEST_F(ResellerBranding, SaveChecksEveryField) {
  auto r = reseller(), other = reseller();
  // Stored with capitals while the case below sends "taken.example.COM", so the comparison has to
  // ignore case on both sides.
  setBranding(other.id, {{"branding_custom_domain", "Taken.Example.com"}});
  // The case "panel.example.com" must conflict with this URL, so the host has to be taken out from
  // between scheme, port and slash.
  setSetting("panel_url", "https://panel.example.com:8443/");
  auto owner = customer();
  addSite(owner.id, "shop.example.org");
  // The conflicting case sends "panel.brand.example.net", a name below this domain and not the
  // domain itself.
  addDomain(owner.id, "brand.example.net");
  models::DomainAlias alias;
  alias.CustomerID = owner.id;
  alias.Name = "alias.example.org";
  ASSERT_TRUE(db().insert(alias));

  struct Case {
    json::object body;
    int status;
    // An empty string here means that the field is not compared for that case.
    std::string error, message;
  } cases[] = {
      {{{"branding_primary_color", "00D4AA"}}, 400, "invalid_color",
       "Primary color must be a valid hex color (e.g. #00D4AA)"},
      {{{"branding_primary_color", "#00D4A"}}, 400, "invalid_color", ""},
      {{{"branding_primary_color", "#00D4AZ"}}, 400, "invalid_color", ""},
      {{{"branding_custom_domain", "my panel.example.com"}}, 400, "invalid domain", "Ungültiges Domain-Format"},
      {{{"branding_custom_domain", " panel.example.de"}}, 400, "invalid domain", ""},
      {{{"branding_custom_domain", "localhost"}}, 400, "invalid domain", ""},
      {{{"branding_logo_url", "javascript:alert(1)"}}, 400, "invalid_url", "URL must start with http://, https:// or /"},
      {{{"branding_support_url", "//evil.example"}}, 400, "invalid_url", ""},
      {{{"branding_support_email", "not-an-address"}}, 400, "invalid_email", "Invalid support email"},
      {{{"branding_custom_domain", "taken.example.COM"}}, 409, "domain already in use",
       "Diese Domain ist bereits vergeben"},
      {{{"branding_custom_domain", "panel.example.com"}}, 409, "domain already in use", ""},
      {{{"branding_custom_domain", "Shop.example.org"}}, 409, "domain already in use", ""},
      {{{"branding_custom_domain", "panel.brand.example.net"}}, 409, "domain already in use", ""},
      {{{"branding_custom_domain", "alias.example.org"}}, 409, "domain already in use", ""},
      {{{"branding_primary_color", 7}}, 400, "", "Invalid request"},
  };
  for (const auto& tc : cases) {
    auto a = save(r, tc.body);
    EXPECT_EQ(a.status, tc.status) << json::serialize(tc.body) << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << json::serialize(tc.body);
    }
    if (!tc.message.empty()) {
      EXPECT_EQ(a.message(), tc.message) << json::serialize(tc.body);
    }
  }
  // A refused save must not queue any set-up work.
  EXPECT_TRUE(tasks.empty());
  auto stored = db().find<models::Reseller>(r.id).value();
  EXPECT_EQ(stored.BrandingCustomDomain, "");
  EXPECT_EQ(stored.BrandingPrimaryColor, "");

  json::object good{{"branding_logo_url", "/uploads/logo.png"},
                    {"branding_panel_title", "Rita Hosting"},
                    {"branding_support_email", "help@rita.example"},
                    {"branding_support_url", "https://help.rita.example"},
                    {"branding_primary_color", "#00d4aa"},
                    {"branding_custom_domain", "panel.rita.example"}};
  auto a = save(r, good);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Branding updated");
  // The whole object is compared, so all six values must come back exactly as sent, the lower-case
  // colour included.
  EXPECT_EQ(a.data(), good);
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_EQ(callAs(r.token, "GET", "/api/v1/reseller/branding").data(), good);
  // Saving its own domain again is no conflict; an empty save clears every column.
  EXPECT_EQ(save(r, good).status, 200);
  ASSERT_EQ(save(r, {}).status, 200);
  stored = db().find<models::Reseller>(r.id).value();
  EXPECT_EQ(stored.BrandingPanelTitle, "");
  EXPECT_EQ(stored.BrandingCustomDomain, "");
  // The first save queued one task and saving the same domain again queued the second, so the
  // empty save added none.
  EXPECT_EQ(tasks.size(), 2u);
}

TEST_F(ResellerBranding, AnswersPerCallerAndDomain) {
  auto r = reseller();
  setBranding(r.id, {{"branding_panel_title", "Rita Hosting"}, {"branding_custom_domain", "panel.rita.example"}});
  auto onlyDomain = reseller();
  // This reseller has a domain but no title, logo, colour or support data, which the two endpoints
  // treat differently below.
  setBranding(onlyDomain.id, {{"branding_custom_domain", "bare.example"}});
  auto ofRita = customerOf(r.id);
  auto ofBare = customerOf(onlyDomain.id);
  auto attachedByAdmin = customer();  // profile attached, login not
  ASSERT_TRUE(db().updateColumns<models::Customer>(attachedByAdmin.id, {{"reseller_id", r.id}}));
  auto adm = admin();
  auto mine = [&](const Login& l) { return callAs(l.token, "GET", "/api/v1/auth/branding"); };
  // Sent without a token and still answered, while /auth/branding without one gives 401.
  auto byDomain = [&](const std::string& q) { return call("GET", "/api/v1/auth/branding-by-domain" + q); };

  // Without panel settings: nothing to show.
  EXPECT_EQ(mine(adm).message(), "No branding");
  EXPECT_TRUE(mine(adm).data().is_null());
  setSetting("panel_name", "Hostdeck");
  setSetting("panel_logo_url", "/logo.svg");
  // Compared as a whole below, so an additional key such as branding_custom_domain would fail the
  // test.
  json::object fallback{{"branding_logo_url", "/logo.svg"},
                        {"branding_panel_title", "Hostdeck"},
                        {"branding_support_email", ""},
                        {"branding_support_url", ""},
                        {"branding_primary_color", ""}};

  EXPECT_EQ(mine(adm).data(), fallback);
  // Only the customer row names the reseller here, the user row does not, and the panel's own
  // branding is expected: the login's reseller decides.
  EXPECT_EQ(mine(attachedByAdmin).data(), fallback);
  EXPECT_EQ(mine(ofRita).data().at("branding_panel_title"), "Rita Hosting");
  EXPECT_EQ(mine(ofRita).data().at("branding_custom_domain"), "panel.rita.example");
  EXPECT_EQ(mine(r).data().at("branding_panel_title"), "Rita Hosting");
  // The customer gets no branding at all, not the panel's, although the panel settings are filled
  // by now. Asked by domain, the same reseller is found and answers with an empty title.
  auto bare = mine(ofBare);
  EXPECT_EQ(bare.message(), "No branding");
  EXPECT_TRUE(bare.data().is_null());
  EXPECT_EQ(call("GET", "/api/v1/auth/branding").status, 401);

  EXPECT_EQ(byDomain("").message(), "No domain");
  auto found = byDomain("?domain=panel.rita.example");
  ASSERT_EQ(found.status, 200);
  EXPECT_EQ(found.data().at("branding_panel_title"), "Rita Hosting");
  EXPECT_FALSE(found.data().as_object().contains("branding_custom_domain"));
  EXPECT_EQ(byDomain("?domain=bare.example").data().at("branding_panel_title"), "");
  EXPECT_EQ(byDomain("?domain=unknown.example").data(), fallback);
  // Once the reseller is inactive, its domain answers like an unknown one.
  ASSERT_TRUE(db().updateColumns<models::Reseller>(r.id, {{"active", false}}));
  EXPECT_EQ(byDomain("?domain=panel.rita.example").data(), fallback);
}

TEST_F(ResellerBranding, CustomDomainSetUpOnThePanelHost) {
  startAgent();
  auto r = reseller(), other = reseller(), suspended = reseller();
  setBranding(other.id, {{"branding_custom_domain", "other.example"}});
  // Belongs to a reseller made inactive on the next line, so "gone.example" must be missing from
  // the host list.
  setBranding(suspended.id, {{"branding_custom_domain", "gone.example"}});
  ASSERT_TRUE(db().updateColumns<models::Reseller>(suspended.id, {{"active", false}}));
  setSetting("panel_url", "https://panel.example.com:8443/admin");
  // The panel's own host comes first, then the domains of the active resellers. r was created
  // before other and is listed before it, although other's domain was stored earlier.
  const std::string hosts = R"({"hostname":"panel.example.com panel.rita.example other.example"})";

  struct Case {
    const char* name;
    std::string sslEmail, adminEmail;
    std::vector<std::pair<std::string, Reply>> scripts;
    // The complete sequence expected, so a surplus call fails the case as much as a missing one.
    std::vector<std::string> calls;
  } cases[] = {
      {"no ACME address: hosts once",
       "",
       "",
       {},
       {"POST /api/v1/system/panel-nginx " + hosts}},
      {"certificate, then the hosts again",
       "certs@example.com",
       "admin@example.com",
       {},
       {"POST /api/v1/system/panel-nginx " + hosts,
        R"(POST /api/v1/ssl/obtain {"domain":"panel.rita.example","email":"certs@example.com"})",
        "POST /api/v1/system/panel-nginx " + hosts}},
      {"admin address as fallback, certificate fails",
       "",
       "admin@example.com",
       {{"/api/v1/ssl/obtain", Reply::error(500, "dns not ready")}},
       {"POST /api/v1/system/panel-nginx " + hosts,
        R"(POST /api/v1/ssl/obtain {"domain":"panel.rita.example","email":"admin@example.com"})"}},
      {"nginx fails: nothing more",
       "certs@example.com",
       "",
       {{"/api/v1/system/panel-nginx", Reply::error(500, "nginx -t failed")}},
       {"POST /api/v1/system/panel-nginx " + hosts}},
  };
  for (const auto& tc : cases) {
    // Both addresses are written in each round, even when empty, so that none is left over from
    // the case before.
    setSetting("ssl_default_email", tc.sslEmail);
    setSetting("admin_email", tc.adminEmail);
    agent->clearRequests();
    for (const auto& [path, reply] : tc.scripts) agent->script("POST", path, reply);
    auto a = save(r, {{"branding_custom_domain", "panel.rita.example"}});
    // The save answers 200 in the failing cases too, because the agent is not called until
    // runTasks.
    ASSERT_EQ(a.status, 200) << tc.name << a.raw;
    ASSERT_EQ(tasks.size(), 1u);
    runTasks();
    EXPECT_EQ(agentCalls(), tc.calls) << tc.name;
  }
}

TEST_F(ResellerBranding, NoActiveServerEndsTheSetUpQuietly) {
  startAgent();
  // The server's row stays and is merely switched off, so this covers a server that exists but may
  // not be used.
  ASSERT_TRUE(db().updateColumns<models::Server>(1, {{"active", false}}));
  auto r = reseller();
  // Created before the save, so lines from both the request and the queued task are captured.
  LogCapture logs;
  auto a = save(r, {{"branding_custom_domain", "panel.rita.example"}});
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(tasks.size(), 1u);
  runTasks();
  // The only server is inactive: no call reaches it and nothing is logged as failed.
  EXPECT_TRUE(agentCalls().empty());
  EXPECT_EQ(logs.all().find("\"level\":\"ERROR\""), std::string::npos) << logs.all();
  EXPECT_EQ(logs.all().find("\"level\":\"WARN\""), std::string::npos) << logs.all();
}

}  // namespace
}  // namespace hd::test::customers
