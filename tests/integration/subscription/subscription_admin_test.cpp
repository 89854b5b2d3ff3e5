// Create, suspend, unsuspend, renew, change of package and delete through the router.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "integration/subscription/subscriptions_fixture.hpp"
#include "fake-agent/sites.hpp"
#include "models/domains.hpp"
#include "support/agent_limits.hpp"

namespace hd::test::subscriptions {
namespace {

namespace json = boost::json;
using SubscriptionAdmin = SubscriptionsTest;

// The tail is appended verbatim, so it brings its own slash: id 7 with "/suspend" gives
// /api/v1/admin/subscriptions/7/suspend, and no tail gives the address used for GET, PUT and
// DELETE.
std::string subAdminPath(std::uint64_t id, std::string_view tail = "") {
  return fmt::format("/api/v1/admin/subscriptions/{}{}", id, tail);
}

// The refusals run in one database without cleanup between them, so the row counts after the loop
// cover the whole table of cases at once. The two creations at the end then start from zero
// subscriptions.
TEST_F(SubscriptionAdmin, CreateRefusalsAndPaths) {
  auto pkg = policyPackage("disabled");
  auto taken = admin();  // an administrator's e-mail is taken for a new customer
  auto existing = customer();
  // Inserted directly, without a subscription, so the name is occupied while the subscription
  // count stays at zero.
  models::Domain d;
  d.CustomerID = 1;
  d.Name = "taken.example";
  ASSERT_TRUE(db().insert(d));

  struct Case {
    const char* name;
    std::string body;
    int status;
    // Compared as a prefix, or exactly for a 404; empty skips the prefix check.
    std::string error;
  } cases[] = {
      {"no package", R"({"first_name":"A","last_name":"B","email":"n@x.example"})", 400, ""},
      // A customer or package the request names without a row is the caller's mistake.
      {"customer_id 0", fmt::format(R"({{"customer_id":0,"package_id":{}}})", pkg), 404, "customer not found"},
      {"customer that does not exist", fmt::format(R"({{"customer_id":999999,"package_id":{}}})", pkg), 404,
       "customer not found"},
      {"package that does not exist, existing customer",
       fmt::format(R"({{"customer_id":{},"package_id":999999,"domain":"np1.example"}})", existing.id), 404,
       "package not found"},
      {"package that does not exist, new customer",
       R"({"first_name":"A","last_name":"B","email":"np@x.example","package_id":999999,"domain":"np2.example"})", 404,
       "package not found"},
      {"new customer without names", fmt::format(R"({{"email":"n@x.example","package_id":{}}})", pkg), 400,
       "Für neue Kunden sind first_name, last_name und email erforderlich"},
      {"e-mail of an administrator",
       fmt::format(R"({{"first_name":"A","last_name":"B","email":"{}","package_id":{}}})", taken.user.Email, pkg), 409,
       "E-Mail wird bereits verwendet"},
      {"bad domain",
       fmt::format(R"({{"first_name":"A","last_name":"B","email":"bad@x.example","package_id":{},"domain":"not a domain"}})",
                   pkg),
       400, "invalid domain"},
      {"taken domain",
       fmt::format(R"({{"first_name":"A","last_name":"B","email":"tk@x.example","package_id":{},"domain":"taken.example"}})",
                   pkg),
       409, "domain already in use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearCalls();
    auto a = callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions", c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    // A prefix is enough for 400 and 409, so those answers may carry further detail after the
    // text.
    if (!c.error.empty()) {
      EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
    }
    // A missing customer or package must give exactly the expected error and an empty message,
    // with nothing added to either.
    if (c.status == 404) {
      EXPECT_EQ(a.error(), c.error);
      EXPECT_EQ(a.message(), "");
    }
    EXPECT_TRUE(calls(1).empty() && calls(2).empty()) << "no agent request on a refusal";
  }
  // One stray row from any case above would show here, also from those refused only after the
  // customer's fields had been accepted, such as the bad or taken domain.
  EXPECT_EQ(rows("subscriptions"), 0);
  EXPECT_EQ(rows("customers"), 1);  // the refused new customer left no row
  // This case has complete customer data and fails only on its package, so a login created before
  // the package lookup would remain here.
  EXPECT_EQ(rows("users", "email = 'np@x.example'"), 0);

  // Without a domain: 201 with empty main domain and FTP password.
  auto a = callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions",
                  fmt::format(R"({{"first_name":"Nina","last_name":"Neu","email":"nina@x.example","package_id":{}}})", pkg));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Kunde und Subscription erstellt");
  EXPECT_EQ(a.data().at("main_domain"), "");
  EXPECT_EQ(a.data().at("ftp_password"), "");
  // The new customer's login gets a password of 16 characters, handed out in this answer.
  EXPECT_EQ(a.data().at("generated_password").as_string().size(), 16u);
  // The existing-customer path, chosen by the key, ignores the new-customer fields.
  auto b = callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions",
                  fmt::format(R"({{"customer_id":{},"first_name":"X","package_id":{}}})",
                              a.data().at("customer_id").to_number<std::uint64_t>(), pkg));
  // The id comes from the customer created just above. The lone first_name would not do for a new
  // customer, which also needs last_name and email, so a 201 shows the branch was chosen by
  // customer_id.
  ASSERT_EQ(b.status, 201) << b.raw;
  EXPECT_EQ(b.message(), "Subscription erstellt");
  EXPECT_FALSE(b.data().as_object().contains("customer_id"));
  EXPECT_EQ(rows("subscriptions"), 2);
}

// A customer's address is taken by one rule from the route to the certificate request: honest
// addresses pass and the agent receives the domain in ASCII; what no consumer could take is
// refused at the route. The answer says whether the certificate was made.
TEST_F(SubscriptionAdmin, HonestAddressesReachTheCertificateRequest) {
  auto pkg = policyPackage("disabled");
  struct Case {
    std::string email;
    int status;
    std::string onWire;  // the certificate request's "email"
    // The default lets the other rows leave the field out; only the shop.example case sets it.
    bool sslFails = false;
  };
  // The two halves of an address are treated differently. A non-ASCII domain is converted, so
  // müller.example goes out as xn--mller-kva.example, while a non-ASCII local part such as jürgen
  // is refused with 400, as is a space.
  const Case cases[] = {
      {"o'brien@example.ie", 201, "o'brien@example.ie"},
      {"max&moritz@example.org", 201, "max&moritz@example.org"},
      {"info@m\u00fcller.example", 201, "info@xn--mller-kva.example"},
      {"anna@shop.example", 201, "anna@shop.example", true},
      {"j\u00fcrgen@example.org", 400, ""},
      {"a b@example.org", 400, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    clearCalls();
    // The agents vector counts from zero and server ids from one, so agents[1] is the agent of
    // server 2, the server_id in the body. Its requests are the ones calls(2) lists.
    if (c.sslFails) agents[1]->script("POST", "/api/v1/ssl/obtain", fake::Reply::error(500, "rate limited"));
    // A fresh domain per case, addr1.example to addr6.example, keeps a later case from being
    // refused because an earlier one took the name.
    const std::string domain = fmt::format("addr{}.example", ++n);
    json::object body{{"first_name", "A"}, {"last_name", "B"}, {"email", c.email}, {"package_id", pkg},
                      {"domain", domain}, {"server_id", 2}};
    auto a = callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions", json::serialize(body));
    // Cleared before the status checks, because a refused case leaves the loop body early through
    // continue and would skip a cleanup placed further down.
    agents[1]->clearScripts();
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status != 201) {
      EXPECT_TRUE(calls(2).empty());
      continue;
    }
    // Stays empty if no certificate request was made, so the comparison with a non-empty address
    // below also proves that the request was sent.
    std::string sent;
    for (const auto& r : agents[1]->requests())
      if (r.path == "/api/v1/ssl/obtain") sent = r.json().at("email").as_string().c_str();
    EXPECT_EQ(sent, c.onWire);
    // A failed certificate does not undo the subscription: the answer is still 201, with
    // ssl_enabled false and an ssl_error key, and the domain row is left without ssl_enabled. On
    // success the key is absent altogether.
    EXPECT_EQ(a.data().at("ssl_enabled").as_bool(), !c.sslFails);
    EXPECT_EQ(a.data().as_object().contains("ssl_error"), c.sslFails);
    EXPECT_EQ(rows("domains", fmt::format("name = '{}' AND ssl_enabled", domain)), c.sslFails ? 0 : 1);
  }
}

// A site the agent did not create keeps no subscription, for an existing customer as for a
// new one: refused, the rows go (a new customer's login too) and the answer is 502; a failure
// without an answer (time-out, dropped connection) leaves them held pending for the settle,
// which removes the site the agent may have made and then them. Control: the agent creates it.
TEST_F(SubscriptionAdmin, FailedSiteCreationKeepsNoSubscription) {
  using namespace std::chrono_literals;
  auto pkg = policyPackage("disabled");
  auto existing = customer();
  // Both limits are one second, so the reply delayed by 1500 ms in the table below overruns them
  // and the panel gives up before the agent answers.
  test::AgentTimeLimits limits({.shortClass = 1s, .idle = 1s});
  struct Case {
    const char* name;
    // Without a value nothing is scripted and the fake agent handles the request itself, which is
    // the control case.
    std::optional<fake::Reply> reply;
    bool newCustomer;
    int status;
    // Zero where the agent answered with an error, since the outcome is then known. One where no
    // answer came, since the site may exist on the server and the rows are still needed to remove
    // it.
    int heldForTheSettle;  // rows and record left to the settle
  } cases[] = {
      {"existing customer, agent 500", fake::Reply::error(500, "boom"), false, 502, 0},
      {"existing customer, time-out", fake::Reply::data(nullptr).after(1500ms), false, 502, 1},
      {"existing customer, dropped", fake::Reply::dropConnection(), false, 502, 1},
      {"new customer, agent 500", fake::Reply::error(500, "boom"), true, 502, 0},
      {"existing customer, created", std::nullopt, false, 201, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string domain = fmt::format("fail{}.example", ++n);
    if (c.reply) agents[1]->script("POST", "/api/v1/sites", *c.reply);
    const std::string email = fmt::format("f{}@x.example", n);
    std::string body =
        c.newCustomer
            ? fmt::format(R"({{"first_name":"A","last_name":"B","email":"{}","package_id":{},"domain":"{}","server_id":2}})",
                          email, pkg, domain)
            : fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"{}","server_id":2}})", existing.id, pkg, domain);
    auto a = callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions", body);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status == 502) {
      EXPECT_EQ(a.error(), "site not created") << a.raw;
    } else {
      EXPECT_EQ(a.data().at("status"), "active");
    }
    // How many rows remain: a created site keeps 1, an agent error 0, a time-out or dropped
    // connection 1. The same number applies to subscriptions and sites, which must stay or go
    // together.
    const int kept = c.status == 201 ? 1 : c.heldForTheSettle;
    EXPECT_EQ(rows("subscriptions", fmt::format("main_domain = '{}'", domain)), kept);
    EXPECT_EQ(rows("sites", fmt::format("domain = '{}'", domain)), kept);
    if (c.newCustomer) {
      EXPECT_EQ(rows("users", fmt::format("email = '{}'", email)), 0);
    }
    // For the created site this expects 0 although its rows stay, so a completed creation must
    // have cleared its own record.
    EXPECT_EQ(rows("pending_creates"), c.heldForTheSettle);
    // The check above counts the whole table, so the record held by the time-out case has to go,
    // or the dropped connection would find 2 instead of 1.
    ASSERT_TRUE(db().exec("DELETE FROM pending_creates"));
    agents[1]->clearScripts();
  }
}

