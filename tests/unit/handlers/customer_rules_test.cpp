// The customer and reseller rules that need no database: the generated login password,
// the reseller limits against its plan and the branding checks.
#include <gtest/gtest.h>

#include <algorithm>

#include "handlers/customer/secure_password.hpp"
#include "handlers/reseller/reseller.hpp"

namespace hd::handlers {
namespace {

bool hasAny(const std::string& s, std::string_view set) { return s.find_first_of(set) != std::string::npos; }

TEST(GenerateSecurePassword, LengthAndEveryClass) {
  // Each pair is the length asked for and the length expected: 3 and 4 are raised to the minimum
  // of 8, while 16, 20 and 72 come back as asked.
  for (auto [asked, want] : {std::pair<std::size_t, std::size_t>{3, 8}, {4, 8}, {16, 16}, {20, 20}, {72, 72}}) {
    // The output is random, so one password could hold every class by luck; twenty rounds per
    // length make a class that is not guaranteed show up as a failure.
    for (int round = 0; round < 20; ++round) {
      auto pw = generateSecurePassword(asked);
      // ASSERT rather than EXPECT, because the lines below dereference pw and a failed result
      // holds no password.
      ASSERT_TRUE(pw) << pw.error().msg;
      EXPECT_EQ(pw->size(), want) << asked;
      EXPECT_TRUE(hasAny(*pw, "abcdefghijklmnopqrstuvwxyz")) << *pw;
      EXPECT_TRUE(hasAny(*pw, "ABCDEFGHIJKLMNOPQRSTUVWXYZ")) << *pw;
      EXPECT_TRUE(hasAny(*pw, "0123456789")) << *pw;
      EXPECT_TRUE(hasAny(*pw, "!@#$%&*")) << *pw;
      // Allows 0x21 to 0x7E, so no blank, control character or DEL. A byte above 0x7F fails too:
      // it is negative where char is signed and too large where it is not.
      EXPECT_TRUE(std::all_of(pw->begin(), pw->end(), [](char ch) { return ch > 0x20 && ch < 0x7F; }));
    }
  }
}

// Each draw takes one byte; the source below counts them and fails on call `failAt`.
struct countingSource {
  // Counted from 1. With 0 the source does not fail, since calls is already 1 at the first
  // comparison.
  int failAt;
  std::vector<unsigned char> bytes;  // handed out in turn; 0 once used up
  int calls = 0;
  Result<std::string> operator()(std::size_t) {
    ++calls;
    if (calls == failAt) return fail("entropy gone");
    // A 0 after the scripted bytes picks the first entry of whatever is drawn from and is never
    // out of range, so unscripted draws cause no redraw and the call counts below stay exact.
    unsigned char b = static_cast<std::size_t>(calls - 1) < bytes.size() ? bytes[calls - 1] : 0;
    return std::string(1, static_cast<char>(b));
  }
};

// A failing draw must end the generation with an error that names the step, in front of the
// source's own text. The cases take the first and last draw of each step, so a shifted boundary
// between steps is noticed.
TEST(GenerateSecurePassword, EachStepReportsTheSourcesFailure) {
  // 16 characters: draws 1-4 are the classes, 5-16 the rest, 17-31 the shuffle.
  struct Case {
    int failAt;
    const char* want;
  } cases[] = {{1, "generate category char: entropy gone"},
               {4, "generate category char: entropy gone"},
               {5, "generate random index: entropy gone"},
               {16, "generate random index: entropy gone"},
               {17, "shuffle password: entropy gone"},
               {31, "shuffle password: entropy gone"}};
  for (const auto& tc : cases) {
    countingSource src{tc.failAt, {}};
    // std::ref makes the generator draw from this very object; with a copy, the counter read after
    // the calls would stay at 0.
    auto pw = generateSecurePassword(16, std::ref(src));
    ASSERT_FALSE(pw) << tc.failAt;
    EXPECT_EQ(pw.error().msg, tc.want) << tc.failAt;
  }
  countingSource never{0, {}};
  EXPECT_TRUE(generateSecurePassword(16, std::ref(never)));
  // 4 class characters, 12 others to reach 16, and 15 shuffle draws, one fewer than the length: 4
  // + 12 + 15 = 31. Any extra or saved draw changes the sum and moves the failure positions above.
  EXPECT_EQ(never.calls, 31);
}

TEST(GenerateSecurePassword, OutOfRangeDrawsAreThrownAwayNotFolded) {
  // For the 26 letters a byte is masked to 0-31: 26..31 are redrawn, never reduced modulo 26.
  // Draws for "a" class: 31 (rejected), 27 (rejected), 25 -> 'z'.
  countingSource src{0, {31, 27, 25}};
  auto pw = generateSecurePassword(8, std::ref(src));
  ASSERT_TRUE(pw);
  // Two rejected bytes, four class draws, four more to reach 8 characters and seven for the
  // shuffle make 17. Folding 31 modulo 26 would have given 5, an 'f', with two draws fewer.
  EXPECT_EQ(src.calls, 2 + 4 + 4 + 7);
  // The shuffle moves the characters, so the test looks for 'z' anywhere and not at the first
  // position.
  EXPECT_NE(pw->find('z'), std::string::npos);
}

// Limits are checked customers first, then sites, and only the first violation is reported: 11
// customers with 6 sites names MaxCustomers alone. A request of 0 means unlimited and therefore
// exceeds any set maximum, while a request equal to the maximum passes. An empty string means no
// violation.
TEST(ValidateResellerLimitsAgainstPlan, FirstViolationInOrder) {
  models::ResellerPlan plan;
  plan.MaxCustomers = 10;
  plan.MaxSites = 5;
  struct Case {
    std::int64_t customers, sites, domains;
    std::string want;
  } cases[] = {
      {0, 5, 0, "MaxCustomers: Plan erlaubt maximal 10, aber unbegrenzt (0) wurde angefragt"},
      {11, 5, 0, "MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt"},
      {10, 5, 0, ""},
      {-1, 5, 0, ""},
      {11, 6, 0, "MaxCustomers: Plan erlaubt maximal 10, aber 11 wurde angefragt"},
      {10, 6, 0, "MaxSites: Plan erlaubt maximal 5, aber 6 wurde angefragt"},
      {10, 0, 0, "MaxSites: Plan erlaubt maximal 5, aber unbegrenzt (0) wurde angefragt"},
      {10, 5, 1000, ""},  // the plan does not bound domains
  };
  for (const auto& tc : cases)
    EXPECT_EQ(validateResellerLimitsAgainstPlan(plan, tc.customers, tc.sites, tc.domains, 0, 0), tc.want)
        << tc.customers << "/" << tc.sites;
  plan.MaxMailboxes = 3;
  // Mailboxes are the last argument. The other requests lie within the plan, so the message can
  // come only from this newly set limit.
  EXPECT_EQ(validateResellerLimitsAgainstPlan(plan, 1, 1, 0, 0, 4),
            "MaxMailboxes: Plan erlaubt maximal 3, aber 4 wurde angefragt");
  // A plan with no limits set bounds nothing, so even the unlimited request 0 for customers
  // passes.
  models::ResellerPlan open;
  EXPECT_EQ(validateResellerLimitsAgainstPlan(open, 0, 99, 0, -5, 7), "");
}

TEST(Branding, ColorsURLsAndPanelHost) {
  // Empty passes as "no colour set"; otherwise it takes "#" and exactly six hex digits in either
  // case.
  for (auto ok : {"", "#00D4AA", "#00d4aa", "#AbCdEf"}) EXPECT_TRUE(isBrandingColor(ok)) << ok;
  // "#00D4A\n" has the right length of seven, so only a check of each character refuses it.
  for (auto bad : {"00D4AA", "#00D4A", "#00D4AA0", "#00D4AG", "# 0D4AA", "#00D4A\n"})
    EXPECT_FALSE(isBrandingColor(bad)) << bad;

  for (auto ok : {"", "/uploads/logo.png", "https://cdn.example.com/l.png", "HTTP://example.com/x"})
    EXPECT_TRUE(isBrandingURL(ok)) << ok;
  for (auto bad : {"javascript:alert(1)", "//evil.example/x", "/\\evil.example", "data:image/png;base64,xx",
                   "ftp://x.example", "https://", "logo.png"})
    EXPECT_FALSE(isBrandingURL(bad)) << bad;

  // Scheme, port and path are dropped; a value without a scheme is taken as the host itself, and
  // an empty one stays empty.
  struct Case {
    const char* url;
    const char* host;
  } hosts[] = {{"https://panel.example.com:8443/admin", "panel.example.com"},
               {"http://panel.example.com/", "panel.example.com"},
               {"panel.example.com", "panel.example.com"},
               {"", ""}};
  for (const auto& h : hosts) EXPECT_EQ(panelHostOf(h.url), h.host) << h.url;
}

}  // namespace
}  // namespace hd::handlers
