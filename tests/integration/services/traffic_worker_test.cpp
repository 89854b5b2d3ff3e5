// The traffic worker's collection (the day's row overwritten with the sums of the sites
// that answered) and its monthly check under the package's overuse policy.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "core/rfc3339.hpp"
#include "fake-agent/routes_util.hpp"
#include "integration/services/workers_fixture.hpp"
#include "services/traffic_worker.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using services::enforceTrafficLimits;
using services::runTrafficCollection;

// Outbound comes first because many tests set nothing else: trafficAnswer(100, 7, 3) means 100
// bytes out, 7 in and 3 requests.
fake::Reply trafficAnswer(std::int64_t out, std::int64_t in = 0, std::int64_t requests = 0) {
  return agentData(json::object{{"inbound_bytes", in}, {"outbound_bytes", out}, {"requests", requests}});
}

class TrafficWorker : public WorkerTest {
 protected:
  // The answer is tied to the site's user name in the request path, so two sites on one fake agent
  // can report different figures.
  void script(const models::Site& s, fake::Reply r, std::size_t agentIndex = 0) {
    agent(agentIndex).script("GET", "/api/v1/traffic/" + s.LinuxUsername, std::move(r));
  }
  // Ordering by date and then id keeps the indexes in the tests stable, even if a day had two
  // rows. A failed read is recorded as a test failure and gives an empty list, so the result is
  // not dereferenced.
  std::vector<models::TrafficRecord> rowsOf(std::uint64_t subID) {
    auto r = db().list<models::TrafficRecord>(db::where("subscription_id = $1", subID).orderBy("date, id"));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<models::TrafficRecord>{};
  }
  void run() { runTrafficCollection(db(), *resolver, CancelToken::none()); }
  std::uint64_t customer = 0, package = 0;
  void SetUp() override {
    WorkerTest::SetUp();
    if (IsSkipped()) return;
    customer = addCustomer();
    package = addPackage();
  }
};

TEST_F(TrafficWorker, TheDaysRowTakesTheSumsOfEachRunNeverAddedTo) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(customer, package, srv.ID);
  auto a = addSite(sub.ID, srv.ID), b = addSite(sub.ID, srv.ID);
  addSite(sub.ID, srv.ID, false);  // inactive: not asked
  // The worker takes the day from this clock, so 10:20 on 14 March must give a row dated midnight
  // UTC of that day.
  ClockScope at(*parseRFC3339("2025-03-14T10:20:00Z"));

  script(a, trafficAnswer(100, 7, 3));
  script(b, trafficAnswer(50, 8, 4));
  run();
  auto rows = rowsOf(sub.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Date, *parseRFC3339("2025-03-14T00:00:00Z"));
  EXPECT_EQ(rows[0].OutboundBytes, 150);
  EXPECT_EQ(rows[0].InboundBytes, 15);
  EXPECT_EQ(rows[0].Requests, 7);

  // 11:20 is still the same UTC day, so the second run has to find and overwrite the first run's
  // row.
  at.clock->advance(std::chrono::hours(1));
  script(a, trafficAnswer(120));
  script(b, trafficAnswer(60));
  run();
  rows = rowsOf(sub.ID);
  ASSERT_EQ(rows.size(), 1u);
  // 120 + 60 replaces the earlier 150; adding to it would give 330. The inbound figure falls to 0
  // in the same way, so zeros overwrite too.
  EXPECT_EQ(rows[0].OutboundBytes, 180);
  EXPECT_EQ(rows[0].InboundBytes, 0);
  // Two active sites in two runs make 4 calls; asking the inactive one as well would make 6.
  EXPECT_EQ(agent().requests().size(), 4u) << "one call per active site and run";

  auto collected = logs("traffic data collected");
  // The log keeps the lines of both runs, so index 1 is the second run's.
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[1].at("subscription_id").to_number<std::uint64_t>(), sub.ID);
  EXPECT_EQ(collected[1].at("outbound_bytes").to_number<std::int64_t>(), 180);
}

