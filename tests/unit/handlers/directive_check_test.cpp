// The tenant check of custom nginx directives.
#include <gtest/gtest.h>

#include "handlers/site/directive_check.hpp"

namespace hd::handlers::siterules {
namespace {

TEST(DirectiveCheck, Table) {
  struct Case {
    const char* text;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"", nullptr},
      {"# only a comment\n", nullptr},
      {"add_header X-Frame-Options SAMEORIGIN;\nexpires 7d;", nullptr},
      {"location /api { limit_except GET { deny all; } if ($arg_x) { return 403; } }", nullptr},
      {"gzip on; gzip_types text/css; gzip_comp_level 5;", nullptr},
      {"add_header X-Note \"a;b}c{\"; return 200 'x; root /etc';", nullptr},
      {"rewrite ^/(.*)$ /index.php?q=$1 last; # root /etc;\n", nullptr},
      {"set $x \"${host}path\";", nullptr},
      {"root /var/www/other;", "directive not allowed: root"},
      {"location / { alias /home/other/; }", "directive not allowed: alias"},
      {"location / { if ($x) { include /etc/passwd; } }", "directive not allowed: include"},
      {"location /x { proxy_pass http://127.0.0.1:8443; }", "directive not allowed: proxy_pass"},
      {"fastcgi_pass unix:/run/php.sock;", "directive not allowed: fastcgi_pass"},
      {"access_log /var/www/other/log;", "directive not allowed: access_log"},
      {"add_header X \"}\"; root /;", "directive not allowed: root"},
      {"try_files $uri ../../other/index.html;", "directive not allowed: try_files"},
      {"error_page 404 \"/../x\";", "directive not allowed: error_page"},
      {"add_header X \"unterminated;", "unterminated quoted string"},
      {"location / { deny all;", "unexpected end of directives, expecting \"}\""},
      {"deny all; }", "unexpected \"}\""},
      {"deny all", "unexpected end of directives, expecting \";\" or \"}\""},
      {"\"root\" /;", "directive not allowed: root"},
  };
  for (const auto& tc : cases) {
    auto got = checkCustomerDirectives(tc.text);
    if (tc.refusal) {
      ASSERT_TRUE(got.has_value()) << tc.text;
      EXPECT_EQ(*got, tc.refusal) << tc.text;
    } else {
      EXPECT_FALSE(got.has_value()) << tc.text << " -> " << got.value_or("");
    }
  }
}

}  // namespace
}  // namespace hd::handlers::siterules
