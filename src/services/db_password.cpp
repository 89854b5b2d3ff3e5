#include "services/db_password.hpp"

#include "core/crypto.hpp"

namespace hd::services {

static_assert(kDBPasswordAlphabet.size() == 69);

Result<std::string> generateDBPassword() { return generateDBPassword(crypto::randomBytes); }

Result<std::string> generateDBPassword(const RandomSource& source) {
  // Each index is a 7-bit draw, and draws of 69 or more are thrown away: every index is
  // equally likely, which reducing a byte modulo 69 would not give.
  std::string out;
  out.reserve(kDBPasswordLength);
  std::string pool;
  std::size_t next = 0;
  while (out.size() < kDBPasswordLength) {
    if (next == pool.size()) {
      auto bytes = source(2 * kDBPasswordLength);
      if (!bytes) return failWrap("generate random index", bytes.error());
      if (bytes->empty()) return fail("generate random index: random source returned no bytes");
      pool = std::move(*bytes);
      next = 0;
    }
    unsigned v = static_cast<unsigned char>(pool[next++]) & 0x7Fu;
    if (v < kDBPasswordAlphabet.size()) out.push_back(kDBPasswordAlphabet[v]);
  }
  return out;
}

Result<std::string> randomHex(std::size_t n) { return randomHex(n, crypto::randomBytes); }

Result<std::string> randomHex(std::size_t n, const services::RandomSource& source) {
  // Every byte value is equally likely, so each hex digit is uniform without any reduction.
  auto bytes = source(n);
  if (!bytes) return std::unexpected(bytes.error());
  if (bytes->size() < n) return fail("random source returned too few bytes");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    auto b = static_cast<unsigned char>((*bytes)[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace hd::services
