#include "nginx/pcre_reader.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace hd::nginx {

namespace {

// PCRE2 tests a Unicode property per item and byte (4 ns each in 10.42, 250 ns a byte for a
// class of 64), and a greedy scan of such a class compares a whole run in one step of the
// match limit: no charge per step bounds it, so they are not allowed.
constexpr const char* kPropertyRefusal =
    "a Unicode property (\\p, \\P, \\X) scans a run in one step of the match limit at many times a plain class's "
    "cost";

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


// A reader of PCRE syntax into the tree above. Anything it does not know for certain makes
// the pattern unreadable rather than guessed.
struct PatternReader {
  struct Flags {
    // ungreedy: "(?U)" swaps what a "?" after a quantifier means.
    bool dotall = false, multiline = false, ungreedy = false;
  };
  std::string_view p;
  std::size_t i = 0;
  bool ok = true;
  int groups = 0;
  // The reader recurses once per open group: PCRE2 compiles no more than 250 nested ones,
  // one of them the group the panel writes around a pattern (pattern_limit.hpp), and a
  // deeper text would only spend the server's stack.
  int depth = 0;
  static constexpr int kMaxDepth = 249;
  std::multimap<std::string, int> named;
  // What PCRE2's match limit does not count (patternEngineView): the first construct whose
  // scan it sees as one step, and the bytes one counted step can examine.
  std::string unseen;
  double work = 0;
  bool choices = false;  // any repeat or alternation
  bool unbounded = false;  // a repeat of more than 8 turns or without bound
  int assertions = 0;    // lookarounds and atomic groups
  // The bytes the branch of the group just read examines, when PCRE2 enters that group
  // without a step (one branch, no capture, not atomic, not a lookaround): they count in the
  // step around it, once per fixed turn.
  std::optional<double> steplessWork;
  double lastSequenceWork = 0;
  double lastAlternationWork = 0;
  // The work the optional turns of counted groups add to every step (kGroupOptionalTurnWork),
  // along the deepest nesting of the sequence or alternation just read.
  double lastSequenceBound = 0;
  double lastAlternationBound = 0;
  // The pattern's bytes with every counted group written out as PCRE2 compiles it (a copy a
  // turn), for the sequence or alternation just read.
  double lastSequenceWritten = 0;
  double lastAlternationWritten = 0;
  bool lastAlternationSingle = false;
  int atomicDepth = 0;   // inside a lookaround or atomic group, which keeps nothing to backtrack into
  // The atom just read is one PCRE2 passes over (a comment, a lone \E, an option setting) or
  // a quoted run of other than one character: a quantifier after it repeats something else
  // ("a\E*" is "a*", "\Qab\E*" is "ab*"), so the reader stops there.
  bool skipped = false;
  bool boundary = false;  // the atom just read is "\b" or "\B"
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
    const double firstWork = lastSequenceWork;
    double bound = lastSequenceBound;
    double written = lastSequenceWritten;
    while (ok && at('|')) {
      ++i;
      choices = true;
      alt.kids.push_back(sequence(f));
      bound = std::max(bound, lastSequenceBound);
      written += 1 + lastSequenceWritten;
    }
    lastAlternationBound = bound;
    lastAlternationWritten = written;
    lastAlternationSingle = alt.kids.size() == 1;
    lastAlternationWork = firstWork;
    if (alt.kids.size() == 1) return std::move(alt.kids[0]);
    return alt;
  }
  // A group of one branch without capture, read by alternation() just now: PCRE2 enters it
  // without a step.
  RxNode steplessGroup(RxNode body) {
    if (ok && lastAlternationSingle) steplessWork = lastAlternationWork;
    return closeGroup(std::move(body));
  }