// More sites than a batch holds, of subscriptions whose sites cross batches and of none, on
// two servers asked side by side: every subscription's row holds the sums of all its sites
// (the fake agent's figures follow from the user name), written once.
TEST_F(TrafficWorker, SitesReadInBatchesStillSumEachSubscriptionWhole) {
  auto alpha = addServer(0, "alpha"), beta = addServer(1, "beta");
  auto big = addSubscription(customer, package, alpha.ID), small = addSubscription(customer, package, beta.ID);
  ClockScope at(*parseRFC3339("2025-03-14T10:20:00Z"));
  struct Group {
    std::uint64_t subscription;
    int sites;
  };
  std::map<std::uint64_t, std::int64_t> want;
  int n = 0;
  // The groups hold 3, 1100 and 1500 sites, 2603 in all. Subscription 0 stands for sites of none,
  // and it is expected to get a row and a log line like the others.
  for (auto [subscription, count] : {Group{small.ID, 3}, Group{0, 1100}, Group{big.ID, 1500}}) {
    // g restarts at 1 in each group, and n shifts the names so they stay unique: batch1 to batch3,
    // batch4 to batch1103, batch1104 to batch2603. Even g goes to alpha and odd g to beta, so
    // every group is spread over both servers.
    auto r = db().exec(fmt::format(
        "INSERT INTO sites (customer_id, subscription_id, server_id, linux_username, domain, document_root, "
        "created_at, updated_at) SELECT {0}, {1}, CASE WHEN g % 2 = 0 THEN {2} ELSE {3} END, 'batch' || ({4} + g), "
        "'batch' || ({4} + g) || '.example', 'public_html', now(), now() FROM generate_series(1, {5}) g",
        customer, subscription, alpha.ID, beta.ID, n, count));
    ASSERT_TRUE(r) << r.error().msg;
    // No answers are scripted here. The expected sum is built from the same name-based figure the
    // fake agent reports, so a site missed or counted twice changes its subscription's total.
    for (int g = 1; g <= count; ++g)
      want[subscription] += fake::util::stable("batch" + std::to_string(n + g) + "out", 10, 5000) * 1048576;
    n += count;
  }
  run();

  for (const auto& [subscription, outbound] : want) {
    auto rows = rowsOf(subscription);
    ASSERT_EQ(rows.size(), 1u) << subscription;
    EXPECT_EQ(rows[0].OutboundBytes, outbound) << subscription;
  }
  EXPECT_EQ(logs("traffic data collected").size(), 3u);
  auto done = logs("traffic worker: run completed");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].at("sites").to_number<std::int64_t>(), n);
  EXPECT_EQ(done[0].at("subscriptions").to_number<std::int64_t>(), 3);
  // The even and odd split gives alpha 1301 sites and beta 1302, so each agent must see well over
  // 1000 calls.
  EXPECT_GT(agent(0).requests().size(), 1000u);
  EXPECT_GT(agent(1).requests().size(), 1000u);
}

TEST_F(TrafficWorker, SitesThatDoNotAnswerContributeNothing) {
  auto srv = addServer(0, "alpha");
  auto partly = addSubscription(customer, package, srv.ID);
  auto silent = addSubscription(customer, package, srv.ID);
  auto ok = addSite(partly.ID, srv.ID), failing = addSite(partly.ID, srv.ID);
  auto mute = addSite(silent.ID, srv.ID);
  // Server id 0 means the site has no server. It is logged under its own message and does not
  // count as an agent failure.
  auto noServer = addSite(silent.ID, 0);
  ClockScope at(*parseRFC3339("2025-03-14T10:20:00Z"));
  // A figure already stored for the day shows the difference between no answer and an answer of
  // zero: a silent subscription must not be overwritten with 0.
  models::TrafficRecord before;
  before.SubscriptionID = silent.ID;
  before.Date = *parseRFC3339("2025-03-14T00:00:00Z");
  before.OutboundBytes = 999;
  ASSERT_TRUE(db().insert(before));

  script(ok, trafficAnswer(100));
  script(failing, fake::Reply::error(500, "no logs"));
  script(mute, fake::Reply::error(500, "no logs"));
  run();

  auto rows = rowsOf(partly.ID);
  ASSERT_EQ(rows.size(), 1u);
  // The failing site takes nothing away from the sum; the 100 of the site that answered is still
  // written.
  EXPECT_EQ(rows[0].OutboundBytes, 100);
  rows = rowsOf(silent.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].OutboundBytes, 999) << "no site answered: the row stays";

  auto failed = logs("traffic worker: agent GetTraffic failed");
  // One line for each site whose agent call failed, in the order the sites were created: failing
  // first, then mute.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].at("site_id").to_number<std::uint64_t>(), failing.ID);
  EXPECT_EQ(failed[0].at("username").as_string(), failing.LinuxUsername);
  auto unplaced = logs("traffic worker: site has no server_id");
  ASSERT_EQ(unplaced.size(), 1u);
  EXPECT_EQ(unplaced[0].at("site_id").to_number<std::uint64_t>(), noServer.ID);
}

