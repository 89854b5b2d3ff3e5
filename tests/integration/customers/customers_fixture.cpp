#include "integration/customers/customers_fixture.hpp"

#include <gtest/gtest.h>

namespace hd::test::customers {

void CustomersTest::SetUp() {
  AccessTest::SetUp();
  if (IsSkipped() || HasFatalFailure()) return;
  auto r = db().exec(
      "TRUNCATE packages, reseller_plans, subscriptions, sites, domains, subdomains, domain_aliases, databases, "
      "mailboxes, ftp_accounts, cron_jobs, backup_schedules, wordpress_installations, joomla_installations, "
      "traffic_records, extensions RESTART IDENTITY CASCADE");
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

boost::json::object CustomersTest::storedPackage(std::uint64_t id) {
  auto p = db().find<models::Package>(id);
  EXPECT_TRUE(p) << (p ? "" : p.error().msg);
  return p ? db::toJSON(*p) : boost::json::object();
}

void expectField(const boost::json::object& o, std::string_view key, const boost::json::value& expected) {
  const boost::json::value* actual = o.if_contains(key);
  if (expected.is_null()) {
    EXPECT_TRUE(!actual || actual->is_null()) << key;
    return;
  }
  ASSERT_TRUE(actual) << key << " missing";
  if (key == "extension_permissions" && actual->is_string() && expected.is_string()) {
    EXPECT_EQ(boost::json::parse(actual->as_string()), boost::json::parse(expected.as_string())) << key;
    return;
  }
  EXPECT_EQ(*actual, expected) << key;
}

}  // namespace hd::test::customers
