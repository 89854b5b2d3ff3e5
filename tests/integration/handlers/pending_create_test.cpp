// Creates that call an agent hold nothing while it works: their row commits pending first,
// the agent is called with no pooled connection, transaction, row lock or claim key held,
// and a second short transaction completes or removes the row. What a killed server left
// pending is settled by the pass start-up and the scheduler run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "app/wiring.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "fake-agent/databases.hpp"
#include "fake-agent/mail.hpp"
#include "fake-agent/sites.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/domains.hpp"
#include "models/pending.hpp"
#include "models/sites.hpp"
#include "services/pending_create.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"

namespace hd::test::databases {
namespace {

using namespace std::chrono_literals;

class PendingCreates : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
  }
  std::size_t settle() {
    return services::settlePendingCreates(db(), *w->resolver, app::pendingCreateKinds(*w), CancelToken::none());
  }
  // A row and its record as a server killed during the agent's create leaves them.
  std::uint64_t leftPending(const Tenant& t, std::string_view kind, const std::string& name, std::uint64_t serverID,
                            std::chrono::seconds settleIn) {
    const auto rowID = addDatabaseRow(t.customer.ID, name, 1, t.subscriptionID);
    models::PendingCreate p;
    p.Kind = std::string(kind);
    p.ServerID = serverID;
    p.Name = name;
    p.RowID = rowID;
    p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() + settleIn);
    EXPECT_TRUE(db().insert(p));
    return rowID;
  }
  bool onAgent(const std::string& name) {
    auto held = databasesOn(*agent);
    return std::count(held.begin(), held.end(), name) == 1;
  }
  std::uint64_t domainOf(const Tenant& t, const std::string& name) {
    models::Domain d;
    d.Name = name;
    d.Status = "active";
    d.CustomerID = t.customer.ID;
    d.SubscriptionID = t.subscriptionID;
    EXPECT_TRUE(db().insert(d));
    return d.ID;
  }
  std::uint64_t zoneRowOf(const Tenant& t, const std::string& zone) {
    models::DNSZone z;
    z.CustomerID = t.customer.ID;
    z.SubscriptionID = t.subscriptionID;
    z.ZoneName = zone;
    EXPECT_TRUE(db().insert(z));
    return z.ID;
  }
  // Every record due now, as a server's restart finds them.
  void allDue() { ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 second'")); }
};