TEST_F(TrafficWorker, EachServerIsResolvedOncePerRunAndItsErrorLoggedPerSite) {
  auto srv = addServer(0, "alpha");
  // The false makes the server inactive, so resolving it fails with the error text checked at the
  // end.
  auto off = addServer(1, "off", false);
  auto sub = addSubscription(customer, package, srv.ID);
  for (int i = 0; i < 3; ++i) addSite(sub.ID, srv.ID);
  auto lost1 = addSite(sub.ID, off.ID), lost2 = addSite(sub.ID, off.ID);

  // The servers are asked side by side and the hook may run on more than one thread, hence atomic
  // counters.
  std::atomic<int> serverReads{0}, trafficStatements{0}, statements{0};
  // This second DB shares the pool but has its own hook, so only statements sent through it are
  // counted and the fixture's own inserts are not. Each comparison adds 1 or 0.
  db::DB counting(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                             ++statements;
                                             serverReads += sql.find("FROM \"servers\"") != std::string_view::npos;
                                             trafficStatements += sql.find("traffic_records") != std::string_view::npos;
                                           }});
  // The resolver is built on the counting DB with a fresh agent pool, so its server reads are
  // counted and no client from the fixture's resolver is reused.
  auto countingResolver = agent::NewResolver(counting, agent::NewPool(), key);
  runTrafficCollection(counting, *countingResolver, CancelToken::none());

  // A server's first client of the process also asks once whether it is the DNS server others
  // share (the DNS-role server, then whether another server exists).
  EXPECT_EQ(serverReads, 4) << "one per server, not per site, and the DNS server's two once";
  EXPECT_EQ(trafficStatements, 2) << "one lookup and one insert for the one subscription";
  // In the order of the message below: 1 + 1 + 2 + 2 + 1 + 1 + 1 = 9. The last one shows that a
  // collection run also goes on to the monthly limit check.
  EXPECT_EQ(statements, 9)
      << "sites of no subscription, sites, two servers, the DNS server's two, lookup, insert, limited subscriptions (none)";
  auto lost = logs("traffic worker: resolve agent");
  // The inactive server was read once, yet each of its two sites gets its own line, so the one
  // failure is kept and reported per site.
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_EQ(lost[0].at("site_id").to_number<std::uint64_t>(), lost1.ID);
  EXPECT_EQ(lost[1].at("site_id").to_number<std::uint64_t>(), lost2.ID);
  EXPECT_EQ(lost[1].at("server_id").to_number<std::uint64_t>(), off.ID);
  EXPECT_EQ(lost[1].at("error").as_string(), fmt::format("server {} (off) is inactive", off.ID));
}

TEST_F(TrafficWorker, ANewUTCDayStartsANewRow) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(customer, package, srv.ID);
  auto site = addSite(sub.ID, srv.ID);
  ClockScope at(*parseRFC3339("2025-03-31T23:30:00Z"));
  script(site, trafficAnswer(10));
  run();
  // 23:30 plus an hour is 00:30 on 1 April, which crosses both a day and a month, so the second
  // run must insert and leave the March row at 10.
  at.clock->advance(std::chrono::hours(1));
  script(site, trafficAnswer(20));
  run();
  auto rows = rowsOf(sub.ID);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(formatRFC3339UTC(rows[0].Date), "2025-03-31T00:00:00Z");
  EXPECT_EQ(rows[0].OutboundBytes, 10);
  EXPECT_EQ(formatRFC3339UTC(rows[1].Date), "2025-04-01T00:00:00Z");
  EXPECT_EQ(rows[1].OutboundBytes, 20);
}

TEST_F(TrafficWorker, AFailedLookupWritesNoSecondRow) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(customer, package, srv.ID);
  auto site = addSite(sub.ID, srv.ID);
  ClockScope at(*parseRFC3339("2025-03-14T10:20:00Z"));
  script(site, trafficAnswer(10));
  run();

  // Only the SELECT on traffic_records fails; an INSERT would still go through. A worker that took
  // a failed lookup for "no row yet" would therefore add a second row for the day.
  db::DB flaky(db().pool(), db::Options{.quiet = true, .onStatement = [](std::string_view sql) {
                                          if (sql.starts_with("SELECT") && sql.find("traffic_records") != sql.npos)
                                            throw std::runtime_error("connection reset");
                                        }});
  script(site, trafficAnswer(20));
  // The resolver still uses the healthy database, so the site answers with 20 and the lookup is
  // the only step that fails.
  runTrafficCollection(flaky, *resolver, CancelToken::none());

  auto rows = rowsOf(sub.ID);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].OutboundBytes, 10);
  auto err = logs("traffic worker: update record");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].at("level"), "ERROR");
  EXPECT_EQ(err[0].at("subscription_id").to_number<std::uint64_t>(), sub.ID);
  // The text of the exception thrown in the hook reaches the log as the error, so a database
  // failure can be traced from the line.
  EXPECT_EQ(err[0].at("error"), "connection reset");
}

