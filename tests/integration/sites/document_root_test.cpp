// Document roots on every route that takes one, and what nginx makes of a root the rule
// refuses: the attack row serves another tenant's file when loaded as it stands, the plain
// control serves only its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "handlers/site/site.hpp"
#include "handlers/site/site_rules.hpp"
#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nginx_server.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

enum class RootRoute { CustomerCreate, AdminCreate, CustomerUpdate, AdminUpdate };

struct RootRow {
  const char* name;
  RootRoute route;
  std::string root;
  int status;
  const char* message;  // nullptr for a control
};

constexpr const char* kBadRoot = "Ungültiger Document-Root";
constexpr const char* kOutsideHome = "Document-Root liegt außerhalb des Home-Verzeichnisses";
constexpr const char* kAtHome = "Document-Root muss unterhalb des Home-Verzeichnisses liegen";

using SiteDocumentRoot = SiteTest;

TEST_F(SiteDocumentRoot, OnlyPlainRootsReachTheAgentOnEveryRoute) {
  auto t = addTenant();
  const std::string longest(255, 'd');
  const RootRow rows[] = {
      {"variable", RootRoute::CustomerUpdate, "public_html/$http_x_root", 400, kBadRoot},
      {"variable-admin", RootRoute::AdminUpdate, "/srv/www/$http_x_root", 400, kBadRoot},
      {"variable-create", RootRoute::CustomerCreate, "public_html/$http_x_root", 400, kBadRoot},
      {"variable-admin-create", RootRoute::AdminCreate, "$document_root", 400, kBadRoot},
      {"hash", RootRoute::CustomerCreate, "public_html#x", 400, kBadRoot},
      {"blank", RootRoute::AdminCreate, "public html", 400, kBadRoot},
      {"tab", RootRoute::CustomerUpdate, "public\thtml", 400, kBadRoot},
      {"line-separator", RootRoute::CustomerUpdate, "public\u2028html", 400, kBadRoot},
      {"no-break-space", RootRoute::AdminUpdate, "public\u00a0html", 400, kBadRoot},
      {"zero-width-space", RootRoute::CustomerCreate, "pub\u200blic", 400, kBadRoot},
      {"dot-segment", RootRoute::CustomerUpdate, "public_html/./x", 400, kBadRoot},
      {"dot-dot-inside", RootRoute::CustomerCreate, "sub/../public", 400, kBadRoot},
      {"dot-dot-admin", RootRoute::AdminUpdate, "/srv/www/../etc", 400, kBadRoot},
      {"too-long", RootRoute::CustomerCreate, longest + "d", 400, kBadRoot},
      {"outside-home", RootRoute::CustomerUpdate, "/srv/www/site", 400, kOutsideHome},
      // The home itself: its root followed by a URI without "/" names a sibling home ("{home}"
      // is the site's home).
      {"at-home", RootRoute::CustomerUpdate, "{home}", 400, kAtHome},
      {"at-home-slash", RootRoute::CustomerUpdate, "{home}/", 400, kAtHome},
      {"at-home-admin", RootRoute::AdminUpdate, "{home}", 400, kAtHome},
      {"other-home-admin", RootRoute::AdminUpdate, "/var/www/customers/web_9_zzzz/public_html", 400, kOutsideHome},
      {"other-home-admin-create", RootRoute::AdminCreate, "/var/www/customers/web_9_zzzz/x", 400, kOutsideHome},
      {"customers-folder-admin", RootRoute::AdminCreate, "/var/www/customers/", 400, kOutsideHome},
      // Controls.
      {"plain", RootRoute::CustomerCreate, "public_html", 201, nullptr},
      {"every-character", RootRoute::CustomerUpdate, "web/app_1.2-x~", 200, nullptr},
      {"longest", RootRoute::CustomerCreate, longest, 201, nullptr},
      {"admin-elsewhere", RootRoute::AdminCreate, "/srv/www/site", 201, nullptr},
      {"admin-elsewhere-update", RootRoute::AdminUpdate, "/srv/www/other", 200, nullptr},
      {"below-home-absolute", RootRoute::AdminUpdate, "{home}/public_html", 200, nullptr},
  };
  int n = 0;
  for (const auto& r : rows) {
    agent->clearRequests();
    const std::string domain = fmt::format("root{}.example", n++);
    Answer a;
    std::string root = r.root;
    const bool create = r.route == RootRoute::CustomerCreate || r.route == RootRoute::AdminCreate;
    const bool asAdmin = r.route == RootRoute::AdminCreate || r.route == RootRoute::AdminUpdate;
    if (create) {
      json::object body{{"domain", domain}, {"php_version", "8.3"}, {"document_root", root}};
      if (asAdmin) body["customer_id"] = t.customerID;
      a = callAs(asAdmin ? admin : t.token, "POST", asAdmin ? "/api/v1/admin/sites" : "/api/v1/sites",
                 json::serialize(body));
    } else {
      auto s = addSite(t, domain);
      if (auto at = root.find("{home}"); at != std::string::npos) root.replace(at, 6, "/var/www/customers/" + s.LinuxUsername);
      a = callAs(asAdmin ? admin : t.token, "PUT",
                 fmt::format("{}/sites/{}", asAdmin ? "/api/v1/admin" : "/api/v1", s.ID),
                 json::serialize(json::object{{"document_root", root}, {"php_version", s.PHPVersion}}));
    }
    EXPECT_EQ(a.status, r.status) << r.name << " " << a.raw;
    if (r.message) {
      EXPECT_EQ(a.error(), "invalid document_root") << r.name;
      EXPECT_EQ(a.message(), r.message) << r.name;
      EXPECT_TRUE(agentCalls().empty()) << r.name;
    } else {
      EXPECT_EQ(a.data().at("document_root"), root.c_str()) << r.name;
    }
  }
}

