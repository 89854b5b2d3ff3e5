// The authentication guard and the role check.
//
// Auth(secret) accepts either a personal API key ("X-API-Key", taken whenever it is not
// empty, even beside a valid token) or a bearer token ("Authorization: Bearer <jwt>").
// On success it stores the caller with http::SetAuth (read with http::GetClaims); on
// refusal it answers with the envelope and aborts the chain:
//
//   API key  lock active (brute-force lock)     429 too_many_attempts + remaining_seconds
//            no key with that SHA-256            401 "invalid api key"            (failure recorded)
//            expires_at before now               401 "api key expired"            (failure recorded)
//            owner missing or inactive           401 "user inactive or not found" (failure recorded)
//            made while impersonating, and the   401 as for a token below            (failure recorded)
//            right to it has ended
//            no database set (SetAPIKeyDB)       500 "api key auth not configured"
//   Token    header missing / not "Bearer x"     401 "missing authorization header" / "invalid ... format"
//            verification fails                  401 the verifier's text, message "Token has expired",
//                                                "Token not yet valid" or "Invalid token"
//            purpose set ("2fa_pending")         401 "invalid token purpose"
//            user missing / inactive / newer     401 "user_not_found" / "account_inactive" /
//            password version                        "token_invalidated"
//            impersonation whose issuer is gone,  401 "actor_invalid"
//            inactive, of another role now, or a
//            reseller no longer (or a suspended)
//            owner of the customer
//            impersonation after the issuer's     401 "token_invalidated"
//            password version rose
//   Either   a read of the database failed         503 "database_unavailable" (logged once per outage)
//
// A valid API key records a success for the address but, unlike a password login, leaves
// its failures in place (see services/login_protection.hpp). The key's last_used_at is set
// by a task on the shared background executor; the request does not wait for it.
//
// Claims of an API-key request come from the owner's row as it is now (id, e-mail, role),
// with the impersonation of a key made while acting (actor, its role and password version);
// a token's claims are used as issued. A refusal logs nothing, except the start and end of a
// database outage.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::models {
struct User;
}

namespace hd::middleware {

// The refusal ("actor_invalid") of an impersonation token whose issuer is gone, inactive
// or no longer of the role the token names: 401 on every request, 403 on the return.
inline constexpr std::string_view kAdminActorInvalid =
    "Ihr Account ist nicht mehr aktiv oder besitzt keine Admin-Berechtigung";
inline constexpr std::string_view kResellerActorInvalid =
    "Ihr Account ist nicht mehr aktiv oder besitzt keine Reseller-Berechtigung";

// The refusal (401 "token_invalidated") of a token issued before its user's password,
// e-mail or role changed; also of an impersonation's return after its actor's password did.
inline constexpr std::string_view kTokenInvalidated = "Your session has been invalidated. Please log in again.";

// The caller's users row as the guard read it (the token's user or the API key's owner),
// for handlers answering about the caller without reading it again; null without a guard.
inline constexpr std::string_view kAuthUserKey = "auth_user";
const models::User* AuthUser(const http::Context& c);

// Whether the guard admitted the caller by an API key (its id under kAuthAPIKeyKey). A key
// made while acting carries the impersonation in its claims like a token, but is no session
// of the actor: the return to the actor is not the key holder's.
inline constexpr std::string_view kAuthAPIKeyKey = "auth_api_key";
bool ViaAPIKey(const http::Context& c);

// The process-wide database handle of the guard. The start-up sets it once before the
// router is built; tests may set it again or clear it with std::nullopt.
void SetAPIKeyDB(std::optional<db::DB> db);

http::HandlerFunc Auth(std::string secret);

// What an impersonation (a token, or an API key made under one) was granted: the acting
// login, its role and password version when it began, and the user acted as with its role
// now (a reseller acts only as a customer, an administrator never as another administrator).
struct ActorGrant {
  std::uint64_t actorID = 0;
  std::string role;
  std::uint64_t actorPasswordVersion = 0;
  std::uint64_t targetID = 0;
  std::string targetRole;
};
struct ActorRefusal {
  int status;  // 401, or 503 when the database could not answer (`cause`)
  std::string error, message;
  Error cause;
};
// Why the grant no longer holds, or nullopt while it does.
std::optional<ActorRefusal> actorRefusal(db::DB& db, const ActorGrant& g);

// Last-used updates queued or running; tests wait for zero before dropping their database.
std::size_t pendingLastUsedUpdates();
// Forgets the users' families kept for the caller bound: tests, whose users' ids repeat
// from one test to the next (resetGuardCaches).
void resetCallerFamilies();

// Admits callers whose role is exactly one of `roles`. No claims: 401 "not
// authenticated"; another role: 403 "insufficient permissions". Only the role counts,
// not the impersonating user's original role.
http::HandlerFunc RequireRole(std::vector<std::string> roles);

}  // namespace hd::middleware
