// The installers' value rules: what of a caller's values may reach the agent's commands,
// paths and installers.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "handlers/installer/install_rules.hpp"

namespace hd::handlers {
namespace {

using namespace std::string_view_literals;

// A string_view built from a plain literal ends at the first NUL, so rows that carry a NUL inside
// the value need the sv suffix, which takes the literal's full length.
struct RuleRow {
  std::string_view value;
  bool ok;
};

// An accepted path may start and end with a slash, but between slashes there must be a name, and
// that name may not begin with a dot or a dash. The dash rule keeps a segment such as "-rf" from
// being read as an option, and the dot rule covers both ".." and hidden directories.
TEST(InstallRules, InstallationPaths) {
  // The leading slash counts toward the length: 1 + 254 = 255 characters, which still pass.
  const std::string longest = "/" + std::string(254, 'a');
  const RuleRow rows[] = {
      {"/", true},          {"blog", true},         {"/blog", true},        {"/shop/", true},
      {"a/b-c/d_e/v1.2", true}, {longest, true},    {longest + "a", false}, {"", false},
      {"//", false},        {"a//b", false},        {"..", false},          {"/a/../b", false},
      {".hidden", false},   {"/-rf", false},        {"a b", false},         {"a;b", false},
      {"$(id)", false},     {"a\nb", false},        {"a\0b"sv, false},      {"ü", false},
      {"a\\b", false},      {"'x'", false},
  };
  for (const auto& r : rows) EXPECT_EQ(isInstallPath(r.value), r.ok) << r.value;
}

TEST(InstallRules, VersionsLocalesAndNames) {
  // A version is groups of digits with single dots between them: "6" and "6.5.3" pass, while an
  // empty group at the start, the middle or the end fails, as does any letter, so "6.5-rc1" and
  // "latest" are out.
  const RuleRow versions[] = {{"6", true},     {"6.5.3", true}, {"8.1.5", true}, {"", false},  {"6.", false},
                              {".6", false},   {"6..5", false}, {"6.5-rc1", false}, {"latest", false},
                              {"1;id", false}, {"1 2", false}};
  for (const auto& r : versions) EXPECT_EQ(isDottedVersion(r.value), r.ok) << r.value;

  // A locale is letters with at most one separator, underscore or hyphen, and letters on both
  // sides of it. "de_DE_x" fails for its second separator, "de1" for the digit and "dé" for the
  // letter outside ASCII.
  const RuleRow locales[] = {{"de", true},     {"de_DE", true},   {"en-GB", true},  {"", false},
                             {"de_DE_x", false}, {"de-DE_x", false}, {"_de", false}, {"de_", false},
                             {"de1", false},   {"de DE", false},  {"de;id", false}, {"dé", false}};
  for (const auto& r : locales) EXPECT_EQ(isLocaleName(r.value), r.ok) << r.value;

  // Names are lower-case ASCII letters, digits, hyphen and underscore. A digit may come first
  // ("2fa"), a hyphen may not, since a command would take "-rf" for an option. Dot and slash are
  // refused as well, so a name cannot form a path.
  const RuleRow names[] = {{"akismet", true},   {"wp-super-cache", true}, {"ps_checkout", true}, {"2fa", true},
                           {"editor", true},    {"", false},              {"-rf", false},        {"Editor", false},
                           {"a b", false},      {"a;b", false},           {"a/b", false},        {"a.b", false},
                           {"$(id)", false},    {"modül", false},         {"a\nb", false}};
  for (const auto& r : names) EXPECT_EQ(isToolName(r.value), r.ok) << r.value;
  // The length bound sits between these two: 255 characters pass, 256 do not.
  EXPECT_TRUE(isToolName(std::string(255, 'a')));
  EXPECT_FALSE(isToolName(std::string(256, 'a')));
}

// Titles, names and database passwords are text the application's installer encodes for
// where it lands: what honest users write passes, a line break or NUL does not; bounds are
// counted in characters, as the messages state them.
TEST(InstallRules, TitlesNamesAndDatabasePasswords) {
  // This row owns its text, unlike RuleRow, because several values are built at run time and must
  // live as long as the table.
  struct Row {
    std::string value;
    bool ok;
  };
  std::string euros;
  // A euro sign takes three bytes in UTF-8. The 192 bytes exceed the 128 allowed for a secret, so
  // this row would fail if the bound were counted in bytes.
  for (int i = 0; i < 64; ++i) euros += "\u20ac";
  // Quotes, dollar signs, braces and markup must pass unchanged, so these rows guard against
  // tightening the rule to a list of shell-friendly characters. U+2028 is refused next to \n and
  // \r because it is a line separator too.
  const Row texts[] = {{"Mike's Bakery", true},
                       {"C'est la vie", true},
                       {"Tom & Jerry's Diner", true},
                       {"L'Oréal Fan Club", true},
                       {"The \"Best\" Shop", true},
                       {"Price: $10", true},
                       {"O'Brien", true},
                       {"D'Angelo", true},
                       {"{${phpinfo()}} <b>\\", true},  // text: the installer encodes it
                       {[] {
                          // Each "é" is two bytes, so only a count in characters keeps this value
                          // at the bound of 255.
                          std::string s;
                          for (int i = 0; i < 255; ++i) s += "\u00e9";
                          return s;
                        }(),
                        true},  // 255 characters, 510 bytes
                       {std::string(256, 'a'), false},
                       {"a\nb", false},
                       {"a\rb", false},
                       {std::string("a\0b", 3), false},
                       {"a\u2028b", false}};
  for (const auto& r : texts) EXPECT_EQ(isInstallConfigText(r.value), r.ok) << r.value.substr(0, 30);

  // Secrets have a lower bound than titles, 128 characters instead of 255, but share the refusal
  // of line breaks and NUL.
  const Row secrets[] = {{"p$w{0}rd<>!", true},
                         {"Pa'ss\"wo\\rd1", true},  // the database user routes take it
                         {euros, true},                // 64 characters, 192 bytes
                         {std::string(128, 'a'), true},
                         {std::string(129, 'a'), false},
                         {"a\nb", false},
                         {std::string("a\0b", 3), false}};
  // The size is printed too, since the accepted 128 and the refused 129 letters look alike once
  // cut to 20 characters.
  for (const auto& r : secrets) EXPECT_EQ(isInstallConfigSecret(r.value), r.ok) << r.value.size() << " " << r.value.substr(0, 20);
}

TEST(InstallRules, PathsInsideTheSiteHome) {
  // The home must match as whole path segments: "web10" begins with the text "web1" and is still
  // another site's directory. A doubled slash is tolerated, but "." and ".." segments are refused
  // outright, even where the path would resolve inside the home, as "/web1/./x.sql" does.
  const RuleRow rows[] = {
      {"/var/www/customers/web1/import.sql", true},
      {"/var/www/customers/web1/public/wp-content/plugin.zip", true},
      {"/var/www/customers/web1//tmp/x.sql", true},
      {"/var/www/customers/web1", true},
      {"/var/www/customers/web10/x.sql", false},
      {"/var/www/customers/web2/x.sql", false},
      {"/var/www/customers/web1/../web2/x.sql", false},
      {"/var/www/customers/web1/./x.sql", false},
      {"/etc/passwd", false},
      {"import.sql", false},
      {"web1/import.sql", false},
      {"", false},
      {"/var/www/customers/web1/a\nb", false},
      {"/var/www/customers/web1/a\0b"sv, false},
  };
  for (const auto& r : rows) EXPECT_EQ(isPathInSiteHome("web1", r.value), r.ok) << r.value;
  // With an empty user the home would shrink to the customers' directory, and every site's files
  // would count as inside it, so an empty user must match nothing.
  EXPECT_FALSE(isPathInSiteHome("", "/var/www/customers/x.sql"));
}

TEST(InstallRules, RefusedCommandLineOptions) {
  // `refused` holds the bare option name without its value, or nullopt when the line has no
  // forbidden option.
  struct Row {
    std::string_view command;
    std::optional<std::string> refused;
  };
  // The comparison is made on words as a shell would form them: '--pa''th'=/ joins to --path=/,
  // and \--url=x loses its backslash. The name must match in full up to "=" or the word's end, so
  // "--pathname" passes although it starts with "--path".
  const Row rows[] = {
      {"plugin list", std::nullopt},
      {"plugin list --format=json", std::nullopt},
      {"option get siteurl --skip-plugins", std::nullopt},
      {"cache:clean --pathname", std::nullopt},
      {"plugin list --path=/var/www/customers/other", "--path"},
      {"plugin list --path /tmp", "--path"},
      {"--url=https://other.example plugin list", "--url"},
      {"eval 1 --require=/tmp/x.php", "--require"},
      {"cli info --exec='system(\"id\");'", "--exec"},
      {"plugin list --ssh=root@host", "--ssh"},
      {"plugin list --http=https://evil.example", "--http"},
      {"plugin list \"--path=/\"", "--path"},
      {"plugin list '--pa''th'=/", "--path"},
      {"plugin list \\--url=x", "--url"},
      {"plugin list\t--exec=x", "--exec"},
  };
  for (const auto& r : rows) EXPECT_EQ(refusedCLIOption(r.command), r.refused) << r.command;
}

// What both tools' console routes refuse of a command line, as the answer's error text.
TEST(InstallRules, RefusedCommandLines) {
  // `refused` is the exact error text, so rewording a message in the rule breaks these rows.
  struct Row {
    std::string_view command;
    std::optional<std::string> refused;
  };
  const Row rows[] = {
      {"plugin list", std::nullopt},
      {"option get siteurl", std::nullopt},
      {"cache:clean", std::nullopt},
      {"user create ed ed@shop.test --role=editor", std::nullopt},  // "@" inside a word
      {"option update admin_email a@b.test", std::nullopt},
      {"plugin list\nrm -rf ~", "invalid command"},
      {"plugin list\r", "invalid command"},
      {"plugin list\0"sv, "invalid command"},
      {"plugin\tlist", "invalid command"},
      {"plugin list\x7f", "invalid command"},
      {"@prod plugin list", "alias not allowed"},
      {"plugin list @staging", "alias not allowed"},
      {"'@prod' plugin list", "alias not allowed"},
      {"\\@prod plugin list", "alias not allowed"},
      {"@", "alias not allowed"},
      {"plugin list --url=x", "option not allowed: --url"},
      // Letters, marks and symbols of any script pass.
      {"option update blogname \"Café Zürich\"", std::nullopt},
      {"option update blogname \"Cafe\u0301 東京 Ελλάδα שלום\"", std::nullopt},
      {"option update blogname \"Shop \U0001F6D2 – 50 €\"", std::nullopt},
      // Unicode white space, separators and invisible format characters anywhere, as the
      // agent's side may split a word there.
      {"plugin list\u00a0--path=/x", "invalid command"},
      {"plugin list\u2028--path=/x", "invalid command"},
      {"\u00a0@evil plugin list", "invalid command"},
      {"plugin list\u0085", "invalid command"},
      {"\ufeffplugin list", "invalid command"},
      {"plugin\u200blist", "invalid command"},
      {"plugin list \u202e--", "invalid command"},
      {"plugin list \u2066x", "invalid command"},  // an isolate, beyond the listed ranges
      {"plugin list \ue000", "invalid command"},   // private use
      {"plugin list \u0378", "invalid command"},   // unassigned
      // Bytes that are no UTF-8: cut, overlong, a surrogate, beyond U+10FFFF.
      {"plugin list \xc3", "invalid command"},
      {"plugin list \xc0\xaf", "invalid command"},
      {"plugin list \xed\xa0\x80", "invalid command"},
      {"plugin list \xf4\x90\x80\x80", "invalid command"},
  };
  // A forbidden option comes back with the name refusedCLIOption reports, behind the prefix
  // "option not allowed: ".
  for (const auto& r : rows) EXPECT_EQ(refusedCLICommand(r.command), r.refused) << r.command;
}

// Every white space, separator and invisible format character the console refuses by name,
// whatever the Unicode version ICU knows, and at either end or inside a word.
TEST(InstallRules, ConsoleLinesRefuseEveryListedInvisibleCharacter) {
  // Both ends of a pair are included. The nine ranges hold 36 code points, and with three
  // positions each the loop checks 108 lines.
  const std::pair<char32_t, char32_t> ranges[] = {{0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
                                                  {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
                                                  {0x205F, 0x2064}, {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};
  // Encodes by hand in up to three bytes, which is enough only below U+10000; a range added beyond
  // that needs a four-byte branch. U+0085 becomes C2 85, and U+200B becomes E2 80 8B.
  auto utf8 = [](char32_t cp) {
    std::string out;
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
  };
  // Each character is tried at the start, inside a word and at the end, so a rule that trims the
  // line first or looks only between words would be caught.
  for (auto [first, last] : ranges)
    for (char32_t cp = first; cp <= last; ++cp)
      for (const auto& line : {utf8(cp) + "plugin list", "plugin" + utf8(cp) + "list", "plugin list" + utf8(cp)})
        EXPECT_EQ(refusedCLICommand(line), "invalid command") << std::hex << static_cast<unsigned>(cp);
  // The control: the ASCII space and a letter just beside the ranges.
  EXPECT_EQ(refusedCLICommand("plugin list " + utf8(0xA1) + utf8(0x1681)), std::nullopt);
}

TEST(InstallRules, HTTPURLHosts) {
  struct Row {
    std::string_view url;
    std::optional<std::string> host;
  };
  // The host comes back as written: its case is kept, user info and port are dropped, and the
  // brackets of an IPv6 address stay. The scheme is matched without regard to case. White space
  // anywhere after the host, an empty host or an unclosed bracket gives nullopt rather than a
  // partial host.
  const Row rows[] = {
      {"https://downloads.example.com/pkg.zip", "downloads.example.com"},
      {"HTTP://Downloads.Example.com", "Downloads.Example.com"},
      {"https://user:pw@10.0.0.5:8443/x.zip", "10.0.0.5"},
      {"http://[::1]:80/x.zip", "[::1]"},
      {"https://host.example?x=1", "host.example"},
      {"ftp://host.example/x.zip", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"host.example/x.zip", std::nullopt},
      {"https:///x.zip", std::nullopt},
      {"https://host.example/a b", std::nullopt},
      {"https://host.example/\nx", std::nullopt},
      {"http://[::1/x", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(httpURLHost(r.url), r.host) << r.url;
}

}  // namespace
}  // namespace hd::handlers
