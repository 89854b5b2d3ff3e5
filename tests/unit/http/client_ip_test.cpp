// Client address: peer x forwarding headers x trusted proxies; address and network parsing.
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/client_ip.hpp"

namespace hd::http {
namespace {

TEST(ClientIP, Table) {
  auto loopback = TrustedProxies::Loopback();
  // An entry without a prefix length stands for that one address.
  auto tenNet = TrustedProxies::Parse("10.0.0.0/8, 192.0.2.1");
  TrustedProxies none;
  struct Case {
    std::string name, peer;
    // A name may occur more than once, which the row with several header lines relies on.
    Headers headers;
    const TrustedProxies* trusted;
    std::string client;
  } cases[] = {
      {"local proxy, right-most public entry", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 198.51.100.2"}}, &loopback, "198.51.100.2"},
      {"untrusted peer: header ignored", "203.0.113.50", {{"X-Forwarded-For", "198.51.100.2"}}, &loopback, "203.0.113.50"},
      {"untrusted peer naming loopback", "203.0.113.50", {{"X-Forwarded-For", "127.0.0.1"}}, &loopback, "203.0.113.50"},
      {"trusted entries skipped from the right", "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7, 127.0.0.1"}}, &loopback, "203.0.113.7"},
      {"all trusted: left-most", "::1", {{"X-Forwarded-For", "127.0.0.1, ::1"}}, &loopback, "127.0.0.1"},
      {"unusable header, X-Real-IP next", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.2, unknown"}, {"X-Real-IP", "198.51.100.3"}}, &loopback, "198.51.100.3"},
      // what the client wrote left of the address its proxy appended is not read: a junk entry
      // there neither picks its X-Real-IP nor falls back to the proxy's address
      {"junk left of the client: the client", "127.0.0.1", {{"X-Forwarded-For", "unknown, 198.51.100.2"}, {"X-Real-IP", "198.51.100.3"}}, &loopback, "198.51.100.2"},
      {"junk left of the client, no X-Real-IP", "10.1.2.3", {{"X-Forwarded-For", "1.2.3.4:80, 198.51.100.9, 10.0.0.1"}}, &tenNet, "198.51.100.9"},
      {"junk between trusted proxies: the last address before it", "10.1.2.3", {{"X-Forwarded-For", "198.51.100.9, junk, 10.0.0.1"}}, &tenNet, "10.0.0.1"},
      // A client's junk in front of its proxy's entry would otherwise let it name any
      // address in X-Real-IP, dodging the per-address counts or charging an innocent one.
      {"a client's junk left of trusted entries: the left-most of them", "10.1.2.3", {{"X-Forwarded-For", "bogus, 10.0.0.2, 10.0.0.1"}, {"X-Real-IP", "198.51.100.3"}}, &tenNet, "10.0.0.2"},
      {"nothing usable: peer", "127.0.0.1", {{"X-Forwarded-For", "1.2.3.4:80"}, {"X-Real-IP", "bogus"}}, &loopback, "127.0.0.1"},
      {"no headers: peer", "127.0.0.1", {}, &loopback, "127.0.0.1"},
      {"empty header: peer", "127.0.0.1", {{"X-Forwarded-For", " "}}, &loopback, "127.0.0.1"},
      {"several header lines form one list", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "198.51.100.2"}}, &loopback, "198.51.100.2"},
      {"canonical forms", "127.0.0.1", {{"X-Forwarded-For", "2001:DB8:0:0::1"}}, &loopback, "2001:db8::1"},
      {"IPv4-mapped written as IPv4", "127.0.0.1", {{"X-Real-IP", "::ffff:198.51.100.9"}}, &loopback, "198.51.100.9"},
      {"invalid bytes ignored", "127.0.0.1", {{"X-Forwarded-For", "\xff\xfe"}}, &loopback, "127.0.0.1"},
      {"network of proxies", "10.1.2.3", {{"X-Forwarded-For", "198.51.100.9, 192.0.2.1, 10.0.0.1"}}, &tenNet, "198.51.100.9"},
      {"loopback not trusted by a custom list", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.9"}}, &tenNet, "127.0.0.1"},
      {"nothing trusted", "127.0.0.1", {{"X-Forwarded-For", "198.51.100.9"}}, &none, "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ResolveClientIP(tc.peer, tc.headers, *tc.trusted), tc.client);
  }
}

// The environment belongs to the whole process, so the variable is removed again at the end to
// keep it from affecting later tests.
TEST(ClientIP, TrustedProxiesFromEnvironment) {
  ::unsetenv("TRUSTED_PROXIES");
  auto def = TrustedProxies::FromEnv();
  EXPECT_TRUE(def.Contains(*ParseIP("127.0.0.1")));
  EXPECT_TRUE(def.Contains(*ParseIP("::1")));
  EXPECT_FALSE(def.Contains(*ParseIP("127.0.0.2")));

  ::setenv("TRUSTED_PROXIES", "", 1);
  // Set but empty differs from unset: no proxy is trusted at all, not even loopback.
  EXPECT_TRUE(TrustedProxies::FromEnv().empty());
  ::unsetenv("TRUSTED_PROXIES");

  std::vector<std::string> rejected;
  auto t = TrustedProxies::Parse("10.0.0.0/33, proxy.local, ,192.0.2.1/24,2001:db8::/32", &rejected);
  // Bad entries are reported as written, without the surrounding blanks, and do not stop the rest
  // from being used. The blank entry between two commas is skipped without a report.
  EXPECT_EQ(rejected, (std::vector<std::string>{"10.0.0.0/33", "proxy.local"}));
  EXPECT_TRUE(t.Contains(*ParseIP("192.0.2.200")));
  EXPECT_TRUE(t.Contains(*ParseIP("2001:db8:ffff::1")));
}

// An IPv4-mapped address counts as IPv4, and a network never contains an address of the other
// family, not even with a prefix of 0. The /25 rows test a prefix that ends inside a byte: 127 and
// 128 differ in the first bit of the last byte, which is bit 25.
TEST(IP, ParseAndContain) {
  struct Case {
    std::string net, addr;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.200.0.1", true},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::/0", "10.0.0.1", false},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.128", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.net + " " + tc.addr);
    auto n = ParseCIDR(tc.net);
    auto a = ParseIP(tc.addr);
    // Both have to parse before they are dereferenced below.
    ASSERT_TRUE(n && a);
    EXPECT_EQ(n->Contains(*a), tc.contains);
  }
  // The prefix may be at most 32 for IPv4 and 128 for IPv6, and has to be digits only, with
  // nothing missing or trailing.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "::/129", "10.0.0/8", "10.0.0.0/-1"})
    EXPECT_FALSE(ParseCIDR(bad)) << bad;
  // Only a bare address parses: no leading zero, blank, brackets, zone or port. The last entry is
  // built with length 8 to keep a NUL after the seven characters, which has to be refused too.
  for (std::string bad : {std::string(), std::string("1.2.3"), std::string("01.2.3.4"), std::string("1.2.3.4 "),
                          std::string("[::1]"), std::string("fe80::1%eth0"), std::string("1.2.3.4:80"),
                          std::string("1.2.3.4\0", 8)})
    EXPECT_FALSE(ParseIP(bad)) << bad;
  EXPECT_EQ(ParseIP("::ffff:192.0.2.1")->String(), "192.0.2.1");
  // The two spellings compare equal, so one client cannot appear as two addresses.
  EXPECT_EQ(*ParseIP("192.0.2.1"), *ParseIP("::ffff:192.0.2.1"));
}

// One client's network: every address of an IPv6 /64 is one client.
TEST(IP, ClientNetwork) {
  // IPv4 stays a single address, while IPv6 keeps its upper 64 bits, so ::1 becomes ::/64. Text
  // that is no address comes back unchanged.
  struct Case {
    std::string ip, network;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& tc : cases) EXPECT_EQ(ClientNetwork(tc.ip), tc.network) << tc.ip;
}

}  // namespace
}  // namespace hd::http
