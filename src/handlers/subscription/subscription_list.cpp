// The three subscription lists. A page costs a fixed number of statements whatever its
// size: the total, the page, and one grouped count each for its sites and its domains.
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "db/list_page.hpp"
#include "handlers/subscription/subscription.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/install_listed.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"

namespace hd::handlers {
namespace {

namespace bjson = boost::json;

// One line of a paged list: the subscription with its customer, package and server names.
struct subListRow {
  models::Subscription sub;
  std::string customerFirstName, customerLastName, customerEmail, packageName, serverName;
};

struct subListQuery {
  std::string from;  // joins and WHERE
  db::Params params;
  // The rows of a reseller's list (reseller_rows.hpp), each in place of the subscriptions
  // `from` names (with no join); none: the table.
  std::vector<std::string> sources;
  bool counted = false;  // a search: the page reads among the counted hits (`db::newestAmongHits`)
  void add(std::string_view cond, db::Value v) {
    params.push_back(std::move(v));
    from += fmt::format(" AND {} ${}", cond, params.size());
  }
};

std::string subListMinute(TimePoint t) {
  return fmt::format("{:%Y-%m-%d %H:%M}", std::chrono::floor<std::chrono::minutes>(t));
}

// Counts of `table` per subscription of the page, in one grouped statement.
std::unordered_map<std::uint64_t, std::int64_t> subListCounts(db::DB& db, std::string_view table,
                                                             const std::vector<std::uint64_t>& ids) {
  std::unordered_map<std::uint64_t, std::int64_t> out;
  if (ids.empty()) return out;
  auto r = db.query(fmt::format("SELECT subscription_id, COUNT(*) FROM {} WHERE subscription_id = ANY($1::bigint[]) "
                                "GROUP BY subscription_id", table),
                    {db::idArray(ids)});
  if (!r) return out;
  for (const auto& row : *r) out[row[0].as<std::uint64_t>()] = row[1].as<std::int64_t>();
  return out;
}

constexpr std::string_view kSubListCountFailed = "count failed";

constexpr std::string_view kSubListFrom =
    "FROM subscriptions JOIN customers ON customers.id = subscriptions.customer_id "
    "JOIN packages ON packages.id = subscriptions.package_id WHERE TRUE";

// The total of the unnarrowed list: the subscriptions whose customer and package both exist
// (the join's rule), counted by triggers as rows are written ("listed", install_listed.hpp),
// instead of over every subscription.
const std::string kSubListCountAll = models::listedCountSQL("subscriptions");
constexpr std::string_view kSubListListed = "FROM subscriptions WHERE listed";
// A reseller's: its id bound first, its rows from resellerRowsFrom.
constexpr std::string_view kSubListResellerFrom = "FROM subscriptions WHERE subscriptions.listed";

// Runs the count and the page; a failed count carries the kind kSubListCountFailed.
struct subListPage {
  std::int64_t total = 0;
  std::vector<subListRow> rows;
};
Result<subListPage> subListFetch(db::DB& db, const subListQuery& q, const http::PaginationParams& p, bool withServer) {
  subListPage out;
  // A reseller's conditions, after its FROM item.
  const std::string where = q.sources.empty() ? std::string() : q.from.substr(std::string_view("FROM subscriptions").size());
  auto n = q.from == kSubListFrom ? db.query(kSubListCountAll, {})
           : q.sources.empty()   ? db.query("SELECT COUNT(*) " + q.from, q.params)
                                 : db.query(db::countInSources(where, q.sources), q.params);
  if (!n) return fail(n.error().msg, std::string(kSubListCountFailed));
  out.total = (*n)[0][0].as<std::int64_t>();
  db::Params params = q.params;
  params.push_back(p.PerPage);
  params.push_back(p.Offset());
  // The page's ids are chosen first, over narrow rows: a deep page skips its offset without
  // building the wide joined rows it throws away. The outer joins only complete the page.
  // Unnarrowed, the rows the join keeps are the listed ones, skipped in their own index; a
  // search's page walks the order for a bounded while, else reads its counted hits by id
  // (`db::newestAmongHits`).
  std::string from = q.from == kSubListFrom ? std::string(kSubListListed) : q.from;
  if (q.counted)
    from = "FROM subscriptions WHERE " +
           db::newestAmongHits("subscriptions", "subscriptions", q.from.substr(std::string_view("FROM subscriptions").size()),
                               out.total, p.Offset(), p.PerPage);
  std::string ids = fmt::format("SELECT subscriptions.id {} ORDER BY subscriptions.id DESC LIMIT ${} OFFSET ${}", from,
                                params.size() - 1, params.size());
  if (!q.sources.empty()) {
    ids.clear();
    for (const auto& source : q.sources)
      ids += fmt::format("{}(SELECT subscriptions.id FROM {}{} ORDER BY subscriptions.id DESC LIMIT ${} OFFSET ${})",
                         ids.empty() ? "" : " UNION ALL ", source, where, params.size() - 1, params.size());
  }
  const std::string sql = fmt::format(
      "SELECT {}, customers.first_name AS customer_first_name, customers.last_name AS customer_last_name, "
      "customers.email AS customer_email, packages.name AS package_name{} "
      "FROM ({}) page "
      "JOIN subscriptions ON subscriptions.id = page.id JOIN customers ON customers.id = subscriptions.customer_id "
      "JOIN packages ON packages.id = subscriptions.package_id{} ORDER BY subscriptions.id DESC",
      db::selectColumns<models::Subscription>("subscriptions"),
      withServer ? ", COALESCE(servers.name, '') AS server_name" : "", ids,
      withServer ? " LEFT JOIN servers ON servers.id = subscriptions.server_id" : "");
  auto r = db.query(sql, params);
  if (!r) return std::unexpected(r.error());
  auto subs = db::recordsOf<models::Subscription>(*r);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    const auto& row = (*r)[static_cast<int>(i)];
    subListRow l;
    l.sub = std::move(subs[i]);
    l.customerFirstName = row["customer_first_name"].as<std::string>();
    l.customerLastName = row["customer_last_name"].as<std::string>();
    l.customerEmail = row["customer_email"].as<std::string>();
    l.packageName = row["package_name"].as<std::string>();
    if (withServer) l.serverName = row["server_name"].as<std::string>();
    out.rows.push_back(std::move(l));
  }
  return out;
}

bjson::array subListItems(db::DB& db, const std::vector<subListRow>& rows, bool withServer) {
  std::vector<std::uint64_t> ids;
  for (const auto& r : rows) ids.push_back(r.sub.ID);
  auto sites = subListCounts(db, "sites", ids);
  auto domains = subListCounts(db, "domains", ids);
  bjson::array items;
  items.reserve(rows.size());
  for (const auto& r : rows) {
    bjson::object o;
    o["id"] = r.sub.ID;
    o["customer_id"] = r.sub.CustomerID;
    o["customer_name"] = r.customerFirstName + " " + r.customerLastName;
    o["customer_email"] = r.customerEmail;
    o["package_id"] = r.sub.PackageID;
    o["package_name"] = r.packageName;
    o["server_id"] = withServer && r.sub.ServerID ? bjson::value(*r.sub.ServerID) : bjson::value(nullptr);
    o["server_name"] = withServer ? r.serverName : std::string();
    o["status"] = r.sub.Status;
    o["linux_username"] = r.sub.LinuxUsername;
    o["main_domain"] = r.sub.MainDomain;
    o["sites_count"] = sites.contains(r.sub.ID) ? sites[r.sub.ID] : 0;
    o["domains_count"] = domains.contains(r.sub.ID) ? domains[r.sub.ID] : 0;
    if (r.sub.ExpiresAt) o["expires_at"] = formatRFC3339UTC(*r.sub.ExpiresAt);
    o["created_at"] = subListMinute(r.sub.CreatedAt);
    items.emplace_back(std::move(o));
  }
  return items;
}

}  // namespace

void SubscriptionHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  subListQuery q{std::string(kSubListFrom), {}, {}};
  if (!p.Search.empty()) {
    // The join's rows are the listed ones (install_listed.hpp); the main domain through its
    // trigram index and the matching customers' ids (their search rows) through the customer
    // index, so neither the count nor the page walks every subscription.
    const std::string pattern = "%" + p.Search + "%";
    q.params.push_back(pattern);
    const auto n = fmt::format("${}", q.params.size());
    q.from = fmt::format("{} AND (subscriptions.main_domain ILIKE {} OR {})", kSubListListed, n,
                         models::customerNamesMatch("subscriptions.customer_id", pattern, n, true));
    q.counted = true;
  }
  if (auto v = c.Query("customer_id"); !v.empty()) q.add("subscriptions.customer_id =", v);
  if (auto v = c.Query("status"); !v.empty()) q.add("subscriptions.status =", v);
  if (auto v = c.Query("package_id"); !v.empty()) q.add("subscriptions.package_id =", v);
  if (auto v = c.Query("server_id"); !v.empty()) q.add("subscriptions.server_id =", v);
  auto page = subListFetch(db_, q, p, true);
  if (!page) {
    log::error(page.error().is(kSubListCountFailed) ? "failed to count subscriptions" : "failed to list subscriptions",
               {{"error", page.error()}});
    return http::Failure(c, 500, "internal server error", "");
  }
  http::Success(c, 200,
                http::MakePaginatedResponse(subListItems(db_, page->rows, true), page->total, p).ToJSON(), "OK");
}

