// The pure parts of a site's configuration: preview addresses, document roots, IP lists.
#include <gtest/gtest.h>

#include "services/site_config.hpp"

namespace hd::services {
namespace {

// The port, user, path and query are cut off the panel address before its host follows the
// "preview-" label. ":8443" has no host in front of its colon, so it stays whole in the result. An
// empty address or an empty id gives an empty domain.
TEST(SiteConfig, PreviewDomainTakesThePanelHostWithoutPort) {
  struct Case {
    std::string panelURL;
    std::string want;
  };
  const Case cases[] = {
      {"https://panel.example.test:8443/admin", "preview-0a1b2c3d.panel.example.test"},
      {"panel.example.test", "preview-0a1b2c3d.panel.example.test"},
      {"panel.example.test:8443", "preview-0a1b2c3d.panel.example.test"},
      {"http://user@panel.example.test/", "preview-0a1b2c3d.panel.example.test"},
      {"//panel.example.test:80", "preview-0a1b2c3d.panel.example.test"},
      {"https://panel.example.test?x=1", "preview-0a1b2c3d.panel.example.test"},
      {":8443", "preview-0a1b2c3d.:8443"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(previewDomainFor(k.panelURL, "0a1b2c3d"), k.want) << k.panelURL;
  EXPECT_EQ(previewDomainFor("https://panel.example.test", ""), "");
}

TEST(SiteConfig, DocumentRootsAndIPLists) {
  // A relative root is joined to the customer's directory, an empty one leaves the trailing slash,
  // and one that starts with a slash is returned unchanged.
  EXPECT_EQ(absoluteDocumentRoot("web_1_abcd", "public_html"), "/var/www/customers/web_1_abcd/public_html");
  EXPECT_EQ(absoluteDocumentRoot("web_1_abcd", ""), "/var/www/customers/web_1_abcd/");
  EXPECT_EQ(absoluteDocumentRoot("web_1_abcd", "/srv/site"), "/srv/site");
  EXPECT_EQ(parseIPList(""), std::vector<std::string>{});
  // Spaces around an entry are trimmed and the empty entry between the two commas is dropped.
  EXPECT_EQ(parseIPList(" 10.0.0.0/8 ,,2001:db8::/32 "), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
}

}  // namespace
}  // namespace hd::services
