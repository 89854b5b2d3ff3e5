// The certificate renewal worker against the test database, a fake agent and a manual
// clock: which domains a pass selects (the 30-day edge), the single-name and wildcard
// paths, a failing expiry update, the customer's notification, the mail server's choice,
// the full re-send, per-call limits, the schedule's no-overlap rule and a stop during a
// pass. Also the PowerDNS access texts the wildcard paths log or answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "core/scheduler.hpp"
#include "integration/services/workers_fixture.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"
#include "services/acme_dns.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"
#include "services/ssl_renewal_worker.hpp"
#include "support/eventually.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

class SSLRenewal : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE domains, domain_aliases, dns_zones, cert_registry, panel_settings, "
                          "notification_settings RESTART IDENTITY CASCADE"));
  }
  void TearDown() override {
    services::setCurrentNotifier(nullptr);
    (void)db().exec("DROP TRIGGER IF EXISTS renewal_test_refuse ON domains");
    WorkerTest::TearDown();
  }

  models::Domain domain(const std::string& name, std::optional<TimePoint> expiry, std::uint64_t customerID = 0,
                        std::optional<std::uint64_t> siteID = std::nullopt, bool wildcard = false) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = customerID;
    d.SiteID = siteID;
    d.SSLEnabled = true;
    d.SSLWildcard = wildcard;
    d.SSLExpiry = expiry;
    EXPECT_TRUE(db().insert(d));
    return d;
  }
  void setting(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), "
                          "now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                          {k, v}));
  }
  void zone(const std::string& name, std::uint64_t customerID = 0) {
    models::DNSZone z;
    z.ZoneName = name;
    z.CustomerID = customerID;
    ASSERT_TRUE(db().insert(z));
  }
  void pass() { services::renewSSLCertificates(db(), resolver, key, CancelToken::none()); }
  std::vector<std::string> obtained(const char* path = "/api/v1/ssl/obtain") {
    std::vector<std::string> out;
    for (const auto& r : agent().requests("POST", path)) out.emplace_back(r.json().at("domain").as_string());
    return out;
  }
  std::optional<TimePoint> expiryOf(std::uint64_t id) {
    auto d = db().find<models::Domain>(id);
    EXPECT_TRUE(d);
    return d ? d->SSLExpiry : std::nullopt;
  }

  TimePoint t0 = *parseRFC3339("2025-05-01T08:00:00Z");
};

TEST_F(SSLRenewal, SelectsByRecordedExpiryStrictlyInsideThirtyDays) {
  addServer(0, "web");
  auto cust = addCustomer();
  ClockScope at(t0);
  auto edge = domain("edge.example", t0 + 24h * 30, cust);
  auto inside = domain("inside.example", t0 + 24h * 30 - 1s, cust);
  auto past = domain("past.example", t0 - 24h * 3, cust);
  auto unknown = domain("unknown.example", std::nullopt, cust);
  auto off = domain("off.example", t0 + 1h, cust);
  ASSERT_TRUE(db().updateFields<models::Domain>(off.ID, {{"ssl_enabled", false}}));

  pass();
  EXPECT_EQ(obtained(), (std::vector<std::string>{"inside.example", "past.example"}));
  EXPECT_EQ(expiryOf(inside.ID), t0 + 24h * 90) << "the update's moment plus 90 days";
  EXPECT_EQ(expiryOf(past.ID), t0 + 24h * 90);
  EXPECT_EQ(expiryOf(edge.ID), t0 + 24h * 30);
  EXPECT_FALSE(expiryOf(unknown.ID));
  ASSERT_EQ(logs("ssl renewal: found expiring certificates").size(), 1u);
  EXPECT_EQ(logs("ssl renewal: found expiring certificates")[0].at("count"), 2);
  auto done = logs("ssl renewal: certificate renewed");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].at("new_expiry"), "2025-07-30");

  // Renewed ones are not selected again; the next pass finds nothing and says nothing.
  clearLogs();
  agent().clearRequests();
  pass();
  EXPECT_TRUE(obtained().empty());
  EXPECT_TRUE(logs("ssl renewal: found expiring certificates").empty());
}

