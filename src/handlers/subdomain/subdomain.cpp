// Subdomain routes and their background steps. The row is the record of truth: a failed
// background step is logged (or ends silently) and never undoes it.
#include "handlers/subdomain/subdomain.hpp"

#include <charconv>

#include <boost/json/array.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/public_ipv4.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "services/domain_change.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

struct subdomainRequest {
  std::uint64_t DomainID = 0;
  std::uint64_t SiteID = 0;
  std::string Name;
  std::string PHPVersion;
};
HD_BINDING(subdomainRequest, (DomainID, "domain_id", "required"), (SiteID, "site_id", "required"),
           (Name, "name", "required"), (PHPVersion, "php_version", ""))

namespace {

std::optional<std::uint64_t> subdomainCustomerOf(const http::Context& c, db::DB& db) {
  auto uid = http::GetUserID(c);
  if (!uid) return std::nullopt;
  auto cust = db.first<models::Customer>(db::where("user_id = $1", *uid));
  if (!cust) return std::nullopt;
  return cust->ID;
}

// The caller's customer row; none answers 403 "customer not found".
std::optional<std::uint64_t> subdomainCallerCustomer(http::Context& c, db::DB& db) {
  auto id = subdomainCustomerOf(c, db);
  if (!id) http::Failure(c, 403, "customer not found", "");
  return id;
}

bool subdomainParseID(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

agent::DNSRRset subdomainRRset(const models::Subdomain& s, const std::string& ip) {
  agent::DNSRRset rr;
  rr.Name = s.FullName + ".";
  rr.Type = "A";
  if (ip.empty()) {
    rr.ChangeType = "DELETE";
  } else {
    rr.TTL = 3600;
    rr.ChangeType = "REPLACE";
    rr.Records.push_back(agent::DNSRecord{ip, false});
  }
  return rr;
}

}  // namespace

// ---- lists ----

void SubdomainHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  std::string cond = "full_name ILIKE $1";
  db::Params params{std::string("%" + p.Search + "%")};
  std::int64_t total = 0;
  std::vector<models::Subdomain> rows;
  bool none = false;
  if (auto text = c.Query("customer_id"); !text.empty()) {
    std::uint64_t id = 0;
    none = !subdomainParseID(text, id);
    params.emplace_back(id);
    cond += " AND customer_id = $2";
  }
  if (!none) {
    if (auto n = db_.count<models::Subdomain>(db::Query{cond, params, {}, -1, 0})) total = *n;
    auto page = db_.list<models::Subdomain>(db::Query{cond, params, "id DESC", p.PerPage, p.Offset()});
    if (page) rows = std::move(*page);
  }
  http::Success(c, 200, http::MakePaginatedResponse(db::toJSON(rows), total, p).ToJSON(), "OK");
}

void SubdomainHandler::CustomerList(http::Context& c) {
  auto customerID = subdomainCustomerOf(c, db_);
  if (!customerID) return http::Success(c, 200, boost::json::array{}, "OK");
  std::string cond = "customer_id = $1";
  db::Params params{*customerID};
  if (auto sub = c.Query("subscription_id"); !sub.empty()) {
    std::uint64_t id = 0;
    if (!subdomainParseID(sub, id)) return http::Success(c, 200, boost::json::array{}, "OK");
    params.emplace_back(id);
    cond += " AND subscription_id = $2";
  }
  auto rows = db_.list<models::Subdomain>(db::Query{cond, params, "id DESC", -1, 0});
  http::Success(c, 200, rows ? db::toJSON(*rows) : boost::json::array{}, "OK");
}

// ---- creation ----

void SubdomainHandler::AdminCreate(http::Context& c) { createSubdomain(c, 0); }

void SubdomainHandler::CustomerCreate(http::Context& c) {
  auto customerID = subdomainCallerCustomer(c, db_);
  if (!customerID) return;
  createSubdomain(c, *customerID);
}

