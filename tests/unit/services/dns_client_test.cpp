// Resolver addresses as DNS_CHECK_RESOLVER and DNS_HOST_RESOLVER give them.
#include <gtest/gtest.h>

#include "services/dns_client.hpp"

namespace hd::services {
namespace {

// A bare address takes port 53. An IPv6 address needs brackets before a port can follow, and the
// brackets are not kept: "[2001:db8::1]:5353" gives Address 2001:db8::1 and Port 5353.
TEST(DNSServerAddress, Parse) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", 53},     {"192.0.2.1:5353", "192.0.2.1", 5353},
      {"2001:db8::1", "2001:db8::1", 53}, {"[2001:db8::1]:5353", "2001:db8::1", 5353},
      {"[::1]", "::1", 53},               {"resolver.example", nullptr, 0},
      {"192.0.2.1:", nullptr, 0},         {"192.0.2.1:0", nullptr, 0},
      {"192.0.2.1:x53", nullptr, 0},      {"[2001:db8::1", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseDNSServer(c.text);
    // ASSERT ends the test at the first disagreement, so the address comparison below never meets
    // a null expectation.
    ASSERT_EQ(s.has_value(), c.address != nullptr);
    if (!s) continue;
    EXPECT_EQ(s->Address, c.address);
    EXPECT_EQ(s->Port, c.port);
  }
}

}  // namespace
}  // namespace hd::services
