// Certificates of domains through the router against the fake agent (one standalone
// server, "localhost") and a private DNS server for the pointing check: the switch's names,
// its refusals, registry and mail SNI effects; custom installs; other customers' domains;
// the registry's writes and reconciliation; the TLS health route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "fake-agent/fake_agent.hpp"
#include "integration/sites/site_fixture.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/cert_pem.hpp"
#include "services/tls_probe.hpp"
#include "services/tls_registry.hpp"
#include "support/dns_server.hpp"
#include "support/test_certs.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// These tests seed a tenant's rows, call an SSL route or a registry service, and then compare the
// answer, the stored rows and the bodies the fake agent received. The pointing check finds its DNS
// server through an environment variable, which is state of the whole process: tests that need
// answers set it to their own server, and the teardown puts the dead resolver back. Certificate
// work partly runs in the background pool, so effects such as the mail copy are waited for rather
// than read at once. The registry is emptied before each test because several count its rows.
class DomainSSL : public SiteTest {
 protected:
  void SetUp() override {
    SiteTest::SetUp();
    ASSERT_TRUE(db().exec("TRUNCATE cert_registry RESTART IDENTITY"));
  }
  void TearDown() override {
    // The pool is drained before the environment changes, since setenv must not run while another
    // thread reads the environment, and before the base class takes down what the jobs use.
    backgroundPool().waitIdle();
    ::setenv("DNS_CHECK_RESOLVER", test::kDeadDNSResolver, 1);
    SiteTest::TearDown();
  }
};

// Keeps the order and the duplicates of the request, since the caller compares the exact list. A
// body without "aliases" gives an empty list.
std::vector<std::string> sslAliases(const json::object& body) {
  std::vector<std::string> out;
  if (auto* a = body.if_contains("aliases"))
    for (const auto& v : a->as_array()) out.emplace_back(v.as_string());
  return out;
}

TEST_F(DomainSSL, SwitchOnNamesRegistrySNIAndRedirect) {
  test::TestDNSServer dns({"--host-record=a.example,127.0.0.1", "--host-record=b.example,127.0.0.1",
                           "--host-record=c.example,127.0.0.1", "--host-record=far.example,192.0.2.9"});
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_CHECK_RESOLVER", dns.address().c_str(), 1);
  auto t = addTenant();
  auto s = addSite(t, "a.example");
  addDomain("a.example", t.customerID, s.ID);
  auto b = addDomain("b.example", t.customerID, s.ID);
  ASSERT_TRUE(db().updateFields<models::Domain>(b.ID, {{"ssl_enabled", true}}));
  auto c = addDomain("c.example", t.customerID, s.ID);
  addDomain("far.example", t.customerID, s.ID);
  // The wildcard flag is set so that the test can see the switch clear it.
  ASSERT_TRUE(db().updateFields<models::Domain>(c.ID, {{"ssl_wildcard", true}}));
  models::WordPressInstallation wp, staging;
  wp.SiteID = staging.SiteID = s.ID;
  ASSERT_TRUE(db().insert(wp));
  // The staging copy refers to wp by ID, so wp has to be inserted first.
  staging.StagingOfID = wp.ID;
  // The copy's address lies below the very domain being switched, so a rewrite that went by host
  // alone would catch it too.
  staging.SiteURL = "http://c.example/staging";
  ASSERT_TRUE(db().insert(staging));

  auto a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable", c.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "SSL erfolgreich aktiviert");
  auto obtain = agentBodies("POST", "/api/v1/ssl/obtain");
  ASSERT_EQ(obtain.size(), 1u);
  // The switch was asked for c.example, yet the certificate is ordered for the whole site: the
  // site's own domain is the primary name and the others are aliases.
  EXPECT_EQ(obtain[0].at("domain"), "a.example");
  // b (SSL on) and c (switched) from the rows, then the site's extra names; far.example
  // points elsewhere and is dropped.
  EXPECT_EQ(sslAliases(obtain[0]), (std::vector<std::string>{"b.example", "c.example", "b.example", "c.example"}));

  auto row = db().find<models::Domain>(c.ID);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->SSLEnabled);
  EXPECT_FALSE(row->SSLWildcard) << "a wildcard domain switched to Let's Encrypt is renewed as such";
  ASSERT_TRUE(row->SSLExpiry);
  auto reg = db().first<models::CertRegistry>(db::where("domain = $1", "a.example"));
  ASSERT_TRUE(reg) << "the registry holds the certificate under its primary name";
  EXPECT_EQ(reg->ServerID, std::optional<std::uint64_t>(1));
  auto site = db().find<models::Site>(s.ID);
  ASSERT_TRUE(site);
  EXPECT_TRUE(site->RedirectHTTPToHTTPS);
  auto reconf = agentBodies("PUT", "/api/v1/sites/" + s.LinuxUsername + "/reconfigure");
  ASSERT_FALSE(reconf.empty());
  // Several pushes may happen during one switch. The last one decides what the server runs, so
  // that is the one that must carry the redirect.
  EXPECT_EQ(reconf.back().at("redirect_http_to_https"), true);
  auto wpc = agentBodies("POST", "/api/v1/wordpress/search-replace");
  ASSERT_EQ(wpc.size(), 1u) << "the staging copy keeps its URL";
  // The installation moves to the domain that was switched, not to the site's primary name
  // a.example.
  EXPECT_EQ(wpc[0].at("new_url"), "https://c.example");
  auto st = db().find<models::WordPressInstallation>(staging.ID);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->SiteURL, "http://c.example/staging");
  // The mail copy asks the web agent for the switched domain's own certificate.
  EXPECT_TRUE(waitForCalls("GET", "/api/v1/ssl/c.example/cert", 1));
  // Both mail calls can come after the answer, so the test waits for them instead of reading the
  // request list at once.
  EXPECT_TRUE(waitForCalls("POST", "/api/v1/mail/sni/reconcile", 1));
}

