// Pulled answers: their exchanges share one bounded pool of threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake-agent/fake_agent.hpp"
#include "services/http_pull.hpp"
#include "support/eventually.hpp"
#include "support/within.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;

// With every thread of the pool on an exchange that hangs, one more pull waits for a thread;
// dropped before it got one, its reader returns at once and its request is never sent.
TEST(HTTPBodyReader, PullsShareTheBoundedPool) {
  auto agent = fake::FakeAgent::start({.tls = false}).value();
  agent->addRoute("GET", "/slow", [](fake::Call&) { return fake::Reply::raw(200, "late").after(30s); }, true);
  agent->addRoute("GET", "/quick", [](fake::Call&) { return fake::Reply::raw(200, "body", "text/plain"); }, true);
  const std::string base = agent->baseURL();
  HTTPClient client;
  HTTPCallOptions opts;
  auto get = [&](const std::string& path) {
    return HTTPBodyReader::start(client, {.method = "GET", .url = base + path, .headers = {}, .body = {}}, opts);
  };

  std::vector<std::unique_ptr<HTTPBodyReader>> hanging;
  for (std::size_t i = 0; i < kHTTPPullWorkers; ++i) hanging.push_back(get("/slow"));
  test::eventually([&] { return agent->requests("GET", "/slow").size() >= kHTTPPullWorkers; });
  ASSERT_EQ(agent->requests("GET", "/slow").size(), kHTTPPullWorkers);

  auto waiting = get("/quick");
  EXPECT_LE(httpPullPool().threads(), kHTTPPullWorkers);
  waiting.reset();

  hanging.pop_back();  // its thread is free again
  auto next = get("/quick");
  auto status = next->head();
  ASSERT_TRUE(status) << status.error().msg;
  EXPECT_EQ(*status, 200);
  auto chunk = next->next();
  ASSERT_TRUE(chunk) << chunk.error().msg;
  EXPECT_EQ(*chunk, "body");
  EXPECT_EQ(agent->requests("GET", "/quick").size(), 1u);  // the dropped pull never went out
  hanging.clear();
  EXPECT_LE(httpPullPool().threads(), kHTTPPullWorkers);
}

// A pull whose request's client has gone, its token fired before the pull or while it waits
// (for a thread of the full pool, or for an answer that hangs), ends within a second with
// "context canceled"; a pull that had no thread sends nothing. Afterwards a quiet pull
// answers and the pool holds no more threads than its bound.
TEST(HTTPBodyReader, AWaitEndsWhenItsTokenFires) {
  auto agent = fake::FakeAgent::start({.tls = false}).value();
  agent->addRoute("GET", "/slow", [](fake::Call&) { return fake::Reply::raw(200, "late").after(30s); }, true);
  agent->addRoute("GET", "/quick", [](fake::Call&) { return fake::Reply::raw(200, "body", "text/plain"); }, true);
  const std::string base = agent->baseURL();
  HTTPClient client;
  auto get = [&](const std::string& path, const CancelToken& token) {
    HTTPCallOptions opts;
    opts.cancel = token;
    return HTTPBodyReader::start(client, {.method = "GET", .url = base + path, .headers = {}, .body = {}}, opts);
  };
  enum class Fire { Before, WaitingForAThread, WaitingForTheAnswer };
  struct Row {
    std::string name;
    Fire fire;
  } rows[] = {
      {"the pool full, the token fired before the pull", Fire::Before},
      {"the pool full, the token fired while the pull waits for a thread", Fire::WaitingForAThread},
      {"the token fired while the answer hangs", Fire::WaitingForTheAnswer},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<HTTPBodyReader>> hanging;
    if (row.fire != Fire::WaitingForTheAnswer) {
      const auto slowBefore = agent->requests("GET", "/slow").size();
      for (std::size_t i = 0; i < kHTTPPullWorkers; ++i) hanging.push_back(get("/slow", CancelToken()));
      ASSERT_TRUE(test::eventually(
          [&] { return agent->requests("GET", "/slow").size() >= slowBefore + kHTTPPullWorkers; }));
    }
    const std::string path = row.fire == Fire::WaitingForTheAnswer ? "/slow" : "/quick";
    const auto sentBefore = agent->requests("GET", path).size();
    CancelToken token;
    std::optional<std::chrono::steady_clock::time_point> firedAt;
    if (row.fire == Fire::Before) {
      token.cancel();
      firedAt = std::chrono::steady_clock::now();
    }
    auto reader = get(path, token);
    std::thread firer([&] {
      if (row.fire == Fire::Before) return;
      if (row.fire == Fire::WaitingForTheAnswer) {
        EXPECT_TRUE(test::eventually([&] { return agent->requests("GET", path).size() == sentBefore + 1; }));
      } else {
        std::this_thread::sleep_for(100ms);  // queued behind the hanging pulls
      }
      firedAt = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto status = test::within(5s, row.name, [&] { return reader->head(); });
    const auto answeredAt = std::chrono::steady_clock::now();
    firer.join();
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().msg.find("context canceled"), std::string::npos) << status.error().msg;
    ASSERT_TRUE(firedAt);
    EXPECT_LT(answeredAt - *firedAt, 1s);
    test::within(5s, "ending the pull", [&] { reader.reset(); });
    if (row.fire != Fire::WaitingForTheAnswer) {
      EXPECT_EQ(agent->requests("GET", path).size(), sentBefore) << "a pull without a thread sent its request";
    }
    test::within(60s, "ending the hanging pulls", [&] { hanging.clear(); });
    auto quiet = get("/quick", CancelToken());
    auto quietStatus = test::within(5s, "a quiet pull", [&] { return quiet->head(); });
    ASSERT_TRUE(quietStatus) << quietStatus.error().msg;
    EXPECT_EQ(*quietStatus, 200);
    EXPECT_LE(httpPullPool().threads(), kHTTPPullWorkers);
  }
}

}  // namespace
}  // namespace hd::services
