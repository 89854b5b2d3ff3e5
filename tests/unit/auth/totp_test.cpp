// TOTP: the RFC 6238 SHA-1 vectors (last six digits), the ±1 step window at a chosen time,
// the code's shape, Base32 and the key URI.
#include <gtest/gtest.h>

#include "services/totp.hpp"

namespace hd::services::totp {
namespace {

using std::chrono::seconds;

TimePoint at(std::int64_t unix) { return TimePoint(seconds(unix)); }

// "12345678901234567890", the RFC's SHA-1 seed.
const std::string kSeed = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc6238Vectors) {
  EXPECT_EQ(Base32Encode("12345678901234567890"), kSeed);
  struct Case {
    std::int64_t time;
    const char* code;  // the RFC's 8-digit value, last six digits
  };
  // The RFC's last vector, T = 20000000000 (year 2603), lies beyond the clock's range.
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}};
  for (const auto& tc : cases) {
    auto c = Code(kSeed, at(tc.time));
    ASSERT_TRUE(c) << c.error().msg;
    EXPECT_EQ(*c, tc.code) << tc.time;
    EXPECT_TRUE(Validate(tc.code, kSeed, at(tc.time))) << tc.time;
  }
}

TEST(Totp, WindowOfOneStepEachWay) {
  const auto t = at(1111111111);  // inside the step that starts at 1111111110
  struct Case {
    int steps;
    bool accepted;
  };
  for (auto [steps, accepted] : {Case{-2, false}, Case{-1, true}, Case{0, true}, Case{1, true}, Case{2, false}}) {
    auto code = Code(kSeed, t + seconds(30 * steps));
    ASSERT_TRUE(code);
    EXPECT_EQ(Validate(*code, kSeed, t), accepted) << steps;
  }
}

TEST(Totp, CodeShape) {
  const auto t = at(59);
  EXPECT_TRUE(Validate(" 287082\t", kSeed, t));
  EXPECT_TRUE(Validate("\n287082 ", kSeed, t));
  EXPECT_TRUE(Validate("\u00a0287082\u2009", kSeed, t));  // no-break and thin space
  for (const char* bad : {"", "28708", "2870820", "94287082", "287 082", "28708a"})
    EXPECT_FALSE(Validate(bad, kSeed, t)) << bad;
  EXPECT_FALSE(Validate("287082", "not base32!", t));
  EXPECT_FALSE(Validate("287082", "", t));
}

TEST(Totp, GeneratedKeyAndUri) {
  auto k = Generate("tolvar", "anna.muster@example.com");
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->Secret.size(), 32u);
  EXPECT_EQ(k->Secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  auto raw = Base32Decode(k->Secret);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), kSecretBytes);
  EXPECT_EQ(k->URL, "otpauth://totp/tolvar:anna.muster@example.com?algorithm=SHA1&digits=6&issuer=tolvar&period=30&secret=" +
                        k->Secret);

  EXPECT_EQ(KeyURI("tolvar", "a b+c/d?#%@x.de", "ABC"),
            "otpauth://totp/tolvar:a%20b+c/d%3F%23%25@x.de?algorithm=SHA1&digits=6&issuer=tolvar&period=30&secret=ABC");
}

}  // namespace
}  // namespace hd::services::totp
