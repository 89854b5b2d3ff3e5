// The ranges of the outgoing-address rules, each held to addresses inside and beside it. The
// lists here must name exactly the ranges the rules are made of: a range added to (or taken
// from) the rules without a row here fails the test.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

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
      {"2002::/16", "2002:a00:5::1", "2002:808:808::1"},
  };
  struct StrictOnly {
    std::string_view cidr;
    const char* inside;  // public by the plain rule, refused by the strict one
    const char* beside;  // public by both
  };
  const StrictOnly strictRefused[] = {
      {"192.0.2.0/24", "192.0.2.1", "192.0.3.1"},
      {"198.51.100.0/24", "198.51.100.255", "198.51.101.1"},
      {"203.0.113.0/24", "203.0.113.7", "203.0.112.1"},
      {"192.88.99.0/24", "192.88.99.1", "192.88.98.1"},
      {"2001::/23", "2001:0:4136:e378:8000:63bf:3f57:fdf2", "2001:200::1"},
      {"2001:db8::/32", "2001:db8::1", "2001:db9::1"},
      {"3fff::/20", "3fff:fff::1", "3fff:1000::1"},
  };
  // Inside a strict range, yet globally reachable: passed by both rules.
  const char* strictGlobal[][2] = {
      {"2001:1::1/128", "2001:1::1"},       {"2001:1::2/128", "2001:1::2"}, {"2001:1::3/128", "2001:1::3"},
      {"2001:3::/32", "2001:3:ffff::1"},    {"2001:4:112::/48", "2001:4:112::1"},
      {"2001:20::/28", "2001:2f:ffff::1"}, {"2001:30::/28", "2001:30::1"},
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

  want.clear();
  have = std::set<std::string_view>(ranges.strictGlobal.begin(), ranges.strictGlobal.end());
  for (const auto& [cidr, inside] : strictGlobal) {
    SCOPED_TRACE(cidr);
    want.insert(cidr);
    auto net = http::ParseCIDR(cidr);
    ASSERT_TRUE(net);
    EXPECT_TRUE(net->Contains(*http::ParseIP(inside)));
    EXPECT_TRUE(rangesTestStrictlyPublic(inside));
  }
  EXPECT_EQ(have, want) << "the strict rule's globally reachable parts";

  EXPECT_EQ(ranges.strictIPv6Space, strictSpace);
  EXPECT_TRUE(rangesTestStrictlyPublic("2a00:1450:4001::1"));
  for (const auto* addr : outsideStrictSpace) {
    SCOPED_TRACE(addr);
    EXPECT_TRUE(rangesTestPublic(addr));
    EXPECT_FALSE(rangesTestStrictlyPublic(addr));
  }
}

