// The signed-in user's own account: password, language, client configuration.
#include <algorithm>

#include <boost/json/object.hpp>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/settings/settings.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "services/login_protection.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// Body of a password change. Both fields are marked required, and the current password is asked
// for although the user is already signed in, so a session alone is not enough to set a new one.
struct changePasswordRequest {
  std::string CurrentPassword;
  std::string NewPassword;
};
HD_BINDING(changePasswordRequest, (CurrentPassword, "current_password", "required"),
           (NewPassword, "new_password", "required"))

struct setLanguageRequest {
  std::string Language;
};
HD_BINDING(setLanguageRequest, (Language, "language", "required"))

void SettingsHandler::ChangePassword(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");

  changePasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // The policy runs before the lock is taken. A new password it refuses is answered 400 without
  // counting as a guess at the current one.
  if (auto st = services::ValidatePassword(db_, req.NewPassword); !st)
    return http::Failure(c, 400, st.error().msg, st.error().msg);

  auto user = db_.find<models::User>(claims->UserID);
  if (!user) return http::Failure(c, 404, "user not found", "Benutzer nicht gefunden");

  // Check, comparison and failure record run under the address's lock, like a login, so a
  // parallel burst gets no more guesses than the limit allows.
  const std::string& ip = c.ClientIP();
  // Both results are declared out here because the callback returns nothing. The answers are
  // written after the lock call has returned.
  services::BruteForceStatus lock;
  bool matches = false;
  services::WithLoginLock(db_, ip, [&](db::Session& s) {
    // A locked address leaves before the comparison, so nothing is compared or recorded and
    // matches stays false.
    if (lock = services::CheckBruteForce(s, ip); lock.locked) return;
    matches = bcrypt::Compare(user->Password, req.CurrentPassword).has_value();
    // A failed comparison is written through the same session that made the check. A correct
    // password records nothing here.
    if (!matches) services::RecordLoginAttempt(s, ip, user->Email, false);
  });
  // Has to come before the test of matches, which is also false for a locked address; in the other
  // order a lockout would be answered 401 instead of 429.
  if (lock.locked) return c.JSON(429, services::BruteForceEnvelope(lock.remainingSeconds));
  if (!matches) return http::Failure(c, 401, "wrong password", "Aktuelles Passwort falsch");

  // bcrypt is slow by design, so the new hash is computed after the locked section and does not
  // lengthen the wait of other attempts from the same address.
  auto hash = bcrypt::Hash(req.NewPassword);
  if (!hash) return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  if (auto st = db_.updateFields<models::User>(user->ID, {{"password", *hash}}); !st) {
    log::error("failed to update password", {{"error", st.error()}, {"user_id", user->ID}});
    return http::Failure(c, 500, "internal server error", "Passwort konnte nicht geändert werden");
  }

  log::info("password changed", {{"user_id", user->ID}});
  // Reached only after the row was updated, so the audit entry stands for a completed change.
  LogAction(db_, c, "update", "password", 0, "", "");
  http::Success(c, 200, nullptr, "Passwort erfolgreich geändert");
}

// Checks the body and the language before it looks for the user. Errors go out as a plain object
// with an "error" key, while success uses the envelope.
void SettingsHandler::SetLanguage(http::Context& c) {
  setLanguageRequest req;
  if (auto st = http::bindJSON(c, req); !st) return c.JSON(400, boost::json::object{{"error", st.error().msg}});
  // The match is exact, so the stored value is one of the listed spellings.
  if (std::find(std::begin(kInterfaceLanguages), std::end(kInterfaceLanguages), req.Language) ==
      std::end(kInterfaceLanguages))
    return c.JSON(400, boost::json::object{{"error", "unsupported language"}});

  auto userID = http::GetUserID(c);
  if (!userID) return c.JSON(401, boost::json::object{{"error", "not authenticated"}});
  if (auto st = db_.updateFields<models::User>(*userID, {{"language", req.Language}}); !st)
    return c.JSON(500, boost::json::object{{"error", "failed to update language"}});
  http::Success(c, 200, boost::json::object{{"language", req.Language}}, "OK");
}

void SettingsHandler::GetConfig(http::Context& c) {
  http::Success(c, 200, boost::json::object{{"roundcube_url", roundcubeURL_}}, "OK");
}

}  // namespace hd::handlers
