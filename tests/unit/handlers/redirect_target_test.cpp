// What a domain's redirect virtual host may be given: the target URL and the status.
#include <gtest/gtest.h>

#include <string>

#include "handlers/domain/domain_rules.hpp"

namespace hd::handlers::domainrules {
namespace {

TEST(RedirectTargets, AbsoluteHTTPURLsWithAValidHostOnly) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://www.example.org/", true},  // what customers send
      {"https://www.example.org", true},
      {"HTTP://Example.ORG/shop?x=1&y=a%20b#top", true},
      {"https://example.org:8443/a/b(c)*+,=!~@x", true},
      {"http://192.0.2.10/", true},
      {"https://[2001:db8::1]:443/", true},
      {"https://xn--mnchen-3ya.de/", true},
      {"https://xn--80ak6aa92e.xn--p1ai/", true},
      {"https://xn--p1ai/", false},
      {"https://example.org/" + std::string(2028, 'a'), true},
      {"https://example.org/" + std::string(2029, 'a'), false},
      // the review's line: a second server block behind "; }"
      {"https://x.example/; } server { listen 80; root /; autoindex on; } #", false},
      {"https://x.example/\n}\nserver {", false},
      {"https://x.example/\r\nX-Injected: 1", false},
      {"https://x.example/a b", false},
      {"https://x.example/\"a", false},
      {"https://x.example/'a", false},
      {"https://x.example/a;b", false},
      {"https://x.example/{a}", false},
      {"https://x.example/$request_uri", false},
      {"https://$host$request_uri", false},
      {"https://x.example/a\\", false},
      {"https://x.example/a`b", false},
      {"https://x.example/a<b>", false},
      {"https://m\xc3\xbcnchen.de/", false},
      {"", false},
      {"www.example.org", false},
      {"/relative/path", false},
      {"//example.org/", false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"https://localhost/", false},
      {"https://bad_host.example/", false},
      {"https://-x.example/", false},
      {"https://user:pw@example.org/", false},
      {"https://example.org@evil.example/", false},
      {"https://example.org:/", false},
      {"https://example.org:0/", false},
      {"https://example.org:65536/", false},
      {"https://example.org:80x/", false},
      {"https://[::1/", false},
      {"https://[nonsense]/", false},
      {"https://999.1.1.1/", false},
  };
  for (const auto& k : cases) EXPECT_EQ(isRedirectTarget(k.url), k.ok) << k.url;
}

TEST(RedirectTargets, RedirectStatuses) {
  for (std::int64_t ok : {0, 301, 302, 307, 308}) EXPECT_TRUE(isRedirectType(ok)) << ok;
  for (std::int64_t bad : {-301, 1, 200, 300, 303, 304, 404, 444, 499, 500, 3010})
    EXPECT_FALSE(isRedirectType(bad)) << bad;
  EXPECT_EQ(redirectStatus(0), 301);
  EXPECT_EQ(redirectStatus(308), 308);
}

}  // namespace
}  // namespace hd::handlers::domainrules
