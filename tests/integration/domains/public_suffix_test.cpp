// Public suffixes through every route that creates or renames a domain-like name: a name
// that is itself a suffix ("co.uk", "github.io", in any case, with a final dot where the
// route takes one) is refused with 400 before any agent call; a name below one passes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"
#include "services/name_rules.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// The fixture adds nothing to its base. The first test sends a table of route, name and expected
// status through one switch, against one set of seeded rows that all cases share, so what an
// accepted case creates is still there for the cases after it. The second test writes its domains
// straight into the table, past the routes that would refuse one of them, and then runs the
// administrators' repair. Both drive the HTTP routes, then look at what the fake agent received
// and read the tables back.
class PublicSuffixes : public SiteTest {};

TEST_F(PublicSuffixes, EveryNamingRouteRefusesASuffixAndPassesANameBelowOne) {
  auto t = addTenant([](models::Package& p) {
    p.PermWordPressToolkit = true;
    p.PermJoomlaToolkit = true;
  });
  auto site = addSite(t, "mine.example");
  auto mine = addDomain("mine.example", t.customerID, site.ID);
  // Stored before suffixes were refused: "s3" below it is one.
  auto parent = addDomain("amazonaws.com", t.customerID, site.ID);
  models::WordPressInstallation wp;
  wp.SiteID = site.ID;
  wp.SubscriptionID = t.subscriptionID;
  wp.CustomerID = t.customerID;
  wp.AdminUser = "a";
  // Both installations must be stored before the loop: the clone routes are addressed by wp.ID and
  // jo.ID.
  ASSERT_TRUE(db().insert(wp));
  models::JoomlaInstallation jo;
  jo.SiteID = site.ID;
  jo.SubscriptionID = t.subscriptionID;
  jo.CustomerID = t.customerID;
  jo.AdminUser = "a";
  ASSERT_TRUE(db().insert(jo));
  std::uint64_t resellerID = 0;
  auto reseller = addReseller(resellerID);

  // A failure trace prints the route as its position here, counted from 0, so "route 7" is Alias.
  // A new enumerator in the middle shifts the numbers after it.
  enum Route { Zone, AdminZone, Domain, AdminDomain, Site, AdminSite, SiteRename, Alias, Subdomain, WordPressStaging,
               AdminJoomlaStaging, AdminSubscription, Branding };
  struct Case {
    Route route;
    std::string name;  // a label for subdomains, a target address for staging copies
    int status;
  };
  // The cases run in this order on one database. Each accepted name is used once, as in
  // zone.co.uk, shop.co.uk and site.co.uk, so no case can be refused as a duplicate of an earlier
  // one.
  const Case cases[] = {
      {Zone, "co.uk", 400},
      {Zone, "CO.UK.", 400},
      {Zone, "github.io", 400},
      {Zone, "zone.co.uk", 201},
      {AdminZone, "github.io", 400},
      {Domain, "co.uk", 400},
      {Domain, "GitHub.IO", 400},
      {Domain, "shop.co.uk", 201},
      {AdminDomain, "co.uk", 400},
      {Site, "co.uk", 400},
      {Site, "github.io", 400},
      {Site, "site.co.uk", 201},
      {AdminSite, "github.io", 400},
      {SiteRename, "co.uk", 400},
      {SiteRename, "github.io", 400},
      {Alias, "co.uk", 400},
      {Alias, "GitHub.io.", 400},
      {Alias, "alias.github.io", 201},
      {Subdomain, "s3", 400},
      {Subdomain, "www", 201},
      {WordPressStaging, "https://co.uk/", 400},
      {WordPressStaging, "github.io", 400},
      {WordPressStaging, "https://stage.github.io/", 201},
      {AdminJoomlaStaging, "co.uk", 400},
      {AdminJoomlaStaging, "jstage.co.uk", 201},
      {AdminSubscription, "co.uk", 400},
      {AdminSubscription, "sub.co.uk", 201},
      {Branding, "github.io", 400},
      {Branding, "brand.co.uk", 200},
      // Last: the site's new name.
      {SiteRename, "renamed.co.uk", 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("route {} name {}", static_cast<int>(k.route), k.name));
    // Drain first, then clear. An accepted case such as zone.co.uk may still have background work,
    // and a late agent call from it would be counted against the refusal that follows.
    backgroundPool().waitIdle();
    agent->clearRequests();
    Answer a;
    switch (k.route) {
      case Zone:
        a = callAs(t.token, "POST", "/api/v1/dns/zones", json::serialize(json::object{{"zone_name", k.name}}));
        break;
      case AdminZone:
        a = callAs(admin, "POST", "/api/v1/admin/dns/zones",
                   json::serialize(json::object{{"zone_name", k.name}, {"customer_id", t.customerID}}));
        break;
      case Domain:
        a = callAs(t.token, "POST", "/api/v1/domains", json::serialize(json::object{{"name", k.name}}));
        break;
      case AdminDomain:
        a = callAs(admin, "POST", "/api/v1/admin/domains",
                   json::serialize(json::object{{"name", k.name}, {"customer_id", t.customerID}}));
        break;
      case Site:
        a = callAs(t.token, "POST", "/api/v1/sites",
                   json::serialize(json::object{{"domain", k.name}, {"php_version", "8.3"}}));
        break;
      case AdminSite:
        a = callAs(
            admin, "POST", "/api/v1/admin/sites",
            json::serialize(json::object{{"domain", k.name}, {"php_version", "8.3"}, {"customer_id", t.customerID}}));
        break;
      case SiteRename:
        // The site's own document root goes back unchanged, so the domain is what this request is
        // about.
        a = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}", site.ID),
                   json::serialize(
                       json::object{{"domain", k.name}, {"document_root", site.DocumentRoot}, {"php_version", "8.3"}}));
        break;
      case Alias:
        a = callAs(t.token, "POST", "/api/v1/domain-aliases",
                   json::serialize(json::object{{"domain_id", mine.ID}, {"name", k.name}}));
        break;
      case Subdomain:
        a = callAs(t.token, "POST", "/api/v1/subdomains",
                   json::serialize(json::object{{"domain_id", parent.ID}, {"site_id", site.ID}, {"name", k.name}}));
        break;
      case WordPressStaging:
        a = callAs(t.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", wp.ID),
                   json::serialize(json::object{{"target_url", k.name}}));
        break;
      case AdminJoomlaStaging:
        a = callAs(admin, "POST", fmt::format("/api/v1/admin/joomla/{}/clone", jo.ID),
                   json::serialize(json::object{{"target_url", k.name}}));
        break;
      case AdminSubscription:
        a = callAs(admin, "POST", "/api/v1/admin/subscriptions",
                   json::serialize(
                       json::object{{"customer_id", t.customerID}, {"package_id", t.packageID}, {"domain", k.name}}));
        break;
      case Branding:
        a = callAs(reseller.token, "PUT", "/api/v1/reseller/branding",
                   json::serialize(json::object{{"branding_custom_domain", k.name}}));
        break;
    }
    EXPECT_EQ(a.status, k.status) << a.raw;
    // Accepted cases end here, because they are free to call the agent.
    if (k.status != 400) continue;
    EXPECT_EQ(a.error(), "domain is a public suffix");
    EXPECT_EQ(a.message(), "Öffentliche Domain-Endungen können nicht vergeben werden");
    // Without this wait a call made from the background pool after the answer would arrive too
    // late to be seen, and the empty check would pass wrongly.
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty());
  }
  backgroundPool().waitIdle();
  EXPECT_EQ(siteRow(site.ID)->Domain, "renamed.co.uk");
  // Nothing refused was written anywhere.
  auto names = db().query(
      "SELECT zone_name FROM dns_zones UNION ALL SELECT name FROM domains UNION ALL SELECT domain FROM sites "
      "UNION ALL SELECT name FROM domain_aliases UNION ALL SELECT full_name FROM subdomains "
      "UNION ALL SELECT staging_domain FROM wordpress_installations "
      "UNION ALL SELECT staging_domain FROM joomla_installations "
      "UNION ALL SELECT branding_custom_domain FROM resellers UNION ALL SELECT main_domain FROM subscriptions");
  ASSERT_TRUE(names) << names.error().msg;
  // The list also holds the seeded amazonaws.com, which must pass: it is no suffix itself, only
  // s3.amazonaws.com below it is.
  for (const auto& r : *names) EXPECT_FALSE(services::isPublicSuffix(r[0].c_str())) << r[0].c_str();
}

