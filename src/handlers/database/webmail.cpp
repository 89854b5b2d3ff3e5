// Webmail sign-on: the token names the mailbox; its password is read and decrypted only
// when the token is spent, and goes to the browser inside the loader page alone.
#include <boost/json/object.hpp>

#include "core/log.hpp"
#include "handlers/common/registries.hpp"
#include "handlers/common/webmail_page.hpp"
#include "handlers/database/database_common.hpp"
#include "handlers/database/phpmyadmin.hpp"
#include "http/context.hpp"
#include "models/domains.hpp"

namespace hd::handlers {

// Runs the same steps as GetSSOToken, with its own permission and a mailbox in place of the
// database. No server has to be resolved, since no agent takes part.
void PhpMyAdminHandler::GetWebmailSSOToken(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto customerID = ssoCustomerScope(c, "perm_access_webmail", "customer not found");
  if (!customerID) return;

  // Stays "not found" for an id that cannot be stored. For customers the query includes their id,
  // so a mailbox of someone else looks like a missing one.
  Result<models::Mailbox> box = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(*id))
    box = *customerID == 0 ? db_.find<models::Mailbox>(*id)
                           : db_.first<models::Mailbox>(db::where("id = $1 AND customer_id = $2", *id, *customerID));
  if (!box) return http::Failure(c, 404, "mailbox not found", "Postfach nicht gefunden");
  // Checked before issuing, so that the user learns the reason in the panel instead of after
  // spending a token. Whether the stored value can be decrypted only shows at the redirect.
  if (box->PasswordEnc.empty())
    return http::Failure(c, 422, "no password stored",
                         "Kein Passwort gespeichert — bitte Passwort einmal über das Panel setzen");

  // The mailbox address is fixed at this point and is the one used for the login; the redirect
  // takes only the password from the row.
  auto token = issueWebmailToken(box->ID, box->Email, resolveRoundcubeURL(box->SubscriptionID),
                                 hd::now() + kWebmailTokenTTL);
  if (!token) {
    log::error("failed to issue webmail SSO token", {{"error", token.error()}});
    return http::Failure(c, 500, "internal", "Token konnte nicht erstellt werden");
  }
  http::Success(c, 200,
                boost::json::object{{"redirect_url", fmt::format("/api/v1/email/webmail-redirect?token={}", *token)}},
                "OK");
}

void PhpMyAdminHandler::WebmailRedirect(http::Context& c) {
  std::string token = c.Query("token");
  if (token.empty()) return c.String(400, "missing token");
  // Spends the token, so each failure below requires a new one.
  auto entry = consumeWebmailToken(token);
  if (!entry) return c.String(410, "Token ungültig oder abgelaufen. Bitte erneut versuchen.");

  // The mailbox may have been deleted since the token was issued (with its customer too).
  auto box = db_.find<models::Mailbox>(entry->mailboxID);
  // A deleted mailbox is an expected case and is not logged; other database errors are logged and
  // give 500.
  if (!box && box.error().is(db::kNotFound)) return c.String(404, "Postfach nicht gefunden");
  if (!box) {
    log::error("webmail redirect: cannot load mailbox", {{"mailbox_id", entry->mailboxID}, {"error", box.error()}});
    return c.String(500, "Postfach konnte nicht gelesen werden");
  }
  // encKey_ must be the key the password was stored under. Changing it without encrypting the
  // stored passwords again breaks this sign-on.
  auto password = crypto::Decrypt(encKey_, box->PasswordEnc);
  if (!password) {
    log::error("webmail redirect: failed to decrypt password", {{"error", password.error()}, {"mailbox_id", box->ID}});
    return c.String(500, "Passwort konnte nicht entschlüsselt werden");
  }
  // "/roundcube/" becomes "/roundcube". The view points into `entry`, which therefore has to live
  // until the page is built.
  std::string_view base = entry->rcURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // On success this call has already written the response, so nothing may follow it.
  if (auto st = answerWebmailLoaderPage(c, base, entry->mailboxEmail, *password); !st) {
    log::error("webmail redirect: failed to build the loader page", {{"error", st.error()}, {"mailbox_id", box->ID}});
    return c.String(500, "Webmail-Seite konnte nicht erstellt werden");
  }
}

}  // namespace hd::handlers
