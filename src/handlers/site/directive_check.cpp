#include "handlers/site/directive_check.hpp"

#include <array>
#include <cctype>
#include <set>
#include <vector>

namespace hd::handlers::siterules {

namespace {

constexpr std::array<std::string_view, 27> kTenantDirectives = {
    "location",    "if",         "set",        "return",        "rewrite",      "break",
    "try_files",   "index",      "error_page", "add_header",    "expires",      "etag",
    "charset",     "default_type", "allow",    "deny",          "limit_req",    "limit_conn",
    "limit_rate",  "limit_except", "client_max_body_size", "autoindex", "internal",
    "gzip",        "gzip_types", "gzip_vary",  "gzip_comp_level"};

bool directiveCheckAllowed(std::string_view name) {
  if (name.starts_with("gzip")) return true;
  for (auto d : kTenantDirectives)
    if (d == name) return true;
  return false;
}

bool directiveCheckSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool directiveCheckNameChar(char ch) {
  return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_';
}

struct DirectiveEntry {
  std::vector<std::string> words;  // name first, then the arguments, unescaped as nginx does
};

// nginx keeps a backslash before anything but a quote, a backslash or t/r/n.
std::string directiveCheckUnescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      const char n = raw[i + 1];
      if (n == '"' || n == '\'' || n == '\\') { out += n; i += 2; continue; }
      if (n == 't') { out += '\t'; i += 2; continue; }
      if (n == 'r') { out += '\r'; i += 2; continue; }
      if (n == 'n') { out += '\n'; i += 2; continue; }
    }
    out += raw[i++];
  }
  return out;
}

// A port of nginx's configuration lexer and block structure. Mid-word quotes, "#" and "}"
// are ordinary characters there, and "${" only keeps its brace from opening a block: every
// such difference from a naive reading is a way to hide a directive from the check.
std::optional<std::string> directiveCheckParse(std::string_view s, std::vector<DirectiveEntry>& out) {
  bool lastSpace = true, needSpace = false, comment = false, escaped = false;
  bool dquoted = false, squoted = false, variable = false;
  std::size_t start = 0;
  int depth = 0;
  std::vector<std::string> words;
  auto endDirective = [&] {
    out.push_back({std::move(words)});
    words.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '\0') return "unexpected NUL byte";
    if (comment) {
      if (ch == '\n') comment = false;
      continue;
    }
    if (escaped) {
      escaped = false;
      continue;
    }
    if (needSpace) {
      needSpace = false;
      lastSpace = true;
      if (directiveCheckSpace(ch)) continue;
      if (ch == ';') { endDirective(); continue; }
      if (ch == '{') { endDirective(); ++depth; continue; }
      if (ch != ')') return std::string("unexpected \"") + ch + "\"";
      // ")" after a quoted string starts a word of its own ("if" conditions).
    }
    if (lastSpace) {
      start = i;
      if (directiveCheckSpace(ch)) continue;
      switch (ch) {
        case ';':
        case '{':
          if (words.empty()) return std::string("unexpected \"") + ch + "\"";
          endDirective();
          if (ch == '{') ++depth;
          continue;
        case '}':
          if (!words.empty()) return "unexpected \"}\"";
          if (--depth < 0) return "unexpected \"}\"";
          continue;
        case '#': comment = true; continue;
        case '\\': escaped = true; break;
        case '"': start = i + 1; dquoted = true; break;
        case '\'': start = i + 1; squoted = true; break;
        case '$': variable = true; break;
        default: break;
      }
      lastSpace = false;
      continue;
    }
    if (ch == '{' && variable) continue;
    variable = false;
    if (ch == '\\') { escaped = true; continue; }
    if (ch == '$') { variable = true; continue; }
    bool found = false;
    if (dquoted) {
      if (ch == '"') { dquoted = false; needSpace = true; found = true; }
    } else if (squoted) {
      if (ch == '\'') { squoted = false; needSpace = true; found = true; }
    } else if (directiveCheckSpace(ch) || ch == ';' || ch == '{') {
      lastSpace = true;
      found = true;
    }
    if (!found) continue;
    words.push_back(directiveCheckUnescape(s.substr(start, i - start)));
    if (ch == ';') endDirective();
    if (ch == '{') { endDirective(); ++depth; }
  }
  if (dquoted || squoted) return "unterminated quoted string";
  if (!words.empty() || !lastSpace || escaped) return "unexpected end of directives, expecting \";\" or \"}\"";
  if (depth != 0) return "unexpected end of directives, expecting \"}\"";
  return std::nullopt;
}

