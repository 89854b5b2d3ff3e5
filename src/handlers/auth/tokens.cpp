/*
 * Builds and checks the signed tokens of a sign-in. Both generators start from userClaims, add
 * what sets their kind apart and hand the claims to issueToken, which stamps the times and signs.
 * parseTempToken is the way back for the pending kind. No state is kept here: the secret comes
 * with each call and the session lifetime is read from the database.
 */
#include "handlers/auth/tokens.hpp"

#include <limits>

#include "core/clock.hpp"
#include "http/envelope.hpp"
#include "middleware/token.hpp"
#include "models/panel.hpp"

namespace hd::handlers {
namespace {

constexpr std::chrono::seconds kDefaultSessionTTL{24 * 3600};

http::Claims userClaims(const models::User& u) {
  http::Claims c;
  c.UserID = u.ID;
  c.Email = u.Email;
  c.Role = u.Role;
  c.Issuer = std::string(kTokenIssuer);
  return c;
}

}  // namespace

std::chrono::seconds jwtTokenTTL(db::Session& db) {
  auto row = db.first<models::PanelSetting>(db::where("key = $1", "session_timeout"));
  if (!row) return kDefaultSessionTTL;
  // Text that is no number becomes 0 and so takes the default below; "30" gives 1800 seconds.
  std::int64_t minutes = http::parseIntParam(row->Value, 0);
  // Beyond this the seconds would overflow; such a value is as unusable as text.
  if (minutes <= 0 || minutes > std::numeric_limits<std::int64_t>::max() / 60 / 1'000'000'000) return kDefaultSessionTTL;
  return std::chrono::minutes(minutes);
}

Result<std::string> issueToken(http::Claims claims, std::chrono::seconds lifetime, std::string_view secret) {
  // One clock reading serves both stamps, so they lie exactly `lifetime` apart.
  auto now = std::chrono::floor<std::chrono::seconds>(hd::now());
  claims.IssuedAt = now;
  claims.ExpiresAt = now + lifetime;
  return middleware::SignToken(claims, secret);
}

Result<std::string> generateToken(db::Session& db, std::string_view secret, const models::User& u) {
  auto c = userClaims(u);
  // Set only here, so a pending token carries no password version.
  c.PasswordVersion = static_cast<std::uint64_t>(u.PasswordVersion);
  auto t = issueToken(std::move(c), jwtTokenTTL(db), secret);
  if (!t) return failWrap("sign JWT", t.error());
  return t;
}

Result<std::string> generateTempToken(std::string_view secret, const models::User& u) {
  auto c = userClaims(u);
  c.Purpose = std::string(kPurpose2FAPending);
  auto t = issueToken(std::move(c), kTempTokenTTL, secret);
  if (!t) return failWrap("sign temp JWT", t.error());
  return t;
}

Result<http::Claims> parseTempToken(std::string_view secret, std::string_view token) {
  auto c = middleware::ParseToken(token, secret);
  if (!c) return fail("invalid temp token");
  // Session tokens are signed with the same secret and pass ParseToken too; only the purpose tells
  // the kinds apart.
  if (c->Purpose != kPurpose2FAPending) return fail("token is not a 2FA pending token");
  return std::move(*c);
}

}  // namespace hd::handlers
