// The managed-server registry through the assembled routes, against fake agents: pinning on
// first use and on a new address or token, role rules, partial updates, the web-server
// switch, the listing's shared deadline and the server certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/worker_pool.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/register.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::test {
namespace {

using boost::json::object;
using boost::json::serialize;

// Fixture for the server routes: requests go in as an admin, the effects are read back from the
// database rows and from the requests a fake agent recorded. The add helpers insert rows directly,
// past the routes and their rules, so a test can start from any stored state.
class ServersAPI : public access::AccessTest {
 protected:
  void SetUp() override {
    access::AccessTest::SetUp();
    if (IsSkipped()) return;
    // Identities restart as well, so IDs are small and predictable, and an ID such as 999 is
    // certain to have no row.
    ASSERT_TRUE(db().exec("TRUNCATE servers, server_metrics, sites, subscriptions, mailboxes, dns_zones, domains, "
                          "domain_aliases RESTART IDENTITY CASCADE"));
    admin = tokenFor(addUser("admin"));
    // Derived from the secret the access fixture defines, so the tests can open what the handlers
    // sealed and seal tokens for servers they register themselves.
    key = crypto::DeriveKey(access::kSecret);
  }
  void TearDown() override {
    // Role and site pushes run in the background pool; they have to end before the base fixture
    // takes down what they use.
    backgroundPool().waitIdle();
    access::AccessTest::TearDown();
  }
  access::Answer adm(const std::string& method, const std::string& path, const object& body) {
    return callAs(admin, method, path, serialize(body));
  }
  access::Answer adm(const std::string& method, const std::string& path) { return callAs(admin, method, path); }
  models::Server row(std::uint64_t id) { return db().find<models::Server>(id).value(); }
  // The agent address lies in a range reserved for documentation, so no real agent is meant to
  // answer there. That suits tests which look only at stored rows and rules.
  std::uint64_t addServer(const std::string& roles, bool active = true) {
    models::Server s;
    s.Name = "srv";
    s.Hostname = "srv.example";
    s.AgentURL = "https://203.0.113.9:50000";
    s.Roles = roles;
    s.Active = active;
    EXPECT_TRUE(db().insert(s));
    return s.ID;
  }
  std::uint64_t addSubscription(std::uint64_t serverID, std::optional<std::uint64_t> mailServerID = std::nullopt) {
    // The counter lives as long as the process, so usernames stay distinct even across cases that
    // truncate the tables in between.
    static int n = 0;
    models::Subscription s;
    s.CustomerID = 1;
    s.PackageID = 1;
    s.ServerID = serverID;
    s.MailServerID = mailServerID;
    s.LinuxUsername = "web" + std::to_string(++n);
    EXPECT_TRUE(db().insert(s));
    return s.ID;
  }
  void addMailbox(std::uint64_t subscriptionID) {
    static int n = 0;
    models::Mailbox m;
    m.SubscriptionID = subscriptionID;
    m.Email = "box" + std::to_string(++n) + "@example.com";
    EXPECT_TRUE(db().insert(m));
  }
  // ASSERT needs a function returning void, so a failed start is only recorded here and null comes
  // back; callers must assert the pointer before they use it.
  std::unique_ptr<fake::FakeAgent> startAgent(std::string token) {
    auto a = fake::FakeAgent::start({.host = "127.0.0.2", .token = std::move(token)});
    EXPECT_TRUE(a) << (a ? "" : a.error().msg);
    return a ? std::move(*a) : nullptr;
  }
  std::string admin;
  crypto::Key key;
};

// Create pins what answers, stores the token sealed and tells the agent its roles; a
// token-only update re-pins from the stored address and the next call carries the new
// token; a rotated certificate is pinned again with the address; an unreachable https
// agent keeps the pin, a plain address clears it.
TEST_F(ServersAPI, PinningFollowsAddressAndToken) {
  auto agent = startAgent("tok-a");
  ASSERT_TRUE(agent);
  auto r = adm("POST", "/api/v1/admin/settings/servers",
               {{"name", "web1"}, {"hostname", "web1.example"}, {"agent_url", agent->baseURL()}, {"agent_token", "tok-a"},
                {"roles", "web"}});
  ASSERT_EQ(r.status, 201) << r.raw;
  EXPECT_EQ(r.message(), "Server angelegt");
  const auto id = r.data().at("id").to_number<std::uint64_t>();
  // The raw answer is searched as a whole, so the token may not turn up in any field, the message
  // included.
  EXPECT_EQ(r.raw.find("tok-a"), std::string::npos);
  auto s = row(id);
  EXPECT_EQ(s.AgentTLSFingerprint, agent->fingerprint());
  EXPECT_NE(s.AgentToken, "tok-a");
  EXPECT_EQ(crypto::Decrypt(key, s.AgentToken).value(), "tok-a");
  // The roles are pushed after the answer, from the background pool; without the wait the agent
  // might not have recorded the request yet.
  backgroundPool().waitIdle();
  auto applied = agent->requests("POST", "/api/v1/agent/apply-roles");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].json().at("roles"), "web");

  // The agent now expects another token; only the token is sent.
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"agent_token", "tok-b"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // The certificate has not changed, so pinning again has to arrive at the same fingerprint. That
  // the new token was stored shows only in the next call's header.
  EXPECT_EQ(row(id).AgentTLSFingerprint, agent->fingerprint());
  // Drops the health calls made so far, so that those found below come from the listing.
  agent->clearRequests();
  r = adm("GET", "/api/v1/admin/settings/servers");
  ASSERT_EQ(r.status, 200);
  auto health = agent->requests("GET", "/health");
  ASSERT_FALSE(health.empty());
  EXPECT_EQ(health.back().header("Authorization"), "Bearer tok-b");

  // A restarted agent with a new certificate: the old pin refuses it until the row is updated.
  const std::string oldPin = agent->fingerprint();
  ASSERT_TRUE(agent->rotateCertificate());
  // Guards the test itself: if both certificates had the same fingerprint, the checks below would
  // pass without any new pin.
  ASSERT_NE(agent->fingerprint(), oldPin);
  // The address is the same text as the stored one. Sending the field is enough to pin again,
  // which is how an admin accepts a renewed certificate.
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"agent_url", agent->baseURL()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(row(id).AgentTLSFingerprint, agent->fingerprint());
  r = adm("GET", "/api/v1/admin/settings/servers");
  ASSERT_EQ(r.status, 200);
  // The listing connects with the stored pin, so reachable is true only if the new fingerprint
  // made it into the row.
  EXPECT_EQ(r.data().as_array().at(0).at("reachable"), true) << r.raw;

  // Unreachable https keeps the pin; a plain-HTTP address has none.
  const std::string pin = row(id).AgentTLSFingerprint;
  // Nothing is expected to listen on port 1, so no certificate can be read. The update still
  // succeeds and the earlier pin stays, although the address is new.
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"agent_url", "https://127.0.0.2:1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(row(id).AgentTLSFingerprint, pin);
  // This address does not answer either, but the scheme alone decides: without TLS there is no
  // certificate to pin, so the column is emptied.
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"agent_url", "http://127.0.0.2:1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(row(id).AgentTLSFingerprint, "");
}

