// One-time sign-on into phpMyAdmin and webmail: tokens that work once and for 60 seconds,
// the addresses chosen, the plain-text answers of the public routes and the clean-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/common/webmail_page.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"

namespace hd::test::databases {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with the body of a 410, after a second use as well as after expiry and
// for webmail as well as phpMyAdmin, so the wording must be the same on those paths.
constexpr std::string_view kGone = "Token ungültig oder abgelaufen. Bitte erneut versuchen.";

// Gives each test a tenant with one database, made on the fake agent and entered in the panel's
// tables under the same name. Tests that need a refused or foreign owner add further tenants
// themselves.
class SignOn : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp only returns from that function. Without this check the lines below
    // would go on to use a fixture that was not set up.
    if (IsSkipped()) return;
    t = addTenant();
    dbName = fmt::format("c{}_app", t.customer.ID);
    createOn(*agent, dbName);
    dbID = addDatabaseRow(t.customer.ID, dbName, 1, t.subscriptionID);
  }
  void TearDown() override {
    // The clock is global, so a manual one left in place would stand still for the tests that
    // follow in the same process. Resetting it is harmless for tests that never replaced it.
    setClock(nullptr);
    DatabaseTest::TearDown();
  }
  // Starts at the present time cut to whole seconds, so sessions and rows made under the real
  // clock stay plausible. The caller keeps the pointer and moves time for the code under test with
  // advance().
  std::shared_ptr<ManualClock> manualClock() {
    auto c = std::make_shared<ManualClock>(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    setClock(c);
    return c;
  }
  // The redirect address the token route answers (checked), without the API prefix.
  std::string pmaLink(const std::string& token, std::uint64_t id, bool adminRoute = false) {
    // The checks here are EXPECT and not ASSERT, because gtest's ASSERT macros need a function
    // returning void. On failure the caller gets an empty string and the test goes on.
    auto a = as(token, "POST",
                fmt::format("/api/v1/{}databases/{}/phpmyadmin-token", adminRoute ? "admin/" : "", id));
    EXPECT_EQ(a.status, 200) << a.raw;
    if (a.status != 200) return {};
    std::string url = text(a.data().at("redirect_url"));
    EXPECT_TRUE(url.starts_with("/api/v1/databases/phpmyadmin-redirect?token=")) << url;
    return url;
  }
  // Takes everything after "token=" (6 characters), so the token must be the last parameter of the
  // link. The link must contain one: the empty string of a failed pmaLink makes substr throw.
  static std::string tokenOf(const std::string& link) { return link.substr(link.find("token=") + 6); }
  std::uint64_t addMailbox(std::uint64_t customerID, std::uint64_t subscriptionID, std::string_view password,
                           std::string_view local = "info") {
    models::Mailbox m;
    m.CustomerID = customerID;
    m.SubscriptionID = subscriptionID;
    m.Email = fmt::format("{}{}@example.com", local, customerID);
    m.Domain = "example.com";
    // Encrypted with the key of the running application, so the webmail handler can recover the
    // plain text. An empty password leaves the field unset, which is the "no password stored"
    // case.
    if (!password.empty()) m.PasswordEnc = *crypto::Encrypt(w->encKey, password);
    EXPECT_TRUE(db().insert(m));
    return m.ID;
  }
  Tenant t;
  std::string dbName;
  std::uint64_t dbID = 0;
};

