// Zone creation, the lists with their import and serials, deletion, and the ownership rules
// of the customer routes, through the router against the fake DNS agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HD_ZONES_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define HD_ZONES_TEST_ASAN 1
#endif
#ifdef HD_ZONES_TEST_ASAN
// The sanitizer runtime's count of the heap in use (its header is not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/dns_zone_list.hpp"
#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/zone_serials.hpp"
#include "integration/dns/dns_fixture.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/sites.hpp"
#include "services/name_ownership.hpp"
#include "unit/http/recorder.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"
#include "core/worker_pool.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

std::string body(std::string_view zone, std::string_view kind = {}, std::uint64_t customer = 0) {
  json::object o{{"zone_name", zone}};
  if (!kind.empty()) o["kind"] = kind;
  if (customer) o["customer_id"] = customer;
  return json::serialize(o);
}

std::vector<std::string> names(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& z : a.data().as_array()) out.emplace_back(z.at("zone_name").as_string());
  return out;
}

const json::object* item(const Answer& a, std::string_view zone) {
  for (const auto& z : a.data().as_array())
    if (z.at("zone_name").as_string() == zone) return &z.as_object();
  return nullptr;
}

using DNSZones = DNSTest;

TEST_F(DNSZones, CreateWritesTheCanonicalZoneThenItsSOAAndNSThenTheRow) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  setNameservers({"ns1.example.net", "ns2.example.net."});
  auto t = addTenant();

  auto a = callAs(t.token, "POST", "/api/v1/dns/zones", body("  Example.COM  "));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Created");
  EXPECT_EQ(a.error(), "<null>");
  const auto& d = a.data().as_object();
  EXPECT_EQ(d.at("zone_name"), "example.com.");
  EXPECT_EQ(d.at("kind"), "Native");
  EXPECT_EQ(d.at("customer_id").to_number<std::uint64_t>(), t.customerID);
  EXPECT_FALSE(d.contains("serial"));
  EXPECT_TRUE(d.contains("created_at"));

  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"POST /api/v1/dns/zones", "PATCH /api/v1/dns/zones/example.com./records"}));
  EXPECT_EQ(agent->requests("POST", "/api/v1/dns/zones").at(0).json(), (json::value{{"name", "example.com."}, {"kind", "Native"}}));
  auto sets = agent->requests("PATCH", "/api/v1/dns/zones/example.com./records").at(0).json().at("rrsets").as_array();
  ASSERT_EQ(sets.size(), 2u);
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  auto serial = fmt::format("{:%Y%m%d}00", today);
  EXPECT_EQ(sets[0], (json::value{{"name", "example.com."},
                                  {"type", "SOA"},
                                  {"ttl", 3600},
                                  {"changetype", "REPLACE"},
                                  {"records", json::array{json::object{
                                                  {"content", "ns1.example.net. hostmaster.example.com. " + serial +
                                                                  " 10800 3600 604800 3600"},
                                                  {"disabled", false}}}}}));
  EXPECT_EQ(sets[1].at("type"), "NS");
  EXPECT_EQ(sets[1].at("records"), (json::array{json::object{{"content", "ns1.example.net."}, {"disabled", false}},
                                                json::object{{"content", "ns2.example.net."}, {"disabled", false}}}));
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"example.com."}));
}

TEST_F(DNSZones, CreateWithoutNameserversKindsAndDuplicates) {
  setSetting("dns_ns_1_hostname", "");
  auto t = addTenant();
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/zones", body("shop.example", "Master", t.customerID));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.data().at("kind"), "Master");
  EXPECT_EQ(agentCalls(), (std::vector<std::string>{"POST /api/v1/dns/zones"}));  // no SOA/NS without nameservers
  EXPECT_EQ(agent->requests().at(0).json().at("kind"), "Master");

  agent->clearRequests();
  for (auto variant : {"SHOP.example", "shop.example.", " Shop.Example. "}) {
    auto dup = callAs(t.token, "POST", "/api/v1/dns/zones", body(variant));
    EXPECT_EQ(dup.status, 409) << variant;
    EXPECT_EQ(dup.error(), "zone already exists");
    EXPECT_EQ(dup.message(), "Conflict");
  }
  EXPECT_TRUE(agentCalls().empty());

  // A row stored without the final dot is the same zone: refused before the DNS server hears of it.
  addZoneRow("imported.example", t.customerID);
  agent->clearRequests();
  auto refused = callAs(admin, "POST", "/api/v1/admin/dns/zones", body("imported.example", "", t.customerID));
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.error(), "zone already exists");
  EXPECT_TRUE(agentCalls().empty());
}

TEST_F(DNSZones, CreateRefusals) {
  auto noSub = addTenant(false);
  auto noPerm = addTenant(true, false);
  auto ok = addTenant();
  auto noCustomer = tokenFor(addUser("customer"));
  struct Case {
    std::string what, token, path, body;
    int status;
    std::string error, message;
  };
  const Case cases[] = {
      {"admin without customer", admin, "/api/v1/admin/dns/zones", body("a.example"), 400,
       "customer_id is required for admin", "Bad Request"},
      {"admin, customer without subscription", admin, "/api/v1/admin/dns/zones", body("a.example", "", noSub.customerID),
       403, "no_subscription", "Keine aktive Subscription vorhanden"},
      {"customer without permission", noPerm.token, "/api/v1/dns/zones", body("a.example"), 403, "permission_denied",
       "permission denied: perm_manage_dns ist in diesem Paket nicht erlaubt"},
      {"user without customer row", noCustomer, "/api/v1/dns/zones", body("a.example"), 404, "customer profile not found",
       "Not Found"},
      {"empty name", ok.token, "/api/v1/dns/zones", body(""), 400,
       "Key: 'dnsCreateZoneReq.ZoneName' Error:Field validation for 'ZoneName' failed on the 'required' tag",
       "Bad Request"},
      {"not an object", ok.token, "/api/v1/dns/zones", "[1]", 400,
       "json: cannot unmarshal array into Go value of type handlers.dnsCreateZoneReq", "Bad Request"},
      {"blanks only", ok.token, "/api/v1/dns/zones", body("   "), 400, "invalid zone name", "Bad Request"},
      {"single label", ok.token, "/api/v1/dns/zones", body("com"), 400, "invalid zone name", "Bad Request"},
      {"underscore", admin, "/api/v1/admin/dns/zones", body("a_b.example", "", ok.customerID), 400, "invalid zone name",
       "Bad Request"},
      {"two final dots", ok.token, "/api/v1/dns/zones", body("a.example.."), 400, "invalid zone name", "Bad Request"},
  };
  for (const auto& c : cases) {
    auto a = callAs(c.token, "POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (a.body.is_object()) {
      EXPECT_EQ(a.message(), c.message) << c.what;
      // Binding texts come from the shared binder; only their start is this area's concern.
      if (c.status == 400 && c.error.starts_with("Key:")) EXPECT_NE(a.error().find("ZoneName"), std::string::npos) << c.what;
      else if (c.status == 400 && c.error.starts_with("json:")) EXPECT_TRUE(a.error().starts_with("json:")) << a.error();
      else EXPECT_EQ(a.error(), c.error) << c.what;
    }
  }
  EXPECT_TRUE(agentCalls().empty());
  EXPECT_TRUE(zoneRowNames().empty());
}

