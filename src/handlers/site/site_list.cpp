// The read side of the sites: paged lists (two statements each: a count and one page with
// the names and web servers joined in), single reads, the on/off switch and the PHP
// versions the panel offers.
#include <charconv>
#include <optional>

#include <boost/json/array.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "db/list_page.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/site/site.hpp"
#include "handlers/site/site_rules.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "models/row_counts.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

void siteListInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

// Offered by PHPVersions when no agent list can be had. Built on the first call and shared
// afterwards; the views point at string literals, so they stay valid.
const std::vector<std::string_view>& siteListFallbackPHPVersions() {
  static const std::vector<std::string_view> v{"8.1", "8.2", "8.3", "8.4"};
  return v;
}

// A list's filter: conditions written here, the values as parameters.
struct siteListFilter {
  std::string cond;
  db::Params params;

  // Conditions are joined with AND and not bracketed here, so a condition containing OR must bring
  // its own parentheses, as the search in siteListJoined does.
  void add(std::string_view c) {
    if (!cond.empty()) cond += " AND ";
    cond += c;
  }
  // Placeholder for the value to be pushed next: $1 while params is empty, $3 once it holds two.
  // Call it before emplace_back, otherwise the number points one past the value.
  std::string next() const { return "$" + std::to_string(params.size() + 1); }
  std::string where() const { return cond.empty() ? std::string() : " WHERE " + cond; }
};

// The administrators' and resellers' list: customers joined for the search and the names,
// servers for the web server. `resellerID` narrows to one reseller's customers.
struct siteListQuery {
  // countFailed and listFailed are log texts only; the caller of the API sees the same generic 500
  // for either failure.
  const char* countFailed;
  const char* listFailed;
  std::optional<std::uint64_t> resellerID;
};

// Runs the count, then the page, with one filter behind both so that the total fits the rows. With
// a search, a reseller's statements number their values $1 reseller id, $2 pattern, $3 limit, $4
// offset; an administrator's start with the pattern at $1.
void siteListJoined(http::Context& c, db::DB& db, const siteListQuery& q) {
  auto p = http::ParsePagination(c);
  const std::string order = siteSortColumns.orderBy(p.Sort, p.Order);
  // The direction is pasted into the SQL text, so it is reduced to one of two fixed words;
  // anything other than desc sorts ascending.
  const std::string dir = p.Order == "desc" ? "desc" : "asc";

  // Conditions name the sites' id and customer_id only (customers as a set of their ids), so
  // an administrator's search tests the narrow search rows (list_search.hpp) under the sites'
  // name: the count reads them alone, through the trigram and customer indexes in one bitmap,
  // and the page its sites by id. A reseller's list reads its own sites from their reseller
  // index (reseller_rows.hpp) and searches only them and its own customers' names. The names
  // are joined to the page's rows alone.
  siteListFilter f;
  models::CustomerScope scope;
  std::vector<std::string> sources;  // none: the table
  if (q.resellerID) {
    // The reseller's placeholder is taken before its value is pushed, making it $1. It is used in
    // the sources and again in the customer name match, so one parameter serves both. No condition
    // is added to f: the sources do the narrowing.
    scope = {models::CustomerScope::Kind::reseller, f.next()};
    sources = models::resellerRowsFrom("sites", scope.param);
    f.params.emplace_back(*q.resellerID);
  }
  const bool search = !p.Search.empty();
  const bool narrow = search && !q.resellerID;
  if (search) {
    const std::string pattern = "%" + p.Search + "%";
    const std::string n = f.next();
    f.params.emplace_back(pattern);
    // The domain and the customer names share the single placeholder n, so the pattern is pushed
    // once. The outer parentheses keep the OR together should another condition be added.
    f.add("(" + (narrow ? models::searchRowsMatch({"domain"}, n, "sites.") : "sites.domain ILIKE " + n) + " OR " +
          models::customerNamesMatch("sites.customer_id", pattern, n, true, scope) + ")");
  }

  // The whole table's count is kept by triggers (row_counts.hpp).
  const std::string countSQL = !sources.empty()        ? db::countInSources(f.where(), sources)
                               : !search && f.where().empty() ? models::rowCountSQL("sites")
                                                              : std::string("SELECT count(*) FROM ") +
                                                                    (narrow ? "site_search AS " : "") + "sites" + f.where();
  auto count = db.query(countSQL, f.params);
  if (!count) {
    log::error(q.countFailed, {{"error", count.error()}});
    return siteListInternalError(c);
  }
  const std::int64_t total = (*count)[0][0].as<std::int64_t>();
  // A narrow search finds its ids in site_search first and the page then reads those sites from
  // the real table. This needs the total, so the count has to run before the page statement is
  // built.
  const std::string pageWhere =
      narrow ? " WHERE " + db::amongHits("sites", "SELECT sites.id FROM site_search AS sites" + f.where(), total)
             : f.where();

  // The limit and offset go into a copy made after the count has run. PostgreSQL refuses a
  // statement bound with more parameters than it uses, so the count must not receive them.
  db::Params params = f.params;
  const std::string limit = "$" + std::to_string(params.size() + 1);
  const std::string offset = "$" + std::to_string(params.size() + 2);
  params.emplace_back(p.PerPage);
  params.emplace_back(p.Offset());
  // The id breaks ties of the sort column, so no site shows on two pages.
  const std::string key = order + ", sites.id " + dir;
  // The sort key appears twice: inside pageRowsOf to choose the page's rows and again at the end,
  // because a join does not promise to keep the order of its input. The LEFT JOINs keep sites that
  // have no customer or server row.
  auto rows = db.query("SELECT " + db::selectColumns<models::Site>("sites") +
                           ", customers.first_name AS customer_first_name, customers.last_name AS customer_last_name, "
                           "COALESCE(servers.webserver, 'nginx') AS server_webserver FROM " +
                           db::pageRowsOf("sites", pageWhere, key, limit, offset, sources) +
                           " LEFT JOIN customers ON customers.id = sites.customer_id LEFT JOIN servers ON "
                           "servers.id = sites.server_id ORDER BY " + key,
                       params);
  if (!rows) {
    log::error(q.listFailed, {{"error", rows.error()}});
    return siteListInternalError(c);
  }
  auto sites = db::recordsOf<models::Site>(*rows);
  json::array items;
  items.reserve(sites.size());
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // Record i and result row i must describe the same site, since the joined columns are not part
    // of models::Site and are read from the raw row.
    const auto& row = (*rows)[static_cast<pqxx::result::size_type>(i)];
    // Null names read as empty strings, so a site without a customer row gets a name of just one
    // space.
    std::string name = std::string(row["customer_first_name"].c_str()) + " " + row["customer_last_name"].c_str();
    std::string_view webserver = row["server_webserver"].c_str();
    // COALESCE in the statement covers a null or a missing server; this test covers a server row
    // whose webserver is an empty string.
    items.emplace_back(siterules::toSiteListItem(sites[i], name, webserver.empty() ? "nginx" : webserver));
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), total, p).ToJSON(), "OK");
}

}  // namespace

