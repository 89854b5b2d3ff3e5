// Values that reach the agent's configuration from the site routes and the package rights
// behind them: app types on creation, numbers within the agent's fields, and each customer
// route with and without the package flag it needs.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "integration/sites/site_fixture.hpp"
#include "support/test_certs.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

using SiteValues = SiteTest;

// Each case creates a site as the tenant on the customer route or as the administrator on the
// admin route. A refusal must leave the agent without a call; a success must store and send the
// same type. The two refusals of the tenant without the right show the order of checks: "NodeJS"
// gets 400 as an unknown spelling, while "nodejs" is a known type and gets as far as the package
// flag, which answers 403.
TEST_F(SiteValues, CreationTakesOnlyTheFourAppTypesJudgedAsWritten) {
  // This tenant holds the Node.js and Python right, so a 400 on its rows can only come from the
  // type's text and not from the package.
  auto allowed = addTenant([](models::Package& p) { p.PermNodejsPython = true; });
  auto plain = addTenant();  // no perm_nodejs_python
  struct Case {
    const char* type;
    const Tenant* who;
    bool admin;
    int status;
    const char* stored;  // the app type as stored, or the error
  };
  // An empty type falls back to "php". The last row sends the same "nodejs" for the same tenant
  // that got 403 above, but as the administrator, and expects 201: the package flag does not bind
  // that route.
  const Case cases[] = {
      {"php; include /etc/nginx/secrets.conf", &allowed, false, 400, "invalid app_type"},
      {"static\nx", &allowed, true, 400, "invalid app_type"},
      {"../../static", &allowed, false, 400, "invalid app_type"},
      {"NodeJS", &plain, false, 400, "invalid app_type"},
      {"python3", &plain, false, 400, "invalid app_type"},
      {"nodejs", &plain, false, 403, "permission_denied"},
      // Controls.
      {"", &plain, false, 201, "php"},
      {"static", &plain, false, 201, "static"},
      {"python", &allowed, false, 201, "python"},
      {"nodejs", &plain, true, 201, "nodejs"},
  };
  // The counter gives the rows their own domains, type0.example to type9.example, so a site
  // created by an earlier row cannot turn a later one into a name conflict.
  int n = 0;
  for (const auto& k : cases) {
    agent->clearRequests();
    json::object body{{"domain", fmt::format("type{}.example", n++)}, {"php_version", "8.3"}, {"app_type", k.type}};
    // Only the administrator's body names the customer; on the customer route the token says whose
    // site it is.
    if (k.admin) body["customer_id"] = k.who->customerID;
    auto a = k.admin ? callAs(admin, "POST", "/api/v1/admin/sites", json::serialize(body))
                     : callAs(k.who->token, "POST", "/api/v1/sites", json::serialize(body));
    EXPECT_EQ(a.status, k.status) << k.type << " " << a.raw;
    if (k.status == 201) {
      EXPECT_EQ(a.data().at("app_type"), k.stored) << k.type;
      auto sent = agentBodies("POST", "/api/v1/sites");
      // This has to be an ASSERT, because the next line reads sent[0], which does not exist when
      // the agent got no request.
      ASSERT_EQ(sent.size(), 1u) << k.type;
      EXPECT_EQ(sent[0].at("app_type"), k.stored) << k.type;
    } else {
      EXPECT_EQ(a.error(), k.stored) << k.type;
      EXPECT_TRUE(agentCalls().empty()) << k.type;
    }
  }
}

