// The executor when one agent call or one table's insert fails, when names are hostile or
// taken, with reset mails, and where the passwords it chooses may go.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include "core/log.hpp"

#include "integration/auth/smtp_capture.hpp"
#include "integration/services/import_executor_fixture.hpp"
#include "agent/client.hpp"
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "services/claim.hpp"
#include "services/name_lock.hpp"
#include "support/eventually.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using plesk::CustomerPlan;
using plesk::ImportPlan;
using plesk::SitePlan;

// One customer with one of everything on the site f.example (user f_example).
ImportPlan importFullPlan(std::uint64_t packageID) {
  SitePlan site;
  site.Domain = "f.example";
  // The database, mailbox and FTP account carry empty passwords, so the executor has to choose one
  // for each. ResetMailsAndPasswordsThatGoOnlyToTheAgent relies on this when it expects three
  // chosen passwords from this plan; filling one in here would break that count.
  site.Databases = {{"fdb", "fuser", "", true}};
  site.Mailboxes = {{.Address = "m@f.example", .QuotaMB = 50, .SpamScore = 4, .SieveScript = "keep;"}};
  site.Forwarders = {{"fw@f.example", "to@elsewhere.example"}};
  site.FTPAccounts = {{"fftp", "", true, ""}};
  site.DNSRecords = {{"A", "", "192.0.2.9", 60}};
  site.CronJobs = {{"* * * * *", "true"}};
  site.RoundcubeDump = "INSERT INTO users VALUES (1);";
  // The alias names f.example as its parent and ends up as a domain_aliases row, not as a second
  // site. That is why the tests expect one Site row although the customer lists two entries.
  SitePlan alias{.Domain = "www.f.example", .IsAlias = true, .AliasOf = "f.example"};
  ImportPlan p;
  CustomerPlan res;
  // The reseller entry has no sites of its own, since a reseller's sites are not imported and
  // would add a warning to each run of this plan. The customer below is tied to it by login,
  // through ParentLogin.
  res.PleskLogin = "resf";
  res.IsReseller = true;
  CustomerPlan c;
  c.PleskLogin = "fcust";
  c.ParentLogin = "resf";
  // The package is what gives the customer a subscription: customers without one in this suite get
  // no Subscription row. Tests that check the subscription or its Linux user therefore need a real
  // package here.
  c.PackageID = packageID;
  c.Sites = {site, alias};
  p.Customers = {res, c};
  return p;
}

class ImportExecutorFailure : public ImportExecutorTest {};

