// Reading a zone, changing its record sets and its DNSSEC state through the DNS agent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/dns/dns_fixture.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

using DNSRecords = DNSTest;

// Three rows belong to one customer, but only two of the zones are created on the agent, so
// "orphan.example." exists in the database alone. The test tells apart a good read, a zone the DNS
// server lacks and a failing agent, and counts the rows after both bad outcomes.
TEST_F(DNSRecords, ReadPassesTheZoneThroughAndReportsAMissingOne) {
  auto t = addTenant();
  auto live = addZoneRow("live.example.", t.customerID);
  auto orphan = addZoneRow("orphan.example.", t.customerID);
  auto shop = addZoneRow("404shop.example.", t.customerID);
  agentCreateZone("live.example.");
  agentCreateZone("404shop.example.");

  auto a = callAs(t.token, "GET", fmt::format("/api/v1/dns/zones/{}", live.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("name"), "live.example.");
  EXPECT_EQ(a.data().at("kind"), "Native");
  EXPECT_EQ(a.data().at("rrsets").as_array().size(), 2u);  // the agent's own SOA and NS

  // A zone the DNS server does not answer for is reported; a read never removes the row.
  auto lost = callAs(t.token, "GET", fmt::format("/api/v1/dns/zones/{}", orphan.ID));
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.error(), "zone not found on the DNS server");
  EXPECT_EQ(lost.message(), "Die DNS-Zone fehlt auf dem DNS-Server; der Eintrag bleibt bestehen");
  // The expected list is in name order, with the digits first, not in the order of insertion
  // (live, orphan, 404shop).
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"404shop.example.", "live.example.", "orphan.example."}));

  // Another failure, with "404" in the name, keeps the row.
  agent->script("GET", "/api/v1/dns/zones/404shop.example.", fake::Reply::error(503, "try later"));
  auto busy = callAs(admin, "GET", fmt::format("/api/v1/admin/dns/zones/{}", shop.ID));
  EXPECT_EQ(busy.status, 500);
  // The error text quotes the request path, so it contains "404" although the agent answered 503.
  // Code that looked for a missing zone by searching this text would take a busy agent for a lost
  // zone; the status has to decide.
  EXPECT_EQ(busy.error(), "PowerDNS error: agent: request GET /api/v1/dns/zones/404shop.example. returned HTTP 503: "
                          "{\"error\":\"try later\"}");
  EXPECT_EQ(busy.message(), "Internal Server Error");
  EXPECT_EQ(zoneRowNames().size(), 3u);
}

// The forwarded body is compared as a whole JSON value, so a key too many fails as surely as one
// missing. The input mixes in keys that must not get through ("note", "comments", "extra") and
// leaves out one that has to be filled in ("disabled").
TEST_F(DNSRecords, PatchSendsOnlyTheFiveKeysOfEachSet) {
  auto t = addTenant();
  auto z = addZoneRow("example.com", t.customerID);  // imported form: sent as stored
  agentCreateZone("example.com.");
  auto path = fmt::format("/api/v1/dns/zones/{}/records", z.ID);

  auto a = callAs(t.token, "PATCH", path, R"({"rrsets": [
      {"name": "www.example.com.", "type": "A", "ttl": 300, "changetype": "REPLACE",
       "records": [{"content": "192.0.2.1", "disabled": false, "note": "x"}], "comments": [{"content": "hi"}]},
      {"name": "old.example.com.", "type": "TXT", "ttl": 60, "changetype": "",
       "records": [{"content": "\"v\""}]}], "extra": 1})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().is_null());
  EXPECT_EQ(a.message(), "OK");
  // The path carries the row's name as stored, without a final dot, although the agent's zone was
  // created as "example.com.". Requests are looked up by exact path, so a dot added on the way
  // would leave this list empty.
  auto sent = agent->requests("PATCH", "/api/v1/dns/zones/example.com/records");
  ASSERT_EQ(sent.size(), 1u);
  // In the second set the empty "changetype" is left out instead of being sent as "", and the
  // record without "disabled" arrives with false. "changetype" is therefore the one key of a set
  // that can be absent here.
  EXPECT_EQ(sent[0].json(), json::parse(R"({"rrsets": [
      {"name": "www.example.com.", "type": "A", "ttl": 300, "changetype": "REPLACE",
       "records": [{"content": "192.0.2.1", "disabled": false}]},
      {"name": "old.example.com.", "type": "TXT", "ttl": 60, "records": [{"content": "\"v\"", "disabled": false}]}]})"));

  // An empty array is a valid change and still goes to the agent, unlike the missing or null
  // "rrsets" refused below.
  EXPECT_EQ(callAs(t.token, "PATCH", path, R"({"rrsets": []})").status, 200);
  EXPECT_EQ(agent->requests("PATCH", "/api/v1/dns/zones/example.com/records").at(1).body, R"({"rrsets":[]})");

  // In turn: the key is missing, it is null, a ttl has the wrong JSON type, and the body is an
  // array where an object is needed.
  for (auto bad : {R"({})", R"({"rrsets": null})", R"({"rrsets": [{"ttl": "x"}]})", R"([])"}) {
    auto r = callAs(t.token, "PATCH", path, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.message(), "Bad Request");
  }
}

