// A paged list's page chosen over ids before its rows are read.
#pragma once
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
inline std::string pageIDsIn(std::string_view table, std::string_view where, std::string_view order,
                             std::string_view limit, std::string_view offset) {
  return fmt::format("{0}.id IN (SELECT {0}.id FROM {0}{1} ORDER BY {2} LIMIT {3} OFFSET {4})", table, where, order,
                     limit, offset);
}

// The same page as a FROM item named `table`: "(SELECT * FROM <table> WHERE <pageIDsIn>) <table>".
inline std::string pageRowsOf(std::string_view table, std::string_view where, std::string_view order,
                              std::string_view limit, std::string_view offset) {
  return fmt::format("(SELECT * FROM {0} WHERE {1}) {0}", table, pageIDsIn(table, where, order, limit, offset));
}

}  // namespace hd::db
