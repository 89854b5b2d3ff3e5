// Domain alias routes and their background steps. Nothing after the alias row is undone:
// a failed domain row or background step is logged and the answer stands.
#include "handlers/domain_alias/domain_alias.hpp"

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
#include "models/hosting.hpp"
#include "services/domain_change.hpp"
#include "services/name_ownership.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

struct aliasRequest {
  std::uint64_t DomainID = 0;
  std::string Name;
};
HD_BINDING(aliasRequest, (DomainID, "domain_id", "required"), (Name, "name", "required"))

namespace {

// The caller's customer row; none answers 403 "customer not found".
std::optional<std::uint64_t> aliasCallerCustomer(http::Context& c, db::DB& db) {
  auto uid = http::GetUserID(c);
  if (uid) {
    auto cust = db.first<models::Customer>(db::where("user_id = $1", *uid));
    if (cust) return cust->ID;
  }
  http::Failure(c, 403, "customer not found", "");
  return std::nullopt;
}

std::optional<std::uint64_t> aliasCustomerOf(const http::Context& c, db::DB& db) {
  auto uid = http::GetUserID(c);
  if (!uid) return std::nullopt;
  auto cust = db.first<models::Customer>(db::where("user_id = $1", *uid));
  if (!cust) return std::nullopt;
  return cust->ID;
}

// An id given as query text; a value that is no id matches nothing.
bool aliasParseID(std::string_view text, std::uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  for (char ch : text)
    if (ch < '0' || ch > '9') return false;
  return std::from_chars(text.data(), text.data() + text.size(), out).ec == std::errc();
}

std::string aliasZoneName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

agent::DNSRRset aliasARecord(std::string name, const std::string& ip) {
  agent::DNSRRset rr;
  rr.Name = std::move(name);
  rr.Type = "A";
  rr.TTL = 3600;
  rr.ChangeType = "REPLACE";
  rr.Records.push_back(agent::DNSRecord{ip, false});
  return rr;
}

}  // namespace

// ---- lists ----

void DomainAliasHandler::AdminList(http::Context& c) {
  auto p = http::ParsePagination(c);
  std::string cond = "name ILIKE $1";
  db::Params params{std::string("%" + p.Search + "%")};
  bool none = false;
  for (const char* key : {"customer_id", "domain_id"}) {
    auto text = c.Query(key);
    if (text.empty()) continue;
    std::uint64_t id = 0;
    if (!aliasParseID(text, id)) {
      none = true;
      break;
    }
    params.emplace_back(id);
    cond += " AND " + std::string(key) + " = $" + std::to_string(params.size());
  }
  std::int64_t total = 0;
  std::vector<models::DomainAlias> rows;
  if (!none) {
    if (auto n = db_.count<models::DomainAlias>(db::Query{cond, params, {}, -1, 0})) total = *n;
    auto page = db_.list<models::DomainAlias>(db::Query{cond, params, "id DESC", p.PerPage, p.Offset()});
    if (page) rows = std::move(*page);
  }
  http::Success(c, 200, http::MakePaginatedResponse(db::toJSON(rows), total, p).ToJSON(), "OK");
}

void DomainAliasHandler::CustomerList(http::Context& c) {
  auto customerID = aliasCustomerOf(c, db_);
  if (!customerID) return http::Success(c, 200, boost::json::array{}, "OK");
  std::string cond = "customer_id = $1";
  db::Params params{*customerID};
  if (auto sub = c.Query("subscription_id"); !sub.empty()) {
    std::uint64_t id = 0;
    if (!aliasParseID(sub, id)) return http::Success(c, 200, boost::json::array{}, "OK");
    params.emplace_back(id);
    cond += " AND subscription_id = $2";
  }
  auto rows = db_.list<models::DomainAlias>(db::Query{cond, params, "id DESC", -1, 0});
  http::Success(c, 200, rows ? db::toJSON(*rows) : boost::json::array{}, "OK");
}

// ---- creation ----

void DomainAliasHandler::AdminCreate(http::Context& c) { createAlias(c, 0); }

void DomainAliasHandler::CustomerCreate(http::Context& c) {
  auto customerID = aliasCallerCustomer(c, db_);
  if (!customerID) return;
  createAlias(c, *customerID);
}