TEST_F(SSLRenewal, SingleNamePathWithSiteAliasesRegistryReconfigureAndMail) {
  auto srv = addServer(0, "web");
  auto cust = addCustomer();
  auto sub = addSubscription(cust, addPackage(), srv.ID);
  auto site = addSite(sub.ID, srv.ID);
  ClockScope at(t0);
  auto main = domain("main.example", t0 + 24h, cust);
  ASSERT_TRUE(db().updateFields<models::Domain>(main.ID, {{"site_id", site.ID}, {"mail_server_id", srv.ID}}));
  auto sibling = domain("sibling.example", std::nullopt);
  ASSERT_TRUE(db().updateFields<models::Domain>(sibling.ID, {{"site_id", site.ID}}));
  for (auto [owner, name] : {std::pair{main.ID, "www.main.example"}, std::pair{sibling.ID, "alias.sibling.example"}}) {
    models::DomainAlias a;
    a.DomainID = owner;
    a.Name = name;
    ASSERT_TRUE(db().insert(a));
  }

  pass();
  auto obtain = agent().requests("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(obtain.size(), 1u);
  auto body = obtain[0].json().as_object();
  EXPECT_EQ(body.at("email").as_string(), db().find<models::Customer>(cust)->Email);
  EXPECT_EQ(json::serialize(body.at("aliases")), R"(["www.main.example","alias.sibling.example"])")
      << "the aliases of every domain of the site, not the site's other domain names";
  auto reg = db().first<models::CertRegistry>(db::where("domain = 'main.example'"));
  ASSERT_TRUE(reg) << "a single-name renewal refreshes the registry";
  EXPECT_EQ(reg->ServerID, std::optional<std::uint64_t>(srv.ID));
  EXPECT_EQ(agent().requests("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure").size(), 1u);
  auto sni = agent().requests("POST", "/api/v1/mail/sni");
  ASSERT_EQ(sni.size(), 1u);
  EXPECT_EQ(sni[0].json().at("domain"), "main.example");
  EXPECT_FALSE(sni[0].json().at("key_pem").as_string().empty());
  EXPECT_TRUE(agent().requests("POST", "/api/v1/ssl/obtain-wildcard").empty());
  // No secret reaches the log.
  for (const auto& l : logs("ssl renewal: mail SNI certificate updated")) EXPECT_FALSE(l.contains("key_pem"));
}

TEST_F(SSLRenewal, WildcardPathTakesTheLongestZoneAndSkipsTheRegistry) {
  addServer(0, "standalone");
  ClockScope at(t0);
  zone("deep.example.");
  zone("w.deep.example");
  auto w = domain("w.deep.example", t0 + 24h, 0, std::nullopt, true);

  pass();
  auto wild = agent().requests("POST", "/api/v1/ssl/obtain-wildcard");
  ASSERT_EQ(wild.size(), 1u);
  auto body = wild[0].json().as_object();
  EXPECT_EQ(body.at("zone_name"), "w.deep.example.") << "stored without its dot, sent with it";
  EXPECT_EQ(body.at("pdns_api_key"), "fake-pdns-api-key");
  EXPECT_TRUE(agent().requests("POST", "/api/v1/ssl/obtain").empty());
  EXPECT_EQ(db().count<models::CertRegistry>().value(), 0) << "wildcard certificates stay out of the registry";
  EXPECT_EQ(expiryOf(w.ID), t0 + 24h * 90);

  // External mode without a key: logged as not resolvable, expiry unchanged.
  setting("acme_dns_mode", "external");
  setting("acme_pdns_api_url", "https://pdns.example/api/v1");
  auto x = domain("x.other.example", t0 + 24h, 0, std::nullopt, true);
  agent().clearRequests();
  pass();
  EXPECT_TRUE(agent().requests("POST", "/api/v1/ssl/obtain-wildcard").empty());
  auto refused = logs("ssl renewal: cannot resolve PowerDNS for wildcard");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].at("error"), "acme_pdns_api_key not configured");
  EXPECT_EQ(refused[0].at("domain"), "x.other.example");
  EXPECT_EQ(expiryOf(x.ID), t0 + 24h);
}

