// Issuing the system's tokens. Every token is an HS256 JWT over http::Claims, signed with
// the bytes of JWT_SECRET (middleware/token.hpp writes the payload keys in their fixed
// order and leaves out empty ones), with "iat" now and "exp" now + lifetime in whole
// seconds (fractions cut off, read from hd::now()).
//
//   session token   generateToken(db, secret, user)      user_id, email, role,
//                                                        password_version, iss "tolvar";
//                                                        lifetime jwtTokenTTL(db)
//   pending token   generateTempToken(secret, user)      user_id, email, role,
//                                                        purpose "2fa_pending", iss "tolvar";
//                                                        300 s; only parseTempToken takes it
//   other kinds     issueToken(claims, lifetime, secret) the caller's claims as given (the
//                                                        impersonation tokens: no issuer)
//
// jwtTokenTTL reads the panel setting "session_timeout" (whole minutes) at every call;
// a missing, unreadable, empty, non-numeric or non-positive value gives 24 hours.
// Errors: "sign JWT: <cause>", "sign temp JWT: <cause>"; parseTempToken fails with
// "invalid temp token" (signature, algorithm, expiry) or "token is not a 2FA pending token".
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"
#include "http/claims.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

inline constexpr std::string_view kTokenIssuer = "tolvar";
inline constexpr std::string_view kPurpose2FAPending = "2fa_pending";
inline constexpr std::chrono::seconds kTempTokenTTL{300};

std::chrono::seconds jwtTokenTTL(db::Session& db);

// Sets IssuedAt and ExpiresAt of `claims` and signs them.
Result<std::string> issueToken(http::Claims claims, std::chrono::seconds lifetime, std::string_view secret);

Result<std::string> generateToken(db::Session& db, std::string_view secret, const models::User& u);
Result<std::string> generateTempToken(std::string_view secret, const models::User& u);
Result<http::Claims> parseTempToken(std::string_view secret, std::string_view token);

}  // namespace hd::handlers
