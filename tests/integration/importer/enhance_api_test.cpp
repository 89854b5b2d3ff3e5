// The Enhance API analysis against the fake agent in TLS mode, its answers scripted as the
// panel's JSON and its certificate trusted through the client's CA option.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "fake-agent/fake_agent.hpp"
#include "services/importer/enhance/api_client.hpp"
#include "support/log_capture.hpp"

namespace hd::services::enhance {
namespace {

// Each test scripts answers on the fake panel by path, runs the analysis against its base address,
// then checks the plan or error text and often the requests the panel recorded. The fixture's base
// address and CA option come from the started panel, so the panel must be up before a test body
// runs. The tests separate two kinds of failure: the organisation and website list calls end the
// analysis, while a failed call for one website becomes a warning in the plan.
constexpr const char* kOrg = "0b6f0c2e-1111-4a8e-9f10-000000000001";
constexpr const char* kW1 = "a1b2c3d4-0000-4000-8000-000000000001";
constexpr const char* kW2 = "e5f6a7b8-0000-4000-8000-000000000002";

class EnhanceAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = fake::FakeAgent::start({.token = "api-token"});
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // panel.
    ASSERT_TRUE(a) << a.error().msg;
    panel = std::move(*a);
    base = panel->baseURL() + "/api";
    // The certificate is read from the running panel, so a call given trust passes the TLS check
    // and one without it does not.
    trust.caBundlePEM = panel->certificatePEM();
  }

  // Adds the "/api" that base already ends in, so tests name paths as the client's error messages
  // do, for instance /orgs/<id>/websites.
  void answer(const std::string& path, int status, std::string body) {
    panel->script("GET", "/api" + path, fake::Reply::raw(status, std::move(body)));
  }
  std::string org() const { return std::string("/orgs/") + kOrg; }
  std::string site(const char* id) const { return org() + "/websites/" + id; }

  // An organisation with two websites: the first complete, the second without readable
  // domains.
  void scriptRichOrg() {
    // The padded name with its double space exercises trimming, splitting and login building; the
    // empty email makes the plan fall back to the first member's address.
    answer(org(), 200, R"({"id":"x","name":" Acme  Web ","email":""})");
    answer(org() + "/members", 200, R"({"items":[{"email":"first@acme.example","name":"F"},{"email":"second@x"}]})");
    // Doubled braces are fmt's escape for literal ones. The "next" value offers a second page that
    // the request count later shows was not fetched, and "php7" has no minor digit to build a
    // version from.
    answer(org() + "/websites", 200,
           fmt::format(R"({{"items":[{{"id":"{}","php_version":"php81","unix_user":"u1","kind":"normal"}},)"
                       R"({{"id":"{}","php_version":"php7"}}],"next":"page2"}})",
                       kW1, kW2));
    // Two domains in order: the first becomes the site's Domain.
    answer(site(kW1) + "/domains", 200, R"({"items":[{"id":"d1","domain":"acme.example"},{"id":"d2","domain":"www.acme.example"}]})");
    // Covers the mailbox rules: e1 is both mailbox and forwarder, with one padded and one blank
    // destination, while e4 has has_mailbox false and so yields a forwarder only. The quotas are
    // zero, one byte and exactly 3 GiB.
    answer(site(kW1) + "/emails", 200,
           R"({"items":[{"id":"e1","address":"info@acme.example","has_mailbox":true,"quota":0,"forwarders":["  x@y.example ","   "]},)"
           R"({"id":"e2","address":"one@acme.example","has_mailbox":true,"quota":1},)"
           R"({"id":"e3","address":"big@acme.example","has_mailbox":true,"quota":3221225472},)"
           R"({"id":"e4","address":"fw@acme.example","has_mailbox":false,"forwarders":["a@b.example"]}]})");
    answer(site(kW1) + "/ftp/users", 200, R"({"items":[{"username":"acmeftp","home_dir":"/public_html"}]})");
    answer(site(kW1) + "/mysql-dbs", 200, R"({"items":[{"id":"m1","name":"acme_wp"}]})");
    // The second website meets a different outcome per call: a server error, a refusal, a valid
    // empty list and a body that is not JSON. Three of them warn; the empty FTP list does not.
    answer(site(kW2) + "/domains", 500, "boom");
    answer(site(kW2) + "/emails", 403, "{}");
    answer(site(kW2) + "/ftp/users", 200, R"({"items":[]})");
    answer(site(kW2) + "/mysql-dbs", 200, "not json");
  }

