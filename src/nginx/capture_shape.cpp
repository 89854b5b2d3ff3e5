#include "nginx/capture_shape.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cctype>
#include <limits>
#include <optional>
#include <unordered_set>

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
  std::vector<RxNode> lookarounds;  // matched as always true, but they cost time all the same
  std::vector<bool> lookaroundRepeated;  // inside a repeat: run again at each of its turns
  std::vector<bool> lookaroundAfterUnbounded;  // after an unbounded repeat: run again at each of its ends
  bool afterUnbounded = false;  // an unbounded repeat may stand before the place being read

  bool at(char c) const { return i < p.size() && p[i] == c; }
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
      alt.kids.push_back(sequence(f));
    }
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }

  static bool holdsUnbounded(const RxNode& n) {
    if (n.kind == RxNode::Repeat && n.max == kUnbounded) return true;
    return std::any_of(n.kids.begin(), n.kids.end(), holdsUnbounded);
  }

  RxNode sequence(Flags& f) {
    RxNode seq;
    seq.kind = RxNode::Seq;
    const bool outer = afterUnbounded;
    while (ok && i < p.size() && p[i] != '|' && p[i] != ')') {
      const std::size_t looks = lookarounds.size();
      const bool assertion = assertionAt();
      RxNode a = atom(f);
      if (!ok) break;
      if (auto q = quantifier()) {
        // PCRE refuses to repeat an assertion ("\\b?", "^*"): nginx would not load the text.
        if (assertion) return fail();
        // A lookaround repeated where the repeat may take nothing ("(?=a)?", "(?:(?<=a))*",
        // "(?:a|(?<=a))*") matches what one does, but PCRE tries it at every turn and every
        // split of what surrounds it, far more than this reading reckons.
        if (lookarounds.size() > looks && mayBeEmpty(a)) return fail();
        if (q->second != 1)
          for (std::size_t k = looks; k < lookarounds.size(); ++k) lookaroundRepeated[k] = true;
        a = captureRepeat(std::move(a), q->first, q->second);
        // PCRE refuses a quantifier after a quantifier ("a{1}{1}"); a chain of them would
        // nest the tree as deep as the text is long.
        if (ok && quantifier()) return fail();
      }
      seq.kids.push_back(std::move(a));
      afterUnbounded = afterUnbounded || holdsUnbounded(seq.kids.back());
    }
    afterUnbounded = outer;  // the next branch begins where this one did
    return seq;
  }

  // An assertion written bare, or an empty quote: PCRE has nothing to repeat there.
  bool assertionAt() const {
    if (at('^') || at('$')) return true;
    if (!at('\\') || i + 1 >= p.size()) return false;
    if (std::string_view("bBGKAzZ").find(p[i + 1]) != std::string_view::npos) return true;
    return p.substr(i, 4) == "\\Q\\E";
  }

  static bool mayBeEmpty(const RxNode& n) {
    switch (n.kind) {
      case RxNode::Chars: return false;
      case RxNode::Seq: return std::all_of(n.kids.begin(), n.kids.end(), mayBeEmpty);
      case RxNode::Alt: return std::any_of(n.kids.begin(), n.kids.end(), mayBeEmpty);
      case RxNode::Repeat: return n.min == 0 || mayBeEmpty(n.kids[0]);
      case RxNode::Group: return mayBeEmpty(n.kids[0]);
      default: return true;
    }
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
      // Long counts change nothing about dots: keep a few turns, then any number.
      if (min > 8 || max > 8) {
        min = std::min(min, 4);
        max = kUnbounded;
      }
    } else {
      return std::nullopt;
    }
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
      return closeGroup(alternation(inner));
    }
    if (c == '=' || c == '!' || (c == '<' && i + 1 < p.size() && (p[i + 1] == '=' || p[i + 1] == '!'))) {
      i += c == '<' ? 2 : 1;
      const int before = groups;
      Flags inner = f;
      lookarounds.push_back(alternation(inner));
      lookaroundRepeated.push_back(false);
      lookaroundAfterUnbounded.push_back(afterUnbounded);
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
      case 'b':
      case 'B':
      case 'G':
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
        return captureAnyText();
      case 'k': {
        if (!(at('<') || at('\'') || at('{'))) return fail();
        const char close = p[i] == '<' ? '>' : p[i] == '{' ? '}' : '\'';
        ++i;
        if (!name(close)) return fail();
        return captureAnyText();
      }
      default: break;
    }
    if (c >= '1' && c <= '9') {
      // A back-reference, or for a long number an octal character: any text covers both.
      while (digitAt(p, i)) ++i;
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

}  // namespace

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

