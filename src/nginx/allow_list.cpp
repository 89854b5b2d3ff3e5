#include "nginx/allow_list.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>

#include "nginx/directive_check.hpp"
#include "nginx/directive_words.hpp"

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

}  // namespace

bool directiveCheckAllowed(std::string_view name) {
  for (auto d : kTenantDirectives)
    if (d == name) return true;
  return false;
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

// A line of "types { ... }": a MIME type and its extensions ("include" and blocks are refused).
bool directiveCheckMimeLine(const DirectiveEntry& d) {
  if (d.block || d.words.size() < 2 || !directiveCheckMimeWord(d.words[0], true)) return false;
  for (std::size_t i = 1; i < d.words.size(); ++i)
    if (!directiveCheckMimeWord(d.words[i], false)) return false;
  return true;
}

bool directiveCheckNginxVariable(std::string_view lowerName) {
  for (auto v : kNginxVariables)
    if (v == lowerName) return true;
  for (auto p : kNginxVariablePrefixes)
    if (lowerName.starts_with(p)) return true;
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

}  // namespace hd::nginx