// A provisioning killed during its site's create left its Linux user on the server and the
// create's record: the next provisioning of the domain removes that user before drawing its
// own, so one user serves the domain. Records of other domains and of users a row bears are
// no leftovers; one of a server the panel no longer has is dropped.
TEST_F(SubscriptionAdmin, ALeftoverOfAKilledProvisioningIsRemovedFirst) {
  auto pkg = policyPackage("disabled");
  auto existing = customer();
  auto provision = [&](const std::string& domain) {
    return callAs(adminLogin.token, "POST", "/api/v1/admin/subscriptions",
                  fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"{}","server_id":2}})", existing.id, pkg,
                              domain));
  };
  // Returns an empty string unless exactly one subscription has the domain, so a missing or
  // duplicated row fails the checks that use the name.
  auto userOf = [&](const std::string& domain) {
    auto r = db().query("SELECT linux_username FROM subscriptions WHERE main_domain = $1", {domain});
    return r && r->size() == 1 ? std::string((*r)[0][0].c_str()) : std::string();
  };
  auto kept = provision("kept.example");
  ASSERT_EQ(kept.status, 201) << kept.raw;
  const std::string keptUser = userOf("kept.example");
  ASSERT_FALSE(keptUser.empty());
  // Talking to the agent directly creates users on server 2 without any panel rows, which is the
  // state a killed provisioning leaves behind.
  auto client = agent::NewClient(agents[1]->baseURL(), agents[1]->token(), "");
  for (const char* user : {"leftuser", "otheruser"}) {
    agent::CreateSiteRequest req;
    req.Username = user;
    req.Domain = std::string(user) + ".example";
    req.DocumentRoot = fmt::format("/home/{}/public_html", user);
    ASSERT_TRUE(client->CreateSite(CancelToken::none(), req));
  }
  // Four records, each testing one rule. leftuser is the real leftover, written as Left.Example so
  // that matching must ignore case. keptUser is recorded for the same domain but borne by a
  // subscription, so its site must survive. otheruser belongs to another domain. goneuser is on
  // server 99, which has no row, so there is no agent to ask.
  ASSERT_TRUE(db().exec("INSERT INTO pending_creates (kind, server_id, name, domain, created_at) VALUES "
                        "('site', 2, 'leftuser', 'Left.Example', now()), ('site', 2, $1, 'left.example', now()), "
                        "('site', 2, 'otheruser', 'other.example', now()), ('site', 99, 'goneuser', 'left.example', now())",
                        {keptUser}));
  // Reads the fake agent's state anew on each call, so the checks below see which users exist at
  // that moment and not merely which requests were sent.
  auto users = [&] { return agents[1]->withState([](fake::State& s) { return fake::siteUsers(s); }); };
  auto serves = [&](const std::string& user) {
    auto u = users();
    return std::find(u.begin(), u.end(), user) != u.end();
  };
  // Taken after the leftovers were made, so it includes kept.example's user, leftuser and
  // otheruser. Both later comparisons refer to this number.
  const auto before = users().size();

  // The leftover cannot be removed: nothing is created, the record stays for the retry.
  agents[1]->script("DELETE", "/api/v1/sites/leftuser", fake::Reply::error(500, "busy"));
  auto refused = provision("left.example");
  EXPECT_EQ(refused.status, 502) << refused.raw;
  EXPECT_EQ(refused.error(), "leftover site could not be removed");
  EXPECT_EQ(rows("subscriptions", "main_domain = 'left.example'"), 0);
  // Unchanged because neither step took place: the leftover is still there and no new user was
  // added beside it.
  EXPECT_EQ(users().size(), before);
  EXPECT_EQ(rows("pending_creates", "name = 'leftuser'"), 1);

  // The same request again, now with a removable leftover. One user goes and one comes, so the
  // total equals the earlier count.
  auto a = provision("left.example");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_FALSE(serves("leftuser"));
  EXPECT_TRUE(serves(userOf("left.example")));
  EXPECT_EQ(users().size(), before) << "one user in place of the leftover";
  EXPECT_TRUE(serves(keptUser));
  EXPECT_TRUE(serves("otheruser"));
  // Checked on the requests as well as on the state, because a user deleted and then created again
  // would pass the check of the state alone.
  EXPECT_TRUE(agents[1]->requests("DELETE", "/api/v1/sites/" + keptUser).empty());
  // Covers three seeded records, leftuser, keptUser and goneuser, as well as the one for the new
  // creation. The record for keptUser is dropped while its site stays.
  EXPECT_EQ(rows("pending_creates", "lower(domain) = 'left.example'"), 0);
  EXPECT_EQ(rows("pending_creates", "name = 'otheruser'"), 1);
}

