// What the patterns of customers' nginx directives cost in the PCRE2 nginx matches them
// with (no JIT, and no match limit of nginx's own). Steps are counted, not timed: PCRE2's
// automatic callouts, one before each item it tries, over the whole match (every start
// position), about 100,000 a millisecond; times are the bench's (bench/pattern_cost.sh).
// Each refused row reaches PCRE2's own match limit (exponential), or takes more steps than
// the bound on nginx's 8 KiB request line, growing by the square of the subject where every
// start rescans; every control, and every pattern of the texts the generated search
// accepts, stays within the bound on subjects built to make it try most, and each control
// and each generated pattern the check accepts grows linearly with the subject.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "bench/pattern_head.hpp"
#include "nginx/directive_check.hpp"
#include "support/nginx_search.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;
using nginx::directivePatterns;

constexpr std::size_t kCostSubjectBytes = 8192;
// Steps standing for a millisecond or two: 24 a byte of the longest subject.
constexpr unsigned long kCostSteps = 24 * kCostSubjectBytes;

struct CostCode {
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> re{nullptr, &pcre2_code_free};
  explicit CostCode(const std::string& pattern, std::uint32_t options = 0) {
    int err = 0;
    PCRE2_SIZE at = 0;
    re.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &err, &at, nullptr));
  }
};

// PCRE2's answer for `pattern` on `subject` with its default limits (as in nginx):
// PCRE2_ERROR_MATCHLIMIT when the match gave up.
int costMatch(const std::string& pattern, const std::string& subject) {
  CostCode c(pattern);
  if (!c.re) return 0;  // nginx refuses the text at start; nothing to match
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(c.re.get(), nullptr), &pcre2_match_data_free);
  return pcre2_match(c.re.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), nullptr);
}

// The steps of one match, counted up to one past `limit` (the match is then abandoned); with
// `scans`, also a step for each byte the subject's position moved forward between two items:
// a repeat of one character runs over the subject as a single item ("(?=\N*$)" scans to the
// end unseen by the callouts).
unsigned long costSteps(const std::string& pattern, const std::string& subject, unsigned long limit = kCostSteps,
                        bool scans = false) {
  CostCode c(pattern, PCRE2_AUTO_CALLOUT);
  if (!c.re) return 0;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
      pcre2_match_data_create_from_pattern(c.re.get(), nullptr), &pcre2_match_data_free);
  std::unique_ptr<pcre2_match_context, decltype(&pcre2_match_context_free)> mc(pcre2_match_context_create(nullptr),
                                                                               &pcre2_match_context_free);
  struct Count {
    unsigned long steps = 0, limit = 0;
    std::size_t at = 0;
    bool scans = false;
  } count{0, limit, 0, scans};
  pcre2_set_callout(
      mc.get(),
      [](pcre2_callout_block* b, void* data) {
        auto* n = static_cast<Count*>(data);
        const std::size_t at = b->current_position;
        n->steps += 1 + (n->scans && at > n->at ? at - n->at : 0);
        n->at = at;
        return n->steps > n->limit ? 1 : 0;
      },
      &count);
  pcre2_match(c.re.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, md.get(), mc.get());
  return count.steps;
}

// A subject made for one pattern: a head, one unit repeated, an end (none: the subject ends
// inside the run).
struct CostRun {
  std::string head, unit, end;
};

// Every unit run after each head, with each end.
std::vector<CostRun> costRuns(std::initializer_list<std::string> heads, std::initializer_list<std::string> units,
                              std::initializer_list<std::string> ends) {
  std::vector<CostRun> out;
  for (const auto& h : heads)
    for (const auto& u : units)
      for (const auto& e : ends) out.push_back({h, u, e});
  return out;
}

std::string costRunSubject(const std::string& head, const CostRun& r, std::size_t bytes) {
  std::string s = head + r.head;
  while (s.size() + r.unit.size() + r.end.size() <= bytes) s += r.unit;
  return s + r.end;
}

