// The DNS records of an imported zone pass the customers' zone routes' record rules: a set
// outside the zone, with a line break or of an unknown type is left out with a warning, the
// rest of the zone is still written.
#include <gtest/gtest.h>

#include "integration/services/import_executor_fixture.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;

using ImportDNSRecords = ImportExecutorTest;

TEST_F(ImportDNSRecords, RecordSetsBreakingTheRulesAreLeftOutWithAWarning) {
  plesk::SitePlan site;
  site.Domain = "zone.example.com";
  site.DNSRecords = {
      {"A", "", "192.0.2.1", 3600},
      {"A", "www.victim.example.org.", "192.0.2.66", 3600},         // another customer's zone
      {"A", "zone.example.com.evil.", "192.0.2.66", 3600},          // only looks like the zone
      {"TXT", "txt.zone.example.com", "\"a\"\nevil 60 IN A 203.0.113.9", 300},
      {"BOGUS", "x.zone.example.com", "x", 300},
      {"LUA", "lua.zone.example.com", "A \"os.execute('id')\"", 300},
      {"MX", "zone.example.com", "mx.example.net.", 300},           // no preference
      {"A", "neg.zone.example.com", "192.0.2.2", -1},
      {"MX", "mail.zone.example.com.", "10 mx.example.net.", 300},
      {"HINFO", "h.zone.example.com", "( \"PC\" \"Linux\" )", 300},
      {"A", "b2.zone.example.com", "192.0.2.3", 300},  // an ordinary set there passes
      {"A", "www.zone.example.com", "192.0.2.4", 300},
  };
  plesk::CustomerPlan c;
  c.PleskLogin = "dnscust";
  c.Email = "dns@example.org";
  c.PackageID = package;
  c.Sites = {site};
  plesk::ImportPlan plan;
  plan.Source = "ssh";
  plan.Customers = {c};

  auto r = run(plan);
  const std::vector<std::string> want = {
      "DNS for zone.example.com: record set refused: record name outside the zone: www.victim.example.org.",
      "DNS for zone.example.com: record set refused: record name outside the zone: zone.example.com.evil.",
      "DNS for zone.example.com: record set refused: control character in record content of "
      "txt.zone.example.com. TXT",
      "DNS for zone.example.com: record set refused: unknown record type: \"BOGUS\"",
      "DNS for zone.example.com: record set refused: unknown record type: \"LUA\"",
      "DNS for zone.example.com: record set refused: invalid MX record of zone.example.com.: \"mx.example.net.\"",
      "DNS for zone.example.com: record set refused: invalid ttl of neg.zone.example.com. A: -1 (0 to 2147483647)",
      "DNS for zone.example.com: record set refused: invalid HINFO record of h.zone.example.com.: "
      "\"( \\\"PC\\\" \\\"Linux\\\" )\"",
  };
  EXPECT_EQ(r.Warnings, want);
  EXPECT_EQ(r.DNSZonesCreated, 1);
  auto patch = calls("PATCH", "/api/v1/dns/zones/zone.example.com./records");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].json(), json::parse(R"({"rrsets":[
      {"name":"zone.example.com.","type":"A","ttl":3600,"records":[{"content":"192.0.2.1","disabled":false}]},
      {"name":"mail.zone.example.com.","type":"MX","ttl":300,"records":[{"content":"10 mx.example.net.","disabled":false}]},
      {"name":"b2.zone.example.com.","type":"A","ttl":300,"records":[{"content":"192.0.2.3","disabled":false}]},
      {"name":"www.zone.example.com.","type":"A","ttl":300,"records":[{"content":"192.0.2.4","disabled":false}]}]})"));

  // A zone whose every set is refused gets no change request at all.
  resetAgent();
  plan.Customers[0].PleskLogin = "dnscust2";
  plan.Customers[0].Email = "dns2@example.org";
  plan.Customers[0].Sites[0].Domain = "other.example.com";
  plan.Customers[0].Sites[0].DNSRecords = {{"A", "www.victim.example.org.", "192.0.2.66", 3600}};
  auto second = run(plan);
  EXPECT_EQ(second.Warnings, (std::vector<std::string>{"DNS for other.example.com: record set refused: record name "
                                                       "outside the zone: www.victim.example.org."}));
  EXPECT_EQ(calls("POST", "/api/v1/dns/zones").size(), 1u);
  EXPECT_TRUE(calls("PATCH", "/api/v1/dns/zones/other.example.com./records").empty());
}

// Another customer's names below the imported site's: the site (and so its zone) is left out,
// as the zone and site routes refuse a name above another owner's.
TEST_F(ImportDNSRecords, ASiteAboveAnotherOwnersNameIsLeftOutWithItsZone) {
  models::Domain held;
  held.Name = "shop.zone.example.com";
  held.CustomerID = 4242;
  ASSERT_TRUE(db().insert(held));
  plesk::SitePlan site;
  site.Domain = "zone.example.com";
  site.DNSRecords = {{"A", "", "192.0.2.1", 3600}};
  plesk::CustomerPlan c;
  c.PleskLogin = "dnscust";
  c.Email = "dns@example.org";
  c.PackageID = package;
  c.Sites = {site};
  plesk::ImportPlan plan;
  plan.Source = "ssh";
  plan.Customers = {c};

  auto r = run(plan);
  EXPECT_EQ(r.Warnings,
            (std::vector<std::string>{"site zone.example.com: domain \"zone.example.com\" is held by another owner"}));
  EXPECT_EQ(r.DNSZonesCreated, 0);
  EXPECT_TRUE(calls("POST", "/api/v1/dns/zones").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/sites").empty());
}

}  // namespace
}  // namespace hd::test::workers
