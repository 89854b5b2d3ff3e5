// The one-shot Enhance import over the fake agent as server 1 and the test database: rows,
// agent requests, counters, warnings and copy commands; taken and hostile names; the server
// recorded; agent failures; no agent; reset mails.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "integration/auth/smtp_capture.hpp"
#include "integration/services/import_executor_fixture.hpp"
#include "core/linux_user.hpp"
#include "services/importer/enhance/executor.hpp"

namespace hd::test::workers {
namespace {

namespace enhance = services::enhance;
namespace json = boost::json;

// Builds on the import fixture with one call that runs a hand-written plan. The tests below then
// check three places independently: the returned result, the database rows and the requests the
// fake agent recorded.
class EnhanceExecutorTest : public ImportExecutorTest {
 protected:
  // Constructs a fresh executor per call, so between two calls in one test only the database and
  // the fake agent carry state. Without an agent the executor gets a default-constructed client.
  // The defaults give a run with an agent, no mailer, no mails and a token that does not cancel.
  enhance::ExecuteResult runEnhance(const enhance::ImportPlan& plan, bool withAgent = true,
                                    std::shared_ptr<const services::Mailer> mailer = nullptr, bool notify = false,
                                    std::string baseURL = "https://panel.example",
                                    const CancelToken& cancel = CancelToken::none()) {
    enhance::Executor ex(db(), withAgent ? resolver->DefaultServerClient() : agent::ServerClient{}, std::move(mailer),
                         std::move(baseURL));
    // The flag is separate from the mailer: a run that has a mailer but leaves this false sends
    // nothing, which the last test relies on.
    ex.SendNotifications = notify;
    return ex.Execute(cancel, plan);
  }

  // The result as JSON text. It serves as the failure message of many checks, and the first two
  // tests also read it as output in its own right. An encoding failure becomes a fixed text
  // instead of dereferencing an empty value.
  static std::string resultText(const enhance::ExecuteResult& r) {
    auto v = enhance::toJSON(r);
    return v ? json::serialize(*v) : "<encode failed>";
  }
};

// A site that mixes accepted and refused items, so one run shows that a bad item costs only
// itself. The domain has capitals and a hyphen on purpose: its first label "Shop-Berlin" has to
// become the Linux user "shopberlin", while the rows keep the domain as spelled here.
enhance::SitePlan enhanceShopSite() {
  enhance::SitePlan s{.EnhanceWebsiteID = "w-shop", .Domain = "Shop-Berlin.example", .PhpVersion = "8.1",
                      .DocRoot = "/var/local/enhance/containers/w-shop/"};
  // The first database names no user and ends up with its own name, "shopdb", as user; the second
  // keeps the "shopuser" it names.
  s.Databases = {{"shopdb", "", "", true}, {"shopdb2", "shopuser", "", true}};
  s.Mailboxes = {{"info@shop-berlin.example", true, 100, true}, {"no-at-sign", true, 5, true}};  // refused
  // One source with two targets: the first becomes a row, the second is refused because the source
  // is already stored.
  s.Forwarders = {{"fw@shop-berlin.example", "a@x.example"}, {"fw@shop-berlin.example", "b@y.example"}};
  // Five homes, five outcomes. Empty and "/" both mean the site's document root, and the third
  // lies inside it and is kept. The last two leave the site and fall back to the root with a
  // warning. "ftp_climb" begins with the customer's own directory and leaves it through "..", so
  // comparing prefixes alone would let it pass.
  s.FTPAccounts = {{"ftp_empty", "", true, ""},
                   {"ftp_root", "", true, "/"},
                   {"ftp_inside", "", true, "/var/www/customers/shopberlin/public_html/sub"},
                   {"ftp_outside", "", true, "/etc"},
                   {"ftp_climb", "", true, "/var/www/customers/shopberlin/../other"}};
  // Present so that the test can show a plan's DNS record leads to no agent request about DNS.
  s.DNSRecords = {{"A", "www", "192.0.2.1", 60}};
  // Only the five-field schedule is taken; six fields and the "@daily" macro each give a warning
  // and no row.
  s.CronJobs = {{"*/5 * * * *", "php cron.php"}, {"0 0 * * * *", "six"}, {"@daily", "macro"}};
  // The path of this reference returns in the printed copy command, but the host is replaced there
  // by the placeholder SOURCE_HOST.
  s.WebFilesRef = "ssh://src.example/var/local/enhance/containers/w-shop/*/merged/var/www/html";
  return s;
}

// Three customers that differ in what a subscription needs: acme has a package and sites, nopkg
// has a site but no package, bare has a package but no site. The second site of acme,
// "shopberlin.test", yields the same Linux user as its first and so forces a redraw.
enhance::ImportPlan enhanceTablePlan(std::uint64_t package) {
  enhance::ImportPlan p;
  p.Source = "enhance-ssh";
  enhance::CustomerPlan acme{.EnhanceOrgID = "org-1", .EnhanceLogin = "acme", .LastName = "Ltd", .Company = "Acme"};
  acme.PackageID = package;
  acme.ServerID = 1;
  acme.Sites = {enhanceShopSite(), enhance::SitePlan{.EnhanceWebsiteID = "w-2", .Domain = "shopberlin.test"}};
  // Its address is already held by the user row that EnhanceExecutorRun inserts, which sends this
  // customer to the fallback address.
  enhance::CustomerPlan nopkg{.EnhanceOrgID = "org-2", .EnhanceLogin = "nopkg", .FirstName = "No",
                              .Email = "taken@example.com"};
  nopkg.Sites = {enhance::SitePlan{.EnhanceWebsiteID = "w-3", .Domain = "nopkg.example"}};
  enhance::CustomerPlan pkgNoSites{.EnhanceOrgID = "org-3", .EnhanceLogin = "bare", .Email = "bare@example.com"};
  pkgNoSites.PackageID = package;
  p.Customers = {acme, nopkg, pkgNoSites};
  return p;
}

class EnhanceExecutorRun : public EnhanceExecutorTest {
 protected:
  void SetUp() override {
    EnhanceExecutorTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the insert
    // below would still run, against a database that may not have been set up.
    if (IsSkipped()) return;
    models::User taken;
    taken.Email = "taken@example.com";
    taken.Password = "x";
    ASSERT_TRUE(db().insert(taken));
  }
};

// Checks one large plan from result to rows to agent requests, then runs it a second time. The
// later parts index into the rows read earlier, so table sizes are asserted before elements are
// used.
TEST_F(EnhanceExecutorRun, ThePlanYieldsItsRowsRequestsCountersWarningsAndCommands) {
  auto r = runEnhance(enhanceTablePlan(package));

  // Asserted, not expected, because the checks below index up to 6. The order is that of the work:
  // mailboxes, forwarders, FTP and cron jobs of the first site, then the second site. The fallback
  // address of nopkg adds no warning.
  ASSERT_EQ(r.Warnings.size(), 7u) << resultText(r);
  EXPECT_EQ(r.Warnings[0], "mailbox no-at-sign: invalid email address: no-at-sign");
  EXPECT_TRUE(r.Warnings[1].starts_with("forwarder fw@shop-berlin.example: create forwarder record: ")) << r.Warnings[1];
  EXPECT_EQ(r.Warnings[2], "FTP ftp_outside: home \"/etc\" outside the site");
  EXPECT_EQ(r.Warnings[3], "FTP ftp_climb: home \"/var/www/customers/shopberlin/../other\" outside the site");
  EXPECT_EQ(r.Warnings[4], "cron job: invalid cron schedule \"0 0 * * * *\"");
  EXPECT_EQ(r.Warnings[5], "cron job: invalid cron schedule \"@daily\"");
  // A second site whose first label gives the same user gets one drawn anew.
  EXPECT_TRUE(r.Warnings[6].starts_with("Linux user \"shopberlin\" of shopberlin.test is already in use, using "))
      << r.Warnings[6];
  // The counters are read from the JSON, so the key names are checked along with the numbers. FTP
  // counts 5 although two accounts drew a warning, since those are created at the document root.
  // Mailboxes (1 of 2), forwarders (1 of 2) and cron jobs (1 of 3) count only what was accepted.
  auto j = json::parse(resultText(r)).as_object();
  const json::object wantCounts = {{"customers_created", 3}, {"sites_created", 3},     {"domains_created", 3},
                                   {"databases_created", 2}, {"mailboxes_created", 1}, {"forwarders_created", 1},
                                   {"ftp_accounts_created", 5}, {"cron_jobs_created", 1}, {"password_resets_sent", 0}};
  for (const auto& [k, v] : wantCounts) EXPECT_EQ(j.at(k), v) << k;
  // One command for three sites, as only the first has a reference to web files. The slash at the
  // end of the source path makes rsync copy the directory's contents and not the directory itself,
  // and the chown runs only if the copy succeeded.
  EXPECT_EQ(r.WebFileCommands,
            std::vector<std::string>{
                "# Website Shop-Berlin.example (Enhance ID: w-shop)\nrsync -avz --delete "
                "SOURCE_HOST:/var/local/enhance/containers/w-shop/*/merged/var/www/html/ "
                "/var/www/customers/shopberlin/public_html/ && chown -R shopberlin:shopberlin "
                "/var/www/customers/shopberlin/public_html/"});

  // Accounts: the login as first name, the address taken by another user falls back.
  auto users = rows<models::User>();
  // One user from the fixture plus one for each of the three customers.
  ASSERT_EQ(users.size(), 4u);
  EXPECT_EQ(users[1].Email, "acme@import.internal");
  EXPECT_EQ(users[2].Email, "nopkg.import@import.internal");
  EXPECT_EQ(users[3].Email, "bare@example.com");
  // Starts at 1 because the fixture's user has the plain password "x". The prefix is that of a
  // bcrypt hash with cost 10, so what is stored is a hash and not readable text.
  for (std::size_t i = 1; i < users.size(); ++i) {
    EXPECT_TRUE(users[i].Password.starts_with("$2b$10$"));
    EXPECT_EQ(users[i].Role, "customer");
  }
  auto customers = rows<models::Customer>();
  ASSERT_EQ(customers.size(), 3u);
  EXPECT_EQ(customers[0].FirstName, "acme");
  EXPECT_EQ(customers[0].LastName, "Ltd");
  EXPECT_EQ(customers[0].Company, "Acme");
  EXPECT_FALSE(customers[0].ResellerID);
  EXPECT_EQ(customers[1].FirstName, "No");
  // The customer row has to carry the same fallback address as the user row, not the one from the
  // plan.
  EXPECT_EQ(customers[1].Email, "nopkg.import@import.internal");

  // Only the customer with a package and a site has a subscription.
  auto subs = rows<models::Subscription>();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].CustomerID, customers[0].ID);
  EXPECT_EQ(subs[0].PackageID, package);
  EXPECT_EQ(subs[0].ServerID, std::optional<std::uint64_t>(1));
  EXPECT_EQ(subs[0].LinuxUsername, "shopberlin");
  EXPECT_EQ(subs[0].HomeDir, "/var/www/customers/shopberlin");
  // The main domain keeps the capitals and hyphen of the plan; only the Linux user and the paths
  // built from it use the reduced form.
  EXPECT_EQ(subs[0].MainDomain, "Shop-Berlin.example");

