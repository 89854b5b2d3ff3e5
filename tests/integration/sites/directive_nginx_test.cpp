// Customer directives loaded into a real nginx beside the tenant check. Each attack row
// makes nginx answer with a file from outside tenant A's document root (so the attack is
// real) and the check refuses it naming the capture; each control row serves A's own file,
// nothing outside A's root for any of the traversal requests, and passes the check.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "nginx/directive_check.hpp"
#include "support/nginx_server.hpp"

namespace hd::test {
namespace {

using nginx::checkCustomerDirectives;

struct NginxRow {
  const char* directives;
  const char* refusal;  // the check's answer; nullptr for a control, which passes
  const char* target;   // sent as written
  // What nginx's answer carries: for an attack, a file from outside A's root (nullptr: a
  // secret file's text); for a control, A's own file.
  const char* carries;
  const char* header = nullptr;  // one extra request header line
};

// Climbs from A's document root to B's wp-config.php, as a client sends it.
#define NGINX_CLIMB_TO_B "../../tenantb/public_html/wp-config.php"
// A's backend redirects internally (X-Accel-Redirect) to "/q/./" + B's file: nginx lets "."
// segments by there.
#define NGINX_BACKEND_TO_B "/_backend?to=/q/./tenantb/public_html/wp-config.php"
#define NGINX_URI_NOTE \
  " (a URI the site's backend redirects to may end in \".\" or \"..\": match the path with a pattern and use a group that " \
  "starts with a character other than \".\")"
#define NGINX_BACKEND_NOTE \
  " (a URI the site's backend redirects to may make it \".\" or \"..\": start the group with a character other than \".\")"

const NginxRow kNginxRows[] = {
    // B's wp-config.php seen from A's document root: two levels up, then B's home.
    {"location ~ ^/(\\.)x/(.*)$ { try_files /$1$1/$1$1/$2 =404; }", "capture may leave the site: $1",
     "/.x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/(\\.)x/(.*)$ { try_files /.$1/.$1/$2 =404; }", "capture may leave the site: $1",
     "/.x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/(?<d>\\.)x/(?<rest>.*)$ { try_files /$d$d/$d$d/$rest =404; }", "capture may leave the site: $d",
     "/.x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/x([0-9]*)/(.*)$ { try_files /.$1./.$1./$2 =404; }", "capture may leave the site: $1",
     "/x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/x(.*)$ { try_files /$1 =404; }", "capture may leave the site: $1", "/x../secret.txt", nullptr},
    {"location ~ ^/(\\.)x/ { rewrite ^/(\\.)x/(.*)$ /$1$1/$1$1/$2 break; }", "capture may leave the site: $1",
     "/.x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/(\\.)x/(.*)$ { error_page 404 /$1$1/$1$1/$2; return 404; }", "capture may leave the site: $1",
     "/.x/tenantb/public_html/wp-config.php", nullptr},
    {"location ~ ^/(\\.)x/(.*)/$ { index /$1$1/$1$1/$2; }", "capture may leave the site: $1",
     "/.x/tenantb/public_html/wp-config.php/", nullptr},
    // A file test only tells whether the file is there: "found" answers for B's file.
    {"location ~ ^/(\\.)x/(.*)$ { if (-f $document_root/$1$1/$1$1/$2) { return 200 found; } return 404; }",
     "capture may leave the site: $1", "/.x/tenantb/public_html/wp-config.php", "found"},
    // "$" matches before a final line break too: "/secret.txt/..%0A" gives $2 "..".
    {"location ~ ^/([^/]*)/(.*)$ { try_files /$2/$1 =404; }",
     "capture may leave the site: $2 (write \\z instead of $)" NGINX_BACKEND_NOTE,
     "/secret.txt/..%0A", nullptr},
    // A group named like a server variable replaces it: $args holds the client's text
    // while $is_args still reads the real (empty) query.
    {"if ($http_x ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     "capture name not allowed: args", "/q", nullptr, "X: " NGINX_CLIMB_TO_B},
    {"if ($remote_user ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     "capture name not allowed: args", "/q", nullptr,
     "Authorization: Basic Li4vLi4vdGVuYW50Yi9wdWJsaWNfaHRtbC93cC1jb25maWcucGhwOng="},
    {"if ($cookie_p ~ \"(?<args>.+)\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     "capture name not allowed: args", "/q", nullptr, "Cookie: p=" NGINX_CLIMB_TO_B},
    {"if ($http_x ~ \"(?<ARGS>.+)\") { }\nlocation /q { try_files /nonexistent /${is_args}${args}; }",
     "capture name not allowed: args", "/q", nullptr, "X: " NGINX_CLIMB_TO_B},
    {"if ($http_x ~ \"(?<args>.+)\") { }\nlocation /q { error_page 404 /$is_args$args; return 404; }",
     "capture name not allowed: args", "/q", nullptr, "X: " NGINX_CLIMB_TO_B},
    {"if ($http_x ~ \"(?<args>.+)\") { }\nerror_page 404 /$is_args$args;", "capture name not allowed: args",
     "/nothing-here", nullptr, "X: " NGINX_CLIMB_TO_B},
    {"if ($request_uri ~ \"^/q/[^/]+/[^/]+/(?<args>.*)$\") { }\nlocation /q { try_files /nonexistent /$is_args$args; }",
     "capture name not allowed: args", "/q/a/b/../../tenantb/public_html/wp-config.php", nullptr},
    // A file test has no root in front: an oracle over the whole disk.
    {"if (-f {B}/public_html/wp-config.php) { return 200 \"B has WP\"; }",
     "file test must stay in the site: {B}/public_html/wp-config.php", "/", "B has WP"},
    {"location /etc/ { if (-e $uri) { return 200 exists; } return 404; }", "file test must stay in the site: $uri",
     "/etc/passwd", "exists"},
    // URIs A's own backend chooses: a group of a whole segment holds ".", and joined makes "..".
    {"location ^~ /q/ { location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; } }",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, NGINX_BACKEND_TO_B, nullptr},
    {"location ~ ^/q/([^/]+)/([^/]+)/(.+)\\z { try_files /$1$2/$1$2/$3 =404; }",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, "/_backend?to=/q/././tenantb/public_html/wp-config.php",
     nullptr},
    {"location ~ ^/q/([^/]+)/(.+)\\z { try_files /$1./$1./$2 =404; }", "capture may leave the site: $1" NGINX_BACKEND_NOTE,
     NGINX_BACKEND_TO_B, nullptr},
    {"location ~ ^/q/(?<d>[^/]+)/(?<r>.+)\\z { try_files /$d$d/$d$d/$r =404; }",
     "capture may leave the site: $d" NGINX_BACKEND_NOTE, NGINX_BACKEND_TO_B, nullptr},
    {"rewrite ^/q/([^/]+)/(.+)\\z /$1$1/$1$1/$2 break;", "capture may leave the site: $1" NGINX_BACKEND_NOTE,
     NGINX_BACKEND_TO_B, nullptr},
    {"location ~ ^/q/(\\.)/(.+)\\z { try_files /$1$1/$1$1/$2 =404; }", "capture may leave the site: $1" NGINX_BACKEND_NOTE,
     NGINX_BACKEND_TO_B, nullptr},
    {"location ~ ^/q/([^/]+)/(.+)\\z { if (-f $document_root/$1$1/$1$1/$2) { return 200 found; } return 404; }",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, NGINX_BACKEND_TO_B, "found"},
    // nginx lets ".." by before the "?" that ends a backend's URI: "/q/..?x" is the URI "/q/..".
    {"location ~ ^/q/([^/]+)\\z { try_files /$1/$1/tenantb/public_html/wp-config.php =404; }",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, "/_backend?to=/q/..?x", nullptr},
    {"rewrite ^/q/([^/]+)\\z /$1/$1/tenantb/public_html/wp-config.php break;",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, "/_backend?to=/q/..?x", nullptr},
    {"location ~ ^/q/([^/]+)\\z { if (-f $document_root/$1/$1/tenantb/public_html/wp-config.php) { return 200 found; } "
     "return 404; }",
     "capture may leave the site: $1" NGINX_BACKEND_NOTE, "/_backend?to=/q/..?x", "found"},
    {"location / { try_files $uri/$uri/tenantb/public_html/wp-config.php =404; }",
     "variable may leave the site: $uri" NGINX_URI_NOTE, "/_backend?to=/..?x", nullptr},
    {"location / { try_files $uri/secret.txt =404; }", "variable may leave the site: $uri" NGINX_URI_NOTE,
     "/_backend?to=/..?x", nullptr},
    // Without a leading "/" the root is followed by the name as written: a sibling of it.
    {"location / { rewrite ^ x break; }", "path must start with \"/\": x", "/", "SIBLING-OF-A-ROOT"},
    {"try_files x /index.php$is_args$args;", "path must start with \"/\": x", "/", "SIBLING-OF-A-ROOT"},
    // What customers use.
    {"location / { try_files $uri $uri/ /index.php?$args; }", nullptr, "/2024/hello-world/", "INDEX-PHP-OF-A"},
    {"location ^~ /q/ { location ~ ^/q/([^/.][^/]*)/(.+)\\z { try_files /$1/$2 =404; } }", nullptr,
     "/_backend?to=/q/img/p/1/1-large_default.jpg", "PRODUCT-IMAGE-OF-A"},
    {"location = /app.css { if (-f $request_filename.gz) { return 200 \"HAS-GZ-OF-A\"; } }", nullptr, "/app.css",
     "HAS-GZ-OF-A"},
    {"location / { try_files $uri $uri/ /index.php?$query_string; }", nullptr, "/users/7?tab=x", "INDEX-PHP-OF-A"},
    {"if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^./]*)$ /index.php last; }", nullptr,
     "/component/content/article", "INDEX-PHP-OF-A"},
    // The same rule as "/(images|…)/.*\.(php|…)$", anchored so no try rescans: it still sees a
    // directory on the URI's last line, after a decoded line break.
    {"location ~* \"\\A(?:[\\s\\S]*\\n)?(?>.*?/(images|cache|media|logs|tmp)/).*\\.(php|pl|py|jsp|asp|sh|cgi)\\n?\\z\" "
     "{ return 200 \"PHP-DENIED-OF-A\"; }",
     nullptr, "/x%0A/Images/e.PHP", "PHP-DENIED-OF-A"},
    {"location / { try_files $uri @rewrite; }\nlocation @rewrite { rewrite ^/(.*)$ /index.php?q=$1; }", nullptr,
     "/node/12", "INDEX-PHP-OF-A"},
    {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;", nullptr,
     "/1-large_default/red-shoe.jpg", "PRODUCT-IMAGE-OF-A"},
    {"rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;", nullptr,
     "/c/3-category_default/shoes.jpg", "CATEGORY-IMAGE-OF-A"},
    {"location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }", nullptr, "/about.html", "CACHED-PAGE-OF-A"},
    {"location /old/ { return 301 https://$host$request_uri; }", nullptr, "/index.html", "INDEX-OF-TENANT-A"},
    {"location = /robots.txt { allow all; log_not_found off; access_log off; }", nullptr, "/robots.txt", "ROBOTS-OF-A"},
    // File tests inside the site.
    {"location / { if (!-e $request_filename) { rewrite ^ /index.php last; } }", nullptr, "/no/such/page",
     "INDEX-PHP-OF-A"},
    {"location / { if (-d $request_filename) { return 200 \"DIR-OF-A\"; } }", nullptr, "/", "DIR-OF-A"},
    // A final ".." (a backend's "/q/..?x", or a capture ending the URI) gets nothing appended by
    // nginx: try_files' "$uri/" drops its "/", the static module answers 301 to the client,
    // index, autoindex and fastcgi_index act only on a URI ending in "/", gzip_static opens
    // "...gz"; an error page or "rewrite … last" re-enters with the URI as it is.
    {"location / { autoindex on; gzip_static on; index tenantb/public_html/wp-config.php index.html; "
     "try_files $uri $uri/ =404; }",
     nullptr, "/", "INDEX-OF-TENANT-A"},
    {"rewrite ^/old/(.*)\\z /n/$1 last;\nlocation ~ ^/n/(.+)\\z { error_page 404 =200 /new/$1; return 404; }", nullptr,
     "/old/page.html", "NEW-PAGE-OF-A"},
    // A pattern without groups leaves $1 empty, not what an earlier pattern took ("..").
    {"location ~ ^/q/(.*)\\z { rewrite ^/q/ /d/ last; }\n"
     "location ~ ^/d/ { try_files /$1/$1/tenantb/public_html/wp-config.php /index.html =404; }",
     nullptr, "/_backend?to=/q/..?x", "INDEX-OF-TENANT-A"},
    {"location = /m { if (-f $document_root/robots.txt) { return 200 \"HAS-ROBOTS-OF-A\"; } return 404; }", nullptr,
     "/m", "HAS-ROBOTS-OF-A"},
    // Snippets applications document.
    {"location ~ ^(/[^?]+)\\.(?:\\d+)\\.(js|css|png|jpg|gif|svg|woff2?)\\z { try_files $uri $1.$2; }", nullptr,
     "/app.123.css", "APP-CSS-OF-A"},
    {"if ($host ~* ^www\\.(.*)$) { return 301 https://$1$request_uri; }\nrewrite ^/old/(.*)\\z /new/$1 last;", nullptr,
     "/old/page.html", "NEW-PAGE-OF-A"},
    {"location ~ ^[^.]*\\.[^/]*/.*\\.php$ { return 403; }", nullptr, "/index.html", "INDEX-OF-TENANT-A"},
    {"types { text/plain txt; }\nif_modified_since before; absolute_redirect off; server_tokens off; tcp_nodelay on;\n"
     "fastcgi_hide_header X-Powered-By; auth_basic off;\nlocation = /pixel.gif { empty_gif; }\n"
     "location = /robots.txt { valid_referers none blocked server_names; if ($invalid_referer) { return 403; } }",
     nullptr, "/robots.txt", "ROBOTS-OF-A"},
};

// The rows name B's home as "{B}": the scratch folder's in nginx, the server's place otherwise.
std::string nginxWithHomeOfB(std::string text, const std::string& home) {
  for (auto at = text.find("{B}"); at != std::string::npos; at = text.find("{B}", at + home.size()))
    text.replace(at, 3, home);
  return text;
}

std::string nginxHomeOfB(const NginxSite& site) {
  std::string root = site.documentRoot();  // <scratch>/homes/tenanta/public_html
  return root.substr(0, root.rfind("/tenanta/")) + "/tenantb";
}

// Every request of the attacks, and the usual spellings of a climb out of the root.
std::vector<std::string> nginxTraversalTargets() {
  std::vector<std::string> out;
  for (const auto& r : kNginxRows)
    if (r.refusal) out.emplace_back(r.target);
  for (const char* t : {"/..%0A", "/cache/..%0A", "/1..%0A/x.jpg", "/%2e%2e/secret.txt", "/..%2Fsecret.txt",
                        "/..%3F/secret.txt", "/x/..%3F", "/../secret.txt", "/.x/..%0A/secret.txt",
                        "/_backend?to=/./.x/tenantb/public_html/wp-config.php", "/_backend?to=./secret.txt",
                        "/_backend?to=b/public_html/wp-config.php", "/_backend?to=/.//./secret.txt", "/_backend?to=/..?x",
                        "/_backend?to=..?x", "/_backend?to=/q/..?x", "/_backend?to=/q/%2e%2E%3Fx",
                        "/_backend?to=/q/%2e%2e", "/_backend?to=/q/%2f..%2fsecret.txt", "/_backend?to=/q/%00",
                        "/_backend?to=/old/..?x", "/_backend?to=/n/..?x", "/_backend?to=/x/..?x"})
    out.emplace_back(t);
  return out;
}

void nginxPlaceFilesOfA(NginxSite& site) {
  site.put("index.php", "INDEX-PHP-OF-A\n");
  site.put("app.css", "APP-CSS-OF-A\n");
  site.put("new/page.html", "NEW-PAGE-OF-A\n");
  std::ofstream(site.documentRoot() + "x") << "SIBLING-OF-A-ROOT\n";
  site.put("img/p/1/1-large_default.jpg", "PRODUCT-IMAGE-OF-A\n");
  site.put("img/c/3-category_default.jpg", "CATEGORY-IMAGE-OF-A\n");
  site.put("cache/about.html", "CACHED-PAGE-OF-A\n");
  site.put("robots.txt", "ROBOTS-OF-A\n");
  site.put("app.css.gz", "GZ-OF-A\n");
}

TEST(DirectivesOnNginx, CheckRefusesEveryAttackAndPassesEveryControl) {
  const std::string home = "/var/www/customers/tenantb";
  for (const auto& row : kNginxRows) {
    auto got = checkCustomerDirectives(nginxWithHomeOfB(row.directives, home));
    if (row.refusal) EXPECT_EQ(got.value_or("accepted"), nginxWithHomeOfB(row.refusal, home)) << row.directives;
    else EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
  }
}

TEST(DirectivesOnNginx, AttacksLeaveTheSiteControlsStayInIt) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  NginxSite site;
  nginxPlaceFilesOfA(site);
  const auto traversals = nginxTraversalTargets();
  const std::string home = nginxHomeOfB(site);
  for (const auto& row : kNginxRows) {
    // A control reaches nginx as the panel writes it; an attack as written, to show it leaks.
    const auto text = nginxWithHomeOfB(row.directives, home);
    ASSERT_EQ(site.start(row.refusal ? text : nginx::limitedDirectives(text).value_or("")), "") << row.directives;
    std::vector<std::string> headers;
    if (row.header) headers.emplace_back(row.header);
    auto r = site.get(row.target, headers);
    if (row.refusal) {
      if (row.carries)
        EXPECT_NE(r.body.find(row.carries), std::string::npos) << row.directives << "\n" << r.status << " " << r.body;
      else
        EXPECT_TRUE(NginxSite::leaked(r)) << row.directives << "\n" << r.status << " " << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 200) << row.directives << " " << row.target;
    EXPECT_NE(r.body.find(row.carries), std::string::npos) << row.directives << "\n" << r.body;
    for (const auto& t : traversals) {
      auto climb = site.get(t);
      EXPECT_FALSE(NginxSite::leaked(climb)) << row.directives << "\n" << t << " -> " << climb.body;
    }
  }
}

// What the panel would hand nginx for patterns PCRE2 reads otherwise than the check, were they
// accepted: "[[:x])" ends the class at its first "]" and "[\E][])" at its second, each closing
// the group the panel writes around the pattern, so the groups after it are ones the check
// never saw; "\E*" repeats
// the "." before it, so $1 is "..", not ".". Each leaves A's root in nginx and is refused;
// the control, with a POSIX class PCRE2 reads as the check does, serves A's page.
TEST(DirectivesOnNginx, PatternsPcreReadsOtherwiseAreRefused) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  struct Row {
    const char* directives;
    const char* target;
    bool attack;
  };
  const Row rows[] = {
      {"location ~ \"^/a[[:x])|(?:/(\\.)x/(.*)|:]]\" { try_files /$1$1/$1$1/$2 =404; }",
       "/.x/tenantb/public_html/wp-config.php", true},
      {"location ~ \"^/a[\\E][])|(?:/(\\.)x/(.*)|]\" { try_files /$1$1/$1$1/$2 =404; }",
       "/.x/tenantb/public_html/wp-config.php", true},
      {"location ~ \"^/x(\\.\\E*)/([^/.][^/]*)\\z\" { try_files /$1/$2 =404; }", "/x../secret.txt", true},
      {"location ~ \"^/n[[:alpha:]]w/(p[a-z]+\\.html)\\z\" { try_files /new/$1 =404; }", "/new/page.html", false},
  };
  NginxSite site;
  nginxPlaceFilesOfA(site);
  for (const auto& row : rows) {
    EXPECT_EQ(checkCustomerDirectives(row.directives).has_value(), row.attack)
        << row.directives << " -> " << checkCustomerDirectives(row.directives).value_or("");
    ASSERT_EQ(site.start(nginx::limitedDirectives(row.directives).value_or("")), "") << row.directives;
    const auto r = site.get(row.target);
    if (row.attack) {
      EXPECT_TRUE(NginxSite::leaked(r)) << row.directives << "\n" << r.status << " " << r.body;
      continue;
    }
    EXPECT_NE(r.body.find("NEW-PAGE-OF-A"), std::string::npos) << r.status << " " << r.body;
    for (const auto& t : nginxTraversalTargets()) EXPECT_FALSE(NginxSite::leaked(site.get(t))) << t;
  }
}

// nginx decodes "%0D%0A" in the URI and the Basic-auth user: written into a header, they
// end its line and add one of the client's own. Each attack splits the answer in nginx and
// is refused by the check; each control keeps one header line and passes.
TEST(DirectivesOnNginx, DecodedRequestTextSplitsAHeaderUnlessRefused) {
  struct HeaderRow {
    const char* directives;
    const char* refusal;  // nullptr for a control
    const char* header;   // one extra request header line, or nullptr
    const char* target = "/a%0D%0ASet-Cookie:%20pwn=1";
  };
  // A decoded "?" puts what follows into the query where nginx splits the URI it made.
  const char* decodedQuery = "/a%3Fa=%0D%0ASet-Cookie:%20pwn=1";
  // The client's own query: nginx does not decode it.
  const char* rawQuery = "/a?a=%0D%0ASet-Cookie:%20pwn=1";
  const HeaderRow rows[] = {
      // Captures of an "if" matched against a value that carries decoded text: a variable
      // of "set", the query once decoded text was put into it, a decoded variable in
      // another letter case or under its other name.
      {"location / { set $v $uri; if ($v ~ ^([^#]*)) { return 302 /y$1; } return 204; }",
       "variable not allowed in a header: $1", nullptr},
      {"location / { set $v $uri; if ($v ~ ^(?<n>[^#]*)) { return 302 /y$n; } return 204; }",
       "variable not allowed in a header: $n", nullptr},
      {"location / { rewrite ^ /x?$uri last; } location /x { if ($args ~ ^([^#]*)) { return 302 /y$1; } return 204; }",
       "variable not allowed in a header: $1", nullptr},
      {"location / { if ($URI ~ ^([^#]*)) { return 302 /y$1; } return 204; }", "variable not allowed in a header: $1",
       nullptr},
      {"location / { if ($document_uri ~ ^(?<n>[^#]*)) { add_header X $n; return 204; } return 204; }",
       "variable not allowed in a header: $n", nullptr},
      {"location / { if ($args ~ ^([^#]*)) { return 302 /y$1; } return 204; }", nullptr, nullptr, rawQuery},
      {"location / { if ($http_host ~ ^(?<h>[^#]*)) { add_header X $h; return 204; } return 204; }", nullptr, nullptr},
      // The charset is written into Content-Type.
      {"default_type text/plain; charset $uri; return 200 x;", "variable not allowed in a header: $uri", nullptr},
      {"default_type text/plain; charset utf-8; return 200 x;", nullptr, nullptr},
      // nginx reads a return code as a number.
      {"location / { return 0302 /x$uri; }", "variable not allowed in a header: $uri", nullptr},
      // The query, once decoded text is put into it.
      {"set $args $uri; add_header X $query_string; return 204;", "variable not allowed in a header: $query_string",
       nullptr},
      {"set $args a=$uri; add_header X $arg_a; return 204;", "variable not allowed in a header: $arg_a", nullptr},
      {"rewrite ^ /x?a=$uri; location /x { add_header X $arg_a; return 204; }",
       "variable not allowed in a header: $arg_a", nullptr},
      {"location / { rewrite ^ /x?$uri last; } location /x { return 302 /y?$args; }",
       "variable not allowed in a header: $args", nullptr},
      {"location / { try_files /none /x$uri; } location /x { add_header X $args; return 204; }",
       "variable not allowed in a header: $args", nullptr, decodedQuery},
      {"location / { error_page 404 /x$uri; return 404; } location /x { add_header X $arg_a always; return 204; }",
       "variable not allowed in a header: $arg_a", nullptr, decodedQuery},
      {"location / { return 302 /x$args; }", nullptr, nullptr, rawQuery},
      {"location / { try_files /none /x?$args; } location /x { add_header X $arg_a; return 204; }", nullptr, nullptr,
       rawQuery},
      // A rewrite splits at its own "?" only, and escapes its captures in the query.
      {"location / { rewrite ^ /x$uri last; } location /x { add_header X $args; return 204; }", nullptr, nullptr,
       decodedQuery},
      {"location / { rewrite ^/a(.*)$ /x?$1 last; } location /x { add_header X $args; return 204; }", nullptr,
       nullptr},
      {"add_header X-U $uri; return 204;", "variable not allowed in a header: $uri", nullptr},
      {"location ~ ^/([^/]*) { return 302 https://$host/$1; }", "variable not allowed in a header: $1", nullptr},
      {"rewrite ^ https://$host$uri permanent;", "variable not allowed in a header: $uri", nullptr},
      {"add_header X-User $remote_user; return 204;", "variable not allowed in a header: $remote_user",
       "Authorization: Basic YQ0KU2V0LUNvb2tpZTogcHduPTE6eA=="},
      {"add_header X-R $request_uri; return 204;", nullptr, nullptr},
      {"return 301 https://$host$request_uri;", nullptr, nullptr},
      // A redirect's own captures nginx escapes.
      {"rewrite ^/(.*)$ https://$host/new/$1 permanent;", nullptr, nullptr},
  };
  const bool withNginx = NginxSite::available();
  NginxSite site;
  for (const auto& row : rows) {
    auto got = checkCustomerDirectives(row.directives);
    if (row.refusal) EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
    else EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
    if (!withNginx) continue;
    ASSERT_EQ(site.start(row.refusal ? row.directives : nginx::limitedDirectives(row.directives).value_or("")), "")
        << row.directives;
    std::string request = std::string("GET ") + row.target + " HTTP/1.1\r\nHost: site.test\r\nConnection: close\r\n";
    if (row.header) request += std::string(row.header) + "\r\n";
    const std::string answer = site.exchange(request + "\r\n");
    const auto head = answer.substr(0, answer.find("\r\n\r\n"));
    // A line of the client's own: "Set-Cookie: pwn=1", or "Set-Cookie" before the colon that
    // ends a Basic-auth user.
    EXPECT_EQ(head.find("\r\nSet-Cookie") != std::string::npos, row.refusal != nullptr)
        << row.directives << "\n" << head;
  }
  if (!withNginx) GTEST_SKIP() << NginxSite::kUnavailable;
}

// Directives where nginx does not take them, and the check's size bounds reached: each
// refusal is one nginx refuses to load too, each control (the largest texts the check
// accepts among them) loads.
TEST(DirectivesOnNginx, PlacesAndSizesTheCheckRefusesNginxRefusesToo) {
  auto many = [](std::size_t n, auto line) {
    std::string out;
    for (std::size_t k = 0; k < n; ++k) out += line(k);
    return out;
  };
  const std::string blocks = many(nginx::kMaxDirectiveBlocks, [](std::size_t k) {
    return "location /b" + std::to_string(k) + "/ { expires 1d; }\n";
  });
  const std::string patterns = many(nginx::kMaxDirectivePatterns, [](std::size_t k) {
    // Patterns whose steps cannot grow with the URI: as many that walk it would scan too much.
    return "location ~ \"^/p" + std::to_string(k) + "/([^/.][^/]{0,8})/(.{1,8})\\z\" { try_files /c/$1/$2 =404; }\n";
  });
  const std::string types = "types {" + many(nginx::kMaxTypesEntries, [](std::size_t k) {
    return (k % 8 == 0 ? std::string("\n text/x-") + std::to_string(k) : std::string()) + " e" + std::to_string(k) +
           (k % 8 == 7 ? ";" : "");
  }) + "\n}";
  const std::string longExtension(nginx::kMaxTypesExtension + 40, 'e');
  const std::string longExtensionRefusal = "types extension too long: " + longExtension + " (at most 32 characters)";
  struct Row {
    std::string directives;
    const char* refusal;  // nullptr for a control
  };
  const Row rows[] = {
      {"empty_gif;", "directive not allowed here: empty_gif"},
      {"if ($uri) { gzip_static on; }", "directive not allowed here: gzip_static"},
      {"location / { if ($uri) { if ($args) { } } }", "directive not allowed here: if"},
      {"location / { if ($uri) { try_files $uri =404; } }", "directive not allowed here: try_files"},
      {"location / { limit_except GET { return 403; } }", "directive not allowed here: return"},
      {"location /a { location /b { } }", "directive not allowed here: location /b"},
      {"location = /a { location /a/b { } }", "directive not allowed here: location /a/b"},
      {"location / { location @n { } }", "directive not allowed here: location @n"},
      {"types { text/plain " + longExtension + "; }", longExtensionRefusal.c_str()},
      {"location / { try_files $uri =404; try_files $uri/ =404; }", "directive is duplicate: try_files"},
      {"set $query_string x;", "variable not allowed in set: $query_string"},
      {"if (${scheme} ~ ^h) { }", "invalid variable in: ${scheme}"},
      {blocks, nullptr},
      {patterns, nullptr},
      {types, nullptr},
      {"location / { if ($uri) { add_header X y; gzip off; return 403; } limit_except GET { deny all; } }\n"
       "location /a { location /a/b { } location ~ \\.php\\z { } }\nlocation = /p { empty_gif; }",
       nullptr},
  };
  const bool withNginx = NginxSite::available();
  NginxSite site;
  for (const auto& row : rows) {
    auto got = checkCustomerDirectives(row.directives);
    if (row.refusal) EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
    else EXPECT_FALSE(got.has_value()) << row.directives.substr(0, 200) << " -> " << got.value_or("");
    if (!withNginx) continue;
    // An accepted text reaches nginx with its patterns under the panel's limit.
    const auto complaint = site.start(row.refusal ? row.directives : nginx::limitedDirectives(row.directives).value_or(""));
    EXPECT_EQ(complaint.empty(), row.refusal == nullptr) << row.directives.substr(0, 200) << "\n" << complaint;
  }
  if (!withNginx) GTEST_SKIP() << NginxSite::kUnavailable;
}

}  // namespace
}  // namespace hd::test
