#include "nginx/directive_words.hpp"

#include <algorithm>
#include <cctype>

#include "nginx/allow_list.hpp"

namespace hd::nginx {

// The named groups of a PCRE pattern: (?<n>...), (?P<n>...), (?'n'...).
void directiveCheckNamedGroups(std::string_view p, std::set<std::string>& out) {
  for (std::size_t i = 0; i + 3 < p.size(); ++i) {
    if (p[i] != '(' || p[i + 1] != '?') continue;
    std::size_t j = i + 2;
    if (p[j] == 'P') ++j;
    if (j >= p.size() || (p[j] != '<' && p[j] != '\'')) continue;
    ++j;
    std::string name;
    while (j < p.size() && directiveCheckNameChar(p[j]))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(p[j++])));
    if (!name.empty()) out.insert(std::move(name));
  }
}

bool directiveCheckRegexOp(std::string_view w) { return w == "~" || w == "~*" || w == "!~" || w == "!~*"; }

// The words of a directive that nginx compiles as a PCRE pattern (location, rewrite, the
// right side of a match in "if", and the regular expressions of valid_referers and
// gzip_disable); a pattern is no path, so ".." there is pattern text.
std::vector<std::size_t> directiveCheckPatternWords(const DirectiveEntry& d) {
  const auto& w = d.words;
  std::vector<std::size_t> out;
  if (w[0] == "location" && w.size() >= 2) {
    if (w.size() >= 3 && (w[1] == "~" || w[1] == "~*")) out.push_back(2);
    else if (w[1].starts_with('~')) out.push_back(1);
  } else if (w[0] == "rewrite" && w.size() >= 2) {
    out.push_back(1);
  } else if (w[0] == "if") {
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if (directiveCheckRegexOp(w[i])) {
        for (std::size_t k = i + 1; k < w.size(); ++k) out.push_back(k);
        break;
      }
  } else if (w[0] == "valid_referers") {
    for (std::size_t i = 1; i < w.size(); ++i)
      if (w[i].starts_with('~')) out.push_back(i);
  } else if (w[0] == "gzip_disable") {
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back(i);
  }
  return out;
}

// The first group of any pattern named like a variable nginx defines.
std::optional<std::string> directiveCheckCaptureNames(const DirectiveEntry& d) {
  for (auto k : directiveCheckPatternWords(d)) {
    std::set<std::string> names;
    directiveCheckNamedGroups(d.words[k], names);
    for (const auto& n : names)
      if (directiveCheckNginxVariable(n)) return "capture name not allowed: " + n;
  }
  return std::nullopt;
}

// The same directives with every pattern that ends at "$" ending at "\z" instead (the "$"
// of the last word of "if" stands before its ")").
std::vector<DirectiveEntry> directiveCheckEndAtZ(std::vector<DirectiveEntry> all) {
  for (auto& d : all)
    for (auto k : directiveCheckPatternWords(d)) {
      std::string& w = d.words[k];
      const bool paren = d.words[0] == "if" && k + 1 == d.words.size() && w.ends_with(')');
      std::string body = paren ? w.substr(0, w.size() - 1) : w;
      if (!body.ends_with('$')) continue;
      std::size_t backslashes = 0;
      while (backslashes + 1 < body.size() && body[body.size() - 2 - backslashes] == '\\') ++backslashes;
      if (backslashes % 2 != 0) continue;
      body.pop_back();
      w = body + "\\z" + (paren ? ")" : "");
    }
  return all;
}

bool directiveCheckFileOp(std::string_view w) { return w == "-f" || w == "!-f" || w == "-d" || w == "!-d" || w == "-e" || w == "!-e" || w == "-x" || w == "!-x"; }

// The words of an "if" condition without its parentheses, as nginx takes them apart: the
// "(" of the first word and the ")" of the last, each a word of its own when written apart.
std::vector<std::string_view> directiveCheckCondition(const DirectiveEntry& d) {
  std::vector<std::string_view> c(d.words.begin() + 1, d.words.end());
  if (!c.empty() && c.front().starts_with('(')) {
    c.front().remove_prefix(1);
    if (c.front().empty()) c.erase(c.begin());
  }
  if (!c.empty() && c.back().ends_with(')')) {
    c.back().remove_suffix(1);
    if (c.back().empty()) c.pop_back();
  }
  return c;
}