TEST_F(TrafficWorker, ARunThatThrowsOrIsCancelledWritesNothing) {
  auto srv = addServer(0, "alpha");
  auto sub = addSubscription(customer, package, srv.ID);
  addSite(sub.ID, srv.ID);

  // The token is cancelled before the run starts. The site would otherwise answer with the fake
  // agent's own figures, so the missing row is due to the cancellation.
  CancelToken stopped;
  stopped.cancel();
  runTrafficCollection(db(), *resolver, stopped);
  EXPECT_TRUE(rowsOf(sub.ID).empty());

  db::DB throwing(db().pool(), db::Options{.quiet = true, .onStatement = [](std::string_view sql) {
                                             // An int is not caught by a handler for
                                             // std::exception, so this exercises the catch-all
                                             // path. The throw comes at the insert, after the site
                                             // has answered and the lookup has found no row.
                                             if (sql.find("INSERT") != sql.npos) throw 7;  // not an exception type
                                           }});
  runTrafficCollection(throwing, *resolver, CancelToken::none());
  EXPECT_TRUE(rowsOf(sub.ID).empty());
  // The exception must not leave runTrafficCollection: it ends as one log line, with fixed text
  // because an int carries no message.
  auto panic = logs("traffic worker panic");
  ASSERT_EQ(panic.size(), 1u);
  EXPECT_EQ(panic[0].at("recover"), "unknown exception");
}

// There is no shared package here, because the limit and the policy are what these tests vary.
class TrafficLimits : public WorkerTest {};

