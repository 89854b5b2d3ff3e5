// The ranges of the outgoing-address rules, each held to addresses inside and beside it. The
// lists here must name exactly the ranges the rules are made of: a range added to (or taken
// from) the rules without a row here fails the test.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "http/ip.hpp"
#include "services/http_client.hpp"

namespace hd::services {
namespace {

bool rangesTestPublic(const char* addr) {
  auto ip = http::ParseIP(addr);
  EXPECT_TRUE(ip) << addr;
  return ip && IsPublicAddress(*ip);
}

// The strict rule, through the host check (an address is judged without a lookup).
bool rangesTestStrictlyPublic(const char* addr) {
  return !HostReachesNonPublic(CancelToken::none(), addr, {.strict = true});
}

TEST(AddressRanges, EveryRangeIsHeldToAnAddressInsideIt) {
  struct Refused {
    std::string_view cidr;
    const char* inside;  // refused by both rules
    const char* beside;  // public by the plain rule
  };
  const Refused refused[] = {
      {"0.0.0.0/8", "0.255.255.255", "1.0.0.1"},
      {"10.0.0.0/8", "10.0.0.5", "11.0.0.1"},
      {"127.0.0.0/8", "127.8.9.10", "128.0.0.1"},
      {"100.64.0.0/10", "100.127.255.254", "100.128.0.1"},
      {"172.16.0.0/12", "172.31.255.255", "172.32.0.1"},
      {"192.168.0.0/16", "192.168.1.1", "192.169.0.1"},
      {"192.0.0.0/24", "192.0.0.8", "192.0.1.1"},
      {"198.18.0.0/15", "198.19.255.255", "198.20.0.1"},
      {"169.254.0.0/16", "169.254.169.254", "169.255.0.1"},
      {"224.0.0.0/4", "239.255.255.250", "223.255.255.255"},
      {"240.0.0.0/4", "255.255.255.255", "223.255.255.254"},
      {"::/128", "::", "2a00:1450:4001::1"},
      {"::1/128", "::1", "2a00:1450:4001::2"},
      {"fc00::/7", "fd12:3456::1", "fe00::1"},
      {"fe80::/10", "febf::1", "fec0::1"},
      {"ff00::/8", "ff02::1", "2a00:1450:4001::3"},
  };
  struct Carrier {
    std::string_view cidr;
    const char* inner;   // carries a private IPv4 address: refused
    const char* public_; // carries a public one: passes both rules
  };
  const Carrier carriers[] = {
      {"::/96", "::10.0.0.5", "::8.8.8.8"},
      {"64:ff9b::/96", "64:ff9b::10.0.0.5", "64:ff9b::8.8.8.8"},
      {"2002::/16", "2002:a00:5::1", "2002:cb00:7107::1"},
  };
  struct StrictOnly {
    std::string_view cidr;
    const char* inside;  // public by the plain rule, refused by the strict one
    const char* beside;  // public by both
  };
  const StrictOnly strictRefused[] = {
      {"2001::/32", "2001:0:4136:e378:8000:63bf:3f57:fdf2", "2001:4860:4860::8888"},
      {"2001:2::/48", "2001:2::1", "2001:2:1::1"},
  };
  // IPv6 of its own outside global unicast: public by the plain rule, refused by the strict.
  const std::string_view strictSpace = "2000::/3";
  const char* outsideStrictSpace[] = {
      "fec0::1",             // site-local
      "100::1",              // discard-only
      "64:ff9b:1::a00:5",    // local-use NAT64
      "::ffff:0:a00:5",      // IPv4-translated 10.0.0.5
      "::ffff:0:808:808",    // IPv4-translated, whatever it carries
      "::1:0:0:0",           // reserved ::/8 beside the forms that carry IPv4
      "5f00::1",             // segment routing
      "4000::1",
  };

  const auto& ranges = outgoingAddressRanges();
  std::set<std::string_view> want, have(ranges.refused.begin(), ranges.refused.end());
  for (const auto& r : refused) {
    SCOPED_TRACE(r.cidr);
    want.insert(r.cidr);
    auto net = http::ParseCIDR(r.cidr);
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->Contains(*http::ParseIP(r.inside)));
    EXPECT_FALSE(rangesTestPublic(r.inside));
    EXPECT_FALSE(rangesTestStrictlyPublic(r.inside));
    EXPECT_TRUE(rangesTestPublic(r.beside)) << r.beside;
  }
  EXPECT_EQ(have, want) << "refused ranges";

  want.clear();
  have.clear();
  for (const auto& c : ranges.carriers) have.insert(c.cidr);
  for (const auto& c : carriers) {
    SCOPED_TRACE(c.cidr);
    want.insert(c.cidr);
    EXPECT_FALSE(rangesTestPublic(c.inner));
    EXPECT_FALSE(rangesTestStrictlyPublic(c.inner));
    EXPECT_TRUE(rangesTestPublic(c.public_));
    EXPECT_TRUE(rangesTestStrictlyPublic(c.public_));
  }
  EXPECT_EQ(have, want) << "ranges that carry an IPv4 address";

  want.clear();
  have = std::set<std::string_view>(ranges.strictRefused.begin(), ranges.strictRefused.end());
  for (const auto& r : strictRefused) {
    SCOPED_TRACE(r.cidr);
    want.insert(r.cidr);
    EXPECT_TRUE(rangesTestPublic(r.inside));
    EXPECT_FALSE(rangesTestStrictlyPublic(r.inside));
    EXPECT_TRUE(rangesTestStrictlyPublic(r.beside));
  }
  EXPECT_EQ(have, want) << "the strict rule's ranges";

  EXPECT_EQ(ranges.strictIPv6Space, strictSpace);
  EXPECT_TRUE(rangesTestStrictlyPublic("2a00:1450:4001::1"));
  for (const auto* addr : outsideStrictSpace) {
    SCOPED_TRACE(addr);
    EXPECT_TRUE(rangesTestPublic(addr));
    EXPECT_FALSE(rangesTestStrictlyPublic(addr));
  }
}

}  // namespace
}  // namespace hd::services
