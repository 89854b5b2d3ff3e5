/*
 * Creates and checks time-based login codes. Generate turns random bytes into Base32 text and puts
 * that text into the key URI; Validate has Code compute the expected code for three neighbouring
 * steps, and Code decodes the secret again on each call. Nothing is stored here, so the caller
 * must keep the secret.
 */
#include "services/totp.hpp"

#include "core/text.hpp"

#include <liboath/oath.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "core/crypto.hpp"

namespace hd::services::totp {
namespace {

// Threads that arrive during the first call wait until oath_init has returned, so none enters
// liboath too early.
void initOnce() {
  static std::once_flag once;
  std::call_once(once, [] { oath_init(); });
}

// Percent-escapes all but the unreserved characters and `keep`.
std::string escape(std::string_view s, std::string_view keep) {
  std::string out;
  for (unsigned char ch : s) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~' || keep.find(static_cast<char>(ch)) != std::string_view::npos;
    if (plain) out += static_cast<char>(ch);
    else out += fmt::format("%{:02X}", ch);
  }
  return out;
}

}  // namespace

std::string Base32Encode(std::string_view bytes) {
  initOnce();
  char* out = nullptr;
  std::size_t len = 0;
  if (oath_base32_encode(bytes.data(), bytes.size(), &out, &len) != OATH_OK) return {};
  // liboath allocates the buffer, so it is copied first and then released with free.
  std::string s(out, len);
  std::free(out);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

Result<std::string> Base32Decode(std::string_view text) {
  initOnce();
  // liboath wants whole 8-character groups; the unpadded form is filled up again.
  std::string padded(text);
  while (padded.size() % 8 != 0) padded += '=';
  char* out = nullptr;
  std::size_t len = 0;
  // Empty text passes the padding loop unchanged, as 0 is a multiple of 8, and has to be refused
  // here.
  if (padded.empty() || oath_base32_decode(padded.data(), padded.size(), &out, &len) != OATH_OK)
    return fail("invalid base32 secret");
  std::string s(out, len);
  std::free(out);
  return s;
}

std::string KeyURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  // A URL path keeps "/" and the sub-delimiters that a path segment may hold.
  constexpr std::string_view pathKeep = "/:@$&+,;=";
  // The colon survives in the label because pathKeep holds it. The query keeps no extra
  // characters: issuer "A&B" stays "A&B" in the label but becomes "A%26B" in the query, where "&"
  // would end the value.
  std::string label = fmt::format("{}:{}", issuer, account);
  return fmt::format("otpauth://totp/{}?algorithm=SHA1&digits={}&issuer={}&period={}&secret={}",
                     escape(label, pathKeep), kDigits, escape(issuer, ""), kPeriod, escape(secret, ""));
}

Result<Key> Generate(std::string_view issuer, std::string_view account) {
  auto raw = crypto::randomBytes(kSecretBytes);
  if (!raw) return std::unexpected(raw.error());
  Key k;
  k.Secret = Base32Encode(*raw);
  if (k.Secret.empty()) return fail("encode secret");
  k.URL = KeyURI(issuer, account, k.Secret);
  return k;
}

Result<std::string> Code(std::string_view secret, TimePoint t) {
  initOnce();
  auto raw = Base32Decode(secret);
  if (!raw) return std::unexpected(raw.error());
  // liboath divides these seconds by the period: 59 falls in step 1, 60 in step 2.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  char out[16] = {};
  int rc = oath_totp_generate2(raw->data(), raw->size(), static_cast<time_t>(secs), kPeriod, 0, kDigits,
                               0 /* HMAC-SHA-1 */, out);
  if (rc != OATH_OK) return failf("totp: {}", oath_strerror(rc));
  return std::string(out);
}

bool Validate(std::string_view code, std::string_view secret, TimePoint t) {
  code = trimSpace(code);
  if (code.size() != kDigits) return false;
  bool match = false;
  // With t at 65 seconds the loop asks for 35, 65 and 95, which are steps 1, 2 and 3.
  for (int step = -1; step <= 1; ++step) {
    auto want = Code(secret, t + std::chrono::seconds(step * static_cast<int>(kPeriod)));
    if (!want) return false;
    // Every candidate is compared, so the time taken does not tell which step matched.
    match = crypto::constantTimeEquals(*want, code) || match;
  }
  return match;
}

}  // namespace hd::services::totp
