// One pooled connection per request: the statements and transactions of a request share
// the connection taken at its first statement; it goes back before an agent call and
// before the answer, a broken one is replaced, and a small pool under many requests with
// transactions does not deadlock.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <pqxx/pqxx>

#include "agent/client.hpp"
#include "core/request_scope.hpp"
#include "db/db.hpp"
#include "fake-agent/fake_agent.hpp"
#include "http/context.hpp"
#include "http/server.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test {
namespace {

using namespace std::chrono_literals;

db::PoolPtr openScopePool(int maxOpen) {
  auto pool = db::Pool::open(db::conninfo(testDBConfig()), {.maxOpen = maxOpen, .maxIdle = maxOpen, .maxLifetime = 300s});
  EXPECT_TRUE(pool) << pool.error().msg;
  return pool ? *pool : nullptr;
}

std::int64_t backendPID(db::Session& s) {
  auto r = s.query("SELECT pg_backend_pid()");
  EXPECT_TRUE(r) << r.error().msg;
  return r ? (*r)[0][0].as<std::int64_t>() : -1;
}

// Connections of the pool handed out right now.
int leased(const db::PoolPtr& pool) {
  auto st = pool->stats();
  return st.open - st.idle;
}

// A terminated backend ends on its own time: waits until the server no longer lists it,
// asking from a thread without a request scope (the caller's may hold the broken one).
bool backendGone(db::Session& s, std::int64_t pid) {
  bool gone = false;
  std::thread([&] {
    gone = eventually([&] {
      auto r = s.query("SELECT count(*) FROM pg_stat_activity WHERE pid = $1", {pid});
      return r && (*r)[0][0].as<int>() == 0;
    });
  }).join();
  return gone;
}

TEST(RequestScope, StatementsAndTransactionsOfOneRequestShareItsConnection) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(4);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  {
    RequestScope scope;
    auto first = backendPID(d);
    EXPECT_EQ(leased(pool), 1);
    EXPECT_EQ(backendPID(d), first);
    std::int64_t inTx = 0, insideCallback = 0;
    ASSERT_TRUE(d.transaction([&](db::Tx& tx) -> Status {
      inTx = backendPID(tx);
      // A plain statement in the callback cannot use the connection the transaction runs on.
      insideCallback = backendPID(d);
      return ok();
    }));
    EXPECT_EQ(inTx, first);
    EXPECT_NE(insideCallback, first);
    EXPECT_EQ(backendPID(d), first);
    EXPECT_EQ(leased(pool), 1);

    // Released before a long wait; the next statement takes one again.
    RequestScope::release();
    EXPECT_EQ(leased(pool), 0);
    EXPECT_GT(backendPID(d), 0);
    EXPECT_EQ(leased(pool), 1);

    // Not while a transaction runs on it.
    ASSERT_TRUE(d.transaction([&](db::Tx& tx) -> Status {
      RequestScope::release();
      EXPECT_EQ(leased(pool), 1);
      return tx.exec("SELECT 1").has_value() ? ok() : fail("select");
    }));
  }
  EXPECT_EQ(leased(pool), 0);
}

TEST(RequestScope, ABrokenConnectionIsReplaced) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(2);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  db::DB other(pool);
  RequestScope scope;
  auto pid = backendPID(d);
  {
    // Terminated from outside the scope (a thread without one).
    std::thread killer([&] { ASSERT_TRUE(other.query("SELECT pg_terminate_backend($1)", {pid})); });
    killer.join();
  }
  EXPECT_TRUE(backendGone(other, pid));  // the backend ends on its own time
  EXPECT_FALSE(d.query("SELECT 1"));
  auto next = backendPID(d);
  EXPECT_GT(next, 0);
  EXPECT_NE(next, pid);
  EXPECT_EQ(pool->stats().open, 1);

  // Also when the transaction is what finds it broken.
  std::thread killer([&] { ASSERT_TRUE(other.query("SELECT pg_terminate_backend($1)", {next})); });
  killer.join();
  EXPECT_TRUE(backendGone(other, next));
  EXPECT_FALSE(d.transaction([](db::Tx& tx) -> Status {
    auto r = tx.exec("SELECT 1");
    return r ? ok() : Status(std::unexpected(r.error()));
  }));
  EXPECT_GT(backendPID(d), 0);
  EXPECT_EQ(pool->stats().open, 1);
}

