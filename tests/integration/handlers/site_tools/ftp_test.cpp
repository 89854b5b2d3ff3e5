// FTP logins through the route table: creation, lists, deletion and password reset against
// fake agents, with the web-space rule, the gate, the undo of a failed insert, racing
// creations and customers with sites on two servers.
#include <gtest/gtest.h>

#include <thread>

#include "integration/handlers/site_tools/site_tools_fixture.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"
#include "services/db_password.hpp"
#include "services/linux_user.hpp"
#include "support/eventually.hpp"

namespace hd::test::sitetools {
namespace {

using namespace std::chrono_literals;

// Runs FTP logins through creation, listing, password reset and deletion, comparing the answer,
// the stored row and what the fake agents were sent. Creation is the centre: the home directory,
// the login name and the package limits are checked and the row is inserted before the agent hears
// of it. Later requests find their server through the account's subscription. Some tests insert
// rows directly to get states that creation would refuse, and such rows have no login on the
// agent.
class FTPAccounts : public SiteToolsTest {
 protected:
  // The Linux user name is read from the site's row, as the fixture chooses it. If the site is
  // missing the expectation fails and the bare parent directory is returned, which avoids
  // dereferencing an empty result.
  std::string siteHome(std::uint64_t siteID) {
    auto site = db().find<models::Site>(siteID);
    EXPECT_TRUE(site);
    return "/var/www/customers/" + (site ? site->LinuxUsername : std::string());
  }
  // A "site_id" of 0 names no site, which leaves the choice of the server to the route. The texts
  // go into the JSON unescaped, so callers can pass escapes such as "\\n" to get control
  // characters.
  Answer create(const std::string& token, const std::string& username, const std::string& home,
                std::uint64_t siteID = 0) {
    return as(token, "POST", "/api/v1/ftp/accounts",
              fmt::format(R"({{"username": "{}", "home_dir": "{}", "site_id": {}}})", username, home, siteID));
  }
  // Bypasses the route, so no name check runs and no agent is told. The returned id is the one the
  // insert filled in.
  std::uint64_t addAccountRow(std::uint64_t customerID, std::uint64_t subscriptionID, const std::string& username) {
    models::FTPAccount a;
    a.CustomerID = customerID;
    a.SubscriptionID = subscriptionID;
    a.Username = username;
    a.HomeDir = "/var/www/customers/" + username;
    EXPECT_TRUE(db().insert(a));
    return a.ID;
  }
  // Changes ASCII letters only, which is enough for the login names used here.
  static std::string upper(std::string s) {
    for (auto& ch : s)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return s;
  }
};

TEST_F(FTPAccounts, CreateListResetDelete) {
  auto t = addTenant();
  auto home = siteHome(t.siteID) + "/public_html";
  // Started before the first request so that the lines of both the creation and the reset are
  // captured.
  LogCapture logs;
  auto a = create(t.token, "shop_ftp", home);
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "FTP-Account erfolgreich angelegt");
  // The answer shows the password in plain text, so it must not be kept in any cache.
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  std::string password(a.data().at("generated_password").as_string());
  EXPECT_EQ(password.size(), services::kDBPasswordLength);
  // A fixed number of members, so a field added to the answer has to be accepted here knowingly.
  EXPECT_EQ(a.data().as_object().size(), 7u);
  auto id = a.data().at("id").to_number<std::uint64_t>();

  auto sent = agent->requests("POST", "/api/v1/ftp/accounts");
  ASSERT_EQ(sent.size(), 1u);
  // The agent must be given the very password shown to the caller, otherwise the login would not
  // work.
  EXPECT_EQ(text(sent[0].json().at("password")), password);
  EXPECT_EQ(text(sent[0].json().at("home_dir")), home);
  auto row = db().find<models::FTPAccount>(id);
  ASSERT_TRUE(row);
  // The request named no site; the subscription was found through the customer's own one.
  EXPECT_EQ(row->SubscriptionID, t.subscriptionID);
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE action = 'create' AND resource_type = 'ftp_account'"), 1);

