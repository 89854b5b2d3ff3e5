#include "nginx/capture_shape.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cctype>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

namespace hd::nginx {

DotRun joinRuns(DotRun a, DotRun b) {
  const int n = static_cast<int>(a) + static_cast<int>(b);
  return n >= 3 || a == DotRun::Safe || b == DotRun::Safe ? DotRun::Safe : static_cast<DotRun>(n);
}

CaptureShapes anyCaptureShape(PathReading reading) {
  CaptureShapes out;
  for (int slash = 0; slash < 2; ++slash)
    for (int h = 0; h < 4; ++h)
      for (int t = 0; t < 4; ++t)
        for (int stops = 0; stops < (reading == PathReading::SplitAtQuery ? 2 : 1); ++stops) {
          if (!slash && h != t) continue;
          out.insert({slash != 0, static_cast<DotRun>(h), static_cast<DotRun>(t), stops != 0});
        }
  return out;
}

namespace {

// The five kinds of characters, one bit each.
constexpr std::uint8_t kSymSlash = 1, kSymDot = 2, kSymQuery = 4, kSymNewline = 8, kSymOther = 16;
constexpr std::uint8_t kSymAll = 31;
constexpr int kUnbounded = -1;
// Beyond these a pattern is not followed (its captures may then hold anything): a tenant's
// text must not make the check itself costly.
constexpr std::size_t kMaxNodes = 5000;
constexpr std::size_t kMaxStates = 300000;
// Splits of one run between optional or ranged parts in a row.
constexpr std::size_t kMaxSequenceWays = 64;

std::uint8_t captureSymbolOf(unsigned value) {
  switch (value) {
    case '/': return kSymSlash;
    case '.': return kSymDot;
    case '?': return kSymQuery;
    case '\n': return kSymNewline;
    default: return kSymOther;
  }
}

std::uint8_t captureRangeSymbols(unsigned lo, unsigned hi) {
  std::uint8_t m = 0;
  unsigned specials = 0;
  for (unsigned v : {unsigned('/'), unsigned('.'), unsigned('?'), unsigned('\n')})
    if (lo <= v && v <= hi) {
      m |= captureSymbolOf(v);
      ++specials;
    }
  if (hi - lo + 1 > specials) m |= kSymOther;
  return m;
}

// The bytes a character matcher takes, for what backtracking costs: letters always in both
// cases, and anything above 127 wherever a class may take it.
using CaptureBytes = std::bitset<256>;

CaptureBytes captureBytesOfMask(std::uint8_t m) {
  CaptureBytes b;
  if (m & kSymOther) b.set();
  b.set('/', (m & kSymSlash) != 0);
  b.set('.', (m & kSymDot) != 0);
  b.set('?', (m & kSymQuery) != 0);
  b.set('\n', (m & kSymNewline) != 0);
  return b;
}

CaptureBytes captureBytesOf(unsigned v) {
  CaptureBytes b;
  if (v > 255) {
    for (unsigned c = 128; c < 256; ++c) b.set(c);
    return b;
  }
  b.set(v);
  if (std::isalpha(static_cast<int>(v)) != 0 && v < 128) {
    b.set(static_cast<unsigned char>(std::tolower(static_cast<int>(v))));
    b.set(static_cast<unsigned char>(std::toupper(static_cast<int>(v))));
  }
  return b;
}

// \d, \w, \s and their kin; anything above 127 counts as taken by the positive ones too.
CaptureBytes captureClassBytes(char e) {
  CaptureBytes b;
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(e)));
  for (unsigned c = 0; c < 128; ++c) {
    const bool in = lower == 'd'   ? std::isdigit(static_cast<int>(c)) != 0
                    : lower == 'w' ? std::isalnum(static_cast<int>(c)) != 0 || c == '_'
                    : lower == 'h' ? c == ' ' || c == '\t'
                    : lower == 'v' ? c >= '\n' && c <= '\r'
                                   : std::isspace(static_cast<int>(c)) != 0;
    b.set(c, in);
  }
  if (e != lower) return ~b;
  for (unsigned c = 128; c < 256; ++c) b.set(c);
  return b;
}

