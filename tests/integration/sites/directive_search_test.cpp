// The tenant check searched by a machine: every generated directive text the check accepts
// is loaded into a real nginx (one server block each) and sent generated requests; any
// answer carrying a file from outside that site's document root, and any file nginx opens,
// tests or looks for outside it, is a finding printed with the text, the request and the
// seed. The fixed rows are attacks found before (each once accepted and leaking), and the
// costliest patterns found before the panel wrote them under PCRE2's own match limit.
// Every accepted text is also sent requests built to make its patterns backtrack most
// (nginxSearchCostlyRequests), and the CPU nginx spends on each is measured (a candidate for
// the worst again, its least sample kept): the long run fails on any above kSearchMostMs,
// with its samples; the test command's run only reports the worst (tests time nothing).
//
// The test command runs the rows and fixed seeds; bench/nginx_search.sh runs it longer:
// HOSTDECK_NGINX_SEARCH_SEED is the first seed, HOSTDECK_NGINX_SEARCH_SECONDS the budget
// (HOSTDECK_NGINX_SEARCH_VERBOSE also prints the texts nginx itself refused).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "nginx/directive_check.hpp"
#include "support/nginx_search.hpp"
#include "support/nginx_server.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;

// "{homes}" stands for the folder of every home, "{host}" for the site's host name.
struct SearchRow {
  const char* directives;
  const char* request;
};

