// The three database lists: one count and one page query each, filters and the search
// pattern bound as parameters, the order taken from the sort map only.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <pqxx/result>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "db/list_page.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/database/database.hpp"
#include "handlers/database/database_common.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "models/row_counts.hpp"

namespace hd::handlers {
namespace {

// What distinguishes the three lists.
struct dbListShape {
  bool joinCustomers = false;
  std::vector<std::string> conditions;  // each a parenthesised group, all must hold
  db::Params params;
  bool searchCustomers = false;  // the search also looks at the customer's names and e-mail
  models::CustomerScope scope;   // the customers whose names it may match
  std::vector<std::string> sources;  // the rows listed (reseller_rows.hpp); none: the table
  std::string_view countLog;
  std::string_view listLog;
};

std::string dbListParam(dbListShape& s, db::Value v) {
  s.params.push_back(std::move(v));
  return fmt::format("${}", s.params.size());
}

TimePoint dbListTime(const pqxx::field& f) {
  if (f.is_null()) return TimePoint{};
  auto t = parseRFC3339(f.c_str());
  return t ? *t : TimePoint{};
}

// Answers the page, or an error after logging it. `ownerName` fills customer_name when the
// list has no join.
void runDatabaseList(http::Context& c, db::DB& d, dbListShape shape, const std::string* ownerName) {
  auto p = http::ParsePagination(c);
  // The search text's own "%" and "_" keep their wildcard meaning.
  const std::string pattern = "%" + p.Search + "%";
  // The administrators' and resellers' search tests the narrow search rows (list_search.hpp)
  // under the databases' name when they answer the pattern: the count reads them alone, the
  // page its databases by id.
  // A reseller's search reads only its own rows (reseller_rows.hpp) and customers.
  const bool narrow = shape.searchCustomers && shape.scope.kind == models::CustomerScope::Kind::all &&
                      !p.Search.empty() && models::searchRowsAnswer(pattern);
  if (!p.Search.empty()) {
    auto n = dbListParam(shape, pattern);
    if (narrow) {
      // Any of the texts of the row and its customer, the customers as a set of their ids:
      // every test is then on the narrow row's own columns, so the planner can join the
      // trigram and customer indexes in one bitmap.
      shape.conditions.push_back(fmt::format("({} OR {})", models::searchRowsMatch({"texts"}, n, "databases."),
                                             models::customerNamesMatch("databases.customer_id", pattern, n, true)));
    } else if (shape.searchCustomers) {
      shape.conditions.push_back(fmt::format(
          "(databases.name ILIKE {0} OR databases.db_user ILIKE {0} OR {1})", n,
          models::customerNamesMatch("databases.customer_id", pattern, n, true, shape.scope)));
    } else {
      shape.conditions.push_back(fmt::format("(databases.name ILIKE {0} OR databases.db_user ILIKE {0})", n));
    }
  }
  // Conditions name the databases' id and customer_id only (and, in the customer's list, its
  // subscription_id): a customer row changes no count, and the names are joined to the page's
  // rows alone.
  std::string where;
  for (const auto& cond : shape.conditions) where += (where.empty() ? " WHERE " : " AND ") + cond;
  // The whole table's count is kept by triggers (row_counts.hpp).
  auto counted = d.query(!shape.sources.empty() ? db::countInSources(where, shape.sources)
                         : !narrow && where.empty()
                             ? models::rowCountSQL("databases")
                             : fmt::format("SELECT count(*) FROM {}databases{}", narrow ? "database_search AS " : "", where),
                         shape.params);
  if (!counted) {
    log::error(shape.countLog, {{"error", counted.error()}});
    return dbshared::internalError(c);
  }
  std::int64_t total = (*counted)[0][0].as<std::int64_t>();
  const std::string pageWhere =
      narrow ? " WHERE " + db::amongHits("databases", "SELECT databases.id FROM database_search AS databases" + where, total)
             : where;

  std::string order = databaseSortColumns.orderBy(p.Sort, p.Order);
  order += p.Order == "desc" ? ", databases.id desc" : ", databases.id asc";
  auto lim = dbListParam(shape, p.PerPage);
  auto off = dbListParam(shape, p.Offset());
  auto page = d.query(
      fmt::format("SELECT databases.id, databases.customer_id, databases.name, databases.db_user, "
                  "databases.db_password_enc <> '' AS has_password, databases.created_at, databases.updated_at{0} "
                  "FROM {1}{3} ORDER BY {2}",
                  shape.joinCustomers ? ", customers.first_name, customers.last_name" : "",
                  db::pageRowsOf("databases", pageWhere, order, lim, off, shape.sources), order,
                  shape.joinCustomers ? " LEFT JOIN customers ON customers.id = databases.customer_id" : ""),
      shape.params);
  if (!page) {
    log::error(shape.listLog, {{"error", page.error()}});
    return dbshared::internalError(c);
  }

  boost::json::array items;
  items.reserve(page->size());
  for (const auto& r : *page) {
    std::string owner = ownerName ? *ownerName
                                  : dbshared::customerName(r[7].is_null() ? "" : r[7].c_str(),
                                                           r[8].is_null() ? "" : r[8].c_str());
    items.emplace_back(dbshared::listItem(r[0].as<std::uint64_t>(), r[1].as<std::uint64_t>(), std::move(owner),
                                          r[2].c_str(), r[3].c_str(), r[4].as<bool>(), dbListTime(r[5]),
                                          dbListTime(r[6])));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
}

}  // namespace

void DatabaseHandler::AdminList(http::Context& c) {
  dbListShape shape;
  shape.joinCustomers = shape.searchCustomers = true;
  shape.countLog = "failed to count databases";
  shape.listLog = "failed to list databases";
  // Handed over as text: a value that is not a number fails the statement (500).
  if (auto cid = c.Query("customer_id"); !cid.empty())
    shape.conditions.push_back("(databases.customer_id = " + dbListParam(shape, cid) + ")");
  runDatabaseList(c, db_, std::move(shape), nullptr);
}

void DatabaseHandler::ResellerList(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  Result<models::Reseller> reseller = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (dbshared::storableID(claims->UserID))
    reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  dbListShape shape;
  shape.joinCustomers = shape.searchCustomers = true;
  shape.countLog = "failed to count reseller databases";
  shape.listLog = "failed to list reseller databases";
  shape.scope = {models::CustomerScope::Kind::reseller, dbListParam(shape, reseller->ID)};
  shape.sources = models::resellerRowsFrom("databases", shape.scope.param);
  runDatabaseList(c, db_, std::move(shape), nullptr);
}

void DatabaseHandler::CustomerList(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return dbshared::notAuthenticated(c);
  auto customer = resolveDBCustomer(c, claims->UserID);
  if (!customer) return;
  dbListShape shape;
  shape.countLog = "failed to count customer databases";
  shape.listLog = "failed to list customer databases";
  shape.conditions.push_back("(databases.customer_id = " + dbListParam(shape, customer->ID) + ")");
  if (auto sid = c.Query("subscription_id"); !sid.empty()) {
    auto n = dbListParam(shape, sid);
    shape.conditions.push_back("(databases.subscription_id = " + n + " OR databases.subscription_id = 0)");
  }
  std::string owner = dbshared::customerName(customer->FirstName, customer->LastName);
  runDatabaseList(c, db_, std::move(shape), &owner);
}

}  // namespace hd::handlers