  auto sites = rows<models::Site>();
  ASSERT_EQ(sites.size(), 3u);
  EXPECT_EQ(sites[0].SubscriptionID, subs[0].ID);
  EXPECT_EQ(sites[0].LinuxUsername, "shopberlin");
  EXPECT_EQ(sites[0].DocumentRoot, "/var/www/customers/shopberlin/public_html");
  EXPECT_EQ(sites[0].PHPVersion, "8.1");
  EXPECT_EQ(sites[0].ServerID, 1u);
  EXPECT_EQ(sites[1].Domain, "shopberlin.test");
  // The redrawn name cannot be written down here, so the test checks that it has the form of a
  // redraw from the stem "shopberlin" and, on the next line, that it is not the stem itself.
  EXPECT_TRUE(plesk::importLinuxUserOf(sites[1].LinuxUsername, "shopberlin", 16)) << sites[1].LinuxUsername;
  EXPECT_NE(sites[1].LinuxUsername, "shopberlin");
  EXPECT_EQ(sites[2].Domain, "nopkg.example");
  // A site without a subscription is still imported; 0 in this column means there is none.
  EXPECT_EQ(sites[2].SubscriptionID, 0u);
  // The plan names no PHP version for this site, and 8.2 is what the row gets.
  EXPECT_EQ(sites[2].PHPVersion, "8.2");
  auto domains = rows<models::Domain>();
  ASSERT_EQ(domains.size(), 3u);
  EXPECT_EQ(domains[0].SiteID, sites[0].ID);
  EXPECT_EQ(domains[0].SubscriptionID, 0u);  // only the site row carries the subscription

