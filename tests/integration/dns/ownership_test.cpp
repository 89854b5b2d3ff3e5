// The shared checks whether a name, or one of its parents, belongs to another owner, and
// whether a name itself is in use by anyone.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/name_ownership.hpp"
#include "support/db_fixture.hpp"

namespace hd::services {
namespace {

class NameOwnershipDB : public test::DBTest {};

TEST_F(NameOwnershipDB, EveryKindOfNameHeldOrInUseInEitherForm) {
  ASSERT_TRUE(db().exec("TRUNCATE domains, domain_aliases, subdomains, dns_zones, wordpress_installations, "
                        "joomla_installations, servers, sites RESTART IDENTITY CASCADE"));
  setPanelHost("https://user@Panel.Example.net:8443/login");
  auto domain = [&](const char* name, std::uint64_t owner) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = owner;
    ASSERT_TRUE(db().insert(d));
  };
  auto zone = [&](const char* name, std::uint64_t owner) {
    models::DNSZone z;
    z.ZoneName = name;
    z.CustomerID = owner;
    ASSERT_TRUE(db().insert(z));
  };
  domain("Victim.Example", 2);
  zone("zoned.example.", 2);
  zone("imported.example", 0);
  domain("mine.example", 1);
  models::DomainAlias alias;
  alias.Name = "Alias.Free.example";
  alias.CustomerID = 2;
  ASSERT_TRUE(db().insert(alias));
  models::Subdomain sub;
  sub.Name = "blog";
  sub.FullName = "blog.free.example";
  sub.CustomerID = 2;
  ASSERT_TRUE(db().insert(sub));
  models::WordPressInstallation wp;
  wp.AdminUser = "a";
  wp.CustomerID = 2;
  wp.StagingDomain = "WPStage.example";
  ASSERT_TRUE(db().insert(wp));
  models::JoomlaInstallation live;  // a live installation: no staging host
  live.AdminUser = "a";
  live.CustomerID = 2;
  ASSERT_TRUE(db().insert(live));
  models::JoomlaInstallation jo = live;
  jo.ID = 0;
  jo.StagingDomain = "jstage.example";
  ASSERT_TRUE(db().insert(jo));
  models::Server srv;
  srv.Name = "node";
  srv.Hostname = "Node1.Hoster.example";
  srv.AgentURL = "https://node1.hoster.example:50000";
  srv.Active = false;
  ASSERT_TRUE(db().insert(srv));
  models::Site site;
  site.CustomerID = 1;
  site.Domain = "Shop.Example";
  site.LinuxUsername = "u1";
  ASSERT_TRUE(db().insert(site));