// A zone the domain route made for a package without DNS management is not the customer's
// to change: record changes and the zone's removal are held to "perm_manage_dns" whichever
// route made the zone, on the zone's own subscription.
TEST_F(DNSRecords, RecordChangesNeedThePackagesDNSRight) {
  // The flags show their effect in the cases below: a first argument of false gives a customer who
  // is refused with "no_subscription", a second one of false a package that is refused with
  // "permission_denied".
  auto with = addTenant();
  auto without = addTenant(true, false);
  auto none = addTenant(false);
  // The first subscription has the right, a second one (holding the zone) has not.
  auto split = addTenant();
  models::Package bare;
  bare.Name = "pkg-bare";
  bare.PermManageDNS = false;
  // The package goes in first because the subscription below refers to its ID; likewise the table
  // of cases needs the ID of the inserted subscription.
  ASSERT_TRUE(db().insert(bare));
  models::Subscription second;
  // Same customer as the first subscription, so this customer holds one package with the right and
  // one without it.
  second.CustomerID = split.customerID;
  second.PackageID = bare.ID;
  second.LinuxUsername = "websplit2";
  second.MainDomain = "second.example";
  ASSERT_TRUE(db().insert(second));
  struct Case {
    const char* name;
    const Tenant* owner;
    bool admin;
    bool remove;                      // the zone's removal, else a record change
    // With 0 the row names no subscription, and the outcome follows what the customer has: "with"
    // passes, "without" is denied and "none" has nothing to check against.
    std::uint64_t subscriptionID = 0;  // the zone's own, 0 for none
    int status = 200;
    const char* error = nullptr;
  };
  // The third case is the telling one: a check satisfied by any subscription of the customer would
  // let it pass, since the first one has the right. The administrator's case uses a zone of the
  // customer without the right, so the route taken is what makes it succeed.
  const Case cases[] = {
      {"without", &without, false, false, 0, 403, "permission_denied"},
      {"no-subscription", &none, false, false, 0, 403, "no_subscription"},
      {"other-subscriptions-right", &split, false, false, second.ID, 403, "permission_denied"},
      {"remove-without", &without, false, true, 0, 403, "permission_denied"},
      {"with", &with, false, false, 0, 200, nullptr},
      {"remove-with", &with, false, true, 0, 200, nullptr},
      {"administrator", &without, true, false, 0, 200, nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    // A fresh name for each case, right0.example to right6.example, gives each its own agent path.
    // The request counts below therefore need no clearing between cases.
    const std::string zone = fmt::format("right{}.example", n++);
    auto z = addZoneRow(zone, k.owner->customerID, k.subscriptionID);
    agentCreateZone(zone + ".");
    const std::string body = fmt::format(
        R"({{"rrsets": [{{"name": "www.{}.", "type": "A", "ttl": 300, "changetype": "REPLACE",
           "records": [{{"content": "192.0.2.1"}}]}}]}})",
        zone);
    // Built from the stored name without the final dot, for the removal as well as for the record
    // change.
    const std::string agentPath =
        k.remove ? fmt::format("/api/v1/dns/zones/{}", zone) : fmt::format("/api/v1/dns/zones/{}/records", zone);
    Answer a;
    if (k.remove) a = callAs(k.owner->token, "DELETE", fmt::format("/api/v1/dns/zones/{}", z.ID));
    else if (k.admin) a = callAs(admin, "PATCH", fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID), body);
    else a = callAs(k.owner->token, "PATCH", fmt::format("/api/v1/dns/zones/{}/records", z.ID), body);
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    // A refusal must come before the agent is called. The status alone would not show a change
    // that was applied first and denied afterwards.
    const auto sent = agent->requests(k.remove ? "DELETE" : "PATCH", agentPath);
    if (k.error) {
      EXPECT_EQ(a.error(), k.error) << k.name;
      EXPECT_TRUE(sent.empty()) << k.name;
    } else {
      EXPECT_EQ(sent.size(), 1u) << k.name;
    }
  }
}

