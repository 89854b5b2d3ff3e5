#include <gtest/gtest.h>

#include <string>

#include "handlers/common/validators.hpp"

namespace hd::handlers {
namespace {

struct Case {
  std::string value;
  bool valid;
};

TEST(HandlerTables, PatternsCompile) { ASSERT_TRUE(initHandlerTables()); }

TEST(CronSchedule, FieldsAndSchedules) {
  const Case cases[] = {
      {"* * * * *", true},
      {"*/5 0,12 1-15 1-12/2 3", true},
      {"  0\t1\n* *   *  ", true},
      {"* * * * MON", false},
      {"* * ? * *", false},
      {"1-5,7 * * * *", false},  // a range inside a list
      {"5/2 * * * *", false},    // a single number with a step
      {"* * * *", false},
      {"* * * * * *", false},
      {"", false},
      {"   ", false},
      {"*/ * * * *", false},
      {"-1 * * * *", false},
      {"1,,2 * * * *", false},
      {"5-1 * * * *", false},  // a reversed range, read differently by cron's versions
      {"* * * 12-1/2 *", false},
      {"* * * * *\u00a0", false},  // only ASCII white space separates fields
  };
  for (const auto& c : cases) EXPECT_EQ(isValidCronSchedule(c.value), c.valid) << '"' << c.value << '"';
}

TEST(CronSchedule, NumbersStayInsideTheirField) {
  const Case cases[] = {
      {"59 23 31 12 7", true},     {"0 0 1 1 0", true},           {"0-59/59 0-23/23 1-31 1-12/12 0-7/7", true},
      {"99 99 99 99 99", false},   {"60 * * * *", false},         {"* 24 * * *", false},
      {"* * 0 * *", false},        {"* * 32 * *", false},         {"* * * 0 *", false},
      {"* * * 13 *", false},       {"* * * * 8", false},          {"0,5,60 * * * *", false},
      {"0-60 * * * *", false},     {"*/0 * * * *", false},        {"*/60 * * * *", false},
      {"0-10/0 * * * *", false},   {"99999999999999999999 * * * *", false},
      {"00000000000000000005 * * * *", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidCronSchedule(c.value), c.valid) << '"' << c.value << '"';
}

TEST(CronSchedule, LengthIsCappedBeforeTheFieldsAreRead) {
  // 256 characters pass, one more is refused however valid its fields.
  std::string at = "1" + std::string(248, ' ') + "* * * *";
  ASSERT_EQ(at.size(), 256u);
  EXPECT_TRUE(isValidCronSchedule(at));
  EXPECT_FALSE(isValidCronSchedule(at + " "));
  std::string list = "1";
  while (list.size() < 400000) list += ",1";
  EXPECT_TRUE(isValidCronField(list, 0));
  EXPECT_FALSE(isValidCronSchedule(list + " * * * *"));
}

TEST(DomainName, Validity) {
  std::string label63(63, 'a');
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(58, 'b') + ".de";  // 253
  ASSERT_EQ(long253.size(), 253u);
  const Case cases[] = {
      {"example.com", true},
      {"a-b.example.co", true},
      {"xn--bcher-kva.de", true},
      // Internationalised top-level labels in their ASCII form.
      {"xn--80ak6aa92e.xn--p1ai", true},
      {"example.xn--3e0b707e", true},
      {"shop.XN--FIQZ9S", true},
      {"xn--p1ai", false},  // a top-level label alone
      {"example.xn--", false},
      {"example.xn--p1ai-", false},
      {"example.xn-p1ai", false},  // one hyphen: neither letters only nor punycode
      {"  example.com  ", true},  // trimmed first
      {"1.example.de", true},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"example.c", false},
      {"example.123", false},
      {"localhost", false},
      {"exa_mple.com", false},
      {"example..com", false},
      {"example.com.", false},
      {long253, true},
      {long253 + "x", false},  // 254 characters: refused before the pattern
      {"ex ample.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDomainValid(c.value), c.valid) << c.value;
}

TEST(DomainRules, BoundHostNamesAndSubdomainLabels) {
  struct Case {
    std::string value;
    bool bound;   // an alias name
    bool labels;  // a subdomain label sequence
  };
  const Case cases[] = {
      {"shop.example", true, true},
      {"shop.example.", true, false},  // one final dot: a fully qualified alias
      {"shop.example..", false, false},
      {" shop.example", false, false},  // as sent, never trimmed
      {"shop.example ", false, false},
      {"Shop.Example", true, true},
      {"blog", false, true},  // one label: a subdomain, not a domain
      {"a-b.c", false, true},
      {"-blog", false, false},
      {"blog-", false, false},
      {"a..b", false, false},
      {".blog", false, false},
      {"bl_og", false, false},
      {"", false, false},
      {".", false, false},
      {std::string(63, 'a'), false, true},
      {std::string(64, 'a'), false, false},
      {std::string(63, 'a') + "." + std::string(63, 'b'), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isBoundHostNameValid(c.value), c.bound) << "\"" << c.value << "\"";
    EXPECT_EQ(isHostLabelSequence(c.value), c.labels) << "\"" << c.value << "\"";
  }
}

// The system's list through libpsl: both of its sections, in any letter case and with one
// final dot; names below a suffix are no suffix.
TEST(DomainRules, PublicSuffixes) {
  const Case cases[] = {
      {"co.uk", true},
      {"github.io", true},  // the list's private section
      {"uk", true},
      {"CO.UK.", true},
      {"GitHub.IO", true},
      {"s3.amazonaws.com", true},
      {"xn--o1ac.xn--90a3ac", true},  // an internationalised suffix in its ASCII form
      {"shop.co.uk", false},
      {"SHOP.co.uk.", false},
      {"myshop.github.io", false},
      {"amazonaws.com", false},
      {"example.com", false},
      {"", false},
      {".", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPublicSuffix(c.value), c.valid) << "\"" << c.value << "\"";
}

TEST(NamePatterns, LengthsAndCharacters) {
  struct NameCase {
    bool (*check)(std::string_view);
    std::size_t max;
    const char* what;
  } checks[] = {
      {isValidDatabaseName, 48, "database name"},
      {isValidDatabaseUser, 32, "database user"},
      {isValidFTPUsername, 64, "ftp user"},
  };
  for (const auto& n : checks) {
    EXPECT_TRUE(n.check(std::string(n.max, 'a'))) << n.what;
    EXPECT_FALSE(n.check(std::string(n.max + 1, 'a'))) << n.what;
    EXPECT_TRUE(n.check("Ab_9")) << n.what;
    EXPECT_FALSE(n.check("")) << n.what;
    EXPECT_FALSE(n.check("a-b")) << n.what;
    EXPECT_FALSE(n.check("a b")) << n.what;
    EXPECT_FALSE(n.check("ä")) << n.what;
    EXPECT_FALSE(n.check("a\n")) << n.what;
  }
}

TEST(EmailPatterns, MailAndSetupAddresses) {
  struct MailCase {
    std::string value;
    bool mail, setup;
  } cases[] = {
      {"info@example.com", true, true},
      {"first.last+tag@sub.example.de", true, true},
      {"user@localhost", true, false},  // the mail pattern needs no dot in the domain
      {std::string(64, 'a') + "@example.com", true, true},
      {std::string(65, 'a') + "@example.com", false, true},
      {"a b@example.com", false, false},
      {"a@example.com ", false, false},
      {"a@b@example.com", false, false},
      {"@example.com", false, false},
      {"user@", false, false},
      {"user@.com", false, false},  // the domain is labels
      {"x@-", false, false},
      {"x@...", false, true},  // the setup pattern asks only for a dot after the "@"
      {".a@example.com", false, true},  // local parts: no dot at either end, none doubled
      {"a.@example.com", false, true},
      {"a..b@example.com", false, true},
      {"üser@example.com", false, true},
      {"a\t@example.com", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidEmailAddress(c.value), c.mail) << c.value;
    EXPECT_EQ(isValidSetupEmail(c.value), c.setup) << c.value;
  }
}

TEST(PHPSize, DigitsWithUpperCaseUnit) {
  const Case cases[] = {
      {"128", true}, {"128M", true}, {"1G", true}, {"512K", true}, {"0", true},
      {"128m", false}, {"1.5G", false}, {"1MB", false}, {"M", false}, {"", false}, {" 1M", false}, {"１M", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidPHPSize(c.value), c.valid) << c.value;
}

TEST(NameserverKey, Pattern) {
  const Case cases[] = {
      {"dns_ns_1_hostname", true},   {"dns_ns_12_hostname", true}, {"dns_ns__hostname", false},
      {"dns_ns_1_hostname_x", false}, {"dns_ns_a_hostname", false}, {"dns_default_ttl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNameserverKey(c.value), c.valid) << c.value;
}

}  // namespace
}  // namespace hd::handlers
