// Site creation and deletion through the router against the fake agent: the order of the
// checks, what each failure leaves on either side, application ports and document roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "handlers/site/site.hpp"
#include "integration/sites/site_fixture.hpp"
#include "middleware/caller_limit.hpp"
#include "models/panel.hpp"
#include "support/eventually.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// Starts from a valid PHP 8.3 site and then assigns each pair of `extra`, so a key given there
// replaces a default instead of adding a second one. Nothing is checked here, which lets the tests
// send malformed domains and values as they are.
std::string createBody(std::string_view domain, json::object extra = {}) {
  json::object o{{"domain", domain}, {"php_version", "8.3"}};
  for (auto& kv : extra) o[kv.key()] = kv.value();
  return json::serialize(o);
}

using SiteCreate = SiteTest;

// Follows one creation through everything it leaves behind: the answer, the stored row, the exact
// request to the agent and a single audit entry. A field added to the answer or to the agent's
// body has to be added here too, since both are compared whole.
TEST_F(SiteCreate, CustomerCreatesASiteOnItsSubscriptionServerAgentFirst) {
  auto t = addTenant([](models::Package& p) { p.PHPWorkers = 7; });
  // Each of these inputs is expected back changed: the blanks around the domain are gone while its
  // capital stays, handler "nginx" becomes "fpm", and the empty document root becomes
  // "public_html".
  auto a = callAs(t.token, "POST", "/api/v1/sites",
                  createBody("  Shop.example  ", {{"php_handler", "nginx"}, {"document_root", ""}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Site erfolgreich angelegt");
  const auto& d = a.data().as_object();
  // A boost::json object iterates in insertion order, so comparing the keys as a vector pins their
  // order in the answer as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "customer_id", "customer_name", "server_id", "linux_username", "domain", "document_root",
                      "php_version", "php_handler", "php_workers", "ssh_enabled", "redirect_http_to_https",
                      "nginx_directives", "webserver", "preview_hash", "app_type", "app_port", "app_command",
                      "perf_opcache_enabled", "perf_opcache_memory", "perf_gzip_enabled", "perf_gzip_level",
                      "perf_browser_cache_ttl", "perf_xmlrpc_blocked", "perf_client_max_body_size", "waf_enabled",
                      "active", "created_at", "updated_at"}));
  EXPECT_EQ(d.at("domain"), "Shop.example");
  EXPECT_EQ(d.at("customer_name"), "Erika Muster");
  // The answer leaves the web server empty while the agent's request below names "nginx": the
  // default is filled in for the agent and not shown to the customer.
  EXPECT_EQ(d.at("webserver"), "");
  EXPECT_EQ(d.at("php_handler"), "fpm");
  // The 7 comes from the package set up above; a site whose subscription cannot be found gets 5
  // instead (see SubscriptionsAndServers).
  EXPECT_EQ(d.at("php_workers").to_number<std::int64_t>(), 7);
  EXPECT_EQ(d.at("document_root"), "public_html");
  EXPECT_EQ(d.at("app_type"), "php");
  // The last four characters differ from run to run, so only the form is checked: customer 12
  // could get "web_12_a7k2". The doubled braces are fmt's escape and leave "{4}" in the
  // expression.
  const std::string user(d.at("linux_username").as_string());
  EXPECT_TRUE(std::regex_match(user, std::regex(fmt::format("web_{}_[a-z0-9]{{4}}", t.customerID)))) << user;

  auto row = siteRow(d.at("id").to_number<std::uint64_t>());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SubscriptionID, t.subscriptionID);
  EXPECT_EQ(row->ServerID, 1u);
  EXPECT_EQ(row->PerfGzipLevel, 5);

  EXPECT_EQ(agentCalls(), std::vector<std::string>{"POST /api/v1/sites"});
  // Object equality ignores the order of keys but not an extra one, so this also states what the
  // agent is not sent, such as the worker count or an application port.
  EXPECT_EQ(agentBodies("POST", "/api/v1/sites").at(0),
            (json::object{{"username", user},
                          {"domain", "Shop.example"},
                          {"document_root", "public_html"},
                          {"php_version", "8.3"},
                          {"ssh_enabled", false},
                          {"redirect_http_to_https", false},
                          {"webserver", "nginx"},
                          {"php_handler", "fpm"},
                          {"app_type", "php"}}));
  auto audit = db().list<models::AuditLog>(db::where("resource_type = 'site'"));
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ(audit->at(0).Action, "create");
  EXPECT_EQ(audit->at(0).ResourceName, "Shop.example");
}

