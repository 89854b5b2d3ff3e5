// A slow or hung managed server holds nothing that anyone else needs: with server 1's agent
// holding every call, customers of server 2 keep their quiet times and are never told
// "busy", while server 1's own customers past its bound are told so, naming it; a quiet
// customer's reads keep their latency while two tenants flood slow reads, or while slow
// uploaders and any number of hung servers flood together; and whatever an agent sends, the
// server reads only its bound and answers in a few KiB.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/server_bound.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "http/context.hpp"
#include "middleware/caller_limit.hpp"
#include "models/accounts.hpp"
#include "models/pending.hpp"
#include "services/pending_create.hpp"
#include "integration/handlers/liveness_fixture.hpp"
#include "support/eventually.hpp"
#include "support/slow_upload.hpp"

namespace hd::test::databases {
namespace {

namespace json = boost::json;

class ServerLiveness : public Liveness {
 protected:
  void SetUp() override {
    saved_ = agent::serverLimits();
    Liveness::SetUp();
  }
  void TearDown() override {
    agent::setServerLimits(saved_);
    Liveness::TearDown();
  }
  agent::ServerLimits saved_;
};

// The process's resident set, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `fn` while sampling the resident set; the largest growth over its start.
template <class Fn>
std::size_t residentGrowthDuring(Fn&& fn) {
  const std::size_t before = residentBytes();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{before};
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), residentBytes());
      std::this_thread::sleep_for(5ms);
    }
  });
  fn();
  done = true;
  sampler.join();
  return peak.load() > before ? peak.load() - before : 0;
}

TEST_F(ServerLiveness, AHungServerDelaysOnlyItsOwnCustomers) {
  // Small bounds, so a few requests fill server 1's share.
  agent::setServerLimits({.writes = 2, .reads = 2, .longCalls = 2, .waiting = 2, .wait = 1s});
  auto healthy = startAgent();
  addServer(*healthy, 2);
  std::vector<Tenant> hung;
  for (int i = 0; i < 4; ++i) hung.push_back(addTenant(1, grantAll));
  const auto quiet = addTenant(2, grantAll);
  // Server 1's agent holds every database create and file listing until the end.
  auto held = std::make_shared<fake::ReplyGate>();
  for (int i = 0; i < 64; ++i) {
    agent->script("POST", "/api/v1/databases", fake::Reply::data(json::object{}).heldBy(held));
    agent->script("GET", "/api/v1/filemanager/list", fake::Reply::data(json::array{}).heldBy(held));
  }
  struct Release {
    std::shared_ptr<fake::ReplyGate> gate;
    ~Release() { gate->open(); }
  } release{held};

  // The quiet customer's round on server 2: a create, a read through its agent, a list.
  std::atomic<int> names{0};
  auto round = [&](std::vector<Timed>& creates, std::vector<Timed>& reads) {
    creates.push_back(send(quiet.token, "POST", "/api/v1/databases",
                           json::serialize(json::object{{"name_suffix", fmt::format("q{}", names++)}})));
    reads.push_back(send(quiet.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", quiet.siteID)));
    reads.push_back(send(quiet.token, "GET", "/api/v1/sites"));
  };
  constexpr int kRounds = 5;
  std::vector<Timed> quietCreates, quietReads, floodCreates, floodReads;
  for (int r = 0; r < kRounds; ++r) round(quietCreates, quietReads);

  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<Timed> busy;
  std::vector<std::thread> flooders;
  for (const auto& t : hung)
    for (int k = 0; k < 3; ++k)
      flooders.emplace_back([&, t, k] {
        for (int i = 0; !stop.load(); ++i) {
          auto got = (k + i) % 2 == 0
                         ? send(t.token, "POST", "/api/v1/databases",
                                json::serialize(json::object{{"name_suffix", fmt::format("h{}", names++)}}))
                         : send(t.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID));
          if (got.status == 429) std::this_thread::sleep_for(20ms);
          std::lock_guard lk(mu);
          ++statuses[got.status];
          if (got.status == 503) busy.push_back(got);
        }
      });
  // The flood is on once server 1's places are taken and its line turns calls away. Server 1
  // is the DNS server server 2's customers' zones go to: its own calls hold their part, one
  // place of each class.
  EXPECT_TRUE(eventually([&] { return held->reached() >= 2; }, 30s));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return !busy.empty();
  }, 30s));
  for (int r = 0; r < kRounds; ++r) round(floodCreates, floodReads);
  stop = true;
  held->open();
  for (auto& t : flooders) t.join();

  auto slowest = [](const std::vector<Timed>& v) {
    std::vector<std::chrono::milliseconds> t;
    for (const auto& x : v) t.push_back(x.took);
    return percentile(t, 1.0);
  };
  struct Row {
    std::string name;
    const std::vector<Timed>& quiet;
    const std::vector<Timed>& flood;
    int status;
  } rows[] = {
      {"server 2's creates", quietCreates, floodCreates, 201},
      {"server 2's reads", quietReads, floodReads, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& t : row.quiet) EXPECT_EQ(t.status, row.status) << t.body;
    for (const auto& t : row.flood) EXPECT_EQ(t.status, row.status) << t.body;
    // A generous multiple: the machine is shared.
    EXPECT_LT(slowest(row.flood), 3 * slowest(row.quiet) + 1s)
        << "quiet max " << slowest(row.quiet).count() << " ms, during " << slowest(row.flood).count() << " ms";
  }
  // Server 1's own customers past its bound are told it is busy, by name, and when to retry.
  std::string seen;
  for (const auto& [status, count] : statuses) seen += fmt::format(" {}x{}", count, status);
  ASSERT_FALSE(busy.empty()) << seen;
  const auto body = json::parse(busy.front().body);
  EXPECT_EQ(json::value_to<std::string>(body.at("error")), "busy");
  EXPECT_EQ(json::value_to<std::string>(body.at("message")), http::serverBusyMessage("server-1"));
  EXPECT_EQ(busy.front().retryAfter, "5");
  EXPECT_EQ(statuses.count(500), 0u) << seen;
  EXPECT_EQ(statuses.count(502), 0u) << seen;
}

