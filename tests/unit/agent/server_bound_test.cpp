// A managed server's calls in flight: places per class, a bounded line served in arrival
// order, and a busy server answered as the request's shortage naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/call_origin.hpp"
#include "agent/pool.hpp"
#include "agent/recoverable.hpp"
#include "agent/server_bound.hpp"
#include "core/clock.hpp"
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
    setClock(clock_);
  }
  void TearDown() override {
    setServerLimits(saved_);
    setClock(nullptr);
  }

  // A call of a background thread that the server answers: it has answered since the start.
  static void answerOnce(ServerBound& b) {
    auto p = b.enter(CancelToken::none(), ServerBound::Kind::Read);
    ASSERT_TRUE(p) << p.error().msg;
    p->answered();
  }

  // A call that takes a free place or is refused without waiting for one (a fired token
  // takes nothing at all: ServerBound::enter).
  static Result<ServerBound::Place> enterAtOnce(ServerBound& b, ServerBound::Kind kind) {
    const ServerLimits limits = serverLimits();
    ServerLimits atOnce = limits;
    atOnce.wait = 0ms;
    setServerLimits(atOnce);
    auto p = b.enter(CancelToken::none(), kind);
    setServerLimits(limits);
    return p;
  }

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
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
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
    if (!refused) {
      EXPECT_TRUE(refused.error().is(kServerBusy));
    }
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

// Calls made for requests (on a request thread, or an installer thread a request waits on)
// hold at most their server's share, and all servers' together at most one budget: past the
// share a call is refused at once though places are free, the share shrinks while other
// servers hold calls, and a call that finds the budget spent waits its bound and is refused
// naming its own server. Background calls are not counted.
TEST_F(ServerBoundTest, RequestCallsHoldTheirShareOfOneBudget) {
  // A share of at most 4 out of a budget of 8, whose last place takes only a first call.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 2s, .requestCalls = 4,
                   .requestBudget = 8});
  auto web = std::make_shared<ServerBound>("web3");
  std::vector<std::shared_ptr<ServerBound>> others;
  for (auto name : {"web4", "web5", "web6", "web7"}) others.push_back(std::make_shared<ServerBound>(name));
  // Healthy servers, each answering its calls.
  answerOnce(*web);
  for (auto& o : others) answerOnce(*o);
  enum class On { Background, Request, Installer };
  enum class Outcome { Granted, RefusedAtOnce, RefusedAfterWaiting };
  struct Row {
    std::string name;
    std::vector<int> othersHold;  // request calls each other server takes first, in turn
    int ownHeld;                  // request calls web3 then holds
    On on;
    Outcome outcome;
  } rows[] = {
      {"control: a request's call within the share", {}, 1, On::Request, Outcome::Granted},
      {"control: a background call past the share", {}, 4, On::Background, Outcome::Granted},
      {"a request's call past the share, places free", {}, 4, On::Request, Outcome::RefusedAtOnce},
      {"an installer thread's call past the share", {}, 4, On::Installer, Outcome::RefusedAtOnce},
      {"control: another server holds calls, a first call", {1}, 0, On::Request, Outcome::Granted},
      {"another server holds calls: the share is a third of the budget", {1}, 2, On::Request, Outcome::RefusedAtOnce},
      {"control: the budget's last place, a first call", {4, 2, 1}, 0, On::Request, Outcome::Granted},
      {"the budget's last place, a second call", {4, 2}, 1, On::Request, Outcome::RefusedAfterWaiting},
      {"the budget spent by the others, a first call", {4, 2, 1, 1}, 0, On::Request, Outcome::RefusedAfterWaiting},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ServerBound::Place> held;
    auto takeOnRequest = [&](ServerBound& b, int n) {
      RequestScope scope;
      for (int i = 0; i < n; ++i) {
        auto p = b.enter(CancelToken::none(), ServerBound::Kind::Read);
        ASSERT_TRUE(p) << p.error().msg;
        p->answered();  // a streamed answer being read keeps its place
        held.push_back(std::move(*p));
      }
    };
    for (std::size_t i = 0; i < row.othersHold.size(); ++i) takeOnRequest(*others[i], row.othersHold[i]);
    takeOnRequest(*web, row.ownHeld);
    {
      std::optional<RequestScope> scope;
      std::optional<RequestScope::ShortageRelay> relay;
      if (row.on == On::Request) scope.emplace();
      if (row.on == On::Installer) relay.emplace();
      const auto start = std::chrono::steady_clock::now();
      auto p = web->enter(CancelToken::none(), ServerBound::Kind::Write);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(p.has_value(), row.outcome == Outcome::Granted) << (p ? "" : p.error().msg);
      if (!p) {
        EXPECT_TRUE(p.error().is(kServerBusy));
        EXPECT_FALSE(mayHaveReached(p.error()));  // never sent: a create refused so has nothing to undo
        EXPECT_EQ(p.error().msg.find("server web3 is busy"), 0u) << p.error().msg;
        EXPECT_EQ(scope ? scope->shortageSubject() : relay->subject(), "web3");
        if (row.outcome == Outcome::RefusedAfterWaiting) {
          EXPECT_GE(took, 2s);  // it waited its bound
        } else {
          EXPECT_LT(took, 1s);  // refused at once: its share is full
        }
      }
    }
    held.clear();
    EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
  }
}

