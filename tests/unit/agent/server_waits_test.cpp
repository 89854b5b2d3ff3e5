// A request whose client has gone holds nothing: each place an agent call can wait ends when
// its token fires, before the wait or during it, and leaves every count as it found it. A
// wake-up registered (or a token fired) under the lock its callback takes would make the
// thread wait for itself: such a row fails within seconds instead of hanging the run.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/call_origin.hpp"
#include "agent/server_bound.hpp"
#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "support/eventually.hpp"
#include "support/within.hpp"

namespace hd::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServerBoundWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = serverLimits();
    setClock(clock_);
  }
  void TearDown() override {
    setServerLimits(saved_);
    setClock(nullptr);
  }
  static void answerOnce(ServerBound& b) {
    auto p = b.enter(CancelToken::none(), ServerBound::Kind::Read);
    ASSERT_TRUE(p) << p.error().msg;
    p->answered();
  }
  ServerLimits saved_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// The servers' budget spent, a server's line full of its own calls, an origin's call in line
// behind them; a token fired before the call or while it waits. The call answers "context
// canceled" (its deadline: "context deadline exceeded") within a second, every count is as
// before it, and once the held calls end a quiet server's call on a request answers and every
// count is zero.
TEST_F(ServerBoundWaits, EveryWaitEndsWhenItsTokenFires) {
  enum class Wait { Budget, Line, OriginsTurn };
  enum class Fire { Before, During, Deadline };
  struct Row {
    std::string name;
    Wait wait;
    Fire fire;
    std::string answer;
  } rows[] = {
      {"the servers' budget spent, a token fired before the call", Wait::Budget, Fire::Before, "context canceled"},
      {"the servers' budget spent, a token fired during the wait", Wait::Budget, Fire::During, "context canceled"},
      {"the servers' budget spent, the deadline passes during the wait", Wait::Budget, Fire::Deadline,
       "context deadline exceeded"},
      {"a server's places taken, a token fired before the call", Wait::Line, Fire::Before, "context canceled"},
      {"a server's places taken, a token fired while in line", Wait::Line, Fire::During, "context canceled"},
      {"an origin's call waiting its turn, a token fired before the call", Wait::OriginsTurn, Fire::Before,
       "context canceled"},
      {"an origin's call waiting its turn, a token fired while in line", Wait::OriginsTurn, Fire::During,
       "context canceled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A budget of 4 whose last place takes a first call only; 8 places of each class.
    setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 30s, .requestCalls = 2,
                     .requestBudget = 4});
    auto asked = std::make_shared<ServerBound>("asked");
    auto origin = std::make_shared<ServerBound>("origin");
    auto quiet = std::make_shared<ServerBound>("quiet");
    for (auto* s : {asked.get(), origin.get(), quiet.get()}) answerOnce(*s);
    std::vector<ServerBound::Place> held;
    std::vector<std::shared_ptr<ServerBound>> others;
    if (row.wait == Wait::Budget) {
      // Servers holding 2, 1 and 1 request calls: the budget of 4 is spent.
      for (int n : {2, 1, 1}) {
        others.push_back(std::make_shared<ServerBound>(fmt::format("other{}", others.size())));
        answerOnce(*others.back());
        RequestScope scope;
        for (int i = 0; i < n; ++i) {
          auto p = others.back()->enter(CancelToken::none(), ServerBound::Kind::Read);
          ASSERT_TRUE(p) << p.error().msg;
          p->answered();
          held.push_back(std::move(*p));
        }
      }
    } else {
      // The server's own calls hold every write place (it serves no one else yet).
      for (int i = 0; i < 8; ++i) {
        auto p = asked->enter(CancelToken::none(), ServerBound::Kind::Write);
        ASSERT_TRUE(p) << p.error().msg;
        held.push_back(std::move(*p));
      }
    }
    const auto budgetBefore = ServerBound::allServersRequestCalls();
    const auto loadBefore = asked->load();

    CancelToken token = row.fire == Fire::Deadline ? CancelToken().withTimeout(300ms) : CancelToken();
    if (row.fire == Fire::Before) token.cancel();
    std::optional<Clock::time_point> firedAt;
    if (row.fire == Fire::Before) firedAt = Clock::now();
    std::thread firer;
    if (row.fire == Fire::During) {
      firer = std::thread([&] {
        const bool waits = test::eventually([&] {
          return row.wait == Wait::Budget ? ServerBound::allServersRequestCalls() == budgetBefore + 1
                                          : asked->load().waiting == 1;
        });
        EXPECT_TRUE(waits) << "the call waits";
        firedAt = Clock::now();
        token.cancel();
      });
    }
    auto got = test::within(5s, row.name, [&] {
      std::optional<RequestScope> scope;
      if (row.wait == Wait::Budget) scope.emplace();
      CallOrigin from(row.wait == Wait::OriginsTurn ? origin : nullptr);
      return asked->enter(token, ServerBound::Kind::Write);
    });
    const auto answeredAt = Clock::now();
    if (firer.joinable()) firer.join();
    if (row.fire == Fire::Deadline) firedAt = *token.deadline();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, row.answer);
    EXPECT_FALSE(got.error().is(kServerBusy));
    ASSERT_TRUE(firedAt);
    EXPECT_LT(answeredAt - *firedAt, 1s);
    // Every count as before the call.
    EXPECT_EQ(ServerBound::allServersRequestCalls(), budgetBefore);
    const auto load = asked->load();
    EXPECT_EQ(load.writes, loadBefore.writes);
    EXPECT_EQ(load.waiting, 0u);
    EXPECT_EQ(load.requestCalls, 0u);
    held.clear();
    // The origin took no place and waits nowhere: its first call finds one.
    if (row.wait == Wait::OriginsTurn) {
      auto p = test::within(5s, "the origin's next call", [&] {
        CallOrigin from(origin);
        return asked->enter(CancelToken::none(), ServerBound::Kind::Write);
      });
      EXPECT_TRUE(p) << p.error().msg;
    }
    auto after = test::within(5s, "a quiet server's call", [&] {
      RequestScope scope;
      return quiet->enter(CancelToken::none(), ServerBound::Kind::Read);
    });
    ASSERT_TRUE(after) << after.error().msg;
    after->answered();
    after = ServerBound::Place();
    EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
    EXPECT_EQ(asked->load().writes, 0u);
  }
}