// Each case makes one agent call answer HTTP 500 and lets the others succeed, then checks that the
// run carried on: at most one warning, the failed object's row gone or kept depending on its kind,
// and the other rows present.
TEST_F(ImportExecutorFailure, EachAgentCallFailingInTurn) {
  struct Case {
    std::string method, path;
    // Matched as a prefix, because the text after it comes from the agent's error. The check
    // further down also wants the agent's own word "boom" in the warning, so the cause has to
    // reach whoever reads the result.
    std::string warning;  // "" for none (logged only)
    // A message that must be logged exactly once. It is independent of the warning: the first
    // maildir copy gives both, the sieve write and the courier conversion are logged without a
    // warning.
    std::string logged{};  // "" for none
    int nth = 1;            // which call of the path fails (rsync: mail, mail again, web, private, cgi-bin)
    bool withDump = false;  // the database comes with its dump instead of the copy over SSH
  } cases[] = {
      {"POST", "/api/v1/sites", "agent create site f.example: agent: request POST /api/v1/sites returned HTTP 500"},
      {"POST", "/api/v1/databases", "database fdb: agent create database: "},
      {"POST", "/api/v1/databases/import-ssh", "import db fdb via SSH: "},
      {"POST", "/api/v1/databases/fdb/import", "import SQL dump for fdb: ", "", 1, true},
      {"POST", "/api/v1/email/mailboxes", "mailbox m@f.example: agent create mailbox: "},
      {"POST", "/api/v1/system/rsync", "maildir sync m@f.example: rsync maildir: ", "maildir sync failed (non-fatal)"},
      {"POST", "/api/v1/system/rsync", "sync maildir m@f.example: rsync maildir: ", "", 2},
      {"POST", "/api/v1/system/rsync", "rsync web files for f.example: ", "", 3},
      {"POST", "/api/v1/system/rsync", "", "", 4},
      {"POST", "/api/v1/system/rsync", "", "", 5},
      {"POST", "/api/v1/system/courier-to-dovecot", "", "courier→dovecot conversion failed (non-fatal)"},
      {"PUT", "/api/v1/email/sieve", "", "failed to write sieve script during migration"},
      {"POST", "/api/v1/email/forwarders", "forwarder fw@f.example: agent create forwarder: "},
      {"POST", "/api/v1/ftp/accounts", "FTP fftp: agent create FTP: "},
      {"POST", "/api/v1/dns/zones", "DNS for f.example: create DNS zone: "},
      {"PATCH", "/api/v1/dns/zones/f.example./records", "patch DNS records for f.example: "},
      {"POST", "/api/v1/cron/install", "install cron job 1: "},
      {"POST", "/api/v1/email/roundcube-import", "import Roundcube data for f.example: "},
  };
  for (const auto& c : cases) {
    // The cases share one test body, so the database, the captured logs and the agent's script are
    // reset by hand for each. Rows or log lines left by the previous case would break the counts
    // of one below.
    SetUp();
    clearLogs();
    resetAgent();
    // Scripted replies for a path are used up in order, so successes queued first push the failure
    // back. With nth = 3 the loop queues two good replies, both mail copies pass, and the third
    // rsync call, the web files, gets the 500. With nth = 1 nothing is queued ahead.
    for (int i = 1; i < c.nth; ++i) agent().script(c.method, c.path, agentData(nullptr));
    agent().script(c.method, c.path, fake::Reply::error(500, "boom"));
    auto plan = importFullPlan(package);
    // Customers[0] is the reseller, so index 1 is the customer and Sites[0] is f.example. The
    // dump's name must match the database fdb, whose import path the case scripts.
    if (c.withDump) plan.Customers[1].Sites[0].SQLDumps = {{"fdb", "CREATE TABLE t (x int);"}};
    auto r = run(plan, importFromSource);
    const std::string tag = c.method + " " + c.path + " #" + std::to_string(c.nth);
    // An empty prefix demands that no warning appears at all. For the fourth and fifth rsync calls
    // the logged text is empty too, so those cases only check that the run goes on quietly and
    // keeps its rows.
    if (c.warning.empty()) {
      EXPECT_EQ(r.Warnings, std::vector<std::string>{}) << tag;
    } else {
      // An ASSERT, since the next lines index Warnings[0]. If it fails it leaves the whole test,
      // so later cases do not run.
      ASSERT_EQ(r.Warnings.size(), 1u) << tag << ": " << importJSON(r);
      EXPECT_TRUE(r.Warnings[0].starts_with(c.warning)) << r.Warnings[0];
      EXPECT_NE(r.Warnings[0].find("boom"), std::string::npos) << r.Warnings[0];
    }
    if (!c.logged.empty()) {
      EXPECT_EQ(logs(c.logged).size(), 1u) << tag;
    }
    // An agent failure on a database, mailbox, forwarder or FTP account leaves no row; the
    // others keep theirs.
    EXPECT_EQ(rows<models::Site>().size(), 1u) << tag;
    // The path is compared in full, so only the create call costs the row. A failure at
    // /api/v1/databases/import-ssh or /api/v1/databases/fdb/import happens after the database
    // exists and must leave the row in place. The mailbox follows the same rule: a failed maildir
    // rsync does not remove it.
    EXPECT_EQ(rows<models::Database>().size(), c.path == "/api/v1/databases" ? 0u : 1u) << tag;
    EXPECT_EQ(rows<models::Mailbox>().size(), c.path == "/api/v1/email/mailboxes" ? 0u : 1u) << tag;
    EXPECT_EQ(rows<models::Forwarder>().size(), c.path == "/api/v1/email/forwarders" ? 0u : 1u) << tag;
    EXPECT_EQ(rows<models::FTPAccount>().size(), c.path == "/api/v1/ftp/accounts" ? 0u : 1u) << tag;
    // A zone that could not be created leaves no row, while a failed PATCH of its records keeps
    // the zone's row, because the zone itself was made.
    EXPECT_EQ(rows<models::DNSZone>().size(), c.path == "/api/v1/dns/zones" ? 0u : 1u) << tag;
    // Cron jobs differ from the objects above: the row stays and is counted even when
    // /api/v1/cron/install fails, and the failure shows only as a warning.
    EXPECT_EQ(rows<models::CronJob>().size(), 1u) << tag;
    EXPECT_EQ(r.CronJobsCreated, 1) << tag;
    // A sieve script needs its mailbox. When the mailbox create fails, no script is written for
    // it, so the count is 0 in that case as well as when the sieve call itself fails.
    EXPECT_EQ(r.SieveScriptsWritten, c.path == "/api/v1/email/sieve" || c.path == "/api/v1/email/mailboxes" ? 0 : 1);
    EXPECT_EQ(r.RoundcubeImported, c.path != "/api/v1/email/roundcube-import") << tag;
    // Records are patched into a zone that exists. Once its creation failed, the PATCH must not be
    // sent.
    if (c.path == "/api/v1/dns/zones") {
      EXPECT_TRUE(calls("PATCH", "/api/v1/dns/zones/f.example./records").empty());
    }
    // Not even a failed site create makes the run remove the agent's site: the site's row is kept
    // and there is nothing to undo. The removal belongs to a row that cannot be kept, as
    // TheAgentSiteIsRemovedEvenAfterTheRunsTokenFired shows.
    EXPECT_TRUE(calls("DELETE", "/api/v1/sites/f_example").empty()) << tag;
  }
}

// The counterpart of EachAgentCallFailingInTurn: here the agent works and the database refuses
// inserts into one table per case. The checks are about what must not be left half done, a login
// without its account or an agent object without its row.
TEST_F(ImportExecutorFailure, EachTablesInsertFailingInTurn) {
  struct Case {
    std::string table;
    std::string warning;  // prefix of the one warning; "" for none
  } cases[] = {
      {"users", "customer fcust: create user: "},
      {"resellers", "reseller resf: create reseller: "},
      {"customers", "customer fcust: create customer: "},
      {"subscriptions", "create subscription for fcust: "},
      {"sites", "site f.example: create site record: "},
      {"domains", "create domain record for f.example: "},
      {"databases", "database fdb: create database record: "},
      {"mailboxes", "mailbox m@f.example: create mailbox record: "},
      {"domain_spam_settings", ""},
      {"forwarders", "forwarder fw@f.example: create forwarder record: "},
      {"ftp_accounts", "FTP fftp: create FTP record: "},
      {"dns_zones", "create DNS zone record for f.example: "},
      {"cron_jobs", "cron job: create cron record: "},
      {"domain_aliases", "create alias www.f.example → f.example: "},
  };
  for (const auto& c : cases) {
    SetUp();
    resetAgent();
    clearLogs();
    plesk::ExecuteResult r;
    {
      // The inner braces end the guard as soon as the run is over. If the refusal lasted into the
      // next case, inserts that case needs would fail and its first warning would name the wrong
      // table.
      auto guard = refuseInserts(c.table);
      r = run(importFullPlan(package));
    }
    // Both the reseller and the customer need a row in users, so this table gives two warnings
    // where the plan's other refusals are judged by the first one alone.
    if (c.table == "users") {
      // The reseller's user fails first, then the customer's; no login is left behind.
      ASSERT_EQ(r.Warnings.size(), 2u) << importJSON(r);
      EXPECT_TRUE(r.Warnings[0].starts_with("reseller resf: create reseller user: ")) << r.Warnings[0];
      EXPECT_TRUE(r.Warnings[1].starts_with(c.warning)) << r.Warnings[1];
    } else if (c.warning.empty()) {
      // Spam settings are an extra to a mailbox that already exists. Losing them is logged and
      // leaves the count at 0, but does not reach the warnings.
      EXPECT_EQ(r.Warnings, std::vector<std::string>{}) << c.table;
      EXPECT_EQ(logs("failed to create domain spam settings from migration").size(), 1u);
      EXPECT_EQ(r.SpamSettingsCreated, 0);
    } else {
      // Only the first warning is checked, because one refused row can cause more. With sites
      // refused, for example, the alias loses its parent, is tried as a site of its own and is
      // refused too.
      ASSERT_FALSE(r.Warnings.empty()) << c.table;
      EXPECT_TRUE(r.Warnings[0].starts_with(c.warning)) << c.table << ": " << r.Warnings[0];
      EXPECT_NE(r.Warnings[0].find("insert refused by test"), std::string::npos) << r.Warnings[0];
    }
    // A login and its account row are written together or not at all.
    auto users = rows<models::User>();
    // When the resellers or customers insert is refused, the users row of the same account must be
    // gone as well. A login written in a separate transaction would survive and make this sum one
    // short.
    auto accounts = rows<models::Reseller>().size() + rows<models::Customer>().size();
    EXPECT_EQ(users.size(), accounts) << c.table;
    // The site's row is written before the agent hears of it: a refused row never reaches
    // the agent, so there is nothing to take back there.
    EXPECT_TRUE(calls("DELETE", "/api/v1/sites/f_example").empty()) << c.table;
    // With no site row there is no site to hang anything on: the agent is not asked for the site
    // or for its database, and no rollback is logged because the agent never made something to
    // roll back.
    if (c.table == "sites") {
      // Nor does the alias whose parent is now missing and which becomes a site.
      EXPECT_TRUE(calls("POST", "/api/v1/sites").empty());
      EXPECT_TRUE(logs("rolled back agent site after DB error").empty());
      EXPECT_TRUE(calls("POST", "/api/v1/databases").empty()) << "nothing of the site follows";
    }
    if (c.table == "subscriptions") {
      // A failed subscription does not stop the site. It is created without one, which the row
      // shows as SubscriptionID 0.
      EXPECT_EQ(rows<models::Site>().at(0).SubscriptionID, 0u);
    }
  }
}