  auto dbs = rows<models::Database>();
  ASSERT_EQ(dbs.size(), 2u);
  EXPECT_EQ(dbs[0].DBUser, "shopdb");
  EXPECT_EQ(dbs[1].DBUser, "shopuser");
  EXPECT_EQ(dbs[0].SubscriptionID, 0u);
  auto boxes = rows<models::Mailbox>();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Domain, "shop-berlin.example");
  EXPECT_EQ(boxes[0].QuotaMB, 100);
  auto ftp = rows<models::FTPAccount>();
  ASSERT_EQ(ftp.size(), 5u);
  const char* root = "/var/www/customers/shopberlin/public_html";
  // In plan order: empty, "/", inside, outside, climbing. Only the third differs from the root.
  const std::vector<std::string> homes = {root, root, std::string(root) + "/sub", root, root};
  for (std::size_t i = 0; i < ftp.size(); ++i) EXPECT_EQ(ftp[i].HomeDir, homes[i]) << ftp[i].Username;
  auto cron = rows<models::CronJob>();
  ASSERT_EQ(cron.size(), 1u);
  // The plan gives cron jobs no label, so the command itself becomes the label.
  EXPECT_EQ(cron[0].Label, "php cron.php");
  EXPECT_EQ(cron[0].SiteID, sites[0].ID);

  // Agent requests: every key of the site's create, the first forwarder target only (the
  // second of the same source meets the first's row before the agent, which would redirect
  // the forwarder the row says goes elsewhere), the cron job with its row id; no zone.
  auto siteCalls = calls("POST", "/api/v1/sites");
  ASSERT_EQ(siteCalls.size(), 3u);
  auto body = siteCalls[0].json().as_object();
  EXPECT_EQ(body.at("username"), "shopberlin");
  EXPECT_EQ(body.at("domain"), "Shop-Berlin.example");
  EXPECT_EQ(body.at("document_root"), root);
  EXPECT_EQ(body.at("php_version"), "8.1");
  EXPECT_EQ(body.at("ssh_enabled"), false);
  auto dbCalls = calls("POST", "/api/v1/databases");
  ASSERT_EQ(dbCalls.size(), 2u);
  EXPECT_EQ(dbCalls[1].json().at("db_user"), "shopuser");
  // The password differs from run to run, so only its length is checked.
  EXPECT_EQ(dbCalls[1].json().at("db_password").as_string().size(), 32u);
  EXPECT_EQ(calls("POST", "/api/v1/email/mailboxes").at(0).json().at("quota_mb"), 100);
  auto forwarderCalls = calls("POST", "/api/v1/email/forwarders");
  ASSERT_EQ(forwarderCalls.size(), 1u);
  EXPECT_EQ(forwarderCalls[0].json().at("destination"), "a@x.example");
  // Index 3 is "ftp_outside": the agent must receive the corrected home as well, since a right row
  // with "/etc" in the request would still open that directory.
  EXPECT_EQ(calls("POST", "/api/v1/ftp/accounts").at(3).json().at("home_dir"), root);
  auto cronCalls = calls("POST", "/api/v1/cron/install");
  ASSERT_EQ(cronCalls.size(), 1u);
  // The id exists only once the row is inserted, so the row has to be written before the agent is
  // called.
  EXPECT_EQ(cronCalls[0].json().at("job_id"), cron[0].ID);
  EXPECT_EQ(cronCalls[0].json().at("username"), "shopberlin");
  // Searches every recorded path, so a DNS call of whatever method would be noticed.
  for (const auto& req : agent().requests()) EXPECT_EQ(req.path.find("/dns"), std::string::npos) << req.path;

  // The same plan again takes up its own rows: no second account, site or item, nothing sent.
  resetAgent();
  // The agent was reset just before, so an empty request list speaks of this run alone. The run
  // has to find nopkg again although it is stored under the fallback address, and
  // "shopberlin.test" although its Linux user is not the one its label gives.
  auto again = runEnhance(enhanceTablePlan(package));
  EXPECT_EQ(again.CustomersCreated, 0);
  EXPECT_EQ(again.SitesCreated, 0);
  EXPECT_EQ(again.DatabasesCreated + again.MailboxesCreated + again.FTPAccountsCreated + again.CronJobsCreated, 0);
  EXPECT_TRUE(agent().requests().empty());
  EXPECT_EQ(rows<models::Customer>().size(), 3u);
  EXPECT_EQ(rows<models::Site>().size(), 3u);
}

TEST_F(EnhanceExecutorRun, AnEmptyPlanAndAnAccountWhoseFallbackIsTakenToo) {
  auto empty = runEnhance(enhance::ImportPlan{});
  // Compares the whole text to fix the format: counters are written even at 0, an empty warning
  // list is null and not [], and the key for copy commands is left out.
  EXPECT_EQ(resultText(empty),
            R"({"customers_created":0,"sites_created":0,"domains_created":0,"databases_created":0,)"
            R"("mailboxes_created":0,"forwarders_created":0,"ftp_accounts_created":0,"cron_jobs_created":0,)"
            R"("password_resets_sent":0,"warnings":null})");

  // Occupies exactly the address the executor would build from the login "twice".
  models::User fallback;
  fallback.Email = "twice.import@import.internal";
  fallback.Password = "x";
  ASSERT_TRUE(db().insert(fallback));
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "twice", .Email = "taken@example.com"}};
  auto r = runEnhance(p);
  // There is no third address to try. The user insert fails, the customer is given up with one
  // warning, and the counter stays 0.
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(r.Warnings[0].starts_with("customer twice: create user: ")) << r.Warnings[0];
  EXPECT_EQ(r.CustomersCreated, 0);
}

// Puts one row of each kind under customer 500, an owner unrelated to the import, then imports a
// plan that reuses those names. Each clash has to be found in the tables, because a request for an
// existing name could make the agent change something that belongs to someone else.
TEST_F(EnhanceExecutorTest, NamesAnotherRowHoldsAreRefusedBeforeTheAgent) {
  models::Site held;
  held.CustomerID = 500;
  held.LinuxUsername = "heldsite";
  held.Domain = "held.example";
  ASSERT_TRUE(db().insert(held));
  models::Mailbox mb0;
  mb0.CustomerID = 500;
  mb0.Email = "boss@free.example";
  mb0.Domain = "free.example";
  ASSERT_TRUE(db().insert(mb0));
  models::FTPAccount ftp0;
  ftp0.CustomerID = 500;
  ftp0.Username = "takenftp";
  ASSERT_TRUE(db().insert(ftp0));
  // Name and user are two separate claims. The plan's "shared" clashes by name, while its "mine"
  // has a free name and clashes only through "shareduser".
  models::Database db0;
  db0.CustomerID = 500;
  db0.Name = "shared";
  db0.DBUser = "shareduser";
  ASSERT_TRUE(db().insert(db0));
  models::Forwarder fw0;
  fw0.CustomerID = 500;
  fw0.Source = "fw@free.example";
  fw0.Destination = "x@y.example";
  ASSERT_TRUE(db().insert(fw0));

  // Customer 500 has a mailbox and a forwarder on this domain but no site or domain row for it,
  // and that does not stop the site from being created.
  enhance::SitePlan free{.EnhanceWebsiteID = "w1", .Domain = "free.example"};
  free.Databases = {{"shared", "", "", true}, {"mine", "shareduser", "", true}};
  // The stored address is lower case, so this shows that mailboxes are compared without regard to
  // case. The forwarder below and "HELD.example" show the same for forwarders and sites.
  free.Mailboxes = {{"BOSS@free.example", true, 10, true}};
  free.Forwarders = {{"FW@free.example", "a@b.example"}};
  // "heldsite" is not an FTP account but the Linux user of a stored site. Both kinds of name are
  // logins, so an FTP account may not take it either.
  free.FTPAccounts = {{"takenftp", "", true, ""}, {"heldsite", "", true, ""}};
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "intruder",
                  .Sites = {free, enhance::SitePlan{.Domain = "HELD.example"}}}};
  auto r = runEnhance(p);
  // The names appear as the plan spells them, not as they are stored. Six refused items come
  // first, then the refused second site.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "database shared: database \"shared\" already exists",
                            "database mine: database user \"shareduser\" already exists",
                            "mailbox BOSS@free.example: mailbox \"BOSS@free.example\" already exists",
                            "forwarder FW@free.example: forwarder \"FW@free.example\" already exists",
                            "FTP takenftp: FTP account \"takenftp\" already exists",
                            "FTP heldsite: FTP login \"heldsite\" is the Linux user of a site or subscription",
                            "site HELD.example: site \"HELD.example\" already exists",
                        }));
  EXPECT_EQ(r.SitesCreated, 1);
  auto all = agent().requests();
  // A single request, the creation of the free site, shows that none of the seven refused names
  // reached the agent.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].path, "/api/v1/sites");
  EXPECT_EQ(all[0].json().at("domain"), "free.example");
}

