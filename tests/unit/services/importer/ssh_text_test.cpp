/*
 * Runs the text helpers of the importer on tables of literal cases, with no connection opened. The
 * SSH part compares the address to dial, the sudo prefix and the printed form of a time limit with
 * exact strings. The delimited part reads each text twice, once as a whole and once row by row
 * through a callback that moves the fields out, and both ways must give the same rows.
 */
#include <gtest/gtest.h>

#include "services/importer/delimited_text.hpp"
#include "services/importer/ssh_client.hpp"

namespace hd::services::importer {
namespace {

TEST(SSHText, DialAddressAndSudoPrefix) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  // An empty port becomes 22. A host with a colon in it is put in brackets, so its own colons stay
  // apart from the one before the port.
  for (auto c : {Case{"203.0.113.5", "", "203.0.113.5:22"}, Case{"src.example", "2222", "src.example:2222"},
                 Case{"2001:db8::5", "2222", "[2001:db8::5]:2222"},
                 // A host that carries its own port reads as an IPv6 literal (and then fails to dial).
                 Case{"host:2222", "", "[host:2222]:22"}})
    EXPECT_EQ(dialAddress(c.host, c.port), c.want) << c.host;

  EXPECT_EQ(sudoPrefixFor("root"), "");
  // Only the exact name root goes without sudo: another case, a trailing blank or an empty name
  // all get the prefix.
  for (auto u : {"Root", "admin", "", "root "}) EXPECT_EQ(sudoPrefixFor(u), "sudo ") << u;
}

TEST(SSHText, LimitsAsTheErrorsPrintThem) {
  using std::chrono::milliseconds;
  struct Case {
    long long ms;
    const char* want;
  };
  // Units below the largest one are printed even when zero, so 600000 ms is 10m0s, and 3725000 ms
  // is 3600 + 120 + 5 seconds, 1h2m5s. Under a second the unit is ms.
  for (auto c : {Case{600000, "10m0s"}, Case{30000, "30s"}, Case{1000, "1s"}, Case{1500, "1.5s"},
                 Case{250, "250ms"}, Case{3600000, "1h0m0s"}, Case{3725000, "1h2m5s"}, Case{0, "0s"}})
    EXPECT_EQ(formatLimit(milliseconds(c.ms)), c.want) << c.ms;
}

using Rows = std::vector<std::vector<std::string>>;

TEST(DelimitedText, LenientRows) {
  struct Case {
    const char* name;
    std::string text;
    char sep;
    Rows want;
  };
  // A quote has meaning only at the start of a field, and it closes only before a separator, so
  // "ab"c" reads as ab"c.
  std::vector<Case> cases = {
      {"tabs, ragged rows, empty lines skipped", "1\tadmin\tA B\n\n2\tb\n3\tc\t\"q\"\td\n", '\t',
       {{"1", "admin", "A B"}, {"2", "b"}, {"3", "c", "q", "d"}}},
      {"empty fields and a trailing separator", "\tx\t\n", '\t', {{"", "x", ""}}},
      {"blanks kept", "  a \t b\n", '\t', {{"  a ", " b"}}},
      {"CRLF ends a line", "a|b\r\nc|d\r\n", '|', {{"a", "b"}, {"c", "d"}}},
      {"no final line end", "a|b", '|', {{"a", "b"}}},
      {"stray quote inside a field", "it\"s\tx\"y\"\n", '\t', {{"it\"s", "x\"y\""}}},
      {"quoted field with separator and doubled quote", "\"a\tb\"\"c\"\tz\n", '\t', {{"a\tb\"c", "z"}}},
      {"quoted field spans lines", "\"l1\nl2\"\tz\n", '\t', {{"l1\nl2", "z"}}},
      {"quote not before a separator stays", "\"ab\"c\"\tz\n", '\t', {{"ab\"c", "z"}}},
      {"unclosed quote runs to the end", "\"abc\tdef\n", '\t', {{"abc\tdef\n"}}},
      {"MySQL escapes stay as printed", "a\\tb\tNULL\n", '\t', {{"a\\tb", "NULL"}}},
      {"nothing", "", '\t', {}},
      {"only line ends", "\n\r\n\n", '\t', {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readDelimitedText(c.text, c.sep), c.want) << c.name;
    // Row by row, the reader reuses one row: a caller that takes fields away still gets every
    // later row whole, however wide the rows before it were.
    Rows taken;
    forEachDelimitedRow(c.text, c.sep, [&](std::vector<std::string>& row) {
      taken.emplace_back();
      for (auto& f : row) taken.back().push_back(std::move(f));
    });
    // The first case goes from three fields to two and then four, so a field left over from a
    // wider row would show here.
    EXPECT_EQ(taken, c.want) << c.name;
  }
}

}  // namespace
}  // namespace hd::services::importer
