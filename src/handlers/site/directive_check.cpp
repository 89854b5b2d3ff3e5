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

// One variable reference of a value: its name lower-cased as nginx looks it up ("1".."9"
// for captures) and where it stands, "$" to the last character it takes.
struct DirectiveVariableRef {
  std::string name;
  std::size_t begin = 0, end = 0;
};

// The variables a value names; nullopt when a "${" is not a plain "${name}".
std::optional<std::vector<DirectiveVariableRef>> directiveCheckVariables(std::string_view v) {
  std::vector<DirectiveVariableRef> refs;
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
    if (!name.empty()) refs.push_back({std::move(name), i, next});
    i = next - 1;
  }
  return refs;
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

bool directiveCheckRegexOp(std::string_view w) { return w == "~" || w == "~*" || w == "!~" || w == "!~*"; }

bool directiveCheckFileOp(std::string_view w) {
  if (w.starts_with('(')) w.remove_prefix(1);
  if (w.starts_with('!')) w.remove_prefix(1);
  return w == "-f" || w == "-d" || w == "-e" || w == "-x";
}

// nginx's own test for a redirect: these prefixes, case as written, make rewrite (and
// error_page) answer with a Location instead of serving a file.
bool directiveCheckAbsoluteAddress(std::string_view v) {
  return v.starts_with("http://") || v.starts_with("https://") || v.starts_with("$scheme");
}

// A place where nginx turns an argument into a file name or an internal URI.
struct DirectivePathArg {
  std::string_view value;
  // A literal "?" ends the path: what follows is the query (internal URIs only; in a file
  // name "?" is an ordinary character).
  bool query = false;
  // The URI is split at its first "?" after the variables are filled in (try_files' last
  // argument, error_page), so "$is_args$args" is a query too: $args is empty whenever
  // $is_args is. A rewrite splits only where its text has a "?".
  bool splitAtRun = false;
};

std::vector<DirectivePathArg> directiveCheckPathArgs(const DirectiveEntry& d) {
  std::vector<DirectivePathArg> out;
  const auto& w = d.words;
  const std::string_view name = w[0];
  if (name == "try_files") {
    for (std::size_t i = 1; i + 1 < w.size(); ++i) out.push_back({w[i]});
    if (w.size() >= 2) out.push_back({w.back(), true, true});
  } else if (name == "index" || name == "root" || name == "alias") {
    for (std::size_t i = 1; i < w.size(); ++i) out.push_back({w[i]});
  } else if (name == "error_page" && w.size() >= 3) {
    if (!directiveCheckAbsoluteAddress(w.back())) out.push_back({w.back(), true, true});
  } else if (name == "rewrite" && w.size() >= 3) {
    const bool redirect = directiveCheckAbsoluteAddress(w[2]) ||
                          (w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent"));
    if (!redirect) out.push_back({w[2], true, false});
  } else if (name == "if") {
    for (std::size_t i = 1; i + 1 < w.size(); ++i)
      if (directiveCheckFileOp(w[i])) out.push_back({w[i + 1]});
  }
  return out;
}

// The variables a path may carry: those nginx normalises or the server sets, and captures
// of patterns matched against the normalised URI. Everything else (headers, cookies, query
// arguments, the Basic-auth user, the raw request line, variables of "set") is text the
// client or the tenant chooses and can walk out of the document root.
struct DirectivePathScope {
  std::set<std::string> setVars;
  std::set<std::string> uriNamed;  // named groups of location, rewrite and "if ($uri ~ ...)"
  std::set<std::string> rawNamed;  // named groups of "if" patterns on any other value
  bool rawCaptures = false;        // an "if" matched a pattern against something other than $uri

  bool allowed(const std::string& n) const {
    // $fastcgi_script_name is $uri unless fastcgi_split_path_info, which tenants cannot set.
    static constexpr std::array<std::string_view, 10> kServerSet = {
        "uri",  "document_uri", "document_root", "realpath_root", "request_filename",
        "fastcgi_script_name", "host", "server_name", "scheme", "is_args"};
    if (setVars.contains(n)) return false;  // "set" also overwrites named captures
    for (auto s : kServerSet)
      if (s == n) return true;
    if (n.size() == 1 && n[0] >= '1' && n[0] <= '9') return !rawCaptures;
    return uriNamed.contains(n) && !rawNamed.contains(n);
  }
};

std::string_view directiveCheckLocationPattern(const std::vector<std::string>& w) {
  if (w.size() >= 3 && (w[1] == "~" || w[1] == "~*")) return w[2];
  if (w.size() >= 2 && w[1].starts_with("~*")) return std::string_view(w[1]).substr(2);
  if (w.size() >= 2 && w[1].starts_with('~')) return std::string_view(w[1]).substr(1);
  return {};
}

DirectivePathScope directiveCheckScope(const std::vector<DirectiveEntry>& all) {
  DirectivePathScope sc;
  for (const auto& d : all) {
    const auto& w = d.words;
    if (w[0] == "set" && w.size() >= 2)
      if (auto vars = directiveCheckVariables(w[1]))
        for (auto& v : *vars) sc.setVars.insert(v.name);
    if (w[0] == "location") directiveCheckNamedGroups(directiveCheckLocationPattern(w), sc.uriNamed);
    if (w[0] == "rewrite" && w.size() >= 2) directiveCheckNamedGroups(w[1], sc.uriNamed);
    if (w[0] != "if") continue;
    for (std::size_t i = 2; i < w.size(); ++i) {
      if (!directiveCheckRegexOp(w[i])) continue;
      std::string_view subject = w[1];
      if (subject.starts_with('(')) subject.remove_prefix(1);
      const bool onURI = subject == "$uri";
      if (!onURI) sc.rawCaptures = true;
      for (std::size_t k = i + 1; k < w.size(); ++k)
        directiveCheckNamedGroups(w[k], onURI ? sc.uriNamed : sc.rawNamed);
    }
  }
  return sc;
}

// The first variable of a path argument that the scope does not allow.
std::optional<std::string> directiveCheckPathRefusal(const DirectivePathArg& a, const DirectivePathScope& sc) {
  const std::string_view path = a.query ? a.value.substr(0, a.value.find('?')) : a.value;
  const auto refs = directiveCheckVariables(path).value_or(std::vector<DirectiveVariableRef>{});
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto& r = refs[k];
    const bool afterIsArgs = k > 0 && refs[k - 1].name == "is_args" && refs[k - 1].end == r.begin;
    if (a.splitAtRun && afterIsArgs && (r.name == "args" || r.name == "query_string")) continue;
    if (!sc.allowed(r.name)) return r.name;
  }
  return std::nullopt;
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
  const auto scope = directiveCheckScope(all);
  for (const auto& d : all)
    for (const auto& arg : directiveCheckPathArgs(d))
      if (auto v = directiveCheckPathRefusal(arg, scope)) return "variable not allowed in a path: $" + *v;
  return std::nullopt;
}

}  // namespace hd::handlers::siterules