void SubscriptionHandler::ResellerList(http::Context& c) {
  const auto* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  auto p = http::ParsePagination(c);
  // The join's rows of the reseller's customers are its listed rows with its reseller
  // (reseller_rows.hpp), read from their own index; a search tests only them and the
  // reseller's own customers.
  subListQuery q{std::string(kSubListResellerFrom), {}, models::resellerRowsFrom("subscriptions", "$1")};
  q.params.push_back(reseller->ID);
  if (!p.Search.empty()) {
    const std::string pattern = "%" + p.Search + "%";
    q.params.push_back(pattern);
    const auto n = fmt::format("${}", q.params.size());
    q.from += fmt::format(" AND (subscriptions.main_domain ILIKE {} OR {})", n,
                          models::customerNamesMatch("subscriptions.customer_id", pattern, n, false,
                                                     {models::CustomerScope::Kind::reseller, "$1"}));
  }
  if (auto v = c.Query("customer_id"); !v.empty()) q.add("subscriptions.customer_id =", v);
  if (auto v = c.Query("status"); !v.empty()) q.add("subscriptions.status =", v);
  auto page = subListFetch(db_, q, p, false);
  subListPage empty;
  if (!page) log::warn("reseller subscription list failed", {{"error", page.error()}});
  const auto& got = page ? *page : empty;
  http::Success(c, 200, http::MakePaginatedResponse(subListItems(db_, got.rows, false), got.total, p).ToJSON(),
                "OK");
}

void SubscriptionHandler::CustomerList(http::Context& c) {
  bjson::array out;
  auto cust = db_.first<models::Customer>(db::where("user_id = $1", http::GetUserID(c).value_or(0)));
  auto subs = cust ? db_.list<models::Subscription>(db::where("customer_id = $1", cust->ID))
                   : Result<std::vector<models::Subscription>>(std::vector<models::Subscription>{});
  if (subs && !subs->empty()) {
    std::vector<std::uint64_t> pkgIDs;
    for (const auto& s : *subs) pkgIDs.push_back(s.PackageID);
    std::unordered_map<std::uint64_t, std::string> names;
    if (auto pkgs = db_.list<models::Package>(db::where("id = ANY($1::bigint[])", db::idArray(pkgIDs))))
      for (const auto& pk : *pkgs) names[pk.ID] = pk.Name;
    for (const auto& s : *subs)
      out.emplace_back(bjson::object{{"id", s.ID},
                                     {"package_name", names[s.PackageID]},
                                     {"status", s.Status},
                                     {"main_domain", s.MainDomain},
                                     {"created_at", formatRFC3339UTC(s.CreatedAt)}});
  }
  http::Success(c, 200, std::move(out), "OK");
}

}  // namespace hd::handlers
