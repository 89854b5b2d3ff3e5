// The caller's identity as the authentication guard leaves it in the request.
//
// Contract: on success the guard calls SetAuth(ctx, claims), which stores the claims
// under "user_claims" and "claims" and the user id under "user_id" (std::uint64_t).
// Handlers read them with GetClaims() and GetUserID(); a request without
// authentication has neither. An API-key request carries claims built from the key
// owner's user row (no purpose, password version, issuer or times) and, for a key made
// while impersonating, that impersonation (actor, its role and password version).
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace hd::http {

class Context;

struct Claims {
  std::uint64_t UserID = 0;
  std::string Email;
  std::string Role;
  std::string Purpose;                          // "2fa_pending" in the pending token only
  std::optional<std::uint64_t> ImpersonatedBy;  // the acting administrator or reseller
  std::string OriginalRole;                     // the acting user's role while impersonating
  std::uint64_t PasswordVersion = 0;
  std::uint64_t ActorPasswordVersion = 0;       // the acting user's, when the impersonation began
  // Registered claims.
  std::string Issuer;
  std::optional<std::chrono::sys_seconds> IssuedAt;
  std::optional<std::chrono::sys_seconds> ExpiresAt;
};

inline constexpr const char* kClaimsKey = "user_claims";
inline constexpr const char* kClaimsAliasKey = "claims";
inline constexpr const char* kUserIDKey = "user_id";

// Stores the three request values of an authenticated caller.
void SetAuth(Context& c, const Claims& claims);

// The claims the authentication guard stored, or nullptr when the request carries none.
const Claims* GetClaims(const Context& c);
// The user id stored under "user_id", if any.
std::optional<std::uint64_t> GetUserID(const Context& c);

}  // namespace hd::http