struct RxNode {
  enum Kind { Empty, Chars, Seq, Alt, Repeat, Group, Bol, Eol, End } kind = Empty;
  std::uint8_t mask = 0;
  CaptureBytes bytes;  // of Chars
  int min = 0, max = 0, group = 0;
  std::vector<RxNode> kids;
};

RxNode captureChars(std::uint8_t m) {
  RxNode n;
  n.kind = RxNode::Chars;
  n.mask = m;
  n.bytes = captureBytesOfMask(m);
  return n;
}
RxNode captureChars(std::uint8_t m, const CaptureBytes& bytes) {
  RxNode n = captureChars(m);
  n.bytes = bytes;
  return n;
}
RxNode captureKind(RxNode::Kind k) {
  RxNode n;
  n.kind = k;
  return n;
}
RxNode captureRepeat(RxNode kid, int min, int max) {
  RxNode n;
  n.kind = RxNode::Repeat;
  n.min = min;
  n.max = max;
  n.kids.push_back(std::move(kid));
  return n;
}
// Any text at all (a back-reference, or what \X and the like may take).
RxNode captureAnyText() { return captureRepeat(captureChars(kSymAll), 0, kUnbounded); }

}  // namespace

namespace {

// A reader of PCRE syntax into the tree above. Anything it does not know for certain makes
// the pattern unreadable rather than guessed.
struct PatternReader {
  struct Flags {
    bool dotall = false, multiline = false;
  };
  std::string_view p;
  std::size_t i = 0;
  bool ok = true;
  int groups = 0;
  // The reader recurses once per open group: PCRE2 compiles no more than 250 nested ones,
  // and a deeper text would only spend the server's stack.
  int depth = 0;
  static constexpr int kMaxDepth = 250;
  std::multimap<std::string, int> named;
  // What PCRE2's match limit does not count (patternEngineView): the first construct whose
  // scan it sees as one step, and the bytes one counted step can examine.
  std::string unseen;
  double work = 0;
  bool choices = false;  // any repeat or alternation
  int atomicDepth = 0;   // inside a lookaround or atomic group, which keeps nothing to backtrack into
  // The last quantifier as written (quantifier() keeps a few turns of long counts).
  int writtenMin = 0, writtenMax = 0;
  bool writtenLazy = false, writtenPossessive = false;

  bool at(char c) const { return i < p.size() && p[i] == c; }
  void unseenBy(std::string_view what) {
    if (unseen.empty()) unseen = what;
  }
  static double charsIn(const RxNode& n) {
    if (n.kind == RxNode::Chars) return 1;
    double k = 0;
    for (const auto& c : n.kids) k += charsIn(c);
    return k;
  }
  RxNode fail() {
    ok = false;
    return {};
  }

