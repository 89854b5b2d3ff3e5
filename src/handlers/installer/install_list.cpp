#include "handlers/installer/install_list.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/install_listed.hpp"
#include "models/list_search.hpp"

namespace hd::handlers {

InstallListQuery buildInstallListQuery(const InstallListTable& list, std::string_view recordColumns,
                                       const http::PaginationParams& p, std::optional<std::uint64_t> customerID,
                                       std::string_view subscriptionID) {
  const InstallJoin join = customerID ? InstallJoin::CustomerList : InstallJoin::AdminList;
  const std::string_view t = list.table;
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
  // The search. On the administrators' list, where the narrow search rows answer the pattern,
  // they alone: their site's domain and their texts hold every column searched there, so the
  // total counts them through their trigram index (or reads them all, for a text in nearly
  // every row), and the page takes its ids from the sort order's index among theirs. The
  // domain is tested first: most searches there are for a domain, and a match skips the
  // texts. Else the row's own columns, and the site columns through the matching sites' ids.
  std::string own, bySite, rowsCount;
  if (!p.Search.empty()) {
    const std::string n = next();
    const std::string pattern = "%" + p.Search + "%";
    if (!customerID && models::searchRowsAnswer(pattern)) {
      const std::string rows =
          fmt::format("{} WHERE listed AND {}", list.searchRows, models::searchRowsMatch({"domain", "texts"}, n));
      rowsCount = "SELECT count(*) FROM " + rows;
      add(fmt::format("{}.id IN (SELECT id FROM {})", t, rows));
    } else {
      for (auto col : customerID ? list.customerSearch : list.adminSearch) {
        if (col.starts_with("sites."))
          bySite += fmt::format("{}{}.site_id IN (SELECT sites.id FROM sites WHERE {} ILIKE {})",
                                bySite.empty() ? "" : " OR ", t, col, n);
        else
          own += fmt::format("{}{} ILIKE {}", own.empty() ? "" : " OR ", col, n);
      }
    }
    q.params.emplace_back(pattern);
  }
  // Both kinds at once are read as two disjoint parts, rows their own columns match and rows
  // only their site matches, each through its own index: one condition joining them by OR
  // tests every candidate row against the whole list of matching sites (a search matching
  // most sites took seconds).
  const bool split = !own.empty() && !bySite.empty();
  if (!split && !(own + bySite).empty()) add("(" + own + bySite + ")");
  const std::string ownPart = split ? fmt::format("{} AND ({})", cond, own) : std::string();
  const std::string sitePart =
      split ? fmt::format("{} AND ({}) AND ({}) IS NOT TRUE", cond, bySite, own) : std::string();
  q.countParams = q.params.size();
  // Unsearched, the administrators' total is the listed rows' count kept beside the flag.
  q.countSQL = !rowsCount.empty() ? rowsCount
               : split ? fmt::format("SELECT (SELECT count(*) FROM {0}{1}) + (SELECT count(*) FROM {0}{2})", t, ownPart,
                                     sitePart)
               : !customerID && p.Search.empty() ? models::listedCountSQL(t)
                                                 : fmt::format("SELECT count(*) FROM {}{}", t, cond);
  const std::string dir = p.Order == "asc" ? "asc" : "desc";
  const std::string order = fmt::format(" ORDER BY {}, {}.id {}", list.sort.orderBy(p.Sort, dir), t, dir);
  const std::string limit = next();
  q.params.emplace_back(p.PerPage);
  const std::string offset = next();
  q.params.emplace_back(p.Offset());
  // The page's ids first, from an index alone where the conditions allow, then its rows:
  // a page far down the list skips index entries, not table rows. Split, each part gives its
  // first rows up to the page's end and the page is cut from those.
  std::string ids;
  if (split) {
    const std::string reach = next();
    q.params.emplace_back(p.Offset() + p.PerPage);
    ids = fmt::format(
        "SELECT {0}.id FROM {0} WHERE {0}.id IN ((SELECT {0}.id FROM {0}{1}{3} LIMIT {4}) UNION ALL "
        "(SELECT {0}.id FROM {0}{2}{3} LIMIT {4})){3} LIMIT {5} OFFSET {6}",
        t, ownPart, sitePart, order, reach, limit, offset);
  } else {
    ids = fmt::format("SELECT {0}.id FROM {0}{1}{2} LIMIT {3} OFFSET {4}", t, cond, order, limit, offset);
  }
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
