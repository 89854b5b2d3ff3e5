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

// An answer held whole as bytes, read in the pieces readBounded reads.
Result<AnswerBytes> rawAnswer(std::string_view text) {
  AnswerBytes out;
  for (std::size_t at = 0; at < text.size(); at += 16384)
    if (auto st = out.append(text.substr(at, 16384)); !st) return std::unexpected(st.error());
  return out;
}

// Parses, the values they made and answers held whole as bytes (screenshots, reports) share
// one process-wide budget past each answer's own first bytes: many huge answers of both kinds
// at once are refused once it is spent (counted by the allocator and the bytes' room), while
// a small answer of either kind still passes, and everything comes back when they go.
TEST(AnswerBound, AllAnswersShareOneBudget) {
  const std::size_t saved = parseMemoryBudget();
  setParseMemoryBudget(16u << 20);
  // A log tail of 8 MiB in lines of 60 characters: more than 5 MiB past its own allowance
  // once parsed; a screenshot of 6 MiB in 8 MiB of room: 5 MiB past it. At most three such
  // answers fit in the budget.
  const std::string line = "\"" + std::string(60, 'x') + "\",";
  const std::string huge = repeated("[", line, 8u << 20, "]");
  const std::string shot(6u << 20, 'x');
  ASSERT_EQ(parseMemoryShared(), 0u);

  std::vector<std::optional<Result<boost::json::value>>> parsed(8);
  std::vector<std::optional<Result<AnswerBytes>>> read(8);
  {
    std::vector<std::thread> answers;
    for (auto& g : parsed) answers.emplace_back([&] { g.emplace(parseBounded(huge, kContentAnswerLimit)); });
    for (auto& g : read) answers.emplace_back([&] { g.emplace(rawAnswer(shot)); });
    for (auto& t : answers) t.join();
  }
  std::size_t refused = 0;
  auto tally = [&](const auto& got) {
    for (const auto& g : got) {
      ASSERT_TRUE(g.has_value());
      if (*g) continue;
      EXPECT_TRUE(g->error().is(kAnswerTooLarge)) << g->error().msg;
      EXPECT_NE(g->error().msg.find("all agent answers share"), std::string::npos) << g->error().msg;
      ++refused;
    }
  };
  tally(parsed);
  tally(read);
  EXPECT_GE(refused, 13u);
  EXPECT_LE(parseMemoryShared(), 16u << 20);
  // Whatever the threads' order left held, more huge answers are held until both kinds are
  // refused.
  std::vector<boost::json::value> heldValues;
  std::vector<AnswerBytes> heldBytes;
  for (bool more = true; more;) {
    more = false;
    if (auto v = parseBounded(huge, kContentAnswerLimit)) {
      heldValues.push_back(std::move(*v));
      more = true;
    }
    if (auto b = rawAnswer(shot)) {
      heldBytes.push_back(std::move(*b));
      more = true;
    }
    ASSERT_LE(heldValues.size() + heldBytes.size(), 3u);
  }
  EXPECT_LE(parseMemoryShared(), 16u << 20);

  struct Case {
    const char* what;
    std::string text;
    bool raw;  // held whole as bytes, else parsed
    bool passes;
  } cases[] = {
      {"control: a small answer while the huge ones hold the budget", repeated("[", line, 900u << 10, "]"), false, true},
      {"control: a record", R"({"status":"ok"})", false, true},
      {"control: a small screenshot while the huge ones hold the budget", std::string(900u << 10, 'x'), true, true},
      {"another huge answer", huge, false, false},
      {"another huge screenshot", shot, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = parseMemoryShared();
    if (c.raw) {
      auto b = rawAnswer(c.text);
      EXPECT_EQ(b.has_value(), c.passes) << (b ? "" : b.error().msg);
    } else {
      auto v = parseBounded(c.text, kContentAnswerLimit);
      EXPECT_EQ(v.has_value(), c.passes) << (v ? "" : v.error().msg);
    }
    EXPECT_EQ(parseMemoryShared(), before) << "what a refused or freed answer took is given back";
  }
  {
    // Text made from a held answer (a report escaped as the server's own answer) shares the
    // answer's own part: a report in 2 MiB of room leaves it 1 MiB. The budget's rest taken.
    AnswerMemory rest;
    ASSERT_TRUE(rest.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));
    auto report = rawAnswer(std::string(2u << 20, 'x'));
    ASSERT_TRUE(report) << report.error().msg;
    auto made = AnswerBytes::besides(*report);
    EXPECT_TRUE(made.append(std::string(900u << 10, 'x'))) << "control: within the rest of the own part";
    auto past = made.append(std::string(1u << 20, 'x'));
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().is(kAnswerTooLarge));
    EXPECT_EQ(made.size(), 900u << 10) << "nothing appended";
  }
  // The answers gone, the budget is whole again: a huge screenshot is held, and handed on to
  // an answer of the server's own its part stays taken until that answer is written.
  parsed.clear();
  read.clear();
  heldValues.clear();
  heldBytes.clear();
  EXPECT_EQ(parseMemoryShared(), 0u);
  auto again = rawAnswer(shot);
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(parseMemoryShared(), (8u << 20) - parseMemoryLimit(kSmallAnswer));
  auto handed = again->handOn();
  EXPECT_EQ(handed.text.size(), shot.size());
  EXPECT_EQ(parseMemoryShared(), (8u << 20) - parseMemoryLimit(kSmallAnswer)) << "handed on, not yet written";
  handed.part.reset();
  EXPECT_EQ(parseMemoryShared(), 0u);
  EXPECT_TRUE(parseBounded(huge, kContentAnswerLimit));
  EXPECT_EQ(parseMemoryShared(), 0u);
  setParseMemoryBudget(saved);
}

}  // namespace
}  // namespace hd::agent
