// Discovery, orphan list and orphan clean-up across several servers: one fine, one whose
// agent fails to list, one inactive, and a second fine one listing a name again.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/handlers/database/database_fixture.hpp"
#include "models/sites.hpp"

namespace hd::test::databases {
namespace {

// Server 1 comes from the base fixture and is the healthy one; this class adds 2 (listing fails),
// 3 (inactive) and 4 (healthy). Tests pass these ids as literals, so changing one here changes
// what their rows mean.
class DatabaseDiscovery : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base SetUp returns only from that function, so without this check the code
    // below would use a database and wiring that were never set up.
    if (IsSkipped()) return;
    failing = startAgent();
    inactive = startAgent();
    second = startAgent();
    addServer(*failing, 2);
    addServer(*inactive, 3, false);
    addServer(*second, 4);
    // The orphan test alone makes three requests that compare rows with servers, so the failure is
    // scripted with room to spare.
    for (int i = 0; i < 8; ++i) failing->script("GET", "/api/v1/databases", fake::Reply::error(503, "mysqld down"));
    a = addTenant(1);
    b = addTenant(2);  // its only site is on the failing server
    admin = adminToken();
  }
  std::unique_ptr<fake::FakeAgent> failing, inactive, second;
  Tenant a, b;
  std::string admin;
};

// Takes an array of strings or of objects with a "name", keeping its order. Anything else, null
// included, gives an empty list, so a test that must tell null from [] has to look at the value
// itself.
std::vector<std::string> textsOf(const boost::json::value& v) {
  std::vector<std::string> out;
  if (v.is_array())
    for (const auto& e : v.as_array()) out.push_back(text(e.is_object() ? e.at("name") : e));
  return out;
}

TEST_F(DatabaseDiscovery, AdoptsNamesThatTellTheirCustomer) {
  auto A = std::to_string(a.customer.ID);
  auto siteA = std::to_string(a.siteID), siteB = std::to_string(b.siteID);
  // The row belongs to server 2 while the database is created on server 1 below, which shows that
  // a name already known is matched without regard to the server.
  addDatabaseRow(b.customer.ID, "known_elsewhere", 2);
  struct Case {
    std::string name;
    bool adopted;
    std::uint64_t subscription;  // when adopted
  };
  // With customer 1 and sites 1 and 2, the first names are c1_shop, c1_wp1 and c1_wp2. Only c1_wp1
  // gets a subscription, because the digits must be exactly the id of one of the customer's own
  // sites: c1_wp1b, c1_wp01 and c1_wp1_x are adopted with 0. The customer number itself may carry
  // a leading zero, as c01_lead does.
  std::vector<Case> cases = {
      {"c" + A + "_shop", true, 0},
      {"c" + A + "_wp" + siteA, true, a.subscriptionID},
      {"c" + A + "_wp" + siteB, true, 0},  // another customer's site lends nothing
      {"c" + A + "_wp" + siteA + "b", true, 0},
      {"c" + A + "_wp0" + siteA, true, 0},
      {"c" + A + "_wp" + siteA + "_x", true, 0},
      {"c0" + A + "_lead", true, 0},
      {"C" + A + "_caps", false, 0},
      {"c" + A + "nounderscore", false, 0},
      {"c0_zero", false, 0},
      {"c_none", false, 0},
      {"c" + A + "x_mixed", false, 0},
      {"c999999_nobody", false, 0},
      {"mysql", false, 0},
      {"information_schema", false, 0},
  };
  for (const auto& c : cases) createOn(*agent, c.name);
  createOn(*agent, "known_elsewhere");        // a row of any server: passed over silently
  // The row expected below keeps server 1, and the import count must not rise for the second
  // listing.
  createOn(*second, "c" + A + "_shop");       // listed again by a later server: adopted once
  createOn(*inactive, "c" + A + "_inactive");  // never asked

  LogCapture logs;
  auto ans = as(admin, "POST", "/api/v1/admin/databases/discover");
  ASSERT_EQ(ans.status, 200) << ans.raw;
  std::vector<std::string> adopted, skipped;
  // Both expectations come from the one table, so a new case needs no other edit.
  // "known_elsewhere" and the inactive server's name are not in the table, so their appearing in
  // either answer list fails the comparison.
  for (const auto& c : cases) (c.adopted ? adopted : skipped).push_back(c.name);
  std::sort(adopted.begin(), adopted.end());
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(textsOf(ans.data().at("databases")), adopted);  // the agent lists in name order
  EXPECT_EQ(textsOf(ans.data().at("skipped")), skipped);
  EXPECT_EQ(ans.data().at("imported").to_number<std::size_t>(), adopted.size());
  EXPECT_EQ(ans.message(), fmt::format("{} Datenbank(en) importiert", adopted.size()));
  EXPECT_TRUE(logs.contains("\"discover-db: failed to list from agent\""));
  EXPECT_TRUE(inactive->requests("GET", "/api/v1/databases").empty());

  for (const auto& c : cases) {
    if (!c.adopted) continue;
    SCOPED_TRACE(c.name);
    auto row = db().first<models::Database>(db::where("name = $1", c.name));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->CustomerID, a.customer.ID);
    EXPECT_EQ(row->SubscriptionID, c.subscription);
    EXPECT_EQ(row->ServerID, std::optional<std::uint64_t>(1));
    EXPECT_EQ(row->DBUser, c.name);
    // Discovery learns a name but no password, so the user is taken to be the database's name and
    // the stored password stays empty.
    EXPECT_TRUE(row->DBPasswordEnc.empty());
  }

  // A second run finds nothing new; the system names stay skipped.
  auto again = as(admin, "POST", "/api/v1/admin/databases/discover");
  // The names adopted in the first run now have rows, so they are passed over silently instead of
  // moving to "skipped".
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.data().at("imported").to_number<int>(), 0);
  EXPECT_TRUE(again.data().at("databases").as_array().empty());
  EXPECT_EQ(textsOf(again.data().at("skipped")), skipped);
}

