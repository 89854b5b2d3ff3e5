// The generated passwords of databases, FTP accounts and the installers' administrators:
// 20 characters, each drawn uniformly and independently from 69 (a-z, A-Z, 0-9 and
// "!@#$%&*", in this order). Nothing is added or tested afterwards, so a password without
// a digit or a symbol is possible.
//
//   auto pw = services::generateDBPassword();
//   if (!pw) ... pw.error().msg  // "generate random index: <cause>"
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace hd::services {

inline constexpr std::string_view kDBPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%&*";
inline constexpr std::size_t kDBPasswordLength = 20;

// Random bytes on demand (the secure random source in production).
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

Result<std::string> generateDBPassword();
// The same from another source (tests).
Result<std::string> generateDBPassword(const RandomSource& source);

// 2n lower-case hex digits of n random bytes, high half first; the source's error unchanged
// (provisioning's FTP password, the import's passwords nobody is told).
Result<std::string> randomHex(std::size_t n);
Result<std::string> randomHex(std::size_t n, const RandomSource& source);

}  // namespace hd::services