TEST_F(SubscriptionAdmin, GetAnswersSeventeenKeys) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "getsub");
  site(s, "getsub1");
  auto a = callAs(adminLogin.token, "GET", subAdminPath(s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  // The exact size pins the shape of the answer: adding or removing a key fails here and has to be
  // a deliberate change.
  EXPECT_EQ(a.data().as_object().size(), 17u);
  EXPECT_EQ(a.data().at("sites_count"), 1);
  EXPECT_TRUE(a.data().at("expires_at").is_null());
  EXPECT_EQ(a.data().at("limits").as_object().size(), 7u);
  // This asks for the id "0x". A parser that stopped at the first non-digit would read it as 0;
  // the route must answer 404, as it does for "abc".
  EXPECT_EQ(callAs(adminLogin.token, "GET", subAdminPath(0) + "x").status, 404);
  EXPECT_EQ(callAs(adminLogin.token, "GET", "/api/v1/admin/subscriptions/abc").status, 404);
}

// Each policy against suspend, unsuspend and renew (from "expired"), with two sites of
// different Linux users: the agent of the subscription's server gets one call per site,
// under that site's own user.
TEST_F(SubscriptionAdmin, SitePolicyPerSiteUser) {
  struct Case {
    const char* policy;
    // The exact calls expected on server 2's agent, in order. An empty policy behaves like
    // "disabled", and "active" leaves the agent alone for all three operations.
    std::vector<std::string> suspend, unsuspend, renew;
  } cases[] = {
      {"disabled",
       {"POST /api/v1/sites/alpha/disable", "POST /api/v1/sites/beta/disable"},
       {"POST /api/v1/sites/alpha/enable", "POST /api/v1/sites/beta/enable"},
       {"POST /api/v1/sites/alpha/enable", "POST /api/v1/sites/beta/enable"}},
      {"",
       {"POST /api/v1/sites/alpha/disable", "POST /api/v1/sites/beta/disable"},
       {"POST /api/v1/sites/alpha/enable", "POST /api/v1/sites/beta/enable"},
       {"POST /api/v1/sites/alpha/enable", "POST /api/v1/sites/beta/enable"}},
      {"suspended_page",
       {"POST /api/v1/sites/alpha/suspend", "POST /api/v1/sites/beta/suspend"},
       {"POST /api/v1/sites/alpha/restore", "POST /api/v1/sites/beta/restore"},
       {"POST /api/v1/sites/alpha/restore", "POST /api/v1/sites/beta/restore"}},
      {"active", {}, {}, {}},
  };
  auto c = customer();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.policy);
    // Starting each policy from empty tables lets the updates without a WHERE clause and the count
    // of two active sites below refer to this round's rows alone.
    ASSERT_TRUE(db().exec("DELETE FROM sites"));
    ASSERT_TRUE(db().exec("DELETE FROM subscriptions"));
    // The 30 is the package's validity in days, which the renewal with an empty body falls back
    // on.
    auto s = sub(c.id, policyPackage(tc.policy, 30), "owner");
    site(s, "alpha");
    site(s, "beta");

    clearCalls();
    auto a = callAs(adminLogin.token, "POST", subAdminPath(s.ID, "/suspend"));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), "Subscription suspended");
    EXPECT_EQ(calls(2), tc.suspend);
    EXPECT_EQ(db().find<models::Subscription>(s.ID)->Status, "suspended");

    clearCalls();
    a = callAs(adminLogin.token, "POST", subAdminPath(s.ID, "/unsuspend"));
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), "Subscription activated");
    EXPECT_EQ(calls(2), tc.unsuspend);

    // Renew from "expired": the sites the expiry took down come back.
    ASSERT_TRUE(db().exec("UPDATE subscriptions SET status = 'expired'"));
    ASSERT_TRUE(db().exec("UPDATE sites SET active = false"));
    clearCalls();
    // No days in the body, so the package's 30 days apply, as the message confirms.
    // RenewCountsFromNowAndCaps shows the same body refused when the package has no period.
    a = callAs(adminLogin.token, "POST", subAdminPath(s.ID, "/renew"), "{}");
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.data().at("status"), "active");
    EXPECT_EQ(a.message(), "Subscription um 30 Tage verlängert");
    EXPECT_EQ(calls(2), tc.renew);
    // Holds for the "active" policy too: the rows are switched back on even though no call goes to
    // the agent.
    EXPECT_EQ(rows("sites", "active"), 2);
    EXPECT_TRUE(calls(1).empty());
  }
}

