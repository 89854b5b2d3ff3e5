// The tenant check of customers' nginx directives on the largest texts it accepts (and one
// it refuses at its first directive): CPU per check (p50, max over the runs) and the peak
// memory one check adds, each text in a child process of its own. Goal: under 50 ms and
// 20 MB per check. With --print NAME it writes that text to stdout instead (bench/
// directive_check.sh loads them into nginx).
// Usage: hostdeck-bench-directives [runs] | --print NAME
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "nginx/directive_check.hpp"

namespace {

using hd::nginx::checkCustomerDirectives;
using hd::nginx::kMaxDirectiveBlocks;
using hd::nginx::kMaxDirectivePatterns;
using hd::nginx::kMaxDirectivesText;
using hd::nginx::kMaxTypesEntries;

// Fills `text` with copies of `line(i)` while the bound allows.
template <class Line>
std::string benchFill(std::string text, Line line, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string l = line(i);
    if (text.size() + l.size() > kMaxDirectivesText) break;
    text += l;
  }
  return text;
}

// Comment lines up to the bound (nginx reads a comment of at most 4 KiB).
std::string benchPad(std::string text) {
  while (text.size() + 100 <= kMaxDirectivesText) text += "# " + std::string(97, 'x') + "\n";
  return text;
}

std::vector<std::pair<std::string, std::string>> benchTexts() {
  std::vector<std::pair<std::string, std::string>> out;
  // Every pattern a regex location with nine groups, every block one: captures joined in
  // every path place, the analysis the check spends most on.
  const std::size_t regex = kMaxDirectivePatterns;
  std::string blocks = benchFill(
      "", [](std::size_t i) {
        return "location ~ ^/p" + std::to_string(i) +
               "/([a-z0-9_-]+)/([^/.][^/]*)/(\\d+)-(\\w+)\\.(jpg|png|gif|webp)/([^/.][^/]*)/([a-z]+)/(x|y|z)/(.+)\\z "
               "{ try_files /c/$1/$2$3/$4.$5/$6$7/$8/$9 /i/$1$2/$9 =404; error_page 404 /e/$1/$2; index /$6$7/i.html; }\n";
      }, regex);
  blocks = benchFill(blocks, [](std::size_t i) { return "location /b" + std::to_string(i) + "/ { try_files $uri $uri/ /index.php?$args; }\n"; },
                     kMaxDirectiveBlocks - regex);
  out.emplace_back("blocks", benchPad(blocks));
  // Long patterns: alternations of words and classes, each group joined in the paths.
  std::string words;
  for (int k = 0; k < 60; ++k) words += (k ? "|w" : "w") + std::to_string(k);
  out.emplace_back("long-patterns", benchPad(benchFill(
      "", [&](std::size_t i) {
        return "location ~ \"^/l" + std::to_string(i) + "/(" + words + ")/([^/.][^/]{0,8})/(" + words +
               ")/([a-z.]{1,8})-(\\d{1,6})/(.+)\\z\" { try_files /$1$2/$3$4/$5/$6 =404; }\n";
      }, regex)));
  // Patterns as large as a word nginx reads, every group in a file path and an internal
  // URI: the analysis up to its bound of states.
  std::string big;
  for (int k = 0; k < 300; ++k) big += (k ? "|v" : "v") + std::to_string(k);
  out.emplace_back("state-bound", benchPad(benchFill(
      "", [&](std::size_t i) {
        return "location ~ \"^/s" + std::to_string(i) + "/(" + big.substr(0, 1200) + ")/([^/.][^/]*)/(" + big.substr(0, 1200) +
               ")/(.+)\\z\" { try_files /$1$2/$3/$4 /x/$2$1 =404; error_page 404 /e/$1$2/$3; }\n";
      }, regex)));
  // Every "types" entry.
  std::string types = "types {";
  for (std::size_t i = 0; i < kMaxTypesEntries; ++i)
    types += (i % 8 == 0 ? "\n  text/x-t" + std::to_string(i) : std::string()) + " e" + std::to_string(i) +
             (i % 8 == 7 ? ";" : "");
  out.emplace_back("types", benchPad(types + "\n}\n"));
  // Plain directives, as many as fit.
  out.emplace_back("directives", benchFill("", [](std::size_t i) { return "add_header X-" + std::to_string(i) + " v;\n"; }, 100000));
  // Values the text builds, as many as fit, beside as many patterns: the reckoning of how
  // long each pattern's subject can grow walks them every round.
  out.emplace_back("sets-and-patterns", benchFill("", [](std::size_t i) {
    if (i < regex) return "if ($uri ~ ^/p" + std::to_string(i) + "/) { }\n";
    return "set $a" + std::to_string(i) + (i == regex ? " x;\n" : " $a" + std::to_string(i - 1) + "x;\n");
  }, 100000));
  // Refused at the first directive, the rest as long as allowed.
  out.emplace_back("refused-first", benchPad(benchFill("root /etc;\n", [](std::size_t i) { return "add_header X-" + std::to_string(i) + " v;\n"; }, 100000)));
  return out;
}

long benchMaxRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const auto texts = benchTexts();
  if (argc > 2 && std::strcmp(argv[1], "--print") == 0) {
    for (const auto& [name, text] : texts)
      if (name == argv[2]) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
      }
    return 1;
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  std::printf("%-14s %8s %10s %10s %12s  %s\n", "text", "bytes", "p50 ms", "max ms", "peak +KiB", "verdict");
  for (const auto& [name, text] : texts) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const long before = benchMaxRSSKiB();
      std::vector<double> ms;
      std::string verdict;
      for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto got = checkCustomerDirectives(text);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        verdict = got.value_or("accepted");
      }
      std::sort(ms.begin(), ms.end());
      std::printf("%-14s %8zu %10.2f %10.2f %12ld  %s\n", name.c_str(), text.size(), ms[ms.size() / 2], ms.back(),
                  benchMaxRSSKiB() - before, verdict.substr(0, 60).c_str());
      std::fflush(stdout);
      std::_Exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  return 0;
}
