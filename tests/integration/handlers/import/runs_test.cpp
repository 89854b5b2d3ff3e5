// Session runs with the fake agent: which package a customer run uses, the progress a GET
// sees while the agent is slow, items a warning names ending "error", item runs, runs over
// all, completion, and no item left "running".
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "fake-agent/fake_agent.hpp"
#include "integration/handlers/import/import_fixture.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "support/eventually.hpp"

namespace hd::test::importer {
namespace {

using namespace std::chrono_literals;

plesk::ImportPlan importCustomerPlan(const std::string& login, std::optional<std::uint64_t> package = {}) {
  auto p = importShopPlan();
  auto& c = p.Customers.front();
  c.PleskLogin = login;
  c.Email = login + "@acme.example";
  c.PackageID = package;
  auto& s = c.Sites.front();
  s.Domain = login + ".example";
  s.Databases = {{.Name = login + "db"}};
  s.Mailboxes = {{.Address = "info@" + s.Domain, .PasswordPlain = "pw"}};
  // Forwarders and FTP accounts would keep the shop's own names, which do not derive from login,
  // so they are dropped.
  s.Forwarders.clear();
  s.FTPAccounts.clear();
  return p;
}

// Looks the package up by the subscription's main domain. Without a subscription it gives nullopt,
// which compares unequal to a wanted number, so the caller's check fails cleanly instead of
// reading a missing row.
std::optional<std::uint64_t> importPackageOf(db::DB& d, const std::string& domain) {
  auto sub = d.first<models::Subscription>(db::where("main_domain = $1", domain));
  return sub ? std::optional(sub->PackageID) : std::nullopt;
}

TEST_F(ImportTest, ACustomerRunTakesTheBodysPackageElseThePlansElseTheSessionDefault) {
  struct Case {
    std::string login;
    std::optional<std::uint64_t> planPackage;
    std::string body;
    std::uint64_t want;
  };
  // The cases walk down the order of precedence: 7 from the body beats 5 from the plan, an empty
  // body leaves the plan's 5, and with neither the session default 9 applies. A body that is not
  // JSON counts as no body and does not refuse the run.
  const std::vector<Case> cases = {
      {"body", 5, R"({"package_id": 7})", 7},
      {"plan", 5, "", 5},
      {"fallback", std::nullopt, "", 9},
      {"unreadable", std::nullopt, "not json", 9},
  };
  for (const auto& tc : cases) {
    auto s = addSession(importCustomerPlan(tc.login, tc.planPackage), {.Type = "enhance_ssh", .Host = "src.example"});
    // The default is set in each case, so the first two also show that 9 loses to a package from
    // the body or the plan. It has to be stored before the POST that reads it.
    ASSERT_TRUE(db().updateColumns<models::ImportSession>(s.ID, {{"default_package_id", std::uint64_t{9}}}));
    auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/{}", s.ID, tc.login), tc.body);
    ASSERT_EQ(a.status, 200) << tc.login << " " << a.raw;
    EXPECT_EQ(a.message(), "Kunde " + tc.login + " migriert");
    EXPECT_EQ(importPackageOf(db(), tc.login + ".example"), tc.want) << tc.login;
  }
  // A login the plan does not hold is refused before anything is marked: the customer that is in
  // the plan stays pending.
  auto s = addSession(importCustomerPlan("x"), {.Type = "enhance_ssh", .Host = "src.example"});
  auto missing = admin("POST", fmt::format("/sessions/{}/migrate-customer/nobody", s.ID));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error(), "customer \"nobody\" not found in plan");
  EXPECT_EQ(item(s.ID, "customer", "x").Status, "pending");
}

// A plan as the cPanel analysis writes it (source "ssh"), run as a session: a destination list
// with a line break ends its item in error; a hash with passwd-file fields and a Sieve script
// building ".." are left out of their mailboxes (made with a new password, without the
// script). Nothing of them reaches the agent; the controls arrive as planned.
TEST_F(ImportTest, HostileValuesOfASessionsPlanAreLeftOut) {
  auto p = importShopPlan();
  auto& site = p.Customers.front().Sites.front();
  // Two of the four mailboxes are controls. A colon is fine in a plain password, so "mail:pw" must
  // arrive unchanged, and a well-formed hash is passed on as it is. The other two each carry one
  // value that must be dropped while the mailbox itself is still made.
  site.Mailboxes = {{.Address = "info@shop.example", .PasswordPlain = "mail:pw"},
                    {.Address = "hash@shop.example", .DovecotHash = "{SHA512-CRYPT}$6$x$y::::::nopassword"},
                    {.Address = "crypt@shop.example", .DovecotHash = "{SHA512-CRYPT}$6$saltsalt$hashhash"},
                    {.Address = "sieve@shop.example",
                     .PasswordPlain = "pw",
                     .SieveScript = "require [\"fileinto\", \"encoded-character\"];\nfileinto \"${hex:2e2e}/other\";\n"}};
  // The second forwarder is the control: a list of two destinations is valid and reaches the agent
  // without the blank after the comma.
  site.Forwarders = {{"fw@shop.example", "a@example.org,\r\ninfo@tb.example"},
                     {"list@shop.example", "a@example.org, b@example.net"}};
  auto s = addSession(p, {.Type = "enhance_ssh", .Host = "src.example"});
  // Forgets what the agent recorded so far, so the counts below cover this run alone.
  agent->clearRequests();
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/acme", s.ID));
  // The run answers 200 although one forwarder fails; the failure shows on the item, not in the
  // status of the answer.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(item(s.ID, "forwarder", "fw@shop.example").Status, "error");
  EXPECT_EQ(item(s.ID, "forwarder", "list@shop.example").Status, "done");
  EXPECT_EQ(item(s.ID, "mailbox", "hash@shop.example").Status, "done");
  EXPECT_EQ(item(s.ID, "mailbox", "sieve@shop.example").Status, "done");
  std::map<std::string, std::string> passwordOf;
  for (const auto& b : agent->requests("POST", "/api/v1/email/mailboxes"))
    passwordOf[std::string(b.json().at("email").as_string())] = std::string(b.json().at("password").as_string());
  // Counts distinct addresses, as the map is keyed by email. The check comes before the lookups
  // below because operator[] adds an empty entry for a missing key and would change the size.
  EXPECT_EQ(passwordOf.size(), 4u);
  EXPECT_EQ(passwordOf["info@shop.example"], "mail:pw");
  EXPECT_EQ(passwordOf["crypt@shop.example"], "{SHA512-CRYPT}$6$saltsalt$hashhash");
  // The new password cannot be known here, so the test checks for what must be absent: a colon
  // would mean that fields of the planned hash came through.
  EXPECT_EQ(passwordOf["hash@shop.example"].find(':'), std::string::npos) << passwordOf["hash@shop.example"];
  EXPECT_TRUE(agent->requests("PUT", "/api/v1/email/sieve").empty());
  auto forwards = agent->requests("POST", "/api/v1/email/forwarders");
  // An assertion that ends the test, because the next line indexes the first element.
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(std::string(forwards[0].json().at("destination").as_string()), "a@example.org,b@example.net");
}

TEST_F(ImportTest, AGetDuringACustomerRunSeesTheSiteRunningAndTheEndMarksEveryItem) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  // The gate holds back the agent's answer to the site creation, which freezes the run at a known
  // point while the test looks at the session.
  auto creating = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/sites", fake::Reply::data(boost::json::object{}).heldBy(creating));
  Answer run;
  // The POST does not return until the gate opens, so it needs its own thread. The thread writes
  // run, which may be read only after join.
  std::thread runner([&] { run = admin("POST", fmt::format("/sessions/{}/migrate-customer/acme", s.ID)); });
  // Waits until the site request has arrived at the agent; an earlier GET could find the site
  // still pending. EXPECT is used because an ASSERT would return here and destroy a thread that is
  // still joinable, which terminates the process.
  EXPECT_TRUE(eventually([&] { return creating->reached() == 1; }));
  // Without this flag the loop would pass even if no site were running at all.
  bool seen = false;
  auto during = admin("GET", fmt::format("/sessions/{}", s.ID));
  for (const auto& it : during.data().at("items").as_array())
    if (it.at("type") == "site" && it.at("status") == "running") {
      seen = true;
      EXPECT_EQ(it.at("error_message"), "Website wird erstellt...");
    }
  // The gate must open before the join, otherwise the join waits for a run that is itself waiting
  // for the agent's answer.
  creating->open();
  runner.join();
  EXPECT_TRUE(seen);
  ASSERT_EQ(run.status, 200) << run.raw;
  auto got = admin("GET", fmt::format("/sessions/{}", s.ID));
  for (const auto& it : got.data().at("items").as_array()) {
    EXPECT_EQ(it.at("status"), "done") << boost::json::serialize(it);
    // The progress text shares the error_message field, so a finished item must have lost it: the
    // key is absent, not empty.
    EXPECT_FALSE(it.as_object().contains("error_message"));
  }
  EXPECT_EQ(got.data().at("migrated_count"), got.data().at("items").as_array().size());
}