TEST_F(ImportExecutorFailure, AFiredTokenFailsEveryAgentCallWhileTheRowsAreWritten) {
  // The token is cancelled before the run starts, so the agent client gives up before sending and
  // the agent sees no request at all. The rows that are written therefore do not depend on an
  // agent answer.
  runToken = CancelToken();
  runToken.cancel();
  auto r = run(importFullPlan(package), importFromSource);
  EXPECT_TRUE(agent().requests().empty());
  // The order is the order in which the run reports: the site and its objects first, then the web
  // files, then Roundcube. There is no entry for the database copy, the maildir or the DNS
  // records, because each of those follows a create that has already failed.
  const std::vector<std::string> wantPrefixes = {
      "agent create site f.example: ",
      "database fdb: agent create database: ",
      "mailbox m@f.example: agent create mailbox: ",
      "forwarder fw@f.example: agent create forwarder: ",
      "FTP fftp: agent create FTP: ",
      "DNS for f.example: create DNS zone: ",
      "install cron job 1: ",
      "rsync web files for f.example: ",
      "import Roundcube data for f.example: ",
  };
  ASSERT_EQ(r.Warnings.size(), wantPrefixes.size()) << importJSON(r);
  for (std::size_t i = 0; i < wantPrefixes.size(); ++i) {
    EXPECT_TRUE(r.Warnings[i].starts_with(wantPrefixes[i])) << r.Warnings[i];
    EXPECT_NE(r.Warnings[i].find("context canceled"), std::string::npos) << r.Warnings[i];
  }
  // The suffix tells the reader that the site is in the panel although the agent does not have it,
  // which matches the one Site row expected below.
  EXPECT_TRUE(r.Warnings[0].ends_with(" (site DB record still created)")) << r.Warnings[0];
  // Row writes do not watch the token: the accounts, the site, its domain, alias and cron job
  // are there; what needs the agent first is not.
  EXPECT_EQ(rows<models::Reseller>().size(), 1u);
  EXPECT_EQ(rows<models::Customer>().size(), 1u);
  EXPECT_EQ(rows<models::Subscription>().size(), 1u);
  EXPECT_EQ(rows<models::Site>().size(), 1u);
  EXPECT_EQ(rows<models::Domain>().size(), 1u);
  EXPECT_EQ(rows<models::DomainAlias>().size(), 1u);
  EXPECT_EQ(rows<models::CronJob>().size(), 1u);
  // These five kinds drop their row when the agent's create fails, so one sum of 0 covers them. A
  // non-zero sum does not say which kind was left behind.
  EXPECT_EQ(rows<models::Database>().size() + rows<models::Mailbox>().size() + rows<models::Forwarder>().size() +
                rows<models::FTPAccount>().size() + rows<models::DNSZone>().size(),
            0u);
}

