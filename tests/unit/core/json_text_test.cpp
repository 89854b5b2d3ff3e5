// String literals of the JSON writer: plain runs, escapes, UTF-8 kept, invalid bytes replaced.
#include <gtest/gtest.h>

#include <string>

#include "core/json_text.hpp"

namespace hd {
namespace {

TEST(JSONText, QuotedStrings) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Control characters below 0x20 are escaped while 0x7f passes through. Each invalid byte gets
  // its own replacement character, so the cut-off sequence of two bytes yields two.
  const Row rows[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\"", R"("\"")"},
      {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"del\x7f", "\"del\x7f\""},
      {"Grüße — ok", "\"Grüße — ok\""},
      {"bad\xff byte", "\"bad\xef\xbf\xbd byte\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // Starts non-empty to show that the literal is appended and existing text is kept.
    std::string out = "x";
    json::appendQuoted(out, r.in);
    EXPECT_EQ(out, "x" + r.out);
  }
}

}  // namespace
}  // namespace hd
