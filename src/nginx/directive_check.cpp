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

#include "nginx/capture_shape.hpp"
#include "nginx/conf_text.hpp"
#include "nginx/pattern_limit.hpp"

namespace hd::nginx {

namespace {

// The gzip directives by name: a prefix would let "gzip_buffers" by, whose count and size
// nginx fills per response while the client reads (64 64m holds gigabytes for a few slow
// readers, in the workers every site shares).
constexpr std::array<std::string_view, 43> kTenantDirectives = {
    "location",    "if",         "set",        "return",        "rewrite",      "break",
    "try_files",   "index",      "error_page", "add_header",    "expires",      "etag",
    "charset",     "default_type", "allow",    "deny",          "limit_req",    "limit_conn",
    "limit_rate",  "limit_except", "client_max_body_size", "autoindex", "internal",
    "gzip",        "gzip_types", "gzip_vary",  "gzip_comp_level", "log_not_found", "access_log",
    "if_modified_since", "types", "absolute_redirect", "server_tokens", "tcp_nodelay",
    "valid_referers", "empty_gif", "fastcgi_hide_header", "auth_basic", "gzip_disable", "gzip_http_version",
    "gzip_min_length", "gzip_proxied", "gzip_static"};

bool directiveCheckAllowed(std::string_view name) {
  for (auto d : kTenantDirectives)
    if (d == name) return true;
  return false;
}

// Where nginx takes each directive: the server block, a location, "if" at server level or in
// a location, limit_except. Anything else makes nginx refuse the whole configuration.
enum DirectiveContext : std::uint8_t {
  kCtxServer = 1, kCtxLocation = 2, kCtxIfInServer = 4, kCtxIfInLocation = 8, kCtxLimitExcept = 16
};
constexpr std::uint8_t kCtxBlocks = kCtxServer | kCtxLocation;
constexpr std::uint8_t kCtxRewrite = kCtxBlocks | kCtxIfInServer | kCtxIfInLocation;

std::uint8_t directiveCheckContexts(std::string_view name) {
  static const std::map<std::string_view, std::uint8_t> kContexts = {
      {"set", kCtxRewrite}, {"return", kCtxRewrite}, {"rewrite", kCtxRewrite}, {"break", kCtxRewrite},
      {"error_page", kCtxBlocks | kCtxIfInLocation}, {"add_header", kCtxBlocks | kCtxIfInLocation},
      {"expires", kCtxBlocks | kCtxIfInLocation}, {"charset", kCtxBlocks | kCtxIfInLocation},
      {"limit_rate", kCtxBlocks | kCtxIfInLocation}, {"gzip", kCtxBlocks | kCtxIfInLocation},
      {"access_log", kCtxBlocks | kCtxIfInLocation | kCtxLimitExcept},
      {"allow", kCtxBlocks | kCtxLimitExcept}, {"deny", kCtxBlocks | kCtxLimitExcept},
      {"auth_basic", kCtxBlocks | kCtxLimitExcept},
      {"limit_except", kCtxLocation}, {"internal", kCtxLocation}, {"empty_gif", kCtxLocation}};
  auto it = kContexts.find(name);
  return it == kContexts.end() ? kCtxBlocks : it->second;
}

bool directiveCheckEqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Directives a tenant may use only in one form: logging may be switched off, never pointed
// at a file; Basic auth may be switched off, never given a password file; "types" holds
// nothing but MIME lines.
bool directiveCheckArgumentsAllowed(const DirectiveEntry& d) {
  const auto& w = d.words;
  if (w[0] == "access_log") return w.size() == 2 && w[1] == "off";
  if (w[0] == "auth_basic") return w.size() == 2 && w[1] == "off";
  if (w[0] == "types") return w.size() == 1 && d.block;
  if (w[0] == "log_not_found")
    return w.size() == 2 && (directiveCheckEqualsNoCase(w[1], "on") || directiveCheckEqualsNoCase(w[1], "off"));
  return true;
}

bool directiveCheckMimeWord(std::string_view w, bool type) {
  // nginx's types hash takes an extension only while it fits a bucket of 64 bytes.
  if (w.empty() || (!type && w.size() > kMaxTypesExtension)) return false;
  int slashes = 0;
  for (char ch : w) {
    if (std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '.' || ch == '_' || ch == '-' || ch == '+')
      continue;
    if (type && ch == '/' && ++slashes == 1) continue;
    return false;
  }
  return !type || slashes == 1;
}

// A line of "types { ... }": a MIME type and its extensions ("include" and blocks are refused).
bool directiveCheckMimeLine(const DirectiveEntry& d) {
  if (d.block || d.words.size() < 2 || !directiveCheckMimeWord(d.words[0], true)) return false;
  for (std::size_t i = 1; i < d.words.size(); ++i)
    if (!directiveCheckMimeWord(d.words[i], false)) return false;
  return true;
}

// The variables a stock nginx defines (the core and the modules Debian builds), and the
// prefixed families. A named group of any pattern becomes a variable of that name for the
// rest of the request, and where nginx lets it ($args) it replaces the server's value while
// related ones ($is_args) keep reading the real request: no such name may be a group's.
constexpr std::string_view kNginxVariables[] = {
    "args", "binary_remote_addr", "body_bytes_sent", "bytes_sent", "connection", "connection_requests",
    "connection_time", "content_length", "content_type", "document_root", "document_uri", "host",
    "hostname", "https", "is_args", "msec", "nginx_version", "pid", "pipe", "query_string",
    "realpath_root", "remote_addr", "remote_port", "remote_user", "request", "request_body",
    "request_body_file", "request_completion", "request_filename", "request_id", "request_length",
    "request_method", "request_time", "request_uri", "scheme", "server_addr", "server_name",
    "server_port", "server_protocol", "status", "time_iso8601", "time_local", "uri",
    "ancient_browser", "modern_browser", "msie", "date_gmt", "date_local", "gzip_ratio",
    "invalid_referer", "memcached_key", "slice_range", "spdy", "spdy_request_priority", "http2",
    "http3", "quic", "protocol", "bytes_received", "session_time", "secure_link",
    "secure_link_expires"};
constexpr std::string_view kNginxVariablePrefixes[] = {
    "arg_", "http_", "cookie_", "sent_http_", "sent_trailer_", "upstream_", "ssl_", "geoip_",
    "geoip2_", "proxy_", "fastcgi_", "uwsgi_", "scgi_", "grpc_", "limit_", "realip_", "tcpinfo_",
    "uid_", "connections_", "jwt_", "echo_", "nchan_", "otel_", "session_log_"};

bool directiveCheckNginxVariable(std::string_view lowerName) {
  for (auto v : kNginxVariables)
    if (v == lowerName) return true;
  for (auto p : kNginxVariablePrefixes)
    if (lowerName.starts_with(p)) return true;
  return false;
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
  // The replacement of a rewrite: its own pattern's captures fill it.
  bool rewriteTarget = false;
  // How it must begin: nginx puts the root in front of a file name or an internal URI as
  // it is, so "x" opens "<root>x" beside the document root. A named location ("@") or a
  // status ("=404") is no path and may stand where nginx takes one.
  enum Start : std::uint8_t { AnyStart, Slash, SlashOrName } start = AnyStart;
  // A file name tested, not served or redirected to (try_files' tests, which take a final
  // "/" as a directory test and drop it from the URI, and the file tests of "if").
  bool fileName = false;
};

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

bool directiveCheckNumbered(std::string_view n) { return n.size() == 1 && n[0] >= '1' && n[0] <= '9'; }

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
    if (directiveCheckNumbered(n)) return !rawCaptures;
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
std::optional<std::string> directiveCheckPathRefusal(const DirectivePathArg& a, const DirectiveEntry& d,
                                                     const DirectivePathScope& sc) {
  const std::string_view path = a.query ? a.value.substr(0, a.value.find('?')) : a.value;
  const auto refs = directiveCheckVariables(path).value_or(std::vector<DirectiveVariableRef>{});
  std::set<std::string> ownNames;
  if (a.rewriteTarget) directiveCheckNamedGroups(d.words[1], ownNames);
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto& r = refs[k];
    if (sc.setVars.contains(r.name)) return r.name;
    // $args is empty whenever $is_args is, as long as only the request sets the query (a
    // rewrite's query sets both; "set $args" is refused above, a group named "args" at
    // the start).
    const bool afterIsArgs = k > 0 && refs[k - 1].name == "is_args" && refs[k - 1].end == r.begin;
    if (a.splitAtRun && afterIsArgs && (r.name == "args" || r.name == "query_string")) continue;
    // The rewrite's own match sets its groups, whatever an "if" matched before.
    if (a.rewriteTarget && (directiveCheckNumbered(r.name) || ownNames.contains(r.name))) continue;
    if (!sc.allowed(r.name)) return r.name;
  }
  return std::nullopt;
}

// A file test ("-f", "!-e" ...) names a file-system path with no root in front: only the
// request's own file or a path below the document root keeps it inside the site. A fixed
// suffix without "/" adds no segment ($request_filename.gz, $document_root$uri.gz: the
// precompressed-file and minify snippets).
std::optional<std::string> directiveCheckFileTest(const DirectiveEntry& d) {
  if (d.words[0] != "if") return std::nullopt;
  const auto c = directiveCheckCondition(d);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!directiveCheckFileOp(c[i])) continue;
    const std::string_view operand = i + 1 < c.size() ? c[i + 1] : std::string_view{};
    const auto refs = directiveCheckVariables(operand).value_or(std::vector<DirectiveVariableRef>{});
    auto fixedSuffix = [&](std::size_t from) {
      return operand.find_first_of("/$", from) == std::string_view::npos;
    };
    const bool rootThenURI = refs.size() == 2 && refs[0].name == "document_root" && refs[1].begin == refs[0].end &&
                             (refs[1].name == "uri" || refs[1].name == "document_uri") && fixedSuffix(refs[1].end);
    const bool inSite = !refs.empty() && refs[0].begin == 0 &&
                        ((refs[0].name == "request_filename" && fixedSuffix(refs[0].end)) ||
                         (refs[0].name == "document_root" && refs[0].end < operand.size() &&
                          operand[refs[0].end] == '/') ||
                         rootThenURI);
    if (!inSite) return "file test must stay in the site: " + std::string(operand);
  }
  return std::nullopt;
}

