// Reading a zone, changing its record sets and its DNSSEC state through the DNS agent.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/dns/dns_fixture.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

using DNSRecords = DNSTest;

TEST_F(DNSRecords, ReadPassesTheZoneThroughAndRemovesAnOrphanRow) {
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

  // A lost zone is an orphan: its row goes, on the customer route too.
  auto lost = callAs(t.token, "GET", fmt::format("/api/v1/dns/zones/{}", orphan.ID));
  EXPECT_EQ(lost.status, 404);
  EXPECT_EQ(lost.error(), "zone not found");
  EXPECT_EQ(lost.message(), "DNS-Zone existiert nicht mehr");
  EXPECT_EQ(zoneRowNames(), (std::vector<std::string>{"404shop.example.", "live.example."}));

  // Another failure, with "404" in the name, keeps the row.
  agent->script("GET", "/api/v1/dns/zones/404shop.example.", fake::Reply::error(503, "try later"));
  auto busy = callAs(admin, "GET", fmt::format("/api/v1/admin/dns/zones/{}", shop.ID));
  EXPECT_EQ(busy.status, 500);
  EXPECT_EQ(busy.error(), "PowerDNS error: agent: request GET /api/v1/dns/zones/404shop.example. returned HTTP 503: "
                          "{\"error\":\"try later\"}");
  EXPECT_EQ(busy.message(), "Internal Server Error");
  EXPECT_EQ(zoneRowNames().size(), 2u);
}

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
  auto sent = agent->requests("PATCH", "/api/v1/dns/zones/example.com/records");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), json::parse(R"({"rrsets": [
      {"name": "www.example.com.", "type": "A", "ttl": 300, "changetype": "REPLACE",
       "records": [{"content": "192.0.2.1", "disabled": false}]},
      {"name": "old.example.com.", "type": "TXT", "ttl": 60, "records": [{"content": "\"v\"", "disabled": false}]}]})"));

  EXPECT_EQ(callAs(t.token, "PATCH", path, R"({"rrsets": []})").status, 200);
  EXPECT_EQ(agent->requests("PATCH", "/api/v1/dns/zones/example.com/records").at(1).body, R"({"rrsets":[]})");

  for (auto bad : {R"({})", R"({"rrsets": null})", R"({"rrsets": [{"ttl": "x"}]})", R"([])"}) {
    auto r = callAs(t.token, "PATCH", path, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.message(), "Bad Request");
  }

  // The agent's refusal comes back with its text.
  auto refused = callAs(admin, "PATCH", fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID),
                        R"({"rrsets": [{"name": "a.example.com.", "type": "A", "ttl": 1, "records": []},
                                       {"name": "A.example.com.", "type": "A", "ttl": 1, "records": []}]})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.error().find("returned HTTP 422"), std::string::npos) << refused.error();
}

TEST_F(DNSRecords, NamesOutsideTheZoneAreRefusedBeforeTheAgent) {
  auto t = addTenant();
  auto z = addZoneRow("tenantb.example.org", t.customerID);
  agentCreateZone("tenantb.example.org.");
  auto path = fmt::format("/api/v1/dns/zones/{}/records", z.ID);
  auto set = [](const std::string& name) {
    return fmt::format(R"({{"rrsets": [{{"name": "{}", "type": "A", "ttl": 300, "changetype": "REPLACE",
                          "records": [{{"content": "192.0.2.1"}}]}}]}})", name);
  };
  for (std::string bad : {"www.tenanta.example.org.", "www.tenanta.example.org", "example.org.", "org",
                          "xtenantb.example.org.", "tenantb.example.org.evil.", ".tenantb.example.org.", "", "@"}) {
    auto r = callAs(t.token, "PATCH", path, set(bad));
    EXPECT_EQ(r.status, 400) << bad << r.raw;
    EXPECT_EQ(r.message(), "Bad Request");
    EXPECT_EQ(r.error(), "record name outside the zone: " + bad);
  }
  auto admin = callAs(this->admin, "PATCH", fmt::format("/api/v1/admin/dns/zones/{}/records", z.ID),
                      set("www.tenanta.example.org."));
  EXPECT_EQ(admin.status, 400) << admin.raw;
  EXPECT_TRUE(agent->requests("PATCH", "/api/v1/dns/zones/tenantb.example.org/records").empty());

  for (std::string good : {"tenantb.example.org.", "WWW.TenantB.example.org.",
                           "*.tenantb.example.org."}) {
    auto r = callAs(t.token, "PATCH", path, set(good));
    EXPECT_EQ(r.status, 200) << good << r.raw;
  }
}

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

  auto off = callAs(t.token, "PUT", path, "{}");
  EXPECT_EQ(off.status, 200);
  EXPECT_TRUE(off.data().is_null());
  EXPECT_EQ(callAs(t.token, "GET", path).data(), (json::value{{"enabled", false}, {"ds_records", json::array{}}}));
  EXPECT_EQ(agent->requests("PUT", "/api/v1/dns/zones/example.com./dnssec").size(), 2u);
  EXPECT_EQ(agent->requests("PUT", "/api/v1/dns/zones/example.com./dnssec").at(1).json(), (json::value{{"enabled", false}}));

  for (auto bad : {R"({"enabled": "yes"})", "[true]", ""}) {
    auto r = callAs(t.token, "PUT", path, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.message(), "Bad Request");
  }

  // Failures: 502 with the agent's bare text.
  agent->script("GET", "/api/v1/dns/zones/example.com./dnssec", fake::Reply::error(500, "keys unavailable"));
  auto readFail = callAs(admin, "GET", fmt::format("/api/v1/admin/dns/zones/{}/dnssec", z.ID));
  EXPECT_EQ(readFail.status, 502);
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