// What a part of a pattern can do to PCRE's backtracking: the bytes it can take, whether it
// can match nothing, whether it holds a repeat without an upper bound or a choice between
// branches, and the bytes an unbounded repeat can take at its start (`head`: reached after
// nothing but parts that could also take them) and at its end (`tail`).
struct CaptureCost {
  CaptureBytes all, head, tail;
  CaptureBytes lead;  // of unbounded repeats that can take the very first byte
  CaptureBytes first;      // the bytes a match can begin with (all of them when it can be empty)
  CaptureBytes unbounded;  // the bytes any unbounded repeat inside takes
  bool openEnd = false;    // ends in an unbounded repeat: what follows is tried at each of its ends
  std::size_t branches = 0;     // alternatives and optional or ranged repeats inside
  std::size_t choicesAfter = 0;  // of those, the ones after an unbounded repeat
  double ways = 1;  // of splitting a run of the bytes it takes between its optional or ranged parts
  bool anchored = false;  // begins with "^" or "\A" (not in multi-line mode)
  bool empty = true;
  bool repeats = false;
  bool choice = false;
  bool costly = false;
};

// The characters a part must begin with, one by one, as far as they are certain.
std::vector<const RxNode*> captureLeadingChars(const RxNode& n) {
  std::vector<const RxNode*> out;
  const RxNode* b = &n;
  while (b->kind == RxNode::Group) b = &b->kids[0];
  if (b->kind == RxNode::Chars) out.push_back(b);
  if (b->kind != RxNode::Seq) return out;
  for (const auto& k : b->kids) {
    if (k.kind == RxNode::Empty) continue;
    if (k.kind != RxNode::Chars) break;
    out.push_back(&k);
  }
  return out;
}