bool directiveCheckIsCapture(const std::string& n, const DirectivePathScope& sc) {
  return (n.size() == 1 && n[0] >= '1' && n[0] <= '9') || sc.uriNamed.contains(n);
}

// The patterns of the text matched against the URI, by the directive that holds them, and
// which of them set the captures for everything inside their block: a location's pattern,
// and an "if ($uri ~ ...)" whose block runs only once it matched. Every match, even of a
// pattern without groups or one that fails, replaces the numbered captures nginx holds.
// Each state of the capture analysis costs about the same: all of them about 25 ms here.
constexpr std::size_t kDirectiveCheckStates = 250000;
constexpr std::string_view kDirectiveTooComplex = "directives too complex to check";

class DirectiveCaptureSources {
 public:
  DirectiveCaptureSources(const std::vector<DirectiveEntry>& all, URISource source, std::size_t& budget)
      : all_(all), last_(all.size()), source_(source), budget_(budget) {
    // A block's directives follow it in the text: each block ends at its last descendant.
    for (std::size_t i = 0; i < all.size(); ++i) last_[i] = i;
    for (std::size_t i = all.size(); i-- > 0;)
      if (all[i].parent >= 0) {
        auto& up = last_[static_cast<std::size_t>(all[i].parent)];
        up = std::max(up, last_[i]);
      }
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i].words;
      if (w[0] == "location") {
        auto p = directiveCheckLocationPattern(w);
        if (!p.empty()) add(i, p, true);
      } else if (w[0] == "rewrite" && w.size() >= 2) {
        add(i, w[1], false);
      } else if (w[0] == "if") {
        const auto c = directiveCheckCondition(all[i]);
        if (c.size() == 3 && directiveCheckRegexOp(c[1])) add(i, c[2], c[0] == "$uri" && !c[1].starts_with('!'));
      }
    }
  }

  // The shapes capture `name` ("1".."9" or a group's name) can have in a path of directive
  // `d`; nullopt when the captures there may come from a pattern of the server's own
  // configuration or a location passed before.
  std::optional<CaptureShapes> shapes(std::size_t d, const std::string& name, PathReading reading,
                                      bool rewriteTarget) const {
    const bool numbered = name.size() == 1 && name[0] >= '1' && name[0] <= '9';
    const int k = numbered ? name[0] - '0' : 0;
    auto groupShapes = [&](const PatternCaptures& pc, CaptureShapes& out) {
      if (numbered) {
        auto s = pc.shapes(k, reading, &budget_);
        out.insert(s.begin(), s.end());
        return;
      }
      for (int g : pc.groupsNamed(name)) {
        auto s = pc.shapes(g, reading, &budget_);
        out.insert(s.begin(), s.end());
      }
    };
    CaptureShapes out;
    if (rewriteTarget) {
      // The rewrite's own match set them (its shapes include "" for groups it may leave unset).
      const auto& own = patterns_.at(d);
      if (!own.captures.readable()) return anyCaptureShape(reading);
      if (numbered || own.captures.names(name)) {
        groupShapes(own.captures, out);
        return out;
      }
    }
    int scope = all_[d].parent;
    for (; scope >= 0; scope = all_[static_cast<std::size_t>(scope)].parent) {
      auto it = patterns_.find(static_cast<std::size_t>(scope));
      if (it == patterns_.end() || !it->second.setsBlock) continue;
      if (numbered || it->second.captures.names(name) || !it->second.captures.readable()) break;
    }
    if (scope < 0) return std::nullopt;
    const auto from = static_cast<std::size_t>(scope);
    // Every path of a block asks the same of it: once per block keeps a long text linear.
    auto key = std::make_tuple(from, name, reading);
    if (auto m = memo_.find(key); m != memo_.end()) return m->second;
    for (auto it = patterns_.lower_bound(from); it != patterns_.end() && it->first <= last_[from]; ++it) {
      const auto& [i, src] = *it;
      if (!src.captures.readable()) {
        out = anyCaptureShape(reading);
        break;
      }
      groupShapes(src.captures, out);
      // Another pattern run in the block, matched or not, may have left them "".
      if (numbered && i != from) out.insert(CaptureShape{});
    }
    return memo_[key] = out;
  }

 private:
  struct Source {
    PatternCaptures captures;
    bool setsBlock;
  };
  void add(std::size_t i, std::string_view pattern, bool setsBlock) {
    patterns_.emplace(i, Source{PatternCaptures(pattern, source_), setsBlock});
  }
  const std::vector<DirectiveEntry>& all_;
  std::vector<std::size_t> last_;  // the last directive inside each one's block (itself if none)
  mutable std::map<std::tuple<std::size_t, std::string, PathReading>, CaptureShapes> memo_;
  std::map<std::size_t, Source> patterns_;
  URISource source_;
  // The states all patterns of the text may explore together (kDirectiveCheckStates): a
  // bound on the check's time whatever the text.
  std::size_t& budget_;

 public:
  bool exhausted() const { return budget_ == 0; }
};