// One caller (a reseller's customers: their family, as CallerLimit notes it) holds at most
// half its server's share of the request workers; the server's other customers, and the
// caller on another server, are served meanwhile.
TEST_F(ServerBoundTest, OneCallerHoldsHalfItsServersShare) {
  // A share of 4 out of a budget of 16: a caller's part is 2.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 2s, .requestCalls = 4,
                   .requestBudget = 16});
  auto web = std::make_shared<ServerBound>("web-part");
  auto other = std::make_shared<ServerBound>("web-other");
  answerOnce(*web);
  answerOnce(*other);
  // A call of `caller`'s request on its own thread, as a request worker makes it.
  auto callAs = [](ServerBound& b, std::string caller) {
    std::optional<Result<ServerBound::Place>> got;
    std::thread([&] {
      RequestScope scope;
      RequestScope::noteCaller(caller);
      got.emplace(b.enter(CancelToken::none(), ServerBound::Kind::Read));
    }).join();
    return std::move(*got);
  };
  std::vector<ServerBound::Place> held;
  for (int i = 0; i < 2; ++i) {
    auto p = callAs(*web, "f7");
    ASSERT_TRUE(p) << p.error().msg;
    p->answered();
    held.push_back(std::move(*p));
  }
  struct Row {
    std::string name;
    ServerBound* server;
    std::string caller;
    bool granted;
  } rows[] = {
      {"control: another customer of the server", web.get(), "u12", true},
      {"control: the family on another server", other.get(), "f7", true},
      {"control: a call of no noted caller", web.get(), "", true},
      {"the family past its part", web.get(), "f7", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto p = callAs(*row.server, row.caller);
    EXPECT_EQ(p.has_value(), row.granted) << (p ? "" : p.error().msg);
    if (!p) {
      EXPECT_TRUE(p.error().is(kServerBusy));
      EXPECT_EQ(p.error().msg.find("server web-part is busy"), 0u) << p.error().msg;
    }
  }
  held.clear();
  auto again = callAs(*web, "f7");
  EXPECT_TRUE(again) << "its calls ended, the part is free again";
  again = ServerBound::Place();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

// A shared server (the DNS server) called for the customers of other servers. Once it serves
// others, of a class's places a quarter stays free of the origins' calls and a quarter of its
// own calls', and an eighth of every call but a healthy origin's first; each origin holds a
// shrinking share; a request's call is charged to its origin's share of the budget. However
// many origins, or its own customers, hold calls it does not answer, a healthy origin's first
// call and the own customers find places. Past a part a call is refused at once, or waits.
TEST_F(ServerBoundTest, CallsForOtherServersCustomersHoldTheirOriginsShare) {
  // 8 write places: 2 kept from either party, of the origins' 1 for newcomers; the origins'
  // part 5, of it 4 for calls but newcomers'; one origin's share 4 / (others + 2); the own
  // calls' part 6.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 24, .wait = 200ms, .requestCalls = 2,
                   .requestBudget = 32});
  std::map<std::string, ServerBoundPtr> servers;
  for (auto name : {"hungA", "hungB", "hungC", "hungD", "healthy", "healthy2"})
    servers[name] = std::make_shared<ServerBound>(name);
  // Forty servers that never answered: slow.
  std::vector<ServerBoundPtr> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(std::make_shared<ServerBound>(fmt::format("slow{}", i)));
  answerOnce(*servers["healthy"]);
  answerOnce(*servers["healthy2"]);
  const std::string kOwn = "", kForty = "forty";
  enum class Outcome { Granted, RefusedAtOnce, RefusedAfterWaiting };
  // Whether the server serves others before the flood: not yet, after a call for another
  // server's customer that came and went, or from the start (the panel made it the server
  // their zones go to).
  enum Serves { kNoOne, kAfterACall, kFromTheStart };
  struct Row {
    std::string name;
    Serves servedOthers;
    std::vector<std::pair<std::string, int>> flood;  // write calls of each origin ("": own), in turn, kept if granted
    std::size_t floodHeld;                           // of them granted
    std::string origin;                              // of the call asked for ("": own)
    bool onRequest;
    Outcome outcome;
    std::string subject;  // the server a refusal names
  } rows[] = {
      {"control: a server that serves no one else: its own calls use every place", kNoOne, {{kOwn, 7}}, 7, kOwn,
       false, Outcome::Granted, ""},
      {"forty slow origins' first calls: a healthy origin's first call", kNoOne, {{kForty, 1}}, 4, "healthy", false,
       Outcome::Granted, ""},
      {"forty slow origins' first calls and a healthy one's: an own call", kNoOne, {{kForty, 1}, {"healthy", 1}}, 5,
       kOwn, false, Outcome::Granted, ""},
      {"forty slow origins' first calls and a healthy one's: the own calls' second kept place", kNoOne,
       {{kForty, 1}, {"healthy", 1}, {kOwn, 1}}, 6, kOwn, false, Outcome::Granted, ""},
      {"the own calls past their kept places wait: the newcomers' place stays free", kNoOne,
       {{kForty, 1}, {"healthy", 1}, {kOwn, 2}}, 7, kOwn, false, Outcome::RefusedAfterWaiting, "dns"},
      {"the own calls holding their part: a slow origin's first call", kAfterACall, {{kOwn, 7}}, 6, "hungA", false,
       Outcome::Granted, ""},
      {"the own calls holding their part: a healthy origin's first call", kAfterACall, {{kOwn, 7}}, 6, "healthy",
       false, Outcome::Granted, ""},
      {"the own calls holding their part and a slow origin the place left but the newcomers'", kAfterACall,
       {{kOwn, 7}, {"hungA", 2}}, 7, "healthy", false, Outcome::Granted, ""},
      {"before the server served others its own calls may hold every place: an origin waits", kNoOne, {{kOwn, 8}}, 8,
       "healthy", false, Outcome::RefusedAfterWaiting, "dns"},
      {"serving others from the start: the own calls hold their part, a slow origin's first call", kFromTheStart,
       {{kOwn, 8}}, 6, "hungA", false, Outcome::Granted, ""},
      {"serving others from the start: the own calls hold their part, a healthy origin's first call",
       kFromTheStart, {{kOwn, 8}}, 6, "healthy", false, Outcome::Granted, ""},
      {"control: a call whose origin is the server it calls", kNoOne, {{"hungA", 2}, {"hungB", 1}, {"hungC", 1}}, 4,
       "dns", false, Outcome::Granted, ""},
      {"control: one origin alone uses its share", kNoOne, {{"hungA", 1}}, 1, "hungA", false, Outcome::Granted, ""},
      {"an origin alone past its share", kNoOne, {{"hungA", 2}}, 2, "hungA", false, Outcome::RefusedAtOnce, "dns"},
      {"an origin past its share shrunk by another", kNoOne, {{"hungA", 2}, {"hungB", 1}}, 3, "hungA", false,
       Outcome::RefusedAtOnce, "dns"},
      {"an origin holding as many as any other, the origins' part full", kNoOne,
       {{"hungA", 1}, {"hungB", 1}, {"hungC", 1}, {"hungD", 1}}, 4, "hungA", false, Outcome::RefusedAtOnce, "dns"},
      {"a slow origin's first call while slow origins hold their part waits its turn", kNoOne,
       {{"hungA", 2}, {"hungB", 1}, {"hungC", 1}}, 4, "hungD", false, Outcome::RefusedAfterWaiting, "dns"},
      {"control: a healthy origin's first call while slow origins hold their part", kNoOne,
       {{"hungA", 2}, {"hungB", 1}, {"hungC", 1}}, 4, "healthy", false, Outcome::Granted, ""},
      {"a healthy origin's second call while slow origins hold their part waits its turn", kNoOne,
       {{"hungA", 2}, {"hungB", 1}, {"hungC", 1}, {"healthy", 1}}, 5, "healthy", false,
       Outcome::RefusedAfterWaiting, "dns"},
      {"newcomers past the origins' part wait their turn", kNoOne,
       {{"hungA", 2}, {"hungB", 1}, {"hungC", 1}, {"healthy", 1}}, 5, "healthy2", false, Outcome::RefusedAfterWaiting,
       "dns"},
      {"a request's call charged to its origin's spent share of the budget", kNoOne, {{"hungD", 0}}, 0, "hungD", true,
       Outcome::RefusedAtOnce, "hungD"},
      {"control: a request's call of a healthy origin while the hung one's share is spent", kNoOne, {{"hungD", 0}},
       0, "healthy", true, Outcome::Granted, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto dnsBound = std::make_shared<ServerBound>("dns");
    auto& dns = *dnsBound;
    auto originOf = [&](const std::string& name) -> ServerBoundPtr {
      if (name.empty()) return nullptr;
      return name == "dns" ? dnsBound : servers[name];
    };
    std::vector<ServerBound::Place> held;
    // hungD's request calls to itself hold its share of the budget (2).
    {
      RequestScope scope;
      for (int i = 0; i < 2; ++i) {
        auto p = servers["hungD"]->enter(CancelToken::none(), ServerBound::Kind::Read);
        ASSERT_TRUE(p) << p.error().msg;
        held.push_back(std::move(*p));
      }
    }
    if (row.servedOthers == kAfterACall) {
      CallOrigin scope(servers["healthy2"]);
      EXPECT_TRUE(dns.enter(CancelToken::none(), ServerBound::Kind::Write));
    }
    if (row.servedOthers == kFromTheStart) dns.noteServesOthers();
    EXPECT_EQ(dns.load().servesOthers, row.servedOthers != kNoOne);
    std::size_t floodHeld = 0;
    // The flood's calls take what is free at once; one that would wait gives up at once.
    auto flood = [&](const ServerBoundPtr& origin, int n) {
      CallOrigin scope(origin);
      for (int i = 0; i < n; ++i)
        if (auto p = enterAtOnce(dns, ServerBound::Kind::Write)) {
          held.push_back(std::move(*p));
          ++floodHeld;
        }
    };
    for (const auto& [origin, n] : row.flood) {
      if (origin != kForty) {
        flood(originOf(origin), n);
        continue;
      }
      for (auto& o : forty) flood(o, n);
    }
    EXPECT_EQ(floodHeld, row.floodHeld);
    {
      std::optional<RequestScope> scope;
      if (row.onRequest) scope.emplace();
      CallOrigin origin(originOf(row.origin));
      const auto start = std::chrono::steady_clock::now();
      auto p = dns.enter(CancelToken::none(), ServerBound::Kind::Write);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(p.has_value(), row.outcome == Outcome::Granted) << (p ? "" : p.error().msg);
      if (!p) {
        EXPECT_TRUE(p.error().is(kServerBusy));
        EXPECT_EQ(p.error().msg.find(fmt::format("server {} is busy", row.subject)), 0u) << p.error().msg;
        if (scope) {
          EXPECT_EQ(scope->shortageSubject(), row.subject);
        }
        if (row.outcome == Outcome::RefusedAtOnce) {
          EXPECT_LT(took, 150ms);  // refused at once, not after the wait
        } else {
          EXPECT_GE(took, 200ms);
        }
      }
    }
    held.clear();
    EXPECT_EQ(dns.load().writes, 0u);
    EXPECT_EQ(dns.load().waiting, 0u);
    EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
    // Every count went with its call: the first calls of the flood's origins are granted again.
    for (auto origin : {"hungA", "hungB", "hungC", "healthy"}) {
      CallOrigin scope(servers[origin]);
      auto p = dns.enter(CancelToken::none(), ServerBound::Kind::Write);
      EXPECT_TRUE(p) << origin;
    }
  }
}

