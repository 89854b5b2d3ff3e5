#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "handlers/customer/secure_password.hpp"
#include "handlers/subscription/provisioning_defaults.hpp"

namespace hd::handlers {
namespace {

// Bytes from a fixed pattern; fails from the `failAt`-th call on (1-based, 0 never).
struct ProvScriptedSource {
  std::string bytes;
  int failAt = 0;
  int calls = 0;
  Result<std::string> operator()(std::size_t n) {
    if (failAt != 0 && ++calls >= failAt) return fail("entropy gone");
    std::string out;
    while (out.size() < n) out += bytes;
    return out.substr(0, n);
  }
};

TEST(ProvisioningDefaults, LinuxUserNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mein-Shop.de", "meinshop"},
      {"Shop-Beispiel.example", "shopbeispiel"},
      {"sehr-langer-domainname.de", "sehrlangerdo"},
      {"---.de", "web"},
      {"\xC3\xA4\xC3\xB6\xC3\xBC.de", "web"},        // letters outside a-z only
      {"\xE2\x84\xAA" "elvin.de", "elvin"},          // the Kelvin sign is dropped, not made "k"
      {"shop_2024.example", "shop2024"},
      {"nodot", "nodot"},
  };
  for (const auto& [domain, stem] : cases) {
    ProvScriptedSource src{"\xab\xcd"};
    EXPECT_EQ(generateLinuxUsername(domain, std::ref(src)), stem + "abcd") << domain;
    ProvScriptedSource broken{"", 1};
    EXPECT_EQ(generateLinuxUsername(domain, std::ref(broken)), stem) << domain;
  }
  auto real = generateLinuxUsername("example.com");
  EXPECT_EQ(real.size(), 11u);
  EXPECT_EQ(real.substr(0, 7), "example");
}

TEST(ProvisioningDefaults, RandomHex) {
  ProvScriptedSource src{std::string("\x00\xff\x1a", 3)};
  EXPECT_EQ(randomHex(3, std::ref(src)).value(), "00ff1a");
  ProvScriptedSource broken{"", 1};
  auto err = randomHex(12, std::ref(broken));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().msg, "entropy gone");
  auto pw = randomHex(12);
  ASSERT_TRUE(pw);
  EXPECT_EQ(pw->size(), 24u);
  EXPECT_EQ(pw->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ProvisioningDefaults, LoginPasswordErrorsAndMinimum) {
  ProvScriptedSource zeros{std::string(1, '\0')};
  EXPECT_EQ(generateSecurePassword(3, std::ref(zeros), "shuffle").value().size(), 8u);
  // Eight characters: four class draws, four fill draws, seven shuffle draws (a zero byte
  // is always in range, so every call is one draw).
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "generate category char: entropy gone"},
      {5, "generate random index: entropy gone"},
      {9, "shuffle: entropy gone"},
  };
  for (const auto& [failAt, text] : cases) {
    ProvScriptedSource src{std::string(1, '\0'), failAt};
    auto pw = generateSecurePassword(8, std::ref(src), "shuffle");
    ASSERT_FALSE(pw) << failAt;
    EXPECT_EQ(pw.error().msg, text);
  }
}

TEST(ProvisioningDefaults, ZoneConflictAndIPv4) {
  EXPECT_FALSE(isZoneConflict(nullptr));
  const std::vector<std::pair<std::string, bool>> conflicts = {
      {"agent: HTTP 409: zone exists", true},
      {"agent: HTTP 500: Conflict: zone a.de. already exists", true},
      {"agent: HTTP 500: zone already exists", true},
      {"agent: HTTP 500: conflict", false},
      {"agent: HTTP 500: disk full", false},
  };
  for (const auto& [text, want] : conflicts) {
    Error e(text);
    EXPECT_EQ(isZoneConflict(&e), want) << text;
  }
  const std::vector<std::pair<std::string, bool>> ips = {
      {"203.0.113.5", true}, {"::ffff:203.0.113.5", true}, {"2001:db8::1", false},
      {"host.example", false}, {"", false}, {"1.2.3", false}, {"256.1.1.1", false},
  };
  for (const auto& [text, want] : ips) EXPECT_EQ(isIPv4(text), want) << text;
}