CaptureCost captureCostOf(const RxNode& n) {
  CaptureCost c;
  switch (n.kind) {
    case RxNode::Chars:
      c.all = n.bytes;
      c.first = n.bytes;
      c.empty = false;
      break;
    case RxNode::Bol:
      c.anchored = true;
      break;
    case RxNode::Group:
      return captureCostOf(n.kids[0]);
    case RxNode::Alt: {
      int matching = 0;
      c.empty = n.kids.empty();
      c.anchored = !n.kids.empty();
      // Branches that can take one text, or one a start of the other's (an empty one of
      // any), each split a run their own way ("(?:k|kk)(?:k|kk)…" or "(?:k|)(?:k|)…" split
      // "kkkk…" as "(?:k|kk){30}" does); those whose leading characters part ("jpg|jpeg")
      // cannot.
      std::vector<std::vector<const RxNode*>> leads;
      std::vector<double> branchWays;
      for (const auto& k : n.kids) {
        const auto kc = captureCostOf(k);
        leads.push_back(captureLeadingChars(k));
        branchWays.push_back(kc.ways);
      }
      for (std::size_t a = 0; a < leads.size(); ++a) {
        double together = 0;
        for (std::size_t b = 0; b < leads.size(); ++b) {
          bool parted = false;
          for (std::size_t x = 0; x < std::min(leads[a].size(), leads[b].size()) && !parted; ++x)
            parted = (leads[a][x]->bytes & leads[b][x]->bytes).none();
          if (!parted) together += branchWays[b];
        }
        c.ways = std::max(c.ways, together);
      }
      for (const auto& k : n.kids) {
        const auto kc = captureCostOf(k);
        c.all |= kc.all, c.head |= kc.head, c.tail |= kc.tail, c.lead |= kc.lead;
        c.first |= kc.first, c.unbounded |= kc.unbounded;
        c.openEnd |= kc.openEnd;
        c.branches += kc.branches + 1, c.choicesAfter += kc.choicesAfter;
        c.anchored = c.anchored && kc.anchored;
        c.empty = c.empty || kc.empty;
        c.repeats |= kc.repeats, c.choice |= kc.choice, c.costly |= kc.costly;
        matching += kc.all.any() ? 1 : 0;
        c.ways = std::max(c.ways, kc.ways);
      }
      // Two branches are two ways, also where one takes nothing ("(?:(?:|)a)*" tries both at
      // every turn).
      if (matching > 1 || (n.kids.size() > 1 && matching < static_cast<int>(n.kids.size()))) c.choice = true;
      break;
    }
    case RxNode::Seq: {
      std::vector<CaptureCost> parts;
      for (const auto& k : n.kids) parts.push_back(captureCostOf(k));
      CaptureBytes reach;
      reach.set();
      bool leading = true;  // nothing that takes a byte before this part
      for (const auto& k : parts) {
        if (leading) {
          c.lead |= k.lead;
          c.anchored = c.anchored || k.anchored;
          // A part that takes (nearly) any byte gives PCRE no first byte to look for either.
          leading = (k.empty || k.all.count() >= 250) && !k.anchored;
        }
        if (c.empty) c.first |= k.first;
        c.unbounded |= k.unbounded;
        c.branches += k.branches, c.choicesAfter += k.choicesAfter;
        c.all |= k.all;
        c.empty = c.empty && k.empty;
        c.repeats |= k.repeats, c.choice |= k.choice, c.costly |= k.costly;
        c.head |= k.head & reach;
        if (!k.empty) reach &= k.all;
      }
      // Optional or ranged parts in a row that can take the same byte: the ways to split a
      // run between them multiply ("\w?\w?\w?…", "\w{0,8}\w{0,8}…"), each tried when the
      // rest fails.
      // A part that can be left out and takes none of the run's bytes does not end the run
      // ("\w{0,8}-?\w{0,8}-?…" on "aaaa…"), and a ranged part's own ranged parts split it
      // further ("(?:\w{0,8})?").
      // A new run begins with the part before when the two share bytes ("\.?[^a]{0,3}[^.]{1,8}"
      // splits "////" between the last two).
      double ways = 1;
      CaptureBytes common;
      common.set();
      const CaptureCost* prev = nullptr;
      for (std::size_t i = 0; i < parts.size() && !c.costly; ++i) {
        const auto& k = n.kids[i];
        if (k.kind == RxNode::Empty) continue;
        if (parts[i].all.none()) {
          // Choices that take nothing split no run but multiply the ways of the one going on
          // ("(?:|)(?:|)…").
          ways *= parts[i].ways;
          c.ways = std::max(c.ways, ways);
          if (ways > static_cast<double>(kMaxSequenceWays)) c.costly = true;
          continue;
        }
        const CaptureBytes shared = common & parts[i].all;
        if (shared.none()) {
          // Of the run going on past it and one it begins, the one that splits more.
          if (parts[i].empty && ways > 1 && parts[i].ways <= ways) continue;
          if (prev && (prev->all & parts[i].all).any())
            ways = prev->ways, common = prev->all & parts[i].all;
          else
            ways = 1, common = parts[i].ways > 1 ? parts[i].all : CaptureBytes{}.set();
        } else {
          common = shared;
        }
        prev = &parts[i];
        ways *= parts[i].ways;
        c.ways = std::max(c.ways, ways);
        if (ways > static_cast<double>(kMaxSequenceWays)) c.costly = true;
      }
      for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto kind = n.kids[i].kind;
        if (kind == RxNode::Empty) continue;
        const bool simple = kind == RxNode::Chars || kind == RxNode::Bol || kind == RxNode::Eol || kind == RxNode::End;
        bool unboundedBefore = false;
        for (std::size_t j = 0; j < i; ++j) unboundedBefore = unboundedBefore || parts[j].unbounded.any();
        if (unboundedBefore) c.choicesAfter += parts[i].branches;
        c.openEnd = !simple && (parts[i].openEnd || (c.openEnd && parts[i].empty));
      }
      reach.set();
      for (auto k = parts.rbegin(); k != parts.rend(); ++k) {
        c.tail |= k->tail & reach;
        if (!k->empty) reach &= k->all;
      }
      // Two unbounded repeats where the first can take what lies between them and both can
      // take it and more of the second's bytes: a run of such text splits between them in as
      // many ways as it is long, and each split runs the second to the end ("(.*)/(.*)$",
      // "^/(.*)/x/(.*)$", "\.+\.\N*", "[[:alnum:]]+.*"); "[^?]+\.\d+" stops at the "."
      // the second cannot take.
      for (std::size_t i = 0; i < parts.size() && !c.costly; ++i) {
        if (parts[i].tail.none()) continue;
        for (std::size_t j = i + 1; j < parts.size(); ++j) {
          const CaptureBytes both = parts[i].tail & parts[j].head;
          bool spans = both.any();
          for (std::size_t k = i + 1; k < j && spans; ++k)
            if (!parts[k].empty) spans = (both & parts[k].all).any();
          if (spans) {
            c.costly = true;
            break;
          }
          if (!parts[j].empty && (parts[i].tail & parts[j].all).none()) break;
        }
      }
      break;
    }
    case RxNode::Repeat: {
      const auto kc = captureCostOf(n.kids[0]);
      c = kc;
      c.empty = n.min == 0 || kc.empty;
      const bool nonEmpty = kc.all.any();
      // A repeat of something that can itself match one text in many ways ("(a+)+",
      // "(a|aa)*", "(.*){2}") tries every split of the subject when the rest fails.
      if (n.max != 1 && nonEmpty && (kc.repeats || kc.choice)) c.costly = true;
      c.anchored = n.min > 0 && kc.anchored;
      if (n.max == kUnbounded && nonEmpty) {
        c.openEnd = true;
        c.unbounded |= kc.all;
        c.repeats = true;
        c.head |= kc.all;
        c.tail |= kc.all;
        c.lead |= kc.all;
      }
      if (n.max != n.min && nonEmpty) c.choice = true, c.branches += n.max != kUnbounded ? 1 : 0;
      if (n.max != n.min && !nonEmpty) c.choice = true;  // "(?=a)?" is tried and left out
      if (n.max != kUnbounded && nonEmpty)
        c.ways = std::min(1e12, static_cast<double>(n.max - n.min + 1) * std::pow(kc.ways, n.max));
      break;
    }
    default: break;
  }
  return c;
}

}  // namespace

