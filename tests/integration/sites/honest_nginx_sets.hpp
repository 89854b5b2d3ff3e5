// Honest rule sets: what site owners paste for common applications and needs, written as
// their guides publish them (in the forms the check accepts: no *_pass, root or alias). The
// control rows of every bound of the nginx check: each is accepted and serves any URI nginx
// takes (CostCeiling).
#pragma once
#include <string>
#include <vector>

namespace hd::test {

// One rule set as plain nginx text. `name` is a borrowed pointer: every set below fills it with a
// string literal, so copying a set into another list leaves it valid. `text` holds complete
// directives, which lets a caller append further locations to it without a separator.
struct HonestNginxSet {
  const char* name;
  std::string text;
};

// The published rules the check has always been held to, each on its own.
inline const std::vector<HonestNginxSet>& publishedNginxRules() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // returned reference. The texts are C++ literals: a doubled backslash here is a single one for
  // nginx, so `\\.php$` arrives as `\.php$`.
  static const std::vector<HonestNginxSet> sets = {
      {"WordPress",
       "location ~* \\.(jpg|jpeg|png|gif|ico|css|js|svg|woff|woff2|ttf|eot)$ { expires 30d; }\n"
       "location ~* /(?:uploads|files)/.*\\.php$ { deny all; }\n"
       "location ~ /\\.(?!well-known\\/) { deny all; }\n"
       "if ($http_cookie ~* \"comment_author|wordpress_[a-f0-9]+|wp-postpass|wordpress_no_cache|wordpress_logged_in\") "
       "{ set $skip_cache 1; }\n"
       "if ($request_uri ~* \"/wp-admin/|/xmlrpc.php|wp-.*.php|/feed/|index.php|sitemap(_index)?.xml\") { set $skip_cache 1; }\n"
       "location ~ ^/(?:wp-config\\.php|readme\\.html|license\\.txt)$ { deny all; }\n"
       "rewrite ^/sitemap_index\\.xml$ /index.php?sitemap=1 last;\n"
       "rewrite ^/([^/]+?)-sitemap([0-9]+)?\\.xml$ /index.php?sitemap=$1&sitemap_n=$2 last;\n"
       "rewrite ^/wp-admin$ /wp-admin/ permanent;\n"},
      {"Drupal",
       "location ~ \\..*/.*\\.php$ { return 403; }\n"
       "location ~ ^/sites/.*/private/ { return 403; }\n"
       "location ~ ^/sites/[^/]+/files/.*\\.php$ { deny all; }\n"
       "location ~* ^/.well-known/ { allow all; }\n"
       "location ~ (^|/)\\. { return 403; }\n"
       "location ~ ^/sites/.*/files/styles/ { expires max; }\n"
       "location ~* \"\\.(engine|inc|install|make|module|profile|po|sh|.*sql|theme|twig|tpl(\\.php)?|xtmpl|yml)(~|\\.sw[op]|"
       "\\.bak|\\.orig|\\.save)?$|^(\\.(?!well-known).*|Entries.*|Repository|Root|Tag|Template|composer\\.(json|lock)|"
       "web\\.config)$|^#.*#$|\\.php(~|\\.sw[op]|\\.bak|\\.orig|\\.save)$\" { deny all; }\n"},
      {"precompressed files",
       "location ~* \\.(?:css|js|svg|html|xml|json|txt)$ { gzip_static on; }\n"
       "gzip_disable \"MSIE [1-6]\\.\";\n"},
  };
  return sets;
}

// A set of rules with the site's front controller: the rest goes to /index.php, which the
// site's own handler answers.
inline std::string honestSite(const std::string& rules) {
  // `rules` must bring neither `location /` nor `location = /index.php`, since nginx refuses a
  // duplicate location. For a missing /blog?x=1, try_files looks for the file, then the directory,
  // then redirects internally to /index.php?x=1. The exact location takes that before any regex is
  // tried. Without it the request would come back to `location /` and, with no such file, go round
  // until nginx gives up with a 500.
  return rules + "location / { try_files $uri $uri/ /index.php?$args; }\nlocation = /index.php { return 204; }\n";
}