TEST_F(SignOn, PhpMyAdminTokenOpensOnce) {
  auto link = pmaLink(t.token, dbID);
  auto token = tokenOf(link);
  EXPECT_EQ(token.size(), 40u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto first = call("GET", link);  // no credentials: the browser opens it
  ASSERT_EQ(first.status, 302) << first.raw;
  EXPECT_EQ(first.header("Location"), "/phpmyadmin/signon.php?token=" + token);
  auto login = agent->requests("POST", "/api/v1/databases/phpmyadmin-sso-user");
  // One redirect must cause exactly one temporary login and one stored sign-on entry. A repeated
  // request would leave a login behind that nobody uses.
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(text(login[0].json().at("db_name")), dbName);
  auto signon = agent->requests("POST", "/api/v1/databases/phpmyadmin-signon-token");
  ASSERT_EQ(signon.size(), 1u);
  // The agent must store the credentials under the very token that the Location header hands to
  // signon.php, or the two could not be matched.
  EXPECT_EQ(text(signon[0].json().at("token")), token);
  // The "data" field is itself JSON packed as a string inside the JSON body, hence the second
  // parse.
  auto data = boost::json::parse(text(signon[0].json().at("data"))).as_object();
  ASSERT_EQ(data.size(), 2u);
  // Boost.JSON objects keep the order of insertion, so begin() is the first key in the text. This
  // pins "user" before "pass", not just the presence of both.
  EXPECT_EQ(data.begin()->key(), "user");
  EXPECT_TRUE(text(data.at("user")).starts_with("pma_"));
  EXPECT_FALSE(text(data.at("pass")).empty());

  auto second = call("GET", link);
  EXPECT_EQ(second.status, 410);
  EXPECT_EQ(second.raw, kGone);
  EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
}

// Taking a token must be one atomic step. If looking it up and removing it were separate, both
// threads could find it and both would get 302. The race is played five times, since a single
// round may happen to run in sequence.
TEST_F(SignOn, TwoPresentationsAtOnceLetExactlyOneThrough) {
  for (int round = 0; round < 5; ++round) {
    auto link = pmaLink(t.token, dbID);
    Answer a, b;
    std::thread ta([&] { a = call("GET", link); });
    std::thread tb([&] { b = call("GET", link); });
    ta.join();
    tb.join();
    // Either thread may win, so the statuses are sorted before they are compared. Reading them is
    // sound only after both joins.
    std::vector<int> s{a.status, b.status};
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, (std::vector<int>{302, 410}));
  }
}

TEST_F(SignOn, TokensExpireAfterSixtySecondsAndAreSwept) {
  auto clock = manualClock();
  // The token store is shared by the whole process and may still hold tokens of earlier tests, so
  // the size is compared with this starting value and not with zero.
  auto before = handlers::phpMyAdminTokens().size();
  auto late = pmaLink(t.token, dbID);
  clock->advance(61s);
  auto a = call("GET", late);
  EXPECT_EQ(a.status, 410);
  EXPECT_EQ(a.raw, kGone);
  EXPECT_EQ(handlers::phpMyAdminTokens().size(), before);  // gone at its presentation

  auto swept = pmaLink(t.token, dbID);
  auto kept = pmaLink(t.token, dbID);
  clock->advance(30s);
  auto fresh = pmaLink(t.token, dbID);
  clock->advance(31s);  // the first two are 61 s old, the third 31 s
  // At least two, not exactly two: leftovers of other tests may have expired as well and are swept
  // in the same pass.
  EXPECT_GE(handlers::phpMyAdminTokens().sweep(), 2u);
  EXPECT_EQ(call("GET", swept).status, 410);
  EXPECT_EQ(call("GET", kept).status, 410);
  // Shows that the sweep goes by age: at 31 seconds this token is still within its 60 and must
  // have survived.
  EXPECT_EQ(call("GET", fresh).status, 302);
}

TEST_F(SignOn, RedirectFailuresAnswerInPlainTextAndSpendTheToken) {
  auto missing = call("GET", "/api/v1/databases/phpmyadmin-redirect");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.raw, "missing token");
  EXPECT_EQ(call("GET", "/api/v1/databases/phpmyadmin-redirect?token=").status, 400);
  // A token of the right form that was never issued counts as gone (410), while a missing or empty
  // one is a bad request (400).
  EXPECT_EQ(call("GET", "/api/v1/databases/phpmyadmin-redirect?token=" + std::string(40, 'a')).status, 410);

  auto link = pmaLink(t.token, dbID);
  // With its server inactive the database has no agent to reach, so the redirect fails after the
  // token has been taken.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto down = call("GET", link);
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.raw, "Agent nicht erreichbar — bitte Administrator kontaktieren");
  ASSERT_TRUE(db().exec("UPDATE servers SET active = true WHERE id = 1"));
  // The server is active again by now, so the 410 can only come from the token having been spent
  // by the failed attempt.
  EXPECT_EQ(call("GET", link).status, 410);

  link = pmaLink(t.token, dbID);
  // The scripted error must serve a single request: the next step has to get past the creation of
  // the login to reach the failure of the sign-on entry.
  agent->script("POST", "/api/v1/databases/phpmyadmin-sso-user", fake::Reply::error(500, "no"));
  auto refused = call("GET", link);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.raw, "Temporärer Login-Benutzer konnte nicht erstellt werden");

  link = pmaLink(t.token, dbID);
  agent->script("POST", "/api/v1/databases/phpmyadmin-signon-token", fake::Reply::error(500, "no"));
  auto unsaved = call("GET", link);
  EXPECT_EQ(unsaved.status, 500);
  EXPECT_EQ(unsaved.raw, "Signon-Token konnte nicht erstellt werden");
}