// nginx's own test for a redirect: these prefixes, case as written, make rewrite (and
// error_page) answer with a Location instead of serving a file.
bool directiveCheckAbsoluteAddress(std::string_view v) {
  return v.starts_with("http://") || v.starts_with("https://") || v.starts_with("$scheme");
}

std::vector<DirectivePathArg> directiveCheckPathArgs(const DirectiveEntry& d) {
  std::vector<DirectivePathArg> out;
  const auto& w = d.words;
  const std::string_view name = w[0];
  using S = DirectivePathArg;
  if (name == "try_files") {
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      out.push_back({w[i], false, false, false, S::Slash, true});
    if (w.size() >= 2) out.push_back({w.back(), true, true, false, S::SlashOrName});
  } else if (name == "index") {
    // The index module tests the file, then redirects to its URI: read both ways.
    for (std::size_t i = 1; i < w.size(); ++i) {
      out.push_back({w[i]});
      out.push_back({w[i], true, true});
    }
  } else if (name == "root" || name == "alias") {
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back({w[i]});
  } else if (name == "error_page" && w.size() >= 3) {
    if (!directiveCheckAbsoluteAddress(w.back())) out.push_back({w.back(), true, true, false, S::SlashOrName});
  } else if (name == "rewrite" && w.size() >= 3) {
    const bool redirect = directiveCheckAbsoluteAddress(w[2]) ||
                          (w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent"));
    if (!redirect) out.push_back({w[2], true, false, true, S::Slash});
  } else if (name == "if") {
    const auto c = directiveCheckCondition(d);
    for (std::size_t i = 0; i + 1 < c.size(); ++i)
      if (directiveCheckFileOp(c[i]))
        out.push_back({c[i + 1], false, false, false, S::AnyStart, true});
  }
  return out;
}

std::size_t directiveCheckFileTests(const DirectiveEntry& d) {
  const auto& w = d.words;
  if (w[0] == "try_files") return w.size() >= 3 ? w.size() - 2 : 0;
  if (w[0] == "index") return w.size() - 1;
  if (w[0] != "if") return 0;
  const auto c = directiveCheckCondition(d);
  return c.size() == 2 && directiveCheckFileOp(c[0]) ? 1 : 0;
}

bool directiveCheckNumbered(std::string_view n) { return n.size() == 1 && n[0] >= '1' && n[0] <= '9'; }

std::string_view directiveCheckLocationPattern(const std::vector<std::string>& w) {
  if (w.size() >= 3 && (w[1] == "~" || w[1] == "~*")) return w[2];
  if (w.size() >= 2 && w[1].starts_with("~*")) return std::string_view(w[1]).substr(2);
  if (w.size() >= 2 && w[1].starts_with('~')) return std::string_view(w[1]).substr(1);
  return {};
}

// The regular expressions nginx compiles from a directive, without their markers.
std::vector<std::string_view> directiveCheckPatterns(const DirectiveEntry& d) {
  std::vector<std::string_view> out;
  const auto& w = d.words;
  if (w[0] == "location") {
    if (auto p = directiveCheckLocationPattern(w); !p.empty()) out.push_back(p);
  } else if (w[0] == "rewrite" && w.size() >= 2) {
    out.push_back(w[1]);
  } else if (w[0] == "if") {
    const auto c = directiveCheckCondition(d);
    if (c.size() == 3 && directiveCheckRegexOp(c[1])) out.push_back(c[2]);
  } else if (w[0] == "valid_referers") {
    for (std::size_t i = 1; i < w.size(); ++i)
      if (w[i].starts_with('~')) out.push_back(std::string_view(w[i]).substr(1));
  } else if (w[0] == "gzip_disable") {
    for (std::size_t i = 1; i < w.size(); ++i)
      if (w[i] != "msie6" && w[i] != "degradation") out.push_back(w[i]);
  }
  return out;
}

}  // namespace hd::nginx
