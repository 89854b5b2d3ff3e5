// The check of a DNS record set before the DNS server: names inside the zone, known types,
// TTL and change type, contents without control characters and in their type's syntax.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/dns_records.hpp"

namespace hd::services {
namespace {

// The zone is written with its closing dot here; the spelling without it gets a check of its own
// below.
constexpr const char* kZone = "example.com.";

// The defaults make a valid TTL and change type, so a row that passes only name, type and contents
// can be refused for those alone. TTL is 64 bits wide, which lets a row hold 2147483648, one above
// the accepted range.
agent::DNSRRset dnsSet(std::string name, std::string type, std::vector<std::string> contents, std::int64_t ttl = 3600,
                       std::string change = "REPLACE") {
  agent::DNSRRset s{std::move(name), std::move(type), ttl, std::move(change), {}};
  // The contents came in by value, so moving them out leaves the caller's strings alone.
  for (auto& c : contents) s.Records.push_back({std::move(c), false});
  return s;
}

// Names are tested in two stages: first the bare zone membership, then the refusal text of
// checkRRset, which tells a well-formed name outside the zone from a malformed one.
TEST(DNSRecordCheck, OwnerNamesInsideTheZone) {
  const std::pair<const char*, bool> cases[] = {
      {"example.com.", true},       {"example.com", true},         {"www.example.com.", true},
      {"a.b.Example.COM", true},    {"*.example.com.", true},      {"www.other.org.", false},
      {"xexample.com.", false},     {"example.com.evil.", false},  {".example.com.", false},
      {"com.", false},              {"", false},                   {"@", false},
      {"example.com..", false},
  };
  // Case and the closing dot make no difference, but the zone must start at a label boundary:
  // "xexample.com." ends in the zone's text and is still outside, because no dot stands before it.
  for (const auto& [name, in] : cases) EXPECT_EQ(isNameInZone(name, kZone), in) << name;
  EXPECT_TRUE(isNameInZone("www.example.com.", "example.com"));

  // The outside-the-zone message carries the name as it is, while the invalid-name message quotes
  // and escapes it, so a line break shows up as a backslash and an n. The 64-letter label is one
  // over the 63 octets DNS allows; its null expectation means that only the start of the message
  // is compared.
  const std::pair<std::string, const char*> refused[] = {
      {"www.other.org.", "record name outside the zone: www.other.org."},
      {"a..example.com.", "invalid record name: \"a..example.com.\""},
      {"a b.example.com.", "invalid record name: \"a b.example.com.\""},
      {"x\n.example.com.", "invalid record name: \"x\\n.example.com.\""},
      {"a.*.example.com.", "invalid record name: \"a.*.example.com.\""},
      {std::string(64, 'a') + ".example.com.", nullptr},
  };
  for (const auto& [name, want] : refused) {
    // Type and content are valid for an A record, which leaves the name as the sole reason to
    // refuse.
    auto got = checkRRset(dnsSet(name, "A", {"192.0.2.1"}), kZone);
    ASSERT_TRUE(got) << name;
    if (want) EXPECT_EQ(*got, want);
    else EXPECT_TRUE(got->starts_with("invalid record name: ")) << *got;
  }
  // Underscore labels, a wildcard as the leftmost label and a mixed-case name without its closing
  // dot must pass; a wildcard further in, as in "a.*.example.com.", is among the refused names
  // above.
  for (auto ok : {"_dmarc.example.com.", "*.example.com.", "s1._domainkey.Example.com"})
    EXPECT_EQ(checkRRset(dnsSet(ok, "TXT", {"\"v\""}), kZone), std::nullopt) << ok;
}

// Type and change type are matched exactly, so "a" and "replace" are refused. An empty change type
// passes, as does a DELETE without records. Both ends of the TTL range, 0 and 2147483647, are
// accepted.
TEST(DNSRecordCheck, TypeTTLAndChangeType) {
  // The last row adds up to too much content although its strings are short enough one by one: 300
  // strings of 252 bytes, quotes included, make 75600 bytes against the limit of 65536.
  const struct {
    agent::DNSRRset set;
    const char* refusal;  // nullptr: passes
  } cases[] = {
      {dnsSet("example.com.", "LUA", {"A \"1.2.3.4\""}), "unknown record type: \"LUA\""},
      {dnsSet("example.com.", "a", {"192.0.2.1"}), "unknown record type: \"a\""},
      {dnsSet("example.com.", "", {"192.0.2.1"}), "unknown record type: \"\""},
      {dnsSet("example.com.", "A\n", {"192.0.2.1"}), "unknown record type: \"A\\n\""},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, -1), "invalid ttl of example.com. A: -1 (0 to 2147483647)"},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 2147483648), "invalid ttl of example.com. A: 2147483648 (0 to 2147483647)"},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 0), nullptr},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 2147483647), nullptr},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 60, "replace"), "invalid changetype of example.com. A: \"replace\" (REPLACE or DELETE)"},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 60, "EXTEND"), "invalid changetype of example.com. A: \"EXTEND\" (REPLACE or DELETE)"},
      {dnsSet("example.com.", "A", {}, 60, "DELETE"), nullptr},
      {dnsSet("example.com.", "A", {"192.0.2.1"}, 60, ""), nullptr},
      {dnsSet("example.com.", "SSHFP", {"1 1 123456789abcdef"}), nullptr},
      {dnsSet("example.com.", "TXT", {"\"a\"\n\"b\""}), "control character in record content of example.com. TXT"},
      {dnsSet("example.com.", "TXT", {"\"a\tb\""}), "control character in record content of example.com. TXT"},
      {dnsSet("example.com.", "SSHFP", {"1 1 ab\r"}), "control character in record content of example.com. SSHFP"},
      {dnsSet("example.com.", "TXT", std::vector<std::string>(300, "\"" + std::string(250, 'x') + "\"")),
       "record set too large: example.com. TXT (at most 65536 bytes of content)"},
  };
  for (const auto& tc : cases) {
    auto got = checkRRset(tc.set, kZone);
    // A set that passes by mistake yields "(passed)", so the failure prints a readable mismatch
    // and an empty optional is never dereferenced.
    if (tc.refusal) EXPECT_EQ(got.value_or("(passed)"), tc.refusal) << tc.set.Type;
    else EXPECT_EQ(got, std::nullopt) << tc.set.Type << " " << tc.set.TTL;
  }
}

