// Two-factor authentication: set-up, confirmation, switch-off and the verification that
// turns a pending token and a code into a session token.
#include <boost/json/object.hpp>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/auth/auth_common.hpp"
#include "handlers/auth/auth_handler.hpp"
#include "handlers/auth/tokens.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "services/login_protection.hpp"
#include "services/totp.hpp"

namespace hd::handlers {

struct verify2FARequest {
  std::string TempToken;
  std::string Code;
};
// Ties each member to its JSON key and its rule for bindJSON; the member order here has to be kept
// in step with the struct by hand.
HD_BINDING(verify2FARequest, (TempToken, "temp_token", "required"), (Code, "code", "required"))

struct confirm2FARequest {
  std::string Code;
};
HD_BINDING(confirm2FARequest, (Code, "code", "required"))

struct disable2FARequest {
  std::string Password;
};
HD_BINDING(disable2FARequest, (Password, "password", "required"))

namespace {

namespace json = boost::json;

constexpr std::string_view kTwoFactorInvalidRequest = "Ungültige Anfrage";
constexpr std::string_view kUserNotFound = "Benutzer nicht gefunden";
constexpr std::string_view kInvalidCode = "Ungültiger Authentifizierungscode";

void internalError(http::Context& c) { http::Failure(c, 500, "internal server error", "An unexpected error occurred"); }

// The checks every signed-in two-factor route begins with: a caller, and one acting as
// itself (an administrator or reseller acting as the user may not change its second factor).
const http::Claims* ownCaller(http::Context& c) {
  // A null result means the refusal has already been written, so callers must return without
  // answering again.
  const auto* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return nullptr;
  }
  if (claims->ImpersonatedBy) {
    http::Failure(c, 403, "forbidden_while_impersonating",
                  "Diese Aktion ist während einer Impersonation-Session nicht erlaubt");
    return nullptr;
  }
  return claims;
}

}  // namespace

// Works in two stages: the callback under the lock decides on one Outcome, and the switch after it
// turns that into the answer. Only Passed leaves the switch without returning, so everything below
// it may rely on a found user and a matching code.
void AuthHandler::Verify2FA(http::Context& c) {
  verify2FARequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kTwoFactorInvalidRequest);

  const std::string& ip = c.ClientIP();
  // Parsed before the lock is taken, but a failure is looked at only after the brute-force check.
  // A locked address therefore gets 429 whether its token is good or bad.
  auto pending = parseTempToken(jwtSecret_, req.TempToken);
  // Check, code comparison and failure record run under the address's lock (see Login).
  enum class Outcome { Locked, BadToken, NoUser, NotEnabled, SecretUnreadable, WrongCode, Passed } outcome =
      Outcome::BadToken;
  services::BruteForceStatus lock;
  // Holds a placeholder error until the lookup runs. It may be dereferenced only for outcomes set
  // after the find succeeded, such as Passed.
  Result<models::User> user = fail("not looked up");
  // The callback writes no answer, it only sets the captured variables. Should it not run at all,
  // `outcome` keeps its starting value BadToken and the request is refused with 401.
  services::WithLoginLock(db_, ip, [&](db::Session& s) {
    if (lock = services::CheckBruteForce(s, ip); lock.locked) {
      outcome = Outcome::Locked;
      return;
    }
    if (!pending) {
      outcome = Outcome::BadToken;
      return;
    }
    user = s.find<models::User>(pending->UserID);
    if (!user) {
      outcome = Outcome::NoUser;
      return;
    }
    // A secret alone is not enough: between Setup2FA and Confirm2FA it is stored while the flag is
    // still false, and such an account is answered "2fa not enabled".
    if (!user->TotpEnabled || user->TotpSecret.empty()) {
      outcome = Outcome::NotEnabled;
      return;
    }
    // A failure here lies with the stored value or the key, not with the caller, so it ends in a
    // 500 and is not recorded as a failed attempt.
    auto secret = crypto::Decrypt(encKey_, user->TotpSecret);
    if (!secret) {
      log::error("failed to decrypt TOTP secret", {{"error", secret.error()}, {"user_id", user->ID}});
      outcome = Outcome::SecretUnreadable;
      return;
    }
    if (!services::totp::Validate(req.Code, *secret)) {
      // Recorded through the callback's own session `s`, before the lock is given up, so that the
      // next request from this address already counts it.
      services::RecordLoginAttempt(s, ip, user->Email, false);
      outcome = Outcome::WrongCode;
      return;
    }
    outcome = Outcome::Passed;
  });
  switch (outcome) {
    case Outcome::Locked:
      return c.JSON(429, services::BruteForceEnvelope(lock.remainingSeconds));
    case Outcome::BadToken:
      return http::Failure(c, 401, "invalid token", "Ungültiger oder abgelaufener Token");
    case Outcome::NoUser:
      return http::Failure(c, 401, "user not found", kUserNotFound);
    case Outcome::NotEnabled:
      return http::Failure(c, 400, "2fa not enabled", "2FA ist nicht aktiviert");
    case Outcome::SecretUnreadable:
      return internalError(c);
    case Outcome::WrongCode:
      return http::Failure(c, 401, "invalid code", kInvalidCode);
    case Outcome::Passed:
      break;
  }

  // The pending token's claims are not reused: the session token is built from the row just read,
  // so a role or email changed since the password step shows up in it.
  auto token = generateToken(db_, jwtSecret_, *user);
  if (!token) {
    log::error("failed to generate JWT after 2FA", {{"error", token.error()}, {"user_id", user->ID}});
    return http::Failure(c, 500, "token generation failed", "An unexpected error occurred");
  }
  // Success is recorded only once the token exists; a signing failure above leaves no successful
  // attempt behind.
  services::RecordLoginAttempt(db_, ip, user->Email, true);
  log::info("user logged in (2FA)", {{"user_id", user->ID}, {"email", user->Email}});
  LogAction(db_, c, "login", "user", user->ID, user->Email, "2FA");

  auto [first, last] = authdetail::accountNames(db_, *user);
  json::object u{{"id", user->ID}, {"email", user->Email}, {"role", user->Role}, {"first_name", first},
                 {"last_name", last}};
  // expires_in is a count of seconds, 86400 when the default of 24 hours applies.
  http::Success(c, 200,
                json::object{{"token", *token}, {"expires_in", jwtTokenTTL(db_).count()}, {"user", std::move(u)}},
                "Login successful");
}

