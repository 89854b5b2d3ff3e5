// The web application firewall's log and exclusions: paging, the agent of the site,
// customers limited to their own sites behind the "perm_waf" permission, and the
// "rule_ids" body.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "integration/handlers/system/sysadmin_fixture.hpp"

namespace hd::test::sysadmin {
namespace {

using boost::json::serialize;

// Two servers and two customers are crossed on purpose: the owner's site is on server 2, the other
// customer's on server 1. A request that falls back to the first active server therefore reaches
// another agent than one that follows the owner's site.
class WAFAPI : public SysadminTest {
 protected:
  void SetUp() override {
    SysadminTest::SetUp();
    if (IsSkipped()) return;
    first = startAgent();
    second = startAgent();
    addServer(*first, 1);
    addServer(*second, 2);
    owner = addCustomer();
    // The WAF permission is granted by default, so both customers pass the permission check and
    // differ only in the sites they own.
    auto sub = addSubscription(owner.ID);
    own = addSite(2, owner.ID, sub.ID);
    ownerToken = tokenOfCustomer(owner);
    other = addCustomer();
    auto otherSub = addSubscription(other.ID);
    foreign = addSite(1, other.ID, otherSub.ID);
  }
  // Held as members so that the agents keep running for the whole test and are released only after
  // TearDown.
  std::unique_ptr<fake::FakeAgent> first, second;
  models::Customer owner, other;
  models::Site own, foreign;
  std::string ownerToken;
};

TEST_F(WAFAPI, LogPaging) {
  // `limit` and `offset` are the values the agent must receive, not the ones the client sent.
  struct Row {
    const char* query;
    const char* limit;
    const char* offset;
  };
  // A limit from 1 to 1000 is passed on. Anything else becomes the default of 50 and is not cut to
  // the nearest bound: 1000 stays 1000, but 1001 turns into 50. A negative offset becomes 0.
  const Row rows[] = {
      {"", "50", "0"},          {"?limit=0", "50", "0"},    {"?limit=1001", "50", "0"},
      {"?limit=abc", "50", "0"}, {"?limit=1000", "1000", "0"}, {"?offset=-5", "50", "0"},
      {"?limit=5&offset=7", "5", "7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    first->clearRequests();
    auto ans = adm("GET", std::string("/api/v1/admin/waf/logs") + r.query);
    ASSERT_EQ(ans.status, 200) << ans.raw;
    auto calls = first->requests("GET", "/api/v1/waf/logs");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].queryValue("limit"), r.limit);
    EXPECT_EQ(calls[0].queryValue("offset"), r.offset);
    // Without a site or domain: every event of the first active server.
    EXPECT_FALSE(calls[0].queryValue("domain"));
  }
  // The customer's log follows the same rules.
  second->clearRequests();
  // The limit of 2000 is out of range and falls back to 50, while the offset is kept. The domain
  // filter comes from the site, and the second agent is asked because the site is on server 2.
  auto mine = callAs(ownerToken, "GET", "/api/v1/waf/logs?site_id=" + std::to_string(own.ID) + "&limit=2000&offset=3");
  ASSERT_EQ(mine.status, 200) << mine.raw;
  auto calls = second->requests("GET", "/api/v1/waf/logs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].queryValue("limit"), "50");
  EXPECT_EQ(calls[0].queryValue("offset"), "3");
  EXPECT_EQ(calls[0].queryValue("domain"), own.Domain);
  // The total is the fake agent's own, handed through unchanged.
  EXPECT_EQ(mine.data().at("total"), 12);
}

TEST_F(WAFAPI, AdminLogsOfASiteAskItsServer) {
  // With both filters given the site wins: its server is asked for its own domain, and
  // other.example is dropped.
  auto bySite = adm("GET", "/api/v1/admin/waf/logs?domain=other.example&site_id=" + std::to_string(own.ID));
  ASSERT_EQ(bySite.status, 200);
  EXPECT_TRUE(first->requests().empty());
  EXPECT_EQ(second->requests("GET", "/api/v1/waf/logs").at(0).queryValue("domain"), own.Domain);

  auto byDomain = adm("GET", "/api/v1/admin/waf/logs?domain=other.example");
  // A domain alone selects no server. The first active one is asked, and the domain is passed on
  // as it came.
  EXPECT_EQ(first->requests("GET", "/api/v1/waf/logs").at(0).queryValue("domain"), "other.example");

  EXPECT_EQ(adm("GET", "/api/v1/admin/waf/logs?site_id=abc").raw,
            R"({"data":null,"error":"invalid_site_id","message":"Ungültige Site-ID"})");
  EXPECT_EQ(adm("GET", "/api/v1/admin/waf/logs?site_id=999").raw,
            R"({"data":null,"error":"not_found","message":"Site nicht gefunden"})");

  // A site without a server is served by the first active server; one on an inactive
  // server cannot be reached.
  auto unplaced = addSite(0);
  first->clearRequests();
  EXPECT_EQ(adm("GET", "/api/v1/admin/waf/exclusions/" + std::to_string(unplaced.ID)).status, 200);
  // The agent knows the exclusions by the site's Linux user, not by its id or domain.
  EXPECT_EQ(first->requests("GET", "/api/v1/waf/exclusions/" + unplaced.LinuxUsername).size(), 1u);
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 2"));
  EXPECT_EQ(adm("GET", "/api/v1/admin/waf/exclusions/" + std::to_string(own.ID)).raw,
            R"({"data":null,"error":"server 2 (server-2) is inactive","message":"Server nicht erreichbar"})");

  second->script("GET", "/api/v1/waf/logs", fake::Reply::error(500, "log unreadable"));
  // Server 2 is active again, so this failure is the agent's own reply: a 502 about the log, not
  // the message for a server that cannot be reached.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = true WHERE id = 2"));
  auto failed = adm("GET", "/api/v1/admin/waf/logs?site_id=" + std::to_string(own.ID));
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.message(), "Agent-Fehler beim Log-Abruf");
}

// A site of another customer gets the same answer as one that does not exist, so the reply does
// not reveal that the id is taken.
TEST_F(WAFAPI, CustomersReachOnlyTheirOwnSites) {
  const std::string foreignID = std::to_string(foreign.ID);
  struct Row {
    std::string method, target, body;
  };
  const Row rows[] = {
      {"GET", "/api/v1/waf/logs?site_id=" + foreignID, ""},
      {"GET", "/api/v1/waf/exclusions/" + foreignID, ""},
      {"POST", "/api/v1/waf/exclusions/" + foreignID, R"({"rule_ids":[1]})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto ans = callAs(ownerToken, r.method, r.target, r.body);
    EXPECT_EQ(ans.raw, R"({"data":null,"error":"not_found","message":"Site nicht gefunden"})");
  }
  // The foreign site is on server 1. No request at its agent shows that the refusal comes before
  // any call, including the POST.
  EXPECT_TRUE(first->requests().empty());

  // An administrator may leave the site out and see a whole server's log; a customer has to name
  // one. A missing id and a malformed one give different errors.
  EXPECT_EQ(callAs(ownerToken, "GET", "/api/v1/waf/logs").raw,
            R"({"data":null,"error":"missing_site_id","message":"site_id ist erforderlich"})");
  EXPECT_EQ(callAs(ownerToken, "GET", "/api/v1/waf/logs?site_id=-1").raw,
            R"({"data":null,"error":"invalid_site_id","message":"Ungültige Site-ID"})");

  auto mine = callAs(ownerToken, "POST", "/api/v1/waf/exclusions/" + std::to_string(own.ID), R"({"rule_ids":[942100]})");
  EXPECT_EQ(mine.message(), "Ausnahmen gespeichert");
  EXPECT_EQ(serialize(mine.data().at("rule_ids")), "[942100]");
}

// Walks through the checks that come before the site lookup: a customer without the permission,
// one without a subscription, and a user without a customer row. Site 999 is used throughout, so a
// lookup done too early would show up as a different error.
TEST_F(WAFAPI, PermissionIsCheckedBeforeTheSite) {
  auto denied = addCustomer();
  addSubscription(denied.ID, false);
  auto token = tokenOfCustomer(denied);
  // A site that does not exist: the refusal is still the permission's, not a 404.
  for (const char* target : {"/api/v1/waf/logs?site_id=999", "/api/v1/waf/exclusions/999"}) {
    SCOPED_TRACE(target);
    auto ans = callAs(token, "GET", target);
    EXPECT_EQ(ans.status, 403);
    EXPECT_EQ(ans.error(), "permission_denied");
  }
  auto noSub = addCustomer();
  auto ans = callAs(tokenOfCustomer(noSub), "GET", "/api/v1/waf/exclusions/999");
  EXPECT_EQ(ans.status, 403);
  EXPECT_EQ(ans.error(), "no_subscription");

  // The user has the customer role but no profile, so the role check passes and the profile lookup
  // fails.
  auto userOnly = addUser("customer");
  EXPECT_EQ(callAs(tokenFor(userOnly), "GET", "/api/v1/waf/exclusions/999").raw,
            R"({"data":null,"error":"customer_not_found","message":"Kunden-Profil nicht gefunden"})");
}

TEST_F(WAFAPI, RuleIDsAreARequiredListOfPositive32BitIntegers) {
  struct Row {
    const char* body;
    int status;
    const char* sent;  // the agent's body, or "" for no call
  };
  // Covers a list that is absent, null, of the wrong type or in broken JSON. Numbers outside the
  // accepted range get the second text instead.
  constexpr const char* kMissing = R"({"data":null,"error":"invalid_body","message":"rule_ids ist erforderlich"})";
  constexpr const char* kBelowOne =
      R"({"data":null,"error":"invalid_rule_id","message":"Regel-IDs müssen positive Zahlen sein"})";
  // Accepted ids run from 1 to 2147483647; 2147483648 is one too many and gets the same text as 0.
  // One bad entry refuses the whole list, as in [942100,-1]. An empty list is valid and is sent
  // on.
  const Row rows[] = {
      {"{}", 400, kMissing},
      {R"({"rule_ids":null})", 400, kMissing},
      {R"({"rule_ids":["x"]})", 400, kMissing},
      {R"({"rule_ids":1})", 400, kMissing},
      {"{", 400, kMissing},
      {R"({"rule_ids":[0]})", 400, kBelowOne},
      {R"({"rule_ids":[942100,-1]})", 400, kBelowOne},
      {R"({"rule_ids":[-9223372036854775808]})", 400, kBelowOne},
      {R"({"rule_ids":[2147483648]})", 400, kBelowOne},
      {R"({"rule_ids":[1,9223372036854775807]})", 400, kBelowOne},
      {R"({"rule_ids":[]})", 200, R"({"rule_ids":[]})"},
      {R"({"rule_ids":[1,2]})", 200, R"({"rule_ids":[1,2]})"},
      {R"({"rule_ids":[942100]})", 200, R"({"rule_ids":[942100]})"},
      {R"({"rule_ids":[2147483647]})", 200, R"({"rule_ids":[2147483647]})"},
  };
  const std::string user = own.LinuxUsername;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    // Clears the calls of earlier rows, so that each row sees only its own.
    second->clearRequests();
    auto ans = adm("POST", "/api/v1/admin/waf/exclusions/" + std::to_string(own.ID), std::string(r.body));
    EXPECT_EQ(ans.status, r.status) << ans.raw;
    auto calls = second->requests("POST", "/api/v1/waf/exclusions/" + user);
    if (r.status == 200) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(serialize(calls[0].json()), r.sent);
      EXPECT_EQ(ans.message(), "Ausnahmen gespeichert");
    } else {
      // For refused rows `sent` holds the panel's whole answer, and no call may have reached the
      // agent.
      EXPECT_EQ(ans.raw, r.sent);
      EXPECT_TRUE(calls.empty());
    }
  }
}

}  // namespace
}  // namespace hd::test::sysadmin
