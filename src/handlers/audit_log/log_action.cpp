/*
 * Builds one audit row from the action and the request, makes its texts acceptable to the database
 * and inserts it. The column table of the record drives the fitting, so a string column added to
 * that table is covered without a change here.
 */
#include "handlers/audit_log/log_action.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "http/claims.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

namespace {

// Valid UTF-8 without NUL (which the database refuses in text), cut to `maxChars`
// characters when that is > 0.
std::string fitText(std::string_view s, int maxChars) {
  std::string out;
  out.reserve(s.size());
  int chars = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (maxChars > 0 && chars == maxChars) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0) {
      // A dropped NUL does not count towards maxChars.
      ++i;
      continue;
    }
    // A length of 0 marks a byte that starts no valid sequence. It is replaced by U+FFFD and
    // counts as one character, so a, 0xFF, b becomes three characters in five bytes.
    std::size_t n = utf8SequenceLength(s, i);
    bool valid = n > 0;
    if (valid) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
    ++chars;
  }
  return out;
}

// Cuts every text field of `row` to its column's declared width.
template <class R>
void fitToColumns(R& row) {
  const auto& table = R::table();
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    auto ref = table.ref(static_cast<void*>(&row), i);
    // For a field that is not a string get_if yields null, and the field stays as it is.
    if (auto* text = std::get_if<std::string*>(&ref)) **text = fitText(**text, table.columns[i].size);
  }
}

}  // namespace

void LogAction(db::DB& db, const http::Context& c, std::string_view action, std::string_view resourceType,
               std::uint64_t resourceID, std::string_view resourceName, std::string_view details) {
  models::AuditLog row;
  row.Action = action;
  row.ResourceType = resourceType;
  row.ResourceID = resourceID;
  row.ResourceName = resourceName;
  row.Details = details;
  row.IPAddress = c.ClientIP();
  row.UserID = http::GetUserID(c).value_or(0);
  if (const auto* claims = http::GetClaims(c)) {
    row.UserEmail = claims->Email;
    row.UserRole = claims->Role;
  }
  // Must come after the last text is assigned and before the insert, or an uncut value could make
  // the database refuse the row.
  fitToColumns(row);
  if (auto s = db.insert(row); !s) {
    log::error("failed to write audit log",
               {{"error", s.error()}, {"action", action}, {"resource_type", resourceType}});
  }
}

}  // namespace hd::handlers
