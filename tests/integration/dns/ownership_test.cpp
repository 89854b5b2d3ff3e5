// The shared checks whether a name, or one of its parents, belongs to another owner, and
// whether a name itself is in use by anyone.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "models/accounts.hpp"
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
                        "joomla_installations, servers, sites, resellers RESTART IDENTITY CASCADE"));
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
  srv.MailHostname = "Mail.Hoster.example";
  srv.PanelURL = "HTTPS://admin@Panel.Node1.example:8443/login";
  srv.Active = false;
  ASSERT_TRUE(db().insert(srv));
  models::Server bare;  // a server known by address only
  bare.Name = "bare";
  bare.Hostname = "203.0.113.9";
  bare.AgentURL = "https://agent.hoster.example.:50000/";
  ASSERT_TRUE(db().insert(bare));
  models::Site site;
  site.CustomerID = 1;
  site.Domain = "Shop.Example";
  site.LinuxUsername = "u1";
  ASSERT_TRUE(db().insert(site));
  models::Reseller reseller;  // its panel is served under its branding domain
  reseller.UserID = 900;
  reseller.Email = "r@example.org";
  reseller.BrandingCustomDomain = "Panel.Brand.example";
  ASSERT_TRUE(db().insert(reseller));
  models::Reseller plain = reseller;  // no branding domain: holds nothing
  plain.ID = 0;
  plain.UserID = 901;
  plain.BrandingCustomDomain = "";
  ASSERT_TRUE(db().insert(plain));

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
      {"shop.example", 2, true},  // another customer's site
      {"www.SHOP.example.", 2, true},
      {"shop.example", 1, false},  // one's own site
      {"blog.shop.example", 1, false},
      {"mail.hoster.example", 1, true},  // the other names of a server
      {"x.MAIL.hoster.example.", 0, true},
      {"panel.node1.example", 2, true},
      {"a.panel.node1.example", 2, true},
      {"node1.example", 2, false},
      {"agent.hoster.example", 1, true},
      {"203.0.113.9", 1, true},
      {"panel.brand.example", 1, true},  // a reseller's branding domain, held for every customer
      {"www.panel.brand.example.", 0, true},
      {"brand.example", 1, false},
  };
  for (const auto& c : cases) {
    auto held = heldByOtherOwner(db(), c.name, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.name << " for " << c.customer;
  }
  // The reseller's own branding domain is its own on its branding route; another
  // reseller's is not.
  for (const auto& [asker, held] : {std::pair{reseller.ID, false}, std::pair{plain.ID, true}}) {
    auto got = heldByOtherOwner(db(), "Panel.Brand.example", 0, asker);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, held) << "reseller " << asker;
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
      {"mail.hoster.example.", true},
      {"panel.node1.example", true},
      {"agent.hoster.example", true},
      {"panel.example.net", true},
      {"www.panel.example.net", false},
      {"panel.brand.example", true},
      {"www.panel.brand.example", false},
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
                        "joomla_installations, servers, sites, resellers RESTART IDENTITY CASCADE"));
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
  domain("Www.Back\\Slash.example", 2);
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
  srv.MailHostname = "mx.mailer.example";
  ASSERT_TRUE(db().insert(srv));
  models::Site site;
  site.CustomerID = 2;
  site.Domain = "Deep.B2.zone.example";
  site.LinuxUsername = "u2";
  ASSERT_TRUE(db().insert(site));
  models::Reseller reseller;
  reseller.UserID = 900;
  reseller.Email = "r@example.org";
  reseller.BrandingCustomDomain = "cp.branded.example";
  ASSERT_TRUE(db().insert(reseller));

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
      {"b2.zone.example", 1, true},  // another customer's site below
      {"zone.example.", 1, true},        {"mailer.example", 2, true},  {"branded.example", 2, true},
      {"b2.zone.example", 2, false},
      {"victim.example", 2, false},  // one's own
      {"mine.example", 1, false},        {"ictim.example", 1, false},  {"b.example", 1, false},
      {"_b.example", 1, false},  // "_" is no wildcard
      {"%", 1, false},           // nor is "%"
      {"a%.example", 1, false},          {"other.example", 1, false},  {"", 1, false},
      {"back\\slash.example", 1, true},  // nor is "\" (the escape of LIKE)
      {"back\\slash.example", 2, false},
      {"a\\b.example", 1, false},  // not "ab.example"
      {"\\", 1, false},            // not the names that end in "."
  };
  for (const auto& c : below) {
    auto held = heldAtOrBelowByOtherOwner(db(), c.name, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.name << " for " << c.customer;
  }

  // Inside a zone: the owner name and its parents up to, not including, the zone's name;
  // for a set that answers for the names below it (`below`) also those.
  struct InZone {
    std::vector<ZoneOwnerName> names;
    std::string zone;
    std::uint64_t customer;
    std::optional<std::size_t> held;  // index of the first held name
  };
  const InZone inZone[] = {
      {{{"www.victim.example."}}, "victim.example.", 1, std::nullopt},
      {{{"www.victim.example."}, {"shop.victim.example."}}, "victim.example.", 1, 1},
      {{{"_dmarc.x.SHOP.victim.example"}}, "victim.example", 1, 0},
      {{{"victim.example."}}, "victim.example.", 1, std::nullopt},
      {{{"www.kid.parent.example."}, {"kid.parent.example."}}, "kid.parent.example.", 2, std::nullopt},  // above
      {{{"a.mine.example."}, {"www.mine.example."}}, "mine.example.", 1, std::nullopt},
      {{{"node1.hoster.example."}}, "hoster.example.", 2, 0},
      {{{"panel.example.net."}}, "example.net.", 1, 0},
      {{}, "example.net.", 1, std::nullopt},
      // Sets that answer below their name: another owner's site under a wildcard, a
      // delegation or a DNAME, also at the zone's own name; ordinary sets beside them pass.
      {{{"b2.zone.example.", false}, {"*.b2.zone.example.", false}}, "zone.example.", 1, std::nullopt},
      {{{"www.zone.example.", true}, {"*.B2.zone.example.", true}}, "zone.example.", 1, 1},
      {{{"b2.zone.example.", true}}, "zone.example.", 1, 0},
      {{{"*.zone.example.", true}}, "zone.example.", 1, 0},
      {{{"zone.example.", true}}, "zone.example.", 1, 0},
      {{{"deep.b2.zone.example.", true}}, "zone.example.", 1, 0},  // the name itself
      {{{"*.deep.b2.zone.example.", true}}, "zone.example.", 2, std::nullopt},  // one's own
      {{{"*.b2.zone.example.", true}}, "zone.example.", 2, std::nullopt},
      {{{"*.other.zone.example.", true}, {"x.b2.zone.example", true}}, "zone.example.", 1, std::nullopt},
      {{{"*.mine.example.", true}, {"mine.example", true}}, "mine.example.", 1, std::nullopt},
      {{{"*.net.", true}}, "net.", 1, 0},  // the panel's host below
      {{{"*.example.", true}}, "example.", 2, 0},
  };
  for (const auto& c : inZone) {
    auto held = heldInZoneByOtherOwner(db(), c.names, c.zone, c.customer);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, c.held) << c.zone << " for " << c.customer << ": "
                             << (c.names.empty() ? std::string() : c.names.back().name);
  }
  // A change with more sets that answer below their names than one statement takes (in
  // parameters, or in parts of one) gets the same answers: another owner's site below the
  // first set or the last, none below sets of nobody's names (the control).
  std::vector<ZoneOwnerName> many{{"*.b2.zone.example.", true}};
  for (int i = 0; i < 65536; ++i) many.push_back({fmt::format("*.w{}.zone.example.", i), true});
  const std::vector<ZoneOwnerName> nobodys(many.begin() + 1, many.begin() + 40);
  std::vector<ZoneOwnerName> lastHeld = nobodys;
  lastHeld.push_back(many.front());
  struct Large {
    const std::vector<ZoneOwnerName>* names;
    std::optional<std::size_t> held;
  };
  for (const auto& [names, want] : {Large{&many, 0}, Large{&lastHeld, lastHeld.size() - 1}, Large{&nobodys, std::nullopt}}) {
    auto held = heldInZoneByOtherOwner(db(), *names, "zone.example.", 1);
    ASSERT_TRUE(held) << held.error().msg;
    EXPECT_EQ(*held, want) << names->size() << " sets";
  }
  setPanelHost("");
}

