// The three traffic reports through the route table: the current UTC month's days, totals
// and limit, and who may see which subscription.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/rfc3339.hpp"
#include "integration/access/access_fixture.hpp"
#include "models/hosting.hpp"

namespace hd::test::access {
namespace {

namespace json = boost::json;

// Runs each test at a fixed moment, so the current month does not depend on the day the suite
// runs. The helpers build the chain a report reads: customer, package with its limit,
// subscription, and one traffic record for each day.
class TrafficReports : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // After a skip in the base SetUp neither the tables are touched nor the clock is set.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE subscriptions, packages, traffic_records RESTART IDENTITY CASCADE"));
    // Noon on 20 March 2025 makes March the current month: records from 1 to 31 March count, while
    // 28 February and 1 April fall outside.
    clock = std::make_shared<ManualClock>(*parseRFC3339("2025-03-20T12:00:00Z"));
    setClock(clock);
  }
  void TearDown() override {
    // The clock is installed outside this object, so it is taken out again before the next test;
    // this also runs when SetUp skipped.
    setClock(nullptr);
    AccessTest::TearDown();
  }

  // Without a reseller the customer is a direct one, which no reseller may look at.
  std::uint64_t customerOf(const models::User& u, std::optional<std::uint64_t> reseller = std::nullopt) {
    models::Customer c;
    c.UserID = u.ID;
    c.ResellerID = reseller;
    c.Email = u.Email;
    EXPECT_TRUE(db().insert(c));
    return c.ID;
  }
  // Each subscription gets a package of its own, so `limitGB` applies to it alone and can be used
  // to tell which subscription a report chose.
  std::uint64_t subscription(std::uint64_t customer, std::int64_t limitGB, std::string status = "active") {
    models::Package p;
    // uniqueEmail serves here only as a source of distinct package names.
    p.Name = uniqueEmail("pkg");
    p.MaxTrafficGB = limitGB;
    EXPECT_TRUE(db().insert(p));
    models::Subscription s;
    s.CustomerID = customer;
    s.PackageID = p.ID;
    s.Status = std::move(status);
    static int n = 0;
    s.LinuxUsername = fmt::format("web{}", ++n);
    EXPECT_TRUE(db().insert(s));
    return s.ID;
  }
  // Stores one day at midnight UTC. `date` must be a valid YYYY-MM-DD, since the parse result is
  // used unchecked. The defaults of 1 inbound byte and 2 requests also count toward the totals.
  void day(std::uint64_t sub, std::string_view date, std::int64_t out, std::int64_t in = 1, std::int64_t req = 2) {
    models::TrafficRecord r;
    r.SubscriptionID = sub;
    r.Date = *parseRFC3339(std::string(date) + "T00:00:00Z");
    r.OutboundBytes = out;
    r.InboundBytes = in;
    r.Requests = req;
    EXPECT_TRUE(db().insert(r));
  }

  std::shared_ptr<ManualClock> clock;
};

// Keeps the order of the answer, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> dates(const Answer& a) {
  std::vector<std::string> out;
  for (const auto& r : a.data().at("records").as_array()) out.emplace_back(r.at("date").as_string());
  return out;
}

TEST_F(TrafficReports, AdminSeesTheCurrentUTCMonth) {
  auto admin = tokenFor(addUser("admin"));
  auto sub = subscription(customerOf(addUser("customer")), 50);
  // The 14th is inserted before the 1st, so a report in insertion order would fail the check on
  // the dates.
  day(sub, "2025-03-14", 300, 30, 3);
  day(sub, "2025-03-01", 100, 10, 1);
  day(sub, "2025-02-28", 1000);  // last month
  day(sub, "2025-04-01", 1000);  // next month
  day(subscription(customerOf(addUser("customer")), 0), "2025-03-14", 5);

  auto a = callAs(admin, "GET", fmt::format("/api/v1/admin/subscriptions/{}/traffic", sub));
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  EXPECT_EQ(a.error(), "<null>");
  EXPECT_EQ(dates(a), (std::vector<std::string>{"2025-03-01", "2025-03-14"}));
  const auto& d = a.data().as_object();
  EXPECT_EQ(d.at("records").as_array()[1].as_object(),
            (json::object{{"date", "2025-03-14"}, {"inbound_bytes", 30}, {"outbound_bytes", 300}, {"requests", 3}}));
  // Only the two March days of this subscription add up: 300 + 100 out, 30 + 10 in, 3 + 1
  // requests. The 1000s of other months and the 5 of the other subscription would show at once.
  EXPECT_EQ(d.at("total_outbound").to_number<std::int64_t>(), 400);
  EXPECT_EQ(d.at("total_inbound").to_number<std::int64_t>(), 40);
  EXPECT_EQ(d.at("total_requests").to_number<std::int64_t>(), 4);
  EXPECT_EQ(d.at("max_traffic_gb").to_number<std::int64_t>(), 50);

  // For an administrator an unknown id is no error but an empty report with a limit of 0. The
  // second id is the largest unsigned 64-bit number; it passes as an id although it exceeds the
  // signed range.
  for (auto id : {std::string("999"), std::string("18446744073709551615")}) {
    auto none = callAs(admin, "GET", "/api/v1/admin/subscriptions/" + id + "/traffic");
    ASSERT_EQ(none.status, 200) << id << none.raw;
    EXPECT_EQ(none.data(), (json::object{{"records", json::array{}},
                                         {"total_inbound", 0},
                                         {"total_outbound", 0},
                                         {"total_requests", 0},
                                         {"max_traffic_gb", 0}}));
  }
  auto bad = callAs(admin, "GET", "/api/v1/admin/subscriptions/x1/traffic");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid id");
}