// A customer's zone may not be another owner's name, a parent of one or a name below one:
// its records would answer for them. Refused with the domain routes' 409 before any agent
// call; the administrator assigns any name.
TEST_F(DNSZones, CustomerCannotTakeANameHeldByAnotherOwnerOrAParentOfOne) {
  auto victim = addTenant();
  auto attacker = addTenant();
  addDomain("Victim.example", victim.customerID);
  addDomain("shop.parent.example", victim.customerID);
  addZoneRow("other.example", 0);  // an imported zone of no customer
  addZoneRow("own.example.", attacker.customerID);
  addDomain("mine.example", attacker.customerID);
  addDomain("www.mine.example", attacker.customerID);
  addDomain("x.ab.example", victim.customerID);
  ASSERT_TRUE(db().exec("TRUNCATE wordpress_installations RESTART IDENTITY CASCADE"));
  models::WordPressInstallation wp;
  wp.AdminUser = "a";
  wp.CustomerID = victim.customerID;
  wp.StagingDomain = "copy.stage.example";
  ASSERT_TRUE(db().insert(wp));
  services::setPanelHost("https://Panel.Hoster.example:8443/");
  struct PanelHostReset {
    std::string url;
    ~PanelHostReset() { services::setPanelHost(url); }
  } reset{w->cfg.PanelBaseURL};

  struct Case {
    std::string name;
    int status;
  };
  const Case cases[] = {
      {"victim.example", 409},
      {"www.victim.example", 409},
      {"a.b.VICTIM.example.", 409},
      {"deep.other.example", 409},
      {"parent.example", 409},      // another owner's domain below it
      {"Parent.Example.", 409},
      {"hoster.example", 409},      // the panel's host below it
      {"panel.hoster.example", 409},
      {"stage.example", 409},       // a staging host below it
      {"ab.example", 409},
      {"www.own.example", 201},     // names of one's own, or merely alike, pass
      {"mine.example", 201},
      {"notvictim.example", 201},
      {"arent.example", 201},
      {"free.example", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    agent->clearRequests();
    auto a = callAs(attacker.token, "POST", "/api/v1/dns/zones", body(k.name));
    EXPECT_EQ(a.status, k.status) << a.raw;
    if (k.status != 409) continue;
    EXPECT_EQ(a.error(), "domain already in use");
    EXPECT_EQ(a.message(), "Diese Domain ist bereits vergeben");
    EXPECT_TRUE(agentCalls().empty());
  }
  // An administrator acting for the customer keeps the rule; a free name still passes.
  for (auto name : {"shop.victim.example", "stage.example"})
    EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/zones", body(name, "", attacker.customerID)).status, 409) << name;
  EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/zones", body("admin-made.example", "", attacker.customerID)).status,
            201);
}

// Customers choose between the kinds whose zone the DNS server keeps itself; administrators
// pass any kind on.
TEST_F(DNSZones, CustomerZoneKinds) {
  auto t = addTenant();
  struct Case {
    std::string kind;
    bool asAdmin;
    int status;
  };
  const Case cases[] = {
      {"Native", false, 201}, {"Master", false, 201}, {"", false, 201},
      {"Slave", false, 400},  {"Producer", false, 400}, {"master", false, 400}, {"Native ", false, 400},
      {"Slave", true, 201},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kind);
    agent->clearRequests();
    const auto zone = fmt::format("kind{}.example", ++n);
    auto a = k.asAdmin ? callAs(admin, "POST", "/api/v1/admin/dns/zones", body(zone, k.kind, t.customerID))
                       : callAs(t.token, "POST", "/api/v1/dns/zones", body(zone, k.kind));
    EXPECT_EQ(a.status, k.status) << a.raw;
    if (k.status == 201) {
      EXPECT_EQ(a.data().at("kind").as_string(), k.kind.empty() ? "Native" : k.kind);
      continue;
    }
    EXPECT_EQ(a.error(), "invalid zone kind (Native or Master)");
    EXPECT_EQ(a.message(), "Bad Request");
    EXPECT_TRUE(agentCalls().empty());
  }
  EXPECT_EQ(zoneRowNames().size(), 4u);
}