// ---- lists ----

void SiteHandler::AdminList(http::Context& c) {
  siteListJoined(c, db_, {"failed to count sites", "failed to list sites", std::nullopt});
}

// Claims carry the user's id, not the reseller's, so the reseller row is looked up first and its
// own id narrows the list. A user without such a row gets 404 and not an empty list.
void SiteHandler::ResellerList(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  siteListJoined(c, db_, {"failed to count reseller sites", "failed to list reseller sites", reseller->ID});
}

// Reads a single customer's sites without joins. The owner condition is added first and always, so
// the subscription and search filters can only narrow within that customer.
void SiteHandler::CustomerList(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto p = http::ParsePagination(c);

  siteListFilter f;
  f.add("customer_id = " + f.next());
  f.params.emplace_back(*customerID);
  if (auto sub = c.Query("subscription_id"); !sub.empty()) {
    // A value that is no id matches no site (rather than failing the statement).
    std::uint64_t id = 0;
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer input is turned
    // away at once. 99999999999999999999 passes the length test but from_chars reports it as out
    // of range. The digit loop is needed as well: from_chars alone would read 12ab as 12 without
    // an error.
    bool numeric = sub.size() <= 20;
    for (char ch : sub) numeric = numeric && ch >= '0' && ch <= '9';
    if (numeric) numeric = std::from_chars(sub.data(), sub.data() + sub.size(), id).ec == std::errc();
    if (numeric) {
      f.add("subscription_id = " + f.next());
      f.params.emplace_back(id);
    } else {
      f.add("false");
    }
  }
  if (!p.Search.empty()) {
    f.add("sites.domain ILIKE " + f.next());
    f.params.emplace_back("%" + p.Search + "%");
  }
  // Uses the same condition and parameters as the list below, so the total counts exactly what the
  // pages run through.
  auto total = db_.count<models::Site>(db::Query{f.cond, f.params, {}, -1, 0});
  if (!total) {
    log::error("failed to count customer sites", {{"error", total.error()}});
    return siteListInternalError(c);
  }
  // As in siteListJoined, the direction is one of two fixed words and the id is appended to the
  // sort, giving sites with equal sort values a fixed order across pages.
  const std::string dir = p.Order == "desc" ? "desc" : "asc";
  auto sites = db_.list<models::Site>(db::Query{f.cond, f.params,
                                                siteSortColumns.orderBy(p.Sort, p.Order) + ", sites.id " + dir,
                                                p.PerPage, p.Offset()});
  if (!sites) {
    log::error("failed to list customer sites", {{"error", sites.error()}});
    return siteListInternalError(c);
  }
  // All listed sites belong to this customer, so one lookup serves the whole page. If it fails the
  // list is still sent, with an empty customer.
  models::Customer customer;
  if (auto got = db_.find<models::Customer>(*customerID)) customer = std::move(*got);
  json::array items;
  items.reserve(sites->size());
  for (const auto& s : *sites) items.emplace_back(siterules::toSiteListItem(s, &customer));
  http::Success(c, 200, http::MakePaginatedResponse(std::move(items), *total, p).ToJSON(), "OK");
}

// ---- reads ----

