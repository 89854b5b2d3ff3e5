// The parse of an agent's answer is bounded by what it allocates, not only by its bytes: an
// answer of many small values costs several times its size once parsed, while a long
// string near the bytes bound (a file's contents) still parses.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/answer_bound.hpp"
#include "support/spool_dir.hpp"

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

std::string bytesOf(const AnswerBytes& b) {
  std::string out;
  EXPECT_TRUE(b.copyTo([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  }));
  return out;
}

// Parses and the values they made share one process-wide budget past each answer's own
// first bytes: many huge parses at once are refused once it is spent (counted by the
// allocator), while a small one still passes, and everything comes back when they go.
// Answers held whole as bytes (screenshots, reports) take none of it, however many.
TEST(AnswerBound, AllParsesShareOneBudget) {
  const std::size_t saved = parseMemoryBudget();
  setParseMemoryBudget(16u << 20);
  test::SpoolDir dir;
  const auto savedSpool = answerSpool();
  setAnswerSpool(std::make_shared<http::SpoolDisk>(dir.path, 1u << 30));
  // A log tail of 8 MiB in lines of 60 characters: more than 5 MiB past its own allowance
  // once parsed: at most three such answers fit in the budget. A screenshot of 6 MiB.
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
  for (const auto& g : parsed) {
    ASSERT_TRUE(g.has_value());
    if (*g) continue;
    EXPECT_TRUE(g->error().is(kAnswerTooLarge)) << g->error().msg;
    EXPECT_NE(g->error().msg.find("all agent answers share"), std::string::npos) << g->error().msg;
    ++refused;
  }
  EXPECT_GE(refused, 5u);
  for (const auto& g : read) {
    ASSERT_TRUE(g.has_value());
    ASSERT_TRUE(*g) << (*g).error().msg;
  }
  EXPECT_LE(parseMemoryShared(), 16u << 20);
  // Whatever the threads' order left held, more huge parses are held until refused.
  std::vector<boost::json::value> heldValues;
  while (auto v = parseBounded(huge, kContentAnswerLimit)) {
    heldValues.push_back(std::move(*v));
    ASSERT_LE(heldValues.size(), 3u);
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
      {"a small screenshot", std::string(900u << 10, 'x'), true, true},
      {"a screenshot at the content bound", std::string(kContentAnswerLimit, 's'), true, true},
      {"another huge answer", huge, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = parseMemoryShared();
    if (c.raw) {
      auto b = rawAnswer(c.text);
      ASSERT_EQ(b.has_value(), c.passes) << (b ? "" : b.error().msg);
      EXPECT_EQ(parseMemoryShared(), before) << "a raw answer takes nothing from the budget";
      EXPECT_TRUE(bytesOf(*b) == c.text);
      auto handed = b->handOn();
      EXPECT_EQ(parseMemoryShared(), before) << "nor when handed on";
    } else {
      auto v = parseBounded(c.text, kContentAnswerLimit);
      EXPECT_EQ(v.has_value(), c.passes) << (v ? "" : v.error().msg);
    }
    EXPECT_EQ(parseMemoryShared(), before) << "what a refused or freed answer took is given back";
  }
  parsed.clear();
  read.clear();
  heldValues.clear();
  EXPECT_EQ(parseMemoryShared(), 0u);
  EXPECT_TRUE(parseBounded(huge, kContentAnswerLimit));
  EXPECT_EQ(parseMemoryShared(), 0u);
  setParseMemoryBudget(saved);
  setAnswerSpool(savedSpool);
}

// An answer held as bytes keeps its own part in memory and past it everything in one
// unlinked file of the spool, counted in the spool's disk until the bytes go; text made
// beside it (a report escaped) shares that part. Past the disk's share it is refused as an
// answer past its bound.
TEST(AnswerBound, RawAnswersPastTheirPartGoToAFile) {
  const std::size_t part = parseMemoryLimit(kSmallAnswer);
  test::SpoolDir dir;
  const auto savedSpool = answerSpool();
  auto disk = std::make_shared<http::SpoolDisk>(dir.path, 20u << 20);
  setAnswerSpool(disk);
  std::string varied(kContentAnswerLimit, '\0');
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>(i * 131 + i / 7919);
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t othersOnDisk;  // what other holders keep on the disk meanwhile
    bool passes;
    bool inFile;
  } cases[] = {
      {"control: an answer of its own part", part, 0, true, false},
      {"one byte past its part", part + 1, 0, true, true},
      {"an answer at the content bound", kContentAnswerLimit, 0, true, true},
      {"control: its part while the disk is spent", part, 20u << 20, true, false},
      {"past its part while the disk is nearly spent", kContentAnswerLimit, 8u << 20, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::SpoolDisk::Share others(disk);
    ASSERT_TRUE(others.promise(c.othersOnDisk));
    others.wrote(c.othersOnDisk);
    const std::string text = varied.substr(0, c.size);
    {
      auto b = rawAnswer(text);
      ASSERT_EQ(b.has_value(), c.passes) << (b ? "" : b.error().msg);
      if (!b) {
        EXPECT_TRUE(b.error().is(kAnswerTooLarge)) << b.error().msg;
        EXPECT_EQ(dir.openFiles(), 0) << "the refused answer's file is closed";
        EXPECT_EQ(disk->written(), c.othersOnDisk);
        continue;
      }
      EXPECT_EQ(b->inFile(), c.inFile);
      EXPECT_EQ(dir.openFiles(), c.inFile ? 1 : 0);
      EXPECT_EQ(disk->written(), c.othersOnDisk + (c.inFile ? c.size : 0));
      EXPECT_TRUE(bytesOf(*b) == text) << "bytes differ";
    }
    EXPECT_EQ(dir.openFiles(), 0) << "the file closes with the bytes";
    EXPECT_EQ(disk->written(), c.othersOnDisk) << "their disk given back";
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no file left behind";
  {
    // A report in 2 MiB of memory leaves the text made beside it the rest of its part;
    // past it, that text goes to a file of its own.
    auto report = rawAnswer(varied.substr(0, 2u << 20));
    ASSERT_TRUE(report) << report.error().msg;
    auto made = AnswerBytes::besides(*report);
    ASSERT_TRUE(made.append(std::string(900u << 10, 'x')));
    EXPECT_FALSE(made.inFile()) << "control: within the rest of the part";
    ASSERT_TRUE(made.append(std::string(1u << 20, 'x')));
    EXPECT_TRUE(made.inFile());
    EXPECT_EQ(made.size(), (900u << 10) + (1u << 20));
  }
  setAnswerSpool(savedSpool);
}

}  // namespace
}  // namespace hd::agent