TEST_F(SSLRenewal, FailedExpiryUpdateSkipsTheRestAndThePassGoesOn) {
  auto srv = addServer(0, "web");
  auto cust = addCustomer();
  auto sub = addSubscription(cust, addPackage(), srv.ID);
  auto site = addSite(sub.ID, srv.ID);
  ASSERT_TRUE(db().exec(
      "CREATE OR REPLACE FUNCTION renewal_test_refuse() RETURNS trigger AS $$ BEGIN "
      "IF NEW.name = 'stuck.example' THEN RAISE EXCEPTION 'expiry frozen'; END IF; RETURN NEW; END $$ "
      "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER renewal_test_refuse BEFORE UPDATE ON domains FOR EACH ROW "
                        "EXECUTE FUNCTION renewal_test_refuse()"));
  services::setCurrentNotifier(services::NewNotifier(db(), key));
  ClockScope at(t0);
  auto stuck = domain("stuck.example", t0 + 24h, cust, site.ID);
  auto fine = domain("fine.example", t0 + 24h, cust);

  pass();
  auto asked = obtained();  // two servers' domains (the site's and the "web" one's), side by side
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"fine.example", "stuck.example"}));
  auto failed = logs("ssl renewal: failed to update ssl_expiry");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("domain"), "stuck.example");
  EXPECT_EQ(expiryOf(stuck.ID), t0 + 24h);
  EXPECT_EQ(expiryOf(fine.ID), t0 + 24h * 90);
  // The site got its configuration before the expiry was written.
  EXPECT_EQ(agent().requests("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure").size(), 1u);
  auto sni = agent().requests("POST", "/api/v1/mail/sni");
  ASSERT_EQ(sni.size(), 1u);
  EXPECT_EQ(sni[0].json().at("domain"), "fine.example");
  auto done = logs("ssl renewal: certificate renewed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("domain"), "fine.example");
  // The only notification is fine.example's (no setting row here, so the emitter says so).
  // The pass queued every notification it raised: once the pool is idle, all are logged.
  backgroundPool().waitIdle();
  auto notes = logs("notification: no setting for event");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("event"), "ssl_renewed");
}

TEST_F(SSLRenewal, NotificationOnlyForACustomerAndWithANotifier) {
  addServer(0, "web");
  auto cust = addCustomer();
  ClockScope at(t0);
  domain("early.example", t0 + 24h, cust);
  pass();  // no notifier yet: nothing raised
  services::setCurrentNotifier(services::NewNotifier(db(), key));
  // Customer 0 gives an empty address, which this agent accepts.
  auto nobody = domain("nobody.example", t0 + 24h, 0);
  agent().script("POST", "/api/v1/ssl/obtain", agentData(json::object{}));
  pass();
  EXPECT_EQ(agent().requests("POST", "/api/v1/ssl/obtain").back().json().at("email"), "");
  EXPECT_EQ(expiryOf(nobody.ID), t0 + 24h * 90);
  domain("owned.example", t0 + 24h, cust);
  pass();
  backgroundPool().waitIdle();  // every notification the passes raised is logged by now
  EXPECT_EQ(logs("notification: no setting for event").size(), 1u);
  EXPECT_EQ(logs("ssl renewal: certificate renewed").size(), 3u);
}