  struct Case {
    std::string name;
    std::uint64_t customer;
    bool held;
  };
  const Case cases[] = {
      {"victim.example", 1, true},
      {"www.VICTIM.example.", 1, true},
      {"a.b.victim.example", 1, true},
      {"victim.example", 2, false},  // one's own
      {"notvictim.example", 1, false},
      {"zoned.example", 1, true},
      {"x.zoned.example.", 1, true},
      {"imported.example.", 1, true},  // owner 0 is another owner
      {"sub.imported.example", 2, true},
      {"mine.example", 1, false},
      {"www.mine.example", 1, false},
      {"example", 1, false},  // a parent is not held by its children
      {"", 1, false},
      {"alias.free.example", 1, true},  // another customer's alias
      {"x.ALIAS.free.example.", 1, true},
      {"alias.free.example", 2, false},
      {"free.example", 1, false},
      {"blog.free.example.", 1, true},  // a subdomain by its full name
      {"BLOG.free.example", 0, true},
      {"blog.free.example", 2, false},
      {"wpstage.example", 1, true},  // staging hosts of both tools
      {"a.wpstage.example", 1, true},
      {"wpstage.example", 2, false},
      {"JSTAGE.example.", 1, true},
      {"jstage.example", 2, false},
      {"node1.hoster.example", 2, true},  // a server's host name: nobody's, held for everyone
      {"x.node1.hoster.example", 0, true},
      {"hoster.example", 1, false},
      {"panel.example.net", 2, true},  // the panel's own host
      {"www.panel.example.net.", 0, true},
      {"example.net", 1, false},
  };
  for (const auto& c : cases) {
    auto held = heldByOtherOwner(db(), c.name, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.name << " for " << c.customer;
  }
  // In use by anyone, the name itself only: what a staging host may not be.
  const std::pair<std::string, bool> inUse[] = {
      {"shop.example", true},  // a site's domain, also the asker's own
      {"SHOP.example.", true},
      {"stage.shop.example", false},  // a name below a live one is a name of its own
      {"mine.example", true},         // a domain
      {"alias.free.example", true},
      {"blog.free.example", true},
      {"free.example", false},
      {"wpstage.example", true},  // another copy's host, of either tool
      {"jstage.example.", true},
      {"a.wpstage.example", false},
      {"zoned.example", false},  // a zone alone serves nothing
      {"node1.hoster.example", true},
      {"panel.example.net", true},
      {"www.panel.example.net", false},
      {"", false},
  };
  for (const auto& [name, used] : inUse) {
    auto got = nameInUse(db(), name);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, used) << name;
  }
  setPanelHost("");
  auto unset = heldByOtherOwner(db(), "panel.example.net", 1);
  ASSERT_TRUE(unset);
  EXPECT_FALSE(*unset);
}

// Below a name: for a zone about to be created. Names are matched literally, never as LIKE
// patterns, and only at a label boundary.
TEST_F(NameOwnershipDB, NamesBelowAZoneAndInsideOne) {
  ASSERT_TRUE(db().exec("TRUNCATE domains, domain_aliases, subdomains, dns_zones, wordpress_installations, "
                        "joomla_installations, servers RESTART IDENTITY CASCADE"));
  setPanelHost("https://panel.example.net");
  auto domain = [&](const char* name, std::uint64_t owner) {
    models::Domain d;
    d.Name = name;
    d.CustomerID = owner;
    ASSERT_TRUE(db().insert(d));
  };
  domain("Shop.Victim.example", 2);
  domain("x.ab.example", 2);
  domain("mine.example", 1);
  domain("www.mine.example", 1);
  domain("parent.example", 1);
  domain("kid.parent.example", 2);
  models::DNSZone zone;
  zone.ZoneName = "sub.zoned.example.";
  zone.CustomerID = 2;
  ASSERT_TRUE(db().insert(zone));
  models::DomainAlias alias;
  alias.Name = "a.aliased.example";
  alias.CustomerID = 2;
  ASSERT_TRUE(db().insert(alias));
  models::Subdomain sub;
  sub.Name = "blog";
  sub.FullName = "blog.subbed.example";
  sub.CustomerID = 2;
  ASSERT_TRUE(db().insert(sub));
  models::JoomlaInstallation jo;
  jo.AdminUser = "a";
  jo.CustomerID = 2;
  jo.StagingDomain = "copy.staged.example";
  ASSERT_TRUE(db().insert(jo));
  models::Server srv;
  srv.Name = "node";
  srv.Hostname = "node1.hoster.example";
  srv.AgentURL = "https://node1.hoster.example:50000";
  ASSERT_TRUE(db().insert(srv));

  struct Case {
    std::string name;
    std::uint64_t customer;
    bool held;
  };
  const Case below[] = {
      {"victim.example", 1, true},       {"VICTIM.example.", 1, true}, {"shop.victim.example", 1, true},
      {"zoned.example", 1, true},        {"aliased.example", 1, true}, {"subbed.example", 1, true},
      {"staged.example", 1, true},       {"hoster.example", 2, true},  {"example.net", 2, true},
      {"ab.example", 1, true},           {"example", 1, true},
      {"victim.example", 2, false},  // one's own
      {"mine.example", 1, false},        {"ictim.example", 1, false},  {"b.example", 1, false},
      {"_b.example", 1, false},  // "_" is no wildcard
      {"%", 1, false},           // nor is "%"
      {"a%.example", 1, false},          {"other.example", 1, false},  {"", 1, false},
  };
  for (const auto& c : below) {
    auto held = heldAtOrBelowByOtherOwner(db(), c.name, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.name << " for " << c.customer;
  }

  // Inside a zone: the owner name and its parents up to, not including, the zone's name.
  struct InZone {
    std::vector<std::string> names;
    std::string zone;
    std::uint64_t customer;
    std::optional<std::string> held;
  };
  const InZone inZone[] = {
      {{"www.victim.example."}, "victim.example.", 1, std::nullopt},
      {{"www.victim.example.", "shop.victim.example."}, "victim.example.", 1, "shop.victim.example."},
      {{"_dmarc.x.SHOP.victim.example"}, "victim.example", 1, "_dmarc.x.SHOP.victim.example"},
      {{"victim.example."}, "victim.example.", 1, std::nullopt},
      {{"www.kid.parent.example.", "kid.parent.example."}, "kid.parent.example.", 2, std::nullopt},  // above
      {{"a.mine.example.", "www.mine.example."}, "mine.example.", 1, std::nullopt},
      {{"node1.hoster.example."}, "hoster.example.", 2, "node1.hoster.example."},
      {{"panel.example.net."}, "example.net.", 1, "panel.example.net."},
      {{}, "example.net.", 1, std::nullopt},
  };
  for (const auto& c : inZone) {
    auto held = heldInZoneByOtherOwner(db(), c.names, c.zone, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.zone << " for " << c.customer;
  }
  setPanelHost("");
}

TEST_F(NameOwnershipDB, TheLookupUsesTheLowerCaseIndexes) {
  std::string text;
  ASSERT_TRUE(db().transaction([&](db::Tx& tx) -> Status {
    // Tiny tables: without this the planner rightly prefers a scan.
    if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return std::unexpected(r.error());
    auto plan = tx.query(
        "EXPLAIN SELECT 1 FROM domains WHERE lower(name) = 'a.example' UNION ALL "
        "SELECT 1 FROM dns_zones WHERE lower(zone_name) = 'a.example' UNION ALL "
        "SELECT 1 FROM domain_aliases WHERE lower(name) = 'a.example' UNION ALL "
        "SELECT 1 FROM subdomains WHERE lower(full_name) = 'a.example' UNION ALL "
        "SELECT 1 FROM wordpress_installations WHERE staging_domain <> '' AND lower(staging_domain) = 'a.example' "
        "UNION ALL "
        "SELECT 1 FROM joomla_installations WHERE staging_domain <> '' AND lower(staging_domain) = 'a.example'");
    if (!plan) return std::unexpected(plan.error());
    for (const auto& r : *plan) text += std::string(r[0].c_str()) + "\n";
    return ok();
  }));
  EXPECT_NE(text.find("idx_domains_name_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_dns_zones_zone_name_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_domain_aliases_name_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_subdomains_full_name_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_wordpress_installations_staging_domain_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_joomla_installations_staging_domain_lower"), std::string::npos) << text;
}

}  // namespace
}  // namespace hd::services
