// Login, logout and the caller's own account.
#include <boost/json/object.hpp>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "extensions/hooks.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/auth/auth_common.hpp"
#include "handlers/auth/auth_handler.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "middleware/auth.hpp"
#include "services/events.hpp"
#include "models/panel.hpp"
#include "services/login_protection.hpp"

namespace hd::handlers {

// The binding asks only for an address-shaped e-mail and a password that is present; whether they
// match an account is decided in Login.
struct loginRequest {
  std::string Email;
  std::string Password;
};
HD_BINDING(loginRequest, (Email, "email", "required,email"), (Password, "password", "required"))

namespace authdetail {

// Picks the table by the user's role and looks the row up by user_id, not by its own id. A failed
// or empty read falls through to the pair of empty strings, so a login still succeeds without
// names.
std::pair<std::string, std::string> accountNames(db::DB& db, const models::User& u) {
  if (u.IsCustomer()) {
    if (auto r = db.first<models::Customer>(db::where("user_id = $1", u.ID))) return {r->FirstName, r->LastName};
  } else if (u.IsReseller()) {
    if (auto r = db.first<models::Reseller>(db::where("user_id = $1", u.ID))) return {r->FirstName, r->LastName};
  }
  return {};
}

}  // namespace authdetail

namespace json = boost::json;

namespace {

// Spends one bcrypt comparison on an address without a usable account, so that the time
// of the 401 answer does not tell which addresses exist.
void equaliseTiming(std::string_view password) {
  // Static, so the hash is made on the first call and reused. Hashing on every call would add a
  // second bcrypt run and make unknown addresses slower than known ones.
  static const std::string dummy = bcrypt::Hash("no account behind this address").value_or("");
  (void)bcrypt::Compare(dummy, password);
}

}  // namespace

AuthHandler::AuthHandler(db::DB db, std::string jwtSecret, std::shared_ptr<const services::Mailer> mailer,
                         std::string panelBaseURL, crypto::Key encKey)
    : db_(std::move(db)),
      jwtSecret_(std::move(jwtSecret)),
      mailer_(std::move(mailer)),
      panelBaseURL_(std::move(panelBaseURL)),
      encKey_(std::move(encKey)) {}

// Runs in two stages. Under the address's lock it only decides the outcome and records a failure;
// answers, token creation and notifications follow after the lock is released. An account with
// two-factor authentication leaves early with a temporary token, and the steps of a completed
// login below are skipped for it.
void AuthHandler::Login(http::Context& c) {
  loginRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Invalid request body");

  const std::string& ip = c.ClientIP();
  // Check, comparison and failure record run under the address's lock, so a parallel burst
  // gets no more comparisons than the limit allows.
  enum class Outcome { Locked, Refused, DatabaseError, Passed } outcome = Outcome::Refused;
  services::BruteForceStatus lock;
  // A placeholder error, replaced once the lookup runs. The value may be read only after
  // Outcome::Passed, since a locked address never reaches the lookup.
  Result<models::User> user = fail("not looked up");
  // The lambda reports through the captured outcome, lock and user. Its database work goes through
  // the session it is given, not through db_. Outcome starts as Refused, so nothing but a matching
  // password leads to a token.
  services::WithLoginLock(db_, ip, [&](db::Session& s) {
    if (lock = services::CheckBruteForce(s, ip); lock.locked) {
      outcome = Outcome::Locked;
      return;
    }
    user = s.first<models::User>(db::where("email = $1 AND active = true", req.Email));
    // A failing database is kept apart from an unknown address: it answers 500 and records no
    // failure, so an outage does not lock users out.
    if (!user && !user.error().is(db::kNotFound)) {
      outcome = Outcome::DatabaseError;
      return;
    }
    if (!user) {
      equaliseTiming(req.Password);
      // Also refuses an empty or malformed stored hash and passwords over bcrypt's 72 bytes.
    } else if (bcrypt::Compare(user->Password, req.Password)) {
      outcome = Outcome::Passed;
      return;
    }
    // Reached by an unknown address and by a wrong password alike. The failure must be recorded
    // before the lambda ends, or the next waiting request would be checked against the old count.
    services::RecordLoginAttempt(s, ip, req.Email, false);
    outcome = Outcome::Refused;
  });
  switch (outcome) {
    case Outcome::Locked:
      return c.JSON(429, services::BruteForceEnvelope(lock.remainingSeconds));
    // One answer for unknown address, inactive account and wrong password, so the text does not
    // tell which it was.
    case Outcome::Refused:
      return http::Failure(c, 401, "invalid credentials", "Email or password is incorrect");
    case Outcome::DatabaseError:
      log::error("database error during login", {{"error", user.error()}, {"email", req.Email}});
      return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
    case Outcome::Passed:
      break;
  }

  // The password alone is not enough here: the client gets a temporary token instead of a session
  // token, and no successful attempt is recorded yet.
  if (user->TotpEnabled) {
    auto temp = generateTempToken(jwtSecret_, *user);
    if (!temp) {
      log::error("failed to generate 2FA temp token", {{"error", temp.error()}, {"user_id", user->ID}});
      return http::Failure(c, 500, "token generation failed", "An unexpected error occurred");
    }
    log::info("2FA required for login", {{"user_id", user->ID}, {"email", user->Email}});
    return http::Success(c, 200, json::object{{"requires_2fa", true}, {"temp_token", *temp}},
                         "2FA verification required");
  }

  auto token = generateToken(db_, jwtSecret_, *user);
  if (!token) {
    log::error("failed to generate JWT", {{"error", token.error()}, {"user_id", user->ID}});
    return http::Failure(c, 500, "token generation failed", "An unexpected error occurred");
  }
  // Recorded only once a token exists, so a failed token generation does not count as a successful
  // login.
  services::RecordLoginAttempt(db_, ip, req.Email, true);
  log::info("user logged in", {{"user_id", user->ID}, {"email", user->Email}, {"role", user->Role}});
  LogAction(db_, c, "login", "user", user->ID, user->Email, "");
  // The emitter is null until SetEvents has been called; login works without it.
  if (events_) events_->Notify("login_new_ip", 0, "de", {{"customer_name", user->Email}, {"ip_address", ip}});
  extensions::Fire(extensions::kOnLogin, {{"user_id", user->ID}, {"email", user->Email}, {"role", user->Role}, {"ip", ip}});

  auto [first, last] = authdetail::accountNames(db_, *user);
  json::object u{{"id", user->ID},          {"email", user->Email},   {"role", user->Role},
                 {"first_name", first},     {"last_name", last},      {"language", user->Language}};
  http::Success(c, 200,
                json::object{{"token", *token}, {"expires_in", jwtTokenTTL(db_).count()}, {"user", std::move(u)}},
                "Login successful");
}

// Leaves its records and answers 200 with or without claims, so a client can always finish its
// logout.
void AuthHandler::Logout(http::Context& c) {
  if (const auto* claims = http::GetClaims(c)) {
    log::info("user logged out", {{"user_id", claims->UserID}, {"email", claims->Email}});
    // Create in the API-key handler copies ImpersonatedBy into the key's row, so that field alone
    // does not prove an interactive impersonation. A request made through a key must not log the
    // end of one.
    if (claims->ImpersonatedBy && !middleware::ViaAPIKey(c)) {
      models::ImpersonationLog row;
      row.ActorUserID = *claims->ImpersonatedBy;
      row.TargetUserID = claims->UserID;
      row.Action = "logout";
      row.IPAddress = c.ClientIP();
      (void)db_.insert(row);
      log::info("impersonation ended via logout", {{"actor", *claims->ImpersonatedBy}, {"target", claims->UserID}});
    }
  }
  // The resource id is 0 and the name empty; the user is found in the row's own user fields, which
  // LogAction fills from the request.
  LogAction(db_, c, "logout", "user", 0, "", "");
  http::Success(c, 200, nullptr, "Logged out successfully");
}

void AuthHandler::Me(http::Context& c) {
  const auto* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Authentication required");

  // The guard has just read the caller's row; read it only when no guard left it.
  const models::User* seen = middleware::AuthUser(c);
  // The stored row is used only if its id equals the one in the claims; otherwise the account
  // named by the claims is read.
  auto user = seen && seen->ID == claims->UserID ? Result<models::User>(*seen) : db_.find<models::User>(claims->UserID);
  if (!user) {
    // A valid token can outlive its account, which gives 404; other read errors give 500.
    if (user.error().is(db::kNotFound)) return http::Failure(c, 404, "user not found", "User account no longer exists");
    log::error("database error fetching current user", {{"error", user.error()}, {"user_id", claims->UserID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }

  bool require2FA = false;
  // The flag only asks for a set-up, so it stays false for an account that already has two-factor
  // authentication.
  if (!user->TotpEnabled) {
    std::string force;
    // A missing setting or a failed read leaves the text empty, and no set-up is demanded.
    if (auto s = db_.first<models::PanelSetting>(db::where("key = $1", "force_2fa"))) force = s->Value;
    // The levels widen step by step: "admin" covers administrators, "reseller" covers
    // administrators and resellers, "all" covers everyone. Any other value demands nothing.
    require2FA = force == "all" || (force == "admin" && user->IsAdmin()) ||
                 (force == "reseller" && (user->IsAdmin() || user->IsReseller()));
  }

  json::object data{{"id", user->ID},
                    {"email", user->Email},
                    {"role", user->Role},
                    {"reseller_id", user->ResellerID ? json::value(*user->ResellerID) : json::value(nullptr)},
                    {"active", user->Active},
                    {"totp_enabled", user->TotpEnabled},
                    {"require_2fa_setup", require2FA},
                    {"created_at", formatRFC3339UTC(user->CreatedAt)},
                    {"updated_at", formatRFC3339UTC(user->UpdatedAt)}};
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace hd::handlers