// A site whose stored command an earlier version took ("%" bare): edits of its other
// settings, a new domain and SSL all reach the agent with the command as the unit file
// reads it; when the site's configuration does not arrive, no answer says it did.
TEST_F(DomainSSL, StoredPercentCommandAndPushesThatDidNotArrive) {
  test::TestDNSServer dns({"--host-record=pct.example,127.0.0.1"});
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_CHECK_RESOLVER", dns.address().c_str(), 1);
  auto t = addTenant();
  auto s = addSite(t, "pct.example");
  const std::string command = "gunicorn app:app --access-logformat '%(h)s %(r)s'";
  // Written straight to the row, so the command is stored with its bare "%" and passes through no
  // route on the way in.
  ASSERT_TRUE(db().updateFields<models::Site>(s.ID, {{"app_type", std::string("python")},
                                                     {"app_port", std::int64_t{3001}},
                                                     {"app_command", command}}));
  auto d = addDomain("pct.example", t.customerID, s.ID);
  const std::string reconfigure = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";
  const char* encoded = "gunicorn app:app --access-logformat '%%(h)s %%(r)s'";

  // The edit does not mention the command, so the one in the push must come from the stored row.
  // In a systemd unit "%" starts a specifier and "%%" stands for the character itself: "%(h)s" is
  // sent as "%%(h)s".
  auto edit = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}", s.ID),
                     json::serialize(json::object{{"document_root", s.DocumentRoot},
                                                  {"php_version", s.PHPVersion},
                                                  {"perf_gzip_level", 7}}));
  ASSERT_EQ(edit.status, 200) << edit.raw;
  auto sent = agentBodies("PUT", reconfigure);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("app_command"), encoded);
  EXPECT_EQ(sent[0].at("perf_gzip_level"), 7);
  // The doubling belongs to the push alone. If it were saved, the next push would double it again,
  // to "%%%%(h)s".
  EXPECT_EQ(db().find<models::Site>(s.ID)->AppCommand, command) << "stored as the user wrote it";

  auto on = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable", d.ID));
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_EQ(on.message(), "SSL erfolgreich aktiviert");
  EXPECT_EQ(agentBodies("PUT", reconfigure).back().at("app_command"), encoded);

  // The site's configuration refused by its server: the certificate is there, the answer
  // says the site does not serve it yet.
  agent->script("PUT", reconfigure, fake::Reply::error(500, "nginx -t failed"));
  // The domain already has SSL, and the scripted refusal hits only the reconfigure step. The
  // answer becomes 502, carries the agent's text and has no data.
  auto again = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable", d.ID));
  EXPECT_EQ(again.status, 502) << again.raw;
  EXPECT_NE(again.error().find("nginx -t failed"), std::string::npos) << again.error();
  EXPECT_TRUE(again.data().is_null());

  // A new domain of the site: its row stands, its answer says the site's part is pending,
  // and the step stays recorded until a push arrives.
  agent->script("PUT", reconfigure, fake::Reply::error(500, "nginx -t failed"));
  auto added = callAs(t.token, "POST", "/api/v1/domains",
                      json::serialize(json::object{{"name", "second-pct.example"}, {"site_id", s.ID}}));
  // 202 instead of 201 tells the caller that the domain exists while its site does not serve it
  // yet.
  ASSERT_EQ(added.status, 202) << added.raw;
  EXPECT_EQ(added.data().at("site_config_pending"), true);
  EXPECT_EQ(added.data().at("name"), "second-pct.example");
  // The steps are read only once background work has ended, so the test sees the settled list:
  // "site" is the one step left.
  backgroundPool().waitIdle();
  auto steps = db().query("SELECT steps FROM pending_creates WHERE kind = 'domain' AND name = 'second-pct.example'");
  ASSERT_TRUE(steps);
  ASSERT_EQ(steps->size(), 1u);
  EXPECT_EQ(std::string((*steps)[0][0].c_str()), "site");

  // With the scripted refusal gone the push arrives. The answer is then a plain 201, and the
  // pending key is absent rather than false.
  agent->clearScripts();
  auto third = callAs(t.token, "POST", "/api/v1/domains",
                      json::serialize(json::object{{"name", "third-pct.example"}, {"site_id", s.ID}}));
  ASSERT_EQ(third.status, 201) << third.raw;
  EXPECT_FALSE(third.data().as_object().contains("site_config_pending"));
}