TEST_F(ImportTest, AnItemAWarningNamesEndsErrorWithItAndTheOthersDone) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  agent->script("POST", "/api/v1/email/mailboxes", fake::Reply::error(500, "mailbox quota exhausted"));
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/acme", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto refused = item(s.ID, "mailbox", "info@shop.example");
  EXPECT_EQ(refused.Status, "error");
  // The warning starts with the item's type and name, which ties it to this mailbox. The agent's
  // own text follows further on, hence the separate search.
  EXPECT_TRUE(refused.ErrorMessage.starts_with("mailbox info@shop.example: agent create mailbox: ")) << refused.ErrorMessage;
  EXPECT_NE(refused.ErrorMessage.find("mailbox quota exhausted"), std::string::npos);
  EXPECT_EQ(item(s.ID, "mailbox", "sales@shop.example").Status, "done");
  EXPECT_EQ(item(s.ID, "customer", "acme").Status, "done");
  EXPECT_EQ(item(s.ID, "site", "shop.example").Status, "done");
  const auto total = countRows(fmt::format("SELECT COUNT(*) FROM import_session_items WHERE session_id = {}", s.ID));
  // Only the refused mailbox is missing from the count. The customer and the site above it count
  // as migrated although one of their mailboxes failed.
  EXPECT_EQ(session(s.ID).MigratedCount, total - 1);
}