// The IANA IPv4 and IPv6 special-purpose address registries, row by row: an address the
// strict rule passes lies in no range marked not globally reachable. The first and the last
// address of each range are tried; a carrier form is tried with what it carries.
TEST(AddressRanges, StrictRuleRefusesWhatTheRegistriesMarkNotGloballyReachable) {
  struct Row {
    const char* range;
    const char* name;
    std::vector<const char*> addresses;
    bool global;  // the strict rule passes them
  };
  const Row rows[] = {
      // IPv4
      {"0.0.0.0/8", "this network", {"0.0.0.0", "0.255.255.255"}, false},
      {"10.0.0.0/8", "private use", {"10.0.0.0", "10.255.255.255"}, false},
      {"100.64.0.0/10", "shared address space", {"100.64.0.0", "100.127.255.255"}, false},
      {"127.0.0.0/8", "loopback", {"127.0.0.0", "127.255.255.255"}, false},
      {"169.254.0.0/16", "link local", {"169.254.0.0", "169.254.255.255"}, false},
      {"172.16.0.0/12", "private use", {"172.16.0.0", "172.31.255.255"}, false},
      {"192.0.0.0/24", "IETF protocol assignments", {"192.0.0.0", "192.0.0.255"}, false},
      {"192.0.0.0/29", "IPv4 service continuity", {"192.0.0.0", "192.0.0.7"}, false},
      {"192.0.0.8/32", "IPv4 dummy address", {"192.0.0.8"}, false},
      // Anycast the registry marks reachable, kept inside the refused block: a tenant's
      // host is never there.
      {"192.0.0.9/32", "PCP anycast", {"192.0.0.9"}, false},
      {"192.0.0.10/32", "TURN anycast", {"192.0.0.10"}, false},
      {"192.0.0.170/31", "NAT64/DNS64 discovery", {"192.0.0.170", "192.0.0.171"}, false},
      {"192.0.2.0/24", "documentation TEST-NET-1", {"192.0.2.0", "192.0.2.255"}, false},
      {"192.31.196.0/24", "AS112-v4", {"192.31.196.1"}, true},
      {"192.52.193.0/24", "AMT", {"192.52.193.1"}, true},
      {"192.88.99.0/24", "deprecated 6to4 relay anycast", {"192.88.99.0", "192.88.99.255"}, false},
      {"192.168.0.0/16", "private use", {"192.168.0.0", "192.168.255.255"}, false},
      {"192.175.48.0/24", "direct delegation AS112", {"192.175.48.1"}, true},
      {"198.18.0.0/15", "benchmarking", {"198.18.0.0", "198.19.255.255"}, false},
      {"198.51.100.0/24", "documentation TEST-NET-2", {"198.51.100.0", "198.51.100.255"}, false},
      {"203.0.113.0/24", "documentation TEST-NET-3", {"203.0.113.0", "203.0.113.255"}, false},
      {"240.0.0.0/4", "reserved", {"240.0.0.0", "255.255.255.254"}, false},
      {"255.255.255.255/32", "limited broadcast", {"255.255.255.255"}, false},
      // IPv6
      {"::1/128", "loopback", {"::1"}, false},
      {"::/128", "unspecified", {"::"}, false},
      {"::ffff:0:0/96", "IPv4-mapped, judged as the IPv4 address", {"::ffff:192.0.2.1", "::ffff:100.64.0.1"}, false},
      {"64:ff9b::/96", "NAT64 of a documentation and a shared address", {"64:ff9b::192.0.2.1", "64:ff9b::100.64.0.1"},
       false},
      {"64:ff9b::/96", "NAT64 of a global address", {"64:ff9b::8.8.8.8"}, true},
      {"64:ff9b:1::/48", "local-use NAT64", {"64:ff9b:1::", "64:ff9b:1:ffff:ffff:ffff:ffff:ffff"}, false},
      {"100::/64", "discard-only", {"100::", "100::ffff:ffff:ffff:ffff"}, false},
      {"100:0:0:1::/64", "dummy prefix", {"100:0:0:1::", "100::1:ffff:ffff:ffff:ffff"}, false},
      {"2001::/23", "IETF protocol assignments", {"2001::", "2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", "2001:1::4"},
       false},
      {"2001::/32", "Teredo", {"2001::", "2001:0:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"2001:1::1/128", "PCP anycast", {"2001:1::1"}, true},
      {"2001:1::2/128", "TURN anycast", {"2001:1::2"}, true},
      {"2001:1::3/128", "DNS-SD service registration anycast", {"2001:1::3"}, true},
      {"2001:2::/48", "benchmarking", {"2001:2::", "2001:2:0:ffff:ffff:ffff:ffff:ffff"}, false},
      {"2001:3::/32", "AMT", {"2001:3::", "2001:3:ffff:ffff:ffff:ffff:ffff:ffff"}, true},
      {"2001:4:112::/48", "AS112-v6", {"2001:4:112::", "2001:4:112:ffff:ffff:ffff:ffff:ffff"}, true},
      {"2001:10::/28", "deprecated ORCHID", {"2001:10::", "2001:1f:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"2001:20::/28", "ORCHIDv2", {"2001:20::", "2001:2f:ffff:ffff:ffff:ffff:ffff:ffff"}, true},
      {"2001:30::/28", "drone remote ID entity tags", {"2001:30::", "2001:3f:ffff:ffff:ffff:ffff:ffff:ffff"}, true},
      {"2001:db8::/32", "documentation", {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"2002::/16", "6to4 of a documentation address", {"2002:c000:201::1"}, false},
      {"2002::/16", "6to4 of a global address", {"2002:808:808::1"}, true},
      {"2620:4f:8000::/48", "direct delegation AS112", {"2620:4f:8000::1"}, true},
      {"3fff::/20", "documentation", {"3fff::", "3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"5f00::/16", "segment routing SIDs", {"5f00::", "5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"fc00::/7", "unique local", {"fc00::", "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      {"fe80::/10", "link-local unicast", {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}, false},
      // Controls: global unicast of each family, beside the documentation ranges.
      {"0.0.0.0/0", "control: global IPv4", {"8.8.8.8", "192.0.3.1", "203.0.114.1"}, true},
      {"2000::/3", "control: global IPv6", {"2a00:1450:4001::1", "2001:200::1", "2001:db9::1", "3fff:1000::1"}, true},
  };
  for (const auto& r : rows) {
    auto net = http::ParseCIDR(r.range);
    ASSERT_TRUE(net) << r.range;
    for (const char* addr : r.addresses) {
      SCOPED_TRACE(fmt::format("{} {} {}", r.range, r.name, addr));
      auto ip = http::ParseIP(addr);
      ASSERT_TRUE(ip);
      if (ip->v4 == net->v4) {  // an IPv4-mapped address reads as IPv4
        EXPECT_TRUE(net->Contains(*ip));
      }
      EXPECT_EQ(rangesTestStrictlyPublic(addr), r.global);
      EXPECT_EQ(rangesTestStrictlyPublic(fmt::format("[{}]", addr).c_str()), r.global);
    }
  }
}

}  // namespace
}  // namespace hd::services