TEST_F(DomainSSL, PreCheckRefusalAndSwitchOff) {
  test::TestDNSServer dns({"--host-record=away.example,192.0.2.9"});
  if (!dns.running()) GTEST_SKIP() << "dnsmasq not available";
  ::setenv("DNS_CHECK_RESOLVER", dns.address().c_str(), 1);
  auto t = addTenant();
  auto s = addSite(t, "away.example");
  auto d = addDomain("away.example", t.customerID, s.ID);
  auto a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable", d.ID));
  ASSERT_EQ(a.status, 400) << a.raw;
  EXPECT_EQ(a.message(), "DNS-Prüfung fehlgeschlagen — der A-Record der Domain zeigt nicht auf diesen Server.");
  // Finding the prefix at position 0 checks that the error starts with the domain. The rest of the
  // text is left open.
  EXPECT_EQ(a.error().rfind("away.example: ", 0), 0u) << a.error();
  EXPECT_TRUE(agent->requests("POST", "/api/v1/ssl/obtain").empty());

  // The enable was refused and ordered no certificate, so the registry row that the switch-off has
  // to remove is put in by hand.
  models::CertRegistry r;
  r.Domain = "away.example";
  r.CertPath = r.KeyPath = "/x";
  ASSERT_TRUE(db().insert(r));
  agent->script("POST", "/api/v1/ssl/revoke", fake::Reply::data(json::object{}));
  a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/disable", d.ID));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "SSL erfolgreich deaktiviert");
  // The row has to be gone altogether, not just marked, or later reconciliations would still find
  // the name in the registry.
  auto n = db().count<models::CertRegistry>(db::where("domain = 'away.example'"));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(waitForCalls("DELETE", "/api/v1/mail/sni/away.example", 1));
}

TEST_F(DomainSSL, OtherCustomersDomainIsNotFoundWithoutAgentCalls) {
  auto t = addTenant();
  auto other = addTenant();
  auto theirs = addDomain("theirs.example", other.customerID);
  struct Case {
    std::string route;
    std::string error;
  };
  // The wildcard route words its refusal differently from the other three, and the test holds each
  // route to its exact text.
  const Case cases[] = {{"enable", "domain not found"},
                        {"disable", "domain not found"},
                        {"enable-wildcard", "not found"},
                        {"install-custom", "domain not found"}};
  for (const auto& k : cases) {
    agent->clearRequests();
    // One body serves all four routes. "x" is no PEM, which the custom install answers with 400
    // for a domain of the caller's own, so the 404 shows that ownership is settled before the
    // certificate is read.
    auto a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/{}", theirs.ID, k.route),
                    R"({"cert_pem":"x","key_pem":"y"})");
    EXPECT_EQ(a.status, 404) << k.route << " " << a.raw;
    EXPECT_EQ(a.error(), k.error) << k.route;
    EXPECT_TRUE(agentCalls().empty()) << k.route;
  }
}