// A change the DNS server refuses as invalid is the caller's mistake: 400 with the server's
// own text. Failures of the agent itself stay 500.
TEST_F(DNSRecords, AgentRefusalsOfTheChangeAre400AndFailuresStay500) {
  auto t = addTenant();
  auto z = addZoneRow("example.com", t.customerID);
  agentCreateZone("example.com.");
  const auto adminPath = fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID);
  const auto customerPath = fmt::format("/api/v1/dns/zones/{}/records", z.ID);
  const auto agentPath = std::string("/api/v1/dns/zones/example.com/records");
  // No "changetype" is given and the record list is empty. The body passes the panel's own checks,
  // so the outcome depends on the agent's reply.
  const std::string body = R"({"rrsets": [{"name": "a.example.com.", "type": "A", "ttl": 1, "records": []}]})";

  // The two names differ in case alone and count as the same set. The error repeats the second
  // spelling, and it names REPLACE although neither set gave a changetype.
  auto duplicate = callAs(admin, "PATCH", adminPath,
                          R"({"rrsets": [{"name": "a.example.com.", "type": "A", "ttl": 1, "records": []},
                                         {"name": "A.example.com.", "type": "A", "ttl": 1, "records": []}]})");
  EXPECT_EQ(duplicate.status, 400) << duplicate.raw;
  EXPECT_EQ(duplicate.error(), "Duplicate RRset A.example.com. IN A with changetype: REPLACE");
  EXPECT_EQ(duplicate.message(), "Bad Request");

  // The agent's status picks the class of error. For 400 and 422 the caller gets the bare text:
  // the "error" value is taken out of the JSON, and the plain body loses its line end ("bad
  // record\n" becomes "bad record"). Other failures keep the whole request line and the raw body.
  // A 404 belongs to these: on a change it gives 500, while reading a missing zone gives 404.
  struct Case {
    const char* name;
    fake::Reply reply;
    int status;
    std::string error;
  } cases[] = {
      {"422 with a JSON text", fake::Reply::error(422, "RRset a.example.com. IN A: Conflicts with CNAME"), 400,
       "RRset a.example.com. IN A: Conflicts with CNAME"},
      {"400 with a plain body", fake::Reply::raw(400, "bad record\n", "text/plain"), 400, "bad record"},
      {"500 of the agent", fake::Reply::error(500, "backend down"), 500,
       "PowerDNS error: agent: request PATCH /api/v1/dns/zones/example.com/records returned HTTP 500: "
       "{\"error\":\"backend down\"}"},
      {"404 of the agent", fake::Reply::error(404, "Not Found"), 500,
       "PowerDNS error: agent: request PATCH /api/v1/dns/zones/example.com/records returned HTTP 404: "
       "{\"error\":\"Not Found\"}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    agent->script("PATCH", agentPath, c.reply);
    auto a = callAs(t.token, "PATCH", customerPath, body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), c.status == 400 ? "Bad Request" : "Internal Server Error");
  }
  // No answer at all: a transport failure, not the caller's.
  agent->script("PATCH", agentPath, fake::Reply::dropConnection());
  // With no reply there is no status to sort by, so this lands with the agent's failures at 500.
  auto dropped = callAs(t.token, "PATCH", customerPath, body);
  EXPECT_EQ(dropped.status, 500) << dropped.raw;
  // Compared by its beginning only, since what follows is the transport's own description of the
  // broken connection.
  EXPECT_TRUE(dropped.error().starts_with("PowerDNS error: agent: execute request PATCH")) << dropped.error();
}