  RxNode alternation(Flags& f) {
    RxNode alt;
    alt.kind = RxNode::Alt;
    alt.kids.push_back(sequence(f));
    while (ok && at('|')) {
      ++i;
      choices = true;
      alt.kids.push_back(sequence(f));
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  RxNode sequence(Flags& f) {
    RxNode seq;
    seq.kind = RxNode::Seq;
    // PCRE2 enters each group and branch with a step of its own: the bytes one step examines
    // are those of one sequence's characters, quoted runs and fixed counts.
    double seqWork = 0;
    while (ok && i < p.size() && p[i] != '|' && p[i] != ')') {
      const bool assertion = assertionAt();
      const bool grouped = at('(');
      RxNode a = atom(f);
      if (!ok) break;
      // A character, class or quoted run is examined inside the step that reaches it (a
      // group's are counted where its own sequence reads them).
      if (!grouped) seqWork += charsIn(a);
      if (auto q = quantifier()) {
        choices = true;
        // A fixed count runs as one step; a possessive repeat scans its run as one, and so
        // does a greedy one inside a lookaround or atomic group (nothing is kept to come back
        // to, so a try at every start scans the run again unseen).
        if (writtenMin > 1) seqWork += charsIn(a) * (writtenMin - 1);
        if (writtenPossessive) unseenBy("a possessive repeat scans a run as one step of the match limit");
        if (atomicDepth > 0 && !writtenLazy && writtenMax != writtenMin) {
          if (writtenMax == kUnbounded)
            unseenBy("a greedy repeat without bound inside a lookaround or atomic group scans a run as one step of the "
                     "match limit");
          else seqWork += charsIn(a) * (writtenMax - writtenMin);
        }
        // PCRE refuses to repeat an assertion ("\\b?", "^*"): nginx would not load the text.
        if (assertion) return fail();
        a = captureRepeat(std::move(a), q->first, q->second);
        // PCRE refuses a quantifier after a quantifier ("a{1}{1}"); a chain of them would
        // nest the tree as deep as the text is long.
        if (ok && quantifier()) return fail();
      }
      seq.kids.push_back(std::move(a));
    }
    work = std::max(work, seqWork);
    return seq;
  }

  // An assertion written bare, or an empty quote: PCRE has nothing to repeat there.
  bool assertionAt() const {
    if (at('^') || at('$')) return true;
    if (!at('\\') || i + 1 >= p.size()) return false;
    if (std::string_view("bBGKAzZ").find(p[i + 1]) != std::string_view::npos) return true;
    return p.substr(i, 4) == "\\Q\\E";
  }

  static bool digitAt(std::string_view s, std::size_t k) {
    return k < s.size() && std::isdigit(static_cast<unsigned char>(s[k])) != 0;
  }

  std::optional<std::pair<int, int>> quantifier() {
    if (i >= p.size()) return std::nullopt;
    int min = 0, max = 0;
    const char c = p[i];
    if (c == '*') {
      min = 0, max = kUnbounded, ++i;
    } else if (c == '+') {
      min = 1, max = kUnbounded, ++i;
    } else if (c == '?') {
      min = 0, max = 1, ++i;
    } else if (c == '{') {
      // "{n}", "{n,}", "{n,m}"; "{,m}" reads differently across PCRE versions.
      std::size_t k = i + 1;
      if (k < p.size() && p[k] == ',' && digitAt(p, k + 1)) return fail(), std::nullopt;
      if (!digitAt(p, k)) return std::nullopt;
      auto number = [&](std::size_t& j) {
        long v = 0;
        while (digitAt(p, j)) v = std::min(100000L, v * 10 + (p[j++] - '0'));
        return static_cast<int>(v);
      };
      min = number(k);
      max = min;
      if (k < p.size() && p[k] == ',') {
        ++k;
        max = digitAt(p, k) ? number(k) : kUnbounded;
      }
      if (k >= p.size() || p[k] != '}') return std::nullopt;  // a literal "{"
      if (max != kUnbounded && max < min) return fail(), std::nullopt;
      i = k + 1;
      writtenMin = min, writtenMax = max;
      // Long counts change nothing about dots: keep a few turns, then any number.
      if (min > 8 || max > 8) {
        min = std::min(min, 4);
        max = kUnbounded;
      }
    } else {
      return std::nullopt;
    }
    if (c != '{') writtenMin = min, writtenMax = max;
    writtenLazy = at('?');
    writtenPossessive = at('+');
    if (at('?') || at('+')) ++i;  // lazy and possessive match the same texts
    return std::make_pair(min, max);
  }

  RxNode atom(Flags& f) {
    const char c = p[i];
    switch (c) {
      case '(': return group(f);
      case '[': return charClass();
      case '.': ++i; return captureChars(f.dotall ? kSymAll : kSymAll & ~kSymNewline);
      case '^': ++i; return captureKind(f.multiline ? RxNode::Empty : RxNode::Bol);
      case '$': ++i; return captureKind(f.multiline ? RxNode::Empty : RxNode::Eol);
      case '\\': return escape();
      case '*':
      case '+':
      case '?': return fail();
      default:
        ++i;
        return captureChars(captureSymbolOf(static_cast<unsigned char>(c)), captureBytesOf(static_cast<unsigned char>(c)));
    }
  }

  std::optional<std::string> name(char close) {
    std::string n;
    while (i < p.size() && (std::isalnum(static_cast<unsigned char>(p[i])) != 0 || p[i] == '_'))
      n += static_cast<char>(std::tolower(static_cast<unsigned char>(p[i++])));
    if (n.empty() || !at(close)) return std::nullopt;
    ++i;
    return n;
  }

  RxNode closeGroup(RxNode inner) {
    if (!ok) return {};
    if (!at(')')) return fail();
    ++i;
    return inner;
  }

  RxNode capture(Flags f, std::optional<std::string> label) {
    const int idx = ++groups;
    // PCRE refuses a name given twice unless (?J) allows it (nginx then refuses the text).
    if (label && named.contains(*label) && p.find("(?J") == std::string_view::npos) return fail();
    if (label) named.emplace(*label, idx);
    RxNode g;
    g.kind = RxNode::Group;
    g.group = idx;
    g.kids.push_back(alternation(f));
    return closeGroup(std::move(g));
  }

  RxNode group(Flags& f) {
    if (depth >= kMaxDepth) return fail();
    ++depth;
    RxNode g = groupBody(f);
    --depth;
    return g;
  }

  RxNode groupBody(Flags& f) {
    ++i;  // "("
    if (at('*')) return fail();  // verbs and option settings such as (*CR)
    if (!at('?')) return capture(f, std::nullopt);
    ++i;
    if (i >= p.size()) return fail();
    const char c = p[i];
    if (c == '#') {
      while (i < p.size() && p[i] != ')') ++i;
      return closeGroup({});
    }
    if (c == ':' || c == '>') {
      ++i;
      Flags inner = f;
      if (c == ':') return closeGroup(alternation(inner));
      ++atomicDepth;
      RxNode body = alternation(inner);
      --atomicDepth;
      return closeGroup(std::move(body));
    }
    if (c == '=' || c == '!' || (c == '<' && i + 1 < p.size() && (p[i + 1] == '=' || p[i + 1] == '!'))) {
      i += c == '<' ? 2 : 1;
      const int before = groups;
      Flags inner = f;
      ++atomicDepth;
      alternation(inner);  // matched as always true
      --atomicDepth;
      if (groups != before) return fail();  // a capture inside a lookaround
      return closeGroup({});
    }
    if (c == '<' || c == '\'') {
      ++i;
      auto n = name(c == '<' ? '>' : '\'');
      if (!n) return fail();
      return capture(f, n);
    }
    if (c == 'P') {
      ++i;
      if (at('<')) {
        ++i;
        auto n = name('>');
        if (!n) return fail();
        return capture(f, n);
      }
      if (at('=')) {
        ++i;
        if (!name(')')) return fail();
        unseenBy("a back-reference compares a run as one step of the match limit");
        return captureAnyText();
      }
      return fail();
    }
    // Option letters: (?s) for the rest of the group, (?s:...) inside.
    Flags changed = f;
    bool on = true;
    for (; i < p.size() && p[i] != ')' && p[i] != ':'; ++i) {
      switch (p[i]) {
        case '-': on = false; break;
        case '^': changed = Flags{}; break;
        case 's': changed.dotall = on; break;
        case 'm': changed.multiline = on; break;
        case 'i':
        case 'U':
        case 'J': break;
        default: return fail();  // x, n, recursion, conditions, callouts ...
      }
    }
    if (i >= p.size()) return fail();
    if (p[i] == ')') {
      ++i;
      f = changed;
      return {};
    }
    ++i;
    return closeGroup(alternation(changed));
  }

  // A character escape's value; nullopt when it is not one character (i left at the end).
  std::optional<unsigned> escapedValue(char c) {
    auto digits = [&](int base, std::size_t maxLen, bool braced) -> std::optional<unsigned> {
      unsigned v = 0;
      std::size_t len = 0;
      while (i < p.size() && len < maxLen) {
        const char d = p[i];
        int x = -1;
        if (d >= '0' && d <= '9') x = d - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(d)) != 0)
          x = std::tolower(static_cast<unsigned char>(d)) - 'a' + 10;
        if (x < 0 || x >= base) break;
        v = std::min(v * static_cast<unsigned>(base) + static_cast<unsigned>(x), 0x10FFFFu);
        ++i, ++len;
      }
      if (braced) {
        if (!at('}') || len == 0) return std::nullopt;
        ++i;
      }
      return v;
    };
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case 'f': return '\f';
      case 'e': return 27;
      case 'a': return 7;
      case '0': return digits(8, 2, false);
      case 'o':
        if (!at('{')) return std::nullopt;
        ++i;
        return digits(8, 12, true);
      case 'x':
        if (at('{')) {
          ++i;
          return digits(16, 8, true);
        }
        return digits(16, 2, false);
      case 'c':
        if (i >= p.size()) return std::nullopt;
        return static_cast<unsigned>(std::toupper(static_cast<unsigned char>(p[i++]))) ^ 0x40u;
      default:
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) return std::nullopt;
        return static_cast<unsigned char>(c);
    }
  }

  // The symbols of a class escape (\d, \S ...), or 0 when `c` is none.
  static std::uint8_t classEscape(char c) {
    switch (c) {
      case 'd':
      case 'w':
      case 'h': return kSymOther;
      case 's':
      case 'v': return kSymNewline | kSymOther;
      case 'D':
      case 'W':
      case 'H': return kSymAll;
      case 'S':
      case 'V': return kSymAll & ~kSymNewline;
      default: return 0;
    }
  }

  void skipProperty() {
    if (at('{')) {
      while (i < p.size() && p[i] != '}') ++i;
      if (i < p.size()) ++i;
    } else if (i < p.size()) {
      ++i;
    }
  }

  RxNode escape() {
    ++i;  // "\"
    if (i >= p.size()) return fail();
    const char c = p[i++];
    if (auto m = classEscape(c)) return captureChars(m, captureClassBytes(c));
    switch (c) {
      case 'N':
        if (at('{')) return fail();
        return captureChars(kSymAll & ~kSymNewline);
      case 'R': return captureRepeat(captureChars(kSymNewline | kSymOther), 1, 2);
      case 'X': return captureRepeat(captureChars(kSymAll), 1, kUnbounded);
      case 'C': return captureChars(kSymAll);
      case 'p':
      case 'P': skipProperty(); return captureChars(kSymAll);
      case 'G': unseenBy("\\G would match elsewhere once the panel anchors the pattern"); return {};
      case 'b':
      case 'B':
      case 'K':
      case 'E': return {};
      case 'A': return captureKind(RxNode::Bol);
      case 'z': return captureKind(RxNode::End);
      case 'Z': return captureKind(RxNode::Eol);
      case 'Q': {
        RxNode seq;
        seq.kind = RxNode::Seq;
        for (; i < p.size() && !(p[i] == '\\' && i + 1 < p.size() && p[i + 1] == 'E'); ++i)
          seq.kids.push_back(captureChars(captureSymbolOf(static_cast<unsigned char>(p[i])),
                                          captureBytesOf(static_cast<unsigned char>(p[i]))));
        if (i < p.size()) i += 2;
        return seq;
      }
      case 'g':
        // \g{1}, \g1, \g-1 and \g{name} refer back; \g<..> and \g'..' call a group.
        if (at('<') || at('\'')) return fail();
        if (at('{')) {
          while (i < p.size() && p[i] != '}') ++i;
          if (i >= p.size()) return fail();
          ++i;
        } else {
          if (at('-') || at('+')) ++i;
          while (digitAt(p, i)) ++i;
        }
        unseenBy("a back-reference compares a run as one step of the match limit");
        return captureAnyText();
      case 'k': {
        if (!(at('<') || at('\'') || at('{'))) return fail();
        const char close = p[i] == '<' ? '>' : p[i] == '{' ? '}' : '\'';
        ++i;
        if (!name(close)) return fail();
        unseenBy("a back-reference compares a run as one step of the match limit");
        return captureAnyText();
      }
      default: break;
    }
    if (c >= '1' && c <= '9') {
      // A back-reference, or for a long number an octal character: any text covers both.
      while (digitAt(p, i)) ++i;
      unseenBy("a back-reference compares a run as one step of the match limit");
      return captureAnyText();
    }
    auto v = escapedValue(c);
    if (!v) return fail();
    return captureChars(captureSymbolOf(*v), captureBytesOf(*v));
  }

  static std::uint8_t posixClass(std::string_view n) {
    if (n == "alpha" || n == "digit" || n == "alnum" || n == "word" || n == "upper" || n == "lower" ||
        n == "xdigit" || n == "blank")
      return kSymOther;
    if (n == "space" || n == "cntrl") return kSymNewline | kSymOther;
    return kSymAll;  // punct, graph, print, ascii and negated forms
  }

  RxNode charClass() {
    ++i;  // "["
    bool negate = false;
    if (at('^')) {
      negate = true;
      ++i;
    }
    std::uint8_t mask = 0;
    CaptureBytes bytes;
    CaptureBytes raw;  // as written, letters not folded: "[^x]" still takes "X" without (?i)
    auto rawOf = [](unsigned v) {
      CaptureBytes r;
      if (v > 255) {
        for (unsigned c = 128; c < 256; ++c) r.set(c);
      } else {
        r.set(v);
      }
      return r;
    };
    bool first = true;
    // One member: a single character's value, or the symbols of a class escape.
    auto member = [&](std::optional<unsigned>& value, std::uint8_t& set) -> bool {
      value.reset();
      set = 0;
      if (i >= p.size()) return false;
      if (p[i] == '\\' && i + 1 < p.size() && classEscape(p[i + 1])) {
        bytes |= captureClassBytes(p[i + 1]);
        raw |= captureClassBytes(p[i + 1]);
      }
      const char c = p[i++];
      if (c != '\\') {
        value = static_cast<unsigned char>(c);
        return true;
      }
      if (i >= p.size()) return false;
      const char e = p[i++];
      if ((set = classEscape(e))) return true;
      if (e == 'p' || e == 'P') {
        skipProperty();
        set = kSymAll;
        bytes.set();
        return true;
      }
      if (e == 'b') {
        value = 8;
        return true;
      }
      if (e == 'E') return true;
      if (e == 'Q') {
        while (i < p.size() && !(p[i] == '\\' && i + 1 < p.size() && p[i + 1] == 'E')) {
          bytes |= captureBytesOf(static_cast<unsigned char>(p[i]));
          raw |= rawOf(static_cast<unsigned char>(p[i]));
          set |= captureSymbolOf(static_cast<unsigned char>(p[i++]));
        }
        if (i < p.size()) i += 2;
        return true;
      }
      if (e >= '1' && e <= '7') {
        --i;
        value = escapedValue('0');
        return value.has_value();
      }
      value = escapedValue(e);
      return value.has_value();
    };
    for (;;) {
      if (i >= p.size()) return fail();
      if (p[i] == ']' && !first) {
        ++i;
        break;
      }
      first = false;
      if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
        const auto end = p.find(":]", i + 2);
        if (end == std::string_view::npos) return fail();
        std::string_view n = p.substr(i + 2, end - i - 2);
        mask |= n.starts_with('^') ? kSymAll : posixClass(n);
        bytes |= captureBytesOfMask(n.starts_with('^') ? kSymAll : posixClass(n));
        raw |= captureBytesOfMask(n.starts_with('^') ? kSymAll : posixClass(n));
        i = end + 2;
        continue;
      }
      std::optional<unsigned> lo;
      std::uint8_t set = 0;
      if (!member(lo, set)) return fail();
      if (lo && at('-') && i + 1 < p.size() && p[i + 1] != ']') {
        ++i;
        std::optional<unsigned> hi;
        std::uint8_t hiSet = 0;
        if (!member(hi, hiSet)) return fail();
        if (hi) {
          if (*hi < *lo) return fail();
          mask |= captureRangeSymbols(*lo, *hi);
          for (unsigned c = *lo; c <= std::min(*hi, 256u); ++c) bytes |= captureBytesOf(c), raw |= rawOf(c);
        } else {
          mask |= captureSymbolOf(*lo) | kSymOther | hiSet;  // "-" stands for itself
          bytes |= captureBytesOf(*lo) | captureBytesOf('-');
          raw |= rawOf(*lo) | rawOf('-');
        }
        continue;
      }
      if (lo) {
        mask |= captureSymbolOf(*lo);
        bytes |= captureBytesOf(*lo);
        raw |= rawOf(*lo);
      }
      mask |= set;
    }
    if (negate) {
      mask = kSymOther | (~mask & (kSymSlash | kSymDot | kSymQuery | kSymNewline));
      bytes = ~raw;
      for (unsigned c = 128; c < 256; ++c) bytes.set(c);  // above 127 the class may take them
    }
    return captureChars(mask, bytes);
  }
};

