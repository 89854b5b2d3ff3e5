#include "nginx/directive_check.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "nginx/allow_list.hpp"
#include "nginx/built_values.hpp"
#include "nginx/capture_shape.hpp"
#include "nginx/conf_text.hpp"
#include "nginx/directive_words.hpp"
#include "nginx/header_values.hpp"
#include "nginx/path_containment.hpp"
#include "nginx/pattern_limit.hpp"

namespace hd::nginx {

namespace {

// Bounds of the text's size in nginx: blocks (each a full location configuration), "types"
// entries (whose hash nginx builds in time by the square of their number) and patterns (each
// matched on every request that reaches it).
std::optional<std::string> directiveCheckBounds(const std::vector<DirectiveEntry>& all) {
  std::size_t blocks = 0, types = 0, patterns = 0, patternBytes = 0, fileTests = 0;
  for (const auto& d : all) {
    if (d.block) ++blocks;
    const bool mime = d.parent >= 0 && all[static_cast<std::size_t>(d.parent)].words[0] == "types";
    if (mime) types += d.words.size() - 1;
    else if (d.words.size() - 1 > kMaxDirectiveArguments)
      return "too many arguments: " + d.words[0] + " (at most " + std::to_string(kMaxDirectiveArguments) + ")";
    for (auto p : directiveCheckPatterns(d)) ++patterns, patternBytes += p.size();
    const std::size_t tests = directiveCheckFileTests(d);
    if (tests > kMaxDirectiveFileTests)
      return "too many file tests: " + d.words[0] + " (at most " + std::to_string(kMaxDirectiveFileTests) +
             " in one directive)";
    fileTests += tests;
  }
  if (fileTests > kMaxFileTests) return "too many file tests: at most " + std::to_string(kMaxFileTests) + " in all";
  if (blocks > kMaxDirectiveBlocks) return "too many blocks: at most " + std::to_string(kMaxDirectiveBlocks);
  if (types > kMaxTypesEntries) return "too many types entries: at most " + std::to_string(kMaxTypesEntries);
  if (patterns > kMaxDirectivePatterns) return "too many patterns: at most " + std::to_string(kMaxDirectivePatterns);
  // A try costs up to the pattern's length at every byte ("^/\N+(?:a0|…|a299)?x" is 67 ms on
  // an 8 KiB URI): the patterns' lengths together bound what a request costs.
  if (patternBytes > kMaxPatternBytes)
    return "patterns too long: at most " + std::to_string(kMaxPatternBytes) + " bytes in all";
  return std::nullopt;
}

// The first pattern PCRE2's match limit cannot bound (pattern_limit.hpp), or whose steps
// examine too many bytes for its share of a request's budget; then the values a request builds.
// The text's patterns in its order, with their match limits (patternMatchLimits).
std::map<const char*, std::uint32_t> directiveCheckMatchLimits(const std::vector<DirectiveEntry>& all) {
  std::vector<std::string_view> patterns;
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d)) patterns.push_back(p);
  const auto limits = patternMatchLimits(patterns);
  std::map<const char*, std::uint32_t> out;
  for (std::size_t k = 0; k < patterns.size(); ++k) out[patterns[k].data()] = limits[k];
  return out;
}

std::optional<std::string> directiveCheckCost(const std::vector<DirectiveEntry>& all) {
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d))
      if (auto r = patternLimitRefusal(p, d.words[0] == "valid_referers")) return r;
  const auto limits = directiveCheckMatchLimits(all);
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d))
      if (limits.at(p.data()) == 0)
        return "pattern too costly: " + std::string(p) +
               " (each of its steps examines too many bytes or groups for its share of a request's match limit)";
  if (auto r = directiveCheckBuiltValues(all)) return r;
  // What the patterns that walk their subject scan on every turn, beside their counted steps.
  const auto subjects = directiveCheckPatternSubjects(all);
  double scanned = 0;
  std::size_t k = 0;
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d)) {
      if (patternEngineView(p).walks) scanned += subjects[k] * kRequestTurns;
      ++k;
    }
  if (scanned > kMaxScannedBytes)
    return "patterns match too much text: at most " + std::to_string(static_cast<long>(kMaxScannedBytes)) +
           " bytes a request in all (each pattern that can walk its subject counts its longest subject on each of 11 "
           "turns)";
  return std::nullopt;
}