TEST_F(TrafficReports, DaysArePrintedAsUTCDaysWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv.
  std::string saved = old ? old : "";
  ::setenv("TZ", "XXX12", 1);  // twelve hours behind UTC: local midnight is the day before
  ::tzset();
  auto sub = subscription(customerOf(addUser("customer")), 0);
  day(sub, "2025-03-01", 1);
  auto a = callAs(tokenFor(addUser("admin")), "GET", fmt::format("/api/v1/admin/subscriptions/{}/traffic", sub));
  // The zone belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test and keep later tests in the wrong zone.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  ASSERT_EQ(a.status, 200) << a.raw;
  // Printed in local time, midnight UTC on 1 March would read 2025-02-28.
  EXPECT_EQ(dates(a), std::vector<std::string>{"2025-03-01"});
}

TEST_F(TrafficReports, ResellersSeeTheirCustomersSubscriptionsOnly) {
  auto resellerUser = addUser("reseller");
  models::Reseller mine, other;
  mine.UserID = resellerUser.ID;
  other.UserID = addUser("reseller").ID;
  ASSERT_TRUE(db().insert(mine));
  ASSERT_TRUE(db().insert(other));
  auto own = subscription(customerOf(addUser("customer"), mine.ID), 7);
  day(own, "2025-03-02", 11);
  auto foreign = subscription(customerOf(addUser("customer"), other.ID), 7);
  // This customer has no reseller at all and must be refused just like one of another reseller.
  auto direct = subscription(customerOf(addUser("customer")), 7);

  auto token = tokenFor(resellerUser);
  // Unlike the administrator's report, an unknown id is a 404 here, and a subscription of someone
  // else a 403. The last case is a user with the reseller role but no reseller row: the role check
  // lets it through and the handler refuses it.
  struct Case {
    std::string token, id;
    int status;
    std::string error, message;
  } cases[] = {
      {token, std::to_string(own), 200, "<null>", "OK"},
      {token, std::to_string(foreign), 403, "not your customer", "Zugriff verweigert"},
      {token, std::to_string(direct), 403, "not your customer", "Zugriff verweigert"},
      {token, "999", 404, "not found", "Subscription nicht gefunden"},
      {token, "18446744073709551615", 404, "not found", "Subscription nicht gefunden"},
      {token, "abc", 400, "invalid id", "ID must be a positive integer"},
      {tokenFor(addUser("reseller")), std::to_string(own), 403, "not a reseller", "Zugriff verweigert"},
  };
  for (const auto& c : cases) {
    auto a = callAs(c.token, "GET", "/api/v1/reseller/subscriptions/" + c.id + "/traffic");
    EXPECT_EQ(a.status, c.status) << c.id << " " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.id;
    EXPECT_EQ(a.message(), c.message) << c.id;
    // 11 is the outbound traffic of the one day stored for `own`; a refused request must carry no
    // data.
    if (c.status == 200) EXPECT_EQ(a.data().at("total_outbound").to_number<std::int64_t>(), 11);
    else EXPECT_TRUE(a.data().is_null());
  }
  // Only resellers pass the route's role check.
  EXPECT_EQ(callAs(tokenFor(addUser("customer")), "GET", fmt::format("/api/v1/reseller/subscriptions/{}/traffic", own)).status,
            403);
}

TEST_F(TrafficReports, CustomersSeeTheirActiveSubscriptionWithTheLowestID) {
  auto user = addUser("customer");
  auto cust = customerOf(user);
  // Created first, so it has the lowest id of the three; it must be passed over because it is
  // suspended.
  auto suspendedFirst = subscription(cust, 1, "suspended");
  auto first = subscription(cust, 2);
  auto second = subscription(cust, 3);
  day(suspendedFirst, "2025-03-03", 1);
  day(first, "2025-03-03", 20);
  day(second, "2025-03-03", 30);

  auto a = callAs(tokenFor(user), "GET", "/api/v1/traffic");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Each subscription has its own traffic and limit, so 20 bytes and 2 GB can only come from
  // `first`: not the suspended one, not a later one, and not a sum.
  EXPECT_EQ(a.data().at("total_outbound").to_number<std::int64_t>(), 20);
  EXPECT_EQ(a.data().at("max_traffic_gb").to_number<std::int64_t>(), 2);

  // A customer whose only subscription is suspended is treated as having none.
  auto idle = addUser("customer");
  subscription(customerOf(idle), 1, "suspended");
  auto none = callAs(tokenFor(idle), "GET", "/api/v1/traffic");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.error(), "no_subscription");
  EXPECT_EQ(none.message(), "Keine aktive Subscription vorhanden");

  // An administrator may call the route but has no customer row, so the answer is a 404 about the
  // profile and not a 403.
  auto admin = callAs(tokenFor(addUser("admin")), "GET", "/api/v1/traffic");
  EXPECT_EQ(admin.status, 404);
  EXPECT_EQ(admin.error(), "customer profile not found");
  EXPECT_EQ(admin.message(), "Kein Kundenprofil gefunden");
  EXPECT_TRUE(admin.data().is_null());
}

}  // namespace
}  // namespace hd::test::access
