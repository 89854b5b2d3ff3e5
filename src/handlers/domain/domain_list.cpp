// The read side of the domains: three paged lists (a count and one joined page each; the
// customer list reads the customer once more), single reads, and the agent lookups the
// domain routes share.
#include <charconv>
#include <optional>

#include <boost/json/array.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "db/list_page.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/domain/domain.hpp"
#include "handlers/domain/domain_rules.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/row_counts.hpp"
#include "models/list_search.hpp"
#include "models/reseller_rows.hpp"
#include "models/sites.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

void domainListInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

constexpr std::string_view kDomainJoinedFrom =
    " FROM domains LEFT JOIN customers ON customers.id = domains.customer_id"
    " LEFT JOIN sites ON sites.id = domains.site_id"
    " LEFT JOIN servers AS mail_srv ON mail_srv.id = domains.mail_server_id";
constexpr std::string_view kDomainCustomerFrom =
    " FROM domains LEFT JOIN sites ON sites.id = domains.site_id"
    " LEFT JOIN servers AS mail_srv ON mail_srv.id = domains.mail_server_id";
constexpr std::string_view kDomainJoinedNames =
    ", customers.first_name AS customer_first_name, customers.last_name AS customer_last_name";
constexpr std::string_view kDomainSiteNames =
    ", COALESCE(sites.domain, '') AS site_domain, COALESCE(mail_srv.name, '') AS mail_server_name";

// `narrow` (the administrators' and resellers' search): the conditions test the narrow search
// rows (list_search.hpp) under the domains' name, so they name its id and customer_id only;
// the count reads those rows alone and the page its domains by id.
struct domainListFilter {
  std::string cond;
  db::Params params;
  bool narrow = false;
  std::int64_t hits = -1;  // the count, once known
  models::CustomerScope scope;  // the customers a search may match by their names
  std::vector<std::string> sources;  // the rows listed (reseller_rows.hpp); none: the table
  void add(std::string_view c) {
    if (!cond.empty()) cond += " AND ";
    cond += c;
  }
  std::string next() const { return "$" + std::to_string(params.size() + 1); }
  std::string where() const { return cond.empty() ? std::string() : " WHERE " + cond; }
  std::string countFrom() const { return narrow ? "domain_search AS domains" : "domains"; }
  std::string pageWhere() const {
    return narrow ? " WHERE " + db::amongHits("domains", "SELECT domains.id FROM domain_search AS domains" + where(), hits)
                  : where();
  }
  // An id filter given as query text: a value that is no id matches nothing.
  void addID(std::string_view column, std::string_view text) {
    std::uint64_t id = 0;
    bool ok = !text.empty() && text.size() <= 20;
    for (char ch : text) ok = ok && ch >= '0' && ch <= '9';
    if (ok) ok = std::from_chars(text.data(), text.data() + text.size(), id).ec == std::errc();
    if (!ok) return add("false");
    add(std::string(column) + " = " + next());
    params.emplace_back(id);
  }
};

std::string domainCell(const pqxx::row& row, const char* col) {
  const auto f = row[col];
  return f.is_null() ? std::string() : std::string(f.c_str());
}

struct domainListShape {
  bool joinCustomers;
  // The search tests the domain's name and, with customerNames, its customer's first and
  // last name (and e-mail with customerEmail).
  bool customerNames = false;
  bool customerEmail = false;
};

// Count and page. `customerName` set: every item carries it (the customer list).
struct domainPage {
  std::int64_t total = 0;
  json::array items;
};

Result<std::int64_t> domainCount(db::DB& db, domainListFilter& f) {
  // Conditions name the domains' own columns only: the joins add nothing to count. The whole
  // table's count is kept by triggers (row_counts.hpp).
  auto r = db.query(!f.sources.empty() ? db::countInSources(f.where(), f.sources)
                    : f.cond.empty()     ? models::rowCountSQL("domains")
                                         : "SELECT count(*) FROM " + f.countFrom() + f.where(),
                    f.params);
  if (!r) return std::unexpected(r.error());
  f.hits = (*r)[0][0].as<std::int64_t>();
  return f.hits;
}

