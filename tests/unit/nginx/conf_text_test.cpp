// Directive texts read as nginx's own lexer reads them: no quoting, escape, comment or
// variable form hides a directive, and text nginx cannot read is refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "nginx/conf_text.hpp"
#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

TEST(ConfText, ForbiddenDirectivesAreFoundHoweverWritten) {
  const DirectiveCase cases[] = {
      {"root /var/www/other;", "directive not allowed: root"},
      {"location / { alias /home/other/; }", "directive not allowed: alias"},
      {"location / { if ($x) { include /etc/passwd; } }", "directive not allowed: include"},
      {"location /x { proxy_pass http://127.0.0.1:8443; }", "directive not allowed: proxy_pass"},
      {"fastcgi_pass unix:/run/php.sock;", "directive not allowed: fastcgi_pass"},
      {"access_log /var/www/other/log;", "directive not allowed: access_log"},
      {"access_log off combined;", "directive not allowed: access_log"},
      {"location / { access_log syslog:server=192.0.2.1; }", "directive not allowed: access_log"},
      {"log_not_found /var/log/x;", "directive not allowed: log_not_found"},
      {"location = /robots.txt { allow all; log_not_found off; access_log off; }", nullptr},  // control
      {"add_header X \"}\"; root /;", "directive not allowed: root"},
      {"\"root\" /;", "directive not allowed: root"},
      {"r\\oot /;", "directive not allowed: r\\oot"},
      // A quote in mid-word is an ordinary character to nginx.
      {"location /x { return 200 a\"; } location /y { alias /var/www/customers/; autoindex on; } "
       "location /z { return 200 b\"; }",
       "directive not allowed: alias"},
      {"location /x { return 200 a'; } location /m { proxy_pass http://169.254.169.254/; } "
       "location /z { return 200 b'; }",
       "directive not allowed: proxy_pass"},
      {"add_header X a\"; access_log /var/www/other/log; add_header Y b\";",
       "directive not allowed: access_log"},
      // "${" keeps only its own brace; blanks and ";" end the word as anywhere else.
      {"set $a ${x ; proxy_pass http://169.254.169.254/; set $b y};",
       "directive not allowed: proxy_pass"},
      {"return 200 ${;", "invalid variable in: ${"},
      {"set $a ${a b};", "invalid variable in: ${a"},
      // An escaped quote does not end the string; "#" hides nothing inside a word or string.
      {"add_header X \"a\\\" ; root / ; \"; alias /x;", "directive not allowed: alias"},
      {"add_header X a#b; alias /x;", "directive not allowed: alias"},
      {"# {\nalias /x;", "directive not allowed: alias"},
      {"location /a { # }\n alias /x; }", "directive not allowed: alias"},
      {"location /a { location /b { if ($x) { limit_except GET { root /; } } } }",
       "directive not allowed: root"},
      {"try_files $uri ../../other/index.html;", "\"..\" not allowed in an argument: ../../other/index.html"},
      {"error_page 404 \"/../x\";", "\"..\" not allowed in an argument: /../x"},
      {"location /u { alias /home/$remote_user/; }", "directive not allowed: alias"},
      {"root /srv/$content_type;", "directive not allowed: root"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

TEST(ConfText, UnreadableTextIsRefused) {
  const DirectiveCase cases[] = {
      {"add_header X \"unterminated;", "unterminated quoted string"},
      {"location / { deny all;", "unexpected end of directives, expecting \"}\""},
      {"deny all; }", "unexpected \"}\""},
      {"deny all", "unexpected end of directives, expecting \";\" or \"}\""},
      {"deny all\\", "unexpected end of directives, expecting \";\" or \"}\""},
      {"add_header X \"a\"b;", "unexpected \"b\""},
      {"; deny all;", "unexpected \";\""},
      {"{ deny all; }", "unexpected \"{\""},
      {"location / { deny all } ", "unexpected \"}\""},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
  // Texts built to spend the server's stack or time: a pattern nested deeper than PCRE
  // compiles, a chain of quantifiers (each overflowed the reader's stack), blocks in blocks
  // (each block's patterns were read again for every block around it), each within nginx's
  // 4 KiB of a word.
  auto times = [](std::string_view s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const std::string deepGroups =
      "location ~ \"^/" + times("(", 1900) + "a" + times(")", 1900) + "\" { try_files /$1 =404; }";
  const std::string quantifiers = "location ~ \"^/(a)" + times("{1}", 1300) + "\" { try_files /$1 =404; }";
  const std::string deepBlocks = times("location /a { ", 17) + "deny all;" + times(" }", 17);
  const std::string blocksAtTheBound = times("location /a { ", 16) + "deny all;" + times(" }", 16);
  const DirectiveCase built[] = {
      {deepGroups.c_str(), "capture may leave the site: $1"},
      {quantifiers.c_str(), "capture may leave the site: $1"},
      {deepBlocks.c_str(), "directives nested too deep"},
      {blocksAtTheBound.c_str(), nullptr},
  };
  for (const auto& tc : built) expectDirectiveOutcome(tc);
  EXPECT_TRUE(checkCustomerDirectives(std::string_view("deny all;\0root /;", 17)).has_value());
}

// A word the panel writes back (a pattern in its limited form) reads as the same word,
// whatever quotes, backslashes and tokens it holds.
TEST(ConfText, AQuotedWordReadsBackAsItself) {
  const std::string words[] = {"^/a\\.php$", "a\"b", "x\\", "\\\\", "\\\"", "a b;{}#c", "$uri\\t", "'q'", "\\n\tz", ""};
  for (const auto& w : words) {
    std::vector<DirectiveEntry> all;
    ASSERT_FALSE(directiveCheckParse("x " + directiveCheckQuoted(w) + ";", all).has_value()) << w;
    ASSERT_EQ(all.size(), 1u) << w;
    EXPECT_EQ(all[0].words.at(1), w);
  }
}

}  // namespace
}  // namespace hd::nginx