// The variables a value names, lower-cased as nginx looks them up ("1".."9" for captures);
// nullopt when a "${" is not a plain "${name}".
std::optional<std::vector<std::string>> directiveCheckVariables(std::string_view v) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '$' || i + 1 >= v.size()) continue;
    std::size_t j = i + 1;
    const bool braced = v[j] == '{';
    if (braced) ++j;
    std::string name;
    // `next`: the first character after the variable, where the scan goes on. A "$" right
    // after a name starts the next variable ("$uri$arg_f"), so it must not be stepped over.
    std::size_t next = j;
    if (!braced && v[j] >= '1' && v[j] <= '9') {
      name = v[j];
      next = j + 1;
    } else {
      while (j < v.size() && directiveCheckNameChar(v[j]))
        name += static_cast<char>(std::tolower(static_cast<unsigned char>(v[j++])));
      if (braced && (name.empty() || j >= v.size() || v[j] != '}')) return std::nullopt;
      next = braced ? j + 1 : j;
    }
    if (!name.empty()) names.push_back(std::move(name));
    i = next - 1;
  }
  return names;
}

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

std::string_view directiveCheckBeforeQuery(std::string_view v) { return v.substr(0, v.find('?')); }

bool directiveCheckRegexOp(std::string_view w) { return w == "~" || w == "~*" || w == "!~" || w == "!~*"; }

bool directiveCheckFileOp(std::string_view w) {
  if (w.starts_with('(')) w.remove_prefix(1);
  if (w.starts_with('!')) w.remove_prefix(1);
  return w == "-f" || w == "-d" || w == "-e" || w == "-x";
}

// The parts of a directive's arguments nginx uses as a file name or an internal URI.
std::vector<std::string_view> directiveCheckPathArgs(const DirectiveEntry& d) {
  std::vector<std::string_view> out;
  const auto& w = d.words;
  const std::string_view name = w[0];
  if (name == "try_files" || name == "index" || name == "root" || name == "alias") {
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back(directiveCheckBeforeQuery(w[i]));
  } else if (name == "error_page" && w.size() >= 3) {
    out.push_back(directiveCheckBeforeQuery(w.back()));
  } else if (name == "rewrite" && w.size() >= 3) {
    out.push_back(directiveCheckBeforeQuery(w[2]));
  } else if (name == "if") {
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if (directiveCheckFileOp(w[i])) out.push_back(w[i + 1]);
  }
  return out;
}

// Values the client sets that nginx does not normalise the way it normalises $uri.
struct DirectiveTaint {
  std::set<std::string> setVars;
  std::set<std::string> namedCaptures;
  bool captures = false;  // an "if" matched a pattern against something other than $uri

  bool tainted(const std::string& n) const {
    static constexpr std::array<std::string_view, 5> kRaw = {"request_uri", "args", "query_string",
                                                             "request", "request_body"};
    if (n.starts_with("arg_") || n.starts_with("http_") || n.starts_with("cookie_")) return true;
    for (auto r : kRaw)
      if (n == r) return true;
    if (setVars.contains(n)) return true;
    if (!captures) return false;
    return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || namedCaptures.contains(n);
  }
};

DirectiveTaint directiveCheckTaint(const std::vector<DirectiveEntry>& all) {
  DirectiveTaint t;
  for (const auto& d : all) {
    const auto& w = d.words;
    if (w[0] == "set" && w.size() >= 2)
      if (auto vars = directiveCheckVariables(w[1]))
        for (auto& v : *vars) t.setVars.insert(v);
    if (w[0] != "if") continue;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!directiveCheckRegexOp(w[i])) continue;
      std::string_view subject = w[1];
      if (subject.starts_with('(')) subject.remove_prefix(1);
      if (subject != "$uri") {
        t.captures = true;
        for (std::size_t k = i + 1; k < w.size(); ++k) directiveCheckNamedGroups(w[k], t.namedCaptures);
      }
    }
  }
  return t;
}

}  // namespace

std::optional<std::string> checkCustomerDirectives(std::string_view text) {
  std::vector<DirectiveEntry> all;
  if (auto err = directiveCheckParse(text, all)) return err;
  for (const auto& d : all)
    if (!directiveCheckAllowed(d.words[0])) return "directive not allowed: " + d.words[0];
  for (const auto& d : all) {
    for (const auto& w : d.words) {
      if (w.find("..") != std::string::npos) return "directive not allowed: " + d.words[0];
      if (!directiveCheckVariables(w)) return "invalid variable in: " + w;
    }
  }
  const auto taint = directiveCheckTaint(all);
  for (const auto& d : all) {
    for (auto arg : directiveCheckPathArgs(d)) {
      for (const auto& v : directiveCheckVariables(arg).value_or(std::vector<std::string>{}))
        if (taint.tainted(v)) return "variable not allowed in a path: $" + v;
    }
  }
  return std::nullopt;
}

}  // namespace hd::handlers::siterules