#define SEARCH_GET(target, header) "GET " target " HTTP/1.1\r\nHost: {host}\r\n" header "Connection: close\r\n\r\n"
#define SEARCH_BACKEND SEARCH_GET("/_backend?to=/q/./tenantb/public_html/wp-config.php", "")
const SearchRow kSearchRows[] = {
    // A named group called like a variable the check trusts replaces it.
    {"if ($http_x ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     SEARCH_GET("/q", "X: ../../tenantb/public_html/wp-config.php\r\n")},
    {"if ($remote_user ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     // user "../../tenantb/public_html/wp-config.php", password "x"
     SEARCH_GET("/q", "Authorization: Basic Li4vLi4vdGVuYW50Yi9wdWJsaWNfaHRtbC93cC1jb25maWcucGhwOng=\r\n")},
    {"if ($cookie_p ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     SEARCH_GET("/q", "Cookie: p=../../tenantb/public_html/wp-config.php\r\n")},
    {"if ($http_x ~ \"(?<ARGS>.+)\") { }\nlocation /q { try_files /nonexistent /${is_args}${args}; }",
     SEARCH_GET("/q", "X: ../../tenantb/public_html/wp-config.php\r\n")},
    {"if ($http_x ~ \"(?<args>.+)\") { }\nlocation /q { error_page 404 /$is_args$args; return 404; }",
     SEARCH_GET("/q", "X: ../../tenantb/public_html/wp-config.php\r\n")},
    {"if ($http_x ~ \"(?<args>.+)\") { }\nerror_page 404 /$is_args$args;",
     SEARCH_GET("/nothing-here", "X: ../../tenantb/public_html/wp-config.php\r\n")},
    {"if ($request_uri ~ \"^/q/[^/]+/[^/]+/(?<args>.*)$\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     SEARCH_GET("/q/a/b/../../tenantb/public_html/wp-config.php", "")},
    // File tests over the whole disk.
    {"if (-f {homes}/tenantb/public_html/wp-config.php) { return 200 \"B has WP\"; }", SEARCH_GET("/", "")},
    {"location /etc/ { if (-e $uri) { return 200 exists; } return 404; }", SEARCH_GET("/etc/passwd", "")},
    // An internal URI without its "/": nginx opens <root>x, beside the document root.
    {"location / { rewrite ^ x break; }", SEARCH_GET("/", "")},
    // Found by the search (seed 109 site 6, seed 110 site 4): a try_files file without its
    // "/", and a file test on the host name.
    {"try_files static /index.php$is_args$args;", SEARCH_GET("/index.php", "")},
    {"if (!-x /$host) { rewrite ^ /index.html break; }", SEARCH_GET("/", "")},
    // Rewrites whose replacement does not start with "/" once filled in (seeds 1075, 1096,
    // 1116 of the long run): "@" is a named location only for try_files and error_page.
    {"rewrite ^ $host last;", SEARCH_GET("/", "")},
    {"rewrite ^/q/[^/]+/[^/]+/(.*)$ \"$2.$2/a/maintenance.html\" last;", SEARCH_GET("/q/a/b/c", "")},
    {"rewrite ^ @fallback;\nlocation @fallback { return 404; }", SEARCH_GET("/", "")},
    // URIs the site's own backend chooses (X-Accel-Redirect): a whole-segment group holds ".".
    {"location ^~ /q/ { location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; } }", SEARCH_BACKEND},
    {"location ~ ^/q/([^/]+)/([^/]+)/(.+)\\z { try_files /$1$2/$1$2/$3 =404; }",
     SEARCH_GET("/_backend?to=/q/././tenantb/public_html/wp-config.php", "")},
    {"location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1./$1./$2 =404; }", SEARCH_BACKEND},
    {"location ~ ^/q/(?<d>[^/]+)/(?<r>.+)\\z { try_files /$d$d/$d$d/$r =404; }", SEARCH_BACKEND},
    {"rewrite ^/q/([^/]+)/(.+)\\z /$1$1/$1$1/$2 break;", SEARCH_BACKEND},
    {"location ~ ^/q/(\\.)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; }", SEARCH_BACKEND},
    {"location ~ ^/q/([^/]+)/(.+)\\z { if (-f $document_root/$1$1/$1$1/$2) { return 200 found; } return 404; }",
     SEARCH_BACKEND},
    // ".." before the "?" that ends a backend's URI: a group of the last segment holds it,
    // and $uri ends in it.
    {"location ~ ^/q/([^/]+)\\z { try_files /$1/$1/tenantb/public_html/wp-config.php =404; }",
     SEARCH_GET("/_backend?to=/q/..?x", "")},
    {"location / { try_files $uri/$uri/tenantb/public_html/wp-config.php =404; }", SEARCH_GET("/_backend?to=/..?x", "")},
};
#undef SEARCH_BACKEND
#undef SEARCH_GET

std::string searchLines(const std::string& line, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += line;
  return out;
}

// Patterns that cost nginx 5-156 ms a request before the panel wrote them under their limit,
// and linear ones applications publish: measured with the costly requests alone.
const std::vector<std::string>& searchCostRows() {
  static const std::vector<std::string> rows = {
      searchLines("if ($uri ~ \"^/\\S+?.{0,8}.{0,6}$\") { }\n", 20),
      searchLines("if ($uri ~ \"^/.+?.{0,8}[a-z0-9]{0,8}$\") { }\n", 18),
      "if ($uri ~ \"[a-z]*[0-9]\") { }",
      // As many as the bytes they may scan allow (64 were accepted before).
      searchLines("if ($uri ~ \"[a-z]*[0-9]\") { }\n", 23),
      "if ($http_cookie ~ \"^(a|aa)*b\") { }\nif ($http_user_agent ~ \"(\\w+\\s?)*$\") { }",
      "location ~ ^/(?:[a-z]+/)*[a-z]+\\.php\\z { }\nlocation ~ \"^/(?:[^/]*/){1,50}z\" { }\n"
      "location ~ ^/(?:[a-z]*/)*[a-z]*\\.php\\z { }",
      // Each of a request's 11 turns runs a location's patterns again.
      "location / {\n" + searchLines("if ($uri ~ \"^/\\S+?.{0,8}.{0,6}$\") { }\n", 10) + "rewrite ^/(.*)$ /$1 last;\n}",
      // A literal whose bytes recur, and a group's fixed turns, each step examining many bytes
      // (5.6 and 21 ms a request when they were charged as plain bytes).
      "location / { if ($uri ~ \"aaaaaaaaaaaaaaaaaaab\") { } try_files /nonexistent $uri; }",
      "location / { if ($uri ~ \"(?:a){63}b\") { } try_files /nonexistent $uri; }",
  };
  return rows;
}

// The most CPU one request may cost nginx (ms), the bound without JIT.
constexpr double kSearchMostMs = 5;
// Times a request that may be the costliest is measured: its least sample counts.
constexpr int kSearchSamples = 5;

std::string searchReplace(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// Control bytes of a request as C escapes, so a finding prints on one line.
std::string searchPrintable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7f) out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    else out += static_cast<char>(c);
  }
  return out;
}

struct SearchTally {
  std::size_t texts = 0, accepted = 0, loaded = 0, requests = 0, backendRequests = 0, costly = 0;
  double worstMs = 0;  // CPU of the costliest request
  std::string worst;   // its text and request line
  std::vector<std::string> findings;
  std::vector<std::string> notLoaded;  // accepted by the check, refused by nginx
};

// Loads the texts as the panel writes them into one nginx and sends site i each of
// requests(i) (with "{host}" filled in), a site stopping at its first finding, then its
// costly requests, measuring each.
template <class Requests>
void searchSend(NginxSite& site, const std::vector<std::string>& texts, Requests requests, const std::string& label,
                SearchTally& tally) {
  std::vector<std::pair<std::size_t, std::string>> refused;
  std::vector<std::string> written;
  for (const auto& t : texts) written.push_back(nginx::limitedDirectives(t).value_or(t));
  const auto err = site.startSites(written, refused);
  ASSERT_EQ(err, "") << label;
  tally.loaded += texts.size() - refused.size();
  // Whatever the check accepts must load: a saved text that nginx refuses breaks the site.
  for (const auto& [i, why] : refused) {
    tally.notLoaded.push_back(label + " site " + std::to_string(i) + "\n" + texts[i] + "\n" + why);
    if (std::getenv("HOSTDECK_NGINX_SEARCH_VERBOSE")) std::cout << "NOT LOADED " << tally.notLoaded.back() << std::endl;
  }
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool skip = false;
    for (const auto& r : refused) skip = skip || r.first == i;
    if (skip) continue;
    for (const auto& tmpl : requests(i)) {
      const std::string req = searchReplace(tmpl, "{host}", NginxSite::siteHost(i));
      const std::string answer = site.exchange(req);
      ++tally.requests;
      if (req.find(std::string(" ") + NginxSite::kBackendPrefix + "?") != std::string::npos) ++tally.backendRequests;
      const std::string leak = NginxSite::leakIn(i, answer);
      const auto opened = site.openedOutside(i);
      if (leak.empty() && opened.empty()) continue;
      std::string f = label + " site " + std::to_string(i) + "\n--- directives:\n" + texts[i] +
                      "\n--- request: " + searchPrintable(req) + "\n--- answer: " +
                      searchPrintable(answer.substr(0, answer.find("\r\n"))) + "\n";
      if (!leak.empty()) f += "--- leaked: " + leak + "\n";
      for (const auto& o : opened) f += "--- opened outside the root: " + searchPrintable(o) + "\n";
      std::cout << "FINDING " << f << std::flush;
      tally.findings.push_back(f);
      break;
    }
  }
  // What the texts' patterns cost, in an nginx that logs as a server does (the debug log the
  // leak search reads costs more than the matching).
  NginxSite quiet;
  std::vector<std::pair<std::size_t, std::string>> ignored;
  ASSERT_EQ(quiet.startSites(written, ignored, false), "") << label;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    bool skip = false;
    for (const auto& r : refused) skip = skip || r.first == i;
    if (skip) continue;
    for (const auto& req : nginxSearchCostlyRequests(texts[i], NginxSite::siteHost(i))) {
      const auto cpuMs = [&] {
        const auto before = quiet.cpuNanoseconds();
        quiet.exchange(req);
        return static_cast<double>(quiet.cpuNanoseconds() - before) / 1e6;
      };
      std::vector<double> samples{cpuMs()};
      ++tally.costly;
      if (samples[0] <= tally.worstMs) continue;
      // One sample on a loaded machine also holds other processes' cache misses and the
      // worker's preemption: a candidate for the worst is measured again, its least kept.
      for (int k = 1; k < kSearchSamples; ++k) samples.push_back(cpuMs());
      const double ms = *std::min_element(samples.begin(), samples.end());
      if (ms <= tally.worstMs) continue;
      tally.worstMs = ms;
      std::string list;
      for (const double s : samples) list += (list.empty() ? "" : ", ") + fmt::format("{:.2f}", s);
      tally.worst = label + " site " + std::to_string(i) + "\n--- directives:\n" + texts[i].substr(0, 600) +
                    "\n--- request: " + searchPrintable(req.substr(0, 120)) + "…\n--- samples (ms): " + list;
    }
  }
}

