// The forgotten-password mail and the reset with its single-use token.
#include <fmt/format.h>

#include "core/bcrypt.hpp"
#include "core/log.hpp"
#include "handlers/auth/auth_handler.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "services/events.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"
#include "services/login_protection.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

struct forgotPasswordRequest {
  std::string Email;
};
HD_BINDING(forgotPasswordRequest, (Email, "email", "required,email"))

struct resetPasswordRequest {
  // The token text from the mailed link; the database holds only its digest, so it is hashed
  // before the lookup.
  std::string Token;
  // The binding checks presence only; length and other rules are left to ValidatePassword.
  std::string NewPassword;
};
HD_BINDING(resetPasswordRequest, (Token, "token", "required"), (NewPassword, "new_password", "required"))

namespace {

constexpr std::string_view kInvalidRequest = "Ungültige Anfrage";
// Sent for known and unknown addresses alike, so the text must not say whether a mail went out.
constexpr std::string_view kRequestAccepted = "Falls die E-Mail bekannt ist, wurde ein Reset-Link versendet.";
constexpr std::string_view kResetSubject = "Passwort zurücksetzen — tolvar";
// The single {} takes the reset link. The text promises one hour, so it must be changed together
// with kResetTokenTTL.
constexpr std::string_view kResetBody =
    "Hallo,\n\nbitte klicken Sie auf den folgenden Link um Ihr Passwort zurückzusetzen:\n\n{}\n\n"
    "Der Link ist 1 Stunde gültig.\n\nFalls Sie keine Passwortzurücksetzung angefordert haben, ignorieren Sie "
    "diese E-Mail.\n\nIhr tolvar Team";
constexpr auto kResetTokenTTL = std::chrono::hours(1);
// Serves as the error's text and as the mark by which ResetPassword tells a bad token (400) from a
// database error (500).
constexpr std::string_view kTokenNotFound = "reset token not found";

}  // namespace

// Works on a copy, so a changed sender does not reach the mailer shared by all requests. The
// setting is read on each call and thus takes effect without a restart; without a mailer a
// default-constructed one is used.
services::Mailer AuthHandler::resolvedMailer() {
  services::Mailer m = mailer_ ? *mailer_ : services::Mailer{};
  auto from = db_.first<models::PanelSetting>(db::where("key = $1", "smtp_from"));
  if (from && !from->Value.empty()) m.From = from->Value;
  return m;
}

