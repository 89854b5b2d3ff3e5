// Impersonation: an administrator acts as any user who is not an administrator, a reseller
// as one of its own customers, through a short-lived session token of the target that
// also names the acting user; the return route trades it for a token of the actor.
//
//   POST "/api/v1/admin/impersonate/:user_id"         AdminImpersonate    (administrator chain)
//   POST "/api/v1/reseller/impersonate/:customer_id"  ResellerImpersonate (reseller chain)
//   POST "/api/v1/auth/return"                        Return              (signed-in chain)
//
// Tokens (issueToken of handlers/auth/tokens.hpp, HS256 under JWT_SECRET, no issuer): the impersonation
// token carries the target's id, e-mail, role and password version plus "impersonated_by"
// and "original_role" and the actor's password version at the start
// ("actor_password_version"), for 2 hours; the return token the actor's current id, e-mail,
// role and password version, for 24 hours. Neither follows the session-timeout setting.
//
// The stored state of the actor is checked on every step, not only the token's role: the
// actor must exist, be active and hold the role it acts in, on the starts and on the
// return alike, so a demoted or deactivated actor cannot come back through an old token.
// A return after the actor's password changed is refused like the actor's own old sessions
// (401 "token_invalidated"): a reset must end whatever the old password opened.
// Impersonating from inside an impersonation is refused. A reseller may only act as a
// login with the role "customer" of its own customers.
//
// Every start and return writes an "impersonation_logs" row and an audit entry; a failed
// write of either does not change the answer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::models {
struct User;
}

namespace hd::handlers {

class ImpersonationHandler {
 public:
  ImpersonationHandler(db::DB db, std::string jwtSecret) : db_(std::move(db)), jwtSecret_(std::move(jwtSecret)) {}

  void AdminImpersonate(http::Context& c);
  void ResellerImpersonate(http::Context& c);
  void Return(http::Context& c);

  // The signed impersonation token of `target`, acted on by `actor` in `originalRole`.
  Result<std::string> generateImpersonationToken(const models::User& actor, std::string_view originalRole,
                                                 const models::User& target) const;

 private:
  void logStep(const http::Context& c, std::uint64_t actor, std::uint64_t target, std::string_view action);

  db::DB db_;
  std::string jwtSecret_;
};

}  // namespace hd::handlers