// A token names a database of the caller's customer; whatever became of it before the
// redirect, the agent is asked only for that database still there and still theirs.
TEST_F(SignOn, RedemptionFindsTheDatabaseStillTheCallers) {
  auto other = addTenant();
  const std::string admin = adminToken();
  // The token is held by pointer so that one table can mix the customer's and the administrator's.
  // An empty change means that nothing happens between issue and redirect.
  struct Row {
    const char* name;
    const std::string* token;
    std::string change;  // SQL run between issue and redirect, $1 the database's id
    int status;
  };
  // The renamed row still exists and still belongs to the customer, yet gives 404, so the name at
  // the time of issue counts too. An administrator's token gets no exception for a deleted row.
  // The two controls prove that the 404s come from the change and not from the setup.
  const Row rows[] = {
      {"deleted", &t.token, "DELETE FROM databases WHERE id = $1", 404},
      {"given to another customer", &t.token,
       fmt::format("UPDATE databases SET customer_id = {} WHERE id = $1", other.customer.ID), 404},
      {"renamed", &t.token, "UPDATE databases SET name = name || '_b' WHERE id = $1", 404},
      {"deleted, an administrator's token", &admin, "DELETE FROM databases WHERE id = $1", 404},
      {"control: unchanged", &t.token, "", 302},
      {"control: an administrator's token", &admin, "", 302},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a name of its own, because the SQL changes only the panel's row and the
    // database made on the agent stays there.
    const std::string name = fmt::format("c{}_redeem{}", t.customer.ID, n++);
    createOn(*agent, name);
    const auto id = addDatabaseRow(t.customer.ID, name, 1, t.subscriptionID);
    auto link = pmaLink(*r.token, id);
    if (!r.change.empty()) {
      ASSERT_TRUE(db().exec(r.change, {id}));
    }
    // Drops what was recorded up to here, so the emptiness checks below judge this redirect alone.
    agent->clearRequests();
    auto a = call("GET", link);
    EXPECT_EQ(a.status, r.status) << a.raw;
    if (r.status == 404) {
      EXPECT_EQ(a.raw, "Datenbank nicht gefunden");
      EXPECT_TRUE(agent->requests("POST", "/api/v1/databases/phpmyadmin-sso-user").empty());
      EXPECT_TRUE(agent->requests("POST", "/api/v1/databases/phpmyadmin-signon-token").empty());
    }
    EXPECT_EQ(call("GET", link).status, 410) << "spent either way";
  }
}

TEST_F(SignOn, TokenRouteCallers) {
  // An administrator reaches any database on either route and passes no gate.
  auto admin = adminToken();
  EXPECT_FALSE(pmaLink(admin, dbID).empty());
  EXPECT_FALSE(pmaLink(admin, dbID, true).empty());

  // This user has no customer behind it, so the lookup of the profile fails before the question of
  // who owns the database arises.
  auto reseller = as(tokenFor(addUser("reseller")), "POST", fmt::format("/api/v1/databases/{}/phpmyadmin-token", dbID));
  EXPECT_EQ(reseller.status, 404);
  EXPECT_EQ(reseller.error(), "customer profile not found");
  EXPECT_EQ(reseller.message(), "Kein Kundenprofil gefunden");

  auto barred = addTenant(1, [](models::Package& p) { p.PermAccessPhpMyAdmin = false; });
  // The database belongs to the barred customer, so the 403 stems from the package's permission
  // and not from ownership.
  auto barredDB = addDatabaseRow(barred.customer.ID, fmt::format("c{}_x", barred.customer.ID), 1);
  auto refused = as(barred.token, "POST", fmt::format("/api/v1/databases/{}/phpmyadmin-token", barredDB));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "permission_denied");

  auto bad = as(t.token, "POST", "/api/v1/databases/x/phpmyadmin-token");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
}