  auto adminList = as(adminToken(), "GET", "/api/v1/admin/ftp/accounts?search=shop");
  ASSERT_EQ(adminList.status, 200) << adminList.raw;
  const auto& item = adminList.data().at("data").as_array().at(0);
  EXPECT_EQ(text(item.at("server_hostname")), "localhost");
  EXPECT_EQ(text(item.at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
  auto own = as(t.token, "GET", "/api/v1/ftp/accounts");
  ASSERT_EQ(own.status, 200) << own.raw;
  // The customer's list has the same member as the administrator's, but leaves the host name
  // empty.
  EXPECT_EQ(text(own.data().at("data").as_array().at(0).at("server_hostname")), "");
  EXPECT_EQ(own.data().at("total").to_number<int>(), 1);
  // Unlike the cron list, which answers 200 with no entries, this list reports a filter that is no
  // number as an error.
  EXPECT_EQ(as(t.token, "GET", "/api/v1/ftp/accounts?subscription_id=abc").status, 500);

  auto reset = as(t.token, "PUT", fmt::format("/api/v1/ftp/accounts/{}/password", id));
  ASSERT_EQ(reset.status, 200) << reset.raw;
  std::string second(reset.data().at("generated_password").as_string());
  EXPECT_NE(second, password);
  // The agent knows the account by its login name, not by the row's id, so the name forms part of
  // the path.
  auto changed = agent->requests("PUT", "/api/v1/ftp/accounts/shop_ftp/password");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(text(changed[0].json().at("password")), second);

  auto del = as(t.token, "DELETE", fmt::format("/api/v1/ftp/accounts/{}", id));
  ASSERT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/ftp/accounts/shop_ftp").size(), 1u);
  EXPECT_EQ(rows("ftp_accounts"), 0);
  // Neither password may appear in any line logged since the start, including those of the
  // deletion.
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.find(password), std::string::npos) << l;
    EXPECT_EQ(l.find(second), std::string::npos) << l;
  }
}

// Delivered in the background for the acting user; a loopback endpoint is refused and
// recorded with status 0, which is enough to see the event.
TEST_F(FTPAccounts, CreationRaisesItsWebhookForTheActingUser) {
  auto t = addTenant();
  models::WebhookEndpoint ep;
  ep.UserID = t.user.ID;
  ep.URL = "http://127.0.0.1:9/hook";
  ep.Events = "ftp.created";
  ep.Active = true;
  ASSERT_TRUE(db().insert(ep));
  ASSERT_EQ(create(t.token, "hooked", siteHome(t.siteID)).status, 201);
  std::vector<models::WebhookDelivery> got;
  // The delivery is written some time after the answer, so the table is polled. A failed query
  // keeps the previous result and simply leads to another try.
  eventually([&] {
    got = db().list<models::WebhookDelivery>(db::where("endpoint_id = $1", ep.ID)).value_or(got);
    return !got.empty();
  });
  // Asserted, not just expected, because the lines below index into the result.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "ftp.created");
  EXPECT_NE(got[0].Payload.find("\"username\":\"hooked\""), std::string::npos) << got[0].Payload;
  EXPECT_NE(got[0].Payload.find("\"ftp_account_id\""), std::string::npos) << got[0].Payload;
  // Searches for the word itself, so a member named "generated_password" would be caught as well
  // as the value's usual name.
  EXPECT_EQ(got[0].Payload.find("password"), std::string::npos) << got[0].Payload;
}

TEST_F(FTPAccounts, HomeDirectoryMustLieInTheCustomersWebSpace) {
  auto t = addTenant();
  auto other = addTenant();
  auto home = siteHome(t.siteID);
  struct Case {
    std::string home;
    int status;
  };
  // One trailing slash is accepted, a doubled one is not. "/var/www/customers/" is 19 characters
  // long, so substr(19) leaves just the other tenant's user name, and the path with "/../" would
  // lead into that tenant's home. The literal "\\\\" reaches the route as a single backslash. The
  // last case contains the right home but does not start with it.
  const std::vector<Case> cases = {
      {home, 201},
      {home + "/logs/", 201},
      // The agent writes the home into the server's one FTP user database: a plain path
      // only, whatever lies inside the web space.
      {home + "//logs/", 400},
      {home + "/x\\nroot2:x:0:0::/:::", 400},
      {home + "/x\\ry", 400},
      {home + "/x\\ty", 400},
      {home + "/x:y", 400},
      {home + "/x#y", 400},
      {home + "/x$y", 400},
      {home + "/x%y", 400},
      {home + "/x\\\\y", 400},
      {home + "/x\\u2028y", 400},
      {home + "/" + std::string(5000, 'a'), 400},
      {"/", 400},
      {siteHome(other.siteID), 400},
      {home + "/../" + siteHome(other.siteID).substr(19), 400},
      {home + "/./x", 400},
      {home + "x", 400},  // a longer name is another directory
      {"relative/" + home, 400},
  };
  // Gives each case a login of its own (u1, u2 and so on), so a refusal can never come from a name
  // already taken.
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.home);
    auto a = create(t.token, fmt::format("u{}", ++n), tc.home);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 400) {
      EXPECT_EQ(a.message(), "Ungültige Anfrage");
    }
  }
  EXPECT_EQ(rows("ftp_accounts"), 2);
  // Only the two accepted homes got as far as the agent; no refused path was sent there to be
  // judged.
  EXPECT_EQ(agent->requests("POST", "/api/v1/ftp/accounts").size(), 2u);
}