// The row claims the name before the DNS server hears of it: a refused insert never reaches it.
TEST_F(DNSZones, FailedRowInsertNeverReachesTheDNSServer) {
  auto t = addTenant();
  ASSERT_TRUE(db().exec("CREATE FUNCTION refuse_zone() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$BEGIN RAISE EXCEPTION 'no zones today'; END$$"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER refuse_zone BEFORE INSERT ON dns_zones FOR EACH ROW EXECUTE FUNCTION refuse_zone()"));
  auto a = callAs(t.token, "POST", "/api/v1/dns/zones", body("lost.example"));
  (void)db().exec("DROP TRIGGER refuse_zone ON dns_zones");
  (void)db().exec("DROP FUNCTION refuse_zone()");

  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "failed to persist zone");
  EXPECT_EQ(a.message(), "Internal Server Error");
  EXPECT_TRUE(agentCalls().empty());
  EXPECT_TRUE(agentZones().empty());
  EXPECT_TRUE(zoneRowNames().empty());
}

TEST_F(DNSZones, WithoutADNSServerEveryZoneRouteAnswers503) {
  auto t = addTenant();
  auto z = addZoneRow("a.example.", t.customerID);
  dropDNSServer();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/admin/dns/zones"},
      {"POST", "/api/v1/admin/dns/zones"},
      {"GET", fmt::format("/api/v1/dns/zones/{}", z.ID)},
      {"DELETE", fmt::format("/api/v1/admin/dns/zones/{}", z.ID)},
      {"PATCH", "/api/v1/dns/zones/abc/records"},
      {"PUT", fmt::format("/api/v1/admin/dns/zones/{}/dnssec", z.ID)},
      {"POST", "/api/v1/admin/dns/zones/bootstrap-all"},
      {"POST", "/api/v1/admin/dns/zones/create-missing"},
  };
  for (const auto& [method, path] : routes) {
    auto a = callAs(path.starts_with("/api/v1/admin") ? admin : t.token, method, path, "{}");
    EXPECT_EQ(a.status, 503) << method << " " << path;
    EXPECT_EQ(a.error(), "no dns server configured");
    EXPECT_EQ(a.message(), "Kein DNS-Server konfiguriert");
  }
  EXPECT_EQ(callAs(admin, "GET", "/api/v1/admin/dns/templates").status, 200);  // templates need no agent
}

TEST_F(DNSZones, AdminListImportsZonesOnlyTheDNSServerHas) {
  auto owner = addTenant();
  auto sub = db().first<models::Subscription>(db::where("customer_id = $1", owner.customerID));
  ASSERT_TRUE(sub);
  addDomain("example.org", owner.customerID, sub->ID);
  addZoneRow("dotted.example.", owner.customerID);
  addZoneRow("bare.example", owner.customerID);
  for (auto z : {"example.org.", "orphan.example.", "dotted.example.", "bare.example."}) agentCreateZone(z);

  auto a = callAs(admin, "GET", "/api/v1/admin/dns/zones");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  EXPECT_EQ(names(a), (std::vector<std::string>{"bare.example", "dotted.example.", "example.org", "orphan.example"}));
  auto imported = db().first<models::DNSZone>(db::where("zone_name = 'example.org'"));
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->CustomerID, owner.customerID);
  EXPECT_EQ(imported->SubscriptionID, sub->ID);
  EXPECT_EQ(imported->Kind, "Native");
  EXPECT_EQ(item(a, "orphan.example")->at("customer_id"), 0);

  // Serials: matched on the stored name exactly; the agent reports names with the dot.
  EXPECT_TRUE(item(a, "dotted.example.")->contains("serial"));
  EXPECT_FALSE(item(a, "bare.example")->contains("serial"));
  EXPECT_FALSE(item(a, "example.org")->contains("serial"));

  // The customer's list shows the imported zone, with "customer_id" 0; the orphan is not there.
  auto mine = callAs(owner.token, "GET", "/api/v1/dns/zones");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(names(mine), (std::vector<std::string>{"bare.example", "dotted.example.", "example.org"}));
  for (const auto& z : mine.data().as_array()) EXPECT_EQ(z.at("customer_id"), 0);

  // A second list imports nothing more.
  EXPECT_EQ(names(callAs(admin, "GET", "/api/v1/admin/dns/zones")).size(), 4u);
  EXPECT_EQ(zoneRowNames().size(), 4u);
}

TEST_F(DNSZones, AFailingAgentNeverFailsAList) {
  auto t = addTenant();
  addZoneRow("a.example.", t.customerID);
  agentCreateZone("a.example.");
  agentCreateZone("b.example.");
  agent->script("GET", "/api/v1/dns/zones", fake::Reply::error(500, "pdns down"));
  agent->script("GET", "/api/v1/dns/zones", fake::Reply::error(500, "pdns down"));
  auto a = callAs(admin, "GET", "/api/v1/admin/dns/zones");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.example."}));  // no import either
  EXPECT_FALSE(item(a, "a.example.")->contains("serial"));

  auto none = callAs(addTenant().token, "GET", "/api/v1/dns/zones");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.data().as_array().empty());
}

// A customer's list among many zones of others on the DNS server: only its own rows, each
// with the serial the server reports for exactly its stored name; a customer without zones
// costs no call to the DNS server.
TEST_F(DNSZones, ACustomersListShowsItsOwnZonesAndTheirSerialsOnly) {
  auto t = addTenant();
  auto other = addTenant();
  addZoneRow("own-a.example.", t.customerID);
  addZoneRow("own-b.example", t.customerID);  // the server reports "own-b.example.": no serial
  addZoneRow("foreign-0.example.", other.customerID);
  agentCreateZone("own-a.example.");
  agentCreateZone("own-b.example.");
  for (int i = 0; i < 200; ++i) agentCreateZone(fmt::format("foreign-{}.example.", i));

  auto a = callAs(t.token, "GET", "/api/v1/dns/zones");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(names(a), (std::vector<std::string>{"own-a.example.", "own-b.example"}));
  ASSERT_TRUE(item(a, "own-a.example.")->contains("serial"));
  EXPECT_NE(item(a, "own-a.example.")->at("serial").to_number<std::uint64_t>(), 0u);
  EXPECT_FALSE(item(a, "own-b.example")->contains("serial"));

  agent->clearRequests();
  auto none = callAs(addTenant().token, "GET", "/api/v1/dns/zones");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.data().as_array().empty());
  EXPECT_TRUE(agentCalls().empty());
}

