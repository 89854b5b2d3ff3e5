// What the captures of a PCRE pattern can hold when nginx matches it against the request's
// URI, as far as path segments go: whether a capture holds a "/", and whether the text
// before its first "/" and after its last one can be "", "." or "..".
//
// nginx hands every pattern on $uri the decoded, merged-slash URI with "." and ".."
// segments resolved. A capture is a piece of that text, so a segment wholly inside it is a
// segment of the URI and never "." or ".."; only its two ends, which nginx may cut
// anywhere the pattern lets it, can be. The pattern is read as PCRE reads it ("." and
// negated classes, alternation, quantifiers, optional groups left unset, "$" also before a
// final line break) and matched against every such URI at once, each character taken only
// as "/", ".", "?", a line break or anything else; lookarounds count as always true, so the
// answer only ever grows. A pattern this reading cannot follow (recursion, branch resets,
// verbs, extended mode, captures inside lookarounds ...) gives every shape.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hd::nginx {

// A run of text between two "/" as far as it can make a dot segment.
enum class DotRun : std::uint8_t { Empty = 0, One = 1, Two = 2, Safe = 3 };  // Safe: 3+ dots or another character

// Joining two runs: dots add up; anything else in either makes it safe for good.
DotRun joinRuns(DotRun a, DotRun b);

// One way a value can sit in a path.
struct CaptureShape {
  bool slash = false;          // holds a "/"
  DotRun head = DotRun::Empty;  // before its first "/" (all of it without one)
  DotRun tail = DotRun::Empty;  // after its last "/" (all of it without one)
  bool stops = false;          // holds a "?" where nginx ends the path; head and tail are of the text before it
  auto operator<=>(const CaptureShape&) const = default;
};
using CaptureShapes = std::set<CaptureShape>;

// How nginx reads the text a value lands in: a file name, where "?" is a character, or an
// internal URI split at its first "?" once the variables are filled in.
enum class PathReading { File, SplitAtQuery };

// Every shape there is (a value nothing is known of but that it is a piece of the URI).
CaptureShapes anyCaptureShape(PathReading reading);

class PatternCaptures {
 public:
  explicit PatternCaptures(std::string_view pattern);

  // Whether the pattern was read; when not, group counts and names are unknown.
  bool readable() const { return readable_; }
  int groups() const { return groups_; }
  bool names(std::string_view lowerName) const;
  // The groups of a name (lower-case), in order.
  std::vector<int> groupsNamed(std::string_view lowerName) const;
  // The shapes group `g` (1-based) can have in a match; an unset group is "". A group
  // beyond the pattern's is "" too, as nginx gives it.
  CaptureShapes shapes(int g, PathReading reading) const;

 private:
  struct Automaton;  // the pattern over the five kinds of characters
  bool readable_ = false;
  int groups_ = 0;
  std::multimap<std::string, int> named_;
  std::shared_ptr<const Automaton> automaton_;
  mutable std::map<std::pair<int, int>, CaptureShapes> cache_;  // by group and reading
};

}  // namespace hd::nginx
