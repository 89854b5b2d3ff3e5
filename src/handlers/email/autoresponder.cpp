// Autoresponders: read from the row; written to the mail agent first, then to the row.
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "agent/value_kinds.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/email/email.hpp"
#include "handlers/email/email_common.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// Serves and replaces the automatic reply of one mailbox, for administrators and for customers.
// The entry points at the end resolve the mailbox and customer ids and share one read path and one
// write path. A write binds the same JSON body twice, as typed values and as date texts, checks
// subject and body, loads the mailbox, calls the mail agent if one is found and then updates the
// row. An agent refusal therefore leaves the row as it was. A write's answer is built from the
// request, not read back.
struct autoresponderRequest {
  bool Enabled = false;
  std::string Subject;
  std::string Body;
  std::optional<TimePoint> StartAt;
  std::optional<TimePoint> EndAt;
};
HD_BINDING(autoresponderRequest, (Enabled, "enabled", ""), (Subject, "subject", ""), (Body, "body", ""),
           (StartAt, "start_at", ""), (EndAt, "end_at", ""))

// The same dates as written, for their calendar day in the sender's own offset.
struct autoresponderDateTexts {
  std::optional<std::string> StartAt;
  std::optional<std::string> EndAt;
};
HD_BINDING(autoresponderDateTexts, (StartAt, "start_at", ""), (EndAt, "end_at", ""))

namespace {

// "2026-03-01T23:30:00-05:00" falls on 2026-03-01 where it was written: RFC 3339 text
// starts with the local calendar date.
std::string autoresponderLocalDate(const std::optional<TimePoint>& t, const std::optional<std::string>& text) {
  // The parsed time only shows that a date was sent; the day comes from the text, since UTC can
  // shift it: 23:30 at -05:00 on 2026-03-01 is already 04:30 on 2026-03-02 in UTC. Without both
  // forms the day stays empty.
  if (!t || !text || text->size() < 10) return {};
  return text->substr(0, 10);
}

boost::json::value autoresponderTime(const std::optional<TimePoint>& t) {
  // An absent date becomes JSON null, so both date keys are present in every answer.
  if (!t) return nullptr;
  return boost::json::string(formatRFC3339UTC(*t));
}

// Shared by read and write so both answer in the same shape. Dates go out in UTC whatever offset
// they were sent with.
boost::json::object autoresponderResponse(bool enabled, std::string_view subject, std::string_view body,
                                          const std::optional<TimePoint>& startAt,
                                          const std::optional<TimePoint>& endAt) {
  boost::json::object o;
  o.emplace("enabled", enabled);
  o.emplace("subject", subject);
  o.emplace("body", body);
  o.emplace("start_at", autoresponderTime(startAt));
  o.emplace("end_at", autoresponderTime(endAt));
  return o;
}

// A date left out is stored as null, which clears one set earlier.
db::Value autoresponderColumn(const std::optional<TimePoint>& t) { return t ? db::Value(*t) : db::Value(nullptr); }

}  // namespace

void EmailHandler::getAutoresponder(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  // Nothing is answered here when no row comes back, so the helper has to have answered already.
  auto row = mailboxOr404(c, id, customerID, "failed to fetch mailbox for autoresponder");
  if (!row) return;
  http::Success(c, 200,
                autoresponderResponse(row->AutoresponderEnabled, row->AutoresponderSubject, row->AutoresponderBody,
                                      row->AutoresponderStartAt, row->AutoresponderEndAt),
                "OK");
}

void EmailHandler::setAutoresponder(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  autoresponderRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  autoresponderDateTexts texts;
  if (auto st = http::bindJSON(c, texts); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Switching off needs no texts; the two checks below still apply to whatever was sent.
  if (req.Enabled && (req.Subject.empty() || req.Body.empty()))
    return http::Failure(c, 400, "subject and body required", "Betreff und Nachricht sind erforderlich");
  // The subject becomes a header line of every reply: a line break would start headers of the
  // sender's choosing (Bcc:). Both texts are held to the kinds the agent request declares.
  if (agent::refuseValue(agent::kind::line(agent::kMaxMailSubject), req.Subject))
    return http::Failure(c, 400, "invalid subject", "Der Betreff darf keine Steuerzeichen enthalten");
  if (agent::refuseValue(agent::kind::text, req.Body))
    return http::Failure(c, 400, "invalid body", "Die Nachricht ist zu lang oder enthält Steuerzeichen");
  auto row = mailboxOr404(c, id, customerID, "failed to fetch mailbox for autoresponder");
  if (!row) return;

  bool stop = false;
  // The flag has to be tested before the client: stop means the request ends here, while a null
  // client without stop is no error and just skips the agent, leaving the row to be updated alone.
  auto client = agentForMailboxDomain(c, row->Domain, stop);
  if (stop) return;
  if (client) {
    // Filled by position, so the order must follow the agent request's fields. The agent gets
    // calendar days, the row further down the full times.
    agent::SetAutoresponderRequest areq{row->Email,
                                        req.Enabled,
                                        req.Subject,
                                        req.Body,
                                        autoresponderLocalDate(req.StartAt, texts.StartAt),
                                        autoresponderLocalDate(req.EndAt, texts.EndAt)};
    if (auto st = client->SetAutoresponder(c.Request().cancel, areq); !st) {
      log::error("agent SetAutoresponder failed", {{"error", st.error()}, {"email", row->Email}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte den Autoresponder nicht setzen");
    }
  }
  // Replaces all five columns on each write: a field left out of the request is stored as its
  // default, so this is no partial update.
  auto st = db_.updateFields<models::Mailbox>(row->ID, {{"autoresponder_enabled", req.Enabled},
                                                         {"autoresponder_subject", req.Subject},
                                                         {"autoresponder_body", req.Body},
                                                         {"autoresponder_start_at", autoresponderColumn(req.StartAt)},
                                                         {"autoresponder_end_at", autoresponderColumn(req.EndAt)}});
  if (!st) {
    log::error("failed to update autoresponder in DB", {{"error", st.error()}, {"mailbox_id", row->ID}});
    return emailshared::internalError(c);
  }
  log::info("autoresponder updated", {{"mailbox_id", row->ID}, {"email", row->Email}, {"enabled", req.Enabled}});
  // Reached only after the row was updated, so failed attempts leave no entry here.
  LogAction(db_, c, "update", "autoresponder", row->ID, row->Email, req.Enabled ? "enabled=true" : "enabled=false");
  http::Success(c, 200, autoresponderResponse(req.Enabled, req.Subject, req.Body, req.StartAt, req.EndAt),
                req.Enabled ? "Autoresponder aktiviert" : "Autoresponder deaktiviert");
}

void EmailHandler::AdminGetAutoresponder(http::Context& c) {
  // Without a target nothing more happens; the shared method runs only with both ids resolved.
  if (auto t = adminTarget(c)) getAutoresponder(c, t->id, t->customerID);
}
void EmailHandler::CustomerGetAutoresponder(http::Context& c) {
  if (auto t = customerTarget(c)) getAutoresponder(c, t->id, t->customerID);
}
void EmailHandler::AdminSetAutoresponder(http::Context& c) {
  if (auto t = adminTarget(c)) setAutoresponder(c, t->id, t->customerID);
}
void EmailHandler::CustomerSetAutoresponder(http::Context& c) {
  if (auto t = customerTarget(c)) setAutoresponder(c, t->id, t->customerID);
}

}  // namespace hd::handlers