TEST_F(SignOn, AddressAndServerChoice) {
  auto& h = *w->phpMyAdmin;
  // Subscription 0, an unknown one and one without a server all fall back to the built-in paths
  // instead of failing.
  EXPECT_EQ(h.resolvePhpMyAdminURL(0), "/phpmyadmin");
  EXPECT_EQ(h.resolveRoundcubeURL(0), "/roundcube");
  EXPECT_EQ(h.resolvePhpMyAdminURL(999999), "/phpmyadmin");
  auto noServer = addTenant(0);
  EXPECT_EQ(h.resolvePhpMyAdminURL(noServer.subscriptionID), "/phpmyadmin");
  EXPECT_EQ(h.resolveRoundcubeURL(noServer.subscriptionID), "/roundcube");

  // The first three fields are written to the server's row, the last two are the addresses
  // expected from it.
  struct Case {
    std::string panelURL, pmaPath, rcPath;
    std::string pma, rc;
  };
  std::vector<Case> cases = {
      {"", "/phpmyadmin", "/roundcube", "/phpmyadmin", "/roundcube"},
      {"https://panel.example.com/", "", "", "https://panel.example.com/phpmyadmin", "https://panel.example.com/roundcube"},
      {"https://panel.example.com//", "/pma", "/mail", "https://panel.example.com/pma", "https://panel.example.com/mail"},
      {"", "https://db.example.com/pma/", "https://mail.example.com/rc", "https://db.example.com/pma/",
       "https://mail.example.com/rc"},
      {"", "", "", "/phpmyadmin", "/roundcube"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.panelURL + " " + c.pmaPath + " " + c.rcPath);
    ASSERT_TRUE(db().exec("UPDATE servers SET panel_url = $1, phpmyadmin_path = $2, roundcube_path = $3 WHERE id = 1",
                          {c.panelURL, c.pmaPath, c.rcPath}));
    EXPECT_EQ(h.resolvePhpMyAdminURL(t.subscriptionID), c.pma);
    EXPECT_EQ(h.resolveRoundcubeURL(t.subscriptionID), c.rc);
  }
  // A trailing "/" of the address gives no double slash.
  auto token = tokenOf(pmaLink(t.token, dbID));
  // The last case left the address fields of server 1 empty, so the default path is expected here.
  auto a = call("GET", "/api/v1/databases/phpmyadmin-redirect?token=" + token);
  EXPECT_EQ(a.header("Location"), "/phpmyadmin/signon.php?token=" + token);
  ASSERT_TRUE(db().exec("UPDATE servers SET phpmyadmin_path = 'https://db.example.com/pma/' WHERE id = 1"));
  // A new token is needed, as the redirect above spent the first one.
  token = tokenOf(pmaLink(t.token, dbID));
  a = call("GET", "/api/v1/databases/phpmyadmin-redirect?token=" + token);
  EXPECT_EQ(a.header("Location"), "https://db.example.com/pma/signon.php?token=" + token);

  // Without a server of its own or of its subscription's site: the lowest active server.
  auto spare = startAgent();
  addServer(*spare, 7);
  // With server 1 inactive, the lowest active one is 7.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  models::Database loose;
  loose.CustomerID = t.customer.ID;
  EXPECT_EQ(h.resolveServerID(loose), 7u);
  // An id set on the database wins without a check that the server is active: 5 would have been
  // chosen above instead of 7 if it were.
  loose.ServerID = 5;
  EXPECT_EQ(h.resolveServerID(loose), 5u);
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false"));
  // The id has to be cleared first, or 5 would be returned again and the case without an active
  // server would not be reached.
  loose.ServerID.reset();
  EXPECT_FALSE(h.resolveServerID(loose));
}

TEST_F(SignOn, CleanUpRemovesOnlyTemporaryLogins) {
  const std::string user = "pma_0123456789abcdef";
  // The flag says whether the agent must see a DELETE. It is separate from the status, because an
  // unknown server also answers 200 while nothing is deleted.
  struct Case {
    std::string query;
    int status;
    std::string error;
    bool deletes;
  };
  // A username must be "pma_" and exactly 16 lower-case hex digits; capitals, 15 and 17 digits are
  // refused. The server id is read as a leading number, so "1abc" and " 1" both mean 1. Zero, no
  // digits, a missing value and 2^64, one more than 64 bits hold, give 400.
  std::vector<Case> cases = {
      {"username=" + user + "&server_id=1", 200, "<null>", true},
      {"username=" + user + "&server_id=1abc", 200, "<null>", true},
      {"username=" + user + "&server_id=%201", 200, "<null>", true},
      {"username=" + user + "&server_id=99", 200, "<null>", false},  // no such server: a warning only
      {"username=pma_0123456789ABCDEF&server_id=1", 400, "invalid username", false},
      {"username=pma_0123456789abcde&server_id=1", 400, "invalid username", false},
      {"username=pma_0123456789abcdef0&server_id=1", 400, "invalid username", false},
      {"username=root&server_id=1", 400, "invalid username", false},
      {"username=" + user + "&server_id=0", 400, "invalid server_id", false},
      {"username=" + user + "&server_id=abc", 400, "invalid server_id", false},
      {"username=" + user, 400, "invalid server_id", false},
      {"username=" + user + "&server_id=18446744073709551616", 400, "invalid server_id", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Without this the DELETE of an earlier case would be counted again in the cases that expect
    // none.
    agent->clearRequests();
    auto a = call("GET", "/api/v1/databases/phpmyadmin-sso-cleanup?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/phpmyadmin-sso-user/" + user).size(), c.deletes ? 1u : 0u);
  }
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  // An unreachable server does not turn the clean-up into an error for its caller, just as the
  // unknown server 99 does not.
  EXPECT_EQ(call("GET", "/api/v1/databases/phpmyadmin-sso-cleanup?username=" + user + "&server_id=1").status, 200);
}