// First half of enrolment: makes a secret, stores it sealed and shows it once in plain form. It
// takes effect for sign-ins only after Confirm2FA has seen a code made from it.
void AuthHandler::Setup2FA(http::Context& c) {
  const auto* claims = ownCaller(c);
  if (!claims) return;
  auto user = db_.find<models::User>(claims->UserID);
  if (!user) return http::Failure(c, 404, "user not found", kUserNotFound);

  auto key = services::totp::Generate(kTokenIssuer, user->Email);
  if (!key) {
    log::error("failed to generate TOTP key", {{"error", key.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  // Verify2FA and Confirm2FA open this value with the same encKey_; under another key they would
  // answer 500 for the account.
  auto sealed = crypto::Encrypt(encKey_, key->Secret);
  if (!sealed) {
    log::error("failed to encrypt TOTP secret", {{"error", sealed.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  // Secret and flag go into one update, so the new, still unproven secret is never stored together
  // with a true flag.
  auto upd = db_.updateFields<models::User>(user->ID, {{"totp_secret", *sealed}, {"totp_enabled", false}});
  if (!upd) {
    log::error("failed to store TOTP secret", {{"error", upd.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  // The plain secret is answered only after the sealed one is stored; otherwise the user could set
  // up an authenticator whose codes the server cannot check.
  http::Success(c, 200, json::object{{"otp_auth_url", key->URL}, {"secret", key->Secret}},
                "TOTP-Schlüssel generiert. Bitte bestätige mit einem Code.");
}

// Second half of enrolment: a valid code proves that the user's authenticator holds the stored
// secret, and only then is the flag set. Without this step a badly scanned key would shut the user
// out at the next sign-in.
void AuthHandler::Confirm2FA(http::Context& c) {
  const auto* claims = ownCaller(c);
  if (!claims) return;
  confirm2FARequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kTwoFactorInvalidRequest);
  auto user = db_.find<models::User>(claims->UserID);
  if (!user) return http::Failure(c, 404, "user not found", kUserNotFound);
  // Empty means that Setup2FA has not run yet or that Disable2FA has cleared the secret since.
  if (user->TotpSecret.empty())
    return http::Failure(c, 400, "no pending setup", "Kein ausstehender 2FA-Einrichtungsvorgang");

  auto secret = crypto::Decrypt(encKey_, user->TotpSecret);
  if (!secret) {
    log::error("failed to decrypt TOTP secret for confirm", {{"error", secret.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  // Nothing is changed on a wrong code, so the user can try again with the same secret.
  if (!services::totp::Validate(req.Code, *secret)) return http::Failure(c, 400, "invalid code", kInvalidCode);

  auto upd = db_.updateFields<models::User>(user->ID, {{"totp_enabled", true}});
  if (!upd) {
    log::error("failed to enable 2FA", {{"error", upd.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  log::info("2FA enabled", {{"user_id", user->ID}});
  LogAction(db_, c, "2fa_enabled", "user", user->ID, user->Email, "");
  http::Success(c, 200, nullptr, "2FA erfolgreich aktiviert.");
}

void AuthHandler::Disable2FA(http::Context& c) {
  const auto* claims = ownCaller(c);
  if (!claims) return;
  disable2FARequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kTwoFactorInvalidRequest);
  auto user = db_.find<models::User>(claims->UserID);
  if (!user) return http::Failure(c, 404, "user not found", kUserNotFound);
  // Asks for the account password and not for a code, so a user who is still signed in can switch
  // the second factor off without the authenticator.
  if (!bcrypt::Compare(user->Password, req.Password)) return http::Failure(c, 401, "wrong password", "Passwort falsch");

  // The secret is cleared along with the flag. If it stayed, Confirm2FA could switch the old
  // secret back on without a new Setup2FA.
  auto upd = db_.updateFields<models::User>(user->ID, {{"totp_secret", ""}, {"totp_enabled", false}});
  if (!upd) {
    log::error("failed to disable 2FA", {{"error", upd.error()}, {"user_id", user->ID}});
    return internalError(c);
  }
  log::info("2FA disabled", {{"user_id", user->ID}});
  LogAction(db_, c, "2fa_disabled", "user", user->ID, user->Email, "");
  http::Success(c, 200, nullptr, "2FA erfolgreich deaktiviert.");
}

}  // namespace hd::handlers
