// The fake agent remembers what earlier calls wrote, and refuses where a real agent does
// and callers rely on it (an existing zone, a missing zone or key, an unknown database).
#include <gtest/gtest.h>

#include "agent/client.hpp"
#include "fake-agent/fake_agent.hpp"

namespace hd::agent {
namespace {

const CancelToken bg = CancelToken::none();

// Each test gets its own agent with no state directory set, so the tests can run in any order and
// reuse names such as example.com.
class FakeAgentState : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::Options o;
    o.token = "state-token";
    auto a = fake::FakeAgent::start(o);
    // A fatal failure in SetUp keeps the test body from running, so tests use agent and client
    // without checking them.
    ASSERT_TRUE(a) << a.error().msg;
    agent = std::move(*a);
    client = NewClient(agent->baseURL(), "state-token", "");
  }
  // Declared before the client, so it is destroyed after it: members go in reverse order and the
  // agent outlives its client.
  std::unique_ptr<fake::FakeAgent> agent;
  ClientPtr client;
};

TEST_F(FakeAgentState, ZonesAndTheirRecords) {
  auto created = client->DNSCreateZone(bg, "example.com", "Native");
  ASSERT_TRUE(created) << created.error().msg;
  // The zone was requested without the trailing dot and comes back in absolute form. Record names
  // in the patches below carry the dot as well.
  EXPECT_EQ(created->Name, "example.com.");
  // Kept as a baseline, so later checks compare steps and not a fixed starting number.
  const auto serial = created->Serial;

  auto again = client->DNSCreateZone(bg, "example.com", "Native");
  ASSERT_FALSE(again);
  // Only the start of the message is pinned: method, path and status. The text after the colon may
  // vary.
  EXPECT_TRUE(again.error().msg.starts_with("agent: request POST /api/v1/dns/zones returned HTTP 409: ")) << again.error().msg;

  ASSERT_TRUE(client->DNSPatchRecords(bg, "example.com",
                                      {{"www.example.com.", "A", 300, "REPLACE", {{"203.0.113.10", false}}},
                                       {"example.com.", "NS", 0, "DELETE", {}}}));
  auto zone = client->DNSGetZone(bg, "example.com");
  ASSERT_TRUE(zone) << zone.error().msg;
  // The patch holds two changes, a REPLACE and a DELETE, yet the serial rises by one: it counts
  // accepted patches, not record sets.
  EXPECT_EQ(zone->Serial, serial + 1);
  std::map<std::string, std::string> sets;
  for (const auto& rr : zone->RRsets) sets[rr.Name + " " + rr.Type] = rr.Records.empty() ? "" : rr.Records[0].Content;
  // The patch named only the A and NS sets, so the zone's SOA has to be still there.
  EXPECT_EQ(sets.count("example.com. SOA"), 1u);
  EXPECT_EQ(sets.count("example.com. NS"), 0u);
  EXPECT_EQ(sets["www.example.com. A"], "203.0.113.10");

  // Two sets of one name and type in one change are refused as a whole, as PowerDNS does.
  auto twin = client->DNSPatchRecords(bg, "example.com",
                                      {{"mail.example.com.", "A", 300, "REPLACE", {{"203.0.113.11", false}}},
                                       {"WWW.example.com.", "A", 300, "REPLACE", {{"203.0.113.12", false}}},
                                       {"www.example.com.", "A", 60, "REPLACE", {{"203.0.113.13", false}}}});
  // The second and third sets differ in letter case and TTL but still count as the same name and
  // type, so names are compared without regard to case.
  ASSERT_FALSE(twin);
  EXPECT_NE(twin.error().msg.find("returned HTTP 422"), std::string::npos) << twin.error().msg;
  // The mail set in that patch was valid on its own, but the serial has not moved, so no part of
  // the change was counted as applied.
  EXPECT_EQ(client->DNSGetZone(bg, "example.com")->Serial, serial + 1);

  ASSERT_TRUE(client->DNSSetDNSSEC(bg, "example.com", true));
  auto sec = client->DNSGetDNSSEC(bg, "example.com");
  ASSERT_TRUE(sec);
  EXPECT_TRUE(sec->Enabled);
  EXPECT_EQ(sec->DSRecords.size(), 1u);

  ASSERT_TRUE(client->DNSDeleteZone(bg, "example.com"));
  auto gone = client->DNSGetZone(bg, "example.com");
  auto twice = client->DNSDeleteZone(bg, "example.com");
  ASSERT_FALSE(gone);
  ASSERT_FALSE(twice);
  // The whole message is compared, including the JSON body. The path shows the zone name as the
  // caller passed it, without the trailing dot.
  EXPECT_EQ(gone.error().msg, R"(agent: request GET /api/v1/dns/zones/example.com returned HTTP 404: {"error":"Not Found"})");
  EXPECT_EQ(twice.error().msg, R"(agent: request DELETE /api/v1/dns/zones/example.com returned HTTP 404: {"error":"Not Found"})");
  auto zones = client->DNSListZones(bg);
  ASSERT_TRUE(zones);
  // With the only zone deleted, listing still succeeds and gives an empty list, unlike a lookup of
  // a single missing zone.
  EXPECT_TRUE(zones->empty());
}

