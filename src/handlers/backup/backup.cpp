/*
 * Holds what the schedule routes share: writing refusals, rendering schedules, finding the
 * schedule or customer a request is about, and choosing the agent that serves a schedule. The
 * resolve methods answer the request themselves when they fail, so an empty result tells the
 * caller to stop. Rendering goes through one field list with two visitors, one filling a JSON
 * object and one appending text, which keeps both forms alike. A flag on the request context
 * decides the shape of refusals and must be set before the first lookup.
 */
#include "handlers/backup/backup.hpp"

#include <charconv>
#include <climits>
#include <iterator>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

namespace {

// Ids are unsigned here but must fit a signed 64-bit integer for the database. 9223372036854775807
// passes, one more does not, and callers treat such an id as not found without asking the
// database.
bool backupStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

constexpr std::string_view kRefuseInEnvelope = "backup.refuse_in_envelope";

}  // namespace

// Call it before any resolve method, since those may refuse at once and backupRefuse reads the
// flag at that moment.
void refuseInEnvelope(http::Context& c) { c.Set(std::string(kRefuseInEnvelope), true); }

void backupRefuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  if (c.GetAs<bool>(kRefuseInEnvelope)) return http::Failure(c, status, error, message);
  boost::json::object o;
  o.reserve(2);
  o.emplace("error", error);
  o.emplace("message", message);
  c.JSON(status, o);
}

namespace {

// The answered keys of a schedule, in order, for both the JSON object and the list's text.
template <class Field>
void scheduleFields(const models::BackupSchedule& s, Field&& f) {
  // Both visitors receive the fields in this order, so a key added here appears in both forms.
  // Columns that must not be answered, such as the sealed ones, are kept out simply by not being
  // listed.
  f("id", s.ID);
  f("customer_id", s.CustomerID);
  // The string_view must be spelled out: a plain character pointer would rather convert to bool
  // and pick that overload, answering true instead of the text.
  f("scope_level", std::string_view(s.CustomerID ? "customer" : "server"));
  f("backup_type", s.BackupType.empty() ? std::string_view("customer") : std::string_view(s.BackupType));
  f("node_server_id", s.NodeServerID);
  f("name", std::string_view(s.Name));
  f("scope", std::string_view(s.Scope));
  f("frequency", std::string_view(s.Frequency));
  f("hour", s.Hour);
  f("weekday", s.Weekday);
  f("month_day", s.MonthDay);
  f("retention", s.Retention);
  f("target", std::string_view(s.Target));
  f("s3_bucket", std::string_view(s.S3Bucket));
  f("s3_path", std::string_view(s.S3Path));
  f("ftp_host", std::string_view(s.FTPHost));
  f("ftp_port", s.FTPPort);
  f("ftp_user", std::string_view(s.FTPUser));
  f("ftp_path", std::string_view(s.FTPPath));
  f("active", s.Active);
  // The formatted time is a temporary that lives only until this call ends, so a visitor has to
  // copy the text and not keep the view.
  f("created_at", std::string_view(formatRFC3339UTC(s.CreatedAt)));
}

// Needs an overload for each field type that scheduleFields passes, as does scheduleTextField; a
// null id becomes a JSON null and the key stays present.
struct scheduleObjectField {
  boost::json::object& o;
  void operator()(std::string_view k, std::uint64_t v) const { o.emplace(k, v); }
  void operator()(std::string_view k, std::int64_t v) const { o.emplace(k, v); }
  void operator()(std::string_view k, bool v) const { o.emplace(k, v); }
  void operator()(std::string_view k, std::string_view v) const { o.emplace(k, v); }
  void operator()(std::string_view k, const std::optional<std::uint64_t>& v) const {
    if (v) o.emplace(k, *v);
    else o.emplace(k, nullptr);
  }
};

// Writes what hd::json::appendJSON writes for the same object.
struct scheduleTextField {
  std::string& out;
  bool first = true;
  // The first key opens the object and later ones add a comma, as in {"id":7,"customer_id":3. The
  // closing brace is left to the caller, and one visitor serves one object only.
  void key(std::string_view k) {
    out += first ? '{' : ',';
    first = false;
    hd::json::appendQuoted(out, k);
    out += ':';
  }
  void operator()(std::string_view k, std::uint64_t v) { key(k); fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(std::string_view k, std::int64_t v) { key(k); fmt::format_to(std::back_inserter(out), "{}", v); }
  void operator()(std::string_view k, bool v) { key(k); out += v ? "true" : "false"; }
  void operator()(std::string_view k, std::string_view v) { key(k); hd::json::appendQuoted(out, v); }
  void operator()(std::string_view k, const std::optional<std::uint64_t>& v) {
    // Hands over to the plain number overload, which writes the key itself; calling key() before
    // this would write it twice.
    if (v) return (*this)(k, *v);
    key(k);
    out += "null";
  }
};

}  // namespace

boost::json::object toScheduleItem(const models::BackupSchedule& s) {
  boost::json::object o;
  // Matches the 21 keys of scheduleFields; it is only a reservation, so a differing count costs
  // time and not correctness.
  o.reserve(21);
  scheduleFields(s, scheduleObjectField{o});
  return o;
}

boost::json::array toScheduleItems(const std::vector<models::BackupSchedule>& schedules) {
  boost::json::array a;
  a.reserve(schedules.size());
  for (const auto& s : schedules) a.emplace_back(toScheduleItem(s));
  return a;
}

void answerScheduleList(http::Context& c, const std::vector<models::BackupSchedule>& schedules) {
  // Written straight to text: a list of thousands of schedules spent most of its time
  // building, printing and freeing the JSON objects.
  std::string out = http::SuccessTextHead(schedules.size() * 400);
  out += '[';
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    if (i) out += ',';
    // A new visitor per schedule, so that `first` is true again and the next object gets its
    // opening brace.
    scheduleTextField f{out};
    scheduleFields(schedules[i], f);
    out += '}';
  }
  out += ']';
  http::SuccessText(c, 200, std::move(out), "OK");
}

