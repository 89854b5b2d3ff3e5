/*
 * Checks how stored passwords are turned into what an import can use: a plain password, a hash for
 * the mail server, or a mark that a new one must be set. It goes from the inside out, starting
 * with the decryption of sealed values and its error texts, then the classification of mail
 * passwords by form, and then the rules per kind of account, which also take the stored type into
 * account. The last test covers the step before these, getting the key from the key file's text.
 * The sealed constants at the top are shared by the first three tests.
 */
#include <gtest/gtest.h>

#include "services/importer/plesk/password.hpp"

namespace hd::services::plesk {
namespace {

// Made with: openssl enc -aes-128-cbc -K <hex of kKey> -iv f0e0d0c0b0a090807060504030201000 [-nopad]
constexpr std::string_view kKey = "0123456789abcdef";
// The two constants below are assembled from this one at program start. Initialisation follows the
// order of definition within a file, so this line has to stay first.
const std::string kIV = "8ODQwLCgkIBwYFBAMCAQAA==";
const std::string kSecret = "$AES-128-CBC$" + kIV + "$lbi4Wm52zDS8Byvgynps1w==";  // "S3cret!pass"
// The text is exactly 16 bytes long, so PKCS7 adds a whole further block and the ciphertext has 32
// bytes.
const std::string kFullBlock = "$AES-128-CBC$" + kIV + "$IYzZnJm8oaYdHwYmcxzEnLiTo6YXrwcyovNhi4L2TIQ=";

TEST(PleskPassword, Decrypt) {
  struct Case {
    const char* name;
    std::string value;
    std::string_view key;
    std::string want;  // the password, or the error text
    bool ok;
  };
  // Sixteen base64 letters decode to 12 bytes, where an IV needs 16; thirty-two decode to 24,
  // which is not a multiple of the block size. A padding length has to be between 1 and 16, so 0
  // and 17 test both edges. The 11 characters of "S3cret!pass" take 5 padding bytes.
  std::vector<Case> cases = {
      {"padded", kSecret, kKey, "S3cret!pass", true},
      {"a whole block of padding", kFullBlock, kKey, "exactly16bytes!!", true},
      {"longer key: first 16 bytes", kSecret, "0123456789abcdefEXTRA", "S3cret!pass", true},
      {"fifth part", kSecret + "$x", kKey, "invalid AES-128-CBC password format", false},
      {"other cipher", "$AES-256-CBC$" + kIV + "$lbi4Wm52zDS8Byvgynps1w==", kKey,
       "invalid AES-128-CBC password format", false},
      {"IV of 12 bytes", "$AES-128-CBC$AAAAAAAAAAAAAAAA$lbi4Wm52zDS8Byvgynps1w==", kKey, "invalid IV length: 12",
       false},
      {"ciphertext of 24 bytes", "$AES-128-CBC$" + kIV + "$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", kKey,
       "invalid ciphertext length: 24", false},
      {"empty ciphertext", "$AES-128-CBC$" + kIV + "$", kKey, "invalid ciphertext length: 0", false},
      {"last byte 0", "$AES-128-CBC$" + kIV + "$tzHLoDf06UCK0TQ5LDEvKA==", kKey, "invalid PKCS7 padding: 0", false},
      {"last byte 17", "$AES-128-CBC$" + kIV + "$fr4H7t4T4KNs9J/N3Qug0w==", kKey, "invalid PKCS7 padding: 17", false},
      {"padding byte differs", "$AES-128-CBC$" + kIV + "$ttmOnmarNH1TLxRlUeA+ug==", kKey,
       "invalid PKCS7 padding byte at position 13", false},
  };
  for (const auto& c : cases) {
    auto got = DecryptPleskPassword(c.value, c.key);
    ASSERT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? *got : got.error().msg);
    EXPECT_EQ(got ? *got : got.error().msg, c.want) << c.name;
  }
  // Neither "!" nor "%" is a base64 character. The first value spoils the IV and the second the
  // ciphertext, so the presence of "!" decides which error text is expected.
  for (auto bad : {"$AES-128-CBC$!!!!$lbi4Wm52zDS8Byvgynps1w==", "$AES-128-CBC$8ODQwLCgkIBwYFBAMCAQAA==$%%%%"}) {
    auto got = DecryptPleskPassword(bad, kKey);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().msg.starts_with(std::string_view(bad).find('!') != std::string_view::npos
                                                ? "decode IV: "
                                                : "decode ciphertext: "))
        << got.error().msg;
  }
}