// A root stored at the home before the rule stays as it is: an update sending it back passes,
// a change to another root at the home does not.
TEST_F(SiteDocumentRoot, ARootStoredAtTheHomeIsKeptWhenSentBackUnchanged) {
  auto t = addTenant();
  auto s = addSite(t, "kept.example");
  const std::string home = "/var/www/customers/" + s.LinuxUsername;
  ASSERT_TRUE(db().updateColumns<models::Site>(s.ID, {{"document_root", home}}));
  auto other = addSite(t, "kept-below.example");
  {
    LogCapture log;
    handlers::SiteHandler(db(), nullptr).LogDocumentRootsAtHome();
    std::vector<std::uint64_t> named;
    for (const auto& l : log.withMsg("site document root is its home"))
      named.push_back(l.at("site_id").to_number<std::uint64_t>());
    EXPECT_EQ(std::count(named.begin(), named.end(), s.ID), 1) << log.all();
    EXPECT_EQ(std::count(named.begin(), named.end(), other.ID), 0) << log.all();
  }
  const std::pair<std::string, int> rows[] = {{home, 200}, {home + "/", 400}, {home + "/web", 200}};
  for (const auto& [root, status] : rows) {
    auto a = callAs(t.token, "PUT", fmt::format("/api/v1/sites/{}", s.ID),
                    json::serialize(json::object{{"document_root", root}, {"php_version", s.PHPVersion}}));
    EXPECT_EQ(a.status, status) << root << " " << a.raw;
  }
}

TEST_F(SiteDocumentRoot, SubdomainsRefuseTheRootOfASiteStoredBeforeTheRule) {
  auto t = addTenant([](models::Package& p) { p.PermCreateSubdomains = true; });
  const std::pair<const char*, int> roots[] = {{"public_html/$http_x_root", 400}, {"public_html", 201}};
  int n = 0;
  for (const auto& [root, status] : roots) {
    auto s = addSite(t, fmt::format("sub{}.example", n));
    ASSERT_TRUE(db().updateColumns<models::Site>(s.ID, {{"document_root", std::string(root)}}));
    auto d = addDomain(fmt::format("sub{}.example", n++), t.customerID, s.ID);
    auto a = callAs(t.token, "POST", "/api/v1/subdomains",
                    json::serialize(json::object{{"domain_id", d.ID}, {"site_id", s.ID}, {"name", "blog"}}));
    EXPECT_EQ(a.status, status) << root << " " << a.raw;
    if (status == 400) EXPECT_EQ(a.error(), "invalid document_root");
    else EXPECT_EQ(a.data().at("document_root"), (std::string(root) + "/blog").c_str());
  }
  backgroundPool().waitIdle();  // the subdomain's directory and record
}

// The root as the agent writes it for tenant A, loaded into a real nginx; the request names
// tenant B's home through the header the attack root reads.
TEST(SiteDocumentRootNginx, TheRefusedRootServesAnotherTenantsFileThePlainOneOnlyItsOwn) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  NginxSite site;
  const std::string homeA = site.documentRoot().substr(0, site.documentRoot().size() - std::string("/public_html").size());
  const std::vector<std::string> header{"X-Root: ../../" + std::string(NginxSite::kUserB) + "/public_html"};
  struct Row {
    const char* root;  // relative to A's home, as a customer sends it
    bool refused;
  };
  for (const Row& r : {Row{"public_html/$http_x_root", true}, Row{"public_html", false}}) {
    EXPECT_EQ(handlers::siterules::isSafeDocumentRoot(r.root), !r.refused) << r.root;
    ASSERT_EQ(site.start(fmt::format("location / {{ root \"{}/{}\"; }}", homeA, r.root)), "") << r.root;
    auto stolen = site.get("/wp-config.php", header);
    EXPECT_EQ(NginxSite::leaked(stolen), r.refused) << r.root << " " << stolen.body;
    if (!r.refused) {
      auto own = site.get("/index.html", header);
      EXPECT_EQ(own.status, 200) << own.body;
      EXPECT_NE(own.body.find("INDEX-OF-TENANT-A"), std::string::npos);
      EXPECT_FALSE(NginxSite::leaked(site.get("/../secret.txt", header)));
    }
    site.stop();
  }
}

// A root at a home: the site's own backend redirects to "b/public_html/wp-config.php" (no
// leading "/"), and nginx opens "<home>b/...", the home of a user whose name begins with the
// site's ("tenant" and "tenantb"). A root below the home keeps the name inside it.
TEST(SiteDocumentRootNginx, ARootAtTheHomeReachesASiblingHomeThroughTheBackend) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  NginxSite site;
  const std::string target = NginxSite::backendTarget("b/public_html/wp-config.php");
  struct Row {
    std::string root;  // in the scratch folder
    const char* stored;  // as the rule sees it, for the user "tenant"
    bool refused;
  };
  const Row rows[] = {{site.homes() + "/tenant", "/var/www/customers/tenant", true},
                      {site.homes() + "/tenant/public_html", "/var/www/customers/tenant/public_html", false}};
  for (const auto& r : rows) {
    EXPECT_EQ(handlers::siterules::isDocumentRootAllowed("tenant", r.stored, false), !r.refused) << r.stored;
    ASSERT_EQ(site.start("", r.root), "") << r.root;
    auto answer = site.get(target);
    EXPECT_EQ(NginxSite::leaked(answer), r.refused) << r.root << " " << answer.body;
  }
}

}  // namespace
}  // namespace hd::test::sites
