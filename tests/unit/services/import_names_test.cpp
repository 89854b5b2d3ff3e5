// Names the import derives (Linux user names) and the names it refuses to hand to an agent.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "services/importer/plesk/executor.hpp"

namespace hd::services::plesk {
namespace {

// Letters are lowered, dots become underscores, underscores stay, other characters drop out and
// the result is cut at 32: "My-Shop.example" turns into "myshop_example". Two domains can end up
// with the same name, as "a-b.example" and "ab.example" do, so the result is not a unique key.
TEST(ImportSanitizeUsername, DerivesLinuxUserNames) {
  // The fallback name takes the last four digits of the nanosecond count as a number: ...0042
  // gives "import42".
  auto clock = std::make_shared<ManualClock>(TimePoint(std::chrono::nanoseconds(1'700'000'000'123'450'042)));
  setClock(clock);
  struct Case {
    std::string domain, want;
  } cases[] = {
      {"My-Shop.example", "myshop_example"},
      {"a-b.example", "ab_example"},
      {"ab.example", "ab_example"},
      {"EXAMPLE.COM", "example_com"},
      {"b\xc3\xbc" "cher.de", "bcher_de"},
      {"\xd0\xbf\xd1\x80\xd0\xb8.\xd1\x80\xd1\x84", "_"},  // Unicode labels: one underscore per dot
      {"under_score.example", "under_score_example"},
      {std::string(40, 'x') + ".example", std::string(32, 'x')},
      {"\xc3\x84\xc3\x96-\xc3\x9c", "import42"},  // nothing left: the clock, no leading zeros
      {"", "import42"},
  };
  // EXPECT lets the loop run on after a mismatch, so the test still reaches the call that removes
  // the manual clock.
  for (const auto& c : cases) EXPECT_EQ(sanitizeUsername(c.domain), c.want) << c.domain;
  // Adding 9000 ns moves the last four digits from 0042 to 9042.
  clock->advance(std::chrono::nanoseconds(9'000));
  EXPECT_EQ(sanitizeUsername("---"), "import9042");
  // The clock is shared by the process; left in place, its frozen time would leak into tests that
  // run later.
  setClock(nullptr);
}

// Passing depends on the kind as well as the text: "x@localhost" is a valid mail address, yet
// "root@localhost" is refused as a destination, where a public domain is required. Account names
// may have 64 characters but not 65, and some system names are refused in spite of valid
// characters, "Performance_Schema" even in mixed case.
TEST(ImportNameRefusal, OnlyNamesSafeForTheAgentPass) {
  struct Case {
    // The kind selects the function under test. The database and FTP kinds are also passed on as
    // an argument, because the refusal text repeats them.
    std::string kind, value;
    std::string refusal;  // "" when the name passes
  } cases[] = {
      {"domain", "shop.example.com", ""},
      {"domain", "Shop.Example.com", ""},
      {"domain", " shop.example.com", "invalid domain \" shop.example.com\""},
      {"domain", "../etc", "invalid domain \"../etc\""},
      {"domain", "a\"b.example", "invalid domain \"a\\\"b.example\""},
      {"mail", "info@shop.example", ""},
      {"mail", "first.last+tag@h.example", ""},
      {"mail", "x@../../etc", "invalid email address: x@../../etc"},
      {"mail", "x.@h.example", "invalid email address: x.@h.example"},
      {"mail", "x@h..example", "invalid email address: x@h..example"},
      {"mail", "x@localhost", ""},
      {"destinations", "a@b.example, c@d.example", ""},
      {"destinations", "a@b.example,../x", "invalid email address: ../x"},
      // Line breaks, TABs and the other white space are entries' own, never trimmed away; an
      // empty entry carries no address; the bad entry stands last.
      {"destinations", "a@example.org,\ninfo@tb.example\t,c@evil.example", "invalid email address: \ninfo@tb.example\t"},
      {"destinations", "a@example.org,\r\ninfo@tb.example", "invalid email address: \r\ninfo@tb.example"},
      {"destinations", "a@example.org,\vinfo@tb.example", "invalid email address: \vinfo@tb.example"},
      {"destinations", "a@example.org,\finfo@tb.example", "invalid email address: \finfo@tb.example"},
      {"destinations", "a@example.org,,c@d.example", "invalid email address: "},
      {"destinations", "a@example.org,root@localhost", "destination \"root@localhost\" not mail addresses on public domains joined by a plain \",\""},
      {"database name", "wp_db-1.test", ""},
      {"database name", std::string(64, 'd'), ""},
      {"database name", std::string(65, 'd'), "invalid database name \"" + std::string(65, 'd') + "\""},
      {"database name", "-db", "invalid database name \"-db\""},
      {"database name", "db/../x", "invalid database name \"db/../x\""},
      {"database name", "Performance_Schema", "invalid database name \"Performance_Schema\""},
      {"database user", "mariadb.sys", "invalid database user \"mariadb.sys\""},
      {"database user", "user@host", "invalid database user \"user@host\""},
      {"FTP login", "user@example.com", ""},
      {"FTP login", ".ftp", "invalid FTP login \".ftp\""},
      {"FTP login", "", "invalid FTP login \"\""},
  };
  for (const auto& c : cases) {
    std::optional<std::string> got;
    if (c.kind == "domain") got = refuseDomain(c.value);
    else if (c.kind == "mail") got = refuseMailAddress(c.value);
    else if (c.kind == "destinations") got = refuseMailDestinations(c.value);
    else got = refuseAccountName(c.kind, c.value);
    // A name that passes comes back as an empty optional, which value_or turns into the empty
    // refusal of the passing rows.
    EXPECT_EQ(got.value_or(""), c.refusal) << c.kind << " " << c.value;
  }
}

}  // namespace
}  // namespace hd::services::plesk
