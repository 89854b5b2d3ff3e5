/*
 * Lets an administrator or a reseller work as another user and come back afterwards. Starting
 * checks the caller's claims and current user row, picks a target the caller may act as, and
 * issues a token that carries the target's identity together with the actor's id, role and
 * password version. Returning reads those actor fields, compares them with the actor's row as it
 * is now and issues an ordinary token for the actor. The server keeps no session for this: the
 * token alone links the two steps, and the log rows only record them.
 */
#include "handlers/impersonation/impersonation.hpp"

#include <charconv>
#include <chrono>
#include <optional>

#include <boost/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "handlers/auth/tokens.hpp"
#include "middleware/auth.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {
namespace {

namespace json = boost::json;
// A token for acting as somebody else runs out after 2 hours, much sooner than the 24 hours of the
// token issued on return.
constexpr std::chrono::seconds kImpersonationTTL = std::chrono::hours(2);
constexpr std::chrono::seconds kReturnTTL = std::chrono::hours(24);

using middleware::kAdminActorInvalid;
using middleware::kResellerActorInvalid;

// Zero and negative versions both become 0, the value a token without a version counts as. Issuing
// and checking must both go through this function, or an equal version could compare as different.
std::uint64_t versionClaim(std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; }

// A signed decimal path value ("+" or "-" allowed), or nullopt.
std::optional<std::int64_t> parseSigned(std::string_view text) {
  // from_chars accepts a minus but no plus, so one leading plus is removed by hand. "+5" becomes
  // 5, while "+-5" keeps its plus and is refused below, as is a lone "+".
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be used up: "12a" stops before the end and gives nullopt, as do an empty
  // text and a number outside the signed 64-bit range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The claims the authentication guard stored under "claims"; 401 when there are none
// (only reachable when a route is registered without the guard).
const http::Claims* callerClaims(http::Context& c) {
  const auto* claims = c.GetAs<http::Claims>(http::kClaimsAliasKey);
  if (!claims) http::Failure(c, 401, "not authenticated", "Authentication required");
  return claims;
}

// The actor's row when it exists, is active and has `role`.
std::optional<models::User> validActor(db::DB& db, std::uint64_t id, std::string_view role) {
  // Reads the user again because the token may be older than a deactivation or a change of role. A
  // failed read counts as no valid actor, so the caller is refused.
  auto u = db.find<models::User>(id);
  if (!u || !u->Active || u->Role != role) return std::nullopt;
  return std::move(*u);
}

// Picks the fields one by one, so nothing else from the user row reaches the client.
json::object userJSON(const models::User& u) {
  json::object o;
  o["id"] = u.ID;
  o["email"] = u.Email;
  o["role"] = u.Role;
  return o;
}

// Same answer for both kinds of start, so a client handles them alike. The names are passed in
// because they come from the customer or reseller profile and not from the user row.
json::object startAnswer(const std::string& token, const models::User& target, std::string_view firstName,
                         std::string_view lastName, std::uint64_t actorID, std::string_view originalRole) {
  json::object user = userJSON(target);
  user["first_name"] = firstName;
  user["last_name"] = lastName;
  json::object data;
  data["token"] = token;
  data["user"] = std::move(user);
  data["impersonated_by"] = actorID;
  data["original_role"] = originalRole;
  return data;
}

}  // namespace

// The token acts as the target: id, email and role are the target's. The actor survives only in
// ImpersonatedBy, OriginalRole and ActorPasswordVersion, the three fields that Return relies on.
// Both password versions are stored because either user may change the password while the token is
// in use.
Result<std::string> ImpersonationHandler::generateImpersonationToken(const models::User& actor,
                                                                     std::string_view originalRole,
                                                                     const models::User& target) const {
  http::Claims claims;
  claims.UserID = target.ID;
  claims.Email = target.Email;
  claims.Role = target.Role;
  claims.PasswordVersion = versionClaim(target.PasswordVersion);
  claims.ActorPasswordVersion = versionClaim(actor.PasswordVersion);
  claims.ImpersonatedBy = actor.ID;
  claims.OriginalRole = std::string(originalRole);
  return issueToken(std::move(claims), kImpersonationTTL, jwtSecret_);
}

void ImpersonationHandler::logStep(const http::Context& c, std::uint64_t actor, std::uint64_t target,
                                   std::string_view action) {
  models::ImpersonationLog row;
  row.ActorUserID = actor;
  row.TargetUserID = target;
  row.Action = action;
  row.IPAddress = c.ClientIP();
  row.CreatedAt = hd::now();
  (void)db_.insert(row);  // the step's answer does not depend on its log row
}

void ImpersonationHandler::AdminImpersonate(http::Context& c) {
  const http::Claims* claims = callerClaims(c);
  if (!claims) return;
  // Acting must not be stacked: the token has room for one actor, so a second start would
  // overwrite the first and Return could no longer lead back to it.
  if (claims->ImpersonatedBy)
    return http::Failure(c, 403, "nested_impersonation",
                         "Impersonation aus einer Impersonation-Session heraus ist nicht erlaubt");
  // The role is checked against the database, not just the token, before any target is looked up.
  auto actor = validActor(db_, claims->UserID, "admin");
  if (!actor) return http::Failure(c, 403, "actor_invalid", kAdminActorInvalid);

  auto targetID = parseSigned(c.Param("user_id"));
  if (!targetID) return http::Failure(c, 400, "invalid user_id", "");
  auto target = db_.find<models::User>(*targetID);
  if (!target) return http::Failure(c, 404, "user not found", "");
  // Keeps one administrator from acting under the name of another. This also rules out choosing
  // oneself, as the actor is an administrator.
  if (target->Role == "admin") return http::Failure(c, 403, "cannot impersonate another admin", "");

  auto token = generateImpersonationToken(*actor, "admin", *target);
  if (!token) return http::Failure(c, 500, "token generation failed", "");

  // Logged only once the token exists, so a failed start leaves no "login_as" row.
  logStep(c, actor->ID, target->ID, "login_as");
  LogAction(db_, c, "impersonate_start", "user", target->ID, target->Email, fmt::format("actor={}", actor->ID));
  log::info("admin impersonation", {{"actor", actor->ID}, {"target", target->ID}, {"target_role", target->Role}});

  // Only customers and resellers have a profile to take names from. For other roles, or when the
  // profile cannot be read, the names stay empty and the start still succeeds.
  std::string firstName, lastName;
  if (target->Role == "customer") {
    if (auto p = db_.first<models::Customer>(db::where("user_id = $1", target->ID))) {
      firstName = p->FirstName;
      lastName = p->LastName;
    }
  } else if (target->Role == "reseller") {
    if (auto p = db_.first<models::Reseller>(db::where("user_id = $1", target->ID))) {
      firstName = p->FirstName;
      lastName = p->LastName;
    }
  }
  http::Success(c, 200, startAnswer(*token, *target, firstName, lastName, actor->ID, "admin"), "OK");
}

void ImpersonationHandler::ResellerImpersonate(http::Context& c) {
  const http::Claims* claims = callerClaims(c);
  if (!claims) return;
  if (claims->ImpersonatedBy)
    return http::Failure(c, 403, "nested_impersonation",
                         "Impersonation aus einer Impersonation-Session heraus ist nicht erlaubt");
  auto actor = validActor(db_, claims->UserID, "reseller");
  if (!actor) return http::Failure(c, 403, "actor_invalid", kResellerActorInvalid);

  auto customerID = parseSigned(c.Param("customer_id"));
  if (!customerID) return http::Failure(c, 400, "invalid customer_id", "");
  // Customers belong to a reseller profile and not to its login, so the user id is first turned
  // into the profile's id. If user 40 has reseller profile 7, the customer's ResellerID must be 7,
  // not 40.
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", actor->ID));
  if (!reseller) return http::Failure(c, 403, "reseller not found", "");
  auto customer = db_.find<models::Customer>(*customerID);
  if (!customer) return http::Failure(c, 404, "customer not found", "");
  // A customer without any reseller is refused in the same way as one that belongs to another
  // reseller.
  if (!customer->ResellerID || *customer->ResellerID != reseller->ID)
    return http::Failure(c, 403, "customer does not belong to your reseller account", "Zugriff verweigert");
  // The customer row exists but its login cannot be read, which is no mistake of the caller, hence
  // 500 and not 404.
  auto target = db_.find<models::User>(customer->UserID);
  if (!target) return http::Failure(c, 500, "user not found", "");
  // A customer profile pointing at a login of another role must not open that login.
  if (target->Role != "customer") return http::Failure(c, 403, "target is not a customer", "Zugriff verweigert");

  auto token = generateImpersonationToken(*actor, "reseller", *target);
  if (!token) return http::Failure(c, 500, "token generation failed", "");

  logStep(c, actor->ID, target->ID, "login_as");
  LogAction(db_, c, "impersonate_start", "user", target->ID, target->Email, fmt::format("actor={}", actor->ID));
  log::info("reseller impersonation", {{"actor", actor->ID}, {"target", target->ID}});

  http::Success(c, 200,
                startAnswer(*token, *target, customer->FirstName, customer->LastName, actor->ID, "reseller"), "OK");
}

// The caller here holds the target's token, so claims->UserID is the user being acted for and the
// actor has to be taken from ImpersonatedBy.
void ImpersonationHandler::Return(http::Context& c) {
  const http::Claims* claims = callerClaims(c);
  if (!claims) return;
  // A key made while acting is no session of the actor's to return to.
  if (!claims->ImpersonatedBy || middleware::ViaAPIKey(c)) return http::Failure(c, 400, "not impersonating", "");
  std::uint64_t actorID = *claims->ImpersonatedBy;

  // Only a failed read ends in 500. A missing row goes on to the next check and is refused like an
  // inactive actor.
  auto actor = db_.find<models::User>(actorID);
  if (!actor && !actor.error().is(db::kNotFound)) return http::Failure(c, 500, "original user not found", "");
  // The actor must still be allowed to be what the token says it was.
  if (!actor || !actor->Active || claims->OriginalRole.empty() || actor->Role != claims->OriginalRole)
    return http::Failure(c, 403, "actor_invalid",
                         claims->OriginalRole == "reseller" ? kResellerActorInvalid : kAdminActorInvalid);
  // A token from before the actor's password changed (a token without the version counts
  // as 0) must not mint a fresh session of the actor.
  if (versionClaim(actor->PasswordVersion) != claims->ActorPasswordVersion)
    return http::Failure(c, 401, "token_invalidated", middleware::kTokenInvalidated);

  // Built from empty claims, not copied from the current ones, so the impersonation fields are
  // gone and the result is an ordinary session. Email, role and password version come from the row
  // just read.
  http::Claims back;
  back.UserID = actor->ID;
  back.Email = actor->Email;
  back.Role = actor->Role;
  back.PasswordVersion = versionClaim(actor->PasswordVersion);
  auto token = issueToken(std::move(back), kReturnTTL, jwtSecret_);
  if (!token) return http::Failure(c, 500, "token generation failed", "");

  // The same order of arguments as at the start, actor first and then target, so both rows of one
  // impersonation can be matched.
  logStep(c, actorID, claims->UserID, "return");
  LogAction(db_, c, "impersonate_end", "user", claims->UserID, "", fmt::format("returned_to={}", actorID));
  log::info("impersonation return", {{"original", actorID}, {"was_impersonating", claims->UserID}});

  json::object data;
  data["token"] = *token;
  data["user"] = userJSON(*actor);
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace hd::handlers
