// The notifier: turns a notification event into HTML mails. For an event key, a language
// and a map of values it takes the stored template (German when the language has no active
// one), fills the placeholders, reads the mail server from the "smtp_" panel settings,
// sends one mail per recipient (services/mailer.hpp) and writes one "notification_logs"
// row per recipient ("sent" or "failed"). Templates and settings are read at every send,
// so edits apply to the next mail.
//
// Placeholders "{{key}}" are filled in one pass: inserted text is never scanned again, and
// a placeholder without a value stays as written. In the body every value is HTML-escaped
// except "panel_logo_html", which LogoHTML builds with its address escaped; the subject
// takes values as they are, with CR and LF turned into blanks (so are they in the sender
// name), so nothing a tenant or a login form typed can add markup or mail headers.
//
// One notifier is made at start (NewNotifier, then SeedDefaults before the router is
// built) and shared: it keeps no state besides the database handle and the field key, and
// any number of sends may run at once. Send blocks for the SMTP sessions; callers that
// answer requests raise events through the EventEmitter (services/events.hpp) instead.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/panel.hpp"

namespace hd::services {

// Placeholder values of one mail, keyed without the braces.
using NotifyValues = std::map<std::string, std::string>;

inline constexpr std::string_view kDefaultPanelName = "Tolvar";

struct smtpConfig {
  std::string Host;
  std::string Port;
  std::string User;
  std::string Password;
  std::string FromEmail;
  std::string FromName;
};

struct RenderedMail {
  std::string Subject;
  std::string Body;
};

// What a mail is about, written into each of its log rows (the worker's once-a-day rule
// reads them): the customer and, for per-domain events, the item.
struct LogContext {
  std::optional<std::uint64_t> CustomerID;
  std::optional<std::string> Item;
};

struct Branding {
  std::string PanelName;
  std::string PanelURL;
  std::string LogoURL;
};

class Notifier {
 public:
  Notifier(db::DB db, crypto::Key encKey) : db_(std::move(db)), encKey_(std::move(encKey)) {}

  // Mails `recipients` in order; an empty list does nothing. Fails before sending when the
  // template or the SMTP settings cannot be had; otherwise returns the error of the last
  // recipient that failed (the others are still mailed and every attempt is logged).
  Status Send(std::string_view eventKey, std::string_view lang, const NotifyValues& values,
              const std::vector<std::string>& recipients, const LogContext& about = {});

  Result<RenderedMail> RenderTemplate(std::string_view eventKey, std::string_view lang, const NotifyValues& values);
  Result<smtpConfig> loadSMTPConfig();
  Status sendMail(const smtpConfig& cfg, std::string_view to, std::string_view subject, std::string_view body);

  // Panel name, address and logo; a customer of a reseller gets the reseller's branding
  // where it is set (a custom domain becomes "https://" and the domain). 0: the panel's own.
  Branding ResolveBranding(std::uint64_t customerID);

  // Inserts the missing notification settings and built-in templates; rows that exist, edited
  // or deactivated, stay. Failures are logged per row.
  void SeedDefaults();

  // The process's database handle, for work that outlives a caller's transaction.
  const db::DB& database() const { return db_; }

 private:
  db::DB db_;
  crypto::Key encKey_;
};

std::shared_ptr<Notifier> NewNotifier(db::DB db, crypto::Key encKey);

// The logo element of a mail, or "" without a logo. A logo path beginning with "/" is
// prefixed with the panel address (its trailing "/" removed).
std::string LogoHTML(std::string_view logo, std::string_view panelURL);

// A panel setting's stored value (also an empty one), or `def` when the row is missing or
// cannot be read.
std::string loadPanelSetting(db::Session& db, std::string_view key, std::string_view def);

// Replaces every "{{key}}" of `text` that has a value, in one pass. `html`: values are
// HTML-escaped (except "panel_logo_html"); else CR and LF in values become blanks.
std::string fillPlaceholders(std::string_view text, const NotifyValues& values, bool html);

// The built-in templates (active): "de" and "en" of every event, then "fr", "es", "nl",
// "tr", "pl" and "it".
std::vector<models::EmailTemplate> DefaultEmailTemplates();
std::vector<models::EmailTemplate> InternationalEmailTemplates();

}  // namespace hd::services