// A list of a few zones asks the DNS server for those zones alone, never for its every zone:
// a tenant's short list costs no more however many zones others hold there.
TEST_F(DNSZones, AShortListAsksForItsOwnZonesOnly) {
  std::uint64_t resellerID = 0;
  auto reseller = addResellerTenant(resellerID);
  auto t = addTenant(true, true, resellerID);
  addZoneRow("own.example.", t.customerID);
  addZoneRow("gone.example.", t.customerID);  // not on the server: no serial
  agentCreateZone("own.example.");
  for (int i = 0; i < 300; ++i) agentCreateZone(fmt::format("foreign-{}.example.", i));
  struct Case {
    const char* name;
    std::string token, route;
    bool asksEveryZone;
  } cases[] = {
      {"control: the administrators' list", admin, "/api/v1/admin/dns/zones", true},
      {"a customer's", t.token, "/api/v1/dns/zones", false},
      {"a reseller's", reseller.token, "/api/v1/reseller/dns/zones", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    agent->clearRequests();
    auto a = callAs(tc.token, "GET", tc.route);
    ASSERT_EQ(a.status, 200) << a.raw;
    ASSERT_NE(item(a, "own.example."), nullptr);
    ASSERT_TRUE(item(a, "own.example.")->contains("serial"));
    EXPECT_NE(item(a, "own.example.")->at("serial").to_number<std::uint64_t>(), 0u);
    ASSERT_NE(item(a, "gone.example."), nullptr);
    EXPECT_FALSE(item(a, "gone.example.")->contains("serial"));
    const auto calls = agentCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GET /api/v1/dns/zones") > 0, tc.asksEveryZone);
  }
}

std::size_t listReads(const std::vector<std::string>& calls) {
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "GET /api/v1/dns/zones"));
}

// The process's clock, a manual one for the test's length.
struct ManualTime {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ManualTime() { setClock(clock); }
  ~ManualTime() { setClock(nullptr); }
};

// Lists of more than a few zones share one read of the server's every zone while it is
// younger than handlers::ZoneSerialsStore::kFreshFor. Another tenant's zone changes never make
// a list wait: it answers from the set it has while a newer one is read in the background, at
// most one read per kReadEvery however many changes; the administrators' list refreshes the
// set. Control: 25 zones are asked zone by zone. Reads are counted once the background one ended.
TEST_F(DNSZones, LongListsShareOneReadOfTheServersZones) {
  ManualTime time;
  auto a = addTenant(), b = addTenant(), few = addTenant();
  for (int i = 0; i < 30; ++i) {
    for (const auto* t : {&a, &b}) {
      const auto zone = fmt::format("c{}-{}.example.", t->customerID, i);
      addZoneRow(zone, t->customerID);
      agentCreateZone(zone);
    }
    if (i < 25) {
      const auto zone = fmt::format("few-{}.example.", i);
      addZoneRow(zone, few.customerID);
      agentCreateZone(zone);
    }
  }
  auto change = [&](const char* zone) {
    auto made = callAs(b.token, "POST", "/api/v1/dns/zones", body(zone));
    ASSERT_EQ(made.status, 201);
    ASSERT_EQ(callAs(b.token, "DELETE", fmt::format("/api/v1/dns/zones/{}", made.data().at("id").to_number<std::uint64_t>()))
                  .status,
              200);
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    const Tenant* who;
    std::size_t reads, zones, withSerial;
    std::size_t oneByOne = 0;
  } steps[] = {
      {"the first long list reads", [] {}, &a, 1, 30, 30},
      {"another within the age does not", [] {}, &b, 0, 30, 30},
      {"control: 25 zones are asked one by one", [] {}, &few, 0, 25, 25, 25},
      {"a zone made: answered from the set it has, a newer one read in the background",
       [&] {
         time.clock->advance(handlers::ZoneSerialsStore::kReadEvery);
         ASSERT_EQ(callAs(a.token, "POST", "/api/v1/dns/zones", body("made.example")).status, 201);
       },
       &a, 1, 31, 30},
      {"the newer set shows its serial", [] {}, &a, 0, 31, 31},
      {"another tenant's changes within kReadEvery: answered at once, no read",
       [&] {
         change("churn-1.example");
         change("churn-2.example");
       },
       &a, 0, 31, 31},
      {"past kReadEvery: one read in the background for all of them",
       [&] { time.clock->advance(handlers::ZoneSerialsStore::kReadEvery); }, &a, 1, 31, 31},
      {"again within the age: no read",
       [&] { time.clock->advance(handlers::ZoneSerialsStore::kFreshFor - std::chrono::seconds(1)); },
       &b, 0, 30, 30},
      {"past the age: read afresh", [&] { time.clock->advance(std::chrono::seconds(1)); }, &b, 1, 30, 30},
      {"the administrators' list refreshes the set",
       [&] {
         time.clock->advance(handlers::ZoneSerialsStore::kFreshFor);
         ASSERT_EQ(callAs(admin, "GET", "/api/v1/admin/dns/zones").status, 200);
       },
       &a, 0, 31, 31},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.before();
    agent->clearRequests();
    auto got = callAs(st.who->token, "GET", "/api/v1/dns/zones");
    ASSERT_EQ(got.status, 200) << got.raw.substr(0, 300);
    ASSERT_EQ(got.data().as_array().size(), st.zones);
    EXPECT_EQ(std::count_if(got.data().as_array().begin(), got.data().as_array().end(),
                            [](const json::value& z) { return z.as_object().contains("serial"); }),
              static_cast<std::ptrdiff_t>(st.withSerial));
    ASSERT_TRUE(test::eventually([] { return !handlers::ZoneSerialsStore::shared().reading(); }));
    const auto calls = agentCalls();
    EXPECT_EQ(listReads(calls), st.reads);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& l) { return l.starts_with("GET /api/v1/dns/zones/"); }),
              st.oneByOne);
  }
}

// Two long lists at once: the second waits for the first one's read and shares it.
TEST_F(DNSZones, LongListsAtOnceShareOneRead) {
  auto a = addTenant(), b = addTenant();
  json::array zones;
  for (int i = 0; i < 30; ++i)
    for (const auto* t : {&a, &b}) {
      const auto zone = fmt::format("c{}-{}.example.", t->customerID, i);
      addZoneRow(zone, t->customerID);
      zones.push_back(json::object{{"id", zone}, {"name", zone}, {"kind", "Native"}, {"serial", 2026010100 + i}});
    }
  auto gate = std::make_shared<fake::ReplyGate>();
  agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones).heldBy(gate));
  auto await = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return done();
  };
  Answer first, second;
  std::thread one([&] { first = callAs(a.token, "GET", "/api/v1/dns/zones"); });
  ASSERT_TRUE(await([&] { return gate->reached() == 1; }));
  std::thread two([&] { second = callAs(b.token, "GET", "/api/v1/dns/zones"); });
  const bool waited = await([] { return handlers::ZoneSerialsStore::shared().waiting() == 1; });
  gate->open();
  one.join();
  two.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(listReads(agentCalls()), 1u);
  for (const auto* got : {&first, &second}) {
    ASSERT_EQ(got->status, 200) << got->raw.substr(0, 300);
    ASSERT_EQ(got->data().as_array().size(), 30u);
    for (const auto& z : got->data().as_array())
      EXPECT_EQ(z.at("serial").to_number<std::uint64_t>(),
                2026010100u + std::stoul(std::string(z.at("zone_name").as_string()).substr(
                                  std::string(z.at("zone_name").as_string()).find('-') + 1)));
  }
}

