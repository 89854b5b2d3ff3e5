/*
 * Turns the query parameters of the audit-log request into one SQL condition and answers one page
 * of matching rows. List appends a condition and its bound value for each usable filter, so the
 * number in "$n" matches the position of the value, and filter text is bound rather than written
 * into the SQL. The finished query is first counted without order or limit, then copied and given
 * order, limit and offset to fetch the rows.
 */
#include "handlers/audit_log/audit_log.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "core/log.hpp"
#include "db/record.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {
namespace {

// The sortable columns; anything else sorts by created_at.
std::string_view sortColumn(std::string_view sort) {
  // The column name becomes part of the ORDER BY text, where it cannot be bound as a parameter.
  // Returning the matching literal, or the default, keeps request text out of the SQL.
  for (std::string_view col : {"id", "created_at", "action", "resource_type", "user_email"})
    if (sort == col) return col;
  return "created_at";
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be one number: "12" gives 12, while "", "12a", "-1" and a value beyond 64
  // bits give nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Needed before from_chars in parseDate: a signed year would accept a minus, and "-123-01-01" has
// the right length and dashes to be read as year -123.
bool isDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Conditions are joined bare, so one that contains OR must bring its own parentheses.
void addCond(db::Query& q, std::string_view cond) {
  if (!q.cond.empty()) q.cond += " AND ";
  q.cond += cond;
}

// "$n" for the next parameter of `q`.
std::string nextParam(const db::Query& q) { return "$" + std::to_string(q.params.size() + 1); }

}  // namespace

std::optional<TimePoint> parseDate(std::string_view text) {
  if (auto t = http::binding::parseRFC3339(text)) return t;
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !isDigits(text.substr(0, 4)) ||
      !isDigits(text.substr(5, 2)) || !isDigits(text.substr(8, 2)))
    return std::nullopt;
  using namespace std::chrono;
  int y = 0;
  unsigned m = 0, d = 0;
  std::from_chars(text.data(), text.data() + 4, y);
  std::from_chars(text.data() + 5, text.data() + 7, m);
  std::from_chars(text.data() + 8, text.data() + 10, d);
  // Construction accepts impossible days such as 2023-02-30; ok() below rejects them.
  year_month_day ymd{year(y), month(m), day(d)};
  // Outside the TimePoint range (1678-2261) a date reads as nothing, not as a wrapped time.
  if (!ymd.ok() || y < 1678 || y > 2261) return std::nullopt;
  return time_point_cast<TimePoint::duration>(sys_days(ymd));
}

void AuditLogHandler::List(http::Context& c) {
  auto p = http::ParsePagination(c);

  db::Query q;
  if (auto v = c.GetQuery("user_id"); v && !v->empty()) {
    if (auto id = parseUnsigned(*v)) {
      // Above the bigint range no entry can match, and binding it would fail the count.
      if (*id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        // This condition binds no value, so the numbering of later parameters is unaffected.
        addCond(q, "false");
      } else {
        // The number must be taken before the value is pushed: with no parameters yet it is $1,
        // after the push it would be $2.
        addCond(q, "user_id = " + nextParam(q));
        q.params.push_back(db::toValue(*id));
      }
    }
  }
  if (auto v = c.GetQuery("action"); v && !v->empty()) {
    addCond(q, "action = " + nextParam(q));
    q.params.push_back(db::toValue(*v));
  }
  if (auto v = c.GetQuery("resource_type"); v && !v->empty()) {
    addCond(q, "resource_type = " + nextParam(q));
    q.params.push_back(db::toValue(*v));
  }
  if (auto v = c.GetQuery("from"); v && !v->empty()) {
    if (auto t = parseDate(*v)) {
      addCond(q, "created_at >= " + nextParam(q));
      q.params.push_back(db::toValue(*t));
    }
  }
  if (auto v = c.GetQuery("to"); v && !v->empty()) {
    if (auto t = parseDate(*v)) {
      addCond(q, "created_at < " + nextParam(q));
      // The bound is exclusive: "2024-05-01" becomes created_at < 2024-05-02 00:00 UTC, which
      // still includes the last fraction of a second of May 1.
      q.params.push_back(db::toValue(*t + std::chrono::hours(24)));
    }
  }
  if (!p.Search.empty()) {
    // One parameter for the four columns; the text is not escaped, so "%" and "_" in it
    // act as wildcards.
    auto n = nextParam(q);
    addCond(q, fmt::format("(user_email ILIKE {0} OR action ILIKE {0} OR resource_type ILIKE {0} OR "
                           "resource_name ILIKE {0})",
                           n));
    q.params.push_back(db::toValue("%" + p.Search + "%"));
  }

  auto total = db_.count<models::AuditLog>(q);
  if (!total) {
    log::error("failed to count audit logs", {{"error", total.error()}});
    return http::Failure(c, 500, "Audit-Logs konnten nicht gezählt werden", "");
  }

  db::Query page = q;
  // The id breaks ties, so rows with equal sort values keep one order across pages.
  const char* dir = p.Order == "desc" ? "DESC" : "ASC";
  auto col = sortColumn(p.Sort);
  // Sorting by "action" with "desc" gives "action DESC, id DESC"; when id is the sort column
  // itself, no tie-break is needed.
  page.order = col == "id" ? fmt::format("id {}", dir) : fmt::format("{} {}, id {}", col, dir, dir);
  page.lim = p.PerPage;
  page.off = p.Offset();
  auto rows = db_.list<models::AuditLog>(page);
  if (!rows) {
    log::error("failed to fetch audit logs", {{"error", rows.error()}});
    return http::Failure(c, 500, "Audit-Logs konnten nicht geladen werden", "");
  }

  c.JSON(200, http::MakePaginatedResponse(db::toJSON(*rows), *total, p).ToJSON());
}

}  // namespace hd::handlers