// Requests held at a gate: the gate opened, then their threads joined, however the test ends.
struct OpenThenJoin {
  std::vector<std::thread>& threads;
  std::shared_ptr<fake::ReplyGate> gate;
  ~OpenThenJoin() {
    gate->open();
    for (auto& t : threads) t.join();
  }
};

// However many clients send slowly and managed servers hang at once, a quiet customer's
// reads keep their quiet times: a body arrives before its request takes a worker, and the
// calls of all managed servers together hold at most half the workers. Each row measures
// the quiet customer quiet and during its flood in the same run.
TEST_F(ServerLiveness, SlowClientsAndHungServersLeaveTheQuietCustomerItsWorkers) {
  auto limits = agent::serverLimits();
  limits.waiting = 64;
  limits.wait = 1s;  // a call that waits for the budget is told "busy" within the row
  agent::setServerLimits(limits);
  struct Row {
    std::string name;
    int hungServers;
    int slowUploaders;  // customers of the panel's own, each sending six uploads
  } rows[] = {
      {"control: no flood", 0, 0},
      {"11 own customers x 6 slow uploads", 0, 11},
      {"four hung servers", 4, 0},
      {"eight hung servers, as many as the servers' budget has places", 8, 0},
      {"two hung servers and six customers' slow uploads", 2, 6},
  };
  auto healthy = startAgent();
  addServer(*healthy, 2);
  std::uint64_t nextServer = 3;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Refusals are tallied by address and second, and every row's clients share 127.0.0.1:
    // the uploads the rows' caller bounds refuse (44, then 24) would add up past the
    // address's bound (64) whenever the rows run within one second, and the address then
    // refuses credentials it has not served lately (a new quiet customer, a hung server's
    // customer). Each row starts in a second of its own, so its flood is judged alone.
    hd::clock().sleepUntil(std::chrono::floor<std::chrono::seconds>(hd::now()) + 1s, CancelToken::none());
    const auto quiet = addTenant(2, grantAll);
    // Reads without an agent call, and listings through the healthy server's agent: the
    // hung servers hold only the slow servers' part of the budget.
    auto reads = [&](std::vector<Timed>& out) {
      for (int i = 0; i < 5; ++i) {
        out.push_back(send(quiet.token, "GET", "/api/v1/sites"));
        out.push_back(send(quiet.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", quiet.siteID)));
      }
    };
    std::vector<Timed> quietReads, floodReads;
    reads(quietReads);

    // Hung servers, each with three customers reading their files twice at once (their
    // caller bound): more requests than there are workers.
    std::vector<std::unique_ptr<fake::FakeAgent>> hungAgents;
    auto held = std::make_shared<fake::ReplyGate>();
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> flooders;
    OpenThenJoin join{flooders, held};
    std::size_t hungRequests = 0;
    for (int h = 0; h < row.hungServers; ++h) {
      hungAgents.push_back(startAgent());
      addServer(*hungAgents.back(), nextServer);
      for (int i = 0; i < 16; ++i)
        hungAgents.back()->script("GET", "/api/v1/filemanager/list", fake::Reply::data(json::array{}).heldBy(held));
      for (int c = 0; c < 3; ++c) {
        const auto t = addTenant(nextServer, grantAll);
        for (int k = 0; k < 2; ++k, ++hungRequests)
          flooders.emplace_back([&, t] {
            if (send(t.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID)).status == 503)
              ++refused;
          });
      }
      ++nextServer;
    }
    // Slow uploaders: six uploads each, of which its caller bound lets two in.
    std::vector<std::unique_ptr<SlowUpload>> uploads;
    for (int c = 0; c < row.slowUploaders; ++c) {
      const auto t = addTenant(1, grantAll);
      for (int k = 0; k < 6; ++k) {
        uploads.push_back(std::make_unique<SlowUpload>(server_->port(), t));
        ASSERT_TRUE(uploads.back()->open());
      }
    }
    const auto admitted = static_cast<std::size_t>(row.slowUploaders) * middleware::callerRequestLimit();
    // The flood is on once each hung call is held or refused, and each upload past its
    // caller's bound was refused (so the others are under way). Well within the read
    // time-out (30 s): uploads that held workers would hold the refusals back until then.
    ASSERT_TRUE(eventually(
        [&] {
          std::size_t tooMany = 0;
          for (auto& u : uploads) tooMany += u->status() == 429;
          return held->reached() + refused.load() >= hungRequests && tooMany + admitted >= uploads.size();
        },
        15s))
        << held->reached() << " held, " << refused.load() << " refused";
    // The slow servers' part, and the budget's last eighth that servers never tried share.
    EXPECT_LE(held->reached(), agent::serverSlowCalls(16) + std::max<std::size_t>(1, agent::serverRequestBudget(16) / 8));
    reads(floodReads);

    auto slowest = [](const std::vector<Timed>& v) {
      std::vector<std::chrono::milliseconds> t;
      for (const auto& x : v) t.push_back(x.took);
      return percentile(t, 1.0);
    };
    for (const auto* v : {&quietReads, &floodReads})
      for (const auto& t : *v) EXPECT_EQ(t.status, 200) << t.body;
    // A generous multiple: the machine is shared.
    EXPECT_LT(slowest(floodReads), 3 * slowest(quietReads) + 1s)
        << "quiet max " << slowest(quietReads).count() << " ms, during " << slowest(floodReads).count() << " ms";
  }
}