TEST_F(PendingCreates, NothingIsHeldWhileTheAgentWorks) {
  auto t = addTenant();
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  const std::string domain = site->Domain;
  const auto admin = adminToken();
  const auto packageID = db().find<models::Subscription>(t.subscriptionID).value().PackageID;
  struct Row {
    const char* what;
    const char* agentPath;
    std::string target;
    std::string body;
    int status = 201;
  } rows[] = {
      {"database", "/api/v1/databases", "/api/v1/admin/databases",
       fmt::format(R"({{"customer_id": {}, "name_suffix": "held"}})", t.customer.ID)},
      {"mailbox", "/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes",
       fmt::format(R"({{"customer_id": {}, "email": "held@{}", "password": "Held-Pass-1"}})", t.customer.ID, domain)},
      {"forwarder", "/api/v1/email/forwarders", "/api/v1/admin/email/forwarders",
       fmt::format(R"({{"customer_id": {}, "source": "held@{}", "destination": "to@elsewhere.example"}})",
                   t.customer.ID, domain)},
      {"site", "/api/v1/sites", "/api/v1/admin/sites",
       fmt::format(R"({{"customer_id": {}, "domain": "held-site.example", "php_version": "8.3"}})", t.customer.ID)},
      {"provisioning", "/api/v1/sites", "/api/v1/admin/subscriptions",
       fmt::format(R"({{"customer_id": {}, "package_id": {}, "domain": "held-sub.example", "server_id": 1}})",
                   t.customer.ID, packageID)},
      {"install's database", "/api/v1/databases", "/api/v1/admin/wordpress",
       fmt::format(R"({{"site_id": {}, "wp_path": "/held", "auto_create_db": true}})", t.siteID), 200},
      {"FTP account", "/api/v1/ftp/accounts", "/api/v1/admin/ftp/accounts",
       fmt::format(R"({{"customer_id": {}, "site_id": {}, "username": "heldftp", "home_dir": "/var/www/customers/{}"}})",
                   t.customer.ID, t.siteID, site->LinuxUsername)},
      {"cron job", "/api/v1/cron/install", "/api/v1/admin/cron",
       fmt::format(R"({{"customer_id": {}, "site_id": {}, "label": "h", "schedule": "* * * * *", "command": "true"}})",
                   t.customer.ID, t.siteID), 200},
      {"DNS zone", "/api/v1/dns/zones", "/api/v1/admin/dns/zones",
       fmt::format(R"({{"customer_id": {}, "zone_name": "held-{}"}})", t.customer.ID, domain)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto gate = std::make_shared<fake::ReplyGate>();
    agent->script("POST", r.agentPath, fake::Reply::data(nullptr).heldBy(gate).afterWork());
    Answer a;
    std::thread request([&] { a = as(admin, "POST", r.target, r.body); });
    ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the create never reached the agent";
    EXPECT_EQ(heldDuringWait(db()), "");
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE row_id <> 0"), 1) << "the row is held pending";
    gate->open();
    request.join();
    EXPECT_EQ(a.status, r.status) << a.raw;
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// A delete of a row whose create is still at the agent answers 409 "busy": were it removed,
// the name would be free for a second create while the first one's undo of its lost row
// was still to come, and that undo would remove the second create's object. Once the create
// answered, the delete goes through (the control of each row).
TEST_F(PendingCreates, ARowIsNotDeletedWhileItsCreateIsUnderWay) {
  auto t = addTenant();
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  const std::string domain = site->Domain;
  const auto admin = adminToken();
  struct Row {
    const char* what;
    const char* agentPath;
    std::string target;
    std::string body;
  } rows[] = {
      {"database", "/api/v1/databases", "/api/v1/admin/databases",
       fmt::format(R"({{"customer_id": {}, "name_suffix": "racing"}})", t.customer.ID)},
      {"mailbox", "/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes",
       fmt::format(R"({{"customer_id": {}, "email": "racing@{}", "password": "Racing-Pass-1"}})", t.customer.ID,
                   domain)},
      {"forwarder", "/api/v1/email/forwarders", "/api/v1/admin/email/forwarders",
       fmt::format(R"({{"customer_id": {}, "source": "racing@{}", "destination": "to@elsewhere.example"}})",
                   t.customer.ID, domain)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto gate = std::make_shared<fake::ReplyGate>();
    agent->script("POST", r.agentPath, fake::Reply::data(nullptr).heldBy(gate).afterWork());
    Answer created;
    std::thread request([&] { created = as(admin, "POST", r.target, r.body); });
    ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the create never reached the agent";
    const auto rowID = countRows("SELECT max(row_id) FROM pending_creates");
    auto during = as(admin, "DELETE", fmt::format("{}/{}", r.target, rowID));
    EXPECT_EQ(during.status, 409) << during.raw;
    EXPECT_EQ(during.error(), "busy") << during.raw;
    gate->open();
    request.join();
    agent->clearScripts();
    EXPECT_EQ(created.status, 201) << created.raw;
    auto after = as(admin, "DELETE", fmt::format("{}/{}", r.target, rowID));
    EXPECT_EQ(after.status, 200) << after.raw;
  }
}

// An alias or subdomain answers its create before its steps (the name's zone, the site's
// names) ran; while they run or wait for the settle its record stands, and deletes that would
// free the name answer 409 "busy": steps run after the row went would write the name's zone
// and its zone row for the old owner over a next owner's. A customer's delete waits so for a
// provisioning of its subscription. Control: no record, 200.
TEST_F(PendingCreates, ADeleteWaitsForTheCreatesItWouldTakeAlong) {
  auto t = addTenant();
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  const auto admin = adminToken();
  models::Domain d;
  d.Name = site->Domain;
  d.Status = "active";
  d.CustomerID = t.customer.ID;
  d.SubscriptionID = t.subscriptionID;
  d.SiteID = t.siteID;
  ASSERT_TRUE(db().insert(d));
  enum class Row { Alias, Subdomain, Subscription };
  struct Case {
    const char* what;
    Row row;
    bool stepsLeft;
    bool bySubscription;  // the subscription's delete instead of the row's own
    int status;
  } cases[] = {
      {"alias", Row::Alias, true, false, 409},
      {"subdomain", Row::Subdomain, true, false, 409},
      {"the alias's subscription", Row::Alias, true, true, 409},
      {"the customer of a subscription being provisioned", Row::Subscription, true, false, 409},
      {"control: the alias's steps done", Row::Alias, false, false, 200},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = fmt::format("steps{}-{}", ++n, site->Domain);
    models::PendingCreate p;
    p.ServerID = 1;
    p.Steps = "zone, site";
    p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() + 1h);
    std::string route;
    if (k.row == Row::Alias) {
      models::DomainAlias a;
      a.DomainID = d.ID;
      a.SubscriptionID = t.subscriptionID;
      a.CustomerID = t.customer.ID;
      a.Name = name;
      ASSERT_TRUE(db().insert(a));
      p.Kind = std::string(services::kPendingDomainAlias);
      p.RowID = a.ID;
      route = fmt::format("/api/v1/domain-aliases/{}", a.ID);
    } else if (k.row == Row::Subscription) {
      p.Kind = std::string(services::kPendingSubscription);
      p.RowID = t.subscriptionID;
      route = fmt::format("/api/v1/admin/customers/{}", t.customer.ID);
    } else {
      models::Subdomain sd;
      sd.DomainID = d.ID;
      sd.SiteID = t.siteID;
      sd.SubscriptionID = t.subscriptionID;
      sd.CustomerID = t.customer.ID;
      sd.Name = fmt::format("steps{}", n);
      sd.FullName = name;
      sd.DocumentRoot = site->DocumentRoot + "/" + sd.Name;
      ASSERT_TRUE(db().insert(sd));
      p.Kind = std::string(services::kPendingSubdomain);
      p.RowID = sd.ID;
      route = fmt::format("/api/v1/subdomains/{}", sd.ID);
    }
    p.Name = name;
    p.Domain = d.Name;
    if (k.stepsLeft) {
      ASSERT_TRUE(db().insert(p));
    }
    auto del = k.bySubscription ? as(admin, "DELETE", fmt::format("/api/v1/admin/subscriptions/{}", t.subscriptionID))
                                : as(k.row == Row::Subscription ? admin : t.token, "DELETE", route);
    EXPECT_EQ(del.status, k.status) << del.raw;
    if (k.status == 409) {
      EXPECT_EQ(del.error(), "busy") << del.raw;
    }
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {} WHERE id = {}",
                                    k.row == Row::Alias       ? "domain_aliases"
                                    : k.row == Row::Subdomain ? "subdomains"
                                                              : "subscriptions",
                                    p.RowID)),
              k.status == 409 ? 1 : 0);
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
  }
}

