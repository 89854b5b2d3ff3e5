// What each word of a directive is to nginx: the patterns it compiles, an "if" condition's
// parts, the places it makes a file name or an internal URI of, and the files it tests.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "nginx/conf_text.hpp"
#include "nginx/directive_words.hpp"

namespace hd::nginx {
namespace {

std::string wordsJoined(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto w : words) out += (out.empty() ? "" : "|") + std::string(w);
  return out;
}

TEST(DirectiveWords, EachWordIsReadAsNginxReadsIt) {
  struct Row {
    const char* directive;
    const char* patterns;   // joined by "|"
    const char* paths;      // the values nginx makes a path of, joined by "|"
    std::size_t fileTests;
  };
  const Row rows[] = {
      {"location ~* \\.php$ { }", "\\.php$", "", 0},
      {"location ~\\.php$ { }", "\\.php$", "", 0},
      {"location /a { }", "", "", 0},
      {"rewrite ^/(.*)$ /index.php?q=$1 last;", "^/(.*)$", "/index.php?q=$1", 0},
      // A redirect is no internal URI.
      {"rewrite ^ https://$host/x permanent;", "^", "", 0},
      {"if ($uri ~ \"^/a\" ) { }", "^/a", "", 0},
      {"if ($http_x !~* b) { }", "b", "", 0},
      {"if (!-f $request_filename) { }", "", "$request_filename", 1},
      {"if ($a = -f) { }", "", "", 0},
      {"valid_referers none ~\\.google\\. example.com;", "\\.google\\.", "", 0},
      {"gzip_disable msie6 \"MSIE [1-6]\\.\";", "MSIE [1-6]\\.", "", 0},
      {"try_files $uri $uri/ /index.php?$args;", "", "$uri|$uri/|/index.php?$args", 2},
      {"try_files =404;", "", "=404", 0},
      // index tests the file, then redirects to its URI: both readings.
      {"index index.php index.html;", "", "index.php|index.php|index.html|index.html", 2},
      {"error_page 404 /e.html;", "", "/e.html", 0},
      {"add_header X $uri;", "", "", 0},
  };
  for (const auto& row : rows) {
    std::vector<DirectiveEntry> all;
    ASSERT_FALSE(directiveCheckParse(row.directive, all).has_value()) << row.directive;
    ASSERT_FALSE(all.empty()) << row.directive;
    const auto& d = all[0];
    EXPECT_EQ(wordsJoined(directiveCheckPatterns(d)), row.patterns) << row.directive;
    std::vector<std::string_view> paths;
    for (const auto& a : directiveCheckPathArgs(d)) paths.push_back(a.value);
    EXPECT_EQ(wordsJoined(paths), row.paths) << row.directive;
    EXPECT_EQ(directiveCheckFileTests(d), row.fileTests) << row.directive;
  }
}

TEST(DirectiveWords, ConditionsAndEndingsAreTakenApartAsNginxDoes) {
  struct Row {
    const char* directive;
    const char* condition;  // its words, joined by "|"
    const char* endAtZ;     // its pattern once "$" ends at "\z"
  };
  const Row rows[] = {
      {"if ($uri ~ ^/a$) { }", "$uri|~|^/a$", "^/a\\z"},
      {"if ( $uri ~ ^/a$ ) { }", "$uri|~|^/a$", "^/a\\z"},
      {"location ~ \"^/(a)$\" { }", "", "^/(a)\\z"},
      {"if (-f $request_filename) { }", "-f|$request_filename", ""},
      // An escaped "$" is a character, not the end.
      {"if ($uri ~ ^/a\\$) { }", "$uri|~|^/a\\$", "^/a\\$"},
  };
  for (const auto& row : rows) {
    std::vector<DirectiveEntry> all;
    ASSERT_FALSE(directiveCheckParse(row.directive, all).has_value()) << row.directive;
    if (all[0].words[0] == "if") {
      EXPECT_EQ(wordsJoined(directiveCheckCondition(all[0])), row.condition) << row.directive;
    }
    EXPECT_EQ(wordsJoined(directiveCheckPatterns(directiveCheckEndAtZ(all)[0])), row.endAtZ) << row.directive;
  }
  // The names of groups, named like a variable nginx defines or not.
  std::vector<DirectiveEntry> all;
  ASSERT_FALSE(directiveCheckParse("if ($uri ~ \"(?<args>.+)(?P<mine>x)\" ) { }", all).has_value());
  std::set<std::string> names;
  directiveCheckNamedGroups(all[0].words[3], names);
  EXPECT_EQ(names, (std::set<std::string>{"args", "mine"}));
  EXPECT_EQ(directiveCheckCaptureNames(all[0]).value_or(""), "capture name not allowed: args");
  std::vector<DirectiveEntry> mine;
  ASSERT_FALSE(directiveCheckParse("if ($uri ~ \"(?<mine>.+)\" ) { }", mine).has_value());
  EXPECT_FALSE(directiveCheckCaptureNames(mine[0]).has_value());
}

}  // namespace
}  // namespace hd::nginx