// Mail-gateway uniqueness and the role-removal rule: the roles already stored, the
// resources present, the roles sent → the status and the warnings.
TEST_F(ServersAPI, RoleRules) {
  // One row of the table. A 409 with no warnings means the gateway rule refused the request; a 409
  // with warnings means the removal rule did.
  struct Case {
    const char* name;
    std::string stored;      // "" : the request creates
    std::string other;       // roles of another active server ("" none)
    int subscriptions, mailboxes, zones;
    std::string sent;
    int status;
    std::vector<std::string> warnings;
  };
  // Roles are split at commas, trimmed and compared whole: "web, mail_gateway " holds the gateway,
  // "mail_gateways" does not. A lone standalone counts as every role, so a create without roles,
  // which defaults to it, collides with another standalone; in "standalone,web" it no longer
  // counts as the gateway. On removal, each role lost is checked against what uses it: going from
  // standalone to web with 1 subscription and 2 mailboxes keeps web and so warns about the
  // mailboxes alone.
  const std::vector<Case> cases = {
      {"create without roles beside standalone", "", "standalone", 0, 0, 0, "", 409, {}},
      {"create web beside standalone", "", "standalone", 0, 0, 0, "web", 201, {}},
      {"create gateway beside standalone,web", "", "standalone,web", 0, 0, 0, "mail_gateway,dns", 201, {}},
      {"create second gateway", "", "web,mail_gateway", 0, 0, 0, "mail_gateway", 409, {}},
      {"create second gateway, blanks around it", "", "web, mail_gateway ", 0, 0, 0, "dns , mail_gateway", 409, {}},
      {"create gateway beside a longer role name", "", "web,mail_gateways", 0, 0, 0, "mail_gateway", 201, {}},
      {"a longer role name is no gateway", "", "web,mail_gateway", 0, 0, 0, "dns,mail_gateway_old", 201, {}},
      {"standalone to dns with subscriptions", "standalone", "", 3, 0, 0, "dns", 409,
       {"3 Subscriptions nutzen diesen Server — Rolle 'web' wird benötigt"}},
      {"standalone to web with mailboxes", "standalone", "", 1, 2, 0, "web", 409,
       {"2 Mailboxen auf diesem Server — Mail-Rolle wird benötigt"}},
      {"dns removed counts every zone", "web,dns", "", 0, 0, 4, "web", 409, {"4 DNS-Zonen würden nicht mehr aufgelöst"}},
      {"web and mail_storage removed, in stored order", "web,mail_storage,backup", "", 2, 1, 0, "backup", 409,
       {"2 Subscriptions (Websites, Datenbanken, FTP) nutzen diesen Server", "1 Mailboxen sind auf diesem Server gespeichert"}},
      {"last gateway removed", "mail_gateway", "", 1, 5, 0, "dns", 409,
       {"Mail-Gateway bedient 5 Mailboxen und kein anderer Server hat diese Rolle"}},
      {"gateway removed while another holds it", "mail_gateway", "web,mail_gateway", 1, 5, 0, "dns", 200, {}},
      {"last gateway removed beside a longer role name", "mail_gateway", "mail_gateways", 1, 5, 0, "dns", 409,
       {"Mail-Gateway bedient 5 Mailboxen und kein anderer Server hat diese Rolle"}},
      {"to standalone blocks nothing", "web,dns", "", 3, 0, 4, "standalone", 200, {}},
      {"unused roles go", "web,dns", "", 0, 0, 0, "backup", 200, {}},
      {"backup is never blocked", "web,backup", "", 0, 0, 0, "web", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left by the case before would change the counts in the warnings and the search for
    // another gateway.
    ASSERT_TRUE(db().exec("TRUNCATE servers, subscriptions, mailboxes, dns_zones RESTART IDENTITY CASCADE"));
    std::uint64_t id = 0;
    // Stays 0 in the create cases; those have no subscriptions, mailboxes or zones that would need
    // a server.
    if (!c.stored.empty()) id = addServer(c.stored);
    if (!c.other.empty()) addServer(c.other);
    for (int i = 0; i < c.subscriptions; ++i) {
      auto sub = addSubscription(id);
      // All mailboxes hang on the first subscription, so c.mailboxes is the total and not a number
      // per subscription. A case with mailboxes therefore needs at least one subscription.
      if (i == 0)
        for (int m = 0; m < c.mailboxes; ++m) addMailbox(sub);
    }
    // The zones name no server, which is why the dns warning counts all of them: 4 zones give "4
    // DNS-Zonen".
    for (int z = 0; z < c.zones; ++z) {
      models::DNSZone zone;
      zone.ZoneName = "zone" + std::to_string(z) + ".example";
      ASSERT_TRUE(db().insert(zone));
    }
    access::Answer r;
    if (c.stored.empty()) {
      object body{{"name", "n"}, {"hostname", "h"}, {"agent_url", "http://203.0.113.9:50000"}, {"agent_token", "t"}};
      // With nothing to send the key is left out altogether, so the route's own default applies
      // instead of an empty string.
      if (!c.sent.empty()) body["roles"] = c.sent;
      r = adm("POST", "/api/v1/admin/settings/servers", body);
    } else {
      r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"roles", c.sent}});
    }
    ASSERT_EQ(r.status, c.status) << r.raw;
    // The two refusals share the status and differ in error code, message and data, so each is
    // checked on its own.
    if (c.status == 409 && c.warnings.empty()) {  // the gateway rule
      EXPECT_EQ(r.error(), "mail_gateway_exists");
      EXPECT_EQ(r.message(), "Die Rolle Mail Gateway ist bereits einem anderen Server zugewiesen");
    }
    if (!c.warnings.empty()) {
      EXPECT_EQ(r.error(), "role_removal_blocked");
      EXPECT_EQ(r.message(), "Rollen können nicht entfernt werden — aktive Ressourcen vorhanden");
      std::vector<std::string> got;
      for (const auto& w : r.data().at("warnings").as_array()) got.emplace_back(w.as_string());
      // Compared as a list, so the order counts too: warnings follow the order of the stored
      // roles.
      EXPECT_EQ(got, c.warnings);
      // A refused change must leave the row as it was.
      EXPECT_EQ(row(id).Roles, c.stored);
    }
    if (c.status == 200) {
      EXPECT_EQ(row(id).Roles, c.sent);
    }
  }
}

