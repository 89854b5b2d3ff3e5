#include "services/importer/plesk/password.hpp"

#include <crypt.h>
#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "core/crypto.hpp"

namespace hd::services::plesk {
namespace {

constexpr std::string_view kEncryptedPrefix = "$AES-128-CBC$";

bool pleskHasKey(std::string_view key) { return key.size() >= kPleskKeySize; }

std::string_view pleskNullAsEmpty(std::string_view value) { return value == "NULL" ? std::string_view{} : value; }

}  // namespace

bool IsPlainPassword(std::string_view value) {
  return !value.empty() && value.front() != '$' && value.front() != '{';
}

MailHashOutcome ClassifyMailPassword(std::string_view value) {
  if (value.empty()) return {{}, true};
  if (value.size() >= 3 && value.front() == '{') return {std::string(value), false};
  if (value.size() > 3) {
    if (value.starts_with("$1$")) return {"{MD5-CRYPT}" + std::string(value), false};
    if (value.starts_with("$5$")) return {"{SHA256-CRYPT}" + std::string(value), false};
    if (value.starts_with("$6$")) return {"{SHA512-CRYPT}" + std::string(value), false};
  }
  return {std::string(value), false};
}

Result<std::string> mailStorageHash(std::string_view plain) {
  if (plain.empty() || plain.find('\0') != std::string_view::npos) return fail("no password to hash");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // NULL random bytes: libxcrypt reads the system's secure random source itself.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, setting, sizeof setting) == nullptr) return fail("generate salt failed");
  auto data = std::make_unique<crypt_data>();  // about 32 KiB: off the worker's stack
  const std::string pw(plain);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return fail("hashing failed");
  return "{SHA512-CRYPT}" + std::string(out);
}

Result<std::string> DecryptPleskPassword(std::string_view value, std::string_view key) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto d = value.find('$', start);
    parts.push_back(value.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 4 || parts[1] != "AES-128-CBC") return fail("invalid AES-128-CBC password format");
  auto iv = crypto::base64StdDecode(parts[2]);
  if (!iv) return failWrap("decode IV", iv.error());
  if (iv->size() != 16) return failf("invalid IV length: {}", iv->size());
  auto ct = crypto::base64StdDecode(parts[3]);
  if (!ct) return failWrap("decode ciphertext", ct.error());
  if (ct->empty() || ct->size() % 16 != 0) return failf("invalid ciphertext length: {}", ct->size());
  if (key.size() < kPleskKeySize) return failf("create AES cipher: invalid key size {}", key.size());

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()),
                                 reinterpret_cast<const unsigned char*>(iv->data())) != 1)
    return fail("create AES cipher: cipher setup failed");
  // The padding is checked below with its own texts.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string plain(ct->size(), '\0');
  int outLen = 0, finLen = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &outLen,
                        reinterpret_cast<const unsigned char*>(ct->data()), static_cast<int>(ct->size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + outLen, &finLen) != 1)
    return fail("create AES cipher: decryption failed");
  plain.resize(static_cast<std::size_t>(outLen + finLen));

  auto pad = static_cast<unsigned char>(plain.back());
  if (pad < 1 || pad > 16) return failf("invalid PKCS7 padding: {}", pad);
  for (std::size_t i = plain.size() - pad; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != pad) return failf("invalid PKCS7 padding byte at position {}", i);
  plain.resize(plain.size() - pad);
  return plain;
}

MailPasswordOutcome ClassifyMailPasswordWithKey(std::string_view value, std::string_view key) {
  if (value.empty()) return {{}, {}, true};
  if (value.starts_with(kEncryptedPrefix)) {
    if (!pleskHasKey(key)) return {{}, {}, true};
    auto plain = DecryptPleskPassword(value, key);
    if (!plain) return {{}, {}, true};
    return {std::move(*plain), {}, false};
  }
  if (IsPlainPassword(value)) return {std::string(value), {}, false};
  auto h = ClassifyMailPassword(value);
  return {{}, std::move(h.dovecotHash), h.needsReset};
}

PasswordOutcome DecryptOrResetPassword(std::string_view value, std::string_view key) {
  if (value.empty()) return {{}, true};
  if (value.starts_with(kEncryptedPrefix)) {
    if (!pleskHasKey(key)) return {{}, true};
    auto plain = DecryptPleskPassword(value, key);
    if (!plain) return {{}, true};
    return {std::move(*plain), false};
  }
  if (IsPlainPassword(value)) return {std::string(value), false};
  return {{}, true};
}

MailPasswordOutcome mailboxPasswordOutcome(std::string_view value, std::string_view type, std::string_view key) {
  value = pleskNullAsEmpty(value);
  if (type == "sym" && value.starts_with(kEncryptedPrefix)) return ClassifyMailPasswordWithKey(value, key);
  if (type == "plain" || IsPlainPassword(value)) {
    // A "plain" row keeps its value as it stands, even one led by "$"; an empty one has none.
    if (!value.empty()) return {std::string(value), {}, false};
  }
  auto h = ClassifyMailPassword(value);
  return {{}, std::move(h.dovecotHash), h.needsReset};
}

PasswordOutcome databasePasswordOutcome(std::string_view value, std::string_view type, std::string_view key) {
  value = pleskNullAsEmpty(value);
  if (type == "sym" && value.starts_with(kEncryptedPrefix)) return DecryptOrResetPassword(value, key);
  if ((type == "plain" && !value.empty()) || IsPlainPassword(value)) return {std::string(value), false};
  return {{}, true};
}

PasswordOutcome ftpPasswordOutcome(std::string_view value) {
  value = pleskNullAsEmpty(value);
  if (IsPlainPassword(value)) return {std::string(value), false};
  return {{}, true};
}

std::string sourceKeyFromOutput(std::string_view output) {
  if (output.size() < kPleskKeySize) return {};
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r' || output.back() == '\t' ||
                             output.back() == ' '))
    output.remove_suffix(1);
  return std::string(output.substr(0, kPleskKeySize));
}

}  // namespace hd::services::plesk
