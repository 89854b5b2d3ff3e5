/*
 * Prepares the database and a fake agent for the DNS tests and reads both back. SetUp empties the
 * tables, starts the agent, registers it as a server and makes the administrator's token, in that
 * order, because registering needs the running agent. The add helpers write rows straight to the
 * database without telling the agent, while the agent helpers go through a real client and leave
 * the tables alone. A test can thus put the two sides out of step and compare them after a
 * request.
 */
#include "integration/dns/dns_fixture.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"
#include "fake-agent/register.hpp"
#include "handlers/dns/zone_serials.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/panel.hpp"

namespace hd::test::dns {

namespace {
// Shared by both ends: the agent is started with it and clientOf presents it.
constexpr std::string_view kAgentToken = "dns-agent-token";
}

void DNSTest::SetUp() {
  AccessTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  // RESTART IDENTITY lets ids count from the start again in each test, and CASCADE also empties
  // the tables that refer to these.
  auto r = db().exec(
      "TRUNCATE dns_zones, domains, packages, subscriptions, dns_templates, dns_template_records "
      "RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  models::SeedDefaultDNSTemplate(db());
  // The store is shared by the whole process, so truncating the tables does not clear it.
  handlers::ZoneSerialsStore::shared().reset();  // of an earlier test's DNS server

  auto started = fake::FakeAgent::start({.token = std::string(kAgentToken)});
  ASSERT_TRUE(started) << started.error().msg;
  agent = std::move(*started);
  models::Server row;
  row.Roles = "web,dns";
  auto server = fake::registerServer(db(), *agent, w->encKey, row);
  ASSERT_TRUE(server) << server.error().msg;

  admin = tokenFor(addUser("admin"));
}

// GoogleTest runs this even when SetUp failed or skipped, so the agent may be null. It is stopped
// last and still answers while the base tears down.
void DNSTest::TearDown() {
  AccessTest::TearDown();
  if (agent) agent->stop();
}

// Without subscribe neither a package nor a subscription is made, and permDNS has no effect.
Tenant DNSTest::addTenant(bool subscribe, bool permDNS, std::optional<std::uint64_t> resellerID) {
  Tenant t;
  t.user = addUser("customer");
  models::Customer c;
  c.UserID = t.user.ID;
  c.ResellerID = resellerID;
  c.Email = t.user.Email;
  EXPECT_TRUE(db().insert(c));
  // The id is known only after the insert. The names below are built from it and so differ between
  // tenants: customer 7 gets pkg-7, web7 and main7.example.
  t.customerID = c.ID;
  t.token = tokenFor(t.user);
  if (subscribe) {
    models::Package p;
    p.Name = fmt::format("pkg-{}", c.ID);
    p.PermManageDNS = permDNS;
    EXPECT_TRUE(db().insert(p));
    models::Subscription s;
    s.CustomerID = c.ID;
    s.PackageID = p.ID;
    s.LinuxUsername = fmt::format("web{}", c.ID);
    s.MainDomain = fmt::format("main{}.example", c.ID);
    EXPECT_TRUE(db().insert(s));
  }
  return t;
}

// customerID stays 0, since a reseller gets no customer row here.
Tenant DNSTest::addResellerTenant(std::uint64_t& resellerID) {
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

models::DNSZone DNSTest::addZoneRow(std::string_view name, std::uint64_t customerID, std::uint64_t subscriptionID) {
  models::DNSZone z;
  z.ZoneName = std::string(name);
  z.CustomerID = customerID;
  z.SubscriptionID = subscriptionID;
  auto st = db().insert(z);
  EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  return z;
}

models::Domain DNSTest::addDomain(std::string_view name, std::uint64_t customerID, std::uint64_t subscriptionID) {
  models::Domain d;
  d.Name = std::string(name);
  d.CustomerID = customerID;
  d.SubscriptionID = subscriptionID;
  auto st = db().insert(d);
  EXPECT_TRUE(st) << (st ? "" : st.error().msg);
  return d;
}

// Inserts the key or, if it exists, replaces its value, so a test may set the same key twice.
void DNSTest::setSetting(std::string_view key, std::string_view value) {
  auto r = db().exec("INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), now()) "
                     "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                     {std::string(key), std::string(value)});
  ASSERT_TRUE(r) << r.error().msg;
}

// Settings are numbered from 1: hosts[0] goes to dns_ns_1_hostname. A shorter list than before
// leaves the higher numbers as they were.
void DNSTest::setNameservers(std::vector<std::string> hosts) {
  for (std::size_t i = 0; i < hosts.size(); ++i) setSetting(fmt::format("dns_ns_{}_hostname", i + 1), hosts[i]);
}

void DNSTest::addAddress(std::string_view address, std::string_view type, bool active) {
  models::IPAddress ip;
  // A fixed id, not taken from the row registered in SetUp.
  ip.ServerID = 1;
  ip.Address = std::string(address);
  ip.Type = std::string(type);
  ip.Active = active;
  EXPECT_TRUE(db().insert(ip));
}

namespace {
agent::ClientPtr clientOf(const fake::FakeAgent& a) {
  return agent::NewClient(a.baseURL(), std::string(kAgentToken), a.fingerprint());
}
}  // namespace

std::vector<std::string> DNSTest::agentZones() {
  auto zones = clientOf(*agent)->DNSListZones(CancelToken::none());
  EXPECT_TRUE(zones) << zones.error().msg;
  std::vector<std::string> out;
  // On a failed call the test is marked failed and the caller gets an empty list, so the error
  // must not be read as "no zones".
  if (zones)
    for (const auto& z : *zones) out.push_back(z.Name);
  return out;
}

void DNSTest::agentCreateZone(std::string_view name) {
  auto made = clientOf(*agent)->DNSCreateZone(CancelToken::none(), name, "Native");
  ASSERT_TRUE(made) << made.error().msg;
}

std::vector<std::string> DNSTest::agentRecords(std::string_view zone) {
  auto got = clientOf(*agent)->DNSGetZone(CancelToken::none(), zone);
  EXPECT_TRUE(got) << got.error().msg;
  std::vector<std::string> out;
  if (!got) return out;
  for (const auto& s : got->RRsets) {
    std::string line = s.Name + " " + s.Type;
    // The first content follows a blank and the others a bar: contents x and y of a TXT set end
    // the line in "TXT x|y". A set without records ends at its type.
    for (std::size_t i = 0; i < s.Records.size(); ++i) line += (i ? "|" : " ") + s.Records[i].Content;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> DNSTest::agentCalls() {
  std::vector<std::string> out;
  for (const auto& r : agent->requests()) out.push_back(r.method + " " + r.path);
  return out;
}

std::vector<std::string> DNSTest::zoneRowNames() {
  std::vector<std::string> out;
  // Sorted by name, so tests can compare the whole list whatever the order of insertion.
  auto rows = db().list<models::DNSZone>(db::all().orderBy("zone_name"));
  EXPECT_TRUE(rows);
  if (rows)
    for (const auto& z : *rows) out.push_back(z.ZoneName);
  return out;
}

// Only the row goes. The fake agent keeps running, and agentZones and the other agent helpers
// still reach it, as they do not look it up in the database.
void DNSTest::dropDNSServer() { ASSERT_TRUE(db().removeWhere<models::Server>(db::where("id > 0"))); }

}  // namespace hd::test::dns
