// The webhook body and signature byte for byte, the event matching, and the address rule
// of tenants' endpoints.
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/rfc3339.hpp"
#include "services/http_client.hpp"
#include "services/webhooks.hpp"

namespace hd::services {
namespace {

namespace json = boost::json;

// Keys are sorted at each level inside "data", while the envelope keeps its order of event,
// timestamp, data, and arrays keep theirs. The timestamp loses its fraction: 10:00:00.750 becomes
// 10:00:00 and is not rounded up.
TEST(WebhookPayload, GoldenBytesAndSignature) {
  auto at = parseRFC3339("2024-05-01T10:00:00.750Z");
  ASSERT_TRUE(at);
  // Keys arrive unsorted, nested objects too; <, > and & are escaped, U+2028 as well.
  json::object data{{"zeta", "<&>"},
                    {"alpha", 1},
                    {"mid", json::object{{"b", true}, {"a", nullptr}}},
                    {"list", json::array{3, "x\u2028"}},
                    {"ctl", "\x01\n"}};
  // Kept in a variable because the signature below is taken over exactly these bytes; a change in
  // key order, escaping or timestamp changes the expected digest too.
  std::string body = WebhookPayload("site.created", *at, data);
  EXPECT_EQ(body,
            R"({"event":"site.created","timestamp":"2024-05-01T10:00:00Z","data":{"alpha":1,"ctl":"\u0001\n",)"
            R"("list":[3,"x\u2028"],"mid":{"a":null,"b":true},"zeta":"\u003c\u0026\u003e"}})");
  // Keyed with the secret's 64 characters as text (computed independently).
  std::string secret;
  // Four rounds of 16 characters make the 64.
  for (int i = 0; i < 4; ++i) secret += "0123456789abcdef";
  EXPECT_EQ(WebhookSignature(secret, body), "sha256=3cdf94210b12936b455badd10d06461f90a784bbcef2a5a52f03fde68b1aa7ab");

  // Invalid UTF-8 cannot break the document.
  EXPECT_EQ(WebhookPayload("e", *at, json::object{{"k", "a\xff" "b"}}),
            R"({"event":"e","timestamp":"2024-05-01T10:00:00Z","data":{"k":"a\ufffdb"}})");
}

// The list is split at commas with spaces around an entry ignored, and an entry must equal the
// whole event name, case included. "*" matches whatever the event is, also when it stands among
// other entries, and an empty list matches nothing.
TEST(WebhookPayload, EndpointMatchesEvent) {
  struct Case {
    std::string events, event;
    bool want;
  } cases[] = {
      {"site.created, domain.created", "domain.created", true},
      {"site.created,domain.created", "site.created", true},
      {"*", "webhook.test", true},
      {"site.created,*", "ftp.created", true},
      {"Site.Created", "site.created", false},
      {"", "site.created", false},
      {"site.created.x", "site.created", false},
  };
  for (const auto& tc : cases) {
    // A fresh endpoint for each row, so that only Events can decide the outcome.
    models::WebhookEndpoint ep;
    ep.Events = tc.events;
    EXPECT_EQ(endpointMatchesEvent(tc.event, ep), tc.want) << tc.events << " / " << tc.event;
  }
}

TEST(OutgoingAddresses, PublicRule) {
  struct Case {
    const char* addr;
    bool isPublic;
  } cases[] = {
      {"8.8.8.8", true},          {"172.32.0.1", true},      {"192.169.0.1", true},  {"2001:4860:4860::8888", true},
      {"127.0.0.1", false},       {"127.8.9.10", false},     {"10.1.2.3", false},    {"172.16.0.1", false},
      {"172.31.255.255", false},  {"192.168.1.1", false},    {"169.254.169.254", false}, {"0.0.0.0", false},
      {"0.1.2.3", false},         {"224.0.0.1", false},      {"239.255.255.250", false}, {"::", false},
      {"::1", false},             {"fc00::1", false},        {"fd12:3456::1", false}, {"fe80::1", false},
      {"febf::1", false},         {"ff02::1", false},        {"::ffff:127.0.0.1", false}, {"::ffff:10.0.0.1", false},
      {"::ffff:8.8.8.8", true},   {"fec0::1", true},
      // Shared, protocol, benchmarking and reserved IPv4 ranges, with their edges.
      {"100.64.0.1", false},      {"100.127.255.254", false}, {"100.63.255.255", true}, {"100.128.0.1", true},
      {"192.0.0.8", false},       {"192.0.1.1", true},       {"198.18.0.1", false},  {"198.19.255.255", false},
      {"198.20.0.1", true},       {"240.0.0.1", false},      {"255.255.255.255", false}, {"223.255.255.255", true},
      // IPv6 forms that carry an IPv4 address are judged by it.
      {"64:ff9b::10.0.0.1", false}, {"64:ff9b::a9fe:a9fe", false}, {"64:ff9b::8.8.8.8", true},
      {"2002:a9fe:a9fe::1", false}, {"2002:7f00:1::", false},
      {"2002:6440:1::1", false},  {"2002:808:808::1", true},  {"::ffff:100.64.0.1", false},
      {"::ffff:198.18.0.1", false}, {"::127.0.0.1", false},    {"::10.0.0.1", false},  {"::8.8.8.8", true},
  };
  for (const auto& tc : cases) {
    auto ip = http::ParseIP(tc.addr);
    // Stops at a row that does not parse, since the next line dereferences the address.
    ASSERT_TRUE(ip) << tc.addr;
    EXPECT_EQ(IsPublicAddress(*ip), tc.isPublic) << tc.addr;
  }
}

// Short and hexadecimal IPv4 spellings count as literals: in "127.1" the last number fills the
// remaining three bytes, which gives 127.0.0.1. An IPv4-mapped IPv6 host comes back as plain IPv4.
// A host name gives no literal, not even localhost.
TEST(OutgoingAddresses, URLHostLiteral) {
  struct Case {
    const char* url;
    const char* want;  // nullptr: no literal
  } cases[] = {
      {"http://127.0.0.1:8080/hook", "127.0.0.1"},
      {"https://[::1]/x", "::1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://0x7f.0.0.1/", "127.0.0.1"},
      {"http://user:pw@10.0.0.5/", "10.0.0.5"},
      {"HTTP://[::ffff:192.168.0.1]:81", "192.168.0.1"},
      {"http://example.com/", nullptr},
      {"http://localhost:9000/", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& tc : cases) {
    auto got = URLHostLiteral(tc.url);
    // The null rows must be told apart first, because want is compared as text below.
    if (!tc.want) {
      EXPECT_FALSE(got) << tc.url;
    } else {
      ASSERT_TRUE(got) << tc.url;
      EXPECT_EQ(got->String(), tc.want) << tc.url;
    }
  }
}

}  // namespace
}  // namespace hd::services