// One bundle per application or need, as a site owner assembles it from its guide.
inline const std::vector<HonestNginxSet>& honestNginxBundles() {
  static const std::vector<HonestNginxSet> sets = [] {
    std::vector<HonestNginxSet> out;
    // The published sets come first and keep their names, now with the front controller added.
    // Only their texts are new strings.
    for (const auto& p : publishedNginxRules()) out.push_back({p.name, honestSite(p.text)});
    // Shared by the sets whose fallback is /index.php and which bring no location for it. It is a
    // std::string, so that adding it to a literal joins texts.
    const std::string phpDone = "location = /index.php { return 204; }\n";
    out.push_back({"WooCommerce",
                   "location ~* ^/wp-content/uploads/woocommerce_uploads/ { deny all; }\n"
                   "if ($request_uri ~* \"/(cart|checkout|my-account)/*$\") { set $skip_cache 1; }\n"
                   "if ($http_cookie ~* \"woocommerce_items_in_cart|woocommerce_cart_hash|wp_woocommerce_session_\") "
                   "{ set $skip_cache 1; }\n"
                   "if ($query_string ~* \"add-to-cart=|wc-ajax=\") { set $skip_cache 1; }\n"
                   "location / { try_files $uri $uri/ /index.php?$args; }\n" + phpDone});
    // Regex locations are tried in the order written and the first match wins: /images/a.php gets
    // the 403, while /images/a.png passes the first rule and gets its expiry from the second.
    out.push_back({"Joomla",
                   "location ~* /(images|cache|media|logs|tmp)/.*\\.(php|pl|py|jsp|asp|sh|cgi)$ { return 403; }\n"
                   "location ~* \\.(ico|pdf|flv|jpg|jpeg|png|gif|js|css|swf|xml|txt)$ { expires 1y; access_log off; }\n"
                   "location ~ /\\.ht { deny all; }\n"
                   "location / { try_files $uri $uri/ /index.php?$args; }\n" + phpDone});
    // The two exact locations have no try_files, so a missing /favicon.ico ends as a 404, which
    // error_page sends on to /index.php. The lookahead denies /.env but lets /.well-known/x
    // through.
    out.push_back({"Laravel",
                   "add_header X-Frame-Options \"SAMEORIGIN\";\n"
                   "add_header X-Content-Type-Options \"nosniff\";\n"
                   "charset utf-8;\n"
                   "location = /favicon.ico { access_log off; log_not_found off; }\n"
                   "location = /robots.txt { access_log off; log_not_found off; }\n"
                   "location ~ /\\.(?!well-known).* { deny all; }\n"
                   "error_page 404 /index.php;\n"
                   "location / { try_files $uri $uri/ /index.php?$query_string; }\n" + phpDone});
    // Order matters: /index.php matches both regexes, and the first one must win or the fallback
    // would end in 404. `internal` admits the redirect from try_files, while a client asking for
    // /index.php itself gets 404. phpDone is left out because an exact location would win over
    // both.
    out.push_back({"Symfony",
                   "location / { try_files $uri /index.php$is_args$args; }\n"
                   "location ~ ^/index\\.php(/|$) { internal; return 204; }\n"
                   "location ~ \\.php$ { return 404; }\n"});
    // The rewrites run before a location is chosen, so /.well-known/carddav is redirected before
    // the rule for leading dots could answer 404. The fallback appends the path: a missing
    // /core/a.css becomes /index.php/core/a.css, which would match the css regex again. `^~` stops
    // the regex search there and ends the loop, which an exact location for /index.php could not
    // do.
    out.push_back({"Nextcloud",
                   "location = /robots.txt { allow all; log_not_found off; access_log off; }\n"
                   "rewrite ^/\\.well-known/carddav /remote.php/dav/ permanent;\n"
                   "rewrite ^/\\.well-known/caldav /remote.php/dav/ permanent;\n"
                   "location ~ ^/(?:build|tests|config|lib|3rdparty|templates|data)(?:$|/) { return 404; }\n"
                   "location ~ ^/(?:\\.|autotest|occ|issue|indie|db_|console) { return 404; }\n"
                   "location ~ \\.(?:css|js|mjs|svg|gif|ico|jpg|png|webp|wasm|tflite|map|ogg|flac)$ "
                   "{ try_files $uri /index.php$uri$is_args$args; expires 6M; access_log off; }\n"
                   "location ~ \\.(otf|woff2?)$ { try_files $uri /index.php$uri$is_args$args; expires 7d; }\n"
                   "location / { try_files $uri /index.php$uri$is_args$args; }\n"
                   "location ^~ /index.php { return 204; }\n"});
    // Nested locations inherit neither try_files nor rewrite rules from the outer one, hence the
    // repeated lines. /static/version7/a.css is first rewritten to /static/a.css and searched
    // anew; if that file is missing, it becomes /static.php?resource=a.css, which the static|get
    // location answers.
    out.push_back({"Magento",
                   "location /static/ {\n"
                   "  expires max;\n"
                   "  location ~ ^/static/version\\d*/ { rewrite ^/static/version\\d*/(.*)$ /static/$1 last; }\n"
                   "  location ~* \\.(ico|jpg|jpeg|png|gif|svg|svgz|webp|avif|avifs|js|css|eot|ttf|otf|woff|woff2|html|json|webmanifest)$ {\n"
                   "    add_header Cache-Control \"public\";\n"
                   "    expires +1y;\n"
                   "    if (!-f $request_filename) { rewrite ^/static/(version\\d*/)?(.*)$ /static.php?resource=$2 last; }\n"
                   "  }\n"
                   "  if (!-f $request_filename) { rewrite ^/static/(version\\d*/)?(.*)$ /static.php?resource=$2 last; }\n"
                   "}\n"
                   "location /media/ {\n"
                   "  try_files $uri $uri/ /get.php$is_args$args;\n"
                   "  location ~ ^/media/theme_customization/.*\\.xml { deny all; }\n"
                   "  location ~* \\.(ico|jpg|jpeg|png|gif|svg|svgz|webp|avif|avifs|js|css|eot|ttf|otf|woff|woff2)$ {\n"
                   "    add_header Cache-Control \"public\";\n"
                   "    expires +1y;\n"
                   "    try_files $uri $uri/ /get.php$is_args$args;\n"
                   "  }\n"
                   "}\n"
                   "location ~* ^/(static|get)\\.php$ { return 204; }\n"
                   "location / { try_files $uri $uri/ /index.php$is_args$args; }\n" + phpDone});
    // A location with an add_header of its own drops those of the server level, so a .css answer
    // carries only its Cache-Control while an .html answer keeps both. The fallback ends in =404,
    // so no /index.php location is needed.
    out.push_back({"caching, compression and headers",
                   "gzip on;\n"
                   "gzip_vary on;\n"
                   "gzip_comp_level 6;\n"
                   "gzip_types text/css application/javascript application/json image/svg+xml;\n"
                   "add_header X-Content-Type-Options nosniff;\n"
                   "add_header Referrer-Policy strict-origin-when-cross-origin;\n"
                   "location ~* \\.(?:css|js|mjs)$ { expires 1y; add_header Cache-Control \"public, immutable\"; }\n"
                   "location ~* \\.(?:jpg|jpeg|gif|png|webp|avif|ico|svg)$ { expires 30d; access_log off; }\n"
                   "location ~* \\.(?:html|json)$ { expires -1; }\n"
                   "location / { try_files $uri $uri/ =404; }\n"});
    // Server-level rewrites run in order, before any location. /product/7/ meets the
    // trailing-slash rule first and is redirected to /product/7; the client's next request then
    // goes to /shop/item?id=7. A bare / has only one slash and is left alone.
    out.push_back({"CORS and redirects",
                   "location ~* \\.(?:eot|ttf|otf|woff|woff2)$ { add_header Access-Control-Allow-Origin \"*\"; }\n"
                   "location /api/ {\n"
                   "  add_header Access-Control-Allow-Origin \"https://app.example.com\" always;\n"
                   "  add_header Access-Control-Allow-Methods \"GET, POST, OPTIONS\" always;\n"
                   "  if ($request_method = OPTIONS) { return 204; }\n"
                   "  try_files $uri /index.php?$args;\n"
                   "}\n"
                   "rewrite ^/old-blog/(.*)$ /blog/$1 permanent;\n"
                   "rewrite ^/(.*)/$ /$1 permanent;\n"
                   "rewrite ^/product/([0-9]+)/?$ /shop/item?id=$1 redirect;\n"
                   "location = /old-page { return 301 /new-page; }\n"
                   "location / { try_files $uri $uri.html $uri/ =404; }\n"});
    // Unknown paths such as /users/5 get /index.html through its exact location, so they carry
    // no-cache too. Assets end in =404 instead, so a missing script is not answered with the page.
    out.push_back({"SPA fallback",
                   "location / { try_files $uri $uri/ /index.html; }\n"
                   "location = /index.html { add_header Cache-Control \"no-cache\"; }\n"
                   "location ~* \\.(?:js|css|png|jpg|svg|woff2)$ { expires 1y; try_files $uri =404; }\n"});
    return out;
  }();
  return sets;
}

}  // namespace hd::test