// An address in a domain (or a cron job of a site) whose site or subscription a killed create
// left pending answers 409 "busy": that create's settle takes the domain's mailboxes and
// forwarders along, and nothing would remove their objects on the mail server. Control: the
// parent complete, 201.
TEST_F(PendingCreates, AChildOfAPendingParentWaits) {
  auto t = addTenant();
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  const auto admin = adminToken();
  struct Row {
    const char* what;
    std::string_view parentKind;  // empty: none pending
    std::uint64_t parentID;
    const char* route;
    std::string body;
    int status;
  } rows[] = {
      {"mailbox, pending subscription", services::kPendingSubscription, t.subscriptionID,
       "/api/v1/admin/email/mailboxes",
       fmt::format(R"({{"customer_id": {}, "email": "kid1@{}", "password": "Kid-Pass-1"}})", t.customer.ID,
                   site->Domain),
       409},
      {"forwarder, pending subscription", services::kPendingSubscription, t.subscriptionID,
       "/api/v1/admin/email/forwarders",
       fmt::format(R"({{"customer_id": {}, "source": "kid2@{}", "destination": "to@elsewhere.example"}})",
                   t.customer.ID, site->Domain),
       409},
      {"mailbox, pending site", services::kPendingSite, t.siteID, "/api/v1/admin/email/mailboxes",
       fmt::format(R"({{"customer_id": {}, "email": "kid3@{}", "password": "Kid-Pass-1"}})", t.customer.ID,
                   site->Domain),
       409},
      {"cron job, pending subscription", services::kPendingSubscription, t.subscriptionID, "/api/v1/admin/cron",
       fmt::format(R"({{"customer_id": {}, "site_id": {}, "label": "k", "schedule": "* * * * *", "command": "true"}})",
                   t.customer.ID, t.siteID),
       409},
      {"control: nothing pending", {}, 0, "/api/v1/admin/email/mailboxes",
       fmt::format(R"({{"customer_id": {}, "email": "kid4@{}", "password": "Kid-Pass-1"}})", t.customer.ID,
                   site->Domain),
       201},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    if (!r.parentKind.empty()) {
      models::PendingCreate p;
      p.Kind = std::string(r.parentKind);
      p.ServerID = 1;
      p.Name = site->LinuxUsername;
      p.RowID = r.parentID;
      p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() + 1h);
      ASSERT_TRUE(db().insert(p));
    }
    auto a = as(admin, "POST", r.route, r.body);
    EXPECT_EQ(a.status, r.status) << a.raw;
    if (r.status == 409) {
      EXPECT_EQ(a.error(), "busy") << a.raw;
      EXPECT_TRUE(a.header("Retry-After")) << a.raw;
    }
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
  }
  // Of the addresses above, only the control's row stands (counted by address: rows earlier
  // tests of the suite left are not this one's).
  EXPECT_EQ(countRows(fmt::format("SELECT (SELECT count(*) FROM mailboxes WHERE email LIKE 'kid%@{0}') + "
                                  "(SELECT count(*) FROM forwarders WHERE source LIKE 'kid%@{0}')",
                                  site->Domain)),
            1);
}

// A domain's delete removes the zone of its name only through its own zone row, and while its
// row still holds the name: another owner's zone create meanwhile is refused, and once the
// delete answered the next owner's zone stays. A zone of the name that no row of the domain's
// customer holds is not the delete's. Control: the next owner creates only after the delete.
TEST_F(PendingCreates, ADeletedDomainsZoneGoesBeforeItsName) {
  auto a = addTenant();
  auto b = addTenant();
  const auto admin = adminToken();
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  struct Row {
    const char* what;
    std::string name;
    bool ownZoneRow;    // A's zone row of the name
    bool duringRemoval; // B tries while A's delete removes the zone
  } rows[] = {
      {"B's create during the removal", "handed-over.example", true, true},
      {"control: B's create after the delete", "handed-later.example", true, false},
      {"a zone of the name no row of A holds", "rowless-zone.example", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const auto domainID = domainOf(a, r.name);
    ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), r.name + ".", "Native"));
    if (r.ownZoneRow) zoneRowOf(a, r.name + ".");
    const std::string zoneOfB = fmt::format(R"({{"customer_id": {}, "zone_name": "{}"}})", b.customer.ID, r.name);
    Answer deleted;
    if (r.ownZoneRow) {
      auto gate = std::make_shared<fake::ReplyGate>();
      agent->script("DELETE", "/api/v1/dns/zones/" + r.name + ".", fake::Reply::data(nullptr).heldBy(gate).afterWork());
      std::thread request([&] { deleted = as(admin, "DELETE", fmt::format("/api/v1/admin/domains/{}", domainID)); });
      ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the delete never reached the DNS server";
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM domains WHERE id = {}", domainID)), 1) << "the name went first";
      if (r.duringRemoval) {
        auto during = as(admin, "POST", "/api/v1/admin/dns/zones", zoneOfB);
        EXPECT_EQ(during.status, 409) << during.raw;
      }
      gate->open();
      request.join();
      agent->clearScripts();
    } else {
      deleted = as(admin, "DELETE", fmt::format("/api/v1/admin/domains/{}", domainID));
      EXPECT_TRUE(agent->requests("DELETE", "/api/v1/dns/zones/" + r.name + ".").empty()) << "not A's zone to remove";
      EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), r.name + "."));
      ASSERT_TRUE(client->DNSDeleteZone(CancelToken::none(), r.name + "."));
    }
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE zone_name = '{}.'", r.name)), 0);
    auto after = as(admin, "POST", "/api/v1/admin/dns/zones", zoneOfB);
    EXPECT_EQ(after.status, 201) << after.raw;
    EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), r.name + ".")) << "the next owner lost its zone";
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// A domain delete whose zone delete the DNS server leaves unanswered answers, and the zone's
// row stays as a removal under way: the name is held until the settle has the server's
// answer, so the late delete can never land on a next owner's zone. Control: the server
// applied the late delete already when the settle asks; the settle deletes it itself.
TEST_F(PendingCreates, ALateZoneDeleteNeverMeetsTheNextOwner) {
  auto a = addTenant();
  auto b = addTenant();
  const auto admin = adminToken();
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  struct Row {
    const char* what;
    std::string name;
    bool landsBeforeSettle;  // the DNS server applies A's delete after all
  } rows[] = {
      {"the late delete lands before the settle", "late-delete.example", true},
      {"control: the delete never lands, the settle makes it", "lost-delete.example", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string zone = r.name + ".";
    const auto domainID = domainOf(a, r.name);
    ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), zone, "Native"));
    const auto zoneID = zoneRowOf(a, zone);
    agent->script("DELETE", "/api/v1/dns/zones/" + zone, fake::Reply::dropConnection());
    auto deleted = as(admin, "DELETE", fmt::format("/api/v1/admin/domains/{}", domainID));
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", zoneID)), 1)
        << "the zone's row holds the name until the removal is confirmed";
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM pending_creates WHERE row_id = {} AND kind = 'dns_zone'", zoneID)),
              1);
    // B meets the name held: its zone create is refused before the DNS server hears of it.
    auto early = as(admin, "POST", "/api/v1/admin/dns/zones",
                    fmt::format(R"({{"customer_id": {}, "zone_name": "{}"}})", b.customer.ID, r.name));
    EXPECT_EQ(early.status, 409) << early.raw;
    EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), zone));
    if (r.landsBeforeSettle) {
      ASSERT_TRUE(client->DNSDeleteZone(CancelToken::none(), zone));
    }
    allDue();
    EXPECT_EQ(settle(), 1u);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", zoneID)), 0);
    EXPECT_FALSE(client->DNSGetZone(CancelToken::none(), zone));
    auto later = as(admin, "POST", "/api/v1/admin/dns/zones",
                    fmt::format(R"({{"customer_id": {}, "zone_name": "{}"}})", b.customer.ID, r.name));
    EXPECT_EQ(later.status, 201) << later.raw;
    EXPECT_EQ(settle(), 0u);
    EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), zone)) << "the next owner's zone stays";
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// The owner who adds its deleted domain again while the old zone's removal is still under way
// gets its zone: the create answers "zone_pending" and the settle makes the zone once the old
// row went, for the same owner. Control: the removal settled first; the zone comes at once.
TEST_F(PendingCreates, AReaddedDomainGetsItsZoneAfterTheOldOnesRemoval) {
  auto a = addTenant();
  const auto admin = adminToken();
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  struct Row {
    const char* what;
    std::string name;
    bool settledFirst;  // the old zone's removal settles before the domain is added again
  } rows[] = {
      {"added again while the removal is under way", "readded.example", false},
      {"control: added again after the removal settled", "readded-later.example", true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string zone = r.name + ".";
    const auto domainID = domainOf(a, r.name);
    ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), zone, "Native"));
    const auto oldZoneID = zoneRowOf(a, zone);
    agent->script("DELETE", "/api/v1/dns/zones/" + zone, fake::Reply::dropConnection());
    auto deleted = as(admin, "DELETE", fmt::format("/api/v1/admin/domains/{}", domainID));
    ASSERT_EQ(deleted.status, 200) << deleted.raw;
    agent->clearScripts();
    if (r.settledFirst) {
      allDue();
      EXPECT_EQ(settle(), 1u);
    }
    auto added = as(admin, "POST", "/api/v1/admin/domains",
                    fmt::format(R"({{"customer_id": {}, "name": "{}"}})", a.customer.ID, r.name));
    ASSERT_EQ(added.status, 201) << added.raw;
    EXPECT_EQ(added.data().at("zone_pending").as_bool(), !r.settledFirst) << added.raw;
    // The create's detached steps ran: what its record keeps is the zone alone.
    ASSERT_TRUE(eventually([&] {
      return countRows("SELECT count(*) FROM pending_creates WHERE kind = 'domain' AND steps NOT IN ('', 'zone')") == 0;
    }));
    for (int pass = 0; pass < 4 && countRows("SELECT count(*) FROM pending_creates") > 0; ++pass) {
      allDue();
      settle();
    }
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", oldZoneID)), 0);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE zone_name = '{}' AND customer_id = {}", zone,
                                    a.customer.ID)),
              1)
        << "the domain added again has no zone row of its owner";
    EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), zone)) << "the domain added again has no zone";
  }
}