Result<json::array> domainPageRows(db::DB& db, const domainListShape& s, const domainListFilter& f,
                                   const http::PaginationParams& p, const std::string* customerName) {
  db::Params params = f.params;
  const std::string limit = "$" + std::to_string(params.size() + 1);
  const std::string offset = "$" + std::to_string(params.size() + 2);
  params.emplace_back(p.PerPage);
  params.emplace_back(p.Offset());
  const std::string dir = p.Order == "desc" ? "desc" : "asc";
  // The page is cut from the domains' ids alone, then joined: a page far down the list joins
  // its own rows only.
  const std::string key = domainSortColumns.orderBy(p.Sort, p.Order) + ", domains.id " + dir;
  std::string from(s.joinCustomers ? kDomainJoinedFrom : kDomainCustomerFrom);
  from.replace(from.find(" FROM domains"), 13, " FROM " + db::pageRowsOf("domains", f.pageWhere(), key, limit, offset, f.sources));
  std::string sql = "SELECT " + db::selectColumns<models::Domain>("domains") +
                    std::string(s.joinCustomers ? kDomainJoinedNames : "") + std::string(kDomainSiteNames) + from +
                    " ORDER BY " + key;
  auto rows = db.query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  auto domains = db::recordsOf<models::Domain>(*rows);
  json::array items;
  items.reserve(domains.size());
  for (std::size_t i = 0; i < domains.size(); ++i) {
    const auto& row = (*rows)[static_cast<pqxx::result::size_type>(i)];
    std::string name = customerName ? *customerName
                                    : domainCell(row, "customer_first_name") + " " + domainCell(row, "customer_last_name");
    items.emplace_back(domainrules::domainListItem(domains[i], name, domainCell(row, "site_domain"),
                                                   domainCell(row, "mail_server_name")));
  }
  return items;
}

void domainAddSearch(domainListFilter& f, const domainListShape& s, const std::string& search) {
  if (search.empty()) return;
  // The text is used as given: "%" and "_" in it act as wildcards.
  const std::string ph = f.next();
  const std::string pattern = "%" + search + "%";
  f.params.emplace_back(pattern);
  if (!s.customerNames) {
    f.add("(domains.name ILIKE " + ph + ")");
    return;
  }
  // Equal to testing the columns on the joined row, but the customers' columns become the set
  // of matching customers' ids, so every test is on the narrow row's own columns. A reseller's
  // search reads only its own domains (reseller_rows.hpp) and customers.
  if (f.scope.kind != models::CustomerScope::Kind::all) {
    f.add("(domains.name ILIKE " + ph + " OR " +
          models::customerNamesMatch("domains.customer_id", pattern, ph, s.customerEmail, f.scope) + ")");
    return;
  }
  f.narrow = true;
  f.add("(" + models::searchRowsMatch({"name"}, ph, "domains.") + " OR " +
        models::customerNamesMatch("domains.customer_id", pattern, ph, s.customerEmail) + ")");
}

}  // namespace

// ---- lists ----

void DomainHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  const domainListShape shape{true, true, true};
  domainListFilter f;
  if (auto cid = c.Query("customer_id"); !cid.empty()) f.addID("domains.customer_id", cid);
  domainAddSearch(f, shape, p.Search);
  auto total = domainCount(db_, f);
  if (!total) {
    log::error("failed to count domains", {{"error", total.error()}});
    return domainListInternalError(c);
  }
  auto items = domainPageRows(db_, shape, f, p, nullptr);
  if (!items) {
    log::error("failed to list domains", {{"error", items.error()}});
    return domainListInternalError(c);
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(*items), *total, p).ToJSON(), "OK");
}

void DomainHandler::ResellerList(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  auto p = http::ParsePagination(c);
  const domainListShape shape{true, true, false};
  domainListFilter f;
  f.scope = {models::CustomerScope::Kind::reseller, f.next()};
  f.sources = models::resellerRowsFrom("domains", f.scope.param);
  f.params.emplace_back(reseller->ID);
  domainAddSearch(f, shape, p.Search);
  // Read failures give an empty page, as the reseller list always answered.
  auto total = domainCount(db_, f);
  auto items = domainPageRows(db_, shape, f, p, nullptr);
  http::Success(c, 200,
                http::MakePaginatedResponse(items ? std::move(*items) : json::array{}, total ? *total : 0, p).ToJSON(),
                "OK");
}