// Every text column of the migrated schema that may store a host name (by its name: a
// word of it is domain, host, host name, zone, FQDN, URL or endpoint and the like, or it is a
// name column of a table about domains, zones, DNS, aliases, hosts, sites, certificates,
// servers or staging) is read by the checks
// above, or named here with the reason it is no live name another owner could lose. A
// table added later with such a column fails here until it is classified.
TEST_F(NameOwnershipDB, EveryHostNameColumnIsReadOrExplained) {
  auto rows = db().query(
      "SELECT c.table_name::text, c.column_name::text FROM information_schema.columns c "
      "JOIN information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = c.table_name "
      "WHERE c.table_schema = current_schema() AND t.table_type = 'BASE TABLE' "
      "AND c.data_type IN ('text', 'character varying', 'character', 'json', 'jsonb', 'ARRAY') "
      "AND (c.column_name ~ '(^|_)(domains?|hosts?|hostnames?|vhosts?|fqdn|zones?|url|uri|endpoint|origin|sni|san)(_|$)' "
      "OR (c.column_name ~ '(^|_)names?$' "
      "AND c.table_name ~ '(domain|zone|dns|alias|host|site|cert|server|staging|vhost)')) "
      "ORDER BY 1, 2");
  ASSERT_TRUE(rows) << rows.error().msg;
  const std::string_view copy = "a search row: a lower-cased copy of its base row, kept by triggers";
  const std::string_view mailDomain = "a mail address's domain: a domain or subdomain row of the same customer";
  const std::string_view certificate = "a certificate's name: it follows the site, domain or server name read here";
  const std::string_view elsewhere = "an outside address the panel connects to, never served here";
  const std::map<std::string, std::string_view> notLive = {
      {"alias_search.name", copy},
      {"backup_schedules.ftp_host", elsewhere},
      {"backup_schedules.s3_endpoint", elsewhere},
      {"backup_schedules.ftp_host_set_by", "who set the FTP host: \"admin\" or \"customer\""},
      {"backup_schedules.s3_endpoint_set_by", "who set the S3 endpoint: \"admin\" or \"customer\""},
      {"catch_alls.domain", mailDomain},
      {"cert_registry.domain", certificate},
      {"cert_registry.san_names", certificate},
      {"dns_template_records.name", "a record name relative to the zone a template is applied to (\"www\", \"@\")"},
      {"dns_templates.name", "a template's label"},
      {"domain_search.name", copy},
      {"domains.redirect_url", "where a domain redirects to: an outside address"},
      {"feedback_submissions.page_url", "the panel page a feedback was sent from"},
      {"import_sessions.source_host", elsewhere},
      {"joomla_installations.site_url", "an installation's address: its site's domain or staging host, read there"},
      {"joomla_search.domain", copy},
      {"mailboxes.domain", mailDomain},
      {"pending_creates.domain", "the domain of an agent create under way, kept to find its leftover; the create's rows hold it"},
      {"resellers.branding_logo_url", "a link shown in a reseller's panel"},
      {"resellers.branding_support_url", "a link shown in a reseller's panel"},
      {"servers.name", "a server's label"},
      {"site_search.domain", copy},
      {"subdomain_search.full_name", copy},
      {"subdomains.name", "a subdomain's first label; its full name is read"},
      {"subscriptions.main_domain", "written to the subscription's site and domain rows, read there; alone it serves nothing"},
      {"webhook_endpoints.url", elsewhere},
      {"wordpress_installations.site_url", "an installation's address: its site's domain or staging host, read there"},
      {"wordpress_search.domain", copy},
  };
  std::set<std::string> read;
  for (const auto& c : heldNameColumns()) read.insert(fmt::format("{}.{}", c.table, c.column));
  std::set<std::string> seen;
  for (const auto& r : *rows) {
    const std::string column = fmt::format("{}.{}", r[0].c_str(), r[1].c_str());
    seen.insert(column);
    EXPECT_TRUE(read.contains(column) || notLive.contains(column))
        << column << " may store a host name: read it in the ownership check or name it here with the reason";
    EXPECT_FALSE(read.contains(column) && notLive.contains(column)) << column << " is read and explained away";
  }
  // Neither list names a column that is gone or no longer looks like a host name.
  for (const auto& c : read) EXPECT_TRUE(seen.contains(c)) << c;
  for (const auto& [c, why] : notLive) EXPECT_TRUE(seen.contains(c)) << c;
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
        "SELECT 1 FROM joomla_installations WHERE staging_domain <> '' AND lower(staging_domain) = 'a.example' "
        "UNION ALL SELECT 1 FROM sites WHERE lower(domain) = 'a.example' UNION ALL "
        "SELECT 1 FROM resellers WHERE branding_custom_domain <> '' AND lower(branding_custom_domain) = 'a.example'");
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
  EXPECT_NE(text.find("idx_sites_domain_lower"), std::string::npos) << text;
  EXPECT_NE(text.find("idx_resellers_branding_custom_domain_lower"), std::string::npos) << text;
}