// Both requests carry a domain that would be answered with 400 if it were looked at first. Getting
// 403 and 409 instead proves that the subscription and the site quota are checked before it, and
// the agent hears of neither request.
TEST_F(SiteCreate, TheGateAnswersBeforeTheDomainIsLookedAt) {
  auto none = addTenant({}, 1, false);
  auto a = callAs(none.token, "POST", "/api/v1/sites", createBody("not a domain"));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "no_subscription");

  auto full = addTenant([](models::Package& p) { p.MaxSites = 1; });
  addSite(full, "first.example");
  a = callAs(full.token, "POST", "/api/v1/sites", createBody("not a domain"));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.error(), "quota_exceeded");
  EXPECT_TRUE(agentCalls().empty());
}

// The rows run in order against one database, so a site created by an earlier row is there for the
// later ones. Names are compared without regard to case, and a domain's owner also holds the names
// below it.
TEST_F(SiteCreate, BadAndTakenDomains) {
  auto t = addTenant();
  auto other = addTenant();
  addSite(other, "taken.example");
  addDomain("other.example", other.customerID);
  addDomain("mine.example", t.customerID);

  struct Case {
    std::string domain;
    bool admin;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"nodot", false, 400, "invalid domain"},
      {"under_score.example", false, 400, "invalid domain"},
      {"TAKEN.Example", false, 409, "domain already in use"},
      {"TAKEN.Example", true, 409, "domain already in use"},
      {"shop.other.example", false, 409, "domain already in use"},
      {"OTHER.example", false, 409, "domain already in use"},
      {"www.mine.example", false, 201, "<null>"},
      {"shop.other.example", true, 409, "domain already in use"},
      {"free.other-owner.example", true, 201, "<null>"},
  };
  for (const auto& k : cases) {
    json::object extra;
    if (k.admin) extra["customer_id"] = t.customerID;
    auto a = k.admin ? callAs(admin, "POST", "/api/v1/admin/sites", createBody(k.domain, extra))
                     : callAs(t.token, "POST", "/api/v1/sites", createBody(k.domain));
    EXPECT_EQ(a.status, k.status) << k.domain << " " << a.raw;
    // A successful answer has no error, which the helper renders as "<null>"; the table uses that
    // text for the rows expected to succeed.
    EXPECT_EQ(a.error(), k.error) << k.domain;
  }
  // The site added for "taken.example" plus the two rows answered with 201; no refused row left a
  // site behind.
  EXPECT_EQ(siteCount(), 3);
}