// Every record set passes the record rules before the agent is asked; one refused set
// refuses the whole change.
TEST_F(DNSRecords, RecordSetsBreakingTheRulesAreRefusedBeforeTheAgent) {
  auto t = addTenant();
  auto z = addZoneRow("example.com.", t.customerID);
  agentCreateZone("example.com.");
  auto set = [](const std::string& type, std::vector<std::string> contents, json::object extra = {}) {
    json::array records;
    for (auto& c : contents) records.push_back(json::object{{"content", c}});
    json::object o{{"name", "www.example.com."}, {"type", type}, {"ttl", 300}, {"changetype", "REPLACE"},
                   {"records", std::move(records)}};
    // Extra keys overwrite the defaults: {"ttl", -5} replaces 300, and {"name", ...} moves the set
    // to another owner name.
    for (auto& [k, v] : extra) o[k] = v;
    return o;
  };
  // 253 letters and two quotes make 255 bytes, a valid TXT string by itself. The last case sends
  // 260 of them, 260 * 255 = 66300 bytes, so it is the limit of 65536 for the whole set that
  // refuses it.
  const std::string quoted255 = "\"" + std::string(253, 'y') + "\"";
  // Some values sit just past a limit. The ttl 4294967296 is 2^32 and would become 0 if cut to 32
  // bits before the check; the SRV port 99999 exceeds 65535; 256 letters are one more than a
  // quoted TXT string can hold. That long content is shortened in the error to its first 64
  // characters, the opening quote and 63 letters, followed by "...". A line break is refused for
  // any type shown, as it could start a second record.
  struct Case {
    json::object set;
    std::string error;
  } cases[] = {
      {set("A", {"192.0.2.1\nevil 300 IN A 203.0.113.9"}), "control character in record content of www.example.com. A"},
      {set("TXT", {"\"a\"\r\n\"b\""}), "control character in record content of www.example.com. TXT"},
      {set("BOGUS", {"x"}), "unknown record type: \"BOGUS\""},
      {set("LUA", {"A \"os.execute('id')\""}), "unknown record type: \"LUA\""},
      {set("A", {"192.0.2.1"}, {{"ttl", -5}}), "invalid ttl of www.example.com. A: -5 (0 to 2147483647)"},
      {set("A", {"192.0.2.1"}, {{"ttl", 4294967296}}),
       "invalid ttl of www.example.com. A: 4294967296 (0 to 2147483647)"},
      {set("A", {"192.0.2.1"}, {{"changetype", "PATCH"}}),
       "invalid changetype of www.example.com. A: \"PATCH\" (REPLACE or DELETE)"},
      {set("A", {"192.0.2.999"}), "invalid A record of www.example.com.: \"192.0.2.999\""},
      {set("AAAA", {"192.0.2.1"}), "invalid AAAA record of www.example.com.: \"192.0.2.1\""},
      {set("MX", {"mail.example.com."}), "invalid MX record of www.example.com.: \"mail.example.com.\""},
      {set("CNAME", {"a b"}), "invalid CNAME record of www.example.com.: \"a b\""},
      {set("NS", {"ns1..example.com."}), "invalid NS record of www.example.com.: \"ns1..example.com.\""},
      {set("SRV", {"10 5 99999 sip.example.com."}),
       "invalid SRV record of www.example.com.: \"10 5 99999 sip.example.com.\""},
      {set("CAA", {"0 issue letsencrypt.org"}), "invalid CAA record of www.example.com.: \"0 issue letsencrypt.org\""},
      {set("TXT", {"v=spf1 -all"}), "invalid TXT record of www.example.com.: \"v=spf1 -all\""},
      {set("TXT", {"\"" + std::string(256, 'x') + "\""}),
       "invalid TXT record of www.example.com.: \"\\\"" + std::string(63, 'x') + "...\""},
      {set("TXT", std::vector<std::string>(260, quoted255)),
       "record set too large: www.example.com. TXT (at most 65536 bytes of content)"},
  };
  const auto path = fmt::format("/api/v1/dns/zones/{}/records", z.ID);
  const auto adminPath = fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID);
  json::object okSet = set("A", {"192.0.2.1"}, {{"name", "ok.example.com."}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // A good set beside it does not carry the bad one through.
    auto body = json::serialize(json::object{{"rrsets", json::array{okSet, c.set}}});
    // The rules bind administrators too: both routes must give the same status and the same text.
    for (const auto& [token, p] : {std::pair{t.token, path}, std::pair{admin, adminPath}}) {
      auto a = callAs(token, "PATCH", p, body);
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(a.message(), "Bad Request");
    }
  }
  // One check after the loop covers both routes and all cases, because they share this agent path.
  // This row was stored with the final dot, so the path has it as well.
  EXPECT_TRUE(agent->requests("PATCH", "/api/v1/dns/zones/example.com./records").empty());

  // Each type's good form goes through unchanged.
  const std::pair<const char*, const char*> goodForms[] = {
      {"A", "192.0.2.1"},          {"AAAA", "2001:db8::1"},          {"MX", "10 mail.example.com."},
      {"CNAME", "target.example.net."}, {"NS", "ns1.example.net."}, {"SRV", "10 5 5060 sip.example.com."},
      {"CAA", "0 issue \"letsencrypt.org\""}, {"TXT", "\"v=spf1 -all\" \"second\""}};
  // Each set is named after its type, "MX.example.com." for instance. That keeps the CNAME apart
  // from the other types, which may not share its owner name.
  json::array good;
  for (const auto& [type, content] : goodForms)
    good.push_back(set(type, {content}, {{"name", fmt::format("{}.example.com.", type)}}));
  auto ok = callAs(t.token, "PATCH", path, json::serialize(json::object{{"rrsets", good}}));
  EXPECT_EQ(ok.status, 200) << ok.raw;
  auto sent = agent->requests("PATCH", "/api/v1/dns/zones/example.com./records");
  ASSERT_EQ(sent.size(), 1u);
  // The added "disabled" is the one difference allowed between what was sent and what arrived. The
  // expected value is changed here, after the request body was already serialized from it.
  for (auto& s : good) s.as_object()["records"].as_array()[0].as_object()["disabled"] = false;
  EXPECT_EQ(sent[0].json().at("rrsets"), good);
}