TEST_F(DomainSSL, CustomInstallTakesTheCertificatesExpiry) {
  auto t = addTenant();
  auto d = addDomain("own.example", t.customerID);
  auto gen = test::makeTestCert({"own.example"});
  auto a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/install-custom", d.ID),
                  json::serialize(json::object{{"cert_pem", gen.certPEM}, {"key_pem", gen.keyPEM}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Custom SSL-Zertifikat erfolgreich installiert");
  auto body = agentBodies("POST", "/api/v1/ssl/install-custom");
  ASSERT_EQ(body.size(), 1u);
  // With no chain in the request, the key is left out of the agent's body rather than sent empty.
  EXPECT_FALSE(body[0].contains("chain_pem"));
  auto row = db().find<models::Domain>(d.ID);
  // Both the row and its expiry are tested here because the next line dereferences them.
  ASSERT_TRUE(row && row->SSLExpiry);
  // Hours are divided by 24 as whole numbers, which drops the part day. A fixed term of 90 days
  // would fall far short of the bound of 300.
  auto days = std::chrono::duration_cast<std::chrono::hours>(*row->SSLExpiry - hd::now()).count() / 24;
  EXPECT_GT(days, 300) << "the certificate's own end, not 90 days";
}

// What reaches the agent is one key with its certificate for this domain, in PEM only.
TEST_F(DomainSSL, CustomInstallTakesOnlyAMatchingCertificateForTheDomain) {
  auto t = addTenant();
  auto d = addDomain("shop.example.com", t.customerID);
  // The domain is the second name of this certificate, so a coverage check that read just the
  // first name would refuse the plain pair.
  const auto own = test::makeTestCert({"www.shop.example.com", "shop.example.com"});
  // Same name as the pair's certificate but another key. It serves as the foreign key, as a second
  // leaf, and as a leaf in the place of a CA.
  const auto other = test::makeTestCert({"shop.example.com"});
  const auto wildcard = test::makeTestCert({"*.shop.example.com", "shop.example.com"});
  // This wildcard does cover shop.example.com. It is refused because the customer does not hold
  // example.com, so its error is about the name and not about coverage.
  const auto above = test::makeTestCert({"*.example.com"});
  const auto ca = test::makeTestCA("Test CA");
  const auto signedLeaf = test::makeTestCert({"shop.example.com"}, &ca);
  // Two levels: a root, an intermediate it signed, a leaf the intermediate signed.
  const auto root = test::makeTestCA("Test Root");
  const auto intermediate = test::makeTestCA("Test Intermediate", &root);
  const auto deepLeaf = test::makeTestCert({"shop.example.com"}, &intermediate);
  // A CA of the same name under another key: names agree, the signature does not.
  const auto forgedCA = test::makeTestCA("Test CA");
  const auto unrelatedCA = test::makeTestCA("Unrelated CA");
  std::string unrelatedChain;
  // Each of these is a real CA. What rules the chain out is that none of them signed the leaf.
  for (int i = 0; i < 3; ++i) unrelatedChain += test::makeTestCA(fmt::format("Unrelated {}", i)).certPEM;
  const auto foreign = test::makeTestCert({"victim.example.net"});
  // A wildcard stands for a label below its base, so "*.shop.example.com" does not cover
  // shop.example.com itself. The accepted wildcard case therefore lists both names.
  const auto below = test::makeTestCert({"*.shop.example.com"});
  // A matcher that allowed a "*" inside a label would take "s*" for "shop". Coverage here needs
  // the whole label.
  const auto partial = test::makeTestCert({"s*.example.com"});
  // A leaf (no CA) whose key really signed the customer's certificate, and a certificate
  // whose only name is its subject CN.
  const auto leafIssuer = test::makeTestCert({"issuer.example.net"});
  const auto leafSigned = test::makeTestCert({"shop.example.com"}, &leafIssuer);
  // No DNS names at all, only a subject CN. The CN does not count towards coverage.
  const auto commonNameOnly = test::makeTestCertRaw({}, {"shop.example.com"});
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char ch : text) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  struct Case {
    const char* name;
    std::string cert, key, chain;
    const char* error;  // nullptr: installed
  };
  // Each error names the first link that breaks, counted from 1 and without the leaf. In
  // "chain-gap" the intermediate did sign the leaf, but the next certificate did not sign the
  // intermediate, so it is number 2. In "chain-out-of-order" the root already fails against the
  // leaf, so it is number 1. "too-large" adds 65 * 1024 = 66560 newlines: blank lines are accepted
  // in the last case, so the size is what refuses it.
  const Case cases[] = {
      {"pair", own.certPEM, own.keyPEM, "", nullptr},
      {"wildcard", wildcard.certPEM, wildcard.keyPEM, "", nullptr},
      {"chain", signedLeaf.certPEM, signedLeaf.keyPEM, ca.certPEM, nullptr},
      {"chain-in-cert", signedLeaf.certPEM + ca.certPEM, "\n" + signedLeaf.keyPEM + "\n", "", nullptr},
      {"two-level-chain", deepLeaf.certPEM, deepLeaf.keyPEM, intermediate.certPEM + root.certPEM, nullptr},
      {"two-level-chain-split", deepLeaf.certPEM + intermediate.certPEM, deepLeaf.keyPEM, root.certPEM, nullptr},
      {"wildcard-above", above.certPEM, above.keyPEM, "", "certificate names *.example.com, which is not this customer's"},
      {"second-leaf-in-cert", own.certPEM + other.certPEM, own.keyPEM, "", "cert_pem holds more than one leaf"},
      {"leaf-in-chain", signedLeaf.certPEM, signedLeaf.keyPEM, other.certPEM,
       "chain certificate 1 does not certify the one before"},
      {"unrelated-chain", signedLeaf.certPEM, signedLeaf.keyPEM, unrelatedChain,
       "chain certificate 1 does not certify the one before"},
      {"unrelated-ca-in-cert", own.certPEM + unrelatedCA.certPEM, own.keyPEM, "",
       "chain certificate 1 does not certify the one before"},
      {"forged-signature", signedLeaf.certPEM, signedLeaf.keyPEM, forgedCA.certPEM,
       "chain certificate 1 does not certify the one before"},
      {"chain-out-of-order", deepLeaf.certPEM, deepLeaf.keyPEM, root.certPEM + intermediate.certPEM,
       "chain certificate 1 does not certify the one before"},
      {"chain-gap", deepLeaf.certPEM, deepLeaf.keyPEM, intermediate.certPEM + ca.certPEM,
       "chain certificate 2 does not certify the one before"},
      {"leaf-that-signed-as-chain", leafSigned.certPEM, leafSigned.keyPEM, leafIssuer.certPEM,
       "chain certificate 1 does not certify the one before"},
      {"other-key", own.certPEM, other.keyPEM, "", "certificate and key do not match"},
      {"other-tenants-name", foreign.certPEM, foreign.keyPEM, "", "certificate does not cover shop.example.com"},
      {"wildcard-below", below.certPEM, below.keyPEM, "", "certificate does not cover shop.example.com"},
      {"partial-wildcard", partial.certPEM, partial.keyPEM, "", "certificate does not cover shop.example.com"},
      {"common-name-only", commonNameOnly.certPEM, commonNameOnly.keyPEM, "",
       "certificate does not cover shop.example.com"},
      {"not-pem", "hello", own.keyPEM, "", "invalid certificate"},
      {"text-after-pem", own.certPEM + "include /etc/nginx/x;", own.keyPEM, "", "invalid certificate"},
      {"key-as-cert", own.keyPEM, own.keyPEM, "", "invalid certificate"},
      {"two-keys", own.certPEM, own.keyPEM + other.keyPEM, "", "invalid private key"},
      {"cert-as-key", own.certPEM, own.certPEM, "", "invalid private key"},
      {"chain-path", own.certPEM, own.keyPEM, "/etc/shadow", "invalid chain"},
      {"too-large", own.certPEM + std::string(65 * 1024, '\n'), own.keyPEM, "", "certificate too large"},
      // OpenSSL, nginx's reader, takes a block only from a line that begins with it: it would
      // pass over the leaf and serve the CA after it in its place.
      {"indented-leaf", " " + signedLeaf.certPEM + ca.certPEM, signedLeaf.keyPEM, "", "invalid certificate"},
      {"indented-chain-certificate", signedLeaf.certPEM + "\t" + ca.certPEM, signedLeaf.keyPEM, "",
       "invalid certificate"},
      {"indented-key", own.certPEM, "\n " + own.keyPEM, "", "invalid private key"},
      {"crlf-lines-and-blank-lines", crlf(signedLeaf.certPEM + "\n\n" + ca.certPEM), crlf(signedLeaf.keyPEM),
       crlf("\n"), nullptr},
  };
  for (const auto& k : cases) {
    agent->clearRequests();
    json::object body{{"cert_pem", k.cert}, {"key_pem", k.key}};
    // An empty chain means the key is not sent at all. The CRLF case passes "\r\n", which is not
    // empty, so there a chain of blank lines does reach the route and has to be accepted.
    if (!k.chain.empty()) body["chain_pem"] = k.chain;
    auto a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/install-custom", d.ID), json::serialize(body));
    const auto sent = agentBodies("POST", "/api/v1/ssl/install-custom");
    if (!k.error) {
      EXPECT_EQ(a.status, 200) << k.name << " " << a.raw;
      EXPECT_EQ(sent.size(), 1u) << k.name;
    } else {
      // The message is the same for every refusal. The error text is what tells the reasons apart,
      // so it is compared exactly.
      EXPECT_EQ(a.status, 400) << k.name << " " << a.raw;
      EXPECT_EQ(a.error(), k.error) << k.name;
      EXPECT_EQ(a.message(), "Ungültiges Zertifikat") << k.name;
      EXPECT_TRUE(sent.empty()) << k.name;
    }
  }
}

// Every name of the leaf is the domain or a name its customer holds and nobody else, on the
// customer's route and the administrators' alike; a wildcard also has no other owner's name
// below it. Nothing refused reaches the agent.
TEST_F(DomainSSL, CustomInstallNamesOnlyTheCustomersOwnNames) {
  auto a = addTenant();
  auto b = addTenant();
  auto d = addDomain("a8.example", a.customerID);
  addDomain("a8-more.example", a.customerID);
  auto corp9 = addDomain("corp9.example", a.customerID);
  // Customers a and b each hold one name below corp8.example, and neither holds corp8.example
  // itself. With corp9.example it is different: a holds the parent and b a name below it.
  auto corp8 = addDomain("a.corp8.example", a.customerID);
  addDomain("tb-own.example", b.customerID);
  addDomain("b.corp9.example", b.customerID);  // stored before the rule that now keeps it out
  addDomain("b.corp8.example", b.customerID);
  // The panel's host is taken from this address: panel8.example, without the scheme and the path.
  // Names below it are closed to customers as well.
  setSetting("panel_url", "https://panel8.example/login");
  // The domain pointer refers to the locals above, which outlive the table. Rows that leave out
  // the last two fields use the customer's route and the ordinary certificate maker.
  struct Row {
    const char* name;
    std::vector<std::string> names;
    const models::Domain* domain;
    const char* error;  // nullptr: installed
    bool adminRoute = false;
    // When set: these subject CNs, and `names` written byte for byte as DNS names.
    std::vector<std::string> commonNames = {};
  };
  using namespace std::string_literals;
  // The most names the check asks about, and one more.
  auto ownNames = [](std::size_t n) {
    // The domain itself counts as the first name, so the loop starts at 1: for n = 3 the list is
    // a8.example, *.h1.a8.example and *.h2.a8.example. Each name is one the customer may use,
    // which leaves the number as the sole reason for a refusal.
    std::vector<std::string> out = {"a8.example"};
    for (std::size_t i = 1; i < n; ++i) out.push_back(fmt::format("*.h{}.a8.example", i));
    return out;
  };
  const Row rows[] = {
      {"control: the domain and its www", {"a8.example", "www.a8.example"}, &d, nullptr},
      {"control: as many names as the check asks about", ownNames(services::kMaxCertificateNames), &d, nullptr},
      {"one name more", ownNames(services::kMaxCertificateNames + 1), &d,
       "certificate names more than 256 hosts and addresses"},
      {"control: a wildcard over the customer's own domain", {"*.a8.example", "a8.example"}, &d, nullptr},
      {"control: the customer's other domain and a name below it",
       {"a8.example", "a8-more.example", "shop.a8-more.example"}, &d, nullptr},
      {"control: the administrators' route", {"a8.example", "www.a8.example"}, &d, nullptr, true},
      {"another tenant's domain listed first", {"tb-own.example", "a8.example", "www.tb-own.example"}, &d,
       "certificate names tb-own.example, which is not this customer's"},
      {"another tenant's www", {"a8.example", "WWW.tb-own.example."}, &d,
       "certificate names www.tb-own.example, which is not this customer's"},
      {"the panel's host", {"a8.example", "panel8.example"}, &d,
       "certificate names panel8.example, which is not this customer's"},
      {"a preview below the panel's host", {"a8.example", "preview-x.panel8.example"}, &d,
       "certificate names preview-x.panel8.example, which is not this customer's"},
      {"an IP address", {"a8.example", "IP:203.0.113.5"}, &d, "certificate names an IP address (203.0.113.5)"},
      {"an IPv6 address", {"a8.example", "IP:2001:db8::5"}, &d, "certificate names an IP address (2001:db8::5)"},
      {"a name nobody holds", {"a8.example", "free8.example"}, &d,
       "certificate names free8.example, which is not this customer's"},
      {"a wildcard over a parent nobody holds", {"*.corp8.example", "a.corp8.example"}, &corp8,
       "certificate names *.corp8.example, which is not this customer's"},
      {"a wildcard over the domain with another owner's name below", {"corp9.example", "*.corp9.example"}, &corp9,
       "certificate names *.corp9.example, which covers another owner's name"},
      {"a wildcard one level deeper", {"a8.example", "*.*.a8.example"}, &d,
       "certificate names *.*.a8.example, which is not this customer's"},
      {"the administrators' route keeps the rules", {"a8.example", "tb-own.example"}, &d,
       "certificate names tb-own.example, which is not this customer's", true},
      {"control: two common names of the customer's", {"a8.example", "www.a8.example"}, &d, nullptr, false,
       {"a8.example", "www.a8.example"}},
      // Clients that read the subject read every CN, and a NUL ends the name for some.
      {"another tenant's domain as the second common name", {"a8.example"}, &d,
       "certificate names tb-own.example, which is not this customer's", false, {"a8.example", "tb-own.example"}},
      {"a common name cut short by a NUL", {"a8.example"}, &d,
       "certificate names tb-own.example, which is not this customer's", false,
       {"a8.example", "tb-own.example\0.a8.example"s}},
      {"a NUL inside a DNS name", {"a8.example", "tb-own.example\0.a8.example"s}, &d,
       "certificate names \"tb-own.example\\x00.a8.example\", which is no host name", false, {"a8.example"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The raw maker is used when common names are given, because it writes a NUL or several CNs
    // into the certificate as they stand.
    const auto leaf = r.commonNames.empty() ? test::makeTestCert(r.names) : test::makeTestCertRaw(r.names, r.commonNames);
    agent->clearRequests();
    const std::string path =
        fmt::format("/api/v1/{}domains/{}/ssl/install-custom", r.adminRoute ? "admin/" : "", r.domain->ID);
    // On the administrators' route the caller owns nothing. The names are still judged by the
    // customer who holds the domain, so a8.example passes and tb-own.example does not.
    auto got = callAs(r.adminRoute ? admin : a.token, "POST", path,
                      json::serialize(json::object{{"cert_pem", leaf.certPEM}, {"key_pem", leaf.keyPEM}}));
    const auto sent = agentBodies("POST", "/api/v1/ssl/install-custom");
    if (!r.error) {
      EXPECT_EQ(got.status, 200) << got.raw;
      EXPECT_EQ(sent.size(), 1u);
    } else {
      EXPECT_EQ(got.status, 400) << got.raw;
      EXPECT_EQ(got.error(), r.error);
      EXPECT_EQ(got.message(), "Ungültiges Zertifikat");
      // Stricter than looking for the install call: a refused certificate may cause no agent call
      // of any kind.
      EXPECT_TRUE(agentCalls().empty());
    }
  }
}

TEST_F(DomainSSL, RegistryUpsertKeepsIdAndReconcileTargetsMailServers) {
  services::TLSRegistry reg(db());
  agent::CertInfo info;
  // Mixed case on purpose. The row is found below as reg.example, so the name is stored in lower
  // case.
  info.Domain = "Reg.Example";
  info.SANNames = {"www.reg.example"};
  ASSERT_TRUE(reg.UpsertFromAgentInfo(CancelToken::none(), 1, info));
  auto first = db().first<models::CertRegistry>(db::where("domain = 'reg.example'"));
  ASSERT_TRUE(first);
  // The info carries no type yet, and the row falls back to "letsencrypt".
  EXPECT_EQ(first->CertType, "letsencrypt");
  EXPECT_FALSE(first->ExpiresAt) << "the zero time is stored as null";
  // The agent's info does not supply this column, so a value set by hand shows whether the second
  // upsert updates the row or replaces it.
  ASSERT_TRUE(db().exec("UPDATE cert_registry SET last_error = 'kept' WHERE id = $1", {first->ID}));
  info.CertType = "custom";
  // No server this time. The server ID follows the call and becomes null, whereas the row's ID,
  // creation time and last error stay.
  ASSERT_TRUE(reg.UpsertFromAgentInfo(CancelToken::none(), std::nullopt, info));
  auto second = db().first<models::CertRegistry>(db::where("domain = 'reg.example'"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->CreatedAt, first->CreatedAt);
  EXPECT_EQ(second->LastError, "kept");
  EXPECT_EQ(second->CertType, "custom");
  EXPECT_FALSE(second->ServerID);

  services::TLSReconciler(db(), w->resolver).ReconcileAll(CancelToken::none());
  auto sent = agentBodies("POST", "/api/v1/mail/sni/reconcile");
  ASSERT_EQ(sent.size(), 1u) << "the standalone server takes mail";
  // Compared as text, so the order counts too: the certificate's domain first, then its further
  // names.
  EXPECT_EQ(json::serialize(sent[0].at("domains")), R"(["reg.example","www.reg.example"])");
}

// The reconciliation reaches every server that runs a mail service, by whole role names.
TEST_F(DomainSSL, ReconciliationReachesEveryMailServer) {
  models::CertRegistry row;
  // The registry needs a row so that there is a name to push. It is tied to no server.
  row.Domain = "mail.example";
  row.CertPath = row.KeyPath = "/x";
  ASSERT_TRUE(db().insert(row));
  struct Case {
    const char* roles;
    bool active;
    bool reached;
  };
  // Roles are a comma-separated list whose entries are trimmed and compared whole: "web,
  // mail_storage " matches in spite of its spaces, while "webmail_storage_old" contains the text
  // "mail_storage" and does not match. An inactive server is left out whatever its roles are.
  const Case cases[] = {
      {"standalone", true, true},
      {"mail", true, true},
      {"mail_gateway", true, true},
      {"mail_storage", true, true},
      {"web, mail_storage ", true, true},
      {"web,dns", true, false},
      {"webmail_storage_old", true, false},
      {"mail_storage", false, false},
  };
  for (const auto& k : cases) {
    // The same server row is rewritten for each case, so the expected number of calls is one or
    // none.
    ASSERT_TRUE(db().updateFields<models::Server>(1, {{"roles", std::string(k.roles)}, {"active", k.active}}));
    agent->clearRequests();
    services::TLSReconciler(db(), w->resolver).ReconcileAll(CancelToken::none());
    EXPECT_EQ(agentBodies("POST", "/api/v1/mail/sni/reconcile").size(), k.reached ? 1u : 0u)
        << k.roles << (k.active ? "" : " (inactive)");
  }
}

TEST_F(DomainSSL, TLSProbeAgainstALoopbackServer) {
  // The fake agent presents a self-signed certificate naming localhost.
  auto ok = services::probeTLS(CancelToken::none(), "localhost", agent->port());
  EXPECT_EQ(ok.status, "ok") << ok.error;
  // Host names compare without regard to case, so the capital form still fits the certificate's
  // localhost.
  auto upper = services::probeTLS(CancelToken::none(), "LOCALHOST", agent->port());
  EXPECT_EQ(upper.status, "ok") << upper.error;
  // The test counts on nothing listening on port 9. No certificate is seen then, so there is an
  // error text but no common name.
  auto gone = services::probeTLS(CancelToken::none(), "localhost", 9);
  EXPECT_EQ(gone.status, "unreachable");
  EXPECT_FALSE(gone.error.empty());
  EXPECT_TRUE(gone.commonName.empty());
}

TEST_F(DomainSSL, HealthRouteReportsEveryRow) {
  models::CertRegistry expired, unknown;
  expired.Domain = "old.example";
  expired.CertPath = expired.KeyPath = "/x";
  // Thirty hours past is -1.25 days, and cutting off the fraction gives the -1 expected below.
  // Rounding down would give -2.
  expired.ExpiresAt = hd::now() - std::chrono::hours(30);
  // This row has no expiry, and the .invalid ending is reserved so that it never resolves.
  unknown.Domain = "nx.invalid";
  unknown.CertPath = unknown.KeyPath = "/y";
  ASSERT_TRUE(db().insert(expired));
  ASSERT_TRUE(db().insert(unknown));
  auto a = callAs(admin, "GET", "/api/v1/admin/tls/health");
  ASSERT_EQ(a.status, 200) << a.raw;
  const auto& list = a.data().as_array();
  ASSERT_EQ(list.size(), 2u);
  // The row inserted second is listed first, so the list does not follow the order of insertion.
  EXPECT_EQ(list[0].at("domain"), "nx.invalid");
  EXPECT_EQ(list[0].at("probe_status"), "unreachable");
  // A missing expiry also gives 0 days. The absent expires_at key is what sets it apart from a
  // certificate that ends today.
  EXPECT_EQ(list[0].at("days_left"), 0);
  EXPECT_FALSE(list[0].as_object().contains("expires_at"));
  // The stored date decides here: the row is reported as expired and not as unreachable, although
  // no server answers for old.example.
  EXPECT_EQ(list[1].at("probe_status"), "expired");
  EXPECT_EQ(list[1].at("days_left"), -1);
}

}  // namespace
}  // namespace hd::test::sites
