/*
 * Builds and runs the count and the page statement for a list of per-site records. Both share the
 * same joins, conditions and parameters, so the total matches the rows being paged through. A
 * given customer id restricts the rows to that customer; without one, the customers table is
 * joined for names and search.
 */
#include "handlers/common/site_record_list.hpp"

#include "core/log.hpp"
#include "http/context.hpp"

namespace hd::handlers {

// Table, column and sort names become part of the SQL text and must be fixed identifiers; request
// values travel as parameters.
Result<SiteRecordPage> querySiteRecordPage(db::DB& db, const http::Context& c, const http::PaginationParams& p,
                                           std::optional<std::uint64_t> customerID, const SiteRecordList& list,
                                           std::string_view selectColumns) {
  const bool admin = !customerID;
  const std::string table(list.table);
  std::string from = " FROM " + table;
  if (admin) from += " LEFT JOIN customers ON customers.id = " + table + ".customer_id";
  // A left join keeps a record whose site is gone; its site_domain is then NULL.
  from += " LEFT JOIN sites ON sites.id = " + table + ".site_id";
  std::string cond;
  db::Params params;
  // Names the parameter about to be added, so it must be called before the matching emplace_back.
  auto next = [&] { return "$" + std::to_string(params.size() + 1); };
  auto add = [&](const std::string& part) { cond += (cond.empty() ? " WHERE " : " AND ") + part; };
  if (customerID) {
    add(table + ".customer_id = " + next());
    params.emplace_back(*customerID);
    // The filter's text goes to the server as it came: a value that is no number fails.
    if (auto sub = c.Query("subscription_id"); !sub.empty()) {
      add(table + ".subscription_id = " + next() + "::text::bigint");
      params.emplace_back(sub);
    }
  }
  if (!p.Search.empty()) {
    const std::string n = next();
    std::string any;
    auto match = [&](std::string_view column) { any += (any.empty() ? "" : " OR ") + std::string(column) + " ILIKE " + n; };
    for (auto col : list.search) match(col);
    if (admin)
      for (auto col : list.adminSearch) match(col);
    // The parentheses keep the OR terms from escaping the customer condition joined by AND. All
    // columns share one placeholder, so at least one search column is needed.
    add("(" + any + ")");
    params.emplace_back("%" + p.Search + "%");
  }
  const std::string who = admin ? "" : "customer ";
  auto count = db.query("SELECT count(*)" + from + cond, params);
  if (!count) {
    log::error("failed to count " + who + std::string(list.what), {{"error", count.error()}});
    return std::unexpected(count.error());
  }
  SiteRecordPage out;
  out.total = (*count)[0][0].as<std::int64_t>();
  // The id breaks ties between equal sort values, so rows keep a fixed order from page to page.
  const std::string dir = p.Order == "desc" ? "desc" : "asc";
  const std::string limit = next();
  // Added after the count, which has no use for them: customer, subscription and search take $1 to
  // $3, leaving $4 and $5 here.
  params.emplace_back(p.PerPage);
  const std::string offset = next();
  params.emplace_back(p.Offset());
  std::string select = "SELECT " + std::string(selectColumns);
  if (admin) select += ", customers.first_name AS customer_first_name, customers.last_name AS customer_last_name";
  select += ", sites.domain AS site_domain";
  auto rows = db.query(select + from + cond + " ORDER BY " + list.sort.orderBy(p.Sort, p.Order) + ", " + table +
                           ".id " + dir + " LIMIT " + limit + " OFFSET " + offset,
                       params);
  if (!rows) {
    log::error("failed to list " + who + std::string(list.what), {{"error", rows.error()}});
    return std::unexpected(rows.error());
  }
  out.rows = std::move(*rows);
  return out;
}

}  // namespace hd::handlers