// A zone read that hears "missing" reports it and never removes the row: a DNS server's
// passing 404 leaves the zone managed, and a create of the name by another owner meets the
// row (409). Control: a zone the DNS server really lacks keeps its row too, and its own
// delete removes it; a zone only the DNS server has is named in a create's 409.
TEST_F(PendingCreates, AZoneReadNeverRemovesItsRow) {
  auto a = addTenant();
  auto b = addTenant();
  const auto admin = adminToken();
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  struct Row {
    const char* what;
    std::string name;
    bool onServer;
  } rows[] = {
      {"a passing 404 of the DNS server", "passing-404.example", true},
      {"control: the DNS server lacks the zone", "lacking.example", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string zone = r.name + ".";
    if (r.onServer) {
      ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), zone, "Native"));
    }
    const auto zoneID = zoneRowOf(a, zone);
    if (r.onServer) agent->script("GET", "/api/v1/dns/zones/" + zone, fake::Reply::error(404, "Not Found"));
    auto read = as(a.token, "GET", fmt::format("/api/v1/dns/zones/{}", zoneID));
    EXPECT_EQ(read.status, 404) << read.raw;
    EXPECT_EQ(read.error(), "zone not found on the DNS server") << read.raw;
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", zoneID)), 1);
    auto other = as(admin, "POST", "/api/v1/admin/dns/zones",
                    fmt::format(R"({{"customer_id": {}, "zone_name": "{}"}})", b.customer.ID, r.name));
    EXPECT_EQ(other.status, 409) << other.raw;
    EXPECT_EQ(other.error(), "zone already exists") << other.raw;
    auto again = as(a.token, "GET", fmt::format("/api/v1/dns/zones/{}", zoneID));
    EXPECT_EQ(again.status, r.onServer ? 200 : 404) << again.raw;
    if (!r.onServer) {
      auto removed = as(admin, "DELETE", fmt::format("/api/v1/admin/dns/zones/{}", zoneID));
      EXPECT_EQ(removed.status, 200) << removed.raw;
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", zoneID)), 0);
    }
  }
  // A zone the DNS server holds without a row: the create names it, and stores nothing.
  ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), "unmanaged.example.", "Native"));
  auto unmanaged = as(admin, "POST", "/api/v1/admin/dns/zones",
                      fmt::format(R"({{"customer_id": {}, "zone_name": "unmanaged.example"}})", b.customer.ID));
  EXPECT_EQ(unmanaged.status, 409) << unmanaged.raw;
  EXPECT_EQ(unmanaged.error(), "zone already exists on the DNS server: unmanaged.example.") << unmanaged.raw;
  EXPECT_EQ(countRows("SELECT count(*) FROM dns_zones WHERE zone_name = 'unmanaged.example.'"), 0);
}