// The text with every pattern in the form the panel hands nginx (pattern_limit.hpp), the
// rest as the customer wrote it.
std::string directiveCheckLimited(std::string_view text, const std::vector<DirectiveEntry>& all) {
  const auto limits = directiveCheckMatchLimits(all);
  const auto limited = [&](std::string_view p, bool referer = false) {
    const auto it = limits.find(p.data());
    return limitedPattern(p, it == limits.end() ? 0 : it->second, referer);
  };
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> edits;
  for (const auto& d : all) {
    const auto& w = d.words;
    if (w[0] == "location" && w.size() >= 2) {
      if (w.size() >= 3 && (w[1] == "~" || w[1] == "~*")) {
        edits.push_back({d.spans[2], directiveCheckQuoted(limited(w[2]))});
      } else if (w[1].starts_with('~')) {
        const std::string_view mod = w[1].starts_with("~*") ? "~*" : "~";
        edits.push_back({d.spans[1], std::string(mod) + " " + directiveCheckQuoted(limited(std::string_view(w[1]).substr(mod.size())))});
      }
    } else if (w[0] == "rewrite" && w.size() >= 2) {
      edits.push_back({d.spans[1], directiveCheckQuoted(limited(w[1]))});
    } else if (w[0] == "if") {
      const auto c = directiveCheckCondition(d);
      if (c.size() != 3 || !directiveCheckRegexOp(c[1])) continue;
      for (std::size_t k = 1; k < w.size(); ++k)
        if (w[k].data() == c[2].data()) {
          // An unquoted last word carries the condition's ")".
          edits.push_back({d.spans[k], directiveCheckQuoted(limited(c[2])) + (c[2].size() != w[k].size() ? " )" : "")});
          break;
        }
    } else if (w[0] == "valid_referers") {
      for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i].starts_with('~'))
          edits.push_back({d.spans[i], directiveCheckQuoted("~" + limited(std::string_view(w[i]).substr(1), true))});
    } else if (w[0] == "gzip_disable") {
      for (std::size_t i = 1; i < w.size(); ++i)
        if (w[i] != "msie6" && w[i] != "degradation") edits.push_back({d.spans[i], directiveCheckQuoted(limited(w[i]))});
    }
  }
  std::string out(text);
  std::sort(edits.begin(), edits.end(), [](const auto& x, const auto& y) { return x.first.first > y.first.first; });
  for (const auto& [span, with] : edits) out.replace(span.first, span.second - span.first, with);
  return out;
}