// Subjects that make a backtracking matcher try the most: the pattern's literal head, then
// runs of one unit to `bytes`, ended so that the match fails late; and the pattern's own runs.
std::vector<std::string> costSubjects(const std::string& pattern, std::size_t bytes = kCostSubjectBytes,
                                      const std::vector<CostRun>& runs = {}) {
  const std::string head = bench::patternLiteralHead(pattern);
  std::vector<CostRun> all = costRuns({""}, {"a", "/", ".", "a/", "/a", "./", "1-", "a0", "/x/", "/images/.p", "\n"},
                                      {"!", ".", "\n\n"});
  all.insert(all.end(), runs.begin(), runs.end());
  std::vector<std::string> out;
  for (const auto& r : all) out.push_back(costRunSubject(head, r, bytes));
  return out;
}

// The most steps of `pattern` on any of its subjects of `bytes`.
unsigned long costMostSteps(const std::string& pattern, std::size_t bytes = kCostSubjectBytes,
                            unsigned long limit = kCostSteps, bool scans = false, const std::vector<CostRun>& runs = {}) {
  unsigned long most = 0;
  for (const auto& s : costSubjects(pattern, bytes, runs)) most = std::max(most, costSteps(pattern, s, limit, scans));
  return most;
}

// How a refused pattern's cost shows.
enum class CostGrowth {
  Exponential,  // PCRE2's own match limit on `subject`
  Quadratic,    // over the bound at 8 KiB, and (at least) four times the steps at twice the length
  Linear,       // over the bound at 8 KiB
  Scanning,     // Quadratic, counting the bytes each scan of a one-character repeat runs over
};

struct CostRow {
  const char* directives;
  const char* refusal;  // nullptr for a control
  CostGrowth growth = CostGrowth::Linear;
  const char* subject = nullptr;  // what makes PCRE2 give up, for an exponential one
  std::vector<CostRun> runs = {};  // subjects made for it, beside the common ones
};

