// What the patterns of nginx texts cost one request in the PCRE2 nginx uses (no JIT, no match
// limit of nginx's own): each pattern matched against subjects of nginx's 8 KiB request line
// built to make it try most, in two forms: a client's (normalised: begins with "/", no "."
// or empty segment) and one a site's own backend redirects to (X-Accel-Redirect: "." and
// empty segments, no leading "/"). Each subject is the pattern's literal head or nothing,
// then a run of one unit, ended so the match fails late. Per pattern its slowest subject of
// each form; per text the sum over its patterns (a request that matches none tries them
// all). The texts the check refused before its last change are marked "before".
// Goal: every accepted pattern about 1 ms.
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

#include "nginx/capture_shape.hpp"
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

Worst slowest(const std::string& pattern, bool caseless, bool backend, int runs) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 caseless ? PCRE2_CASELESS : 0, &err, &at, nullptr);
  Worst w;
  if (re == nullptr) return w;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  for (const auto& s : subjects(pattern, backend))
    if (const double ms = matchMs(re, md, s, runs); ms > w.ms) w = {ms, s.substr(0, 14)};
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return w;
}

std::string choices(int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += (k ? "|a" : "a") + std::to_string(k);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  // The costliest shape the check accepts, as many times as a text may hold patterns.
  const std::string steep = "(a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)!";
  std::string mostPatterns, mostSteps;
  for (int k = 0; k < 64; ++k) mostPatterns += "if ($uri ~ \"" + steep + "\") { }\n";
  // As many as the text's bound of steps in all lets stand.
  const auto fit = static_cast<int>(static_cast<double>(hd::nginx::kMaxPatternStepsInAll) / hd::nginx::patternSteps(steep));
  for (int k = 0; k < fit; ++k) mostSteps += "if ($uri ~ \"" + steep + "\") { }\n";
  const std::pair<const char*, std::string> texts[] = {
      {"joomla (before)",
       "location ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$ /index.php last; }"},
      {"two rescanning (before)", "location ~ /\\N+x(?:a|b|c|d|e|f|g|h)$ { }\nlocation ~ /\\N+\\.(?:php|pl|py|jsp|asp|sh|cgi|x)$ { }"},
      {"dot rule (before)", "location ~ \\.[^/]*/.*\\.php$ { return 403; }"},
      {"wide after repeat (before)", "location ~ \"^/b/\\N+(?:" + choices(300) + ")?x\\z\" { }"},
      {"joomla",
       "location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
       "{ return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }"},
      {"dot rule", "location ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }"},
      {"wordpress", "location / { try_files $uri $uri/ /index.php?$args; }\nlocation ~ \\.php$ { }"},
      {"prestashop",
       "rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;\n"
       "rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;"},
      {"cache busting", "location ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css|png|jpg|gif|svg|woff2?)\\z { try_files $uri $1.$2; }"},
      {"snippets", "valid_referers none blocked server_names ~\\.google\\.; gzip_disable msie6 \"MSIE [1-6]\\.\";"},
      {"static files", "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }"},
      {"choices after repeat", "location ~ \"^/\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7)?x\\z\" { }"},
      {"choices in a row", "if ($uri ~ \"(a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)!\") { }"},
      {"64 patterns (before)", mostPatterns},
      {"most steps in all", mostSteps},
  };
  std::printf("%-28s %-44s %9s %9s  %s\n", "text", "verdict", "client", "backend", "slowest pattern (ms client/backend)");
  for (const auto& [name, text] : texts) {
    const auto verdict = hd::nginx::checkCustomerDirectives(text);
    double client = 0, backend = 0, worst = 0;
    std::string worstLine;
    for (const auto& p : hd::nginx::directivePatterns(text)) {
      const bool caseless = text.find("~* " + p) != std::string::npos || text.find("~* \"" + p) != std::string::npos;
      const auto c = slowest(p, caseless, false, runs);
      const auto b = slowest(p, caseless, true, runs);
      client += c.ms, backend += b.ms;
      if (std::max(c.ms, b.ms) > worst) {
        worst = std::max(c.ms, b.ms);
        char line[200];
        std::snprintf(line, sizeof line, "%.60s (%.2f/%.2f)", p.c_str(), c.ms, b.ms);
        worstLine = line;
      }
    }
    std::printf("%-28s %-44.44s %9.2f %9.2f  %s\n", name, verdict.value_or("accepted").c_str(), client, backend,
                worstLine.c_str());
    std::fflush(stdout);
  }
  return 0;
}