// Shows how the subscription decides the server, for a foreign, an unknown and an unreachable one.
// Only the administrator's unknown subscription falls back to a default server; one that names an
// unusable server fails instead of moving the site elsewhere.
TEST_F(SiteCreate, SubscriptionsAndServers) {
  auto t = addTenant();
  auto other = addTenant();
  // A customer may not name another customer's subscription.
  auto a = callAs(t.token, "POST", "/api/v1/sites",
                  createBody("foreign.example", {{"subscription_id", other.subscriptionID}}));
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.error(), "subscription does not belong to customer");
  EXPECT_EQ(a.message(), "Forbidden");

  // An administrator naming a subscription that does not exist: first active server, 5
  // workers, the named id kept.
  a = callAs(admin, "POST", "/api/v1/admin/sites",
             createBody("ghost.example", {{"customer_id", t.customerID}, {"subscription_id", 999}}));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.data().at("php_workers").to_number<std::int64_t>(), 5);
  EXPECT_EQ(a.data().at("server_id").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(siteRow(a.data().at("id").to_number<std::uint64_t>())->SubscriptionID, 999u);

  // A subscription on an inactive or missing server stops at the agent: no fall-back.
  models::Server off;
  // The id is set by hand so the loop below can name this inactive server as 2; 99 is never
  // inserted and stands for the missing one.
  off.ID = 2;
  off.Name = "off";
  off.Hostname = "off.example";
  off.Active = false;
  ASSERT_TRUE(db().insert(off));
  for (std::uint64_t server : {2u, 99u}) {
    // Forgets the requests recorded so far, so that the empty list checked below speaks for this
    // turn alone.
    agent->clearRequests();
    auto s = addTenant({}, server);
    a = callAs(s.token, "POST", "/api/v1/sites", createBody(fmt::format("srv{}.example", server)));
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.message(), "Server nicht erreichbar");
    EXPECT_TRUE(agentCalls().empty());
  }
  // Only "ghost.example" is left: the two answers of 502 wrote no row, or removed it again.
  EXPECT_EQ(siteCount(), 1);
}

// With every server inactive and a subscription that names none, creation still succeeds and
// records server 1, but nothing is sent to the agent. This differs from a subscription tied to an
// inactive server, which is answered with 502.
TEST_F(SiteCreate, WithoutAnyActiveServerTheRowIsWrittenWithoutAgent) {
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false"));
  auto t = addTenant({}, std::nullopt);
  auto a = callAs(t.token, "POST", "/api/v1/sites", createBody("offline.example"));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.data().at("server_id").to_number<std::uint64_t>(), 1u);
  EXPECT_TRUE(agentCalls().empty());
}

// Covers the two sides on which creation can fail. When the agent refuses, no row may remain; when
// the database refuses, the agent must not have been called, so there is nothing to undo there.
TEST_F(SiteCreate, AgentRefusalWritesNothingAndAFailedInsertIsUndoneOnTheAgent) {
  auto t = addTenant();
  // The agent's own text, "disk full", has to reach the caller inside the error, next to the
  // panel's general message.
  agent->script("POST", "/api/v1/sites", fake::Reply::error(500, "disk full"));
  auto a = callAs(t.token, "POST", "/api/v1/sites", createBody("refused.example"));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Agent konnte die Site nicht anlegen");
  EXPECT_NE(a.error().find("disk full"), std::string::npos) << a.error();
  EXPECT_EQ(siteCount(), 0);

  // A trigger makes the real database refuse the insert, so the handler meets a genuine failure
  // and not a simulated one. Its WHEN clause limits it to "broken.example".
  ASSERT_TRUE(db().exec(
      "CREATE FUNCTION refuse_site() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused by test'; END $$ "
      "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_site BEFORE INSERT ON sites FOR EACH ROW "
                        "WHEN (NEW.domain = 'broken.example') EXECUTE FUNCTION refuse_site()"));
  // The refused attempt above did reach the agent; without this its request would still be in the
  // list that has to be empty below.
  agent->clearRequests();
  a = callAs(t.token, "POST", "/api/v1/sites", createBody("broken.example"));
  (void)db().exec("DROP TRIGGER refuse_site ON sites");
  (void)db().exec("DROP FUNCTION refuse_site()");
  // The caller gets a fixed text: the trigger's "refused by test" stays out of the answer, unlike
  // the agent's message in the first half.
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.error(), "internal server error");
  // The row comes before the agent's site: a refused insert never reaches the agent.
  EXPECT_TRUE(agentCalls().empty());
  EXPECT_EQ(siteCount(), 0);
}

