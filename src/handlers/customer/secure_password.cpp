/*
 * Builds a login password by picking one character from each class, filling up from the joined
 * alphabet and then swapping positions, so the class characters do not stay in front. Picks and
 * swaps share one draw helper, and the first failed draw ends the call with a label naming its
 * stage.
 */
#include "handlers/customer/secure_password.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "core/crypto.hpp"

namespace hd::handlers {

namespace {

constexpr std::array<std::string_view, 4> kSecurePwClasses{"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                           "0123456789", "!@#$%&*"};
constexpr std::string_view kSecurePwAll = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";
// The classes hold 26, 26, 10 and 7 characters, 69 together; a change to one class has to be made
// in the joined string too.
static_assert(kSecurePwAll.size() == 69);

// A uniform index in [0, bound), bound at most 256.
Result<std::size_t> securePwDraw(const services::RandomSource& source, std::size_t bound) {
  // For bound 69 the mask grows to 128 and becomes 127, so values 69 to 127 are drawn again.
  unsigned mask = 1;
  while (mask < bound) mask <<= 1;
  --mask;
  for (;;) {
    auto b = source(1);
    if (!b) return std::unexpected(b.error());
    if (b->empty()) return fail("random source returned no bytes");
    std::size_t v = static_cast<unsigned char>((*b)[0]) & mask;
    if (v < bound) return v;
  }
}

}  // namespace

Result<std::string> generateSecurePassword(std::size_t length) {
  return generateSecurePassword(length, crypto::randomBytes);
}

Result<std::string> generateSecurePassword(std::size_t length, const services::RandomSource& source,
                                           std::string_view shuffleLabel) {
  const std::size_t n = std::max(length, kSecurePasswordMinLength);
  std::string out;
  out.reserve(n);
  for (auto cls : kSecurePwClasses) {
    auto i = securePwDraw(source, cls.size());
    if (!i) return failWrap("generate category char", i.error());
    out.push_back(cls[*i]);
  }
  while (out.size() < n) {
    auto i = securePwDraw(source, kSecurePwAll.size());
    if (!i) return failWrap("generate random index", i.error());
    out.push_back(kSecurePwAll[*i]);
  }
  // The length is at least 8, so n - 1 cannot wrap. Drawing from p + 1 positions lets a character
  // stay where it is.
  for (std::size_t p = n - 1; p >= 1; --p) {
    auto j = securePwDraw(source, p + 1);
    if (!j) return failWrap(shuffleLabel, j.error());
    std::swap(out[p], out[*j]);
  }
  return out;
}

}  // namespace hd::handlers