// With nothing found the two lists differ in form: "databases" is an empty array, while "skipped"
// is null.
TEST_F(DatabaseDiscovery, NothingToAdoptAnswersNullSkipped) {
  auto ans = as(admin, "POST", "/api/v1/admin/databases/discover");
  ASSERT_EQ(ans.status, 200) << ans.raw;
  EXPECT_EQ(ans.data().at("imported").to_number<int>(), 0);
  EXPECT_TRUE(ans.data().at("databases").as_array().empty());
  EXPECT_TRUE(ans.data().at("skipped").is_null());
  EXPECT_EQ(ans.message(), "0 Datenbank(en) importiert");
}

// A row counts as an orphan only when its active server answered the listing without that name and
// its customer has a site on that server. Each row below except "gone" misses one of these
// conditions.
TEST_F(DatabaseDiscovery, OrphansAreRowsWhoseDatabaseTheirServerLacks) {
  auto c = addTenant(0);  // no site on any server
  createOn(*agent, "present");
  addDatabaseRow(a.customer.ID, "present", 1);
  auto orphanID = addDatabaseRow(a.customer.ID, "gone", 1);
  addDatabaseRow(c.customer.ID, "gone_no_site", 1);              // its customer has no site there
  addDatabaseRow(a.customer.ID, "gone_no_server", std::nullopt);  // no server
  addDatabaseRow(b.customer.ID, "gone_failing", 2);              // agent cannot list
  addDatabaseRow(a.customer.ID, "gone_inactive", 3);             // server inactive

  auto list = as(admin, "GET", "/api/v1/admin/databases/orphaned");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(textsOf(list.data()), std::vector<std::string>{"gone"});
  const auto& o = list.data().as_array()[0].as_object();
  EXPECT_EQ(o.at("id").to_number<std::uint64_t>(), orphanID);
  EXPECT_EQ(text(o.at("customer_name")), a.customer.FirstName + " " + a.customer.LastName);
  // Pins the exact number of fields, so adding one to the answer fails here.
  EXPECT_EQ(o.size(), 6u);

  LogCapture logs;
  auto sync = as(admin, "POST", "/api/v1/admin/databases/sync");
  ASSERT_EQ(sync.status, 200) << sync.raw;
  EXPECT_EQ(sync.data().at("deleted").to_number<int>(), 1);
  EXPECT_EQ(textsOf(sync.data().at("orphans")), std::vector<std::string>{"gone"});
  EXPECT_TRUE(logs.contains("\"sync databases: removing orphaned panel entry\""));
  // Six rows were added and one orphan was removed, which leaves five; the rows on the failing and
  // inactive servers must survive the clean-up.
  EXPECT_EQ(countRows("SELECT count(*) FROM databases"), 5);
  EXPECT_EQ(countRows("SELECT count(*) FROM databases WHERE name = 'gone'"), 0);
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/gone").empty());  // rows only

  // A repeated clean-up succeeds with nothing to do and answers an empty array, not null.
  auto none = as(admin, "POST", "/api/v1/admin/databases/sync");
  ASSERT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(none.data().at("deleted").to_number<int>(), 0);
  EXPECT_TRUE(none.data().at("orphans").as_array().empty());
}

}  // namespace
}  // namespace hd::test::databases
