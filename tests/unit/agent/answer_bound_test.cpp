// The parse of an agent's answer is bounded by what it allocates, not only by its bytes: an
// answer of many small values costs several times its size once parsed, while a long
// string near the bytes bound (a file's contents) still parses.
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/answer_bound.hpp"
#include "agent/server_bound.hpp"
#include "core/clock.hpp"
#include "core/request_scope.hpp"
#include "support/eventually.hpp"
#include "support/spool_dir.hpp"
#include "support/within.hpp"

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
  // Each answer's own bound holds whatever the budget all parses share: a budget far larger
  // than any answer's bound hides nothing.
  const std::size_t savedBudget = parseMemoryBudget();
  for (const std::size_t budget : {kParseMemoryBudget, std::size_t{1} << 30}) {
    setParseMemoryBudget(budget);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} (a budget of {} MiB)", c.what, budget >> 20));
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
  setParseMemoryBudget(savedBudget);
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
  setAnswerSpool(std::make_shared<hd::SpoolDisk>(dir.path, 1u << 30));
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
// beside it (a report escaped) shares that part. Past the disk's share, or the half of it all
// held answers keep to, it is refused as an answer past its bound.
TEST(AnswerBound, RawAnswersPastTheirPartGoToAFile) {
  const std::size_t part = parseMemoryLimit(kSmallAnswer);
  test::SpoolDir dir;
  const auto savedSpool = answerSpool();
  auto disk = std::make_shared<hd::SpoolDisk>(dir.path, 40u << 20);
  setAnswerSpool(disk);
  std::string varied(kContentAnswerLimit, '\0');
  for (std::size_t i = 0; i < varied.size(); ++i) varied[i] = static_cast<char>(i * 131 + i / 7919);
  struct Case {
    const char* what;
    std::size_t size;
    std::uint64_t othersOnDisk;  // what other holders keep on the disk meanwhile
    bool passes;
    bool inFile;
    // The others hold answers too: all answers together keep to half the disk, so uploads
    // keep the rest however many answers wait for slow clients.
    bool othersAnswers = false;
  } cases[] = {
      {"control: an answer of its own part", part, 0, true, false},
      {"one byte past its part", part + 1, 0, true, true},
      {"an answer at the content bound", kContentAnswerLimit, 0, true, true},
      {"control: its part while the disk is spent", part, 40u << 20, true, false},
      {"past its part while the disk is nearly spent", kContentAnswerLimit, 28u << 20, false, true},
      {"control: past its part while uploads hold a fifth", kContentAnswerLimit, 8u << 20, true, true},
      {"past its part while other answers hold a fifth", kContentAnswerLimit, 8u << 20, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hd::SpoolDisk::Share others(disk, c.othersAnswers ? hd::SpoolDisk::Holder::Answer : hd::SpoolDisk::Holder::Body);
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

// The answers' half of the spool is shared out by caller, a reseller's customers holding as
// one (each holding one, together they hold many). An answer that finds it full ends
// the newest answer being written (one its writer has) of the caller holding the most, two or
// more and more than the asker would with this one, as many as free what it needs, and takes
// the room; otherwise, ending none, it fails. An ended answer's bytes leave the count at
// once; every byte comes back once the shares go.
TEST(AnswerBound, HeldAnswersShareTheirHalfOutByCaller) {
  constexpr std::uint64_t kMiB = 1u << 20;
  // Answers keep to 12 MiB: six of 2 MiB.
  auto disk = std::make_shared<hd::SpoolDisk>(std::string(), 24 * kMiB);
  struct Held {
    hd::SpoolDisk::Share share;
    bool ended = false;
  };
  // R, S and T are customers of one reseller.
  auto shareOf = [&](char caller) {
    RequestScope scope;
    // As CallerLimit names them: a reseller's customers by their family.
    RequestScope::noteCaller(std::strchr("RST", caller) ? std::string("f7") : std::string(1, caller));
    return hd::SpoolDisk::Share(disk, hd::SpoolDisk::Holder::Answer);
  };
  struct Case {
    const char* what;
    const char* holders;  // one 2 MiB answer each, the oldest first; lower case: still arriving
    char asker;
    std::uint64_t asks;
    bool passes;
    std::vector<std::size_t> ended;  // by their place in `holders`
  } cases[] = {
      {"control: room left", "AAAAA", 'B', 2 * kMiB, true, {}},
      {"one caller holds the half", "AAAAAA", 'B', 2 * kMiB, true, {5}},
      {"its own further answer: it holds the most", "AAAAAA", 'A', 2 * kMiB, false, {}},
      {"every holder holds one", "ACDEFG", 'B', 2 * kMiB, false, {}},
      {"every holder's lone answer is larger than the asker's: none ended", "ACDEFG", 'B', 1 * kMiB, false, {}},
      {"the caller holding the most, not the newest answer", "AAACCD", 'B', 2 * kMiB, true, {2}},
      {"nobody holds more than the asker would", "AACCDD", 'C', 2 * kMiB, false, {}},
      {"an answer still arriving is not ended", "AAAAAa", 'B', 2 * kMiB, true, {4}},
      {"as many as free what it needs", "AAAAAA", 'B', 6 * kMiB, true, {5, 4, 3}},
      {"not enough can be freed: none ended", "AAACDE", 'B', 6 * kMiB, false, {}},
      {"a reseller's customers holding one each hold as one", "ACRDES", 'B', 2 * kMiB, true, {5}},
      {"a customer of that reseller: its family holds the most", "ACRDES", 'T', 2 * kMiB, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Held>> held;
    for (const char* h = c.holders; *h; ++h) {
      auto& one = *held.emplace_back(std::make_unique<Held>());
      one.share = shareOf(static_cast<char>(std::toupper(*h)));
      ASSERT_TRUE(one.share.promise(2 * kMiB));
      one.share.wrote(2 * kMiB);
      if (std::isupper(*h)) one.share.endable([&one] { one.ended = true; });
    }
    auto asker = shareOf(c.asker);
    EXPECT_EQ(asker.promise(c.asks), c.passes);
    std::vector<std::size_t> ended;
    for (std::size_t i = held.size(); i-- > 0;)
      if (held[i]->ended) ended.push_back(i);
    EXPECT_EQ(ended, c.ended);
    // Ended answers' files are closed by their writers: their bytes stay on disk until then.
    EXPECT_EQ(disk->written(), held.size() * 2 * kMiB);
    EXPECT_EQ(disk->heldAnswers(), held.size() - ended.size() + (c.passes ? 1 : 0));
    asker.reset();
    held.clear();
    EXPECT_EQ(disk->heldAnswers(), 0u);
    EXPECT_EQ(disk->written(), 0u);
    // Nothing promised stays behind: the whole half takes one caller's answers again.
    auto all = shareOf('Z');
    EXPECT_TRUE(all.promise(12 * kMiB));
  }
}

// An answer that arrives up to `stallAt` and then stalls until its call's token fires (the
// server sent most of it and hangs; or, while the clock stands, sends it steadily), read in
// 16 KiB pieces, for `caller`.
class StalledAnswer {
 public:
  StalledAnswer(std::string text, std::size_t stallAt, bool serverSlow, std::string caller = {})
      : text_(std::move(text)),
        stallAt_(stallAt),
        source_{CancelToken().child(), [serverSlow] { return serverSlow; }, "stalled-web", std::move(caller)} {
    wake_ = source_.cancel.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
  }
  ~StalledAnswer() { source_.cancel.removeCallback(wake_); }

  Result<boost::json::value> parse() {
    return parseBounded([this](char* buf, std::size_t cap) { return read(buf, cap); }, kContentAnswerLimit,
                        parseMemoryLimit(kContentAnswerLimit), &source_);
  }
  bool stalled() {
    std::lock_guard lk(mu_);
    return stalled_;
  }
  const CancelToken& cancel() const { return source_.cancel; }

 private:
  Result<std::size_t> read(char* buf, std::size_t cap) {
    std::unique_lock lk(mu_);
    if (pos_ == stallAt_) {
      stalled_ = true;
      cv_.wait(lk, [&] { return source_.cancel.cancelled(); });
      return fail("context canceled");
    }
    const std::size_t n = std::min({cap, std::size_t{16384}, stallAt_ - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::string text_;
  std::size_t stallAt_;
  AnswerSource source_;
  std::size_t wake_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pos_ = 0;
  bool stalled_ = false;
};

// Servers that send most of a huge answer and then stall hold their parses' memory of the
// budget until their calls' time limit. An answer that is arriving and finds the budget spent
// cuts stalled reads, the newest first and only as many as it needs (their tokens fire, they
// fail as calls that timed out) and is parsed; reads whose bytes still come within slowAfter
// from servers not slow are not cut, nor anything for an answer of a slow server, nor values
// handlers keep: the answer is then refused as before.
// Every byte of the budget comes back, whether a read was cut, parsed or dropped by its
// caller (its token fired).
TEST(AnswerBound, AStalledReadGivesItsMemoryToAnAnswerThatArrives) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  const std::size_t savedBudget = parseMemoryBudget();
  const ServerLimits savedLimits = serverLimits();
  ServerLimits limits = savedLimits;
  limits.slowAfter = std::chrono::seconds(5);
  setServerLimits(limits);
  setParseMemoryBudget(kParseMemoryBudget);
  // A file of 16 MiB sent up to its last MiB; a healthy server's file of 8 MiB.
  const std::string stalledText = "\"" + std::string(16u << 20, 'x') + "\"";
  const std::string healthyText = "\"" + std::string(8u << 20, 'x') + "\"";
  struct Row {
    const char* what;
    std::size_t stalled;        // stalled reads, the oldest first
    std::size_t stallAt;        // bytes each had when it stalled
    bool stalledServersSlow;    // their servers slow by the servers' rule
    std::chrono::seconds quiet;  // how long they have had no byte when the answer arrives
    bool healthyServerSlow;     // the arriving answer's own server
    bool parses;
    std::vector<bool> cut;  // which stalled reads are cut
  } rows[] = {
      {"two reads without a byte for slowAfter: the newest cut, which frees enough", 2, 15u << 20, false,
       std::chrono::seconds(6), false, true, {false, true}},
      {"two reads of slow servers, bytes lately: the newest cut", 2, 15u << 20, true, std::chrono::seconds(0), false,
       true, {false, true}},
      {"three smaller stalled reads: the newest cut until enough is free", 3, 9u << 20, false, std::chrono::seconds(6),
       false, true, {false, true, true}},
      {"control: reads arriving slowly but steadily are not cut", 2, 15u << 20, false, std::chrono::seconds(4), false,
       false, {false, false}},
      {"control: an answer of a slow server cuts nothing", 2, 15u << 20, false, std::chrono::seconds(6), true, false,
       {false, false}},
      {"control: only values kept by handlers hold the budget: refused as before", 0, 0, false, std::chrono::seconds(6),
       false, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(parseMemoryShared(), 0u);
    std::vector<std::unique_ptr<StalledAnswer>> answers;
    std::vector<std::optional<Result<boost::json::value>>> results(row.stalled);
    std::vector<std::thread> threads;
    struct Ended {  // a failed row's reads end too
      std::vector<std::unique_ptr<StalledAnswer>>& answers;
      std::vector<std::thread>& threads;
      ~Ended() {
        for (auto& a : answers) a->cancel().cancel();
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
    } ended{answers, threads};
    for (std::size_t i = 0; i < row.stalled; ++i) {
      answers.push_back(std::make_unique<StalledAnswer>(stalledText, row.stallAt, row.stalledServersSlow));
      threads.emplace_back([&, i] { results[i].emplace(answers[i]->parse()); });
      // One after another, so the newest is known.
      ASSERT_TRUE(test::eventually([&] { return answers[i]->stalled(); }));
      clock->advance(std::chrono::milliseconds(1));
    }
    clock->advance(row.quiet);
    // Values a handler holds take the budget's rest: they are not cut.
    AnswerMemory held;
    ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));

    AnswerSource healthy{CancelToken().child(), [&] { return row.healthyServerSlow; }, "healthy-web", {}};
    std::size_t at = 0;
    auto arriving = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
      const std::size_t n = std::min(cap, healthyText.size() - at);
      std::memcpy(buf, healthyText.data() + at, n);
      at += n;
      return n;
    };
    auto got = parseBounded(arriving, kContentAnswerLimit, parseMemoryLimit(kContentAnswerLimit), &healthy);
    EXPECT_EQ(got.has_value(), row.parses) << (got ? "" : got.error().msg);
    if (got) {
      EXPECT_EQ(got->as_string().size(), 8u << 20);
    } else {
      EXPECT_TRUE(got.error().is(kAnswerTooLarge)) << got.error().msg;
    }
    for (std::size_t i = 0; i < row.stalled; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answers[i]->cancel().cancelled(), row.cut[i]);
      if (!row.cut[i]) answers[i]->cancel().cancel();  // its caller hangs up
      threads[i].join();
      ASSERT_TRUE(results[i].has_value());
      ASSERT_FALSE(*results[i]);
      const bool toldCut = results[i]->error().msg.find("server stalled-web answers too slowly") != std::string::npos;
      EXPECT_EQ(toldCut, row.cut[i]) << results[i]->error().msg;
    }
    got = boost::json::value();
    held.release(held.held());
    EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  }
  setParseMemoryBudget(savedBudget);
  setServerLimits(savedLimits);
  setClock(nullptr);
}

// Servers that send huge answers steadily (each chunk within slowAfter) are never stalled:
// one customer's reads would hold the budget for as long as it keeps them going. An answer
// of another caller that finds the budget spent cuts the newest reads of the caller holding
// the most, never its oldest, as many as free what it needs; the cut reads fail told as cut
// for another caller. Controls: a caller's own further read, or another caller's answer
// while the one holding the most has a single read, is refused as before (once its wait,
// none here, ends); a lone caller's read still takes what it needs of the whole budget.
TEST(AnswerBound, ASteadySenderGivesWayToAnotherCaller) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  const std::size_t savedBudget = parseMemoryBudget();
  setParseMemoryBudget(kParseMemoryBudget);
  setAnswerMemoryWait(std::chrono::milliseconds(0));
  // Files of 16 MiB still arriving (the clock stands), sent up to a part: at 9 MiB each holds
  // 9 MiB of the budget, less than another caller's file of 8 MiB needs, at 15 MiB more; a
  // lone caller's file of 15 MiB.
  const std::string steadyText = "\"" + std::string(16u << 20, 'x') + "\"";
  const std::string arrivingText = "\"" + std::string(8u << 20, 'x') + "\"";
  const std::string loneText = "\"" + std::string(15u << 20, 'x') + "\"";
  struct Row {
    const char* what;
    std::vector<std::string> reading;  // callers of the reads in progress, the oldest first
    std::size_t sentOf;                // what each has arrived of its file
    bool othersTakeTheRest;            // values handlers keep take the rest of the budget
    std::string caller;                // the arriving answer's
    bool parses;
    std::vector<bool> cut;  // which reads in progress are cut
  } rows[] = {
      {"one customer's three steady reads: another customer's answer cuts the newest two, its oldest stays",
       {"u1", "u1", "u1"}, 9u << 20, true, "u2", true, {false, true, true}},
      {"two reads nearly whole: the newest alone frees enough", {"u1", "u1"}, 15u << 20, true, "u2", true,
       {false, true}},
      {"two customers: those of the one holding the most are cut, not the newest", {"u1", "u1", "u1", "u3"}, 9u << 20,
       true, "u2", true, {false, true, true, false}},
      {"control: the customer's own further read is refused as before", {"u1", "u1", "u1"}, 9u << 20, true, "u1",
       false, {false, false, false}},
      {"control: a single read of the customer holding the most is not cut", {"u1"}, 15u << 20, true, "u2", false,
       {false}},
      {"control: a lone customer's read takes what it needs of the whole budget", {}, 0, false, "u1", true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(parseMemoryShared(), 0u);
    std::vector<std::unique_ptr<StalledAnswer>> answers;
    std::vector<std::optional<Result<boost::json::value>>> results(row.reading.size());
    std::vector<std::thread> threads;
    struct Ended {  // a failed row's reads end too
      std::vector<std::unique_ptr<StalledAnswer>>& answers;
      std::vector<std::thread>& threads;
      ~Ended() {
        for (auto& a : answers) a->cancel().cancel();
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } ended{answers, threads};
    for (std::size_t i = 0; i < row.reading.size(); ++i) {
      answers.push_back(std::make_unique<StalledAnswer>(steadyText, row.sentOf, false, row.reading[i]));
      threads.emplace_back([&, i] { results[i].emplace(answers[i]->parse()); });
      ASSERT_TRUE(test::eventually([&] { return answers[i]->stalled(); }));
      clock->advance(std::chrono::milliseconds(1));
    }
    AnswerMemory held;
    if (row.othersTakeTheRest) {
      ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));
    }

    AnswerSource arriving{CancelToken().child(), [] { return false; }, "arriving-web", row.caller};
    const std::string& text = row.reading.empty() ? loneText : arrivingText;
    std::size_t at = 0;
    auto reader = [&](char* buf, std::size_t cap) -> Result<std::size_t> {
      const std::size_t n = std::min(cap, text.size() - at);
      std::memcpy(buf, text.data() + at, n);
      at += n;
      return n;
    };
    auto got = parseBounded(reader, kContentAnswerLimit, parseMemoryLimit(kContentAnswerLimit), &arriving);
    EXPECT_EQ(got.has_value(), row.parses) << (got ? "" : got.error().msg);
    if (got) {
      EXPECT_EQ(got->as_string().size(), text.size() - 2);
    } else {
      EXPECT_TRUE(got.error().is(kAnswerTooLarge)) << got.error().msg;
    }
    for (std::size_t i = 0; i < row.reading.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(answers[i]->cancel().cancelled(), row.cut[i]);
      if (!row.cut[i]) answers[i]->cancel().cancel();  // its caller hangs up
      threads[i].join();
      ASSERT_TRUE(results[i].has_value());
      ASSERT_FALSE(*results[i]);
      const bool toldCut = results[i]->error().msg.find("to give its memory to another caller's") != std::string::npos;
      EXPECT_EQ(toldCut, row.cut[i]) << results[i]->error().msg;
    }
    got = boost::json::value();
    held.release(held.held());
    EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  }
  setParseMemoryBudget(savedBudget);
  setAnswerMemoryWait(kAnswerMemoryWait);
  setClock(nullptr);
}

// A few customers each with one steady read hold the budget: nothing may be cut (each
// read is its caller's oldest), so another customer's answer waits for memory and is parsed
// once one of them gives its memory back. Control: a customer holding as much as any asks
// for more meanwhile and is refused at once, without waiting.
TEST(AnswerBound, AnAnswerWaitsForMemoryAFewCustomersHold) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  const std::size_t savedBudget = parseMemoryBudget();
  setParseMemoryBudget(kParseMemoryBudget);
  setAnswerMemoryWait(std::chrono::minutes(10));  // ended by memory given back, not by time
  const std::string steadyText = "\"" + std::string(16u << 20, 'x') + "\"";
  const std::string arrivingText = "\"" + std::string(8u << 20, 'x') + "\"";
  auto parseOf = [&](const std::string& caller) {
    AnswerSource source{CancelToken().child(), [] { return false; }, "arriving-web", caller};
    std::size_t at = 0;
    return parseBounded(
        [&](char* buf, std::size_t cap) -> Result<std::size_t> {
          const std::size_t n = std::min(cap, arrivingText.size() - at);
          std::memcpy(buf, arrivingText.data() + at, n);
          at += n;
          return n;
        },
        kContentAnswerLimit, parseMemoryLimit(kContentAnswerLimit), &source);
  };
  std::vector<std::unique_ptr<StalledAnswer>> answers;
  std::vector<std::optional<Result<boost::json::value>>> results(2);
  std::vector<std::thread> threads;
  struct Ended {
    std::vector<std::unique_ptr<StalledAnswer>>& answers;
    std::vector<std::thread>& threads;
    ~Ended() {
      for (auto& a : answers) a->cancel().cancel();
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } ended{answers, threads};
  for (std::size_t i = 0; i < 2; ++i) {
    answers.push_back(std::make_unique<StalledAnswer>(steadyText, 15u << 20, false, i == 0 ? "u1" : "u3"));
    threads.emplace_back([&, i] { results[i].emplace(answers[i]->parse()); });
    ASSERT_TRUE(test::eventually([&] { return answers[i]->stalled(); }));
    clock->advance(std::chrono::milliseconds(1));
  }
  AnswerMemory held;
  ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));

  std::optional<Result<boost::json::value>> waited;
  threads.emplace_back([&] { waited.emplace(parseOf("u2")); });
  ASSERT_TRUE(test::eventually([] { return answersWaitingForMemory() == 1; }));
  {
    auto own = parseOf("u1");
    ASSERT_FALSE(own);
    EXPECT_TRUE(own.error().is(kAnswerTooLarge)) << own.error().msg;
  }
  EXPECT_FALSE(waited.has_value()) << "still waiting";
  answers[0]->cancel().cancel();  // u1's caller hangs up: its memory comes back
  threads[2].join();
  ASSERT_TRUE(waited.has_value());
  ASSERT_TRUE(*waited) << waited->error().msg;
  EXPECT_EQ((*waited)->as_string().size(), 8u << 20);
  EXPECT_FALSE(answers[1]->cancel().cancelled()) << "nothing cut";
  answers[1]->cancel().cancel();
  for (std::size_t i = 0; i < 2; ++i) {
    threads[i].join();
    ASSERT_TRUE(results[i].has_value());
    EXPECT_FALSE(*results[i]);
  }
  EXPECT_EQ(answersWaitingForMemory(), 0u);
  waited.reset();
  held.release(held.held());
  EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  setParseMemoryBudget(savedBudget);
  setAnswerMemoryWait(kAnswerMemoryWait);
  setClock(nullptr);
}

// The wait for memory others give back ends when the waiting read's call ends (its client
// gone: its token fired before the wait or during it): it fails within a second, cuts no one,
// and leaves the budget as it found it; once the holders end, another caller's answer parses
// and every part is back.
TEST(AnswerBound, AWaitForMemoryEndsWhenItsCallEnds) {
  enum class Fire { Before, During };
  struct Row {
    std::string name;
    Fire fire;
  } rows[] = {{"the token fired before the answer arrives", Fire::Before},
              {"the token fired while the answer waits for memory", Fire::During}};
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  const std::size_t savedBudget = parseMemoryBudget();
  setParseMemoryBudget(kParseMemoryBudget);
  setAnswerMemoryWait(std::chrono::minutes(10));  // ended by the token, not by time
  const std::string steadyText = "\"" + std::string(16u << 20, 'x') + "\"";
  const std::string arrivingText = "\"" + std::string(8u << 20, 'x') + "\"";
  auto parseOf = [&](const std::string& caller, const CancelToken& token) {
    AnswerSource source{token, [] { return false; }, "arriving-web", caller};
    std::size_t at = 0;
    return parseBounded(
        [&](char* buf, std::size_t cap) -> Result<std::size_t> {
          const std::size_t n = std::min(cap, arrivingText.size() - at);
          std::memcpy(buf, arrivingText.data() + at, n);
          at += n;
          return n;
        },
        kContentAnswerLimit, parseMemoryLimit(kContentAnswerLimit), &source);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two customers' steady answers (each its caller's only read, never cut) and the rest of
    // the budget held: another customer's answer must wait.
    std::vector<std::unique_ptr<StalledAnswer>> answers;
    std::vector<std::optional<Result<boost::json::value>>> results(2);
    std::vector<std::thread> threads;
    struct Ended {
      std::vector<std::unique_ptr<StalledAnswer>>& answers;
      std::vector<std::thread>& threads;
      ~Ended() {
        for (auto& a : answers) a->cancel().cancel();
        for (auto& t : threads)
          if (t.joinable()) t.join();
      }
    } ended{answers, threads};
    for (std::size_t i = 0; i < 2; ++i) {
      answers.push_back(std::make_unique<StalledAnswer>(steadyText, 15u << 20, false, i == 0 ? "u1" : "u3"));
      threads.emplace_back([&, i] { results[i].emplace(answers[i]->parse()); });
      ASSERT_TRUE(test::eventually([&] { return answers[i]->stalled(); }));
      clock->advance(std::chrono::milliseconds(1));
    }
    AnswerMemory held;
    ASSERT_TRUE(held.take(parseMemoryLimit(kSmallAnswer) + parseMemoryBudget() - parseMemoryShared()));
    const std::size_t sharedBefore = parseMemoryShared();

    CancelToken token;
    std::optional<std::chrono::steady_clock::time_point> firedAt;
    if (row.fire == Fire::Before) {
      token.cancel();
      firedAt = std::chrono::steady_clock::now();
    }
    std::thread firer([&] {
      if (row.fire != Fire::During) return;
      EXPECT_TRUE(test::eventually([] { return answersWaitingForMemory() == 1; })) << "it waits";
      firedAt = std::chrono::steady_clock::now();
      token.cancel();
    });
    auto got = test::within(std::chrono::seconds(10), row.name, [&] { return parseOf("u2", token); });
    const auto answeredAt = std::chrono::steady_clock::now();
    firer.join();
    EXPECT_FALSE(got);
    ASSERT_TRUE(firedAt);
    EXPECT_LT(answeredAt - *firedAt, std::chrono::seconds(1));
    EXPECT_EQ(answersWaitingForMemory(), 0u);
    EXPECT_EQ(parseMemoryShared(), sharedBefore);
    EXPECT_FALSE(answers[0]->cancel().cancelled() || answers[1]->cancel().cancelled()) << "nothing cut";

    for (auto& a : answers) a->cancel().cancel();
    for (auto& t : threads) t.join();
    held.release(held.held());
    {
      auto quiet = test::within(std::chrono::seconds(10), "a quiet answer", [&] { return parseOf("u4", CancelToken()); });
      ASSERT_TRUE(quiet) << quiet.error().msg;
      EXPECT_EQ(quiet->as_string().size(), 8u << 20);
    }
    EXPECT_EQ(parseMemoryShared(), 0u) << "every part given back";
  }
  setParseMemoryBudget(savedBudget);
  setAnswerMemoryWait(kAnswerMemoryWait);
  setClock(nullptr);
}

}  // namespace
}  // namespace hd::agent
