// The administrators' audit-log listing: GET "/api/v1/admin/audit-logs".
//
// One page of "audit_logs" rows (written by LogAction, log_action.hpp), filtered by the
// query parameters "user_id", "action", "resource_type", "from", "to" and "search", and
// answered as the bare page {"data", "total", "page", "per_page", "total_pages"} without
// the envelope. Filter values that cannot be read are left out rather than refused.
// "from"/"to" take an RFC 3339 time or a date (midnight UTC); "to" reaches 24 hours past
// its moment, so a date covers its whole day. "search" is matched with ILIKE against
// e-mail, action, resource type and name, its "%" and "_" acting as wildcards.
#pragma once
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// An RFC 3339 time with zone offset, or a date "YYYY-MM-DD" as midnight UTC.
std::optional<TimePoint> parseDate(std::string_view text);

class AuditLogHandler {
 public:
  explicit AuditLogHandler(db::DB db) : db_(std::move(db)) {}

  void List(http::Context& c);

 private:
  db::DB db_;
};

}  // namespace hd::handlers
