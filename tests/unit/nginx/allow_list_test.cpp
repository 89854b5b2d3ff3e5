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
  // Gives n different extensions, e0, e1 and so on, for one type, so n is the number of entries
  // held against the bound.
  auto types = [](std::size_t n) {
    std::string out = "types { text/plain";
    for (std::size_t k = 0; k < n; ++k) out += " e" + std::to_string(k);
    return out + "; }";
  };
  // Fills the text with comment lines of 100 bytes, each well under the parameter bound. With a
  // limit of 65536 bytes the loop stops at 65500.
  std::string longest;
  while (longest.size() + 100 <= kMaxDirectivesText) longest += "# " + std::string(97, 'x') + "\n";
  // The last line takes what is left: "# ", 33 x and the newline make 36 bytes, so 65500 becomes
  // exactly 65536. At least 3 bytes have to be left, or the unsigned subtraction wraps around.
  longest += "# " + std::string(kMaxDirectivesText - longest.size() - 3, 'x') + "\n";
  const std::string tooLong = longest + " ";
  // A comment is held to the parameter bound too. In the quoted words below only the bytes between
  // the quotes count, so 4000 pass and 4001 do not.
  const std::string longComment = "# " + std::string(4000, 'x') + "\n";
  const std::string longWord = "add_header X \"" + std::string(4001, 'x') + "\";";
  const std::string longestWord = "add_header X \"" + std::string(4000, 'x') + "\";";
  std::string blocks;
  // Each location gets its own name, because a repeated one would be refused as a duplicate. The
  // "if" appended below is one block more, so both kinds share one count.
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
  // The 300 words make 1389 bytes; the cut at 1200 falls right after the bar that follows v261, so
  // the last alternative is empty. Two copies then still fit in one word of at most 4000 bytes.
  words.resize(1200);
  // Ends only when the next block would pass the bound of the text, so the size of the text is not
  // what refuses it. One pattern holds over 2400 bytes, so two already pass the 4096 allowed in
  // all.
  for (std::size_t k = 0;; ++k) {
    const std::string block = "location ~ \"^/s" + std::to_string(k) + "/(" + words + ")/([^/.][^/]*)/(" + words +
                              ")/(.+)\\z\" { try_files /$1$2/$3/$4 /x/$2$1 =404; error_page 404 /e/$1$2/$3; }\n";
    if (complex.size() + block.size() > kMaxDirectivesText) break;
    complex += block;
  }
  // Arguments of a directive, and the files nginx tests on every turn of a request (the review's
  // 21,000 of try_files cost 678 ms a request in a loop of internal redirects).
  const auto args = [](const std::string& head, std::size_t n, const std::string& tail, const std::string& item = "/a") {
    std::string out = head;
    for (std::size_t k = 0; k < n; ++k) out += " " + item + std::to_string(k);
    return out + tail;
  };
  const auto same = [](const std::string& head, std::size_t n, const std::string& item, const std::string& tail) {
    std::string out = head;
    for (std::size_t k = 0; k < n; ++k) out += " " + item;
    return out + tail;
  };
  // 21,000 times 3 bytes is about 63,000 and 30,000 times 2 is 60,000, both under the bound of the
  // text, so the number of arguments is what refuses them.
  const std::string reviewTryFiles = same("location / { try_files", 21000, "/a", " /loop; }");
  const std::string reviewIndex = same("index", 30000, "a", ";");
  // The closing =404 is an argument but no file test, so 16 files beside it still pass.
  const std::string tryFiles16 = args("location / { try_files", kMaxDirectiveFileTests, " =404; }");
  const std::string tryFiles17 = args("location / { try_files", kMaxDirectiveFileTests + 1, " =404; }");
  const std::string index17 = args("index", kMaxDirectiveFileTests + 1, ";", "a");
  std::string fileTests64;
  // Four directives of 16 files reach 64 in all with none over its own limit. The -f condition
  // added below is the 65th, so conditions and try_files share one sum.
  for (int k = 0; k < 4; ++k) fileTests64 += args("location /l" + std::to_string(k) + " { try_files", 16, " =404; }\n");
  const std::string fileTests65 = fileTests64 + "if (-f $request_filename) { }";
  const std::string referers64 = args("valid_referers", kMaxDirectiveArguments, ";", "example.com/a");
  const std::string referers65 = args("valid_referers", kMaxDirectiveArguments + 1, ";", "example.com/a");
  // Rows take c_str() pointers, so the strings above are named locals that outlive the loop. The
  // whole nesting decides where a directive may stand: add_header is refused in a top-level "if"
  // but accepted in one inside a location. A nested prefix location has to extend its parent's, so
  // /b in /a is refused and /a/b passes. "location /x/" and "location ^~ /x/" count as the same,
  // while "= /x/" is another, and equal regex locations may repeat.
  const DirectiveCase cases[] = {
      {tooLong.c_str(), "directives too long: at most 65536 bytes"},
      {reviewTryFiles.c_str(), "too many arguments: try_files (at most 64)"},
      {reviewIndex.c_str(), "too many arguments: index (at most 64)"},
      {tryFiles17.c_str(), "too many file tests: try_files (at most 16 in one directive)"},
      {index17.c_str(), "too many file tests: index (at most 16 in one directive)"},
      {fileTests65.c_str(), "too many file tests: at most 64 in all"},
      {referers65.c_str(), "too many arguments: valid_referers (at most 64)"},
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
      {tryFiles16.c_str(), nullptr},
      {fileTests64.c_str(), nullptr},
      {referers64.c_str(), nullptr},
      {blocks.c_str(), nullptr},
      {typesAtBound.c_str(), nullptr},
      {"location /a { location /a/b { } location ~ \\.php\\z { } location ^~ /a/c { } }", nullptr},
      {"location / { if ($uri) { add_header X y; gzip off; return 403; } limit_except GET { deny all; } }", nullptr},
      {"if ($uri) { rewrite ^ /x last; set $a 1; return 403; }\nlocation = /p { empty_gif; internal; }", nullptr},
      {"set $args x; set $limit_rate 10k; set $mine $host;", nullptr},
      {"gzip on; location / { gzip off; if ($uri) { gzip on; } } add_header A a; add_header B b;", nullptr},
      {"location /x/ { location /x/y { } } location = /x/ { } location ~ a { } location ~ a { }", nullptr},
  };
  // Refusals and controls go through the same check, so a bound moved by one in either direction
  // fails a row wherever both of its sides are listed.
  for (const auto& tc : cases) expectDirectiveOutcome(tc);
}

}  // namespace
}  // namespace hd::nginx