TEST_F(DNSZones, ResellerSeesOnlyZonesOfItsCustomers) {
  std::uint64_t resellerID = 0, otherReseller = 0;
  auto reseller = addResellerTenant(resellerID);
  addResellerTenant(otherReseller);
  auto mine = addTenant(true, true, resellerID);
  auto theirs = addTenant(true, true, otherReseller);
  addZoneRow("b.example.", mine.customerID);
  addZoneRow("a.example.", mine.customerID);
  addZoneRow("theirs.example.", theirs.customerID);
  addZoneRow("nobody.example", 0);

  auto a = callAs(reseller.token, "GET", "/api/v1/reseller/dns/zones");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.example.", "b.example."}));
  EXPECT_EQ(item(a, "a.example.")->at("customer_id").to_number<std::uint64_t>(), mine.customerID);

  auto stray = callAs(tokenFor(addUser("reseller")), "GET", "/api/v1/reseller/dns/zones");
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(stray.error(), "reseller not found");
  EXPECT_EQ(stray.message(), "");
}

// The heap in use by the whole process.
std::size_t heapInUse() {
#ifdef HD_ZONES_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// An answer recorded as it is written, with the most heap the handler held above the bytes
// already received at any of its writes.
struct HeapRecorder : http::testing::Recorder {
  std::size_t base = heapInUse(), peak = 0, writes = 0;
  void sample(std::size_t received) {
    auto now = heapInUse();
    if (now > base + received) peak = std::max(peak, now - base - received);
  }
  void send(int s, http::Headers h, std::string b) override {
    sample(b.capacity());
    Recorder::send(s, std::move(h), std::move(b));
  }
  bool write(std::string_view chunk) override {
    ++writes;
    Recorder::write(chunk);
    sample(body.capacity());
    return true;
  }
};

// Many zones: the list is written a batch at a time, its bytes those the whole list sent at
// once had (the items in name order, serials from the DNS server where it has the zone), and
// the handler never holds more than a few batches whatever the zone count.
TEST_F(DNSZones, ListsOfManyZonesAreStreamedInBoundedMemory) {
  constexpr int kZones = 20000;
  std::uint64_t resellerID = 0;
  auto reseller = addResellerTenant(resellerID);
  auto t = addTenant(true, true, resellerID);
  auto r = db().exec(fmt::format(
      "INSERT INTO dns_zones (subscription_id, customer_id, zone_name, kind, created_at, updated_at) "
      "SELECT 0, CASE WHEN g % 2 = 0 THEN {} ELSE 0 END, 'zone-' || (g * 7919 % {}) || '.example' || "
      "CASE WHEN g % 3 = 0 THEN '.' ELSE '' END, 'Native', now() - g * interval '1 second', now() "
      "FROM generate_series(1, {}) g",
      t.customerID, kZones, kZones));
  ASSERT_TRUE(r) << r.error().msg;
  for (int g : {3, 6, 4002, 19998}) agentCreateZone(fmt::format("zone-{}.example.", g * 7919 % kZones));

  // The unstreamed answer, written from the rows in one piece.
  auto expected = [&](bool resellers) {
    auto rows = db().list<models::DNSZone>(
        (resellers ? db::where("customer_id = $1", t.customerID) : db::all()).orderBy("zone_name"));
    EXPECT_TRUE(rows);
    json::array items;
    for (const auto& z : *rows) {
      json::object o;
      o["id"] = z.ID;
      o["customer_id"] = z.CustomerID;
      o["zone_name"] = z.ZoneName;
      o["kind"] = z.Kind;
      for (int g : {3, 6, 4002, 19998})  // the agent's zones, matched on the stored name exactly
        if (z.ZoneName == fmt::format("zone-{}.example.", g * 7919 % kZones)) o["serial"] = 0;
      o["created_at"] = formatRFC3339UTC(z.CreatedAt);
      items.push_back(std::move(o));
    }
    return json::serialize(json::object{{"data", std::move(items)}, {"error", nullptr}, {"message", "OK"}});
  };

  for (auto [token, path, resellers] : {std::tuple{admin, "/api/v1/admin/dns/zones", false},
                                        std::tuple{reseller.token, "/api/v1/reseller/dns/zones", true}}) {
    HeapRecorder rec;
    auto req = http::testing::makeRequest("GET", path, {{"Authorization", "Bearer " + token}}, {},
                                          std::string(access::kPeer));
    engine->Serve(req, rec);
    ASSERT_EQ(rec.status, 200) << path;
    EXPECT_TRUE(rec.ended) << path;
    EXPECT_GT(rec.writes, 10u) << path;
    // Where the expected answer has a serial, the value is the one the agent reports.
    auto want = json::parse(expected(resellers));
    auto got = json::parse(rec.body);
    auto& items = want.at("data").as_array();
    for (std::size_t i = 0; i < items.size() && i < got.at("data").as_array().size(); ++i)
      if (items[i].as_object().contains("serial")) {
        ASSERT_NE(got.at("data").as_array()[i].at("serial").to_number<std::uint64_t>(), 0u);
        items[i].as_object()["serial"] = got.at("data").as_array()[i].at("serial");
      }
    EXPECT_EQ(rec.body, json::serialize(want)) << path;
    EXPECT_LT(rec.peak, std::size_t{4} << 20) << path << ": " << rec.peak << " bytes held";
  }
}

// A DNS server whose zone list is past the bound of a whole answer (8 MiB here, padded by
// members the lists do not read): it is parsed as it arrives, one zone at a time, so the
// serials show and the import runs; a customer with more than a few zones keeps its own.
TEST_F(DNSZones, AZoneListPastAWholeAnswersBoundShowsItsSerials) {
  constexpr int kZones = 3000;
  auto t = addTenant();
  const std::string padding(3000, 'x');
  json::array zones;
  for (int i = 0; i < kZones; ++i)
    zones.push_back(json::object{
        {"id", fmt::format("zone-{}.example.", i)},
        {"name", fmt::format("zone-{}.example.", i)},
        {"kind", "Native"},
        {"account", padding},
        {"rrsets", json::array{json::object{{"name", "decoy.example."}, {"serial", 1}}}},
        {"serial", 2026010100 + i}});
  const auto listBytes = json::serialize(json::object{{"data", zones}}).size();
  ASSERT_GT(listBytes, std::size_t{8} << 20);
  for (int i = 0; i < 30; ++i) addZoneRow(fmt::format("zone-{}.example.", i), t.customerID);

  // Parsed one zone at a time: what the parse holds is one zone's name and kind.
  agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones));
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  std::size_t seen = 0;
  std::uint32_t lastSerial = 0;
  auto read = agent::eachListedZone(*client, CancelToken(), [&](const agent::ListedZone& z) {
    ++seen;
    lastSerial = z.serial;
  });
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_EQ(seen, std::size_t{kZones});
  EXPECT_EQ(lastSerial, 2026010100u + kZones - 1);
  EXPECT_GT(read->bytes, std::uint64_t{8} << 20);
  EXPECT_LT(read->mostHeld, std::size_t{256});

  struct Case {
    const char* name;
    std::string token, route;
  } cases[] = {
      {"the administrators' list, with its import", admin, "/api/v1/admin/dns/zones"},
      {"a customer's list of more than a few zones", t.token, "/api/v1/dns/zones"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    handlers::ZoneSerialsStore::shared().reset();  // each list reads the server's itself
    agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones));
    auto a = callAs(k.token, "GET", k.route);
    ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
    ASSERT_NE(item(a, "zone-7.example."), nullptr);
    EXPECT_EQ(item(a, "zone-7.example.")->at("serial").to_number<std::uint64_t>(), 2026010107u);
  }
  // The import ran over the whole list: its zones have rows (without the final dot).
  auto imported = db().count<models::DNSZone>(db::where("zone_name = $1", std::string("zone-2999.example")));
  ASSERT_TRUE(imported);
  EXPECT_EQ(*imported, 1);
}

