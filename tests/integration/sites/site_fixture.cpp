/*
 * Sets up the shared ground for the site tests: emptied hosting tables, a fake agent running in
 * the test process, and an administrator token. SetUp has to finish first, because the row helpers
 * point at the server registered there as id 1 and the agent helpers read the started agent. Rows
 * are inserted straight into the database, so they exist without any call to the agent. Tests then
 * send requests through the router and compare the stored rows with what the agent recorded. The
 * tenant helpers return ids and a token together, ready for both inserts and requests.
 */
#include "integration/sites/site_fixture.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "fake-agent/register.hpp"
#include "support/eventually.hpp"

namespace hd::test::sites {

namespace {
constexpr std::string_view kSiteAgentToken = "site-agent-token";
}

void SiteTest::SetUp() {
  AccessTest::SetUp();
  // A fatal assertion in the base SetUp only returns from that function, so without this check the
  // code below would run on a half-built fixture.
  if (IsSkipped() || HasFatalFailure()) return;
  // RESTART IDENTITY makes ids count from 1 again in every test, and CASCADE also empties tables
  // that reference these.
  auto r = db().exec(
      "TRUNCATE sites, domains, domain_aliases, packages, subscriptions, wordpress_installations, dns_zones, "
      "error_documents, protected_dirs "
      "RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  auto started = fake::FakeAgent::start({.token = std::string(kSiteAgentToken), .threads = 4});
  ASSERT_TRUE(started) << started.error().msg;
  agent = std::move(*started);
  models::Server row;
  // Must stay 1: addTenant's default server and addSite's ServerID both use that number.
  row.ID = 1;
  row.Roles = "standalone";
  auto server = fake::registerServer(db(), *agent, w->encKey, row);
  ASSERT_TRUE(server) << server.error().msg;
  admin = tokenFor(addUser("admin"));
}

void SiteTest::TearDown() {
  AccessTest::TearDown();
  // The pointer is still empty when SetUp returned before starting the agent.
  if (agent) agent->stop();
}

Tenant SiteTest::addTenant(PackageSetup package, std::optional<std::uint64_t> serverID, bool subscribe,
                           std::optional<std::uint64_t> resellerID) {
  Tenant t;
  t.user = addUser("customer");
  models::Customer c;
  c.UserID = t.user.ID;
  c.ResellerID = resellerID;
  c.Email = t.user.Email;
  c.FirstName = "Erika";
  c.LastName = "Muster";
  EXPECT_TRUE(db().insert(c));
  t.customerID = c.ID;
  t.token = tokenFor(t.user);
  if (subscribe) {
    models::Package p;
    p.Name = fmt::format("pkg-{}", c.ID);
    // Runs after the default name is set and before the insert, so a test can override any field
    // and the stored row shows it.
    if (package) package(p);
    EXPECT_TRUE(db().insert(p));
    t.packageID = p.ID;
    models::Subscription s;
    s.CustomerID = c.ID;
    s.PackageID = p.ID;
    s.ServerID = serverID;
    s.LinuxUsername = fmt::format("sub{}", c.ID);
    s.MainDomain = fmt::format("main{}.example", c.ID);
    EXPECT_TRUE(db().insert(s));
    t.subscriptionID = s.ID;
  }
  return t;
}

Tenant SiteTest::addReseller(std::uint64_t& resellerID) {
  Tenant t;
  t.user = addUser("reseller");
  models::Reseller r;
  r.UserID = t.user.ID;
  r.Email = t.user.Email;
  EXPECT_TRUE(db().insert(r));
  resellerID = r.ID;
  t.token = tokenFor(t.user);
  return t;
}

models::Site SiteTest::addSite(const Tenant& t, std::string_view domain, std::string_view user) {
  models::Site s;
  s.CustomerID = t.customerID;
  s.SubscriptionID = t.subscriptionID;
  s.ServerID = 1;
  s.Domain = std::string(domain);
  std::string derived = "u_" + std::string(domain);
  // Dots and hyphens become underscores: "logs.example" gives "u_logs_example".
  for (auto& ch : derived)
    if (ch == '.' || ch == '-') ch = '_';
  s.LinuxUsername = user.empty() ? derived : std::string(user);
  s.DocumentRoot = "public_html";
  auto st = db().insert(s);
  EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  return s;
}

models::Domain SiteTest::addDomain(std::string_view name, std::uint64_t customerID, std::optional<std::uint64_t> siteID) {
  models::Domain d;
  d.Name = std::string(name);
  d.CustomerID = customerID;
  d.SiteID = siteID;
  auto st = db().insert(d);
  EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  return d;
}

models::DomainAlias SiteTest::addAlias(std::string_view name, const models::Domain& d) {
  models::DomainAlias a;
  a.Name = std::string(name);
  a.DomainID = d.ID;
  a.CustomerID = d.CustomerID;
  auto st = db().insert(a);
  EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  return a;
}

void SiteTest::setSetting(std::string_view key, std::string_view value) {
  auto r = db().exec("INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), now()) "
                     "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                     {std::string(key), std::string(value)});
  ASSERT_TRUE(r) << r.error().msg;
}

std::optional<models::Site> SiteTest::siteRow(std::uint64_t id) {
  auto s = db().find<models::Site>(id);
  if (!s) return std::nullopt;
  return *s;
}

std::int64_t SiteTest::siteCount() {
  auto n = db().count<models::Site>();
  EXPECT_TRUE(n);
  // -1 can't equal a real count, so a failed query also fails the caller's comparison.
  return n ? *n : -1;
}

std::vector<std::string> SiteTest::agentCalls() {
  std::vector<std::string> out;
  for (const auto& r : agent->requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::vector<boost::json::object> SiteTest::agentBodies(std::string_view method, std::string_view path) {
  std::vector<boost::json::object> out;
  for (const auto& r : agent->requests(method, path)) {
    auto v = r.json();
    // A body that isn't an object becomes an empty one, which keeps positions in step with the
    // recorded requests.
    out.push_back(v.is_object() ? v.as_object() : boost::json::object{});
  }
  return out;
}

bool SiteTest::waitForCalls(std::string_view method, std::string_view path, std::size_t n) {
  // More than `n` requests also satisfy the wait; tests that need an exact number must check it
  // themselves.
  return eventually([&] { return agent->requests(method, path).size() >= n; });
}

}  // namespace hd::test::sites