// A pattern read to its end: the tree, and the reader for what the tree leaves out (groups,
// names, lookarounds). Nothing when the reader stops before the end.
struct ReadPattern {
  PatternReader reader;
  RxNode tree;
};

std::optional<ReadPattern> readWholePattern(std::string_view pattern) {
  ReadPattern read;
  read.reader.p = pattern;
  PatternReader::Flags flags;
  read.tree = read.reader.alternation(flags);
  if (!read.reader.ok || read.reader.i != pattern.size()) return std::nullopt;
  return read;
}

// Whether every match must begin at the subject's start: the first thing the pattern takes,
// past zero-width parts, is "^" outside multiline mode or "\A".
bool patternStartsAnchored(const RxNode& n) {
  switch (n.kind) {
    case RxNode::Bol: return true;
    case RxNode::Group: return patternStartsAnchored(n.kids[0]);
    case RxNode::Seq:
      for (const auto& k : n.kids) {
        if (k.kind == RxNode::Empty) continue;
        return patternStartsAnchored(k);
      }
      return false;
    default: return false;
  }
}

// The bytes a match's first character can be, and whether a match can take none.
std::pair<CaptureBytes, bool> patternFirstBytes(const RxNode& n) {
  switch (n.kind) {
    case RxNode::Chars: return {n.bytes, false};
    case RxNode::Group: return patternFirstBytes(n.kids[0]);
    case RxNode::Repeat: {
      auto [b, empty] = patternFirstBytes(n.kids[0]);
      return {b, empty || n.min == 0};
    }
    case RxNode::Alt: {
      CaptureBytes all;
      bool empty = false;
      for (const auto& k : n.kids) {
        auto [b, e] = patternFirstBytes(k);
        all |= b;
        empty = empty || e;
      }
      return {all, empty};
    }
    case RxNode::Seq: {
      CaptureBytes all;
      for (const auto& k : n.kids) {
        auto [b, e] = patternFirstBytes(k);
        all |= b;
        if (!e) return {all, false};
      }
      return {all, true};
    }
    default: return {CaptureBytes{}, true};  // anchors, lookarounds, options: zero-width
  }
}

