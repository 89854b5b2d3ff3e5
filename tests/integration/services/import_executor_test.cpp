// One plan over the fake agent as server 1: the rows, agent requests, counters, warnings,
// progress calls and manual commands it yields; the same plan again, which takes up what the
// first run made (but not a customer given to another reseller since); without an agent; with
// server 1 inactive.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "integration/services/import_executor_fixture.hpp"
#include "models/hosting.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using plesk::CustomerPlan;
using plesk::ImportPlan;
using plesk::SitePlan;

// Feeds one plan, which mixes valid items with ones the executor must refuse, through run and
// compares the outcome with fixed expectations. importEdgePlan builds the same plan on each call,
// which lets two tests run it twice and see what the second run takes up or leaves alone. The
// fixture's SetUp adds the user whose address the plan's reseller also claims. The other tests
// switch server 1 off first, so the outcome depends on which agent, if any, remains.
constexpr const char* kShopUser = "shop_example_com";
constexpr const char* kShopRoot = "/var/www/customers/shop_example_com/public_html";

// Three accounts: a reseller, a customer below it who holds nearly all the items, and a second
// customer naming an unknown parent. Only cust1 gets the package, so one subscription comes out of
// a run.
ImportPlan importEdgePlan(std::uint64_t packageID) {
  ImportPlan p;
  p.Source = "ssh";
  CustomerPlan res;
  res.PleskLogin = "res1";
  res.Email = "taken@example.com";
  res.IsReseller = true;
  res.Sites = {SitePlan{.Domain = "reseller-site.example"}};

  CustomerPlan c1;
  c1.PleskLogin = "cust1";
  c1.ParentLogin = "res1";
  c1.PackageID = packageID;
  // No server 7 exists: with an agent the number is ignored with a warning, without one it ends up
  // in the subscription row.
  c1.ServerID = 7;
  SitePlan shop;
  shop.Domain = "shop.example.com";
  shop.DocRoot = "/var/www/vhosts/shop.example.com/httpdocs";
  shop.WebFilesRef = "ssh://src.example/var/www/vhosts/shop.example.com/httpdocs";
  // wpdb names no user and gets its own name as user, db2 has the flag under which a generated
  // password is sent instead of the plan's, and mysql is refused as a name.
  shop.Databases = {{"wpdb", "", "dbpw-from-plan", false}, {"db2", "u2", "ignored-pw", true}, {"mysql", "", "", false}};
  // Info has a quota of 0, which becomes 512; sales brings a ready hash, which is sent as its
  // password. Both have a spam score, but the domain gets one settings row, from the first. The
  // third address is refused.
  shop.Mailboxes = {{.Address = "Info@shop.example.com", .PasswordPlain = "mailpw-from-plan", .NeedsReset = true,
                     .QuotaMB = 0, .SpamScore = 5},
                    {.Address = "sales@shop.example.com", .DovecotHash = "{SHA512-CRYPT}$6$abc$hash", .QuotaMB = 100,
                     .SpamScore = 8, .SieveScript = "keep;"},
                    {.Address = "x@../../etc"}};
  shop.Forwarders = {{"fw@shop.example.com", "a@b.example,c@d.example"},
                     {"evil@shop.example.com", "a@b.example,bad address"}};
  // A home outside the site costs ftpb a warning but not the login: it is made with the site's
  // document root as home, just as ftpa is for "/". The name root is refused.
  shop.FTPAccounts = {{"ftpa", "", false, "/"}, {"ftpb", "ftppw-from-plan", false, "/etc"}, {"root", "x", false, ""}};
  // The A record has no name and lands on the zone itself; the MX record's name already ends in
  // the domain, so only a final dot is added.
  shop.DNSRecords = {{"A", "", "192.0.2.1", 3600}, {"MX", "mail.shop.example.com", "10 mx.example.com.", 300}};
  // The path to the site's httpdocs is rewritten to its new place, but shop.example.com.au merely
  // begins with the same text and must stay. The second job is refused for its six-field schedule.
  shop.CronJobs = {{"0 * * * *", "php /var/www/vhosts/shop.example.com/httpdocs/cron.php; ls /var/www/vhosts/shop.example.com.au"},
                   {"0 0 * * * *", "six fields"}};
  SitePlan alias{.Domain = "shop.example.net", .IsAlias = true, .AliasOf = "shop.example.com"};
  SitePlan orphan{.Domain = "orphan.example.org", .IsAlias = true, .AliasOf = "missing.example"};
  SitePlan bad{.Domain = "bad_domain!"};
  // Aliases are handled after the customer's other sites: bad_domain! stands last here, yet its
  // progress call and warning come before those of orphan.example.org.
  c1.Sites = {shop, alias, orphan, bad};

  CustomerPlan c2;
  c2.PleskLogin = "cust2";
  c2.Email = "c2@example.org";
  // An unknown parent raises no warning; the customer is simply made without a reseller.
  c2.ParentLogin = "nobody";
  c2.Sites = {SitePlan{.Domain = "two.example.org", .PhpVersion = "8.1"}};
  p.Customers = {res, c1, c2};
  return p;
}