TEST_F(SSLRenewal, ScheduledPassesNeverOverlapAndLateTicksCollapse) {
  addServer(0, "web");
  ClockScope at(t0);
  // A renewal that keeps failing is selected by every pass: one issue request per pass.
  domain("again.example", t0 + 24h);
  auto& a = agent();
  auto secondPass = std::make_shared<fake::ReplyGate>();
  a.script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "busy"));
  a.script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "busy").heldBy(secondPass));
  a.script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "busy"));
  a.script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "busy"));

  Scheduler workers(at.clock.get());
  services::StartSSLRenewalWorker(workers, db(), resolver, key);
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  EXPECT_EQ(at.clock->sleepers().front(), t0 + 2min);
  at.clock->advance(2min);
  ASSERT_TRUE(awaitLogs("ssl renewal: ObtainSSL failed", 1));
  ASSERT_TRUE(awaitLogs("ssl renewal worker started", 1));
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  EXPECT_EQ(at.clock->sleepers().front(), t0 + 2min + 24h) << "24 hours from the end of the first pass";

  at.clock->advance(24h);
  EXPECT_TRUE(eventually([&] { return secondPass->reached() == 1; }));
  ASSERT_EQ(a.requests("POST", "/api/v1/ssl/obtain").size(), 2u);
  at.clock->advance(72h);  // three ticks fall due while the second pass waits on the agent
  secondPass->open();
  ASSERT_TRUE(awaitLogs("ssl renewal: ObtainSSL failed", 3));
  // Asleep towards a tick still ahead: no late tick is left to run another pass.
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  EXPECT_EQ(a.requests("POST", "/api/v1/ssl/obtain").size(), 3u) << "the late ticks gave one pass";
  EXPECT_EQ(logs("ssl renewal worker started").size(), 1u);
  workers.stop();
}

// The PowerDNS access texts: English for the worker's log, German for the wildcard route.
TEST_F(SSLRenewal, PowerDNSAccessTexts) {
  auto cust = addCustomer();
  auto other = addCustomer();
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string name;
    std::uint64_t customer;
    std::string worker;  // error text, or "" for success
    std::string route;
  };
  auto sealed = crypto::Encrypt(key, "sealed-key").value();
  const Case cases[] = {
      {"external without address", [&] { setting("acme_dns_mode", "external"); }, "a.example", 0,
       "acme_pdns_api_url not configured", "externe ACME-DNS konfiguriert, aber acme_pdns_api_url fehlt"},
      {"external without key",
       [&] {
         setting("acme_dns_mode", "external");
         setting("acme_pdns_api_url", "https://pdns.example");
       },
       "a.example", 0, "acme_pdns_api_key not configured",
       "externe ACME-DNS konfiguriert, aber acme_pdns_api_key fehlt"},
      {"own mode without a zone", [] {}, "a.example", 0, "no DNS zone for a.example",
       "keine DNS-Zone für 'a.example' gefunden — PowerDNS-Konfiguration nicht ermittelbar"},
      {"another customer's zone", [&] { zone("a.example.", other); }, "a.example", cust,
       "no DNS zone for a.example",
       "keine DNS-Zone für 'a.example' gefunden — PowerDNS-Konfiguration nicht ermittelbar"},
      {"zone but no server", [&] { zone("a.example"); }, "a.example", 0, "no DNS agent available",
       "kein DNS-Agent verfügbar"},
      {"agent refuses",
       [&] {
         zone("a.example");
         addServer(0, "dns");
         agent().script("GET", "/api/v1/dns/pdns-config", fake::Reply::error(500, "pdns down"));
         agent().script("GET", "/api/v1/dns/pdns-config", fake::Reply::error(500, "pdns down"));
       },
       "a.example", 0, "get PowerDNS config: ", "PowerDNS-Konfiguration vom DNS-Agent nicht abrufbar: "},
      {"agent answers empty values",
       [&] {
         zone("a.example");
         addServer(0, "dns");
         for (int i = 0; i < 2; ++i)
           agent().script("GET", "/api/v1/dns/pdns-config",
                          agentData(json::object{{"pdns_api_url", ""}, {"pdns_api_key", ""}}));
       },
       "a.example", 0, "", "PowerDNS-API auf dem DNS-Agent nicht konfiguriert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().exec("TRUNCATE panel_settings, dns_zones, servers RESTART IDENTITY CASCADE"));
    c.arrange();
    for (auto wording : {services::PDNSWording::Worker, services::PDNSWording::Route}) {
      const auto& want = wording == services::PDNSWording::Worker ? c.worker : c.route;
      auto got = services::resolvePDNSAccess(db(), resolver, key, CancelToken::none(), c.name, c.customer, wording);
      if (want.empty()) {
        EXPECT_TRUE(got) << got.error().msg;
        continue;
      }
      ASSERT_FALSE(got);
      if (want.back() == ' ')
        EXPECT_EQ(got.error().msg.rfind(want, 0), 0u) << got.error().msg;
      else
        EXPECT_EQ(got.error().msg, want);
    }
  }

  // External mode: the sealed key opens, a plain one is used as stored; the zone is the
  // last two labels.
  ASSERT_TRUE(db().exec("TRUNCATE panel_settings"));
  setting("acme_dns_mode", "external");
  setting("acme_pdns_api_url", "https://pdns.example");
  for (const auto& [stored, plain] : {std::pair{sealed, std::string("sealed-key")}, std::pair{std::string("plain"), std::string("plain")}}) {
    setting("acme_pdns_api_key", stored);
    auto got = services::resolvePDNSAccess(db(), resolver, key, CancelToken::none(), "a.b.shop.example", 0,
                                           services::PDNSWording::Worker);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->apiKey, plain);
    EXPECT_EQ(got->zoneName, "shop.example.");
    EXPECT_EQ(got->apiURL, "https://pdns.example");
  }
}

