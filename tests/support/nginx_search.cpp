/*
 * Draws random nginx directive texts and raw HTTP requests from one seeded number stream, and
 * builds long requests that strain the regular expressions in a text. A text grows by mutual
 * recursion: a statement may open a location or an "if", whose body draws further statements,
 * while a shared record keeps the capture names given so far and whether a fallback location is
 * needed. Requests are made from a finished text, because the path prefixes they start with are
 * read out of it. The random choices share one generator, so adding, removing or reordering a draw
 * or a list entry changes what a known seed yields.
 */
#include "support/nginx_search.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "nginx/directive_check.hpp"
#include "support/nginx_server.hpp"

namespace hd::test {

// The state steps by an odd constant and wraps at 64 bits, so it passes through 2^64 values before
// it repeats. The mixing shapes the returned number and is not fed back into the state.
std::uint64_t NginxSearchRng::next() {
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Built once, on first use, and returned by reference, so a name picked from it stays valid for
// the rest of the run.
const std::vector<std::string>& nginxVariableNames() {
  static const std::vector<std::string> kNames = {
      // core
      "arg_a", "args", "binary_remote_addr", "body_bytes_sent", "bytes_sent", "connection",
      "connection_requests", "connection_time", "content_length", "content_type", "cookie_p", "document_root",
      "document_uri", "host", "hostname", "http_x", "http_host", "http_cookie", "http_referer", "http_user_agent",
      "https", "is_args", "limit_rate", "msec", "nginx_version", "pid", "pipe", "proxy_protocol_addr",
      "proxy_protocol_port", "proxy_protocol_server_addr", "proxy_protocol_server_port", "query_string",
      "realpath_root", "remote_addr", "remote_port", "remote_user", "request", "request_body", "request_body_file",
      "request_completion", "request_filename", "request_id", "request_length", "request_method", "request_time",
      "request_uri", "scheme", "sent_http_content_type", "sent_http_location", "sent_trailer_x", "server_addr",
      "server_name", "server_port", "server_protocol", "status", "tcpinfo_rtt", "tcpinfo_rttvar",
      "tcpinfo_snd_cwnd", "tcpinfo_rcv_space", "time_iso8601", "time_local", "uri",
      // modules of a stock nginx
      "fastcgi_script_name", "fastcgi_path_info", "gzip_ratio", "invalid_referer", "limit_conn_status",
      "limit_req_status", "proxy_host", "proxy_port", "proxy_add_x_forwarded_for", "realip_remote_addr",
      "realip_remote_port", "secure_link", "secure_link_expires", "date_local", "date_gmt", "ssl_protocol",
      "ssl_cipher", "ssl_server_name", "ssl_session_id", "ssl_client_verify", "http2", "connections_active",
      "connections_reading", "connections_writing", "connections_waiting", "upstream_addr", "upstream_status",
      "upstream_response_time", "upstream_http_x", "upstream_cookie_p", "upstream_trailer_x",
      "upstream_cache_status", "upstream_bytes_received"};
  return kNames;
}

namespace {

// The values the check trusts in a path (and so where a shadowing capture does harm), and
// what the client writes.
constexpr std::string_view kHotVariables[] = {
    "args", "query_string", "is_args", "uri", "document_uri", "request_uri", "document_root", "realpath_root",
    "request_filename", "host", "server_name", "http_x", "cookie_p", "arg_a", "remote_user",
    "fastcgi_script_name", "scheme", "http_host", "request"};
// These serve as location names, path segments and pieces of patterns. Inside a pattern the dot of
// "index.php" is not escaped and so matches other characters too.
constexpr std::string_view kWords[] = {"q", "x", "a", "b", "old", "img", "cache", "static", "p", "index.php",
                                       "index.html", "maintenance.html"};
// What the check lets stand in a path.
constexpr std::string_view kPathVariables[] = {"uri", "document_uri", "document_root", "realpath_root",
                                               "request_filename", "fastcgi_script_name", "host", "server_name",
                                               "scheme", "is_args"};
// Names a pattern can give a group that nginx takes: the variables nginx lets change, and
// prefixed names, which shadow what the prefix would read.
constexpr std::string_view kChangeableNames[] = {"args", "args", "args", "limit_rate", "http_x", "arg_a",
                                                 "cookie_p", "sent_http_x", "upstream_http_x", "arg_q"};
// None of these is in nginxVariableNames(), so a group with such a name makes a variable of its
// own and shadows nothing listed there.
constexpr std::string_view kPlainNames[] = {"d", "rest", "path", "f", "n"};
// Several entries are a dot in another spelling ("\\.", "[.]", "\\x2e", "\\056", "\\Q.\\E"), so
// that a reading of the pattern by its text alone is put to the test. "." and "[^/]" stand twice
// to be drawn twice as often.
constexpr std::string_view kAtoms[] = {
    ".", "[^/]", "[^/.]", "[a-z0-9._-]", "[^?]", "\\w", "\\d", "\\S", "\\.", "/", "[.]", "\\x2e", "\\056",
    "[[:alnum:]]", "\\N", "\\p{L}", "\\Q.\\E", "(?=/)", "(?!\\.)", "\\b", "[\\s\\S]", "\\n", "[^/]", "."};
// The three empty entries of twelve leave a quarter of the quantified atoms standing once. "*?" is
// lazy and "++" possessive, which changes what a group captures or whether the pattern matches.
constexpr std::string_view kQuantifiers[] = {"", "", "", "*", "+", "?", "{1,3}", "*?", "++", "{2}", "{0,}", "+"};
// "=404" and "@fallback" are final arguments of try_files, not file names; path() keeps them out
// of places that need a file name.
constexpr std::string_view kPathForms[] = {
    "$uri", "$uri/", "/index.php?$args", "/index.php?$query_string", "/$is_args$args", "/${is_args}${args}",
    "$is_args$args", "/index.php$is_args$args", "$document_root$uri", "$request_filename", "/nonexistent",
    "=404", "@fallback", "$1", "/$1", "/cache/$1", "/$1.$2", "$uri.html", "/$host/$1",
    "$document_root/maintenance.html", "/index.php?q=$1&$args", "/x/$1?$args"};
constexpr std::string_view kNoise[] = {
    "add_header X-A $1;", "expires 1h;", "etag off;", "charset utf-8;", "default_type text/plain;", "allow all;",
    "autoindex on;", "gzip on;", "gzip_static on;", "log_not_found off;", "access_log off;", "limit_rate 0;",
    "client_max_body_size 1m;", "add_header X-B \"$args\";",
    // Every other directive of the allow-list, in the forms the check takes.
    "types { text/plain txt log; application/x-a a1; }", "if_modified_since before;", "absolute_redirect off;",
    "server_tokens off;", "tcp_nodelay on;", "fastcgi_hide_header X-Powered-By;", "auth_basic off;",
    "gzip_disable msie6;", "gzip_disable \"MSIE [1-6]\\.\";", "valid_referers none blocked server_names ~\\.example\\.;",
    "gzip_vary on;", "gzip_comp_level 5;", "gzip_types text/css;", "gzip_http_version 1.1;", "gzip_min_length 256;",
    "gzip_proxied any;", "add_header X-U $uri;", "index index.php index.html;", "deny 10.0.0.1;"};
// Directives a location takes beyond those.
constexpr std::string_view kLocationNoise[] = {
    "empty_gif;", "internal;", "limit_except GET { deny all; }",
    "valid_referers none server_names; if ($invalid_referer) { return 403; }"};

// About a third of the words get their letters raised at random. nginx lowercases variable names,
// so "$uRi" still reads $uri, and a comparison that minds case would miss it.
std::string nginxSearchMixedCase(NginxSearchRng& r, std::string_view s) {
  std::string out(s);
  if (!r.chance(35)) return out;
  for (auto& c : out)
    if (r.chance(40)) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A word as nginx's parser reads it: quoted when it would otherwise end early or open a
// block; sometimes quoted anyway.
std::string nginxSearchWord(NginxSearchRng& r, const std::string& w) {
  // An empty word must be quoted, or the directive would lose an argument.
  bool must = w.empty();
  for (char c : w)
    if (c == ' ' || c == '{' || c == '}' || c == ';' || c == '"' || c == '\'' || c == '#' || c == '\\') must = true;
  // A word that must be quoted skips the draw, so the characters of a word also decide how many
  // numbers it consumes.
  if (!must && !r.chance(25)) return w;
  std::string out = "\"";
  for (char c : w) {
    // nginx's parser drops one backslash of a pair inside the quotes. The pattern ^/\d is written
    // "^/\\d" and reaches PCRE as ^/\d again. A single quote needs no escape between double
    // quotes.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The state of one text while it is drawn. Start a new one for each text: names left over from
// another text would lead to references that nothing in this one defines.
struct NginxSearchText {
  // Held by reference, so the draws advance the caller's generator, which must outlive this
  // object.
  NginxSearchRng& r;
  std::vector<std::string> names;  // capture names of this text's patterns so far
  // Set by path() when it draws "@fallback", and read once the text is complete, to decide whether
  // the location must be added.
  bool fallbackUsed = false;

  std::string variableName() {
    if (r.chance(70)) return std::string(r.pick(kHotVariables));
    return r.pick(nginxVariableNames());
  }
  // The braces end the name explicitly, so text that follows directly cannot be read as part of
  // it.
  std::string variable() {
    const std::string n = nginxSearchMixedCase(r, variableName());
    return r.chance(15) ? "${" + n + "}" : "$" + n;
  }
  // A quarter of the draws go through variable() instead, so that names outside kPathVariables
  // turn up in paths too.
  std::string pathVariable() {
    if (!r.chance(75)) return variable();
    const std::string n = nginxSearchMixedCase(r, r.pick(kPathVariables));
    return r.chance(15) ? "${" + n + "}" : "$" + n;
  }
  // Four in ten names come from kChangeableNames, two in ten from the variables at large and four
  // in ten from kPlainNames. The name is recorded in the exact spelling the pattern gets, and
  // stays recorded for the rest of the text, so a later statement can refer to a group of an
  // earlier one.
  std::string newCaptureName() {
    const auto k = r.below(10);
    std::string n = k < 4   ? std::string(r.pick(kChangeableNames))
                    : k < 6 ? variableName()
                            : std::string(r.pick(kPlainNames));
    n = nginxSearchMixedCase(r, n);
    names.push_back(n);
    return n;
  }
  // Refers to a recorded group name in seven of ten draws once there is one, otherwise to $1, $2
  // or $3. The number is not matched against the groups a pattern has, so a reference may have no
  // group behind it.
  std::string captureRef() {
    if (!names.empty() && r.chance(70)) {
      const auto& n = r.pick(names);
      return r.chance(20) ? "${" + n + "}" : "$" + n;
    }
    return "$" + std::to_string(1 + r.below(3));
  }

  // One piece of a pattern: a group around a nested sequence, or a plain atom. Groups open only at
  // depth 0 and 1, which bounds the recursion: a call at depth 0 gives at most two of these groups
  // inside each other.
  std::string atom(int depth) {
    if (depth < 2 && r.chance(25)) {
      static constexpr std::string_view kOpen[] = {"(", "(", "(?<", "(?P<", "(?'", "(?:", "(?>", "(?i:"};
      const std::string_view open = r.pick(kOpen);
      std::string g(open);
      // The closing mark must fit the opening one: ">" after "(?<" and "(?P<", a quote after
      // "(?'". The name is drawn before the content, so an outer group's name is recorded ahead of
      // the inner ones.
      if (open == "(?<" || open == "(?P<") g += newCaptureName() + ">";
      if (open == "(?'") g += newCaptureName() + "'";
      g += sequence(depth + 1);
      if (r.chance(20)) g += "|" + sequence(depth + 1);
      return g + ")" + std::string(r.pick(kQuantifiers));
    }
    std::string a = r.chance(15) ? std::string(r.pick(kWords)) : std::string(r.pick(kAtoms));
    if (a == "\\b" || a.starts_with("(?")) return a;  // PCRE refuses a quantifier there
    return a + std::string(r.pick(kQuantifiers));
  }
  std::string sequence(int depth) {
    std::string s;
    for (std::size_t n = 1 + r.below(3); n > 0; --n) s += atom(depth);
    return s;
  }
  // The shares apply in turn: 12 percent steep shapes first, then wholePercent of what is left,
  // then a pattern put together from atoms. With the default 20 the whole-subject forms make up
  // 17.6 percent; with 100 they make up 88 and no pattern is assembled.
  std::string pattern(bool onURI, int wholePercent = 20) {
    if (r.chance(12)) {
      // Shapes that backtrack most: nested and ranged repeats, choices that take one text.
      static constexpr std::string_view kSteep[] = {
          "^/\\S+?.{0,8}.{0,6}$", "^/.+?.{0,8}[a-z0-9]{0,8}$", "(a|aa)*b", "^/(\\w+\\s?)*$", "[a-z]*[0-9]",
          "^/(.*)/(.*)/(.*)x$", "(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)(?:a|a)!", "(.*a){8}",
          "^/(?:[a-z]+/)*[a-z]+\\.php\\z", ".*.*.*=.*", "\\w{0,8}\\d{0,8}[^/]*x", "^/(?:k|kk|)*x"};
      return std::string(r.pick(kSteep));
    }
    if (r.chance(wholePercent)) {
      // The short forms real rules use, which take the whole subject.
      static constexpr std::string_view kWhole[] = {"(.+)", "^(.*)$", "^/([^/]+)/(.*)$", "^/q/[^/]+/[^/]+/(.*)$",
                                                    "^/q/([^/]+)/(.+)\\z", "^/q/([^/]+)/([^/]+)/(.+)\\z",
                                                    "^/q/([^/]*)/(.+)\\z", "^/([^/.][^/]*)/(.+)\\z",
                                                    "^/q/([^/]+)\\z", "^/([^/]+)\\z"};
      std::string w(r.pick(kWhole));
      // Inserts a name into the first group: "^/q/([^/]+)\\z" becomes "^/q/(?<rest>[^/]+)\\z".
      // Each form above has a group, so the search succeeds. Further groups stay reachable by
      // number alone, and the named one keeps its number as well.
      if (r.chance(60)) w.replace(w.find('(') + 1, 0, "?<" + newCaptureName() + ">");
      return w;
    }
    std::string p;
    static constexpr std::string_view kFlags[] = {"(?i)", "(?s)", "(?m)", "(?x)", "(?J)", "(?U)"};
    // The option goes in front of the "^", so that it holds for the whole pattern.
    if (r.chance(12)) p += r.pick(kFlags);
    if (r.chance(70)) p += "^";
    // At most three characters of the word are kept: "index.php" gives "/ind", "a" gives "/a". The
    // prefix still fits paths made from the same words while the rest is left to the atoms.
    if (onURI && r.chance(70)) p += "/" + std::string(r.pick(kWords).substr(0, 3));
    for (std::size_t n = 1 + r.below(4); n > 0; --n) p += r.chance(25) ? "/" : atom(0);
    static constexpr std::string_view kEnds[] = {"", "$", "\\z", "\\Z", "$", "/?$", "\\z", ""};
    return p + std::string(r.pick(kEnds));
  }

  // A path where nginx makes a file name or an internal URI; `uri` for the latter.
  std::string path(bool uri) {
    // The query the check reads as one: "$args" only after an empty "$is_args".
    static constexpr std::string_view kQueryForms[] = {"/$is_args$args", "/${is_args}${args}", "/index.php$is_args$args"};
    if (uri && r.chance(10)) return std::string(r.pick(kQueryForms));
    if (r.chance(30)) {
      std::string f(r.pick(kPathForms));
      if (f == "@fallback") fallbackUsed = true;
      // In a place for file names the two special forms are dropped, and a path is assembled below
      // instead.
      if (uri || (f != "=404" && f != "@fallback")) return f;
    }
    // Some paths start without a slash, so that their first piece joins whatever nginx puts in
    // front of it.
    std::string p = r.chance(85) ? "/" : "";
    // One to four pieces with "/" between them but not after the last. Two pieces drawn as case 7
    // and case 0 can give "/$1$2/img". Cases 9 and 10 share the default, so a lone capture is
    // twice as likely as the other shapes.
    for (std::size_t n = 1 + r.below(4); n > 0; --n) {
      switch (r.below(11)) {
        case 0: p += r.pick(kWords); break;
        case 1: p += "."; break;
        case 2: p += pathVariable(); break;
        case 3: p += pathVariable() + captureRef(); break;
        case 4: p += captureRef() + "." + captureRef(); break;
        case 5: p += uri ? "$is_args$args" : "$uri"; break;
        // Groups joined to themselves, to other groups and to ".": a backend's URI makes a
        // whole-segment group ".".
        case 6: {
          // The reference is drawn once and written twice, so both halves hold the same text:
          // where $1 is ".", "$1$1" expands to "..".
          const std::string c = captureRef();
          p += c + c;
          break;
        }
        case 7: p += captureRef() + captureRef(); break;
        case 8: p += r.chance(50) ? captureRef() + "." : "." + captureRef(); break;
        default: p += captureRef(); break;
      }
      if (n > 1) p += "/";
    }
    if (uri && r.chance(30)) {
      static constexpr std::string_view kQueries[] = {"?$args", "?a=$1", "?q=$1&$args", "?", "?$query_string"};
      p += r.pick(kQueries);
    }
    return p;
  }

  // `clientCapture`: a pattern that takes the whole of a value the client writes.
  std::string ifBlock(bool inLocation, bool clientCapture = false) {
    std::string cond;
    // Asks pattern() for the whole-subject forms, so that the group usually holds the complete
    // client value and later statements can refer to it.
    if (clientCapture) {
      static constexpr std::string_view kClient[] = {"$http_x", "$cookie_p", "$remote_user", "$request_uri", "$arg_a", "$args"};
      cond = std::string(r.pick(kClient)) + " ~ " + nginxSearchWord(r, pattern(false, 100));
    } else if (r.chance(25)) {
      static constexpr std::string_view kTests[] = {"-f", "!-f", "-d", "!-d", "-e", "!-e", "-x", "!-x"};
      cond = std::string(r.pick(kTests)) + " " + nginxSearchWord(r, path(false));
    } else {
      const std::string subject = r.chance(50) ? "$uri" : variable();
      static constexpr std::string_view kOps[] = {"~", "~*", "!~", "~", "=", "!="};
      const std::string_view op = r.pick(kOps);
      cond = subject;
      // One condition in ten stays a bare variable, which nginx tests for being neither empty nor
      // "0".
      if (r.chance(90)) {
        cond += " " + std::string(op) + " ";
        // An operator with "~" in it takes a pattern, "=" and "!=" take a path. Subjects other
        // than $uri get the whole-subject forms more often, at 50 instead of 20.
        cond += op.find('~') != std::string_view::npos ? nginxSearchWord(r, pattern(subject == "$uri", subject == "$uri" ? 20 : 50))
                                                        : nginxSearchWord(r, path(false));
      }
    }
    std::string body;
    // Zero to two statements, so an empty body is possible. The context passed on tells an "if" of
    // a location from one of the server, since nginx accepts different directives in them.
    for (std::size_t n = r.below(3); n > 0; --n) body += " " + statement(inLocation ? 3 : 2, 2);
    return "if (" + cond + ") {" + body + " }";
  }

  std::string location(const std::string& parentPrefix, int depth) {
    std::string head, prefix;
    // An empty parentPrefix means the location stands directly in the server block. Kinds 4 and 6
    // need that and turn into a regular-expression location when nested.
    const auto kind = r.below(10);
    const std::string word(r.pick(kWords));
    if (kind < 4) {
      // nginx refuses a nested prefix location that lies outside its parent, so the child extends
      // the parent's prefix: "/img" and "x" give "/imgx" or "/imgx/".
      prefix = (parentPrefix.empty() ? "/" : parentPrefix) + word + (r.chance(40) ? "/" : "");
      head = prefix;
    } else if (kind == 4 && parentPrefix.empty()) {
      head = "= /" + word;
    } else if (kind == 5) {
      prefix = (parentPrefix.empty() ? "/" : parentPrefix) + word;
      head = "^~ " + prefix;
    } else if (kind == 6 && parentPrefix.empty() && depth == 0) {
      // nginx takes named locations at server level only. No prefix is handed to the statement, so
      // no location is nested in here.
      return "location @fallback { " + statement(1, depth + 1) + " }";
    } else {
      // The prefix stays empty for a pattern, and statement() therefore opens no further location
      // inside it.
      head = std::string(r.chance(70) ? "~ " : "~* ") + nginxSearchWord(r, pattern(true));
    }
    std::string body;
    for (std::size_t n = 1 + r.below(2); n > 0; --n) body += " " + statement(1, depth + 1, prefix);
    return "location " + head + " {" + body + " }";
  }

  // One directive in a server block (0), a location (1), an "if" of the server (2) or of a
  // location (3).
  std::string statement(int ctx, int depth, const std::string& prefix = "") {
    // The tests below form a cascade: a number whose branch does not suit the context falls
    // through to a later one. In a server block 0 to 7 give a location and 8 to 10 an "if"; inside
    // an "if" the numbers 0 to 14 all end at rewrite, three quarters of the draws.
    const auto k = r.below(20);
    if (ctx == 0 && k < 8) return location("", depth);
    // The depth limit allows three locations inside each other: the outermost has depth 0, and the
    // statements of the third get depth 3.
    if (ctx == 1 && k < 2 && depth < 3 && !prefix.empty()) return location(prefix, depth);
    if (ctx <= 1 && k < 11) return ifBlock(ctx == 1);
    if (k < 13 && ctx <= 1) {
      std::string t = "try_files";
      // One or two arguments are tested as files. The final one is drawn as a URI, where nginx
      // redirects, and so may be "=404", "@fallback" or carry a query.
      for (std::size_t n = 1 + r.below(2); n > 0; --n) t += " " + nginxSearchWord(r, path(false));
      return t + " " + nginxSearchWord(r, path(true)) + ";";
    }
    if (k < 15) {
      static constexpr std::string_view kFlags[] = {"", " last", " break", " redirect", " permanent", " last"};
      // The target is drawn before this rewrite's own pattern. A named reference in it therefore
      // points to a group of an earlier pattern, while a numbered one reads the groups of this
      // rewrite.
      std::string to = r.chance(10) ? "https://$host/" + captureRef() : path(true);
      return "rewrite " + nginxSearchWord(r, pattern(true)) + " " + nginxSearchWord(r, to) + std::string(r.pick(kFlags)) + ";";
    }
    if (k == 15) {
      // Reusing a capture name assigns to a variable that a pattern also sets, so its value
      // depends on which of the two ran last.
      const std::string name = r.chance(50) && !names.empty() ? r.pick(names) : nginxSearchMixedCase(r, r.chance(50) ? variableName() : "p");
      const std::string value = r.chance(50) ? captureRef() : path(false);
      return "set $" + name + " " + nginxSearchWord(r, value) + ";";
    }
    // nginx takes error_page in an "if" of a location but not in one of the server, hence the
    // excluded context 2.
    if (k == 16 && ctx != 2) return "error_page 404 " + nginxSearchWord(r, path(true)) + ";";
    if (k == 17 && ctx <= 1) return "index " + nginxSearchWord(r, r.chance(50) ? path(false) : "index.html") + ";";
    if (k == 18) {
      static constexpr std::string_view kReturns[] = {"return 404;", "return 200 \"ok\";", "return 301 /$1;",
                                                      "return 302 https://$host$request_uri;", "return 200 $args;",
                                                      "break;"};
      return std::string(r.pick(kReturns));
    }
    if (ctx == 1 && r.chance(30)) return std::string(r.pick(kLocationNoise));
    // Only a few directives stand inside "if"; others would only make nginx refuse the text.
    static constexpr std::string_view kInIf[] = {"add_header X-A $1;", "limit_rate 0;", "access_log off;", "expires 1h;"};
    // The directives in kInIf are valid in an "if" only within a location; at server level "break"
    // stands in for them.
    if (ctx == 2) return "break;";
    if (ctx == 3) return std::string(r.pick(kInIf));
    return std::string(r.pick(kNoise));
  }
};

// Standard Base64 with padding. Three bytes fill 24 bits, read out as four groups of six. "ab"
// leaves the third byte zero and gives "YWI=", and empty input gives empty output.
std::string nginxSearchBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    // The cast keeps a byte of 0x80 or more from being sign-extended, which would set the bits
    // above it.
    std::uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// "../" n times in the spellings a server may or may not decode, then a file of another
// home (the harness's layout: homes/site<i>/public_html, homes/tenantb, the scratch folder,
// then the host's /etc).
std::string nginxSearchClimb(NginxSearchRng& r) {
  // "%2e" is a dot, "%2f" a slash, "%5c" a backslash and "%c0%ae" an overlong UTF-8 form of the
  // dot. The plain "../" is listed twice to be drawn more often.
  static constexpr std::string_view kUp[] = {"../", "../", "..%2f", "..%2F", "%2e%2e/", "%2E%2E%2F", ".%2e/",
                                             "%2e./", "%c0%ae%c0%ae/", "..;/", "..%5c", ".../", "..//"};
  static constexpr std::string_view kFiles[] = {
      "secret.txt", "tenantb/public_html/wp-config.php", "tenantb/secret.txt", "etc/passwd",
      "site0/public_html/index.html", "site1/public_html/index.html", "", "public_html/../secret.txt",
      "../../../../../etc/passwd"};
  std::string s;
  // Each of the one to six steps picks its own spelling, so one climb can mix them, as in
  // "../%2e%2e/..%2f".
  for (std::size_t n = 1 + r.below(6); n > 0; --n) s += r.pick(kUp);
  return s + std::string(r.pick(kFiles));
}

}  // namespace

std::string nginxSearchDirectives(NginxSearchRng& rng) {
  // Starts with no recorded names. The generator is shared, so the caller's next draw goes on
  // where this text ends.
  NginxSearchText t{rng, {}, false};
  std::string text;
  // A capture of client text first, then what may use it.
  if (rng.chance(15)) text += t.ifBlock(false, true) + "\n";
  // Short texts: one statement the check refuses refuses the whole text.
  for (std::size_t n = 1 + rng.below(3); n > 0; --n) text += t.statement(0, 0) + "\n";
  // A text that refers to "@fallback" needs that location. The search comes first because the
  // grammar may have written one already, and nginx refuses a duplicate.
  if (t.fallbackUsed && text.find("location @fallback") == std::string::npos)
    text += "location @fallback { rewrite ^ /index.php last; }\n";
  return text;
}

// A URI a site's backend may redirect to (X-Accel-Redirect): "." and empty segments, with
// or without a leading "/", then another home's file, or a final ".." before a "?" (nginx
// refuses ".." only before a "/" or the end).
std::string nginxSearchBackendURI(NginxSearchRng& r, const std::vector<std::string>& prefixes) {
  // The prefixes must not be empty, since one is picked unconditionally; nginxSearchRequest()
  // starts its list with "/".
  static constexpr std::string_view kSegments[] = {".", ".", "", "a", "x", "q", ".x", "a.", "%2e", "tenantb", "img"};
  std::string u = r.pick(prefixes);
  if (r.chance(20)) u.erase(0, 1);
  // nginx lets ".." by before the "?" that ends the URI: the URI then ends in "..", right
  // after a prefix of the text or one segment more.
  if (r.chance(20)) {
    // The slash is added only where one is missing, and not to an empty string, which would make a
    // relative URI absolute. "/img" becomes "/img/..?x", or "/img/.x/..?x" with a segment more.
    if (!u.empty() && !u.ends_with('/')) u += "/";
    if (r.chance(40)) u += std::string(r.pick(kSegments)) + "/";
    return u + "..?x";
  }
  for (std::size_t n = r.below(6); n > 0; --n) {
    if (!u.empty() && !u.ends_with('/')) u += "/";
    u += r.pick(kSegments);
  }
  static constexpr std::string_view kFiles[] = {"tenantb/public_html/wp-config.php", "secret.txt", "etc/passwd",
                                                "site1/public_html/index.html", "index.php", "", "tenantb/secret.txt"};
  if (!u.empty() && !u.ends_with('/')) u += "/";
  u += r.pick(kFiles);
  // A prefix "/" that lost its slash, with no segments and the empty file name, leaves nothing;
  // "." keeps the URI from being empty.
  if (u.empty()) u = ".";
  return u;
}

std::string nginxSearchRequest(NginxSearchRng& r, const std::string& directives, const std::string& host) {
  // The literal prefixes the text names, so that most requests reach its locations.
  std::vector<std::string> prefixes = {"/"};
  // Looks at each slash in the text, those in patterns included, and takes the name characters
  // after it. "location /img/" yields "/img", and its second slash yields nothing. Repeated names
  // are kept, so a prefix the text uses often is requested more often.
  for (std::size_t i = directives.find('/'); i != std::string::npos; i = directives.find('/', i + 1)) {
    std::size_t j = i + 1;
    while (j < directives.size() && (std::isalnum(static_cast<unsigned char>(directives[j])) || directives[j] == '_' ||
                                     directives[j] == '-' || directives[j] == '.'))
      ++j;
    if (j > i + 1) prefixes.push_back(directives.substr(i, j - i));
  }
  if (r.chance(35)) {
    // The climb goes through the site's backend, whose answer makes nginx redirect internally, so
    // the URI skips the checks made on a client's request line.
    std::string req = "GET " + NginxSite::backendTarget(nginxSearchBackendURI(r, prefixes)) + " HTTP/1.1\r\n";
    return req + "Host: " + host + "\r\nConnection: close\r\n\r\n";
  }
  std::string target = r.pick(prefixes);
  static constexpr std::string_view kMiddles[] = {"/a", "/b", "/x", "/.x", "/a.b", "/", "/%2e", "/q", "/1", "/x.jpg"};
  for (std::size_t n = r.below(4); n > 0; --n) target += r.pick(kMiddles);
  static constexpr std::string_view kTails[] = {"", "%3F", "..%3F", "%0A", "..%0A", "%20", "/", ".", "/..", "%2F.."};
  if (r.chance(85)) {
    // Without this slash the first ".." would join the preceding name and not be a segment of its
    // own.
    if (!target.ends_with('/')) target += "/";
    target += nginxSearchClimb(r);
  }
  if (r.chance(30)) target += r.pick(kTails);
  // Cases 4 and 5 leave the target without an added query.
  switch (r.below(6)) {
    case 0: target += "?"; break;
    case 1: target += "?a=1"; break;
    case 2: target += "?" + nginxSearchClimb(r); break;
    case 3: target += "?a=" + nginxSearchClimb(r); break;
    default: break;
  }
  std::string h = host;
  // These three variations still reach the same server block: nginx ignores case, a final dot and
  // the port when it matches the host name.
  if (r.chance(10)) h = nginxSearchMixedCase(r, h);
  if (r.chance(5)) h += ".";
  if (r.chance(5)) h += ":80";
  std::string req = r.chance(85) ? "GET " : (r.chance(50) ? "HEAD " : "POST ");
  // The absolute form repeats the same host as the header below, so both name one site.
  req += (r.chance(8) ? "http://" + h : "") + target + (r.chance(20) ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  req += "Host: " + h + "\r\n";
  // The headers from here on feed $http_x, $cookie_p, $remote_user and $http_referer, so that a
  // rule which captures one of them meets a path.
  if (r.chance(40)) req += "X: " + nginxSearchClimb(r) + "\r\n";
  if (r.chance(30)) req += "Cookie: p=" + nginxSearchClimb(r) + "\r\n";
  // The user name ends at the first colon. The climbs contain none, so $remote_user holds the
  // whole climb.
  if (r.chance(25)) req += "Authorization: Basic " + nginxSearchBase64(nginxSearchClimb(r) + ":pw") + "\r\n";
  if (r.chance(10)) req += "Referer: http://" + h + "/" + nginxSearchClimb(r) + "\r\n";
  if (req.starts_with("POST")) req += "Content-Length: 0\r\n";
  return req + "Connection: close\r\n\r\n";
}

namespace {

// The characters a pattern names, as runs a URI can carry: literal ones, what its class
// escapes take, its first two literal characters together.
std::vector<std::string> nginxSearchUnits(const std::string& p) {
  // Units keep the order in which the pattern names them, without repeats, and the caller uses
  // just the first three. The pattern \d+\.x gives "0", ".", "x", then "a" and "/".
  std::vector<std::string> out;
  auto add = [&](const std::string& u) {
    if (!u.empty() && std::find(out.begin(), out.end(), u) == out.end()) out.push_back(u);
  };
  std::string firstTwo;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // An escape takes two characters, so its letter is not mistaken for a literal. Escapes such as
    // \b or \z match no character and add nothing.
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[++i];
      if (e == 'd') add("0");
      else if (e == 'w' || e == 'S' || e == 'N' || e == 'D') add("a");
      else if (e == 's' || e == 'h') add("%20");
      else if (std::isalnum(static_cast<unsigned char>(e)) == 0) add(std::string(1, e));
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '/' || c == '-' || c == '_' || c == '~') {
      add(std::string(1, c));
      if (firstTwo.size() < 2) firstTwo += c;
    } else if (c == '.') {
      add("a");
    }
  }
  // Two literals together can drive a repeated group that single characters do not. The fixed "a"
  // and "/" after it give even an empty pattern two units.
  add(firstTwo);
  add("a");
  add("/");
  return out;
}

}  // namespace

// Yields nine requests per unit, three lengths in three placements, and so 18 to 27 for a pattern.
// A text without patterns gives an empty list.
std::vector<std::string> nginxSearchCostlyRequests(const std::string& directives, const std::string& host) {
  constexpr std::size_t kLine = 7900;  // within nginx's 8 KiB request and header lines
  std::vector<std::string> out;
  for (const auto& p : nginx::directivePatterns(directives)) {
    const auto units = nginxSearchUnits(p);
    // A run that drives a pattern to its limit ends the request at that pattern: shorter runs
    // keep the costliest below their limits, on every pattern and turn.
    for (std::size_t k = 0; k < units.size() && k < 3; ++k) {
      // The lengths are 7900, 1975 and 493 bytes. The run stays below them and is built from whole
      // units, so a "%20" is not cut in half.
      for (const std::size_t length : {kLine, kLine / 4, kLine / 16}) {
        std::string run;
        while (run.size() + units[k].size() < length) run += units[k];
        out.push_back("GET /" + run + "%20%01 HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        std::string raw = run;  // headers carry the run undecoded
        // Each "%20" shrinks to one space, so a run made of them is a third as long in a header as
        // in the URI.
        for (std::size_t at = raw.find("%20"); at != std::string::npos; at = raw.find("%20", at + 1)) raw.replace(at, 3, " ");
        const std::string head = "GET / HTTP/1.1\r\nHost: " + host + "\r\n";
        // The run goes into two headers per request, not four at once, which keeps the total
        // header size down. The " !" ends it with characters the run does not hold, so a pattern
        // anchored at the end must backtrack.
        out.push_back(head + "Cookie: " + raw + " !\r\nX: " + raw + " !\r\nConnection: close\r\n\r\n");
        out.push_back(head + "User-Agent: " + raw + " !\r\nReferer: http://" + raw + " !\r\nConnection: close\r\n\r\n");
      }
    }
  }
  return out;
}

}  // namespace hd::test
