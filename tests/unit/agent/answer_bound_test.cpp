// The parse of an agent's answer is bounded by what it allocates, not only by its bytes: an
// answer of many small values costs several times its size once parsed, while a long
// string near the bytes bound (a file's contents) still parses.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/answer_bound.hpp"

namespace hd::agent {
namespace {

std::string repeated(std::string_view open, std::string_view item, std::size_t bytes, std::string_view close) {
  std::string out(open);
  out.reserve(bytes + item.size() + close.size());
  while (out.size() < bytes) out += item;
  out.pop_back();  // the last separator
  out += close;
  return out;
}

TEST(AnswerBound, AParseIsBoundedByWhatItAllocates) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t limit;
    bool parses;
  } cases[] = {
      {"control: a record", R"({"status":"ok","items":["a","b"]})", kDefaultAnswerLimit, true},
      {"control: a file's contents near the content bound", "\"" + std::string(15u << 20, 'x') + "\"",
       kContentAnswerLimit, true},
      {"a log tail of small strings within the bytes bound", repeated("[", "\"a\",", 14u << 20, "]"),
       kContentAnswerLimit, false},
      {"a list of small numbers", repeated("[", "0,", 7u << 20, "]"), kDefaultAnswerLimit, false},
      {"text past the bytes bound", "\"" + std::string(kDefaultAnswerLimit, 'x') + "\"", kDefaultAnswerLimit, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.text.size(), c.limit + 2);
    auto v = parseBounded(c.text, c.limit);
    if (c.parses) {
      ASSERT_TRUE(v) << v.error().msg;
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is(kAnswerTooLarge)) << v.error().msg;
  }
}

// Parses and the values they made share one process-wide budget past each parse's own first
// bytes: many huge answers at once are refused once it is spent (counted by the allocator),
// while a small answer still parses, and everything comes back when the values go.
TEST(AnswerBound, AllParsesShareOneBudget) {
  const std::size_t saved = parseMemoryBudget();
  setParseMemoryBudget(16u << 20);
  // A log tail of 8 MiB in lines of 60 characters: more than 5 MiB past its own allowance
  // once parsed, so at most two such values fit in the budget.
  const std::string line = "\"" + std::string(60, 'x') + "\",";
  const std::string huge = repeated("[", line, 8u << 20, "]");
  ASSERT_EQ(parseMemoryShared(), 0u);

  std::vector<std::optional<Result<boost::json::value>>> got(8);
  {
    std::vector<std::thread> tails;
    for (auto& g : got) tails.emplace_back([&] { g.emplace(parseBounded(huge, kContentAnswerLimit)); });
    for (auto& t : tails) t.join();
  }
  std::size_t refused = 0;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    if (*g) continue;
    EXPECT_TRUE(g->error().is(kAnswerTooLarge)) << g->error().msg;
    EXPECT_NE(g->error().msg.find("all agent answers' parses share"), std::string::npos) << g->error().msg;
    ++refused;
  }
  EXPECT_GE(refused, 5u);
  EXPECT_LE(parseMemoryShared(), 16u << 20);
  // Whatever the threads' order left held, more huge answers are held until one is refused.
  std::vector<boost::json::value> held;
  for (;;) {
    auto v = parseBounded(huge, kContentAnswerLimit);
    if (!v) break;
    held.push_back(std::move(*v));
    ASSERT_LE(held.size(), 3u);
  }
  EXPECT_LE(parseMemoryShared(), 16u << 20);

  struct Case {
    const char* what;
    std::string text;
    bool parses;
  } cases[] = {
      {"control: a small answer while the huge ones hold the budget", repeated("[", line, 900u << 10, "]"), true},
      {"control: a record", R"({"status":"ok"})", true},
      {"another huge answer", huge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = parseBounded(c.text, kContentAnswerLimit);
    EXPECT_EQ(v.has_value(), c.parses) << (v ? "" : v.error().msg);
  }
  // The values gone, the budget is whole again and a huge answer parses.
  got.clear();
  held.clear();
  EXPECT_EQ(parseMemoryShared(), 0u);
  EXPECT_TRUE(parseBounded(huge, kContentAnswerLimit));
  EXPECT_EQ(parseMemoryShared(), 0u);
  setParseMemoryBudget(saved);
}

}  // namespace
}  // namespace hd::agent