// What a variable the server sets can be in a path (the allow-list has let only these by).
CaptureShapes directiveCheckServerShapes(const std::string& n, PathReading reading, URISource source) {
  const bool split = reading == PathReading::SplitAtQuery;
  CaptureShapes out;
  auto stopped = [&](bool slash) {
    for (int t = 0; t < 4; ++t)
      out.insert({slash, slash ? DotRun::Empty : static_cast<DotRun>(t), static_cast<DotRun>(t), true});
  };
  if (n == "document_root" || n == "realpath_root") {
    // A path from "/": its last segment is a whole one of the root, or "".
    out.insert({true, DotRun::Empty, DotRun::Empty});
    out.insert({true, DotRun::Empty, DotRun::Safe});
  } else if (n == "uri" || n == "document_uri" || n == "fastcgi_script_name" || n == "request_filename") {
    // A URI the site's backend redirects to may hold "." segments and need not begin with
    // "/" (a root in front then takes its first segment); ".." only ends it ("/q/..?x").
    const bool rooted = n == "request_filename";
    if (source == URISource::ClientOnly) {
      // A client's URI, normalised, begins with "/" and holds no dot segment (read only to
      // tell a refusal's cause).
      out.insert({true, DotRun::Empty, DotRun::Empty});
      out.insert({true, DotRun::Empty, DotRun::Safe});
    } else {
      for (auto head : {DotRun::Empty, DotRun::One, DotRun::Safe})
        for (auto tail : {DotRun::Empty, DotRun::One, DotRun::Two, DotRun::Safe})
          if (!rooted || head == DotRun::Empty) out.insert({true, head, tail});
      if (!rooted)
        for (auto run : {DotRun::One, DotRun::Two, DotRun::Safe}) out.insert({false, run, run});
    }
    // A client's URI holds a decoded "?": "/a/..%3F" ends in ".." once split.
    if (split) stopped(true);
  } else if (n == "host" || n == "server_name") {
    out.insert({false, DotRun::Empty, DotRun::Empty});
    out.insert({false, DotRun::Safe, DotRun::Safe});
    if (split) stopped(false);
  } else if (n == "scheme") {
    out.insert({false, DotRun::Safe, DotRun::Safe});
  } else if (n == "is_args") {
    out.insert({false, DotRun::Empty, DotRun::Empty});
    if (split) out.insert({false, DotRun::Empty, DotRun::Empty, true});
    else out.insert({false, DotRun::Safe, DotRun::Safe});
  } else if (n == "args" || n == "query_string") {
    out.insert({false, DotRun::Empty, DotRun::Empty});  // only after an empty $is_args
  } else {
    out = anyCaptureShape(reading);
  }
  return out;
}