TEST_F(ImportTest, ADatabaseFailureMidRunEndsTheAffectedItemsInError) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  // A trigger that raises on each insert into sites produces a genuine database error in the
  // middle of the run, after the customer has been made. CREATE OR REPLACE copes with a function
  // that already exists.
  ASSERT_TRUE(db().exec("CREATE OR REPLACE FUNCTION import_test_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                        "'insert refused by test'; END $$ LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER import_test_refuse BEFORE INSERT ON sites FOR EACH ROW EXECUTE FUNCTION "
                        "import_test_refuse()"));
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/acme", s.ID));
  // Dropped before the answer is checked, so a failing assertion cannot leave the trigger behind
  // to refuse later inserts.
  ASSERT_TRUE(db().exec("DROP TRIGGER import_test_refuse ON sites"));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto site = item(s.ID, "site", "shop.example");
  EXPECT_EQ(site.Status, "error");
  EXPECT_NE(site.ErrorMessage.find("insert refused by test"), std::string::npos) << site.ErrorMessage;
  // The site's objects were never made: they keep their status, none looks alive.
  EXPECT_EQ(item(s.ID, "database", "shopdb").Status, "pending");
  EXPECT_EQ(item(s.ID, "mailbox", "info@shop.example").Status, "pending");
  EXPECT_EQ(item(s.ID, "customer", "acme").Status, "done");
  // Deliberately without a session filter: no row in the whole table may be left running.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM import_session_items WHERE status = 'running'"), 0);
}