void DomainHandler::CustomerList(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto p = http::ParsePagination(c);
  const domainListShape shape{false};
  domainListFilter f;
  f.add("domains.customer_id = " + f.next());
  f.params.emplace_back(*customerID);
  if (auto sub = c.Query("subscription_id"); !sub.empty()) f.addID("domains.subscription_id", sub);
  domainAddSearch(f, shape, p.Search);
  auto total = domainCount(db_, f);
  if (!total) {
    log::error("failed to count customer domains", {{"error", total.error()}});
    return domainListInternalError(c);
  }
  std::string name = " ";
  if (auto cust = db_.find<models::Customer>(*customerID)) name = cust->FirstName + " " + cust->LastName;
  auto items = domainPageRows(db_, shape, f, p, &name);
  if (!items) {
    log::error("failed to list customer domains", {{"error", items.error()}});
    return domainListInternalError(c);
  }
  http::Success(c, 200, http::MakePaginatedResponse(std::move(*items), *total, p).ToJSON(), "OK");
}

// ---- reads ----

bool DomainHandler::fetchDomainWithJoins(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  domainListFilter f;
  f.add("domains.id = " + f.next());
  f.params.emplace_back(id);
  if (customerID != 0) {
    f.add("domains.customer_id = " + f.next());
    f.params.emplace_back(customerID);
  }
  http::PaginationParams one;
  one.PerPage = 1;
  auto items = domainPageRows(db_, {true}, f, one, nullptr);
  if (!items && items.error().is(db::kNotFound)) items = json::array{};  // an id beyond the stored range
  if (!items) {
    log::error("failed to fetch domain", {{"error", items.error()}, {"domain_id", id}});
    domainListInternalError(c);
    return false;
  }
  if (items->empty()) {
    http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    return false;
  }
  http::Success(c, 200, std::move((*items)[0]), "OK");
  return true;
}

void DomainHandler::AdminGet(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  fetchDomainWithJoins(c, *id, 0);
}

void DomainHandler::CustomerGet(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  fetchDomainWithJoins(c, *id, *customerID);
}

// ---- agents ----

agent::ClientPtr DomainHandler::agentForDomain(const models::Domain& d) {
  if (!resolver_) return nullptr;
  if (d.SiteID.value_or(0) != 0) {
    auto site = db_.find<models::Site>(*d.SiteID);
    if (site && site->ServerID != 0)
      if (auto client = resolver_->ForServer(site->ServerID); client && *client) return *client;
  }
  if (auto client = resolver_->ForRole("web"); client && *client) return *client;
  return nullptr;
}

void DomainHandler::applyRedirectVhost(const CancelToken& cancel, const models::Domain& d) {
  // A target stored before the routes checked it stays off the web server.
  if (!domainrules::isRedirectTarget(d.RedirectURL) || !domainrules::isRedirectType(d.RedirectType)) {
    log::warn("redirect vhost: stored target refused", {{"domain", d.Name}});
    return;
  }
  auto client = agentForDomain(d);
  if (!client) {
    log::warn("redirect vhost: no agent available", {{"domain", d.Name}});
    return;
  }
  agent::CreateRedirectVhostRequest req;
  req.Domain = d.Name;
  if (d.SiteID.value_or(0) != 0) req.Aliases = services::loadAliasNamesForSite(db_, *d.SiteID);
  req.RedirectURL = d.RedirectURL;
  req.RedirectType = domainrules::redirectStatus(d.RedirectType);
  req.SSLEnabled = d.SSLEnabled;
  if (auto st = client->CreateRedirectVhost(cancel, req); !st) {
    log::error("redirect vhost creation failed", {{"domain", d.Name}, {"error", st.error()}});
    return;
  }
  log::info("redirect vhost applied", {{"domain", d.Name}, {"target", d.RedirectURL}});
}

}  // namespace hd::handlers