// Checks the lock, then looks up the account, clears its unused tokens, stores the digest of a new
// one and mails the link. The row must be stored before the mail is sent, or the link could arrive
// without a token behind it.
void AuthHandler::ForgotPassword(http::Context& c) {
  const std::string& ip = c.ClientIP();
  forgotPasswordRequest req;
  // The result is kept and answered only after the lock check: a locked address gets 429 even for
  // a malformed body, while a malformed body from an unlocked one gets 400 and is not counted.
  Status bound = http::bindJSON(c, req);
  // Every valid request counts, known address or not, so the route cannot be used to probe
  // addresses or to mail a victim without limit; check and record under the address's lock.
  services::BruteForceStatus lock;
  services::WithLoginLock(db_, ip, [&](db::Session& s) {
    lock = services::CheckBruteForce(s, ip);
    if (!lock.locked && bound) services::RecordLoginAttempt(s, ip, req.Email, false);
  });
  if (lock.locked) return c.JSON(429, services::BruteForceEnvelope(lock.remainingSeconds));
  if (!bound) return http::Failure(c, 400, bound.error().msg, kInvalidRequest);

  auto user = db_.first<models::User>(db::where("email = $1 AND active = true", req.Email));
  // Unknown address, inactive account and failed read all end in the same answer as a sent mail.
  if (!user) return http::Success(c, 200, nullptr, kRequestAccepted);

  (void)db_.removeWhere<models::PasswordResetToken>(db::where("user_id = $1 AND used = false", user->ID));

  auto raw = crypto::randomBytes(32);
  if (!raw) {
    log::error("failed to generate reset token", {{"error", raw.error()}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // 32 bytes become 64 hex digits, which need no escaping in the link's query string.
  std::string token = crypto::hexEncode(*raw);

  models::PasswordResetToken row;
  row.UserID = user->ID;
  // Only the digest is stored, so reading the table does not yield a usable link.
  row.Token = crypto::sha256Hex(token);
  // A token made at 10:00 expires at 11:00; ResetPassword asks for expires_at > now, so at exactly
  // 11:00 it is refused.
  row.ExpiresAt = hd::now() + kResetTokenTTL;
  row.Used = false;
  if (auto s = db_.insert(row); !s) {
    log::error("failed to save reset token", {{"error", s.error()}, {"user_id", user->ID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }

  std::string link = fmt::format("{}/reset-password?token={}", panelBaseURL_, token);
  // fmt::runtime moves the format check to run time: a stray brace in kResetBody would throw here
  // instead of failing the build.
  std::string body = fmt::format(fmt::runtime(kResetBody), link);
  // A failed mail is only logged; an error answer would reveal that the address has an account.
  if (auto s = resolvedMailer().Send(user->Email, kResetSubject, body); !s)
    log::error("failed to send password reset e-mail", {{"error", s.error()}, {"user_id", user->ID}});

  log::info("password reset requested", {{"user_id", user->ID}});
  http::Success(c, 200, nullptr, kRequestAccepted);
}

// Checks the new password first, then finds the token, sets the password and marks the token used
// in one transaction, so that the token and the password change together.
void AuthHandler::ResetPassword(http::Context& c) {
  resetPasswordRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kInvalidRequest);

  // Runs before the token is touched, so a refused password leaves the link usable for another
  // try.
  if (auto s = services::ValidatePassword(db_, req.NewPassword); !s)
    return http::Failure(c, 400, s.error().msg, s.error().msg);

  // Must hash the same text as ForgotPassword, the hex digits and not the bytes behind them.
  const std::string digest = crypto::sha256Hex(req.Token);
  // Declared outside the transaction because the log line and the event after it need the id.
  std::uint64_t userID = 0;
  auto done = db_.transaction([&](db::Tx& tx) -> Status {
    // The row lock makes a second reset with the same token wait, then find it used.
    auto rows = tx.queryRecords<models::PasswordResetToken>(
        fmt::format("SELECT {} FROM password_reset_tokens t WHERE t.token = $1 AND t.used = false "
                    "AND t.expires_at > $2 ORDER BY t.id LIMIT 1 FOR UPDATE",
                    db::selectColumns<models::PasswordResetToken>("t")),
        {digest, hd::now()});
    if (!rows) return std::unexpected(rows.error());
    // Unknown, used and expired tokens all give an empty result and share one answer.
    if (rows->empty()) return fail(std::string(kTokenNotFound), std::string(kTokenNotFound));
    const auto& tok = rows->front();
    userID = tok.UserID;

    // Hashed only after the token was found, so a request with a bad token costs no bcrypt work.
    auto hash = bcrypt::Hash(req.NewPassword);
    if (!hash) return std::unexpected(hash.error());
    // One statement for the hash and the version: the reset must end every earlier session.
    auto changed = tx.updateFields<models::User>(
        tok.UserID, {{"password", *hash}, {"password_version", db::Expr("password_version + 1")}});
    if (!changed) return std::unexpected(changed.error());
    // The token's user is gone: the token resets nothing.
    if (*changed == 0) return fail(std::string(kTokenNotFound), std::string(kTokenNotFound));

    // Must happen while the row lock is held, so that a waiting second reset no longer matches
    // used = false.
    auto used = tx.updateColumns<models::PasswordResetToken>(tok.ID, {{"used", true}});
    if (!used) return std::unexpected(used.error());
    return ok();
  });

  if (!done) {
    if (done.error().is(kTokenNotFound))
      return http::Failure(c, 400, "invalid or expired token", "Der Reset-Link ist ungültig oder abgelaufen.");
    log::error("password reset transaction failed", {{"error", done.error()}});
    return http::Failure(c, 500, "internal server error", "Passwort konnte nicht gesetzt werden");
  }

  log::info("password reset completed", {{"user_id", userID}});
  // Raised only after the transaction has succeeded, so a failed reset announces no changed
  // password.
  if (events_) events_->Notify("password_changed", 0, "de", {{"user_id", fmt::format("{}", userID)}});
  http::Success(c, 200, nullptr, "Passwort erfolgreich zurückgesetzt.");
}

}  // namespace hd::handlers