  std::unique_ptr<fake::FakeAgent> panel;
  std::string base;
  EnhanceAPIOptions trust;
};

TEST_F(EnhanceAPI, AnOrganisationBecomesAPlanWithOneCustomer) {
  scriptRichOrg();
  // Must exist before the analysis runs, as the log lines checked at the end are written during
  // it.
  test::LogCapture logs;
  auto before = hd::now();
  // The trailing slash on the base must be stripped, or the requests would carry "//" in their
  // paths.
  auto plan = AnalyzeAPI(CancelToken::none(), base + "/", "api-token", kOrg, trust);
  ASSERT_TRUE(plan) << plan.error().msg;
  EXPECT_EQ(plan->Source, "enhance-api");
  EXPECT_GE(plan->CreatedAt, before);
  // The two domain warnings name the website by its id, as no domain is known yet. Later ones use
  // the placeholder built from the first eight characters of the id, e5f6a7b8.
  const std::vector<std::string> wantWarnings = {
      fmt::format("website {}: could not fetch domains: Enhance API HTTP 500: boom", kW2),
      fmt::format("website {} has no domains", kW2),
      "website website-e5f6a7b8.unknown: could not fetch emails: Enhance API: forbidden — token may lack required "
      "permissions",
  };
  // Has to be an ASSERT: the range begin() + 3 and the index 3 below are valid only with four
  // entries.
  ASSERT_EQ(plan->Warnings.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(plan->Warnings.begin(), plan->Warnings.begin() + 3), wantWarnings);
  // Only the prefix is compared, because the JSON parser's own wording follows it.
  EXPECT_TRUE(plan->Warnings[3].starts_with(fmt::format(
      "website website-e5f6a7b8.unknown: could not fetch databases: decode JSON from /orgs/{}/websites/{}/mysql-dbs: ",
      kOrg, kW2)))
      << plan->Warnings[3];
  ASSERT_EQ(plan->Customers.size(), 1u);
  const auto& c = plan->Customers[0];
  EXPECT_EQ(c.EnhanceOrgID, kOrg);
  // Lower-cased, with one underscore per space and no trimming: " Acme  Web " gives "_acme__web_".
  EXPECT_EQ(c.EnhanceLogin, "_acme__web_");
  // The name is trimmed and then split at its first space, so "Acme  Web" leaves the second space
  // at the front of the last name, while Company keeps the text untouched.
  EXPECT_EQ(c.FirstName, "Acme");
  EXPECT_EQ(c.LastName, " Web");
  EXPECT_EQ(c.Company, " Acme  Web ");
  EXPECT_EQ(c.Email, "first@acme.example");
  EXPECT_FALSE(c.PackageID);
  ASSERT_EQ(c.Sites.size(), 2u);

  const auto& s = c.Sites[0];
  EXPECT_EQ(s.EnhanceWebsiteID, kW1);
  EXPECT_EQ(s.Domain, "acme.example");
  EXPECT_EQ(s.PhpVersion, "8.1");
  EXPECT_EQ(s.DocRoot, fmt::format("/var/local/enhance/containers/{}/", kW1));
  // The reference is built from the stripped base and is a plain string in the plan, so its "//"
  // does not clash with the path check on requests below.
  EXPECT_EQ(s.WebFilesRef, fmt::format("enhance-api://{}//websites/{}/backup", base, kW1));
  std::vector<std::pair<std::string, std::int64_t>> boxes;
  for (const auto& m : s.Mailboxes) {
    boxes.emplace_back(m.Address, m.QuotaMB);
    // The panel's JSON holds no password, so every imported mailbox is marked for a reset.
    EXPECT_TRUE(m.NeedsReset && m.HasMailbox);
  }
  // A quota of 0 becomes the default 512 MB, 1 byte comes out as 1 MB rather than 0, and
  // 3221225472 / 1048576 gives 3072.
  EXPECT_EQ(boxes, (std::vector<std::pair<std::string, std::int64_t>>{
                       {"info@acme.example", 512}, {"one@acme.example", 1}, {"big@acme.example", 3072}}));
  ASSERT_EQ(s.Forwarders.size(), 2u);
  EXPECT_EQ(s.Forwarders[0].Source, "info@acme.example");
  // The destination arrives trimmed, and the blank entry beside it was dropped, hence two
  // forwarders in total and not three.
  EXPECT_EQ(s.Forwarders[0].Destination, "x@y.example");
  EXPECT_EQ(s.Forwarders[1].Source, "fw@acme.example");
  ASSERT_EQ(s.FTPAccounts.size(), 1u);
  EXPECT_EQ(s.FTPAccounts[0].HomeDir, "/public_html");
  EXPECT_TRUE(s.FTPAccounts[0].NeedsReset);
  ASSERT_EQ(s.Databases.size(), 1u);
  // The answer names no database user, so the database name stands in for it.
  EXPECT_EQ(s.Databases[0].User, "acme_wp");
  EXPECT_TRUE(s.DNSRecords.empty());
  EXPECT_TRUE(s.CronJobs.empty());
  EXPECT_EQ(c.Sites[1].Domain, "website-e5f6a7b8.unknown");
  // "php7" cannot be turned into a major.minor pair and falls back to 8.2.
  EXPECT_EQ(c.Sites[1].PhpVersion, "8.2");

  // Requests: GET only, token and Accept on each, no doubled "/", the first page only.
  auto reqs = panel->requests();
  // Three calls for the organisation, its members and the website list, plus four for each of the
  // two websites: 3 + 4 * 2 = 11. A failed call is not repeated.
  ASSERT_EQ(reqs.size(), 11u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer api-token"));
    EXPECT_EQ(r.header("Accept"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  }
  // Index 2 is the website list, which follows the organisation and members calls.
  EXPECT_EQ(reqs[2].query, "limit=500");
  auto logged = logs.withMsg("analyzing Enhance website via API");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].at("website_id"), kW1);
  EXPECT_EQ(logged[0].at("php_version"), "php81");
  EXPECT_EQ(logs.all().find("api-token"), std::string::npos);
}