// A domain's delete takes every mail object of its name off the mail server, each before its
// row: the next owner of the name starts clean (its catch-all is its own, its mailbox has no
// forwarder of the former owner beside it). A mail server that refuses keeps the domain and
// the rows it did not remove, for a retry. Control: the former owner deleted its rules first.
TEST_F(PendingCreates, ADeletedDomainsMailGoesWithIt) {
  auto a = addTenant();
  auto b = addTenant();
  const auto admin = adminToken();
  struct Row {
    const char* what;
    std::string domain;
    bool rulesFirst;
    bool forwarderRefused;  // the mail server refuses the forwarder's delete once
  } rows[] = {
      {"forwarder and catch-all left to the domain's delete", "mail-left.example", false, false},
      {"the mail server refuses the forwarder's delete", "mail-refused.example", false, true},
      {"control: the rules deleted first", "mail-first.example", true, false},
  };
  auto post = [&](const char* route, const std::string& body) {
    auto r = as(admin, "POST", fmt::format("/api/v1/admin/email/{}", route), body);
    EXPECT_EQ(r.status, 201) << route << ": " << r.raw;
    return r.status == 201 ? static_cast<std::uint64_t>(r.data().as_object().at("id").to_number<std::int64_t>()) : 0;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string& d = r.domain;
    const auto domainOfA = domainOf(a, d);
    post("mailboxes", fmt::format(R"({{"customer_id": {}, "email": "box@{}", "password": "Mail-Pass-1"}})",
                                  a.customer.ID, d));
    const auto fw = post("forwarders", fmt::format(R"({{"customer_id": {}, "source": "fw@{}", "destination": "a-outside@example.net"}})",
                                                   a.customer.ID, d));
    const auto ca = post("catchalls", fmt::format(R"({{"customer_id": {}, "domain": "{}", "destination": "a-outside@example.net"}})",
                                                  a.customer.ID, d));
    if (r.rulesFirst) {
      EXPECT_EQ(as(admin, "DELETE", fmt::format("/api/v1/admin/email/forwarders/{}", fw)).status, 200);
      EXPECT_EQ(as(admin, "DELETE", fmt::format("/api/v1/admin/email/catchalls/{}", ca)).status, 200);
    }
    const std::string del = fmt::format("/api/v1/admin/domains/{}", domainOfA);
    if (r.forwarderRefused) {
      agent->script("DELETE", "/api/v1/email/forwarders/fw@" + d, fake::Reply::error(500, "mail server busy"));
      auto refused = as(admin, "DELETE", del);
      EXPECT_EQ(refused.status, 502) << refused.raw;
      EXPECT_EQ(refused.error(), "domain mail not removed") << refused.raw;
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM domains WHERE id = {}", domainOfA)), 1);
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM forwarders WHERE source = 'fw@{}'", d)), 1);
      EXPECT_TRUE(fake::mailHoldings(*agent).forwarders.contains("fw@" + d));
    }
    auto deleted = as(admin, "DELETE", del);
    EXPECT_EQ(deleted.status, 200) << deleted.raw;
    auto held = fake::mailHoldings(*agent);
    EXPECT_FALSE(held.mailboxes.contains("box@" + d));
    EXPECT_FALSE(held.forwarders.contains("fw@" + d)) << "the former owner's forwarder stayed";
    EXPECT_FALSE(held.catchAlls.contains(d)) << "the former owner's catch-all stayed";
    EXPECT_EQ(countRows(fmt::format("SELECT (SELECT count(*) FROM mailboxes WHERE domain = '{0}') + "
                                    "(SELECT count(*) FROM forwarders WHERE source LIKE '%@{0}') + "
                                    "(SELECT count(*) FROM catch_alls WHERE domain = '{0}')",
                                    d)),
              0);
    // The next owner's creates.
    domainOf(b, d);
    post("catchalls", fmt::format(R"({{"customer_id": {}, "domain": "{}", "destination": "b-outside@example.net"}})",
                                  b.customer.ID, d));
    post("mailboxes", fmt::format(R"({{"customer_id": {}, "email": "fw@{}", "password": "Mail-Pass-1"}})",
                                  b.customer.ID, d));
    held = fake::mailHoldings(*agent);
    EXPECT_EQ(held.catchAlls[d], "b-outside@example.net");
    EXPECT_TRUE(held.mailboxes.contains("fw@" + d));
    EXPECT_FALSE(held.forwarders.contains("fw@" + d));
  }
}

// A row deleted while its create is at the agent: the create removes what the agent made and
// answers 404, the name is free again.
TEST_F(PendingCreates, ARowDeletedDuringTheCallTakesItsObjectAlong) {
  auto t = addTenant();
  const std::string name = fmt::format("c{}_gone", t.customer.ID);
  auto gate = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/databases", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  Answer a;
  std::thread request([&] { a = as(t.token, "POST", "/api/v1/databases", R"({"name_suffix": "gone"})"); });
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; }));
  ASSERT_TRUE(db().exec("DELETE FROM databases WHERE name = $1", {name}));
  gate->open();
  request.join();
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_FALSE(onAgent(name));
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  auto again = as(t.token, "POST", "/api/v1/databases", R"({"name_suffix": "gone"})");
  EXPECT_EQ(again.status, 201) << again.raw;
}

