/*
 * Checks field encryption and its key derivation, the Base64 helpers and SipHash. Encrypted text
 * is URL-safe Base64 without padding, and its decoded form is 28 bytes longer than the plaintext.
 * Decrypt reports failures as errors whose prefix tells which stage refused the input.
 */
#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace hd::crypto {
namespace {

const Key kKey = DeriveKey("jwt-secret");

TEST(FieldEncryption, RoundTripAndFreshNonces) {
  for (std::string plain : {std::string(), std::string("x"), std::string("pässwörd"), std::string(1000, 'a')}) {
    auto a = Encrypt(kKey, plain);
    auto b = Encrypt(kKey, plain);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // Unpadded Base64 needs four characters per three bytes, rounded up: one plaintext byte gives
    // 29 bytes and (116 + 2) / 3 = 39 characters.
    EXPECT_EQ(a->size(), ((28 + plain.size()) * 4 + 2) / 3);
    EXPECT_EQ(Decrypt(kKey, *a).value(), plain);
  }
  EXPECT_EQ(Encrypt(kKey, "")->size(), 38u);
}

TEST(FieldEncryption, DeriveKeyIsSHA256OfSecret) {
  EXPECT_EQ(DeriveKey("abc").size(), 32u);
  EXPECT_EQ(hexEncode(std::string(reinterpret_cast<const char*>(DeriveKey("abc").data()), 32)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(DeriveKey("secret1"), DeriveKey("secret2"));
}

// The reference vectors: key 00..0f, messages 00.. of 0 and 15 bytes (a tail alone, a word
// and a tail).
TEST(SipHash, ReferenceVectors) {
  // The key bytes 00 to 0f read as two little-endian words, which is why the digits look reversed.
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string msg;
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(sipHash24(k0, k1, ""), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(sipHash24(k0, k1, msg), 0xa129ca6149be45e5ULL);
}

TEST(FieldEncryption, DecryptErrors) {
  auto sealed = *Encrypt(kKey, "hello");
  std::string flipped = sealed;
  // Swaps in another letter of the alphabet, so the text still decodes and the failure has to come
  // from decryption.
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    Key key;
    std::string text;
    std::string wantPrefix;
  } cases[] = {
      {"padding", kKey, sealed + "=", "decode base64: "},
      {"plus", kKey, "ab+d", "decode base64: "},
      {"slash", kKey, "ab/d", "decode base64: "},
      {"outside alphabet", kKey, "ab$d", "decode base64: "},
      {"short", kKey, base64RawURLEncode("12345678901"), "ciphertext too short"},
      {"no tag", kKey, base64RawURLEncode(std::string(20, 'x')), "decrypt: "},
      {"tampered", kKey, flipped, "decrypt: "},
      {"other key", DeriveKey("other"), sealed, "decrypt: "},
      {"bad key size", Key(31, 1), sealed, "create AES cipher: "},
  };
  for (const auto& tc : cases) {
    auto r = Decrypt(tc.key, tc.text);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().msg.starts_with(tc.wantPrefix)) << tc.name << ": " << r.error().msg;
  }
  // AES takes keys of 16, 24 or 32 bytes, so 31 fails on the encrypting side too.
  EXPECT_TRUE(Encrypt(Key(31, 1), "x").error().msg.starts_with("create AES cipher: "));
}

TEST(FieldEncryption, Base64RoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"}) {
    EXPECT_EQ(base64RawURLDecode(base64RawURLEncode(s)).value(), s);
    EXPECT_EQ(base64StdDecode(base64StdEncode(s)).value(), s);
  }
  EXPECT_EQ(base64StdEncode("fo"), "Zm8=");
  // The bits of fb ff split into 62, 63 and 60, which covers both characters that differ from
  // standard Base64.
  EXPECT_EQ(base64RawURLEncode("\xfb\xff"), "-_8");
}

}  // namespace
}  // namespace hd::crypto
