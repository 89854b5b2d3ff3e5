#include "nginx/pattern_limit.hpp"

#include <algorithm>
#include <cmath>

#include "nginx/capture_shape.hpp"

namespace hd::nginx {

double patternStepCost(std::string_view pattern) {
  const auto view = patternEngineView(pattern);
  return 1 + view.work / kStepBytes + view.groups / kStepGroups;
}

std::uint32_t patternMatchLimit(std::size_t patterns, double stepCost) {
  if (patterns == 0) return 0;
  const double share = kRequestMatchSteps / (kRequestTurns * static_cast<double>(patterns));
  const double limit = std::floor(share / stepCost);
  return limit < kMinMatchLimit ? 0 : static_cast<std::uint32_t>(limit);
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
  if (referer) out += "(?=[\\s\\S]{0," + std::to_string(std::max<std::uint32_t>(limit / 2, 1) - 1) + "}+\\z)";
  if (!view.anchored) out += "(?s:.*?)";
  if (!view.anchored && !view.startClass.empty()) out += "(?=" + view.startClass + ")";
  // "\E" ends a "\Q" the pattern leaves open, which would quote the closing parenthesis
  // (elsewhere PCRE2 ignores it).
  out += "(?:";
  out += pattern;
  out += "\\E)";
  return out;
}

}  // namespace hd::nginx