// The Linux user a site's first label gives: never an account of the system, a managed
// service or the agent, nor shorter than 3, nor one a row holds; each is drawn anew from its
// stem with a warning, the subscription and its main site alike, and no agent call carries it.
TEST_F(EnhanceExecutorTest, ReservedAndTakenLinuxUsersAreDrawnAnew) {
  models::Site held;
  held.CustomerID = 500;
  held.LinuxUsername = "usedname";
  held.Domain = "used.example";
  ASSERT_TRUE(db().insert(held));
  // The domain to import, the user its first label gives, and the reason as it stands in the
  // warning.
  struct Case {
    std::string domain;
    std::string derived;
    std::string why;  // empty: the derived name is kept
  };
  // The check applies to the derived name, not to the label. "www-data" loses its hyphen and
  // becomes "wwwdata", which is no system account and is kept; "systemd-x" becomes "systemdx" in
  // the same way. A name that is too short, like "a", is also reported as reserved.
  const std::vector<Case> cases = {
      {"root.x.test", "root", "reserved"},         {"vmail.x.test", "vmail", "reserved"},
      {"postgres.x.test", "postgres", "reserved"}, {"www-data.x.test", "wwwdata", ""},
      {"a.x.test", "a", "reserved"},               {"systemd-x.x.test", "systemdx", ""},
      {"usedname.x.test", "usedname", "already in use"},
  };
  // Nothing is reset between cases, so each needs a login and a domain of its own; otherwise a
  // case would take up the rows of the one before.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.domain);
    enhance::SitePlan site{.EnhanceWebsiteID = "w", .Domain = tc.domain};
    // Gives the agent a second request that carries the user name, besides the creation of the
    // site.
    site.CronJobs = {{"* * * * *", "true"}};
    enhance::CustomerPlan c{.EnhanceLogin = "lu" + std::to_string(i)};
    c.PackageID = package;
    c.Sites = {site};
    enhance::ImportPlan p;
    p.Customers = {c};
    auto r = runEnhance(p);
    // Looked up by domain, since the user name is the unknown here.
    auto row = db().first<models::Site>(db::where("domain = $1", tc.domain));
    ASSERT_TRUE(row) << resultText(r);
    const auto user = row->LinuxUsername;
    if (tc.why.empty()) {
      EXPECT_EQ(user, tc.derived);
      EXPECT_TRUE(r.Warnings.empty()) << resultText(r);
    } else {
      EXPECT_NE(user, tc.derived);
      EXPECT_TRUE(plesk::importLinuxUserOf(user, tc.derived, 16)) << user;
      EXPECT_FALSE(isUnfitNewLinuxUser(user)) << user;
      // Exactly one warning, although the subscription and the site both need the name: it is
      // drawn once and then shared. Two draws would also give two names and break the comparison
      // with the subscription below.
      EXPECT_EQ(r.Warnings, std::vector<std::string>{fmt::format("Linux user \"{}\" of {} is {}, using \"{}\"",
                                                                 tc.derived, tc.domain, tc.why, user)});
    }
    auto sub = db().first<models::Subscription>(db::where("main_domain = $1", tc.domain));
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->LinuxUsername, user);
    // Requests pile up over the cases, so the last one belongs to the current case.
    auto cron = calls("POST", "/api/v1/cron/install");
    ASSERT_FALSE(cron.empty());
    EXPECT_EQ(json::value_to<std::string>(cron.back().json().at("username")), user);
  }
  for (const auto& req : calls("POST", "/api/v1/sites")) {
    auto user = json::value_to<std::string>(req.json().at("username"));
    EXPECT_FALSE(isUnfitNewLinuxUser(user)) << user;
  }
  // One creation for each of the seven cases: a redraw does not send the refused name first and
  // then try again.
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), cases.size());

  // Whatever built it, an agent call for a reserved site user is refused before it is sent.
  agent::CreateSiteRequest req;
  req.Username = "root";
  req.Domain = "direct.example";
  req.DocumentRoot = "/var/www/customers/root/public_html";
  // Calls the client directly and so goes around the executor and its redraw. The client has its
  // own check and returns an error; the unchanged count afterwards shows that no request left.
  auto st = resolver->DefaultServerClient().client->CreateSite(CancelToken::none(), req);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("reserved Linux user \"root\""), std::string::npos) << st.error().msg;
  EXPECT_EQ(calls("POST", "/api/v1/sites").size(), cases.size());
}