BackupHandler::BackupHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver, crypto::Key key,
                             std::string jwtSecret)
    : EventingAgentHandler(std::move(db), std::move(resolver)), secrets_(std::move(key), std::move(jwtSecret)) {}

std::optional<models::BackupSchedule> BackupHandler::resolveSchedule(http::Context& c) {
  auto raw = c.Param("id");
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), id);
  // The whole text must be a number: "12abc" ends early, "-1" does not parse as unsigned, and a
  // value beyond 64 bits is out of range. All of them answer 400.
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
    backupRefuse(c, 400, "invalid id", "Bad Request");
    return std::nullopt;
  }
  // Starts out as not found, so an id too large to store skips the query and ends in the same 404
  // as an unknown one.
  Result<models::BackupSchedule> s = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (backupStorableID(id)) s = db_.find<models::BackupSchedule>(id);
  if (!s) {
    backupRefuse(c, 404, "schedule not found", "Not Found");
    return std::nullopt;
  }
  return std::move(*s);
}

std::optional<std::uint64_t> BackupHandler::resolveBackupCustomerID(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    backupRefuse(c, 401, "not authenticated", "Unauthorized");
    return std::nullopt;
  }
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (backupStorableID(claims->UserID))
    cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  // Only a missing row is the caller's 404; any other lookup error is logged and answered 500, so
  // that a database failure does not look like a missing profile.
  if (cust.error().is(db::kNotFound)) {
    backupRefuse(c, 404, "customer profile not found", "Not Found");
  } else {
    log::error("failed to resolve customer from user id", {{"user_id", claims->UserID}, {"error", cust.error()}});
    backupRefuse(c, 500, "internal server error", "Internal Server Error");
  }
  return std::nullopt;
}

std::optional<models::BackupSchedule> BackupHandler::resolveOwnedSchedule(http::Context& c) {
  auto s = resolveSchedule(c);
  if (!s) return std::nullopt;
  auto customerID = resolveBackupCustomerID(c);
  if (!customerID) return std::nullopt;
  // A schedule without a customer is refused before its id is compared, which covers the
  // server-wide ones. A caller who is customer 5 gets 403 for a schedule of customer 8, and a
  // panel schedule is refused whatever customer it names.
  if (!s->CustomerID || *s->CustomerID != *customerID || s->BackupType == "panel") {
    backupRefuse(c, 403, "access denied", "Forbidden");
    return std::nullopt;
  }
  return s;
}

// Tries the candidates from the most specific to the most general and returns the first client it
// gets. A candidate that cannot be resolved does not end the search; control falls through to the
// next one.
std::shared_ptr<agent::Client> BackupHandler::agentForSchedule(const models::BackupSchedule& s,
                                                               std::uint64_t* serverID) {
  if (serverID) *serverID = 0;
  if (!resolver_) return nullptr;
  // Writes the server id only together with a client in hand, so failed candidates leave the 0 set
  // at the start.
  auto on = [&](std::uint64_t id, std::shared_ptr<agent::Client> cl) {
    if (serverID) *serverID = id;
    return cl;
  };
  if (s.BackupType == "panel") {
    if (auto cl = resolver_->ForServer(1)) return on(1, *cl);
    else log::warn("agentForSchedule: panel host (server id=1) unreachable for panel backup", {{"error", cl.error()}});
  }
  if (s.BackupType == "node" && s.NodeServerID && *s.NodeServerID != 0) {
    if (auto cl = resolver_->ForServer(*s.NodeServerID)) return on(*s.NodeServerID, *cl);
    else
      log::warn("agentForSchedule: node server unreachable", {{"server_id", *s.NodeServerID}, {"error", cl.error()}});
  }
  if (s.SubscriptionID != 0 && backupStorableID(s.SubscriptionID)) {
    // Ordering by id makes the choice repeatable: with sites 4 and 9 on different servers, site 4
    // decides each time.
    auto site = db_.first<models::Site>(db::where("subscription_id = $1", s.SubscriptionID).orderBy("id"));
    if (site && site->ServerID != 0) {
      if (auto cl = resolver_->ForServer(site->ServerID)) return on(site->ServerID, *cl);
      else
        log::warn("failed to resolve agent for backup schedule", {{"error", cl.error()}, {"server_id", site->ServerID}});
    }
  }
  // Reached when the subscription is unset, has no site with a server, or that server's agent
  // could not be resolved.
  if (s.CustomerID && *s.CustomerID != 0 && backupStorableID(*s.CustomerID)) {
    auto site = db_.first<models::Site>(db::where("customer_id = $1", *s.CustomerID).orderBy("id"));
    if (site && site->ServerID != 0)
      if (auto cl = resolver_->ForServer(site->ServerID)) return on(site->ServerID, *cl);
  }
  // Does not go through `on`, so *serverID stays 0 and the caller has a client without knowing
  // which server it belongs to.
  if (auto cl = resolver_->ForRole("web")) return *cl;
  return nullptr;
}

}  // namespace hd::handlers
