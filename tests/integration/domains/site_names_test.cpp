// A site's domain is held by the site's customer, whatever route made it, and a reseller's
// branding domain by nobody but the reseller: another customer's domain, zone, alias, site
// or staging copy at, above or below such a name is refused before any agent call, while
// free names and the customer's own site name as its own domain still go through.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

class SiteNames : public SiteTest {
 protected:
  void TearDown() override {
    backgroundPool().waitIdle();
    SiteTest::TearDown();
  }
};

TEST_F(SiteNames, SitesAndBrandingDomainsHoldTheirNames) {
  auto c = addTenant();
  auto a = addTenant([](models::Package& p) { p.PermWordPressToolkit = true; });
  std::uint64_t resellerID = 0;
  addReseller(resellerID);
  ASSERT_TRUE(db().exec("UPDATE resellers SET branding_custom_domain = 'Panel.Reseller.example' WHERE id = $1",
                        {resellerID}));
  auto ownCustomer = addTenant({}, 1, true, resellerID);  // the reseller's own customer

  // C's site through the site route: no domains row, no zone.
  auto made = callAs(c.token, "POST", "/api/v1/sites",
                     json::serialize(json::object{{"domain", "shop-c.example"}, {"php_version", "8.3"}}));
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto cSite = made.data().at("id").as_int64();

  auto aSite = addSite(a, "a-shop.example");
  auto aDomain = addDomain("a-shop.example", a.customerID, aSite.ID);
  models::WordPressInstallation wp;
  wp.SiteID = aSite.ID;
  wp.SubscriptionID = a.subscriptionID;
  wp.CustomerID = a.customerID;
  wp.AdminUser = "wpadmin";
  ASSERT_TRUE(db().insert(wp));

  enum Route { Domain, AdminDomain, Zone, Alias, Site, Staging };
  struct Case {
    const Tenant* who;
    Route route;
    std::string name;
    int status;
  };
  const Case cases[] = {
      {&a, Domain, "shop-c.example", 409},
      {&a, Domain, "Shop-C.Example", 409},
      {&a, AdminDomain, "shop-c.example", 409},  // the domains route's own duplicate test
      {&a, Zone, "shop-c.example", 409},
      {&a, Zone, "mail.shop-c.example", 409},
      {&a, Alias, "blog.shop-c.example", 409},
      {&a, Site, "www.shop-c.example", 409},
      {&a, Staging, "www.shop-c.example", 409},
      {&ownCustomer, Domain, "panel.reseller.example", 409},
      {&ownCustomer, Site, "www.panel.reseller.example", 409},
      {&a, Zone, "reseller.example", 409},
      {&a, Alias, "x.panel.reseller.example", 409},
      {&a, Staging, "stage.panel.reseller.example", 409},
      // Free names, and C's own site name as C's own domain, as before.
      {&a, Domain, "free-a.example", 201},
      {&a, Zone, "zone-a.example", 201},
      {&a, Alias, "alias-a.example", 201},
      {&a, Site, "site-a.example", 201},
      {&a, Staging, "stage-a.example", 201},
      {&c, Domain, "shop-c.example", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("route {} name {}", static_cast<int>(k.route), k.name));
    backgroundPool().waitIdle();
    agent->clearRequests();
    Answer r;
    switch (k.route) {
      case Domain: {
        json::object body{{"name", k.name}};
        if (k.who == &c) body["site_id"] = cSite;
        if (k.who == &a) body["site_id"] = aSite.ID;
        r = callAs(k.who->token, "POST", "/api/v1/domains", json::serialize(body));
        break;
      }
      case AdminDomain:
        r = callAs(admin, "POST", "/api/v1/admin/domains",
                   json::serialize(json::object{{"name", k.name}, {"customer_id", k.who->customerID}}));
        break;
      case Zone:
        r = callAs(k.who->token, "POST", "/api/v1/dns/zones", json::serialize(json::object{{"zone_name", k.name}}));
        break;
      case Alias:
        r = callAs(k.who->token, "POST", "/api/v1/domain-aliases",
                   json::serialize(json::object{{"domain_id", aDomain.ID}, {"name", k.name}}));
        break;
      case Site:
        r = callAs(k.who->token, "POST", "/api/v1/sites",
                   json::serialize(json::object{{"domain", k.name}, {"php_version", "8.3"}}));
        break;
      case Staging:
        r = callAs(k.who->token, "POST", fmt::format("/api/v1/wordpress/{}/clone", wp.ID),
                   json::serialize(json::object{{"target_url", "https://" + k.name}}));
        break;
    }
    EXPECT_EQ(r.status, k.status) << r.raw;
    if (k.status != 409) continue;
    EXPECT_EQ(r.error(), "domain already in use");
    EXPECT_EQ(r.message(), "Diese Domain ist bereits vergeben");
    backgroundPool().waitIdle();
    EXPECT_TRUE(agentCalls().empty());
  }
}

}  // namespace
}  // namespace hd::test::sites