// One caller's request and the status it must get.
struct CallerRow {
  std::string name;
  const Tenant& who;
  int status;
};

// Each hung server holds at most its share of the request workers (a quarter, less while
// the other holds calls too), so with two hung servers and more of their customers' requests
// than there are workers, a customer of a healthy server is still served; the hung servers'
// own calls past their share are told at once that their server is busy. The agents' line waits far longer than the test, so
// requests that waited for a place would hold their workers to the end.
TEST_F(ServerLiveness, TwoHungServersLeaveTheOthersTheirWorkers) {
  auto limits = agent::serverLimits();
  limits.waiting = 64;
  limits.wait = 10min;
  agent::setServerLimits(limits);
  auto second = startAgent();
  addServer(*second, 2);
  auto healthy = startAgent();
  addServer(*healthy, 3);
  auto held = std::make_shared<fake::ReplyGate>();
  for (auto* a : {agent.get(), second.get()})
    for (int i = 0; i < 64; ++i) a->script("GET", "/api/v1/filemanager/list", fake::Reply::data(json::array{}).heldBy(held));
  struct Release {
    std::shared_ptr<fake::ReplyGate> gate;
    ~Release() { gate->open(); }
  } release{held};
  std::vector<Tenant> hung;
  for (std::uint64_t server : {1, 2})
    for (int i = 0; i < 6; ++i) hung.push_back(addTenant(server, grantAll));
  const auto quiet = addTenant(3, grantAll);
  const auto late1 = addTenant(1, grantAll), late2 = addTenant(2, grantAll);
  auto listing = [](const Tenant& t) { return fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID); };
  // The healthy server has answered before (a server not heard from yet counts as slow).
  ASSERT_EQ(send(quiet.token, "GET", listing(quiet)).status, 200);

  // Two reads of each hung customer, its caller bound: 24 against 16 workers. Each is held at
  // a hung agent or refused busy; the flood is over when all are one or the other.
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> flooders;
  for (const auto& t : hung)
    for (int k = 0; k < 2; ++k)
      flooders.emplace_back([&, t] {
        if (send(t.token, "GET", listing(t)).status == 503) ++refused;
      });
  OpenThenJoin join{flooders, held};
  const auto share = agent::serverRequestShare(16);
  ASSERT_TRUE(eventually([&] { return held->reached() + refused.load() >= hung.size() * 2; }, 30s))
      << held->reached() << " held, " << refused.load() << " refused";

  const CallerRow rows[] = {
      {"control: a customer of the healthy server", quiet, 200},
      {"another customer of the first hung server", late1, 503},
      {"another customer of the second hung server", late2, 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = send(row.who.token, "GET", listing(row.who));
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status != 503) continue;
    const auto body = json::parse(got.body);
    EXPECT_EQ(json::value_to<std::string>(body.at("error")), "busy");
    EXPECT_EQ(json::value_to<std::string>(body.at("message")),
              http::serverBusyMessage(fmt::format("server-{}", &row.who == &late1 ? 1 : 2)));
    EXPECT_FALSE(got.retryAfter.empty());
  }
  // Both hung servers together hold at most the budget, half the workers, and neither
  // more than its share.
  EXPECT_GE(held->reached(), 2u);
  EXPECT_LE(held->reached(), agent::serverRequestBudget(16));
  EXPECT_LE(held->reached(), 2 * share);
}