TEST_F(ImportExecutorFailure, TheAgentSiteIsRemovedEvenAfterTheRunsTokenFired) {
  // The site's row is kept by a second short transaction after the agent made the site; it
  // fails at its commit, waiting in its deferred trigger until the test has fired the run's
  // token: the undo must still reach the agent.
  ASSERT_TRUE(db().exec("CREATE TABLE IF NOT EXISTS import_test_go (x int)"));
  // The loop polls up to 2000 times with a sleep of 10 ms, about 20 seconds, and then raises in
  // either case. The commit therefore fails even if the flag is never set, and the test cannot
  // hang here for good.
  ASSERT_TRUE(db().exec(
      "CREATE OR REPLACE FUNCTION import_test_wait_refuse() RETURNS trigger AS $$ BEGIN "
      "FOR i IN 1..2000 LOOP EXIT WHEN EXISTS (SELECT 1 FROM import_test_go); PERFORM pg_sleep(0.01); END LOOP; "
      "RAISE EXCEPTION 'insert refused by test'; END $$ LANGUAGE plpgsql"));
  // Keeping the site's row deletes its pending_creates record in the same transaction. A deferred
  // constraint trigger on that delete runs at commit, so the failure comes at the last possible
  // moment, after the agent has made the site.
  ASSERT_TRUE(db().exec("CREATE CONSTRAINT TRIGGER import_test_wait_refuse AFTER DELETE ON pending_creates "
                        "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION import_test_wait_refuse()"));
  runToken = CancelToken();
  // The run blocks in its commit on the main thread, so a second thread has to notice the wait,
  // cancel the token and let the trigger go on.
  std::thread firer([&] {
    EXPECT_TRUE(eventually([&] {
      // PostgreSQL reports a session inside pg_sleep with the wait event PgSleep. Seeing one in
      // this database means the commit has reached the trigger; the datname filter leaves out
      // sessions of other databases on the server.
      auto waiting = db().query(
          "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event = 'PgSleep'");
      return waiting && !waiting->empty() && (*waiting)[0][0].as<int>() > 0;
    })) << "the site's commit never waited in its trigger";
    // The token is cancelled before the flag row is inserted. The other way round, the commit
    // could fail and the undo could start while the token was still live, and the test would prove
    // nothing.
    runToken.cancel();
    (void)db().exec("INSERT INTO import_test_go VALUES (1)");
  });
  auto r = run(importOneCustomer({SitePlan{.Domain = "f.example"}}));
  // The thread may still be inserting into import_test_go when the run returns, so it is joined
  // before the trigger and the table are dropped. A trigger left behind would stall later commits
  // that delete from pending_creates.
  firer.join();
  (void)db().exec("DROP TRIGGER IF EXISTS import_test_wait_refuse ON pending_creates");
  (void)db().exec("DROP TABLE IF EXISTS import_test_go");

  ASSERT_EQ(r.Warnings.size(), 1u) << importJSON(r);
  EXPECT_TRUE(r.Warnings[0].starts_with("site f.example: create site record: ")) << r.Warnings[0];
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), 1u);
  // The removal addresses the site by its Linux user f_example, not by its domain. One POST and
  // one DELETE together show that the site was made once and taken back once.
  EXPECT_EQ(calls("DELETE", "/api/v1/sites/f_example").size(), 1u);
  EXPECT_EQ(logs("rolled back agent site after DB error").size(), 1u);
}

// A site gets a domain row and a zone: one above another owner's name is skipped with a
// warning before the agent, as the zone route refuses it; a free one gets its zone.
TEST_F(ImportExecutorFailure, ASiteAboveAnotherOwnersNameIsSkipped) {
  // Customer 500 is not one of the run's. It holds blog.pc.example, a name below pc.example, so a
  // zone for pc.example would cover that customer's name.
  models::Subdomain sub;
  sub.CustomerID = 500;
  sub.Name = "blog";
  sub.FullName = "blog.pc.example";
  ASSERT_TRUE(db().insert(sub));
  const std::vector<plesk::DNSRecordPlan> records = {{.Type = "A", .Host = "", .Value = "192.0.2.1", .TTL = 300}};
  SitePlan above{.Domain = "pc.example"};
  above.DNSRecords = records;
  SitePlan free{.Domain = "pf.example"};
  free.DNSRecords = records;
  auto r = run(importOneCustomer({above, free}));
  EXPECT_EQ(r.Warnings,
            std::vector<std::string>{"site pc.example: domain \"pc.example\" is held by another owner"});
  EXPECT_EQ(r.SitesCreated, 1);
  // Both sites carry a DNS record, so each would get a zone if it were accepted. One zone and one
  // site call, both for pf.example, show that pc.example was dropped before the agent heard of it.
  auto zones = calls("POST", "/api/v1/dns/zones");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_EQ(zones[0].json().at("name"), "pf.example.");
  auto sites = calls("POST", "/api/v1/sites");
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].json().at("domain"), "pf.example");
  EXPECT_FALSE(db().first<models::Domain>(db::where("name = 'pc.example'")).has_value());
}