TEST_F(ServersAPI, PartialUpdateKeepsPathsAndAnswersAsWritten) {
  auto id = addServer("web");
  // Set by SQL so that the update below meets filled columns it does not mention, and an empty web
  // server that the answer has to fill in.
  ASSERT_TRUE(db().exec("UPDATE servers SET panel_url = 'https://panel.example', phpmyadmin_path = '/pma', "
                        "roundcube_path = '/mail', webserver = '' WHERE id = $1",
                        {db::toValue(id)}));
  // Only two fields are sent. A handler that wrote absent fields as empty would wipe the paths
  // checked below.
  auto r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"name", "renamed"}, {"max_accounts", 7}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.message(), "Server aktualisiert");
  auto s = row(id);
  EXPECT_EQ(s.Name, "renamed");
  EXPECT_EQ(s.MaxAccounts, 7);
  EXPECT_EQ(s.PanelURL, "https://panel.example");
  EXPECT_EQ(s.PhpMyAdminPath, "/pma");
  EXPECT_EQ(s.RoundcubePath, "/mail");
  // Keys of the answer in their order; the web server shows "nginx" for an empty column.
  std::vector<std::string> keys;
  // A Boost.JSON object iterates in insertion order, so this is the order in which the keys stood
  // in the answer; adding or moving a field there has to be repeated in this list.
  for (const auto& kv : r.data().as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "hostname", "mail_hostname", "agent_url", "webserver",
                                            "panel_ssl_mode", "mail_ssl_mode", "has_panel_cert", "has_mail_cert",
                                            "roles", "max_accounts", "panel_url", "phpmyadmin_path", "roundcube_path",
                                            "agent_version", "reachable", "update_available", "active",
                                            "cpu_usage_pct", "memory_usage_pct", "disk_usage_pct", "disk_total_gb",
                                            "disk_free_gb", "account_count"}));
  EXPECT_EQ(r.data().at("webserver"), "nginx");

  // Sent empty still clears.
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(id), {{"phpmyadmin_path", ""}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(row(id).PhpMyAdminPath, "");
  EXPECT_EQ(row(id).RoundcubePath, "/mail");

  // A number without a row is 404; an id that is no number is refused with 400.
  for (auto [path, status, error] : {std::tuple{"/api/v1/admin/settings/servers/999", 404, "not found"},
                                     {"/api/v1/admin/settings/servers/x", 400, "invalid id"}}) {
    r = adm("PUT", path, {{"name", "n"}});
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.error(), error);
  }
  // Deleting is idempotent: an ID without a row gets the same answer as a successful delete.
  r = adm("DELETE", "/api/v1/admin/settings/servers/999");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.message(), "Server gelöscht");
  // Having no metrics is not an error: the status is 200, data is null and the message says so.
  r = adm("GET", "/api/v1/admin/settings/servers/" + std::to_string(id) + "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.data().is_null());
  EXPECT_EQ(r.message(), "Keine Metriken vorhanden");
}