// Which server receives the renewed certificate for SNI: the domain's own mail server, else
// the first active "mail" server, else the mail gateway; none of them: no push at all.
TEST_F(SSLRenewal, MailPushGoesToTheDomainsServerThenMailThenGateway) {
  std::vector<models::Server> srv;
  for (auto [i, roles] : {std::pair<std::size_t, const char*>{0, "web"}, {1, "mail"}, {2, "mail_gateway"}, {3, "dns"}}) {
    srv.push_back(addServer(i, roles));
    ASSERT_TRUE(db().updateFields<models::Server>(srv.back().ID, {{"roles", std::string(roles)}}));
  }
  struct Case {
    const char* what;
    bool ownServer;                 // the domain names srv[3] as its mail server
    std::vector<std::size_t> down;  // servers switched off for the case
    std::optional<std::size_t> pushedTo;
  };
  const Case cases[] = {
      {"the domain's own mail server", true, {}, 3},
      {"own mail server inactive: the mail role", true, {3}, 1},
      {"no own mail server: the mail role", false, {}, 1},
      {"no mail server: the gateway", false, {1}, 2},
      {"neither: nothing pushed", false, {1, 2}, std::nullopt},
  };
  auto cust = addCustomer();
  ClockScope at(t0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t i = 0; i < srv.size(); ++i) {
      bool on = std::find(c.down.begin(), c.down.end(), i) == c.down.end();
      ASSERT_TRUE(db().updateFields<models::Server>(srv[i].ID, {{"active", on}}));
      agent(i).clearRequests();
    }
    auto d = domain(fmt::format("mail{}.example", ++n), t0 + 24h, cust);
    if (c.ownServer) {
      ASSERT_TRUE(db().updateFields<models::Domain>(d.ID, {{"mail_server_id", srv[3].ID}}));
    }
    pass();
    EXPECT_EQ(expiryOf(d.ID), t0 + 24h * 90);
    for (std::size_t i = 0; i < srv.size(); ++i) {
      auto pushes = agent(i).requests("POST", "/api/v1/mail/sni");
      EXPECT_EQ(pushes.size(), c.pushedTo == i ? 1u : 0u) << "agent " << i;
    }
  }
}

// A pass logs what it could not do and goes on with the next domain.
TEST_F(SSLRenewal, MissingAgentAndFailedRegistryRefreshAreLogged) {
  auto cust = addCustomer();
  ClockScope at(t0);
  auto lonely = domain("lonely.example", t0 + 24h, cust);
  pass();
  auto none = logs("ssl renewal: no agent available");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].at("domain"), "lonely.example");
  EXPECT_EQ(expiryOf(lonely.ID), t0 + 24h) << "nothing issued, nothing moved";

  // The certificate was issued: a registry that cannot be refreshed does not undo that.
  addServer(0, "web");
  agent().script("GET", "/api/v1/ssl/lonely.example/info", fake::Reply::error(500, "no such certificate"));
  pass();
  auto refresh = logs("ssl renewal: registry refresh failed");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].at("domain"), "lonely.example");
  EXPECT_NE(refresh[0].at("error").as_string().find("no such certificate"), std::string::npos);
  EXPECT_EQ(expiryOf(lonely.ID), t0 + 24h * 90);
  EXPECT_EQ(logs("ssl renewal: certificate renewed").size(), 1u);
}

