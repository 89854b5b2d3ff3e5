// A periodic worker's pass over many servers: hung servers past the ones that answer stop
// counting, so a healthy server's items run while they hang, up to a bound of threads; and
// a server that gives no answer ends its part of the pass after one call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/answer_bound.hpp"
#include "services/server_fanout.hpp"
#include "support/eventually.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;

TEST(ServerFanout, HungServersDelayOnlyTheirOwnItems) {
  struct Case {
    const char* what;
    FanoutWidth width;
    int hung;  // the first groups hang until the end; the last one answers at once
    bool healthyRunsMeanwhile;
  } cases[] = {
      {"four hung servers beside two that answer", {.answering = 2, .slow = 4, .slowAfter = 0ms}, 4, true},
      {"more hung servers than threads", {.answering = 2, .slow = 2, .slowAfter = 0ms}, 4, false},
      // control: hung servers that do not count as slow yet hold the answering places
      {"hung servers not yet slow", {.answering = 2, .slow = 4, .slowAfter = 1h}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> release{false}, healthyRan{false};
    std::atomic<int> hanging{0}, most{0}, now{0};
    const std::size_t groups = static_cast<std::size_t>(c.hung) + 1;
    std::thread pass([&] {
      sideBySide(groups, c.width, [&](std::size_t g) {
        const int at = ++now;
        for (int m = most.load(); at > m && !most.compare_exchange_weak(m, at);) {
        }
        if (g + 1 == groups) {
          healthyRan = true;
        } else {
          ++hanging;
          test::eventually([&] { return release.load(); }, 60s);
        }
        --now;
      });
    });
    const int threads = static_cast<int>(std::min<std::size_t>(c.width.answering + c.width.slow, groups));
    EXPECT_TRUE(test::eventually([&] { return hanging.load() == std::min(c.hung, threads); }));
    if (c.healthyRunsMeanwhile) {
      EXPECT_TRUE(test::eventually([&] { return healthyRan.load(); }));
    } else {
      EXPECT_FALSE(healthyRan.load()) << "ran past the bound of threads";
    }
    release = true;
    pass.join();
    EXPECT_TRUE(healthyRan.load());
    EXPECT_LE(most.load(), threads);
  }
}

TEST(ServerFanout, AServerWithoutAnAnswerEndsItsPartOfThePass) {
  const Error unanswered("agent: execute request GET /api/v1/x: Timeout was reached");
  const Error refused("agent: request GET /api/v1/x returned HTTP 500: {\"error\":\"no\"}");
  struct Case {
    const char* what;
    std::optional<Error> failure;  // of every call
    int asked;                     // of three items
  } cases[] = {
      {"no answer", unanswered, 1},
      {"an answer past its bound", agent::answerTooLarge(8), 1},
      // controls: a refusal is an answer, and a server that answers is asked everything
      {"refusals", refused, 3},
      {"answers", std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerPass pass(CancelToken(), "test worker", 7);
    int asked = 0;
    for (int item = 0; item < 3; ++item) {
      if (!pass.open()) break;
      ++asked;
      if (c.failure) pass.failed(*c.failure);
    }
    EXPECT_EQ(asked, c.asked);
  }
}

}  // namespace
}  // namespace hd::services
