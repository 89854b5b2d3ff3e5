// The DNS handler's pure rules: settings, zone names, SOA/NS sets, template rendering and
// the reading of agent failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "handlers/common/validators.hpp"
#include "handlers/dns/dns_rules.hpp"

namespace hd::handlers::dnsrules {
namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// The whole value must be a number with at most one sign. Blanks, exponents and anything beyond 64
// bits fall back to 3600 and are not trimmed, cut short or clamped, while 0 and negative numbers
// parse and are kept as they are.
TEST(DNSSettings, NumbersParseWithSignOrKeepTheDefault) {
  struct Case {
    std::string value;
    std::int64_t ttl;
  };
  // The last two values stand on either side of the limit: 9223372036854775807 is the largest
  // signed 64-bit number and is kept, the twenty nines overflow and give the default.
  const Case cases[] = {
      {"abc", 3600}, {"0", 0},         {"+7200", 7200}, {"-5", -5},    {"", 3600},
      {" 60", 3600}, {"60 ", 3600},    {"1e3", 3600},   {"+", 3600},   {"--1", 3600},
      {"99999999999999999999", 3600},  {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDNSConfig({{"dns_default_ttl", c.value}}).DefaultTTL, c.ttl) << c.value;
}

TEST(DNSSettings, KeysTimersAndNameserversInReadingOrder) {
  // The rows are passed in a fixed order because the order is part of the result. Only keys with a
  // number between "dns_ns_" and "_hostname" name a nameserver, so the "a" and the "_old" rows are
  // ignored, and an empty host name adds nothing.
  auto cfg = parseDNSConfig(Rows{
      {"dns_ns_2_hostname", "ns2.example.net"},
      {"dns_soa_refresh", "100"},
      {"dns_ns_a_hostname", "nsa.example.net"},
      {"dns_ns_1_hostname_old", "old.example.net"},
      {"dns_ns_1_hostname", "ns1.example.net."},
      {"dns_ns_3_hostname", ""},
      {"dns_soa_retry", "200"},
      {"dns_soa_expire", "300"},
      {"dns_soa_minimum", "400"},
      {"dns_auto_create_zones", "false"},
      {"dns_soa_retry", "x"},  // a later unreadable value keeps the earlier one
  });
  // Row order, not number order: ns2 was read before ns1. Both end in exactly one dot, though only
  // ns1 was stored with it.
  EXPECT_EQ(cfg.Nameservers, (std::vector<std::string>{"ns2.example.net.", "ns1.example.net."}));
  EXPECT_EQ(cfg.DefaultTTL, 3600);
  EXPECT_EQ(cfg.Refresh, 100);
  EXPECT_EQ(cfg.Retry, 200);
  EXPECT_EQ(cfg.Expire, 300);
  EXPECT_EQ(cfg.Minimum, 400);

  // With no rows at all the timers keep their defaults, and the nameserver list is empty instead
  // of holding an invented host.
  auto defaults = parseDNSConfig({});
  EXPECT_TRUE(defaults.Nameservers.empty());
  EXPECT_EQ(defaults.Refresh, 10800);
  EXPECT_EQ(defaults.Retry, 3600);
  EXPECT_EQ(defaults.Expire, 604800);
  EXPECT_EQ(defaults.Minimum, 3600);
}

TEST(DNSZoneNames, CanonicalFormAndValidity) {
  // ASSERT ends the test when the tables cannot be set up, before any name is judged.
  ASSERT_TRUE(initHandlerTables());
  struct Case {
    std::string in, canonical;
    bool valid;
  };
  // Canonical form trims blanks, including the no-break space, lowers the case and adds a final
  // dot if there is none. It repairs nothing else: "example.com.." keeps both dots and an empty
  // name becomes ".", and it is left to the validity check to refuse them.
  const Case cases[] = {
      {"  Example.COM  ", "example.com.", true},
      {"example.com.", "example.com.", true},
      {"\u00a0shop.example\t", "shop.example.", true},
      {"   ", ".", false},
      {"", ".", false},
      {"example.com..", "example.com..", false},
      {"-bad.example", "-bad.example.", false},
      {"under_score.example", "under_score.example.", false},
      {"com", "com.", false},
      {"a b.example", "a b.example.", false},
      {"www.victim.example", "www.victim.example.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalZoneName(c.in), c.canonical) << '"' << c.in << '"';
    // Validity is asked of the canonical form, so the blanks and capitals of the input do not
    // count against it.
    EXPECT_EQ(isValidZoneName(canonicalZoneName(c.in)), c.valid) << '"' << c.in << '"';
  }
}

TEST(DNSZoneNames, IdsAndDots) {
  EXPECT_EQ(parseID("42"), 42u);
  // 0 is a readable id, distinct from the empty result that bad input gives.
  EXPECT_EQ(parseID("0"), 0u);
  // No sign, blank or trailing text is accepted. The last value is 2 to the power of 64, one more
  // than an unsigned 64-bit number can hold.
  for (auto bad : {"", "+1", "-1", "1a", " 1", "18446744073709551616"}) EXPECT_FALSE(parseID(bad)) << bad;
  EXPECT_EQ(withFinalDot("example.com"), "example.com.");
  EXPECT_EQ(withFinalDot("example.com."), "example.com.");
  EXPECT_EQ(withoutFinalDot("example.com."), "example.com");
  EXPECT_EQ(withoutFinalDot("example.com"), "example.com");
}

TEST(DNSSOA, SerialAndRecordSets) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 23:00 is chosen because the date then depends on the time zone: any zone east of UTC would
  // already be on 8 March. With TZ set to UTC the serial is the date followed by "00".
  auto day = std::chrono::sys_days{std::chrono::year{2024} / 3 / 7} + std::chrono::hours{23};
  EXPECT_EQ(zoneSerial(TimePoint(day)), "2024030700");

  DNSConfig cfg;
  // An SOA record has to name a primary nameserver, so without nameservers neither set is built.
  EXPECT_TRUE(soaNSRRsets("example.com.", cfg, "2024030700").empty());
  cfg.Nameservers = {"ns1.example.net.", "ns2.example.net."};
  auto sets = soaNSRRsets("example.com.", cfg, "2024030700");
  // ASSERT, since the lines below index both sets.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0].Name, "example.com.");
  EXPECT_EQ(sets[0].Type, "SOA");
  EXPECT_EQ(sets[0].TTL, 3600);
  EXPECT_EQ(sets[0].ChangeType, "REPLACE");
  ASSERT_EQ(sets[0].Records.size(), 1u);
  // The first nameserver is the primary, the contact is "hostmaster." in front of the zone name,
  // then come the serial and the refresh, retry, expire and minimum defaults of cfg in that order.
  EXPECT_EQ(sets[0].Records[0].Content, "ns1.example.net. hostmaster.example.com. 2024030700 10800 3600 604800 3600");
  EXPECT_EQ(sets[1].Type, "NS");
  ASSERT_EQ(sets[1].Records.size(), 2u);
  EXPECT_EQ(sets[1].Records[0].Content, "ns1.example.net.");
  EXPECT_EQ(sets[1].Records[1].Content, "ns2.example.net.");

  // An imported zone keeps its stored form everywhere.
  auto bare = soaNSRRsets("example.com", cfg, "1");
  // No final dot is added here, neither to the owner nor to the contact address, because the zone
  // must be addressed by the name it is stored under.
  EXPECT_EQ(bare[0].Name, "example.com");
  EXPECT_EQ(bare[0].Records[0].Content, "ns1.example.net. hostmaster.example.com 1 10800 3600 604800 3600");
}

// The defaults are chosen to leave no trace of their own: priority 0 puts no number in front of
// the content, and a TTL of 3600 is used as it is.
models::DNSTemplateRecord rec(std::string name, std::string type, std::string content, std::int64_t prio = 0,
                              std::int64_t ttl = 3600) {
  models::DNSTemplateRecord r;
  r.Name = std::move(name);
  r.Type = std::move(type);
  r.Content = std::move(content);
  r.Priority = prio;
  r.TTL = ttl;
  return r;
}

// "name type ttl content|content" per set, for compact comparison.
std::vector<std::string> flat(const std::vector<agent::DNSRRset>& sets) {
  std::vector<std::string> out;
  for (const auto& s : sets) {
    std::string line = s.Name + " " + s.Type + " " + std::to_string(s.TTL) + " " + s.ChangeType;
    // The first record is set off by a blank and later ones by "|", so the expected text also
    // fixes how many records a set holds and in which order.
    for (std::size_t i = 0; i < s.Records.size(); ++i) line += (i ? "|" : " ") + s.Records[i].Content;
    out.push_back(line);
  }
  return out;
}

// Records that share owner and type must end in one set, because a REPLACE set stands for the
// whole content at that owner and type; a second one would overwrite the first.
TEST(DNSTemplateRendering, OwnersPlaceholdersAndGrouping) {
  struct Case {
    std::string what;
    std::vector<models::DNSTemplateRecord> records;
    std::string domain, ip;
    std::vector<std::string> want;
  };
  // "@" and an empty name both mean the zone itself, "x." is already absolute, and "mail" gets the
  // zone appended. A priority above 0 is written in front of the content. TTLs 0 and -5 give way
  // to the 300 passed below. With no address, records that render to nothing are dropped, but "10
  // {ip}" stays as "10 ". "MX" and "mx" fall into one set, which keeps the first TTL, 600, not 60.
  const Case cases[] = {
      {"owners",
       {rec("@", "A", "{ip}"), rec("", "A", "{ip}"), rec("x.", "A", "{ip}"), rec("mail", "A", "{ip}")},
       "example.com",
       "192.0.2.10",
       {"example.com. A 3600 REPLACE 192.0.2.10|192.0.2.10", "x. A 3600 REPLACE 192.0.2.10",
        "mail.example.com. A 3600 REPLACE 192.0.2.10"}},
      {"placeholders, priority, ttl fallback",
       {rec("@", "MX", "mail.{domain}.", 10), rec("_dmarc", "TXT", "rua=mailto:postmaster@{domain}", 0, 0),
        rec("@", "TXT", "v=spf1 a mx ~all", -1, -5)},
       "example.com.",
       "192.0.2.10",
       {"example.com. MX 3600 REPLACE 10 mail.example.com.", "_dmarc.example.com. TXT 300 REPLACE rua=mailto:postmaster@example.com",
        "example.com. TXT 300 REPLACE v=spf1 a mx ~all"}},
      {"no address",
       {rec("@", "A", "{ip}"), rec("www", "A", "10 {ip}"), rec("@", "TXT", "{host}"), rec("@", "TXT", "")},
       "example.com",
       "",
       {"www.example.com. A 3600 REPLACE 10 "}},
      {"domain text keeps its case",
       {rec("@", "CNAME", "{domain}.")},
       "Example.COM",
       "",
       {"example.com. CNAME 3600 REPLACE Example.COM."}},
      {"two MX at one owner: one set, template order, first TTL",
       {rec("@", "MX", "mx1.{domain}.", 10, 600), rec("www", "A", "{ip}"), rec("@", "mx", "mx2.{domain}.", 20, 60)},
       "example.com",
       "192.0.2.1",
       {"example.com. MX 600 REPLACE 10 mx1.example.com.|20 mx2.example.com.", "www.example.com. A 3600 REPLACE 192.0.2.1"}},
  };
  for (const auto& c : cases) {
    // The zone is always the canonical one, whatever the domain text.
    auto sets = renderTemplateRecords(canonicalZoneName(c.domain), c.domain, c.ip, 300, c.records);
    // Sets come in the order in which their owner and type first appear in the template, so the
    // whole list is compared.
    EXPECT_EQ(flat(sets), c.want) << c.what;
  }
}

// A zone counts as missing only by the status or the body of the agent's answer. "404" inside a
// zone name, or in the body of an HTTP 500, proves nothing, and a refused connection brought no
// answer at all. Taking those for a missing zone would hide a real failure.
TEST(DNSAgentErrors, ZoneMissingOnlyFromTheAnswer) {
  struct Case {
    std::string msg;
    bool missing;
  };
  const Case cases[] = {
      {"agent: request DELETE /api/v1/dns/zones/example.com returned HTTP 404: {\"error\":\"gone\"}", true},
      {"agent: request GET /api/v1/dns/zones/example.com returned HTTP 422: Not Found in backend", true},
      {"agent: request DELETE /api/v1/dns/zones/404shop.example returned HTTP 500: {\"error\":\"busy\"}", false},
      {"agent: request DELETE /api/v1/dns/zones/x.example returned HTTP 500: code 404", false},
      {"agent: execute request DELETE /api/v1/dns/zones/404.example: connection refused", false},
      {"no active server with role \"dns\": record not found", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agentZoneMissing(Error(c.msg)), c.missing) << c.msg;
}

}  // namespace
}  // namespace hd::handlers::dnsrules