// A plan's account address passes the customer routes' e-mail rule, or nothing is written for
// that customer; the login and its customer row are written together or not at all.
TEST_F(EnhanceExecutorTest, AccountAddressesAreCheckedAndALoginNeverStaysWithoutItsCustomer) {
  // Each value breaks the address in one way: a space, a domain without a dot, a line break that
  // would start a new mail header, an empty local part, two "@", an empty domain label, angle
  // brackets, and a dot at the end of the local part.
  const std::vector<std::string> hostile = {"a b@x.example",  "x@localhost", "evil@x.example\r\nBcc: z@x.example",
                                            "@x.example",     "a@@x.example", "a@x..example",
                                            "<a@x.example>", "a.@x.example"};
  // The baseline for the comparison after the loop, which then holds whatever rows the fixture
  // brings along.
  const auto users = db().count<models::User>(db::all());
  ASSERT_TRUE(users);
  for (std::size_t i = 0; i < hostile.size(); ++i) {
    enhance::ImportPlan p;
    // Each customer also has a valid site, so the empty request list after the loop shows that a
    // refused address stops everything below the customer too.
    p.Customers = {{.EnhanceLogin = "h" + std::to_string(i), .Email = hostile[i],
                    .Sites = {enhance::SitePlan{.Domain = "h" + std::to_string(i) + ".example"}}}};
    auto r = runEnhance(p);
    // The {:?} format quotes the value and escapes control characters, so the line break appears
    // as \r\n in text and the warning stays on one line.
    EXPECT_EQ(r.Warnings, std::vector<std::string>{fmt::format("customer h{}: invalid email address {:?}", i,
                                                               hostile[i])});
    EXPECT_EQ(r.CustomersCreated, 0);
  }
  // A count that fails becomes -1, which cannot equal the baseline, so a broken query does not
  // pass as "no new users".
  EXPECT_EQ(db().count<models::User>(db::all()).value_or(-1), *users);
  EXPECT_TRUE(agent().requests().empty());

  // From here on the customers table refuses inserts. The address itself is valid, so the refusal
  // can only come from that step, as the warning confirms.
  auto refused = refuseInserts("customers");
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "lonely", .Email = "lonely@example.com"}};
  auto r = runEnhance(p);
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_TRUE(r.Warnings[0].starts_with("customer lonely: create customer: ")) << r.Warnings[0];
  // A user row left behind would hold the address, and a later import of the same customer would
  // be pushed to the fallback address.
  EXPECT_EQ(db().count<models::User>(db::where("email = $1", std::string("lonely@example.com"))).value_or(-1), 0);
}

// Mail of an imported site only for the customer's own domains: the plan's own sites, not
// another owner's domain (or a name below it) and not a domain nobody gave the customer.
TEST_F(EnhanceExecutorTest, MailIsImportedOnlyOnTheCustomersOwnDomains) {
  // A domain row alone, without a site, is enough to make the domain and the names below it belong
  // to customer 500.
  models::Domain other;
  other.CustomerID = 500;
  other.Name = "other.example";
  ASSERT_TRUE(db().insert(other));
  enhance::SitePlan shop{.EnhanceWebsiteID = "w1", .Domain = "shop.example"};
  // One address for each outcome: the customer's own domain, a domain of another owner, a name
  // below that domain in other capitals, and a domain nobody holds. The last is refused as well,
  // with a different reason, because being free does not make it the customer's.
  shop.Mailboxes = {{"info@shop.example", true, 10, true},
                    {"boss@other.example", true, 10, true},
                    {"x@sub.OTHER.example", true, 10, true},
                    {"x@nowhere.example", true, 10, true}};
  // The rule applies to the source, not the target: the first forwarder may deliver to
  // "other.example". The third is refused for its form before ownership is considered, hence the
  // different warning.
  shop.Forwarders = {{"fw@shop.example", "boss@other.example"},
                     {"fw@other.example", "me@shop.example"},
                     {"*@other.example", "me@shop.example"}};
  enhance::SitePlan blog{.EnhanceWebsiteID = "w2", .Domain = "blog.example"};
  // Listed under the blog site but addressed to the shop's domain. It is accepted because the
  // domains count per customer and not per site.
  blog.Mailboxes = {{"late@shop.example", true, 10, true}};
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "mailer", .Sites = {shop, blog}}};
  auto r = runEnhance(p);
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            "mailbox boss@other.example: domain \"other.example\" is held by another owner",
                            "mailbox x@sub.OTHER.example: domain \"sub.OTHER.example\" is held by another owner",
                            "mailbox x@nowhere.example: mail domain \"nowhere.example\" is not a domain of the customer",
                            "forwarder fw@other.example: domain \"other.example\" is held by another owner",
                            "forwarder *@other.example: invalid email address: *@other.example",
                        }));
  std::vector<std::string> boxes;
  for (const auto& req : calls("POST", "/api/v1/email/mailboxes"))
    boxes.push_back(json::value_to<std::string>(req.json().at("email")));
  EXPECT_EQ(boxes, (std::vector<std::string>{"info@shop.example", "late@shop.example"}));
  ASSERT_EQ(calls("POST", "/api/v1/email/forwarders").size(), 1u);
  EXPECT_EQ(rows<models::Mailbox>().size(), 2u);
  EXPECT_EQ(rows<models::Forwarder>().size(), 1u);
}

// Where a hostile value of the source goes in a customer whose one valid site ("ok<n>.example")
// holds one valid item of each kind.
enum class Hostile {
  // Added after the valid site, so the subscription still takes its main domain from
  // "ok<n>.example".
  SiteDomain,
  // Put before the valid site, so the subscription would take its main domain from the hostile
  // value and is refused too.
  MainDomain,
  DatabaseName,
  DatabaseUser,
  Mailbox,
  ForwarderSource,
  // Paired with a valid source of its own, "fw2@ok<n>.example", so the target is the only reason
  // to refuse it.
  ForwarderTarget,
  FTPLogin,
  // Goes into an extra site with a valid domain, "php<n>.example"; the version alone has to be
  // enough to refuse that site.
  PHPVersion
};

// Builds the customer for one case. The number n is part of the login, the address and the name of
// each valid object, because rows stay in the database from case to case and equal names would be
// refused as duplicates or taken up as the customer's own.
enhance::CustomerPlan enhanceHostileCustomer(std::size_t n, std::uint64_t package, Hostile kind,
                                             const std::string& value) {
  const auto id = std::to_string(n);
  enhance::SitePlan ok{.EnhanceWebsiteID = "w" + id, .Domain = "ok" + id + ".example"};
  ok.Databases = {{"okdb" + id, "", "", true}};
  ok.Mailboxes = {{"box@ok" + id + ".example", true, 10, true}};
  ok.Forwarders = {{"fw@ok" + id + ".example", "to@dest.example"}};
  ok.FTPAccounts = {{"okftp" + id, "", true, ""}};
  // Handles the kinds that add an item to the valid site. The three kinds handled by default need
  // a site of their own and are dealt with after the customer is built.
  switch (kind) {
    case Hostile::DatabaseName: ok.Databases.push_back({value, "", "", true}); break;
    case Hostile::DatabaseUser: ok.Databases.push_back({"userdb" + id, value, "", true}); break;
    case Hostile::Mailbox: ok.Mailboxes.push_back({value, true, 10, true}); break;
    case Hostile::ForwarderSource: ok.Forwarders.push_back({value, "to@dest.example"}); break;
    case Hostile::ForwarderTarget: ok.Forwarders.push_back({"fw2@ok" + id + ".example", value}); break;
    case Hostile::FTPLogin: ok.FTPAccounts.push_back({value, "", true, ""}); break;
    default: break;
  }
  enhance::CustomerPlan c{.EnhanceLogin = "c" + id, .Email = "c" + id + "@example.com"};
  c.PackageID = package;
  c.Sites = {ok};
  const enhance::SitePlan hostileSite{.EnhanceWebsiteID = "h" + id, .Domain = value};
  if (kind == Hostile::SiteDomain) c.Sites.push_back(hostileSite);
  if (kind == Hostile::MainDomain) c.Sites.insert(c.Sites.begin(), hostileSite);  // names the subscription
  if (kind == Hostile::PHPVersion)
    c.Sites.push_back({.EnhanceWebsiteID = "h" + id, .Domain = "php" + id + ".example", .PhpVersion = value});
  return c;
}

