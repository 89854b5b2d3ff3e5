// What the patterns of the costliest texts the nginx check accepts cost one request in the
// PCRE2 nginx uses (no JIT, no match limit of nginx's own): each pattern matched against
// subjects of nginx's 8 KiB URI built to make every start position a try (runs of "/", "/a",
// "./" ... ended so the match fails late); per text the sum over its patterns of each one's
// slowest subject, an upper bound of one request. Goal: well under a second per text.
// Usage: hostdeck-bench-pattern-cost [runs]
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "nginx/directive_check.hpp"

namespace {

double matchMs(const std::string& pattern, const std::string& subject, int runs) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &at, nullptr);
  if (re == nullptr) return 0;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  double best = 1e18;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md, nullptr);
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  pcre2_match_data_free(md);
  pcre2_code_free(re);
  return best;
}

std::vector<std::string> subjects() {
  std::vector<std::string> out;
  for (const char* unit : {"/", "/a", "./", "/x", "/tmp/.p", "/."})
    for (const char* end : {"!", "."}) {
      std::string s;
      while (s.size() + std::char_traits<char>::length(unit) + 1 <= 8192) s += unit;
      out.push_back(s + end);
    }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::pair<const char*, std::string> texts[] = {
      {"joomla",
       "location ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$ /index.php last; }"},
      {"rescan-scan", "location ~ /[^.]*$ { }\nlocation ~ /[^.]*\\z { }"},
      {"rescan-choices", "location ~ /\\N+x(?:a|b|c|d|e|f|g|h)$ { }\nlocation ~ /\\N+\\.(?:php|pl|py|jsp|asp|sh|cgi|x)$ { }"},
      {"rescan-dot", "location ~ \\.[^/]*/.*\\.php$ { }\nlocation ~ /.*\\.php$ { }"},
  };
  const auto subs = subjects();
  std::printf("%-16s %10s  %s\n", "text", "ms/request", "verdict / slowest pattern");
  for (const auto& [name, text] : texts) {
    const auto verdict = hd::nginx::checkCustomerDirectives(text);
    double total = 0, worst = 0;
    std::string worstPattern;
    for (const auto& p : hd::nginx::directivePatterns(text)) {
      double slowest = 0;
      for (const auto& s : subs) slowest = std::max(slowest, matchMs(p, s, runs));
      total += slowest;
      if (slowest > worst) worst = slowest, worstPattern = p;
    }
    std::printf("%-16s %10.1f  %s / %s (%.1f ms)\n", name, total, verdict.value_or("accepted").substr(0, 50).c_str(),
                worstPattern.c_str(), worst);
    std::fflush(stdout);
  }
  return 0;
}