// A create whose row went during its call (a path that does not wait for it; the routes'
// own deletes answer 409 "busy" meanwhile), and whose name a second owner then took: when
// the first create's answer comes, the second owner's object stays. Each create of A is
// answered by the agent only once B made its own object; in the control A keeps its row and
// B is refused the name.
TEST_F(PendingCreates, ALateAnswerLeavesTheNextOwnersObject) {
  auto a = addTenant();
  auto b = addTenant();
  const auto admin = adminToken();
  auto homeOf = [&](const Tenant& t) {
    return "/var/www/customers/" + db().find<models::Site>(t.siteID).value().LinuxUsername;
  };
  auto addDomain = [&](const Tenant& t, const std::string& name) {
    models::Domain d;
    d.Name = name;
    d.Status = "active";
    d.CustomerID = t.customer.ID;
    d.SubscriptionID = t.subscriptionID;
    EXPECT_TRUE(db().insert(d));
    return d.ID;
  };
  enum class Object { FTP, Zone, Mailbox, Site };
  struct Row {
    const char* what;
    Object object;
    const char* agentPath;
    const char* route;
    std::string name;  // the agent's object (a site: its domain)
    bool rowGoes;      // false: the control, A keeps its row
  } rows[] = {
      {"FTP login", Object::FTP, "/api/v1/ftp/accounts", "/api/v1/admin/ftp/accounts", "lateftp", true},
      {"DNS zone", Object::Zone, "/api/v1/dns/zones", "/api/v1/admin/dns/zones", "late-zone.example", true},
      {"mailbox after a domain delete", Object::Mailbox, "/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes",
       "box@late-mail.example", true},
      {"site", Object::Site, "/api/v1/sites", "/api/v1/admin/sites", "late-site.example", true},
      {"control: A keeps its row", Object::FTP, "/api/v1/ftp/accounts", "/api/v1/admin/ftp/accounts", "keptftp", false},
  };
  auto body = [&](const Row& r, const Tenant& t) {
    switch (r.object) {
      case Object::FTP:
        return fmt::format(R"({{"customer_id": {}, "site_id": {}, "username": "{}", "home_dir": "{}"}})", t.customer.ID,
                           t.siteID, r.name, homeOf(t));
      case Object::Zone: return fmt::format(R"({{"customer_id": {}, "zone_name": "{}"}})", t.customer.ID, r.name);
      case Object::Mailbox:
        return fmt::format(R"({{"customer_id": {}, "email": "{}", "password": "Late-Pass-1"}})", t.customer.ID, r.name);
      case Object::Site:
        return fmt::format(R"({{"customer_id": {}, "domain": "{}", "php_version": "8.3"}})", t.customer.ID, r.name);
    }
    return std::string();
  };
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  auto holds = [&](const Row& r, const std::string& siteUser) {
    switch (r.object) {
      case Object::FTP: {
        auto logins = fake::ftpLogins(*agent);
        return std::count(logins.begin(), logins.end(), r.name) == 1;
      }
      case Object::Zone: return static_cast<bool>(client->DNSGetZone(CancelToken::none(), r.name));
      case Object::Mailbox: return fake::mailHoldings(*agent).mailboxes.contains(r.name);
      case Object::Site:
        return agent->withState([&](fake::State& s) {
          auto users = fake::siteUsers(s);
          return std::count(users.begin(), users.end(), siteUser) == 1;
        });
    }
    return false;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string domain = r.name.substr(r.name.find('@') + 1);
    const std::uint64_t domainOfA = r.object == Object::Mailbox ? addDomain(a, domain) : 0;
    auto gate = std::make_shared<fake::ReplyGate>();
    // A's answer is held; its object is made only in the control (a name that went is B's to
    // make, and B's create must find it free on the agent).
    auto reply = fake::Reply::data(nullptr).heldBy(gate);
    if (!r.rowGoes) reply.afterWork();
    agent->script("POST", r.agentPath, reply);
    Answer first;
    std::thread request([&] { first = as(admin, "POST", r.route, body(r, a)); });
    ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "A's create never reached the agent";
    const auto rowID = countRows("SELECT max(row_id) FROM pending_creates");
    if (r.rowGoes) {
      // A's own delete waits for its create.
      const std::string del = r.object == Object::Mailbox ? fmt::format("/api/v1/admin/domains/{}", domainOfA)
                                                          : fmt::format("{}/{}", r.route, rowID);
      auto during = as(admin, "DELETE", del);
      EXPECT_EQ(during.status, 409) << during.raw;
      EXPECT_EQ(during.error(), "busy") << during.raw;
      EXPECT_TRUE(during.header("Retry-After")) << during.raw;
      // The row goes by a path that does not wait, and B takes the name.
      switch (r.object) {
        case Object::FTP: ASSERT_TRUE(db().exec("DELETE FROM ftp_accounts WHERE id = $1", {rowID})); break;
        case Object::Zone: ASSERT_TRUE(db().exec("DELETE FROM dns_zones WHERE id = $1", {rowID})); break;
        case Object::Mailbox:
          ASSERT_TRUE(db().exec("DELETE FROM mailboxes WHERE id = $1", {rowID}));
          ASSERT_TRUE(db().exec("DELETE FROM domains WHERE id = $1", {domainOfA}));
          addDomain(b, domain);
          break;
        case Object::Site: ASSERT_TRUE(db().exec("DELETE FROM sites WHERE id = $1", {rowID})); break;
      }
    }
    auto second = as(admin, "POST", r.route, body(r, b));
    EXPECT_EQ(second.status, r.rowGoes ? 201 : 409) << second.raw;
    std::string userOfB;
    if (r.object == Object::Site && second.status == 201)
      if (auto site = db().first<models::Site>(db::where("domain = $1 AND customer_id = $2", r.name, b.customer.ID)))
        userOfB = site->LinuxUsername;
    gate->open();
    request.join();
    agent->clearScripts();
    EXPECT_EQ(first.status, r.rowGoes ? 404 : 201) << first.raw;
    EXPECT_TRUE(holds(r, userOfB)) << "the name's holder lost its object";
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// The settle's time is the database's: a process whose clock runs an hour ahead (or one
// whose clock stepped) takes no create that is still at its agent, and the create's answer
// and what is stored agree.
TEST_F(PendingCreates, AClockAheadSettlesNoCreateUnderWay) {
  auto t = addTenant();
  const std::string name = fmt::format("c{}_ahead", t.customer.ID);
  auto gate = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/databases", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  Answer a;
  std::thread request([&] { a = as(t.token, "POST", "/api/v1/databases", R"({"name_suffix": "ahead"})"); });
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; }));
  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
  setClock(clock);
  EXPECT_EQ(settle(), 0u);
  setClock(std::make_shared<SystemClock>());
  gate->open();
  request.join();
  EXPECT_EQ(a.status, 201) << a.raw;
  EXPECT_TRUE(onAgent(name));
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", name)), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
}

// A create the settle took before its answer came (its calls outlasted the record's time):
// the settle alone decides, the create answers that its row went: neither row nor object stays.
TEST_F(PendingCreates, ACreateTheSettleTookKeepsNothing) {
  auto t = addTenant();
  const std::string name = fmt::format("c{}_taken", t.customer.ID);
  auto gate = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/databases", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  Answer a;
  std::thread request([&] { a = as(t.token, "POST", "/api/v1/databases", R"({"name_suffix": "taken"})"); });
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; }));
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 second' WHERE settle_at IS NOT NULL"));
  EXPECT_EQ(settle(), 1u);
  gate->open();
  request.join();
  EXPECT_EQ(a.status, 404) << a.raw;
  EXPECT_FALSE(onAgent(name));
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", name)), 0);
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
}

