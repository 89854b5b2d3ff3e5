// The "listed" column of the WordPress and Joomla installation tables (whether the row's
// site and customer both exist) and of subscriptions (customer and package both exist): the
// administrators' inner-join rule stored per row so their lists count (and the installations'
// page) without probing two tables per row.
//
// PostgreSQL keeps it exact, inside the writing transaction: a trigger on the table sets it
// on insert and when one of the two keys changes; triggers on the parents clear it when the
// parent goes (delete, id change, truncate) and set it again when a parent with that id comes
// back. The records do not declare the column: answers do not show it and the application
// never writes it.
#pragma once
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// The statement that reads the count of a table's listed rows, kept exact by triggers beside
// the flag (in "<table>_listed_count", a few rows whose sum it is), so the administrators'
// lists answer their total without reading every listed row.
std::string listedCountSQL(std::string_view table);

// Adds the column where the catalogue lacks it (filled once from the joins), and creates or
// replaces the trigger functions, triggers and count tables (the counts taken again from the
// rows), all in one transaction.
Status ensureListedRows(db::DB& db, const db::Catalog& cat);

}  // namespace hd::models
