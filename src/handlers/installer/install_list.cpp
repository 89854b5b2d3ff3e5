#include "handlers/installer/install_list.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace hd::handlers {

InstallListQuery buildInstallListQuery(const InstallListSpec& spec, std::string_view recordColumns,
                                       const http::PaginationParams& p, std::optional<std::uint64_t> customerID,
                                       std::string_view subscriptionID) {
  const InstallJoin join = customerID ? InstallJoin::CustomerList : InstallJoin::AdminList;
  InstallListQuery q;
  std::string cond;
  auto next = [&] { return fmt::format("${}", q.params.size() + 1); };
  auto add = [&](const std::string& part) { cond += (cond.empty() ? " WHERE " : " AND ") + part; };
  if (customerID) {
    add(fmt::format("{}.customer_id = {}", spec.table, next()));
    q.params.emplace_back(*customerID);
    if (!subscriptionID.empty()) {
      // As text: the database parses it, and a value that is no number fails the query.
      add(fmt::format("{}.subscription_id = {}", spec.table, next()));
      q.params.emplace_back(std::string(subscriptionID));
    }
  }
  if (!p.Search.empty()) {
    const std::string n = next();
    std::string any;
    for (auto col : customerID ? spec.customerSearch : spec.adminSearch)
      any += fmt::format("{}{} ILIKE {}", any.empty() ? "" : " OR ", col, n);
    add("(" + any + ")");
    q.params.emplace_back("%" + p.Search + "%");
  }
  q.countParams = q.params.size();
  q.countSQL = "SELECT count(*) " + installFrom(spec.table, join) + cond;
  const std::string dir = p.Order == "asc" ? "asc" : "desc";
  const std::string limit = next();
  q.params.emplace_back(p.PerPage);
  const std::string offset = next();
  q.params.emplace_back(p.Offset());
  q.pageSQL = installSelect(spec.table, recordColumns, join) + cond +
              fmt::format(" ORDER BY {}, {}.id {} LIMIT {} OFFSET {}", spec.sort.orderBy(p.Sort, dir), spec.table,
                          dir, limit, offset);
  return q;
}

void logInstallListFailure(std::string_view table, const Error& e) {
  log::warn("installation list query failed", {{"table", table}, {"error", e}});
}

std::int64_t countInstallList(db::Session& db, const InstallListQuery& q) {
  db::Params params(q.params.begin(), q.params.begin() + static_cast<std::ptrdiff_t>(q.countParams));
  auto res = db.query(q.countSQL, params);
  if (!res) {
    logInstallListFailure("count", res.error());
    return 0;
  }
  return (*res)[0][0].as<std::int64_t>();
}

}  // namespace hd::handlers
