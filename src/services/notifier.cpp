/*
 * Turns an event and its values into mails, delivers them and records each attempt. Send renders
 * the template, loads the SMTP settings, then mails the recipients one by one and writes a
 * notification_logs row for each, which is what callers can later query to avoid repeats.
 * Templates live in the database, where SeedDefaults puts the built-in texts, and fillPlaceholders
 * fills them with different escaping for subject and body. ResolveBranding supplies panel name,
 * address and logo, with a reseller's own values over the panel's. Settings are read afresh
 * through the database and not cached here.
 */
#include "services/notifier.hpp"

#include "core/clock.hpp"
#include "core/log.hpp"
#include "models/accounts.hpp"
#include "services/mail_templates/mail_templates.hpp"
#include "services/mailer.hpp"

namespace hd::services {

namespace {
namespace ntf {

// The one placeholder whose value goes into a body as HTML; its value must therefore be built with
// LogoHTML, which escapes the logo's address.
constexpr std::string_view kLogoKey = "panel_logo_html";

// Escapes both kinds of quote as well, because LogoHTML puts the result inside an attribute. Bytes
// outside ASCII pass through unchanged, so UTF-8 text stays intact.
void appendEscapedHTML(std::string& out, std::string_view s) {
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
}

// Header values: CR and LF become blanks, so a value cannot start a header of its own.
std::string oneLine(std::string_view s) {
  // Replaces byte for byte, so a CR LF pair becomes two blanks.
  std::string out(s);
  for (char& ch : out)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return out;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // The backslash needs escaping too, or one at the end of the value would seem to escape the
    // closing quote.
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

models::EmailTemplate toRecord(std::string_view lang, const mailtpl::Text& t) {
  models::EmailTemplate e;
  e.EventKey = std::string(t.event);
  e.Language = std::string(lang);
  e.Subject = std::string(t.subject);
  e.BodyHTML = std::string(t.body);
  // RenderTemplate selects active rows only, so a seeded template must start out active to be
  // used.
  e.Active = true;
  return e;
}

}  // namespace ntf
}  // namespace

// Works in one pass from left to right and does not scan inserted values again, so braces inside a
// value stay plain text. Keys must match exactly, blanks included: "{{ domain }}" does not find
// "domain".
std::string fillPlaceholders(std::string_view text, const NotifyValues& values, bool html) {
  std::string out;
  out.reserve(text.size() + 64);
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("{{", i);
    if (open == std::string_view::npos) break;
    auto close = text.find("}}", open + 2);
    // An opening pair without a closing one ends the search; the rest of the text is copied as it
    // stands after the loop.
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    auto key = text.substr(open + 2, close - open - 2);
    auto it = values.find(std::string(key));
    if (it == values.end()) {
      // Not ours: keep the braces and look for a placeholder inside what follows.
      out += "{{";
      // Goes on right after the opening braces, not after the closing ones. In "{{a {{domain}}"
      // the first key read is "a {{domain", which is unknown; the next round then finds "domain".
      i = open + 2;
      continue;
    }
    // A subject is a header value and gets line breaks removed but no HTML escaping; in a body the
    // value is escaped, except for the finished logo markup.
    if (!html) out += ntf::oneLine(it->second);
    else if (key == ntf::kLogoKey) out += it->second;
    else ntf::appendEscapedHTML(out, it->second);
    i = close + 2;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string LogoHTML(std::string_view logo, std::string_view panelURL) {
  if (logo.empty()) return {};
  std::string src;
  // A mail has no base address to resolve a path against, so a logo path needs the panel URL in
  // front. Trailing slashes of that URL are dropped first, because the path brings its own: "P//"
  // and "/l.png" join to "P/l.png".
  if (logo.front() == '/') {
    while (!panelURL.empty() && panelURL.back() == '/') panelURL.remove_suffix(1);
    src = std::string(panelURL);
  }
  src += logo;
  std::string out = "<img src=\"";
  ntf::appendEscapedHTML(out, src);
  out += R"(" alt="Logo" style="max-height:50px;margin-bottom:16px;display:block">)";
  return out;
}

std::string loadPanelSetting(db::Session& db, std::string_view key, std::string_view def) {
  // A failed lookup gives `def`, while a stored empty value is returned as empty.
  auto row = db.first<models::PanelSetting>(db::where("key = $1", key));
  return row ? row->Value : std::string(def);
}

// German has to be among these, since RenderTemplate falls back to it for an event without a
// template in the requested language.
std::vector<models::EmailTemplate> DefaultEmailTemplates() {
  std::vector<models::EmailTemplate> out;
  for (const auto& t : mailtpl::de()) out.push_back(ntf::toRecord("de", t));
  for (const auto& t : mailtpl::en()) out.push_back(ntf::toRecord("en", t));
  return out;
}

std::vector<models::EmailTemplate> InternationalEmailTemplates() {
  std::vector<models::EmailTemplate> out;
  const std::pair<std::string_view, const mailtpl::LanguageTable*> langs[] = {
      {"fr", &mailtpl::fr()}, {"es", &mailtpl::es()}, {"nl", &mailtpl::nl()},
      {"tr", &mailtpl::tr()}, {"pl", &mailtpl::pl()}, {"it", &mailtpl::it()}};
  for (const auto& [lang, table] : langs)
    for (const auto& t : *table) out.push_back(ntf::toRecord(lang, t));
  return out;
}

std::shared_ptr<Notifier> NewNotifier(db::DB db, crypto::Key encKey) {
  return std::make_shared<Notifier>(std::move(db), std::move(encKey));
}

Result<RenderedMail> Notifier::RenderTemplate(std::string_view eventKey, std::string_view lang,
                                              const NotifyValues& values) {
  // Shared by both lookups, so a deactivated template in the requested language leads to the
  // German one, and a deactivated German one does not count either.
  const char* cond = "event_key = $1 AND language = $2 AND active = true";
  auto tpl = db_.first<models::EmailTemplate>(db::where(cond, eventKey, lang));
  if (!tpl) {
    tpl = db_.first<models::EmailTemplate>(db::where(cond, eventKey, std::string_view("de")));
    if (!tpl)
      return failf("no active template found for event {} (tried {}, de): {}", ntf::quoted(eventKey), lang,
                   tpl.error().msg);
  }
  return RenderedMail{fillPlaceholders(tpl->Subject, values, false), fillPlaceholders(tpl->BodyHTML, values, true)};
}

// Runs for each Send, so changed settings apply to the next mail without a restart.
Result<smtpConfig> Notifier::loadSMTPConfig() {
  auto rows = db_.list<models::PanelSetting>(
      db::where("key = ANY($1::text[])",
                db::textArray({"smtp_host", "smtp_port", "smtp_user", "smtp_password", "smtp_from", "smtp_from_name"})));
  if (!rows) return failWrap("load SMTP settings", rows.error());
  std::map<std::string, std::string> v;
  for (auto& r : *rows) v[r.Key] = std::move(r.Value);
  smtpConfig c;
  // Looking up an absent key in the map yields "", so a missing setting and an empty one take the
  // same default.
  c.Host = v["smtp_host"].empty() ? "localhost" : v["smtp_host"];
  c.Port = v["smtp_port"].empty() ? "25" : v["smtp_port"];
  c.User = v["smtp_user"];
  c.Password = v["smtp_password"];
  if (!c.Password.empty()) {
    // Rows written before the password was stored sealed are used as they stand.
    if (auto plain = crypto::Decrypt(encKey_, c.Password)) c.Password = *plain;
  }
  c.FromEmail = v["smtp_from"];
  // The sender address has no default: without it no mail is attempted.
  if (c.FromEmail.empty()) return fail("smtp_from not configured in panel settings");
  c.FromName = v["smtp_from_name"].empty() ? std::string(kDefaultPanelName) : ntf::oneLine(v["smtp_from_name"]);
  return c;
}

Status Notifier::sendMail(const smtpConfig& cfg, std::string_view to, std::string_view subject, std::string_view body) {
  std::string addr = cfg.Host + ":" + cfg.Port;
  // The form with the name goes into the message's From header, while sendMailLocal below gets the
  // bare address.
  std::string from = cfg.FromName.empty() ? cfg.FromEmail : fmt::format("{} <{}>", cfg.FromName, cfg.FromEmail);
  std::string msg = BuildRFC5322Message(from, to, subject, body, "text/html; charset=UTF-8");
  return sendMailLocal(addr, cfg.Host, cfg.User, cfg.Password, cfg.FromEmail, to, msg);
}

// Renders once and then sends a separate message to each recipient, so none of them sees the
// others. Failures before the loop return without a log row; from then on each recipient gets one,
// sent or failed.
Status Notifier::Send(std::string_view eventKey, std::string_view lang, const NotifyValues& values,
                      const std::vector<std::string>& recipients, const LogContext& about) {
  if (recipients.empty()) return ok();
  auto mail = RenderTemplate(eventKey, lang, values);
  if (!mail) return failWrap(fmt::format("render template {}/{}", eventKey, lang), mail.error());
  auto cfg = loadSMTPConfig();
  if (!cfg) return failWrap("load SMTP config", cfg.error());

  Status last = ok();
  for (const auto& to : recipients) {
    Status sent = sendMail(*cfg, to, mail->Subject, mail->Body);
    models::NotificationLog row;
    row.Recipient = to;
    row.EventKey = std::string(eventKey);
    row.Subject = mail->Subject;
    row.Status = sent ? "sent" : "failed";
    if (!sent) row.Error = sent.error().msg;
    row.CreatedAt = hd::now();
    row.CustomerID = about.CustomerID;
    row.Item = about.Item;
    // A log row that cannot be written does not change the result, since the mail has already been
    // attempted.
    if (auto s = db_.insert(row); !s) log::error("failed to write notification log", {{"error", s.error()}});
    if (sent) {
      log::info("notification sent", {{"event", eventKey}, {"recipient", to}});
    } else {
      log::error("notification send failed", {{"event", eventKey}, {"recipient", to}, {"error", sent.error()}});
      // Later successes do not clear it: the outcomes sent, failed, sent return the failure,
      // although two mails went out.
      last = sent;
    }
  }
  return last;
}

// An id of 0 asks for the panel's own branding, as the server checks do. A customer without a
// reseller, or a lookup that fails, gets the same.
Branding Notifier::ResolveBranding(std::uint64_t customerID) {
  Branding b{loadPanelSetting(db_, "panel_name", kDefaultPanelName), loadPanelSetting(db_, "panel_url", ""),
             loadPanelSetting(db_, "panel_logo_url", "")};
  if (customerID == 0) return b;
  auto customer = db_.find<models::Customer>(customerID);
  if (!customer || !customer->ResellerID || *customer->ResellerID == 0) return b;
  auto reseller = db_.find<models::Reseller>(*customer->ResellerID);
  if (!reseller) return b;
  // Each value is replaced on its own, so a reseller with only a title keeps the panel's logo and
  // address.
  if (!reseller->BrandingPanelTitle.empty()) b.PanelName = reseller->BrandingPanelTitle;
  if (!reseller->BrandingLogoURL.empty()) b.LogoURL = reseller->BrandingLogoURL;
  if (!reseller->BrandingCustomDomain.empty()) b.PanelURL = "https://" + reseller->BrandingCustomDomain;
  return b;
}

// Adds only what is missing, so it can run repeatedly without overwriting edited rows. Each
// failure is logged and the remaining entries are still seeded.
void Notifier::SeedDefaults() {
  for (const auto& ev : mailtpl::kEvents) {
    auto n = db_.count<models::NotificationSetting>(db::where("event_key = $1", ev.key));
    Status s = ok();
    if (!n) {
      s = std::unexpected(n.error());
    } else if (*n == 0) {
      models::NotificationSetting row;
      row.EventKey = std::string(ev.key);
      row.NotifyAdmin = ev.notifyAdmin;
      row.NotifyCustomer = ev.notifyCustomer;
      s = db_.insert(row);
    }
    if (!s) log::error("failed to seed notification setting", {{"event", ev.key}, {"error", s.error()}});
  }
  auto seedTemplates = [&](std::vector<models::EmailTemplate> templates) {
    for (auto& t : templates) {
      // Counts inactive rows too, so a template that was deactivated is not added a second time.
      auto n = db_.count<models::EmailTemplate>(db::where("event_key = $1 AND language = $2", t.EventKey, t.Language));
      Status s = ok();
      if (!n) s = std::unexpected(n.error());
      else if (*n == 0) s = db_.insert(t);
      if (!s)
        log::error("failed to seed email template", {{"event", t.EventKey}, {"lang", t.Language}, {"error", s.error()}});
    }
  };
  seedTemplates(DefaultEmailTemplates());
  seedTemplates(InternationalEmailTemplates());
  log::info("notification defaults seeded", {{"events", mailtpl::kEvents.size()}});
}

}  // namespace hd::services