namespace {

// What one match of a pattern costs PCRE, in the steps it takes (about 100,000 a millisecond
// here, no JIT, as nginx runs it), on a subject of nginx's longest request line built to make
// it try most: every start position is a try when unanchored, each try walks the pattern (of
// an alternation every branch, a step more for each that can begin with the subject's byte,
// and the longest), and every end of an unbounded repeat, over the whole subject, tries what
// follows it up to the next such repeat ("^/b/\N+(?:a0|…|a299)?x\z": 300 branches at each
// of 8,192 ends, 30 ms). The bound, 24 steps a byte, is about 2 ms where the reckoning is
// tight (alternations in a row) and under 1.3 ms for the rules customers use.
constexpr double kCostSubjectBytes = 8192;
static_assert(kMaxPatternSteps == 24 * kCostSubjectBytes);

struct PatternWeight {
  double perTry = 0;   // steps of one try, repeats taken once
  double repeats = 0;  // steps of the unbounded repeats' ends over the whole subject
  bool unbounded = false;
};

// A branch of plain characters (and at most a last unbounded repeat of one) where nothing
// after its first character takes a byte the first one does: a walk down it that begins
// inside another fails at that first character, so where it is entered once at each place
// of the subject the walks never overlap, and over the whole subject it takes a step a byte
// ("wordpress_logged_in"), however long.
bool patternWalksApart(const RxNode& n) {
  const RxNode* b = &n;
  while (b->kind == RxNode::Group) b = &b->kids[0];
  if (b->kind != RxNode::Seq) return false;
  const RxNode* head = nullptr;
  for (std::size_t i = 0; i < b->kids.size(); ++i) {
    const RxNode* k = &b->kids[i];
    if (k->kind == RxNode::Empty) continue;
    if (k->kind == RxNode::Repeat && k->max == kUnbounded && i + 1 == b->kids.size()) k = &k->kids[0];
    if (k->kind != RxNode::Chars) return false;
    if (!head) head = k;
    else if ((k->bytes & head->bytes).any()) return false;
  }
  return head != nullptr;
}

// `once`: the part is entered at one place of the subject for each start at most, as the
// pattern itself, or a part after characters alone (not after a repeat or choice whose
// splits enter it again at one place: "[a-z]{0,8}(?:wa|x)").
PatternWeight patternWeightOf(const RxNode& n, bool once = true) {
  PatternWeight w;
  switch (n.kind) {
    case RxNode::Empty: break;
    case RxNode::Group: return patternWeightOf(n.kids[0], once);
    case RxNode::Alt: {
      // Each branch is tried; those that can begin with the subject's byte take a step more,
      // and one of them goes all the way, or, entered once a place, each whose walks never
      // overlap a step a byte.
      double longest = 0, overlapping = 0, apart = 0;
      std::array<double, 256> beginning{};
      for (const auto& k : n.kids) {
        const auto kw = patternWeightOf(k, once);
        const auto kc = captureCostOf(k);
        const CaptureBytes first = kc.empty ? ~CaptureBytes{} : kc.first;
        for (std::size_t b = 0; b < 256; ++b) beginning[b] += first[b] ? 1 : 0;
        w.perTry += 1;
        longest = std::max(longest, kw.perTry);
        if (once && patternWalksApart(k)) apart += 1;
        else overlapping = std::max(overlapping, kw.perTry);
        w.repeats += kw.repeats;
        w.unbounded = w.unbounded || kw.unbounded;
      }
      w.perTry += *std::max_element(beginning.begin(), beginning.end()) + std::min(longest, overlapping + apart);
      break;
    }
    case RxNode::Seq: {
      std::vector<PatternWeight> parts;
      for (const auto& k : n.kids) {
        parts.push_back(patternWeightOf(k, once));
        once = once && (k.kind == RxNode::Chars || k.kind == RxNode::Empty || k.kind == RxNode::Bol);
      }
      // Repeats in a row that are not Costly take stretches of the subject one after the
      // other, so the dearest of them stands for all: at each byte, the step of its repeat
      // and a try of what follows it up to the next unbounded repeat.
      // Each split of a run between ranged parts in a row is a try of what follows them
      // ("[^.]{0,3}.{0,3}[^x]{0,3}$": 64 splits at each start, 695,000 steps on 8 KiB).
      w.perTry += captureCostOf(n).ways - 1;
      std::vector<CaptureCost> costs;
      for (const auto& k : n.kids) costs.push_back(captureCostOf(k));
      for (std::size_t i = 0; i < parts.size(); ++i) {
        w.perTry += parts[i].perTry;
        w.unbounded = w.unbounded || parts[i].unbounded;
        double follow = 0, splits = 1;
        if (parts[i].unbounded) {
          // A ranged part in between tries the next unbounded part once for each of its splits
          // ("^[^a]*?\\.{1,8}(?:x\\w{2}|\\d*x+|.{2}[^.]-{0,3})": 8 at each end, 401,000 steps).
          double m = 1;
          for (std::size_t j = i + 1; j < parts.size(); ++j) {
            if (parts[j].unbounded) {
              if (m > 1) follow += m * parts[j].perTry;
              break;
            }
            follow += parts[j].perTry;
            if (costs[j].unbounded.none() && costs[j].ways > 1) m = std::min(1e6, m * costs[j].ways);
            else if (!costs[j].empty) m = 1;
          }
          // Ranged parts before it (of bounded length, back to the unbounded repeat before)
          // hand it the run at each of their splits, and it scans to the end and back again
          // each time ("^/\\w?\\w?\\w?\\w?\\w?\\w?\\N+x": 64 scans, 524,000 steps), also
          // past a part between that takes none of its bytes ("^/k?k?k?k?k?k?x\\N+az" on
          // "/kkkx": 20 scans); unanchored, so do the tries that begin within them.
          for (std::size_t j = i; j-- > 0 && costs[j].unbounded.none();)
            if (costs[j].ways > 1) splits = std::min(1e6, splits * costs[j].ways);
        }
        w.repeats = std::max(w.repeats, parts[i].repeats + kCostSubjectBytes * (follow + 2 * (splits - 1)));
      }
      break;
    }
    case RxNode::Repeat: {
      const auto kw = patternWeightOf(n.kids[0], false);
      w = kw;
      if (n.max == kUnbounded) {
        w.perTry = kw.perTry + 1;
        w.repeats = kw.repeats + kCostSubjectBytes * (kw.perTry + 1);
        w.unbounded = true;
      } else {
        w.perTry = kw.perTry * std::max(1, n.max) + 1;
        w.repeats = kw.repeats * std::max(1, n.max);
      }
      break;
    }
    default: w.perTry = 1; break;
  }
  return w;
}

}  // namespace