TEST_F(FakeAgentState, MailAndDatabasesAndCertificates) {
  // Asking for a key does not create one: the lookup fails until GenerateDKIMKey has run for the
  // same domain and selector.
  auto noKey = client->GetDKIMKey(bg, "example.com", "default");
  ASSERT_FALSE(noKey);
  auto made = client->GenerateDKIMKey(bg, "example.com", "default");
  ASSERT_TRUE(made);
  auto read = client->GetDKIMKey(bg, "example.com", "default");
  ASSERT_TRUE(read);
  // The record handed out at generation has to match the one read later, since callers publish it
  // in DNS.
  EXPECT_EQ(read->DNSRecord, made->DNSRecord);

  ASSERT_TRUE(client->CreateMailbox(bg, {"info@example.com", "pw", 1024}));
  auto usage = client->GetMailboxUsage(bg, {"info@example.com", "none@example.com"});
  ASSERT_TRUE(usage);
  // The answer has one entry for each address asked about, in the order asked. The unknown address
  // is reported with zero usage and does not fail the call.
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_GT((*usage)[0].UsedMB, 0);
  EXPECT_EQ((*usage)[1].UsedMB, 0);
  auto job = client->MigrateMailbox(bg, "info@example.com", "imap.example.net", 993, "info", "pw", true);
  ASSERT_TRUE(job);
  // The status is found by the job ID alone, so the address checked below must have been
  // remembered from the start call.
  auto status = client->MigrateMailboxStatus(bg, job->JobID);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Email, "info@example.com");

  // No database exists yet, so a user for "nodb" is refused. The same kind of call succeeds below
  // once "shop" has been created.
  EXPECT_FALSE(client->CreateDBUser(bg, "nodb", "u", "p", "%", {"SELECT"}));
  ASSERT_TRUE(client->CreateDatabase(bg, {"shop", "shop_user", "pw"}));
  EXPECT_FALSE(client->CreateDatabase(bg, {"shop", "shop_user", "pw"}));
  ASSERT_TRUE(client->CreateDBUser(bg, "shop", "reader", "p", "%", {"SELECT"}));
  // The new list takes the place of the old one: reader goes from SELECT to SELECT and SHOW VIEW.
  // The host has to match the one used at creation.
  ASSERT_TRUE(client->UpdateDBUserGrants(bg, "shop", "reader", "%", {"SELECT", "SHOW VIEW"}));
  auto users = client->ListDBUsers(bg, "shop");
  ASSERT_TRUE(users);
  std::map<std::string, std::vector<std::string>> grants;
  // User and host together form the key, as in MySQL, where the same name at two hosts means two
  // accounts.
  for (const auto& u : *users) grants[u.Username + "@" + u.Host] = u.Grants;
  EXPECT_EQ(grants["reader@%"], (std::vector<std::string>{"SELECT", "SHOW VIEW"}));
  // This user was never created by a call of its own; it came with CreateDatabase and belongs to
  // localhost, not to "%".
  EXPECT_EQ(grants.count("shop_user@localhost"), 1u);
  auto dbs = client->ListDatabases(bg);
  ASSERT_TRUE(dbs);
  // Exactly one entry, so the refused second create left no duplicate.
  EXPECT_EQ(*dbs, std::vector<std::string>{"shop"});

  ASSERT_TRUE(client->ObtainSSL(bg, {"example.com", "admin@example.com", {"www.example.com"}}));
  auto info = client->GetCertInfo(bg, "example.com");
  ASSERT_TRUE(info);
  // The certificate covers the main domain first and then the extra names. The comparison depends
  // on that order.
  EXPECT_EQ(info->SANNames, (std::vector<std::string>{"example.com", "www.example.com"}));
  EXPECT_GT(info->ExpiresAt, info->ObtainedAt);
  auto pem = client->GetSSLCert(bg, "example.com");
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->CertPEM.starts_with("-----BEGIN CERTIFICATE-----"));
  ASSERT_TRUE(client->RevokeSSL(bg, {"example.com"}));
  // After revocation the lookup fails, so no stale dates or names are reported for the domain.
  EXPECT_FALSE(client->GetCertInfo(bg, "example.com"));
}