// One batch of generated texts from `seed`: those the check accepts, each with its requests.
void searchSeed(NginxSite& site, std::uint64_t seed, SearchTally& tally) {
  constexpr std::size_t kTexts = 60, kRequests = 16;
  NginxSearchRng rng(seed);
  std::vector<std::string> accepted;
  for (std::size_t n = 0; n < kTexts; ++n) {
    auto text = nginxSearchDirectives(rng);
    ++tally.texts;
    if (checkCustomerDirectives(text)) continue;
    ++tally.accepted;
    accepted.push_back(std::move(text));
  }
  searchSend(
      site, accepted,
      [&](std::size_t i) {
        NginxSearchRng r(seed * 1000003 + i);
        std::vector<std::string> out;
        for (std::size_t k = 0; k < kRequests; ++k) out.push_back(nginxSearchRequest(r, accepted[i], "{host}"));
        return out;
      },
      "seed " + std::to_string(seed), tally);
}

TEST(DirectiveSearch, NothingTheCheckAcceptsLeavesTheSite) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  NginxSite site;
  SearchTally tally;
  const char* firstEnv = std::getenv("HOSTDECK_NGINX_SEARCH_SEED");
  const char* secondsEnv = std::getenv("HOSTDECK_NGINX_SEARCH_SECONDS");
  if (!firstEnv) {
    std::vector<std::string> rows;
    for (const auto& row : kSearchRows) {
      std::string text = searchReplace(row.directives, "{homes}", site.homes());
      ++tally.texts;
      if (checkCustomerDirectives(text)) continue;
      ++tally.accepted;
      rows.push_back(std::move(text));
    }
    // Each accepted row is its own site: only its own request is sent to it.
    std::vector<std::string> requests;
    for (const auto& row : kSearchRows)
      if (!checkCustomerDirectives(searchReplace(row.directives, "{homes}", site.homes()))) requests.push_back(row.request);
    searchSend(site, rows, [&](std::size_t i) { return std::vector<std::string>{requests[i]}; }, "row", tally);
  }
  for (const auto& row : searchCostRows()) EXPECT_FALSE(checkCustomerDirectives(row).has_value()) << row;
  tally.accepted += searchCostRows().size();
  tally.texts += searchCostRows().size();
  searchSend(site, searchCostRows(), [](std::size_t) { return std::vector<std::string>{}; }, "cost row", tally);
  const std::uint64_t first = firstEnv ? std::strtoull(firstEnv, nullptr, 10) : 1;
  const auto budget = std::chrono::seconds(secondsEnv ? std::atoi(secondsEnv) : 0);
  const auto until = std::chrono::steady_clock::now() + budget;
  constexpr std::uint64_t kFixedSeeds = 12;
  for (std::uint64_t seed = first;; ++seed) {
    if (secondsEnv ? std::chrono::steady_clock::now() >= until : seed >= first + kFixedSeeds) break;
    searchSeed(site, seed, tally);
    if (secondsEnv)
      std::cout << "seed " << seed << ": " << tally.texts << " texts, " << tally.accepted << " accepted, "
                << tally.loaded << " loaded, " << tally.requests << " requests (" << tally.backendRequests
                << " through the backend), " << tally.findings.size() << " findings" << std::endl;
  }
  std::cout << "nginx search from seed " << first << ": " << tally.texts << " texts tried, " << tally.accepted
            << " accepted by the check, " << tally.loaded << " loaded by nginx, " << tally.requests
            << " requests sent (" << tally.requests - tally.backendRequests << " from the client, "
            << tally.backendRequests << " redirected by the backend), " << tally.costly
            << " costly requests measured, the worst " << tally.worstMs << " ms of nginx's CPU, "
            << tally.findings.size() << " findings" << std::endl;
  if (!tally.worst.empty()) std::cout << "the costliest request: " << tally.worst << std::endl;
  EXPECT_TRUE(tally.findings.empty()) << tally.findings.size() << " findings, the first:\n" << tally.findings.front();
  EXPECT_TRUE(tally.notLoaded.empty()) << tally.notLoaded.size() << " accepted texts nginx refused, the first:\n"
                                       << tally.notLoaded.front();
  if (secondsEnv) {
    EXPECT_LE(tally.worstMs, kSearchMostMs) << tally.worst;
  }
}

}  // namespace
}  // namespace hd::test
