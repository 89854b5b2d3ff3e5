#include "core/bcrypt.hpp"

#include <crypt.h>

#include <memory>

#include "core/crypto.hpp"

namespace hd::bcrypt {
namespace {

std::unexpected<Error> sentinel(std::string_view kind) { return fail(std::string(kind), std::string(kind)); }

// "$2?$NN$" + 22 salt + 31 hash characters.
bool wellFormed(std::string_view hash) {
  return hash.size() == 60 && (hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$"));
}

// crypt_data is about 32 KiB: kept off the worker's stack.
Result<std::string> cryptWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);  // NUL-terminated copy
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // A failed call returns NULL or a text starting with "*" (never a valid hash).
  if (out == nullptr || out[0] == '*') return sentinel(kMalformed);
  return std::string(out);
}

}  // namespace

Result<std::string> Hash(std::string_view password, int cost) {
  if (password.size() > kMaxPasswordBytes) return sentinel(kTooLong);
  if (password.find('\0') != std::string_view::npos) return fail("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // NULL random bytes: libxcrypt reads the system's secure random source itself.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting) == nullptr)
    return fail("bcrypt: generate salt failed");
  auto h = cryptWith(password, setting);
  if (!h) return fail("bcrypt: hashing failed");
  return h;
}

Status Compare(std::string_view hash, std::string_view password) {
  if (!wellFormed(hash)) return sentinel(kMalformed);
  if (password.size() > kMaxPasswordBytes) return sentinel(kTooLong);
  // A NUL would end the password early inside crypt: such a password never matches.
  if (password.find('\0') != std::string_view::npos) return sentinel(kMismatch);
  std::string setting(hash);
  auto got = cryptWith(password, setting.c_str());
  if (!got) return std::unexpected(got.error());
  if (!crypto::constantTimeEquals(*got, hash)) return sentinel(kMismatch);
  return ok();
}

}  // namespace hd::bcrypt
