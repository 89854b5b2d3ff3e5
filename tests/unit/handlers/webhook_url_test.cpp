/*
 * Runs validWebhookURL over a table of accepted and refused URLs and prints the URL of a row that
 * disagrees.
 */
#include <gtest/gtest.h>

#include "handlers/webhook/webhook.hpp"

namespace hd::handlers {
namespace {

// The scheme has to be http or https in either letter case. Refused are a space in the host, a
// port with a letter, an unclosed IPv6 bracket, a "%" without two hex digits and a raw newline.
TEST(WebhookURL, AbsoluteRequestURIWithWebScheme) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://hooks.example.com/in?x=1", true},
      {"HTTP://Example.com:8080/", true},
      {"http://[2001:db8::1]:443/p", true},
      {"http://user:pw@example.com/", true},
      {"https://example.com/a%20b", true},
      {"http:relative", true},  // an opaque form parses; the host is not examined
      {"", false},
      {"example.com/hook", false},
      {"/hook", false},
      {"ftp://example.com/", false},
      {"://example.com", false},
      {"1http://example.com", false},
      {"http://exa mple.com/", false},
      {"http://example.com:80a/", false},
      {"http://[::1/", false},
      {"http://example.com/%zz", false},
      {"http://example.com/\n", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(validWebhookURL(tc.url), tc.ok) << tc.url;
}

}  // namespace
}  // namespace hd::handlers
