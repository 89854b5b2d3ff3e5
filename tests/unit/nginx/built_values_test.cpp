// The values one request makes nginx build, added up over its turns: refused beyond
// kMaxBuiltValueBytes, naming the variable that counts most.
#include <gtest/gtest.h>

#include <string>

#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

TEST(BuiltValues, ValuesARequestBuildsAreBoundedInAll) {
  // Every value nginx builds stays in the request's memory until it ends, each time it is built:
  // header values, bodies, conditions, and a variable set again and again (15 such headers of
  // 330 joined Cookie lines held 207 MB and 1.2 s of CPU per request), bounded at 384 KiB: past
  // about 140 KiB nginx hands the memory back to the kernel and the next request faults it in.
  const auto lines = [](const std::string& line, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += line;
    return out;
  };
  const std::string cookies = lines("$http_cookie", 11);
  const std::string headers = lines("add_header X-A \"" + cookies + "\" always;\n", 3);
  const std::string bodyAndTest = "if ($http_cookie = \"" + cookies + "\") { return 200 \"" + cookies + cookies + "\"; }";
  const std::string setAgain = lines("set $x $http_cookie;\n", 33);
  const std::string loopingSet = "location / { set $a \"" + lines("$http_cookie", 28) + "\"; rewrite ^/(.*)$ /$1 last; }";
  std::string redirectList;
  for (int k = 0; k < 50; ++k)
    redirectList += "rewrite ^/old-" + std::to_string(k) + "$ https://$host/new-" + std::to_string(k) + " permanent;\n"
                    "if ($request_uri = /o-" + std::to_string(k) + ") { return 301 $scheme://$host/n-" + std::to_string(k) + "; }\n";
  const std::string manyHeaders = lines("add_header X-A \"$http_cookie\";\n", 8);
  const std::string fewHeaders = lines("add_header X-A \"$http_cookie\";\n", 1);
  // Each "set $a $uri" in a loop of internal redirects on an 8 KiB URI made nginx take 20 minor
  // page faults a request more; 3 of them 49, 22 of them 421 (13 ms).
  const std::string setsInLoop = "location / { " + lines("set $a $uri; ", 40) + "rewrite ^ $uri last; }";
  const std::string fewSetsInLoop = "location / { " + lines("set $a $uri; ", 3) + "rewrite ^ $uri last; }";
  // A variable nginx works out again on every read costs as it is built, where an "if" tests it
  // too: "if ($arg_a) { }" 250 times in the loop cost 35 ms a request on an 8 KiB query. A read
  // of an argument scans the query, and one of the resolved root walks the disk: counted 4 times.
  const auto testsInLoop = [&lines](const std::string& variable, int n) {
    return "location / { " + lines("if ($" + variable + ") { } ", n) + "rewrite ^ $uri last; }";
  };
  const std::string argTests = testsInLoop("arg_a", 250), rootTests = testsInLoop("realpath_root", 250),
                    scriptTests = testsInLoop("fastcgi_script_name", 250), fileTests = testsInLoop("request_filename", 200),
                    cookieTests = testsInLoop("http_cookie", 250), fewArgTests = testsInLoop("arg_a", 1),
                    fewRootTests = testsInLoop("realpath_root", 1), someRootTests = testsInLoop("realpath_root", 3),
                    twoFileTests = testsInLoop("request_filename", 2), oneFileTest = testsInLoop("request_filename", 1);
  const std::string cookieRefusal = "value too long: $http_cookie (at most 589824 bytes in all)";
  const DirectiveCase cases[] = {
      // Values nginx builds in the request's memory, with no pattern on them.
      {"set $a $uri$uri$uri$uri$uri$uri$uri$uri; set $b $a$a$a$a$a$a$a$a; set $c $b$b$b;",
       "value too long: $b (at most 589824 bytes in all)"},
      {"set $x $uri; set $x $x$x; set $x $x$x; set $x $x$x;", "value too long: $x (at most 589824 bytes in all)"},
      {"location / { try_files $uri $uri/ /index.php?$args; }\nset $key \"$uri$args\";", nullptr},
      {"location / { try_files $uri $uri/ /index.php?q=$uri&$args; }\nset $key \"$uri$args$http_cookie\";",
       "value too long: $key (at most 589824 bytes in all)"},
      {headers.c_str(), cookieRefusal.c_str()},
      {bodyAndTest.c_str(), cookieRefusal.c_str()},
      {setAgain.c_str(), "value too long: $x (at most 589824 bytes in all)"},
      {manyHeaders.c_str(), cookieRefusal.c_str()},
      {fewHeaders.c_str(), nullptr},
      {setsInLoop.c_str(), "value too long: $a (at most 589824 bytes in all)"},
      {fewSetsInLoop.c_str(), nullptr},
      {argTests.c_str(), "value too long: $arg_a (at most 589824 bytes in all)"},
      {rootTests.c_str(), "value too long: $realpath_root (at most 589824 bytes in all)"},
      {scriptTests.c_str(), "value too long: $fastcgi_script_name (at most 589824 bytes in all)"},
      {fileTests.c_str(), "value too long: $request_filename (at most 589824 bytes in all)"},
      // A read of the file's path leaves three copies of the URI (21.6 KiB a test measured).
      {twoFileTests.c_str(), "value too long: $request_filename (at most 589824 bytes in all)"},
      {oneFileTest.c_str(), nullptr},
      // The control: nginx reads these where they are, and a few tests fit.
      {cookieTests.c_str(), nullptr},
      {fewArgTests.c_str(), nullptr},
      {fewRootTests.c_str(), nullptr},
      {someRootTests.c_str(), "value too long: $realpath_root (at most 589824 bytes in all)"},
      // Of the redirects and returns that end the directives, only the one that takes builds.
      {redirectList.c_str(), nullptr},
      // Each of the 10 turns builds them again, and the earlier turns' stay (9 MB a request).
      {loopingSet.c_str(), "value too long: $a (at most 589824 bytes in all)"},
      {"location / { set $a \"$http_cookie\"; rewrite ^/(.*)$ /$1 last; }", nullptr},
      {"location / { set $a \"$http_cookie$http_cookie\"; rewrite ^/(.*)$ /$1 last; }",
       "value too long: $a (at most 589824 bytes in all)"},
      // $query_string and $arg_* are read from $args as the text made it (16 MB a request).
      {"rewrite ^/([a-z]+)\\z /b/?q=$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1 last;\n"
       "location /b/ { return 200 \"$query_string$query_string$query_string$query_string$query_string$query_string\"; }",
       "value too long: $query_string (at most 589824 bytes in all)"},
      {"rewrite ^/([a-z]+)\\z /b/?q=$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1$1 last;\n"
       "location /b/ { return 200 \"$arg_q$arg_q$arg_q$arg_q$arg_q$arg_q\"; }",
       "value too long: $arg_q (at most 589824 bytes in all)"},
      {"rewrite ^/([a-z]+)\\z /b/?q=$1 last;\nlocation /b/ { return 200 \"$arg_q $args\"; }", nullptr},
      // Reckoned on all 11 turns, 32 KiB of joined Cookie lines in a value a turn pass the bound.
      {"rewrite ^/([a-z]+)\\z /b/?q=$1 last;\nlocation /b/ { return 200 \"$arg_q $query_string $args\"; }",
       "value too long: $arg_q (at most 589824 bytes in all)"},
      {"set $key \"$scheme$request_method$host$request_uri\";\n"
       "if ($http_cookie ~* \"wordpress_logged_in\") { set $skip_cache 1; }\n"
       "if ($http_cookie = \"\") { return 204; }",
       nullptr},
      {"set $key \"$scheme$request_method$host$request_uri\";\nadd_header X-Key $key;\n"
       "if ($http_cookie = \"\") { return 200 \"$request_uri $args $http_cookie\"; }",
       "value too long: $key (at most 589824 bytes in all)"},
      {"if ($http_cookie ~* \"wordpress_logged_in\") { set $skip_cache 1; }\n"
       "rewrite ^/(.*)$ /index.php?q=$1 last;\nrewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;\n"
       "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }",
       nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A file test walks every segment of the path it tests: "try_files $uri $uri.t1 … $uri.t14
// $uri" cost 21-37 ms a request on a 1,990-deep folder chain of the site's own, 5 of them 7.8
// ms. Each is charged the bytes of its path, index names the URI's folder too.
TEST(BuiltValues, FileTestsAreChargedByThePathTheyWalk) {
  const auto tries = [](int n) {
    std::string out = "location / { try_files $uri";
    for (int k = 1; k < n; ++k) out += " $uri.t" + std::to_string(k);
    return out + " $uri; }";
  };
  std::string names = "index";
  for (int k = 0; k < 16; ++k) names += " i" + std::to_string(k) + ".html";
  const std::string fifteen = tries(15), five = tries(5), indexNames = names + ";";
  const DirectiveCase cases[] = {
      {fifteen.c_str(), "value too long: $uri (at most 589824 bytes in all)"},
      {five.c_str(), nullptr},
      {indexNames.c_str(), "value too long: $uri (at most 589824 bytes in all)"},
      {"index index.php index.html index.htm;", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