// One piece of a path: a literal character or a variable with the shapes it can take.
struct DirectivePathPiece {
  char ch = 0;
  std::string var;  // empty for a literal character
  bool capture = false;
  CaptureShapes shapes;
};

// Whether a piece could give a segment nothing but dots on either of its ends.
bool directiveCheckMayBeDots(const DirectivePathPiece& p) {
  for (const auto& s : p.shapes)
    if (s.head != DotRun::Safe || s.tail != DotRun::Safe) return true;
  return false;
}

// Walks a path's segments over every shape its variables can take; the refusal when one of
// them can be "..", naming the capture (else the variable) that makes it. A "." segment
// names the same directory, and URIs hold them anyway (capture_shape.hpp). A ".." that ends
// the path, or stands before the last "/" of a file name, may stay: a URI a backend chose may
// end in one anyway ("/q/..?x"), and with every other ".." refused it names a directory one
// level above the root at most, in the home (document roots lie below it), and nothing in it.
std::optional<std::string> directiveCheckSegments(const std::vector<DirectivePathPiece>& pieces,
                                                  const DirectivePathArg& a, std::string_view directive) {
  struct RunAt {
    DotRun run;
    std::size_t start;  // the piece the segment began in
    auto operator<=>(const RunAt&) const = default;
  };
  std::optional<std::string> refusal;
  auto close = [&](const RunAt& r, std::size_t at, bool last) {
    if (refusal || r.run != DotRun::Two) return;
    if (last || (a.fileName && at + 1 == pieces.size() && pieces[at].var.empty())) return;
    const DirectivePathPiece* blame = nullptr;
    for (std::size_t j = r.start; j <= at && j < pieces.size(); ++j)
      if (!pieces[j].var.empty() && (!blame || (!blame->capture && pieces[j].capture)) &&
          directiveCheckMayBeDots(pieces[j]))
        blame = &pieces[j];
    if (!blame) refusal = "directive not allowed: " + std::string(directive);
    else if (blame->capture) refusal = "capture may leave the site: $" + blame->var;
    else refusal = "variable may leave the site: $" + blame->var;
  };
  std::set<RunAt> runs{{DotRun::Empty, 0}};
  for (std::size_t i = 0; i < pieces.size() && !runs.empty() && !refusal; ++i) {
    const auto& p = pieces[i];
    std::set<RunAt> next;
    for (const auto& r : runs) {
      if (p.var.empty()) {
        if (p.ch == '/') {
          close(r, i, false);
          next.insert({DotRun::Empty, i});
        } else {
          next.insert({joinRuns(r.run, p.ch == '.' ? DotRun::One : DotRun::Safe), r.start});
        }
        continue;
      }
      for (const auto& s : p.shapes) {
        RunAt cur{joinRuns(r.run, s.head), r.start};
        if (s.slash) {
          close(cur, i, false);
          cur = {s.tail, i};
        }
        if (s.stops) close(cur, i, true);
        else next.insert(cur);
      }
    }
    runs = std::move(next);
  }
  for (const auto& r : runs) close(r, pieces.size(), true);
  return refusal;
}

// Whether a path begins with "/" for every value its variables can take (a variable that
// can be "" leaves it to what follows).
std::optional<std::string> directiveCheckStart(const std::vector<DirectivePathPiece>& pieces,
                                               const DirectivePathArg& a) {
  if (a.start == DirectivePathArg::AnyStart) return std::nullopt;
  if (a.start == DirectivePathArg::SlashOrName && (a.value.starts_with('@') || a.value.starts_with('=')))
    return std::nullopt;
  bool open = true;  // nothing yet for certain
  for (std::size_t i = 0; i < pieces.size() && open; ++i) {
    const auto& p = pieces[i];
    open = false;
    if (p.var.empty()) {
      if (p.ch != '/') break;
      return std::nullopt;
    }
    // Only the site's own backend makes a URI without "/": the root's last segment then
    // takes its first, which stays in the home as long as the root lies below it.
    if (p.var == "uri" || p.var == "document_uri" || p.var == "fastcgi_script_name") return std::nullopt;
    bool bad = false;
    for (const auto& sh : p.shapes) {
      if (sh.slash && sh.head == DotRun::Empty) continue;
      if (!sh.slash && sh.head == DotRun::Empty && !sh.stops) open = true;
      else bad = true;
    }
    if (bad) {
      open = true;
      break;
    }
    if (!open) return std::nullopt;
  }
  return "path must start with \"/\": " + std::string(a.value);
}