// A PCRE class of `bytes`, letters in both cases (an inline "(?i)" may follow).
std::string patternClassOf(CaptureBytes bytes) {
  for (unsigned c = 'a'; c <= 'z'; ++c)
    if (bytes.test(c) || bytes.test(c - 32)) bytes.set(c), bytes.set(c - 32);
  std::string out = "[";
  for (unsigned c = 0; c < 256;) {
    if (!bytes.test(c)) {
      ++c;
      continue;
    }
    unsigned e = c;
    while (e + 1 < 256 && bytes.test(e + 1)) ++e;
    out += fmt::format("\\x{{{:02x}}}", c);
    if (e > c) out += fmt::format("-\\x{{{:02x}}}", e);
    c = e + 1;
  }
  return out + "]";
}

}  // namespace

PatternEngineView patternEngineView(std::string_view pattern) {
  PatternEngineView v;
  auto read = readWholePattern(pattern);
  if (!read) return v;
  v.readable = true;
  v.unseen = read->reader.unseen;
  v.work = read->reader.work;
  v.choices = read->reader.choices;
  v.groups = read->reader.groups;
  v.anchored = patternStartsAnchored(read->tree);
  // Where a match cannot begin at every byte and the pattern does not begin with one plain
  // character (which PCRE2 tests without a step), a class before it spares the steps of its
  // branches at every byte an unanchored search passes.
  const auto [first, empty] = patternFirstBytes(read->tree);
  const RxNode* lead = &read->tree;
  while (lead->kind == RxNode::Seq && !lead->kids.empty()) lead = &lead->kids[0];
  if (!v.anchored && !empty && !first.all() && lead->kind != RxNode::Chars) v.startClass = patternClassOf(first);
  return v;
}

