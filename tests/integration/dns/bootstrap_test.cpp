// Repairs: SOA and NS sets written again for one zone or all, and the zones of domains
// that lack one.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "integration/dns/dns_fixture.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

using DNSBootstrap = DNSTest;

// Both routes check the nameserver setting first. The zone row is there so that the one-zone route
// has a valid id and its 422 cannot come from an unknown zone.
TEST_F(DNSBootstrap, WithoutNameserversBothRoutesAnswer422BeforeAnyZone) {
  auto z = addZoneRow("a.example.", 1);
  for (auto path : {fmt::format("/api/v1/admin/dns/zones/{}/bootstrap", z.ID), std::string("/api/v1/admin/dns/zones/bootstrap-all")}) {
    auto a = callAs(admin, "POST", path);
    EXPECT_EQ(a.status, 422) << path;
    EXPECT_EQ(a.error(), "no nameservers configured in DNS settings");
    EXPECT_EQ(a.message(), "Unprocessable Entity");
  }
  // The refusal comes before the agent is contacted, so a missing setting never leaves a zone half
  // rewritten.
  EXPECT_TRUE(agentCalls().empty());
}

// The name is used exactly as the row stores it, in the agent path, the owner names and the
// hostmaster. One row has the trailing dot and one lacks it, to show both outcomes.
TEST_F(DNSBootstrap, OneZoneUnderItsStoredName) {
  setNameservers({"ns1.example.net", "ns2.example.net"});
  setSetting("dns_soa_refresh", "7200");
  auto dotted = addZoneRow("example.com.", 1);
  auto bare = addZoneRow("example.org", 1);
  // The agent knows both zones in dotted form, so the later failure is about how the name is
  // written.
  agentCreateZone("example.com.");
  agentCreateZone("example.org.");

  auto a = callAs(admin, "POST", fmt::format("/api/v1/admin/dns/zones/{}/bootstrap", dotted.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_TRUE(a.data().is_null());
  EXPECT_EQ(a.message(), "SOA und NS-Records aktualisiert");
  // The SOA set is expected first and the NS set second; the checks below index them by position.
  auto sent = agent->requests("PATCH", "/api/v1/dns/zones/example.com./records").at(0).json().at("rrsets").as_array();
  auto soa = std::string(sent[0].at("records").as_array()[0].at("content").as_string());
  EXPECT_TRUE(soa.starts_with("ns1.example.net. hostmaster.example.com. ")) << soa;
  // SOA content ends with refresh, retry, expire and minimum. Only the refresh of 7200 was set
  // here. The serial before them is left out of both comparisons.
  EXPECT_TRUE(soa.ends_with(" 7200 3600 604800 3600")) << soa;
  EXPECT_EQ(sent[1].at("records").as_array().size(), 2u);

  // An imported zone: owner names, hostmaster and path all without the dot (which the fake
  // agent, like PowerDNS, refuses: the failure comes back with its text).
  auto failed = callAs(admin, "POST", fmt::format("/api/v1/admin/dns/zones/{}/bootstrap", bare.ID));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "PowerDNS error: agent: request PATCH /api/v1/dns/zones/example.org/records returned HTTP 400: "
                            "{\"error\":\"rrset name must end with a dot: example.org\"}");
  EXPECT_EQ(failed.message(), "Internal Server Error");
  auto bareSent = agent->requests("PATCH", "/api/v1/dns/zones/example.org/records").at(0).json().at("rrsets").as_array();
  EXPECT_EQ(bareSent[0].at("name"), "example.org");
  // The spaces on both sides matter: a hostmaster written with a final dot would not match.
  EXPECT_NE(std::string(bareSent[0].at("records").as_array()[0].at("content").as_string()).find(" hostmaster.example.org "),
            std::string::npos);
  EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/zones/999/bootstrap").error(), "zone not found");
}

TEST_F(DNSBootstrap, AllZonesReportTheFailedOnes) {
  setNameservers({"ns1.example.net"});
  // Nameservers are set first, since without them even an empty run answers 422.
  EXPECT_EQ(callAs(admin, "POST", "/api/v1/admin/dns/zones/bootstrap-all").obj(),
            (json::object{{"data", json::object{{"updated", 0}, {"next_after_id", nullptr}}}, {"error", nullptr}, {"message", "0 Zone(n) aktualisiert"}}));

  for (auto z : {"a.example.", "b.example.", "c.example.", "d.example.", "e.example."}) addZoneRow(z, 1);
  for (auto z : {"a.example.", "c.example.", "e.example."}) agentCreateZone(z);
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/zones/bootstrap-all");
  EXPECT_EQ(a.status, 207) << a.raw;
  // "total" counts every zone tried, failed ones included: 5 rows, 3 known to the agent, 2 failed.
  // That d.example. is listed after b.example. shows that one failure does not end the run.
  EXPECT_EQ(a.data(), (json::value{{"failed", json::array{"b.example.", "d.example."}}, {"total", 5}, {"next_after_id", nullptr}}));
  EXPECT_EQ(a.error(), "2 Zone(n) fehlgeschlagen");
  EXPECT_EQ(a.message(), "Partial Success");

  for (auto z : {"b.example.", "d.example."}) agentCreateZone(z);
  auto all = callAs(admin, "POST", "/api/v1/admin/dns/zones/bootstrap-all");
  EXPECT_EQ(all.status, 200);
  // The three zones that succeeded before are written again, so the count is 5 and not 2;
  // repeating the call is how failed zones are caught up.
  EXPECT_EQ(all.data(), (json::value{{"updated", 5}, {"next_after_id", nullptr}}));
  EXPECT_EQ(all.message(), "5 Zone(n) aktualisiert");
}

TEST_F(DNSBootstrap, CreateMissingZones) {
  auto none = callAs(admin, "POST", "/api/v1/admin/dns/zones/create-missing");
  EXPECT_EQ(none.status, 200);
  // With nothing to report, "warnings" is null and not an empty array.
  EXPECT_EQ(none.obj(), (json::object{{"data", json::object{{"created", 0}, {"failed", 0}, {"warnings", nullptr}, {"next_after_id", nullptr}}},
                                      {"error", nullptr},
                                      {"message", "0 Zone(n) erstellt"}}));

  // Not missing: a canonical row for a differently written domain, a bare row for the bare name.
  addDomain("Example.COM", 3);
  addZoneRow("example.com.", 3);
  addDomain("example.net", 3);
  addZoneRow("example.net", 3);
  // Missing: three, one of which the DNS server refuses. Created even while automatic zones are off.
  setSetting("dns_auto_create_zones", "false");
  addDomain("one.example", 4);
  addDomain("two.example", 5);
  addDomain("three.example", 6);
  // The agent already holds this zone while the database has no row for it, so the domain counts
  // as missing but its creation is refused.
  agentCreateZone("two.example.");

  auto a = callAs(admin, "POST", "/api/v1/admin/dns/zones/create-missing");
  EXPECT_EQ(a.status, 207) << a.raw;
  EXPECT_EQ(a.error(), "<null>");
  EXPECT_EQ(a.message(), "2 Zone(n) erstellt, 1 fehlgeschlagen");
  // Had either of the two pairs above not matched, its domain would be counted here as well.
  EXPECT_EQ(a.data().at("created"), 2);
  EXPECT_EQ(a.data().at("failed"), 1);
  const auto& warnings = a.data().at("warnings").as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(std::string(warnings[0].as_string()).starts_with("two.example: powerdns create zone: ")) << warnings[0];
  // The new row is stored under the dotted name, and its customer is the one given to the domain,
  // 4.
  auto one = db().first<models::DNSZone>(db::where("zone_name = 'one.example.'"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->CustomerID, 4u);

  // Only failures: 500, "error" still null.
  addDomain("four.example", 7);
  agentCreateZone("four.example.");
  auto failed = callAs(admin, "POST", "/api/v1/admin/dns/zones/create-missing");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "<null>");
  // The two failures are four.example and two.example, which still has no row after the earlier
  // refusal. one.example and three.example have theirs and are not tried again.
  EXPECT_EQ(failed.message(), "0 Zone(n) erstellt, 2 fehlgeschlagen");
}

}  // namespace
}  // namespace hd::test::dns