TEST_F(SignOn, WebmailTokenOpensTheLoaderPageOnce) {
  // Holds the characters that could break out of a script string: a quote, a backslash, a closing
  // script tag and an ampersand.
  const std::string password = R"(pa"ss\</script>&)";
  auto box = addMailbox(t.customer.ID, 0, password);
  auto a = as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/webmail-token", box));
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string link = text(a.data().at("redirect_url"));
  ASSERT_TRUE(link.starts_with("/api/v1/email/webmail-redirect?token=")) << link;

  auto page = call("GET", link);
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The page carries the mailbox password, so neither the browser nor a proxy may keep a copy.
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // The expected text comes from the same helper the handlers offer, so this proves the password
  // is there but not that the escaping is right. The search for the raw closing tag below covers
  // that independently.
  EXPECT_NE(page.raw.find(handlers::jsonScriptLiteral(password)), std::string::npos);
  EXPECT_NE(page.raw.find(handlers::jsStringEscape("/roundcube")), std::string::npos);
  EXPECT_EQ(page.raw.find("mail.example.net"), std::string::npos);  // ROUNDCUBE_URL plays no part
  EXPECT_EQ(page.raw.find("</script>&"), std::string::npos);

  auto again = call("GET", link);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.raw, kGone);
}

TEST_F(SignOn, WebmailRefusals) {
  auto noPassword = addMailbox(t.customer.ID, 0, "");
  auto none = as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/webmail-token", noPassword));
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(none.error(), "no password stored");
  EXPECT_EQ(none.message(), "Kein Passwort gespeichert — bitte Passwort einmal über das Panel setzen");

  auto other = addTenant();
  auto theirs = addMailbox(other.customer.ID, 0, "pw");
  // Another customer's mailbox is answered like one that does not exist, so the reply does not
  // reveal that the id is taken.
  auto foreign = as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/webmail-token", theirs));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "mailbox not found");
  EXPECT_EQ(foreign.message(), "Postfach nicht gefunden");

  auto reseller = as(tokenFor(addUser("reseller")), "POST", fmt::format("/api/v1/email/mailboxes/{}/webmail-token", theirs));
  EXPECT_EQ(reseller.status, 404);
  // The error text differs from the database route, which says "customer profile not found" for
  // the same kind of user.
  EXPECT_EQ(reseller.error(), "customer not found");

  EXPECT_EQ(call("GET", "/api/v1/email/webmail-redirect?token=").raw, "missing token");
}

// A mailbox deleted between the token and the redirect is gone, as a database is: 404.
TEST_F(SignOn, WebmailRedemptionFindsTheMailboxStillThere) {
  const std::string admin = adminToken();
  struct Row {
    const char* name;
    bool byAdmin;
    bool deleted;
    int status;
  };
  // The controls run the same steps without the deletion, so a 404 can be put down to the missing
  // mailbox for both kinds of token.
  const Row rows[] = {
      {"deleted, the customer's token", false, true, 404},
      {"deleted, an administrator's token", true, true, 404},
      {"control: unchanged", false, false, 200},
      {"control: an administrator's token", true, false, 200},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto box = addMailbox(t.customer.ID, 0, "pw", fmt::format("gone{}.", n++));
    auto a = r.byAdmin ? as(admin, "POST", fmt::format("/api/v1/admin/email/mailboxes/{}/webmail-token", box))
                       : as(t.token, "POST", fmt::format("/api/v1/email/mailboxes/{}/webmail-token", box));
    ASSERT_EQ(a.status, 200) << a.raw;
    const std::string link = text(a.data().at("redirect_url"));
    if (r.deleted) {
      ASSERT_TRUE(db().remove<models::Mailbox>(box));
    }
    auto page = call("GET", link);
    EXPECT_EQ(page.status, r.status) << page.raw;
    if (r.status == 404) {
      EXPECT_EQ(page.raw, "Postfach nicht gefunden");
    }
    // The token is used up by the first redirect even when that ended in 404, so a retry needs a
    // new one.
    EXPECT_EQ(call("GET", link).status, 410) << "spent either way";
  }
}

}  // namespace
}  // namespace hd::test::databases