struct PatternCaptures::Automaton {
  enum Kind : std::uint8_t { Eps, Chr, Open, Close, Bol, Eol, End };
  struct Edge {
    Kind kind;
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
        for (int k = 0; k < n.min && cur >= 0; ++k) cur = compile(n.kids[0], cur);
        if (cur < 0) return -1;
        if (n.max == kUnbounded) {
          const int loop = add();
          edge(cur, Eps, loop);
          const int e = compile(n.kids[0], loop);
          if (e < 0) return -1;
          edge(e, Eps, loop);
          return loop;
        }
        const int end = add();
        edge(cur, Eps, end);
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

double patternMostBytes(const RxNode& n, std::vector<double>& groups, int depth, int& deepest) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (n.kind) {
    case RxNode::Chars: return 1;
    case RxNode::Group: {
      const bool counts = n.group > 0;
      if (counts) deepest = std::max(deepest, depth + 1);
      const double b = patternMostBytes(n.kids[0], groups, depth + (counts ? 1 : 0), deepest);
      if (n.group > 0 && static_cast<std::size_t>(n.group) <= groups.size())
        groups[static_cast<std::size_t>(n.group) - 1] = std::max(groups[static_cast<std::size_t>(n.group) - 1], b);
      return b;
    }
    case RxNode::Seq:
    case RxNode::Alt: {
      double b = 0;
      for (const auto& k : n.kids) {
        const double kb = patternMostBytes(k, groups, depth, deepest);
        b = n.kind == RxNode::Seq ? b + kb : std::max(b, kb);
      }
      return b;
    }
    case RxNode::Repeat: {
      const double kb = patternMostBytes(n.kids[0], groups, depth, deepest);
      if (kb == 0) return 0;
      return n.max == kUnbounded ? kInf : kb * n.max;
    }
    default: return 0;
  }
}

}  // namespace