double patternSteps(std::string_view pattern) {
  auto read = readWholePattern(pattern);
  if (!read) return std::numeric_limits<double>::infinity();
  const auto& [r, tree] = *read;
  const double starts = captureCostOf(tree).anchored ? 1 : kCostSubjectBytes;
  // Unanchored plain characters whose first one does not recur (at most a last repeat that
  // cannot take it): a try that begins inside an earlier one's walk fails at once, so over
  // the subject the tries take a step a byte and the repeat's runs one more
  // ("woocommerce_items_in_cart", however long).
  if (starts > 1 && r.lookarounds.empty() && patternWalksApart(tree)) return 2 * kCostSubjectBytes;
  auto w = patternWeightOf(tree);
  for (std::size_t k = 0; k < r.lookarounds.size(); ++k) {
    // Tries and splits before it may enter it at one place more than once.
    const auto lw = patternWeightOf(r.lookarounds[k], false);
    // Inside a repeat it runs again at every turn, up to one a byte ("^/(?:(?=\N*$)a)*b"
    // scans to the end from each "a": 67 million steps on 8 KiB).
    const double turns = r.lookaroundRepeated[k] ? kCostSubjectBytes : 1;
    w.perTry += turns * lw.perTry;
    w.repeats += starts * turns * lw.repeats;
    // After an unbounded repeat it runs at each of the repeat's ends over the subject, each
    // time scanning as far as its own repeats go ("^/[^/]*(?=\N*x)": quadratic).
    if (r.lookaroundAfterUnbounded[k]) w.repeats += kCostSubjectBytes * (lw.perTry + lw.repeats);
  }
  return starts * w.perTry + w.repeats;
}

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