class ImportExecutorRun : public ImportExecutorTest {
 protected:
  void SetUp() override {
    ImportExecutorTest::SetUp();
    // A skip in the base SetUp only leaves that function, so it has to be asked for again before
    // the database is used.
    if (IsSkipped()) return;
    models::User taken;
    taken.Email = "taken@example.com";
    taken.Password = "x";
    ASSERT_TRUE(db().insert(taken));
  }
};

// Runs the plan twice. The first run is checked from the result to the rows to the agent's
// requests; the second must add no rows, so nothing between the two may change what the first one
// left.
TEST_F(ImportExecutorRun, APlanYieldsItsRowsRequestsWarningsAndProgress) {
  auto r = run(importEdgePlan(package));

  // The order counts: the reseller comes first, then cust1 and the shop's items kind by kind, then
  // the invalid site and last the alias without a parent.
  const std::vector<std::string> wantWarnings = {
      "sites of reseller res1 are not imported",
      "customer cust1: server_id 7 ignored",
      "database mysql: invalid database name \"mysql\"",
      "mailbox x@../../etc: invalid email address: x@../../etc",
      "forwarder evil@shop.example.com: invalid email address: bad address",
      "FTP ftpb: home \"/etc\" outside the site",
      "FTP root: invalid FTP login \"root\"",
      "cron job: invalid cron schedule \"0 0 * * * *\"",
      "site bad_domain!: invalid domain \"bad_domain!\"",
      "alias orphan.example.org: parent domain missing.example not found, creating as standalone site",
  };
  EXPECT_EQ(r.Warnings, wantWarnings);
  auto j = json::parse(importJSON(r)).as_object();
  // The three sites are shop, orphan and two; the alias adds to neither sites nor domains. Refused
  // items are not counted, ftpb is, and customers_created leaves out the reseller.
  const json::object wantCounts = {{"customers_created", 2}, {"sites_created", 3},     {"domains_created", 3},
                                   {"databases_created", 2}, {"mailboxes_created", 2}, {"forwarders_created", 1},
                                   {"ftp_accounts_created", 2}, {"dns_zones_created", 1}, {"cron_jobs_created", 1},
                                   {"sieve_scripts_written", 1}, {"spam_settings_created", 1},
                                   {"roundcube_imported", false}, {"password_resets_sent", 0}};
  for (const auto& [k, v] : wantCounts) EXPECT_EQ(j.at(k), v) << k;
  ASSERT_EQ(r.WebFileCommands.size(), 1u);
  EXPECT_EQ(r.WebFileCommands[0],
            "rsync -avz --delete 'src.example/var/www/vhosts/shop.example.com/httpdocs'/ "
            "/var/www/customers/shop_example_com/public_html/ && chown -R shop_example_com:shop_example_com "
            "/var/www/customers/shop_example_com/public_html/");

  // A refused site, such as bad_domain!, gets its running call and no done. Refused databases and
  // mailboxes get no call, databases have no running call here, and the alias that finds its
  // parent is silent.
  const std::vector<ImportProgressCall> wantProgress = {
      {"site", "shop.example.com", "running", "Website wird erstellt..."},
      {"site", "shop.example.com", "done", ""},
      {"database", "wpdb", "done", ""},
      {"database", "db2", "done", ""},
      {"mailbox", "Info@shop.example.com", "running", "E-Mails übertragen…"},
      {"mailbox", "Info@shop.example.com", "done", ""},
      {"mailbox", "sales@shop.example.com", "running", "E-Mails übertragen…"},
      {"mailbox", "sales@shop.example.com", "done", ""},
      {"site", "bad_domain!", "running", "Website wird erstellt..."},
      {"site", "orphan.example.org", "running", "Website wird erstellt..."},
      {"site", "orphan.example.org", "done", ""},
      {"site", "two.example.org", "running", "Website wird erstellt..."},
      {"site", "two.example.org", "done", ""},
  };
  EXPECT_EQ(progress, wantProgress);

  // Accounts: the reseller's taken address falls back, the customer without one gets the
  // placeholder, the unknown parent leaves cust2 without a reseller.
  auto users = rows<models::User>();
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1].Email, "res1.reseller@import.internal");
  EXPECT_EQ(users[1].Role, "reseller");
  EXPECT_EQ(users[2].Email, "cust1@import.internal");
  EXPECT_EQ(users[3].Email, "c2@example.org");
  // Starts at 1 because row 0 is the user SetUp inserted with the plain text x. The prefix marks a
  // bcrypt hash with a cost of 10.
  for (std::size_t i = 1; i < users.size(); ++i) EXPECT_TRUE(users[i].Password.starts_with("$2b$10$"));
  auto resellers = rows<models::Reseller>();
  ASSERT_EQ(resellers.size(), 1u);
  EXPECT_EQ(resellers[0].FirstName, "res1");
  auto customers = rows<models::Customer>();
  ASSERT_EQ(customers.size(), 2u);
  EXPECT_EQ(customers[0].ResellerID, std::optional<std::uint64_t>(resellers[0].ID));
  EXPECT_EQ(customers[0].FirstName, "cust1");
  EXPECT_EQ(customers[0].Email, "cust1@import.internal");
  EXPECT_FALSE(customers[1].ResellerID);

  auto subs = rows<models::Subscription>();
  // cust2 has no package and therefore no subscription, which is why its site has a SubscriptionID
  // of 0 further down.
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].ServerID, std::optional<std::uint64_t>(1));
  EXPECT_EQ(subs[0].LinuxUsername, kShopUser);
  EXPECT_EQ(subs[0].HomeDir, "/var/www/customers/shop_example_com");
  EXPECT_EQ(subs[0].MainDomain, "shop.example.com");
  EXPECT_EQ(subs[0].PackageID, package);

  auto sites = rows<models::Site>();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].Domain, "shop.example.com");
  EXPECT_EQ(sites[0].PHPVersion, "8.2");
  EXPECT_EQ(sites[0].DocumentRoot, kShopRoot);
  EXPECT_EQ(sites[0].SubscriptionID, subs[0].ID);
  EXPECT_EQ(sites[1].Domain, "orphan.example.org");
  EXPECT_EQ(sites[1].LinuxUsername, "orphan_example_org");
  EXPECT_EQ(sites[2].SubscriptionID, 0u);
  EXPECT_EQ(sites[2].PHPVersion, "8.1");
  for (const auto& s : sites) EXPECT_EQ(s.ServerID, 1u);

  auto domains = rows<models::Domain>();
  ASSERT_EQ(domains.size(), 3u);
  auto aliases = rows<models::DomainAlias>();
  ASSERT_EQ(aliases.size(), 1u);
  EXPECT_EQ(aliases[0].Name, "shop.example.net");
  EXPECT_EQ(aliases[0].DomainID, domains[0].ID);

  auto dbs = rows<models::Database>();
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].DBUser, "wpdb");
  EXPECT_EQ(dbs[1].DBUser, "u2");
  for (const auto& d : dbs) EXPECT_EQ(d.DBPasswordEnc, "");
  auto boxes = rows<models::Mailbox>();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].QuotaMB, 512) << "a quota of 0 is sent and stored as the default";
  EXPECT_EQ(boxes[0].Domain, "shop.example.com");
  EXPECT_EQ(boxes[1].QuotaMB, 100);
  for (const auto& b : boxes) EXPECT_EQ(b.PasswordEnc, "");
  auto spam = rows<models::DomainSpamSettings>();
  ASSERT_EQ(spam.size(), 1u) << "the first mailbox with a score decides";
  EXPECT_DOUBLE_EQ(spam[0].AddHeaderThreshold, 6.0);
  EXPECT_EQ(spam[0].DomainID, domains[0].ID);
  auto ftp = rows<models::FTPAccount>();
  ASSERT_EQ(ftp.size(), 2u);
  for (const auto& f : ftp) EXPECT_EQ(f.HomeDir, kShopRoot);
  auto zones = rows<models::DNSZone>();
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].ZoneName, "shop.example.com.");
  EXPECT_FALSE(zones[0].ServerID);
  auto crons = rows<models::CronJob>();
  ASSERT_EQ(crons.size(), 1u);
  const std::string rewritten =
      "php /var/www/customers/shop_example_com/public_html/cron.php; ls /var/www/vhosts/shop.example.com.au";
  EXPECT_EQ(crons[0].Command, rewritten);
  EXPECT_EQ(crons[0].Label, rewritten);
  EXPECT_EQ(crons[0].SiteID, sites[0].ID);

  // Agent bodies.
  auto siteCalls = calls("POST", "/api/v1/sites");
  ASSERT_EQ(siteCalls.size(), 3u);
  EXPECT_EQ(siteCalls[0].json(), json::parse(R"({"username":"shop_example_com","domain":"shop.example.com",
      "document_root":"/var/www/customers/shop_example_com/public_html","php_version":"8.2","ssh_enabled":false,
      "redirect_http_to_https":false})"));
  auto dbCalls = calls("POST", "/api/v1/databases");
  ASSERT_EQ(dbCalls.size(), 2u);
  EXPECT_EQ(dbCalls[0].json(), json::parse(R"({"db_name":"wpdb","db_user":"wpdb","db_password":"dbpw-from-plan"})"));
  // The plan gave db2 the password ignored-pw; 32 lower-case hex digits show that a generated one
  // went out instead.
  auto generated = std::string(dbCalls[1].json().at("db_password").as_string());
  EXPECT_TRUE(std::regex_match(generated, std::regex("[0-9a-f]{32}"))) << generated;
  auto boxCalls = calls("POST", "/api/v1/email/mailboxes");
  ASSERT_EQ(boxCalls.size(), 2u);
  EXPECT_EQ(boxCalls[0].json(),
            json::parse(R"({"email":"Info@shop.example.com","password":"mailpw-from-plan","quota_mb":512})"));
  EXPECT_EQ(boxCalls[1].json().at("password"), "{SHA512-CRYPT}$6$abc$hash");
  EXPECT_EQ(calls("PUT", "/api/v1/email/sieve").at(0).json(),
            json::parse(R"({"email":"sales@shop.example.com","script":"keep;"})"));
  auto fwd = calls("POST", "/api/v1/email/forwarders");
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].json().at("destination"), "a@b.example,c@d.example");
  auto ftpCalls = calls("POST", "/api/v1/ftp/accounts");
  ASSERT_EQ(ftpCalls.size(), 2u);
  EXPECT_EQ(ftpCalls[1].json(),
            json::parse(R"({"username":"ftpb","password":"ftppw-from-plan","home_dir":")" + std::string(kShopRoot) + "\"}"));
  EXPECT_EQ(calls("POST", "/api/v1/dns/zones").at(0).json(), json::parse(R"({"name":"shop.example.com.","kind":"Native"})"));
  // Both record sets go out in one request, with names made absolute by a final dot; the MX
  // priority stays in the content.
  auto patch = calls("PATCH", "/api/v1/dns/zones/shop.example.com./records");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].json(), json::parse(R"({"rrsets":[
      {"name":"shop.example.com.","type":"A","ttl":3600,"records":[{"content":"192.0.2.1","disabled":false}]},
      {"name":"mail.shop.example.com.","type":"MX","ttl":300,"records":[{"content":"10 mx.example.com.","disabled":false}]}]})"));
  auto cron = calls("POST", "/api/v1/cron/install");
  ASSERT_EQ(cron.size(), 1u);
  // job_id is the id of the cron row, so the row has to be written before the agent is asked to
  // install the job.
  EXPECT_EQ(cron[0].json(), (json::object{{"job_id", crons[0].ID}, {"username", kShopUser},
                                          {"schedule", "0 * * * *"}, {"command", rewritten}}));
  // Nothing is copied without a source host, and no request went out for refused items.
  EXPECT_TRUE(calls("POST", "/api/v1/system/rsync").empty());
  EXPECT_TRUE(calls("POST", "/api/v1/databases/import-ssh").empty());
  // 3 sites, 2 databases, 2 mailboxes, 1 sieve script, 1 forwarder, 2 FTP logins, the zone, its
  // records and 1 cron job make 14, so a request of a kind not checked above would break the sum.
  EXPECT_EQ(agent().requests().size(), 14u);

  // The same plan again takes up what the first run made: no second account, subscription,
  // site or item. The plan's refusals come again (the FTP login made despite its home says
  // nothing more), and the shop's site, whose steps had warnings, is walked again: its zone's
  // records are the one request.
  agent().clearRequests();
  progress.clear();
  auto again = run(importEdgePlan(package));
  auto againWarnings = wantWarnings;
  std::erase(againWarnings, "FTP ftpb: home \"/etc\" outside the site");
  EXPECT_EQ(again.Warnings, againWarnings);
  auto againCounts = json::parse(importJSON(again)).as_object();
  // Just the number counters must be zero; the Boolean roundcube_imported is passed over.
  for (const auto& [k, v] : wantCounts)
    if (v.is_int64()) {
      EXPECT_EQ(againCounts.at(k), 0) << k;
    }
  auto sent = agent().requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(rows<models::User>().size(), 4u);
  EXPECT_EQ(rows<models::Reseller>().size(), 1u);
  EXPECT_EQ(rows<models::Customer>().size(), 2u);
  EXPECT_EQ(rows<models::Subscription>().size(), 1u);
  EXPECT_EQ(rows<models::Site>().size(), 3u);
  EXPECT_EQ(rows<models::Domain>().size(), 3u);
  EXPECT_EQ(rows<models::DomainAlias>().size(), 1u);
  EXPECT_EQ(rows<models::Database>().size(), 2u);
  EXPECT_EQ(rows<models::Mailbox>().size(), 2u);
  EXPECT_EQ(rows<models::FTPAccount>().size(), 2u);
  EXPECT_EQ(rows<models::DNSZone>().size(), 1u);
  EXPECT_EQ(rows<models::CronJob>().size(), 1u);
}

