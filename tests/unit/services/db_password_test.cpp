/*
 * Holds passwords from the default random source to their length, alphabet and spread, then swaps
 * in a fixed byte source to pin how bytes become symbols and how a source's error is passed on.
 */
#include <gtest/gtest.h>

#include <set>

#include "services/db_password.hpp"

namespace hd::services {
namespace {

TEST(GenerateDBPassword, TwentyCharactersOfTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    auto pw = generateDBPassword();
    ASSERT_TRUE(pw) << pw.error().msg;
    ASSERT_EQ(pw->size(), 20u);
    EXPECT_EQ(pw->find_first_not_of(kDBPasswordAlphabet), std::string::npos) << *pw;
    seen.insert(*pw);
    chars.insert(pw->begin(), pw->end());
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(chars.size(), kDBPasswordAlphabet.size());  // 4000 draws reach all 69
}

TEST(GenerateDBPassword, DrawsAboveTheAlphabetAreThrownAway) {
  // 7-bit draws: 69 and 127 are out of range and skipped; 0xC4 is 68, the last symbol.
  auto source = [](std::size_t n) -> Result<std::string> {
    // Only the low seven bits count, so five bytes give three symbols: 68 is "*", 0 is "a", 26 is
    // "A". Six full cycles and "*a" make the twenty.
    const std::string cycle = {'\x45', '\x7F', '\xC4', '\x00', '\x1A'};
    std::string out;
    while (out.size() < n) out += cycle;
    out.resize(n);
    return out;
  };
  auto pw = generateDBPassword(source);
  ASSERT_TRUE(pw);
  EXPECT_EQ(*pw, "*aA*aA*aA*aA*aA*aA*a");

  auto broken = generateDBPassword([](std::size_t) -> Result<std::string> { return fail("entropy gone"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().msg, "generate random index: entropy gone");
}

}  // namespace
}  // namespace hd::services
