// The administrators' sweeps over every row at a few thousand rows with a batch of 100: each
// holds at most a batch, a request of those that call an agent per row makes at most its
// limit of calls, and the requests together (following "next_after_id") or the stream answer
// every row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "db/id_batches.hpp"
#include "integration/dns/dns_fixture.hpp"

namespace hd::test::dns {
namespace {

namespace json = boost::json;

constexpr int kRows = 2000;
constexpr std::size_t kBatch = 100;

class AdminSweeps : public DNSTest {
 protected:
  void SetUp() override {
    DNSTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(db().exec("TRUNCATE sites, databases, wordpress_installations, joomla_installations RESTART IDENTITY CASCADE"));
    db::setSweepBatch(kBatch);
    owner = addTenant();
    server = db().query("SELECT id FROM servers ORDER BY id LIMIT 1")->at(0)[0].as<std::uint64_t>();
  }
  void TearDown() override {
    db::setSweepBatch(0);
    DNSTest::TearDown();
  }
  void exec(const std::string& sql) { ASSERT_TRUE(db().exec(sql)) << sql; }
  std::size_t calls(std::string_view prefix) {
    auto all = agentCalls();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
  }
  Tenant owner;
  std::uint64_t server = 0;
};

TEST_F(AdminSweeps, EachHoldsABatchAndAnswersEveryRow) {
  setNameservers({"ns1.example.net"});
  exec(fmt::format(
      "INSERT INTO sites (created_at, updated_at, customer_id, server_id, linux_username, domain, document_root, active) "
      "SELECT now(), now(), {0}, {1}, 'sw' || g, 'sw' || g || '.example', 'public_html', g % 10 <> 0 "
      "FROM generate_series(1, {2}) g",
      owner.customerID, server, kRows));
  // Every domain but each 40th has its zone; each zone is on the DNS server.
  exec(fmt::format("INSERT INTO domains (created_at, updated_at, customer_id, name) "
                   "SELECT now(), now(), {0}, 'd' || g || '.example' FROM generate_series(1, {1}) g",
                   owner.customerID, kRows));
  exec(fmt::format("INSERT INTO dns_zones (created_at, updated_at, customer_id, subscription_id, zone_name, kind) "
                   "SELECT now(), now(), {0}, 0, 'd' || g || '.example.', 'Native' FROM generate_series(1, {1}) g "
                   "WHERE g % 40 <> 0",
                   owner.customerID, kRows));
  for (int g = 1; g <= kRows; ++g)
    if (g % 40 != 0) agentCreateZone(fmt::format("d{}.example.", g));
  // Databases: the server lists each 4th.
  exec(fmt::format("INSERT INTO databases (created_at, updated_at, customer_id, server_id, name, db_user) "
                   "SELECT now(), now(), {0}, {1}, 'db' || g, 'db' || g FROM generate_series(1, {2}) g",
                   owner.customerID, server, kRows));
  json::array listed;
  for (int g = 4; g <= kRows; g += 4) listed.emplace_back(fmt::format("db{}", g));
  agent->script("GET", "/api/v1/databases", fake::Reply::data(listed));

  struct Case {
    const char* name;
    std::string route;
    std::string total;       // the member counting the rows a request handled
    std::string callPrefix;  // the agent calls made per row
    std::size_t rows;        // what all requests together handle
  } cases[] = {
      {"WordPress scan", "/api/v1/admin/wordpress/scan", "scanned", "POST /api/v1/system/run-command", kRows * 9 / 10},
      {"Joomla scan", "/api/v1/admin/joomla/scan", "scanned", "POST /api/v1/system/run-command", kRows * 9 / 10},
      {"bootstrap-all", "/api/v1/admin/dns/zones/bootstrap-all", "updated", "PATCH /api/v1/dns/zones/",
       kRows - kRows / 40},
      {"create-missing", "/api/v1/admin/dns/zones/create-missing", "created", "POST /api/v1/dns/zones", kRows / 40},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    db::resetSweepMostHeld();
    std::size_t handled = 0, requests = 0;
    std::string after = "0";
    for (;;) {
      agent->clearRequests();
      // A short stretch for the zones made, so create-missing continues too.
      const std::size_t limit = tc.total == "created" ? 20 : kBatch;
      auto a = callAs(admin, "POST", fmt::format("{}?after_id={}&limit={}", tc.route, after, limit));
      ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
      const auto n = a.data().at(tc.total).to_number<std::size_t>();
      EXPECT_LE(n, limit);
      EXPECT_LE(calls(tc.callPrefix), limit);
      handled += n;
      ASSERT_LT(++requests, 200u);
      const auto& next = a.data().at("next_after_id");
      if (next.is_null()) break;
      after = std::to_string(next.to_number<std::uint64_t>());
    }
    EXPECT_EQ(handled, tc.rows);
    EXPECT_LE(db::sweepMostHeld(), kBatch);
    EXPECT_GT(db::sweepMostHeld(), 0u);
  }

  // The orphans: one streamed answer of every row the server does not list.
  db::resetSweepMostHeld();
  auto orphans = callAs(admin, "GET", "/api/v1/admin/databases/orphaned");
  ASSERT_EQ(orphans.status, 200) << orphans.raw.substr(0, 300);
  EXPECT_EQ(orphans.data().as_array().size(), static_cast<std::size_t>(kRows - kRows / 4));
  EXPECT_EQ(orphans.data().as_array()[0].at("name"), "db1");
  EXPECT_EQ(db::sweepMostHeld(), kBatch);
}

// A stretch outside its bounds is refused before any row is read: an id past the largest
// bigint would wrap to a negative one and sweep from the first row again.
TEST_F(AdminSweeps, RefusesAStretchOutsideItsBounds) {
  setNameservers({"ns1.example.net"});
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"after_id=-1", "invalid after_id"},
      {"after_id=1x", "invalid after_id"},
      {"after_id=9223372036854775808", "invalid after_id"},
      {"after_id=18446744073709551615", "invalid after_id"},
      {"after_id=18446744073709551616", "invalid after_id"},
      {"limit=0", "invalid limit"},
      {"limit=1001", "invalid limit"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    agent->clearRequests();
    auto a = callAs(admin, "POST", fmt::format("/api/v1/admin/dns/zones/bootstrap-all?{}", tc.query));
    EXPECT_EQ(a.status, 400) << a.raw.substr(0, 300);
    EXPECT_EQ(a.error(), tc.error);
    EXPECT_EQ(calls("PATCH /api/v1/dns/zones/"), 0u);
  }
  auto last = callAs(admin, "POST", "/api/v1/admin/dns/zones/bootstrap-all?after_id=9223372036854775807");
  ASSERT_EQ(last.status, 200) << last.raw.substr(0, 300);
  EXPECT_EQ(last.data().at("updated"), 0);
  EXPECT_TRUE(last.data().at("next_after_id").is_null());
}

// The sync over a server whose agent lists no database at all keeps the rows and says so; a
// list that names some removes only the rows of the names it lacks.
TEST_F(AdminSweeps, SyncKeepsTheRowsOfAServerListingNone) {
  exec(fmt::format(
      "INSERT INTO sites (created_at, updated_at, customer_id, server_id, linux_username, domain, document_root) "
      "VALUES (now(), now(), {0}, {1}, 'syncweb', 'sync.example', 'public_html')",
      owner.customerID, server));
  exec(fmt::format("INSERT INTO databases (created_at, updated_at, customer_id, server_id, name, db_user) "
                   "SELECT now(), now(), {0}, {1}, 'db' || g, 'db' || g FROM generate_series(1, 3) g",
                   owner.customerID, server));
  auto count = [&] { return db().query("SELECT count(*) FROM databases")->at(0)[0].as<int>(); };

  auto kept = callAs(admin, "POST", "/api/v1/admin/databases/sync");
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(kept.data().at("deleted"), 0);
  EXPECT_TRUE(kept.data().at("orphans").as_array().empty());
  EXPECT_EQ(kept.data().at("kept"), (json::array{json::object{{"server_id", static_cast<std::int64_t>(server)}, {"rows", 3}}}));
  EXPECT_EQ(count(), 3);

  agent->script("GET", "/api/v1/databases", fake::Reply::data(json::array{"db2"}));
  auto synced = callAs(admin, "POST", "/api/v1/admin/databases/sync");
  ASSERT_EQ(synced.status, 200) << synced.raw;
  EXPECT_EQ(synced.data().at("deleted"), 2);
  EXPECT_EQ(synced.data().at("orphans"), (json::array{"db1", "db3"}));
  EXPECT_TRUE(synced.data().at("kept").as_array().empty());
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace hd::test::dns
