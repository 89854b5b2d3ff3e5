// Domain alias routes and their background steps. Nothing after the alias row is undone:
// a failed domain row or background step is logged and the answer stands.
#include "handlers/domain_alias/domain_alias.hpp"

#include <boost/json/array.hpp>

#include "agent/call_origin.hpp"
#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "db/list_page.hpp"
#include "handlers/common/public_ipv4.hpp"
#include "handlers/common/site_name_steps.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/row_counts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"
#include "services/domain_change.hpp"
#include "services/pending_create.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

struct aliasRequest {
  std::uint64_t DomainID = 0;
  std::string Name;
};
HD_BINDING(aliasRequest, (DomainID, "domain_id", "required"), (Name, "name", "required"))

namespace {

std::string aliasZoneName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

}  // namespace

struct DomainAliasArea : SiteNameSteps<DomainAliasArea, models::DomainAlias> {
  static constexpr SiteNameTexts texts{"alias-delete", "Alias gelöscht"};
  static constexpr SiteNameColumn nameColumn{"domain_aliases", "name"};
  static constexpr std::string_view pendingKind = services::kPendingDomainAlias;

  static constexpr SiteNameList list{"alias_search", {"customer_id", "domain_id"}};
  static void create(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver,
                     std::optional<std::uint64_t> caller);
  static void applyAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias, models::Site site);
  // The site the alias's steps work on: its domain's, else by the domain's name within the
  // domain's customer.
  static Result<models::Site> siteForSteps(db::DB& db, const models::Domain& target);

  static std::uint64_t siteOf(db::DB& db, const Record& alias) {
    if (auto d = db.find<models::Domain>(alias.DomainID)) return d->SiteID.value_or(0);
    return 0;
  }
  static std::string hostName(const Record& alias) { return alias.Name; }

  // Only the zone the alias's own customer holds goes: its row (stored with or without the
  // final dot, in any letter case) and, when no other row of the name is left, the server's
  // zone. A row of the name under another owner keeps both.
  static void removeDNS(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias) {
    if (!resolver) return;
    auto dns = resolver->ForRole("dns");
    if (!dns || !*dns) return;
    const std::string zone = aliasZoneName(alias.Name);
    const std::string sameName = "lower(zone_name) IN (lower($1), lower($1) || '.')";
    auto own = db.count<models::DNSZone>(db::where(sameName + " AND customer_id = $2", zone, alias.CustomerID));
    auto all = db.count<models::DNSZone>(db::where(sameName, zone));
    if (!own || !all) {
      log::warn("alias: zone rows not read, zone kept", {{"alias", zone}, {"error", (!own ? own : all).error()}});
      return;
    }
    if (*own == 0) return;
    if (*all == *own) {
      if (auto st = (*dns)->DNSDeleteZone(CancelToken::none(), zone); !st)
        log::warn("alias: DNS zone deletion failed", {{"alias", zone}, {"error", st.error()}});
    }
    (void)db.removeWhere<models::DNSZone>(db::where(sameName + " AND customer_id = $2", zone, alias.CustomerID));
    log::info("alias DNS zone removed", {{"alias", zone}, {"server_zone", *all == *own}});
  }
};

// ---- creation ----

