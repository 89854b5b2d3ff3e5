#include "middleware/auth.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "middleware/caller_limit.hpp"
#include "middleware/token.hpp"
#include "models/accounts.hpp"
#include "services/login_protection.hpp"

namespace hd::middleware {
namespace {

std::atomic<std::shared_ptr<const db::DB>> authDB;
std::atomic<std::size_t> pendingUpdates{0};
// Set while the guard's reads fail: the outage is logged once, at its start and its end.
std::atomic<bool> dbOutage{false};

void refuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.AbortWithStatusJSON(status, http::Envelope(nullptr, error, message));
}

// A read the guard could not make says nothing about the caller: 503, never "signed out",
// and never the driver's text.
void refuseUnavailable(http::Context& c, const Error& e) {
  if (!dbOutage.exchange(true)) log::error("authentication: database unavailable", {{"error", e}});
  refuse(c, 503, "database_unavailable", "Service temporarily unavailable, please retry");
}

void noteDatabaseAnswered() {
  if (dbOutage.load(std::memory_order_relaxed) && dbOutage.exchange(false))
    log::info("authentication: database available again");
}

bool readFailed(const Error& e) { return !e.is(db::kNotFound); }

bool isBearer(std::string_view scheme) {
  constexpr std::string_view kBearer = "bearer";
  if (scheme.size() != kBearer.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kBearer[i]) return false;
  return true;
}

struct KnownFamilies {
  using Clock = std::chrono::steady_clock;
  struct Known {
    std::optional<std::uint64_t> family;
    Clock::time_point until;
  };
  std::mutex mu;
  std::unordered_map<std::uint64_t, Known> known;
};

KnownFamilies& knownFamilies() {
  static KnownFamilies k;
  return k;
}

// The reseller whose family the user belongs to: a customer's reseller, a reseller itself;
// none for an administrator or a customer of the panel's own. The caller bound reads it on
// every request, and a customer changes resellers rarely: kept per user for a minute.
std::optional<std::uint64_t> callerFamily(db::DB& db, const models::User& user) {
  if (user.Role != "customer" && user.Role != "reseller") return std::nullopt;
  using Clock = KnownFamilies::Clock;
  auto& [mu, known] = knownFamilies();
  constexpr auto kKept = std::chrono::minutes(1);
  constexpr std::size_t kMaxKnown = 100'000;
  const auto now = Clock::now();
  {
    std::lock_guard lk(mu);
    if (auto it = known.find(user.ID); it != known.end() && it->second.until > now) return it->second.family;
  }
  auto rows = db.query(user.Role == "customer"
                           ? "SELECT reseller_id FROM customers WHERE user_id = $1 ORDER BY id LIMIT 1"
                           : "SELECT id FROM resellers WHERE user_id = $1 ORDER BY id LIMIT 1",
                       {user.ID});
  // A failed read bounds the caller alone, as before families: the next request asks again.
  if (!rows) return std::nullopt;
  std::optional<std::uint64_t> family;
  if (!rows->empty() && !(*rows)[0][0].is_null()) family = (*rows)[0][0].as<std::uint64_t>();
  std::lock_guard lk(mu);
  if (known.size() >= kMaxKnown) known.clear();
  known[user.ID] = {family, now + kKept};
  return family;
}

// Leaves the caller's family for the caller bound (middleware/caller_limit.hpp); an
// administrator acting as a tenant is no member of it.
void noteCallerFamily(http::Context& c, db::DB& db, const models::User& user, const http::Claims& claims) {
  if (claims.ImpersonatedBy && claims.OriginalRole == "admin") return;
  if (auto family = callerFamily(db, user)) c.Set(std::string(kCallerFamilyKey), *family);
}

void apiKeyAuth(http::Context& c, std::string_view key) {
  auto shared = authDB.load();
  if (!shared) return refuse(c, 500, "api key auth not configured", "Internal server error");
  db::DB db = *shared;
  const std::string& ip = c.ClientIP();

  auto lock = services::CheckBruteForce(db, ip);
  if (lock.locked) return c.AbortWithStatusJSON(429, services::BruteForceEnvelope(lock.remainingSeconds));

  auto row = db.first<models::ApiKey>(db::where("key_hash = $1", crypto::sha256Hex(key)).orderBy("id ASC"));
  if (!row && readFailed(row.error())) return refuseUnavailable(c, row.error());
  noteDatabaseAnswered();
  if (!row) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "invalid api key", "Invalid API key");
  }
  if (row->ExpiresAt && *row->ExpiresAt < hd::now()) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "api key expired", "API key has expired");
  }
  auto owner = db.find<models::User>(row->UserID);
  if (!owner && readFailed(owner.error())) return refuseUnavailable(c, owner.error());
  if (!owner || !owner->Active) {
    services::RecordLoginAttempt(db, ip, "", false);
    return refuse(c, 401, "user inactive or not found", "API key owner is inactive");
  }
  // A key made while acting as this user lasts only as long as that right does.
  if (row->ImpersonatedBy) {
    ActorGrant grant{*row->ImpersonatedBy, row->ActorRole, row->ActorPasswordVersion, owner->ID, owner->Role};
    if (auto refused = actorRefusal(db, grant)) {
      if (refused->status == 503) return refuseUnavailable(c, refused->cause);
      services::RecordLoginAttempt(db, ip, "", false);
      return refuse(c, refused->status, refused->error, refused->message);
    }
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
  // A key made while acting is still acting: the routes closed to an impersonation (a
  // second one, the user's second factor) stay closed, and a key it makes inherits the actor.
  if (row->ImpersonatedBy) {
    claims.ImpersonatedBy = row->ImpersonatedBy;
    claims.OriginalRole = row->ActorRole;
    claims.ActorPasswordVersion = row->ActorPasswordVersion;
  }
  http::SetAuth(c, claims);
  noteCallerFamily(c, db, *owner, claims);
  c.Set(std::string(kAuthUserKey), std::move(*owner));
  c.Set(std::string(kAuthAPIKeyKey), row->ID);
}

