// The texts a site's web-server configuration and password file take from callers:
// error-page paths, protected directories, realms, htpasswd users and passwords.
#include <gtest/gtest.h>

#include <string>

#include "handlers/common/site_texts.hpp"
#include "support/nginx_server.hpp"

namespace hd::handlers {
namespace {

struct TextCase {
  std::string text;
  bool ok;
};

// nginx expands "$name" and captures in an error_page target at request time, so only
// literal characters may pass; ".." could climb out of the document root.
TEST(SiteTexts, PlainPathsAreLiteralAndStayInsideTheSite) {
  const TextCase cases[] = {
      {"/errors/404.html", true},  // what customers send
      {"/404.html", true},
      {"/~user/err_page-1.HTML", true},
      {"/a/./b.html", false},  // "." and empty segments reach the same place by another spelling
      {"/a//b.html", false},
      {"//b.html", false},
      {"/errors/.", false},
      {"/./404.html", false},
      {"/", true},
      {"/" + std::string(254, 'a'), true},
      {"/" + std::string(255, 'a'), false},
      {"", false},
      {"errors/404.html", false},
      {"/$http_x_f", false},
      {"/$remote_user", false},
      {"/$arg_f", false},
      {"/$1", false},
      {"/${uri}", false},
      {"/../x.html", false},
      {"/a/..", false},
      {"/a..b.html", false},
      {"/a b.html", false},
      {"/a;return 200.html", false},
      {"/a\"b", false},
      {"/a'b", false},
      {"/a{b}", false},
      {"/a\\b", false},
      {"/a?x=1", false},
      {"/a#b", false},
      {"/a%2e%2e/b", false},
      {"/a\nb", false},
      {std::string("/a\0b", 4), false},
      {"/caf\xc3\xa9.html", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isPlainSitePath(k.text), k.ok) << k.text;
}

// The page as the web server takes it ("error_page 404 <path>;" in tenant A's server block):
// a refused path really does serve tenant B's file for a request that names it in a header
// or the query, while the control serves A's page and nothing outside A's root.
TEST(SiteTexts, ErrorPagePathsInARealNginx) {
  if (!test::NginxSite::available()) GTEST_SKIP() << test::NginxSite::kUnavailable;
  test::NginxSite nginx;
  nginx.put("errors/404.html", "CUSTOM-NOT-FOUND-PAGE\n");
  const std::string climb = "../../tenantb/public_html/wp-config.php";
  struct Case {
    std::string path;
    std::string target;
    bool leaks;
  };
  const Case cases[] = {
      {"/errors/404.html", "/missing.html?f=" + climb, false},
      {"/$http_x_f", "/missing.html", true},
      {"/$arg_f", "/missing.html?f=" + climb, true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(isPlainSitePath(k.path), !k.leaks) << k.path;
    ASSERT_EQ(nginx.start("error_page 404 " + k.path + ";"), "") << k.path;
    auto r = nginx.get(k.target, {"X-F: " + climb});
    EXPECT_EQ(test::NginxSite::leaked(r), k.leaks) << k.path << " answered " << r.status << ": " << r.body;
    if (!k.leaks) {
      EXPECT_EQ(r.status, 404) << k.path;
      EXPECT_NE(r.body.find("CUSTOM-NOT-FOUND-PAGE"), std::string::npos) << r.body;
    }
  }
}

// Relative to the document root; a leading "/" names the root itself.
TEST(SiteTexts, ProtectedDirectoriesAreRelativeToTheDocumentRoot) {
  const TextCase cases[] = {
      {"/admin", true},  // what customers send
      {"admin", true},
      {"private/area", true},
      {"/", true},
      {"/var/www/customers/other/public_html", false},  // the customers' homes by their place on the server
      {"var/www/customers", false},
      {"/var/www/customers-archive", true},
      // "." and empty segments lead into the homes by another spelling.
      {"/var/www/./customers/tenantb/public_html", false},
      {"var/www/customers/./tenantb", false},
      {"/var/www/customers/tenantb/.", false},
      {"/var//www/customers/tenantb", false},
      {"./admin", false},
      {".", false},
      {"/admin/", true},
      {"/.well-known/x", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {"../../other", false},
      {"/a/../../other", false},
      {"..", false},
      {"/a$remote_user", false},
      {"$document_root", false},
      {"/priv ate", false},
      {"/p\"riv", false},
      {"a;b", false},
      {"~ ^/", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isPlainDocRootDir(k.text), k.ok) << k.text;
}

TEST(SiteTexts, RealmsUsersAndPasswords) {
  const TextCase realms[] = {
      {"Members only", true},  // what customers send
      {"Intern (Team) - 2024!", true},
      {"Geschützter Bereich", true},
      {"Members' Area", true},
      {"Espace réservé; équipe {intern}", true},  // text inside nginx's quotes
      {std::string(128, 'r'), true},
      {std::string(129, 'r'), false},
      {[] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\u00fc";
         return s;
       }(),
       true},  // 128 characters
      {"", false},
      {"R ${remote_user}", false},
      {"R $remote_user", false},
      {"Mem\"bers", false},
      {"\xff", false},
      {"a\\", false},
      {"Mem\nbers", false},
      {"a\tb", false},
      {"a\x7f", false},
  };
  for (const auto& k : realms) EXPECT_EQ(isSafeRealm(k.text), k.ok) << "realm " << k.text;

  const TextCase users[] = {
      {"editor", true},  // what customers send
      {"Jane.Doe_2-x", true},
      {"", false},
      {"a:b", false},
      {"a b", false},
      {"anna@example.org", false},
      {"a\xe2\x80\xa8" "b", false},  // U+2028
      {"m\xc3\xbcller", false},
      {"a\nb", false},
      {std::string(256, 'u'), false},
  };
  for (const auto& k : users) EXPECT_EQ(isSafeHtpasswdUser(k.text), k.ok) << "user " << k.text;

  const TextCase passwords[] = {
      {"Geheim-123!", true},  // what customers send
      {"p\xc3\xa4ss w:rd\"$;{}", true},
      {"\xc2\xa0nbsp", true},  // U+00A0 is no control character
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"a\xc2\x85" "b", false},  // U+0085, a C1 line break
  };
  for (const auto& k : passwords) EXPECT_EQ(isSafeHtpasswdPassword(k.text), k.ok) << "password " << k.text;
}

}  // namespace
}  // namespace hd::handlers
