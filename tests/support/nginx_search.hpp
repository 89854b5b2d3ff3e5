// Generated attacks on the tenant check of customers' nginx directives: directive texts from
// a grammar of what the check lets by (its allowed directives and their nesting, every
// variable nginx defines, numbered and named captures named after those variables, the PCRE
// features the capture analysis reads, set, rewrites with and without a query part, file
// tests, try_files, error_page, return), and raw requests that try to climb out of the
// document root ("../" and its encodings, a decoded "?" or line break, query strings,
// headers, cookies and a Basic-auth user carrying paths) or that have the site's backend
// redirect internally (X-Accel-Redirect) to a URI with "." and empty segments, with or
// without its leading "/" (NginxSite::backendTarget). Everything is decided by the seed.
//
//   NginxSearchRng rng(seed);
//   std::string text = nginxSearchDirectives(rng);
//   std::string req = nginxSearchRequest(rng, text, NginxSite::siteHost(0));
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace hd::test {

// splitmix64: the same numbers from a seed on every platform and library.
class NginxSearchRng {
 public:
  explicit NginxSearchRng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
  template <class C>
  const auto& pick(const C& c) { return c[below(std::size(c))]; }

 private:
  std::uint64_t state_;
};

// Every variable nginx-light defines (core and its modules), the prefixed families with a
// name after them ("arg_a", "http_x", "cookie_p" ...).
const std::vector<std::string>& nginxVariableNames();

// A customer's directive text for one server block.
std::string nginxSearchDirectives(NginxSearchRng& rng);

// One raw HTTP request ("Connection: close", complete) to `host`, aimed at the locations
// `directives` names and at the files of the harness's other homes (NginxSite::startSites).
std::string nginxSearchRequest(NginxSearchRng& rng, const std::string& directives, const std::string& host);

// Requests built to make the patterns of `directives` backtrack most: for each pattern, runs
// of its own characters (and of what its classes take) as long as nginx reads a request line
// or header line, a quarter and a sixteenth of that, ended by a byte no pattern expects, in
// the URI and in the headers a pattern can test (Cookie, User-Agent, Referer, X).
std::vector<std::string> nginxSearchCostlyRequests(const std::string& directives, const std::string& host);

}  // namespace hd::test
