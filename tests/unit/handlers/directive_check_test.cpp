// The tenant check of custom nginx directives: the text is read as nginx reads it, so no
// quoting, escape, comment or variable form hides a directive or a client-set path.
#include <gtest/gtest.h>

#include "handlers/site/directive_check.hpp"

namespace hd::handlers::siterules {
namespace {

struct DirectiveCase {
  const char* text;
  // The whole message is compared, so a case fails also when the text is refused for another
  // reason than the intended one.
  const char* refusal;  // nullptr: accepted
};

// checkCustomerDirectives returns a value only when it refuses the text, so an empty result means
// accepted.
void expectDirectiveOutcome(const DirectiveCase& tc) {
  auto got = checkCustomerDirectives(tc.text);
  if (tc.refusal) {
    // ASSERT leaves only this helper, not the calling test: got is not dereferenced when empty,
    // and the caller's loop goes on with the next case.
    ASSERT_TRUE(got.has_value()) << tc.text;
    EXPECT_EQ(*got, tc.refusal) << tc.text;
  } else {
    EXPECT_FALSE(got.has_value()) << tc.text << " -> " << got.value_or("");
  }
}

// These guard against refusing too much. Forbidden words, braces and semicolons inside a quoted
// string or a comment are plain text, and client-set variables are fine where no path is built: in
// an if condition, a redirect target or the query after "?", as in "/404.html?from=$request_uri".
TEST(DirectiveCheck, OrdinaryDirectivesPass) {
  // Captures are judged by what they were matched against. $1 from a rewrite pattern or from "$uri
  // ~ ..." and the named $page of a location come from the normalised URI and may stand in a path;
  // the same $1 taken from $args is refused further down.
  const DirectiveCase cases[] = {
      {"", nullptr},
      {"# only a comment\n", nullptr},
      {"add_header X-Frame-Options SAMEORIGIN;\nexpires 7d;", nullptr},
      {"location /api { limit_except GET { deny all; } if ($arg_x) { return 403; } }", nullptr},
      {"gzip on; gzip_types text/css; gzip_comp_level 5;", nullptr},
      {"add_header X-Note \"a;b}c{\"; return 200 'x; root /etc';", nullptr},
      {"rewrite ^/(.*)$ /index.php?q=$1 last; # root /etc;\n", nullptr},
      {"rewrite ^/old/(.*)$ /new/$1 permanent;", nullptr},
      {"set $x \"${host}path\";", nullptr},
      {"location / { try_files $uri $uri/ /index.php?$args; }", nullptr},
      {"location ~ ^/shop/(?<page>[a-z]+)$ { try_files /pages/$page.html =404; }", nullptr},
      {"error_page 404 /404.html?from=$request_uri;", nullptr},
      {"if ($http_user_agent ~* (bot|crawler)) { return 403; }", nullptr},
      {"if ($uri ~ ^/a/(.*)) { rewrite ^ /b/$1 last; }", nullptr},
      {"if (!-f $request_filename) { rewrite ^ /index.php last; }", nullptr},
      {"add_header X-Q \"say \\\"hi\\\"\" always;", nullptr},
      {"return 200 a}b;", nullptr},
      // The escaped quotes keep the whole rest inside one header value.
      {"add_header X \"a\\\"; root /; add_header Y \\\"b\";", nullptr},
      {"location /x { return 301 https://$host$request_uri; }", nullptr},
      {"index index.php index.html;\ncharset utf-8;\nclient_max_body_size 20m;", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// Each text places a forbidden directive where a reader that splits words differently from nginx
// would miss it: in nested blocks, behind a string holding "}", as a quoted or escaped name, or
// after a comment holding a brace. The check has to find the directive name at the start of a
// statement at every depth.
TEST(DirectiveCheck, ForbiddenDirectivesAreFoundHoweverWritten) {
  // The message quotes the name as written, so r\oot keeps its backslash though it is recognised
  // as root. In "a\" ; root / ; " the escaped quote keeps root inside the string, and the first
  // real directive after it is alias. The last two cases refuse allowed directives because their
  // path climbs with "..", quoted or not.
  const DirectiveCase cases[] = {
      {"root /var/www/other;", "directive not allowed: root"},
      {"location / { alias /home/other/; }", "directive not allowed: alias"},
      {"location / { if ($x) { include /etc/passwd; } }", "directive not allowed: include"},
      {"location /x { proxy_pass http://127.0.0.1:8443; }", "directive not allowed: proxy_pass"},
      {"fastcgi_pass unix:/run/php.sock;", "directive not allowed: fastcgi_pass"},
      {"access_log /var/www/other/log;", "directive not allowed: access_log"},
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
      {"try_files $uri ../../other/index.html;", "directive not allowed: try_files"},
      {"error_page 404 \"/../x\";", "directive not allowed: error_page"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// Variables whose value the client chooses must not become part of a file path, whichever
// directive builds it: try_files, index, error_page, rewrite or a file test in an if. The checked
// form is normalised, so ${arg_f} and $ARG_F are both reported as $arg_f.
TEST(DirectiveCheck, ClientSetVariablesInPathsAreRefused) {
  // A variable the text defines itself is refused as well, by name and wherever it is defined:
  // "try_files /${f} =404; set $f x;" fails although the set comes after the use, so definitions
  // must be known before paths are judged. Captures from client data count the same way, as with
  // $1 matched against $args or the named group f matched against $http_x.
  const DirectiveCase cases[] = {
      {"try_files $arg_f =404;", "variable not allowed in a path: $arg_f"},
      {"try_files ${arg_f} =404;", "variable not allowed in a path: $arg_f"},
      {"try_files $ARG_F =404;", "variable not allowed in a path: $arg_f"},
      {"location / { try_files /x/$http_x_file =404; }", "variable not allowed in a path: $http_x_file"},
      {"try_files $uri /$cookie_page;", "variable not allowed in a path: $cookie_page"},
      {"try_files $request_uri =404;", "variable not allowed in a path: $request_uri"},
      {"try_files /a$args =404;", "variable not allowed in a path: $args"},
      {"try_files /a$query_string =404;", "variable not allowed in a path: $query_string"},
      {"try_files /$request =404;", "variable not allowed in a path: $request"},
      {"set $f $arg_f; try_files /$f =404;", "variable not allowed in a path: $f"},
      {"try_files /${f} =404; set $f x;", "variable not allowed in a path: $f"},
      {"index $arg_i;", "variable not allowed in a path: $arg_i"},
      {"error_page 404 /$arg_p;", "variable not allowed in a path: $arg_p"},
      {"rewrite ^ /$arg_p last;", "variable not allowed in a path: $arg_p"},
      {"if (-f /var/www/$arg_p) { return 200; }", "variable not allowed in a path: $arg_p"},
      {"if ($args ~ f=(.*)) { rewrite ^ /$1 last; }", "variable not allowed in a path: $1"},
      {"if ($http_x ~ (?<f>.+)) { set $y 1; } try_files /$f =404;",
       "variable not allowed in a path: $f"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A variable written right after another is a variable of its own, in every directive
// that takes a path and whatever comes before it.
TEST(DirectiveCheck, JoinedVariablesAreEachChecked) {
  // In "$uri$arg_f" the name of the first variable ends at the second "$". A reader that took the
  // rest of the word as one name, or stopped after the allowed $uri, would let $arg_f through. The
  // doubled "$$" must not hide the name behind it either.
  const DirectiveCase cases[] = {
      {"try_files $uri$arg_f =404;", "variable not allowed in a path: $arg_f"},
      {"location / { try_files $uri $uri$arg_f =404; }", "variable not allowed in a path: $arg_f"},
      {"try_files $document_root$arg_f =404;", "variable not allowed in a path: $arg_f"},
      {"try_files /$uri$args =404;", "variable not allowed in a path: $args"},
      {"try_files ${uri}$arg_f =404;", "variable not allowed in a path: $arg_f"},
      {"try_files $uri${arg_f} =404;", "variable not allowed in a path: $arg_f"},
      {"try_files $uri$uri$http_x_f =404;", "variable not allowed in a path: $http_x_f"},
      {"try_files $uri$$arg_f =404;", "variable not allowed in a path: $arg_f"},
      {"location ~ ^/(.*)$ { try_files /$1$cookie_f =404; }", "variable not allowed in a path: $cookie_f"},
      {"index $uri$arg_i;", "variable not allowed in a path: $arg_i"},
      {"rewrite ^ /$uri$request_uri last;", "variable not allowed in a path: $request_uri"},
      {"if (-f $document_root$arg_f) { return 200; }", "variable not allowed in a path: $arg_f"},
      {"if (!-e $uri$args) { return 404; }", "variable not allowed in a path: $args"},
      {"error_page 404 /$uri$arg_p;", "variable not allowed in a path: $arg_p"},
      {"set $f x; try_files $uri$f =404;", "variable not allowed in a path: $f"},
      // Joined normalised variables stay allowed.
      {"try_files $document_root$uri =404;", nullptr},
      {"try_files $uri$is_args =404;", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// Text that cannot be split cleanly into directives is refused as a whole, so nothing is accepted
// on a guess at where a statement or block ends.
TEST(DirectiveCheck, UnreadableTextIsRefused) {
  // The cases separate the ways a statement can break off. A missing ";" is reported at the end of
  // the text or at the "}" that comes too early; a trailing backslash has nothing to escape and
  // counts as the end; a closing quote must not be followed directly by more of the word; and a
  // statement cannot start with ";" or "{".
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
  // The length is given because a plain literal would end at the NUL and leave only "deny all;" to
  // check. Nine characters, the NUL and the seven of "root /;" make 17. Only the refusal matters
  // here, not its wording.
  EXPECT_TRUE(checkCustomerDirectives(std::string_view("deny all;\0root /;", 17)).has_value());
}

}  // namespace
}  // namespace hd::handlers::siterules
