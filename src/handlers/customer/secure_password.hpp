// The generated login passwords of new customers and resellers: printable ASCII of at
// least eight characters with one lower-case letter, one upper-case letter, one digit and
// one of "!@#$%&*" each, the rest drawn from all 69 characters, then shuffled. Every draw
// is uniform: a byte of the random source is masked to the smallest power of two that
// covers the range and thrown away when it falls outside it (no modulo bias).
//
//   auto pw = generateSecurePassword(16);   // errors: "generate category char: <cause>",
//                                           // "generate random index: <cause>",
//                                           // "shuffle password: <cause>"
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "services/db_password.hpp"

namespace hd::handlers {

inline constexpr std::size_t kSecurePasswordMinLength = 8;

Result<std::string> generateSecurePassword(std::size_t length);
// The same from another byte source (tests force its failures). Provisioning names its
// shuffle failure "shuffle: <cause>".
Result<std::string> generateSecurePassword(std::size_t length, const services::RandomSource& source,
                                           std::string_view shuffleLabel = "shuffle password");

}  // namespace hd::handlers
