// Customers' patterns as the panel hands them to nginx (pattern_limit.hpp), in the PCRE2
// nginx matches them with (no JIT) and in a real nginx: the written form matches what the
// pattern matches, with the same groups; PCRE2's own limit ends the costliest ones, so that
// request alone fails (500), a valid_referers check never passes on it, and linear rules on
// nginx's longest request line stay below their limit. What a request costs in CPU is the
// search's and the bench's to measure (bench/nginx_search.sh, bench/pattern_cost.sh): tests
// time nothing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nginx/directive_check.hpp"
#include "nginx/pattern_limit.hpp"
#include "support/nginx_server.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;
using nginx::directivePatterns;

// A pattern compiled as nginx compiles it, matched as nginx matches it.
struct CostMatch {
  int rc = 0;                         // pcre2_match's answer (PCRE2_ERROR_MATCHLIMIT ...)
  std::vector<std::string> groups;    // $0, $1 ... as matched ("<unset>" for an unset group)
};

CostMatch costMatch(const std::string& pattern, const std::string& subject, bool caseless = false) {
  int err = 0;
  PCRE2_SIZE at = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), caseless ? PCRE2_CASELESS : 0, &err,
                    &at, nullptr),
      &pcre2_code_free);
  CostMatch m;
  if (!re) {
    m.rc = -1000 - err;
    return m;
  }
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(re.get(), nullptr), &pcre2_match_data_free);
  m.rc = pcre2_match(re.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
  const auto* ov = pcre2_get_ovector_pointer(md.get());
  for (int g = 0; m.rc > 0 && g < m.rc; ++g)
    m.groups.push_back(ov[2 * g] == PCRE2_UNSET ? "<unset>" : subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
  return m;
}

// The form the panel writes for `pattern` in a text of `patterns` patterns.
std::string costWritten(const std::string& pattern, std::size_t patterns = 1, bool referer = false) {
  return nginx::limitedPattern(pattern, nginx::patternMatchLimit(patterns, nginx::patternStepCost(pattern)), referer);
}

std::string costRun(const std::string& head, const std::string& unit, const std::string& end, std::size_t bytes = 8192) {
  std::string s = head;
  while (s.size() + unit.size() + end.size() <= bytes) s += unit;
  return s + end;
}

// Anchored under the limit, a pattern still finds the first match an unanchored search finds,
// with the same groups ($0 may begin earlier: nginx's captures are $1 … and names).
TEST(PatternCost, TheWrittenFormMatchesWhatThePatternMatches) {
  const std::vector<std::string> patterns = {
      "\\.php$",     "^/(.*)$",        "(?m)^b",           "a|^/x",          "(?i)WP-(\\w+)",   "(?<n>[0-9]+)\\.jpg\\z",
      "^/([^/]+)/(.+)\\z", "(?<=/)b(c)?", "\\bmsie [1-6]\\.", "x*",            "\\Qa)b",          "^/a\\z|/b(/)?$",
      "([^[:alpha:]])x",   "([\\123])x",
      // Branches that begin at the start only: the search tries it first.
      "(^|/)(\\.x)",    "^/a|^/(b)",       "(\\.php)$|^/x",    "\\A/b|(c)",
      // Written in a linear form of its own.
      "\\..*/.*\\.php$"};
  const std::vector<std::string> subjects = {"/",         "/a.php",   "/x/b.php\n", "/a\nb",   "/wp-Admin/x", "/p/12.jpg",
                                             "/a/b/c",    "/b",       "/x/bc",      "MSIE 5.5", "a)b",        "/b/",
                                             "/1x",       "/Sx",      ".x/.x",      "/b.php",  "c/b",
                                             "/a.b/c.php", "/a.b/c.PHP\n", "/.\n/a.php", "/a.\n.b/.php", "/x./\r.php",
                                             ".php/.php\n\n", "/a./.php\n"};
  for (const auto& p : patterns)
    for (const auto& s : subjects)
      for (const bool caseless : {false, true}) {
        const auto plain = costMatch(p, s, caseless);
        const auto written = costMatch(costWritten(p), s, caseless);
        ASSERT_GE(plain.rc, -1) << p;
        EXPECT_EQ(written.rc, plain.rc) << p << " on " << s;
        for (std::size_t g = 1; g < plain.groups.size() && g < written.groups.size(); ++g)
          EXPECT_EQ(written.groups[g], plain.groups[g]) << p << " on " << s << " group " << g;
      }
}

// The rows of the review and the shapes that backtrack most end at PCRE2's limit on the
// subject that hurts them; linear rules (the controls) finish below it on long ordinary
// subjects. (A text's patterns share one budget: the more of them, the sooner a long subject
// reaches a limit, and only that request fails.)
TEST(PatternCost, TheLimitEndsCostlyPatternsAndLinearOnesStayBelowIt) {
  struct Row {
    std::string pattern, subject;
    bool limited;  // ends at the limit
    std::size_t patterns = 1;
  };
  const Row rows[] = {
      {"^/\\S+?.{0,8}.{0,6}$", costRun("/", "a", " !"), true, 20},
      {"^/.+?.{0,8}[a-z0-9]{0,8}$", costRun("/", "a", " !"), true, 18},
      {"[a-z]*[0-9]", costRun("/", "a", ""), true},
      {"^/(a|aa)*b", costRun("/", "a", ""), true},
      {"(\\w+\\s?)*$", costRun("", "a ", "!"), true},
      {"^/(.*)/(.*)/(.*)x$", costRun("/", "/", ""), true},
      // A literal whose bytes recur compares deep at every start: its limit falls with that.
      {"aaaaaaaaaaaaaaaaaaab", costRun("/", "a", ""), true, 5},
      // Controls, alone in a text: published linear rules on nginx's longest request line of
      // path segments, and the WordPress cookie rule on 4 KiB of cookies.
      {"^/(?:[a-z]+/)*[a-z]+\\.php\\z", costRun("/", "ab/", ".phq"), false},
      {"^/(?:[^/]*/){1,50}z", costRun("/", "ab/", ""), false},
      {"^/(?:[a-z]*/)*[a-z]*\\.php\\z", costRun("/", "abc/", ".phq", 7800), false},
      {"\\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$", costRun("/", "wp-content/", "x.pnh"), false},
      {"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in",
       costRun("", "wordpress_test_cookie=WP%20Cookie%20check; ", "!", 4096), false},
      {"^/([_0-9a-zA-Z-]+/)?(wp-(content|admin|includes).*)", costRun("/", "wp-", ""), false},
      // Drupal's rule in its linear form: a few steps a line, in a text of ten.
      {"\\..*/.*\\.php$", costRun("/", "v1.2.3/", "app.min.js"), false, 10},
      {"\\..*/.*\\.php$", costRun("/", ".a", ""), false, 10},
      {"\\..*/.*\\.php$", costRun("/", "./", ""), false, 10},
      {"\\..*/.*\\.php$", costRun("/", "abcdefgh/", ""), false, 10},
      {"\\..*/.*\\.php$", costRun("/", "\n", "."), false, 10},
  };
  for (const auto& row : rows) {
    const auto m = costMatch(costWritten(row.pattern, row.patterns), row.subject);
    EXPECT_EQ(m.rc == PCRE2_ERROR_MATCHLIMIT, row.limited) << row.pattern << " rc " << m.rc;
  }
}

// valid_referers lets a request pass when the match fails with an error: its patterns are
// runs of characters and classes, and the written form fails without one on a Referer longer
// than half the limit over the steps a try takes (one more for each group, lookaround and
// atomic group), so no Referer reaches it, whatever the text's share.
TEST(PatternCost, AValidReferersPatternNeverReachesItsLimit) {
  const std::vector<std::string> patterns = {"\\.google\\.", "^www\\.[a-z0-9-]\\.example\\.", "a", "[^/][^/][^/]x",
                                             "\\bgoogle\\.",  "(g)(?=o)(?>o)gle"};
  for (const auto& p : patterns) {
    ASSERT_FALSE(nginx::patternLimitRefusal(p, true).has_value()) << p;
    for (const std::size_t count : {std::size_t{1}, std::size_t{64}})
      for (const std::string unit : {"a", ".", "w", "ww.", ".google", "g."})
        for (const std::size_t bytes : {std::size_t{100}, std::size_t{1000}, std::size_t{8192},
                                        std::size_t{nginx::patternMatchLimit(count, nginx::patternStepCost(p)) / 2 - 1}}) {
          const auto m = costMatch(costWritten(p, count, true), costRun("", unit, "!", bytes), true);
          EXPECT_GE(m.rc, -1) << p << " " << count << " " << unit << " " << bytes;
        }
  }
  // The control: a short Referer still matches.
  EXPECT_EQ(costMatch(costWritten("\\.google\\.", 64, true), "www.google.com/search", true).rc, 1);
}

// In a real nginx: the written text loads; a request that drives a pattern to its limit is
// answered 500 (that request alone), the next ordinary one as before; a long Referer counts as
// invalid, never as valid.
TEST(PatternCost, ALimitHitFailsThatRequestAlone) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  std::string rows;
  for (int k = 0; k < 20; ++k) rows += "if ($uri ~ \"^/\\S+?.{0,8}.{0,6}$\") { }\n";
  const std::string text = rows +
                           "location /r/ { valid_referers none server_names ~\\.google\\.; if ($invalid_referer) { return 403; } "
                           "return 204; }\n"
                           "location /s/ { valid_referers none server_names ~\\b(google)\\.; if ($invalid_referer) { return 403; } "
                           "return 204; }";
  ASSERT_FALSE(checkCustomerDirectives(text).has_value());
  NginxSite site;
  site.put("index.html", "INDEX-OF-A\n");
  ASSERT_EQ(site.start(nginx::limitedDirectives(text).value_or("")), "");
  struct Probe {
    std::string target, header;
    int status;
  };
  const std::string longReferer = "Referer: http://" + costRun("", "a", ".google.x", 8000);
  // Below half the limit: a try at each "g" after a "." enters the group, a step more (nginx
  // refuses a host of 256 bytes or more before any pattern, so the run is the path's).
  const std::string nearLimitReferer =
      "Referer: http://x/" +
      costRun("", "g.", "",
              nginx::patternMatchLimit(directivePatterns(text).size(), nginx::patternStepCost("\\b(google)\\.")) * 9 / 20);
  const Probe probes[] = {
      {"/" + costRun("", "a", "%20!", 8000), "", 500},
      {"/index.html", "", 200},
      {"/r/", longReferer, 403},
      {"/r/", "Referer: http://www.google.com/search?q=x", 204},
      {"/r/", "Referer: http://evil.example/", 403},
      {"/s/", nearLimitReferer, 403},
      {"/s/", "Referer: http://www.google.com/search?q=x", 204},
  };
  for (const auto& p : probes) {
    std::vector<std::string> headers;
    if (!p.header.empty()) headers.push_back(p.header);
    EXPECT_EQ(site.get(p.target, headers).status, p.status) << p.target.substr(0, 40) << " " << p.header.substr(0, 60);
  }
}

}  // namespace
}  // namespace hd::test