// The switch re-sends each site in full (aliases, WAF, deny list; "apache" for an empty
// handler) and goes on after a site fails. It selects the sites by their own server, not
// their subscription's.
TEST_F(ServersAPI, WebServerSwitchSendsFullRequests) {
  auto agent = startAgent("tok");
  ASSERT_TRUE(agent);
  models::Server srv;
  srv.Roles = "web";
  srv.Webserver = "nginx";
  auto reg = fake::registerServer(db(), *agent, key, srv);
  ASSERT_TRUE(reg) << reg.error().msg;
  auto sub = addSubscription(reg->ID);
  // Belongs to a server ID other than the agent's, so a site under it shows whose server decides.
  auto elsewhere = addSubscription(reg->ID + 100);
  std::vector<models::Site> sites;
  for (int i = 0; i < 3; ++i) {
    models::Site site;
    // Site 1 has its subscription elsewhere but lives on this server, so it must be sent. The
    // foreign site below is the reverse and must not be.
    site.SubscriptionID = i == 1 ? elsewhere : sub;
    site.ServerID = reg->ID;
    site.LinuxUsername = "site" + std::to_string(i);
    site.Domain = "site" + std::to_string(i) + ".example";
    // Site 2 has no handler stored and is the one that tests the fallback to "apache".
    site.PHPHandler = i == 2 ? "" : "fpm";
    site.WafEnabled = true;
    site.IPDenyList = "198.51.100.7";
    ASSERT_TRUE(db().insert(site));
    // An alias points to a domain and the domain to the site, so the aliases in a request can be
    // found only if this middle row exists.
    models::Domain d;
    d.SubscriptionID = sub;
    d.SiteID = site.ID;
    d.Name = site.Domain;
    ASSERT_TRUE(db().insert(d));
    models::DomainAlias a;
    a.DomainID = d.ID;
    a.SubscriptionID = sub;
    a.Name = "alias" + std::to_string(i) + ".example";
    ASSERT_TRUE(db().insert(a));
    sites.push_back(site);
  }
  models::Site foreign;  // the subscription's server, but the site lives on another
  foreign.SubscriptionID = sub;
  foreign.ServerID = reg->ID + 100;
  foreign.LinuxUsername = "foreign";
  foreign.Domain = "foreign.example";
  ASSERT_TRUE(db().insert(foreign));
  // The first site fails, so the requests for the other two prove that the loop carries on.
  agent->script("PUT", "/api/v1/sites/site0/reconfigure", fake::Reply::error(500, "broken"));

  // Only the web server is sent, and the answer is 200 in spite of the scripted failure, since the
  // sites are handled in the background.
  auto r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(reg->ID), {{"webserver", "apache"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  backgroundPool().waitIdle();
  auto roles = agent->requests("POST", "/api/v1/agent/apply-roles");
  // One push covers the whole server and carries the new web server; the sites follow with a
  // request each.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].json().at("webserver"), "apache");
  for (const auto& site : sites) {
    SCOPED_TRACE(site.LinuxUsername);
    auto calls = agent->requests("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure");
    // Exactly one call each, the failing site included: it is not tried again.
    ASSERT_EQ(calls.size(), 1u);
    auto body = calls[0].json().as_object();
    EXPECT_EQ(body.at("waf_enabled"), true);
    // Dropping the four letters of "site" leaves the number: site2 gives 2 and so alias2.example.
    EXPECT_EQ(serialize(body.at("aliases")), "[\"alias" + site.LinuxUsername.substr(4) + ".example\"]");
    EXPECT_EQ(serialize(body.at("deny_ips")), "[\"198.51.100.7\"]");
    EXPECT_EQ(std::string(body.at("php_handler").as_string()), site.PHPHandler.empty() ? "apache" : site.PHPHandler);
  }
  EXPECT_TRUE(agent->requests("PUT", "/api/v1/sites/foreign/reconfigure").empty());

  // The same web server again starts nothing.
  agent->clearRequests();
  r = adm("PUT", "/api/v1/admin/settings/servers/" + std::to_string(reg->ID), {{"webserver", "apache"}});
  ASSERT_EQ(r.status, 200);
  backgroundPool().waitIdle();
  EXPECT_TRUE(agent->requests("POST", "/api/v1/agent/apply-roles").empty());
}

// The agent program is pushed under the request; what cannot be resolved or read is
// answered as written. Suggestions default to the web role.
TEST_F(ServersAPI, AgentUpdateAndSuggestions) {
  auto agent = startAgent("tok");
  ASSERT_TRUE(agent);
  auto reg = fake::registerServer(db(), *agent, key);
  ASSERT_TRUE(reg);
  // Serves two checks: the push to an inactive server is refused, and its dns role must not put it
  // among the suggestions.
  auto inactive = addServer("dns", false);
  const auto program = std::filesystem::temp_directory_path() / ("hd-push-" + std::to_string(::getpid()));
  // The path is set before the file exists, so the first request meets a program it cannot read.
  w->settings->setAgentBinaryPath(program.string());
  const std::string path = "/api/v1/admin/settings/servers/" + std::to_string(reg->ID) + "/update-agent";

  auto r = adm("POST", path);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.error(), "Binary nicht lesbar");
  // The temporary stream is closed at the end of the statement, so the next request reads the
  // whole file.
  std::ofstream(program, std::ios::binary) << "new agent";
  r = adm("POST", path);
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.message(), "Agent wird aktualisiert");
  auto pushed = agent->requests("POST", "/api/v1/agent/update");
  // One push for two requests: the attempt with the unreadable file never reached the agent.
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].body, "new agent");
  r = adm("POST", "/api/v1/admin/settings/servers/" + std::to_string(inactive) + "/update-agent");
  EXPECT_EQ(r.status, 404);
  // The text names the server by ID and by its stored name, here the "srv" that addServer writes.
  EXPECT_EQ(r.error(), "server " + std::to_string(inactive) + " (srv) is inactive");
  std::filesystem::remove(program);

  // Without a role the search is for web. The registered server qualifies as standalone, the
  // inactive dns row on neither count.
  r = adm("GET", "/api/v1/admin/settings/servers/suggestions");
  ASSERT_EQ(r.status, 200) << r.raw;
  ASSERT_EQ(r.data().as_array().size(), 1u);
  EXPECT_EQ(r.data().as_array()[0].at("server_id").to_number<std::uint64_t>(), reg->ID);
  r = adm("GET", "/api/v1/admin/settings/servers/suggestions?role=dns");
  EXPECT_EQ(r.data().as_array().size(), 1u);  // standalone counts as every role; the dns row is inactive
}

