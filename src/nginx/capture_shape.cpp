/*
 * Works out which path shapes a regular expression's groups can capture, by running the pattern
 * against all admissible URIs at once instead of one text. The constructor turns the parsed tree
 * into a nondeterministic automaton; shapes() then explores pairs of automaton position and URI
 * state, carrying a small summary of what the chosen group holds so far. Results are cached by
 * group and reading. Whatever cannot be parsed, or grows past a limit, falls back to every shape,
 * so giving up never hides one. patternGroupBytes() uses the same parsed tree without an
 * automaton, to bound group lengths.
 */
#include "nginx/capture_shape.hpp"

#include "nginx/pcre_reader.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cctype>
#include <limits>
#include <optional>
#include <unordered_set>


namespace hd::nginx {

// The enum values double as dot counts, so a sum below 3 converts straight back: One and One give
// Two, while One and Two give 3 and become Safe. The numbering in DotRun must therefore stay as it
// is.
DotRun joinRuns(DotRun a, DotRun b) {
  const int n = static_cast<int>(a) + static_cast<int>(b);
  return n >= 3 || a == DotRun::Safe || b == DotRun::Safe ? DotRun::Safe : static_cast<DotRun>(n);
}

// Gives 20 shapes for File (4 without a slash, 16 with one) and 40 for SplitAtQuery, where each
// may also stop at a "?".
CaptureShapes anyCaptureShape(PathReading reading) {
  CaptureShapes out;
  for (int slash = 0; slash < 2; ++slash)
    for (int h = 0; h < 4; ++h)
      for (int t = 0; t < 4; ++t)
        for (int stops = 0; stops < (reading == PathReading::SplitAtQuery ? 2 : 1); ++stops) {
          // Without a slash, head and tail are the same text, so unequal pairs cannot exist.
          if (!slash && h != t) continue;
          out.insert({slash != 0, static_cast<DotRun>(h), static_cast<DotRun>(t), stops != 0});
        }
  return out;
}

namespace {

// Beyond these a pattern is not followed (its captures may then hold anything): a tenant's
// text must not make the check itself costly.
constexpr std::size_t kMaxNodes = 5000;
// Counts the distinct states seen in one search, and is separate from the caller's budget, which
// runs across calls.
constexpr std::size_t kMaxStates = 300000;

}  // namespace

// Nodes refer to each other by index, so edges stay valid while the vector grows. Only Chr edges
// consume a character; the others test a position or mark a group's border.
struct PatternCaptures::Automaton {
  enum Kind : std::uint8_t { Eps, Chr, Open, Close, Bol, Eol, End };
  struct Edge {
    Kind kind;
    // The set of symbols a Chr edge accepts, one bit for each; unused on other kinds, as `group`
    // is outside Open and Close.
    std::uint8_t mask;
    int group;
    int to;
  };
  std::vector<std::vector<Edge>> nodes;
  int start = 0, final = 0;

  int add() {
    nodes.emplace_back();
    return static_cast<int>(nodes.size()) - 1;
  }
  void edge(int from, Kind k, int to, std::uint8_t mask = 0, int group = 0) {
    nodes[static_cast<std::size_t>(from)].push_back({k, mask, group, to});
  }

