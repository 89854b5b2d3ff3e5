// Pulled answers: their exchanges share one bounded pool of threads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "fake-agent/fake_agent.hpp"
#include "services/http_pull.hpp"
#include "support/eventually.hpp"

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

}  // namespace
}  // namespace hd::services