TEST_F(EnhanceAPI, FailuresOfTheFirstCallsEndTheAnalysis) {
  // Hides the fixture's org() method in this test; the string has the same value.
  const std::string org = std::string("/orgs/") + kOrg;
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const std::string longBody(400, 'x');
  boost::system::error_code notJSON;
  // Takes the message from Boost itself, so the expectation holds whatever wording the linked
  // version uses. The error_code overload reports the failure without throwing.
  boost::json::parse("{", notJSON);
  // A 204 counts as a failure although it is a 2xx status. The 400-byte body is cut to 300
  // characters plus "...", and since the test compares prefixes, an uncut body would fail at
  // character 301.
  const Case cases[] = {
      {401, "", "get organisation: Enhance API: unauthorized — check API token"},
      {403, "", "get organisation: Enhance API: forbidden — token may lack required permissions"},
      {404, "", "get organisation: Enhance API: not found — check organisation ID"},
      {204, "", "get organisation: Enhance API HTTP 204: "},
      {500, longBody, "get organisation: Enhance API HTTP 500: " + std::string(300, 'x') + "..."},
      {200, "[1]", "get organisation: decode JSON from " + org + ": "},
      // The parser's own cause, with nothing between it and the path.
      {200, "{", "get organisation: decode JSON from " + org + ": " + notJSON.message()},
  };
  for (const auto& c : cases) {
    answer(org, c.status, c.body);
    auto plan = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg, trust);
    ASSERT_FALSE(plan) << c.status;
    EXPECT_TRUE(plan.error().msg.starts_with(c.want)) << plan.error().msg;
  }

  // A wrong token meets the panel's own 401.
  auto wrong = AnalyzeAPI(CancelToken::none(), base, "wrong", kOrg, trust);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().msg, "get organisation: Enhance API: unauthorized — check API token");

  // A redirect is not followed: the token would go along.
  panel->script("GET", "/api" + org,
                fake::Reply{.status = 301, .body = "", .headers = {{"Location", "https://elsewhere.example/"}}});
  auto moved = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg, trust);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().msg, "get organisation: Enhance API HTTP 301: ");
  // Seven cases, the wrong token and the redirect make nine, so following the redirect back to
  // this panel or retrying would show here.
  EXPECT_EQ(panel->requests().size(), 9u);

  // An answer past the cap.
  panel->script("GET", "/api" + org,
                fake::Reply::generated(kEnhanceAnswerCap + 4096, 1 << 20, std::chrono::milliseconds(0)));
  auto big = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg, trust);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().msg, fmt::format("get organisation: read response: answer exceeds {} bytes", kEnhanceAnswerCap));

  // Websites: a failure ends it, none at all too.
  answer(org, 200, R"({"name":"A","email":"a@b.example"})");
  // The same status that only warns for one website's domains is fatal here, as there is nothing
  // to import without the list.
  answer(org + "/websites", 500, "down");
  auto noList = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg, trust);
  ASSERT_FALSE(noList);
  EXPECT_EQ(noList.error().msg, "get websites: Enhance API HTTP 500: down");
  answer(org, 200, R"({"name":"A","email":"a@b.example"})");
  answer(org + "/websites", 200, R"({"items":[]})");
  auto none = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg, trust);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, fmt::format("no importable data found for organisation {}", kOrg));
}

