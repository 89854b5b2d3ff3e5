/*
 * Fills the database with the accounts and resources the customer tests start from, and compares
 * fields of JSON objects. SetUp empties the resource tables after the base fixture has run; the
 * helpers then insert model rows straight through db(), past the routes. A login helper stores the
 * user first, then the reseller or customer row that refers to it, and makes the token last.
 * Failures in the helpers are recorded without stopping the test, so a later check may fail as a
 * consequence of an earlier one.
 */
#include "integration/customers/customers_fixture.hpp"

#include <gtest/gtest.h>

#include "models/domains.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"

namespace hd::test::customers {

void CustomersTest::SetUp() {
  AccessTest::SetUp();
  // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
  // asked for here before the database is used.
  if (IsSkipped() || HasFatalFailure()) return;
  // RESTART IDENTITY lets ids count from the start again in each test; CASCADE also empties tables
  // whose foreign keys point at the listed ones.
  auto r = db().exec(
      "TRUNCATE packages, reseller_plans, subscriptions, sites, domains, subdomains, domain_aliases, databases, "
      "mailboxes, ftp_accounts, cron_jobs, backup_schedules, wordpress_installations, joomla_installations, "
      "traffic_records, extensions, dns_zones RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
}

Login CustomersTest::admin() {
  Login l;
  l.user = addUser("admin");
  l.token = tokenFor(l.user);
  return l;
}

Login CustomersTest::reseller(std::optional<std::uint64_t> planID) {
  Login l;
  l.user = addUser("reseller");
  models::Reseller r;
  r.UserID = l.user.ID;
  r.ResellerPlanID = planID;
  r.FirstName = "Rita";
  r.LastName = "Reseller";
  r.Email = l.user.Email;
  // The insert fills in r.ID, so the id is read only after it. EXPECT is used because ASSERT
  // cannot return from a function with a result.
  auto s = db().insert(r);
  EXPECT_TRUE(s) << s.error().msg;
  l.id = r.ID;
  l.token = tokenFor(l.user);
  return l;
}

Login CustomersTest::customer() {
  Login l;
  l.user = addUser("customer");
  models::Customer c;
  c.UserID = l.user.ID;
  c.FirstName = "Carl";
  c.LastName = "Customer";
  c.Email = l.user.Email;
  auto s = db().insert(c);
  EXPECT_TRUE(s) << s.error().msg;
  l.id = c.ID;
  l.token = tokenFor(l.user);
  return l;
}

Login CustomersTest::customerOf(std::uint64_t resellerID) {
  Login l;
  l.user = addUser("customer");
  // The owner is kept in three places that must agree: the stored user, the copy in `l.user` that
  // the token is made from, and the customer row below.
  EXPECT_TRUE(db().updateColumns<models::User>(l.user.ID, {{"reseller_id", resellerID}}));
  l.user.ResellerID = resellerID;
  models::Customer c;
  c.UserID = l.user.ID;
  c.ResellerID = resellerID;
  c.FirstName = "Cora";
  c.LastName = "Kundin";
  c.Email = l.user.Email;
  auto s = db().insert(c);
  EXPECT_TRUE(s) << s.error().msg;
  l.id = c.ID;
  l.token = tokenFor(l.user);
  return l;
}

std::uint64_t CustomersTest::addPackage(std::string name, std::string ownerType, std::optional<std::uint64_t> ownerID) {
  models::Package p;
  p.Name = std::move(name);
  p.OwnerType = std::move(ownerType);
  p.OwnerID = ownerID;
  auto s = db().insert(p);
  EXPECT_TRUE(s) << s.error().msg;
  return p.ID;
}

std::uint64_t CustomersTest::addSubscription(std::uint64_t customerID, std::uint64_t packageID,
                                             const std::string& name) {
  models::Subscription sub;
  sub.CustomerID = customerID;
  sub.PackageID = packageID;
  sub.LinuxUsername = name;
  sub.MainDomain = name + ".example";
  auto s = db().insert(sub);
  EXPECT_TRUE(s) << s.error().msg;
  return sub.ID;
}

void CustomersTest::addSite(std::uint64_t customerID, const std::string& domain) {
  models::Site site;
  site.CustomerID = customerID;
  site.Domain = domain;
  // The remainder keeps the name to "u" and at most nine digits. The same domain gives the same
  // name within a run.
  site.LinuxUsername = "u" + std::to_string(std::hash<std::string>{}(domain) % 1000000000);
  site.DocumentRoot = "public";
  auto s = db().insert(site);
  EXPECT_TRUE(s) << s.error().msg;
}

void CustomersTest::addDomain(std::uint64_t customerID, const std::string& name) {
  models::Domain d;
  d.CustomerID = customerID;
  d.Name = name;
  auto s = db().insert(d);
  EXPECT_TRUE(s) << s.error().msg;
}

void CustomersTest::addDatabase(std::uint64_t customerID, const std::string& name) {
  models::Database d;
  d.CustomerID = customerID;
  d.Name = name;
  d.DBUser = name;
  auto s = db().insert(d);
  EXPECT_TRUE(s) << s.error().msg;
}

void CustomersTest::addMailbox(std::uint64_t customerID, const std::string& address) {
  models::Mailbox m;
  m.CustomerID = customerID;
  m.Email = address;
  m.Domain = address.substr(address.find('@') + 1);
  auto s = db().insert(m);
  EXPECT_TRUE(s) << s.error().msg;
}

void CustomersTest::setSetting(std::string_view key, std::string_view value) {
  models::PanelSetting ps;
  ps.Key = std::string(key);
  ps.Value = std::string(value);
  // A key that is already stored gets the new value instead of a second row, so a test may set it
  // repeatedly.
  auto s = db().upsert(ps, "key", {"value"});
  EXPECT_TRUE(s) << s.error().msg;
}

std::string CustomersTest::freshToken(std::uint64_t userID) {
  auto u = db().find<models::User>(userID);
  EXPECT_TRUE(u);
  // After a failed read the test goes on with an empty token.
  return u ? tokenFor(*u) : std::string();
}

boost::json::object CustomersTest::storedPackage(std::uint64_t id) {
  auto p = db().find<models::Package>(id);
  EXPECT_TRUE(p) << (p ? "" : p.error().msg);
  return p ? db::toJSON(*p) : boost::json::object();
}

void expectField(const boost::json::object& o, std::string_view key, const boost::json::value& expected) {
  const boost::json::value* actual = o.if_contains(key);
  // An expected null is met by a missing key as well as by a stored null.
  if (expected.is_null()) {
    EXPECT_TRUE(!actual || actual->is_null()) << key;
    return;
  }
  ASSERT_TRUE(actual) << key << " missing";
  // As strings, {"a":1} and {"a": 1} would differ; parsed they are equal, whatever the order of
  // the keys.
  if (key == "extension_permissions" && actual->is_string() && expected.is_string()) {
    EXPECT_EQ(boost::json::parse(actual->as_string()), boost::json::parse(expected.as_string())) << key;
    return;
  }
  // Boost.JSON compares signed and unsigned integers by value, so 5 equals 5u, but an integer
  // never equals a double.
  EXPECT_EQ(*actual, expected) << key;
}

}  // namespace hd::test::customers
