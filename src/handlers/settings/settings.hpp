// SettingsHandler: the signed-in user's own account (any role) — password change
// (POST "/api/v1/auth/change-password"), interface language (PUT "/api/v1/auth/language")
// and the browser front end's configuration (GET "/api/v1/settings/config"). They act on
// the user the token names (the impersonated user under impersonation).
//
// ChangePassword: claims, body, password policy, the user's row, then — under the
// brute-force lock of the client address — the current password: a wrong one counts one
// failure of the address (services/login_protection.hpp) and a locked address gets the
// lock's 429, so a stolen session cannot guess the password without limit. The token's
// password version is not raised: every session stays valid.
//
// One object, built at start by the wiring and shared by all requests.
#pragma once
#include <string>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// The eight interface languages.
inline constexpr std::string_view kInterfaceLanguages[] = {"de", "en", "fr", "es", "nl", "tr", "pl", "it"};

class SettingsHandler {
 public:
  // `roundcubeURL`: ROUNDCUBE_URL; "/webmail" when empty.
  SettingsHandler(db::DB db, std::string roundcubeURL);

  void ChangePassword(http::Context& c);
  void SetLanguage(http::Context& c);
  void GetConfig(http::Context& c);

 private:
  db::DB db_;
  std::string roundcubeURL_;
};

}  // namespace hd::handlers
