// Directives where nginx takes them and within the bounds that keep its memory and start-up
// small, so a saved text always loads.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "nginx/directive_check.hpp"
#include "unit/nginx/directive_case.hpp"

namespace hd::nginx {
namespace {

// Bounds that keep nginx's memory and start-up small, and directives only where nginx takes
// them, so a saved text always loads.
TEST(AllowList, SizeAndPlacesFollowNginx) {
  auto types = [](std::size_t n) {
    std::string out = "types { text/plain";
    for (std::size_t k = 0; k < n; ++k) out += " e" + std::to_string(k);
    return out + "; }";
  };
  std::string longest;
  while (longest.size() + 100 <= kMaxDirectivesText) longest += "# " + std::string(97, 'x') + "\n";
  longest += "# " + std::string(kMaxDirectivesText - longest.size() - 3, 'x') + "\n";
  const std::string tooLong = longest + " ";
  const std::string longComment = "# " + std::string(4000, 'x') + "\n";
  const std::string longWord = "add_header X \"" + std::string(4001, 'x') + "\";";
  const std::string longestWord = "add_header X \"" + std::string(4000, 'x') + "\";";
  std::string blocks;
  for (std::size_t k = 0; k < kMaxDirectiveBlocks; ++k) blocks += "location /a" + std::to_string(k) + " { }\n";
  const std::string tooManyBlocks = blocks + "if ($uri) { }";
  const std::string typesAtBound = types(kMaxTypesEntries);
  const std::string tooManyTypes = types(kMaxTypesEntries + 1);
  const std::string longExtension = "types { text/plain " + std::string(kMaxTypesExtension + 1, 'e') + "; }";
  const std::string longExtensionRefusal =
      "types extension too long: " + std::string(kMaxTypesExtension + 1, 'e') + " (at most 32 characters)";
  // Patterns as long as nginx reads a word, each group in two kinds of path: beyond what the
  // capture analysis explores for one text.
  std::string words, complex;
  for (int k = 0; k < 300; ++k) words += (k ? "|v" : "v") + std::to_string(k);
  words.resize(1200);
  for (std::size_t k = 0;; ++k) {
    const std::string block = "location ~ \"^/s" + std::to_string(k) + "/(" + words + ")/([^/.][^/]*)/(" + words +
                              ")/(.+)\\z\" { try_files /$1$2/$3/$4 /x/$2$1 =404; error_page 404 /e/$1$2/$3; }\n";
    if (complex.size() + block.size() > kMaxDirectivesText) break;
    complex += block;
  }
  const DirectiveCase cases[] = {
      {tooLong.c_str(), "directives too long: at most 65536 bytes"},
      // Patterns this long now meet the bound of their bytes in all before the analysis.
      {complex.c_str(), "patterns too long: at most 4096 bytes in all"},
      {longComment.c_str(), "parameter too long: at most 4000 bytes"},
      {longWord.c_str(), "parameter too long: at most 4000 bytes"},
      {longestWord.c_str(), nullptr},
      {tooManyBlocks.c_str(), "too many blocks: at most 256"},
      {tooManyTypes.c_str(), "too many types entries: at most 256"},
      {longExtension.c_str(), longExtensionRefusal.c_str()},
      {"empty_gif;", "directive not allowed here: empty_gif"},
      {"if ($uri) { gzip_static on; }", "directive not allowed here: gzip_static"},
      {"if ($uri) { add_header X y; }", "directive not allowed here: add_header"},
      {"location / { if ($uri) { if ($args) { } } }", "directive not allowed here: if"},
      {"location / { if ($uri) { try_files $uri =404; } }", "directive not allowed here: try_files"},
      {"location / { if ($uri) { location /x { } } }", "directive not allowed here: location"},
      {"limit_except GET { deny all; }", "directive not allowed here: limit_except"},
      {"location / { limit_except GET { return 403; } }", "directive not allowed here: return"},
      {"location /a { location /b { } }", "directive not allowed here: location /b"},
      {"location = /a { location /a/b { } }", "directive not allowed here: location /a/b"},
      {"location @n { location /x { } }", "directive not allowed here: location /x"},
      {"location / { location @n { } }", "directive not allowed here: location @n"},
      {"location / { types { text/plain txt; } if ($uri) { types { } } }", "directive not allowed here: types"},
      {"location / { try_files $uri =404; try_files $uri/ =404; }", "directive is duplicate: try_files"},
      {"gzip on; location / { gzip off; } gzip off;", "directive is duplicate: gzip"},
      {"location /x/ { } location ^~ /x/ { }", "directive is duplicate: location /x/"},
      {"set $query_string x;", "variable not allowed in set: $query_string"},
      {"set $HTTP_HOST x;", "variable not allowed in set: $http_host"},
      {"if (${scheme} ~ ^h) { }", "invalid variable in: ${scheme}"},
      // Controls: each bound reached, directives where nginx takes them.
      {longest.c_str(), nullptr},
      {blocks.c_str(), nullptr},
      {typesAtBound.c_str(), nullptr},
      {"location /a { location /a/b { } location ~ \\.php\\z { } location ^~ /a/c { } }", nullptr},
      {"location / { if ($uri) { add_header X y; gzip off; return 403; } limit_except GET { deny all; } }", nullptr},
      {"if ($uri) { rewrite ^ /x last; set $a 1; return 403; }\nlocation = /p { empty_gif; internal; }", nullptr},
      {"set $args x; set $limit_rate 10k; set $mine $host;", nullptr},
      {"gzip on; location / { gzip off; if ($uri) { gzip on; } } add_header A a; add_header B b;", nullptr},
      {"location /x/ { location /x/y { } } location = /x/ { } location ~ a { } location ~ a { }", nullptr},
  };
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