// A caller in line that may not take a freed place (its party holds its part) does not hold
// back the one behind it who may; the place passes to the first who may, in arrival order.
TEST_F(ServerBoundTest, AFreedPlaceGoesToTheFirstInLineWhoMayTakeIt) {
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 24, .wait = 10s});
  auto dns = std::make_shared<ServerBound>("dns-line");
  auto healthy = std::make_shared<ServerBound>("healthy-line");
  auto slow = std::make_shared<ServerBound>("slow-line");
  answerOnce(*healthy);
  // Before it serves others the own calls take every place.
  take(*dns, "POST", 8);
  std::vector<std::string> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  auto wait = [&](std::string who, ServerBoundPtr origin) {
    waiters.emplace_back([&, who, origin] {
      CallOrigin scope(origin);
      auto p = dns->enter(CancelToken::none(), ServerBound::Kind::Write);
      ASSERT_TRUE(p) << who << ": " << p.error().msg;
      std::lock_guard lk(mu);
      order.push_back(who);
      held_.push_back(std::move(*p));
    });
  };
  // In line: an own call, a slow origin's first call, a healthy origin's first call.
  wait("own", nullptr);
  ASSERT_TRUE(test::eventually([&] { return dns->load().waiting == 1; }));
  wait("slow", slow);
  ASSERT_TRUE(test::eventually([&] { return dns->load().waiting == 2; }));
  wait("healthy", healthy);
  ASSERT_TRUE(test::eventually([&] { return dns->load().waiting == 3; }));
  auto freeOne = [&] {
    std::lock_guard lk(mu);
    held_.erase(held_.begin());
  };
  // Own calls hold 8 of their part of 6: the first freed place passes the own call and the
  // slow origin's by (both leave the newcomers' place free) to the healthy origin's.
  // A freed place is handed over within its release.
  auto recorded = [&](std::size_t n) {
    return test::eventually([&] {
      std::lock_guard lk(mu);
      return order.size() == n;
    });
  };
  freeOne();
  EXPECT_EQ(dns->load().waiting, 2u);
  ASSERT_TRUE(recorded(1));
  // The next stays free (the newcomers' place); then the own calls are down to 5 of their
  // part, and the first in line goes, then the slow origin's.
  freeOne();
  EXPECT_EQ(dns->load().waiting, 2u);
  freeOne();
  EXPECT_EQ(dns->load().waiting, 1u);
  ASSERT_TRUE(recorded(2));
  freeOne();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"healthy", "own", "slow"}));
}