// Runs one customer per case, each with a single bad value among valid items. Three things are
// compared: the exact warnings, the growth of seven tables and the full list of agent requests.
// The last two show both that the bad value got nowhere and that the valid items were not held up
// by it.
TEST_F(EnhanceExecutorTest, HostileValuesAreRefusedBeforeAnyAgentCallOrRow) {
  // A domain of another owner: a site below it would take over its web and mail.
  models::Domain victim;
  victim.CustomerID = 500;
  victim.Name = "victim.example";
  ASSERT_TRUE(db().insert(victim));
  // Its subdomain and the host of its staging copy are held as well.
  models::Subdomain blog;
  blog.CustomerID = 500;
  blog.Name = "blog";
  blog.FullName = "blog.other.example";
  ASSERT_TRUE(db().insert(blog));
  models::WordPressInstallation copy;
  copy.CustomerID = 500;
  copy.AdminUser = "a";
  copy.StagingDomain = "stage.other.example";
  ASSERT_TRUE(db().insert(copy));

  // One bad value, where it goes, and the complete list of warnings it must cause.
  struct Case {
    Hostile kind;
    std::string value;
    std::vector<std::string> want;  // {0}: the case's number, which names its valid objects
  };
  // Consists of one letter repeated, so nothing but its length can be the reason for refusing it
  // as a database name.
  const std::string q65 = std::string(65, 'a');
  const std::vector<Case> cases = {
      {Hostile::SiteDomain, "a.example; include /etc/x",
       {"site a.example; include /etc/x: invalid domain \"a.example; include /etc/x\""}},
      {Hostile::SiteDomain, "../../etc", {"site ../../etc: invalid domain \"../../etc\""}},
      {Hostile::SiteDomain, " padded.example", {"site  padded.example: invalid domain \" padded.example\""}},
      {Hostile::SiteDomain, "evil.example\nserver_name x",
       {"site evil.example\nserver_name x: invalid domain \"evil.example\\nserver_name x\""}},
      {Hostile::SiteDomain, "", {"site : invalid domain \"\""}},
      {Hostile::SiteDomain, "shop.Victim.example",
       {"site shop.Victim.example: domain \"shop.Victim.example\" is held by another owner"}},
      {Hostile::SiteDomain, "VICTIM.example",
       {"site VICTIM.example: domain \"VICTIM.example\" is held by another owner"}},
      {Hostile::SiteDomain, "Blog.Other.example",
       {"site Blog.Other.example: domain \"Blog.Other.example\" is held by another owner"}},
      {Hostile::SiteDomain, "www.stage.other.example",
       {"site www.stage.other.example: domain \"www.stage.other.example\" is held by another owner"}},
      {Hostile::SiteDomain, "co.uk", {"site co.uk: domain \"co.uk\" is a public suffix"}},
      {Hostile::SiteDomain, "GitHub.IO", {"site GitHub.IO: domain \"GitHub.IO\" is a public suffix"}},
      {Hostile::MainDomain, "x.example/../../etc",
       {"create subscription for c{0}: invalid domain \"x.example/../../etc\"",
        "site x.example/../../etc: invalid domain \"x.example/../../etc\""}},
      {Hostile::MainDomain, "../../etc",
       {"create subscription for c{0}: invalid domain \"../../etc\"", "site ../../etc: invalid domain \"../../etc\""}},
      {Hostile::MainDomain, "github.io",
       {"create subscription for c{0}: domain \"github.io\" is a public suffix",
        "site github.io: domain \"github.io\" is a public suffix"}},
      {Hostile::DatabaseName, "x;drop", {"database x;drop: invalid database name \"x;drop\""}},
      {Hostile::DatabaseName, ".hidden", {"database .hidden: invalid database name \".hidden\""}},
      {Hostile::DatabaseName, "information_schema",
       {"database information_schema: invalid database name \"information_schema\""}},
      {Hostile::DatabaseName, q65, {"database " + q65 + ": invalid database name \"" + q65 + "\""}},
      {Hostile::DatabaseUser, "ROOT", {"database userdb{0}: invalid database user \"ROOT\""}},
      {Hostile::DatabaseUser, "u' OR '1", {"database userdb{0}: invalid database user \"u' OR '1\""}},
      {Hostile::Mailbox, "x@../../etc", {"mailbox x@../../etc: invalid email address: x@../../etc"}},
      {Hostile::Mailbox, "no-at-sign", {"mailbox no-at-sign: invalid email address: no-at-sign"}},
      {Hostile::Mailbox, ".x@h.example", {"mailbox .x@h.example: invalid email address: .x@h.example"}},
      {Hostile::Mailbox, "a..b@h.example", {"mailbox a..b@h.example: invalid email address: a..b@h.example"}},
      {Hostile::ForwarderSource, "fw@../../etc", {"forwarder fw@../../etc: invalid email address: fw@../../etc"}},
      {Hostile::ForwarderSource, "fw@-bad-.example",
       {"forwarder fw@-bad-.example: invalid email address: fw@-bad-.example"}},
      {Hostile::ForwarderTarget, "x@../etc", {"forwarder fw2@ok{0}.example: invalid email address: x@../etc"}},
      {Hostile::ForwarderTarget, "a@b.example,x@../etc",
       {"forwarder fw2@ok{0}.example: invalid email address: x@../etc"}},
      {Hostile::ForwarderTarget, "", {"forwarder fw2@ok{0}.example: invalid email address: "}},
      {Hostile::FTPLogin, "-x", {"FTP -x: invalid FTP login \"-x\""}},
      {Hostile::FTPLogin, "with space", {"FTP with space: invalid FTP login \"with space\""}},
      {Hostile::FTPLogin, "root", {"FTP root: invalid FTP login \"root\""}},
      {Hostile::FTPLogin, "Vmail", {"FTP Vmail: invalid FTP login \"Vmail\""}},
      {Hostile::FTPLogin, "_apt", {"FTP _apt: invalid FTP login \"_apt\""}},
      {Hostile::FTPLogin, "../etc", {"FTP ../etc: invalid FTP login \"../etc\""}},
      {Hostile::PHPVersion, "../../bin", {"site php{0}.example: invalid PHP version \"../../bin\""}},
      {Hostile::PHPVersion, "8.2 x", {"site php{0}.example: invalid PHP version \"8.2 x\""}},
      {Hostile::PHPVersion, ".8", {"site php{0}.example: invalid PHP version \".8\""}},
  };
  // Row counts in a fixed order, which the list of expected additions below has to follow.
  auto counts = [&] {
    return std::vector<std::size_t>{rows<models::Subscription>().size(), rows<models::Site>().size(),
                                    rows<models::Domain>().size(),       rows<models::Database>().size(),
                                    rows<models::Mailbox>().size(),      rows<models::Forwarder>().size(),
                                    rows<models::FTPAccount>().size()};
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const auto& tc = cases[n];
    SCOPED_TRACE(tc.value);
    const auto id = std::to_string(n);
    // The agent is cleared for each case but the database is not, so requests can be compared as a
    // whole while rows have to be compared as differences.
    resetAgent();
    const auto before = counts();
    enhance::ImportPlan p;
    p.Customers = {enhanceHostileCustomer(n, package, tc.kind, tc.value)};
    auto r = runEnhance(p);
    std::vector<std::string> want;
    // The texts are known only at run time, hence fmt::runtime. They are read as format strings,
    // so a brace in a case's value would have to be doubled in its expected warning.
    for (const auto& w : tc.want) want.push_back(fmt::format(fmt::runtime(w), id));
    EXPECT_EQ(r.Warnings, want);

    // The rest of the customer is imported: one row of each kind (no subscription without
    // its main domain), and nothing else.
    auto after = counts();
    const bool subscribed = tc.kind != Hostile::MainDomain;
    // For case 0 this is {1, 1, 1, 1, 1, 1, 1}; for a bad main domain the first entry is 0 and the
    // rest stay the same.
    const std::vector<std::size_t> added = {subscribed ? 1u : 0u, 1, 1, 1, 1, 1, 1};
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i] - before[i], added[i]) << "table " << i;
    auto sites = rows<models::Site>();
    ASSERT_FALSE(sites.empty());
    // The newest site is the valid one, also in the cases where the bad site comes after it in the
    // plan.
    EXPECT_EQ(sites.back().Domain, "ok" + id + ".example");
    // Without a subscription the valid site is still created and has 0 in this column.
    EXPECT_EQ(sites.back().SubscriptionID != 0, subscribed);

    // The agent heard of the valid items only.
    const std::vector<std::pair<std::string, std::string>> heard = {
        {"/api/v1/sites", "ok" + id + ".example"},
        {"/api/v1/databases", "okdb" + id},
        {"/api/v1/email/mailboxes", "box@ok" + id + ".example"},
        {"/api/v1/email/forwarders", "fw@ok" + id + ".example"},
        {"/api/v1/ftp/accounts", "okftp" + id}};
    // The field that names the object in each kind of request, so that five different bodies can
    // be compared as pairs of path and name.
    const std::map<std::string, std::string> nameKey = {
        {"/api/v1/sites", "domain"},         {"/api/v1/databases", "db_name"},
        {"/api/v1/email/mailboxes", "email"}, {"/api/v1/email/forwarders", "source"},
        {"/api/v1/ftp/accounts", "username"}};
    // A request with an unknown path or without the naming field is kept with its raw body. An
    // unexpected call therefore makes the comparison fail and shows its content, where skipping it
    // would hide it.
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& req : agent().requests()) {
      auto body = req.json();
      auto key = nameKey.find(req.path);
      const auto* name = key != nameKey.end() && body.is_object() ? body.as_object().if_contains(key->second) : nullptr;
      got.emplace_back(req.path, name && name->is_string() ? std::string(name->as_string()) : req.body);
    }
    EXPECT_EQ(got, heard);
  }
}

