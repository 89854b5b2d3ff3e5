/*
 * Builds and checks HMAC-signed tokens. sign joins the encoded header and claims with a dot,
 * computes the MAC over that text and appends it; verify splits the token, decodes both objects,
 * picks the algorithm by the header's name and recomputes the MAC through the same hmac helper.
 * Time claims are parsed before the signature check but compared with the clock only after it.
 * verify reports its failures through refuse, which pairs a kind with a text.
 */
#include "core/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/crypto.hpp"

namespace hd::jwt {
namespace {

namespace json = boost::json;

const EVP_MD* digestOf(Alg a) {
  switch (a) {
    case Alg::HS256: return EVP_sha256();
    case Alg::HS384: return EVP_sha384();
    case Alg::HS512: return EVP_sha512();
  }
  return nullptr;
}

std::optional<std::string> hmac(Alg a, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC() takes a non-null key pointer even for an empty key.
  static const char empty = 0;
  if (!HMAC(digestOf(a), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
    return std::nullopt;
  // The result is raw bytes that may include zeros, hence the explicit length: 32, 48 or 64 for
  // the three algorithms.
  return std::string(reinterpret_cast<char*>(out), len);
}

// Leaves expired and notValidYet false; verify sets them on the returned error itself.
std::unexpected<VerifyError> refuse(ErrorKind k, std::string_view detail) {
  VerifyError e;
  e.kind = k;
  e.text = fmt::format("{}: {}", kindText(k), detail);
  return std::unexpected(std::move(e));
}

// Bad Base64, bad JSON and a JSON value that is no object all end as nullopt, so the caller can
// name only the segment.
std::optional<json::object> decodeObject(std::string_view segment) {
  auto raw = crypto::base64RawURLDecode(segment);
  if (!raw) return std::nullopt;
  boost::system::error_code ec;
  // With the error code argument a syntax error lands in ec instead of being thrown through
  // verify.
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Absent, which includes a null claim, lets the token pass that test; Bad makes verify call it
// malformed; only Ok means the time was written.
enum class DateRead { Absent, Bad, Ok };

// A NumericDate claim: seconds since the epoch, a fraction cut off so that a token is
// refused from the whole second its "exp" names; values beyond what a TimePoint holds
// saturate.
DateRead numericDate(const json::object& claims, std::string_view key, TimePoint& out) {
  auto it = claims.find(key);
  if (it == claims.end() || it->value().is_null()) return DateRead::Absent;
  using std::chrono::seconds;
  // The limits lie one second inside each end of the range, so a count between them converts to a
  // TimePoint without overflow.
  static const auto maxSec = std::chrono::duration_cast<seconds>(TimePoint::max().time_since_epoch()).count() - 1;
  static const auto minSec = std::chrono::duration_cast<seconds>(TimePoint::min().time_since_epoch()).count() + 1;
  const json::value& v = it->value();
  if (v.is_int64()) {
    auto s = v.get_int64();
    out = s > maxSec ? TimePoint::max() : s < minSec ? TimePoint::min() : TimePoint(seconds(s));
    return DateRead::Ok;
  }
  if (v.is_uint64()) {
    auto s = v.get_uint64();
    // Compared unsigned, because casting a huge value to signed first could turn it into a time
    // long past.
    out = s > static_cast<std::uint64_t>(maxSec) ? TimePoint::max() : TimePoint(seconds(static_cast<std::int64_t>(s)));
    return DateRead::Ok;
  }
  if (v.is_double()) {
    double d = v.get_double();
    // NaN would fail both range tests below and reach the integer cast, where its result is
    // undefined.
    if (std::isnan(d)) return DateRead::Bad;
    // Rounds down below zero as well: 1900000000.7 becomes 1900000000, and -0.5 becomes -1.
    d = std::floor(d);
    // The limits may round when turned into doubles, so equality saturates too; only values
    // strictly between them reach the cast.
    if (d >= static_cast<double>(maxSec)) out = TimePoint::max();
    else if (d <= static_cast<double>(minSec)) out = TimePoint::min();
    else out = TimePoint(seconds(static_cast<std::int64_t>(d)));
    return DateRead::Ok;
  }
  return DateRead::Bad;
}

}  // namespace

std::string_view algName(Alg a) {
  switch (a) {
    case Alg::HS256: return "HS256";
    case Alg::HS384: return "HS384";
    case Alg::HS512: return "HS512";
  }
  return "";
}

// Case counts: "hs256" gives nullopt just as "none" does.
std::optional<Alg> algFromName(std::string_view name) {
  if (name == "HS256") return Alg::HS256;
  if (name == "HS384") return Alg::HS384;
  if (name == "HS512") return Alg::HS512;
  return std::nullopt;
}

std::string_view kindText(ErrorKind k) {
  switch (k) {
    case ErrorKind::Malformed: return "token is malformed";
    case ErrorKind::Unverifiable: return "token is unverifiable";
    case ErrorKind::SignatureInvalid: return "token signature is invalid";
    case ErrorKind::InvalidClaims: return "token has invalid claims";
  }
  return "";
}

Result<std::string> sign(const json::object& claims, std::string_view secret, Alg alg) {
  json::object header{{"alg", algName(alg)}, {"typ", "JWT"}};
  std::string input = crypto::base64RawURLEncode(json::serialize(header));
  input += '.';
  input += crypto::base64RawURLEncode(json::serialize(claims));
  // The MAC covers header, dot and payload as encoded, so it must be taken before the second dot
  // is added.
  auto mac = hmac(alg, secret, input);
  if (!mac) return fail("compute HMAC");
  input += '.';
  input += crypto::base64RawURLEncode(*mac);
  return input;
}

std::expected<json::object, VerifyError> verify(std::string_view token, std::string_view secret) {
  auto dot1 = token.find('.');
  // Passing npos on keeps dot1 + 1 from wrapping to 0 and searching from the start again.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return refuse(ErrorKind::Malformed, "token contains an invalid number of segments");
  auto headerSeg = token.substr(0, dot1);
  // In "aa.bb.cc" the dots are at 2 and 5, so the payload is the 2 characters from 3.
  auto payloadSeg = token.substr(dot1 + 1, dot2 - dot1 - 1);
  auto sigSeg = token.substr(dot2 + 1);

  auto header = decodeObject(headerSeg);
  if (!header) return refuse(ErrorKind::Malformed, "could not decode header");
  auto claims = decodeObject(payloadSeg);
  if (!claims) return refuse(ErrorKind::Malformed, "could not decode claims");
  TimePoint exp{}, nbf{}, iat{};
  auto expRead = numericDate(*claims, "exp", exp);
  auto nbfRead = numericDate(*claims, "nbf", nbf);
  if (expRead == DateRead::Bad || nbfRead == DateRead::Bad || numericDate(*claims, "iat", iat) == DateRead::Bad)
    return refuse(ErrorKind::Malformed, "could not decode claims: a time claim is not a number");

  // Stays empty when "alg" is missing, no string or an unknown name; algText then holds what the
  // message shows, such as <nil> or the value's JSON text.
  std::optional<Alg> alg;
  std::string algText = "<nil>";
  if (auto it = header->find("alg"); it != header->end()) {
    if (it->value().is_string()) {
      algText = std::string(it->value().get_string());
      alg = algFromName(algText);
    } else {
      algText = json::serialize(it->value());
    }
  }
  if (!alg)
    return refuse(ErrorKind::Unverifiable,
                  fmt::format("error while executing keyfunc: unexpected signing method: {}", algText));

  auto sig = crypto::base64RawURLDecode(sigSeg);
  if (!sig) return refuse(ErrorKind::Malformed, "could not decode signature");
  // Hashes the token's own characters, since re-serialised objects could differ in spacing or
  // escapes and so change the MAC.
  auto want = hmac(*alg, secret, token.substr(0, dot2));
  // Sizes must match first, as CRYPTO_memcmp reads the same count from both buffers; its running
  // time does not tell where they differ.
  if (!want || want->size() != sig->size() || CRYPTO_memcmp(want->data(), sig->data(), sig->size()) != 0)
    return refuse(ErrorKind::SignatureInvalid, "signature is invalid");

  // Read once, so that both tests judge the same instant.
  TimePoint now = hd::now();
  // With both claims at 100 and now at 100, "exp" already refuses the token while "nbf" no longer
  // does.
  bool expired = expRead == DateRead::Ok && now >= exp;
  bool early = nbfRead == DateRead::Ok && now < nbf;
  if (expired || early) {
    std::string detail = expired && early ? "token is expired, token is not valid yet"
                         : expired        ? "token is expired"
                                          : "token is not valid yet";
    auto e = refuse(ErrorKind::InvalidClaims, detail);
    e.error().expired = expired;
    e.error().notValidYet = early;
    return e;
  }
  return std::move(*claims);
}

}  // namespace hd::jwt
