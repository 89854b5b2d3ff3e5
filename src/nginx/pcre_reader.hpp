// Reading a PCRE pattern as PCRE2 reads it, into a tree over the five kinds of characters a
// path cares about ("/", ".", "?", a line break, anything else), with the bytes each part
// takes. Anything the reader does not know for certain (recursion, branch resets, verbs,
// extended mode, a capture inside a lookaround, a group name given twice ...) leaves the
// pattern unread rather than guessed; PCRE2's own refusals (a repeated assertion, a quantifier
// after a quantifier) too. The capture shapes (capture_shape.hpp) and the cost rule
// (pattern_limit.hpp) read patterns through it.
#pragma once
#include <bitset>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hd::nginx {

// The five kinds of characters, one bit each.
inline constexpr std::uint8_t kSymSlash = 1, kSymDot = 2, kSymQuery = 4, kSymNewline = 8, kSymOther = 16;
inline constexpr std::uint8_t kSymAll = 31;
inline constexpr int kUnbounded = -1;

// The bytes a character matcher takes: letters always in both cases, and anything above 127
// wherever a class may take it.
using CaptureBytes = std::bitset<256>;

struct RxNode {
  enum Kind { Empty, Chars, Seq, Alt, Repeat, Group, Bol, Eol, End } kind = Empty;
  std::uint8_t mask = 0;
  CaptureBytes bytes;  // of Chars
  int min = 0, max = 0, group = 0;
  std::vector<RxNode> kids;
};

// The units of ReadPattern::work: one is a byte a step compares (a plain step costs 8-12 ns
// in PCRE2 10.42 without JIT, a unit a 32nd of it). A fixed count's turns cost about 0.45 ns
// a byte; a byte of a literal run 1.7-1.9 ns (PCRE2 steps through it an opcode a byte),
// charged so for the bytes of the run a scan's step can compare beyond the one it takes; a
// turn of a group PCRE2 enters without a step (one branch, no capture) 2.3-3.8 ns beside its
// branch.
inline constexpr double kFixedTurnWork = 2;
inline constexpr double kRecurringRunWork = 8;
inline constexpr double kSteplessGroupWork = 16;
// A word boundary ("\b", "\B") looks at the bytes on both sides inside the step that reaches
// it, about 6 ns: eight of them in each branch of "^/(?:\b…\b.|\B…\B.)*z", charged nothing,
// cost 11.6 ms a request in a loop of internal redirects under the limit.
inline constexpr double kBoundaryWork = 24;
// A counted group's optional turns ("(a+?){0,1000}": PCRE2 writes out a copy of the group for
// each) slow every step of the match, about 4 ns a step for each (35 ns a step at {0,4}, 790 ns
// at {0,200}; fixed turns cost nothing of the kind): charged to each step, summed along nested
// groups.
inline constexpr double kGroupOptionalTurnWork = 12;
// The bytes of a pattern with its counted groups written out a copy a turn, as PCRE2
// compiles them (a class as its 32-byte map): PCRE2 refuses a compiled pattern beyond 64 KiB
// ("(?:(?:(?:(?:a){0,9}){0,9}){0,9}){0,9}"), and takes up to about 1.7 times these bytes.
inline constexpr double kMaxWrittenOutBytes = 32768;
// Groups that capture in one pattern: each step copies a frame with all their offsets (249
// nested ones cost 9 ms a request in a loop of internal redirects under their limit).
inline constexpr int kMaxGroups = 32;
// Members of one class: more are left to no ordinary pattern, and PCRE2 walks a class's list
// of items where a bitmap does not decide.
inline constexpr int kMaxClassMembers = 64;

// A pattern read to its end, with what the tree leaves out. Lookarounds are read but stand in
// the tree as nothing (always true); long counts keep a few turns, then any number.
struct ReadPattern {
  RxNode tree;
  int groups = 0;
  std::multimap<std::string, int> named;  // lower-case names and their groups
  // What PCRE2's match limit does not count (pattern_limit.hpp): the first construct that
  // scans a run as one step, the most bytes one step examines, and whether the pattern holds
  // any repeat or alternation.
  std::string unseen;
  double work = 0;
  bool choices = false;
  int assertions = 0;  // lookarounds and atomic groups: each a step of its own where a try reaches it
  // Holds a repeat of more than 8 turns or without bound, lookarounds included: its steps can
  // grow with the subject.
  bool unbounded = false;
};

// Nothing when the reader stops before the end.
std::optional<ReadPattern> readWholePattern(std::string_view pattern);

}  // namespace hd::nginx