// The refusal of a path argument whose variables could make a "." or ".." segment at
// request time.
std::optional<std::string> directiveCheckDotSegments(const DirectivePathArg& a, std::size_t d,
                                                     const std::vector<DirectiveEntry>& all,
                                                     const DirectivePathScope& sc,
                                                     const DirectiveCaptureSources& sources, URISource source) {
  const auto reading = a.splitAtRun ? PathReading::SplitAtQuery : PathReading::File;
  // After the first literal "?" of an internal URI every capture is query text.
  const std::string_view path = a.query ? a.value.substr(0, a.value.find('?')) : a.value;
  const auto refs = directiveCheckVariables(path).value_or(std::vector<DirectiveVariableRef>{});
  std::vector<DirectivePathPiece> pieces;
  std::size_t k = 0;
  for (std::size_t i = 0; i < path.size();) {
    if (k < refs.size() && refs[k].begin == i) {
      const auto& r = refs[k];
      DirectivePathPiece p;
      p.var = r.name;
      if (directiveCheckIsCapture(r.name, sc)) {
        auto s = sources.shapes(d, r.name, reading, a.rewriteTarget);
        if (!s) return "capture may leave the site: $" + r.name;
        p.capture = true;
        p.shapes = std::move(*s);
      } else {
        p.shapes = directiveCheckServerShapes(r.name, reading, source);
      }
      pieces.push_back(std::move(p));
      i = r.end;
      ++k;
      continue;
    }
    DirectivePathPiece literal;
    literal.ch = path[i++];
    pieces.push_back(std::move(literal));
  }
  if (auto r = directiveCheckStart(pieces, a)) return r;
  return directiveCheckSegments(pieces, a, all[d].words[0]);
}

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

// The first variable of a header value that can carry a decoded line break: the decoded
// variables above, captures of a pattern matched against one of them, variables of "set"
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

// A location's match as nginx stores it: its kind and the name it compares nested ones with.
struct DirectiveLocation {
  enum Kind : std::uint8_t { Prefix, Exact, Regex, Named } kind = Prefix;
  std::string_view name;
};

DirectiveLocation directiveCheckLocationOf(const std::vector<std::string>& w) {
  using L = DirectiveLocation;
  if (w.size() >= 3) {
    if (w[1] == "=") return {L::Exact, w[2]};
    if (w[1] == "~" || w[1] == "~*") return {L::Regex, w[2]};
    return {L::Prefix, w[2]};  // "^~"
  }
  if (w.size() < 2) return {};
  std::string_view v = w[1];
  if (v.starts_with("^~")) return {L::Prefix, v.substr(2)};
  if (v.starts_with('=')) return {L::Exact, v.substr(1)};
  if (v.starts_with("~*")) return {L::Regex, v.substr(2)};
  if (v.starts_with('~')) return {L::Regex, v.substr(1)};
  if (v.starts_with('@')) return {L::Named, v};
  return {L::Prefix, v};
}

// Directives nginx takes once per block ("... directive is duplicate" otherwise).
bool directiveCheckOncePerBlock(std::string_view name) {
  static constexpr std::string_view kOnce[] = {
      "try_files", "expires", "etag", "charset", "default_type", "client_max_body_size", "autoindex", "gzip",
      "gzip_vary", "gzip_comp_level", "gzip_http_version", "gzip_min_length", "gzip_static", "gzip_types",
      "gzip_proxied", "log_not_found", "if_modified_since", "absolute_redirect", "server_tokens", "tcp_nodelay",
      "limit_rate", "auth_basic", "internal", "empty_gif", "types", "limit_except", "valid_referers"};
  for (auto o : kOnce)
    if (o == name) return true;
  return false;
}

