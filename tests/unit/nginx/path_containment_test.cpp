// Paths a tenant's directives make: no variable a client or the tenant chooses, no capture or
// server variable that can make a "." or ".." segment (also in a URI the site's backend
// chose), internal URIs beginning with "/", file tests below the document root.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

// Where only a URI the site's own backend redirects to lets a path out, the refusal says so.
#define URI_NOTE \
  " (a URI the site's backend redirects to may end in \".\" or \"..\": match the path with a pattern and use a group that " \
  "starts with a character other than \".\")"
#define BACKEND_NOTE " (a URI the site's backend redirects to may make it \".\" or \"..\": start the group with a character other than \".\")"

TEST(PathContainment, ClientSetVariablesInPathsAreRefused) {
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
      {"if (-f $document_root/$arg_p) { return 200; }", "variable not allowed in a path: $arg_p"},
      {"if ($args ~ f=(.*)) { try_files /$1 =404; }", "variable not allowed in a path: $1"},
      {"if ($http_x ~ (?<f>.+)) { set $y 1; } try_files /$f =404;",
       "variable not allowed in a path: $f"},
      // Only variables nginx normalises or the server sets may stand in a path.
      {"location ~ ^/(?<p>.+)$ { try_files /$q =404; }", "variable not allowed in a path: $q"},
      {"set $p $remote_user; location ~ ^/(?<p>.+)$ { try_files /$p =404; }",
       "variable not allowed in a path: $p"},
      // "?" starts a query only where nginx splits a URI; in a file name it is a character.
      {"try_files /a?$remote_user =404;", "variable not allowed in a path: $remote_user"},
      {"index x?$content_type;", "variable not allowed in a path: $content_type"},
      {"try_files $uri$is_args$args =404;", "variable not allowed in a path: $args"},
      // A rewrite splits only at a "?" of its own text, so $is_args does not start a query.
      {"rewrite ^ /index.php$is_args$args last;", "variable not allowed in a path: $args"},
      {"try_files $uri /index.php$is_args$args$cookie_x;", "variable not allowed in a path: $cookie_x"},
      // nginx tells a redirect by these prefixes as written.
      {"rewrite ^ HTTPS://$remote_user last;", "variable not allowed in a path: $remote_user"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// Every variable of raw client text, in every place nginx makes a file name or an internal
// URI of an argument.
TEST(PathContainment, RawClientTextInEveryPathPlaceIsRefused) {
  struct RawVariable {
    const char* written;
    const char* name;
  };
  const RawVariable variables[] = {
      {"$remote_user", "remote_user"},   {"${remote_user}", "remote_user"},
      {"$Remote_User", "remote_user"},   {"$content_type", "content_type"},
      {"$http_x_anything", "http_x_anything"}, {"$cookie_x", "cookie_x"},
      {"$arg_x", "arg_x"},               {"$request_uri", "request_uri"},
  };
  const char* places[] = {
      "try_files /{} =404;",
      "try_files /{}$uri =404;",
      "try_files $uri /{};",
      "location / { try_files $uri $uri/ /{}/index.php?$args; }",
      "index {};",
      "index index.html x{}.html;",
      "error_page 404 /{};",
      "error_page 404 =200 /err/{}?x=1;",
      "rewrite ^ /{} last;",
      "rewrite ^/(.*)$ /x/{}/$1 break;",
      "rewrite ^ {};",
      "if (-f $document_root/{}) { return 200; }",
      "if (!-d $document_root/srv/{}) { return 404; }",
      "if (!-e \"$document_root/x/{}\") { return 404; }",
      "if ( -x $document_root/{} ) { return 403; }",
  };
  for (const auto& v : variables) {
    const std::string refusal = std::string("variable not allowed in a path: $") + v.name;
    for (std::string_view place : places) {
      std::string text(place);
      text.replace(text.find("{}"), 2, v.written);
      expectDirectiveOutcome({text.c_str(), refusal.c_str()});
    }
  }
}

// A variable written right after another is a variable of its own, in every directive
// that takes a path and whatever comes before it.
TEST(PathContainment, JoinedVariablesAreEachChecked) {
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
      {"if (-f $document_root/$uri$arg_f) { return 200; }", "variable not allowed in a path: $arg_f"},
      {"error_page 404 /$uri$arg_p;", "variable not allowed in a path: $arg_p"},
      {"set $f x; try_files $uri$f =404;", "variable not allowed in a path: $f"},
      // Joined normalised variables stay allowed.
      {"try_files $document_root$uri =404;", nullptr},
      {"try_files $uri$is_args =404;", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A capture in a path place passes only where its pattern shows it cannot make a "." or
// ".." segment with what stands beside it: nginx fills captures in at request time, after
// any text test of the directive.
TEST(PathContainment, CapturesThatCanMakeADotSegmentAreRefused) {
  const DirectiveCase cases[] = {
      // Captures glued together, or beside a literal dot, in every path place.
      {"location ~ ^/(\\.)x/(.*)$ { try_files /$1$1/$1$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/(.*)$ { try_files /.$1/.$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(?<d>\\.)x/(?<rest>.*)$ { try_files /$d$d/$d$d/$rest =404; }",
       "capture may leave the site: $d"},
      {"location ~ ^/(?P<D>\\.)x/ { try_files /$d$d/x =404; }", "capture may leave the site: $d"},
      {"location ~ ^/(?'d'\\.)x/ { try_files /$d$d/x =404; }", "capture may leave the site: $d"},
      // A POSIX class holds what it names: [[:punct:]] takes ".", so "$1" may be "..".
      {"location ~ ^/a([[:punct:]]+)/(.*)$ { try_files /$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/(.*)$ { try_files /${1}${1}/${1}${1}/$2 =404; }", "capture may leave the site: $1"},
      {"rewrite ^/(\\.)x/(.*)$ /$1$1/$1$1/$2 break;", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/(.*)$ { error_page 404 /$1$1/$1$1/$2; return 404; }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/(.*)/$ { index /$1$1/$1$1/$2; }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/(.*)$ { if (-f $document_root/$1$1/$1$1/$2) { return 200; } }",
       "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/ { if (!-d $document_root/srv/$1$1/x) { return 404; } }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.)x/ { if ( -e \"$document_root/$1$1/x\" ) { return 404; } }", "capture may leave the site: $1"},
      // An empty capture between two dots; an optional group left unset is empty too.
      {"location ~ ^/x([0-9]*)/(.*)$ { try_files /.$1./.$1./$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/x(\\d+)?/(.*)$ { try_files /.$1./$2 =404; }", "capture may leave the site: $1"},
      {"location ~ \"^/a(\\.{0,2})/(.*)$\" { try_files /$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(x|\\.)y/(.*)$ { try_files /$1$1/$2 =404; }", "capture may leave the site: $1"},
      // A capture that starts inside a segment: "/x../a" gives "../a".
      {"location ~ ^/x(.*)$ { try_files /$1 =404; }", "capture may leave the site: $1"},
      {"location ~* ^/X(.+)$ { rewrite ^ /p/$1 last; try_files /$1 =404; }", "capture may leave the site: $1"},
      // Classes that take "." as well: \S, \D, \W, negated classes, ".".
      {"location ~ ^/a(\\S)(\\S)/(.*)$ { try_files /$1$2/$3 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/a(\\D\\W)/(.*)$ { try_files /$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/a([^a-z]+)/(.*)$ { try_files /$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/a(.)/(.*)$ { try_files /$1$1/$2 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(\\.?)(\\.?)x/(.*)$ { try_files /$1$2/$3 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/([0-9]+)(\\.?)(\\.?)x/ { try_files /$1/$2$3/x =404; }", "capture may leave the site: $2"},
      // "$" also matches before a final line break, which ends no segment: "/f/..%0A" makes
      // a capture up to "$" "..".
      {"location ~ ^/([^/]*)/(.*)$ { try_files /$2/$1 =404; }",
       "capture may leave the site: $2 (write \\z instead of $)" BACKEND_NOTE},
      // A decoded "?" of the URI ends an internal URI that is split once filled in.
      {"location ~ ^/x/([^/]+)$ { try_files $uri /p/$1/; }", "capture may leave the site: $1 (write \\z instead of $)" BACKEND_NOTE},
      // The rewrite's own pattern fills its replacement, whatever the location matched.
      {"location ~ ^/([a-z]+)/(.*)$ { rewrite ^/(\\.)x/(.*)$ /$1$1/$2 last; }", "capture may leave the site: $1"},
      // Any pattern matched later inside the location replaces its captures.
      {"location ~ ^/([a-z]+)/ { if ($uri ~ ^/(\\.)x/) { set $a 1; } try_files /$1$1$uri =404; }",
       "capture may leave the site: $1"},
      {"location ~ ^/([a-z]+)/ { location ~ ^/a/(\\.)x/ { try_files /$1$1/x =404; } }",
       "capture may leave the site: $1"},
      // A negated match sets no captures: inside its block they are still the location's.
      {"location ~ ^/(\\.)x/(.*)$ { if ($uri !~ ^/([a-z]+)/) { try_files /$1$1/$1$1/$2 =404; } }",
       "capture may leave the site: $1"},
      // A range holds "." and "/" wherever they fall in it, not only at its ends.
      {"location ~ ^/a([!-~]+)\\z { try_files /$1 =404; }", "capture may leave the site: $1"},
      {"location ~ ^/a([,-/]+)\\z { try_files /$1 =404; }", "capture may leave the site: $1"},
      // Where no pattern of the text sets them, captures come from the server's own
      // configuration or a location passed before.
      {"location /x { try_files /x$1/y =404; }", "capture may leave the site: $1"},
      {"try_files /$1.html =404;", "capture may leave the site: $1"},
      {"location @n { try_files /$p.html =404; } location ~ ^/(?<p>[a-z]+)$ { }", "capture may leave the site: $p"},
      // A pattern this check cannot follow gives its captures every shape.
      {"location ~ \"(?x) ^/ (.) x/\" { try_files /$1$1/x =404; }", "capture may leave the site: $1"},
      {"location ~ ^/(?|(a)|(\\.))x/ { try_files /$1$1/x =404; }", "capture may leave the site: $1"},
      // Server variables glued into a dot segment, and literal dot segments.
      {"try_files $uri.$is_args./secret.txt =404;", "variable may leave the site: $uri"},
      {"try_files /../index.html =404;", "\"..\" not allowed in an argument: /../index.html"},
      // A "." segment names the same directory.
      {"try_files /./index.html =404;", nullptr},
      {"rewrite ^ /a/. last;", nullptr},
      // The control: a capture the pattern starts at a segment and a literal keeps apart.
      {"location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }", nullptr},
      // A ".." that ends the path names the directory above its last segment and nothing in
      // it: an internal URI may end so (a backend's may anyway), a file name be tested so.
      {"location ~ ^/old/(.*)$ { rewrite ^/old/(.*)$ /new/$1 last; }", nullptr},
      {"location ~ ^/x/([^/]+)$ { error_page 404 /p/$1; return 404; }", nullptr},
      {"location / { try_files $uri $uri.html; }", nullptr},
      {"location ~ ^/x/([^/]+)$ { if (-d $document_root/p/$1) { } try_files /p/$1/ =404; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// What customers use keeps passing, and so do captures the pattern keeps whole.
TEST(PathContainment, CapturesThePatternKeepsInsideASegmentPass) {
  const DirectiveCase cases[] = {
      {"location / { try_files $uri $uri/ /index.php?$args; }", nullptr},
      {"location / { try_files $uri $uri/ /index.php?$query_string; }", nullptr},
      {"location / { try_files $uri $uri/ /index.php?$args; }\n"
       "location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" { return 403; }\n"
       "if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }",
       nullptr},
      {"location / { try_files $uri @rewrite; }\nlocation @rewrite { rewrite ^/(.*)$ /index.php?q=$1; }\n"
       "location ~ ^/sites/.*/files/styles/ { try_files $uri @rewrite; }",
       nullptr},
      {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;\n"
       "rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;",
       nullptr},
      // A final "." or ".." names a directory, which a file test never takes.
      {"location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }", nullptr},
      {"location ~ ^/(.*)$ { if (-f $document_root/cache/$1) { return 403; } }", nullptr},
      {"return 301 https://$host$request_uri;", nullptr},
      // A whole segment between two "/", a literal character no capture can take away.
      {"location ~ ^/x/([^/]+)/ { try_files /p/$1/index.html =404; }", nullptr},
      {"location ~ ^/(.+)\\.html$ { try_files /static/$1.html =404; }", nullptr},
      {"location ~ ^/(\\.)x/(.*)$ { try_files /$12/$2 =404; }", nullptr},  // "$1" then "2"
      {"location ~ ^/(?<n>[a-z0-9_-]+)/ { try_files /users/$n.json =404; }", nullptr},
      {"rewrite ^/old/(.*)\\z /new/$1 last;", nullptr},
      // The rewrite's own pattern fills its replacement.
      {"location ~ ^/(\\.)x/(.*)$ { rewrite ^/([a-z]+)/ /p/$1.html last; }", nullptr},
      {"if ($uri ~ ^/a/(.*)) { rewrite ^ /b/$1 last; }", nullptr},
      // After the first "?" captures are query text.
      {"location ~ ^/(\\.)x/(.*)$ { try_files $uri /index.php?a=$1$1/$1$1/$2; }", nullptr},
      {"location ~ ^/(\\.)x/(.*)$ { rewrite ^ /index.php?p=$1$1 last; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A file test takes a file-system path with no root in front: anything but the request's
// own file or a path below the document root is an oracle over the whole disk.
TEST(PathContainment, FileTestsStayInTheSite) {
  const DirectiveCase cases[] = {
      {"if (-f /var/www/customers/b/public_html/wp-config.php) { return 200 \"B has WP\"; }",
       "file test must stay in the site: /var/www/customers/b/public_html/wp-config.php"},
      {"location /etc/ { if (-e $uri) { return 200 exists; } return 404; }", "file test must stay in the site: $uri"},
      {"if (!-d /etc) { return 404; }", "file test must stay in the site: /etc"},
      {"if (-x $document_root) { return 403; }", "file test must stay in the site: $document_root"},
      {"if (-f ${document_root}x) { return 403; }", "file test must stay in the site: ${document_root}x"},
      {"if (-f $request_filename/x) { return 403; }", "file test must stay in the site: $request_filename/x"},
      {"if (-f $request_filename$1) { return 403; }", "file test must stay in the site: $request_filename$1"},
      {"if (-f $document_root$uri/x) { return 403; }", "file test must stay in the site: $document_root$uri/x"},
      {"if (-f $document_root$host.gz) { return 403; }", "file test must stay in the site: $document_root$host.gz"},
      {"if (-f $document_root$request_uri) { }", "file test must stay in the site: $document_root$request_uri"},
      // A fixed suffix without "/" adds no segment: the precompressed-file and minify snippets.
      {"if (-f $request_filename.bak) { return 403; }", nullptr},
      {"if (-f $request_filename.gzip) { rewrite ^ $uri.gzip break; }", nullptr},
      {"location ~ \\.css\\z { if (-f $document_root$uri.gz) { add_header Content-Encoding gzip; } }", nullptr},
      {"if (!-f ${request_filename}.min) { return 404; }", nullptr},
      {"if (-f $realpath_root/x) { return 403; }", "file test must stay in the site: $realpath_root/x"},
      {"if (-f x$document_root/x) { return 403; }", "file test must stay in the site: x$document_root/x"},
      // What the generated search found: any operand from "/" is a path of the whole disk.
      {"if (-x \"/index.php\") { }", "file test must stay in the site: /index.php"},
      {"if (!-x /$host) { rewrite ^ /index.html break; }", "file test must stay in the site: /$host"},
      {"if (!-f $uri/) { }", "file test must stay in the site: $uri/"},
      {"if (-e $uri.html) { }", "file test must stay in the site: $uri.html"},
      {"if (-f \"/${fastcgi_script_name}\") { }", "file test must stay in the site: /${fastcgi_script_name}"},
      {"if (-f \"/.\") { return 200; }", "file test must stay in the site: /."},
      {"if (!-e $request_filename) { rewrite ^ /index.php last; }", nullptr},
      {"if (-f $document_root/maintenance.html) { return 503; }", nullptr},
      {"if (!-f ${request_filename}) { return 404; }", nullptr},
      {"if (-d ${document_root}/cache) { return 403; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// nginx puts the root in front of a file name or an internal URI as written: without a
// leading "/" it names a sibling of the document root.
TEST(PathContainment, InternalURIsStartWithASlash) {
  const DirectiveCase cases[] = {
      {"location / { rewrite ^ x break; }", "path must start with \"/\": x"},
      // The group took the URI's "/": the refusal names the form that keeps it outside.
      {"rewrite ^(.*)$ $1.php last;",
       "path must start with \"/\": $1.php (write \"rewrite ^/(.*)$ /$1.php\": the \"/\" before the group)"},
      {"rewrite ^/(.*)$ /$1.php last;", nullptr},
      {"try_files x =404;", "path must start with \"/\": x"},
      {"try_files $uri x.html;", "path must start with \"/\": x.html"},
      {"try_files $host/x =404;", "path must start with \"/\": $host/x"},
      {"error_page 404 x.html;", "path must start with \"/\": x.html"},
      {"rewrite ^/([a-z]+)\\z $1 last;", "path must start with \"/\": $1"},
      {"rewrite ^/([_0-9a-zA-Z-]+/)?(wp-(content|admin|includes).*) $2 last;", "path must start with \"/\": $2"},
      {"location ~ ^/(?<p>[a-z]*)\\z { try_files $p/x =404; }", "path must start with \"/\": $p/x"},
      // What the generated search found: the first character once the variables are filled in.
      {"try_files static /index.php$is_args$args;", "path must start with \"/\": static"},
      {"try_files .bak/wp-config.php =404;", "path must start with \"/\": .bak/wp-config.php"},
      {"rewrite ^/q/[^/]+/[^/]+/(?<rest>.*)$ \"a/${SERver_Name}?\" last;", "path must start with \"/\": a/${SERver_Name}?"},
      {"rewrite ^ $host last;", "path must start with \"/\": $host"},
      {"rewrite ^/([^/]+)/(.*)$ $3.$1/$2.$1/$document_root$3 break;",
       "path must start with \"/\": $3.$1/$2.$1/$document_root$3"},
      {"rewrite ^/q/[^/]+/[^/]+/(.*)$ \"$2.$2/a/maintenance.html\" last;",
       "path must start with \"/\": $2.$2/a/maintenance.html"},
      {"rewrite \"^/ind\\\\p{L}*?\\\\z\" cache break;", "path must start with \"/\": cache"},
      // In a rewrite "@" names no location: "<root>@fallback".
      {"rewrite ^ @fallback; location @fallback { return 404; }", "path must start with \"/\": @fallback"},
      {"location / { rewrite ^ /x break; }", nullptr},
      {"location / { try_files $uri @fallback; } location @fallback { return 404; }", nullptr},
      {"try_files $uri =404;", nullptr},
      {"error_page 404 = @fallback; location @fallback { return 404; }", nullptr},
      {"rewrite ^(/[a-z]+)\\z $1.html last;", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A site's own backend may redirect internally (X-Accel-Redirect) to a URI with "." and
// empty segments and without a leading "/": a group of a whole segment then holds ".", and
// two of them joined make "..".
TEST(PathContainment, CapturesOfURIsTheBackendChoosesAreRefusedWhereTheyCanJoinToDots) {
  const DirectiveCase cases[] = {
      {"location ^~ /q/ { location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; } }",
       "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/([^/]+)/([^/]+)/(.+)\\z { try_files /$1$2/$1$2/$3 =404; }",
       "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1./$1./$2 =404; }", "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/(?<d>[^/]+)/(?<r>.+)\\z { try_files /$d$d/$d$d/$r =404; }",
       "capture may leave the site: $d" BACKEND_NOTE},
      {"rewrite ^/q/([^/]+)/(.+)\\z /$1$1/$1$1/$2 break;", "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/(\\.)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; }", "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/([^/]+)/(.+)\\z { if (-f $document_root/$1$1/$1$1/$2) { return 200 found; } }",
       "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/([^/]*)/(.+)\\z { error_page 404 /$1$1/$2; return 404; }", "capture may leave the site: $1" BACKEND_NOTE},
      // A group from the URI's start: a backend's URI need not begin with "/".
      {"rewrite ^(.*)\\z $1.php last;",
       "path must start with \"/\": $1.php (write \"rewrite ^/(.*)\\z /$1.php\": the \"/\" before the group)"},
      // $uri itself may end in "." there.
      {"error_page 404 $uri./x;", "variable may leave the site: $uri" URI_NOTE},
      // nginx lets ".." by before the "?" that ends a backend's URI ("/q/..?x"): a group of
      // the last segment holds "..", and $uri ends in it.
      {"location ~ ^/q/([^/]+)\\z { try_files /$1/$1/tenantb/public_html/wp-config.php =404; }",
       "capture may leave the site: $1" BACKEND_NOTE},
      {"location ~ ^/q/(?<d>[^/]+)\\z { error_page 404 /$d/$d/x; return 404; }", "capture may leave the site: $d" BACKEND_NOTE},
      {"rewrite ^/q/(.+)\\z /a/$1/b last;", "capture may leave the site: $1" BACKEND_NOTE},
      {"location / { try_files $uri/$uri/x =404; }", "variable may leave the site: $uri" URI_NOTE},
      {"location / { try_files $uri/index.html =404; }", "variable may leave the site: $uri" URI_NOTE},
      {"rewrite ^ $uri/x last;", "variable may leave the site: $uri" URI_NOTE},
      {"location / { if (-e $document_root/$uri/x) { return 403; } }", "variable may leave the site: $uri" URI_NOTE},
      {"location / { try_files /$uri$uri =404; }", "variable may leave the site: $uri" URI_NOTE},
      // Controls: a group whose first character is no ".", the rules customers use.
      {"location ~ ^/q/([^/.][^/]*)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; }", nullptr},
      {"location ~ ^/q/([^/.][^/]*)\\z { try_files /$1/$1/x =404; }", nullptr},
      // A final "..": a directory one level up at most, or a URI ending in ".." as a backend's may.
      {"location / { try_files $uri $uri/ =404; if (-d $request_filename) { } }", nullptr},
      {"location / { try_files $uri $uri/ =404; if (!-e $document_root$uri) { } }", nullptr},
      {"location / { if (-e $document_root/$uri) { } try_files /$uri $uri.html $uri/ @x; } location @x { }", nullptr},
      {"location /a/ { error_page 404 $uri; }", nullptr},
      {"rewrite ^/old/(.*)\\z /new/$1 last;\nlocation ~ ^/q/(.+)\\z { try_files /a/$1/ /b/$1 =404; }", nullptr},
      {"location ~ ^/q/([a-z0-9_-]+)/(.+)\\z { try_files /$1$1/$2 =404; }", nullptr},
      {"location / { try_files $uri $uri/ /index.php?$args; }", nullptr},
      {"rewrite ^(/.*)\\z $1.php last;", nullptr},
      {"location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