// The limit is passed only by going above it: two halves of a GB equal 1 GB and stay active, while
// one byte more suspends. Each case gets its own package and subscription, and all are judged in
// the same two runs.
TEST_F(TrafficLimits, TheMonthsOutboundBytesAgainstThePackageLimit) {
  constexpr std::int64_t GB = services::kTrafficGB;
  // As a limit in GB this does not fit in 64 bits once turned into bytes, so a wrapped product
  // could suspend a subscription that is far below its limit. As a usage figure it is the largest
  // a row can hold.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  ClockScope at(*parseRFC3339("2025-03-20T10:00:00Z"));
  auto cust = addCustomer();
  struct Case {
    std::string name;
    std::optional<std::int64_t> limitGB;  // nullopt: the package row is missing
    std::string policy;
    std::vector<std::int64_t> thisMonth;
    std::int64_t lastMonth;
    std::string wantStatus;
    std::string wantLine;
  } cases[] = {
      {"exactly the limit", 1, "block", {GB / 2, GB / 2}, 0, "active", ""},
      {"one byte over", 1, "block", {GB / 2, GB / 2 + 1}, 0, "suspended", "subscription suspended due to traffic overuse"},
      {"last month is not counted", 1, "block", {}, 10 * GB, "active", ""},
      {"inbound is not counted", 1, "block", {0}, 0, "active", ""},
      {"limit 0 is no limit", 0, "block", {kMax}, 0, "active", ""},
      {"a limit beyond 64-bit bytes", kMax, "block", {kMax}, 0, "active", ""},
      {"notify warns", 1, "notify", {2 * GB}, 0, "active", "subscription traffic quota exceeded (notify policy)"},
      {"allow does nothing", 1, "allow", {2 * GB}, 0, "active", ""},
      {"no package", std::nullopt, "block", {2 * GB}, 0, "active", ""},
  };
  std::vector<std::uint64_t> subs;
  for (auto& c : cases) {
    auto pkg = addPackage([&](models::Package& p) {
      // For the missing package the 1 is only a filler. The row is removed below, which leaves the
      // subscription pointing at an id that no longer exists, with 2 GB used.
      p.MaxTrafficGB = c.limitGB.value_or(1);
      p.OverusePolicy = c.policy;
    });
    if (!c.limitGB) {
      ASSERT_TRUE(db().remove<models::Package>(pkg));
    }
    // No server is needed, because the limit check works from the database alone and takes no
    // resolver.
    auto s = addSubscription(cust, pkg, std::nullopt);
    subs.push_back(s.ID);
    // Each figure goes on its own day from 1 March, so the check has to add up several rows. An
    // empty list leaves the month without rows.
    int day = 1;
    for (auto bytes : c.thisMonth) {
      models::TrafficRecord r;
      r.SubscriptionID = s.ID;
      r.Date = *parseRFC3339(fmt::format("2025-03-{:02}T00:00:00Z", day++));
      r.OutboundBytes = bytes;
      // 5 GB inbound beside 0 outbound would break the 1 GB limit if the two were added together.
      r.InboundBytes = c.name == "inbound is not counted" ? 5 * GB : 0;
      ASSERT_TRUE(db().insert(r));
    }
    models::TrafficRecord old;
    old.SubscriptionID = s.ID;
    // The last day before the month begins, so a month start that is off by one day would pull
    // these bytes in.
    old.Date = *parseRFC3339("2025-02-28T00:00:00Z");
    old.OutboundBytes = c.lastMonth;
    ASSERT_TRUE(db().insert(old));
  }

  enforceTrafficLimits(db());
  enforceTrafficLimits(db());  // notify warns at every run; a suspended row is not checked again

  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(db().find<models::Subscription>(subs[i])->Status, c.wantStatus) << c.name;
    for (auto msg : {"subscription suspended due to traffic overuse", "subscription traffic quota exceeded (notify policy)"}) {
      std::vector<json::object> mine;
      // The log holds the lines of every case, so they are filtered by subscription before being
      // counted.
      for (auto& l : logs(msg))
        if (l.at("subscription_id").to_number<std::uint64_t>() == subs[i]) mine.push_back(l);
      // A notify case stays active and is warned about in both runs, so 2 lines. A block case is
      // suspended in the first run and not listed in the second, so 1. The other cases expect
      // neither message.
      std::size_t want = msg != c.wantLine ? 0 : c.policy == "notify" ? 2 : 1;
      ASSERT_EQ(mine.size(), want) << c.name << ": " << msg;
      if (want) {
        EXPECT_EQ(mine[0].at("level"), "WARN");
        EXPECT_EQ(mine[0].at("limit_gb").to_number<std::int64_t>(), 1);
        // Usage is logged as a fraction of a GB: 2 GB gives 2.0, and one byte over gives 1 + 1/GB.
        // Rounding to whole GB would hide the second.
        EXPECT_DOUBLE_EQ(mine[0].at("usage_gb").to_number<double>(),
                         c.policy == "notify" ? 2.0 : 1.0 + 1.0 / static_cast<double>(GB));
        EXPECT_FALSE(mine[0].at("username").as_string().empty());
      }
    }
  }
}

TEST_F(TrafficLimits, BlockSuspendsOnlyARowThatIsStillActive) {
  ClockScope at(*parseRFC3339("2025-03-20T10:00:00Z"));
  auto pkg = addPackage([](models::Package& p) { p.MaxTrafficGB = 1; });
  auto s = addSubscription(addCustomer(), pkg, std::nullopt);
  models::TrafficRecord r;
  r.SubscriptionID = s.ID;
  r.Date = *parseRFC3339("2025-03-20T00:00:00Z");
  r.OutboundBytes = 2 * services::kTrafficGB;
  ASSERT_TRUE(db().insert(r));
  // The disk check suspended it between the list and the write.
  db::DB racing(db().pool(), db::Options{.quiet = true, .onStatement = [&](std::string_view sql) {
                                           // The hook fires on the usage query, after the
                                           // subscription was listed as active and before its
                                           // status is written. Its update goes through the plain
                                           // db(), so it does not trigger the hook again.
                                           if (sql.find("FROM traffic_records") != sql.npos)
                                             (void)db().exec("UPDATE subscriptions SET status = 'suspended'");
                                         }});
  enforceTrafficLimits(racing);
  EXPECT_EQ(db().find<models::Subscription>(s.ID)->Status, "suspended");
  // The status reads "suspended" whichever side wrote it, so the missing log line is the real
  // check: the worker's update matched no active row, and it must not report a suspension it did
  // not make.
  EXPECT_TRUE(logs("subscription suspended due to traffic overuse").empty());
}

}  // namespace
}  // namespace hd::test::workers
