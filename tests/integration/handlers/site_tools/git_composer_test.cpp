// Git deployment and Composer through the site-tool frame: the gate before the id, the
// tenant boundary, the checks of repository address, branch and token, the host judged again
// before each deploy, the log limit, the token's confinement to the agent request and the
// texts in which the two tools differ.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <tuple>
#include <vector>

#include "integration/handlers/site_tools/site_tools_fixture.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "support/dns_server.hpp"

namespace hd::test::sitetools {
namespace {

// Runs panel requests as customers and administrators against a fake agent, then compares the
// panel's answer with the requests the agent recorded. The tests with repository addresses to
// accept first start a local DNS server through resolveWith, which points the process-wide
// DNS_HOST_RESOLVER at it, and skip when it cannot run. TearDown puts the dead resolver back, so
// no test inherits another's names. user() links the two sides: panel paths carry the numeric site
// id, agent paths the Linux user name.
class SiteToolRoutes : public SiteToolsTest {
 protected:
  // The variable is process-wide and outlives the fixture, so it is redirected before the server
  // it names is destroyed. The base class cleans up last.
  void TearDown() override {
    ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
    dns_.reset();
    SiteToolsTest::TearDown();
  }
  // The id must belong to a stored site, as the lookup result is dereferenced directly. Needed for
  // each agent path: the panel's /sites/{id}/git becomes /sites/{user}/git/init at the agent.
  std::string user(std::uint64_t siteID) { return db().find<models::Site>(siteID)->LinuxUsername; }
  // Handed to addTenant as the package setup. A tenant added without it stays behind the gate,
  // which is what the first test uses for its 403.
  static void allowTools(models::Package& p) {
    p.PermGitDeploy = true;
    p.PermComposer = true;
  }
  // The host check's resolver from here on answers `records` (dnsmasq options) and
  // example.com with a public address; false when dnsmasq cannot run.
  bool resolveWith(std::vector<std::string> records = {}) {
    // Added to every set, so resolveWith() without arguments still gives the tests one public name
    // to use.
    records.push_back("--host-record=example.com,93.184.216.8");
    // Destroys the old server before the new one is built; assignment alone would construct the
    // new one while the old still ran.
    dns_.reset();
    dns_ = std::make_unique<test::TestDNSServer>(records);
    // On failure the variable is left untouched and still names the previous server, so callers
    // must skip or stop on false.
    if (!dns_->running()) return false;
    ::setenv("DNS_HOST_RESOLVER", dns_->address().c_str(), 1);
    return true;
  }