TEST(PleskPassword, MailClassification) {
  struct Case {
    std::string value;
    std::string_view key;
    MailPasswordOutcome want;
  };
  // The expected triples are plain text, hash and reset. Crypt hashes get a scheme name in front,
  // while "$2y$" values and those starting with a brace pass unchanged. A value that is sealed and
  // cannot be opened becomes a reset, not a hash.
  std::vector<Case> cases = {
      {"", kKey, {"", "", true}},
      {"hunter2", kKey, {"hunter2", "", false}},
      {kSecret, kKey, {"S3cret!pass", "", false}},
      {kSecret, "", {"", "", true}},
      {kSecret, "0123456789abcde", {"", "", true}},          // 15 bytes: no key
      {kSecret, "fedcba9876543210", {"", "", true}},         // wrong key fails the padding
      {"$1$", kKey, {"", "$1$", false}},                     // too short for a prefix rule
      {"$1$salt$hash", kKey, {"", "{MD5-CRYPT}$1$salt$hash", false}},
      {"$5$salt$hash", kKey, {"", "{SHA256-CRYPT}$5$salt$hash", false}},
      {"$6$salt$hash", kKey, {"", "{SHA512-CRYPT}$6$salt$hash", false}},
      {"$2y$10$abc", kKey, {"", "$2y$10$abc", false}},
      {"{PLAIN}x", kKey, {"", "{PLAIN}x", false}},
      {"{x", kKey, {"", "{x", false}},
  };
  for (const auto& c : cases) {
    auto got = ClassifyMailPasswordWithKey(c.value, c.key);
    EXPECT_EQ(got.plain, c.want.plain) << c.value;
    EXPECT_EQ(got.dovecotHash, c.want.dovecotHash) << c.value;
    EXPECT_EQ(got.needsReset, c.want.needsReset) << c.value;
  }
  // The first character decides: a "$" further back, as in "a$", does not make a value a hash. An
  // empty value does not count as plain.
  EXPECT_FALSE(IsPlainPassword(""));
  EXPECT_FALSE(IsPlainPassword("{x"));
  EXPECT_TRUE(IsPlainPassword("a$"));
}

// The outcome per kind of account read over SSH.
TEST(PleskPassword, FieldRules) {
  struct Case {
    const char* kind;  // "mail", "db", "ftp"
    std::string value, type;
    std::string_view key;
    std::string plain, hash;
    bool reset;
  };
  // For mail and databases the type "plain" wins over the look of the value, yet "secret" marked
  // crypt is still taken as plain because it has no hash form. The text NULL stands for no
  // password. A hash is kept for mail only; for databases and FTP it means a reset.
  std::vector<Case> cases = {
      {"mail", kSecret, "sym", kKey, "S3cret!pass", "", false},
      {"mail", kSecret, "sym", "", "", "", true},
      {"mail", "$5$s$h", "plain", kKey, "$5$s$h", "", false},  // a "plain" row keeps its value
      {"mail", "$5$s$h", "crypt", kKey, "", "{SHA256-CRYPT}$5$s$h", false},
      {"mail", "NULL", "plain", kKey, "", "", true},
      {"mail", "", "plain", kKey, "", "", true},  // nothing to carry over
      {"mail", "secret", "crypt", kKey, "secret", "", false},
      {"db", kSecret, "sym", kKey, "S3cret!pass", "", false},
      {"db", kSecret, "sym", "short", "", "", true},
      {"db", "$5$s$h", "crypt", kKey, "", "", true},
      {"db", "$5$s$h", "plain", kKey, "$5$s$h", "", false},
      {"db", "NULL", "NULL", kKey, "", "", true},
      {"db", "pw", "", kKey, "pw", "", false},
      {"ftp", "", "", kKey, "", "", true},
      {"ftp", "NULL", "", kKey, "", "", true},
      {"ftp", "$1$s$h", "", kKey, "", "", true},
      {"ftp", "ftp-pw", "", kKey, "ftp-pw", "", false},
  };
  for (const auto& c : cases) {
    std::string plain, hash;
    bool reset = false;
    if (std::string_view(c.kind) == "mail") {
      auto o = mailboxPasswordOutcome(c.value, c.type, c.key);
      plain = o.plain, hash = o.dovecotHash, reset = o.needsReset;
    } else {
      // The FTP rule sees only the value, so type and key in those rows have no effect. The hash
      // variable stays empty for both kinds, matching the empty hash expected in their rows.
      auto o = std::string_view(c.kind) == "db" ? databasePasswordOutcome(c.value, c.type, c.key)
                                                 : ftpPasswordOutcome(c.value);
      plain = o.password, reset = o.needsReset;
    }
    EXPECT_EQ(plain, c.plain) << c.kind << " " << c.value << " " << c.type;
    EXPECT_EQ(hash, c.hash) << c.kind << " " << c.value << " " << c.type;
    EXPECT_EQ(reset, c.reset) << c.kind << " " << c.value << " " << c.type;
  }
}

TEST(PleskPassword, SourceKeyFromTheKeyFile) {
  // Sixteen bytes are taken, so the trailing 0123 is dropped. With fewer than 16 bytes the result
  // is empty, not a shortened key.
  EXPECT_EQ(sourceKeyFromOutput("0123456789abcdef0123\n"), "0123456789abcdef");
  EXPECT_EQ(sourceKeyFromOutput("0123456789abcdef\r\n"), "0123456789abcdef");
  EXPECT_EQ(sourceKeyFromOutput("0123456789abcd \t\n"), "0123456789abcd");  // 16 bytes read, 14 kept: too short later
  EXPECT_EQ(sourceKeyFromOutput("0123456789abcde"), "");
  EXPECT_EQ(sourceKeyFromOutput(""), "");
}

}  // namespace
}  // namespace hd::services::plesk
