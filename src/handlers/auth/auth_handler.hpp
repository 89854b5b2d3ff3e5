// AuthHandler: password login, logout and the caller's own account; two-factor
// authentication; the forgotten-password mail and the reset. One object, built at start
// by the wiring and shared by all requests; every field is fixed at construction.
//
// Login and the reset request run under the brute-force lock of the client address
// (services/login_protection.hpp): a wrong password, an unknown or inactive address, every
// reset request and every wrong two-factor code at verification count one failure; the
// two-factor verification is refused with 429 while the address is locked, so the second
// factor cannot be guessed without limit.
//
// Tokens: handlers/auth/tokens.hpp. Passwords: core/bcrypt.hpp and
// services/password_policy.hpp. Two-factor secrets are stored sealed with the field
// encryption (encKey) and leave the server only in the set-up answer.
//
// The "login_new_ip" notification (after a password login, not after the two-factor step)
// and "password_changed" (after a reset) are raised through the event emitter given by
// SetEvents; nothing here waits for them. The "on_login" extension hook goes through the
// process-wide extension registry once that exists.
#pragma once
#include <memory>
#include <string>

#include "core/crypto.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "services/mailer.hpp"

namespace hd::services {
class EventEmitter;
}

namespace hd::handlers {

class AuthHandler {
 public:
  AuthHandler(db::DB db, std::string jwtSecret, std::shared_ptr<const services::Mailer> mailer,
              std::string panelBaseURL, crypto::Key encKey);

  // POST /api/v1/auth/login, /logout; GET /api/v1/auth/me
  void Login(http::Context& c);
  void Logout(http::Context& c);
  void Me(http::Context& c);

  // POST /api/v1/auth/2fa/verify (public), /setup, /confirm, /disable (signed in)
  void Verify2FA(http::Context& c);
  void Setup2FA(http::Context& c);
  void Confirm2FA(http::Context& c);
  void Disable2FA(http::Context& c);

  // POST /api/v1/auth/forgot-password, /reset-password (public)
  void ForgotPassword(http::Context& c);
  void ResetPassword(http::Context& c);

  // The mailer of reset mails: the start-up mailer, with the sender replaced by the panel
  // setting "smtp_from" when that is set and not empty.
  services::Mailer resolvedMailer();

  // Set once by the wiring before the first request.
  void SetEvents(std::shared_ptr<const services::EventEmitter> events) { events_ = std::move(events); }

 private:
  db::DB db_;
  std::string jwtSecret_;
  std::shared_ptr<const services::Mailer> mailer_;
  std::string panelBaseURL_;
  crypto::Key encKey_;
  std::shared_ptr<const services::EventEmitter> events_;
};

}  // namespace hd::handlers
