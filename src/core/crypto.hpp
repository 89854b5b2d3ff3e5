// Field encryption of stored credentials (AES-GCM under a key derived from JWT_SECRET),
// and the small hashing/encoding/random helpers the rest of the system shares.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace hd::crypto {

using Key = std::vector<std::uint8_t>;

Key DeriveKey(std::string_view secret);
Result<std::string> Encrypt(const Key& key, std::string_view plaintext);
Result<std::string> Decrypt(const Key& key, std::string_view sealed);

// Unpadded URL-safe Base64 (RFC 4648 section 5). Decoding is strict: no padding, no other
// characters; nullopt-like error on failure.
std::string base64RawURLEncode(std::string_view bytes);
Result<std::string> base64RawURLDecode(std::string_view text);
// Standard Base64 with padding.
std::string base64StdEncode(std::string_view bytes);
Result<std::string> base64StdDecode(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::string_view data);
std::string sha256Hex(std::string_view data);  // lower-case hex
std::string hmacSHA256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hexEncode(std::string_view bytes);
// SipHash-2-4 under a 128-bit key (`k0` the key's first 8 bytes read little-endian): a fast
// keyed 64-bit hash for tables whose keys a peer may choose.
std::uint64_t sipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// Bytes from the secure random source.
Result<std::string> randomBytes(std::size_t n);

// Compares without leaking where the inputs differ (lengths may leak).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace hd::crypto