// php_workers and app_port land in 32-bit fields of the agent's requests.
TEST_F(SiteValues, NumbersFitTheAgentsFieldsAndMeaning) {
  // One tenant serves all rows. Creation rows post a new site as the administrator, and the others
  // update a site made for that row, so no row starts from a number an earlier one stored.
  auto t = addTenant();
  struct Case {
    const char* name;
    bool create;  // the administrator's creation, else its update
    const char* key;
    // The value is held in 64 bits so that it reaches the JSON body whole; a 32-bit field would
    // already wrap the large rows inside the test.
    std::int64_t value;
    int status;
  };
  // The large values are picked by what a 32-bit field would make of them: 2147483648 is one above
  // the signed maximum, 4294967295 would read as -1, and 4294967376 is 2^32 + 80, which cut to its
  // low 32 bits becomes port 80. The remaining rows sit on either side of the limits: 1000 workers
  // pass and 1001 fail, port 65535 passes and 65536 fails.
  const Case cases[] = {
      {"workers-2^31", false, "php_workers", 2147483648LL, 400},
      {"workers-2^32-1", false, "php_workers", 4294967295LL, 400},
      {"workers-over", false, "php_workers", 1001, 400},
      {"port-wraps-to-80", true, "app_port", 4294967376LL, 400},
      {"port-over", true, "app_port", 65536, 400},
      {"port-negative", true, "app_port", -5, 400},
      {"update-port-over", false, "app_port", 65536, 400},
      // Controls.
      {"workers-most", false, "php_workers", 1000, 200},
      {"port-admin", true, "app_port", 3500, 201},
      {"update-port-top", false, "app_port", 65535, 200},
  };
  int n = 0;
  for (const auto& k : cases) {
    agent->clearRequests();
    Answer a;
    std::string sentPath;
    if (k.create) {
      json::object body{{"domain", fmt::format("num{}.example", n++)}, {"php_version", "8.3"},
                        {"customer_id", t.customerID}, {"app_type", "nodejs"}, {k.key, k.value}};
      a = callAs(admin, "POST", "/api/v1/admin/sites", json::serialize(body));
      sentPath = "/api/v1/sites";
    } else {
      // The site is added after the agent's requests were cleared, so the emptiness check below
      // also covers this setup.
      auto s = addSite(t, fmt::format("num{}.example", n++));
      // Root and PHP version repeat the stored values, which leaves the number under test as the
      // one change in the request.
      json::object body{{"document_root", s.DocumentRoot}, {"php_version", s.PHPVersion}, {k.key, k.value}};
      a = callAs(admin, "PUT", fmt::format("/api/v1/admin/sites/{}", s.ID), json::serialize(body));
      sentPath = "/api/v1/sites/" + s.LinuxUsername + "/reconfigure";
    }
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    if (k.status == 400) {
      // The expected error is built from the key, so a php_workers row wants "invalid
      // php_workers"; a refusal for another field would fail here.
      EXPECT_EQ(a.error(), fmt::format("invalid {}", k.key)) << k.name;
      EXPECT_TRUE(agentCalls().empty()) << k.name;
    } else {
      auto sent = agentBodies(k.create ? "POST" : "PUT", sentPath);
      ASSERT_EQ(sent.size(), 1u) << k.name;
      // to_number accepts whichever numeric kind the JSON parser chose and compares the full
      // 64-bit value, so a number shortened on its way would show.
      EXPECT_EQ(sent[0].at(k.key).to_number<std::int64_t>(), k.value) << k.name;
    }
  }
}

// Selects the request that the switch in the test below sends; a new enumerator needs its own case
// there, or the answer stays empty.
enum class PermRoute { InstallCustomSSL, EnableSSL, EnableWildcardSSL, DisableSSL, WebStats, CreateSite, Subdomain };