void DomainAliasArea::create(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver,
                             std::optional<std::uint64_t> caller) {
  const std::uint64_t customerID = caller.value_or(0);
  aliasRequest req;
  // The name reaches web-server configuration and DNS as sent.
  auto target = requestedDomain(c, db, req, customerID, isBoundHostNameValid, "invalid domain name",
                                customerID == 0 ? 400 : 403);
  if (!target) return;

  const std::uint64_t owner = customerID == 0 ? target->CustomerID : customerID;
  if (!quotaCheck(c, db, owner, "perm_create_domain_aliases", "domain_alias")) return;

  if (customerID != 0 && target->SubscriptionID != 0) {
    auto n = db.count<models::Subscription>(
        db::where("id = $1 AND customer_id = $2", target->SubscriptionID, customerID));
    if (!n || *n == 0) return http::Failure(c, 403, "subscription mismatch", "Ungültige Subscription");
  }

  if (isPublicSuffix(req.Name)) return Refuse(c, kPublicSuffixDomain);
  models::DomainAlias alias;
  alias.DomainID = target->ID;
  alias.SubscriptionID = target->SubscriptionID;
  alias.CustomerID = target->CustomerID;
  alias.Name = req.Name;
  models::Domain d;
  d.Name = req.Name;
  d.Status = "active";
  d.SubscriptionID = target->SubscriptionID;
  d.SiteID = target->SiteID;
  d.MailServerID = target->MailServerID;
  d.CustomerID = target->CustomerID;
  // The rows claim the name before any server hears of it: the quota again and the name (no
  // alias name again, the caller's own too, nor another owner's name, nor a name below one
  // of theirs) under the name's and the quota's keys, which every server process shares
  // (services/claim.hpp).
  // The steps after the answer are recorded with the rows; the background task drops the
  // record once it ran them, the settle runs them when a killed server did not.
  // The record names the DNS server its first step calls: a hung one holds only its own
  // records in the settle.
  std::uint64_t dnsServerID = 0;
  if (resolver)
    if (auto dns = resolver->ForRoleServer("dns")) dnsServerID = dns->serverID;
  services::PendingRow pending(services::kPendingDomainAlias, dnsServerID, req.Name, target->Name);
  pending.steps("zone, site");
  services::Claim claim;
  claim.name(req.Name);
  claimQuotaPlaces(db, claim, owner, "domain_alias");
  auto claimed = claim.run(db, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, owner, "perm_create_domain_aliases", "domain_alias") ||
        !siteNameFree(c, tx, req.Name, target->CustomerID, nameColumn, "failed to check domain alias name", "alias"))
      return std::unexpected(services::claimAnswered());
    if (auto st = tx.insert(alias); !st) return st;
    if (auto st = tx.savepoint([&](db::Tx& sp) { return sp.insert(d); }); !st)
      log::warn("alias: domain record creation failed (may already exist)",
                {{"alias", req.Name}, {"error", st.error()}});
    return pending.hold(tx, alias);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    // Written since the check by a request at the same time.
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    if (customerID == 0) log::error("failed to create domain alias", {{"error", claimed.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  auto site = siteForSteps(db, *target);
  if (site)
    backgroundPool().submit([db, resolver, alias, s = *site, pending]() mutable {
      applyAlias(db, resolver, alias, s);
      (void)pending.recordSteps(db, "");
    });
  else
    (void)pending.recordSteps(db, "");

  http::Success(c, 201, db::toJSON(alias), "Alias erstellt");
}

Result<models::Site> DomainAliasArea::siteForSteps(db::DB& db, const models::Domain& target) {
  // The fallback by name stays within the domain's customer.
  return target.SiteID.value_or(0) != 0
             ? db.find<models::Site>(*target.SiteID)
             : db.first<models::Site>(db::where("domain = $1 AND customer_id = $2", target.Name, target.CustomerID));
}

services::PendingKind domainAliasPendingKind(agent::ResolverPtr resolver) {
  return services::finishingKind(
      services::kPendingDomainAlias,
      [resolver](db::DB db, const models::PendingCreate& rec, const CancelToken&) -> Status {
        auto alias = db.find<models::DomainAlias>(rec.RowID);
        if (!alias) return alias.error().is(db::kNotFound) ? ok() : Status(std::unexpected(alias.error()));
        auto target = db.find<models::Domain>(alias->DomainID);
        if (!target) return target.error().is(db::kNotFound) ? ok() : Status(std::unexpected(target.error()));
        auto site = DomainAliasArea::siteForSteps(db, *target);
        if (!site) return site.error().is(db::kNotFound) ? ok() : Status(std::unexpected(site.error()));
        DomainAliasArea::applyAlias(db, resolver, *alias, *site);
        return ok();
      });
}

// The name's zone pointing it and its "www." name at the site server's public IPv4 address,
// then the site's full re-send and the reissue of its certificate. Run again after a kill:
// a zone the DNS server or a row already holds is kept.
void DomainAliasArea::applyAlias(db::DB db, agent::ResolverPtr resolver, models::DomainAlias alias,
                                 models::Site site) {
  if (!resolver) return;
  auto dns = resolver->ForRole("dns");
  if (!dns || !*dns) {
    log::warn("alias: no DNS server available", {{"alias", alias.Name}});
    return;
  }
  agent::CallOrigin origin(resolver->BoundOf(site.ServerID));  // the DNS server is shared
  const std::string ip = firstPublicIPv4(db, site.ServerID);
  if (ip.empty()) {
    log::warn("alias: no server IP found", {{"alias", alias.Name}});
    return;
  }
  const std::string zone = aliasZoneName(alias.Name);
  const auto none = CancelToken::none();
  if (auto z = (*dns)->DNSCreateZone(none, zone, "Native"); !z)
    log::warn("alias: DNS zone creation failed (may already exist)", {{"alias", zone}, {"error", z.error()}});
  (void)(*dns)->DNSPatchRecords(none, zone, {hostARecordSet(zone + ".", ip), hostARecordSet("www." + zone + ".", ip)});
  auto held = db.count<models::DNSZone>(
      db::where("lower(zone_name) IN (lower($1), lower($1) || '.') AND customer_id = $2", zone, alias.CustomerID));
  if (held && *held == 0) {
    models::DNSZone row;
    row.CustomerID = alias.CustomerID;
    row.SubscriptionID = alias.SubscriptionID;
    row.ZoneName = zone;
    row.Kind = "Native";
    (void)db.insert(row);
  }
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

template class TwinRoutes<DomainAliasArea>;

}  // namespace hd::handlers