  RxNode sequence(Flags& f) {
    RxNode seq;
    seq.kind = RxNode::Seq;
    // PCRE2 enters each branch of a choice, a capture, an atomic group and a lookaround with a
    // step of its own: the work of one step is that of one sequence's characters, quoted runs
    // and fixed counts, with the groups it enters without a step.
    double seqWork = 0;
    // The run of single characters and classes being read: its first, its length and how many
    // later ones can take a byte its first can (r). A comparison of the run that reaches a
    // byte of the subject began at one of at most 1 + r starts, so a scan over the starts
    // compares at most 1 + r bytes of the run a step, each at a literal byte's cost (PCRE2
    // steps through a literal an opcode a byte); with r = 0 that is the byte the step takes.
    std::optional<CaptureBytes> runFirst;
    double runLength = 0, runRecurs = 0, runCharged = 0;
    double seqBound = 0, seqWritten = 0;
    while (ok && i < p.size() && p[i] != '|' && p[i] != ')') {
      const bool assertion = assertionAt();
      const bool grouped = at('(');
      const std::size_t atomStart = i;
      skipped = false;
      boundary = false;
      steplessWork.reset();
      lastAlternationBound = 0;
      lastAlternationWritten = 0;
      RxNode a = atom(f);
      if (!ok) break;
      const double innerBound = grouped ? lastAlternationBound : 0;
      // A group's own brackets and what it holds, a class its bitmap; anything else about as
      // written.
      const double atomWritten = grouped              ? 6 + lastAlternationWritten
                                 : p[atomStart] == '[' ? 34
                                                       : static_cast<double>(i - atomStart);
      const bool passedOver = skipped;
      const std::optional<double> inner = grouped ? steplessWork : std::nullopt;
      steplessWork.reset();
      // A character, class or quoted run is examined inside the step that reaches it, and so
      // is the branch of a group entered without a step, with that entry; other groups' are
      // counted where their own sequence reads them. A group's fixed turns repeat its work.
      const double atomWork = inner ? kSteplessGroupWork + *inner : boundary && !grouped ? kBoundaryWork : charsIn(a);
      const auto q = quantifier();
      if (!grouped) seqWork += atomWork;
      else if (inner) seqWork += atomWork * (q ? writtenMin : 1);
      if (!grouped && !q && (a.kind == RxNode::Chars || a.kind == RxNode::Seq)) {
        for (const RxNode& c : a.kind == RxNode::Chars ? std::vector<RxNode>{a} : a.kids) {
          if (c.kind != RxNode::Chars) continue;
          if (!runFirst) runFirst = c.bytes;
          else if ((*runFirst & c.bytes).any()) runRecurs += 1;
          runLength += 1;
          const double charge = runRecurs > 0 ? (kRecurringRunWork - 1) * std::min(runLength, 1 + runRecurs) : 0;
          seqWork += charge - runCharged;
          runCharged = charge;
        }
      } else if (q || (a.kind != RxNode::Empty && a.kind != RxNode::Bol && a.kind != RxNode::Eol &&
                       a.kind != RxNode::End)) {
        // Zero-width parts (an option setting, an assertion) leave PCRE2's literal whole.
        runFirst.reset(), runLength = 0, runRecurs = 0, runCharged = 0;
      }
      double atomBound = innerBound;
      if (q && grouped && writtenMax != kUnbounded) atomBound += kGroupOptionalTurnWork * (writtenMax - writtenMin);
      seqBound = std::max(seqBound, atomBound);
      // A counted group is written out a copy a turn (one more that loops for "{n,}").
      const double copies = !q || !grouped ? 1 : writtenMax == kUnbounded ? std::max(1, writtenMin) + (writtenMin > 1 ? 1 : 0)
                                                                           : std::max(1, writtenMax);
      seqWritten += atomWritten * copies;
      if (q) {
        if (passedOver) return fail();
        choices = true;
        unbounded = unbounded || writtenMax == kUnbounded || writtenMax > 8;
        const bool lazy = writtenLazy != f.ungreedy;
        const double turnWork = grouped && !inner ? charsIn(a) : atomWork;
        // A fixed count runs as one step; a possessive repeat scans its run as one, and so
        // does a greedy one inside a lookaround or atomic group (nothing is kept to come back
        // to, so a try at every start scans the run again unseen).
        if (writtenMin > 1 && !inner) seqWork += turnWork * (grouped ? 1 : kFixedTurnWork) * (writtenMin - 1);
        if (writtenPossessive) unseenBy("a possessive repeat scans a run as one step of the match limit");
        if (atomicDepth > 0 && !lazy && writtenMax != writtenMin) {
          if (writtenMax == kUnbounded)
            unseenBy("a greedy repeat without bound inside a lookaround or atomic group scans a run as one step of the "
                     "match limit");
          else seqWork += turnWork * (writtenMax - writtenMin);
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
    lastSequenceWork = seqWork;
    lastSequenceBound = seqBound;
    lastSequenceWritten = seqWritten;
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
    skipped = false;  // what the group held is no longer the atom
    return inner;
  }

  RxNode capture(Flags f, std::optional<std::string> label) {
    const int idx = ++groups;
    if (idx == kMaxGroups + 1)
      unseenBy("a pattern holds at most " + std::to_string(kMaxGroups) +
               " groups that capture: each step copies the offsets of all of them");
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
      RxNode none = closeGroup({});
      skipped = true;
      return none;
    }
    if (c == ':' || c == '>') {
      ++i;
      Flags inner = f;
      if (c == ':') return steplessGroup(alternation(inner));
      ++atomicDepth;
      ++assertions;
      RxNode body = alternation(inner);
      --atomicDepth;
      return closeGroup(std::move(body));
    }
    if (c == '=' || c == '!' || (c == '<' && i + 1 < p.size() && (p[i + 1] == '=' || p[i + 1] == '!'))) {
      i += c == '<' ? 2 : 1;
      const int before = groups;
      Flags inner = f;
      ++atomicDepth;
      ++assertions;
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
        case '^': changed.dotall = changed.multiline = false; break;  // "(?^)" keeps U and J
        case 's': changed.dotall = on; break;
        case 'm': changed.multiline = on; break;
        case 'U': changed.ungreedy = on; break;
        case 'i':
        case 'J': break;
        default: return fail();  // x, n, recursion, conditions, callouts ...
      }
    }
    if (i >= p.size()) return fail();
    if (p[i] == ')') {
      ++i;
      f = changed;
      skipped = true;
      return {};
    }
    ++i;
    return steplessGroup(alternation(changed));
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
      case 'X':
        unseenBy(kPropertyRefusal);
        return captureRepeat(captureChars(kSymAll), 1, kUnbounded);
      case 'C': return captureChars(kSymAll);
      case 'p':
      case 'P':
        skipProperty();
        unseenBy(kPropertyRefusal);
        return captureChars(kSymAll);
      case 'G': unseenBy("\\G would match elsewhere once the panel anchors the pattern"); return {};
      case 'E': skipped = true; return {};
      case 'b':
      case 'B': boundary = true; return {};
      case 'K': return {};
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
        skipped = seq.kids.size() != 1;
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

  // Where a POSIX item whose "[" stands at `k` ends (the index of its closing ":", "." or
  // "="), found as PCRE2 finds it: the first ":]" before any "]" or "[:"; npos where the "["
  // is an ordinary character ("[[:a]b:]]" is a class of "[", ":" and "a", then "b:]]").
  std::size_t posixEnd(std::size_t k) const {
    if (k + 1 >= p.size() || p[k] != '[') return std::string_view::npos;
    const char t = p[k + 1];
    if (t != ':' && t != '.' && t != '=') return std::string_view::npos;
    for (std::size_t j = k + 2; j + 1 < p.size(); ++j) {
      if (p[j] == '\\' && (p[j + 1] == ']' || p[j + 1] == '\\')) ++j;
      else if ((p[j] == '[' && p[j + 1] == t) || p[j] == ']') return std::string_view::npos;
      else if (p[j] == t && p[j + 1] == ']') return j;
    }
    return std::string_view::npos;
  }

  // The bytes of a POSIX class PCRE2 knows (its tables are ASCII's without UCP); nothing
  // for any other name.
  static std::optional<CaptureBytes> posixBytes(std::string_view n) {
    static constexpr std::pair<std::string_view, int (*)(int)> kClasses[] = {
        {"alpha", [](int c) { return std::isalpha(c); }},   {"digit", [](int c) { return std::isdigit(c); }},
        {"alnum", [](int c) { return std::isalnum(c); }},   {"upper", [](int c) { return std::isupper(c); }},
        {"lower", [](int c) { return std::islower(c); }},   {"xdigit", [](int c) { return std::isxdigit(c); }},
        {"space", [](int c) { return std::isspace(c); }},   {"cntrl", [](int c) { return std::iscntrl(c); }},
        {"punct", [](int c) { return std::ispunct(c); }},   {"graph", [](int c) { return std::isgraph(c); }},
        {"print", [](int c) { return std::isprint(c); }},   {"blank", [](int c) { return int{c == ' ' || c == '\t'}; }},
        {"word", [](int c) { return int{std::isalnum(c) != 0 || c == '_'}; }}, {"ascii", [](int) { return 1; }}};
    for (const auto& [name, in] : kClasses) {
      if (name != n) continue;
      CaptureBytes b;
      for (int c = 0; c < 128; ++c) b.set(static_cast<std::size_t>(c), in(c) != 0);
      return b;
    }
    return std::nullopt;
  }

  static std::uint8_t posixClass(std::string_view n) {
    if (n == "alpha" || n == "digit" || n == "alnum" || n == "word" || n == "upper" || n == "lower" ||
        n == "xdigit" || n == "blank")
      return kSymOther;
    if (n == "space" || n == "cntrl") return kSymNewline | kSymOther;
    return kSymAll;  // punct, graph, print, ascii and negated forms
  }

  RxNode charClass() {
    // "[:alpha:]" outside a class is PCRE2's error, not a class of ":alph".
    if (posixEnd(i) != std::string_view::npos) return fail();
    ++i;  // "["
    // PCRE2 passes over "\E" and "\Q\E" before the first member, beside one "^": a "]"
    // after them is still the first member ("[\E]]" is a class of "]").
    bool negate = false;
    for (;;) {
      if (p.substr(i, 2) == "\\E") i += 2;
      else if (p.substr(i, 4) == "\\Q\\E") i += 4;
      else if (!negate && at('^')) { negate = true; ++i; }
      else break;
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
    int members = 0;  // characters, ranges, class escapes and POSIX classes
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
        unseenBy(kPropertyRefusal);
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
        // Up to three octal digits ("[\123]" is "S").
        --i;
        unsigned v = 0;
        for (int n = 0; n < 3 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++n)
          v = v * 8 + static_cast<unsigned>(p[i++] - '0');
        value = v;
        return true;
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
      if (++members == kMaxClassMembers + 1)
        unseenBy("a class holds at most " + std::to_string(kMaxClassMembers) + " characters, ranges and classes");
      if (const auto end = posixEnd(i); end != std::string_view::npos) {
        // PCRE2 refuses collating elements ("[.a.]", "[=a=]") and names it does not know,
        // also inside "[[:<:]]" and "[[:>:]]", which it reads as word boundaries.
        if (p[i + 1] != ':') return fail();
        std::string_view n = p.substr(i + 2, end - i - 2);
        const bool negated = n.starts_with('^');
        if (negated) n.remove_prefix(1);
        const auto exact = posixBytes(n);
        if (!exact) return fail();
        const std::uint8_t m = negated ? kSymAll : posixClass(n);
        mask |= m;
        bytes |= captureBytesOfMask(m);
        // Exact, so that a negated class keeps every byte it takes ("[^[:alpha:]]" takes "1").
        raw |= negated ? ~*exact : *exact;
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

}  // namespace

std::optional<ReadPattern> readWholePattern(std::string_view pattern) {
  PatternReader reader;
  reader.p = pattern;
  PatternReader::Flags flags;
  ReadPattern read;
  read.tree = reader.alternation(flags);
  if (!reader.ok || reader.i != pattern.size()) return std::nullopt;
  read.groups = reader.groups;
  read.named = std::move(reader.named);
  // PCRE2 refuses a pattern whose compiled form passes 64 KiB ("regular expression is too
  // large"): nginx would not load the text.
  if (reader.lastAlternationWritten > kMaxWrittenOutBytes)
    reader.unseenBy("its counted groups written out take more than " + std::to_string(static_cast<int>(kMaxWrittenOutBytes)) +
                    " bytes");
  read.unseen = std::move(reader.unseen);
  // The optional turns of counted groups slow every step of the match.
  read.work = reader.work + reader.lastAlternationBound;
  read.choices = reader.choices;
  read.assertions = reader.assertions;
  read.unbounded = reader.unbounded;
  return read;
}

}  // namespace hd::nginx