TEST_F(ImportExecutorFailure, HostileAndTakenNamesAreRefusedBeforeTheAgent) {
  // Rows another customer holds.
  models::Database db0;
  // The rows of customer 500 each take one name that the plan below asks for again. Their own
  // counts of 1 at the end show that the import neither changed the number of rows nor added to
  // them.
  db0.CustomerID = 500;
  db0.Name = "shared";
  db0.DBUser = "shareduser";
  ASSERT_TRUE(db().insert(db0));
  models::Mailbox mb0;
  mb0.CustomerID = 500;
  mb0.Email = "boss@h.example";
  mb0.Domain = "h.example";
  ASSERT_TRUE(db().insert(mb0));
  models::Forwarder fw0;
  fw0.CustomerID = 500;
  fw0.Source = "fw@h.example";
  fw0.Destination = "x@y.example";
  ASSERT_TRUE(db().insert(fw0));
  models::FTPAccount ftp0;
  ftp0.CustomerID = 500;
  ftp0.Username = "takenftp";
  ASSERT_TRUE(db().insert(ftp0));
  models::Subscription sub0;
  sub0.CustomerID = 500;
  sub0.LinuxUsername = "heldsub";
  ASSERT_TRUE(db().insert(sub0));
  models::Domain dom0;
  dom0.CustomerID = 500;
  dom0.Name = "victim.example";
  ASSERT_TRUE(db().insert(dom0));

  SitePlan site{.Domain = "h.example"};
  // Name and user are checked separately: "mine" is free but its user shareduser is taken, and
  // ok_db is a good name with a refused user ROOT.
  site.Databases = {{"shared", "", "pw", false},           {"mine", "shareduser", "pw", false},
                    {"information_schema", "", "", true}, {"x;drop", "", "", true},
                    {".hidden", "", "", true},            {"ok_db", "ROOT", "", true},
                    {std::string(65, 'a'), "", "", true}};
  site.Mailboxes = {{.Address = "BOSS@h.example", .PasswordPlain = "pw"},
                    {.Address = "x@../../etc", .PasswordPlain = "pw"},
                    {.Address = ".x@h.example", .PasswordPlain = "pw"},
                    {.Address = "a..b@h.example", .PasswordPlain = "pw"},
                    {.Address = "no-at-sign", .PasswordPlain = "pw"},
                    {.Address = "a@-bad-.example", .PasswordPlain = "pw"}};
  site.Forwarders = {{"FW@h.example", "a@b.example"}, {"new@h.example", "a@b.example,x@../etc"}, {"new2@h.example", ""}};
  // FTP logins share their names with Linux users. heldsub belongs to no FTP account, but it is
  // the Linux user of customer 500's subscription, so the login is refused.
  site.FTPAccounts = {{"takenftp", "pw", false, ""}, {"-x", "pw", false, ""}, {"with space", "pw", false, ""},
                      {"POSTGRES", "pw", false, ""}, {"heldsub", "pw", false, ""}};
  ImportPlan plan;
  CustomerPlan c;
  c.PleskLogin = "hostile";
  // Of these entries only h.example is accepted. shop.victim.example is refused because customer
  // 500 holds the name above it, the reverse of ASiteAboveAnotherOwnersNameIsSkipped, and an alias
  // has to pass the public suffix check just as a site does.
  c.Sites = {site, SitePlan{.Domain = "shop.victim.example"}, SitePlan{.Domain = " spaced.example"},
             SitePlan{.Domain = "../../etc"}, SitePlan{.Domain = "php1.example", .PhpVersion = "../../bin"},
             SitePlan{.Domain = "php2.example", .PhpVersion = "8.2; x"}, SitePlan{.Domain = "php3.example", .PhpVersion = "8."},
             SitePlan{.Domain = "co.uk"}, SitePlan{.Domain = "GitHub.IO", .IsAlias = true, .AliasOf = "h.example"}};
  // A subscription is named after its first site's domain, which must be valid too.
  CustomerPlan c2;
  c2.PleskLogin = "hostile2";
  // The package makes the run try a subscription before the site, so the one bad domain is
  // reported twice, once for each.
  c2.PackageID = package;
  c2.Sites = {SitePlan{.Domain = "x.example/../../etc"}};
  plan.Customers = {c, c2};

  auto r = run(plan);
  const std::vector<std::string> want = {
      "database shared: database \"shared\" already exists",
      "database mine: database user \"shareduser\" already exists",
      "database information_schema: invalid database name \"information_schema\"",
      "database x;drop: invalid database name \"x;drop\"",
      "database .hidden: invalid database name \".hidden\"",
      "database ok_db: invalid database user \"ROOT\"",
      "database " + std::string(65, 'a') + ": invalid database name \"" + std::string(65, 'a') + "\"",
      "mailbox BOSS@h.example: mailbox \"BOSS@h.example\" already exists",
      "mailbox x@../../etc: invalid email address: x@../../etc",
      "mailbox .x@h.example: invalid email address: .x@h.example",
      "mailbox a..b@h.example: invalid email address: a..b@h.example",
      "mailbox no-at-sign: invalid email address: no-at-sign",
      "mailbox a@-bad-.example: invalid email address: a@-bad-.example",
      "forwarder FW@h.example: forwarder \"FW@h.example\" already exists",
      "forwarder new@h.example: invalid email address: x@../etc",
      "forwarder new2@h.example: invalid email address: ",
      "FTP takenftp: FTP account \"takenftp\" already exists",
      "FTP -x: invalid FTP login \"-x\"",
      "FTP with space: invalid FTP login \"with space\"",
      "FTP POSTGRES: invalid FTP login \"POSTGRES\"",
      "FTP heldsub: FTP login \"heldsub\" is the Linux user of a site or subscription",
      "site shop.victim.example: domain \"shop.victim.example\" is held by another owner",
      "site  spaced.example: invalid domain \" spaced.example\"",
      "site ../../etc: invalid domain \"../../etc\"",
      "site php1.example: invalid PHP version \"../../bin\"",
      "site php2.example: invalid PHP version \"8.2; x\"",
      "site php3.example: invalid PHP version \"8.\"",
      "site co.uk: domain \"co.uk\" is a public suffix",
      "alias GitHub.IO: domain \"GitHub.IO\" is a public suffix",
      "create subscription for hostile2: invalid domain \"x.example/../../etc\"",
      "site x.example/../../etc: invalid domain \"x.example/../../etc\"",
  };
  // Comparing the whole list fixes the order as well as the texts: within h.example databases,
  // mailboxes, forwarders and FTP accounts, then the other entries, then the second customer. A
  // new check that changes the order has to change this list too.
  EXPECT_EQ(r.Warnings, want);
  EXPECT_TRUE(rows<models::DomainAlias>().empty());
  EXPECT_EQ(rows<models::Subscription>().size(), 1u);  // the other customer's only
  // h.example itself is created although every object planned on it was refused; a refused object
  // does not take its site down.
  EXPECT_EQ(r.SitesCreated, 1);
  EXPECT_EQ(r.DatabasesCreated + r.MailboxesCreated + r.ForwardersCreated + r.FTPAccountsCreated, 0);
  // Only the one site reached the agent.
  auto all = agent().requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/api/v1/sites");
  EXPECT_EQ(rows<models::Database>().size(), 1u);
  EXPECT_EQ(rows<models::Mailbox>().size(), 1u);
  EXPECT_EQ(rows<models::Forwarder>().size(), 1u);
  EXPECT_EQ(rows<models::FTPAccount>().size(), 1u);
}