// The first directive that stands where nginx does not take it (a saved text always loads).
std::optional<std::string> directiveCheckPlaces(const std::vector<DirectiveEntry>& all) {
  std::set<std::pair<int, std::string>> once;
  // By block, kind (prefix and "^~" alike, exact, named) and name: nginx joins an exact and
  // a prefix location of one name, but refuses two of one kind.
  std::set<std::tuple<int, int, std::string_view>> locations;
  for (const auto& d : all) {
    const auto& name = d.words[0];
    if (d.parent >= 0 && all[static_cast<std::size_t>(d.parent)].words[0] == "types") continue;
    if (name == "location") {
      const auto loc = directiveCheckLocationOf(d.words);
      if (loc.kind != DirectiveLocation::Regex &&
          !locations.emplace(d.parent, loc.kind == DirectiveLocation::Prefix ? 0 : static_cast<int>(loc.kind), loc.name)
               .second)
        return "directive is duplicate: location " + std::string(loc.name);
    }
    if (directiveCheckOncePerBlock(name) && !once.emplace(d.parent, name).second)
      return "directive is duplicate: " + name;
    std::uint8_t here = kCtxServer;
    const DirectiveEntry* parent = d.parent >= 0 ? &all[static_cast<std::size_t>(d.parent)] : nullptr;
    if (parent) {
      const auto& p = parent->words[0];
      if (p == "location") here = kCtxLocation;
      else if (p == "limit_except") here = kCtxLimitExcept;
      else if (p == "if") here = parent->parent < 0 ? kCtxIfInServer : kCtxIfInLocation;
      else here = 0;
    }
    if ((directiveCheckContexts(name) & here) == 0) return "directive not allowed here: " + name;
    // "set" makes a variable of its own: nginx refuses one of its own names but the two it
    // lets change.
    if (name == "set" && d.words.size() >= 2) {
      const auto target = directiveCheckVariables(d.words[1]).value_or(std::vector<DirectiveVariableRef>{});
      if (!target.empty() && target[0].name != "args" && target[0].name != "limit_rate" &&
          directiveCheckNginxVariable(target[0].name))
        return "variable not allowed in set: $" + target[0].name;
    }
    // The subject of "if" is read without braces: "${x}" names the variable "{x}".
    if (name == "if") {
      const auto c = directiveCheckCondition(d);
      if (!c.empty() && c[0].starts_with("${")) return "invalid variable in: " + std::string(c[0]);
    }
    if (name != "location") continue;
    const auto loc = directiveCheckLocationOf(d.words);
    if (!parent) continue;
    const auto up = directiveCheckLocationOf(parent->words);
    // nginx's own rules for a location inside another.
    if (loc.kind == DirectiveLocation::Named || up.kind == DirectiveLocation::Named ||
        up.kind == DirectiveLocation::Exact ||
        (loc.kind != DirectiveLocation::Regex && !loc.name.starts_with(up.name)))
      return "directive not allowed here: location " + std::string(loc.name);
  }
  return std::nullopt;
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

// Bounds of the text's size in nginx: blocks (each a full location configuration), "types"
// entries (whose hash nginx builds in time by the square of their number) and patterns (each
// matched on every request that reaches it).
std::optional<std::string> directiveCheckBounds(const std::vector<DirectiveEntry>& all) {
  std::size_t blocks = 0, types = 0, patterns = 0, patternBytes = 0;
  for (const auto& d : all) {
    if (d.block) ++blocks;
    if (d.parent >= 0 && all[static_cast<std::size_t>(d.parent)].words[0] == "types") types += d.words.size() - 1;
    for (auto p : directiveCheckPatterns(d)) ++patterns, patternBytes += p.size();
  }
  if (blocks > kMaxDirectiveBlocks) return "too many blocks: at most " + std::to_string(kMaxDirectiveBlocks);
  if (types > kMaxTypesEntries) return "too many types entries: at most " + std::to_string(kMaxTypesEntries);
  if (patterns > kMaxDirectivePatterns) return "too many patterns: at most " + std::to_string(kMaxDirectivePatterns);
  // A try costs up to the pattern's length at every byte ("^/\N+(?:a0|…|a299)?x" is 67 ms on
  // an 8 KiB URI): the patterns' lengths together bound what a request costs.
  if (patternBytes > kMaxPatternBytes)
    return "patterns too long: at most " + std::to_string(kMaxPatternBytes) + " bytes in all";
  return std::nullopt;
}

// How long the texts the patterns are matched on can grow. nginx reads a request line or
// header line of at most 8 KiB, but joins the Cookie and X-Forwarded-For lines (up to its four
// such buffers, 32 KiB), and the text itself can build longer ones: "set $b $a$a…" and a
// rewrite, try_files or error_page to "/$1$1…" (the next patterns see that URI). Each set
// variable's bound holds the most its values can reach, in the text's order, again for each
// of the 10 URI changes nginx allows a request; a capture holds at most the longest of them.
constexpr double kCostLineBytes = 8192;
constexpr double kCostJoinedBytes = 4 * kCostLineBytes;
constexpr double kCostMostBytes = 1e12;

struct DirectiveSubjectBounds {
  std::map<std::string, double> set;  // variables of "set" (and $args when set)
  double uri = kCostLineBytes;
  double captures = kCostLineBytes;
  double built = 0;   // bytes the request's values take in all its turns
  std::string over;   // the variable that counts most where they pass the bound

  double of(const std::string& name) const {
    if (auto it = set.find(name); it != set.end()) return it->second;
    if (name == "uri" || name == "document_uri") return uri;
    // Read from the URI or the query as the text made them.
    if (name == "request_filename" || name == "fastcgi_script_name") return uri + kCostLineBytes;
    if (name == "query_string" || name.starts_with("arg_")) return of("args");
    if (name == "http_cookie" || name == "http_x_forwarded_for") return kCostJoinedBytes;
    if (directiveCheckNumbered(name) || !directiveCheckNginxVariable(name)) return captures;
    return kCostLineBytes;
  }
  // `own`: the groups of the rewrite's own pattern, matched on the URI: each holds at most its
  // most bytes, and the groups at one depth together at most the URI; the URI's bytes go first
  // to the groups the value names most often.
  double valueOf(std::string_view v, const PatternGroupBytes* own = nullptr) const {
    double n = static_cast<double>(v.size());
    std::map<std::size_t, int> named;
    for (const auto& r : directiveCheckVariables(v).value_or(std::vector<DirectiveVariableRef>{})) {
      if (own && directiveCheckNumbered(r.name)) {
        const auto k = static_cast<std::size_t>(r.name[0] - '1');
        if (k < own->most.size()) ++named[k];
      } else {
        n += of(r.name);
      }
    }
    if (own) {
      std::vector<std::pair<int, double>> groups;
      for (const auto& [k, count] : named) groups.emplace_back(count, own->most[k]);
      std::sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      double left = uri * std::max(1, own->nesting);
      for (const auto& [count, most] : groups) {
        const double take = std::min(most, left);
        n += count * take;
        left -= take;
      }
    }
    return std::min(n, kCostMostBytes);
  }
};

// The text a directive's patterns are matched on: the URI, a variable, or a header line.
struct DirectiveSubject {
  enum Kind : std::uint8_t { URI, Variable, Line } kind = Line;
  std::string name;
};

DirectiveSubject directiveCheckSubject(const DirectiveEntry& d) {
  const auto& w = d.words;
  if (w[0] == "location" || w[0] == "rewrite") return {DirectiveSubject::URI, {}};
  if (w[0] == "if") {
    const auto c = directiveCheckCondition(d);
    if (c.empty()) return {};
    const auto refs = directiveCheckVariables(c[0]).value_or(std::vector<DirectiveVariableRef>{});
    if (!refs.empty()) return {DirectiveSubject::Variable, refs[0].name};
  }
  return {};  // the Referer and User-Agent lines
}

// The bytes of that text.
double directiveCheckSubjectBytes(const DirectiveSubject& s, const DirectiveSubjectBounds& b) {
  switch (s.kind) {
    case DirectiveSubject::URI: return b.uri;
    case DirectiveSubject::Variable: return b.of(s.name);
    case DirectiveSubject::Line: break;
  }
  return kCostLineBytes;
}

// The words of a directive whose value nginx builds anew on each request that reaches it:
// every argument but its patterns, the name "set" assigns, and the variable an "if" tests
// (nginx reads that one where it is).
std::vector<std::size_t> directiveCheckBuiltWords(const DirectiveEntry& d) {
  const auto& w = d.words;
  const auto patterns = directiveCheckPatternWords(d);
  std::size_t tested = 0;  // the word an "if" tests, when it is a variable
  if (w[0] == "if") {
    tested = w.size() >= 2 && w[1] == "(" ? 2 : 1;
    if (tested < w.size() && !w[tested].starts_with('$') && !w[tested].starts_with("($")) tested = 0;
  }
  std::vector<std::size_t> out;
  for (std::size_t k = 1; k < w.size(); ++k)
    if (std::find(patterns.begin(), patterns.end(), k) == patterns.end() && !(w[0] == "set" && k == 1) && k != tested)
      out.push_back(k);
  return out;
}

// The most one turn of a request builds: "set $b $a$a…" in a chain, or a rewrite that doubles
// the URI, asks hundreds of MB of one request; so do header values, bodies and conditions of
// joined Cookie lines, and one variable set again and again (each "set" is a new copy). A turn
// runs the server's directives and those of one location at each depth (its "if" and
// limit_except blocks all count). `over` is the variable that counts most where the bytes
// pass `left` (set once).
double directiveCheckBuiltOnce(const std::vector<DirectiveEntry>& all, const DirectiveSubjectBounds& bounds,
                               double left, std::string& over) {
  std::vector<std::vector<std::size_t>> inside(all.size() + 1);  // the last: the server's
  for (std::size_t i = 0; i < all.size(); ++i)
    inside[all[i].parent < 0 ? all.size() : static_cast<std::size_t>(all[i].parent)].push_back(i);
  const auto own = [&](std::size_t i, std::string& widest) {
    const auto& d = all[i];
    double n = 0;
    for (auto k : directiveCheckBuiltWords(d)) {
      const auto refs = directiveCheckVariables(d.words[k]).value_or(std::vector<DirectiveVariableRef>{});
      if (refs.empty()) continue;  // a literal nginx keeps from the start
      std::optional<PatternGroupBytes> groups;
      if (d.words[0] == "rewrite" && k == 2) groups = patternGroupBytes(d.words[1]);
      n += bounds.valueOf(d.words[k], groups ? &*groups : nullptr);
      for (const auto& r : refs)
        if (widest.empty() || bounds.of(r.name) > bounds.of(widest)) widest = r.name;
    }
    if (d.words[0] == "set")
      for (const auto& t : directiveCheckVariables(d.words[1]).value_or(std::vector<DirectiveVariableRef>{}))
        widest = t.name;
    return n;
  };
  // A return, or a rewrite that redirects or stops, ends the server's or a location's
  // directives: of those only the one that takes builds its value (a list of 50 redirects
  // builds one).
  const auto ends = [&](std::size_t i) {
    const auto& w = all[i].words;
    if (w[0] == "return") return true;
    if (w[0] != "rewrite" || w.size() < 3) return false;
    return directiveCheckAbsoluteAddress(w[2]) ||
           (w.size() >= 4 && (w[3] == "last" || w[3] == "break" || w[3] == "redirect" || w[3] == "permanent"));
  };
  struct Turn {
    double built = 0, last = 0;  // what the turn's directives build, and the most of one that ends it
    std::string past, lastName;
  };
  std::function<Turn(std::size_t, double)> path = [&](std::size_t at, double room) {
    Turn t;
    const auto join = [&t](const Turn& s) {
      t.built += s.built;
      if (t.past.empty()) t.past = s.past;
      if (s.last > t.last) t.last = s.last, t.lastName = s.lastName;
    };
    for (auto c : inside[at]) {
      if (all[c].words[0] == "location") continue;
      std::string widest;
      const double n = own(c, widest);
      if (ends(c)) {
        if (n > t.last) t.last = n, t.lastName = widest;
      } else {
        t.built += n;
        if (t.past.empty() && t.built > room) t.past = widest;
      }
      join(path(c, room - t.built));
    }
    std::optional<Turn> deepest;
    for (auto c : inside[at])
      if (all[c].words[0] == "location") {
        // A location's directives are a phase of their own: what ends it does not end the server's.
        auto s = path(c, room - t.built);
        s.built += s.last;
        s.last = 0;
        if (s.past.empty() && s.built > room - t.built) s.past = s.lastName;
        if (!deepest || s.built > deepest->built) deepest = std::move(s);
      }
    if (deepest) join(*deepest);
    return t;
  };
  const auto t = path(all.size(), left);
  if (over.empty() && t.built + t.last > left) over = t.past.empty() ? t.lastName : t.past;
  return t.built + t.last;
}

DirectiveSubjectBounds directiveCheckSubjectBounds(const std::vector<DirectiveEntry>& all) {
  DirectiveSubjectBounds b;
  for (const auto& d : all)
    if (d.words[0] == "set" && d.words.size() >= 3)
      for (const auto& t : directiveCheckVariables(d.words[1]).value_or(std::vector<DirectiveVariableRef>{}))
        b.set.emplace(t.name, directiveCheckNginxVariable(t.name) ? kCostLineBytes : 0);
  // Read once: a text may hold thousands of directives, and the rounds below walk them all
  // eleven times (a walk per directive would cost the server seconds).
  std::vector<DirectiveSubject> patterned;
  std::vector<bool> hasPatterns(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    if (!directiveCheckPatterns(all[i]).empty()) patterned.push_back(directiveCheckSubject(all[i])), hasPatterns[i] = true;
  // The captures try_files and error_page name are their location's, unless another pattern
  // in it may have matched last (its block follows it in the text).
  std::map<int, std::optional<PatternGroupBytes>> ofLocation;
  auto locationGroups = [&](std::size_t i) -> std::optional<PatternGroupBytes> {
    int at = all[i].parent;
    while (at >= 0 && all[static_cast<std::size_t>(at)].words[0] != "location") at = all[static_cast<std::size_t>(at)].parent;
    if (at < 0) return std::nullopt;
    if (auto it = ofLocation.find(at); it != ofLocation.end()) return it->second;
    auto& groups = ofLocation[at];
    const auto pattern = directiveCheckLocationPattern(all[static_cast<std::size_t>(at)].words);
    if (pattern.empty()) return groups;
    for (std::size_t j = static_cast<std::size_t>(at) + 1; j < all.size(); ++j) {
      int up = all[j].parent;
      while (up >= 0 && up != at) up = all[static_cast<std::size_t>(up)].parent;
      if (up != at) break;
      if (hasPatterns[j]) return groups;
    }
    return groups = patternGroupBytes(pattern);
  };
  struct Change {
    std::size_t entry;
    std::string_view to;  // the URI's part before the first "?"
    std::optional<std::string_view> args;
    std::optional<PatternGroupBytes> groups;
  };
  std::vector<Change> changes;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& w = all[i].words;
    if (!((w[0] == "rewrite" && w.size() >= 3) || (w[0] == "try_files" && w.size() >= 2) ||
          (w[0] == "error_page" && w.size() >= 3)))
      continue;
    // What follows the first "?" is the query, $args; a redirect changes neither.
    const std::string_view to = w[0] == "rewrite" ? w[2] : w.back();
    const bool redirects = to.starts_with("http://") || to.starts_with("https://") || to.starts_with("$scheme") ||
                           (w[0] == "rewrite" && w.size() >= 4 && (w[3] == "redirect" || w[3] == "permanent"));
    if (redirects) continue;
    const auto q = to.find('?');
    Change c{i, to.substr(0, q), std::nullopt, std::nullopt};
    if (q != std::string_view::npos) c.args = to.substr(q + 1);
    c.groups = w[0] == "rewrite" ? std::optional<PatternGroupBytes>(patternGroupBytes(w[1])) : locationGroups(i);
    changes.push_back(std::move(c));
  }
  auto grow = [](double& bound, double value) {
    if (value <= bound) return false;
    bound = value;
    return true;
  };
  // In the text's order, so what a directive builds is seen by those after it in the same round.
  auto next = changes.begin();
  double once = 0;
  for (int round = 0; round <= 10; ++round) {
    bool grew = round == 0;
    next = changes.begin();
    for (std::size_t i = 0; i < all.size(); ++i) {
      const auto& w = all[i].words;
      bool changed = false;
      if (w[0] == "set" && w.size() >= 3) {
        const auto target = directiveCheckVariables(w[1]).value_or(std::vector<DirectiveVariableRef>{});
        if (!target.empty()) changed = grow(b.set[target[0].name], b.valueOf(w[2]));
      } else if (next != changes.end() && next->entry == i) {
        const auto* own = next->groups ? &*next->groups : nullptr;
        changed = grow(b.uri, b.valueOf(next->to, own));
        if (next->args) {
          const double args = std::max(kCostLineBytes, b.valueOf(*next->args, own));
          auto [it, added] = b.set.emplace("args", args);
          changed = added || grow(it->second, args) || changed;
        }
        ++next;
      }
      grew = grew || changed;
      if (changed || (round == 0 && i == 0))
        for (const auto& e : patterned) b.captures = std::max(b.captures, directiveCheckSubjectBytes(e, b));
    }
    // Every turn builds its values anew, those of earlier turns kept (a URI the site's
    // backend names starts a turn too, so any text may take all of them).
    // A turn whose bounds did not grow builds what the one before built (read again only
    // to name what passes the bound).
    const double left = static_cast<double>(kMaxBuiltValueBytes) - b.uri - b.built;
    if (grew || (b.over.empty() && once > left)) once = directiveCheckBuiltOnce(all, b, left, b.over);
    b.built += once;
  }
  return b;
}

// The first pattern PCRE2's match limit cannot bound (pattern_limit.hpp), or whose steps
// examine too many bytes for its share of a request's budget; then the values a request builds.
std::optional<std::string> directiveCheckCost(const std::vector<DirectiveEntry>& all) {
  std::size_t count = 0;
  for (const auto& d : all) count += directiveCheckPatterns(d).size();
  for (const auto& d : all)
    for (auto p : directiveCheckPatterns(d)) {
      if (auto r = patternLimitRefusal(p, d.words[0] == "valid_referers")) return r;
      if (patternMatchLimit(count, patternStepCost(p)) == 0)
        return "pattern too costly: " + std::string(p) +
               " (each of its steps examines too many bytes or groups for its share of a request's match limit)";
    }
  // nginx builds every value in the request's memory and keeps it until the request ends
  // (directiveCheckSubjectBounds adds them up over the request's turns).
  const auto bounds = directiveCheckSubjectBounds(all);
  const auto most = static_cast<double>(kMaxBuiltValueBytes);
  const auto tooLong = [](const std::string& name) {
    return "value too long: $" + name + " (at most " + std::to_string(kMaxBuiltValueBytes) + " bytes in all)";
  };
  if (bounds.uri > most) return tooLong("uri");
  if (bounds.uri + bounds.built > most) return tooLong(bounds.over.empty() ? "uri" : bounds.over);
  return std::nullopt;
}

// The text with every pattern in the form the panel hands nginx (pattern_limit.hpp), the
// rest as the customer wrote it.
std::string directiveCheckLimited(std::string_view text, const std::vector<DirectiveEntry>& all) {
  std::size_t count = 0;
  for (const auto& d : all) count += directiveCheckPatterns(d).size();
  const auto limited = [&](std::string_view p, bool referer = false) {
    return limitedPattern(p, patternMatchLimit(count, patternStepCost(p)), referer);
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
  const DirectiveCaptureSources sources(all, source, budget);
  for (std::size_t i = 0; i < all.size(); ++i)
    for (const auto& arg : directiveCheckPathArgs(all[i]))
      if (auto r = directiveCheckDotSegments(arg, i, all, scope, sources, source))
        return sources.exhausted() ? std::string(kDirectiveTooComplex) : *r;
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