// Origins' calls that find their share or the origins' part full wait their turn while
// another origin holds more; a freed place goes to the waiting call of the origin with the
// fewest calls in flight, ties to the one served longest ago, not to the first in line; a full
// line makes room for an origin's first call by refusing the newest waiting call of the
// origin holding the most. Each step acts as one caller; "own" is the server's own customer.
TEST_F(ServerBoundTest, OriginsWaitTheirTurnAndTheFairestIsServed) {
  enum class Act {
    Take,       // granted at once, kept
    Wait,       // waits in line (on a thread of its own), kept once granted
    Refused,    // refused at once
    End,        // the oldest call `who` holds ends; `then`: the waiting caller served ("": none)
    Displaces,  // an origin's first call takes the line place of `then`'s newest, which is refused
  };
  struct Step {
    Act act;
    std::string who;
    std::string then = {};
    int times = 1;
  };
  struct Row {
    std::string name;
    std::size_t writes;
    std::vector<std::string> healthy;  // origins that answered: their first calls are newcomers'
    std::vector<Step> steps;
  } rows[] = {
      // 8 places: the origins' part 5; with six origins holding calls one's share is 1.
      {"six origins flooding: a seventh waits and gets the first place freed, not the flooder who calls again",
       8,
       {"f1", "f2", "f3", "f4", "f5", "f6", "seventh"},
       {{Act::Take, "f6"},
        {Act::Take, "f1"},
        {Act::Take, "f2"},
        {Act::Take, "f3"},
        {Act::Take, "f4"},
        {Act::End, "f6"},
        {Act::Take, "f5"},
        {Act::Wait, "f6"},
        {Act::Wait, "seventh"},
        {Act::Refused, "f1"},  // it holds as many as any other origin
        {Act::End, "f1", "seventh"},
        {Act::End, "f2", "f6"}}},
      // 16 places: the own calls hold 12, non-newcomers leave 2 free; a and c hold one each.
      {"the freed place goes to the origin with the fewest calls in flight, not the first in line",
       16,
       {},
       {{Act::Take, "a"},
        {Act::Take, "c"},
        {Act::Take, "own", "", 12},
        {Act::Wait, "a"},
        {Act::Wait, "b"},
        {Act::End, "own", "b"},
        {Act::End, "own", "a"}}},
      {"equal calls in flight: the origin served longest ago goes first", 16, {},
       {{Act::Take, "a"},
        {Act::Take, "b"},
        {Act::Take, "own", "", 12},
        {Act::Wait, "b"},
        {Act::Wait, "a"},
        {Act::End, "own", "a"},
        {Act::End, "own", "b"}}},
      // A line of 4: each party fills at most 3 of it.
      {"a full line: an origin's first call displaces the newest waiting call of the origin holding the most", 8, {},
       {{Act::Take, "own", "", 8},
        {Act::Wait, "a", "", 3},
        {Act::Displaces, "b", "a"},
        {Act::Wait, "own"},  // control: the own calls keep their quarter of the line
        {Act::End, "own"},
        {Act::End, "own", "a"}}},
      {"a full line, no origin holding two: a further origin is refused", 8, {},
       {{Act::Take, "own", "", 8},
        {Act::Wait, "a"},
        {Act::Wait, "b"},
        {Act::Wait, "c"},
        {Act::Refused, "d"},
        {Act::End, "own"},
        {Act::End, "own", "a"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    setServerLimits({.writes = row.writes, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 30s});
    auto dns = std::make_shared<ServerBound>("dns-turns");
    std::map<std::string, ServerBoundPtr> origins;
    auto originOf = [&](const std::string& who) -> ServerBoundPtr {
      if (who == "own") return nullptr;
      auto& o = origins[who];
      if (!o) {
        o = std::make_shared<ServerBound>(who);
        if (std::ranges::find(row.healthy, who) != row.healthy.end()) answerOnce(*o);
      }
      return o;
    };
    std::mutex mu;
    std::map<std::string, std::vector<ServerBound::Place>> held;
    std::vector<std::string> served, refused;
    std::vector<std::thread> waiters;
    std::atomic<std::size_t> done{0};
    auto wait = [&](const std::string& who) {
      waiters.emplace_back([&, who, origin = originOf(who)] {
        CallOrigin scope(origin);
        auto p = dns->enter(CancelToken::none(), ServerBound::Kind::Write);
        {
          std::lock_guard lk(mu);
          if (p) {
            served.push_back(who);
            held[who].push_back(std::move(*p));
          } else {
            EXPECT_TRUE(p.error().is(kServerBusy)) << who << ": " << p.error().msg;
            refused.push_back(who);
          }
        }
        ++done;
      });
    };
    auto count = [&](const std::vector<std::string>& v) {
      std::lock_guard lk(mu);
      return v.size();
    };
    for (const auto& step : row.steps) {
      SCOPED_TRACE(step.who);
      for (int i = 0; i < step.times; ++i) {
        switch (step.act) {
          case Act::Take: {
            CallOrigin scope(originOf(step.who));
            auto p = enterAtOnce(*dns, ServerBound::Kind::Write);
            ASSERT_TRUE(p) << p.error().msg;
            std::lock_guard lk(mu);
            held[step.who].push_back(std::move(*p));
            break;
          }
          case Act::Wait: {
            const auto inLine = dns->load().waiting + 1;
            wait(step.who);
            ASSERT_TRUE(test::eventually([&] { return dns->load().waiting == inLine; }));
            break;
          }
          case Act::Refused: {
            // A call that waited would give up with its token ("context deadline exceeded").
            CallOrigin scope(originOf(step.who));
            auto p = dns->enter(CancelToken::none().withTimeout(2s), ServerBound::Kind::Write);
            ASSERT_FALSE(p);
            EXPECT_TRUE(p.error().is(kServerBusy)) << p.error().msg;
            break;
          }
          case Act::Displaces: {
            const auto inLine = dns->load().waiting;
            const auto refusedBefore = count(refused);
            wait(step.who);
            ASSERT_TRUE(test::eventually([&] { return count(refused) == refusedBefore + 1; }));
            EXPECT_EQ(dns->load().waiting, inLine);
            std::lock_guard lk(mu);
            EXPECT_EQ(refused.back(), step.then);
            break;
          }
          case Act::End: {
            const auto servedBefore = count(served);
            const auto inLine = dns->load().waiting;
            std::optional<ServerBound::Place> ending;
            {
              std::lock_guard lk(mu);
              auto& mine = held[step.who];
              ASSERT_FALSE(mine.empty());
              ending.emplace(std::move(mine.front()));
              mine.erase(mine.begin());
            }
            ending.reset();  // a freed place is handed over within its release
            if (step.then.empty()) {
              EXPECT_EQ(dns->load().waiting, inLine);
              break;
            }
            EXPECT_EQ(dns->load().waiting, inLine - 1);
            ASSERT_TRUE(test::eventually([&] { return count(served) == servedBefore + 1; }));
            std::lock_guard lk(mu);
            EXPECT_EQ(served.back(), step.then);
            break;
          }
        }
      }
    }
    // Everything ends: the callers still in line are served as places free.
    auto drain = [&] {
      std::map<std::string, std::vector<ServerBound::Place>> ending;
      std::lock_guard lk(mu);
      ending.swap(held);
      return done.load() == waiters.size();
    };
    EXPECT_TRUE(test::eventually([&] { return drain(); }));
    for (auto& t : waiters) t.join();
    drain();
    EXPECT_EQ(dns->load().writes, 0u);
    EXPECT_EQ(dns->load().waiting, 0u);
  }
}

// Once a server serves others its own calls fill at most all but a quarter of its line, so a
// call for another server's customer that must wait finds room in it and is served.
TEST_F(ServerBoundTest, OwnCallsLeaveOtherServersCustomersAQuarterOfTheLine) {
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 10s});
  auto dns = std::make_shared<ServerBound>("dns-own-line");
  auto slowA = std::make_shared<ServerBound>("slow-a");
  auto slowB = std::make_shared<ServerBound>("slow-b");
  {
    CallOrigin scope(slowA);
    ASSERT_TRUE(dns->enter(CancelToken::none(), ServerBound::Kind::Write));
  }
  take(*dns, "POST", 6);  // the own calls' part of 8
  {
    CallOrigin scope(slowA);
    take(*dns, "POST", 1);  // one place left, the newcomers'
  }
  std::mutex mu;
  std::vector<ServerBound::Place> got;
  std::vector<std::thread> waiters;
  auto wait = [&](ServerBoundPtr origin, std::size_t inLine) {
    waiters.emplace_back([&, origin] {
      CallOrigin scope(origin);
      auto p = dns->enter(CancelToken::none(), ServerBound::Kind::Write);
      ASSERT_TRUE(p) << p.error().msg;
      std::lock_guard lk(mu);
      got.push_back(std::move(*p));
    });
    ASSERT_TRUE(test::eventually([&] { return dns->load().waiting == inLine; }));
  };
  for (std::size_t i = 1; i <= 3; ++i) wait(nullptr, i);
  // The own calls' part of the line is full: one more is refused at once.
  const auto start = std::chrono::steady_clock::now();
  auto refused = dns->enter(CancelToken::none(), ServerBound::Kind::Write);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kServerBusy));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Another origin's call waits in the quarter left, and is served when places free.
  wait(slowB, 4);
  held_.clear();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(got.size(), 4u);
  got.clear();
  EXPECT_EQ(dns->load().writes, 0u);
}

