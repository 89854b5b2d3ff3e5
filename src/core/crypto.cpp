/*
 * Wraps OpenSSL for sealing short texts, hashing, HMAC and random bytes, and adds its own base64,
 * hex and SipHash code. Encrypt() packs nonce, ciphertext and tag into one buffer and encodes it
 * as URL-form base64; Decrypt() undoes this and returns text only once the tag has matched. Both
 * take the AES variant from the key's length, and DeriveKey() yields a key of a fitting length
 * from a secret of any size. The functions keep no state between calls apart from OpenSSL's own
 * error queue.
 */
#include "core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace hd::crypto {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

std::string opensslError() {
  // Takes the oldest queued error and removes it from the queue; the queue can be empty even after
  // a failure.
  unsigned long e = ERR_get_error();
  if (!e) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The key length in bytes picks the variant; nullptr lets callers refuse any other length before a
// context is made.
const EVP_CIPHER* gcmFor(std::size_t keyLen) {
  switch (keyLen) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The two alphabets differ only in their last two characters, so text using those does not decode
// with the other one.
const char* kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
const char* kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters, enough for
  // the padded form.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Goes through unsigned char, because a negative char would set high bits in `v` and spoil the
  // neighbouring characters.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte fills two characters, the low four bits of the second being zero: "A" (0x41) gives
  // "QQ", or "QQ==" with padding.
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view in, const char* alpha, bool padded) {
  int rev[256];
  std::fill(std::begin(rev), std::end(rev), -1);
  for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alpha[k])] = k;
  if (padded) {
    // The padded form must be whole groups of four, so "QQ" without its "==" is refused here.
    if (in.size() % 4 != 0) return failf("illegal base64 data at input byte {}", in.size());
    std::size_t p = 0;
    // Strips at most two '='; one that remains is not in the alphabet and fails in the loop below.
    while (p < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++p;
    }
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < in.size(); ++k) {
    int v = rev[static_cast<unsigned char>(in[k])];
    if (v < 0) return failf("illegal base64 data at input byte {}", k);
    // Old bits run off the top of the unsigned value harmlessly: fewer than 8 are pending before
    // each character. For "QUI", `bits` goes 6, 12 to 4, then 10 to 2, giving "AB".
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // A single character left over carries 6 bits, too few for a byte, so no input encodes to such a
  // length.
  if (in.size() % 4 == 1) return failf("illegal base64 data at input byte {}", in.size());
  return out;
}

}  // namespace

Key DeriveKey(std::string_view secret) {
  // The digest is 32 bytes, which makes gcmFor() choose AES-256.
  auto d = sha256(secret);
  return Key(d.begin(), d.end());
}

Result<std::string> Encrypt(const Key& key, std::string_view plaintext) {
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return failf("create AES cipher: crypto/aes: invalid key size {}", key.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The cipher and nonce length are set first and the key and nonce in a second call, since the
  // length must be known before the nonce is read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1)
    return failf("create GCM: {}", opensslError());
  // Nonce, ciphertext and tag in this order; GCM ciphertext is as long as the plaintext. Five
  // bytes make 12 + 5 + 16 = 33, or 44 characters once encoded.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // A fresh nonce for each message: repeating one under the same key breaks GCM's secrecy and its
  // tag.
  if (RAND_bytes(buf, kNonce) != 1) return failf("generate nonce: {}", opensslError());
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), buf) != 1)
    return failf("create GCM: {}", opensslError());
  int len = 0;
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), buf + kNonce, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1)
    return failf("encrypt: {}", opensslError());
  int fin = 0;
  // The tag exists only after the final call, so the order of these two matters.
  if (EVP_EncryptFinal_ex(ctx.get(), buf + kNonce + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, buf + kNonce + plaintext.size()) != 1)
    return failf("encrypt: {}", opensslError());
  return base64RawURLEncode(out);
}

Result<std::string> Decrypt(const Key& key, std::string_view sealed) {
  auto raw = base64RawURLDecode(sealed);
  if (!raw) return failWrap("decode base64", raw.error());
  const EVP_CIPHER* cipher = gcmFor(key.size());
  if (!cipher) return failf("create AES cipher: crypto/aes: invalid key size {}", key.size());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1)
    return failf("create GCM: {}", opensslError());
  const std::string& data = *raw;
  if (data.size() < kNonce) return fail("ciphertext too short");
  // Tested before `ctLen` is computed, which would otherwise wrap around to a huge size. Exactly
  // 28 bytes is valid and stands for an empty plaintext.
  if (data.size() < kNonce + kTag) return fail("decrypt: cipher: message authentication failed");
  auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t ctLen = data.size() - kNonce - kTag;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1)
    return failf("create GCM: {}", opensslError());
  std::string out(ctLen, '\0');
  int len = 0;
  // What this writes to `out` is not yet authenticated and must not leave the function before the
  // final call succeeds.
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in + kNonce,
                                     static_cast<int>(ctLen)) != 1)
    return fail("decrypt: cipher: message authentication failed");
  // A copy, because the control call takes a non-const pointer.
  std::string tag(data.substr(kNonce + ctLen));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1)
    return fail("decrypt: cipher: message authentication failed");
  int fin = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    // Drops what the failed check may have queued, so a later opensslError() on this thread does
    // not report it.
    ERR_clear_error();
    return fail("decrypt: cipher: message authentication failed");
  }
  return out;
}

std::string base64RawURLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }
Result<std::string> base64RawURLDecode(std::string_view text) { return decode(text, kURLAlphabet, false); }
std::string base64StdEncode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }
Result<std::string> base64StdDecode(std::string_view text) { return decode(text, kStdAlphabet, true); }

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // With a signed char, a byte such as 0x9f would shift to a negative index; unsigned, it gives
  // "9f".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto d = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Returns the 32 raw bytes, not hex; pass them to hexEncode() for text.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Two rounds for each 8-byte word and four at the end. The result depends on both key halves, so
// equal data hashes alike only under the same key.
std::uint64_t sipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  // `b` must stay between 1 and 63, as a shift by 64 is undefined.
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  };
  auto word = [](const unsigned char* p, std::size_t n) {
    std::uint64_t m = 0;
    // Assembles little-endian by shifting, so the hash is the same on every host byte order and
    // `p` needs no alignment.
    for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
    return m;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = word(p + at, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The tail has at most 7 bytes, leaving the top byte for the length. Ten bytes give one whole
  // word, then two tail bytes low and 10 on top; with no tail, this word still carries the length.
  const std::uint64_t last = word(p + whole, data.size() - whole) | (std::uint64_t{data.size() & 0xff} << 56);
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes yields an empty string without asking OpenSSL.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return fail(opensslError());
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only the contents are compared in constant time; different lengths answer at once, so the
  // length must not be a secret.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hd::crypto
