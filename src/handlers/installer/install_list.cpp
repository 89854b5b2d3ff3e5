#include "handlers/installer/install_list.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace hd::handlers {

InstallListQuery buildInstallListQuery(const InstallListSpec& spec, std::string_view recordColumns,
                                       const http::PaginationParams& p, std::optional<std::uint64_t> customerID,
                                       std::string_view subscriptionID) {
  const InstallJoin join = customerID ? InstallJoin::CustomerList : InstallJoin::AdminList;
  const std::string_view t = spec.table;
  InstallListQuery q;
  std::string cond;
  auto next = [&] { return fmt::format("${}", q.params.size() + 1); };
  auto add = [&](const std::string& part) { cond += (cond.empty() ? " WHERE " : " AND ") + part; };
  // Every condition reads the installation table alone, so a page is cut from its own sort
  // order before any join. The joins' inner-join rule: for a customer an existence check of
  // the site, for administrators the stored flag (models/install_listed.hpp), which their
  // partial indexes cover.
  if (customerID) {
    add(fmt::format("EXISTS (SELECT 1 FROM sites WHERE sites.id = {}.site_id)", t));
    add(fmt::format("{}.customer_id = {}", t, next()));
    q.params.emplace_back(*customerID);
    if (!subscriptionID.empty()) {
      // As text: the database parses it, and a value that is no number fails the query.
      add(fmt::format("{}.subscription_id = {}", t, next()));
      q.params.emplace_back(std::string(subscriptionID));
    }
  } else {
    add(fmt::format("{}.listed", t));
  }
  if (!p.Search.empty()) {
    const std::string n = next();
    // A site column: the matching sites' ids, found once through the site table's index. Its
    // test of a row walks that whole list, so it comes after the row's own columns: a row one
    // of them matches never pays it (a search matching most sites took seconds).
    std::string own, bySite;
    for (auto col : customerID ? spec.customerSearch : spec.adminSearch) {
      if (col.starts_with("sites."))
        bySite += fmt::format(" OR {}.site_id = ANY(ARRAY(SELECT sites.id FROM sites WHERE {} ILIKE {}))", t, col, n);
      else
        own += fmt::format("{}{} ILIKE {}", own.empty() ? "" : " OR ", col, n);
    }
    add("(" + (own.empty() ? bySite.substr(4) : own + bySite) + ")");
    q.params.emplace_back("%" + p.Search + "%");
  }
  q.countParams = q.params.size();
  q.countSQL = fmt::format("SELECT count(*) FROM {}{}", t, cond);
  const std::string dir = p.Order == "asc" ? "asc" : "desc";
  const std::string order = fmt::format(" ORDER BY {}, {}.id {}", spec.sort.orderBy(p.Sort, dir), t, dir);
  const std::string limit = next();
  q.params.emplace_back(p.PerPage);
  const std::string offset = next();
  q.params.emplace_back(p.Offset());
  // The page's ids first, from an index alone where the conditions allow, then its rows:
  // a page far down the list skips index entries, not table rows.
  const std::string ids = fmt::format("SELECT {0}.id FROM {0}{1}{2} LIMIT {3} OFFSET {4}", t, cond, order, limit, offset);
  const std::string page =
      fmt::format("(SELECT {0}.* FROM ({1}) AS install_page JOIN {0} ON {0}.id = install_page.id) AS {0}", t, ids);
  q.pageSQL = installSelect(t, recordColumns, join, page) + order;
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