bool SiteHandler::fetchSiteWithCustomer(http::Context& c, std::uint64_t siteID, std::uint64_t customerID,
                                        models::Site& site, models::Customer& customer) {
  // A customerID of 0 means any owner. Otherwise a site of another customer is simply not found
  // and answers 404.
  auto got = customerID == 0
                 ? db_.find<models::Site>(siteID)
                 : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
  if (!got) {
    // Only a missing row is a 404; other database errors are logged and answered 500. On false the
    // response is already written, so callers just return.
    if (got.error().is(db::kNotFound)) {
      http::Failure(c, 404, "site not found", "Site nicht gefunden");
    } else {
      log::error("failed to fetch site", {{"error", got.error()}, {"site_id", siteID}});
      siteListInternalError(c);
    }
    return false;
  }
  site = std::move(*got);
  // Cleared first so that nothing the caller had in it survives a failed lookup. A missing
  // customer does not fail the read.
  customer = {};
  if (auto cust = db_.find<models::Customer>(site.CustomerID)) customer = std::move(*cust);
  return true;
}

// Follows the site's subscription to its server, not the site's own ServerID. Each gap on the way,
// from no subscription to an empty webserver field, ends in nginx, so the function has no failure
// to report.
std::string SiteHandler::resolveWebserverForSite(const models::Site& site) {
  if (site.SubscriptionID == 0) return "nginx";
  auto sub = db_.find<models::Subscription>(site.SubscriptionID);
  if (!sub || sub->ServerID.value_or(0) == 0) return "nginx";
  auto srv = db_.find<models::Server>(*sub->ServerID);
  if (!srv || srv->Webserver.empty()) return "nginx";
  return srv->Webserver;
}

void SiteHandler::AdminGet(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  models::Site site;
  models::Customer customer;
  if (!fetchSiteWithCustomer(c, *id, 0, site, customer)) return;
  http::Success(c, 200, siterules::toSiteListItem(site, &customer, resolveWebserverForSite(site)), "OK");
}

void SiteHandler::CustomerGet(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  models::Site site;
  models::Customer customer;
  if (!fetchSiteWithCustomer(c, *id, *customerID, site, customer)) return;
  // The web server is left out of this call, unlike in AdminGet, so the subscription and server
  // lookups are not made.
  http::Success(c, 200, siterules::toSiteListItem(site, &customer), "OK");
}

// ---- states ----

void SiteHandler::AdminEnable(http::Context& c) { setSiteActive(c, true); }
void SiteHandler::AdminDisable(http::Context& c) { setSiteActive(c, false); }

// The agent switches the site first and the row follows, so a failed agent call leaves the active
// flag as it was. The current state is not compared: enabling an active site calls the agent and
// writes the row again.
void SiteHandler::setSiteActive(http::Context& c, bool active) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto site = db_.find<models::Site>(*id);
  if (!site) {
    if (site.error().is(db::kNotFound)) return http::Failure(c, 404, "site not found", "Site nicht gefunden");
    log::error("failed to fetch site for state change", {{"error", site.error()}, {"site_id", *id}});
    return siteListInternalError(c);
  }
  // A site without a server has nothing to switch on an agent; only its row changes.
  if (site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    const auto& cancel = c.Request().cancel;
    auto st = active ? client->EnableSite(cancel, site->LinuxUsername) : client->DisableSite(cancel, site->LinuxUsername);
    if (!st) {
      log::error("agent enable/disable site failed",
                 {{"error", st.error()}, {"username", site->LinuxUsername}, {"active", active}});
      // 502 tells an agent's failure apart from the panel's own database errors, which answer 500.
      // The row has not been touched at this point.
      return http::Failure(c, 502, st.error().msg, "Agent konnte den Site-Status nicht ändern");
    }
  }
  if (auto st = db_.updateFields<models::Site>(site->ID, {{"active", active}}); !st) {
    log::error("failed to update site active state", {{"error", st.error()}, {"site_id", site->ID}});
    return siteListInternalError(c);
  }
  log::info("site state changed", {{"site_id", site->ID}, {"active", active}});
  json::object data;
  data["id"] = site->ID;
  data["active"] = active;
  http::Success(c, 200, std::move(data), active ? "Site erfolgreich aktiviert" : "Site erfolgreich deaktiviert");
}

// ---- PHP versions ----

void SiteHandler::PHPVersions(http::Context& c) {
  // No site is involved here, so the resolver's default client is asked. The resolver itself may
  // be null, which is handled like having no client.
  agent::ClientPtr client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (client) {
    auto versions = client->GetPHPVersions(c.Request().cancel);
    if (versions) {
      json::array out;
      for (const auto& v : *versions) out.emplace_back(v);
      return http::Success(c, 200, std::move(out), "OK");
    }
    log::warn("failed to get PHP versions from agent", {{"error", versions.error()}});
  }
  // Reached without a client or after a failed call. The answer is still 200; only the message
  // tells the fallback list from the agent's own.
  json::array fallback;
  for (auto v : siteListFallbackPHPVersions()) fallback.emplace_back(v);
  http::Success(c, 200, std::move(fallback), "OK (fallback)");
}

}  // namespace hd::handlers