// The question itself, as it runs: every table of tenants' names is read through its indexes,
// the name and its parents by the lower-case ones, the names below by the reversed ones.
TEST_F(NameOwnershipDB, TheQuestionReadsEveryNameTableThroughItsIndexes) {
  ASSERT_TRUE(db().exec("TRUNCATE domains, domain_aliases, subdomains, dns_zones, wordpress_installations, "
                        "joomla_installations, servers, sites, resellers RESTART IDENTITY CASCADE"));
  std::string plan;
  ASSERT_TRUE(db().transaction([&](db::Tx& tx) -> Status {
    // Tiny tables: without this the planner rightly prefers a scan.
    if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return std::unexpected(r.error());
    auto p = heldAtOrBelowPlan(tx, "Shop.Victim.example.", 1);
    if (!p) return std::unexpected(p.error());
    plan = *p;
    return ok();
  }));
  for (std::string_view table : {"sites", "domains", "domain_aliases", "subdomains", "dns_zones",
                                 "wordpress_installations", "joomla_installations", "resellers"}) {
    EXPECT_EQ(plan.find(fmt::format("Seq Scan on {} ", table)), std::string::npos) << table << "\n" << plan;
    for (const auto& column : heldNameColumns()) {
      if (column.table != table) continue;
      for (std::string_view kind : {"lower", "rev"}) {
        EXPECT_NE(plan.find(fmt::format("idx_{}_{}_{} ", table, column.column, kind)), std::string::npos)
            << table << " " << kind << "\n" << plan;
      }
    }
  }
}

}  // namespace
}  // namespace hd::services