std::optional<std::string> directiveCheckEntries(std::string_view text, const std::vector<DirectiveEntry>& all,
                                                std::size_t& budget, URISource source = URISource::ClientOrBackend) {
  for (const auto& d : all) {
    const bool mime = d.parent >= 0 && all[static_cast<std::size_t>(d.parent)].words[0] == "types";
    if (mime)
      for (std::size_t k = 1; k < d.words.size(); ++k)
        if (d.words[k].size() > kMaxTypesExtension)
          return "types extension too long: " + d.words[k] + " (at most " + std::to_string(kMaxTypesExtension) +
                 " characters)";
    // Each names a zone only the http block defines, where no site writes: nginx would refuse
    // the whole file.
    if (!mime && (d.words[0] == "limit_req" || d.words[0] == "limit_conn"))
      return "directive not available: " + d.words[0] + " (it needs a " + d.words[0] +
             "_zone, which no site can define yet; limit_rate limits a response's speed)";
    if (mime ? !directiveCheckMimeLine(d) : !directiveCheckAllowed(d.words[0]) || !directiveCheckArgumentsAllowed(d))
      return "directive not allowed: " + d.words[0];
  }
  for (const auto& d : all) {
    const auto patterns = directiveCheckPatternWords(d);
    for (std::size_t k = 0; k < d.words.size(); ++k) {
      const auto& w = d.words[k];
      const bool pattern = std::find(patterns.begin(), patterns.end(), k) != patterns.end();
      if (!pattern && w.find("..") != std::string::npos) return "\"..\" not allowed in an argument: " + w;
      if (!directiveCheckVariables(w)) return "invalid variable in: " + w;
    }
    if (auto r = directiveCheckCaptureNames(d)) return r;
  }
  for (const auto& d : all)
    if (auto r = directiveCheckFileTest(d)) return r;
  const auto scope = directiveCheckScope(all);
  if (auto r = directiveCheckHeaderValues(all, scope)) return r;
  for (const auto& d : all)
    for (const auto& arg : directiveCheckPathArgs(d))
      if (auto v = directiveCheckPathRefusal(arg, d, scope)) return "variable not allowed in a path: $" + *v;
  if (auto r = directiveCheckDotSegmentsOf(all, scope, source, budget)) return r;
  if (auto r = directiveCheckCost(all)) return r;
  if (auto r = directiveCheckPlaces(all)) return r;
  // The text nginx gets must read back as the same directives (a written pattern is longer).
  std::vector<DirectiveEntry> written;
  return directiveCheckParse(directiveCheckLimited(text, all), written);
}

}  // namespace

std::vector<std::string> directivePatterns(std::string_view text) {
  std::vector<DirectiveEntry> all;
  std::vector<std::string> out;
  if (text.size() > kMaxDirectivesText || directiveCheckParse(text, all)) return out;
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d)) out.emplace_back(p);
  return out;
}

std::optional<std::string> limitedDirectives(std::string_view text) {
  std::vector<DirectiveEntry> all;
  if (text.size() > kMaxDirectivesText || directiveCheckParse(text, all)) return std::nullopt;
  return directiveCheckLimited(text, all);
}

std::optional<std::string> checkCustomerDirectives(std::string_view text) {
  if (text.size() > kMaxDirectivesText) return "directives too long: at most " + std::to_string(kMaxDirectivesText) + " bytes";
  std::vector<DirectiveEntry> all;
  if (auto err = directiveCheckParse(text, all)) return err;
  if (auto err = directiveCheckBounds(all)) return err;
  // One bound of states for the check and the readings that explain a refusal.
  std::size_t budget = kDirectiveCheckStates;
  auto refusal = directiveCheckEntries(text, all, budget);
  // "$" also matches before a final line break, which a capture then holds: where that is
  // what lets a capture out, the refusal says how to write the pattern instead; where only
  // a URI the site's own backend chose lets a capture or $uri out, it says so.
  const bool capture = refusal && refusal->starts_with("capture may leave the site: ");
  if (capture || (refusal && refusal->starts_with("variable may leave the site: "))) {
    auto explains = [&](const std::optional<std::string>& other) {
      return other != refusal && other != std::optional<std::string>(kDirectiveTooComplex);
    };
    const std::string backendNote =
        capture ? " (a URI the site's backend redirects to may make it \".\" or \"..\": start the group with a "
                  "character other than \".\")"
                : " (a URI the site's backend redirects to may end in \".\" or \"..\": match the path with a pattern and use "
                  "a group that starts with a character other than \".\")";
    if (explains(directiveCheckEntries(text, all, budget, URISource::ClientOnly))) {
      *refusal += backendNote;
    } else if (capture) {
      const auto endAtZ = directiveCheckEndAtZ(all);
      if (explains(directiveCheckEntries(text, endAtZ, budget, URISource::ClientOnly))) {
        // Written with \z, a backend's URI may still let it out: both remedies then.
        const bool backendToo = !explains(directiveCheckEntries(text, endAtZ, budget));
        *refusal += " (write \\z instead of $)";
        if (backendToo) *refusal += backendNote;
      }
    }
  }
  return refusal;
}

}  // namespace hd::nginx