TEST_F(ImportTest, AnItemRunMarksOnlyItsItemAndAnswers500WithTheWarningThatNamesIt) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  auto db1 = item(s.ID, "database", "shopdb");
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-item/{}", s.ID, db1.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "database shopdb migriert");
  EXPECT_EQ(a.data().at("status"), "done");
  EXPECT_TRUE(a.data().as_object().contains("last_sync_at"));
  // The database run needed the site and made it, yet the site's item stays pending, because an
  // item run marks just the item it was asked for. The count of 1 below follows from the same
  // rule.
  EXPECT_EQ(item(s.ID, "site", "shop.example").Status, "pending");
  EXPECT_EQ(session(s.ID).MigratedCount, 1);

  // That run of the session's plan made the customer and its site: a site run takes them up.
  auto siteItem = item(s.ID, "site", "shop.example");
  auto taken = admin("POST", fmt::format("/sessions/{}/migrate-item/{}", s.ID, siteItem.ID));
  ASSERT_EQ(taken.status, 200) << taken.raw;
  EXPECT_EQ(taken.data().at("status"), "done");
  // Still one customer and one site after two runs: the second took up the existing rows instead
  // of adding more.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM customers"), 1);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM sites"), 1);

  // Another session's plan meets the site and says why.
  auto other = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  auto otherSite = item(other.ID, "site", "shop.example");
  auto again = admin("POST", fmt::format("/sessions/{}/migrate-item/{}", other.ID, otherSite.ID));
  // An item run reports its failure as a 500, whereas a customer run answers 200 and leaves the
  // failure on the item.
  EXPECT_EQ(again.status, 500) << again.raw;
  EXPECT_EQ(again.error(), "site shop.example: site \"shop.example\" already exists");
  auto after = item(other.ID, "site", "shop.example");
  EXPECT_EQ(after.Status, "error");
  // The caller and the stored item get the same text.
  EXPECT_EQ(after.ErrorMessage, again.error());

  // An ID that is not a number and a number without an item are told apart by their messages.
  EXPECT_EQ(admin("POST", fmt::format("/sessions/{}/migrate-item/x", s.ID)).error(), "invalid item ID");
  EXPECT_EQ(admin("POST", fmt::format("/sessions/{}/migrate-item/99999", s.ID)).error(), "item not found");
}

TEST_F(ImportTest, ARunOverAllTurnsPendingItemsDoneAndKeepsErrors) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  auto ftp = item(s.ID, "ftp", "shopftp");
  // The item is put into error before the run, with a text no run would write, so "earlier"
  // surviving below proves that the run left the item untouched.
  ASSERT_TRUE(db().updateFields<models::ImportSessionItem>(ftp.ID, {{"status", std::string("error")},
                                                                    {"error_message", std::string("earlier")}}));
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-all", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Alle Ressourcen migriert");
  EXPECT_EQ(a.data().at("customers_created"), 1);
  EXPECT_EQ(item(s.ID, "ftp", "shopftp").Status, "error");
  EXPECT_EQ(item(s.ID, "ftp", "shopftp").ErrorMessage, "earlier");
  EXPECT_EQ(item(s.ID, "cronjob", "php cron.php").Status, "done");
  const auto total = countRows(fmt::format("SELECT COUNT(*) FROM import_session_items WHERE session_id = {}", s.ID));
  // The item in error is the one not counted.
  EXPECT_EQ(session(s.ID).MigratedCount, total - 1);
}

