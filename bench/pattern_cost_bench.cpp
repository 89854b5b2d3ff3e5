// What the patterns of nginx texts cost one request in the PCRE2 nginx uses (no JIT), as the
// panel writes them for nginx (under its own match limit): each pattern matched against
// subjects of nginx's 8 KiB request line
// built to make it try most, in two forms: a client's (normalised: begins with "/", no "."
// or empty segment) and one a site's own backend redirects to (X-Accel-Redirect: "." and
// empty segments, no leading "/"). Each subject is the pattern's literal head or nothing,
// then a run of one unit, ended so the match fails late. Per pattern its slowest subject of
// each form; per text the sum over its patterns (a request that matches none tries them
// all), once: a request that runs them on all 11 of its turns costs up to 11 times that.
// Goal: every accepted text under 5 ms in all 11 turns (nginx's own CPU: bench/nginx_search.sh).
// Usage: hostdeck-bench-pattern-cost [runs]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nginx/directive_check.hpp"
#include "pattern_head.hpp"

namespace {

double matchMs(pcre2_code* re, pcre2_match_data* md, const std::string& subject, int runs) {
  double best = 1e18;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (best > 20) break;  // slow enough to tell
  }
  return best;
}

std::vector<std::string> subjects(std::string_view pattern, bool backend) {
  static const char* const client[] = {"/a", "/x.", "/a.b", "/images/.p", "/a0", "/.p", "/c/1-"};
  static const char* const fromBackend[] = {"/", "./", "/.", "a", ".", "a0", "/x/"};
  std::vector<std::string> out;
  const auto& units = backend ? std::vector<std::string>(std::begin(fromBackend), std::end(fromBackend))
                              : std::vector<std::string>(std::begin(client), std::end(client));
  for (const std::string& head : {std::string(backend ? "" : "/"), hd::bench::patternLiteralHead(pattern)})
    for (const auto& unit : units)
      for (const char* end : {"!", "."}) {
        std::string s = head;
        while (s.size() + unit.size() + 1 <= 8192) s += unit;
        out.push_back(s + end);
      }
  return out;
}

struct Worst {
  double ms = 0;
  std::string subject;
};

Worst slowest(const std::string& pattern, const std::string& original, bool caseless, bool backend, int runs) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 caseless ? PCRE2_CASELESS : 0, &err, &at, nullptr);
  Worst w;
  if (re == nullptr) return w;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  for (const auto& s : subjects(original, backend))
    if (const double ms = matchMs(re, md, s, runs); ms > w.ms) w = {ms, s.substr(0, 14)};
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += line;
    return out;
  };
  const std::pair<const char*, std::string> texts[] = {
      {"row 1 x20", lines("if ($uri ~ \"^/\\S+?.{0,8}.{0,6}$\") { }\n", 20)},
      {"row 2 x18", lines("if ($uri ~ \"^/.+?.{0,8}[a-z0-9]{0,8}$\") { }\n", 18)},
      {"possessive scan", "if ($uri ~ \"[a-z]*[0-9]\") { }"},
      {"64 scans", lines("if ($uri ~ \"[a-z]*[0-9]\") { }\n", 64)},
      {"exponential", "location ~ ^/(a|aa)*b { }\nlocation ~ \"(\\w+\\s?)*$\" { }"},
      {"linear rows",
       "location ~ ^/(?:[a-z]+/)*[a-z]+\\.php\\z { }\nlocation ~ \"^/(?:[^/]*/){1,50}z\" { }\n"
       "location ~ ^/(?:[a-z]*/)*[a-z]*\\.php\\z { }"},
      {"joomla",
       "location ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$ /index.php last; }"},
      {"recurring literal", "location / { if ($uri ~ \"aaaaaaaaaaaaaaaaaaab\") { } try_files /nonexistent $uri; }"},
      {"group turns", "location / { if ($uri ~ \"(?:a){63}b\") { } try_files /nonexistent $uri; }"},
      {"wordpress", "location / { try_files $uri $uri/ /index.php?$args; }\nlocation ~ \\.php$ { }"},
      {"cookie rule",
       "if ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }"},
      {"static files", "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }"},
      {"snippets", "valid_referers none blocked server_names ~\\.google\\.; gzip_disable msie6 \"MSIE [1-6]\\.\";"},
  };
  std::printf("%-20s %-30s %9s %9s  %s\n", "text", "verdict", "client", "backend", "slowest pattern (ms client/backend)");
  for (const auto& [name, text] : texts) {
    const auto verdict = hd::nginx::checkCustomerDirectives(text);
    double client = 0, backend = 0, worst = 0;
    std::string worstLine;
    const auto written = hd::nginx::limitedDirectives(text).value_or(text);
    const auto original = hd::nginx::directivePatterns(text);
    const auto patterns = hd::nginx::directivePatterns(written);
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      const auto& p = patterns[k];
      const auto& o = original[k];
      const bool caseless = text.find("~* " + o) != std::string::npos || text.find("~* \"" + o) != std::string::npos;
      const auto c = slowest(p, o, caseless, false, runs);
      const auto b = slowest(p, o, caseless, true, runs);
      client += c.ms, backend += b.ms;
      if (std::max(c.ms, b.ms) > worst) {
        worst = std::max(c.ms, b.ms);
        char line[200];
        std::snprintf(line, sizeof line, "%.50s (%.2f/%.2f)", o.c_str(), c.ms, b.ms);
        worstLine = line;
      }
    }
    std::printf("%-20s %-30.30s %9.2f %9.2f  %s\n", name, verdict.value_or("accepted").c_str(), client, backend,
                worstLine.c_str());
    std::fflush(stdout);
  }
  return 0;
}
