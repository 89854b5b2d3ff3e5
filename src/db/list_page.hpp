// A paged list's page chosen over ids before its rows are read.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace hd::db {

// One page of a list cut over its ids first (a deferred join): "<table>.id IN (SELECT
// <table>.id FROM <table><where> ORDER BY <order> LIMIT <limit> OFFSET <offset>)". The rows
// skipped before a page far down cost their ids alone, an index-only scan where an index holds
// the order's columns and the id, and only the page's rows are read whole. `where` is empty or
// " WHERE ..."; `limit` and `offset` are parameters or numbers; the order ends with the id, so
// the page is the same whatever plan reads it. A join keeps no order: the caller orders again.
//
// `sources`, if given, are the FROM items (each named `table`) the rows come from instead of
// the table, of which at most one holds rows in any snapshot (each gated by a condition the
// others negate): the page is cut from each, and the one with rows gives it, so each keeps a
// plan of its own (reseller_rows.hpp).
inline std::string pageIDsIn(std::string_view table, std::string_view where, std::string_view order,
                             std::string_view limit, std::string_view offset,
                             std::span<const std::string> sources = {}) {
  if (sources.empty())
    return fmt::format("{0}.id IN (SELECT {0}.id FROM {0}{1} ORDER BY {2} LIMIT {3} OFFSET {4})", table, where, order,
                       limit, offset);
  std::string arms;
  for (const auto& from : sources)
    arms += fmt::format("{0}(SELECT {1}.id FROM {2}{3} ORDER BY {4} LIMIT {5} OFFSET {6})",
                        arms.empty() ? "" : " UNION ALL ", table, from, where, order, limit, offset);
  return fmt::format("{}.id IN ({})", table, arms);
}

// The same page as a FROM item named `table`: "(SELECT * FROM <table> WHERE <pageIDsIn>) <table>".
inline std::string pageRowsOf(std::string_view table, std::string_view where, std::string_view order,
                              std::string_view limit, std::string_view offset,
                              std::span<const std::string> sources = {}) {
  return fmt::format("(SELECT * FROM {0} WHERE {1}) {0}", table,
                     pageIDsIn(table, where, order, limit, offset, sources));
}

// The count of the rows `where` selects in `sources` (as pageIDsIn's), one statement.
inline std::string countInSources(std::string_view where, std::span<const std::string> sources) {
  std::string sum;
  for (const auto& from : sources) sum += fmt::format("{}(SELECT count(*) FROM {}{})", sum.empty() ? "" : " + ", from, where);
  return "SELECT " + sum;
}

// The most hits of a search whose page reads them by id (`amongHits`).
inline constexpr std::int64_t kHitsReadByID = 50000;

// The page's condition for a search whose hits `hits` ("SELECT <table>.id FROM ...") were
// counted `count` (negative: not known). Up to kHitsReadByID the hits' ids are one array, read
// through the primary key and sorted: offered a semi-join, the planner guesses the hits spread
// evenly over the order and walks its index until it has a page, past every row when the hits
// sit at its far end (a name searched for is no more likely among old rows than new ones, but
// the hits' place is what decides). More hits: the semi-join, whose walk then meets them soon.
inline std::string amongHits(std::string_view table, std::string_view hits, std::int64_t count) {
  if (count >= 0 && count <= kHitsReadByID) return fmt::format("{}.id = ANY (ARRAY({}))", table, hits);
  return fmt::format("{}.id IN ({})", table, hits);
}

// Rows of the order walked for each row a page needs, at most, before a search's page falls
// back to its hits (`newestAmongHits`): hits one row in 64 or denser are found within it.
inline constexpr std::int64_t kWalkPerPageRow = 64;

// The page's condition for a search of `table` newest first (ORDER BY <table>.id DESC), its
// hits the rows of `from` (a FROM item named `table`) that `where` (" WHERE ...") selects,
// counted `count` (negative: not known), the page the `perPage` after `offset`. With more hits
// than a walk of kWalkPerPageRow rows for each the page needs, that walk of the order's index
// comes first: a broad search's page then costs its own rows, not every hit read and sorted. A
// walk that did not meet them (the hits sit further down) gives way to every hit read by id,
// whatever their number (a semi-join would walk on past the rows the walk read), so a page
// costs at most the walk's rows more than that read, never a walk of the whole order. Fewer
// hits, or a page too far down for the walk: `amongHits`.
inline std::string newestAmongHits(std::string_view table, std::string_view from, std::string_view where,
                                   std::int64_t count, std::int64_t offset, std::int64_t perPage) {
  const std::string hits = fmt::format("SELECT {}.id FROM {}{}", table, from, where);
  if (count < 0 || offset < 0 || perPage <= 0 || offset >= count || offset + perPage > count / kWalkPerPageRow)
    return amongHits(table, hits, count);
  const std::int64_t need = offset + perPage;
  // The walk's LIMIT keeps the search's condition above it: no plan reads past its rows.
  return fmt::format(
      "{0}.id = ANY (ARRAY(WITH walk AS MATERIALIZED (SELECT {0}.id FROM (SELECT * FROM {1} ORDER BY {0}.id DESC "
      "LIMIT {3}) {0}{2} ORDER BY {0}.id DESC LIMIT {4}) "
      "SELECT id FROM walk WHERE (SELECT count(*) FROM walk) = {4} "
      "UNION ALL SELECT id FROM ({5}) hits WHERE (SELECT count(*) FROM walk) < {4}))",
      table, from, where, need * kWalkPerPageRow, need, hits);
}

}  // namespace hd::db
