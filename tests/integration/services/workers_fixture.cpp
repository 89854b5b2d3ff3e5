/*
 * Gives each worker test an emptied set of tables, a resolver over fake agents, and a record of
 * the log lines written meanwhile. SetUp installs a log sink that parses each line and stores it
 * under a mutex; logs() and awaitLogs() read that store, so a test can wait for a worker on
 * another thread by the message it writes. The row builders fill in names that do not collide and
 * report a failed insert as a test failure. A test usually builds server, customer, package,
 * subscription and site in that order, since later rows carry the ids of earlier ones.
 */
#include "integration/services/workers_fixture.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "fake-agent/register.hpp"
#include "models/accounts.hpp"

namespace hd::test::workers {
namespace {

// One counter serves all prefixes, so numbers have gaps within a prefix: pkg1, customer2, web3.
std::string uniqueName(std::string_view prefix) {
  static std::atomic<int> n{0};
  return fmt::format("{}{}", prefix, ++n);
}

// Uses ADD_FAILURE because the builders return values, where a fatal ASSERT does not compile. The
// test goes on with the record as it is.
template <class R>
void mustInsert(db::DB& d, R& rec) {
  auto s = d.insert(rec);
  if (!s) ADD_FAILURE() << "insert: " << s.error().msg;
}

}  // namespace

void WorkerTest::SetUp() {
  DBTest::SetUp();
  if (IsSkipped()) return;
  auto r = db().exec(
      "TRUNCATE servers, sites, subscriptions, packages, customers, resellers, users, traffic_records, "
      "server_metrics RESTART IDENTITY CASCADE");
  ASSERT_TRUE(r) << r.error().msg;
  resolver = agent::NewResolver(db(), agent::NewPool(), key);
  // The sink captures this fixture, so TearDown must remove it before the fixture is destroyed.
  // Lines that are not JSON objects are dropped.
  log::setSink([this](std::string_view line) {
    boost::json::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) return;
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(v.as_object()));
    cv_.notify_all();
  });
}

void WorkerTest::TearDown() {
  log::setSink(nullptr);
  for (auto& a : agents_) a->stop();
}

fake::FakeAgent& WorkerTest::agent(std::size_t i) {
  // Starts every agent up to i, so agent(2) on an empty list starts three. References handed out
  // stay valid when the vector grows, because it holds pointers.
  while (agents_.size() <= i) {
    auto a = fake::FakeAgent::start({.token = "workers-token"});
    if (!a) throw std::runtime_error("fake agent: " + a.error().msg);
    agents_.push_back(std::move(*a));
  }
  return *agents_[i];
}

models::Server WorkerTest::addServer(std::size_t agentIndex, std::string name, bool active) {
  models::Server row;
  row.Name = std::move(name);
  auto s = fake::registerServer(db(), agent(agentIndex), key, row);
  if (!s) {
    ADD_FAILURE() << "server: " << s.error().msg;
    return row;
  }
  if (!active) {
    EXPECT_TRUE(db().updateFields<models::Server>(s->ID, {{"active", false}}));
  }
  s->Active = active;
  return *s;
}

std::uint64_t WorkerTest::addPackage(const std::function<void(models::Package&)>& edit) {
  models::Package p;
  p.Name = uniqueName("pkg");
  if (edit) edit(p);
  mustInsert(db(), p);
  return p.ID;
}

std::uint64_t WorkerTest::addCustomer(std::optional<std::uint64_t> resellerID, std::uint64_t userID) {
  static std::atomic<std::uint64_t> nextUser{300000};
  models::Customer c;
  // A userID of 0 means none was given; the customer then gets the next number from 300001 on, and
  // no users row is made for it.
  c.UserID = userID ? userID : ++nextUser;
  c.ResellerID = resellerID;
  c.Email = uniqueName("customer") + "@example.com";
  mustInsert(db(), c);
  return c.ID;
}

models::Subscription WorkerTest::addSubscription(std::uint64_t customerID, std::uint64_t packageID,
                                                 std::optional<std::uint64_t> serverID, std::string_view status) {
  models::Subscription s;
  s.CustomerID = customerID;
  s.PackageID = packageID;
  s.ServerID = serverID;
  s.Status = std::string(status);
  s.LinuxUsername = uniqueName("web");
  s.MainDomain = s.LinuxUsername + ".example";
  mustInsert(db(), s);
  return s;
}

models::Site WorkerTest::addSite(std::uint64_t subscriptionID, std::uint64_t serverID, bool active) {
  models::Site s;
  s.SubscriptionID = subscriptionID;
  s.ServerID = serverID;
  s.LinuxUsername = uniqueName("site");
  s.Domain = s.LinuxUsername + ".example";
  mustInsert(db(), s);
  // Inserts write defaults in place of false; the flag is set afterwards.
  if (!active) {
    EXPECT_TRUE(db().updateFields<models::Site>(s.ID, {{"active", false}}));
  }
  s.Active = active;
  return s;
}

std::vector<boost::json::object> WorkerTest::logs(std::string_view msg) {
  std::lock_guard lk(mu_);
  std::vector<boost::json::object> out;
  for (const auto& l : lines_)
    if (l.at("msg").as_string() == msg) out.push_back(l);
  return out;
}

bool WorkerTest::awaitLogs(std::string_view msg, std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Counts from the start of the test or the last clearLogs(), so lines written before the call
  // count as well and a message that came early is not missed.
  return cv_.wait_for(lk, timeout, [&] {
    std::size_t k = 0;
    for (const auto& l : lines_) k += l.at("msg").as_string() == msg;
    return k >= n;
  });
}

void WorkerTest::clearLogs() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

ClockScope::ClockScope(TimePoint start) : clock(std::make_shared<ManualClock>(start)) { setClock(clock); }
// Puts the default clock back even when a failed ASSERT leaves the test early.
ClockScope::~ClockScope() { setClock(nullptr); }

fake::Reply agentData(boost::json::value v) { return fake::Reply::data(std::move(v)); }

}  // namespace hd::test::workers