// A subscription's sites can live on several servers: each site is switched on its own
// server's agent, and a site whose server cannot be resolved (no row, inactive) is counted
// as failed while the others are still switched.
TEST_F(SubscriptionAdmin, EachSiteSwitchesOnItsOwnServer) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled", 30), "multi");
  // The last argument is the site's server: 2 and 1 have agents here, while 9 has no row and so
  // cannot be resolved in either round.
  site(s, "here", true, 2);
  site(s, "there", true, 1);
  site(s, "gone", true, 9);
  struct Case {
    const char* op;
    const char* action;
    const char* status;
  } cases[] = {{"/suspend", "disable", "suspended"}, {"/unsuspend", "enable", "active"}, {"/renew", "enable", "active"}};
  // The first round fails only for the site on server 9. The second also deactivates server 1, so
  // "there" joins it and the failed count rises from 1 to 2.
  for (bool firstDown : {false, true}) {
    ASSERT_TRUE(db().exec(fmt::format("UPDATE servers SET active = {} WHERE id = 1", !firstDown)));
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(tc.op) + (firstDown ? " server 1 down" : ""));
      // Renewal switches sites back on only as part of leaving "expired", so that state is set up
      // by hand; the preceding unsuspend left the subscription active.
      if (std::string_view(tc.op) == "/renew") {
        ASSERT_TRUE(db().exec("UPDATE subscriptions SET status = 'expired'"));
        ASSERT_TRUE(db().exec("UPDATE sites SET active = false"));
      }
      clearCalls();
      auto a = callAs(adminLogin.token, "POST", subAdminPath(s.ID, tc.op), "{}");
      // Failed sites do not turn the operation into an error: the answer stays 200, the failures
      // are only counted, and the subscription still takes its new status.
      ASSERT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.data().at("failed"), firstDown ? 2 : 1);
      EXPECT_EQ(calls(2), std::vector<std::string>{fmt::format("POST /api/v1/sites/here/{}", tc.action)});
      EXPECT_EQ(calls(1), firstDown ? std::vector<std::string>{}
                                    : std::vector<std::string>{fmt::format("POST /api/v1/sites/there/{}", tc.action)});
      EXPECT_EQ(db().find<models::Subscription>(s.ID)->Status, tc.status);
    }
  }
  // Three operations in two rounds, 3 x 2 = 6: one entry per operation, not per site, and partly
  // failed operations are logged as well.
  EXPECT_EQ(rows("audit_logs", "action IN ('suspend','unsuspend','renew')"), 6);
}