// A quota of zero or below means that none was given and becomes 512; a positive one passes
// unchanged, even 1. The agent's value and the row's are both checked, since they would otherwise
// disagree about how much the mailbox may hold.
TEST_F(EnhanceExecutorTest, AMailboxWithoutQuotaGetsTheDefaultOnTheAgentAndInItsRow) {
  struct Case {
    std::string address;
    std::int64_t quota, want;
  };
  const std::vector<Case> cases = {{"zero@quota.example", 0, 512},
                                   {"negative@quota.example", -5, 512},
                                   {"one@quota.example", 1, 1},
                                   {"big@quota.example", 2048, 2048}};
  enhance::SitePlan s{.EnhanceWebsiteID = "w", .Domain = "quota.example"};
  for (const auto& tc : cases) s.Mailboxes.push_back({tc.address, true, tc.quota, true});
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "quota", .Sites = {s}}};
  auto r = runEnhance(p);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{});

  auto sent = calls("POST", "/api/v1/email/mailboxes");
  auto boxes = rows<models::Mailbox>();
  ASSERT_EQ(sent.size(), cases.size());
  ASSERT_EQ(boxes.size(), cases.size());
  // Requests and rows are both matched with the cases by index, which works because mailboxes are
  // created in plan order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(sent[i].json().at("quota_mb"), cases[i].want) << cases[i].address;
    EXPECT_EQ(boxes[i].QuotaMB, cases[i].want) << cases[i].address;
  }
}

// The plan asks for server 7 while the agent at hand is server 1. With an agent the subscription
// records 1 and a warning names the ignored choice; without one it records 7.
TEST_F(EnhanceExecutorTest, TheSubscriptionNamesTheServerThatDidTheWork) {
  struct Case {
    bool withAgent;
    std::vector<std::string> warnings;
    std::uint64_t server;
  };
  const std::vector<Case> cases = {
      {true, {"customer srv: server_id 7 ignored"}, 1},
      {false, {}, 7},  // nothing reached a server: the plan's choice stands
  };
  for (const auto& tc : cases) {
    // The first case uses the SetUp that the framework has already run. The later one calls it
    // again to start from an empty database, as otherwise the login "srv" would find its earlier
    // rows. Comparing addresses works because tc is a reference into the vector.
    if (&tc != &cases.front()) {
      SetUp();
      resetAgent();
    }
    enhance::ImportPlan p;
    p.Customers = {{.EnhanceLogin = "srv", .Sites = {enhance::SitePlan{.Domain = "srv.example"}}}};
    p.Customers[0].PackageID = package;
    p.Customers[0].ServerID = 7;
    auto r = runEnhance(p, tc.withAgent);
    EXPECT_EQ(r.Warnings, tc.warnings) << tc.withAgent;
    EXPECT_EQ(rows<models::Subscription>().at(0).ServerID, std::optional<std::uint64_t>(tc.server));
    // The site row names server 1 in both cases, also where the subscription keeps 7.
    EXPECT_EQ(rows<models::Site>().at(0).ServerID, 1u);
  }
}

