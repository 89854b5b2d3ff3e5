/*
 * Lets administrators read and change notification settings, mail templates and SMTP settings,
 * send a test mail and page through the send log. Most handlers bind the request, run one or a few
 * database calls and answer the rows as JSON; failures are logged and refused through one helper.
 * Template routes first load their row by the path's id. Only the test mail uses the notifier, and
 * only the SMTP update uses the encryption key.
 */
#include "handlers/notification/notification.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/list_search.hpp"
#include "models/panel.hpp"
#include "services/notifier.hpp"

namespace hd::handlers {

// The flags default to false, so one left out of an element is written as false, not left
// unchanged.
struct notificationSettingUpdate {
  std::string EventKey;
  bool NotifyAdmin = false;
  bool NotifyReseller = false;
  bool NotifyCustomer = false;
};
HD_BINDING(notificationSettingUpdate, (EventKey, "event_key", "required"), (NotifyAdmin, "notify_admin", ""),
           (NotifyReseller, "notify_reseller", ""), (NotifyCustomer, "notify_customer", ""))

struct templateUpdateRequest {
  std::string Subject;
  std::string BodyHTML;
  // Optional, so that an absent "active" can be told from an explicit false.
  std::optional<bool> Active;
};
HD_BINDING(templateUpdateRequest, (Subject, "subject", ""), (BodyHTML, "body_html", ""), (Active, "active", ""))

struct testMailRequest {
  std::string Recipient;
};
HD_BINDING(testMailRequest, (Recipient, "recipient", ""))

namespace {
namespace ntfh {

// Serves both directions: GetSMTP reads just these keys, and UpdateSMTP skips any other key in the
// body.
constexpr std::array<std::string_view, 6> kSMTPKeys{"smtp_host", "smtp_port",  "smtp_user",
                                                    "smtp_password", "smtp_from", "smtp_from_name"};

void refuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

// The template named by the path, or an answer (400 "Ungültige ID", 404).
std::optional<models::EmailTemplate> loadTemplate(db::DB& db, http::Context& c) {
  auto text = c.Param("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // from_chars must consume the whole text, so "12a", "-1" and an empty id are all 400.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    refuse(c, 400, "Ungültige ID");
    return std::nullopt;
  }
  // Ids are parsed as unsigned, but the database's 64-bit integers are signed. An id above
  // 9223372036854775807 cannot name a row, so it keeps this not-found value and gives 404 without
  // a query.
  Result<models::EmailTemplate> t = fail(std::string(db::kNotFound));
  if (id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) t = db.find<models::EmailTemplate>(id);
  if (!t) {
    refuse(c, 404, "Vorlage nicht gefunden");
    return std::nullopt;
  }
  return std::move(*t);
}

}  // namespace ntfh
}  // namespace

void NotificationHandler::ListSettings(http::Context& c) {
  auto rows = db_.list<models::NotificationSetting>(db::all().orderBy("event_key ASC"));
  if (!rows) {
    log::error("failed to fetch notification settings", {{"error", rows.error()}});
    return ntfh::refuse(c, 500, "Benachrichtigungs-Einstellungen konnten nicht geladen werden");
  }
  http::Success(c, 200, db::toJSON(*rows), "");
}

void NotificationHandler::UpdateSettings(http::Context& c) {
  std::vector<notificationSettingUpdate> items;
  if (auto st = http::bindJSON(c, items); !st) return ntfh::refuse(c, 400, st.error().msg);
  // A separate pass ahead of the writes: if the third element lacks its key, the first two are not
  // stored either.
  for (const auto& it : items) {
    if (it.EventKey.empty())
      return ntfh::refuse(c, 400,
                          "Key: 'notificationSettingUpdate.EventKey' Error:Field validation for 'EventKey' failed on "
                          "the 'required' tag");
  }
  for (const auto& it : items) {
    // Rows are matched by event key and all three flags are written together. A failure ends the
    // loop with the earlier elements already stored.
    auto st = db_.updateFieldsWhere<models::NotificationSetting>(
        db::where("event_key = $1", it.EventKey),
        {{"notify_admin", it.NotifyAdmin}, {"notify_reseller", it.NotifyReseller}, {"notify_customer", it.NotifyCustomer}});
    if (!st) {
      log::error("failed to update notification setting", {{"event", it.EventKey}, {"error", st.error()}});
      return ntfh::refuse(c, 500, "Einstellung konnte nicht gespeichert werden");
    }
  }
  http::Success(c, 200, nullptr, "Benachrichtigungs-Einstellungen aktualisiert");
}

void NotificationHandler::ListTemplates(http::Context& c) {
  auto event = c.Query("event_key");
  auto q = event.empty() ? db::all() : db::where("event_key = $1", event);
  auto rows = db_.list<models::EmailTemplate>(std::move(q).orderBy("event_key ASC, language ASC"));
  if (!rows) {
    log::error("failed to fetch email templates", {{"error", rows.error()}});
    return ntfh::refuse(c, 500, "E-Mail-Vorlagen konnten nicht geladen werden");
  }
  http::Success(c, 200, db::toJSON(*rows), "");
}

// A partial update: only fields with content are written. An empty subject or body counts as not
// given, so neither can be blanked here, and a request that changes nothing is refused with 400.
void NotificationHandler::UpdateTemplate(http::Context& c) {
  auto tpl = ntfh::loadTemplate(db_, c);
  if (!tpl) return;
  templateUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return ntfh::refuse(c, 400, st.error().msg);
  db::Sets changes;
  if (!req.Subject.empty()) changes.emplace_back("subject", req.Subject);
  if (!req.BodyHTML.empty()) changes.emplace_back("body_html", req.BodyHTML);
  if (req.Active) changes.emplace_back("active", *req.Active);
  if (changes.empty()) return ntfh::refuse(c, 400, "Keine Änderungen angegeben");
  if (auto st = db_.updateFields<models::EmailTemplate>(tpl->ID, changes); !st) {
    log::error("failed to update email template", {{"id", tpl->ID}, {"error", st.error()}});
    return ntfh::refuse(c, 500, "Vorlage konnte nicht aktualisiert werden");
  }
  // Read again so that the answer shows the stored row. Should this read fail, the answer carries
  // the row as loaded before the update.
  if (auto fresh = db_.find<models::EmailTemplate>(tpl->ID)) tpl = std::move(*fresh);
  http::Success(c, 200, db::toJSON(*tpl), "Vorlage aktualisiert");
}

// Finds the built-in template with the same event and language, and copies its subject, body and
// active flag over the row. A template that was switched off therefore takes the default's state
// again. Without a built-in match the row stays untouched and the answer is 404.
void NotificationHandler::ResetTemplate(http::Context& c) {
  auto tpl = ntfh::loadTemplate(db_, c);
  if (!tpl) return;
  auto defaults = services::DefaultEmailTemplates();
  auto it = std::find_if(defaults.begin(), defaults.end(), [&](const models::EmailTemplate& d) {
    return d.EventKey == tpl->EventKey && d.Language == tpl->Language;
  });
  if (it == defaults.end()) return ntfh::refuse(c, 404, "Keine Standard-Vorlage für dieses Event gefunden");
  tpl->Subject = it->Subject;
  tpl->BodyHTML = it->BodyHTML;
  tpl->Active = it->Active;
  if (auto st = db_.update(*tpl); !st) {
    // The row was there when loaded, so not-found at this point means it vanished in between.
    if (st.error().is(db::kNotFound)) return ntfh::refuse(c, 404, "Vorlage nicht gefunden");
    log::error("failed to reset email template", {{"id", tpl->ID}, {"error", st.error()}});
    return ntfh::refuse(c, 500, "Vorlage konnte nicht zurückgesetzt werden");
  }
  http::Success(c, 200, db::toJSON(*tpl), "Vorlage auf Standard zurückgesetzt");
}

// The recipient is the first non-empty one of the body's address, the "admin_email" panel setting
// and the signed-in user's own address. If all are empty, nothing is sent and the answer is 400.
void NotificationHandler::SendTest(http::Context& c) {
  testMailRequest req;
  (void)http::bindJSON(c, req);  // an unreadable body counts as one without a recipient
  std::string to = req.Recipient;
  if (to.empty()) {
    if (auto admin = db_.first<models::PanelSetting>(db::where("key = $1", "admin_email"))) to = admin->Value;
  }
  if (to.empty()) {
    if (auto uid = http::GetUserID(c))
      if (auto user = db_.find<models::User>(*uid)) to = user->Email;
  }
  if (to.empty()) return ntfh::refuse(c, 400, "Kein Empfänger gefunden — bitte admin_email in Panel-Einstellungen setzen");

  // Starts as a failure, so that a missing notifier takes the same 500 path as a failed send.
  Status sent = fail("no notifier configured");
  if (notifier_) {
    auto b = notifier_->ResolveBranding(0);
    // Sample values for the template's placeholders; only the panel's name, address and logo are
    // real, taken from the branding for id 0.
    services::NotifyValues v{{"customer_name", "Test-Benutzer"},
                             {"subscription_name", "test.example.com"},
                             {"domain", "test.example.com"},
                             {"package_name", "Test-Paket"},
                             {"panel_name", b.PanelName},
                             {"panel_url", b.PanelURL},
                             {"panel_logo_html", services::LogoHTML(b.LogoURL, b.PanelURL)}};
    // Goes through the German "subscription_created" template, so the test exercises a real
    // template rather than a fixed text.
    sent = notifier_->Send("subscription_created", "de", v, {to});
  }
  if (!sent) {
    log::error("test notification failed", {{"recipient", to}, {"error", sent.error()}});
    return ntfh::refuse(c, 500, "Test-Benachrichtigung konnte nicht gesendet werden: " + sent.error().msg);
  }
  http::Success(c, 200, nullptr, "Test-E-Mail gesendet an " + to);
}

// Builds the condition and its parameters step by step, counts all matches, then fetches one page
// with the same condition.
void NotificationHandler::ListLog(http::Context& c) {
  auto page = http::ParsePagination(c);
  std::string cond = "TRUE";
  db::Params params;
  // The value is appended first, so params.size() is its placeholder number: with both filters
  // set, the event key is $1 and the status $2. Values travel as parameters; only the fixed text
  // enters the SQL.
  auto add = [&](const char* sql, std::string value) {
    params.emplace_back(std::move(value));
    cond += fmt::format(fmt::runtime(sql), params.size());
  };
  if (auto v = c.Query("event_key"); !v.empty()) add(" AND event_key = ${}", v);
  if (auto v = c.Query("status"); !v.empty()) add(" AND status = ${}", v);
  // Trigram indexes find the candidates, but each one is tested again against the whole
  // condition, and a broad search's count tests thousands: the subject, the column a free
  // text hits most, goes first, so that a row it matches costs one ILIKE instead of three.
  // The whole log is counted from the narrow search rows alone.
  std::string rowsCount;
  if (!page.Search.empty()) {
    const std::string pattern = "%" + models::likeLiteral(page.Search) + "%";
    // The narrow count is possible only when the search is the sole filter, as that query knows
    // just $1. This must be tested before add() puts the pattern into params; afterwards params
    // holds exactly that one value.
    if (params.empty() && models::searchRowsAnswer(pattern))
      rowsCount = "SELECT count(*) FROM notification_log_search WHERE " + models::searchRowsMatch({"texts"}, "$1");
    add(" AND (subject ILIKE ${0} ESCAPE '\\' OR recipient ILIKE ${0} ESCAPE '\\' OR event_key ILIKE ${0} ESCAPE '\\')",
        pattern);
  }

  // Counted without order, limit or offset; these are set afterwards, so the total covers all
  // pages.
  db::Query q{cond, params, {}, -1, 0};
  Result<std::int64_t> total = 0;
  if (rowsCount.empty()) {
    total = db_.count<models::NotificationLog>(q);
  } else {
    auto n = db_.query(rowsCount, params);
    total = n ? Result<std::int64_t>((*n)[0][0].as<std::int64_t>()) : std::unexpected(n.error());
  }
  if (!total) {
    log::error("failed to count notification logs", {{"error", total.error()}});
    return ntfh::refuse(c, 500, "Benachrichtigungs-Log konnte nicht gezählt werden");
  }
  auto order = notificationLogSortColumns.orderBy(page.Sort, page.Order);
  // The id breaks ties. Rows equal in the sort column would otherwise have no fixed order, and one
  // could appear on two pages or on none.
  q.order = order + (page.Order == "desc" ? ", id desc" : ", id asc");
  q.lim = page.PerPage;
  q.off = page.Offset();
  auto rows = db_.list<models::NotificationLog>(q);
  if (!rows) {
    log::error("failed to fetch notification logs", {{"error", rows.error()}});
    return ntfh::refuse(c, 500, "Benachrichtigungs-Log konnte nicht geladen werden");
  }
  c.JSON(200, http::MakePaginatedResponse(db::toJSON(*rows), *total, page).ToJSON());
}

void NotificationHandler::GetSMTP(http::Context& c) {
  auto rows = db_.list<models::PanelSetting>(db::where(
      "key = ANY($1::text[])", db::textArray({ntfh::kSMTPKeys.begin(), ntfh::kSMTPKeys.end()})));
  if (!rows) {
    log::error("failed to fetch SMTP settings", {{"error", rows.error()}});
    return ntfh::refuse(c, 500, "SMTP-Einstellungen konnten nicht geladen werden");
  }
  boost::json::object out;
  // Only stored rows appear: a key without a row is absent from the answer, not empty.
  for (const auto& r : *rows) out[r.Key] = r.Key == "smtp_password" ? maskSecret(r.Value) : r.Value;
  http::Success(c, 200, std::move(out), "");
}

// Keys are written one at a time in the body's order, and the first failure stops the loop with
// the earlier ones already stored.
void NotificationHandler::UpdateSMTP(http::Context& c) {
  SettingsBody body;
  if (auto st = bindSettingsBody(c, body); !st) return ntfh::refuse(c, 400, st.error().msg);
  for (const auto& [key, value] : body) {
    if (std::find(ntfh::kSMTPKeys.begin(), ntfh::kSMTPKeys.end(), key) == ntfh::kSMTPKeys.end()) continue;
    std::string stored = value;
    Status st = ok();
    if (key == "smtp_password") {
      // The mask is what GetSMTP showed, so getting it back means the password was not edited;
      // storing it would overwrite the real one.
      if (value == kSecretMask) continue;
      // An empty password is stored as it is, which clears the setting; any other is encrypted
      // first.
      if (!value.empty()) {
        auto sealed = crypto::Encrypt(encKey_, value);
        if (sealed) stored = std::move(*sealed);
        else st = std::unexpected(sealed.error());
      }
    }
    // Skipped when encryption failed: stored would still hold the plain password at that point.
    if (st) st = writeSetting(db_, key, stored);
    if (!st) {
      log::error("failed to upsert SMTP setting", {{"error", st.error()}, {"key", key}});
      return ntfh::refuse(c, 500, "SMTP-Einstellung konnte nicht gespeichert werden");
    }
  }
  http::Success(c, 200, nullptr, "SMTP-Einstellungen aktualisiert");
}

}  // namespace hd::handlers