// Ports of the server's own services (and every stored agent address's port) are refused on
// both routes and skipped by the automatic choice; a customer's port another site holds is a
// conflict.
TEST_F(SiteCreate, ApplicationPorts) {
  // Only this tenant's package permits Node.js and Python; `plain` keeps the default package and
  // serves the row that expects 403.
  auto t = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  auto plain = addTenant();
  // Port 3001 is where the automatic choice starts. Writing it straight into the row makes it
  // taken without going through the route under test.
  auto taken = addSite(t, "taken-port.example");
  ASSERT_TRUE(db().updateFields<models::Site>(taken.ID, {{"app_port", std::int64_t{3001}}}));
  // The server is inactive, yet its agent's port 3002 still counts as reserved. Together with the
  // held 3001 this is why the row "next-free" expects 3003.
  models::Server node;  // an agent listening on an application port
  node.Name = "node2";
  node.Hostname = "node2.example";
  node.AgentURL = "https://node2.example:3002/";
  node.Active = false;
  ASSERT_TRUE(db().insert(node));

  struct Case {
    std::string name;
    bool admin;
    const Tenant* who;
    json::object extra;
    int status;
    std::int64_t port;  // expected on success
  };
  // Rows that succeed keep their port for the rest of the table. The passive FTP range is closed
  // at both ends: 40000 and 40100 are refused and 40101 is the first port accepted after it.
  // "php-with-port" names no application type, so the site is a PHP one, for which a port is
  // invalid.
  const Case cases[] = {
      {"admin-8080", true, &t, {{"app_type", "nodejs"}, {"app_port", 8080}}, 400, 0},
      {"admin-ssh", true, &t, {{"app_type", "nodejs"}, {"app_port", 22}}, 400, 0},
      {"admin-dns-api", true, &t, {{"app_type", "nodejs"}, {"app_port", 8081}}, 400, 0},
      {"admin-any", true, &t, {{"app_type", "nodejs"}, {"app_port", 8082}}, 201, 8082},
      {"next-free", false, &t, {{"app_type", "python"}}, 201, 3003},
      {"own-choice", false, &t, {{"app_type", "nodejs"}, {"app_port", 4000}}, 201, 4000},
      {"mariadb", false, &t, {{"app_type", "nodejs"}, {"app_port", 3306}}, 400, 0},
      {"postgresql", false, &t, {{"app_type", "nodejs"}, {"app_port", 5432}}, 400, 0},
      {"redis", false, &t, {{"app_type", "nodejs"}, {"app_port", 6379}}, 400, 0},
      {"managesieve", false, &t, {{"app_type", "nodejs"}, {"app_port", 4190}}, 400, 0},
      {"dns-api", false, &t, {{"app_type", "nodejs"}, {"app_port", 8081}}, 400, 0},
      {"dkim-milter", false, &t, {{"app_type", "nodejs"}, {"app_port", 8891}}, 400, 0},
      {"php-fpm", false, &t, {{"app_type", "nodejs"}, {"app_port", 9000}}, 400, 0},
      {"content-filter", false, &t, {{"app_type", "nodejs"}, {"app_port", 10024}}, 400, 0},
      {"content-filter-return", false, &t, {{"app_type", "nodejs"}, {"app_port", 10025}}, 400, 0},
      {"memcached", false, &t, {{"app_type", "nodejs"}, {"app_port", 11211}}, 400, 0},
      {"spam-milter", false, &t, {{"app_type", "nodejs"}, {"app_port", 11332}}, 400, 0},
      {"spam-worker", false, &t, {{"app_type", "nodejs"}, {"app_port", 11333}}, 400, 0},
      {"spam-controller", false, &t, {{"app_type", "nodejs"}, {"app_port", 11334}}, 400, 0},
      {"monitoring", false, &t, {{"app_type", "nodejs"}, {"app_port", 19999}}, 400, 0},
      {"ftp-passive-first", false, &t, {{"app_type", "nodejs"}, {"app_port", 40000}}, 400, 0},
      {"ftp-passive-last", false, &t, {{"app_type", "nodejs"}, {"app_port", 40100}}, 400, 0},
      {"after-ftp-passive", false, &t, {{"app_type", "nodejs"}, {"app_port", 40101}}, 201, 40101},
      {"agent-default", false, &t, {{"app_type", "nodejs"}, {"app_port", 50000}}, 400, 0},
      {"agent-stored", false, &t, {{"app_type", "nodejs"}, {"app_port", 3002}}, 400, 0},
      {"below-range", false, &t, {{"app_type", "nodejs"}, {"app_port", 80}}, 400, 0},
      {"above-range", false, &t, {{"app_type", "nodejs"}, {"app_port", 65535}}, 400, 0},
      {"in-use", false, &t, {{"app_type", "nodejs"}, {"app_port", 3001}}, 409, 0},
      {"php-with-port", false, &t, {{"app_port", 2000}}, 400, 0},
      {"no-permission", false, &plain, {{"app_type", "nodejs"}}, 403, 0},
  };
  for (const auto& k : cases) {
    auto extra = k.extra;
    if (k.admin) extra["customer_id"] = k.who->customerID;
    auto domain = k.name + ".example";
    auto a = k.admin ? callAs(admin, "POST", "/api/v1/admin/sites", createBody(domain, extra))
                     : callAs(k.who->token, "POST", "/api/v1/sites", createBody(domain, extra));
    // Fatal on a mismatch, because the port is read from the answer's data next and a refusal
    // carries none.
    ASSERT_EQ(a.status, k.status) << k.name << " " << a.raw;
    if (k.status == 201) {
      EXPECT_EQ(a.data().at("app_port").to_number<std::int64_t>(), k.port) << k.name;
    } else if (k.status == 400) {
      EXPECT_EQ(a.error(), "invalid app_port") << k.name;
    } else if (k.status == 409) {
      EXPECT_EQ(a.error(), "app_port already in use") << k.name;
      EXPECT_EQ(a.message(), "Port wird bereits verwendet") << k.name;
    }
  }
}