// A call waiting for the budget takes the place a call of another server gives back.
TEST_F(ServerBoundTest, AWaitForTheBudgetIsServedWhenAPlaceFrees) {
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 4, .wait = 30s, .requestCalls = 2,
                   .requestBudget = 4});
  auto waiting = std::make_shared<ServerBound>("web8");
  answerOnce(*waiting);
  std::vector<ServerBound::Place> held;
  // Servers holding 2, 1 and 1 calls: the budget of 4 is spent.
  std::vector<std::shared_ptr<ServerBound>> others;
  for (int n : {2, 1, 1}) {
    others.push_back(std::make_shared<ServerBound>(fmt::format("web{}", 9 + others.size())));
    answerOnce(*others.back());
    RequestScope scope;
    for (int i = 0; i < n; ++i) {
      auto p = others.back()->enter(CancelToken::none(), ServerBound::Kind::Read);
      ASSERT_TRUE(p) << p.error().msg;
      p->answered();
      held.push_back(std::move(*p));
    }
  }
  std::optional<Result<ServerBound::Place>> got;
  std::thread waiter([&] {
    RequestScope scope;
    got.emplace(waiting->enter(CancelToken::none(), ServerBound::Kind::Write));
  });
  ASSERT_TRUE(test::eventually([&] { return waiting->load().requestCalls == 1; }));
  held.erase(held.begin());
  waiter.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().msg : "");
  EXPECT_EQ(waiting->load().writes, 1u);
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 4u);
  got.reset();
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