void DomainAliasHandler::createAlias(http::Context& c, std::uint64_t customerID) {
  aliasRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  // The name reaches web-server configuration and DNS as sent.
  if (!isBoundHostNameValid(req.Name)) return http::Failure(c, 400, "invalid domain name", "");

  auto target = customerID == 0 ? db_.find<models::Domain>(req.DomainID)
                                : db_.first<models::Domain>(
                                      db::where("id = $1 AND customer_id = $2", req.DomainID, customerID));
  if (!target) return http::Failure(c, customerID == 0 ? 400 : 403, "domain not found", "Domain nicht gefunden");

  const std::uint64_t owner = customerID == 0 ? target->CustomerID : customerID;
  if (!quotaCheck(c, db_, owner, "perm_create_domain_aliases", "domain_alias")) return;

  if (customerID != 0 && target->SubscriptionID != 0) {
    auto n = db_.count<models::Subscription>(
        db::where("id = $1 AND customer_id = $2", target->SubscriptionID, customerID));
    if (!n || *n == 0) return http::Failure(c, 403, "subscription mismatch", "Ungültige Subscription");
  }

  // Neither the name nor a name below another owner's domain or zone may be taken over.
  auto held = services::heldByOtherOwner(db_, req.Name, target->CustomerID);
  if (!held) {
    log::error("failed to check domain alias name", {{"error", held.error()}, {"alias", req.Name}});
    return http::Failure(c, 500, "db error", "");
  }
  if (*held) return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");

  models::DomainAlias alias;
  alias.DomainID = target->ID;
  alias.SubscriptionID = target->SubscriptionID;
  alias.CustomerID = target->CustomerID;
  alias.Name = req.Name;
  if (auto st = db_.insert(alias); !st) {
    if (customerID == 0) log::error("failed to create domain alias", {{"error", st.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  models::Domain d;
  d.Name = req.Name;
  d.Status = "active";
  d.SubscriptionID = target->SubscriptionID;
  d.SiteID = target->SiteID;
  d.MailServerID = target->MailServerID;
  d.CustomerID = target->CustomerID;
  if (auto st = db_.insert(d); !st)
    log::warn("alias: domain record creation failed (may already exist)",
              {{"alias", req.Name}, {"error", st.error()}});

  // The fallback by name stays within the domain's customer.
  auto site = target->SiteID.value_or(0) != 0
                  ? db_.find<models::Site>(*target->SiteID)
                  : db_.first<models::Site>(
                        db::where("domain = $1 AND customer_id = $2", target->Name, target->CustomerID));
  if (site)
    backgroundPool().submit([db = db_, resolver = resolver_, alias, s = *site] { applyAlias(db, resolver, alias, s); });

  http::Success(c, 201, db::toJSON(alias), "Alias erstellt");
}

void DomainAliasHandler::applyAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias,
                                    models::Site site) {
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) {
    log::warn("alias: no DNS server available", {{"alias", alias.Name}});
    return;
  }
  const std::string ip = firstPublicIPv4(db, site.ServerID);
  if (ip.empty()) {
    log::warn("alias: no server IP found", {{"alias", alias.Name}});
    return;
  }
  const std::string zone = aliasZoneName(alias.Name);
  const auto none = CancelToken::none();
  if (auto z = (*dns)->DNSCreateZone(none, zone, "Native"); !z)
    log::warn("alias: DNS zone creation failed (may already exist)", {{"alias", zone}, {"error", z.error()}});
  (void)(*dns)->DNSPatchRecords(none, zone, {aliasARecord(zone + ".", ip), aliasARecord("www." + zone + ".", ip)});
  models::DNSZone row;
  row.CustomerID = alias.CustomerID;
  row.SubscriptionID = alias.SubscriptionID;
  row.ZoneName = zone;
  row.Kind = "Native";
  (void)db.insert(row);
  log::info("alias DNS zone created", {{"alias", alias.Name}, {"ip", ip}});

  agent::ClientPtr client;
  if (auto s = resolver->ForServer(site.ServerID); s && *s) client = *s;
  if (!client) client = resolver->DefaultClient();
  if (client) {
    // The full configuration: a request with only the names would switch off the site's
    // performance, firewall and application settings.
    auto req = services::buildSiteReconfigureRequest(db, site);
    if (auto st = client->ReconfigureSite(none, site.LinuxUsername, req); !st)
      log::warn("alias: nginx reconfigure failed", {{"alias", alias.Name}, {"error", st.error()}});
    else
      log::info("alias: nginx reconfigured with alias", {{"alias", alias.Name}, {"site", site.Domain}});
  }
  backgroundPool().submit([db, resolver, id = site.ID]() mutable { services::ReissueSSLForSite(db, resolver, id); });
}

// ---- deletion ----

void DomainAliasHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteAlias(c, *id, 0);
}

void DomainAliasHandler::CustomerDelete(http::Context& c) {
  auto customerID = aliasCallerCustomer(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteAlias(c, *id, *customerID);
}

void DomainAliasHandler::deleteAlias(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto alias = customerID == 0
                   ? db_.find<models::DomainAlias>(id)
                   : db_.first<models::DomainAlias>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!alias) return http::Failure(c, 404, "not found", "");
  std::uint64_t siteID = 0;
  if (auto d = db_.find<models::Domain>(alias->DomainID)) siteID = d->SiteID.value_or(0);
  if (auto gone = db_.remove<models::DomainAlias>(alias->ID); !gone) return http::Failure(c, 500, "db error", "");

  backgroundPool().submit([db = db_, resolver = resolver_, a = *alias] { removeAlias(db, resolver, a); });
  if (siteID != 0) {
    backgroundPool().submit([db = db_, resolver = resolver_, siteID, name = alias->Name]() mutable {
      services::ReconfigureSiteForDomainChange(db, resolver, siteID, name, "alias-delete");
    });
    backgroundPool().submit([db = db_, resolver = resolver_, siteID]() mutable {
      services::ReissueSSLForSite(db, resolver, siteID);
    });
  }
  http::Success(c, 200, nullptr, "Alias gelöscht");
}

void DomainAliasHandler::removeAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias) {
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) return;
  const std::string zone = aliasZoneName(alias.Name);
  if (auto st = (*dns)->DNSDeleteZone(CancelToken::none(), zone); !st)
    log::warn("alias: DNS zone deletion failed", {{"alias", zone}, {"error", st.error()}});
  (void)db.removeWhere<models::DNSZone>(db::where("zone_name = $1", zone));
  log::info("alias DNS zone removed", {{"alias", zone}});
}

}  // namespace hd::handlers
