// The paged list of a record kept per site (error documents, protected directories): an
// administrator sees every customer's rows with the customer's name, a customer only his
// own, narrowed to one subscription by "subscription_id" when given; each row with its
// site's domain. Two statements: the count and the page.
//
//   const SiteRecordList list{"error_documents", {"error_documents.document_path", "sites.domain"}, {},
//                             errorDocumentSortColumns, "error documents"};
//   listSiteRecords<models::ErrorDocument>(c, db_, customerID, list, errorDocListItem, errorDocInternal);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "db/db.hpp"
#include "handlers/common/tables.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

struct SiteRecordList {
  std::string_view table;
  std::vector<std::string_view> search;       // columns a search term is matched against (ILIKE)
  std::vector<std::string_view> adminSearch;  // and these on the administrators' list
  const SortColumns& sort;
  std::string_view what;  // in the log lines: "failed to count <what>", "... customer <what>"
};

struct SiteRecordPage {
  std::int64_t total = 0;
  pqxx::result rows;  // the record's columns, "site_domain", and for administrators the customer's names
};

// Logs a failed statement itself; the caller answers its own 500.
Result<SiteRecordPage> querySiteRecordPage(db::DB& db, const http::Context& c, const http::PaginationParams& p,
                                           std::optional<std::uint64_t> customerID, const SiteRecordList& list,
                                           std::string_view selectColumns);

// `item(record, customerName, siteDomain)` builds one entry; `internal(c)` answers a failure.
template <class R, class Item, class Internal>
void listSiteRecords(http::Context& c, db::DB& db, std::optional<std::uint64_t> customerID,
                     const SiteRecordList& list, Item item, Internal internal) {
  auto p = http::ParsePagination(c);
  auto page = querySiteRecordPage(db, c, p, customerID, list, db::selectColumns<R>(list.table));
  if (!page) return internal(c);
  auto records = db::recordsOf<R>(page->rows);
  boost::json::array items;
  items.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& row = page->rows[static_cast<pqxx::result::size_type>(i)];
    std::string name;
    if (!customerID) name = std::string(row["customer_first_name"].c_str()) + " " + row["customer_last_name"].c_str();
    items.emplace_back(item(records[i], name, row["site_domain"].c_str()));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), page->total, p).ToJSON(), "OK");
}

}  // namespace hd::handlers