// However many servers hang, their calls together hold only the slow servers' part of the
// budget (and, of servers not tried yet, the last eighth), so a healthy server's first call
// and its later ones find places, also a healthy server not asked since the start. A server
// hangs three ways: it never answered since the start; it answered, then a call of its stays
// outstanding past slowAfter; its last call ended unanswered past slowAfter. Each hung server
// asks for more calls than its share; none of them waits (the clock does not move unless a
// row moves it).
TEST_F(ServerBoundTest, HungServersHoldOnlyTheSlowPartOfTheBudget) {
  // The numbers of 64 workers: a budget of 32, a server's share 16, the slow part 16.
  setServerLimits({.writes = 64, .reads = 64, .longCalls = 4, .waiting = 64, .wait = 2s, .requestCalls = 16,
                   .requestBudget = 32, .slowCalls = 16, .slowAfter = 5s});
  // SharedServerHangs: healthy servers' customers call a shared server (the DNS server),
  // which answered, then leaves their calls outstanding; the calls are their origins'.
  enum class Hang { NeverAnswered, OutstandingPastSlowAfter, LastCallUnanswered, SharedServerHangs };
  struct Row {
    std::string name;
    int hung;
    Hang how;
    bool healthyAsked = true;  // the healthy server answered a background call first
  } rows[] = {
      {"control: no hung server", 0, Hang::NeverAnswered},
      {"4 servers that never answered", 4, Hang::NeverAnswered},
      {"8 servers that never answered", 8, Hang::NeverAnswered},
      {"40 servers that never answered", 40, Hang::NeverAnswered},
      {"4 servers with a call outstanding past slowAfter", 4, Hang::OutstandingPastSlowAfter},
      {"8 servers with a call outstanding past slowAfter", 8, Hang::OutstandingPastSlowAfter},
      {"40 servers whose last call went unanswered", 40, Hang::LastCallUnanswered},
      {"40 servers whose last call went unanswered, the healthy one not asked yet", 40, Hang::LastCallUnanswered,
       false},
      {"8 servers with a call outstanding past slowAfter, the healthy one not asked yet", 8,
       Hang::OutstandingPastSlowAfter, false},
      // Each took a place of the budget while it looked healthy: the newest past the slow
      // part are cut for the healthy server's calls.
      {"40 servers with a call outstanding past slowAfter", 40, Hang::OutstandingPastSlowAfter},
      {"40 servers with a call outstanding past slowAfter, the healthy one not asked yet", 40,
       Hang::OutstandingPastSlowAfter, false},
      {"a shared server that hangs, called for 40 servers' customers", 40, Hang::SharedServerHangs},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    std::vector<ServerBound::Place> held;
    std::vector<CancelToken> heldTokens;  // of the calls hung servers hold: fired when cut
    std::vector<std::shared_ptr<ServerBound>> hung;
    const bool viaShared = row.how == Hang::SharedServerHangs;
    auto shared = std::make_shared<ServerBound>(fmt::format("dns{}", round));
    // The call a hung server, or the shared one for its origin `h`, is asked for.
    auto callOf = [&](const std::shared_ptr<ServerBound>& h) {
      CallOrigin origin(viaShared ? h : nullptr);
      return (viaShared ? *shared : *h).enter(CancelToken::none(), ServerBound::Kind::Write);
    };
    // Before it counts as slow each call waits its bound at most, shortened here.
    auto l = serverLimits();
    l.wait = 20ms;
    setServerLimits(l);
    if (viaShared) {
      answerOnce(*shared);
      clock_->advance(1ms);  // the calls below begin after that answer
    }
    for (int i = 0; i < row.hung; ++i) {
      hung.push_back(std::make_shared<ServerBound>(fmt::format("hung{}-{}", round, i)));
      auto& h = *hung.back();
      if (row.how == Hang::NeverAnswered) continue;
      if (viaShared) {
        answerOnce(h);
        RequestScope scope;
        auto p = callOf(hung.back());
        if (p) held.push_back(std::move(*p));
        continue;
      }
      answerOnce(h);
      // One call while it still looks healthy: the server takes it, then does not answer.
      // Past the budget (32) the calls of servers that look healthy wait, then are refused.
      RequestScope scope;
      CancelToken token;
      auto p = h.enter(token, ServerBound::Kind::Write);
      if (row.how == Hang::OutstandingPastSlowAfter && i >= 32) {
        EXPECT_FALSE(p);
        hung.pop_back();  // it never held a call
        continue;
      }
      ASSERT_TRUE(p) << p.error().msg;
      if (row.how == Hang::LastCallUnanswered) {
        clock_->advance(6s);
        *p = ServerBound::Place();  // ended by its time-out
        continue;
      }
      held.push_back(std::move(*p));
      heldTokens.push_back(token);
    }
    if (viaShared) {
      EXPECT_LE(ServerBound::allServersRequestCalls(), 16u) << "before it counts as slow";
    }
    l.wait = 2s;
    setServerLimits(l);
    clock_->advance(6s);
    // Each hung server asks for more than its share; refused at once past the slow part.
    std::size_t refused = 0;
    for (auto& h : hung) {
      for (int i = 0; i < 4; ++i) {
        RequestScope scope;
        auto p = callOf(h);
        if (!p) {
          EXPECT_TRUE(p.error().is(kServerBusy));
          // Past its origin's share of the shared server's places, that server is named.
          const bool named = p.error().msg.starts_with(fmt::format("server {} is busy", h->name())) ||
                             (viaShared && p.error().msg.starts_with(fmt::format("server {} is busy", shared->name())));
          EXPECT_TRUE(named) << p.error().msg;
          ++refused;
          continue;
        }
        held.push_back(std::move(*p));
      }
      EXPECT_TRUE(viaShared ? shared->load().slow : h->load().slow);
    }
    if (row.hung > 0) {
      EXPECT_GT(refused, 0u);
    }
    // The slow part, whatever their number, and the last eighth for servers never tried; the
    // calls taken while they looked healthy, up to the budget, until a healthy call needs them.
    const std::size_t before = ServerBound::allServersRequestCalls();
    EXPECT_LE(before, row.how == Hang::NeverAnswered ? 20u : std::max<std::size_t>(16u, heldTokens.size()));

    auto healthy = std::make_shared<ServerBound>(fmt::format("healthy{}", round));
    if (row.healthyAsked) answerOnce(*healthy);
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(i == 0 ? "its first call" : "a later call");
      RequestScope scope;
      auto p = healthy->enter(CancelToken::none(), ServerBound::Kind::Read);
      ASSERT_TRUE(p) << p.error().msg;
      p->answered();
      held.push_back(std::move(*p));
    }
    EXPECT_FALSE(healthy->load().slow);
    // Cut only past the slow part, only what the healthy calls needed.
    const auto cut = static_cast<std::size_t>(
        std::count_if(heldTokens.begin(), heldTokens.end(), [](const CancelToken& t) { return t.cancelled(); }));
    // The healthy calls past the budget less its last eighth (which only a first call takes).
    EXPECT_EQ(cut, before > 20u ? before + 8u - 28u : 0u) << before << " held before";
    EXPECT_GE(before - cut, std::min<std::size_t>(before, 16u)) << "the slow part holds its calls";
    held.clear();
    EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
  }
}