// Through the router: the dispatch opens the scope, the answer gives the connection back.
TEST(RequestScope, TheRequestDispatchHoldsTheConnectionUntilTheAnswer) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(4);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  http::Engine e;
  int leasedBeforeAnswer = -1, leasedAfterAnswer = -1;
  std::int64_t a = 0, b = 0;
  e.GET("/x", [&](http::Context& c) {
    a = backendPID(d);
    b = backendPID(d);
    leasedBeforeAnswer = leased(pool);
    c.JSON(200, boost::json::object{{"ok", true}});
    leasedAfterAnswer = leased(pool);
  });
  auto req = http::testing::makeRequest("GET", "/x");
  http::testing::Recorder w;
  e.Serve(req, w);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(a, b);
  EXPECT_EQ(leasedBeforeAnswer, 1);
  EXPECT_EQ(leasedAfterAnswer, 0);
  EXPECT_EQ(leased(pool), 0);
}

TEST(RequestScope, AnAgentCallHoldsNoPoolSlot) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(1);  // one connection: a held one would stall everyone else
  ASSERT_TRUE(pool);
  db::DB d(pool);
  auto agent = fake::FakeAgent::start({.token = "scope-token"}).value();
  auto inAgent = std::make_shared<fake::ReplyGate>();
  agent->script("GET", "/api/v1/system/info", fake::Reply::data(boost::json::object{{"v", 1}}).heldBy(inAgent));
  auto client = agent::NewClient(agent->baseURL(), "scope-token", agent->fingerprint());

  http::Engine e;
  std::atomic<bool> inCall{false}, callDone{false};
  bool agentOK = false;
  e.GET("/x", [&](http::Context& c) {
    backendPID(d);
    inCall = true;
    agentOK = client->DoRaw(CancelToken::none(), "GET", "/api/v1/system/info", std::nullopt).has_value();
    callDone = true;
    backendPID(d);
    c.Status(204);
  });
  std::thread request([&] {
    auto req = http::testing::makeRequest("GET", "/x");
    http::testing::Recorder w;
    e.Serve(req, w);
  });
  EXPECT_TRUE(eventually([&] { return inAgent->reached() == 1; }));
  EXPECT_TRUE(inCall.load());
  // Another caller gets the only connection while the request waits for the agent.
  EXPECT_GT(backendPID(d), 0);
  EXPECT_FALSE(callDone.load());
  inAgent->open();
  request.join();
  EXPECT_TRUE(agentOK);
  agent->stop();
}

// A streamed request body still arriving: the handler waits for the client without a slot.
TEST(RequestScope, AStreamedBodyReadHoldsNoPoolSlot) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(2);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  auto engine = std::make_shared<http::Engine>();
  std::atomic<bool> reading{false};
  engine->POST("/up", [&](http::Context& c) {
    backendPID(d);
    reading = true;
    std::string all;
    char buf[64];
    for (;;) {
      auto n = c.BodyStream().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    c.String(200, all);
  }).StreamBody().MaxBody(http::kNoBodyLimit);  // pulled by the handler: a bounded body arrives before it
  http::ServerOptions o;
  o.addr = "127.0.0.1:0";
  http::useBodyRules(o, engine);
  http::Server server(o, [engine](http::Request& q, http::ResponseWriter& w) { engine->Serve(q, w); });
  ASSERT_TRUE(server.listen());
  std::thread serving([&] { EXPECT_TRUE(server.serve()); });

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string head = "POST /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  EXPECT_TRUE(eventually([&] { return reading.load(); }));
  EXPECT_TRUE(eventually([&] { return leased(pool) == 0; }))
      << "the connection stayed with a request waiting for its body";
  ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("hello")) << answer;
  (void)server.shutdown(2s);
  serving.join();
}

// Many requests with transactions on a pool of two: each request holds at most one
// connection, so they all finish.
TEST(RequestScope, ASmallPoolUnderManyRequestsWithTransactionsDoesNotDeadlock) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(2);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  http::Engine e;
  std::atomic<int> mismatched{0};
  e.GET("/x", [&](http::Context& c) {
    auto pid = backendPID(d);
    std::int64_t inTx = 0;
    auto st = d.transaction([&](db::Tx& tx) -> Status {
      inTx = backendPID(tx);
      auto r = tx.exec("SELECT pg_sleep(0.002)");
      return r ? ok() : Status(std::unexpected(r.error()));
    });
    if (!st || inTx != pid || backendPID(d) != pid) ++mismatched;
    c.Status(st ? 204 : 500);
  });
  auto run = std::async(std::launch::async, [&] {
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t)
      clients.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto req = http::testing::makeRequest("GET", "/x");
          http::testing::Recorder w;
          e.Serve(req, w);
          if (w.status != 204) ++failed;
        }
      });
    for (auto& t : clients) t.join();
    return failed.load();
  });
  if (run.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "requests deadlocked on the pool";
    std::_Exit(1);  // the stuck threads cannot be joined
  }
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(mismatched.load(), 0);
  EXPECT_LE(pool->stats().open, 2);
}