// Agents are asked side by side: a hung first agent leaves the later ones reachable.
TEST_F(ServersAPI, ListingSurvivesAHungAgent) {
  auto hung = startAgent("a");
  auto fine = startAgent("b");
  ASSERT_TRUE(hung && fine);
  // The hung agent is registered first on purpose: asked one after another, it would use up the
  // time before the second had its turn.
  ASSERT_TRUE(fake::registerServer(db(), *hung, key));
  ASSERT_TRUE(fake::registerServer(db(), *fine, key));
  // The delay has to stay longer than the listing's deadline; if that deadline is raised past six
  // seconds, this agent would count as reachable and the test would fail.
  hung->script("GET", "/health", fake::Reply::data(object{{"version", "x"}}).after(std::chrono::seconds(6)));
  auto r = adm("GET", "/api/v1/admin/settings/servers");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& items = r.data().as_array();
  ASSERT_EQ(items.size(), 2u);
  // The listing still answers 200 and shows a timeout merely as an unreachable row.
  EXPECT_EQ(items[0].at("reachable"), false);
  EXPECT_EQ(items[1].at("reachable"), true);
  // The reference is the hung first server: nothing to compare against.
  EXPECT_EQ(items[1].at("update_available"), false);
}

// Host choice by service and row; the agent's refusal stores nothing; a custom
// certificate's key is stored sealed.
TEST_F(ServersAPI, ServerCertificate) {
  auto agent = startAgent("tok");
  ASSERT_TRUE(agent);
  // Host is the name expected at the agent and in the answer; it is empty where the status is 400.
  struct Case {
    const char* service;
    std::string mail, panelURL, hostname;
    int status;
    std::string host;
  };
  // For "panel" the first name present wins: the host of the panel URL, then the hostname, then
  // the mail hostname. The URL loses scheme, port and path, so its first row gives panel.example.
  // Any other service, "both" and the unknown "other" included, takes the mail hostname alone,
  // which is why "mail" without one is refused although a panel URL and a hostname are set.
  for (const auto& c : {
           Case{"panel", "mail.example", "https://panel.example:8443/admin", "h.example", 200, "panel.example"},
           Case{"panel", "mail.example", "", "h.example", 200, "h.example"},
           Case{"panel", "mail.example", "", "", 200, "mail.example"},
           Case{"panel", "", "", "", 400, ""},
           Case{"both", "mail.example", "https://panel.example", "h.example", 200, "mail.example"},
           Case{"mail", "", "https://panel.example", "h.example", 400, ""},
           Case{"other", "mail.example", "", "", 200, "mail.example"},
       }) {
    SCOPED_TRACE(std::string(c.service) + " " + c.mail + " " + c.panelURL + " " + c.hostname);
    ASSERT_TRUE(db().exec("TRUNCATE servers RESTART IDENTITY CASCADE"));
    models::Server srv;
    srv.MailHostname = c.mail;
    srv.PanelURL = c.panelURL;
    auto reg = fake::registerServer(db(), *agent, key, srv);
    ASSERT_TRUE(reg);
    // Written after registration, so the row holds the case's value, an empty one included,
    // whatever registration stored.
    ASSERT_TRUE(db().updateFields<models::Server>(reg->ID, {{"hostname", c.hostname}}));
    // One agent serves all cases, so the calls of the previous one must go before counting.
    agent->clearRequests();
    auto r = adm("POST", "/api/v1/admin/settings/servers/" + std::to_string(reg->ID) + "/ssl",
                 {{"service", c.service}, {"mode", "letsencrypt"}, {"cert_pem", "CERT"}});
    ASSERT_EQ(r.status, c.status) << r.raw;
    if (c.status == 400) {
      EXPECT_EQ(r.error(), "no hostname configured");
      // No installation is expected for a refused case, so there is no call to look at.
      continue;
    }
    auto calls = agent->requests("POST", "/api/v1/ssl/install-server");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::string(calls[0].json().at("hostname").as_string()), c.host);
    // The request sent a certificate along with the letsencrypt mode; it must not be passed on,
    // since it belongs to the custom mode.
    EXPECT_FALSE(calls[0].json().as_object().contains("cert_pem"));
    EXPECT_EQ(std::string(r.data().at("hostname").as_string()), c.host);
  }

  ASSERT_TRUE(db().exec("TRUNCATE servers RESTART IDENTITY CASCADE"));
  models::Server srv;
  srv.MailHostname = "mail.example";
  auto reg = fake::registerServer(db(), *agent, key, srv);
  ASSERT_TRUE(reg);
  const std::string path = "/api/v1/admin/settings/servers/" + std::to_string(reg->ID) + "/ssl";
  const object custom{{"service", "both"}, {"mode", "custom"}, {"cert_pem", "CERT"}, {"key_pem", "KEY"}};
  // Holds for a single request: the same POST further down succeeds without another script.
  agent->script("POST", "/api/v1/ssl/install-server", fake::Reply::error(500, "acme down"));
  auto r = adm("POST", path, custom);
  // The agent's 500 reaches the admin as 502, which tells a failure behind the panel from one in
  // the panel.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.message(), "SSL-Installation fehlgeschlagen");
  // The agent is asked before the row is written, so mode and certificate are still those from
  // before the request.
  EXPECT_EQ(row(reg->ID).PanelSSLMode, "letsencrypt");
  EXPECT_EQ(row(reg->ID).MailSSLCert, "");

  r = adm("POST", path, custom);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.message(), "SSL-Zertifikat installiert");
  // Service "both" fills the panel and the mail columns from one upload. The certificate is public
  // and stored as sent; the key has to be decrypted before it compares equal.
  auto s = row(reg->ID);
  EXPECT_EQ(s.PanelSSLMode, "custom");
  EXPECT_EQ(s.MailSSLCert, "CERT");
  EXPECT_EQ(crypto::Decrypt(key, s.PanelSSLKey).value(), "KEY");
  EXPECT_EQ(crypto::Decrypt(key, s.MailSSLKey).value(), "KEY");

  // Let's Encrypt afterwards changes the mode and keeps the stored certificate.
  r = adm("POST", path, {{"service", "panel"}, {"mode", "letsencrypt"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(row(reg->ID).PanelSSLMode, "letsencrypt");
  EXPECT_EQ(row(reg->ID).PanelSSLCert, "CERT");
}

}  // namespace
}  // namespace hd::test