TEST_F(FakeAgentState, FilesSitesAndInstallations) {
  // No call creates the directory "a" first; writing a file below it is enough.
  ASSERT_TRUE(client->WriteFile(bg, "web1", "/public_html/a/b.txt", "hello"));
  // Renaming a directory carries its contents along: a/b.txt becomes c/b.txt, and the old path
  // stops resolving.
  ASSERT_TRUE(client->RenameFile(bg, "web1", "/public_html/a", "/public_html/c"));
  auto moved = client->ReadFile(bg, "web1", "/public_html/c/b.txt");
  ASSERT_TRUE(moved) << moved.error().msg;
  EXPECT_EQ(*moved, "hello");
  EXPECT_FALSE(client->ReadFile(bg, "web1", "/public_html/a/b.txt"));
  auto listed = client->ListFiles(bg, "web1", "/public_html");
  ASSERT_TRUE(listed);
  std::vector<std::string> names;
  for (const auto& e : *listed) names.push_back(e.Name + ":" + e.Type);
  // Only direct children are listed, so b.txt inside "c" does not appear. The test never wrote
  // index.html; the agent's home tree comes with it.
  EXPECT_EQ(names, (std::vector<std::string>{"c:directory", "index.html:file"}));

  ASSERT_TRUE(client->CreateSite(bg, {.Username = "web1", .Domain = "example.com", .DocumentRoot = "/d", .PHPVersion = "8.3"}));
  ReconfigureSiteRequest re;
  re.Domain = "example.com";
  re.Aliases = {"www.example.com"};
  ASSERT_TRUE(client->ReconfigureSite(bg, "web1", re));
  auto domains = client->GetWebStatsDomains(bg, "web1");
  ASSERT_TRUE(domains);
  // The alias came only from the reconfigure call, so the answer draws on the remembered site,
  // with the domain ahead of its aliases.
  EXPECT_EQ(*domains, (std::vector<std::string>{"example.com", "www.example.com"}));

  ASSERT_TRUE(client->PSInstall(bg, {.LinuxUsername = "web1", .DocumentRoot = "/d", .PSPath = "shop", .Domain = "example.com",
                                     .UseHTTPS = true, .DBName = "web1_ps", .AdminEmail = "a@example.com", .Version = "8.1.5"}));
  // The scan gets just the user and document root, and has to find the shop's path and version
  // from the earlier install.
  auto shops = client->PSScan(bg, {"web1", "/d"});
  ASSERT_TRUE(shops);
  ASSERT_EQ(shops->size(), 1u);
  EXPECT_EQ((*shops)[0].PSPath, "shop");
  EXPECT_EQ((*shops)[0].PSVersion, "8.1.5");
  ASSERT_TRUE(client->PSDelete(bg, {"web1", "/d", "shop"}));
  EXPECT_TRUE(client->PSScan(bg, {"web1", "/d"})->empty());

  // No Joomla installation was made here, yet the agent answers for this path with two templates,
  // the first being the default.
  auto details = client->JoomlaGetDetails(bg, "web1", "/d", "cms");
  ASSERT_TRUE(details) << details.error().msg;
  ASSERT_EQ(details->Templates.size(), 2u);
  EXPECT_TRUE(details->Templates[0].Home);  // sent as "1"
  // Activates a template by its ID and side. The details are fetched again afterwards, because the
  // earlier copy would still show the old state.
  ASSERT_TRUE(client->JoomlaActivateTemplate(bg, {"web1", "/d", "cms"}, 12, "administrator"));
  details = client->JoomlaGetDetails(bg, "web1", "/d", "cms");
  ASSERT_TRUE(details);
  EXPECT_TRUE(details->Templates[1].Home);  // sent as 1
}

}  // namespace
}  // namespace hd::agent
