// Whole-table row counts, kept exact by PostgreSQL triggers, so the dashboard's figures come
// from a few rows instead of counting tables of millions.
//
//   table_row_counts (tbl, part, n): the count of `tbl` is the sum of n over its rows; a
//   table counted by a column (subscriptions by status) has one sum per value in `part`,
//   the others '' only.
//
// A statement trigger on each counted table adds the statement's change as a row, folded
// with the rows no other open transaction holds (SKIP LOCKED: no write waits for another),
// so the sum is exact in every snapshot; a truncate removes the table's rows. The application
// never writes them.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "db/db.hpp"
#include "db/schema.hpp"

namespace hd::models {

// The counts: (table, part) -> rows. A table without rows may be missing (count 0).
using RowCounts = std::map<std::pair<std::string, std::string>, std::int64_t, std::less<>>;
Result<RowCounts> readRowCounts(db::DB& db);

// One table's count (every part), 0 when it has none.
std::int64_t rowCount(const RowCounts& counts, std::string_view table);
// One part's count.
std::int64_t rowCount(const RowCounts& counts, std::string_view table, std::string_view part);

// The statement that reads one table's count (every part): a list's total where it counts
// the whole table, without reading it (a table not counted here is counted plainly).
std::string rowCountSQL(std::string_view table);

// Creates the table, trigger functions and triggers where the catalogue lacks them as written
// here, and then counts every counted table once, all in one transaction.
Status ensureRowCounts(db::DB& db, const db::Catalog& cat);

}  // namespace hd::models