TEST_F(EnhanceAPI, TrustIdsAndTheCallersToken) {
  // The panel's certificate is not in the system store.
  auto untrusted = AnalyzeAPI(CancelToken::none(), base, "api-token", kOrg);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().msg.starts_with(fmt::format("get organisation: Enhance API GET /orgs/{}: ", kOrg)))
      << untrusted.error().msg;
  // The handshake fails before any HTTP request is sent, which also lets the next check expect
  // exactly one request.
  EXPECT_TRUE(panel->requests().empty());

  // Ids travel as one escaped path segment each.
  auto client = NewEnhanceAPIClient(CancelToken::none(), base + "///", "api-token", "a/../b c", trust);
  EXPECT_EQ(client.baseURL(), base);
  (void)client.GetWebsiteDomains("w/1?x");
  auto reqs = panel->requests();
  ASSERT_EQ(reqs.size(), 1u);
  // "/" becomes %2F, a space %20 and "?" %3F, while dots stay. Unescaped, "a/../b c" would span
  // several segments and "?x" would start a query.
  EXPECT_EQ(reqs[0].path, "/api/orgs/a%2F..%2Fb%20c/websites/w%2F1%3Fx/domains");

  // A fired token ends the analysis at its first call.
  CancelToken fired;
  // Cancelled before the call, so the organisation request is the one that reports it.
  fired.cancel();
  auto cancelled = AnalyzeAPI(fired, base, "api-token", kOrg, trust);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().msg, fmt::format("get organisation: Enhance API GET /orgs/{}: context canceled", kOrg));
}

}  // namespace
}  // namespace hd::services::enhance