  // Appends `n` after node `from`; the node where it ends, or -1 past the size limit.
  int compile(const RxNode& n, int from) {
    // Passing -1 through here lets a sequence carry on after a failed part without a test of its
    // own. The size test also stops nested counted repeats, whose copies multiply.
    if (from < 0 || nodes.size() > kMaxNodes) return -1;
    switch (n.kind) {
      case RxNode::Empty: return from;
      case RxNode::Chars: {
        const int to = add();
        edge(from, Chr, to, n.mask);
        return to;
      }
      case RxNode::Seq: {
        int cur = from;
        for (const auto& k : n.kids) cur = compile(k, cur);
        return cur;
      }
      case RxNode::Alt: {
        const int end = add();
        for (const auto& k : n.kids) {
          const int s = add();
          edge(from, Eps, s);
          const int e = compile(k, s);
          if (e < 0) return -1;
          edge(e, Eps, end);
        }
        return end;
      }
      case RxNode::Group: {
        const int a = add();
        edge(from, Open, a, 0, n.group);
        const int e = compile(n.kids[0], a);
        if (e < 0) return -1;
        const int b = add();
        edge(e, Close, b, 0, n.group);
        return b;
      }
      case RxNode::Bol:
      case RxNode::Eol:
      case RxNode::End: {
        const int to = add();
        edge(from, n.kind == RxNode::Bol ? Bol : n.kind == RxNode::Eol ? Eol : End, to);
        return to;
      }
      case RxNode::Repeat: {
        int cur = from;
        // Mandatory rounds are laid out as copies of the body, so {2,} becomes two copies followed
        // by a loop.
        for (int k = 0; k < n.min && cur >= 0; ++k) cur = compile(n.kids[0], cur);
        if (cur < 0) return -1;
        if (n.max == kUnbounded) {
          // A body that can match nothing makes a cycle of Eps edges here; the search ends all the
          // same, because it visits each state once.
          const int loop = add();
          edge(cur, Eps, loop);
          const int e = compile(n.kids[0], loop);
          if (e < 0) return -1;
          edge(e, Eps, loop);
          return loop;
        }
        const int end = add();
        edge(cur, Eps, end);
        // Each optional copy gets its own way out: {1,3} has one mandatory copy and two optional
        // ones, with exits after one, two and three rounds.
        for (int k = n.min; k < n.max; ++k) {
          cur = compile(n.kids[0], cur);
          if (cur < 0) return -1;
          edge(cur, Eps, end);
        }
        return end;
      }
    }
    return -1;
  }
};

namespace {

// Returns the longest text the node can match, and on the way raises the entry of each numbered
// group inside it. `depth` counts the numbered groups around the node, and `deepest` keeps the
// maximum.
double patternMostBytes(const RxNode& n, std::vector<double>& groups, int depth, int& deepest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (n.kind) {
    case RxNode::Chars: return 1;
    case RxNode::Group: {
      const bool counts = n.group > 0;
      if (counts) deepest = std::max(deepest, depth + 1);
      const double b = patternMostBytes(n.kids[0], groups, depth + (counts ? 1 : 0), deepest);
      // A number can occur more than once in the tree, so the largest bound is kept.
      if (n.group > 0 && static_cast<std::size_t>(n.group) <= groups.size())
        groups[static_cast<std::size_t>(n.group) - 1] = std::max(groups[static_cast<std::size_t>(n.group) - 1], b);
      return b;
    }
    case RxNode::Seq:
    case RxNode::Alt: {
      double b = 0;
      for (const auto& k : n.kids) {
        const double kb = patternMostBytes(k, groups, depth, deepest);
        // Parts of a sequence add up, while only one branch of an alternation matches: a(?:b|cd)
        // gives 1 + 2 = 3.
        b = n.kind == RxNode::Seq ? b + kb : std::max(b, kb);
      }
      return b;
    }
    case RxNode::Repeat: {
      // The group entries are not multiplied, since a repeated group holds its last round only:
      // (ab){3} matches 6 bytes but group 1 holds 2.
      const double kb = patternMostBytes(n.kids[0], groups, depth, deepest);
      // A body without width stays at 0 even when its repeat has no bound, instead of becoming
      // infinite.
      if (kb == 0) return 0;
      return n.max == kUnbounded ? kInf : kb * n.max;
    }
    default: return 0;
  }
}

}  // namespace

// For ((a|bc)x) this gives 3 and 2 bytes with a nesting of 2.
PatternGroupBytes patternGroupBytes(std::string_view pattern) {
  auto read = readWholePattern(pattern);
  if (!read) return {};
  PatternGroupBytes out;
  out.most.assign(static_cast<std::size_t>(read->groups), 0);
  patternMostBytes(read->tree, out.most, 0, out.nesting);
  return out;
}

// The members are filled in only once the automaton is complete, so an early return leaves the
// object unreadable, with no groups or names.
PatternCaptures::PatternCaptures(std::string_view pattern, URISource source) : source_(source) {
  auto read = readWholePattern(pattern);
  if (!read) return;
  auto a = std::make_shared<Automaton>();
  // The match may start and end anywhere in the URI: any text before and after it.
  const int before = a->add();
  a->edge(before, Automaton::Chr, before, kSymAll);
  const int end = a->compile(read->tree, before);
  if (end < 0) return;
  a->final = a->add();
  a->edge(end, Automaton::Eps, a->final);
  // Text after the match still passes through the URI and "$" rules, because this loop takes
  // characters like any other Chr edge.
  a->edge(a->final, Automaton::Chr, a->final, kSymAll);
  a->start = before;
  readable_ = true;
  groups_ = read->groups;
  named_ = std::move(read->named);
  automaton_ = std::move(a);
}

// The comparison is exact, so the caller must lower the name's case first.
bool PatternCaptures::names(std::string_view lowerName) const { return named_.contains(std::string(lowerName)); }

std::vector<int> PatternCaptures::groupsNamed(std::string_view lowerName) const {
  std::vector<int> out;
  auto [b, e] = named_.equal_range(std::string(lowerName));
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

namespace {

// Where the URI stands: at its start, after a "/", inside a segment of one or two dots so
// far, or inside one that is no dot segment. A client's URI begins with "/" and holds no dot
// segment once nginx has normalised it, but a site's own backend may redirect internally
// (X-Accel-Redirect) to any text nginx's unsafe-URI test lets by: "." and empty segments, no
// leading "/", ".." (and NUL) refused before a "/" but not before the "?" that ends the URI
// ("/q/..?x" gives the URI "/q/..", ".." ends it). The URI is every such text: ".." before a
// "/" does not occur, a final ".." may.
enum CaptureURIState : std::uint8_t { kURIStart, kURISegment, kURIOneDot, kURITwoDots, kURIPlain, kURIDead };

// Follows the whole URI, outside the group as well, and returns kURIDead once the text cannot be a
// URI of this source. A third dot makes a segment plain: "/..." goes through kURIOneDot and
// kURITwoDots to kURIPlain.
CaptureURIState captureURIStep(CaptureURIState u, std::uint8_t sym, URISource source) {
  if (source == URISource::ClientOnly) {
    if (u == kURIStart && sym != kSymSlash) return kURIDead;
    if (sym == kSymSlash && u == kURIOneDot) return kURIDead;
  }
  if (sym == kSymSlash) return u == kURITwoDots ? kURIDead : kURISegment;
  if (sym == kSymDot) {
    if (u == kURIStart || u == kURISegment) return kURIOneDot;
    if (u == kURIOneDot) return kURITwoDots;
    return kURIPlain;
  }
  return kURIPlain;
}

// What is left of the URI after a "$": anything, nothing or one final line break, nothing.
enum CaptureRest : std::uint8_t { kRestFree, kRestAtEOL, kRestAtEnd };
enum CapturePhase : std::uint8_t { kBefore, kInside, kAfter };

// `cur` is the run since the last slash; `head` is meaningful only once `slash` is set.
struct CaptureValue {
  bool slash = false, stop = false;
  DotRun head = DotRun::Empty, cur = DotRun::Empty;
};

struct CaptureState {
  int node;
  CaptureURIState uri;
  CaptureRest rest;
  CapturePhase phase;
  CaptureValue v;

  // Each field has its own bits, so equal keys mean equal states. An enum that outgrows its bits
  // (four for uri, two each for rest and phase) would merge different states and lose shapes.
  std::uint64_t key() const {
    return static_cast<std::uint64_t>(node) << 16 | static_cast<std::uint64_t>(uri) << 12 |
           static_cast<std::uint64_t>(rest) << 10 | static_cast<std::uint64_t>(phase) << 8 |
           static_cast<std::uint64_t>(v.slash) << 7 | static_cast<std::uint64_t>(v.stop) << 6 |
           static_cast<std::uint64_t>(v.head) << 3 | static_cast<std::uint64_t>(v.cur);
  }
};

// For "a/.." the slash moves Safe into head and empties cur, and the two dots then make cur Two.
// Under SplitAtQuery a "?" freezes the value, so "..?x" keeps Two; under File the "?" makes it
// Safe.
CaptureValue captureValueStep(CaptureValue v, std::uint8_t sym, PathReading reading) {
  if (v.stop) return v;
  if (sym == kSymSlash) {
    if (!v.slash) v.head = v.cur;
    v.slash = true;
    v.cur = DotRun::Empty;
  } else if (sym == kSymDot) {
    v.cur = joinRuns(v.cur, DotRun::One);
  } else if (sym == kSymQuery && reading == PathReading::SplitAtQuery) {
    v.stop = true;
  } else {
    v.cur = DotRun::Safe;
  }
  return v;
}

}  // namespace

CaptureShapes PatternCaptures::shapes(int g, PathReading reading, std::size_t* budget) const {
  if (!readable_) return anyCaptureShape(reading);
  CaptureShapes out;
  if (g < 1 || g > groups_) {
    out.insert(CaptureShape{});
    return out;
  }
  const auto cacheKey = std::make_pair(g, static_cast<int>(reading));
  if (auto it = cache_.find(cacheKey); it != cache_.end()) return it->second;
  const Automaton& a = *automaton_;
  std::vector<CaptureState> todo{{a.start, kURIStart, kRestFree, kBefore, {}}};
  std::unordered_set<std::uint64_t> seen{todo[0].key()};
  auto push = [&](const CaptureState& s) {
    if (seen.insert(s.key()).second) todo.push_back(s);
  };
  while (!todo.empty()) {
    if (seen.size() > kMaxStates) return cache_[cacheKey] = anyCaptureShape(reading);
    if (budget) {
      // This result is not cached, as it reflects the caller's budget and not the pattern; a later
      // call with more budget can still get the exact answer. The shapes found so far are dropped
      // because they may be incomplete.
      if (*budget == 0) return anyCaptureShape(reading);
      --*budget;
    }
    const CaptureState s = todo.back();
    todo.pop_back();
    // Any arrival at the final node is a possible end of the URI. A client's URI cannot end in a
    // dot segment, so such ends count only when backends are included.
    if (s.node == a.final &&
        (source_ == URISource::ClientOrBackend || (s.uri != kURIOneDot && s.uri != kURITwoDots))) {
      if (s.phase == kAfter) out.insert({s.v.slash, s.v.slash ? s.v.head : s.v.cur, s.v.cur, s.v.stop});
      if (s.phase == kBefore) out.insert(CaptureShape{});  // the group took no part: ""
    }
    for (const auto& e : a.nodes[static_cast<std::size_t>(s.node)]) {
      CaptureState n = s;
      n.node = e.to;
      switch (e.kind) {
        case Automaton::Eps: push(n); break;
        case Automaton::Open:
          if (e.group == g) {
            n.phase = kInside;
            // A group entered again forgets its earlier round, as PCRE keeps the last: (a|\.)+ on
            // "a." leaves ".".
            n.v = {};
          }
          push(n);
          break;
        case Automaton::Close:
          if (e.group == g && s.phase == kInside) n.phase = kAfter;
          push(n);
          break;
        case Automaton::Bol:
          // kURIStart is left with the first character and never returns, so it marks the very
          // beginning.
          if (s.uri == kURIStart) push(n);
          break;
        case Automaton::Eol:
          // A stricter limit set earlier stays: after kRestAtEnd, a "$" must not allow a line
          // break again.
          if (s.rest == kRestFree) n.rest = kRestAtEOL;
          push(n);
          break;
        case Automaton::End:
          n.rest = kRestAtEnd;
          push(n);
          break;
        case Automaton::Chr:
          for (std::uint8_t sym = 1; sym <= kSymOther; sym <<= 1) {
            if (!(e.mask & sym) || s.rest == kRestAtEnd) continue;
            if (s.rest == kRestAtEOL && sym != kSymNewline) continue;
            CaptureState c = n;
            // The one line break "$" tolerates has now been used, so nothing may follow it.
            if (s.rest == kRestAtEOL) c.rest = kRestAtEnd;
            c.uri = captureURIStep(s.uri, sym, source_);
            if (c.uri == kURIDead) continue;
            // Tests the phase before the step, so characters outside the group leave its value
            // alone.
            if (s.phase == kInside) c.v = captureValueStep(s.v, sym, reading);
            push(c);
          }
          break;
      }
    }
  }
  return cache_[cacheKey] = out;
}

}  // namespace hd::nginx
