/*
 * Shared steps for areas that keep further host names of a site: finding the caller's customer,
 * listing rows, testing whether a name is free and passing changes on. A list request runs from
 * query text through id parsing into numbered SQL conditions, then a count, and leaves the page
 * statement for the caller to run. Changes of a name reach the site through tasks on the
 * background pool. Nothing is kept between calls; the database and resolver come in as arguments.
 */
#include "handlers/common/site_name_steps.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "db/list_page.hpp"
#include "http/claims.hpp"
#include "models/accounts.hpp"
#include "models/list_search.hpp"
#include "models/row_counts.hpp"
#include "services/domain_change.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

// A missing user id, a missing customer row and a failed query all give nullopt, so callers cannot
// tell them apart.
std::optional<std::uint64_t> siteNameCustomerOf(const http::Context& c, db::DB& db) {
  auto uid = http::GetUserID(c);
  if (!uid) return std::nullopt;
  auto cust = db.first<models::Customer>(db::where("user_id = $1", *uid));
  if (!cust) return std::nullopt;
  return cust->ID;
}

bool parseSiteNameQueryID(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  // from_chars stops at the first non-digit and still reports success, so "12abc" would read as 12
  // without this loop.
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  // Twenty digits can still exceed 64 bits: 99999999999999999999 gets this far, fails as out of
  // range and leaves `out` unchanged.
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

SiteNamePage siteNameListPage(const http::Context& c, db::DB& db, const http::PaginationParams& p, SiteNameColumn own,
                              const SiteNameList& list) {
  SiteNamePage out;
  const std::string table(own.table);
  std::vector<std::pair<std::string_view, std::uint64_t>> filters;
  for (auto key : list.filters) {
    if (key.empty()) continue;
    auto text = c.Query(std::string(key));
    if (text.empty()) continue;
    std::uint64_t id = 0;
    if (!parseSiteNameQueryID(text, id)) {
      out.none = true;
      return out;
    }
    filters.emplace_back(key, id);
  }
  // The search rows can stand in for the table only while no filter beyond the first is used: a
  // search with customer_id=7 narrows, adding domain_id=3 goes back to the table.
  const bool customerOnly = filters.empty() || (filters.size() == 1 && filters[0].first == list.filters[0]);
  const bool narrow = !p.Search.empty() && customerOnly;
  std::string cond;
  db::Params params;
  // The pattern must be the first parameter, because its condition names $1 outright.
  if (!p.Search.empty()) {
    params.emplace_back("%" + p.Search + "%");
    // The search rows hold the column lower-cased, NULL kept: they answer every pattern as
    // ILIKE over the column does, wildcards included.
    cond = narrow ? models::searchRowsMatch({own.column}, "$1", table + ".")
                  : fmt::format("{}.{} ILIKE $1", table, own.column);
  }
  // The number is taken after the push, so the first filter is $2 with a search and $1 without.
  for (const auto& [key, id] : filters) {
    params.emplace_back(id);
    cond += fmt::format("{}{}.{} = ${}", cond.empty() ? "" : " AND ", table, key, params.size());
  }
  const std::string where = cond.empty() ? std::string() : " WHERE " + cond;
  // The search rows take the table's name as alias, so the same conditions fit either source.
  const std::string from = narrow ? fmt::format("{} AS {}", list.searchRows, table) : table;
  // The whole table's count is kept by triggers (row_counts.hpp).
  auto n = db.query(cond.empty() ? models::rowCountSQL(table) : fmt::format("SELECT count(*) FROM {}{}", from, where),
                    params);
  if (n) out.total = (*n)[0][0].as<std::int64_t>();
  // A failed count passes -1, which keeps it apart from a real total of 0.
  const std::string pageWhere =
      narrow ? " WHERE " + db::newestAmongHits(table, from, where, n ? out.total : -1, p.Offset(), p.PerPage) : where;
  // Limit and offset join only after the count has run, as its statement has no placeholders for
  // them; after a search and one filter they are $3 and $4.
  params.emplace_back(p.PerPage);
  params.emplace_back(p.Offset());
  out.page = db::Query{db::pageIDsIn(table, pageWhere, table + ".id DESC", "$" + std::to_string(params.size() - 1),
                                     "$" + std::to_string(params.size())),
                       std::move(params), "id DESC", -1, 0};
  return out;
}

// The area's own table is checked first because the second check looks only at other owners and
// would let the caller's own duplicate through.
bool siteNameFree(http::Context& c, db::Session& db, const std::string& name, std::uint64_t owner, SiteNameColumn own,
                  std::string_view logText, std::string_view logKey) {
  auto fail = [&](const Error& err) {
    log::error(logText, {{"error", err}, {logKey, name}});
    http::Failure(c, 500, "db error", "");
    return false;
  };
  // Both spellings are compared, so "Shop.example." also meets a stored "shop.example".
  std::string bare = name;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  // Served through the lower-case index of the column.
  auto repeated = db.query(fmt::format("SELECT EXISTS (SELECT 1 FROM {} WHERE lower({}) IN (lower($1), lower($2)))",
                                       own.table, own.column),
                           {bare, bare + "."});
  if (!repeated) return fail(repeated.error());
  bool taken = !repeated->empty() && (*repeated)[0][0].as<bool>();
  if (!taken) {
    auto held = services::heldAtOrBelowByOtherOwner(db, name, owner);
    if (!held) return fail(held.error());
    taken = *held;
  }
  if (taken) http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
  return !taken;
}

void resendSiteForName(db::DB db, agent::ResolverPtr resolver, std::uint64_t siteID, std::string name,
                       std::string_view reason) {
  // The task can outlive the request, so it owns copies of the name and of the reason, which
  // arrives only as a view.
  backgroundPool().submit([db, resolver, siteID, name = std::move(name), reason = std::string(reason)]() mutable {
    services::ReconfigureSiteForDomainChange(db, resolver, siteID, name, reason);
  });
  backgroundPool().submit([db, resolver, siteID]() mutable { services::ReissueSSLForSite(db, resolver, siteID); });
}

agent::DNSRRset hostARecordSet(std::string name, const std::string& ip) {
  agent::DNSRRset rr;
  rr.Name = std::move(name);
  rr.Type = "A";
  // A deletion carries no records; otherwise the set is replaced by exactly one, so earlier
  // addresses of the name do not remain beside it.
  if (ip.empty()) {
    rr.ChangeType = "DELETE";
  } else {
    rr.TTL = 3600;
    rr.ChangeType = "REPLACE";
    rr.Records.push_back(agent::DNSRecord{ip, false});
  }
  return rr;
}

}  // namespace hd::handlers