TEST(PatternCost, CostlyPatternsTakeTooManyStepsAndAreRefusedControlsStayWithinTheBound) {
  using enum CostGrowth;
  std::string choices;
  for (int k = 0; k < 30; ++k) choices += (k ? "|a" : "a") + std::to_string(k);
  const std::string wide = "if ($http_user_agent ~ \"(?:" + choices + ")\") { }";
  const std::string wideRefusal = "pattern too costly: (?:" + choices + ")";
  const std::string remedy =
      " (unanchored, and a repeat takes the character a match begins with, so every such character starts a scan to "
      "the end: anchor it with \"^\" or keep the repeat from taking that character, as in \"/[^./]*$\")";
  const std::string joomlaLocation = "pattern too costly: /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$" + remedy;
  const std::string joomlaRewrite = "pattern too costly: (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$" + remedy;
  const std::string dotRule = "pattern too costly: \\.[^/]*/.*\\.php$" + remedy;
  // Tries that begin inside the run the repeat takes, and the texts that bring a try to it.
  const std::string cookieRule = "comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in";
  const auto cookieRuns =
      costRuns({"", "wordpress_"},
               {"c", "0f", "wordpress_", "wordpress_!", "wordpress_0f!", "wordpress_lo", "wordpress_no_cach",
                "comment_autho", "wp-postpas", "WORDPRESS_LO", "C"},
               {"!", ""});
  const std::string cookieCases = "if ($http_cookie ~* \"" + cookieRule + "\") { set $skip_cache 1; }";
  const std::string cookieExact = "if ($http_cookie ~ \"" + cookieRule + "\") { set $skip_cache 1; }";
  const std::string cookieAnyCase = "if ($http_cookie ~ \"(?i)" + cookieRule + "\") { set $skip_cache 1; }";
  auto rescans = [&](const std::string& p) { return "pattern too costly: " + p + remedy; };
  const std::string fits = rescans("a[ab]+c"), branchFits = rescans("(?:wa|b)[a-f]+z"), hexHead = rescans("0x[0-9a-fx]+z"),
                    anyCase = rescans("(?i)W[a-z]+q|v"), optionalStop = rescans("c_?[a-f]+z"),
                    repeatedHead = rescans("0x*[a-f0-9]+y"), dotRun = rescans("w.+z");
  std::string splitChainPattern = "^/", emptyChainPattern = "^/", lookAfterPattern = "^/\\N*(?=";
  std::string nothingChainPattern = "^/";
  for (int k = 0; k < 30; ++k) splitChainPattern += "(?:k|kk)", emptyChainPattern += "(?:k|)", nothingChainPattern += "(?:|)";
  splitChainPattern += "x", emptyChainPattern += "x", nothingChainPattern += "x";
  for (int k = 0; k < 16; ++k) lookAfterPattern += (k ? "|a" : "a") + std::to_string(k);
  lookAfterPattern += ")z";
  const std::string splitChain = "location ~ \"" + splitChainPattern + "\" { }";
  const std::string lookAfter = "location ~ \"" + lookAfterPattern + "\" { }";
  const std::string emptyChain = "location ~ \"" + emptyChainPattern + "\" { }";
  const std::string nothingChain = "location ~ \"" + nothingChainPattern + "\" { }";
  const std::string splitChainRefusal = "pattern too costly: " + splitChainPattern,
                    emptyChainRefusal = "pattern too costly: " + emptyChainPattern,
                    nothingChainRefusal = "pattern too costly: " + nothingChainPattern,
                    lookAfterRefusal = "pattern too costly: " + lookAfterPattern;
  const CostRow rows[] = {
      {"if ($uri ~ \"^/(a+)+z\") { }", "pattern too costly: ^/(a+)+z", Exponential, "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!z"},
      {"location ~ ^/((?:a|aa)*)\\z { }", "pattern too costly: ^/((?:a|aa)*)\\z", Exponential,
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"},
      {"gzip_disable \"(\\w+\\s?)*$\";", "pattern too costly: (\\w+\\s?)*$", Exponential, "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!"},
      {"rewrite ^/(x*)*y /index.php last;", "pattern too costly: ^/(x*)*y", Exponential, "/xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx!y"},
      {"valid_referers none \"~(a|ab|b)+c\";", "pattern too costly: (a|ab|b)+c", Exponential,
       "ababababababababababababababababababababababababababab!c"},
      // Choices of one text in a row, written out rather than repeated.
      {splitChain.c_str(), splitChainRefusal.c_str(), Exponential,
       "/kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk!"},
      {emptyChain.c_str(), emptyChainRefusal.c_str(), Exponential, "/kkkkkkkkkkkkkkkkkkkkkkkkkkkkkk!"},
      // Choices that take nothing: each is tried and left out.
      {nothingChain.c_str(), nothingChainRefusal.c_str(), Exponential, "/aaaaaaaaaa!"},
      {"location ~ \"^/(?:(?=a)?a)*x\" { }", "pattern not allowed: ^/(?:(?=a)?a)*x", Exponential,
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!x"},
      {"location ~ \"^/(?:(?:|)a)*x\" { }", "pattern too costly: ^/(?:(?:|)a)*x", Exponential,
       "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!x"},
      // Two repeats that split a run between them, for every try of what follows.
      {"location ~ ^/(.+)/(.+)\\.php$ { }", "pattern too costly: ^/(.+)/(.+)\\.php$", Quadratic},
      {"if ($uri ~ \"^/p\\.+\\.\\N*/?$\") { }", "pattern too costly: ^/p\\.+\\.\\N*/?$", Quadratic},
      {"location ~ ^/(.*)/x/(.*)$ { }", "pattern too costly: ^/(.*)/x/(.*)$", Quadratic},
      {"location ~ \"^/\\N*(?:aw[^_]+z)\" { }", "pattern too costly: ^/\\N*(?:aw[^_]+z)", Scanning, nullptr,
       costRuns({"z"}, {"awccc"}, {""})},
      // Every start rescans to the end: the rules customers copy, as written.
      {"location ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { return 403; }",
       joomlaLocation.c_str(), Quadratic},
      {"rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$ /index.php last;", joomlaRewrite.c_str(), Quadratic},
      {"location ~ \\.[^/]*/.*\\.php$ { return 403; }", dotRule.c_str(), Quadratic},
      // Still every start: a way to the repeat over bytes it takes (a branch, a part left out,
      // a repeat, either letter case), or a repeat where a try begins.
      {"if ($http_x ~ \"a[ab]+c\") { }", fits.c_str(), Scanning, nullptr, costRuns({""}, {"a", "ab"}, {"!c"})},
      {"if ($http_x ~ \"(?:wa|b)[a-f]+z\") { }", branchFits.c_str(), Scanning, nullptr, costRuns({""}, {"b"}, {"!z"})},
      {"if ($http_x ~ \"0x[0-9a-fx]+z\") { }", hexHead.c_str(), Scanning, nullptr, costRuns({""}, {"0x"}, {"!z"})},
      {"if ($http_x ~ \"(?i)W[a-z]+q|v\") { }", anyCase.c_str(), Quadratic, nullptr, costRuns({""}, {"w", "W"}, {"!q"})},
      {"if ($http_x ~ \"c_?[a-f]+z\") { }", optionalStop.c_str(), Scanning, nullptr, costRuns({""}, {"c"}, {"!z"})},
      {"if ($http_x ~ \"0x*[a-f0-9]+y\") { }", repeatedHead.c_str(), Scanning, nullptr, costRuns({""}, {"0"}, {"!y"})},
      {"if ($http_x ~ \"w.+z\") { }", dotRun.c_str(), Quadratic, nullptr, costRuns({""}, {"w"}, {"\nz"})},
      {"if ($http_x ~ \"x*[a-f0-9]+y\") { }", "pattern too costly: x*[a-f0-9]+y", Scanning, nullptr,
       costRuns({""}, {"0"}, {"!y"})},
      {"if ($http_x ~ \"a?[ab]+c\") { }", "pattern too costly: a?[ab]+c", Scanning, nullptr, costRuns({""}, {"a"}, {"!c"})},
      {"if ($http_x ~ \"[a-f]w|[a-f0-9]+z\") { }", "pattern too costly: [a-f]w|[a-f0-9]+z", Scanning, nullptr,
       costRuns({""}, {"a"}, {"!z"})},
      // Every way through optional parts before the repeat (and every try that begins within
      // them) runs it over the same run again, also past a byte it does not take; a lookaround
      // after an unbounded repeat runs at each of its ends, and one whose branches walk apart is
      // still entered by every such way.
      {"if ($http_x ~ \"[a-k]?[a-k]?[a-k]?x[a-f]+az\") { }", "pattern too costly: [a-k]?[a-k]?[a-k]?x[a-f]+az", Linear,
       nullptr, costRuns({"kkkkkkkkx"}, {"a"}, {"!z"})},
      {"location ~ \"^/k?k?k?k?k?k?x\\N+az\" { }", "pattern too costly: ^/k?k?k?k?k?k?x\\N+az", Linear, nullptr,
       costRuns({"kkkx"}, {"a"}, {"!z"})},
      {"location ~ \"^/[^/]*(?=\\N*x)\" { }", "pattern too costly: ^/[^/]*(?=\\N*x)", Scanning},
      {lookAfter.c_str(), lookAfterRefusal.c_str(), Linear, nullptr, costRuns({""}, {"a"}, {"z"})},
      {"if ($http_x ~ \"[a-k]?[a-k]?[a-k]?(?=wordpress_logged_in|wordpress_no_cache|comment_author)x\") { }",
       "pattern too costly: [a-k]?[a-k]?[a-k]?(?=wordpress_logged_in|wordpress_no_cache|comment_author)x", Linear, nullptr,
       costRuns({""}, {"abcdefghwordpress_logged_i"}, {"!x"})},
      // Linear, but many choices at every byte.
      {wide.c_str(), wideRefusal.c_str(), Linear},
      {"gzip_disable \"(a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)!\";",
       "pattern too costly: (a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)(a|b|c|d|e|f|g|h)!", Linear},
      {"location ~ \"^/\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7|a8|a9|a10|a11|a12|a13|a14|a15)?x\\z\" { }",
       "pattern too costly: ^/\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7|a8|a9|a10|a11|a12|a13|a14|a15)?x\\z", Linear},
      // Ranged parts splitting one run past optional parts between them, or inside optional
      // groups; a lookaround inside a repeat scans again at every turn.
      {"location ~ \"^/\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}x\" { }",
       "pattern too costly: ^/\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}-?\\w{0,8}x", Linear},
      {"location ~ \"^/(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?x\" { }",
       "pattern too costly: ^/(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?(?:\\w{0,8})?x", Linear},
      {"gzip_disable \"[^.]{0,3}.{0,3}[^x]{0,3}$\";", "pattern too costly: [^.]{0,3}.{0,3}[^x]{0,3}$", Linear},
      {"if ($http_referer ~ \"\\.?[^a]{0,3}[^.]{1,8}\\z\") { }", "pattern too costly: \\.?[^a]{0,3}[^.]{1,8}\\z", Linear},
      {"location ~ \"^/\\w?\\w?\\w?\\w?\\w?\\w?\\N+x\" { }", "pattern too costly: ^/\\w?\\w?\\w?\\w?\\w?\\w?\\N+x", Linear},
      {"rewrite \"^[^a]*?\\.{1,8}(?:x\\w{2}|\\d*x+|.{2}[^.]-{0,3})\" /x last;",
       "pattern too costly: ^[^a]*?\\.{1,8}(?:x\\w{2}|\\d*x+|.{2}[^.]-{0,3})", Linear},
      {"location ~ \"^/(?:(?=\\N*$)a)*\\d\" { }", "pattern too costly: ^/(?:(?=\\N*$)a)*\\d", Scanning},
      {"if ($http_user_agent ~ \"^(?:(?!\\N*x)a)*\\d\") { }", "pattern too costly: ^(?:(?!\\N*x)a)*\\d", Scanning},
      // What customers use, the copied rules in their anchored forms among them.
      {"location / { try_files $uri $uri/ /index.php?$args; }\n"
       "location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
       "{ return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }",
       nullptr},
      {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;\n"
       "rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;",
       nullptr},
      {"location ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }\nlocation ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css|png)\\z { try_files $uri $1.$2; }",
       nullptr},
      {"location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }\n"
       "location ~ \"^/\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7)?x\\z\" { }",
       nullptr},
      {"valid_referers none blocked server_names ~\\.google\\.; gzip_disable msie6 \"MSIE [1-6]\\.\";", nullptr},
      // A try reaches the repeat only past a byte it does not take ("w", "o"): each run is
      // scanned once.
      {cookieCases.c_str(), nullptr, Linear, nullptr, cookieRuns},
      {cookieExact.c_str(), nullptr, Linear, nullptr, cookieRuns},
      {cookieAnyCase.c_str(), nullptr, Linear, nullptr, cookieRuns},
      // A long literal whose first character does not recur: tries never overlap.
      {"if ($http_cookie ~* \"woocommerce_items_in_cart\") { set $skip_cache 1; }", nullptr, Linear, nullptr,
       costRuns({"", "woocommerce_"}, {"w", "woocommerce_items_in_car", "WOOCOMMERCE_", "wo"}, {"!", ""})},
      {"location ~ \"^/\\w?-?\\w?-?\\w?-?\\w?-?\\w?-?\\w?x\" { }\nlocation ~ \"^/(?:(?=a)a)*b\" { }\n"
       "location ~ \"^/\\w?\\N+x\" { }",
       nullptr},
  };
  for (const auto& row : rows) {
    auto got = checkCustomerDirectives(row.directives);
    const auto unlimited = 1000 * kCostSteps;
    const auto& runs = row.runs;
    if (!row.refusal) {
      EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
      for (const auto& p : directivePatterns(row.directives)) {
        EXPECT_LE(costMostSteps(p, kCostSubjectBytes, kCostSteps, false, runs), kCostSteps) << p;
        EXPECT_LE(costMostSteps(p, 2048, unlimited, false, runs), 3 * costMostSteps(p, 1024, unlimited, false, runs)) << p;
      }
      continue;
    }
    EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
    const auto patterns = directivePatterns(row.directives);
    ASSERT_EQ(patterns.size(), 1u) << row.directives;
    const auto& p = patterns[0];
    switch (row.growth) {
      case Exponential: EXPECT_EQ(costMatch(p, row.subject), PCRE2_ERROR_MATCHLIMIT) << p; break;
      case Quadratic: {
        EXPECT_GT(costMostSteps(p, kCostSubjectBytes, kCostSteps, false, runs), kCostSteps) << p;
        EXPECT_GT(costMostSteps(p, 2048, unlimited, false, runs), 3 * costMostSteps(p, 1024, unlimited, false, runs)) << p;
        break;
      }
      case Linear: EXPECT_GT(costMostSteps(p, kCostSubjectBytes, kCostSteps, false, runs), kCostSteps) << p; break;
      case Scanning: {
        EXPECT_GT(costMostSteps(p, kCostSubjectBytes, kCostSteps, true, runs), kCostSteps) << p;
        EXPECT_GT(costMostSteps(p, 2048, unlimited, true, runs), 3 * costMostSteps(p, 1024, unlimited, true, runs)) << p;
        break;
      }
    }
  }
}

// Subjects longer than a request line: nginx joins Cookie lines (four buffers of 8 KiB), and a
// text can build longer ones with "set" or a rewrite that repeats a capture (in nginx 1.22:
// these 16 steep Cookie patterns, accepted before, 46 ms on 31 KiB of cookies; "\.(jpg|png)$" on a URI two rewrites
// made 100 times longer, 83 ms).
TEST(PatternCost, PatternsOnLongerSubjectsCountAsManyTimesMore) {
  struct Row {
    std::string directives;
    const char* refusal;  // nullptr for a control
    std::size_t subjectBytes;
    std::size_t together = 1;  // patterns of the text one request meets
  };
  const std::string steep = "^\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7)?x\\z";
  std::string cookies;
  for (int k = 0; k < 16; ++k) cookies += "if ($http_cookie ~ \"" + steep + "\") { }\n";
  const std::string inAll = "patterns too costly: at most " + std::to_string(nginx::kMaxPatternStepsInAll) +
                            " steps in all on an 8 KiB URI";
  const Row rows[] = {
      {cookies, inAll.c_str(), 4 * kCostSubjectBytes, 16},
      {"set $a \"$uri$uri$uri$uri$uri$uri$uri$uri\";\nset $b \"$a$a$a$a$a$a$a$a\";\n"
       "if ($b ~ \"\\.(jpg|png)$\") { return 403; }",
       "pattern too costly: \\.(jpg|png)$", 64 * kCostSubjectBytes},
      {"rewrite \"^/a/(x[a-z.]*)\\z\" /b/$1$1$1$1$1$1$1$1$1$1;\nrewrite \"^/b/(x[a-z.]*)\\z\" /c/$1$1$1$1$1$1$1$1$1$1;\n"
       "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { return 403; }",
       "pattern too costly: ^/a/(x[a-z.]*)\\z", 100 * kCostSubjectBytes},
      {"if ($http_cookie ~* \"wordpress_logged_in\") { set $skip_cache 1; }", nullptr, 4 * kCostSubjectBytes},
  };
  for (const auto& row : rows) {
    const auto got = checkCustomerDirectives(row.directives);
    const auto patterns = directivePatterns(row.directives);
    const auto& p = patterns.back();  // the one matched on the long subject
    if (!row.refusal) {
      EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
      EXPECT_LE(costMostSteps(p, row.subjectBytes), kCostSteps) << p;
      continue;
    }
    EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
    // One request meets them all: together over the bound in all, or one over its own.
    const unsigned long limit = row.together > 1 ? 16 * kCostSteps : kCostSteps;
    EXPECT_GT(row.together * costMostSteps(p, row.subjectBytes, limit), limit) << p;
    EXPECT_LE(costMostSteps(p), kCostSteps) << p << " (within the bound on one request line)";
  }
}

// Patterns made of the shapes that bring a try to an unbounded repeat or keep it away: heads
// with and without bytes of the repeat's, classes, optional and repeated parts, branches,
// either letter case. Each the check accepts stays within the bound and grows linearly on
// the subjects that hurt it most: runs of its head, of its repeat's bytes, of both, of its
// first byte, of a branch that nearly matches, in capitals, each ended by the byte its tail
// needs, after a miss or a line break, or by nothing. Steps count the bytes a possessive
// repeat scans, which the callouts do not see.
TEST(PatternCost, GeneratedPatternsTheCheckAcceptsStayLinear) {
  struct Piece {
    std::string re, text;  // a part of the pattern, and a text it takes
  };
  const Piece heads[] = {{"", ""},        {"w", "w"},         {"c", "c"},           {"wordpress_", "wordpress_"},
                         {"dead", "dead"}, {"0x", "0x"},       {"c_?", "c_"},        {"(?:w|c)", "c"},
                         {"(?:wa|xb)", "xb"}, {"[^a-f]", "w"}, {"0x*", "0xx"},       {"\\n", "\n"},
                         {"W", "W"},      {"cw", "cw"},       {"cwc", "cwc"},       {"x?w", "w"},
                         {"[c-f]{1,2}w", "cw"}};
  const Piece repeats[] = {{"[a-f0-9]+", "c0"}, {"[ab]+", "a"}, {"\\w+", "w"}, {"[^/]+", "c"}, {".+", "W"}, {"[^_]+", "c"}};
  const Piece tails[] = {{"", ""}, {"z", "z"}, {"\\.php$", ".php"}};
  const Piece others[] = {{"", ""}, {"comment_author", "comment_autho"}, {"c", ""}};
  const auto unlimited = 1000 * kCostSteps;
  std::size_t accepted = 0;
  for (const char* flag : {"", "(?i)"})
    for (const auto& h : heads)
      for (const auto& r : repeats)
        for (const auto& t : tails)
          for (const auto& o : others) {
            const std::string p = flag + h.re + r.re + t.re + (o.re.empty() ? "" : "|" + o.re);
            if (checkCustomerDirectives("if ($http_x ~ \"" + p + "\") { }")) continue;
            ++accepted;
            std::string capitals = h.text;
            for (auto& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::vector<CostRun> runs;
            for (const auto& unit : {h.text, h.text + r.text, r.text, h.text.substr(0, 1), o.text, capitals})
              for (const auto& end : {std::string(), "!" + t.text, "\n" + t.text})
                if (!unit.empty()) runs.push_back({"", unit, end});
            auto most = [&](std::size_t bytes, unsigned long limit) {
              unsigned long m = 0;
              for (const auto& run : runs) m = std::max(m, costSteps(p, costRunSubject("", run, bytes), limit, true));
              return m;
            };
            EXPECT_LE(most(kCostSubjectBytes, kCostSteps), kCostSteps) << p;
            EXPECT_LE(most(2048, unlimited), 3 * most(1024, unlimited)) << p;
          }
  EXPECT_GT(accepted, 0u);
}

// The patterns of every text the generated search accepts (the test command's seeds).
TEST(PatternCost, PatternsOfTextsTheSearchAcceptsStayWithinTheBound) {
  std::size_t patterns = 0;
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    NginxSearchRng rng(seed);
    for (int n = 0; n < 60; ++n) {
      const auto text = nginxSearchDirectives(rng);
      if (checkCustomerDirectives(text)) continue;
      for (const auto& p : directivePatterns(text)) {
        ++patterns;
        EXPECT_LE(costMostSteps(p), kCostSteps) << "seed " << seed << ": " << p;
      }
    }
  }
  EXPECT_GT(patterns, 0u);
}

}  // namespace
}  // namespace hd::test