PatternGroupBytes patternGroupBytes(std::string_view pattern) {
  auto read = readWholePattern(pattern);
  if (!read) return {};
  const auto& [r, tree] = *read;
  PatternGroupBytes out;
  out.most.assign(static_cast<std::size_t>(r.groups), 0);
  patternMostBytes(tree, out.most, 0, out.nesting);
  return out;
}

PatternCaptures::PatternCaptures(std::string_view pattern, URISource source) : source_(source) {
  auto read = readWholePattern(pattern);
  if (!read) return;
  auto& [r, tree] = *read;
  auto a = std::make_shared<Automaton>();
  // The match may start and end anywhere in the URI: any text before and after it.
  const int before = a->add();
  a->edge(before, Automaton::Chr, before, kSymAll);
  const int end = a->compile(tree, before);
  if (end < 0) return;
  a->final = a->add();
  a->edge(end, Automaton::Eps, a->final);
  a->edge(a->final, Automaton::Chr, a->final, kSymAll);
  a->start = before;
  readable_ = true;
  groups_ = r.groups;
  named_ = std::move(r.named);
  automaton_ = std::move(a);
}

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

  std::uint64_t key() const {
    return static_cast<std::uint64_t>(node) << 16 | static_cast<std::uint64_t>(uri) << 12 |
           static_cast<std::uint64_t>(rest) << 10 | static_cast<std::uint64_t>(phase) << 8 |
           static_cast<std::uint64_t>(v.slash) << 7 | static_cast<std::uint64_t>(v.stop) << 6 |
           static_cast<std::uint64_t>(v.head) << 3 | static_cast<std::uint64_t>(v.cur);
  }
};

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
      if (*budget == 0) return anyCaptureShape(reading);
      --*budget;
    }
    const CaptureState s = todo.back();
    todo.pop_back();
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
            n.v = {};
          }
          push(n);
          break;
        case Automaton::Close:
          if (e.group == g && s.phase == kInside) n.phase = kAfter;
          push(n);
          break;
        case Automaton::Bol:
          if (s.uri == kURIStart) push(n);
          break;
        case Automaton::Eol:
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
            if (s.rest == kRestAtEOL) c.rest = kRestAtEnd;
            c.uri = captureURIStep(s.uri, sym, source_);
            if (c.uri == kURIDead) continue;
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