// The administrators' read of a DNS server holding more zones than a batch: every zone's
// serial is found, the zones no row knows are imported across the batches (a name the
// server reports with its dot and again without it, batches apart, once), the import holds
// one batch at a time, and the serials keep no name: what they hold is a small part per
// zone, far below the names' own bytes, counted with what agents' answers hold (their shared
// budget: all lists together stay below it, however slowly their answers are read); a list
// that finds it spent shows no serial at all, never some, and still imports. Control: fewer
// zones than a batch.
TEST_F(DNSZones, TheAdministratorsReadHoldsABatchAndNoNames) {
  constexpr std::size_t kDefaultOwn = agent::parseMemoryLimit(agent::kSmallAnswer);
  struct Case {
    const char* name;
    int zones;
    std::size_t own = kDefaultOwn;  // the serials' own part, outside the shared budget
    std::size_t budget = 0;         // the shared budget during the read; 0: as it is
  } cases[] = {{"control: fewer zones than a batch", 300},
               {"several batches", 4500},
               {"several batches, all of it counted in the shared budget", 4500, 0},
               {"the shared budget spent half-way: no serial at all, the import whole", 4500, 0, 60000}};
  handlers::DNSHandler dns(db(), nullptr);
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  int row = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ++row;
    // Names of 200 bytes: kept names would outweigh the serials' part many times over.
    auto nameOf = [&](int i) { return fmt::format("r{}-{:0>180}.example.", row, i); };
    // What the serials of these zones hold, read before the agent serves anything (its
    // threads free their answers as they like).
    const std::size_t before = heapInUse();
    std::size_t held = 0;
    {
      handlers::ZoneSerials serials;
      for (int i = 0; i < tc.zones; ++i) serials.add(nameOf(i), 1);
      serials.seal();
      const std::size_t now = heapInUse();
      held = now > before ? now - before : 0;
    }
    EXPECT_LT(held, std::size_t(tc.zones) * 24 + (16 << 10)) << held << " bytes held by the serials";

    json::array zones;
    for (int i = 0; i < tc.zones; ++i) {
      zones.push_back(json::object{{"name", nameOf(i)}, {"kind", "Native"}, {"serial", 2026010100 + i}});
      if (i % 2 == 0) addZoneRow(nameOf(i), 0);  // the odd ones are the server's alone
    }
    const std::string bare1 = nameOf(1).substr(0, nameOf(1).size() - 1);
    zones.push_back(json::object{{"name", bare1}, {"kind", "Native"}, {"serial", 7}});
    agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones));

    const std::size_t budget = agent::parseMemoryBudget(), shared = agent::parseMemoryShared();
    if (tc.budget) agent::setParseMemoryBudget(tc.budget);
    {
      handlers::ZoneSerials serials(tc.own);
      auto pass = dns.syncZonesFromPowerDNS(*client, CancelToken(), serials);
      agent::setParseMemoryBudget(budget);
      ASSERT_TRUE(pass) << pass.error().msg;
      EXPECT_EQ(pass->zones, std::size_t(tc.zones) + 1);
      EXPECT_LE(pass->mostHeld, handlers::kZoneBatch);
      const bool spent = tc.budget != 0;
      EXPECT_EQ(serials.dropped(), spent);
      for (int i : {0, 1, tc.zones / 2, tc.zones - 1})
        EXPECT_EQ(serials.of(nameOf(i)), spent ? 0u : 2026010100u + i) << i;
      EXPECT_EQ(serials.of(bare1), spent ? 0u : 7u);
      EXPECT_EQ(serials.of(fmt::format("r{}-absent.example.", row)), 0u);
      // Held in the shared budget past the serials' own part, and only then.
      const std::size_t counted = agent::parseMemoryShared() - shared;
      if (spent || tc.own == kDefaultOwn) EXPECT_EQ(counted, 0u);
      else EXPECT_GE(counted, std::size_t(tc.zones) * 12);
    }
    EXPECT_EQ(agent::parseMemoryShared(), shared) << "given back with the serials";

    auto imported = db().count<models::DNSZone>(
        db::where("zone_name LIKE $1 AND zone_name NOT LIKE '%.'", fmt::format("r{}-%", row)));
    ASSERT_TRUE(imported);
    EXPECT_EQ(*imported, tc.zones / 2);
    auto once = db().count<models::DNSZone>(db::where("zone_name = $1", bare1));
    ASSERT_TRUE(once);
    EXPECT_EQ(*once, 1);
  }
}