// Number fields are held to their width: an MX preference of 65535 passes and 65536 does not, and
// a CAA flag of 256 is refused. The root "." is accepted as the target of MX and SRV but not of
// CNAME or NS. In TXT a backslash before digits needs three of them, at most 255, so \065 passes
// while \9 and \256 fail.
TEST(DNSRecordCheck, ContentSyntaxPerType) {
  const struct {
    const char* type;
    // A null entry stands for a string built at run time, which a literal table can't hold
    // conveniently: the longest TXT string among the good ones, the one that is too long among the
    // bad.
    std::vector<const char*> good;
    std::vector<const char*> bad;
  } cases[] = {
      {"A", {"192.0.2.1", "0.0.0.0"}, {"", "192.0.2", "192.0.2.256", "192.0.2.1 ", "::1", "1.2.3.4.5", "host"}},
      {"AAAA", {"2001:db8::1", "::1", "::ffff:192.0.2.1"}, {"", "192.0.2.1", "2001:db8::g", "2001:db8:::1"}},
      {"MX",
       {"10 mail.example.com.", "0 .", "65535 mx.other.org", "5 mail-1.example.com."},
       {"", "mail.example.com.", "10", "-1 mail.example.com.", "65536 mx.example.com.", "10 mail..example.com.",
        "10 a b", "x mail.example.com."}},
      {"CNAME", {"target.example.net.", "s1._domainkey.mail.example"}, {"", ".", "a b", "bad..name.", "*.example.net."}},
      {"NS", {"ns1.example.net.", "NS2.Example.NET"}, {"", ".", "ns1.example.net. ns2.example.net.", "ns_1!.x"}},
      {"SRV",
       {"10 5 5060 sip.example.com.", "0 0 1 .", "65535 65535 65535 t.example.com"},
       {"", "10 5 sip.example.com.", "10 5 70000 sip.example.com.", "10 5 5060", "a 5 5060 sip.example.com."}},
      {"CAA",
       {"0 issue \"letsencrypt.org\"", "128 iodef \"mailto:sec@example.com\"", "0 issuewild \";\"", "0 issue \"\""},
       {"", "0 issue letsencrypt.org", "256 issue \"ca.example\"", "0 is-sue \"ca.example\"",
        "0 issue \"ca.example\" extra", "0 issue \"unterminated", "0 abcdefghijklmnop \"x\""}},
      {"TXT",
       {"\"v=spf1 -all\"", "\"\"", "\"part one\" \"part two\"", "\"say \\\"hi\\\"\"", "\"\\065\\\\\"",
        nullptr},
       {"", "v=spf1 -all", "\"a\"b", "\"open", "\"a\" x", "\"bad escape \\9\"", "\"\\256\"", "\"trailing\\",
        nullptr}},
      // Types without a syntax of their own: quotes closed, no trailing escape, no zone-text
      // grouping outside quotes (it would swallow what follows in the server's zone text).
      {"SPF",
       {"\"v=spf1 a mx ~all\"", "v=spf1 a mx ~all", "\"v=spf1 include:_spf.example.com -all\" \"x\"",
        "\"say \\\"hi\\\"\"", "\"v=spf1 (in quotes) -all\""},
       {"\"v=spf1 a mx ~all", "\"v=spf1\" (", "v=spf1 -all)", "v=spf1 -all\\", "\"v=spf1 -all\\\"", "   "}},
      {"HINFO",
       {"\"PC (x86)\" \"Linux\"", "INTEL LINUX", "\"a\\\\\" \"b\""},
       {"\"PC\" \"Linux", "( \"PC\" \"Linux\" )", "\"PC\" \"Linux\" \\", "PC (x86)"}},
  };
  // A DNS character string stores its length in one octet, so 255 bytes is the most it can hold.
  // The quotes don't count towards that: this text is 257 characters long and still passes.
  const std::string longest = "\"" + std::string(255, 'x') + "\"";
  const std::string tooLong = "\"" + std::string(256, 'x') + "\"";
  for (const auto& tc : cases) {
    for (const char* good : tc.good) {
      std::string content = good ? good : longest;
      EXPECT_EQ(checkRRset(dnsSet("www.example.com.", tc.type, {content}), kZone), std::nullopt)
          << tc.type << " " << content;
    }
    for (const char* bad : tc.bad) {
      // Resolving the null entry first matters, since building a std::string from a null pointer
      // is undefined.
      std::string content = bad ? bad : tooLong;
      auto got = checkRRset(dnsSet("www.example.com.", tc.type, {content}), kZone);
      ASSERT_TRUE(got) << tc.type << " " << content;
      // Only the start is compared, up to the colon after the owner name; the reason that follows
      // is free to change without breaking the test.
      EXPECT_TRUE(got->starts_with(std::string("invalid ") + tc.type + " record of www.example.com.: ")) << *got;
    }
  }
  // One bad record refuses its whole set, wherever it stands.
  EXPECT_TRUE(checkRRset(dnsSet("example.com.", "A", {"192.0.2.1", "192.0.2.300"}), kZone));
}

}  // namespace
}  // namespace hd::services