TEST_F(DNSRecords, NamesOutsideTheZoneAreRefusedBeforeTheAgent) {
  auto t = addTenant();
  auto z = addZoneRow("tenantb.example.org", t.customerID);
  agentCreateZone("tenantb.example.org.");
  auto path = fmt::format("/api/v1/dns/zones/{}/records", z.ID);
  // The name is pasted into the JSON without escaping, which works because none of the names below
  // contains a quote or a backslash.
  auto set = [](const std::string& name) {
    return fmt::format(R"({{"rrsets": [{{"name": "{}", "type": "A", "ttl": 300, "changetype": "REPLACE",
                          "records": [{{"content": "192.0.2.1"}}]}}]}})", name);
  };
  // The names cover a sibling zone with and without the dot, and the parents.
  // "xtenantb.example.org." ends with the zone's name as plain text but not at a label boundary,
  // so a bare suffix comparison would accept it; "tenantb.example.org.evil." has it at the front.
  // A leading dot, an empty name and "@" are not read as the zone itself.
  for (std::string bad : {"www.tenanta.example.org.", "www.tenanta.example.org", "example.org.", "org",
                          "xtenantb.example.org.", "tenantb.example.org.evil.", ".tenantb.example.org.", "", "@"}) {
    auto r = callAs(t.token, "PATCH", path, set(bad));
    EXPECT_EQ(r.status, 400) << bad << r.raw;
    EXPECT_EQ(r.message(), "Bad Request");
    // The name is repeated exactly as sent, with no dot added and no change of case.
    EXPECT_EQ(r.error(), "record name outside the zone: " + bad);
  }
  // The local variable hides the fixture's token of the same name, even within its own
  // initializer, hence "this->admin". Administrators are held to the zone's bounds as well.
  auto admin = callAs(this->admin, "PATCH", fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID),
                      set("www.tenanta.example.org."));
  EXPECT_EQ(admin.status, 400) << admin.raw;
  EXPECT_TRUE(agent->requests("PATCH", "/api/v1/dns/zones/tenantb.example.org/records").empty());

  // The zone's own name, a mixed-case name and a wildcard all pass. The row is stored without the
  // final dot, so the comparison has to disregard both the dot and the case.
  for (std::string good : {"tenantb.example.org.", "WWW.TenantB.example.org.",
                           "*.tenantb.example.org."}) {
    auto r = callAs(t.token, "PATCH", path, set(good));
    EXPECT_EQ(r.status, 200) << good << r.raw;
  }
}