// A login is never one of the server's own accounts (in any case) nor a name a site, a
// subscription or another login holds; both refusals come before any agent call.
TEST_F(FTPAccounts, ReservedAndTakenLoginsAreRefused) {
  auto t = addTenant();
  auto other = addTenant();
  // The names are read back from the rows because the fixture assigns them.
  auto otherSite = db().find<models::Site>(other.siteID);
  auto otherSub = db().find<models::Subscription>(other.subscriptionID);
  auto ownSite = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(otherSite && otherSub && ownSite);
  // Belongs to the other customer: login names are unique across all customers, not within one.
  addAccountRow(other.customer.ID, other.subscriptionID, "existing");
  // A killed provisioning's user: the server may hold it, and its removal takes the login too.
  ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) "
                        "VALUES ('site', 1, 'leftover1a2b', 'left.example', now())"));
  struct Case {
    std::string login;
    int status;
    std::string error;
  };
  // The order matters for "shop_ftp": the first request takes the name and the upper-case one must
  // then collide with it. "existing2" is allowed beside "existing", which shows that whole names
  // are compared and not beginnings. The tenant's own site user is refused just like a stranger's.
  const std::vector<Case> cases = {
      {"root", 400, "reserved username"},
      {"ROOT", 400, "reserved username"},
      {"Postgres", 400, "reserved username"},
      {"vmail", 400, "reserved username"},
      {"_apt", 400, "reserved username"},
      {otherSite->LinuxUsername, 409, "username already in use"},
      {otherSub->LinuxUsername, 409, "username already in use"},
      {ownSite->LinuxUsername, 409, "username already in use"},
      {"existing", 409, "username already in use"},
      // Letters compared without case, against every holder.
      {upper(otherSite->LinuxUsername), 409, "username already in use"},
      {upper(otherSub->LinuxUsername), 409, "username already in use"},
      {upper(ownSite->LinuxUsername), 409, "username already in use"},
      {"EXISTING", 409, "username already in use"},
      {"Existing", 409, "username already in use"},
      {"leftover1a2b", 409, "username already in use"},
      {"LeftOver1A2B", 409, "username already in use"},
      {"shop_ftp", 201, ""},
      {"SHOP_FTP", 409, "username already in use"},
      {"ab", 201, ""},
      {"existing2", 201, ""},
  };
  const auto home = siteHome(t.siteID);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.login);
    auto a = create(t.token, tc.login, home);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    // The two refusals differ in status and text: a reserved name can never be had, a taken one
    // might become free.
    if (tc.status == 400) {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), "Benutzername ist reserviert");
    } else if (tc.status == 409) {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), "Dieser FTP-Benutzername ist bereits vergeben");
    }
  }
  // Administrators are held to the same rule.
  auto admin = as(adminToken(), "POST", "/api/v1/admin/ftp/accounts",
                  fmt::format(R"({{"customer_id": {}, "username": "Vmail", "home_dir": "{}"}})", t.customer.ID, home));
  EXPECT_EQ(admin.status, 400) << admin.raw;
  auto sent = agent->requests("POST", "/api/v1/ftp/accounts");
  // Only the three logins answered with 201, in the order of the table.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(text(sent[0].json().at("username")), "shop_ftp");
  EXPECT_EQ(text(sent[1].json().at("username")), "ab");
  EXPECT_EQ(text(sent[2].json().at("username")), "existing2");
  // The row inserted at the start plus the three created ones.
  EXPECT_EQ(rows("ftp_accounts"), 4);

  // A reserved login stored before this rule never reaches the agent (its last check).
  auto stored = addAccountRow(t.customer.ID, t.subscriptionID, "root");
  // The total so far includes the three creations, so the check below compares with it instead of
  // with zero.
  const auto before = agentCalls();
  for (auto [method, path] : {std::pair{"DELETE", fmt::format("/api/v1/ftp/accounts/{}", stored)},
                              std::pair{"PUT", fmt::format("/api/v1/ftp/accounts/{}/password", stored)}}) {
    auto a = as(t.token, method, path);
    // A failure on the way to the agent counts as an agent error, hence 502 and not the 400 that a
    // creation gets.
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_NE(a.error().find("reserved Linux user \"root\""), std::string::npos) << a.raw;
  }
  EXPECT_EQ(agentCalls(), before);
  // Four from before and the reserved one: its refused deletion must leave the row in place.
  EXPECT_EQ(rows("ftp_accounts"), 5);
}

