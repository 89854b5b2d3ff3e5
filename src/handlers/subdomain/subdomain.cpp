// Subdomain routes and their background steps. The row is the record of truth: a failed
// background step is logged (or ends silently) and never undoes it.
#include "handlers/subdomain/subdomain.hpp"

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
#include "handlers/site/site_rules.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/claim.hpp"
#include "services/domain_change.hpp"
#include "services/pending_create.hpp"
#include "models/domains.hpp"
#include "models/row_counts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

struct subdomainRequest {
  std::uint64_t DomainID = 0;
  std::uint64_t SiteID = 0;
  std::string Name;
  std::string PHPVersion;
};
HD_BINDING(subdomainRequest, (DomainID, "domain_id", "required"), (SiteID, "site_id", "required"),
           (Name, "name", "required"), (PHPVersion, "php_version", ""))

struct SubdomainArea : SiteNameSteps<SubdomainArea, models::Subdomain> {
  static constexpr SiteNameTexts texts{"subdomain-delete", "Subdomain gelöscht"};
  static constexpr SiteNameColumn nameColumn{"subdomains", "full_name"};
  static constexpr std::string_view pendingKind = services::kPendingSubdomain;

  static std::uint64_t siteOf(db::DB&, const Record& sub) { return sub.SiteID; }
  static std::string hostName(const Record& sub) { return sub.FullName; }

  static constexpr SiteNameList list{"subdomain_search", {"customer_id"}};
  static void create(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver,
                     std::optional<std::uint64_t> caller);

  // The directory and the A record in the parent domain's zone.
  static void applySubdomain(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub, models::Site site) {
    const auto none = CancelToken::none();
    if (resolver && site.ServerID != 0)
      if (auto client = resolver->ForServer(site.ServerID); client && *client)
        (void)(*client)->FMkdir(none, site.LinuxUsername, sub.Name);
    if (!resolver) return;
    auto dns = resolver->ForRole("dns");
    if (!dns || !*dns) return;
    agent::CallOrigin origin(resolver->BoundOf(site.ServerID));  // the DNS server is shared
    const std::string ip = firstPublicIPv4(db, site.ServerID);
    if (ip.empty()) return;
    auto domain = db.find<models::Domain>(sub.DomainID);
    if (!domain) return;
    (void)(*dns)->DNSPatchRecords(none, domain->Name, {hostARecordSet(sub.FullName + ".", ip)});
    log::info("subdomain DNS applied", {{"name", sub.FullName}, {"ip", ip}});
  }

  // Every step after the answer, in turn: the directory and the A record, the site's
  // re-send; then the record of the steps goes and the certificate is reissued.
  static void runSteps(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub, models::Site site) {
    applySubdomain(db, resolver, sub, site);
    services::ReconfigureSiteForDomainChange(db, resolver, site.ID, sub.FullName, "subdomain-create");
  }

  // The A record goes; the directory stays.
  static void removeDNS(db::DB db, agent::ResolverPtr resolver, models::Subdomain sub) {
    if (!resolver) return;
    auto dns = resolver->ForRole("dns");
    if (!dns || !*dns) return;
    auto domain = db.find<models::Domain>(sub.DomainID);
    if (!domain) return;
    (void)(*dns)->DNSPatchRecords(CancelToken::none(), domain->Name, {hostARecordSet(sub.FullName + ".", "")});
    log::info("subdomain DNS removed", {{"name", sub.FullName}});
  }
};

// ---- creation ----

