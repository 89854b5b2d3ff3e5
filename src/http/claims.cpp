/*
 * Carries the caller's identity between a request's handlers as keyed values in its Context.
 */
#include "http/claims.hpp"

#include "http/context.hpp"

namespace hd::http {

void SetAuth(Context& c, const Claims& claims) {
  c.Set(kClaimsKey, claims);
  c.Set(kClaimsAliasKey, claims);
  // Must stay exactly std::uint64_t; for another type GetUserID's any_cast yields null.
  c.Set(kUserIDKey, claims.UserID);
}

const Claims* GetClaims(const Context& c) { return c.GetAs<Claims>(kClaimsKey); }

std::optional<std::uint64_t> GetUserID(const Context& c) {
  if (const auto* id = c.GetAs<std::uint64_t>(kUserIDKey)) return *id;
  return std::nullopt;
}

}  // namespace hd::http