// The in-use lookup reads each table through its lower-case index.
TEST_F(FTPAccounts, TheLoginLookupUsesTheLowerCaseIndexes) {
  std::string text;
  // The setting is LOCAL and ends with the transaction, so later queries on the same connection
  // are planned as usual.
  ASSERT_TRUE(db().transaction([&](db::Tx& tx) -> Status {
    // Tiny tables: without this the planner rightly prefers a scan.
    if (auto r = tx.exec("SET LOCAL enable_seqscan = off"); !r) return std::unexpected(r.error());
    // Explains the very statement the service runs, so a change to it that no longer fits the
    // indexes fails here. EXPLAIN only plans the query, and the result does not depend on matching
    // rows.
    auto plan = tx.query("EXPLAIN " + std::string(services::kFTPLoginHolderSQL), {std::string("TBUser")});
    if (!plan) return std::unexpected(plan.error());
    for (const auto& r : *plan) text += std::string(r[0].c_str()) + "\n";
    return ok();
  }));
  // The statement looks into three tables, and the plan must name the index of each one.
  for (const char* index : {"idx_ftp_accounts_username_lower", "idx_sites_linux_username_lower",
                            "idx_subscriptions_linux_username_lower"})
    EXPECT_NE(text.find(index), std::string::npos) << index << "\n" << text;
}

TEST_F(FTPAccounts, TheGateHoldsForAdministratorsToo) {
  auto t = addTenant(1, [](models::Package& p) { p.PermCreateFTP = false; });
  // A limit of one account, so the first creation succeeds and the second meets the quota.
  auto full = addTenant(1, [](models::Package& p) { p.MaxFTPAccounts = 1; });
  auto admin = adminToken();
  auto adminCreate = [&](std::uint64_t customerID, const std::string& user, const std::string& home) {
    return as(admin, "POST", "/api/v1/admin/ftp/accounts",
              fmt::format(R"({{"customer_id": {}, "username": "{}", "home_dir": "{}"}})", customerID, user, home));
  };
  auto refused = adminCreate(t.customer.ID, "denied", siteHome(t.siteID));
  EXPECT_EQ(refused.status, 403) << refused.raw;
  EXPECT_EQ(refused.error(), "permission_denied");
  // An unknown customer is reported as having no subscription, whereas a customer id of 0 counts
  // as not given.
  EXPECT_EQ(adminCreate(999999, "ghost", "/var/www/customers/x").error(), "no_subscription");
  EXPECT_EQ(adminCreate(0, "nobody", "/x").error(), "customer_id required");
  EXPECT_EQ(adminCreate(full.customer.ID, "first", siteHome(full.siteID)).status, 201);
  auto second = adminCreate(full.customer.ID, "second", siteHome(full.siteID));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "quota_exceeded");
  // This tenant's quota is already used up, yet the answer speaks of the name: the name is checked
  // before the quota.
  EXPECT_EQ(adminCreate(full.customer.ID, "bad-name", siteHome(full.siteID)).error(), "invalid username");
  // Only "first" was created; every other request was refused before the agent was called.
  EXPECT_EQ(agent->requests("POST", "/api/v1/ftp/accounts").size(), 1u);
}

