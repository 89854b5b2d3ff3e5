// The pure helpers of the first-run setup: which host addresses join the IP pool, and the
// host name taken from the panel address.
#include <gtest/gtest.h>

#include "handlers/setup/setup.hpp"

namespace hd::handlers {
namespace {

TEST(AccessSetupHelpers, PublicHostAddresses) {
  struct Case {
    const char* addr;
    bool registrable;
  } cases[] = {
      {"203.0.113.5", true},  {"8.8.8.8", true},        {"172.15.255.255", true}, {"172.32.0.1", true},
      {"169.253.1.1", true},  {"11.0.0.1", true},       {"192.169.0.1", true},    {"2001:db8::1", true},
      {"fec0::1", true},      {"fe00::1", true},        {"10.1.2.3", false},      {"172.16.0.1", false},
      {"172.31.255.255", false}, {"192.168.0.1", false}, {"127.0.0.1", false},     {"127.8.8.8", false},
      {"169.254.10.1", false}, {"::1", false},          {"fe80::1", false},       {"febf::1", false},
      {"fc00::1", false},     {"fdff::1", false},
  };
  for (const auto& tc : cases) {
    auto a = http::ParseIP(tc.addr);
    ASSERT_TRUE(a) << tc.addr;
    EXPECT_EQ(isPublicHostAddress(*a), tc.registrable) << tc.addr;
  }
}

// Scheme, port and path are all optional, and a colon in the path, as in "/x:y", must not be taken
// for a port. Two schemes in a row are both dropped, and an empty address gives an empty name.
TEST(AccessSetupHelpers, PanelHostname) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"https://panel.example.com:8443/login", "panel.example.com"},
      {"http://panel.example.com/", "panel.example.com"},
      {"panel.example.com", "panel.example.com"},
      {"panel.example.com/x:y", "panel.example.com"},
      {"https://http://odd.example.com", "odd.example.com"},
      {"http://localhost:3000", "localhost"},
      {"", ""},
  };
  for (const auto& tc : cases) EXPECT_EQ(panelHostname(tc.url), tc.host) << tc.url;
}

}  // namespace
}  // namespace hd::handlers
