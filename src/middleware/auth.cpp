#include "middleware/auth.hpp"

#include <atomic>
#include <set>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "middleware/token.hpp"
#include "models/accounts.hpp"
#include "services/login_protection.hpp"

namespace hd::middleware {
namespace {

std::atomic<std::shared_ptr<const db::DB>> authDB;
std::atomic<std::size_t> pendingUpdates{0};

void refuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.AbortWithStatusJSON(status, http::Envelope(nullptr, error, message));
}

bool isBearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBearer[i]) return false;
  return true;
}

void apiKeyAuth(http::Context& c, std::string_view key) {
  auto shared = authDB.load();
  if (!shared) return refuse(c, 500, "api key auth not configured", "Internal server error");
  db::DB db = *shared;
  const std::string& ip = c.ClientIP();

  auto lock = services::CheckBruteForce(db, ip);
  if (lock.locked) return c.AbortWithStatusJSON(429, services::BruteForceEnvelope(lock.remainingSeconds));

  auto row = db.first<models::ApiKey>(db::where("key_hash = $1", crypto::sha256Hex(key)).orderBy("id ASC"));
  if (!row) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "invalid api key", "Invalid API key");
  }
  if (row->ExpiresAt && *row->ExpiresAt < hd::now()) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "api key expired", "API key has expired");
  }
  auto owner = db.find<models::User>(row->UserID);
  if (!owner || !owner->Active) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "user inactive or not found", "API key owner is inactive");
  }
  services::RecordAPIKeySuccess(db, ip);

  ++pendingUpdates;
  bool queued = backgroundPool().submit([db, id = row->ID, usedAt = hd::now()]() mutable {
    auto r = db.updateColumns<models::ApiKey>(id, {{"last_used_at", usedAt}});
    if (!r) log::warn("failed to update API key last_used_at", {{"key_id", id}, {"error", r.error()}});
    --pendingUpdates;
  });
  if (!queued) --pendingUpdates;

  http::Claims claims;
  claims.UserID = owner->ID;
  claims.Email = owner->Email;
  claims.Role = owner->Role;
  http::SetAuth(c, claims);
  c.Set(std::string(kAuthUserKey), std::move(*owner));
}

// The token's user, read whole once: the guard's checks need three columns, and handlers
// that answer about the caller take the row from the request instead of reading it again.
std::optional<models::User> tokenUser(std::uint64_t id) {
  auto shared = authDB.load();
  if (!shared) return std::nullopt;
  db::DB db = *shared;
  auto u = db.find<models::User>(id);
  if (!u) return std::nullopt;
  return std::move(*u);
}

void tokenAuth(http::Context& c, const std::string& secret) {
  std::string_view header = c.GetHeader("Authorization");
  if (header.empty()) return refuse(c, 401, "missing authorization header", "Authentication required");
  auto space = header.find(' ');
  if (space == std::string_view::npos || !isBearer(header.substr(0, space)))
    return refuse(c, 401, "invalid authorization header format", "Expected 'Bearer <token>'");

  auto claims = ParseToken(header.substr(space + 1), secret);
  if (!claims) {
    const auto& e = claims.error();
    return refuse(c, 401, e.text,
                  e.expired ? "Token has expired" : e.notValidYet ? "Token not yet valid" : "Invalid token");
  }
  if (!claims->Purpose.empty())
    return refuse(c, 401, "invalid token purpose", "Token cannot be used for authentication");

  auto user = tokenUser(claims->UserID);
  if (!user) return refuse(c, 401, "user_not_found", "User account no longer exists");
  if (!user->Active) return refuse(c, 401, "account_inactive", "Your account has been deactivated");
  // A role changed since the token was issued (an administrator demoted) ends the session
  // like a changed password does; the token's role would otherwise stay trusted until expiry.
  if (user->PasswordVersion < 0 || static_cast<std::uint64_t>(user->PasswordVersion) != claims->PasswordVersion ||
      user->Role != claims->Role)
    return refuse(c, 401, "token_invalidated", kTokenInvalidated);
  // An impersonation session lasts only while its issuer still is what the token says it was.
  if (claims->ImpersonatedBy) {
    auto actor = tokenUser(*claims->ImpersonatedBy);
    if (!actor || !actor->Active || claims->OriginalRole.empty() || actor->Role != claims->OriginalRole)
      return refuse(c, 403, "actor_invalid",
                    claims->OriginalRole == "reseller" ? kResellerActorInvalid : kAdminActorInvalid);
  }

  http::SetAuth(c, *claims);
  c.Set(std::string(kAuthUserKey), std::move(*user));
}

}  // namespace

const models::User* AuthUser(const http::Context& c) { return c.GetAs<models::User>(kAuthUserKey); }

void SetAPIKeyDB(std::optional<db::DB> db) {
  authDB.store(db ? std::make_shared<const db::DB>(std::move(*db)) : nullptr);
}

std::size_t pendingLastUsedUpdates() { return pendingUpdates.load(); }

http::HandlerFunc Auth(std::string secret) {
  return [secret = std::move(secret)](http::Context& c) {
    std::string_view key = c.GetHeader("X-API-Key");
    if (!key.empty()) return apiKeyAuth(c, key);
    tokenAuth(c, secret);
  };
}

http::HandlerFunc RequireRole(std::vector<std::string> roles) {
  return [allowed = std::set<std::string, std::less<>>(roles.begin(), roles.end())](http::Context& c) {
    const http::Claims* claims = http::GetClaims(c);
    if (!claims) return refuse(c, 401, "not authenticated", "Authentication required");
    if (!allowed.contains(claims->Role))
      return refuse(c, 403, "insufficient permissions", "You do not have permission to access this resource");
  };
}

}  // namespace hd::middleware
