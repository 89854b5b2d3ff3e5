#include "nginx/header_values.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>

#include "nginx/directive_words.hpp"

namespace hd::nginx {

namespace {

// Values that can hold a line break the client chose: nginx decodes the URI ("%0D%0A") and
// the Basic-auth user, and the body is raw. Written into a response header they end the
// line and start headers of the client's own (response splitting on the site's pages).
bool directiveCheckDecodedVariable(std::string_view n) {
  return n == "uri" || n == "document_uri" || n == "request_filename" || n == "fastcgi_script_name" ||
         n == "remote_user" || n == "request_body";
}

bool directiveCheckRegexIf(const DirectiveEntry& d) {
  if (d.words[0] != "if") return false;
  const auto c = directiveCheckCondition(d);
  return c.size() == 3 && directiveCheckRegexOp(c[1]);
}

// Whether numbered captures in directive `d` surely come from an "if" matched against a
// value nginx does not decode ($host, $http_*, $request_uri ...): its innermost pattern
// block is such an "if" and nothing inside that block matches another pattern.
bool directiveCheckRawCaptures(const std::vector<DirectiveEntry>& all, std::size_t d) {
  int up = all[d].parent;
  for (; up >= 0; up = all[static_cast<std::size_t>(up)].parent) {
    const auto& a = all[static_cast<std::size_t>(up)];
    if (a.words[0] == "location" && !directiveCheckLocationPattern(a.words).empty()) return false;
    if (directiveCheckRegexIf(a)) break;
  }
  if (up < 0) return false;
  const auto& cond = directiveCheckCondition(all[static_cast<std::size_t>(up)]);
  std::string_view subject = cond[0];
  if (cond[1].starts_with('!') || !subject.starts_with('$')) return false;
  subject.remove_prefix(1);
  if (directiveCheckDecodedVariable(subject) || directiveCheckNumbered(subject)) return false;
  for (std::size_t i = static_cast<std::size_t>(up) + 1; i < all.size(); ++i) {
    bool inside = false;
    for (int p = all[i].parent; p >= 0 && !inside; p = all[static_cast<std::size_t>(p)].parent) inside = p == up;
    if (!inside) break;
    const auto& w = all[i].words;
    if (w[0] == "rewrite" || directiveCheckRegexIf(all[i]) ||
        (w[0] == "location" && !directiveCheckLocationPattern(w).empty()))
      return false;
  }
  return true;
}

// Whether a return code is a redirect's, read as nginx reads it (digits, "0302" is 302).
bool directiveCheckRedirectCode(std::string_view code) {
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return false;
  while (code.size() > 1 && code.front() == '0') code.remove_prefix(1);
  return code == "301" || code == "302" || code == "303" || code == "307" || code == "308";
}

// The words of a directive nginx writes into a response header: add_header's value, the
// time of expires, the charset of Content-Type, the Location of a redirecting return,
// error_page or rewrite.
std::vector<std::size_t> directiveCheckHeaderWords(const DirectiveEntry& d) {
  const auto& w = d.words;
  std::vector<std::size_t> out;
  if (w[0] == "add_header" && w.size() >= 3) {
    out.push_back(2);
  } else if (w[0] == "charset" && w.size() >= 2) {
    out.push_back(1);
  } else if (w[0] == "expires") {
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back(i);
  } else if (w[0] == "return") {
    if (w.size() == 2 && directiveCheckAbsoluteAddress(w[1])) out.push_back(1);
    if (w.size() >= 3 && directiveCheckRedirectCode(w[1])) out.push_back(2);
  } else if (w[0] == "error_page" && w.size() >= 3 && directiveCheckAbsoluteAddress(w.back())) {
    out.push_back(w.size() - 1);
  } else if (w[0] == "rewrite" && w.size() >= 3 &&
             (directiveCheckAbsoluteAddress(w[2]) || (w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent")))) {
    out.push_back(2);
  }
  return out;
}

// The variables that read the request's query as it now stands.
bool directiveCheckQueryVariable(std::string_view n) {
  return n == "args" || n == "query_string" || n.starts_with("arg_");
}

}  // namespace

// The first variable of a header value that can carry a decoded line break: the variables
// nginx decodes, captures of a pattern matched against one of them, variables of "set"
// given any of these, and the query once decoded text can have been put into it ("set
// $args", the query of a rewrite, the target of try_files or error_page, which nginx splits
// at a "?" the decoded URI may hold).
std::optional<std::string> directiveCheckHeaderValues(const std::vector<DirectiveEntry>& all,
                                                      const DirectivePathScope& sc) {
  std::set<std::string> tainted;
  std::set<std::string> carriedNamed;  // named groups of an "if" matched against what carries
  bool queryTainted = false;
  auto carries = [&](const std::string& n) {
    return directiveCheckDecodedVariable(n) || tainted.contains(n) || sc.uriNamed.contains(n) ||
           carriedNamed.contains(n) || (queryTainted && directiveCheckQueryVariable(n));
  };
  // An "if" whose subject (a variable nginx looks up without letter case) carries it.
  auto subjectCarries = [&](const DirectiveEntry& d) {
    const auto c = directiveCheckCondition(d);
    for (const auto& r : directiveCheckVariables(c[0]).value_or(std::vector<DirectiveVariableRef>{}))
      if (carries(r.name)) return true;
    return false;
  };
  // Numbered captures that surely come from an "if" matched against a value that does not.
  auto rawCaptures = [&](std::size_t d) {
    if (!directiveCheckRawCaptures(all, d)) return false;
    for (int up = all[d].parent; up >= 0; up = all[static_cast<std::size_t>(up)].parent)
      if (directiveCheckRegexIf(all[static_cast<std::size_t>(up)]))
        return !subjectCarries(all[static_cast<std::size_t>(up)]);
    return false;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i].words;
      if (directiveCheckRegexIf(all[i]) && subjectCarries(all[i])) {
        const std::size_t before = carriedNamed.size();
        directiveCheckNamedGroups(directiveCheckCondition(all[i])[2], carriedNamed);
        grew = grew || carriedNamed.size() != before;
        continue;
      }
      const auto refs = [&](std::size_t k) {
        return directiveCheckVariables(w[k]).value_or(std::vector<DirectiveVariableRef>{});
      };
      auto taintQuery = [&] {
        if (queryTainted) return;
        queryTainted = grew = true;
      };
      if (w[0] == "rewrite" && w.size() >= 3 && directiveCheckHeaderWords(all[i]).empty()) {
        // Its own captures are escaped in the query it makes; other variables are not.
        if (auto q = w[2].find('?'); q != std::string::npos)
          for (const auto& r : refs(2))
            if (r.begin > q && carries(r.name)) taintQuery();
        continue;
      }
      if ((w[0] == "try_files" && w.size() >= 2) || (w[0] == "error_page" && w.size() >= 3)) {
        if (!directiveCheckHeaderWords(all[i]).empty()) continue;
        for (const auto& r : refs(w.size() - 1))
          if (carries(r.name) || (directiveCheckNumbered(r.name) && !rawCaptures(i))) taintQuery();
        continue;
      }
      if (w[0] != "set" || w.size() < 3) continue;
      const auto target = refs(1);
      if (target.empty() || tainted.contains(target[0].name)) continue;
      for (const auto& r : refs(2))
        if (carries(r.name) || (directiveCheckNumbered(r.name) && !rawCaptures(i))) {
          tainted.insert(target[0].name);
          if (target[0].name == "args") queryTainted = true;
          grew = true;
          break;
        }
    }
  }
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A rewrite's redirect escapes its own numbered captures; everything else goes as it is.
    const bool rewrite = all[i].words[0] == "rewrite";
    for (auto k : directiveCheckHeaderWords(all[i]))
      for (const auto& r : directiveCheckVariables(all[i].words[k]).value_or(std::vector<DirectiveVariableRef>{})) {
        const bool numbered = directiveCheckNumbered(r.name);
        if (carries(r.name) || (numbered && !rewrite && !rawCaptures(i)))
          return "variable not allowed in a header: $" + r.name;
      }
  }
  return std::nullopt;
}

}  // namespace hd::nginx