// Customers choosing one port at the same moment: the hold lets exactly one have it.
TEST_F(SiteCreate, ConcurrentChoicesOfOnePortGiveOneSite) {
  // The package must permit applications, or all six requests would end at 403 before any of them
  // competed for the port.
  auto t = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  constexpr int kSites = 6;
  std::vector<int> statuses(kSites, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSites; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes only its own element of a vector sized beforehand, so no lock is
      // needed; the results are read after the joins.
      statuses[static_cast<std::size_t>(i)] =
          callAs(t.token, "POST", "/api/v1/sites",
                 createBody(fmt::format("same-port{}.example", i), {{"app_type", "nodejs"}, {"app_port", 4500}}))
              .status;
    });
  for (auto& th : threads) th.join();
  // One success and five conflicts account for all six answers, so a request turned away for any
  // other reason, such as the caller's write limit, fails the test too.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 201), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), kSites - 1);
}

// Eight simultaneous creations leave the port to the server, which must hand out eight different
// ones without a gap.
TEST_F(SiteCreate, ConcurrentApplicationSitesGetDistinctPorts) {
  // The default package does not permit applications, as ApplicationPorts shows for a customer;
  // the administrator's route creates them regardless.
  auto t = addTenant();
  constexpr int kSites = 8;
  // More writes of one caller at once than its bound lets through.
  middleware::setCallerWriteLimit(kSites);
  // Zero marks a creation that did not succeed, which is why the set of ports must not contain it.
  std::vector<std::int64_t> ports(kSites, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSites; ++i)
    threads.emplace_back([&, i] {
      auto a = callAs(admin, "POST", "/api/v1/admin/sites",
                      createBody(fmt::format("app{}.example", i), {{"customer_id", t.customerID}, {"app_type", "nodejs"}}));
      if (a.status == 201) ports[static_cast<std::size_t>(i)] = a.data().at("app_port").to_number<std::int64_t>();
    });
  for (auto& th : threads) th.join();
  // Put back before the checks, so that the raised limit does not carry over into other tests of
  // the same process.
  middleware::setCallerWriteLimit(middleware::kDefaultCallerWriteLimit);
  std::set<std::int64_t> distinct(ports.begin(), ports.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSites));
  EXPECT_FALSE(distinct.contains(0));
  EXPECT_EQ(*distinct.begin(), 3001);
  // Eight distinct ports from 3001 to 3008 leave no room for a gap: two requests that met on one
  // port did not push each other further than the next free one.
  EXPECT_EQ(*distinct.rbegin(), 3001 + kSites - 1);
}

