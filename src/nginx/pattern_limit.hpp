// How the panel writes a customer's pattern so that PCRE2 itself bounds what matching it costs.
//
// Every pattern reaches nginx as
//   (*LIMIT_MATCH=n)(*LIMIT_HEAP=h)(*NO_AUTO_POSSESS)\A(?:P)          when P is anchored
//   (*LIMIT_MATCH=n)(*LIMIT_HEAP=h)(*NO_AUTO_POSSESS)\A(?s:.*?)(?:P)  otherwise
// (with "(?s:(?:.[^F]*+)*?)" for "(?s:.*?)", F the bytes a match can begin with past the
// subject's start, where that is not every byte: the search then takes steps only at the
// start and where a match can begin), which matches what P matches, with the same groups and
// names; a published rule whose search backtracks with the square of the subject is written
// in a form of its own that matches the same subjects linearly (pattern_limit.cpp). The match
// limit counts
// backtracking steps, but restarts at every start position of an unanchored pattern (measured
// in nginx 1.22: still 130 ms a request under a limit of 10,000), so the search over the start
// positions is made part of one anchored match. PCRE2 turns "[a-z]*[0-9]" into a possessive
// scan that counts as one step however long (26 ms under a limit of 100), so that is switched
// off. The heap limit keeps the backtracking frames of one match small (with many groups
// their growth cost 200 ms below a limit of 10,000). A match that reaches a limit fails: nginx
// answers that request 500 and logs one line.
//
// What the engine cannot see stays with the check: the number of patterns one request can
// meet (every pattern on each of its turns), the bytes one counted step can examine
// (patternEngineView), and the constructs whose scans it does not count (refused). The
// limits of a text's patterns share one budget of steps per request.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hd::nginx {

// Steps one request may cost in all: about 15 ms of a worker's CPU in nginx 1.22 without JIT
// (a step about 12 ns, more with many groups: see patternStepCost), which with the values it
// builds and its file tests keeps a request within 25 ms on an 8 KiB URI. A fifth of this left
// published rules answering 500 on ordinary URIs of 600 bytes.
inline constexpr double kRequestMatchSteps = 1250000;
// A request's turns: the first and the 10 URI changes nginx allows (rewrites, internal
// redirects, a backend's X-Accel-Redirect); each can run every pattern again.
inline constexpr double kRequestTurns = 11;
// Work inside one step (in the units of pcre_reader.hpp: a byte a class or fixed count
// compares) that costs as much as a step.
inline constexpr double kStepBytes = 32;
// Groups that make a step cost twice as much (each step copies a frame holding every group's
// offsets: 25 ns a step with 63 groups).
inline constexpr double kStepGroups = 32;
// Work a step of the search's skip of bytes no match begins with adds (limitedPattern): 59 ns
// a step where a plain one took 35 (PCRE2 10.42, a busy machine).
inline constexpr double kSearchSkipWork = 24;
// No pattern runs with a smaller limit: below it, ordinary requests would reach it.
inline constexpr std::uint32_t kMinMatchLimit = 100;
// Memory of one match's backtracking frames (KiB): a linear pattern with groups on a
// 12 KiB URI needs about 2 MiB.
inline constexpr std::uint32_t kMatchHeapKiB = 4096;

// What one step of a pattern costs, in steps of a plain one: the bytes one step examines
// and the groups its frame holds (patternEngineView).
double patternStepCost(std::string_view pattern);

// What PCRE2's own match limit (pattern_limit.hpp) does not see in a pattern. The limit
// counts backtracking steps; a step can still examine many bytes (a literal run, a fixed
// count), and some constructs scan a whole run as one step: a possessive repeat, a greedy
// repeat without bound inside a lookaround or atomic group (nothing is kept to backtrack
// into, so a try at every start rescans unseen), a back-reference (compared whole). \G would mean
// another place once the panel anchors the pattern.
struct PatternEngineView {
  bool readable = false;  // false: a pattern the reader cannot follow
  std::string unseen;     // such a construct ("" when none)
  double work = 0;        // work one counted step can do at most (pcre_reader.hpp's units)
  bool anchored = false;  // every match begins at the subject's start
  bool choices = false;   // holds a repeat or an alternation
  // Its steps can grow with the subject: a search over the starts, or a repeat of more than 8
  // turns or without bound.
  bool walks = true;
  int groups = 0;         // capturing groups
  int assertions = 0;     // lookarounds and atomic groups
  // For an unanchored pattern: a class of the bytes a match can begin with ("" when every
  // byte can, or a match can be empty).
  std::string startClass;
};
PatternEngineView patternEngineView(std::string_view pattern);

// The match limit of a pattern whose steps cost `stepCost`, in a text of `patterns`
// patterns sharing the budget evenly (0 when it would fall below kMinMatchLimit).
std::uint32_t patternMatchLimit(std::size_t patterns, double stepCost);

// The match limits of a text's patterns, in their order (0 for one that would fall below
// kMinMatchLimit). A pattern whose steps cannot grow with the subject (anchored, no repeat of
// more than 8 turns) gets what its form needs, kFixedPatternStepsPerByte of its length and at
// least kMinMatchLimit, but no more than an even share; the patterns that walk the subject
// share the rest evenly. Together they stay within one turn's share of kRequestMatchSteps.
std::vector<std::uint32_t> patternMatchLimits(const std::vector<std::string_view>& patterns);
inline constexpr double kFixedPatternStepsPerByte = 4;

// The refusal of a pattern the limit cannot bound: "pattern not allowed: <p> (<why>)".
// `referer`: a pattern of valid_referers, where nginx lets the request pass when the match
// fails with an error: only a run of characters and classes (no repeat, no alternation),
// whose steps stay below its limit on any Referer, is allowed there.
std::optional<std::string> patternLimitRefusal(std::string_view pattern, bool referer = false);

// The pattern as the panel writes it for nginx, with `limit` steps (patternMatchLimit). A
// `referer` pattern also fails, without an error, on a subject longer than half its limit
// over the steps one try takes (checked first by a possessive scan, one step): no Referer
// reaches the limit, and a longer one counts as not matching, the side valid_referers refuses.
std::string limitedPattern(std::string_view pattern, std::uint32_t limit, bool referer = false);

}  // namespace hd::nginx