// A customer the first run made and the administrator then gave to another reseller is that
// reseller's: the same plan again leaves it as it stands (nothing sent, nothing written for
// it); the customer left where the run put it is taken up as before.
TEST_F(ImportExecutorRun, TheSamePlanAgainLeavesACustomerThatChangedHands) {
  run(importEdgePlan(package));
  models::User otherUser;
  otherUser.Email = "other-reseller@example.org";
  otherUser.Password = "x";
  otherUser.Role = "reseller";
  ASSERT_TRUE(db().insert(otherUser));
  models::Reseller other;
  other.UserID = otherUser.ID;
  other.Email = otherUser.Email;
  ASSERT_TRUE(db().insert(other));
  // cust1 has no address in the plan, so it is found by the placeholder the first run gave it.
  auto cust1 = db().first<models::Customer>(db::where("email = $1", "cust1@import.internal"));
  ASSERT_TRUE(cust1);
  // From here the row's reseller is no longer the res1 the plan names, and that difference is what
  // the second run has to notice.
  ASSERT_TRUE(db().updateFields<models::Customer>(cust1->ID, {{"reseller_id", other.ID}}));
  const auto subscriptions = rows<models::Subscription>().size();
  agent().clearRequests();

  auto again = run(importEdgePlan(package));
  struct Case {
    const char* login;
    bool moved;
  };
  // cust2 is the control: still where the run put it, it must not get the message, while cust1
  // gets it exactly once.
  for (const auto& tc : {Case{"cust2", false}, Case{"cust1", true}}) {
    const std::string refused = fmt::format(
        "customer {}: made by an earlier run of the plan, it has changed hands since: left as it stands", tc.login);
    EXPECT_EQ(std::ranges::count(again.Warnings, refused), tc.moved ? 1 : 0) << tc.login;
  }
  // The moved customer is also not made a second time as a new one.
  EXPECT_EQ(again.CustomersCreated, 0);
  // The shop's zone records, sent again for the customer left in place, are cust1's: none.
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_EQ(rows<models::Customer>().size(), 2u);
  EXPECT_EQ(rows<models::Subscription>().size(), subscriptions);
  EXPECT_EQ(db().find<models::Customer>(cust1->ID)->ResellerID, std::optional<std::uint64_t>(other.ID));
}