// A healthy server's call made while its others are unanswered (it may have just hung) takes
// a place of the slow part, or, that part taken, waits for the server's answer.
TEST_F(ServerBoundTest, AnUnbackedCallWaitsForItsServersAnswer) {
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 30s, .requestCalls = 8,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  auto hung = std::make_shared<ServerBound>("silent");
  auto web = std::make_shared<ServerBound>("web20");
  answerOnce(*web);
  clock_->advance(1ms);  // its calls begin after that answer
  std::vector<ServerBound::Place> held;
  RequestScope scope;
  auto first = web->enter(CancelToken::none(), ServerBound::Kind::Read);
  ASSERT_TRUE(first) << first.error().msg;
  // Control: the slow part is free, the unbacked call takes it.
  auto second = web->enter(CancelToken::none(), ServerBound::Kind::Read);
  ASSERT_TRUE(second) << second.error().msg;
  EXPECT_EQ(web->load().requestCalls, 2u);
  second = ServerBound::Place();
  // The slow part taken by a server that never answered: the call waits for an answer.
  auto silent = hung->enter(CancelToken::none(), ServerBound::Kind::Read);
  ASSERT_TRUE(silent) << silent.error().msg;
  std::optional<Result<ServerBound::Place>> got;
  std::thread waiter([&] {
    RequestScope inner;
    got.emplace(web->enter(CancelToken::none(), ServerBound::Kind::Read));
  });
  ASSERT_TRUE(test::eventually([&] { return web->load().requestCalls == 2; }));
  EXPECT_FALSE(got.has_value());
  first->answered();
  waiter.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().msg : "");
}

// A healthy call waiting for the budget while another server's calls hold it takes a place
// once those calls pass slowAfter unanswered (the newest is cut), not at the end of its wait.
TEST_F(ServerBoundTest, AWaitingCallIsPlacedOnceHeldCallsTurnSlow) {
  // A budget of 8 (its last place a first call's), the slow part 1.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 30s, .requestCalls = 4,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  auto installs = std::make_shared<ServerBound>("installs");
  auto hung = std::make_shared<ServerBound>("answered-then-hung");
  auto web = std::make_shared<ServerBound>("web-waits");
  for (auto* s : {installs.get(), hung.get(), web.get()}) answerOnce(*s);
  RequestScope scope;
  std::vector<ServerBound::Place> held;
  // Each call begins a little after the one before; a long call is answered at its headers.
  auto hold = [&](ServerBound& s, ServerBound::Kind kind, const CancelToken& token = CancelToken::none()) {
    clock_->advance(1ms);
    auto p = s.enter(token, kind);
    ASSERT_TRUE(p) << p.error().msg;
    if (kind == ServerBound::Kind::Long) p->answered();
    held.push_back(std::move(*p));
  };
  for (int i = 0; i < 4; ++i) hold(*installs, ServerBound::Kind::Long);  // a healthy server's installs
  CancelToken first, second;
  hold(*hung, ServerBound::Kind::Write, first);   // in the healthy rest
  hold(*hung, ServerBound::Kind::Write, second);  // unbacked: the slow part
  hold(*web, ServerBound::Kind::Long);            // the budget's last place, a first call's
  ASSERT_EQ(ServerBound::allServersRequestCalls(), 7u);
  std::optional<Result<ServerBound::Place>> got;
  std::thread waiter([&] {
    RequestScope inner;
    got.emplace(web->enter(CancelToken::none(), ServerBound::Kind::Read));
  });
  ASSERT_TRUE(test::eventually([&] { return web->load().requestCalls == 2; })) << "it waits for the budget";
  EXPECT_FALSE(got.has_value());
  EXPECT_FALSE(first.cancelled() || second.cancelled()) << "control: not cut while the server may still answer";
  clock_->advance(6s);
  EXPECT_TRUE(test::eventually([&] { return second.cancelled(); }));
  waiter.join();
  ASSERT_TRUE(got && *got) << (got && !*got ? got->error().msg : "");
  EXPECT_FALSE(first.cancelled()) << "the slow part keeps its call";
  *got = ServerBound::Place();
  held.clear();
  EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
}

