// What the patterns of customers' nginx directives cost in the PCRE2 nginx matches them
// with (nginx sets no match limit of its own): each refused row reaches PCRE2's match limit
// on a subject of a few dozen bytes, so a request costs the shared worker the whole limit
// per pattern; every control, and every pattern of the texts the generated search accepts,
// stays under it on subjects built to backtrack most, up to nginx's request limits (8 KiB of
// URI or header). Times are the bench's (bench/directive_check.sh), not this test's.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nginx/directive_check.hpp"
#include "support/nginx_search.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;
using nginx::directivePatterns;

constexpr std::size_t kCostSubjectBytes = 8192;

// PCRE2's answer for `pattern` on `subject` with its default limits (as in nginx):
// PCRE2_ERROR_MATCHLIMIT when the match gave up.
int costMatch(const std::string& pattern, const std::string& subject) {
  int err = 0;
  PCRE2_SIZE at = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &err, &at, nullptr),
      &pcre2_code_free);
  if (!re) return 0;  // nginx refuses the text at start; nothing to match
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
  return pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
}

// The literal text a pattern starts with (after "^"), so that subjects get past it.
std::string costLiteralHead(const std::string& p) {
  std::string out;
  std::size_t i = p.starts_with('^') ? 1 : 0;
  for (; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size() && (p[i + 1] == '.' || p[i + 1] == '/' || p[i + 1] == '-')) {
      out += p[++i];
      continue;
    }
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) break;
    out += c;
  }
  // A quantified last character is not certain.
  if (i < p.size() && std::string_view("?*{").find(p[i]) != std::string_view::npos && !out.empty()) out.pop_back();
  return out;
}

// Subjects that make a backtracking matcher try the most: runs of one unit to nginx's limit,
// ended so that the match fails late.
std::vector<std::string> costSubjects(const std::string& pattern) {
  const std::string head = costLiteralHead(pattern);
  std::vector<std::string> out;
  for (std::string_view unit : {"a", "/", ".", "a/", "1-", "\n"})
    for (std::string_view end : {"!", "\n\n"}) {
      std::string s = head;
      while (s.size() + unit.size() + end.size() <= kCostSubjectBytes) s += unit;
      out.push_back(s + std::string(end));
    }
  return out;
}

struct CostRow {
  const char* directives;
  const char* refusal;  // nullptr for a control
  const char* subject;  // for a refusal: what makes PCRE2 give up (nullptr: one of costSubjects)
};

TEST(PatternCost, CostlyPatternsReachPCREsLimitAndAreRefusedControlsStayUnderIt) {
  const CostRow rows[] = {
      {"if ($uri ~ \"^/(a+)+z\") { }", "pattern too costly: ^/(a+)+z", "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!z"},
      {"location ~ ^/((?:a|aa)*)\\z { }", "pattern too costly: ^/((?:a|aa)*)\\z",
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"},
      {"gzip_disable \"(\\w+\\s?)*$\";", "pattern too costly: (\\w+\\s?)*$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"},
      {"rewrite ^/(x*)*y /index.php last;", "pattern too costly: ^/(x*)*y", "/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx!y"},
      {"valid_referers none \"~(a|ab|b)+c\";", "pattern too costly: (a|ab|b)+c",
       "ababababababababababababababababababababababababababab!c"},
      // Two repeats that split a run between them, for every try of what follows.
      {"location ~ ^/(.+)/(.+)\\.php$ { }", "pattern too costly: ^/(.+)/(.+)\\.php$", nullptr},
      {"if ($uri ~ \"^/p\\.+\\.\\N*/?$\") { }", "pattern too costly: ^/p\\.+\\.\\N*/?$", nullptr},
      // What customers use.
      {"location / { try_files $uri $uri/ /index.php?$args; }\n"
       "location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
       "{ return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }",
       nullptr, nullptr},
      {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;\n"
       "rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;",
       nullptr, nullptr},
      {"location ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }\nlocation ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css|png)\\z { try_files $uri $1.$2; }",
       nullptr, nullptr},
      {"valid_referers none blocked server_names ~\\.google\\.; gzip_disable msie6 \"MSIE [1-6]\\.\";", nullptr, nullptr},
  };
  for (const auto& row : rows) {
    auto got = checkCustomerDirectives(row.directives);
    if (row.refusal) {
      EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
      const auto patterns = directivePatterns(row.directives);
      ASSERT_EQ(patterns.size(), 1u) << row.directives;
      bool limit = false;
      for (const auto& subject : row.subject ? std::vector<std::string>{row.subject} : costSubjects(patterns[0]))
        limit = limit || costMatch(patterns[0], subject) == PCRE2_ERROR_MATCHLIMIT;
      EXPECT_TRUE(limit) << row.directives;
      continue;
    }
    EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
    for (const auto& p : directivePatterns(row.directives))
      for (const auto& s : costSubjects(p)) EXPECT_NE(costMatch(p, s), PCRE2_ERROR_MATCHLIMIT) << p;
  }
}

// The patterns of every text the generated search accepts (the test command's seeds).
TEST(PatternCost, PatternsOfTextsTheSearchAcceptsStayUnderPCREsLimit) {
  std::size_t patterns = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    NginxSearchRng rng(seed);
    for (int n = 0; n < 60; ++n) {
      const auto text = nginxSearchDirectives(rng);
      if (checkCustomerDirectives(text)) continue;
      for (const auto& p : directivePatterns(text)) {
        ++patterns;
        for (const auto& s : costSubjects(p))
          EXPECT_NE(costMatch(p, s), PCRE2_ERROR_MATCHLIMIT) << "seed " << seed << ": " << p;
      }
    }
  }
  EXPECT_GT(patterns, 0u);
}

}  // namespace
}  // namespace hd::test