TEST_F(ImportExecutorFailure, ATakenLinuxUserIsDrawnAnewATakenSiteRefusedAndTheNameLockIsHeld) {
  // This site has another domain but already uses taken_example, the Linux user that taken.example
  // would get. Only the user clashes, so the import goes on with a different one instead of
  // refusing the site.
  models::Site held;
  held.CustomerID = 500;
  held.LinuxUsername = "taken_example";
  held.Domain = "other.example";
  ASSERT_TRUE(db().insert(held));
  // An FTP login blocks a Linux user as well: ftp.example would get ftp_example, which this
  // account already uses.
  models::FTPAccount ftp;
  ftp.CustomerID = 500;
  ftp.Username = "ftp_example";
  ASSERT_TRUE(db().insert(ftp));
  auto plan = importOneCustomer({SitePlan{.Domain = "taken.example"}, SitePlan{.Domain = "ftp.example"}});
  plan.Customers[0].PackageID = package;
  auto r = run(plan);
  auto taken = db().first<models::Site>(db::where("domain = 'taken.example'"));
  auto ftpSite = db().first<models::Site>(db::where("domain = 'ftp.example'"));
  ASSERT_TRUE(taken && ftpSite) << importJSON(r);
  // The new name must still be one derived from taken_example. The next check is needed besides,
  // to make sure that the user really changed.
  EXPECT_TRUE(plesk::importLinuxUserOf(taken->LinuxUsername, "taken_example", 32)) << taken->LinuxUsername;
  EXPECT_NE(taken->LinuxUsername, "taken_example");
  EXPECT_NE(ftpSite->LinuxUsername, "ftp_example");
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            fmt::format("Linux user \"taken_example\" of taken.example is already in use, using \"{}\"",
                                        taken->LinuxUsername),
                            fmt::format("Linux user \"ftp_example\" of ftp.example is already in use, using \"{}\"",
                                        ftpSite->LinuxUsername)}));
  // The subscription and its main site share the user drawn anew: one home.
  EXPECT_EQ(rows<models::Subscription>().at(0).LinuxUsername, taken->LinuxUsername);
  EXPECT_EQ(json::value_to<std::string>(calls("POST", "/api/v1/sites").at(0).json().at("username")),
            taken->LinuxUsername);
  resetAgent();

  // The domain of customer 500's site in capitals. Unlike a taken Linux user, a taken domain has
  // no substitute, so the site is refused before the agent is called. The agent was reset just
  // above so that the first run's requests do not count here.
  r = run(importOneCustomer({SitePlan{.Domain = "OTHER.example"}}));
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"site OTHER.example: site \"OTHER.example\" already exists"});
  EXPECT_TRUE(agent().requests().empty());

  // A creation route holding the name's key keeps the import from the agent meanwhile.
  const auto wait = services::claimWait();
  // The longer wait keeps the import from giving up on the key while the test makes its checks.
  // The setting outlives this test, so the old value is saved first and put back at the end.
  services::setClaimWait(std::chrono::minutes(1));
  // Held in an optional so that the test can let go of the key at a chosen moment with reset(),
  // rather than at the end of the scope.
  std::optional<HeldClaimKey> lock(std::in_place, db(), services::databaseLockKey("lockeddb"));
  SitePlan site{.Domain = "l.example"};
  site.Databases = {{"lockeddb", "", "pw", false}};
  std::atomic<bool> done{false};
  std::thread t([&] {
    run(importOneCustomer({site}, "locker"));
    done = true;
  });
  // Only when the import is seen waiting for the key do the next two checks mean something. Before
  // that, an unfinished run without a database call could simply be a slow one.
  EXPECT_TRUE(eventually([&] { return claimKeyWaiters(db()) == 1; })) << "the import never reached the name's key";
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(calls("POST", "/api/v1/databases").empty());
  lock.reset();
  t.join();
  services::setClaimWait(wait);
  // Once the key is free the same run goes on by itself and makes its one database call, so
  // waiting for the key delays the import without losing the object.
  EXPECT_EQ(calls("POST", "/api/v1/databases").size(), 1u);
}

// While the agent makes an imported object the run holds no pooled connection, transaction,
// row lock or claim key: its row waits committed and pending, and a name's second create
// finds it. Once the agent answers, the row is kept and its record dropped.
TEST_F(ImportExecutorFailure, NothingIsHeldWhileTheAgentMakesAnImportedObject) {
  struct Row {
    const char* path;
    const char* table;
  } rowsOf[] = {
      {"/api/v1/sites", "sites"},           {"/api/v1/databases", "databases"},
      {"/api/v1/email/mailboxes", "mailboxes"}, {"/api/v1/email/forwarders", "forwarders"},
      {"/api/v1/ftp/accounts", "ftp_accounts"}, {"/api/v1/cron/install", "cron_jobs"},
  };
  // Returns -1 when the query fails or gives no row. That matches neither the 1 nor the 0 expected
  // below, so a broken query cannot pass as an empty table.
  auto countRows = [&](const std::string& sql) -> std::int64_t {
    auto n = db().query(sql);
    return n && !n->empty() ? (*n)[0][0].as<std::int64_t>() : -1;
  };
  for (const auto& r : rowsOf) {
    SCOPED_TRACE(r.path);
    SetUp();
    resetAgent();
    // The gate holds back the agent's answer to this one path until the test opens it. While it is
    // closed the run stands in the middle of the call, which is the moment the checks look at.
    auto gate = std::make_shared<fake::ReplyGate>();
    agent().script("POST", r.path, fake::Reply::data(nullptr).heldBy(gate).afterWork());
    plesk::ExecuteResult result;
    std::thread t([&] { result = run(importFullPlan(package)); });
    ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the import never reached the agent";
    // An empty text means that nothing was found held. A connection or lock kept across the call
    // would let one slow agent block other work on the database.
    EXPECT_EQ(heldDuringWait(db()), "");
    // The join finds a pending record together with the row it points to. The test reads them over
    // its own connection, so a count of 1 also proves that both were committed before the agent
    // was called.
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM pending_creates p JOIN {} r ON r.id = p.row_id", r.table)), 1)
        << "the row waits pending";
    gate->open();
    t.join();
    EXPECT_EQ(result.Warnings, std::vector<std::string>{}) << importJSON(result);
    EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM {}", r.table)), 1);
    // No pending record of any kind may remain after a good run, not just none for the path that
    // was held.
    EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  }
}