// The re-send after a renewal carries the site's own settings, not a stripped request that
// would switch its performance and firewall settings off.
TEST_F(SSLRenewal, ResendCarriesTheSitesOwnSettings) {
  auto srv = addServer(0, "web");
  auto cust = addCustomer();
  auto site = addSite(addSubscription(cust, addPackage(), srv.ID).ID, srv.ID);
  ASSERT_TRUE(db().updateFields<models::Site>(site.ID, {{"redirect_http_to_http_s", true},
                                                        {"perf_gzip_level", std::int64_t{9}},
                                                        {"ip_deny_list", std::string("203.0.113.7")},
                                                        {"php_version", std::string("8.2")}}));
  ClockScope at(t0);
  auto d = domain("resend.example", t0 + 24h, cust, site.ID);
  pass();
  auto sent = agent().requests("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure");
  ASSERT_EQ(sent.size(), 1u);
  auto body = sent[0].json().as_object();
  EXPECT_EQ(body.at("redirect_http_to_https"), true);
  EXPECT_EQ(body.at("perf_gzip_level"), 9);
  EXPECT_EQ(json::serialize(body.at("deny_ips")), R"(["203.0.113.7"])");
  EXPECT_EQ(body.at("php_version"), "8.2");
  EXPECT_EQ(expiryOf(d.ID), t0 + 24h * 90);
}

// A renewal whose site configuration does not reach the server is no renewal yet: the
// recorded expiry stays (the next run tries again), nobody is told, the log says why.
TEST_F(SSLRenewal, ResendThatDidNotArriveLeavesTheExpiryForTheNextRun) {
  auto srv = addServer(0, "web");
  auto cust = addCustomer();
  auto site = addSite(addSubscription(cust, addPackage(), srv.ID).ID, srv.ID);
  services::setCurrentNotifier(services::NewNotifier(db(), key));
  ClockScope at(t0);
  auto d = domain("unsent.example", t0 + 24h, cust, site.ID);
  agent().script("PUT", "/api/v1/sites/" + site.LinuxUsername + "/reconfigure", fake::Reply::error(500, "nginx -t failed"));
  pass();
  EXPECT_EQ(obtained(), std::vector<std::string>{"unsent.example"});
  EXPECT_EQ(expiryOf(d.ID), t0 + 24h);
  auto failed = logs("ssl renewal: site configuration did not reach the server");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("domain"), "unsent.example");
  EXPECT_TRUE(logs("ssl renewal: certificate renewed").empty());
  EXPECT_TRUE(agent().requests("POST", "/api/v1/mail/sni").empty());
  backgroundPool().waitIdle();
  EXPECT_TRUE(logs("notification: no setting for event").empty());
}

// Each agent call has a limit of its own: a call over it fails that domain only.
// The limits are short for the test yet far above what a quick call takes on a loaded
// machine; the slow answers never come while the pass runs.
TEST_F(SSLRenewal, EachCallEndsAtItsOwnLimit) {
  addServer(0, "web");
  ClockScope at(t0);
  services::SSLRenewalTimings t;
  t.obtainLimit = 3s;
  t.mailLimit = 3s;
  auto cust = addCustomer();
  auto never = std::make_shared<fake::ReplyGate>();
  // Two passes: a server whose issue call goes unanswered is asked nothing more in its pass.
  auto slow = domain("slow.example", t0 + 24h, cust);
  agent().script("POST", "/api/v1/ssl/obtain", agentData(json::object{}).heldBy(never));
  services::renewSSLCertificates(db(), resolver, key, CancelToken::none(), t);
  ASSERT_TRUE(db().updateColumns<models::Domain>(slow.ID, {{"ssl_enabled", false}}));
  auto quick = domain("quick.example", t0 + 24h, cust);
  agent().script("GET", "/api/v1/ssl/quick.example/cert", agentData(json::object{}).heldBy(never));
  services::renewSSLCertificates(db(), resolver, key, CancelToken::none(), t);
  EXPECT_EQ(never->reached(), 2u) << "both slow calls reached the agent";

  auto failed = logs("ssl renewal: ObtainSSL failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("domain"), "slow.example");
  EXPECT_EQ(expiryOf(slow.ID), t0 + 24h) << "the late answer is not taken as success";
  EXPECT_EQ(expiryOf(quick.ID), t0 + 24h * 90);
  auto mail = logs("ssl renewal: could not read cert for mail SNI");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].at("domain"), "quick.example");
  EXPECT_TRUE(agent().requests("POST", "/api/v1/mail/sni").empty());
}

