/*
 * Builds the SQL that keeps row counts in table_row_counts and reads them back. kCountedTables
 * drives all of it: each entry yields one trigger function, its triggers, its first count and the
 * short path of rowCountSQL. Once installed, a write to a counted table fires its trigger, which
 * adds the statement's change to the stored rows, and the readers sum those rows. ensureRowCounts
 * has to have run before readRowCounts or rowCountSQL, since it creates the table they read.
 */
#include "models/row_counts.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace hd::models {
namespace {

// A counted table and the column its counts are split by ("" for none).
struct CountedTable {
  // Both go into the SQL unquoted, so they must be plain identifiers.
  std::string_view table, part;
};
constexpr CountedTable kCountedTables[] = {
    {"customers", ""}, {"sites", ""},     {"domains", ""},      {"databases", ""},
    {"subscriptions", "status"},          {"mailboxes", ""},    {"forwarders", ""},   {"ftp_accounts", ""},
    {"cron_jobs", ""},         {"domain_aliases", ""}, {"subdomains", ""},
};

// The SQL expression for a row's part: '' for sites, coalesce(status, '') for subscriptions. The
// coalesce is needed because table_row_counts.part is NOT NULL; a NULL status is counted under ''.
std::string rowCountPart(const CountedTable& t) {
  return t.part.empty() ? std::string("''") : fmt::format("coalesce({}, '')", t.part);
}

// The change of one statement's rows (`rows`: a SELECT of part and +1/-1 per row) added to
// the counts: the rows of the table no other transaction holds are folded into it. A
// statement that changes no count (an update of anything but the part) writes nothing.
std::string rowCountFold(std::string_view table, std::string_view rows) {
  // Example: sites has stored rows of 10 and 2 and a statement inserts 3. The delta is 3, both
  // rows are deleted and one row of 15 is written. If another transaction holds the 10, only the 2
  // is folded and 5 is written, so the sum is still 15. A stored n may therefore be negative; only
  // the sum means anything.
  return fmt::format(
      "    WITH delta AS (SELECT part, sum(d)::bigint AS d FROM ({1}) x GROUP BY part HAVING sum(d) <> 0),\n"
      "    folded AS (DELETE FROM table_row_counts WHERE ctid IN (SELECT ctid FROM table_row_counts WHERE tbl = '{0}'\n"
      "      AND EXISTS (SELECT 1 FROM delta) FOR UPDATE SKIP LOCKED) RETURNING part, n)\n"
      "    INSERT INTO table_row_counts (tbl, part, n) SELECT '{0}', part, sum(n) FROM\n"
      "      (SELECT part, n FROM folded UNION ALL SELECT part, d FROM delta) y GROUP BY part HAVING sum(n) <> 0;\n",
      table, rows);
}

// An update counts its new rows +1 and its old rows -1, so rows that keep their part cancel out: 3
// subscriptions going from one status to another give -3 and +3.
std::string rowCountBody(const CountedTable& t) {
  const auto part = rowCountPart(t);
  const auto added = fmt::format("SELECT {} AS part, 1 AS d FROM new_rows", part);
  const auto removed = fmt::format("SELECT {} AS part, -1 AS d FROM old_rows", part);
  return fmt::format(
      "\nBEGIN\n"
      "  IF TG_OP = 'TRUNCATE' THEN\n"
      "    DELETE FROM table_row_counts WHERE tbl = '{0}';\n"
      "  ELSIF TG_OP = 'INSERT' THEN\n{1}"
      "  ELSIF TG_OP = 'DELETE' THEN\n{2}"
      "  ELSE\n{3}"
      "  END IF;\n"
      "  RETURN NULL;\n"
      "END ",
      t.table, rowCountFold(t.table, added), rowCountFold(t.table, removed),
      rowCountFold(t.table, added + " UNION ALL " + removed));
}

std::vector<db::TriggerFunction> rowCountFunctions() {
  std::vector<db::TriggerFunction> out;
  for (const auto& t : kCountedTables) out.push_back({fmt::format("hd_{}_row_count", t.table), rowCountBody(t)});
  return out;
}

std::vector<db::Trigger> rowCountTriggers() {
  std::vector<db::Trigger> out;
  // The function name in the statement must match the one rowCountFunctions gives,
  // hd_sites_row_count for sites.
  auto add = [&](const CountedTable& t, std::string_view name, std::string_view event, std::string_view tables) {
    out.push_back({fmt::format("{}_row_count_{}", t.table, name),
                   fmt::format("CREATE OR REPLACE TRIGGER {0}_row_count_{1} AFTER {2} ON {0}{3} FOR EACH STATEMENT "
                               "EXECUTE FUNCTION hd_{0}_row_count()",
                               t.table, name, event, tables)});
  };
  for (const auto& t : kCountedTables) {
    // Transition tables take one event per trigger; an update moves rows between parts only.
    add(t, "insert", "INSERT", " REFERENCING NEW TABLE AS new_rows");
    add(t, "delete", "DELETE", " REFERENCING OLD TABLE AS old_rows");
    if (!t.part.empty()) add(t, "update", "UPDATE", " REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows");
    // PostgreSQL allows no transition tables on TRUNCATE; the function needs none, as it just
    // deletes the table's counts.
    add(t, "truncate", "TRUNCATE", "");
  }
  return out;
}

}  // namespace

