// bcrypt password hashes over libxcrypt.
//
//   auto hash = bcrypt::Hash(password);            // "$2b$10$...", or an error
//   if (bcrypt::Compare(user.Password, given)) ... // ok() only when the password matches
//
// Hash writes "$2b$" at cost 10 with a salt from the system's secure random source.
// Compare accepts "$2a$", "$2b$" and "$2y$" hashes of any cost libxcrypt allows; every
// other stored text (empty, another crypt method, a cut-off hash) fails as malformed,
// never as a match. bcrypt reads at most 72 bytes of a password, so both functions refuse
// longer passwords (kTooLong) instead of quietly ignoring the rest. The comparison of the
// computed and the stored hash takes the same time wherever they differ.
#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::bcrypt {

inline constexpr int kCost = 10;
inline constexpr std::size_t kMaxPasswordBytes = 72;

// Error kinds.
inline constexpr std::string_view kTooLong = "bcrypt: password length exceeds 72 bytes";
inline constexpr std::string_view kMismatch = "bcrypt: hashed password is not the hash of the given password";
inline constexpr std::string_view kMalformed = "bcrypt: malformed hash";

Result<std::string> Hash(std::string_view password, int cost = kCost);
Status Compare(std::string_view hash, std::string_view password);

}  // namespace hd::bcrypt
