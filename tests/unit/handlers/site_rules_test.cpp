// The site handler's pure rules: IP lists, document roots, commands, user names.
#include <gtest/gtest.h>

#include <regex>

#include "handlers/site/site_rules.hpp"

namespace hd::handlers::siterules {
namespace {

TEST(SiteRules, ValidateIPList) {
  struct Case {
    std::string in;
    std::string out;  // normalised list, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {" 10.0.0.1 ,, 192.168.0.0/16,2001:db8::1", "10.0.0.1/32,192.168.0.0/16,2001:db8::1/128", true},
      {"10.0.0.5/24", "10.0.0.5/24", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1/32", true},
      {"2001:DB8::/32", "2001:DB8::/32", true},
      {" , ", "", true},
      {"0.0.0.0/0,::/0", "0.0.0.0/0,::/0", true},
      {"10.0.0.300, foo", "invalid IP/CIDR entries: 10.0.0.300, foo", false},
      {"010.0.0.1", "invalid IP/CIDR entries: 010.0.0.1", false},
      {"10.0.0.0/33,10.0.0.0/024", "invalid IP/CIDR entries: 10.0.0.0/33, 10.0.0.0/024", false},
      {"2001:db8::/129", "invalid IP/CIDR entries: 2001:db8::/129", false},
      {"fe80::1%eth0", "invalid IP/CIDR entries: fe80::1%eth0", false},
      {"10.0.0.1/32 deny", "invalid IP/CIDR entries: 10.0.0.1/32 deny", false},
      {"10.0.0.1;", "invalid IP/CIDR entries: 10.0.0.1;", false},
  };
  for (const auto& k : cases) {
    auto got = validateIPList(k.in);
    ASSERT_EQ(got.has_value(), k.ok) << k.in;
    EXPECT_EQ(k.ok ? *got : got.error().msg, k.out) << k.in;
  }
}

TEST(SiteRules, DocumentRootsStayInsideTheHomeByWholeSegments) {
  struct Case {
    std::string root;
    bool inside;
  };
  const Case cases[] = {
      {"public_html", true},
      {"", true},
      {".", true},
      {"a/../b", true},
      {"/var/www/customers/web_1_abcd", true},
      {"/var/www/customers/web_1_abcd/", true},
      {"/var/www/customers/web_1_abcd/public_html", true},
      {"//var//www/customers/./web_1_abcd/x", true},
      {"..", false},
      {"../web_1_abcd2", false},
      {"public_html/../../web_1_abcd2", false},
      {"/var/www/customers/web_1_abcd2", false},
      {"/var/www/customers/web_1_abc", false},
      {"/var/www/customers", false},
      {"/etc", false},
      {"/var/www/customers/web_1_abcd/../../../../etc", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isInsideSiteHome("web_1_abcd", k.root), k.inside) << k.root;
}

// A root set on any route lies strictly below the home; an administrator's may lie outside
// the customers' folder, never in another home.
TEST(SiteRules, DocumentRootsLieBelowTheHome) {
  struct Case {
    std::string root;
    bool customer, admin;
  };
  const Case cases[] = {
      {"public_html", true, true},
      {"/var/www/customers/web_1_abcd/public_html", true, true},
      {"", false, false},
      {"/var/www/customers/web_1_abcd", false, false},
      {"/var/www/customers/web_1_abcd/", false, false},
      {"/var/www/customers/web_1_abcd/x/..", false, false},
      {"/var/www/customers/web_1_abc/x", false, false},
      {"/var/www/customers/web_1_abcd2/x", false, false},
      {"/var/www/customers", false, false},
      {"/srv/www/site", false, true},
      {"/var/www", false, true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(isDocumentRootAllowed("web_1_abcd", k.root, false), k.customer) << k.root;
    EXPECT_EQ(isDocumentRootAllowed("web_1_abcd", k.root, true), k.admin) << k.root;
  }
}

TEST(SiteRules, ValuesThatWouldAddServerDirectives) {
  using namespace std::string_view_literals;
  for (auto bad : {"a;b"sv, "a{"sv, "}"sv, "a\"b"sv, "a'b"sv, "a\\b"sv, "a\nb"sv, "a\tb"sv, "a\0b"sv, "a\x7f"sv,
                   "wp (old)"sv, "ümlaut"sv, "a$b"sv, "a#b"sv})
    EXPECT_FALSE(isSafeDocumentRoot(bad)) << bad;
  for (std::string_view good : {"public_html", "/srv/www/site-1", "sub/dir_x.y~"})
    EXPECT_TRUE(isSafeDocumentRoot(good)) << good;

  for (auto bad : {"a\nb"sv, "a\rb"sv, "a\0b"sv, "+/bin/sh -c id"sv, "!node a.js"sv}) EXPECT_FALSE(isSafeAppCommand(bad));
  EXPECT_TRUE(isSafeAppCommand("node server.js --port=3000; echo \"ok\""));
  EXPECT_TRUE(isSafeAppCommand("gunicorn app:app --access-logformat '%(h)s %(r)s'"));  // "%" doubled when sent
  EXPECT_TRUE(isSafeAppCommand(std::string(512, '%')));
  EXPECT_FALSE(isSafeAppCommand(std::string(513, '%')));  // 1,026 bytes as the unit file holds it
}

TEST(SiteRules, LinuxUsernamesAndPreviewHashes) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 50; ++i)
    EXPECT_TRUE(std::regex_match(drawLinuxUsername(17, rng), std::regex("web_17_[a-z0-9]{4}")));
  auto h = generatePreviewHash();
  ASSERT_TRUE(h);
  EXPECT_TRUE(std::regex_match(*h, std::regex("[0-9a-f]{8}"))) << *h;
}

}  // namespace
}  // namespace hd::handlers::siterules