using ProvRow = std::tuple<std::string, std::string, std::string>;

std::vector<ProvRow> provRows(const std::vector<agent::DNSRRset>& sets) {
  std::vector<ProvRow> out;
  for (const auto& s : sets) {
    EXPECT_EQ(s.TTL, 3600);
    EXPECT_EQ(s.ChangeType, "REPLACE");
    EXPECT_EQ(s.Records.size(), 1u);
    EXPECT_FALSE(s.Records.at(0).Disabled);
    out.emplace_back(s.Name, s.Type, s.Records.at(0).Content);
  }
  return out;
}

TEST(ProvisioningDefaults, DefaultRecordSets) {
  struct Case {
    const char* name;
    std::string address, mailHost, mailIP;
    std::vector<std::string> ipv6;
    std::vector<ProvRow> want;
  };
  const std::string dmarc = "\"v=DMARC1; p=none; rua=mailto:postmaster@shop.de\"";
  const ProvRow caa{"shop.de.", "CAA", "0 issue \"letsencrypt.org\""};
  const std::vector<Case> cases = {
      {"gateway with both families",
       "203.0.113.5", "mx.gw.net", "198.51.100.7", {"2001:db8::5", "2001:db8::7"},
       {{"shop.de.", "A", "203.0.113.5"},
        {"www.shop.de.", "A", "203.0.113.5"},
        {"shop.de.", "MX", "10 mx.gw.net."},
        {"shop.de.", "TXT", "\"v=spf1 a mx ip4:198.51.100.7 ip6:2001:db8::7 ~all\""},
        {"_dmarc.shop.de.", "TXT", dmarc},
        caa,
        {"mail.shop.de.", "A", "198.51.100.7"},
        {"shop.de.", "AAAA", "2001:db8::5"},
        {"www.shop.de.", "AAAA", "2001:db8::5"},
        {"mail.shop.de.", "AAAA", "2001:db8::7"}}},
      {"no gateway, nothing known",
       "203.0.113.5", "", "", {"", ""},
       {{"shop.de.", "A", "203.0.113.5"},
        {"www.shop.de.", "A", "203.0.113.5"},
        {"shop.de.", "MX", "10 mail.shop.de."},
        {"shop.de.", "TXT", "\"v=spf1 a mx ~all\""},
        {"_dmarc.shop.de.", "TXT", dmarc},
        caa}},
      {"gateway host name only, IPv6 on the gateway; host name as address",
       "web1.example.net", "gw.example.net.", "", {"", "2001:db8::7"},
       {{"shop.de.", "MX", "10 gw.example.net."},
        {"shop.de.", "TXT", "\"v=spf1 a mx a:gw.example.net. ip6:2001:db8::7 ~all\""},
        {"_dmarc.shop.de.", "TXT", dmarc},
        caa,
        {"mail.shop.de.", "CNAME", "gw.example.net."}}},
      {"IPv6 as the subscription address",
       "2001:db8::5", "gw.example.net", "198.51.100.7", {"2001:db8::5", ""},
       {{"shop.de.", "MX", "10 gw.example.net."},
        {"shop.de.", "TXT", "\"v=spf1 a mx ip4:198.51.100.7 ~all\""},
        {"_dmarc.shop.de.", "TXT", dmarc},
        caa,
        {"mail.shop.de.", "A", "198.51.100.7"},
        {"shop.de.", "AAAA", "2001:db8::5"},
        {"www.shop.de.", "AAAA", "2001:db8::5"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(provRows(defaultDNSRecords("shop.de", c.address, c.mailHost, c.mailIP, c.ipv6)), c.want) << c.name;
}

}  // namespace
}  // namespace hd::handlers
