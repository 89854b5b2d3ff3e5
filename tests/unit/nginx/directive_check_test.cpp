// The tenant check of custom nginx directives as a whole: what customers ordinarily write
// passes, documented snippets pass and their risky variants stay refused, capture names
// never shadow nginx's variables.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

TEST(DirectiveCheck, OrdinaryDirectivesPass) {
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
      // The rules customers copy from their applications' guides.
      {"try_files $uri =404;", nullptr},
      {"location / { try_files $uri $uri/ /index.php?$query_string; }", nullptr},
      {"location / { try_files $uri $uri/ /index.php$is_args$args; }", nullptr},
      {"rewrite ^/([0-9])(-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;", nullptr},
      {"if (!-e $request_filename) { rewrite . /index.php last; }", nullptr},
      {"if (-f $document_root/maintenance.html) { return 503; }", nullptr},
      {"try_files /cache/$host$uri =404;", nullptr},
      {"try_files $realpath_root$document_uri =404;", nullptr},
      // After the "?" of an internal URI every variable is query text.
      {"try_files $uri /index.php?u=$remote_user;", nullptr},
      {"error_page 404 /404.php?ct=$content_type;", nullptr},
      // Redirects name an address, not a file.
      {"rewrite ^ https://$host$request_uri permanent;", nullptr},
      {"rewrite ^ $scheme://$host/$http_x_user;", nullptr},
      {"rewrite ^/me$ /u/$arg_user redirect;", nullptr},
      {"error_page 404 https://$host/missing?from=$request_uri;", nullptr},
      {"location /u { return 302 https://$host/$http_x_user; }", nullptr},
      // Logging may be switched off, never pointed at a file.
      {"location = /robots.txt { allow all; log_not_found off; access_log off; }", nullptr},
      {"log_not_found on; location /x { access_log \"off\"; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// A named group becomes the variable of its name for the rest of the request; named like
// one nginx defines it replaces the server's value ($args while $is_args reads the real
// query), so no pattern may name a group so, whatever it is matched against.
TEST(DirectiveCheck, CaptureNamesOfNginxVariablesAreRefused) {
  const DirectiveCase cases[] = {
      {"if ($http_x ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
       "capture name not allowed: args"},
      {"if ($http_x ~ \"(?<ARGS>.+)\") { } location /q { try_files /nonexistent /${is_args}${args}; }",
       "capture name not allowed: args"},
      {"if ($request_uri ~ \"^/q/[^/]+/[^/]+/(?<args>.*)$\") { } location /q { error_page 404 /$is_args$args; }",
       "capture name not allowed: args"},
      {"location ~ ^/(?<uri>.+)$ { }", "capture name not allowed: uri"},
      {"rewrite ^/(?P<request_filename>.+)$ /x last;", "capture name not allowed: request_filename"},
      {"if ($uri ~ ^/(?'document_root'.+)) { }", "capture name not allowed: document_root"},
      {"location ~* ^/(?<Query_String>.*) { }", "capture name not allowed: query_string"},
      {"location ~^/(?<is_args>.*) { }", "capture name not allowed: is_args"},
      {"if ($host ~ (?<host>.+)) { }", "capture name not allowed: host"},
      {"if ($uri ~ (?<realpath_root>.+)) { }", "capture name not allowed: realpath_root"},
      {"if ($uri ~ (?<remote_user>.+)) { }", "capture name not allowed: remote_user"},
      {"if ($uri ~ (?<arg_f>.+)) { }", "capture name not allowed: arg_f"},
      {"if ($uri ~ (?<http_x_file>.+)) { }", "capture name not allowed: http_x_file"},
      {"if ($uri ~ (?<cookie_p>.+)) { }", "capture name not allowed: cookie_p"},
      {"if ($uri ~ (?<sent_http_location>.+)) { }", "capture name not allowed: sent_http_location"},
      {"if ($uri ~ (?<upstream_addr>.+)) { }", "capture name not allowed: upstream_addr"},
      {"valid_referers ~(?<args>.+);", "capture name not allowed: args"},
      // "set $args" changes the query $is_args reads as well, but the check cannot follow it.
      {"set $args x; location /q { try_files /nonexistent /$is_args$args; }", "variable not allowed in a path: $args"},
      // Names of the tenant's own stay usable.
      {"location ~ ^/shop/(?<page>[a-z]+)$ { try_files /pages/$page.html =404; }", nullptr},
      {"location / { try_files $uri $uri/ /index.php$is_args$args; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

// The snippets applications document that were refused although safe, beside the refusals
// that stay.
TEST(DirectiveCheck, DocumentedSafeSnippetsPassAndRiskyOnesStayRefused) {
  const DirectiveCase cases[] = {
      {"if_modified_since before; absolute_redirect off; server_tokens off; tcp_nodelay on;", nullptr},
      {"types { text/plain txt log; application/manifest+json webmanifest; }", nullptr},
      {"location = /pixel.gif { empty_gif; }\nfastcgi_hide_header X-Powered-By;\nauth_basic off;", nullptr},
      {"location ~* \\.(gif|jpg|png)$ { valid_referers none blocked server_names *.example.com ~\\.google\\.;"
       " if ($invalid_referer) { return 403; } }",
       nullptr},
      // The rewrite's own match sets its groups, whatever the "if" before matched.
      {"if ($host ~* ^www\\.(.*)$) { return 301 https://$1$request_uri; }\nrewrite ^/old/(.*)\\z /new/$1 permanent;",
       nullptr},
      {"if ($host ~* ^www\\.(.*)$) { return 301 https://$1$request_uri; }\nrewrite ^/old/(.*)\\z /new/$1 last;",
       nullptr},
      // ".." in a pattern is pattern text.
      {"location ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }", nullptr},
      {"location ~ \\..*/.*\\.php$ { return 403; }", nullptr},
      // Nothing else matches in the block, so the location's own groups stand.
      {"location ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css|png|jpg|gif|svg|woff2?)\\z { try_files $uri $1.$2; }", nullptr},
      {"rewrite ^/shop/(.*)$ /index.php/$1 last;", nullptr},
      // The refusals that stay.
      // A backend's URI need not begin with "/".
      {"location ~* ^(.+)\\.(?:\\d+)\\.(js|css|png|jpg|jpeg|gif|webp)$ { try_files $uri $1.$2; }",
       "path must start with \"/\": $1.$2"},
      {"try_files $uri $request_uri =404;", "variable not allowed in a path: $request_uri"},
      {"location /a { alias /var/www/a/; }", "directive not allowed: alias"},
      {"location ~ \\.php$ { fastcgi_pass unix:/run/php.sock; fastcgi_index index.php; }",
       "directive not allowed: fastcgi_pass"},
      {"client_body_buffer_size 1m;", "directive not allowed: client_body_buffer_size"},
      // Per response while the client reads: 64 buffers of 64m are 4 GB a connection.
      {"gzip on; gzip_types *; gzip_buffers 64 64m;", "directive not allowed: gzip_buffers"},
      {"gzip on; gzip_static on; gzip_proxied any; gzip_min_length 256; gzip_disable msie6;", nullptr},
      {"try_files /wp-content/blogs.dir/$blogid/files/$2 =404;", "variable not allowed in a path: $blogid"},
      {"auth_basic \"Members\"; auth_basic_user_file /etc/htpasswd;", "directive not allowed: auth_basic"},
      {"types { include /etc/passwd; }", "directive not allowed: include"},
      {"types { text/html html { } }", "directive not allowed: text/html"},
      {"types text/html;", "directive not allowed: types"},
      // Their zones live beside the server, where no site writes: nginx would refuse the file.
      {"limit_req zone=one burst=5;",
       "directive not available: limit_req (it needs a limit_req_zone, which no site can define yet; limit_rate limits a "
       "response's speed)"},
      {"location /dl { limit_conn addr 1; }",
       "directive not available: limit_conn (it needs a limit_conn_zone, which no site can define yet; limit_rate "
       "limits a response's speed)"},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