// The token's user, read whole once: the guard's checks need three columns, and handlers
// that answer about the caller take the row from the request instead of reading it again.
Result<models::User> tokenUser(db::DB& db, std::uint64_t id) { return db.find<models::User>(id); }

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

  auto shared = authDB.load();
  if (!shared) return refuse(c, 401, "user_not_found", "User account no longer exists");
  db::DB db = *shared;
  auto user = tokenUser(db, claims->UserID);
  if (!user && readFailed(user.error())) return refuseUnavailable(c, user.error());
  noteDatabaseAnswered();
  if (!user) return refuse(c, 401, "user_not_found", "User account no longer exists");
  if (!user->Active) return refuse(c, 401, "account_inactive", "Your account has been deactivated");
  // A role changed since the token was issued (an administrator demoted) ends the session
  // like a changed password does; the token's role would otherwise stay trusted until expiry.
  if (user->PasswordVersion < 0 || static_cast<std::uint64_t>(user->PasswordVersion) != claims->PasswordVersion ||
      user->Role != claims->Role)
    return refuse(c, 401, "token_invalidated", kTokenInvalidated);
  if (claims->ImpersonatedBy) {
    ActorGrant grant{*claims->ImpersonatedBy, claims->OriginalRole, claims->ActorPasswordVersion, user->ID, user->Role};
    if (auto refused = actorRefusal(db, grant)) {
      if (refused->status == 503) return refuseUnavailable(c, refused->cause);
      return refuse(c, refused->status, refused->error, refused->message);
    }
  }

  http::SetAuth(c, *claims);
  noteCallerFamily(c, db, *user, *claims);
  c.Set(std::string(kAuthUserKey), std::move(*user));
}

}  // namespace

// An impersonation lasts only while its issuer still is what it was when it began: the
// same login, active, of the same role, with the same password, and a reseller still the
// owner of the customer acted as; and while the user acted as is what the start admitted.
std::optional<ActorRefusal> actorRefusal(db::DB& db, const ActorGrant& g) {
  std::string_view message = g.role == "reseller" ? kResellerActorInvalid : kAdminActorInvalid;
  ActorRefusal invalid{401, "actor_invalid", std::string(message), {}};
  auto actor = db.find<models::User>(g.actorID);
  if (!actor && readFailed(actor.error())) return ActorRefusal{503, {}, {}, actor.error()};
  if (!actor || !actor->Active || g.role.empty() || actor->Role != g.role) return invalid;
  // The start admits only these targets; a key follows its owner's role as it is now.
  if (g.role == "reseller" ? g.targetRole != "customer" : g.targetRole == "admin") return invalid;
  if (actor->PasswordVersion < 0 || static_cast<std::uint64_t>(actor->PasswordVersion) != g.actorPasswordVersion)
    return ActorRefusal{401, "token_invalidated", std::string(kTokenInvalidated), {}};
  if (g.role != "reseller") return std::nullopt;
  auto owned = db.count<models::Customer>(db::where(
      "user_id = $1 AND reseller_id IN (SELECT id FROM resellers WHERE user_id = $2 AND active)", g.targetID,
      g.actorID));
  if (!owned) return ActorRefusal{503, {}, {}, owned.error()};
  if (*owned == 0) return invalid;
  return std::nullopt;
}

const models::User* AuthUser(const http::Context& c) { return c.GetAs<models::User>(kAuthUserKey); }

bool ViaAPIKey(const http::Context& c) { return c.GetAs<std::uint64_t>(kAuthAPIKeyKey) != nullptr; }

void SetAPIKeyDB(std::optional<db::DB> db) {
  authDB.store(db ? std::make_shared<const db::DB>(std::move(*db)) : nullptr);
}

std::size_t pendingLastUsedUpdates() { return pendingUpdates.load(); }

void resetCallerFamilies() {
  auto& k = knownFamilies();
  std::lock_guard lk(k.mu);
  k.known.clear();
}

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