void SubdomainArea::create(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver,
                           std::optional<std::uint64_t> caller) {
  const std::uint64_t customerID = caller.value_or(0);
  subdomainRequest req;
  auto domain = requestedDomain(c, db, req, customerID, isHostLabelSequence, "invalid subdomain name", 400);
  if (!domain) return;
  auto site = customerID == 0
                  ? db.find<models::Site>(req.SiteID)
                  : db.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site) return http::Failure(c, 400, "site not found", "Site nicht gefunden");
  // Both land in the subdomain's virtual host: the PHP version from the sites' own set, the
  // directory by the document-root rule (a root stored before that rule may not pass it).
  if (!req.PHPVersion.empty() && !sitePHPVersions.contains(req.PHPVersion)) return Refuse(c, kInvalidPHPVersion);
  const std::string documentRoot = site->DocumentRoot + "/" + req.Name;
  if (!siterules::isSafeDocumentRoot(documentRoot))
    return http::Failure(c, 400, "invalid document_root", "Ungültiger Document-Root");
  // Below the site's root, so below the home unless an administrator put the site elsewhere.
  if (!siterules::isDocumentRootAllowed(site->LinuxUsername, documentRoot, true))
    return http::Failure(c, 400, "invalid document_root",
                         siterules::documentRootPlaceMessage(site->LinuxUsername, documentRoot));

  // Held to the package of the domain's customer, administrators too.
  if (!quotaCheck(c, db, domain->CustomerID, "perm_create_subdomains", "subdomain")) return;

  const std::string fullName = req.Name + "." + domain->Name;
  if (isPublicSuffix(fullName)) return Refuse(c, kPublicSuffixDomain);

  models::Subdomain sub;
  sub.DomainID = domain->ID;
  sub.SiteID = site->ID;
  sub.SubscriptionID = domain->SubscriptionID;
  sub.CustomerID = domain->CustomerID;
  sub.Name = req.Name;
  sub.FullName = fullName;
  sub.DocumentRoot = documentRoot;
  sub.PHPVersion = req.PHPVersion.empty() ? "8.4" : req.PHPVersion;
  sub.Active = true;
  // The quota again, and the full name, refused when it exists (the caller's own too, in
  // other capitals) or is another owner's name (or sits below one), under the name's and the
  // quota's keys, which every server process shares (services/claim.hpp); the row is
  // written under them.
  // The steps after the answer are recorded with the row; the background task drops the
  // record once it ran them, the settle runs them when a killed server did not.
  services::PendingRow pending(services::kPendingSubdomain, site->ServerID, fullName, domain->Name);
  pending.steps("directory, dns, site");
  services::Claim claim;
  claim.name(fullName);
  claimQuotaPlaces(db, claim, domain->CustomerID, "subdomain");
  auto claimed = claim.run(db, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, domain->CustomerID, "perm_create_subdomains", "subdomain") ||
        !siteNameFree(c, tx, fullName, domain->CustomerID, nameColumn, "failed to check subdomain name", "full_name"))
      return std::unexpected(services::claimAnswered());
    if (auto st = tx.insert(sub); !st) return st;
    return pending.hold(tx, sub);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    // Written since the check by a request at the same time.
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    log::error("failed to create subdomain", {{"error", claimed.error()}});
    return http::Failure(c, 500, "db error", "");
  }

  backgroundPool().submit([db, resolver, sub, s = *site, pending]() mutable {
    runSteps(db, resolver, sub, s);
    (void)pending.recordSteps(db, "");
    services::ReissueSSLForSite(db, resolver, s.ID);
  });

  log::info("subdomain created", {{"id", sub.ID}, {"full_name", sub.FullName}});
  http::Success(c, 201, db::toJSON(sub), "Subdomain erstellt");
}

services::PendingKind subdomainPendingKind(agent::ResolverPtr resolver) {
  return services::finishingKind(
      services::kPendingSubdomain, [resolver](db::DB db, const models::PendingCreate& rec, const CancelToken&) -> Status {
        auto sub = db.find<models::Subdomain>(rec.RowID);
        if (!sub) return sub.error().is(db::kNotFound) ? ok() : Status(std::unexpected(sub.error()));
        auto site = db.find<models::Site>(sub->SiteID);
        if (!site) return site.error().is(db::kNotFound) ? ok() : Status(std::unexpected(site.error()));
        SubdomainArea::runSteps(db, resolver, *sub, *site);
        backgroundPool().submit([db, resolver, id = site->ID]() mutable { services::ReissueSSLForSite(db, resolver, id); });
        return ok();
      });
}

template class TwinRoutes<SubdomainArea>;

}  // namespace hd::handlers