// A domain stored before suffixes were refused gets no zone from the administrators' repair;
// the other missing zone is still made.
TEST_F(PublicSuffixes, TheZoneRepairSkipsAStoredSuffix) {
  auto t = addTenant();
  addDomain("co.uk", t.customerID);
  addDomain("kept.example", t.customerID);
  auto a = callAs(admin, "POST", "/api/v1/admin/dns/zones/create-missing");
  // One of the two domains gets its zone and the other does not, so the answer is the mixed status
  // 207 with one created and one failed.
  EXPECT_EQ(a.status, 207) << a.raw;
  EXPECT_EQ(a.data().at("created"), 1);
  EXPECT_EQ(a.data().at("failed"), 1);
  EXPECT_EQ(a.data().at("warnings"), (json::array{"co.uk: domain is a public suffix"}));
  auto zones = db().query("SELECT zone_name FROM dns_zones ORDER BY id");
  ASSERT_TRUE(zones);
  ASSERT_EQ(zones->size(), 1u);
  // Zones are stored with the final dot, although the domain row has none.
  EXPECT_EQ((*zones)[0][0].as<std::string>(), "kept.example.");
  // A search in the serialized body finds the name in whichever field it stands, with or without
  // the final dot.
  for (const auto& body : agentBodies("POST", "/api/v1/dns/zones"))
    EXPECT_NE(json::serialize(body).find("kept.example"), std::string::npos) << json::serialize(body);
}

}  // namespace
}  // namespace hd::test::sites