// The cast is needed because PostgreSQL's sum of bigint is numeric.
Result<RowCounts> readRowCounts(db::DB& db) {
  auto r = db.query("SELECT tbl, part, sum(n)::bigint FROM table_row_counts GROUP BY tbl, part");
  if (!r) return std::unexpected(r.error());
  RowCounts out;
  for (const auto& row : *r)
    out[{row[0].as<std::string>(), row[1].as<std::string>()}] = row[2].as<std::int64_t>();
  return out;
}

// The map is ordered by table, then part, and "" sorts before any other part, so lower_bound lands
// on the table's first entry and the loop stops at the next table.
std::int64_t rowCount(const RowCounts& counts, std::string_view table) {
  std::int64_t n = 0;
  for (auto it = counts.lower_bound(std::pair<std::string, std::string>(table, "")); it != counts.end() && it->first.first == table;
       ++it)
    n += it->second;
  return n;
}

std::int64_t rowCount(const RowCounts& counts, std::string_view table, std::string_view part) {
  auto it = counts.find(std::pair<std::string, std::string>(table, part));
  return it == counts.end() ? 0 : it->second;
}

// The sum over no rows is NULL, hence the coalesce to 0.
std::string rowCountSQL(std::string_view table) {
  for (const auto& t : kCountedTables)
    if (t.table == table)
      return fmt::format("SELECT coalesce(sum(n), 0)::bigint FROM table_row_counts WHERE tbl = '{}'", table);
  return fmt::format("SELECT count(*) FROM {}", table);
}

// When anything differs from the catalogue, every table is recounted, not just the changed one.
// The old counts are deleted first, or the new ones would be added to them.
Status ensureRowCounts(db::DB& db, const db::Catalog& cat) {
  const auto functions = rowCountFunctions();
  const auto triggers = rowCountTriggers();
  if (cat.hasTriggers(functions, triggers)) return ok();
  std::vector<std::string> out{"CREATE TABLE IF NOT EXISTS table_row_counts (tbl text NOT NULL, part text NOT NULL, "
                               "n bigint NOT NULL)"};
  db::appendTriggerStatements(out, functions, triggers);
  // The counts, from the rows themselves: the triggers above lock the tables against writes
  // until this transaction ends.
  out.push_back("DELETE FROM table_row_counts");
  // Without GROUP BY an empty table would still give one row of 0, which the HAVING drops; with
  // GROUP BY it has no groups and gives none.
  for (const auto& t : kCountedTables)
    out.push_back(fmt::format("INSERT INTO table_row_counts (tbl, part, n) SELECT '{0}', {1}, count(*) FROM {0} {2}",
                              t.table, rowCountPart(t),
                              t.part.empty() ? std::string("HAVING count(*) > 0") : "GROUP BY " + rowCountPart(t)));
  return db.execAll(out);
}

}  // namespace hd::models