namespace {

// Whether a try that begins inside the run an unbounded repeat takes can reach that repeat:
// for one of them, some way from the start of a match to it crosses only parts that can take
// bytes of the repeat (parts that can be left out, lookarounds and anchors cross as if they
// took them), or crosses another unbounded repeat, or it sits in a repeat that runs more than
// once. Otherwise every way to each repeat passes a byte the run cannot hold, within the
// bounded text before the repeat, so only the tries that begin that far before a run reach it.
struct RescanWalk {
  const RxNode* target = nullptr;
  CaptureBytes run;  // the bytes the target repeat takes
  bool reached = false;

  // The ways into `n` that reach its end taking only bytes of the run, and whether a way
  // crossed an unbounded repeat (either kind of way reaches the target refused).
  struct Ways {
    bool fitting = false, crossed = false;
  };

  static bool holds(const RxNode& n, const RxNode* target) {
    if (&n == target) return true;
    return std::any_of(n.kids.begin(), n.kids.end(), [&](const RxNode& k) { return holds(k, target); });
  }

  Ways walk(const RxNode& n, Ways in) {
    if (reached) return in;
    if (&n == target) {
      reached = in.fitting || in.crossed;
      return {false, true};
    }
    switch (n.kind) {
      case RxNode::Chars: return {in.fitting && (n.bytes & run).any(), in.crossed};
      case RxNode::Group: return walk(n.kids[0], in);
      case RxNode::Seq:
        for (const auto& k : n.kids) in = walk(k, in);
        return in;
      case RxNode::Alt: {
        Ways out;
        for (const auto& k : n.kids) {
          const Ways w = walk(k, in);
          out.fitting = out.fitting || w.fitting;
          out.crossed = out.crossed || w.crossed;
        }
        return out;
      }
      case RxNode::Repeat: {
        // Inside a repeat that runs again, the way to the target also leads through itself.
        if (n.max != 1 && holds(n.kids[0], target)) {
          reached = true;
          return in;
        }
        Ways out = walk(n.kids[0], in);
        if (n.max == kUnbounded && captureCostOf(n.kids[0]).all.any()) out.crossed = true;
        if (n.min == 0) out.fitting = out.fitting || in.fitting, out.crossed = out.crossed || in.crossed;
        return out;
      }
      default: return in;  // what takes no byte
    }
  }
};

void patternUnboundedRepeats(const RxNode& n, std::vector<const RxNode*>& out) {
  if (n.kind == RxNode::Repeat && n.max == kUnbounded && captureCostOf(n.kids[0]).all.any()) out.push_back(&n);
  for (const auto& k : n.kids) patternUnboundedRepeats(k, out);
}

bool patternRescans(const RxNode& tree) {
  std::vector<const RxNode*> repeats;
  patternUnboundedRepeats(tree, repeats);
  return std::any_of(repeats.begin(), repeats.end(), [&](const RxNode* r) {
    RescanWalk w{r, captureCostOf(r->kids[0]).all};
    w.walk(tree, {true, false});
    return w.reached;
  });
}

}  // namespace