// The row comes before the agent's login: a refused insert never reaches the agent.
TEST_F(FTPAccounts, AFailedInsertNeverReachesTheAgent) {
  auto t = addTenant();
  // Lets the insert fail inside the database after all checks of the route have passed, which no
  // ordinary request could bring about.
  ASSERT_TRUE(db().exec("CREATE FUNCTION hd_test_refuse_ftp() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused'; END $$"));
  ASSERT_TRUE(db().exec("CREATE TRIGGER hd_test_refuse_ftp BEFORE INSERT ON ftp_accounts FOR EACH ROW "
                        "EXECUTE FUNCTION hd_test_refuse_ftp()"));
  auto a = create(t.token, "lost", siteHome(t.siteID));
  // Dropped before the checks, so the table accepts rows again whatever their outcome.
  ASSERT_TRUE(db().exec("DROP TRIGGER hd_test_refuse_ftp ON ftp_accounts"));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(agent->requests("POST", "/api/v1/ftp/accounts").size(), 0u);
  // No removal either: since no login was made there is nothing to undo, and a removal by name
  // could hit someone else's.
  EXPECT_EQ(agent->requests("DELETE", "/api/v1/ftp/accounts/lost").size(), 0u);
}

TEST_F(FTPAccounts, RacingCreationsOfOneNameKeepTheWinnersLogin) {
  auto t = addTenant();
  auto other = addTenant();
  // One name, also written in another case: the lock holds both alike.
  const std::pair<std::string, std::string> pairs[] = {{"shared", "shared"}, {"mixed", "MIXED"}};
  for (const auto& [mine, theirs] : pairs) {
    SCOPED_TRACE(mine + " / " + theirs);
    // The counts below are per pair, so the first pair's requests must not remain.
    agent->clearRequests();
    // A slow agent: without serialisation both requests would reach it, and the loser's
    // undo would remove the winner's login.
    agent->script("POST", "/api/v1/ftp/accounts", fake::Reply::data(nullptr).after(300ms));
    // A second slow reply for the case that both requests get through, so that the loser would be
    // just as slow and the overlap would show.
    agent->script("POST", "/api/v1/ftp/accounts", fake::Reply::data(nullptr).after(300ms));
    // Each thread writes its own answer, and both are read only after the joins, so no lock is
    // needed.
    Answer a, b;
    std::thread first([&] { a = create(t.token, mine, siteHome(t.siteID)); });
    std::thread second([&] { b = create(other.token, theirs, siteHome(other.siteID)); });
    first.join();
    second.join();
    std::vector<int> statuses{a.status, b.status};
    // Either thread may win, so the statuses are sorted before they are compared with 201 and 409.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{201, 409})) << a.raw << b.raw;
    EXPECT_EQ(agent->requests("POST", "/api/v1/ftp/accounts").size(), 1u);
    // Adds up both spellings, since the loser's undo would use its own. For the first pair they
    // are equal and the same zero is counted twice.
    EXPECT_EQ(agent->requests("DELETE", "/api/v1/ftp/accounts/" + mine).size() +
                  agent->requests("DELETE", "/api/v1/ftp/accounts/" + theirs).size(),
              0u);
    // "mine" is the lower-case spelling in both pairs, so it can be compared with lower(username)
    // whichever request won.
    EXPECT_EQ(countRows(fmt::format("SELECT COUNT(*) FROM ftp_accounts WHERE lower(username) = '{}'", mine)), 1);
    // The loser never called the agent, so one slow reply is still queued and would otherwise
    // carry over into the next round.
    agent->clearScripts();
  }
}