// The DNS server is shared: the zone calls of a new domain are those of the domain's own
// server. Customers of two servers flood domain creates whose zones the DNS server holds;
// they hold their servers' share of its places (and of the workers: a call of a server that
// holds as many as any other is refused, the domain answered saying its zone comes later, and
// the settle's next pass makes it; one of a server that holds fewer waits its turn), and an
// administrator's create on a healthy server still has its zone made by the DNS server.
TEST_F(ServerLiveness, DomainCreatesOfFloodingServersLeaveOthersTheDNSServersPlaces) {
  auto limits = agent::serverLimits();
  limits.waiting = 64;
  limits.wait = 10min;
  agent::setServerLimits(limits);
  std::vector<std::unique_ptr<fake::FakeAgent>> agents;
  for (std::uint64_t id : {2, 3, 4}) {
    agents.push_back(startAgent());
    addServer(*agents.back(), id);  // server 1, the lowest, is the DNS server
  }
  std::vector<Tenant> flooding;
  for (std::uint64_t server : {2, 3})
    for (int i = 0; i < 3; ++i) flooding.push_back(addTenant(server, grantAll));
  // A further customer of each flooding server: the late create is of the one holding more.
  const std::map<std::uint64_t, Tenant> lateOf{{2, addTenant(2, grantAll)}, {3, addTenant(3, grantAll)}};
  const auto healthy = addTenant(4, grantAll);
  const auto admin = adminToken();
  const std::string tag = std::to_string(::getpid());
  auto create = [&](const Tenant& t, const std::string& token, const std::string& name, bool asAdmin) {
    json::object body{{"name", name}, {"site_id", t.siteID}};
    if (asAdmin) body["customer_id"] = t.customer.ID;
    return send(token, "POST", asAdmin ? "/api/v1/admin/domains" : "/api/v1/domains", json::serialize(body));
  };
  auto zonePending = [](const Timed& got) {
    auto body = json::parse(got.body);
    return body.at("data").at("zone_pending").as_bool();
  };
  auto zoneStored = [&](const std::string& name) {
    auto n = db().count<models::DNSZone>(db::where("zone_name = $1", name + "."));
    return n && *n == 1;
  };
  auto zoneAsked = [&](const std::string& name) {
    for (const auto& r : agent->requests("POST", "/api/v1/dns/zones"))
      if (r.json().is_object() && r.json().as_object().contains("name") &&
          json::value_to<std::string>(r.json().at("name")) == name + ".")
        return true;
    return false;
  };
  // Control: before the flood.
  {
    const auto name = fmt::format("quiet-{}.example", tag);
    const auto got = create(healthy, admin, name, true);
    ASSERT_EQ(got.status, 201) << got.body;
    EXPECT_TRUE(zoneAsked(name));
    EXPECT_FALSE(zonePending(got));
  }
  auto held = std::make_shared<fake::ReplyGate>();
  for (int i = 0; i < 64; ++i)
    agent->script("POST", "/api/v1/dns/zones", fake::Reply::data(json::object{}).heldBy(held));
  // Two creates of each flooding customer, its caller bound: each zone is held at the DNS
  // server, waits its turn there, or its call is refused (the create then answers); the
  // flood is on when all are one of these.
  auto dnsWaiting = [&] { return wiring_->resolver->pool()->Bound(1)->load().waiting; };
  std::atomic<std::size_t> answered{0};
  std::vector<std::thread> flooders;
  std::atomic<int> n{0};
  for (const auto& t : flooding)
    for (int k = 0; k < 2; ++k)
      flooders.emplace_back([&, t] {
        (void)create(t, t.token, fmt::format("flood-{}-{}.example", tag, n++), false);
        ++answered;
      });
  OpenThenJoin join{flooders, held};
  ASSERT_TRUE(eventually([&] { return held->reached() + answered.load() + dnsWaiting() >= flooding.size() * 2; }, 30s))
      << held->reached() << " held, " << answered.load() << " answered, " << dnsWaiting() << " waiting";
  // The flooding servers' customers together hold at most their part of the write places.
  EXPECT_GE(held->reached(), 2u);
  EXPECT_LE(held->reached(), agent::OriginShares::part(limits.writes));

  // Another customer of a flooding server: its zone is not asked for, its domain made, its
  // answer saying the zone comes later; the domain's record keeps the zone step. Which
  // flooding server holds more of the DNS server's write calls is the flood's timing: a call
  // of the one holding fewer waits its turn by design, so the late customer is the other's.
  auto originCalls = [&](std::uint64_t server) {
    return wiring_->resolver->pool()->Bound(1)->originCalls(*wiring_->resolver->BoundOf(server),
                                                            agent::ServerBound::Kind::Write);
  };
  const std::uint64_t lateServer = originCalls(2) >= originCalls(3) ? 2 : 3;
  const Tenant& late = lateOf.at(lateServer);
  const auto lateName = fmt::format("late-{}.example", tag);
  {
    SCOPED_TRACE(fmt::format("late customer of server {}: the flooding servers hold {} and {} calls", lateServer,
                             originCalls(2), originCalls(3)));
    std::promise<Timed> answer;
    auto done = answer.get_future();
    std::thread asking([&] { answer.set_value(create(late, late.token, lateName, false)); });
    if (done.wait_for(30s) != std::future_status::ready) held->open();  // let through: fail, not hang
    asking.join();
    const auto got = done.get();
    // 202 when the site's configuration was refused too: its server's flooding customers may
    // hold that server's share of the workers.
    ASSERT_TRUE(got.status == 201 || got.status == 202) << got.status << " " << got.body;
    EXPECT_FALSE(zoneAsked(lateName));
    EXPECT_TRUE(zonePending(got)) << got.body;
    EXPECT_TRUE(eventually([&] {
      auto n = db().count<models::PendingCreate>(
          db::where("kind = 'domain' AND name = $1 AND steps IN ('zone', 'zone,site')", lateName));
      return n && *n == 1;
    })) << "the zone step left to the settle";
  }
  // Control: an administrator's create on the healthy server has its zone asked for (held
  // like the flood's until the gate opens) and answers 201.
  {
    const auto name = fmt::format("admin-{}.example", tag);
    std::promise<Timed> answer;
    auto done = answer.get_future();
    std::thread asking([&] { answer.set_value(create(healthy, admin, name, true)); });
    EXPECT_TRUE(eventually([&] { return zoneAsked(name); }, 30s));
    held->open();
    asking.join();
    const auto got = done.get();
    EXPECT_EQ(got.status, 201) << got.body;
  }
  // The flood over, the settle's next pass makes the zone left for later.
  held->open();
  for (auto& t : flooders) t.join();
  flooders.clear();
  EXPECT_FALSE(zoneStored(lateName));
  (void)services::settlePendingCreates(db(), *wiring_->resolver, app::pendingCreateKinds(*wiring_), CancelToken::none());
  EXPECT_TRUE(zoneAsked(lateName));
  EXPECT_TRUE(zoneStored(lateName));
  auto left = db().count<models::PendingCreate>(db::where("kind = 'domain' AND name = $1", lateName));
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, 0) << "the record goes with the zone made";
}