// The site cannot be removed from a server that is not reachable, so the deletion stops before
// touching the database and the rows remain for another attempt.
TEST_F(SubscriptionAdmin, DeleteStopsAtAnInactiveServer) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled", 30), "down");
  site(s, "downsite");
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 2"));
  auto a = callAs(adminLogin.token, "DELETE", subAdminPath(s.ID));
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Server nicht erreichbar");
  EXPECT_EQ(rows("subscriptions"), 1);
  EXPECT_EQ(rows("sites"), 1);
  EXPECT_TRUE(calls(2).empty());
}

TEST_F(SubscriptionAdmin, RenewCountsFromNowAndCaps) {
  auto clock = std::make_shared<ManualClock>(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  setClock(clock);
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "renewme");
  // An expiry a year ahead tells the two ways of counting apart. From 2030-01-01, 30 days must
  // give 2030-01-31; added to the old expiry they would give 2031-01-31.
  ASSERT_TRUE(db().updateFields<models::Subscription>(
      s.ID, {{"expires_at", clock->now() + std::chrono::hours(24 * 365)}}));
  struct Case {
    std::string body;
    int status;
    std::int64_t days;
  } cases[] = {{R"({"days":30})", 200, 30}, {R"({"days":100000})", 200, 36500}, {"{}", 400, 0}, {"oops", 400, 0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    // The token is made while the manual clock is in place, unlike the login's own token, which
    // dates from before the jump to 2030.
    auto a = callAs(tokenFor(adminLogin.user), "POST", subAdminPath(s.ID, "/renew"), tc.body);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status != 200) {
      EXPECT_EQ(a.error(), "no_validity_period");
      continue;
    }
    // Null because this subscription was not expired; renewals from "expired" answer "active"
    // here.
    EXPECT_TRUE(a.data().at("status").is_null());
    auto want = clock->now() + std::chrono::hours(24) * tc.days;
    EXPECT_EQ(a.data().at("expires_at").as_string(), formatRFC3339UTC(want));
    // The stored time is compared as well, so the answer cannot merely echo a value that was never
    // saved.
    EXPECT_EQ(*db().find<models::Subscription>(s.ID)->ExpiresAt, want);
  }
  setClock(nullptr);
}

