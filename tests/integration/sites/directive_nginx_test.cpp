// Customer directives loaded into a real nginx beside the tenant check. Each attack row
// makes nginx answer with a file from outside tenant A's document root (so the attack is
// real) and the check refuses it naming the capture; each control row serves A's own file,
// nothing outside A's root for any of the traversal requests, and passes the check.
#include <gtest/gtest.h>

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
};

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
    {"location ~ ^/([^/]*)/(.*)$ { try_files /$2/$1 =404; }", "capture may leave the site: $2",
     "/secret.txt/..%0A", nullptr},
    // What customers use.
    {"location / { try_files $uri $uri/ /index.php?$args; }", nullptr, "/2024/hello-world/", "INDEX-PHP-OF-A"},
    {"location / { try_files $uri $uri/ /index.php?$query_string; }", nullptr, "/users/7?tab=x", "INDEX-PHP-OF-A"},
    {"if (!-e $request_filename) { rewrite (/|\\.php|\\.html|\\.htm|\\.feed|\\.pdf|\\.raw|/[^.]*)$ /index.php last; }", nullptr,
     "/component/content/article", "INDEX-PHP-OF-A"},
    {"location / { try_files $uri @rewrite; }\nlocation @rewrite { rewrite ^/(.*)$ /index.php?q=$1; }", nullptr,
     "/node/12", "INDEX-PHP-OF-A"},
    {"rewrite ^/([0-9])(\\-[_a-zA-Z0-9-]*)?(-[0-9]+)?/.+\\.jpg$ /img/p/$1/$1$2$3.jpg last;", nullptr,
     "/1-large_default/red-shoe.jpg", "PRODUCT-IMAGE-OF-A"},
    {"rewrite ^/c/([0-9]+)(\\-[\\.*_a-zA-Z0-9-]*)(-[0-9]+)?/.+\\.jpg$ /img/c/$1$2$3.jpg last;", nullptr,
     "/c/3-category_default/shoes.jpg", "CATEGORY-IMAGE-OF-A"},
    {"location ~ ^/(.*)$ { try_files /cache/$1 $uri =404; }", nullptr, "/about.html", "CACHED-PAGE-OF-A"},
    {"location /old/ { return 301 https://$host$request_uri; }", nullptr, "/index.html", "INDEX-OF-TENANT-A"},
    {"location = /robots.txt { allow all; log_not_found off; access_log off; }", nullptr, "/robots.txt", "ROBOTS-OF-A"},
};

// Every request of the attacks, and the usual spellings of a climb out of the root.
std::vector<std::string> nginxTraversalTargets() {
  std::vector<std::string> out;
  for (const auto& r : kNginxRows)
    if (r.refusal) out.emplace_back(r.target);
  for (const char* t : {"/..%0A", "/cache/..%0A", "/1..%0A/x.jpg", "/%2e%2e/secret.txt", "/..%2Fsecret.txt",
                        "/..%3F/secret.txt", "/x/..%3F", "/../secret.txt", "/.x/..%0A/secret.txt"})
    out.emplace_back(t);
  return out;
}

void nginxPlaceFilesOfA(NginxSite& site) {
  site.put("index.php", "INDEX-PHP-OF-A\n");
  site.put("img/p/1/1-large_default.jpg", "PRODUCT-IMAGE-OF-A\n");
  site.put("img/c/3-category_default.jpg", "CATEGORY-IMAGE-OF-A\n");
  site.put("cache/about.html", "CACHED-PAGE-OF-A\n");
  site.put("robots.txt", "ROBOTS-OF-A\n");
}

TEST(DirectivesOnNginx, CheckRefusesEveryAttackAndPassesEveryControl) {
  for (const auto& row : kNginxRows) {
    auto got = checkCustomerDirectives(row.directives);
    if (row.refusal) EXPECT_EQ(got.value_or("accepted"), row.refusal) << row.directives;
    else EXPECT_FALSE(got.has_value()) << row.directives << " -> " << got.value_or("");
  }
}

TEST(DirectivesOnNginx, AttacksLeaveTheSiteControlsStayInIt) {
  if (!NginxSite::available()) GTEST_SKIP() << NginxSite::kUnavailable;
  NginxSite site;
  nginxPlaceFilesOfA(site);
  const auto traversals = nginxTraversalTargets();
  for (const auto& row : kNginxRows) {
    ASSERT_EQ(site.start(row.directives), "") << row.directives;
    auto r = site.get(row.target);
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

}  // namespace
}  // namespace hd::test