// One statement imports a batch: a name another writer took while it ran stays that
// writer's and the rest of the batch is still imported; a name reported twice in a batch
// (with its dot, then without) gets one row, of the kind first reported; each row is owned
// by the domain of its name and stamped as a record's insert stamps it; each imported zone is
// logged once, in the server's order. Control: a zone of no domain, imported with owner 0.
TEST_F(DNSZones, TheImportStatementLeavesANameTakenMeanwhileAndImportsTheRest) {
  auto owner = addTenant();
  auto sub = db().first<models::Subscription>(db::where("customer_id = $1", owner.customerID));
  ASSERT_TRUE(sub);
  addDomain("owned.example", owner.customerID, sub->ID);
  const auto other = addTenant().customerID;
  json::array zones;
  for (auto [name, kind] : {std::pair{"raced.example.", "Native"}, {"owned.example.", "Native"},
                            {"twice.example.", "Master"}, {"twice.example", "Native"}, {"fresh.example.", "Native"}})
    zones.push_back(json::object{{"name", name}, {"kind", kind}, {"serial", 1}});
  agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones));

  handlers::DNSHandler dns(db(), nullptr);
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  databases::LogCapture logs;
  const auto before = std::chrono::floor<std::chrono::microseconds>(hd::now());
  Result<handlers::ZoneListPass> pass = fail("not run");
  // The other writer's row is uncommitted when the import's statement starts, so only the
  // name's unique index meets it.
  commitDuringWrite(db(),
                    "INSERT INTO dns_zones (zone_name, kind, customer_id, subscription_id, created_at, updated_at) "
                    "VALUES ('raced.example', 'Native', $1, 0, now(), now())",
                    {db::toValue(other)}, [&] {
                      handlers::ZoneSerials serials;
                      pass = dns.syncZonesFromPowerDNS(*client, CancelToken(), serials);
                    });
  const auto after = hd::now();
  ASSERT_TRUE(pass) << pass.error().msg;

  struct Want {
    const char* zone;
    std::uint64_t customer, subscription;
    const char* kind;
  } want[] = {{"raced.example", other, 0, "Native"},
              {"owned.example", owner.customerID, sub->ID, "Native"},
              {"twice.example", 0, 0, "Master"},
              {"fresh.example", 0, 0, "Native"}};
  for (const auto& w : want) {
    SCOPED_TRACE(w.zone);
    auto rows = db().list<models::DNSZone>(db::where("zone_name IN ($1, $1 || '.')", std::string(w.zone)));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    const auto& z = rows->front();
    EXPECT_EQ(z.ZoneName, w.zone);
    EXPECT_EQ(z.CustomerID, w.customer);
    EXPECT_EQ(z.SubscriptionID, w.subscription);
    EXPECT_EQ(z.Kind, w.kind);
    EXPECT_FALSE(z.ServerID.has_value());
    if (w.customer == other) continue;  // the other writer's own stamps
    EXPECT_EQ(z.CreatedAt, z.UpdatedAt);
    EXPECT_GE(z.CreatedAt, before);
    EXPECT_LE(z.CreatedAt, after);
  }

  std::vector<std::string> logged;
  std::int64_t completed = -1;
  for (const auto& line : logs.lines()) {
    auto o = json::parse(line).as_object();
    // A line a batch, never a line a zone.
    if (o.at("msg") == "dns sync: imported zones from PowerDNS") {
      logged.push_back(fmt::format("{} {} {}", json::serialize(o.at("batch")), json::serialize(o.at("zones")),
                                   o.at("first").as_string().c_str()));
    } else if (o.at("msg") == "dns sync completed") {
      completed = o.at("imported").to_number<std::int64_t>();
    }
  }
  EXPECT_EQ(logged, (std::vector<std::string>{"1 3 owned.example"}));
  EXPECT_EQ(completed, 3);
}

// The administrators' first list over more unknown zones than its call's short limit can
// read: the list answers after its wait with the rows it has and says the import is under way,
// the import goes on past that limit (bound by silence only) to every zone, a second list
// meanwhile joins it instead of reading again, and the list after it shows every zone.
TEST_F(DNSZones, TheFirstImportPastTheCallsLimitFinishes) {
  test::AgentTimeLimits limits({.shortClass = std::chrono::milliseconds(400), .idle = std::chrono::seconds(10)});
  const auto wait = handlers::zoneImportWait();
  handlers::setZoneImportWait(std::chrono::milliseconds(100));
  constexpr int kZones = 2500;
  json::array zones;
  for (int i = 0; i < kZones; ++i)
    zones.push_back(json::object{{"name", fmt::format("imp-{}.example.", i)}, {"kind", "Native"}, {"serial", 7}});
  const std::string text = json::serialize(json::object{{"data", zones}});
  // About 1.5 s in all, never 10 s without a byte.
  agent->script("GET", "/api/v1/dns/zones",
                fake::Reply::throttled(text, text.size() / 30 + 1, std::chrono::milliseconds(50), "application/json"));

  auto first = callAs(admin, "GET", "/api/v1/admin/dns/zones");
  ASSERT_EQ(first.status, 200) << first.raw.substr(0, 300);
  EXPECT_EQ(first.message(), handlers::kZoneImportUnderWay);
  EXPECT_LT(first.data().as_array().size(), static_cast<std::size_t>(kZones));
  auto joined = callAs(admin, "GET", "/api/v1/admin/dns/zones");
  EXPECT_EQ(joined.message(), handlers::kZoneImportUnderWay);

  const bool done = test::eventually([&] { return zoneRowNames().size() == static_cast<std::size_t>(kZones); });
  handlers::setZoneImportWait(wait);
  ASSERT_TRUE(done) << zoneRowNames().size();
  backgroundPool().waitIdle();
  EXPECT_EQ(listReads(agentCalls()), 1u);  // the second list joined the first one's read

  agent->script("GET", "/api/v1/dns/zones", fake::Reply::data(zones));
  auto after = callAs(admin, "GET", "/api/v1/admin/dns/zones");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.message(), "OK");
  EXPECT_EQ(after.data().as_array().size(), static_cast<std::size_t>(kZones));
}