// With the only server inactive there is no agent to send to. The zone and the sieve script are
// then left out and their counters stay 0, while sites, databases and cron jobs are still recorded
// and counted.
TEST_F(ImportExecutorRun, WithoutAnAgentRowsAreWrittenAndNoZone) {
  ASSERT_TRUE(db().updateFields<models::Server>(server.ID, {{"active", false}}));
  auto r = run(importEdgePlan(package));
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_EQ(r.SitesCreated, 3);
  EXPECT_EQ(r.DatabasesCreated, 2);
  EXPECT_EQ(r.CronJobsCreated, 1);
  EXPECT_EQ(r.DNSZonesCreated, 0);
  EXPECT_EQ(r.SieveScriptsWritten, 0);
  EXPECT_FALSE(importHas(r.Warnings, "server_id")) << "without an agent the plan's server is recorded";
  EXPECT_FALSE(importHas(r.Warnings, "agent"));
  // The subscription takes the plan's 7 although no such server exists, whereas the sites below
  // get 1.
  EXPECT_EQ(rows<models::Subscription>().at(0).ServerID, std::optional<std::uint64_t>(7));
  for (const auto& s : rows<models::Site>()) EXPECT_EQ(s.ServerID, 1u);
  EXPECT_TRUE(rows<models::DNSZone>().empty());
}

// With server 1 off, the requests go to the second agent and the rows carry id 2. The plan's 7 is
// still ignored with a warning, since there is an agent to work with.
TEST_F(ImportExecutorRun, AnInactiveFirstServerLeavesTheWorkToTheNextWhoseIdIsRecorded) {
  ASSERT_TRUE(db().updateFields<models::Server>(server.ID, {{"active", false}}));
  auto second = addServer(1, "second");
  ASSERT_EQ(second.ID, 2u);
  auto r = run(importEdgePlan(package));
  EXPECT_TRUE(agent(0).requests().empty());
  EXPECT_EQ(calls("POST", "/api/v1/sites", 1).size(), 3u);
  EXPECT_EQ(r.Warnings.at(1), "customer cust1: server_id 7 ignored");  // after the reseller's sites
  EXPECT_EQ(rows<models::Subscription>().at(0).ServerID, std::optional<std::uint64_t>(2));
  for (const auto& s : rows<models::Site>()) EXPECT_EQ(s.ServerID, 2u);
}

}  // namespace
}  // namespace hd::test::workers