// A call cut to give the budget back has its token fired once the budget's lock is released: a
// call waiting for the budget whose token is that token's child (a wake-up that takes the
// lock) is placed, and nothing waits for itself.
TEST_F(ServerBoundWaits, ACutCallsTokenFiresOutsideTheBudgetsLock) {
  // A budget of 8 (its last place a first call's), the slow part 1.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 30s, .requestCalls = 4,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  auto installs = std::make_shared<ServerBound>("installs");
  auto hung = std::make_shared<ServerBound>("answered-then-hung");
  auto web = std::make_shared<ServerBound>("web-waits");
  for (auto* s : {installs.get(), hung.get(), web.get()}) answerOnce(*s);
  std::vector<ServerBound::Place> held;
  auto hold = [&](ServerBound& s, ServerBound::Kind kind, const CancelToken& token = CancelToken::none()) {
    RequestScope scope;
    clock_->advance(1ms);
    auto p = s.enter(token, kind);
    ASSERT_TRUE(p) << p.error().msg;
    if (kind == ServerBound::Kind::Long) p->answered();
    held.push_back(std::move(*p));
  };
  for (int i = 0; i < 4; ++i) hold(*installs, ServerBound::Kind::Long);
  CancelToken first, second;
  hold(*hung, ServerBound::Kind::Write, first);
  hold(*hung, ServerBound::Kind::Write, second);  // the newest: cut once its server is slow
  hold(*web, ServerBound::Kind::Long);
  ASSERT_EQ(ServerBound::allServersRequestCalls(), 7u);
  const CancelToken waiting = second.child();
  std::thread turnsSlow([&] {
    EXPECT_TRUE(test::eventually([&] { return web->load().requestCalls == 2; })) << "it waits for the budget";
    clock_->advance(6s);
  });
  auto got = test::within(10s, "a wait that cuts its own token's parent", [&] {
    RequestScope scope;
    return web->enter(waiting, ServerBound::Kind::Read);
  });
  turnsSlow.join();
  EXPECT_TRUE(second.cancelled());
  EXPECT_TRUE(waiting.cancelled());
  EXPECT_FALSE(first.cancelled()) << "the slow part keeps its call";
  if (got) *got = ServerBound::Place();
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

// A trial of an untried server that passed slowAfter unanswered gives its place of the reserve
// to the next untried server: its token too fires once the budget's lock is released, so a
// call waiting for the budget on that token's child is woken, not waited for by the thread
// that holds the lock.
TEST_F(ServerBoundWaits, AStaleTrialsTokenFiresOutsideTheBudgetsLock) {
  // A budget of 8 (its last place the untried servers' reserve), the slow part 1.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 30s, .requestCalls = 4,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  auto installs = std::make_shared<ServerBound>("installs");
  auto web = std::make_shared<ServerBound>("web-waits");
  auto silent = std::make_shared<ServerBound>("never-answered");
  auto trialled = std::make_shared<ServerBound>("trial-hangs");
  auto next = std::make_shared<ServerBound>("next-untried");
  for (auto* s : {installs.get(), web.get()}) answerOnce(*s);
  std::vector<ServerBound::Place> held;
  auto hold = [&](ServerBound& s, ServerBound::Kind kind, const CancelToken& token = CancelToken::none()) {
    RequestScope scope;
    clock_->advance(1ms);
    auto p = s.enter(token, kind);
    ASSERT_TRUE(p) << p.error().msg;
    if (kind == ServerBound::Kind::Long) p->answered();
    held.push_back(std::move(*p));
  };
  for (int i = 0; i < 4; ++i) hold(*installs, ServerBound::Kind::Long);
  hold(*web, ServerBound::Kind::Long);
  hold(*silent, ServerBound::Kind::Write);  // the slow part
  CancelToken trial;
  hold(*trialled, ServerBound::Kind::Write, trial);  // the reserve
  ASSERT_EQ(ServerBound::allServersRequestCalls(), 7u);
  const CancelToken waiting = trial.child();
  std::optional<Result<ServerBound::Place>> waited;
  std::thread waiter([&] {
    RequestScope scope;
    waited = web->enter(waiting, ServerBound::Kind::Read);
  });
  ASSERT_TRUE(test::eventually([&] { return web->load().requestCalls == 2; })) << "it waits for the budget";
  clock_->advance(6s);
  auto got = test::within(10s, "a trial's cut that fires a waiting call's parent", [&] {
    RequestScope scope;
    return next->enter(CancelToken::none(), ServerBound::Kind::Read);
  });
  waiter.join();
  EXPECT_TRUE(got) << got.error().msg;
  EXPECT_TRUE(trial.cancelled());
  ASSERT_TRUE(waited.has_value());
  EXPECT_FALSE(*waited) << "its token fired";
  if (got) *got = ServerBound::Place();
  if (*waited) **waited = ServerBound::Place();
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

// Calls that find the servers' budget spent wait for a place, at most a quarter of the budget
// of them: one more is refused at once, so waits too hold a bounded number of workers.
TEST_F(ServerBoundWaits, FewCallsWaitForTheBudget) {
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 30s, .requestCalls = 2,
                   .requestBudget = 4});
  std::vector<ServerBound::Place> held;
  std::vector<std::shared_ptr<ServerBound>> servers;
  for (int n : {2, 1, 1, 0, 0}) {
    servers.push_back(std::make_shared<ServerBound>(fmt::format("web{}", servers.size())));
    answerOnce(*servers.back());
    RequestScope scope;
    for (int i = 0; i < n; ++i) {
      auto p = servers.back()->enter(CancelToken::none(), ServerBound::Kind::Read);
      ASSERT_TRUE(p) << p.error().msg;
      p->answered();
      held.push_back(std::move(*p));
    }
  }
  // The budget of 4 is spent; its line holds one call.
  CancelToken first;
  std::thread waiter([&] {
    RequestScope scope;
    auto p = servers[3]->enter(first, ServerBound::Kind::Read);
    EXPECT_FALSE(p);
  });
  ASSERT_TRUE(test::eventually([&] { return ServerBound::allServersRequestCalls() == 5; })) << "it waits";
  const auto start = Clock::now();
  auto second = test::within(5s, "the call past the budget's line", [&] {
    RequestScope scope;
    return servers[4]->enter(CancelToken().withTimeout(2s), ServerBound::Kind::Read);
  });
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kServerBusy)) << second.error().msg;
  EXPECT_LT(Clock::now() - start, 1s) << "refused at once, not after waiting";
  first.cancel();
  waiter.join();
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

}  // namespace
}  // namespace hd::agent