namespace {

// The bytes a part can take, and whether it can take none (without the checks of
// captureCostOf, so that walking a tree with them stays linear in each part).
CaptureBytes patternBytesOf(const RxNode& n) {
  if (n.kind == RxNode::Chars) return n.bytes;
  CaptureBytes b;
  for (const auto& k : n.kids) b |= patternBytesOf(k);
  return b;
}
bool patternCanBeEmpty(const RxNode& n) {
  switch (n.kind) {
    case RxNode::Chars: return false;
    case RxNode::Group: return patternCanBeEmpty(n.kids[0]);
    case RxNode::Seq: return std::all_of(n.kids.begin(), n.kids.end(), patternCanBeEmpty);
    case RxNode::Alt: return std::any_of(n.kids.begin(), n.kids.end(), patternCanBeEmpty);
    case RxNode::Repeat: return n.min == 0 || patternCanBeEmpty(n.kids[0]);
    default: return true;
  }
}

// Whether an unbounded repeat inside `n` can take a run `tail` takes too, past the parts
// before it (`between`: the bytes of each that cannot be left out), each taking some of that
// run: the second of two repeats that split a run, nested in a group ("^/\\N*(?:aw[^_]+z)"
// as "^/\\N*aw[^_]+z").
bool patternSpansInto(const CaptureBytes& tail, const RxNode& n, std::vector<CaptureBytes> between) {
  switch (n.kind) {
    case RxNode::Group: return patternSpansInto(tail, n.kids[0], std::move(between));
    case RxNode::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), [&](const RxNode& k) { return patternSpansInto(tail, k, between); });
    case RxNode::Seq:
      for (const auto& k : n.kids) {
        if (patternSpansInto(tail, k, between)) return true;
        if (patternCanBeEmpty(k)) continue;
        const CaptureBytes b = patternBytesOf(k);
        if ((tail & b).none()) return false;
        between.push_back(b);
      }
      return false;
    case RxNode::Repeat: {
      const CaptureBytes run = patternBytesOf(n.kids[0]);
      if (n.max != kUnbounded || run.none()) return patternSpansInto(tail, n.kids[0], std::move(between));
      const CaptureBytes both = tail & run;
      return both.any() &&
             std::all_of(between.begin(), between.end(), [&](const CaptureBytes& b) { return (b & both).any(); });
    }
    default: return false;
  }
}

