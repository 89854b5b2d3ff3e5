// The literal head of a pattern, for subjects built to get past it: the pattern cost bench's
// and the PatternCost tests' (header only: the bench builds without the test support).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace hd::bench {

// The literal text a pattern starts with (after "^" or "\A").
inline std::string patternLiteralHead(std::string_view p) {
  std::string out;
  std::size_t i = p.starts_with('^') ? 1 : p.starts_with("\\A") ? 2 : 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size() && std::string_view("./-").find(p[i + 1]) != std::string_view::npos) {
      out += p[++i];
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) break;
    out += c;
  }
  // A quantified last character is not certain.
  if (i < p.size() && std::string_view("?*{").find(p[i]) != std::string_view::npos && !out.empty()) out.pop_back();
  return out;
}

}  // namespace hd::bench