// Domains are renewed per server, servers side by side: a hung server's issue call ends at
// its limit and its other domains wait for the next pass, while another server's domains
// are renewed meanwhile.
TEST_F(SSLRenewal, AHungServerDelaysOnlyItsOwnDomains) {
  ClockScope at(t0);
  services::SSLRenewalTimings t;
  t.obtainLimit = 2s;
  struct Case {
    const char* what;
    bool hung;
    std::size_t askedOfFirst;  // issue calls of the first server's three domains
  } cases[] = {
      {"a hung server", true, 1},
      // control: a server that answers has all its domains renewed
      {"a server that answers", false, 3},
  };
  auto hungSrv = addServer(0, "web");
  auto okSrv = addServer(1, "web");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(db().exec("TRUNCATE domains RESTART IDENTITY CASCADE"));
    for (std::size_t a = 0; a < 2; ++a) {
      agent(a).clearScripts();
      agent(a).clearRequests();
    }
    auto cust = addCustomer();
    auto onFirst = addSite(addSubscription(cust, addPackage(), hungSrv.ID).ID, hungSrv.ID);
    auto onSecond = addSite(addSubscription(cust, addPackage(), okSrv.ID).ID, okSrv.ID);
    std::vector<models::Domain> first;
    for (int i = 0; i < 3; ++i) first.push_back(domain(fmt::format("d{}.first.example", i), t0 + 24h, cust, onFirst.ID));
    auto other = domain("other.example", t0 + 24h, cust, onSecond.ID);
    auto never = std::make_shared<fake::ReplyGate>();
    if (c.hung)
      for (int i = 0; i < 3; ++i) agent(0).script("POST", "/api/v1/ssl/obtain", agentData(json::object{}).heldBy(never));
    services::renewSSLCertificates(db(), resolver, key, CancelToken::none(), t);
    EXPECT_EQ(agent(0).requests("POST", "/api/v1/ssl/obtain").size(), c.askedOfFirst);
    EXPECT_EQ(expiryOf(other.ID), t0 + 24h * 90) << "the other server's domain waited";
    for (const auto& d : first) EXPECT_EQ(expiryOf(d.ID), c.hung ? t0 + 24h : t0 + 24h * 90) << d.Name;
    never->open();
  }
}

// Stopping the workers ends a pass that waits on an agent instead of waiting for it.
TEST_F(SSLRenewal, StoppingTheWorkersEndsAPassInProgress) {
  addServer(0, "web");
  auto cust = addCustomer();
  ClockScope at(t0);
  auto held = domain("held.example", t0 + 24h, cust);
  auto next = domain("next.example", t0 + 24h, cust);
  auto& a = agent();
  a.script("POST", "/api/v1/ssl/obtain", agentData(json::object{}).after(20s));

  Scheduler workers(at.clock.get());
  services::StartSSLRenewalWorker(workers, db(), resolver, key);
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  at.clock->advance(2min);
  EXPECT_TRUE(eventually([&] { return !a.requests("POST", "/api/v1/ssl/obtain").empty(); }));
  ASSERT_EQ(a.requests("POST", "/api/v1/ssl/obtain").size(), 1u);
  workers.stop();

  auto failed = logs("ssl renewal: ObtainSSL failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("domain"), "held.example");
  EXPECT_EQ(expiryOf(held.ID), t0 + 24h);
  EXPECT_EQ(expiryOf(next.ID), t0 + 24h) << "the stopped pass takes no further domain";
  EXPECT_EQ(a.requests("POST", "/api/v1/ssl/obtain").size(), 1u);
}

}  // namespace
}  // namespace hd::test::workers
