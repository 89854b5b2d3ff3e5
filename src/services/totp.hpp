// Time-based one-time passwords (RFC 6238) over liboath: HMAC-SHA-1, 6 digits, 30-second
// steps from the Unix epoch, 20-byte secrets written in upper-case Base32 without "="
// (32 characters).
//
//   auto key = totp::Generate("tolvar", user.Email);   // key->Secret, key->URL
//   bool ok = totp::Validate(code, secret);             // at hd::now(); tests pass a time
//
// Validate trims white space (Unicode's, as a pasted code may carry a no-break space) at
// both ends, wants exactly 6 characters and accepts the code of the current step, the
// step before and the step after; every candidate is compared in constant time. A secret
// that is not Base32 never validates.
// The key URI is "otpauth://totp/<issuer>:<account>?algorithm=SHA1&digits=6&issuer=<issuer>
// &period=30&secret=<secret>" with the label percent-escaped as a URL path and the query
// values as query components.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd::services::totp {

inline constexpr unsigned kDigits = 6;
inline constexpr unsigned kPeriod = 30;
inline constexpr std::size_t kSecretBytes = 20;

struct Key {
  std::string Secret;  // Base32
  std::string URL;     // otpauth URI
};

Result<Key> Generate(std::string_view issuer, std::string_view account);
std::string KeyURI(std::string_view issuer, std::string_view account, std::string_view secret);

std::string Base32Encode(std::string_view bytes);
Result<std::string> Base32Decode(std::string_view text);

// The code of the step that holds `t`, from the Base32 secret.
Result<std::string> Code(std::string_view secret, TimePoint t);
bool Validate(std::string_view code, std::string_view secret, TimePoint t = hd::now());

}  // namespace hd::services::totp
