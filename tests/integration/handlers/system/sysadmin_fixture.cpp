/*
 * Builds the database rows, fake agents and requests that the system administration tests share.
 * SetUp empties the hosting tables and creates one administrator, whose token adm() sends with its
 * requests. A test then starts an agent, registers it as a server row, and adds customers,
 * subscriptions and sites, each needing the id of the row before it. The test owns the agents it
 * starts. Background work must end before the base fixture is torn down.
 */
#include "integration/handlers/system/sysadmin_fixture.hpp"

#include <atomic>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "fake-agent/register.hpp"
#include "models/accounts.hpp"

namespace hd::test::sysadmin {
namespace {

// Numbers run on across tests in one process and are shared by the helpers below: a first
// customer, subscription and site get Muster1, pkg2 with sub3, and web4.
int sysadminSeq() {
  static std::atomic<int> n{0};
  return ++n;
}

}  // namespace

void SysadminTest::SetUp() {
  access::AccessTest::SetUp();
  // A skip in the base SetUp returns only from that function, so it has to be checked again before
  // the database is used.
  if (IsSkipped()) return;
  auto r = db().exec(
      "TRUNCATE sites, subscriptions, packages, domains, domain_aliases, wordpress_installations RESTART IDENTITY "
      "CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  admin = tokenFor(addUser("admin"));
}

void SysadminTest::TearDown() {
  // The upgrade task outlives its request: let it end before the suite's database goes.
  backgroundPool().waitIdle();
  access::AccessTest::TearDown();
}

access::Answer SysadminTest::adm(const std::string& method, const std::string& target, const std::string& body) {
  return callAs(admin, method, target, body);
}

// A string literal converts to either body type and would be ambiguous, so callers wrap raw text
// in std::string.
access::Answer SysadminTest::adm(const std::string& method, const std::string& target,
                                 const boost::json::value& body) {
  return callAs(admin, method, target, boost::json::serialize(body));
}

std::unique_ptr<fake::FakeAgent> SysadminTest::startAgent() {
  auto a = fake::FakeAgent::start({.token = "sysadmin-agent-token"});
  EXPECT_TRUE(a) << (a ? "" : a.error().msg);
  // A failed start is recorded as a test failure and yields null, because ASSERT macros cannot
  // return from a function with a result.
  return a ? std::move(*a) : nullptr;
}

models::Server SysadminTest::addServer(const fake::FakeAgent& a, std::uint64_t id, bool active, std::string roles) {
  models::Server row;
  row.ID = id;
  row.Name = fmt::format("server-{}", id);
  row.Hostname = fmt::format("s{}.example.net", id);
  row.Active = active;
  row.Roles = std::move(roles);
  auto s = fake::registerServer(db(), a, w->encKey, row);
  EXPECT_TRUE(s) << s.error().msg;
  return s ? *s : models::Server{};
}

models::Server SysadminTest::addDeadServer(std::uint64_t id, bool active) {
  // An agent started and stopped at once: its port refuses connections.
  auto a = startAgent();
  auto s = addServer(*a, id, active);
  a->stop();
  return s;
}

models::Customer SysadminTest::addCustomer() {
  auto u = addUser("customer");
  models::Customer c;
  c.UserID = u.ID;
  c.FirstName = "Erika";
  c.LastName = fmt::format("Muster{}", sysadminSeq());
  c.Email = u.Email;
  EXPECT_TRUE(db().insert(c));
  return c;
}

models::Subscription SysadminTest::addSubscription(std::uint64_t customerID, bool permWAF) {
  models::Package p;
  p.Name = fmt::format("pkg{}", sysadminSeq());
  p.PermWAF = permWAF;
  EXPECT_TRUE(db().insert(p));
  models::Subscription s;
  s.CustomerID = customerID;
  s.PackageID = p.ID;
  s.LinuxUsername = fmt::format("sub{}", sysadminSeq());
  s.MainDomain = s.LinuxUsername + ".example";
  EXPECT_TRUE(db().insert(s));
  return s;
}

// No referenced row is looked up here, so addSite(0) can make a site that has no server.
models::Site SysadminTest::addSite(std::uint64_t serverID, std::uint64_t customerID, std::uint64_t subscriptionID) {
  models::Site s;
  s.ServerID = serverID;
  s.CustomerID = customerID;
  s.SubscriptionID = subscriptionID;
  s.LinuxUsername = fmt::format("web{}", sysadminSeq());
  s.Domain = s.LinuxUsername + ".example";
  EXPECT_TRUE(db().insert(s));
  return s;
}

// The token belongs to the user, not the customer row, so the user is loaded first; a missing one
// fails the test and gives an empty token.
std::string SysadminTest::tokenOfCustomer(const models::Customer& c) {
  auto u = db().find<models::User>(c.UserID);
  EXPECT_TRUE(u);
  return u ? tokenFor(*u) : std::string();
}

// Gives positions, not pointers: if only the second and third of three agents were called, the
// result is {1, 2}.
std::vector<std::size_t> agentsCalled(const std::vector<fake::FakeAgent*>& agents) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < agents.size(); ++i)
    if (!agents[i]->requests().empty()) out.push_back(i);
  return out;
}

std::string jtext(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string("<not a string>");
}

void clearAll(const std::vector<fake::FakeAgent*>& agents) {
  for (auto* a : agents) a->clearRequests();
}

}  // namespace hd::test::sysadmin
