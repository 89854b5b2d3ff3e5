// What the captures of a PCRE pattern can hold when nginx matches it against the request's
// URI, as far as path segments go: whether a capture holds a "/", and whether the text
// before its first "/" and after its last one can be "", "." or "..".
//
// nginx hands a pattern on $uri the decoded URI: a client's, normalised, or one the site's
// own backend chose with X-Accel-Redirect, which may hold "." and empty segments and need
// not begin with "/"; nginx refuses a ".." segment there only before a "/" or the end, not
// before the "?" that ends the URI ("/q/..?x" is the URI "/q/.."). So a group that takes a
// whole segment can hold "." (and "..", where it can take the last), and two of them joined
// make "..". The pattern is read as PCRE reads
// it ("." and negated classes, alternation, quantifiers, optional groups left unset, "$"
// also before a final line break) and matched against every such URI at once, each
// character taken only as "/", ".", "?", a line break or anything else; lookarounds count as
// always true, so the answer only ever grows. A pattern this reading cannot follow
// (recursion, branch resets, verbs, extended mode, captures inside lookarounds ...) gives
// every shape.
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

// The URIs a pattern is matched against: those of clients and of the site's own backend, or
// (only to tell a refusal's cause) those of clients alone, which begin with "/" and hold no
// "." segment.
enum class URISource : std::uint8_t { ClientOrBackend, ClientOnly };

// The most bytes each numbered group can hold (most[0] for group 1), infinite where a repeat
// has no bound, and how deep groups nest (groups at one depth hold disjoint parts of the
// subject); nothing for a pattern the check cannot read.
struct PatternGroupBytes {
  std::vector<double> most;
  int nesting = 0;
};
PatternGroupBytes patternGroupBytes(std::string_view pattern);

class PatternCaptures {
 public:
  explicit PatternCaptures(std::string_view pattern, URISource source = URISource::ClientOrBackend);

  // Whether the pattern was read; when not, group counts and names are unknown.
  bool readable() const { return readable_; }
  int groups() const { return groups_; }
  bool names(std::string_view lowerName) const;
  // The groups of a name (lower-case), in order.
  std::vector<int> groupsNamed(std::string_view lowerName) const;
  // The shapes group `g` (1-based) can have in a match; an unset group is "". A group
  // beyond the pattern's is "" too, as nginx gives it.
  // `budget`, when given, counts down the states the matching explores across calls; at 0
  // every shape is given (the caller then refuses what it cannot prove).
  CaptureShapes shapes(int g, PathReading reading, std::size_t* budget = nullptr) const;

 private:
  struct Automaton;  // the pattern over the five kinds of characters
  bool readable_ = false;
  URISource source_ = URISource::ClientOrBackend;
  int groups_ = 0;
  std::multimap<std::string, int> named_;
  std::shared_ptr<const Automaton> automaton_;
  mutable std::map<std::pair<int, int>, CaptureShapes> cache_;  // by group and reading
};

}  // namespace hd::nginx