void SubdomainHandler::createSubdomain(http::Context& c, std::uint64_t customerID) {
  subdomainRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  if (!isHostLabelSequence(req.Name)) return http::Failure(c, 400, "invalid subdomain name", "");

  auto domain = customerID == 0 ? db_.find<models::Domain>(req.DomainID)
                                : db_.first<models::Domain>(
                                      db::where("id = $1 AND customer_id = $2", req.DomainID, customerID));
  if (!domain) return http::Failure(c, 400, "domain not found", "Domain nicht gefunden");
  auto site = customerID == 0
                  ? db_.find<models::Site>(req.SiteID)
                  : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site) return http::Failure(c, 400, "site not found", "Site nicht gefunden");

  // Held to the package of the domain's customer, administrators too.
  if (!quotaCheck(c, db_, domain->CustomerID, "perm_create_subdomains", "subdomain")) return;

  // The full name may be another owner's name (or sit below one): never taken over.
  const std::string fullName = req.Name + "." + domain->Name;
  auto held = services::heldByOtherOwner(db_, fullName, domain->CustomerID);
  if (!held) {
    log::error("failed to check subdomain name", {{"error", held.error()}, {"full_name", fullName}});
    return http::Failure(c, 500, "db error", "");
  }
  if (*held) return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");

  models::Subdomain sub;
  sub.DomainID = domain->ID;
  sub.SiteID = site->ID;
  sub.SubscriptionID = domain->SubscriptionID;
  sub.CustomerID = domain->CustomerID;
  sub.Name = req.Name;
  sub.FullName = fullName;
  sub.DocumentRoot = site->DocumentRoot + "/" + req.Name;
  sub.PHPVersion = req.PHPVersion.empty() ? "8.4" : req.PHPVersion;
  sub.Active = true;
  if (auto st = db_.insert(sub); !st) {
    // The full name exists already (the customer's own, or one written since the check).
    if (st.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    log::error("failed to create subdomain", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  backgroundPool().submit([db = db_, resolver = resolver_, sub, s = *site] { applySubdomain(db, resolver, sub, s); });
  backgroundPool().submit([db = db_, resolver = resolver_, siteID = site->ID, name = sub.FullName]() mutable {
    services::ReconfigureSiteForDomainChange(db, resolver, siteID, name, "subdomain-create");
  });
  backgroundPool().submit([db = db_, resolver = resolver_, siteID = site->ID]() mutable {
    services::ReissueSSLForSite(db, resolver, siteID);
  });

  log::info("subdomain created", {{"id", sub.ID}, {"full_name", sub.FullName}});
  http::Success(c, 201, db::toJSON(sub), "Subdomain erstellt");
}

void SubdomainHandler::applySubdomain(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub,
                                      models::Site site) {
  const auto none = CancelToken::none();
  if (resolver && site.ServerID != 0)
    if (auto client = resolver->ForServer(site.ServerID); client && *client)
      (void)(*client)->FMkdir(none, site.LinuxUsername, sub.Name);
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) return;
  const std::string ip = firstPublicIPv4(db, site.ServerID);
  if (ip.empty()) return;
  auto domain = db.find<models::Domain>(sub.DomainID);
  if (!domain) return;
  (void)(*dns)->DNSPatchRecords(none, domain->Name, {subdomainRRset(sub, ip)});
  log::info("subdomain DNS applied", {{"name", sub.FullName}, {"ip", ip}});
}

// ---- deletion ----

void SubdomainHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteSubdomain(c, *id, 0);
}

void SubdomainHandler::CustomerDelete(http::Context& c) {
  auto customerID = subdomainCallerCustomer(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteSubdomain(c, *id, *customerID);
}

void SubdomainHandler::deleteSubdomain(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto sub = customerID == 0
                 ? db_.find<models::Subdomain>(id)
                 : db_.first<models::Subdomain>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!sub) return http::Failure(c, 404, "not found", "");
  if (auto gone = db_.remove<models::Subdomain>(sub->ID); !gone) return http::Failure(c, 500, "db error", "");

  backgroundPool().submit([db = db_, resolver = resolver_, s = *sub] { removeSubdomain(db, resolver, s); });
  if (const std::uint64_t siteID = sub->SiteID; siteID != 0) {
    backgroundPool().submit([db = db_, resolver = resolver_, siteID, name = sub->FullName]() mutable {
      services::ReconfigureSiteForDomainChange(db, resolver, siteID, name, "subdomain-delete");
    });
    backgroundPool().submit([db = db_, resolver = resolver_, siteID]() mutable {
      services::ReissueSSLForSite(db, resolver, siteID);
    });
  }
  http::Success(c, 200, nullptr, "Subdomain gelöscht");
}

void SubdomainHandler::removeSubdomain(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub) {
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) return;
  auto domain = db.find<models::Domain>(sub.DomainID);
  if (!domain) return;
  (void)(*dns)->DNSPatchRecords(CancelToken::none(), domain->Name, {subdomainRRset(sub, "")});
  log::info("subdomain DNS removed", {{"name", sub.FullName}});
}

}  // namespace hd::handlers
