// bcrypt over libxcrypt: hashes of other implementations verify, the 72-byte limit is a
// refusal rather than a truncation, and no malformed stored text ever matches.
#include <gtest/gtest.h>

#include "core/bcrypt.hpp"

namespace hd::bcrypt {
namespace {

TEST(Bcrypt, HashesAtCost10AndVerifies) {
  auto h = Hash("Geheim123!");
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_TRUE(h->starts_with("$2b$10$")) << *h;
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(Compare(*h, "Geheim123!"));
  auto wrong = Compare(*h, "Geheim123?");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kMismatch));
  auto again = Hash("Geheim123!");
  ASSERT_TRUE(again);
  EXPECT_NE(*h, *again);  // fresh salt
}

TEST(Bcrypt, VerifiesHashesOfThe2a2bAnd2yKinds) {
  // The OpenBSD test vector "U*U" (cost 5) under each prefix, and a cost-10 "$2a$" hash
  // written by another bcrypt implementation.
  for (const char* hash : {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                           "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
                           "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"}) {
    EXPECT_TRUE(Compare(hash, "U*U")) << hash;
    EXPECT_FALSE(Compare(hash, "U*V")) << hash;
  }
}

TEST(Bcrypt, PasswordsOver72BytesAreRefusedNotTruncated) {
  std::string p72(72, 'a');
  auto h = Hash(p72);
  ASSERT_TRUE(h) << h.error().msg;
  EXPECT_TRUE(Compare(*h, p72));

  std::string p73 = p72 + "b";
  auto refused = Hash(p73);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kTooLong));
  EXPECT_EQ(refused.error().msg, "bcrypt: password length exceeds 72 bytes");
  // bcrypt itself would read only the first 72 bytes and call this a match.
  auto cmp = Compare(*h, p73);
  ASSERT_FALSE(cmp);
  EXPECT_TRUE(cmp.error().is(kTooLong));
}

TEST(Bcrypt, MalformedStoredHashesNeverMatch) {
  struct Case {
    const char* name;
    std::string hash;
    std::string password;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text", "password", "password"},
      {"cut off", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YM", "U*U"},
      {"unknown bcrypt kind", "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"cost out of range", "$2b$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"another crypt method", "$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.", "password"},
      {"DES with a short salt", "ab", ""},
  };
  for (const auto& tc : cases) {
    auto r = Compare(tc.hash, tc.password);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().is(kMalformed)) << tc.name << ": " << r.error().msg;
  }
}

TEST(Bcrypt, ANulInThePasswordNeverMatchesItsPrefix) {
  auto h = Hash("abc");
  ASSERT_TRUE(h);
  EXPECT_FALSE(Compare(*h, std::string("abc\0def", 7)));
}

}  // namespace
}  // namespace hd::bcrypt