// Hostile lists: a member named twice counts by its last value (never two halves joined into
// another zone's name), values of the wrong type or size keep no serial or no zone, and a
// broken, too deep or too long answer ends the read with an error instead of a wrong list.
TEST_F(DNSZones, AHostileZoneListNeverJoinsNamesOrPassesItsBound) {
  const std::string longName(300, 'a');
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::string> zones;  // "name kind serial"; empty with `fails`
    bool fails = false;
  } cases[] = {
      {"control", R"({"data":[{"name":"a.example.","kind":"Native","serial":5}]})", {"a.example. Native 5"}},
      {"a name given twice", R"({"data":[{"name":"b.exam","name":"ple.","serial":7}]})", {"ple.  7"}},
      {"every member twice, the last of another type",
       R"({"data":[{"name":"c.example.","kind":"Native","serial":9,"kind":"Master","serial":"9","name":"d.example."}]})",
       {"d.example. Master 0"}},
      {"a name given twice, the last not a string", R"({"data":[{"name":"e.example.","serial":3,"name":null}]})", {}},
      {"serials out of range", R"({"data":[{"name":"f.example.","serial":-1},{"name":"g.example.","serial":4294967296}]})",
       {"f.example.  0", "g.example.  0"}},
      {"a name and a kind past their bounds",
       R"({"data":[{"name":")" + longName + R"(","serial":1},{"name":"h.example.","kind":")" + longName +
           R"(","serial":1},{"name":"i.example.","serial":2}]})",
       {"i.example.  2"}},
      {"too deep", R"({"data":[{"name":"j.example.","serial":1,"x":)" + deep + "}]}", {}, true},
      {"cut off", R"({"data":[{"name":"k.example.","serial":1})", {}, true},
      {"not an object", R"([{"name":"l.example.","serial":1}])", {}, true},
      {"whitespace past the bound", R"({"data":[)" + std::string(std::size_t{2} << 20, ' ') + "]}", {}, true},
  };
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    agent->script("GET", "/api/v1/dns/zones", fake::Reply::raw(200, k.body));
    std::vector<std::string> got;
    auto read = agent::eachListedZone(
        *client, CancelToken(),
        [&](const agent::ListedZone& z) {
          got.push_back(fmt::format("{} {} {}", z.name, z.kind, z.serial));
        },
        std::uint64_t{1} << 20);
    if (k.fails) {
      EXPECT_FALSE(read);
      continue;
    }
    ASSERT_TRUE(read) << read.error().msg;
    EXPECT_EQ(got, k.zones);
  }
}

TEST_F(DNSZones, DeletionBranches) {
  auto t = addTenant();
  auto gone = addZoneRow("gone.example.", t.customerID);
  auto live = addZoneRow("live.example.", t.customerID);
  auto shop = addZoneRow("404shop.example.", t.customerID);
  agentCreateZone("live.example.");
  agentCreateZone("404shop.example.");

  // Missing on the DNS server: the row is cleaned up.
  auto a = callAs(t.token, "DELETE", fmt::format("/api/v1/dns/zones/{}", gone.ID));
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().is_null());
  EXPECT_EQ(a.message(), "OK");

  // Any other failure keeps the row, also when the name holds "404".
  agent->script("DELETE", "/api/v1/dns/zones/404shop.example.", fake::Reply::error(500, "backend busy"));
  auto busy = callAs(admin, "DELETE", fmt::format("/api/v1/admin/dns/zones/{}", shop.ID));
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.error(),
            "PowerDNS error: agent: request DELETE /api/v1/dns/zones/404shop.example. returned HTTP 500: "
            "{\"error\":\"backend busy\"}");

  EXPECT_EQ(callAs(admin, "DELETE", fmt::format("/api/v1/admin/dns/zones/{}", live.ID)).status, 200);
  EXPECT_EQ(agentZones(), (std::vector<std::string>{"404shop.example."}));
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"404shop.example."}));
}

TEST_F(DNSZones, CustomerRoutesRefuseAnotherCustomersZoneBeforeAnyAgentCall) {
  auto owner = addTenant();
  auto other = addTenant();
  auto z = addZoneRow("owned.example.", owner.customerID);
  agentCreateZone("owned.example.");
  agent->clearRequests();
  const std::pair<std::string, std::string> routes[] = {
      {"GET", "/api/v1/dns/zones/{}"},          {"PATCH", "/api/v1/dns/zones/{}/records"},
      {"GET", "/api/v1/dns/zones/{}/dnssec"},   {"PUT", "/api/v1/dns/zones/{}/dnssec"},
      {"DELETE", "/api/v1/dns/zones/{}"},
  };
  for (const auto& [method, pattern] : routes) {
    auto path = [&](std::string_view id) { return fmt::format(fmt::runtime(pattern), id); };
    auto a = callAs(other.token, method, path(std::to_string(z.ID)), R"({"rrsets": [], "enabled": true})");
    EXPECT_EQ(a.status, 403) << method << " " << pattern;
    EXPECT_EQ(a.error(), "access denied");
    EXPECT_EQ(a.message(), "Forbidden");
    auto bad = callAs(other.token, method, path("x1"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error(), "invalid id");
    EXPECT_EQ(bad.message(), "Bad Request");
    auto missing = callAs(other.token, method, path("999999"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.error(), "zone not found");
  }
  EXPECT_TRUE(agentCalls().empty());
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"owned.example."}));
}

}  // namespace
}  // namespace hd::test::dns
