// Session tokens: the caller's Claims as a signed JWT (core/jwt.hpp) with the secret's bytes
// as the HMAC key. Issuers sign with HS256; verification accepts HS256/384/512 only.
//
//   auto token = middleware::SignToken(claims, cfg.JWTSecret);       // Result<std::string>
//   auto claims = middleware::ParseToken(token, cfg.JWTSecret);      // Claims or jwt::VerifyError
//
// Payload keys, in this order: "user_id", "email", "role", then only when set "purpose",
// "impersonated_by", "original_role", "password_version", "actor_password_version" (both
// left out when 0), "iss", "exp", "iat" (whole seconds since the epoch). Other keys of a payload are ignored when read; a
// known key of the wrong type makes the token malformed.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "core/jwt.hpp"
#include "http/claims.hpp"

namespace hd::middleware {

boost::json::object ClaimsToJSON(const http::Claims& c);
// Fails with the name of the first key whose value has the wrong type.
Result<http::Claims> ClaimsFromJSON(const boost::json::object& o);

Result<std::string> SignToken(const http::Claims& c, std::string_view secret);
// Signature, algorithm and times checked by jwt::verify, then the payload read into Claims.
// Purpose, user and password version are the caller's to check.
std::expected<http::Claims, jwt::VerifyError> ParseToken(std::string_view token, std::string_view secret);

}  // namespace hd::middleware