TEST_F(SubscriptionAdmin, ChangePackage) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "pk");
  auto other = policyPackage("active");
  auto body = fmt::format(R"({{"package_id":{}}})", other);
  EXPECT_EQ(callAs(adminLogin.token, "PUT", subAdminPath(s.ID), body).message(), "Package changed");
  EXPECT_EQ(db().find<models::Subscription>(s.ID)->PackageID, other);
  // An unknown subscription with a valid package gives "not found"; the next check turns this
  // round, with a known subscription and an unknown package, and gets "package not found". The
  // different texts show which id was at fault.
  auto a = callAs(adminLogin.token, "PUT", subAdminPath(s.ID + 100), body);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.error(), "not found");
  EXPECT_EQ(callAs(adminLogin.token, "PUT", subAdminPath(s.ID), R"({"package_id":999})").error(), "package not found");
  // A missing package_id is a malformed request, hence 400 and not the 404 of an id without a row.
  EXPECT_EQ(callAs(adminLogin.token, "PUT", subAdminPath(s.ID), "{}").status, 400);
}

TEST_F(SubscriptionAdmin, DeleteIsAllOrNothing) {
  auto c = customer();
  auto s = sub(c.id, policyPackage("disabled"), "gone");
  auto st = site(s, "gonesite");
  models::Domain d;
  d.SubscriptionID = s.ID;
  d.CustomerID = c.id;
  d.Name = "gonesite.example";
  // The insert has to come before the spam settings below, which refer to the id this row
  // receives.
  ASSERT_TRUE(db().insert(d));
  models::CatchAll ca;
  ca.SubscriptionID = s.ID;
  ca.CustomerID = c.id;
  ca.Domain = d.Name;
  ca.Destination = "x@y.example";
  ASSERT_TRUE(db().insert(ca));
  models::DomainSpamSettings spam;
  spam.DomainID = d.ID;
  ASSERT_TRUE(db().insert(spam));
  // Makes the database fail on the domains table through the trigger dropped further down, so the
  // deletion breaks off midway among its tables.
  failOn("domains");
  auto a = callAs(adminLogin.token, "DELETE", subAdminPath(s.ID));
  EXPECT_EQ(a.status, 500) << a.raw;
  EXPECT_EQ(a.error(), "internal server error");
  EXPECT_EQ(a.message(), "");
  // A row still present in all five tables means that whatever was deleted before the failure was
  // rolled back.
  for (const char* t : {"subscriptions", "sites", "domains", "catch_alls", "domain_spam_settings"})
    EXPECT_EQ(rows(t), 1) << t;
  // The agent is asked before the database work finishes, and that call is not undone by the
  // rollback. The rows survive, so the deletion can be repeated.
  EXPECT_EQ(calls(2), std::vector<std::string>{"DELETE /api/v1/sites/gonesite"});

  ASSERT_TRUE(db().exec("DROP TRIGGER sub_test_fail ON domains"));
  // The repeat must succeed although the agent was already told to delete this site in the first
  // attempt.
  a = callAs(adminLogin.token, "DELETE", subAdminPath(s.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Subscription deleted");
  for (const char* t : {"subscriptions", "sites", "domains", "catch_alls", "domain_spam_settings"})
    EXPECT_EQ(rows(t), 0) << t;
  (void)st;
}

// The subscription's forwarders and catch-alls leave the mail agent with it; another
// subscription's rules stay (control).
TEST_F(SubscriptionAdmin, DeleteRemovesMailRulesOnTheAgent) {
  auto c = customer();
  auto pkg = policyPackage("disabled");
  // Both subscriptions share customer and package, so a deletion that selected rules by customer
  // would take the kept ones too and fail the checks below.
  auto gone = sub(c.id, pkg, "mailgone");
  auto kept = sub(c.id, pkg, "mailkept");
  site(gone, "mailgonesite");
  // Gives a subscription one domain, one catch-all and one forwarder. A failed ASSERT inside
  // leaves only this lambda, not the test, which goes on with the next statement.
  auto rule = [&](const models::Subscription& s, std::string domain, std::string source) {
    models::Domain d;
    d.SubscriptionID = s.ID;
    d.CustomerID = c.id;
    d.Name = domain;
    ASSERT_TRUE(db().insert(d));
    models::CatchAll ca;
    ca.SubscriptionID = s.ID;
    ca.CustomerID = c.id;
    ca.Domain = domain;
    ca.Destination = "x@y.example";
    ASSERT_TRUE(db().insert(ca));
    models::Forwarder f;
    f.SubscriptionID = s.ID;
    f.CustomerID = c.id;
    f.Source = source;
    f.Destination = "x@y.example";
    ASSERT_TRUE(db().insert(f));
  };
  rule(gone, "gone-a.example", "info@gone-a.example");
  rule(kept, "kept-a.example", "info@kept-a.example");
  clearCalls();
  auto a = callAs(adminLogin.token, "DELETE", subAdminPath(gone.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  // Mail rules are removed through server 1's agent, whereas the sites in these tests are deleted
  // on server 2. The list is searched for whole lines, so the order of the calls does not matter.
  auto mail = calls(1);
  auto has = [&](const std::string& call) { return std::find(mail.begin(), mail.end(), call) != mail.end(); };
  EXPECT_TRUE(has("DELETE /api/v1/email/catchalls/gone-a.example"));
  EXPECT_TRUE(has("DELETE /api/v1/email/forwarders/info@gone-a.example"));
  EXPECT_FALSE(has("DELETE /api/v1/email/catchalls/kept-a.example"));
  EXPECT_FALSE(has("DELETE /api/v1/email/forwarders/info@kept-a.example"));
  // One row each is left, matching the kept subscription's rules, so the database and the agent
  // agree.
  EXPECT_EQ(rows("catch_alls"), 1);
  EXPECT_EQ(rows("forwarders"), 1);
}

}  // namespace
}  // namespace hd::test::subscriptions