// A name given to another owner since the customer's zone was made (here by an
// administrator) is theirs to publish: the older parent zone's customer may only delete its
// sets. Administrators change any set. Names above a zone are no concern of its records.
TEST_F(DNSRecords, NamesAnotherOwnerHoldsInAnOlderZoneAreRefusedToTheCustomer) {
  auto older = addTenant();
  auto newer = addTenant();
  auto parent = addZoneRow("example.com.", older.customerID);
  agentCreateZone("example.com.");
  // The newer customer gets the domain and then a zone of its own below the older customer's
  // "example.com.".
  addDomain("shop.example.com", newer.customerID);
  auto child = addZoneRow("shop.example.com.", newer.customerID);
  agentCreateZone("shop.example.com.");
  auto set = [](std::string_view name, std::string_view change = "REPLACE") {
    json::object o{{"name", name}, {"type", "A"}, {"ttl", 300}, {"changetype", change}};
    // A deletion is sent without a "records" key, the others with one address.
    if (change != "DELETE") o["records"] = json::array{json::object{{"content", "192.0.2.1"}}};
    return o;
  };
  struct Case {
    std::string token;
    const models::DNSZone* zone;
    json::array sets;
    int status;
    std::string error;
  };
  const std::string held = "record name held by another owner: ";
  // In the second case a permitted set comes first, yet the change is refused as a whole; the held
  // name is found despite its capitals and missing dot, and reported in the caller's spelling. The
  // third case lies two labels below the held domain. The last shows the newer customer changing
  // the child zone freely.
  const Case cases[] = {
      {older.token, &parent, {set("shop.example.com.")}, 400, held + "shop.example.com."},
      {older.token, &parent, {set("www.example.com."), set("WWW.Shop.Example.com")}, 400,
       held + "WWW.Shop.Example.com"},
      {older.token, &parent, {set("_dmarc.a.shop.example.com.")}, 400, held + "_dmarc.a.shop.example.com."},
      {older.token, &parent, {set("shop.example.com.", "DELETE")}, 200, ""},
      {older.token, &parent, {set("www.example.com."), set("example.com.")}, 200, ""},
      {admin, &parent, {set("shop.example.com.")}, 200, ""},
      {newer.token, &child, {set("www.shop.example.com."), set("shop.example.com.")}, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(json::serialize(k.sets));
    // Accepted cases leave requests behind, so the list is emptied for the check below to speak of
    // this case alone.
    agent->clearRequests();
    // The token also selects the route: only the administrator's goes to the "admin/" path.
    const auto path = fmt::format("/api/v1/{}dns/zones/{}/records", k.token == admin ? "admin/" : "", k.zone->ID);
    auto a = callAs(k.token, "PATCH", path, json::serialize(json::object{{"rrsets", k.sets}}));
    EXPECT_EQ(a.status, k.status) << a.raw;
    if (k.status == 200) continue;
    EXPECT_EQ(a.error(), k.error);
    EXPECT_EQ(a.message(), "Bad Request");
    EXPECT_TRUE(agentCalls().empty());
  }
}

// A set that answers for the names below its owner name (a delegation, a DNAME, a
// wildcard) is refused to the customer when another owner holds one of those names; an
// ordinary set at the same name, the zone's own servers and sets with nothing held below
// keep passing.
TEST_F(DNSRecords, SetsAnsweringForAnotherOwnersNameBelowAreRefusedToTheCustomer) {
  auto older = addTenant();
  auto newer = addTenant();
  auto parent = addZoneRow("example.com.", older.customerID);
  agentCreateZone("example.com.");
  models::Site site;  // the other owner's site, with no zone of its own
  site.CustomerID = newer.customerID;
  // Sits two labels below the parent zone, so sets at "b2.example.com." and wildcards at
  // "*.b2.example.com." or "*.example.com." can answer for it.
  site.Domain = "deep.b2.example.com";
  site.LinuxUsername = "web_deep";
  ASSERT_TRUE(db().insert(site));
  auto set = [](std::string_view name, std::string_view type, std::string_view content,
                std::string_view change = "REPLACE") {
    json::object o{{"name", name}, {"type", type}, {"ttl", 300}, {"changetype", change}};
    if (change != "DELETE") o["records"] = json::array{json::object{{"content", content}}};
    return o;
  };
  struct Case {
    bool asAdmin;
    json::object set;
    std::string heldName;  // empty: passes
  };
  // Name and type decide together. At b2.example.com. an NS or DNAME set takes over
  // deep.b2.example.com and is refused, while an A set answers for b2 alone and passes. At the
  // zone's own name NS passes, but DNAME is refused because it redirects all names below.
  // "*.other.example.com." passes since nobody holds a name there, and a deletion passes whatever
  // its type.
  const Case cases[] = {
      {false, set("*.b2.example.com.", "A", "192.0.2.1"), "*.b2.example.com."},
      {false, set("b2.example.com.", "NS", "ns1.elsewhere.example."), "b2.example.com."},
      {false, set("B2.Example.com.", "DNAME", "elsewhere.example."), "B2.Example.com."},
      {false, set("*.example.com.", "TXT", "\"v\""), "*.example.com."},
      {false, set("example.com.", "DNAME", "elsewhere.example."), "example.com."},
      {false, set("www.example.com.", "A", "192.0.2.1"), ""},  // the control
      {false, set("b2.example.com.", "A", "192.0.2.1"), ""},
      {false, set("mail.example.com.", "MX", "10 mx.example.net."), ""},
      {false, set("example.com.", "NS", "ns1.hoster.example."), ""},  // the zone's own servers
      {false, set("*.other.example.com.", "A", "192.0.2.1"), ""},
      {false, set("b2.example.com.", "NS", "", "DELETE"), ""},
      {true, set("*.b2.example.com.", "A", "192.0.2.1"), ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(json::serialize(k.set));
    agent->clearRequests();
    const auto path = fmt::format("/api/v1/{}dns/zones/{}/records", k.asAdmin ? "admin/" : "", parent.ID);
    auto a = callAs(k.asAdmin ? admin : older.token, "PATCH", path,
                    json::serialize(json::object{{"rrsets", json::array{k.set}}}));
    // A case that should pass has no error to compare, so it ends here.
    if (k.heldName.empty()) {
      EXPECT_EQ(a.status, 200) << a.raw;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.error(), "record name held by another owner: " + k.heldName);
    EXPECT_EQ(a.message(), "Bad Request");
    EXPECT_TRUE(agentCalls().empty());
  }
  ASSERT_TRUE(db().remove<models::Site>(site.ID));  // the suite's later tests know no sites
}

// The row is stored as "example.com", yet the DNSSEC requests must go to "example.com.", unlike
// the record changes, which use the stored form.
TEST_F(DNSRecords, DNSSECUsesTheNameWithTheDotAndAnEmptyBodySwitchesOff) {
  auto t = addTenant();
  auto z = addZoneRow("example.com", t.customerID);
  agentCreateZone("example.com.");
  auto path = fmt::format("/api/v1/dns/zones/{}/dnssec", z.ID);

  ASSERT_EQ(callAs(t.token, "PUT", path, R"({"enabled": true})").status, 200);
  auto on = callAs(t.token, "GET", path);
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.data().at("enabled"), true);
  EXPECT_EQ(on.data().at("ds_records").as_array().size(), 1u);

  // A missing "enabled" counts as false, so "{}" is a real request to switch signing off.
  auto off = callAs(t.token, "PUT", path, "{}");
  EXPECT_EQ(off.status, 200);
  EXPECT_TRUE(off.data().is_null());
  // Once switched off, "ds_records" is an empty array, not null or absent.
  EXPECT_EQ(callAs(t.token, "GET", path).data(), (json::value{{"enabled", false}, {"ds_records", json::array{}}}));
  EXPECT_EQ(agent->requests("PUT", "/api/v1/dns/zones/example.com./dnssec").size(), 2u);
  // Index 1 is the request caused by "{}"; the agent receives an explicit false, not an empty
  // object.
  EXPECT_EQ(agent->requests("PUT", "/api/v1/dns/zones/example.com./dnssec").at(1).json(), (json::value{{"enabled", false}}));

  // The value has the wrong type, the body is not an object, or there is no body at all. Only the
  // empty object means off; zero bytes are refused.
  for (auto bad : {R"({"enabled": "yes"})", "[true]", ""}) {
    auto r = callAs(t.token, "PUT", path, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.message(), "Bad Request");
  }

  // Failures: 502 with the agent's bare text.
  agent->script("GET", "/api/v1/dns/zones/example.com./dnssec", fake::Reply::error(500, "keys unavailable"));
  auto readFail = callAs(admin, "GET", fmt::format("/api/v1/admin/dns/zones/{}/dnssec", z.ID));
  EXPECT_EQ(readFail.status, 502);
  // Here the text lacks the "PowerDNS error: " prefix that failed zone reads and record changes
  // carry, and the status is 502 where those give 500.
  EXPECT_EQ(readFail.error(), "agent: request GET /api/v1/dns/zones/example.com./dnssec returned HTTP 500: "
                              "{\"error\":\"keys unavailable\"}");
  EXPECT_EQ(readFail.message(), "DNSSEC status query failed");
  agent->script("PUT", "/api/v1/dns/zones/example.com./dnssec", fake::Reply::error(500, "signer down"));
  auto setFail = callAs(admin, "PUT", fmt::format("/api/v1/admin/dns/zones/{}/dnssec", z.ID), R"({"enabled": true})");
  EXPECT_EQ(setFail.status, 502);
  EXPECT_EQ(setFail.message(), "DNSSEC operation failed");
  EXPECT_TRUE(setFail.error().starts_with("agent: request PUT")) << setFail.error();
}

}  // namespace
}  // namespace hd::test::dns