// A create whose call went past the client's limit is not undone at once: the agent may still
// be making the object. Row and record wait for the settle, due after the agent's own work
// limit; then the settle removes both, object first.
TEST_F(PendingCreates, AnUnansweredCreateWaitsForTheAgentsWorkLimit) {
  auto t = addTenant();
  const std::string name = fmt::format("c{}_late", t.customer.ID);
  auto gate = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/databases", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  Answer a;
  {
    test::AgentTimeLimits limits({.shortClass = 300ms, .idle = 1s});
    a = as(t.token, "POST", "/api/v1/databases", R"({"name_suffix": "late"})");
  }
  EXPECT_EQ(a.status, 502) << a.raw;
  gate->open();
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/" + name).empty()) << "undone while the agent worked";
  EXPECT_TRUE(onAgent(name));
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", name)), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE settle_at > now() + interval '4 minutes'"), 1);
  EXPECT_EQ(settle(), 0u);
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 second' WHERE settle_at IS NOT NULL"));
  EXPECT_EQ(settle(), 1u);
  EXPECT_FALSE(onAgent(name));
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", name)), 0);
}

// A record with steps left is finished and keeps its row and object; one without is undone.
TEST_F(PendingCreates, TheSettleFinishesARecordWithStepsLeft) {
  auto t = addTenant();
  auto client = agent::NewClient(agent->baseURL(), agent->token(), "");
  const struct {
    const char* zone;
    const char* steps;
    bool kept;
  } rows[] = {
      {"steps-left.example.", "bootstrap", true},
      {"no-steps.example.", "", false},  // control: a create that never answered
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.zone);
    ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), r.zone, "Native"));
    models::DNSZone zone;
    zone.CustomerID = t.customer.ID;
    zone.ZoneName = r.zone;
    zone.Kind = "Native";
    ASSERT_TRUE(db().insert(zone));
    models::PendingCreate p;
    p.Kind = std::string(services::kPendingDNSZone);
    p.ServerID = 1;
    p.Name = r.zone;
    p.RowID = zone.ID;
    p.Steps = r.steps;
    p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() - 5s);
    ASSERT_TRUE(db().insert(p));
    EXPECT_EQ(settle(), 1u);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM dns_zones WHERE id = {}", zone.ID)), r.kept ? 1 : 0);
    EXPECT_EQ(static_cast<bool>(client->DNSGetZone(CancelToken::none(), r.zone)), r.kept);
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// The settle of records left pending: due ones lose their object and then their row; young
// ones (a create possibly under way) stay; a record of a server that left the panel loses
// its row; an agent that fails the undo keeps the pair for a later pass.
TEST_F(PendingCreates, TheSettleUndoesWhatKilledCreatesLeft) {
  auto t = addTenant();
  struct Case {
    const char* suffix;
    std::chrono::seconds settleIn;
    bool objectMade;
    bool serverGone;
    std::optional<fake::Reply> undoReply;
    bool settled;
  } cases[] = {
      {"due", -5s, true, false, std::nullopt, true},
      {"never-made", -5s, false, false, std::nullopt, true},
      {"young", 600s, true, false, std::nullopt, false},  // control: may still be under way
      {"server-gone", -5s, false, true, std::nullopt, true},
      {"undo-fails", -5s, true, false, fake::Reply::error(500, "busy"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = fmt::format("c{}_{}", t.customer.ID, c.suffix);
    const std::uint64_t serverID = c.serverGone ? 99 : 1;  // no server 99
    if (c.objectMade) createOn(*agent, name);
    const auto rowID = leftPending(t, services::kPendingDatabase, name, serverID, c.settleIn);
    if (c.undoReply) agent->script("DELETE", "/api/v1/databases/" + name, *c.undoReply);
    EXPECT_EQ(settle(), c.settled ? 1u : 0u);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE id = {}", rowID)), c.settled ? 0 : 1);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM pending_creates WHERE row_id = {}", rowID)), c.settled ? 0 : 1);
    EXPECT_EQ(onAgent(name), c.objectMade && !c.settled);
    // A record left stays out of the next pass until its time comes again.
    EXPECT_EQ(settle(), 0u);
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
  }
}

// A record whose row went before the settle (deleted by its route, or by a delete during the
// call whose undo failed): the object goes only while no row holds its name. A later create
// of the name, the same customer's or another's after the name came free, owns the object
// now, and the settle must leave it.
TEST_F(PendingCreates, TheSettleLeavesANameALaterRowHolds) {
  auto t = addTenant();
  auto other = addTenant();
  struct Case {
    const char* suffix;
    bool rowDeleted;
    std::optional<std::uint64_t> reusedBy;  // customer whose row holds the name again
    bool objectStays;
  } cases[] = {
      {"standing", false, std::nullopt, false},  // control: the pending row's object is undone
      {"gone-free", true, std::nullopt, false},  // no row holds it: a leftover, removed
      {"gone-reused", true, t.customer.ID, true},
      {"gone-reused-other", true, other.customer.ID, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string name = fmt::format("c{}_{}", t.customer.ID, c.suffix);
    createOn(*agent, name);
    const auto rowID = leftPending(t, services::kPendingDatabase, name, 1, -5s);
    if (c.rowDeleted) {
      ASSERT_TRUE(db().exec("DELETE FROM databases WHERE id = $1", {rowID}));
    }
    std::uint64_t laterRow = 0;
    if (c.reusedBy) laterRow = addDatabaseRow(*c.reusedBy, name, 1);
    EXPECT_EQ(settle(), 1u);
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
    EXPECT_EQ(onAgent(name), c.objectStays);
    if (laterRow != 0) {
      EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE id = {}", laterRow)), 1);
    }
    ASSERT_TRUE(db().exec("DELETE FROM databases WHERE name = $1", {name}));
  }
}

// A hung server holds up only its own records: while its first undo waits at its agent,
// another server's record is settled, and the pass asks the hung server nothing more (its
// other records wait for a later pass instead of each waiting out the time limit).
TEST_F(PendingCreates, AHungServerHoldsUpOnlyItsOwnRecords) {
  auto t = addTenant();
  auto healthy = startAgent();
  addServer(*healthy, 2);
  auto gate = std::make_shared<fake::ReplyGate>();
  for (const char* suffix : {"hung_a", "hung_b", "hung_c"}) {
    const std::string name = fmt::format("c{}_{}", t.customer.ID, suffix);
    leftPending(t, services::kPendingDatabase, name, 1, -5s);
    agent->script("DELETE", "/api/v1/databases/" + name, fake::Reply::dropConnection().heldBy(gate));
  }
  const std::string fine = fmt::format("c{}_fine", t.customer.ID);
  createOn(*healthy, fine);
  leftPending(t, services::kPendingDatabase, fine, 2, -5s);
  std::size_t settled = 0;
  std::thread pass([&] { settled = settle(); });
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; }));
  EXPECT_TRUE(eventually([&] { return countRows("SELECT count(*) FROM pending_creates WHERE server_id = 2") == 0; }))
      << "the healthy server's record waited for the hung server";
  gate->open();
  pass.join();
  EXPECT_EQ(settled, 1u);
  EXPECT_EQ(gate->reached(), 1u) << "the hung server was asked again in the same pass";
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE server_id = 1"), 3);
}

