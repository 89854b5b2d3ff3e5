// Values nginx decodes from the request stay out of the response headers a tenant's
// directives write.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

// nginx decodes the URI ("%0D%0A") and the Basic-auth user: in a response header they end
// the line and add headers of the client's choosing.
TEST(HeaderValues, DecodedRequestTextStaysOutOfHeaders) {
  const DirectiveCase cases[] = {
      {"add_header X-U $uri; return 204;", "variable not allowed in a header: $uri"},
      {"add_header X-U \"u=$document_uri\" always;", "variable not allowed in a header: $document_uri"},
      {"location ~ ^/(.*)$ { add_header X-P $1; }", "variable not allowed in a header: $1"},
      {"location ~ ^/(?<p>.*)$ { add_header X-P $p; }", "variable not allowed in a header: $p"},
      {"if ($uri ~ ^/(.*)) { add_header X-P $1; }", "variable not allowed in a header: $1"},
      // A negated match sets no captures: the location's decoded ones stand inside it.
      {"location ~ ^/(.*)$ { if ($host !~ ^www) { add_header X $1; } }", "variable not allowed in a header: $1"},
      {"add_header X-P $1;", "variable not allowed in a header: $1"},
      {"set $u $uri; set $v \"x$u\"; add_header X $v;", "variable not allowed in a header: $v"},
      {"location / { add_header X-F $request_filename; }", "variable not allowed in a header: $request_filename"},
      {"add_header X-User $remote_user;", "variable not allowed in a header: $remote_user"},
      {"expires $uri;", "variable not allowed in a header: $uri"},
      {"return 302 /x$uri;", "variable not allowed in a header: $uri"},
      {"return https://$host$uri;", "variable not allowed in a header: $uri"},
      {"location ~ ^/(.*)$ { return 301 https://$host/$1; }", "variable not allowed in a header: $1"},
      {"error_page 404 https://$host$uri;", "variable not allowed in a header: $uri"},
      {"rewrite ^ https://$host$uri permanent;", "variable not allowed in a header: $uri"},
      {"rewrite ^ $scheme://$host/$remote_user;", "variable not allowed in a header: $remote_user"},
      {"if ($host ~ ^(.*)$) { rewrite ^/(.*)$ /x; add_header X $1; }", "variable not allowed in a header: $1"},
      // Controls: the raw request line, literal text, captures of undecoded values, a
      // redirect's own captures (nginx escapes them), bodies.
      {"add_header X-R $request_uri; add_header X-Frame-Options SAMEORIGIN;", nullptr},
      {"return 301 https://$host$request_uri;", nullptr},
      {"if ($host ~* ^www\\.(.*)$) { return 301 https://$1$request_uri; }", nullptr},
      {"rewrite ^/old/(.*)$ /new/$1 permanent;", nullptr},
      {"return 200 $uri;", nullptr},
      {"location / { add_header X-A $args; expires 7d; }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