// Work a request hands to an installer thread and waits for is that request's call: a hung
// server's installs hold at most its share of the workers, as its direct calls do, and a
// customer of a healthy server is served meanwhile.
TEST_F(ServerLiveness, InstallsOnAHungServerHoldOnlyItsShareOfWorkers) {
  auto limits = agent::serverLimits();
  limits.waiting = 64;
  limits.wait = 10min;
  agent::setServerLimits(limits);
  auto healthy = startAgent();
  addServer(*healthy, 2);
  auto held = std::make_shared<fake::ReplyGate>();
  for (int i = 0; i < 64; ++i) agent->script("POST", "/api/v1/wordpress", fake::Reply::data(json::object{}).heldBy(held));
  struct Release {
    std::shared_ptr<fake::ReplyGate> gate;
    ~Release() { gate->open(); }
  } release{held};
  std::vector<Tenant> hung;
  for (int i = 0; i < 12; ++i) hung.push_back(addTenant(1, grantAll));
  const auto quiet = addTenant(2, grantAll);
  const auto late = addTenant(1, grantAll);
  // The healthy server has answered before (a server not heard from yet counts as slow).
  ASSERT_EQ(send(quiet.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", quiet.siteID)).status, 200);
  std::atomic<int> paths{0};
  auto install = [&](const Tenant& t) {
    return send(t.token, "POST", "/api/v1/wordpress",
                fmt::format(R"({{"site_id": {}, "wp_path": "/w{}", "auto_create_db": true}})", t.siteID, paths++));
  };

  // Two installs of each hung customer, its caller bound: 24 against 16 workers. Each is held
  // at the hung agent or refused busy; the flood is over when all are one or the other.
  std::atomic<std::size_t> refused{0};
  std::vector<std::thread> flooders;
  for (const auto& t : hung)
    for (int k = 0; k < 2; ++k)
      flooders.emplace_back([&, t] {
        if (install(t).status == 503) ++refused;
      });
  OpenThenJoin join{flooders, held};
  const auto share = agent::serverRequestShare(16);
  ASSERT_TRUE(eventually([&] { return held->reached() + refused.load() >= hung.size() * 2; }, 30s))
      << held->reached() << " held, " << refused.load() << " refused";

  struct Row {
    std::string name;
    std::function<Timed()> send;
    int status;
  };
  const Row rows[] = {
      {"control: a customer of the healthy server",
       [&] { return send(quiet.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", quiet.siteID)); }, 200},
      {"another install on the hung server", [&] { return install(late); }, 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto pending = std::async(std::launch::async, row.send);
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready) << "no worker left";
    const auto got = pending.get();
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status != 503) continue;
    const auto body = json::parse(got.body);
    EXPECT_EQ(json::value_to<std::string>(body.at("error")), "busy");
    EXPECT_EQ(json::value_to<std::string>(body.at("message")), http::serverBusyMessage("server-1"));
    EXPECT_FALSE(got.retryAfter.empty());
  }
  // The hung server holds its share, no more.
  EXPECT_LE(held->reached(), share);
}

// A reseller and its customers are one family: together they hold at most a quarter of the
// workers, past it their requests are answered 429 like one caller's; customers of another
// reseller, or of none, are served meanwhile.
TEST_F(ServerLiveness, AResellersCustomersShareOneBound) {
  // The family's bound alone is under test: the server's shares of the workers are set wide
  // (server 1 has not answered yet, so its calls count as a slow server's).
  auto wide = agent::serverLimits();
  wide.requestCalls = wide.requestBudget = wide.slowCalls = 64;
  agent::setServerLimits(wide);
  int made = 0;
  auto reseller = [&] {
    models::Reseller r;
    r.UserID = 900000 + static_cast<std::uint64_t>(++made);
    r.Email = fmt::format("family-{}@example.com", r.UserID);
    EXPECT_TRUE(db().insert(r));
    return r.ID;
  };
  const auto flooding = reseller(), other = reseller();
  // The authentication keeps each user's family a minute, by user id: users of ids no earlier
  // test of this process gave a customer, so none is known without its reseller.
  ASSERT_TRUE(db().exec("SELECT setval(pg_get_serial_sequence('users', 'id'), 800000)"));
  std::vector<Tenant> family;
  for (int i = 0; i < 4; ++i) family.push_back(addTenant(1, grantAll, flooding));
  const auto neighbour = addTenant(1, grantAll, other);
  const auto own = addTenant(1, grantAll);
  auto held = std::make_shared<fake::ReplyGate>();
  for (int i = 0; i < 16; ++i)
    agent->script("GET", "/api/v1/filemanager/list", fake::Reply::data(json::array{}).heldBy(held));

  // Three of the family's customers, each at its own bound of two: six against the family's four.
  std::atomic<int> refused{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2; ++k)
      flooders.emplace_back([&, t = family[i]] {
        auto got = send(t.token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID));
        if (got.status == 429) ++refused;
      });
  OpenThenJoin join{flooders, held};
  const auto bound = middleware::callerFamilyShare(16);
  ASSERT_TRUE(eventually([&] { return held->reached() == bound && refused.load() == 6 - static_cast<int>(bound); }, 30s))
      << held->reached() << " reached, " << refused.load() << " refused";

  const CallerRow rows[] = {
      {"control: a customer of another reseller", neighbour, 200},
      {"control: a customer of no reseller", own, 200},
      {"a fourth customer of the flooding reseller", family[3], 429},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = send(row.who.token, "GET", "/api/v1/sites");
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 429) {
      EXPECT_EQ(json::value_to<std::string>(json::parse(got.body).at("error")), "too_many_requests");
      EXPECT_EQ(got.retryAfter, "1");
    }
  }
}

// A reseller's customers are one caller at their server too: together they hold at most half
// its share of the request workers (here 2 of 4), past it their calls are refused at once,
// and the server's other customers keep the rest.
TEST_F(ServerLiveness, AFamilyHoldsHalfItsServersShare) {
  // The part alone is under test: the server, which answers, never counts as slow here.
  auto limits = agent::serverLimits();
  limits.slowAfter = 10min;
  agent::setServerLimits(limits);
  models::Reseller r;
  r.UserID = 910001;
  r.Email = "family-part@example.com";
  ASSERT_TRUE(db().insert(r));
  // Users of ids no earlier test of this process gave a customer (families are kept by id).
  ASSERT_TRUE(db().exec("SELECT setval(pg_get_serial_sequence('users', 'id'), 810000)"));
  std::vector<Tenant> family;
  for (int i = 0; i < 4; ++i) family.push_back(addTenant(1, grantAll, r.ID));
  const auto own = addTenant(1, grantAll);
  auto listing = [](const Tenant& t) { return fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t.siteID); };
  // The server has answered (a server not heard from yet counts as slow).
  ASSERT_EQ(send(own.token, "GET", listing(own)).status, 200);
  const auto part = agent::serverRequestShare(16) / 2;
  auto held = std::make_shared<fake::ReplyGate>();
  for (std::size_t i = 0; i < part; ++i)
    agent->script("GET", "/api/v1/filemanager/list", fake::Reply::data(json::array{}).heldBy(held));

  // Three customers, each at its own bound of two: the family's part of the server holds two
  // at the agent, and the rest are refused at once. The family's bound (4) lets at least two
  // more in, each refused 503 by the part; a 503 frees its place of the bound at once, so how
  // many of the others then find the bound taken (429) or free (503) is their arrival order's.
  std::atomic<int> tooMany{0}, busy{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 2; ++k)
      flooders.emplace_back([&, t = family[static_cast<std::size_t>(i)]] {
        const auto got = send(t.token, "GET", listing(t));
        if (got.status == 429) ++tooMany;
        if (got.status == 503) ++busy;
      });
  OpenThenJoin join{flooders, held};
  const auto familyBound = static_cast<int>(middleware::callerFamilyShare(16));
  ASSERT_TRUE(eventually(
      [&] {
        return held->reached() == part && tooMany.load() + busy.load() == 6 - static_cast<int>(part) &&
               busy.load() >= familyBound - static_cast<int>(part);
      },
      30s))
      << held->reached() << " held, " << tooMany.load() << " 429, " << busy.load() << " 503";

  const CallerRow rows[] = {
      {"control: another customer of the family's server", own, 200},
      {"a fourth customer of the family", family[3], 503},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = send(row.who.token, "GET", listing(row.who));
    EXPECT_EQ(got.status, row.status) << got.body;
    if (row.status == 503) {
      EXPECT_EQ(json::value_to<std::string>(json::parse(got.body).at("error")), "busy");
      EXPECT_FALSE(got.retryAfter.empty());
    }
  }
}

// Log downloads whose clients read slowly (here: not at all) hold their spool files and
// their callers' places, not their server's: four customers' downloads, twice the server's
// share of the request workers, all begin, and the server's other customers are served.
TEST_F(ServerLiveness, SlowlyReadLogDownloadsLeaveTheirServersPlaces) {
  // More than the two sockets' buffers take: each answer waits on its reader.
  constexpr std::uint64_t kLog = 12u << 20;
  std::vector<Tenant> downloaders;
  for (int i = 0; i < 4; ++i) downloaders.push_back(addTenant(1, grantAll));
  const auto quiet = addTenant(1, grantAll);
  auto logPath = [&](const Tenant& t) {
    auto site = db().find<models::Site>(t.siteID);
    EXPECT_TRUE(site);
    return "/api/v1/logs/" + (site ? site->LinuxUsername : std::string()) + "/download";
  };
  const auto spool = agent::answerSpool();
  const auto before = spool->written();
  std::vector<int> sockets;
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } close{sockets};
  // Each customer at its bound of two requests, each read up to its status line only.
  std::vector<std::string> heads;
  for (const auto& t : downloaders)
    for (int k = 0; k < 2; ++k) {
      agent->script("GET", logPath(t), fake::Reply::generated(kLog, 64 * 1024, 0ms, "text/x-log"));
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockets.push_back(fd);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(server_->port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
      const auto req = fmt::format(
          "GET /api/v1/sites/{}/logs/download HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
          "Connection: close\r\n\r\n",
          t.siteID, t.token);
      ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
      timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char status[12];
      const auto n = ::recv(fd, status, sizeof status, MSG_WAITALL);
      heads.emplace_back(status, n > 0 ? static_cast<std::size_t>(n) : 0);
    }
  for (const auto& h : heads) EXPECT_EQ(h, "HTTP/1.1 200");
  // Every download taken from the agent, none read: the server's places are all free.
  EXPECT_TRUE(eventually([&] { return agent::ServerBound::allServersRequestCalls() == 0; }, 30s))
      << agent::ServerBound::allServersRequestCalls() << " calls still held";

  agent->script("GET", logPath(quiet), fake::Reply::generated(1000, 1000, 0ms, "text/x-log"));
  struct Row {
    std::string name;
    std::string target;
  } rows[] = {
      {"control: the server's other customer's listing", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", quiet.siteID)},
      {"the server's other customer's own download", fmt::format("/api/v1/sites/{}/logs/download", quiet.siteID)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = send(quiet.token, "GET", row.target);
    EXPECT_EQ(got.status, 200) << got.body;
  }
  for (int fd : sockets) ::close(fd);
  sockets.clear();
  EXPECT_TRUE(eventually([&] { return spool->written() == before; }, 30s))
      << spool->written() - before << " bytes still spooled";
}

TEST_F(ServerLiveness, AQuietCustomersReadsDuringTwoTenantsFloods) {
  agent->slowDown("GET", "/api/v1/filemanager/list", 2s);
  const auto a = addTenant(1, grantAll), b = addTenant(1, grantAll), quiet = addTenant(1, grantAll);
  auto reads = [&](std::vector<std::chrono::milliseconds>& out) {
    for (int i = 0; i < 10; ++i) {
      auto got = send(quiet.token, "GET", "/api/v1/sites");
      EXPECT_EQ(got.status, 200) << got.body;
      out.push_back(got.took);
    }
  };
  std::vector<std::chrono::milliseconds> quietTimes, floodTimes;
  reads(quietTimes);
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, answered{0};
  std::vector<std::thread> flooders;
  // Many more clients than the server has workers, each tenant reading through its slow agent.
  for (const auto* t : {&a, &b})
    for (int k = 0; k < 24; ++k)
      flooders.emplace_back([&, t] {
        while (!stop.load()) {
          auto got = send(t->token, "GET", fmt::format("/api/v1/filemanager/sites/{}/list?path=/", t->siteID));
          if (got.status == 429) {
            ++refused;
            std::this_thread::sleep_for(20ms);
          } else {
            ++answered;
          }
        }
      });
  EXPECT_TRUE(eventually([&] { return refused.load() > 0; }, 30s));
  reads(floodTimes);
  stop = true;
  for (auto& t : flooders) t.join();
  EXPECT_LT(percentile(floodTimes, 0.99), 3 * percentile(quietTimes, 0.99) + 1s)
      << "quiet p99 " << percentile(quietTimes, 0.99).count() << " ms, during " << percentile(floodTimes, 0.99).count()
      << " ms";
}

// Whatever an agent answers, the server reads its bound of it: an error answer's excerpt,
// a success answer up to its operation's bound, then 502; memory and the answer stay small.
TEST_F(ServerLiveness, HugeAgentAnswersAreReadUpToTheirBound) {
  const auto t = addTenant(1, grantAll);
  constexpr std::uint64_t kHuge = 300ull << 20;
  struct Row {
    std::string name;
    fake::Reply reply;
    std::string method, target, body;
    int status;
  } rows[] = {
      {"control: a small file read", fake::Reply::generatedJSON(1000), "GET",
       fmt::format("/api/v1/filemanager/sites/{}/read?path=/a.txt", t.siteID), "", 200},
      {"a huge success answer", fake::Reply::generatedJSON(kHuge), "GET",
       fmt::format("/api/v1/filemanager/sites/{}/read?path=/a.txt", t.siteID), "", 502},
      {"a huge error answer",
       [] {
         auto r = fake::Reply::generated(kHuge, 64 * 1024, 0ms);
         r.status = 500;
         return r;
       }(),
       "POST", "/api/v1/databases", json::serialize(json::object{{"name_suffix", "huge"}}), 502},
  };
  const char* agentPath[] = {"/api/v1/filemanager/read", "/api/v1/filemanager/read", "/api/v1/databases"};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    agent->script(row.method, agentPath[i], row.reply);
    const auto streamedBefore = agent->streamedBytes();
    Timed got;
    const auto growth = residentGrowthDuring([&] { got = send(t.token, row.method, row.target, row.body); });
    EXPECT_EQ(got.status, row.status) << got.body.substr(0, 2000);
    EXPECT_LT(got.body.size(), 4096u);
    EXPECT_LT(agent->streamedBytes() - streamedBefore, std::uint64_t{64} << 20);
    EXPECT_LT(growth, std::size_t{96} << 20) << "resident set grew by " << (growth >> 20) << " MiB";
  }
}


// Large file reads of a few customers at once, their server sending them steadily: each is
// answered whole, its text passed on as it arrives without a JSON tree, so the answers'
// parse budget is never touched, and a lone read succeeds also while values others hold take
// all of that budget.
TEST_F(ServerLiveness, LargeFileReadsOfAFewCustomersAllSucceed) {
  constexpr std::size_t kFile = 15u << 20;
  std::vector<Tenant> readers;
  for (int i = 0; i < 4; ++i) readers.push_back(addTenant(1, grantAll));
  struct Row {
    const char* name;
    std::size_t readers;
    bool budgetHeld;
  } rows[] = {
      {"a lone reader", 1, false},
      {"a lone reader while others' values hold the whole budget", 1, true},
      {"four customers reading at once", 4, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(agent::parseMemoryShared(), 0u);
    agent::AnswerMemory held;
    if (row.budgetHeld) {
      ASSERT_TRUE(held.take(agent::parseMemoryLimit(agent::kSmallAnswer) + agent::parseMemoryBudget()));
    }
    for (std::size_t i = 0; i < row.readers; ++i) {
      auto steady = fake::Reply::generatedJSON(kFile);
      steady.streamChunk = 512u << 10;
      steady.streamPause = 20ms;
      agent->script("GET", "/api/v1/filemanager/read", steady);
    }
    std::vector<std::future<Timed>> reads;
    for (std::size_t i = 0; i < row.readers; ++i)
      reads.push_back(std::async(std::launch::async, [&, i] {
        return send(readers[i].token, "GET", fmt::format("/api/v1/filemanager/sites/{}/read?path=/big.txt", readers[i].siteID));
      }));
    for (auto& r : reads) {
      const auto got = r.get();
      ASSERT_EQ(got.status, 200) << got.body.substr(0, 500);
      auto body = json::parse(got.body);
      EXPECT_EQ(body.at("data").at("content").as_string().size(), kFile);
      EXPECT_EQ(body.at("message"), "OK");
    }
    EXPECT_EQ(agent::parseMemoryShared(), row.budgetHeld ? agent::parseMemoryBudget() : 0u);
  }
}

// An answer held whole as bytes (a screenshot) lies in the spool, not in the agents' answers'
// budget, until its client has read it or hung up: clients that do not read hold disk the
// spool counts, never the memory parses need, and every byte comes back.
TEST_F(ServerLiveness, AnAnswerHeldWholeIsSpooledUntilItsClientHasIt) {
  const auto t = addTenant(1, grantAll);
  auto site = db().find<models::Site>(t.siteID);
  ASSERT_TRUE(site);
  // More than the two sockets' buffers take: the answer waits on its reader.
  const std::string shot = "\x89PNG" + std::string(12u << 20, 'x');
  const auto spool = agent::answerSpool();
  struct Case {
    const char* what;
    bool reads;
  } cases[] = {{"control: the client reads the answer", true}, {"the client hangs up without reading", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(agent::parseMemoryShared(), 0u);
    const auto before = spool->written();
    agent->script("GET", "/api/v1/sites/" + site->LinuxUsername + "/screenshot",
                  fake::Reply::raw(200, shot, "image/png"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(server_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    const auto req = fmt::format(
        "GET /api/v1/sites/{}/thumbnail HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
        "Connection: close\r\n\r\n",
        t.siteID, t.token);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    // The agent's call is over and the answer not read: it is in the spool, the budget untouched.
    EXPECT_TRUE(eventually(
        [&] { return agent::ServerBound::allServersRequestCalls() == 0 && spool->written() >= before + shot.size(); },
        30s))
        << spool->written() - before << " bytes spooled";
    EXPECT_EQ(agent::parseMemoryShared(), 0u);
    if (c.reads) {
      std::string got;
      char buf[1 << 16];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
      EXPECT_TRUE(got.ends_with(shot)) << got.size() << " bytes read";
    }
    ::close(fd);
    EXPECT_TRUE(eventually([&] { return spool->written() == before; }, 30s))
        << spool->written() - before << " bytes still spooled";
  }
}

}  // namespace
}  // namespace hd::test::databases
