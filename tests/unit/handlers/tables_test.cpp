/*
 * Pins the lookup tables and small helpers that the handlers share: permitted values, sort
 * columns, firewall rule clean-up, nameserver collection and logo detection. Each test passes
 * literal input to one group and compares the result with a literal, so no state passes between
 * tests. The expected strings fix exact output, including letter case, element order and JSON key
 * order; a change to a table has to be matched here.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "handlers/common/logo_type.hpp"
#include "handlers/common/tables.hpp"

namespace hd::handlers {
namespace {

// Lookups neither trim nor fold case: " 8.1" and "Daily" both miss, so input has to arrive in its
// exact form. Backup scopes and restore types are separate sets, and "node" belongs to the first
// alone.
TEST(Sets, ExactCaseSensitiveMembership) {
  EXPECT_TRUE(sitePHPVersions.contains("8.4"));
  EXPECT_FALSE(sitePHPVersions.contains("8.0"));
  EXPECT_FALSE(sitePHPVersions.contains("8.5"));
  EXPECT_FALSE(sitePHPVersions.contains(" 8.1"));
  EXPECT_TRUE(backupFrequencies.contains("daily"));
  EXPECT_FALSE(backupFrequencies.contains("Daily"));
  EXPECT_TRUE(backupTargets.contains("ftp"));
  EXPECT_FALSE(backupTargets.contains(""));  // the handler maps an empty target to "local" first
  EXPECT_TRUE(backupScopes.contains("node"));
  EXPECT_FALSE(restoreTypes.contains("node"));
  EXPECT_TRUE(restoreTypes.contains("file"));
  EXPECT_TRUE(isErrorDocumentCode(404));
  EXPECT_FALSE(isErrorDocumentCode(401));
  EXPECT_FALSE(isErrorDocumentCode(501));
}

// orderBy looks the sort key up in the map and takes the SQL column from there, so request text
// never enters the query. An unknown or empty key selects the map's default column, which is
// customers.id for customers and a created_at column for sites. The direction is chosen
// separately: exactly "desc" gives desc, and the other values here, "DESC" and "desc; --" among
// them, give asc.
TEST(SortColumns, OnlyMappedColumnsReachTheQuery) {
  struct Case {
    const SortColumns* map;
    std::string sort, order, want;
  } cases[] = {
      {&siteSortColumns, "domain", "desc", "sites.domain desc"},
      {&siteSortColumns, "", "asc", "sites.created_at asc"},
      {&siteSortColumns, "sites.domain", "asc", "sites.created_at asc"},  // a full column name is no key
      {&siteSortColumns, "domain", "DESC", "sites.domain asc"},
      {&siteSortColumns, "domain; DROP TABLE sites", "desc", "sites.created_at desc"},
      {&siteSortColumns, "id", "desc; --", "sites.id asc"},
      {&cronSortColumns, "label", "asc", "label asc"},
      {&cronSortColumns, "nope", "desc", "created_at desc"},
      {&customerSortColumns, "", "asc", "customers.id asc"},
      {&customerSortColumns, "company", "asc", "customers.company asc"},
      {&domainSortColumns, "ssl_expiry", "desc", "domains.ssl_expiry desc"},
      {&domainSortColumns, "x", "asc", "domains.created_at asc"},
      {&wordpressSortColumns, "wp_version", "asc", "wordpress_installations.wp_version asc"},
      {&joomlaSortColumns, "", "asc", "joomla_installations.created_at asc"},
      {&mailboxSortColumns, "quota_mb", "asc", "mailboxes.quota_mb asc"},
      {&ftpSortColumns, "home_dir", "asc", "ftp_accounts.home_dir asc"},
      {&errorDocumentSortColumns, "status_code", "asc", "error_documents.status_code asc"},
      {&protectedDirSortColumns, "realm", "asc", "protected_dirs.realm asc"},
      {&forwarderSortColumns, "destination", "asc", "forwarders.destination asc"},
      {&databaseSortColumns, "db_user", "asc", "databases.db_user asc"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.map->orderBy(c.sort, c.order), c.want) << c.sort << ' ' << c.order;
}

TEST(Firewall, ProtectedFlagAndFiltering) {
  auto rules = boost::json::parse(R"([
    {"comment": "SSH", "port": 22, "handle": 4.0, "chain": "input", "protocol": "tcp", "source": "", "action": "accept"},
    {"comment": "ssh", "port": 2222.0, "handle": 5, "protocol": "tcp"},
    {"comment": "Loopback", "handle": 6, "chain": "input"},
    {"comment": "no port", "port": 0, "protocol": "icmp", "handle": "7"},
    "not an object"
  ])");
  auto out = addProtectedFlag(rules);
  // Of the five entries, the loopback rule is dropped because it has no port key, and the string
  // because it is no object. The rule with port 0 stays: the key has to be present, not positive.
  ASSERT_EQ(out.size(), 3u);
  // The whole text is compared, which also fixes the key order and shows that the handle 4.0
  // becomes the integer 4.
  EXPECT_EQ(boost::json::serialize(out[0]),
            R"({"handle":4,"chain":"input","protocol":"tcp","port":22,"source":"","action":"accept","comment":"SSH","protected":true})");
  EXPECT_EQ(out[1].at("port").as_int64(), 2222);
  EXPECT_FALSE(out[1].at("protected").as_bool());  // comparison is case-sensitive
  EXPECT_EQ(out[2].at("handle").as_int64(), 0);   // a number given as text is no number
  // Input that is an object instead of an array yields an empty list, even if it holds a "rules"
  // array.
  EXPECT_TRUE(addProtectedFlag(boost::json::parse(R"({"rules": []})")).empty());
}

TEST(Nameservers, CollectedInOrderWithFinalDot) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"dns_default_ttl", "3600"},
      {"dns_ns_2_hostname", "ns2.example.com."},
      {"dns_ns_1_hostname", "ns1.example.com"},
      {"dns_ns_3_hostname", ""},
      {"dns_ns_x_hostname", "nsx.example.com"},
  };
  // The order is that of the settings, not of the numbers in the keys, so ns2 precedes ns1. The
  // final dot is added only where it is missing. The empty third value and the key with "x" for a
  // number are skipped.
  EXPECT_EQ(collectNameservers(settings), (std::vector<std::string>{"ns2.example.com.", "ns1.example.com."}));
}

TEST(LogoType, SniffedContentAndSVGName) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(20, 'x');
  // The explicit length of 16 keeps the NUL bytes of the size field; without it the string would
  // end after "RIFF\x10".
  const std::string webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  const std::string svg = "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";
  const std::string gif = "GIF89a....";
  struct Case {
    std::string head, name;
    std::optional<std::string> ext;
  } cases[] = {
      {png, "logo.png", ".png"},
      {png, "logo.jpg", ".png"},  // the content decides
      {jpeg, "x", ".jpg"},
      {webp, "logo.webp", ".webp"},
      {png, "dir/Logo.SVG", ".svg"},  // a name ending in .svg wins
      {svg, "logo.svg", ".svg"},
      {svg, "logo.png", std::nullopt},
      {svg, "logo.svg/", ".svg"},
      {gif, "logo.gif", std::nullopt},
      {"", "logo.png", std::nullopt},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "a.webp", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = detectLogoType(c.head, c.name);
    // Rows without an extension stop here, since there is no result to dereference.
    if (!c.ext) {
      EXPECT_FALSE(t) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->extension, *c.ext) << c.name;
  }
  // Index 1 has to stay the JPEG entry: both the position in the table and the joining of base
  // name and extension are checked.
  EXPECT_EQ(logoFileName("reseller-7-logo", logoExtensions[1]), "reseller-7-logo.jpg");
  EXPECT_EQ(logoExtension("image/gif"), std::nullopt);
}

}  // namespace
}  // namespace hd::handlers