// Each customer route with and without the package flag or list it is held to.
TEST_F(SiteValues, PackagePermissionsOnEveryCustomerRoute) {
  using P = models::Package;
  // `package` and `second` are plain function pointers, so the lambdas in the table must not
  // capture anything.
  struct Case {
    const char* name;
    PermRoute route;
    void (*package)(P&);
    std::string value;  // the PHP version sent, where the route takes one
    int status;
    const char* error;  // nullptr for a control
    // Where set, the object (domain, new site) sits in a second subscription of the tenant,
    // whose package this sets up; the first one's is `package`.
    void (*second)(P&) = nullptr;
    const char* appType = "";  // the site's, where given
  };
  // The "other-subscriptions-right" rows give the right to the first subscription and withhold it
  // from the second, where the object sits, and expect 403; the "second-subscription" rows reverse
  // this and succeed. A right therefore counts only from the object's own subscription. Without
  // the version right, 8.3 is refused but 8.4 passes as the default.
  const Case cases[] = {
      {"ssl-install-without", PermRoute::InstallCustomSSL, [](P& p) { p.PermManageSSL = false; }, "", 403,
       "permission_denied"},
      {"ssl-enable-without", PermRoute::EnableSSL, [](P& p) { p.PermManageSSL = false; }, "", 403,
       "permission_denied"},
      {"ssl-wildcard-without", PermRoute::EnableWildcardSSL, [](P& p) { p.PermManageSSL = false; }, "", 403,
       "permission_denied"},
      {"ssl-disable-without", PermRoute::DisableSSL, [](P& p) { p.PermManageSSL = false; }, "", 403,
       "permission_denied"},
      {"ssl-install-with", PermRoute::InstallCustomSSL, [](P& p) { p.PermManageSSL = true; }, "", 200, nullptr},
      {"ssl-other-subscriptions-right", PermRoute::InstallCustomSSL, [](P& p) { p.PermManageSSL = true; }, "", 403,
       "permission_denied", [](P& p) { p.PermManageSSL = false; }},
      {"ssl-second-subscription", PermRoute::InstallCustomSSL, [](P& p) { p.PermManageSSL = false; }, "", 200, nullptr,
       [](P& p) { p.PermManageSSL = true; }},
      {"stats-without", PermRoute::WebStats, [](P& p) { p.PermAccessWebStats = false; }, "", 403,
       "permission_denied"},
      {"stats-with", PermRoute::WebStats, [](P& p) { p.PermAccessWebStats = true; }, "", 200, nullptr},
      {"version-without-right", PermRoute::CreateSite, [](P& p) { p.PermManagePHPVersion = false; }, "8.3", 403,
       "permission_denied"},
      {"version-not-allowed", PermRoute::CreateSite, [](P& p) { p.AllowedPHPVersions = "8.3"; }, "8.1", 403,
       "php_version_not_allowed"},
      {"version-default-without-right", PermRoute::CreateSite, [](P& p) { p.PermManagePHPVersion = false; }, "8.4",
       201, nullptr},
      {"version-allowed", PermRoute::CreateSite, [](P& p) { p.AllowedPHPVersions = "8.3"; }, "8.3", 201, nullptr},
      {"version-other-subscriptions-right", PermRoute::CreateSite, [](P& p) { p.PermManagePHPVersion = true; }, "8.3",
       403, "permission_denied", [](P& p) { p.PermManagePHPVersion = false; }},
      {"nodejs-other-subscriptions-right", PermRoute::CreateSite, [](P& p) { p.PermNodejsPython = true; }, "8.4", 403,
       "permission_denied", [](P& p) { p.PermNodejsPython = false; }, "nodejs"},
      {"version-second-subscription", PermRoute::CreateSite, [](P& p) { p.PermManagePHPVersion = false; }, "8.3", 201,
       nullptr, [](P& p) { p.PermManagePHPVersion = true; }},
      {"subdomain-version-text", PermRoute::Subdomain, [](P&) {}, "8.3; include /etc/passwd", 400,
       "invalid php_version"},
      {"subdomain-version", PermRoute::Subdomain, [](P&) {}, "8.3", 201, nullptr},
  };
  int n = 0;
  for (const auto& k : cases) {
    // A new tenant for each row keeps one row's package from deciding another's answer.
    auto t = addTenant(k.package);
    const std::string name = fmt::format("perm{}.example", n++);
    std::uint64_t secondID = 0;
    if (k.second) {
      models::Package p;
      p.Name = name;
      k.second(p);
      // The insert must come before the subscription is filled, since p.ID is read from the object
      // afterwards.
      ASSERT_TRUE(db().insert(p));
      models::Subscription s;
      s.CustomerID = t.customerID;
      s.PackageID = p.ID;
      s.ServerID = 1;
      // The customer's ID keeps the user name distinct between rows, as each row has its own
      // tenant.
      s.LinuxUsername = fmt::format("second{}", t.customerID);
      s.MainDomain = name;
      ASSERT_TRUE(db().insert(s));
      secondID = s.ID;
    }
    agent->clearRequests();
    Answer a;
    switch (k.route) {
      case PermRoute::InstallCustomSSL: {
        auto d = addDomain(name, t.customerID);
        // Zero means the row has no second subscription. Otherwise the domain is moved there by a
        // direct write, so the route finds it already in place.
        if (secondID) {
          ASSERT_TRUE(db().updateFields<models::Domain>(d.ID, {{"subscription_id", secondID}}));
        }
        // The certificate is made for the row's own domain and sent with its key, so the rows
        // expecting 200 install a matching pair.
        auto cert = test::makeTestCert({name});
        a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/install-custom", d.ID),
                   json::serialize(json::object{{"cert_pem", cert.certPEM}, {"key_pem", cert.keyPEM}}));
        break;
      }
      case PermRoute::EnableSSL:
        // This route and the three after it do not look at secondID, so a row that sets `second`
        // would have no effect on them.
        a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable", addDomain(name, t.customerID).ID));
        break;
      case PermRoute::EnableWildcardSSL:
        a = callAs(t.token, "POST",
                   fmt::format("/api/v1/domains/{}/ssl/enable-wildcard", addDomain(name, t.customerID).ID));
        break;
      case PermRoute::DisableSSL:
        a = callAs(t.token, "POST", fmt::format("/api/v1/domains/{}/ssl/disable", addDomain(name, t.customerID).ID));
        break;
      case PermRoute::WebStats:
        a = callAs(t.token, "GET", "/api/v1/web-stats/config");
        break;
      case PermRoute::CreateSite: {
        json::object body{{"domain", name}, {"php_version", k.value}};
        // The subscription is named only when there is a second one, and the app type only when
        // its text is not empty; otherwise the body leaves both to the route.
        if (secondID) body["subscription_id"] = secondID;
        if (*k.appType) body["app_type"] = k.appType;
        a = callAs(t.token, "POST", "/api/v1/sites", json::serialize(body));
        break;
      }
      case PermRoute::Subdomain: {
        // Site and domain share the name and the domain is linked to the site, because the request
        // has to name both.
        auto s = addSite(t, name);
        auto d = addDomain(name, t.customerID, s.ID);
        a = callAs(t.token, "POST", "/api/v1/subdomains",
                   json::serialize(json::object{
                       {"domain_id", d.ID}, {"site_id", s.ID}, {"name", "blog"}, {"php_version", k.value}}));
        break;
      }
    }
    EXPECT_EQ(a.status, k.status) << k.name << " " << a.raw;
    // Controls stop at the status, since a successful request may well call the agent; a refused
    // one must not.
    if (k.error) {
      EXPECT_EQ(a.error(), k.error) << k.name;
      EXPECT_TRUE(agentCalls().empty()) << k.name;
    }
  }
  // Jobs queued by the successful rows may still be running; waiting keeps them from reaching past
  // the end of the test.
  backgroundPool().waitIdle();  // the subdomain's directory and record
}

}  // namespace
}  // namespace hd::test::sites