 private:
  // Null until a test calls resolveWith, and replaced on each further call. Its lifetime must
  // cover the requests that resolve names through it.
  std::unique_ptr<test::TestDNSServer> dns_;
};

// The id "abc" is no number, yet the tenant without permission gets 403 and not "invalid id": that
// proves the permission is looked at first. The administrator, who has no such gate, does get
// "invalid id" for "x".
TEST_F(SiteToolRoutes, TheGateComesBeforeTheSiteIdAndTheSiteMustBeOwn) {
  auto plain = addTenant();  // both permissions are off by default
  auto t = addTenant(1, allowTools);
  auto other = addTenant(1, allowTools);
  for (std::string tool : {"git", "composer/status"}) {
    SCOPED_TRACE(tool);
    auto gated = as(plain.token, "GET", "/api/v1/sites/abc/" + tool);
    EXPECT_EQ(gated.status, 403) << gated.raw;
    EXPECT_EQ(gated.error(), "permission_denied");
    // This tenant has the permission, so only ownership can refuse the request, and the answer is
    // a plain 404.
    auto foreign = as(t.token, "GET", fmt::format("/api/v1/sites/{}/{}", other.siteID, tool));
    EXPECT_EQ(foreign.status, 404);
    EXPECT_EQ(foreign.error(), "not found");
    EXPECT_EQ(foreign.message(), "Site nicht gefunden");
    EXPECT_EQ(as(t.token, "GET", fmt::format("/api/v1/sites/{}/{}", t.siteID, tool)).status, 200);
    // Administrators reach every site without a package permission.
    EXPECT_EQ(as(adminToken(), "GET", fmt::format("/api/v1/admin/sites/{}/{}", plain.siteID, tool)).status, 200);
    EXPECT_EQ(as(adminToken(), "GET", "/api/v1/admin/sites/x/" + tool).error(), "invalid id");
  }
  // Two calls for each of the two tools: the tenant's own site and the administrator's read. The
  // 403, the 404 and the invalid id must stop before the agent, or the count rises above 4.
  EXPECT_EQ(agentCalls(), 4u);
}

// Covers the writing routes as well as the reads. The /git body is well formed and names a
// repository, so a 404 there comes from the ownership check and not from a missing repo_url.
TEST_F(SiteToolRoutes, EveryCustomerRouteAnswersAnotherCustomersSiteAsMissing) {
  auto t = addTenant(1, allowTools);
  auto other = addTenant(1, allowTools);
  const std::vector<std::tuple<std::string, std::string, std::string>> routes = {
      {"POST", "/git", R"({"repo_url": "https://example.com/a.git"})"},
      {"GET", "/git", ""},
      {"DELETE", "/git", ""},
      {"POST", "/git/deploy", ""},
      {"GET", "/git/log", ""},
      {"GET", "/composer/status", ""},
      {"POST", "/composer/install", ""},
      {"POST", "/composer/update", ""},
  };
  for (const auto& [method, rest, body] : routes) {
    SCOPED_TRACE(method + " " + rest);
    // The rest of the path brings its own slash, so the format string has none between the two
    // placeholders.
    auto a = as(t.token, method, fmt::format("/api/v1/sites/{}{}", other.siteID, rest), body);
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.message(), "Site nicht gefunden");
  }
  EXPECT_EQ(agentCalls(), 0u);
}

// Walks the points where git and Composer answer differently, then the failures of an agent call
// and of an inactive server.
TEST_F(SiteToolRoutes, TheToolsDifferOnlyInTheirTexts) {
  // A user with the customer role but no customer record. For the same situation git answers 403
  // and Composer 404, each with its own error and message.
  auto stranger = tokenFor(addUser("customer"));
  auto git = as(stranger, "GET", "/api/v1/sites/1/git");
  EXPECT_EQ(git.status, 403);
  EXPECT_EQ(git.error(), "no customer");
  EXPECT_EQ(git.message(), "Kein Kunden-Datensatz");
  auto composer = as(stranger, "GET", "/api/v1/sites/1/composer/status");
  EXPECT_EQ(composer.status, 404);
  EXPECT_EQ(composer.error(), "customer_not_found");
  EXPECT_EQ(composer.message(), "Kunden-Profil nicht gefunden");

  auto t = addTenant(1, allowTools);
  // Two failures are scripted because two installs follow, first the customer's and then the
  // administrator's. The update later uses another path and is not affected.
  agent->script("POST", fmt::format("/api/v1/sites/{}/composer/install", user(t.siteID)),
                fake::Reply::error(500, "composer missing"));
  agent->script("POST", fmt::format("/api/v1/sites/{}/composer/install", user(t.siteID)),
                fake::Reply::error(500, "composer missing"));
  LogCapture logs;
  auto own = as(t.token, "POST", fmt::format("/api/v1/sites/{}/composer/install", t.siteID));
  EXPECT_EQ(own.status, 502);
  EXPECT_EQ(own.message(), "Composer install fehlgeschlagen");
  // Must be checked before the administrator's request: both share this capture, and that request
  // is the one expected to write the line.
  EXPECT_FALSE(logs.contains("agent composer install"));
  auto admin = as(adminToken(), "POST", fmt::format("/api/v1/admin/sites/{}/composer/install", t.siteID));
  EXPECT_EQ(admin.status, 502);
  EXPECT_TRUE(logs.contains("agent composer install"));
  auto ok = as(t.token, "POST", fmt::format("/api/v1/sites/{}/composer/update", t.siteID));
  EXPECT_EQ(ok.message(), "Composer update erfolgreich");
  EXPECT_TRUE(ok.data().as_object().contains("output"));

  // Comes last because every later agent-backed request for this tenant would fail. From here the
  // reads of both tools give the same 502 and message.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  for (std::string route : {"git", "git/log", "composer/status"}) {
    auto a = as(t.token, "GET", fmt::format("/api/v1/sites/{}/{}", t.siteID, route));
    EXPECT_EQ(a.status, 502) << route;
    EXPECT_EQ(a.message(), "Server nicht erreichbar");
  }
}

// Refused bodies come first and must leave the agent uncalled; accepted ones follow and show what
// exactly is sent on.
TEST_F(SiteToolRoutes, RepositoryAddressBranchAndTokenAreCheckedBeforeTheAgent) {
  if (!resolveWith()) GTEST_SKIP() << "dnsmasq not available";
  auto t = addTenant(1, allowTools);
  auto path = fmt::format("/api/v1/sites/{}/git", t.siteID);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"repo_url": ""})", 400, ""},
      {"{", 400, ""},
      {R"({"repo_url": "/var/www/customers/other"})", 400, "invalid repo_url"},
      {R"({"repo_url": "file:///etc"})", 400, "invalid repo_url"},
      {R"({"repo_url": "--upload-pack=touch /tmp/x"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/a b.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "--force"})", 400, "invalid branch"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "main..dev"})", 400, "invalid branch"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "a:b"})", 400, "invalid branch"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "main;id"})", 400, "invalid branch"},
      {R"x({"repo_url": "https://example.com/a.git", "branch": "$(id)"})x", 400, "invalid branch"},
      // git's own rules: its symbolic name, a line separator git would keep.
      {R"({"repo_url": "https://example.com/a.git", "branch": "HEAD"})", 400, "invalid branch"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "main\u2028x"})", 400, "invalid branch"},
      {R"({"repo_url": "https://example.com/a.git", "branch": "a@{1}"})", 400, "invalid branch"},
      {R"({"repo_url": "ssh://a@-oProxyCommand=touch%20/tmp/x/r.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://127.0.0.1/r.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "http://169.254.169.254/latest"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://[::ffff:10.0.0.1]/r.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "git@100.64.0.1:r.git"})", 400, "invalid repo_url"},
      // Characters a shell acts on, an option after the scp form's colon, no bound.
      {R"({"repo_url": "https://example.com/a.git;id"})", 400, "invalid repo_url"},
      {R"x({"repo_url": "https://example.com/$(id).git"})x", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/`id`.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/a.git|sh"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/a.git&&id"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/'a'.git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/\"a\".git"})", 400, "invalid repo_url"},
      {R"({"repo_url": "git@example.com:--upload-pack=touch"})", 400, "invalid repo_url"},
      {R"({"repo_url": "https://example.com/)" + std::string(10000, 'a') + R"("})", 400, "invalid repo_url"},
      // The agent writes the token into the clone address, where these would move its host.
      {R"({"repo_url": "https://example.com/a.git", "token": "tok@127.0.0.1/x#"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "user:secret:x"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a;b"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a\\b"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a?b"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a%40b"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a b"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "a\nb"})", 400, "invalid token"},
      {R"({"repo_url": "https://example.com/a.git", "token": "t\u00f6k"})", 400, "invalid token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto a = as(t.token, "POST", path, tc.body);
    EXPECT_EQ(a.status, tc.status) << a.raw;
    // Both early failures share one message, even the unparsable "{"; the others name the
    // offending field in the error and share a general message.
    if (tc.error.empty()) {
      EXPECT_EQ(a.message(), "repo_url ist erforderlich");
    } else {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), "Ungültige Repository-Angaben");
    }
  }
  // Has to stand before the accepted requests below, since those do reach the agent.
  EXPECT_EQ(agentCalls(), 0u);

  // An empty branch and an empty token count as not given: they are neither refused nor passed on,
  // which the size of 2 below confirms.
  auto plain = as(t.token, "POST", path, R"({"repo_url": "git@example.com:acme/site.git", "branch": "", "token": ""})");
  ASSERT_EQ(plain.status, 200) << plain.raw;
  auto sent = agent->requests("POST", fmt::format("/api/v1/sites/{}/git/init", user(t.siteID)));
  // Stops the test if nothing was sent, as sent[0] would then read past the end.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json().as_object().size(), 2u);  // domain and repo_url only
  EXPECT_EQ(text(sent[0].json().at("repo_url")), "git@example.com:acme/site.git");
  auto https = as(t.token, "POST", path, R"({"repo_url": "https://example.com/acme/site.git"})");
  ASSERT_EQ(https.status, 200) << https.raw;
  EXPECT_EQ(text(agent->requests("POST", fmt::format("/api/v1/sites/{}/git/init", user(t.siteID))).back().json().at("repo_url")),
            "https://example.com/acme/site.git");
  // The tokens the hosts issue pass, "user:token" with its separator, base64 with its "/"
  // percent-encoded for the clone address.
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"ghp_AbCdEf0123456789", "ghp_AbCdEf0123456789"},
      {"glpat-x_Y.z~1", "glpat-x_Y.z~1"},
      {"oauth2:glpat-x_Y", "oauth2:glpat-x_Y"},
      {"dGVz/dA+x==", "dGVz%2FdA+x=="},
  };
  // One colon passes, as in "oauth2:glpat-x_Y", while the refused "user:secret:x" has two. Of the
  // base64 characters only "/" changes, to %2F; "+" and "=" go out as they are. A token that
  // already holds a percent sign was refused above, so the encoding cannot be doubled.
  for (const auto& [token, sentToken] : tokens) {
    SCOPED_TRACE(token);
    auto a = as(t.token, "POST", path, R"({"repo_url": "https://example.com/a.git", "token": ")" + token + R"("})");
    EXPECT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(text(agent->requests("POST", fmt::format("/api/v1/sites/{}/git/init", user(t.siteID)))
                       .back()
                       .json()
                       .at("token")),
              sentToken);
  }
}

// The agent dials the repository with its own resolver: a name the panel cannot resolve, or
// one that any resolver reads as an inside address, is refused to a customer.
TEST_F(SiteToolRoutes, RepositoryNamesAreJudgedByTheirAddresses) {
  // git.intranet.test has only an inside address, mixed.test one public and one inside,
  // git.public.test only a public one. unknown.test gets no record, so it stands for a name that
  // cannot be resolved.
  if (!resolveWith({"--host-record=git.intranet.test,10.0.0.5", "--host-record=mixed.test,93.184.216.8,fd00::8",
                    "--host-record=git.public.test,93.184.216.8"}))
    GTEST_SKIP() << "dnsmasq not available";
  auto t = addTenant(1, allowTools);
  auto path = fmt::format("/api/v1/sites/{}/git", t.siteID);
  struct Case {
    const char* url;
    int status;
  };
  for (const auto& c : {Case{"https://git.intranet.test/r.git", 400}, Case{"git@mixed.test:r.git", 400},
                        Case{"https://unknown.test/r.git", 400}, Case{"https://localhost/r.git", 400},
                        Case{"https://127.1/r.git", 400},
                        // git's HTTP transport ends the host at "?" or "#", ssh takes what
                        // follows the last "@": either way the host is the inside address.
                        Case{"http://127.0.0.1?@git.public.test/r.git", 400},
                        Case{"https://10.0.0.5#@git.public.test/r.git", 400},
                        Case{"ssh://git@git.public.test?@127.0.0.1/r.git", 400},
                        Case{"https://u@git.public.test/r.git?a@127.0.0.1", 200},
                        Case{"ssh://git@git.public.test/r.git", 200}}) {
    SCOPED_TRACE(c.url);
    // The doubled braces are how fmt writes literal ones around the JSON object.
    EXPECT_EQ(as(t.token, "POST", path, fmt::format(R"({{"repo_url": "{}"}})", c.url)).status, c.status);
  }
  // An administrator may deploy from the managed server's own network.
  auto admin = as(adminToken(), "POST", fmt::format("/api/v1/admin/sites/{}/git", t.siteID),
                  R"({"repo_url": "https://git.intranet.test/r.git"})");
  EXPECT_EQ(admin.status, 200) << admin.raw;
  // The two accepted customer addresses plus the administrator's make 3; a refused address that
  // still reached the agent would show here.
  EXPECT_EQ(agent->requests("POST", fmt::format("/api/v1/sites/{}/git/init", user(t.siteID))).size(), 3u);
}

// A name that was public at the connect may point inside by the next deploy: the host the
// agent reports is judged again, and a refusal sends no deploy.
TEST_F(SiteToolRoutes, TheRepositoryHostIsCheckedAgainBeforeEachDeploy) {
  // The name starts out public, so the connect and the first deploy succeed. Only the DNS answer
  // changes afterwards, never the stored repository.
  if (!resolveWith({"--host-record=git.moving.test,93.184.216.8"})) GTEST_SKIP() << "dnsmasq not available";
  auto t = addTenant(1, allowTools);
  auto deployPath = fmt::format("/api/v1/sites/{}/git/deploy", t.siteID);
  auto agentDeploy = fmt::format("/api/v1/sites/{}/git/deploy", user(t.siteID));
  auto connect = as(t.token, "POST", fmt::format("/api/v1/sites/{}/git", t.siteID),
                    R"({"repo_url": "https://git.moving.test/r.git", "token": "ghp_plain"})");
  ASSERT_EQ(connect.status, 200) << connect.raw;
  auto deploy = as(t.token, "POST", deployPath);
  EXPECT_EQ(deploy.status, 200) << deploy.raw;
  EXPECT_EQ(agent->requests("POST", agentDeploy).size(), 1u);

  struct Case {
    const char* name;
    std::vector<std::string> records;
  };
  const Case moved[] = {
      {"inside", {"--host-record=git.moving.test,10.0.0.5"}},
      {"loopback", {"--host-record=git.moving.test,127.0.0.1"}},
      {"mixed", {"--host-record=git.moving.test,93.184.216.8,fd00::8"}},
      {"gone", {}},
  };
  for (const auto& m : moved) {
    SCOPED_TRACE(m.name);
    // Asserts instead of skipping: dnsmasq already ran once in this test, so a failed restart is
    // an error.
    ASSERT_TRUE(resolveWith(m.records));
    // Resets the record for each case, so the counts below cover just this one deploy attempt.
    agent->clearRequests();
    auto a = as(t.token, "POST", deployPath);
    // A 409 and not the 400 of the connect: the request itself is well formed, but the
    // repository's state no longer allows it.
    EXPECT_EQ(a.status, 409) << a.raw;
    EXPECT_EQ(a.error(), "repo_url no longer points at a public address");
    EXPECT_EQ(a.message(), "Deployment fehlgeschlagen");
    EXPECT_TRUE(agent->requests("POST", agentDeploy).empty());
    EXPECT_EQ(agent->requests().size(), 1u);  // only the read of the repository's state
  }
  // Administrators are not judged; back on a public address the customer deploys again.
  EXPECT_EQ(as(adminToken(), "POST", fmt::format("/api/v1/admin/sites/{}/git/deploy", t.siteID)).status, 200);
  // The new address ends in .9, not .8 as at the connect: any public address will do, not just the
  // first one seen.
  ASSERT_TRUE(resolveWith({"--host-record=git.moving.test,93.184.216.9"}));
  EXPECT_EQ(as(t.token, "POST", deployPath).status, 200);
  // The administrator's and the customer's deploy. Requests were last cleared in the "gone" case,
  // whose refused attempt added no deploy.
  EXPECT_EQ(agent->requests("POST", agentDeploy).size(), 2u);

  // A state that names no repository leaves no host to judge: no deploy either.
  agent->script("GET", fmt::format("/api/v1/sites/{}/git/status", user(t.siteID)),
                fake::Reply::data(boost::json::object{{"enabled", true}}));
  // Drops the recorded requests only; the scripted state is still expected to answer the next
  // read.
  agent->clearRequests();
  auto unknown = as(t.token, "POST", deployPath);
  EXPECT_EQ(unknown.status, 409) << unknown.raw;
  EXPECT_EQ(unknown.error(), "repo_url unknown");
  EXPECT_EQ(unknown.message(), "Deployment fehlgeschlagen");
  EXPECT_TRUE(agent->requests("POST", agentDeploy).empty());
}

// Follows one recognisable token through connect, status and deploy, and searches for it
// everywhere but in the agent request.
TEST_F(SiteToolRoutes, TheTokenGoesOnlyToTheAgent) {
  if (!resolveWith()) GTEST_SKIP() << "dnsmasq not available";
  auto t = addTenant(1, allowTools);
  const std::string secret = "ghp_s3cr3tTOKENvalue";
  // Opened before the connect, the request that carries the token, so its log lines are captured
  // too.
  LogCapture logs;
  auto a = as(t.token, "POST", fmt::format("/api/v1/sites/{}/git", t.siteID),
              R"({"repo_url": "https://example.com/a.git", "branch": "main", "token": ")" + secret + R"("})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Git Deploy eingerichtet");
  auto sent = agent->requests("POST", fmt::format("/api/v1/sites/{}/git/init", user(t.siteID)));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text(sent[0].json().at("token")), secret);
  auto status = as(t.token, "GET", fmt::format("/api/v1/sites/{}/git", t.siteID));
  auto deploy = as(t.token, "POST", fmt::format("/api/v1/sites/{}/git/deploy", t.siteID));
  EXPECT_EQ(deploy.message(), "Deployment erfolgreich");
  EXPECT_TRUE(deploy.data().as_object().contains("commit"));
  // Looks at the whole raw answers, not single fields, so a token inside an echoed address would
  // also be found.
  for (const auto& raw : {a.raw, status.raw, deploy.raw}) EXPECT_EQ(raw.find(secret), std::string::npos) << raw;
  // Runs after status and deploy, so their log lines are searched as well.
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  auto gone = as(t.token, "DELETE", fmt::format("/api/v1/sites/{}/git", t.siteID));
  EXPECT_EQ(gone.message(), "Git Deploy entfernt");
  EXPECT_TRUE(gone.data().is_null());
}

// Values from 1 to 100 pass. Anything else becomes 20 and is not moved to the nearest bound: 101
// gives 20, not 100. No repository host is involved, so the test needs no DNS server.
TEST_F(SiteToolRoutes, TheLogLimitFallsBackTo20) {
  auto t = addTenant(1, allowTools);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"?limit=1", "1"}, {"?limit=100", "100"}, {"?limit=0", "20"}, {"?limit=101", "20"},
      {"?limit=-5", "20"}, {"?limit=ten", "20"}, {"?limit=", "20"},  {"", "20"},
  };
  auto logPath = fmt::format("/api/v1/sites/{}/git/log", user(t.siteID));
  for (const auto& [query, sent] : cases) {
    SCOPED_TRACE(query);
    // Without this the requests of earlier cases would add up and the size check would fail from
    // the second case on.
    agent->clearRequests();
    auto a = as(t.token, "GET", fmt::format("/api/v1/sites/{}/git/log{}", t.siteID, query));
    ASSERT_EQ(a.status, 200) << a.raw;
    auto got = agent->requests("GET", logPath);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].queryValue("limit"), sent);
    // With 0 as start position rfind can match only at the beginning, so this tests that the query
    // starts with "domain=".
    EXPECT_EQ(got[0].query.rfind("domain=", 0), 0u);
  }
}

}  // namespace
}  // namespace hd::test::sitetools
