#include "nginx/pattern_limit.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "nginx/pcre_reader.hpp"

namespace hd::nginx {

namespace {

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
    // "^" outside multiline mode and "\A": a branch that begins there matches at the start
    // only, which the search tries first.
    case RxNode::Bol: return {CaptureBytes{}, false};
    default: return {CaptureBytes{}, true};  // other anchors, lookarounds, options: zero-width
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

// Published rules whose search backtracks with the square or cube of the URI's length, each
// with a form that matches the same subjects in a few steps a line (the forms hold no group,
// so what nginx sees of a match, that it matched, is the same). "." takes every byte but "\n"
// (pcre_reader.hpp reads it so). Drupal's "\..*/.*\.php$" tries every "." (and every "/"
// after it) to the line's end: a dotted URI of 600 bytes took 1.5 million steps. A match from
// a later "." of a line is one from the first too (".*" takes what lies between), and from the
// first "/" after it, and "$" ends the line, so the form tries each line once: its first ".",
// the first "/" after that, the line's end, and looks behind for ".php" ("/" is none of its
// bytes, so it lies past the "/"). Its possessive runs pass each byte at most twice in all.
struct LinearForm {
  std::string_view written, linear;
};
constexpr LinearForm kLinearForms[] = {
    {"\\..*/.*\\.php$", "(?:[^\\n]*+\\n)*?[^.\\n]*+\\.[^/\\n]*+/[^\\n]*+(?<=\\.php)$"},
};

const LinearForm* linearFormOf(std::string_view pattern) {
  for (const auto& form : kLinearForms)
    if (pattern == form.written) return &form;
  return nullptr;
}

}  // namespace

PatternEngineView patternEngineView(std::string_view pattern) {
  PatternEngineView v;
  auto read = readWholePattern(pattern);
  if (!read) return v;
  v.readable = true;
  v.unseen = read->unseen;
  v.work = read->work;
  v.choices = read->choices;
  v.groups = read->groups;
  v.assertions = read->assertions;
  v.anchored = patternStartsAnchored(read->tree);
  v.walks = !v.anchored || read->unbounded;
  // Where a match cannot begin at every byte, the search passes the bytes it cannot begin at
  // in one step each run, instead of two steps a byte; where it can begin at the start only
  // ("^a|^b"), it is anchored.
  const auto [first, empty] = patternFirstBytes(read->tree);
  if (!v.anchored && !empty && first.none()) v.anchored = true, v.walks = read->unbounded;
  else if (!v.anchored && !empty && !first.all()) v.startClass = patternClassOf(first);
  return v;
}


namespace {
double patternStepCostOf(const PatternEngineView& view, bool linear) {
  // A turn of the search's skip (a group's turn, then a possessive run) costs more than a
  // plain step.
  const double skip = !linear && !view.anchored && !view.startClass.empty() ? kSearchSkipWork : 0;
  return 1 + (view.work + skip) / kStepBytes + view.groups / kStepGroups;
}

std::uint32_t patternLimitOf(double steps) {
  const double limit = std::floor(steps);
  return limit < kMinMatchLimit ? 0 : static_cast<std::uint32_t>(limit);
}
}  // namespace

double patternStepCost(std::string_view pattern) {
  return patternStepCostOf(patternEngineView(pattern), linearFormOf(pattern) != nullptr);
}

std::uint32_t patternMatchLimit(std::size_t patterns, double stepCost) {
  if (patterns == 0) return 0;
  return patternLimitOf(kRequestMatchSteps / (kRequestTurns * static_cast<double>(patterns)) / stepCost);
}

std::vector<std::uint32_t> patternMatchLimits(const std::vector<std::string_view>& patterns) {
  const double turn = kRequestMatchSteps / kRequestTurns;
  const double even = patterns.empty() ? 0 : turn / static_cast<double>(patterns.size());
  // What each pattern's steps cost, and the steps of a turn's budget a pattern that does not
  // walk the subject takes (-1 for one that does).
  std::vector<double> cost, fixed;
  double left = turn;
  std::size_t walkers = 0;
  for (const auto p : patterns) {
    const auto view = patternEngineView(p);
    cost.push_back(patternStepCostOf(view, linearFormOf(p) != nullptr));
    if (view.readable && !view.walks) {
      const double needs = std::max<double>(kMinMatchLimit, kFixedPatternStepsPerByte * static_cast<double>(p.size()));
      fixed.push_back(std::min(even, needs * cost.back()));
      left -= fixed.back();
    } else {
      fixed.push_back(-1);
      ++walkers;
    }
  }
  std::vector<std::uint32_t> out;
  for (std::size_t k = 0; k < patterns.size(); ++k)
    out.push_back(patternLimitOf((fixed[k] >= 0 ? fixed[k] : left / static_cast<double>(walkers)) / cost[k]));
  return out;
}

std::optional<std::string> patternLimitRefusal(std::string_view pattern, bool referer) {
  const auto view = patternEngineView(pattern);
  const auto refuse = [&](std::string_view why) {
    return "pattern not allowed: " + std::string(pattern) + (why.empty() ? "" : " (" + std::string(why) + ")");
  };
  if (!view.readable) return refuse("");
  if (!view.unseen.empty()) return refuse(view.unseen);
  if (referer && view.choices)
    return refuse("valid_referers takes characters and classes only: no repeat or alternation");
  return std::nullopt;
}

std::string limitedPattern(std::string_view pattern, std::uint32_t limit, bool referer) {
  const auto view = patternEngineView(pattern);
  std::string out = "(*LIMIT_MATCH=" + std::to_string(limit) + ")(*LIMIT_HEAP=" + std::to_string(kMatchHeapKiB) +
                    ")(*NO_AUTO_POSSESS)\\A";
  if (referer) {
    // A try at each start takes a step, and one more for every group, lookaround and atomic
    // group it enters.
    const auto tryingSteps = static_cast<std::uint32_t>(1 + view.groups + view.assertions);
    out += "(?=[\\s\\S]{0," + std::to_string(std::max<std::uint32_t>(limit / (2 * tryingSteps), 1) - 1) + "}+\\z)";
  }
  if (const auto* form = linearFormOf(pattern); form && !referer) return out + "(?:" + std::string(form->linear) + ")";
  // The search over the starts: a lazy step a byte, or where only the bytes of the start
  // class can begin a match past the first, a lazy turn to each of them: one byte, then a
  // possessive skip of the bytes outside the class (each byte passed once, so what the skips
  // scan in their steps is the subject's length at most). A referer pattern keeps the step a
  // byte its length bound counts on.
  if (!view.anchored && (referer || view.startClass.empty())) {
    out += "(?s:.*?)";
  } else if (!view.anchored) {
    out += "(?s:(?:.[^" + view.startClass.substr(1) + "*+)*?)";
  }
  // "\E" ends a "\Q" the pattern leaves open, which would quote the closing parenthesis
  // (elsewhere PCRE2 ignores it).
  out += "(?:";
  out += pattern;
  out += "\\E)";
  return out;
}

}  // namespace hd::nginx