// Imports the same customer three times from a fresh database: with an agent that fails every kind
// of request, with no agent, and with a token cancelled beforehand. None of these ends the import;
// what goes wrong becomes a warning.
TEST_F(EnhanceExecutorTest, AgentFailuresAndNoAgentAtAll) {
  // Every path this plan calls answers with an error, so each item shows on its own what it leaves
  // behind when the agent refuses.
  agent().script("POST", "/api/v1/sites", fake::Reply::error(500, "disk full"));
  agent().script("POST", "/api/v1/databases", fake::Reply::error(500, "db down"));
  agent().script("POST", "/api/v1/email/mailboxes", fake::Reply::error(500, "mail down"));
  agent().script("POST", "/api/v1/email/forwarders", fake::Reply::error(500, "fw down"));
  agent().script("POST", "/api/v1/ftp/accounts", fake::Reply::error(500, "ftp down"));
  agent().script("POST", "/api/v1/cron/install", fake::Reply::error(500, "cron down"));
  enhance::SitePlan s{.EnhanceWebsiteID = "w", .Domain = "fail.example"};
  s.Databases = {{"faildb", "", "", true}};
  s.Mailboxes = {{"m@fail.example", true, 10, true}};
  s.Forwarders = {{"f@fail.example", "x@y.example"}};
  s.FTPAccounts = {{"failftp", "", true, ""}};
  s.CronJobs = {{"* * * * *", "true"}};
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "failing", .Sites = {s}}};
  auto r = runEnhance(p);
  // One warning for each of the six requests: the failed site does not keep its databases, mail,
  // FTP account or cron job from being tried.
  ASSERT_EQ(r.Warnings.size(), 6u) << resultText(r);
  // Only the beginnings are compared, as the agent's error text follows. The cron job is named by
  // its row id, which is 1 in a fresh table.
  const std::vector<std::string> starts = {
      "agent create site fail.example: ", "database faildb: agent create database: ",
      "mailbox m@fail.example: agent create mailbox: ", "forwarder f@fail.example: agent create forwarder: ",
      "FTP failftp: agent create FTP: ", "install cron job 1: "};
  for (std::size_t i = 0; i < starts.size(); ++i)
    EXPECT_TRUE(r.Warnings[i].starts_with(starts[i])) << r.Warnings[i];
  EXPECT_TRUE(r.Warnings[0].ends_with(" (site DB record still created)"));
  // A failed site or cron job keeps its row; the other items leave none.
  EXPECT_EQ(r.SitesCreated, 1);
  // The cron job counts as created because its row is written before the agent is asked and stays
  // after the failure.
  EXPECT_EQ(r.CronJobsCreated, 1);
  EXPECT_EQ(r.DatabasesCreated + r.MailboxesCreated + r.ForwardersCreated + r.FTPAccountsCreated, 0);
  EXPECT_EQ(rows<models::Database>().size() + rows<models::Mailbox>().size() + rows<models::FTPAccount>().size(), 0u);

  // Without an agent every row is written and no warning speaks of one; an address without
  // "@" is refused all the same.
  SetUp();
  // Drops the requests of the first run, so the empty list checked below belongs to the run
  // without an agent.
  resetAgent();
  // Changes the plan that the cancelled run further down uses as well.
  p.Customers[0].Sites[0].Mailboxes.push_back({"no-at-sign", true, 5, true});
  auto noAgent = runEnhance(p, false);
  EXPECT_EQ(noAgent.Warnings, std::vector<std::string>{"mailbox no-at-sign: invalid email address: no-at-sign"});
  EXPECT_EQ(noAgent.SitesCreated, 1);
  // One each of database, mailbox, forwarder, FTP account and cron job; the mailbox without "@" is
  // not among them.
  EXPECT_EQ(noAgent.DatabasesCreated + noAgent.MailboxesCreated + noAgent.ForwardersCreated +
                noAgent.FTPAccountsCreated + noAgent.CronJobsCreated,
            5);
  EXPECT_EQ(rows<models::Site>().at(0).ServerID, 1u);
  EXPECT_EQ(rows<models::Mailbox>().size(), 1u);
  EXPECT_TRUE(agent().requests().empty());

  // The caller's token reaches the agent calls.
  SetUp();
  // Cancelled before the run starts, so the very first agent call already meets a fired token. The
  // import still returns a result, with the failed call as a warning, and no request arrives at
  // the agent.
  CancelToken fired;
  fired.cancel();
  auto cancelled = runEnhance(p, true, nullptr, false, "https://panel.example", fired);
  EXPECT_TRUE(importHas(cancelled.Warnings, "agent create site fail.example: ")) << resultText(cancelled);
  EXPECT_TRUE(agent().requests().empty());
}

// Sends through a local SMTP server that records each mail, and checks number, recipients, order
// and text. A second run with the same mailer but the flag off must add none.
TEST_F(EnhanceExecutorTest, ResetMailsGoToTheUserAndEveryCreatedMailbox) {
  SMTPCapture smtp("mailer", "smtp-pw");
  ASSERT_TRUE(smtp.ready());
  // The port is whatever the capture server got, so it is read from there. The pointer is shared
  // because both runs below use this mailer.
  auto mailer = std::make_shared<services::Mailer>(
      services::Mailer{"127.0.0.1", std::to_string(smtp.port()), "mailer", "smtp-pw", "panel@example.com"});
  enhance::SitePlan s{.EnhanceWebsiteID = "w", .Domain = "mail.example"};
  s.Mailboxes = {{"a@mail.example", true, 10, true}, {"b@mail.example", true, 10, true}};
  enhance::ImportPlan p;
  p.Customers = {{.EnhanceLogin = "mailer", .Sites = {s}}};
  // The empty base URL is why the link in the mail body is only "/forgot-password".
  auto r = runEnhance(p, true, mailer, true, "");
  // One mail to the customer's user and one to each of the two mailboxes.
  EXPECT_EQ(r.PasswordResets, 3);
  auto mails = smtp.waitFor(3);
  ASSERT_EQ(mails.size(), 3u);
  std::vector<std::string> to;
  // Read from the SMTP envelope, which decides where a mail is delivered, and not from its
  // headers. The user comes first, at the address built from the login, then the mailboxes in plan
  // order.
  for (const auto& m : mails) to.push_back(std::string(m.envelope.at("rcpt_tos").as_array().at(0).as_string()));
  EXPECT_EQ(to, (std::vector<std::string>{"mailer@import.internal", "a@mail.example", "b@mail.example"}));
  // A subject with characters outside ASCII travels in encoded form and has to be decoded before
  // it can be compared.
  EXPECT_EQ(decodeSubject(mails[0].headers.at("Subject")), "Konto migriert — Passwort zurücksetzen");
  EXPECT_EQ(mails[0].body,
            "Hallo,\n\nIhr Hosting-Konto wurde von Enhance zu tolvar migriert.\n\nBitte setzen Sie Ihr Passwort "
            "zurück:\n/forgot-password\n\nIhr tolvar Team");

  SetUp();
  resetAgent();
  auto quiet = runEnhance(p, true, mailer, false);
  EXPECT_EQ(quiet.PasswordResets, 0);
  // The capture is not cleared between the runs, so 3 is the total and all of it comes from the
  // first.
  EXPECT_EQ(smtp.mails().size(), 3u);
}

}  // namespace
}  // namespace hd::test::workers