// An imported zone's row that went while the DNS server made the zone, its name then taken by
// another owner: the run leaves that owner's zone, and its record named the server it called.
// Control: the row stays, the zone is the import's.
TEST_F(ImportExecutorFailure, AZoneWhoseRowWentLeavesTheNextOwnersZone) {
  const std::string zone = "lz.example.";
  struct Row {
    const char* what;
    bool rowGoes;
  } rowsOf[] = {{"row gone, the name another owner's", true}, {"control: the row stays", false}};
  for (const auto& r : rowsOf) {
    SCOPED_TRACE(r.what);
    SetUp();
    resetAgent();
    auto gate = std::make_shared<fake::ReplyGate>();
    auto reply = fake::Reply::data(nullptr).heldBy(gate);
    // In the control only the run's own call can make the zone, and the lookup at the end must
    // find it, so this reply comes after the work. In the other case the test makes the zone
    // itself, for the new owner.
    if (!r.rowGoes) reply.afterWork();
    agent().script("POST", "/api/v1/dns/zones", reply);
    SitePlan site;
    site.Domain = "lz.example";
    site.DNSRecords = {{"A", "", "192.0.2.9", 60}};
    auto plan = importOneCustomer({site});
    plan.Customers[0].PackageID = package;
    plesk::ExecuteResult result;
    std::thread t([&] { result = run(plan); });
    ASSERT_TRUE(eventually([&] { return gate->reached() == 1; })) << "the import never reached the DNS server";
    // The record can be read while the call is still open, because it was committed beforehand. It
    // holds the server's ID, so that an undo goes to the server that was called, and the RowID
    // used below to delete the row.
    auto rec = db().first<models::PendingCreate>(db::where("kind = 'dns_zone'"));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ServerID, server.ID);
    auto client = agent::NewClient(agent().baseURL(), agent().token(), "");
    if (r.rowGoes) {
      // Done while the run waits: its row goes, another customer gets a row with the same zone
      // name, and the zone is made for that customer. When the answer arrives, the name matches
      // but the row is no longer the run's.
      ASSERT_TRUE(db().exec("DELETE FROM dns_zones WHERE id = $1", {rec->RowID}));
      models::DNSZone other;
      other.CustomerID = addCustomer();
      other.ZoneName = zone;
      ASSERT_TRUE(db().insert(other));
      ASSERT_TRUE(client->DNSCreateZone(CancelToken::none(), zone, "Native"));
    }
    gate->open();
    t.join();
    // A run that undid its work by name alone would delete the zone the new owner now has. It has
    // to see that its own row is gone and leave the zone be.
    EXPECT_TRUE(client->DNSGetZone(CancelToken::none(), zone)) << "the name's holder lost its zone";
    EXPECT_EQ(db().count<models::DNSZone>(db::where("zone_name = $1", zone)).value_or(-1), 1);
    EXPECT_EQ(db().count<models::PendingCreate>(db::all()).value_or(-1), 0);
  }
}

// Account addresses pass the customer routes' e-mail rule or the account is refused before
// any row; a reseller entry's sites are never made, and the run says so.
TEST_F(ImportExecutorFailure, AccountAddressesAndResellerSites) {
  // The third address carries a line break and a Bcc header, which in a mail's To field could add
  // a recipient. The others fail on a space, a domain without a dot, an empty local part, a
  // doubled dot and angle brackets.
  const std::vector<std::string> hostile = {"a b@x.example", "x@localhost", "evil@x.example\r\nBcc: z@x.example",
                                            "@x.example", "a@x..example", "<a@x.example>"};
  // Counted before the run and compared afterwards, so the check holds whatever users the database
  // has at the start.
  const auto users = db().count<models::User>(db::all());
  ASSERT_TRUE(users);
  ImportPlan plan;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    CustomerPlan c;
    c.PleskLogin = "h" + std::to_string(i);
    c.Email = hostile[i];
    // Odd indexes become resellers and even ones customers: h1, h3 and h5 against h0, h2 and h4.
    // Both kinds of account go through the address rule with three addresses each.
    c.IsReseller = i % 2 == 1;
    c.Sites = {SitePlan{.Domain = c.PleskLogin + ".example"}};
    plan.Customers.push_back(c);
  }
  // The expected order shows three passes over the plan: refused resellers, then the note on their
  // sites, then refused customers. The {:?} format quotes the address and escapes its line break,
  // so h2's warning stays on one line.
  for (std::size_t i = 1; i < hostile.size(); i += 2)
    want.push_back(fmt::format("reseller h{}: invalid email address {:?}", i, hostile[i]));
  for (std::size_t i = 1; i < hostile.size(); i += 2) want.push_back(fmt::format("sites of reseller h{} are not imported", i));
  for (std::size_t i = 0; i < hostile.size(); i += 2)
    want.push_back(fmt::format("customer h{}: invalid email address {:?}", i, hostile[i]));
  auto r = run(plan);
  EXPECT_EQ(r.Warnings, want);
  EXPECT_EQ(db().count<models::User>(db::all()).value_or(-1), *users);
  EXPECT_TRUE(agent().requests().empty());

  // A reseller created as such: its site is not, with one warning, and nothing else is.
  plan = importOneCustomer({SitePlan{.Domain = "res.example"}}, "goodres");
  plan.Customers[0].IsReseller = true;
  r = run(plan);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"sites of reseller goodres are not imported"});
  EXPECT_TRUE(db().first<models::Reseller>(db::where("email = 'goodres@example.org'")));
  EXPECT_FALSE(db().first<models::Site>(db::where("domain = 'res.example'")));
}

// Mail of an imported site only on the customer's own domains: those the run made for it
// (earlier sites too), never another owner's (or a name below it) nor one nobody gave it.
TEST_F(ImportExecutorFailure, MailIsImportedOnlyOnTheCustomersOwnDomains) {
  models::Domain other;
  other.CustomerID = 500;
  other.Name = "other.example";
  ASSERT_TRUE(db().insert(other));
  SitePlan shop{.Domain = "shop.example"};
  shop.Mailboxes = {{.Address = "info@shop.example", .PasswordPlain = "pw"},
                    {.Address = "boss@other.example", .PasswordPlain = "pw"},
                    {.Address = "x@sub.OTHER.example", .PasswordPlain = "pw"},
                    {.Address = "x@nowhere.example", .PasswordPlain = "pw"}};
  // A second entry of one source is refused before the agent, even the customer's own.
  shop.Forwarders = {{"fw@shop.example", "boss@other.example"},
                     {"fw@shop.example", "me@shop.example"},
                     {"fw@other.example", "me@shop.example"},
                     {"*@other.example", "me@shop.example"}};
  SitePlan blog{.Domain = "blog.example"};
  // The mailbox is listed under blog.example but lives on shop.example. It is accepted because the
  // same run made shop.example for this customer one site earlier.
  blog.Mailboxes = {{.Address = "late@shop.example", .PasswordPlain = "pw"}};
  auto r = run(importOneCustomer({shop, blog}));
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "mailbox boss@other.example: domain \"other.example\" is held by another owner",
                            "mailbox x@sub.OTHER.example: domain \"sub.OTHER.example\" is held by another owner",
                            "mailbox x@nowhere.example: mail domain \"nowhere.example\" is not a domain of the customer",
                            "forwarder fw@shop.example: forwarder \"fw@shop.example\" already exists",
                            "forwarder fw@other.example: domain \"other.example\" is held by another owner",
                            "forwarder *@other.example: invalid email address: *@other.example",
                        }));
  // Gathers the addresses the agent was really asked to create, in order. The refused mailboxes
  // must be missing here, not just reported in the warnings.
  std::vector<std::string> boxes;
  for (const auto& req : calls("POST", "/api/v1/email/mailboxes"))
    boxes.push_back(json::value_to<std::string>(req.json().at("email")));
  EXPECT_EQ(boxes, (std::vector<std::string>{"info@shop.example", "late@shop.example"}));
  ASSERT_EQ(calls("POST", "/api/v1/email/forwarders").size(), 1u);
  EXPECT_EQ(rows<models::Mailbox>().size(), 2u);
  EXPECT_EQ(rows<models::Forwarder>().size(), 1u);
}