// The settle takes a server's roles apart: while the server's DNS deletes hang, a mail
// record of the same server is settled, and a delete of its row no longer waits for it.
TEST_F(PendingCreates, HungDNSDeletesHoldOnlyTheDNSRecords) {
  auto t = addTenant();
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  auto gate = std::make_shared<fake::ReplyGate>();
  for (const char* label : {"hung-a", "hung-b"}) {
    const std::string zone = fmt::format("{}-{}.", label, site->Domain);
    models::PendingCreate p;
    p.Kind = std::string(services::kPendingDNSZone);
    p.ServerID = 1;
    p.Name = zone;
    p.RowID = zoneRowOf(t, zone);
    p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() - 5s);
    ASSERT_TRUE(db().insert(p));
    agent->script("DELETE", "/api/v1/dns/zones/" + zone, fake::Reply::dropConnection().heldBy(gate));
  }
  // Another customer's forwarder whose create a killed server left, due after the zones.
  auto other = addTenant();
  const std::string source = "late@" + db().find<models::Site>(other.siteID).value().Domain;
  models::Forwarder f;
  f.CustomerID = other.customer.ID;
  f.SubscriptionID = other.subscriptionID;
  f.Source = source;
  f.Destination = "to@elsewhere.example";
  ASSERT_TRUE(db().insert(f));
  models::PendingCreate p;
  p.Kind = std::string(services::kPendingForwarder);
  p.ServerID = 1;
  p.Name = source;
  p.Domain = source.substr(source.find('@') + 1);
  p.RowID = f.ID;
  p.SettleAt = std::chrono::floor<std::chrono::microseconds>(hd::now() - 1s);
  ASSERT_TRUE(db().insert(p));
  std::size_t settled = 0;
  std::thread pass([&] { settled = settle(); });
  ASSERT_TRUE(eventually([&] { return gate->reached() == 1; }));
  EXPECT_TRUE(eventually([&] { return countRows("SELECT count(*) FROM pending_creates WHERE kind = 'forwarder'") == 0; }))
      << "the mail record waited for the server's hung DNS deletes";
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM forwarders WHERE id = {}", f.ID)), 0);
  gate->open();
  pass.join();
  EXPECT_EQ(settled, 1u);
  EXPECT_EQ(gate->reached(), 1u) << "the hung DNS role was asked again in the same pass";
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE kind = 'dns_zone'"), 2);
}

// The administrator's way out: a create whose calls are over and whose undo the agent keeps
// refusing holds neither its subscription's nor its customer's delete; the record stays to
// the settle, which removes the object once the agent accepts (no row holds the name then).
// Control: a create still at its agent holds both deletes (409 "busy").
TEST_F(PendingCreates, ARefusedUndoDoesNotHoldTheAdministrator) {
  const auto admin = adminToken();
  struct Row {
    const char* what;
    bool settling;       // the create is over, the settle holds the record
    bool customer;       // the customer's delete instead of the subscription's
    int status;
  } rows[] = {
      {"subscription, undo refused", true, false, 200},
      {"customer, undo refused", true, true, 202},
      {"control: subscription, create at its agent", false, false, 409},
      {"control: customer, create at its agent", false, true, 409},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto t = addTenant();
    const std::string name = fmt::format("c{}_refused", t.customer.ID);
    createOn(*agent, name);
    const auto rowID = leftPending(t, services::kPendingDatabase, name, 1, r.settling ? -5s : 600s);
    if (r.settling) {
      agent->script("DELETE", "/api/v1/databases/" + name, fake::Reply::error(500, "refused"));
      EXPECT_EQ(settle(), 0u);
      EXPECT_TRUE(onAgent(name));
    }
    auto del = r.customer ? as(admin, "DELETE", fmt::format("/api/v1/admin/customers/{}", t.customer.ID))
                          : as(admin, "DELETE", fmt::format("/api/v1/admin/subscriptions/{}", t.subscriptionID));
    EXPECT_EQ(del.status, r.status) << del.raw;
    if (r.status == 409) {
      EXPECT_EQ(del.error(), "busy") << del.raw;
      ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
      continue;
    }
    EXPECT_TRUE(eventually([&] {
      return countRows(fmt::format("SELECT count(*) FROM subscriptions WHERE id = {}", t.subscriptionID)) == 0;
    })) << "the delete went on";
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE id = {}", rowID)), 0);
    // The agent accepts the undo now: the settle removes the object, no row holds its name.
    allDue();
    EXPECT_EQ(settle(), 1u);
    EXPECT_FALSE(onAgent(name));
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// The pass reads a page of the oldest due records: those of a server that does not answer
// move on with the one it asked, so a page full of them leaves the next pass to the others.
TEST_F(PendingCreates, ADeadServersRecordsLeaveThePageToOthers) {
  auto t = addTenant();
  auto healthy = startAgent();
  addServer(*healthy, 2);
  // Server 3 drops every connection: no undo there is answered.
  auto dead = startAgent();
  addServer(*dead, 3);
  const struct {
    const char* name;
    int deadRecords;
  } rows[] = {{"control: a few records of a dead server", 5}, {"more records of a dead server than a page", 600}};
  int made = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (int i = 0; i < row.deadRecords; ++i) {
      const std::string name = fmt::format("c{}_dead{}", t.customer.ID, made++);
      dead->script("DELETE", "/api/v1/databases/" + name, fake::Reply::dropConnection());
      leftPending(t, services::kPendingDatabase, name, 3, -20s);
    }
    const std::string fine = fmt::format("c{}_fine{}", t.customer.ID, made++);
    createOn(*healthy, fine);
    leftPending(t, services::kPendingDatabase, fine, 2, -5s);
    settle();
    settle();
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates WHERE server_id = 2"), 0)
        << "the healthy server's record waited behind the dead server's";
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
  }
}

}  // namespace
}  // namespace hd::test::databases