// Document roots and commands end up in configuration on the server, so characters that would end
// a directive or begin a new line are refused, to administrators as well. The rows name no
// application type: the command is checked on a PHP site too.
TEST_F(SiteCreate, DocumentRootsAndCommandsThatWouldAlterTheServerConfiguration) {
  auto t = addTenant();
  struct Case {
    std::string name;
    bool admin;
    json::object extra;
    int status;
    std::string error;
  };
  // "escape-inside" begins in an allowed folder, but goes one level down and two up, which ends
  // above the start. An absolute path is refused to the customer and accepted from the
  // administrator.
  const Case cases[] = {
      {"parent", false, {{"document_root", "../../other"}}, 400, "invalid document_root"},
      {"escape-inside", false, {{"document_root", "public_html/../../x"}}, 400, "invalid document_root"},
      {"absolute-foreign", false, {{"document_root", "/var/www/customers/other/public_html"}}, 400,
       "invalid document_root"},
      {"admin-absolute", true, {{"document_root", "/srv/www/site"}}, 201, "<null>"},
      {"semicolon", true, {{"document_root", "public_html; root /"}}, 400, "invalid document_root"},
      {"brace", false, {{"document_root", "public_html}"}}, 400, "invalid document_root"},
      {"quote", true, {{"document_root", "pub\"lic"}}, 400, "invalid document_root"},
      {"newline", false, {{"document_root", "pub\nlic"}}, 400, "invalid document_root"},
      {"command-lf", true, {{"app_command", "node app.js\nExecStartPre=/bin/sh"}}, 400, "invalid app_command"},
      // A unit file reads "%h" as a specifier: the command is sent with its "%" doubled. A
      // trailing "\" is a continuation there, which no encoding undoes.
      {"command-percent", true, {{"app_command", "node app.js --log=%h-%Y.log"}}, 201, "<null>"},
      {"command-continued", true, {{"app_command", "node app.js \\"}}, 400, "invalid app_command"},
      // "+" (and "!") before the executable runs it with full privileges, outside the site's user.
      {"command-privileged", false, {{"app_command", "+/bin/sh -c id"}}, 400, "invalid app_command"},
      {"command-plain", false, {{"app_command", "node app.js --port=3000"}}, 201, "<null>"},
  };
  for (const auto& k : cases) {
    auto extra = k.extra;
    if (k.admin) extra["customer_id"] = t.customerID;
    auto domain = k.name + ".example";
    auto a = k.admin ? callAs(admin, "POST", "/api/v1/admin/sites", createBody(domain, extra))
                     : callAs(t.token, "POST", "/api/v1/sites", createBody(domain, extra));
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.name;
    // An accepted document root must come back exactly as it was sent, with no rewriting.
    if (k.status == 201 && k.extra.contains("document_root")) {
      EXPECT_EQ(a.data().at("document_root"), k.extra.at("document_root")) << k.name;
    }
  }
  auto made = agent->requests("POST", "/api/v1/sites");
  // The three rows answered with 201: "admin-absolute", "command-percent" and "command-plain". The
  // refused ones never reached the agent.
  ASSERT_EQ(made.size(), 3u);
  for (const auto& r : made)
    if (r.json().at("domain") == "command-percent.example") {
      EXPECT_EQ(r.json().at("app_command"), "node app.js --log=%%h-%%Y.log");
    }
}