// The check of captureCostOf's sequences for a second repeat nested in a later part.
bool patternSpansNested(const RxNode& n) {
  if (std::any_of(n.kids.begin(), n.kids.end(), patternSpansNested)) return true;
  if (n.kind != RxNode::Seq) return false;
  for (std::size_t i = 0; i < n.kids.size(); ++i) {
    const CaptureBytes tail = captureCostOf(n.kids[i]).tail;
    if (tail.none()) continue;
    std::vector<CaptureBytes> between;
    for (std::size_t j = i + 1; j < n.kids.size(); ++j) {
      const auto& k = n.kids[j];
      if (patternSpansInto(tail, k, between)) return true;
      if (patternCanBeEmpty(k)) continue;
      const CaptureBytes b = patternBytesOf(k);
      if ((tail & b).none()) break;
      between.push_back(b);
    }
  }
  return false;
}

}  // namespace

PatternCost patternCost(std::string_view pattern) {
  auto read = readWholePattern(pattern);
  if (!read) return PatternCost::Unreadable;
  const auto& [r, tree] = *read;
  const auto cost = captureCostOf(tree);
  if (cost.costly || patternSpansNested(tree)) return PatternCost::Costly;
  // PCRE tries an unanchored pattern at every position; one that can begin inside an
  // unbounded repeat has no first byte to look for, and each try runs to the end.
  if (!cost.anchored && cost.lead.any()) return PatternCost::Costly;
  bool rescans = false;
  for (const auto& l : r.lookarounds) {
    const auto lc = captureCostOf(l);
    if (lc.costly || patternSpansNested(l)) return PatternCost::Costly;
    rescans = rescans || lc.unbounded.any();
  }
  // Linear in each try, but a pattern may still take too many steps on a long subject.
  const auto linear = patternSteps(pattern) > kMaxPatternSteps ? PatternCost::Costly : PatternCost::Bounded;
  if (cost.anchored) return linear;
  const CaptureBytes first = cost.empty ? ~CaptureBytes{} : cost.first;
  // A lookaround that repeats without bound runs at every start, whatever follows.
  if (rescans) return PatternCost::Costly;
  // Unanchored, every place a match can begin is a try; when an unbounded repeat can take
  // that first byte again and a try that begins inside its run can reach it, each such try
  // can run on to the end of the subject.
  if ((cost.unbounded & first).any() && patternRescans(tree)) return PatternCost::Rescanning;
  return linear;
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
