// JSON Web Tokens (RFC 7519) in JWS compact form, signed with HMAC (HS256, HS384, HS512).
// No other algorithm is ever accepted: "none", RSA, ECDSA and EdDSA tokens are refused
// before any signature work, so a token cannot choose its own key or skip the signature.
//
//   auto token = jwt::sign(boost::json::object{{"user_id", 7}, {"exp", 1900000000}}, secret);
//   auto claims = jwt::verify(*token, secret);        // the payload object, or a VerifyError
//   if (!claims && claims.error().expired) ...
//
// The header written is {"alg": <alg>, "typ": "JWT"}; the payload is the given object in its
// key order. The key is the secret's bytes.
//
// verify() checks, in this order, and reports the first failing kind:
//   Malformed         not three segments, a segment that is not unpadded URL-safe Base64,
//                     a header or payload that is not a JSON object, "exp"/"nbf"/"iat" not
//                     a number
//   Unverifiable      "alg" outside the HMAC family ("unexpected signing method: <alg>")
//   SignatureInvalid  the signature is not the HMAC of the first two segments
//   InvalidClaims     "exp" present and now at or after it ("token is expired"), "nbf"
//                     present and now before it ("token is not valid yet"); both details
//                     are joined by ", " when both fail. A missing "exp" is accepted. The
//                     times are whole seconds: a fraction is cut off.
// No clock leeway; "iat", "iss", "aud", "sub" and "jti" are not tested. Now is hd::now().
// VerifyError::text is "<kind text>: <detail>", for example
// "token has invalid claims: token is expired" or
// "token is unverifiable: error while executing keyfunc: unexpected signing method: none".
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.hpp"

namespace hd::jwt {

enum class Alg { HS256, HS384, HS512 };

std::string_view algName(Alg a);
// The HMAC algorithm of a header's "alg" value; nullopt for anything else.
std::optional<Alg> algFromName(std::string_view name);

enum class ErrorKind { Malformed, Unverifiable, SignatureInvalid, InvalidClaims };

// "token is malformed", "token is unverifiable", "token signature is invalid",
// "token has invalid claims".
std::string_view kindText(ErrorKind k);

struct VerifyError {
  ErrorKind kind = ErrorKind::Malformed;
  bool expired = false;      // InvalidClaims: "exp" reached
  bool notValidYet = false;  // InvalidClaims: "nbf" still ahead
  std::string text;
};

// The compact token for `claims`. Fails only when the HMAC cannot be computed.
Result<std::string> sign(const boost::json::object& claims, std::string_view secret, Alg alg = Alg::HS256);

// The payload of a valid token.
std::expected<boost::json::object, VerifyError> verify(std::string_view token, std::string_view secret);

}  // namespace hd::jwt