TEST_F(ImportTest, ACompletedSessionIsReadButNeverRunAgain) {
  // The session is given a password so that there are credentials for completion to erase; the
  // check on CredentialsEnc below relies on it.
  auto s = addSession(importShopPlan(), {.Type = "plesk_ssh", .Host = "src.example", .Password = "pw"});
  auto done = admin("POST", fmt::format("/sessions/{}/complete", s.ID));
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.message(), "Session abgeschlossen");
  EXPECT_EQ(done.data().at("status"), "completed");
  EXPECT_FALSE(done.data().as_object().contains("items"));
  EXPECT_EQ(session(s.ID).CredentialsEnc, "");
  // Completing twice is accepted, and the session can still be read afterwards.
  EXPECT_EQ(admin("POST", fmt::format("/sessions/{}/complete", s.ID)).status, 200);
  EXPECT_EQ(admin("GET", fmt::format("/sessions/{}", s.ID)).status, 200);
  // The customer and the item named here exist, so the 400 comes from the state of the session and
  // not from an unknown name or ID.
  for (const auto& path : {fmt::format("/sessions/{}/migrate-all", s.ID),
                           fmt::format("/sessions/{}/migrate-customer/acme", s.ID),
                           fmt::format("/sessions/{}/sync-item/{}", s.ID, item(s.ID, "site", "shop.example").ID)}) {
    auto a = admin("POST", path);
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.error(), "session is not active");
  }
  EXPECT_EQ(admin("POST", "/sessions/99999/complete").status, 404);
}

TEST_F(ImportTest, ARestartTurnsLeftoverRunningItemsIntoErrors) {
  auto s = addSession(importShopPlan(), {.Type = "enhance_ssh", .Host = "src.example"});
  auto site = item(s.ID, "site", "shop.example");
  // Writes the status directly to imitate a process that stopped in the middle of a run; the
  // startup step is then called by hand in place of a restart.
  ASSERT_TRUE(db().updateFields<models::ImportSessionItem>(site.ID, {{"status", std::string("running")}}));
  models::RunStartupFixups(db());
  auto after = item(s.ID, "site", "shop.example");
  EXPECT_EQ(after.Status, "error");
  EXPECT_EQ(after.ErrorMessage, "interrupted: server restarted");
  // Items that were not running are left as they were.
  EXPECT_EQ(item(s.ID, "customer", "acme").Status, "pending");
}

// A reseller entry's sites are never made: every run leaves them, and their objects,
// "skipped" with the warning that says so, never "done"; the reseller itself is done.
TEST_F(ImportTest, TheSitesOfAResellerEndSkippedInEveryRun) {
  // One session per run, each with a reseller of its own.
  auto resellerSession = [&](const std::string& login) {
    auto plan = importCustomerPlan(login);
    plan.Customers.front().IsReseller = true;
    return addSession(plan, {.Type = "plesk_ssh", .Host = "src.example"});
  };
  // Checks the reseller's site, database and mailbox, which must all carry the same warning, since
  // the reason lies with the reseller and not with the single object.
  auto skipped = [&](const models::ImportSession& s, const std::string& login) {
    const auto why = "sites of reseller " + login + " are not imported";
    for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{
             {"site", login + ".example"}, {"database", login + "db"}, {"mailbox", "info@" + login + ".example"}}) {
      auto it = item(s.ID, type, name);
      EXPECT_EQ(it.Status, "skipped") << type << " " << name;
      EXPECT_EQ(it.ErrorMessage, why) << type << " " << name;
    }
  };

  auto s = resellerSession("res1");
  auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/res1", s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.data().at("warnings").at(0), "sites of reseller res1 are not imported");
  EXPECT_EQ(item(s.ID, "customer", "res1").Status, "done");
  skipped(s, "res1");

  s = resellerSession("res2");
  ASSERT_EQ(admin("POST", fmt::format("/sessions/{}/migrate-all", s.ID)).status, 200);
  skipped(s, "res2");
  // Just the reseller itself counts as migrated; skipped items do not.
  EXPECT_EQ(session(s.ID).MigratedCount, 1);

  // An object's own run makes nothing either, and says so.
  s = resellerSession("res3");
  auto db3 = item(s.ID, "database", "res3db");
  a = admin("POST", fmt::format("/sessions/{}/migrate-item/{}", s.ID, db3.ID));
  // Skipping is no failure: the item run answers 200 where an item in error gives 500, and the
  // message says "übersprungen" in place of "migriert".
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "database res3db übersprungen");
  EXPECT_EQ(a.data().at("status"), "skipped");
  EXPECT_EQ(item(s.ID, "database", "res3db").ErrorMessage, "sites of reseller res3 are not imported");
}

}  // namespace
}  // namespace hd::test::importer
