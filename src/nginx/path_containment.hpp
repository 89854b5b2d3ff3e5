// Path containment: which variables a file name or internal URI may carry, and whether any
// value they can take at request time (a capture's shapes, a server variable's, also in a URI
// the site's backend chose) makes a "." or ".." segment or a path not beginning with "/";
// file tests stay below the document root.
#pragma once
#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/capture_shape.hpp"
#include "nginx/conf_text.hpp"
#include "nginx/directive_words.hpp"

namespace hd::nginx {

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

DirectivePathScope directiveCheckScope(const std::vector<DirectiveEntry>& all);

// The first variable of a path argument that the scope does not allow.
std::optional<std::string> directiveCheckPathRefusal(const DirectivePathArg& a, const DirectiveEntry& d,
                                                     const DirectivePathScope& sc);

// A file test ("-f", "!-e" ...) names a file-system path with no root in front: only the
// request's own file or a path below the document root keeps it inside the site. A fixed
// suffix without "/" adds no segment ($request_filename.gz, $document_root$uri.gz: the
// precompressed-file and minify snippets).
std::optional<std::string> directiveCheckFileTest(const DirectiveEntry& d);

// Each state of the capture analysis costs about the same: all of them about 25 ms here.
inline constexpr std::size_t kDirectiveCheckStates = 250000;

inline constexpr std::string_view kDirectiveTooComplex = "directives too complex to check";

// The first path argument whose variables could make a "." or ".." segment at request time
// (kDirectiveTooComplex once the analysis passes `budget` states).
std::optional<std::string> directiveCheckDotSegmentsOf(const std::vector<DirectiveEntry>& all,
                                                       const DirectivePathScope& scope, URISource source,
                                                       std::size_t& budget);

}  // namespace hd::nginx