// Passes its own generator in place of the random one, so each draw is known in advance and the
// limit of ten attempts can be reached on purpose.
TEST_F(SiteCreate, TakenOrReservedNamesAreDrawnAgainAndTenInARowFail) {
  auto t = addTenant();
  addSite(t, "x.example", "web_1_aaaa");
  // The generator repeats a name that a site already holds, so all ten attempts collide and the
  // result is an error rather than a duplicate.
  auto got = w->site->generateUniqueUsername(t.customerID, [] { return std::string("web_1_aaaa"); });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, fmt::format("could not generate unique linux username for customer {} after 10 attempts",
                                         t.customerID));
  int draws = 0;
  // The first two draws return the taken name and the third a free one, so the call succeeds on
  // its third attempt.
  got = w->site->generateUniqueUsername(t.customerID, [&] { return ++draws < 3 ? "web_1_aaaa" : "web_1_bbbb"; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "web_1_bbbb");
  // A reserved account, a name a subscription or an FTP login holds: each is drawn again.
  const char* names[] = {"root", "www-data", "xy", "heldsub", "heldftp", "web_1_cccc"};
  models::Subscription sub;
  sub.CustomerID = t.customerID;
  sub.LinuxUsername = "heldsub";
  ASSERT_TRUE(db().insert(sub));
  models::FTPAccount ftp;
  ftp.Username = "heldftp";
  ASSERT_TRUE(db().insert(ftp));
  // The counter stands at 3 after the previous call; without the reset the draws would begin at
  // "heldsub" and skip the reserved names. The free name comes sixth, within the ten attempts.
  draws = 0;
  got = w->site->generateUniqueUsername(t.customerID, [&] { return std::string(names[draws++]); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "web_1_cccc");
  // No row holds "root", so this failure comes from the name being reserved and not from a
  // collision in the database.
  got = w->site->generateUniqueUsername(t.customerID, [] { return std::string("root"); });
  ASSERT_FALSE(got);
}

using SiteDelete = SiteTest;

// Creation and deletion raise their webhooks for the caller, delivered in the background.
TEST_F(SiteDelete, CreationAndDeletionRaiseTheirWebhooks) {
  auto t = addTenant();
  // The endpoint belongs to the user who makes the calls, not to the customer record. The test
  // reads the stored delivery rows, so it does not depend on anything answering at the URL.
  models::WebhookEndpoint ep;
  ep.UserID = t.user.ID;
  ep.URL = "http://127.0.0.1:9/hook";
  ep.Events = "site.created,site.deleted";
  ep.Active = true;
  ASSERT_TRUE(db().insert(ep));
  auto made = callAs(t.token, "POST", "/api/v1/sites", createBody("hooked.example"));
  ASSERT_EQ(made.status, 201) << made.raw;
  auto id = made.data().at("id").to_number<std::uint64_t>();
  ASSERT_EQ(callAs(t.token, "DELETE", fmt::format("/api/v1/sites/{}", id)).status, 200);
  std::vector<std::string> events;
  // Delivery runs in the background, so the rows are polled for. The list is emptied on each try:
  // a poll that found one row followed by one that found two would otherwise add up to three
  // events.
  eventually([&] {
    events.clear();
    auto rows = db().list<models::WebhookDelivery>(db::where("endpoint_id = $1", ep.ID).orderBy("id"));
    if (rows)
      for (const auto& d : *rows) events.push_back(d.Event);
    return events.size() >= 2;
  });
  // Sorted so that the comparison does not depend on which of the two background deliveries was
  // recorded first.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"site.created", "site.deleted"}));
}

// A plain deletion makes one call to the agent, by Linux user, and removes the site's own row. The
// domain that points to the site is kept, and one audit entry is written.
TEST_F(SiteDelete, AgentFirstThenTheRowOnly) {
  auto t = addTenant();
  auto s = addSite(t, "gone.example");
  auto d = addDomain("gone.example", t.customerID, s.ID);
  auto a = callAs(t.token, "DELETE", fmt::format("/api/v1/sites/{}", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Site erfolgreich gelöscht");
  EXPECT_TRUE(a.data().is_null());
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"DELETE /api/v1/sites/" + s.LinuxUsername});
  EXPECT_FALSE(siteRow(s.ID));
  EXPECT_TRUE(db().find<models::Domain>(d.ID)) << "dependent rows stay";
  auto audit = db().list<models::AuditLog>(db::where("resource_type = 'site' AND action = 'delete'"));
  ASSERT_TRUE(audit);
  EXPECT_EQ(audit->size(), 1u);
}

// Walks through the cases where a deletion is refused or reduced: a WordPress installation still
// running, a Linux user that another site shares, and an agent that fails, with and without force.
TEST_F(SiteDelete, WordPressBusySharedUserAndForce) {
  auto t = addTenant();
  auto busy = addSite(t, "busy.example");
  models::WordPressInstallation wp;
  wp.SiteID = busy.ID;
  wp.CustomerID = t.customerID;
  wp.Status = "installing";
  ASSERT_TRUE(db().insert(wp));
  // Even an administrator is refused while the installation runs, and before the agent is asked,
  // so nothing is half removed.
  auto a = callAs(admin, "DELETE", fmt::format("/api/v1/admin/sites/{}", busy.ID));
  EXPECT_EQ(a.status, 409) << a.raw;
  EXPECT_EQ(a.error(), "wordpress_installation_in_progress");
  EXPECT_TRUE(agentCalls().empty());

  // Older databases can hold one Linux user for several sites.
  ASSERT_TRUE(db().exec("DROP INDEX idx_sites_linux_username"));
  // Two sites under one user are only possible with the unique index gone, which is why it is
  // dropped first.
  auto first = addSite(t, "one.example", "web_shared");
  auto second = addSite(t, "two.example", "web_shared");
  a = callAs(admin, "DELETE", fmt::format("/api/v1/admin/sites/{}", first.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The second site still needs the user, so only the first one's virtual host is removed,
  // addressed by its domain. Deleting the user here would take the other site's files with it.
  EXPECT_EQ(agentCalls(), std::vector<std::string>{"DELETE /api/v1/sites/web_shared/vhost/one.example"});
  EXPECT_TRUE(siteRow(second.ID));

  agent->clearRequests();
  // Only the exact value "true" forces a deletion; "1" and "TRUE" behave like no parameter at all.
  // The second site is now the user's last one, so the call goes to the user's own path, where the
  // scripted failure waits.
  for (auto force : {"", "?force=1", "?force=TRUE"}) {
    agent->script("DELETE", "/api/v1/sites/web_shared", fake::Reply::error(500, "busy"));
    a = callAs(admin, "DELETE", fmt::format("/api/v1/admin/sites/{}{}", second.ID, force));
    EXPECT_EQ(a.status, 502) << force << a.raw;
    EXPECT_TRUE(siteRow(second.ID)) << force;
  }
  agent->script("DELETE", "/api/v1/sites/web_shared", fake::Reply::error(500, "busy"));
  // The same agent failure as in the loop, but with force the row goes and the answer is 200.
  a = callAs(admin, "DELETE", fmt::format("/api/v1/admin/sites/{}?force=true", second.ID));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_FALSE(siteRow(second.ID));
  // The index can be built again because both sites that shared "web_shared" are deleted by now;
  // with the two still present the duplicate would make this statement fail.
  ASSERT_TRUE(db().exec("CREATE UNIQUE INDEX idx_sites_linux_username ON sites (linux_username)"));
}

}  // namespace
}  // namespace hd::test::sites
