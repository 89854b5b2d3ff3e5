// A managed server's calls in flight: places per class, a bounded line served in arrival
// order, and a busy server answered as the request's shortage naming it.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "agent/pool.hpp"
#include "agent/recoverable.hpp"
#include "agent/server_bound.hpp"
#include "core/request_scope.hpp"
#include "support/eventually.hpp"

namespace hd::agent {
namespace {

using namespace std::chrono_literals;

class ServerBoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = serverLimits();
    setServerLimits({.writes = 2, .reads = 3, .longCalls = 1, .waiting = 2, .wait = 200ms});
  }
  void TearDown() override { setServerLimits(saved_); }

  // Takes `n` places of `method` and keeps them.
  void take(ServerBound& b, std::string_view method, int n) {
    for (int i = 0; i < n; ++i) {
      auto p = b.enter(CancelToken::none(), ServerBound::kindOf(method, false));
      ASSERT_TRUE(p) << p.error().msg;
      held_.push_back(std::move(*p));
    }
  }

  std::vector<ServerBound::Place> held_;
  ServerLimits saved_;
};

TEST_F(ServerBoundTest, EachClassHasItsPlacesAndAFullServerIsBusy) {
  auto b = std::make_shared<ServerBound>("web1");
  take(*b, "POST", 2);
  // Reads have places of their own: control; so have calls of hours.
  take(*b, "GET", 3);
  auto longCall = b->enter(CancelToken::none(), ServerBound::kindOf("POST", true));
  ASSERT_TRUE(longCall) << longCall.error().msg;
  EXPECT_EQ(b->load().longCalls, 1u);
  EXPECT_EQ(b->load().writes, 2u);
  EXPECT_EQ(b->load().reads, 3u);

  struct Row {
    std::string name;
    std::string method;
  } rows[] = {{"a third write", "DELETE"}, {"a fourth read", "HEAD"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestScope scope;
    const auto start = std::chrono::steady_clock::now();
    auto p = b->enter(CancelToken::none(), ServerBound::kindOf(row.method, false));
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().is(kServerBusy));
    EXPECT_EQ(p.error().msg.find("server web1 is busy"), 0u) << p.error().msg;
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // it waited its bound
    EXPECT_EQ(scope.shortage(), RequestScope::Shortage::Server);
    EXPECT_EQ(scope.shortageSubject(), "web1");
  }
  // A place given back is free again.
  held_.pop_back();
  EXPECT_TRUE(b->enter(CancelToken::none(), ServerBound::Kind::Read));
}

TEST_F(ServerBoundTest, TheLineIsBoundedAndServedInArrivalOrder) {
  setServerLimits({.writes = 1, .reads = 1, .longCalls = 1, .waiting = 2, .wait = 10s});
  auto b = std::make_shared<ServerBound>("#4");
  take(*b, "PUT", 1);
  take(*b, "GET", 1);
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&, i] {
      auto p = b->enter(CancelToken::none(), ServerBound::Kind::Write);
      ASSERT_TRUE(p) << p.error().msg;
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    ASSERT_TRUE(test::eventually([&] { return b->load().waiting == static_cast<std::size_t>(i + 1); }));
  }
  // The line is full: one more is refused at once, a read that would wait too.
  const auto start = std::chrono::steady_clock::now();
  for (auto method : {"POST", "GET"}) {
    auto refused = b->enter(CancelToken::none(), ServerBound::kindOf(method, false));
    EXPECT_FALSE(refused) << method;
    if (!refused) EXPECT_TRUE(refused.error().is(kServerBusy));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  held_.clear();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(b->load().writes, 0u);
  EXPECT_EQ(b->load().reads, 0u);
  EXPECT_EQ(b->load().waiting, 0u);
}

TEST_F(ServerBoundTest, ACancelledCallLeavesTheLine) {
  setServerLimits({.writes = 1, .reads = 1, .longCalls = 1, .waiting = 4, .wait = 30s});
  auto b = std::make_shared<ServerBound>("web2");
  take(*b, "POST", 1);
  CancelToken cancel;
  std::optional<Result<ServerBound::Place>> got;
  std::thread waiter([&] { got.emplace(b->enter(cancel, ServerBound::Kind::Write)); });
  ASSERT_TRUE(test::eventually([&] { return b->load().waiting == 1; }));
  cancel.cancel();
  waiter.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().msg, "context canceled");
  EXPECT_EQ(b->load().waiting, 0u);
}

// Calls made on request threads, in flight and waiting together, hold at most their share of
// the workers: one more is refused at once though places are free; background calls and
// other servers are not counted.
TEST_F(ServerBoundTest, RequestThreadsHoldAtMostTheirShare) {
  // A share of 2: past it a server borrows idle workers up to 4 while all servers' request
  // calls together are under 4.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 30s, .requestCalls = 2});
  auto b = std::make_shared<ServerBound>("web3");
  auto other = std::make_shared<ServerBound>("web4");
  auto onRequest = [&](ServerBound& s, std::string_view method, int n) {
    RequestScope scope;
    take(s, method, n);
  };
  onRequest(*b, "GET", 1);
  onRequest(*b, "POST", 1);
  EXPECT_EQ(b->load().requestCalls, 2u);
  struct Row {
    std::string name;
    int othersHeld;  // request calls the other server holds first
    std::shared_ptr<ServerBound> bound;
    bool onRequestThread;
    bool granted;
  } rows[] = {
      {"control: a background call to the same server", 0, b, false, true},
      {"control: a request's call to another server", 0, other, true, true},
      {"past its share, workers idle: borrowed", 0, b, true, true},
      {"past its share, the others hold the rest of the half", 2, b, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = held_.size();
    onRequest(*other, "GET", row.othersHeld);
    std::optional<RequestScope> scope;
    if (row.onRequestThread) scope.emplace();
    auto p = row.bound->enter(CancelToken::none(), ServerBound::Kind::Read);
    EXPECT_EQ(p.has_value(), row.granted);
    held_.resize(before);
    if (row.granted) continue;
    EXPECT_TRUE(p.error().is(kServerBusy));  // places are free: refused for the share alone
    EXPECT_FALSE(mayHaveReached(p.error()));  // never sent: a create refused so has nothing to undo
    EXPECT_EQ(scope->shortageSubject(), "web3");
  }
  // Borrowed up to twice the share, never further, even with every other server quiet.
  onRequest(*b, "GET", 2);
  {
    RequestScope scope;
    EXPECT_FALSE(b->enter(CancelToken::none(), ServerBound::Kind::Write));
  }
  // A request's call that ends makes room for the next.
  held_.erase(held_.begin());
  RequestScope scope;
  EXPECT_TRUE(b->enter(CancelToken::none(), ServerBound::Kind::Write));
}

// The pool keeps one bound per server, across the clients an invalidation replaces.
TEST(AgentPoolBound, OneBoundPerServerAcrossNewClients) {
  auto pool = NewPool();
  auto bound = pool->Bound(5, "db-3");
  (void)pool->Get(5, "https://a.example:50000", "t", "", "db-3");
  pool->Invalidate(5);
  (void)pool->Get(5, "https://a.example:50000", "t2", "", "db-3");
  EXPECT_EQ(pool->Bound(5).get(), bound.get());
  EXPECT_EQ(bound->name(), "db-3");
  EXPECT_NE(pool->Bound(6).get(), bound.get());
  EXPECT_EQ(pool->Bound(6)->name(), "#6");
}

}  // namespace
}  // namespace hd::agent
