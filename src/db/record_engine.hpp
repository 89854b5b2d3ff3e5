// Field-level pieces shared by the data layer and the schema step (not for other modules).
#pragma once
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/record.hpp"

namespace hd::db::detail {

// Reads one column's text (PostgreSQL text format) into a field; NULL gives the zero value
// (or an empty optional).
void readField(FieldRef f, const char* text, std::size_t len, bool null);
// The field's value as a statement parameter.
SqlParam fieldParam(const ColumnDef& c, FieldRef f);
bool isZero(FieldRef f);
// Sets a time field to `t` when it is zero (or always, with `force`).
void stampTime(FieldRef f, TimePoint t, bool force);
// The current time at the database's precision (microseconds).
TimePoint nowMicros();
// SQL literal of the zero value of a column's type.
std::string zeroLiteral(const ColumnDef& c);
std::string quoteIdent(std::string_view name);
std::string quoteLiteral(std::string_view text);

}  // namespace hd::db::detail