// A short call is answered once its answer is whole, a long one once its headers arrive: a
// server that sends a short call's headers and holds its body is slow past slowAfter and stays
// slow after the call ends so; one that answers whole, or streams a long call's answer for
// hours, stays healthy.
TEST_F(ServerBoundTest, AShortCallIsAnsweredOnlyWhole) {
  setServerLimits({.writes = 4, .reads = 4, .longCalls = 4, .waiting = 4, .wait = 200ms, .slowAfter = 5s});
  struct Row {
    std::string name;
    ServerBound::Kind kind;
    bool whole;        // the answer arrived to its end before the call ended
    bool slowDuring;   // past slowAfter, the answer still open
    bool slowAfter;    // once the call ended
  } rows[] = {
      {"control: a read answered whole", ServerBound::Kind::Read, true, true, false},
      {"a read whose body is held", ServerBound::Kind::Read, false, true, true},
      {"a write whose body is held", ServerBound::Kind::Write, false, true, true},
      {"a long call streaming past slowAfter", ServerBound::Kind::Long, false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bound = std::make_shared<ServerBound>("drip-" + row.name);
    auto& b = *bound;
    answerOnce(b);
    clock_->advance(1ms);
    auto p = b.enter(CancelToken::none(), row.kind);
    ASSERT_TRUE(p) << p.error().msg;
    p->headersArrived();
    clock_->advance(6s);
    EXPECT_EQ(b.load().slow, row.slowDuring);
    if (row.whole) p->answered();
    *p = ServerBound::Place();
    EXPECT_EQ(b.load().slow, row.slowAfter);
  }
}

// A server whose call is outstanding past slowAfter is slow only while it answers nothing
// else: one that keeps answering (a busy server, its calls queued on a loaded machine) is
// not counted with hung servers.
TEST_F(ServerBoundTest, AServerThatKeepsAnsweringIsNotSlow) {
  setServerLimits({.writes = 4, .reads = 4, .longCalls = 4, .waiting = 4, .wait = 200ms, .slowAfter = 5s});
  struct Row {
    std::string name;
    std::chrono::seconds answeredAgo;  // another call answered this long before now; <0: none
    bool slow;
  } rows[] = {
      {"control: nothing answered since the call began", std::chrono::seconds(-1), true},
      {"another call answered 1 s ago", 1s, false},
      {"another call answered 4 s ago", 4s, false},
      {"the last answer 6 s ago", 6s, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto bound = std::make_shared<ServerBound>("busy-" + row.name);
    answerOnce(*bound);
    clock_->advance(1ms);
    auto p = bound->enter(CancelToken::none(), ServerBound::Kind::Read);
    ASSERT_TRUE(p) << p.error().msg;
    if (row.answeredAgo.count() >= 0) {
      clock_->advance(10s - row.answeredAgo);
      answerOnce(*bound);
      clock_->advance(row.answeredAgo);
    } else {
      clock_->advance(10s);
    }
    EXPECT_EQ(bound->load().slow, row.slow);
    p->answered();
  }
}

// Servers not tried since the start share the budget's last eighth for one call each; a call
// of it that passes slowAfter unanswered (its server hangs) gives its place to the next
// untried server, which may answer: eighteen hung servers asked before a healthy one after a
// restart do not keep the healthy one's first call out.
TEST_F(ServerBoundTest, TheReserveGoesToServersThatMayAnswer) {
  // A budget of 8, its last place the reserve; the slow part 1.
  setServerLimits({.writes = 8, .reads = 8, .longCalls = 4, .waiting = 8, .wait = 200ms, .requestCalls = 4,
                   .requestBudget = 8, .slowCalls = 1, .slowAfter = 5s});
  struct Row {
    std::string name;
    std::chrono::seconds heldFor;  // how long the hung servers' calls were outstanding
    bool granted;
  } rows[] = {
      {"the reserve's call still within slowAfter", 1s, false},
      {"the reserve's call unanswered past slowAfter", 6s, true},
  };
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    std::vector<ServerBound::Place> held;
    CancelToken reserveCall;
    // Two servers asked first that never answer: the slow part, then the reserve.
    for (int i = 0; i < 2; ++i) {
      auto hung = std::make_shared<ServerBound>(fmt::format("untried-hung{}-{}", round, i));
      RequestScope scope;
      CancelToken token;
      auto p = hung->enter(i == 1 ? reserveCall : token, ServerBound::Kind::Read);
      ASSERT_TRUE(p) << p.error().msg;
      held.push_back(std::move(*p));
    }
    clock_->advance(row.heldFor);
    auto fresh = std::make_shared<ServerBound>(fmt::format("untried-healthy{}", round));
    RequestScope scope;
    auto p = fresh->enter(CancelToken::none(), ServerBound::Kind::Read);
    EXPECT_EQ(p.has_value(), row.granted) << (p ? "" : p.error().msg);
    EXPECT_EQ(reserveCall.cancelled(), row.granted) << "the hung server's call in the reserve is cut for it";
    if (p) *p = ServerBound::Place();
    held.clear();
    EXPECT_EQ(ServerBound::allServersRequestCalls(), 0u);
  }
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
