/*
 * Turns Claims into a signed token and back. Signing goes through ClaimsToJSON; parsing verifies
 * first and only then lets ClaimsFromJSON read the payload, and a failure of either step reaches
 * the caller as one error type. The small readers share a rule: an absent or null key is no error
 * and leaves the output as it was, so the field keeps its default.
 */
#include "middleware/token.hpp"

#include <cmath>
#include <limits>

namespace hd::middleware {
namespace {

namespace json = boost::json;
using std::chrono::sys_seconds;

std::unexpected<Error> wrongType(std::string_view key, std::string_view want) {
  return failf("could not JSON decode claim: \"{}\" is not {}", key, want);
}

// JSON null reads as absent, as for any decoder of these claims.
const json::value* field(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

Status readString(const json::object& o, std::string_view key, std::string& out) {
  const auto* v = field(o, key);
  if (!v) return ok();
  if (!v->is_string()) return wrongType(key, "a string");
  out = std::string(v->get_string());
  return ok();
}

// Boost.JSON's parser stores a whole number as int64 when it fits and as uint64 only above that,
// so both kinds must be accepted. 7 is read, while -7, 7.0 and "7" are refused.
Status readUint(const json::object& o, std::string_view key, std::optional<std::uint64_t>& out) {
  const auto* v = field(o, key);
  if (!v) return ok();
  if (v->is_uint64()) out = v->get_uint64();
  else if (v->is_int64() && v->get_int64() >= 0) out = static_cast<std::uint64_t>(v->get_int64());
  else return wrongType(key, "an unsigned integer");
  return ok();
}

// Already checked to be a number by jwt::verify; whole seconds, fractions cut off, values
// beyond 64-bit seconds saturated.
Status readDate(const json::object& o, std::string_view key, std::optional<sys_seconds>& out) {
  const auto* v = field(o, key);
  if (!v) return ok();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t secs;
  if (v->is_int64()) secs = v->get_int64();
  else if (v->is_uint64()) secs = v->get_uint64() > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v->get_uint64());
  else if (v->is_double() && !std::isnan(v->get_double())) {
    // floor rounds down, not towards zero: 1700000000.9 becomes 1700000000, but -1.5 becomes -2.
    double d = std::floor(v->get_double());
    // Clamped before the cast, because casting a double outside the int64 range is undefined
    // behaviour. The bound 9.2e18 lies just below the maximum of about 9.22e18, so 1e19 ends as
    // kMax.
    secs = d >= 9.2e18 ? kMax : d <= -9.2e18 ? -kMax : static_cast<std::int64_t>(d);
  } else return wrongType(key, "a number");
  out = sys_seconds(std::chrono::seconds(secs));
  return ok();
}

}  // namespace

json::object ClaimsToJSON(const http::Claims& c) {
  json::object o;
  o["user_id"] = c.UserID;
  o["email"] = c.Email;
  o["role"] = c.Role;
  if (!c.Purpose.empty()) o["purpose"] = c.Purpose;
  if (c.ImpersonatedBy) o["impersonated_by"] = *c.ImpersonatedBy;
  if (!c.OriginalRole.empty()) o["original_role"] = c.OriginalRole;
  // A version of 0 is left out and comes back as 0 through value_or(0), so the round trip keeps
  // it.
  if (c.PasswordVersion != 0) o["password_version"] = c.PasswordVersion;
  if (c.ActorPasswordVersion != 0) o["actor_password_version"] = c.ActorPasswordVersion;
  if (!c.Issuer.empty()) o["iss"] = c.Issuer;
  if (c.ExpiresAt) o["exp"] = c.ExpiresAt->time_since_epoch().count();
  if (c.IssuedAt) o["iat"] = c.IssuedAt->time_since_epoch().count();
  return o;
}

Result<http::Claims> ClaimsFromJSON(const json::object& o) {
  http::Claims c;
  // These three are plain numbers in Claims, so they are read into optionals first; ImpersonatedBy
  // is optional itself and is filled directly, which keeps "not set" apart from 0.
  std::optional<std::uint64_t> userID, passwordVersion, actorPasswordVersion;
  // Each read runs only while the status is still good, so this order decides which key is
  // reported: with both "email" and "role" of a wrong type, the error names "email".
  Status s = readUint(o, "user_id", userID);
  if (s) s = readString(o, "email", c.Email);
  if (s) s = readString(o, "role", c.Role);
  if (s) s = readString(o, "purpose", c.Purpose);
  if (s) s = readUint(o, "impersonated_by", c.ImpersonatedBy);
  if (s) s = readString(o, "original_role", c.OriginalRole);
  if (s) s = readUint(o, "password_version", passwordVersion);
  if (s) s = readUint(o, "actor_password_version", actorPasswordVersion);
  if (s) s = readString(o, "iss", c.Issuer);
  if (s) s = readDate(o, "exp", c.ExpiresAt);
  if (s) s = readDate(o, "iat", c.IssuedAt);
  if (!s) return std::unexpected(s.error());
  c.UserID = userID.value_or(0);
  c.PasswordVersion = passwordVersion.value_or(0);
  c.ActorPasswordVersion = actorPasswordVersion.value_or(0);
  return c;
}

Result<std::string> SignToken(const http::Claims& c, std::string_view secret) {
  return jwt::sign(ClaimsToJSON(c), secret, jwt::Alg::HS256);
}

std::expected<http::Claims, jwt::VerifyError> ParseToken(std::string_view token, std::string_view secret) {
  auto payload = jwt::verify(token, secret);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto claims = ClaimsFromJSON(*payload);
  if (!claims) {
    // The signature held but the payload does not fit Claims; reporting it as Malformed spares
    // callers a second error type.
    jwt::VerifyError e;
    e.kind = jwt::ErrorKind::Malformed;
    e.text = fmt::format("{}: {}", jwt::kindText(e.kind), claims.error().msg);
    return std::unexpected(std::move(e));
  }
  return std::move(*claims);
}

}  // namespace hd::middleware