TEST_F(FTPAccounts, AccountsLiveOnTheServerOfTheirSubscription) {
  auto t = addTenant();  // site on server 1, the customer's lowest-id site
  auto second = startAgent();
  addServer(*second, 2);
  models::Subscription sub;
  sub.CustomerID = t.customer.ID;
  // Shares the package of the first subscription, so permissions and limits are the same and only
  // the server differs.
  sub.PackageID = db().find<models::Subscription>(t.subscriptionID)->PackageID;
  sub.LinuxUsername = "ftp_two";
  sub.MainDomain = "ftp-two.example";
  ASSERT_TRUE(db().insert(sub));
  auto siteOnTwo = addSite(t.customer.ID, sub.ID, 2);

  // Home and site id both belong to the second site. The id is what leads to the second
  // subscription and so to server 2.
  auto a = create(t.token, "on_two", siteHome(siteOnTwo), siteOnTwo);
  ASSERT_EQ(a.status, 201) << a.raw;
  auto id = a.data().at("id").to_number<std::uint64_t>();
  EXPECT_EQ(db().find<models::FTPAccount>(id)->SubscriptionID, sub.ID);
  // Neither this request nor the deletion names a site; the server has to be found from the
  // subscription stored with the account.
  EXPECT_EQ(as(t.token, "PUT", fmt::format("/api/v1/ftp/accounts/{}/password", id)).status, 200);
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/ftp/accounts/{}", id)).status, 200);
  EXPECT_EQ(second->requests("POST", "/api/v1/ftp/accounts").size(), 1u);
  EXPECT_EQ(second->requests("PUT", "/api/v1/ftp/accounts/on_two/password").size(), 1u);
  EXPECT_EQ(second->requests("DELETE", "/api/v1/ftp/accounts/on_two").size(), 1u);
  // The first agent must have heard nothing, although the customer's lowest-id site is on its
  // server.
  EXPECT_EQ(agentCalls(), 0u);

  // A site id of another customer counts as absent: the customer's first site decides.
  auto other = addTenant();
  // The home is the customer's own, so the path rule is met and only the foreign site id is put to
  // the test.
  auto b = create(t.token, "fallback", siteHome(t.siteID), other.siteID);
  ASSERT_EQ(b.status, 201) << b.raw;
  EXPECT_EQ(db().find<models::FTPAccount>(b.data().at("id").to_number<std::uint64_t>())->SubscriptionID,
            t.subscriptionID);
  EXPECT_EQ(agent->requests("POST", "/api/v1/ftp/accounts").size(), 1u);
}

TEST_F(FTPAccounts, WithoutAnyServerNothingIsPromised) {
  auto t = addTenant(0);  // no site anywhere
  // With no site to define the web space, the subscription gets a home of its own. Otherwise the
  // path could be refused with 400 before the search for a server begins.
  ASSERT_TRUE(db().exec("UPDATE subscriptions SET home_dir = '/var/www/customers/bare' WHERE id = $1",
                        {db::toValue(t.subscriptionID)}));
  auto a = create(t.token, "nowhere", "/var/www/customers/bare/htdocs");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.error(), "no server");
  EXPECT_EQ(a.message(), "Kein Server für dieses FTP-Konto gefunden");
  // The missing server is noticed without leaving a row behind.
  EXPECT_EQ(rows("ftp_accounts"), 0);

  auto id = addAccountRow(t.customer.ID, t.subscriptionID, "imported");
  // A reset needs an agent to set the password, so it fails without a server. The deletion below
  // succeeds, since there is no login anywhere that could be left over.
  EXPECT_EQ(as(t.token, "PUT", fmt::format("/api/v1/ftp/accounts/{}/password", id)).status, 502);
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/ftp/accounts/{}", id)).status, 200);
  EXPECT_EQ(rows("ftp_accounts"), 0);
  EXPECT_EQ(agentCalls(), 0u);
}

TEST_F(FTPAccounts, CustomersReachOnlyTheirOwnAccounts) {
  auto t = addTenant();
  auto other = addTenant();
  auto id = addAccountRow(other.customer.ID, other.subscriptionID, "theirs");
  for (auto [method, path] : {std::pair{"DELETE", fmt::format("/api/v1/ftp/accounts/{}", id)},
                              std::pair{"PUT", fmt::format("/api/v1/ftp/accounts/{}/password", id)}}) {
    auto a = as(t.token, method, path);
    // Another customer's account is reported as not found, not as forbidden.
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.error(), "ftp account not found");
  }
  auto list = as(t.token, "GET", "/api/v1/ftp/accounts");
  EXPECT_EQ(list.data().at("total").to_number<int>(), 0);
  EXPECT_EQ(agentCalls(), 0u);
  // The row is still there, so the 404 for the deletion was not given after removing it.
  EXPECT_EQ(rows("ftp_accounts"), 1);
  EXPECT_EQ(call("GET", "/api/v1/ftp/accounts").status, 401);
}

}  // namespace
}  // namespace hd::test::sitetools