TEST_F(ImportExecutorFailure, ResetMailsAndPasswordsThatGoOnlyToTheAgent) {
  SMTPCapture smtp("mailer", "smtp-pw");
  ASSERT_TRUE(smtp.ready());
  auto mailer = std::make_shared<services::Mailer>(
      services::Mailer{"127.0.0.1", std::to_string(smtp.port()), "mailer", "smtp-pw", "panel@example.com"});
  std::vector<std::string> lines;
  // Raw log lines go into a local vector, so that the search for passwords covers the whole line
  // and not just its message. The sink refers to that vector and is removed right after the run.
  log::setSink([&](std::string_view l) { lines.emplace_back(l); });

  auto plan = importFullPlan(package);
  // This mailbox brings its own password hash, so its owner can go on logging in and needs no
  // reset mail. It also adds no chosen password to the three expected below.
  plan.Customers[1].Sites[0].Mailboxes.push_back({.Address = "hash@f.example", .DovecotHash = "{PLAIN}h"});
  auto r = run(plan, [](plesk::Executor& ex) { ex.SendNotifications = true; }, mailer);
  log::setSink(nullptr);
  // Reseller (not counted), customer, the mailbox without a password; not the hashed one.
  EXPECT_EQ(r.PasswordResets, 2);
  auto mails = smtp.waitFor(3);
  ASSERT_EQ(mails.size(), 3u);
  std::vector<std::string> to;
  for (const auto& m : mails) to.push_back(std::string(m.envelope.at("rcpt_tos").as_array().at(0).as_string()));
  // The plan gives the two accounts no address, so their mails go to the login at import.internal.
  // A mailbox without a password gets its mail at its own address.
  EXPECT_EQ(to, (std::vector<std::string>{"resf@import.internal", "fcust@import.internal", "m@f.example"}));
  EXPECT_EQ(decodeSubject(mails[0].headers.at("Subject")), "Konto migriert — Passwort zurücksetzen");
  EXPECT_EQ(mails[0].body,
            "Hallo,\n\nIhr Hosting-Konto wurde von Plesk zu tolvar migriert.\n\nBitte setzen Sie Ihr Passwort "
            "zurück:\nhttps://panel.example/forgot-password\n\nIhr tolvar Team");

  // Every password the agent received stays out of logs, warnings, result and rows.
  std::vector<std::string> secrets;
  for (const auto& req : agent().requests()) {
    auto j = req.json();
    if (!j.is_object()) continue;
    // The agent gets passwords under two different keys. The length of 32 picks out those the
    // executor chose.
    for (const char* k : {"password", "db_password"})
      if (auto* v = j.as_object().if_contains(k); v && v->is_string() && v->as_string().size() == 32)
        secrets.emplace_back(v->as_string());
  }
  // This count guards the loops below: with no secrets found they would check nothing and still
  // pass.
  ASSERT_EQ(secrets.size(), 3u) << "database, mailbox and FTP passwords";
  auto resultText = importJSON(r);
  // Casting a whole row to text takes in all its columns, including ones added later. An empty
  // table gives NULL from string_agg, which is why the loop below tests for it.
  auto dump = db().query(
      "SELECT string_agg(t::text, '|') FROM (SELECT * FROM databases) t UNION ALL "
      "SELECT string_agg(t::text, '|') FROM (SELECT * FROM mailboxes) t UNION ALL "
      "SELECT string_agg(t::text, '|') FROM (SELECT * FROM ftp_accounts) t UNION ALL "
      "SELECT string_agg(t::text, '|') FROM (SELECT * FROM users) t");
  ASSERT_TRUE(dump);
  std::string rowsText;
  for (const auto& row : *dump) rowsText += row[0].is_null() ? "" : row[0].c_str();
  for (const auto& s : secrets) {
    EXPECT_EQ(resultText.find(s), std::string::npos);
    EXPECT_EQ(rowsText.find(s), std::string::npos);
    for (const auto& l : lines) EXPECT_EQ(l.find(s), std::string::npos) << l;
  }

  // Without a sender every mail fails, is logged and not counted.
  SetUp();
  resetAgent();
  // The mail server is the same as before and only the sender is missing, so the failure comes
  // from the mailer's own check and not from the connection.
  auto noSender = std::make_shared<services::Mailer>(services::Mailer{.Host = "127.0.0.1", .Port = std::to_string(smtp.port()), .User = {}, .Password = {}, .From = {}});
  clearLogs();
  auto r2 = run(importFullPlan(package), [](plesk::Executor& ex) { ex.SendNotifications = true; }, noSender);
  EXPECT_EQ(r2.PasswordResets, 0);
  auto failed = logs("failed to send migration reset mail");
  // The same three recipients as in the first run, each logged on its own: the first failure does
  // not stop the next mail. The result stays free of warnings, so the log is where these failures
  // show.
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0].at("error"), "SMTP From address not configured");
  EXPECT_EQ(r2.Warnings, std::vector<std::string>{});
}

}  // namespace
}  // namespace hd::test::workers
