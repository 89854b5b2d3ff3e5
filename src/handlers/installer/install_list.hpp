// The paged lists of the WordPress and Joomla tools: one count and one page statement,
// sites (and for administrators customers) joined in, never a query per row.
//
//   auto shown = answerInstallList<models::WordPressInstallation>(c, db_, kWordPressList, std::nullopt,
//                                                                  [&](const auto& l) { return toDTO(l); });
//   // `shown` are the page's records, for the background refreshes started after the answer.
//
// Administrators (no customer): inner joins of sites and customers, so rows whose site or
// customer is gone are neither listed nor counted (conditions on the rows' "listed" flag,
// models/install_listed.hpp, which the partial list indexes cover; unsearched, the total is
// the flag's kept count). A customer: the sites join only, the
// customer's rows, narrowed by the query's "subscription_id" (sent to the database as text,
// so a value that is no number fails there and gives an empty page). The search text is
// matched with ILIKE "%<text>%" unescaped: its "%" and "_" act as wildcards (on the
// administrators' list through the search rows where they answer it). A failed count
// or page gives total 0 or an empty page, answered 200 all the same.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "core/log.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

struct InstallListTable {
  std::string_view table;                        // "wordpress_installations"
  std::string_view searchRows;                   // the administrators' search rows (models/list_search.hpp)
  std::vector<std::string_view> adminSearch;     // columns matched on the administrators' list
  std::vector<std::string_view> customerSearch;  // and on a customer's
  const SortColumns& sort;
};

struct InstallListQuery {
  std::string countSQL;
  std::string pageSQL;
  db::Params params;  // the page's; the count takes the first `countParams`
  std::size_t countParams = 0;
};
InstallListQuery buildInstallListQuery(const InstallListTable& list, std::string_view recordColumns,
                                       const http::PaginationParams& p, std::optional<std::uint64_t> customerID,
                                       std::string_view subscriptionID);
// Runs the count; 0 when it fails (logged).
std::int64_t countInstallList(db::Session& db, const InstallListQuery& q);
void logInstallListFailure(std::string_view table, const Error& e);

template <db::Record R, class Dto>
std::vector<LoadedInstall<R>> answerInstallList(http::Context& c, db::Session& db, const InstallListTable& list,
                                                std::optional<std::uint64_t> customerID,
                                                std::string_view subscriptionID, Dto dto) {
  auto p = http::ParsePagination(c);
  auto q = buildInstallListQuery(list, db::selectColumns<R>(list.table), p, customerID, subscriptionID);
  const std::int64_t total = countInstallList(db, q);
  auto rows = queryInstalls<R>(db, q.pageSQL, q.params);
  if (!rows) logInstallListFailure(list.table, rows.error());
  std::vector<LoadedInstall<R>> shown = rows ? std::move(*rows) : std::vector<LoadedInstall<R>>{};
  boost::json::array items;
  items.reserve(shown.size());
  for (const auto& l : shown) items.emplace_back(dto(l));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
  return shown;
}

// A detail route: the path's "id", the installation (`load(c, id)`, answering itself), its
// answer object built before the refresh, "live_details" when `refresh` succeeds (else a
// WARN line `failureLog` with "id" and "error"), 200 "OK".
template <class Load, class Dto, class Refresh>
void answerInstallDetail(http::Context& c, Load load, Dto dto, Refresh refresh, std::string_view failureLog) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto l = load(c, *id);
  if (!l) return;
  boost::json::object out = dto(*l);
  if (auto live = refresh(c, *l)) out["live_details"] = std::move(*live);
  else log::warn(failureLog, {{"id", *id}, {"error", live.error()}});
  http::Success(c, 200, std::move(out), "OK");
}

}  // namespace hd::handlers
