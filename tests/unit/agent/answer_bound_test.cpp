// The parse of an agent's answer is bounded by what it allocates, not only by its bytes: an
// answer of many small values costs several times its size once parsed, while a long
// string near the bytes bound (a file's contents) still parses.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace hd::agent
