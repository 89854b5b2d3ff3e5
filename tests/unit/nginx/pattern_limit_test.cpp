// Customers' patterns under PCRE2's own match limit: what the check still refuses (what the
// limit cannot count, the count and bytes of a text's patterns) and the form the panel hands
// nginx.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nginx/directive_check.hpp"
#include "nginx/pattern_limit.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

#define PROPERTY "(a Unicode property (\\p, \\P, \\X) scans a run in one step of the match limit at many times a plain class's cost)"
#define ATOMIC_SCAN \
  "(a greedy repeat without bound inside a lookaround or atomic group scans a run as one step of the match limit)"

std::string patternLimitRepeated(const std::string& line, int n) {
  std::string out;
  for (int k = 0; k < n; ++k) out += line;
  return out;
}

// PCRE2 bounds what a pattern costs under the panel's match limit (pattern_limit.hpp), so
// backtracking, however steep, is no reason to refuse; what the limit cannot count is.
TEST(PatternLimit, PatternsAreRefusedOnlyForWhatTheMatchLimitCannotCount) {
  const std::string many = patternLimitRepeated("if ($uri ~ ^/p/) { }\n", 64);
  const std::string longPatterns = patternLimitRepeated("location ~ ^/" + std::string(2047, 'p') + " { }\n", 2);
  // A literal whose first character does not recur compares deep at one start of a scan only.
  const std::string longLiteral = "if ($http_user_agent ~ \"b" + std::string(1999, 'a') + "\") { }";
  const std::string recurringLiteral = "if ($http_user_agent ~ \"" + std::string(2000, 'a') + "b\") { }";
  const std::string fixedCount = "location ~ \"^/a{20000}\" { }";
  // The rows of the last review, each accepted under its limit.
  const std::string firstRow = patternLimitRepeated("if ($uri ~ \"^/\\S+?.{0,8}.{0,6}$\") { }\n", 20);
  const std::string secondRow = patternLimitRepeated("if ($uri ~ \"^/.+?.{0,8}[a-z0-9]{0,8}$\") { }\n", 18);
  // Among patterns that walk the subject too (anchored ones that cannot would leave it most of
  // the budget).
  const std::string longLiteralAmongMany = longLiteral + "\n" + patternLimitRepeated("if ($uri ~ /p/) { }\n", 32);
  const auto tooCostly = [](const std::string& p) {
    return "pattern too costly: " + p +
           " (each of its steps examines too many bytes or groups for its share of a request's match limit)";
  };
  const std::string longLiteralRefusal = tooCostly("b" + std::string(1999, 'a'));
  const std::string nestedTurnsRefusal = tooCostly("(?:(?:a){60}){60}b");
  const std::string groupTurnsRefusal = tooCostly("^/(?:a{60}){300}b");
  const std::string tooMany = many + "location ~ ^/x { }";
  // The review's texts: 1,300 property items in a greedy scan (254-301 ms a request), 63 runs
  // of \X (26-32 ms) and a group's 1,000 optional turns (185-231 ms), each in a loop of
  // internal redirects.
  const std::string propertyClass = "^/[^" + patternLimitRepeated("\\pN", 1300) + "]*$";
  const std::string propertyText = "location / { if ($uri ~ \"" + propertyClass + "\") { } rewrite ^ $uri last; }";
  const std::string propertyRefusal = "pattern not allowed: " + propertyClass + " " PROPERTY;
  const std::string clusters = patternLimitRepeated("if ($uri ~ \"^/\\X*$\") { }\n", 63);
  const std::string optionalTurns = "location / { if ($uri ~ \"^/(a+?){0,1000}b{0,8}$\") { } rewrite ^ $uri last; }";
  const std::string scanning23 = patternLimitRepeated("if ($uri ~ \"[a-z]*[0-9]\") { }\n", 23);
  const std::string scanning24 = patternLimitRepeated("if ($uri ~ \"[a-z]*[0-9]\") { }\n", 24);
  const std::string cookies5 = patternLimitRepeated("if ($http_cookie ~ \"^(a|aa)*z\") { }\n", 5);
  const std::string cookies6 = patternLimitRepeated("if ($http_cookie ~ \"^(a|aa)*z\") { }\n", 6);
  const char* kScanRefusal =
      "patterns match too much text: at most 2097152 bytes a request in all (each pattern that can walk its subject "
      "counts its longest subject on each of 11 turns)";
  const DirectiveCase cases[] = {
      {propertyText.c_str(), propertyRefusal.c_str()},
      {clusters.c_str(), "pattern not allowed: ^/\\X*$ " PROPERTY},
      {"location ~ \"^/\\p{Lu}\" { }", "pattern not allowed: ^/\\p{Lu} " PROPERTY},
      // Under a request's budget for patterns (1,250,000 steps) its limit (301) keeps it cheap:
      // 0.2 ms a request in the loop on 8 KiB URIs.
      {optionalTurns.c_str(), nullptr},
      {"location / { if ($uri ~ \"^/(a+?){0,16}b{0,8}$\") { } rewrite ^ $uri last; }", nullptr},
      {"location ~ \"^/[^\\d\\s/]*$\" { }", nullptr},
      // Costly backtracking, the rows of the last review among it: the limit ends it.
      {"if ($uri ~ \"^/(a+)+z\") { }", nullptr},
      {"gzip_disable \"(\\w+\\s?)*$\";", nullptr},
      {firstRow.c_str(), nullptr},
      {secondRow.c_str(), nullptr},
      {"location ~ ^/(.*)/x/(.*)$ { }\nlocation ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { }",
       nullptr},
      {"location ~ \"^/(?:(?:\\N|[ab]+)|(?:a|(?<=a))|a*).(?:(?:[ab](?<=a)*a{0,3})(?=a){0,3})?z\" { }", nullptr},
      // Linear rules real applications publish (refused before as too costly).
      {"location ~ ^/(?:[a-z]+/)*[a-z]+\\.php\\z { }", nullptr},
      {"location ~ \"^/(?:[^/]*/){1,50}z\" { }", nullptr},
      {"location ~ ^/(?:[a-z]*/)*[a-z]*\\.php\\z { }", nullptr},
      {"if ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }",
       nullptr},
      {"location ~ /\\.(?!well-known\\/) { deny all; }\nlocation ~ ^((?!\\.php).)*$ { expires 30d; }", nullptr},
      // Scans the limit counts as one step, and \G, which the anchoring would move.
      {"location ~ \"^/[a-z]*+[0-9]\" { }", "pattern not allowed: ^/[a-z]*+[0-9] (a possessive repeat scans a run as one step of the match limit)"},
      {"location ~ \"^/(?>[a-z]*)[0-9]\" { }", "pattern not allowed: ^/(?>[a-z]*)[0-9] " ATOMIC_SCAN},
      {"location ~ \"/(?=[^x]*x)a\" { }", "pattern not allowed: /(?=[^x]*x)a " ATOMIC_SCAN},
      // Lazy repeats take a step a byte there (the remedy an earlier check named for Joomla).
      {"location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
       "{ return 403; }",
       nullptr},
      {"location ~ \"^/(a*)\\1x\" { }", "pattern not allowed: ^/(a*)\\1x (a back-reference compares a run as one step of the match limit)"},
      {"location ~ \"^/(?<n>a*)\\k<n>x\" { }", "pattern not allowed: ^/(?<n>a*)\\k<n>x (a back-reference compares a run as one step of the match limit)"},
      {"location ~ \"\\Ga\" { }", "pattern not allowed: \\Ga (\\G would match elsewhere once the panel anchors the pattern)"},
      {"location ~ \"(*LIMIT_MATCH=99999999)^/a\" { }", "pattern not allowed: (*LIMIT_MATCH=99999999)^/a"},
      // PCRE2 repeats what stands before what it passes over: "a\E{7000}" is "a{7000}", 7,000
      // bytes a step (two such patterns cost nginx 34 ms a request).
      {"if ($uri ~ \"a\\E{7000}b\") { }\nif ($uri ~ \"a\\E{7000}c\") { }", "pattern not allowed: a\\E{7000}b"},
      // Beside the group the panel writes, the rest of this one would run unanchored and
      // uncounted: the possessive scan costs nginx 29 ms a request.
      {"location ~ \"^/z[[:x])|(?:[a-z]*+[0-9]|:]]\" { }", "pattern not allowed: ^/z[[:x])|(?:[a-z]*+[0-9]|:]]"},
      // "(?U)" makes the written lazy repeat greedy (27 ms a request).
      {"location ~ \"(?U)(?=[a-z]*?)[a-z]y\" { }", "pattern not allowed: (?U)(?=[a-z]*?)[a-z]y " ATOMIC_SCAN},
      {"location ~ \"(?U)(?=[a-z]*)[a-z]y\" { }", nullptr},
      {"location ~ \"^/(?:(?!\\.php)[^/])+/(?=a{0,3}b)\" { }", nullptr},
      // valid_referers lets a request pass when the match fails with an error: a run of
      // characters and classes only.
      {"valid_referers none server_names ~\\.google\\.;\nlocation /a { valid_referers ~^www\\.[a-z0-9-]\\.example\\.; }",
       nullptr},
      {"valid_referers none \"~(.*a){2,}x\";",
       "pattern not allowed: (.*a){2,}x (valid_referers takes characters and classes only: no repeat or alternation)"},
      {"valid_referers ~google|bing;",
       "pattern not allowed: google|bing (valid_referers takes characters and classes only: no repeat or alternation)"},
      // What one step examines (a literal run, a fixed count) counts against its share.
      {longLiteral.c_str(), nullptr},
      {longLiteralAmongMany.c_str(), longLiteralRefusal.c_str()},
      {fixedCount.c_str(),
       "pattern too costly: ^/a{20000} (each of its steps examines too many bytes or groups for its share of a request's match limit)"},
      {"location ~ \"^/a{2000}\" { }", nullptr},
      // A literal whose bytes recur compares deep at every start (each "a" starts a walk),
      // and a group of one branch is entered without a step, each of its fixed turns
      // examining its branch again: 410 ms and 52 ms of nginx's CPU a request in a loop of
      // internal redirects when they were charged as 63 bytes.
      {recurringLiteral.c_str(), nullptr},  // limited as it is: 0.7 ms a request in the loop
      {"if ($uri ~ \"(?:(?:a){60}){60}b\") { }", nestedTurnsRefusal.c_str()},
      {"location ~ \"^/(?:a{60}){60}b\" { }", nullptr},
      {"location ~ \"^/(?:a{60}){300}b\" { }", groupTurnsRefusal.c_str()},
      {"location ~ \"^/(?:a{3}){3}b\" { }\nlocation ~ \"aaaaaaaaaaaaaaaaaaab\" { }", nullptr},
      // What the reader does not follow, and PCRE2's own refusals (nginx would not load them);
      // the published rules and what customers use stay accepted.
      {"location ~ \"(?x) ^/a \" { }", "pattern not allowed: (?x) ^/a "},
      {"rewrite \"^/(?<d>a)|(?P<d>b)\" /x last;", "pattern not allowed: ^/(?<d>a)|(?P<d>b)"},
      // PCRE refuses to repeat an assertion: nginx would not load the text (a group of one may be repeated).
      {"location ~ \"^/\\b?a\" { }", "pattern not allowed: ^/\\b?a"},
      {"location ~ \"^*/a\" { }", "pattern not allowed: ^*/a"},
      {"location ~ \"/a$?\" { }", "pattern not allowed: /a$?"},
      {"if ($uri ~ \"^/a\\z?\") { }", "pattern not allowed: ^/a\\z?"},
      {"if ($uri ~ \"^/\\Q\\E?a\") { }", "pattern not allowed: ^/\\Q\\E?a"},
      {"location ~ \"^/(?:\\b)?a\" { }", nullptr},
      {"location ~ \"^/(?!\\.)[^/]+\\z\" { }", nullptr},
      // A long literal is a step a byte unless its first character recurs (each "a" starts a walk).
      {"if ($http_cookie ~* \"woocommerce_items_in_cart\") { set $skip_cache 1; }", nullptr},
      {"location ~ \"wp-content/uploads/sites/[0-9]+\" { }", nullptr},
      {"location ~ \"^/(?:(?!\\.php)[^/])+/\" { }", nullptr},
      {"location ~ ^/([^/]+)/([^/]+)/(.+)\\z { }\nlocation ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css)\\z { }", nullptr},
      // A try reaches the repeat only past a byte it does not take ("w"): one a run.
      {"if ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }",
       nullptr},
      {"if ($http_cookie ~ \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }",
       nullptr},
      {"location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }\n"
       "location ~ \"^/\\N+(?:a0|a1|a2|a3|a4|a5|a6|a7)?x\\z\" { }",
       nullptr},
      {"location ~ ^/\\w?\\w?\\w?\\w?\\w?\\w?/ { }\nlocation ~ \"^/a\\w{0,7}\\d{1,8}x\" { }", nullptr},
      {"location ~ \"^/\\w?-?\\w?-?\\w?-?\\w?-?\\w?-?\\w?x\" { }\nlocation ~ \"^/(?:(?=a)a)*b\" { }\n"
       "location ~ \"^/\\w?\\N+x\" { }\nlocation ~ \"^/[a-z]{2,8}.+\\.php$\" { }\nlocation ~ \"^/\\w{0,8}\\N+x\" { }",
       nullptr},
      // The same rules written so that no repeat takes what a try begins with.
      {"location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
       "{ return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }\n"
       "location ~ /a[^/]*$ { }\nlocation ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }",
       nullptr},
      // The published rules of common applications, with lookarounds beside repeats
      // (dotfiles but .well-known, a tempered token, an exclusion before ".+"), choices that
      // take nothing at the end ("(?:$|/)") and an optional group with a repeat before ".*".
      {"location ~ /\\.(?!well-known\\/) { deny all; }\nlocation ~ ^((?!\\.php).)*$ { expires 30d; }\n"
       "location ~ ^/(?!index\\.php|robots\\.txt).+\\.php$ { deny all; }",
       nullptr},
      {"location ~ ^/(?:build|tests|config|lib|3rdparty|templates|data)(?:$|/) { return 404; }\n"
       "location ~ ^/(?:index|remote|public|cron|core/ajax/update|status|ocs/v[12]|updater/.+|oc[ms]-provider/.+)"
       "\\.php(?:$|/) { return 404; }",
       nullptr},
      {"location ~ ^/static/version\\d*/ { rewrite ^/static/version\\d*/(.*)$ /static/$1 last; }\n"
       "if (!-f $request_filename) { rewrite ^/static/(version\\d*/)?(.*)$ /static.php?resource=$2 last; }",
       nullptr},
      {"if (!-e $request_filename) { rewrite ^/[_0-9a-zA-Z-]+(/wp-.*) $1 last; "
       "rewrite ^/[_0-9a-zA-Z-]+(/.*\\.php)$ $1 last; }\n"
       "rewrite ^/([^/]+?)-sitemap([0-9]+)?\\.xml$ /index.php?sitemap=$1&sitemap_n=$2 last;",
       nullptr},
      {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;", nullptr},
      {"valid_referers none blocked server_names ~\\.google\\.; gzip_disable msie6 \"MSIE [1-6]\\.\";", nullptr},

      // The count and bytes of the patterns, which meet every request.
      {many.c_str(), nullptr},
      // What the patterns that walk their subject scan on each turn beside their steps: their
      // longest subjects (8 KiB URIs, 32 KiB of joined cookies) on 11 turns.
      {scanning23.c_str(), nullptr},
      {scanning24.c_str(), kScanRefusal},
      {cookies5.c_str(), nullptr},
      {cookies6.c_str(), kScanRefusal},
      {tooMany.c_str(), "too many patterns: at most 64"},
      {longPatterns.c_str(), "patterns too long: at most 4096 bytes in all"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// What the panel hands nginx: every pattern anchored under its limit, with what stands around
// it as the customer wrote it, in every place a pattern goes.
TEST(PatternLimit, PatternsReachNginxUnderTheirMatchLimit) {
  // The limit falls with what one step costs: 250,000 steps over 11 turns, shared by one
  // pattern, divided by 1 + (bytes one step examines + groups) / 32, a literal byte a scan's
  // step can compare beyond its own counting 8 ("/a/": 2 such). An unanchored search tries the
  // start, then passes the bytes a match cannot begin with in one step each run, whose turns
  // count 24 more.
  const auto head = [](int limit) {
    return "(*LIMIT_MATCH=" + std::to_string(limit) + ")(*LIMIT_HEAP=4096)(*NO_AUTO_POSSESS)\\A";
  };
  struct Row {
    std::string text, written;
  };
  const Row rows[] = {
      {"location ~ ^/a/(.+)\\z { }", "location ~ \"" + head(72727) + "(?:^/a/(.+)\\z\\E)\" { }"},
      {"location ~*\\.php$ { }",
       "location ~* \"" + head(60606) + "(?s:(?:.[^\\x{2e}]*+)*?)(?:\\.php$\\E)\" { }"},
      // A pattern whose steps cannot grow with the subject gets what it needs (at least 100).
      {"rewrite \"^/(?i)x\" /y last;", "rewrite \"" + head(100) + "(?:^/(?i)x\\E)\" /y last;"},
      {"if ($uri ~ a\\\"b) { }",
       "if ($uri ~ \"" + head(61633) + "(?s:(?:.[^\\x{41}\\x{61}]*+)*?)(?:a\\\"b\\E)\" ) { }"},
      {"if ($uri ~ \"(?m)^a\" ) { }",
       "if ($uri ~ \"" + head(63795) + "(?s:(?:.[^\\x{41}\\x{61}]*+)*?)(?:(?m)^a\\E)\" ) { }"},
      {"gzip_disable msie6 \"MSIE [1-6]\\.\";",
       "gzip_disable msie6 \"" + head(57720) + "(?s:(?:.[^\\x{4d}\\x{6d}]*+)*?)(?:MSIE [1-6]\\.\\E)\";"},
      {"valid_referers none server_names ~\\.google\\.;",
       "valid_referers none server_names \"~" + head(46620) + "(?=[\\s\\S]{0,23309}+\\z)(?s:.*?)(?:\\.google\\.\\E)\";"},
      {"location ~ \"^/x\\\\\\\\\" { }", "location ~ \"" + head(100) + "(?:^/x\\\\\\\\\\E)\" { }"},
  };
  for (const auto& row : rows) {
    ASSERT_FALSE(checkCustomerDirectives(row.text).has_value()) << row.text;
    EXPECT_EQ(limitedDirectives(row.text).value_or(""), row.written) << row.text;
  }
  // The patterns nginx reads from the written text are the limited forms.
  const std::string text = "location ~ ^/a { }\nrewrite \\.php$ /x last;\nif ($uri ~ \"x\\\\y\") { }";
  const auto written = directivePatterns(limitedDirectives(text).value_or(""));
  const auto patterns = directivePatterns(text);
  ASSERT_EQ(written.size(), patterns.size());
  const auto limits = patternMatchLimits(std::vector<std::string_view>(patterns.begin(), patterns.end()));
  for (std::size_t k = 0; k < patterns.size(); ++k) EXPECT_EQ(written[k], limitedPattern(patterns[k], limits[k]));
  // The limits share one turn's budget: those whose steps cannot grow with the subject get
  // what they need, the others the rest evenly (the control: all walk, the even share).
  struct Share {
    std::vector<std::string_view> patterns;
    std::vector<std::uint32_t> limits;
  };
  const Share shares[] = {
      {{"^/wp-admin$", "\\.php$", "^/(.*)$"}, {100, 30268, 53415}},
      {{"\\.php$", "^/(.*)$"}, {patternMatchLimit(2, patternStepCost("\\.php$")), patternMatchLimit(2, patternStepCost("^/(.*)$"))}},
  };
  for (const auto& share : shares) EXPECT_EQ(patternMatchLimits(share.patterns), share.limits) << share.patterns[0];
}

}  // namespace
}  // namespace hd::nginx