// What the database does under a request reaches its answer as the caller's concern only:
// a lost connection is 503 with when to try again, a refused statement never quotes the
// server's text, and a read of an id beyond bigint's range finds nothing.
TEST(RequestScope, DatabaseFailuresAreAnsweredWithoutTheirText) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openScopePool(2);
  ASSERT_TRUE(pool);
  db::DB d(pool);
  http::Engine e;
  auto answerError = [](http::Context& c, const Error& err) {
    c.JSON(err.is(db::kNotFound) ? 404 : 500, boost::json::object{{"data", nullptr}, {"error", err.msg}, {"message", "Fehler"}});
  };
  e.GET("/plain", [&](http::Context& c) { answerError(c, Error("site create: disk full")); });
  e.GET("/terminated", [&](http::Context& c) {
    auto r = d.query("SELECT pg_terminate_backend(pg_backend_pid())");
    if (r) r = d.query("SELECT 1");  // the session may end after its own answer
    answerError(c, r ? Error("no failure") : r.error());
  });
  e.GET("/refused", [&](http::Context& c) {
    auto r = d.query("SELECT 1 / (2 - $1::int)", {std::int64_t{2}});
    answerError(c, r ? Error("no failure") : Error("load site: " + r.error().msg));
  });
  // Many refused statements: the one quoted is the last.
  e.GET("/many", [&](http::Context& c) {
    Error last("no failure");
    for (int i = 0; i < 12; ++i)
      if (auto r = d.query("SELECT $1::int", {fmt::format("v{}", i)}); !r) last = r.error();
    answerError(c, Error("import: " + last.msg));
  });
  // A text holding an earlier one (a value that quotes it), and one quoted deeper than the
  // answer's own keys.
  e.GET("/nested", [&](http::Context& c) {
    auto first = d.query("SELECT $1::int", {std::string("v")});
    auto second = d.query("SELECT $1::int", {first ? std::string() : first.error().msg});
    if (first || second) return answerError(c, Error("no failure"));
    c.JSON(500, boost::json::object{{"data", boost::json::object{{"failed", boost::json::array{second.error().msg}}}},
                                    {"error", "import: " + second.error().msg},
                                    {"message", "Fehler"}});
  });
  e.GET("/beyond", [&](http::Context& c) {
    auto r = d.query("SELECT $1::bigint WHERE $1::bigint = 1", {std::uint64_t{1} << 63});
    answerError(c, r ? Error("no failure") : r.error());
  });
  e.GET("/in-range", [&](http::Context& c) {
    auto r = d.query("SELECT $1::bigint", {std::uint64_t{(std::uint64_t{1} << 63) - 1}});
    c.Status(r ? 204 : 500);
  });
  struct Row {
    std::string target;
    int status;
    std::string body;  // empty: not compared
    std::string retryAfter;
  } rows[] = {
      {"/plain", 500, R"({"data":null,"error":"site create: disk full","message":"Fehler"})", ""},
      {"/terminated", 503,
       R"({"data":null,"error":"database_unavailable","message":"Service temporarily unavailable, please retry"})", "2"},
      {"/refused", 500, R"({"data":null,"error":"load site: database error","message":"Fehler"})", ""},
      {"/many", 500, R"({"data":null,"error":"import: database error","message":"Fehler"})", ""},
      {"/nested", 500,
       R"({"data":{"failed":["database error"]},"error":"import: database error","message":"Fehler"})", ""},
      {"/beyond", 404, R"({"data":null,"error":"record not found","message":"Fehler"})", ""},
      {"/in-range", 204, "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto req = http::testing::makeRequest("GET", row.target);
    http::testing::Recorder w;
    e.Serve(req, w);
    EXPECT_EQ(w.status, row.status) << w.body;
    if (!row.body.empty()) {
      EXPECT_EQ(w.body, row.body);
    }
    std::string retryAfter;
    for (const auto& h : w.headers)
      if (h.name == "Retry-After") retryAfter = h.value;
    EXPECT_EQ(retryAfter, row.retryAfter);
  }
}

}  // namespace
}  // namespace hd::test
