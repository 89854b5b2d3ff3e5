// Creation, update and deletion of domains. The row is written first; the zone, the
// virtual host, the certificate reissue, the DKIM key and the clean-up follow and only log
// their failures, but for a zone the DNS server refused for load: the create's answer says
// it comes later, and the settle makes it.
#include <optional>

#include "agent/call_origin.hpp"
#include "agent/client.hpp"
#include "agent/server_bound.hpp"
#include "agent/refusal.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "db/pool.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "handlers/domain/domain.hpp"
#include "handlers/domain/domain_rules.hpp"
#include "handlers/email/email.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/domain_change.hpp"
#include "services/events.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

struct domainCreateRequest {
  std::string Name;
  std::optional<std::uint64_t> SiteID;
  std::uint64_t CustomerID = 0;
  std::uint64_t SubscriptionID = 0;
  std::string Status;
  std::string RedirectURL;
  std::int64_t RedirectType = 0;
  std::string CatchAllEmail;
  std::optional<std::uint64_t> MailServerID;
};
HD_BINDING(domainCreateRequest, (Name, "name", "required"), (SiteID, "site_id", ""), (CustomerID, "customer_id", ""),
           (SubscriptionID, "subscription_id", ""), (Status, "status", ""), (RedirectURL, "redirect_url", ""),
           (RedirectType, "redirect_type", ""), (CatchAllEmail, "catch_all_email", ""),
           (MailServerID, "mail_server_id", ""))

struct domainUpdateRequest {
  std::optional<std::uint64_t> SiteID;
  std::optional<std::string> Status;
  std::optional<std::string> RedirectURL;
  std::optional<std::int64_t> RedirectType;
  std::optional<std::string> CatchAllEmail;
  std::optional<std::uint64_t> MailServerID;
};
HD_BINDING(domainUpdateRequest, (SiteID, "site_id", ""), (Status, "status", ""), (RedirectURL, "redirect_url", ""),
           (RedirectType, "redirect_type", ""), (CatchAllEmail, "catch_all_email", ""),
           (MailServerID, "mail_server_id", ""))

namespace {

void domainWriteInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

std::string domainMailServerName(db::DB& db, const std::optional<std::uint64_t>& id) {
  if (id.value_or(0) == 0) return {};
  auto srv = db.find<models::Server>(*id);
  return srv ? srv->Name : std::string();
}

std::string domainStripDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}


// A redirect host's target and status reach the web server's configuration as given.
bool domainRedirectURLRefused(http::Context& c, std::string_view url) {
  if (url.empty() || domainrules::isRedirectTarget(url)) return false;
  http::Failure(c, 400, "invalid redirect_url", "Ungültiges Weiterleitungsziel: erwartet wird eine absolute http(s)-Adresse");
  return true;
}

bool domainRedirectTypeRefused(http::Context& c, std::int64_t type) {
  if (domainrules::isRedirectType(type)) return false;
  http::Failure(c, 400, "invalid redirect_type", "Ungültiger Weiterleitungstyp. Erlaubt: 301, 302, 307, 308");
  return true;
}

bool domainCustomerRoute(http::Context& c, db::DB& db, std::uint64_t& customerID) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return false;
  }
  auto id = resolveCustomerID(c, db);
  if (!id) return false;
  customerID = *id;
  return true;
}

}  // namespace

// ---- routes ----

void DomainHandler::AdminCreate(http::Context& c) {
  domainCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createDomain(c, req.CustomerID, req, false);
}

void DomainHandler::CustomerCreate(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!domainCustomerRoute(c, db_, customerID)) return;
  domainCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  req.CustomerID = customerID;
  // A customer may not place its mail on a server of its choosing.
  req.MailServerID.reset();
  createDomain(c, customerID, req, true);
}

void DomainHandler::AdminUpdate(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  updateDomain(c, *id, 0);
}

void DomainHandler::CustomerUpdate(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!domainCustomerRoute(c, db_, customerID)) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  updateDomain(c, *id, customerID);
}

void DomainHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteDomain(c, *id, 0);
}

void DomainHandler::CustomerDelete(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!domainCustomerRoute(c, db_, customerID)) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteDomain(c, *id, customerID);
}

// ---- shared ----

Status DomainHandler::resendSite(const CancelToken& cancel, std::uint64_t siteID, const std::string& domain,
                                 const char* failedMsg, const char* doneMsg) {
  auto site = db_.find<models::Site>(siteID);
  if (!site) return ok();
  models::Domain probe;
  probe.SiteID = siteID;
  auto client = agentForDomain(probe);
  if (!client) {
    log::warn(failedMsg, {{"site_id", siteID}, {"domain", domain}, {"error", "no agent for the site's server"}});
    return fail("no agent for the site's server");
  }
  auto req = services::buildSiteReconfigureRequest(db_, *site);
  if (auto st = client->ReconfigureSite(cancel, site->LinuxUsername, req); !st) {
    log::warn(failedMsg, {{"site_id", siteID}, {"domain", domain}, {"error", st.error()}});
    return st;
  }
  log::info(doneMsg, {{"site_id", siteID}, {"domain", domain}});
  return ok();
}

// The key goes where the domain's mail is signed: the server the mail SNI push chooses,
// and a web server only when there is no mail server at all.
void DomainHandler::generateDKIM(const models::Domain& d) {
  agent::ClientPtr client = mailAgentForDomain(d);
  if (!client)
    if (auto w = resolver_->ForRole("web"); w && *w) client = *w;
  if (!client) return;
  // The mail (or web) server may be shared: its call for this domain is the domain's server's.
  agent::CallOrigin origin(resolver_->BoundOf(domainServerID(d)));
  if (auto r = client->GenerateDKIMKey(CancelToken::none(), domainStripDot(d.Name), "mail"); !r) {
    log::warn("auto DKIM generation failed (non-fatal)", {{"domain", d.Name}, {"error", r.error()}});
    return;
  }
  log::info("auto DKIM key generated", {{"domain", d.Name}});
}

// ---- creation ----

// The managed server a domain's customer is served on: its site's, else its subscription's;
// 0 when neither names one.
std::uint64_t DomainHandler::domainServerID(const models::Domain& d) {
  if (d.SiteID && *d.SiteID != 0)
    if (auto site = db_.find<models::Site>(*d.SiteID)) return site->ServerID;
  if (d.SubscriptionID != 0)
    if (auto sub = db_.find<models::Subscription>(d.SubscriptionID); sub && sub->ServerID) return *sub->ServerID;
  return 0;
}

void DomainHandler::createDomain(http::Context& c, std::uint64_t customerID, domainCreateRequest& req,
                                 [[maybe_unused]] bool customerRoute) {
  if (!quotaCheck(c, db_, customerID, "perm_create_domains", "domain")) return;
  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");

  // The name reaches web-server configuration and DNS as given.
  if (!isDomainValid(req.Name) || req.Name != trimASCIISpace(req.Name))
    return http::Failure(c, 400, "invalid domain name", "Ungültige Anfrage");
  if (isPublicSuffix(req.Name)) return Refuse(c, kPublicSuffixDomain);
  if (domainRedirectURLRefused(c, req.RedirectURL) || domainRedirectTypeRefused(c, req.RedirectType)) return;

  // A domain row of anyone, or another customer's site of this very name (on both routes:
  // the new row would carry that site's zone, mail and certificate). Asked under the name's
  // claim, before the site and subscription named are checked (the order of the answers a
  // request with several faults gets).
  auto nameTaken = [&](db::Session& db) -> Result<bool> {
    auto taken = db.query(
        "SELECT EXISTS (SELECT 1 FROM domains WHERE lower(name) = lower($1)) "
        "OR EXISTS (SELECT 1 FROM sites WHERE lower(domain) = lower($1) AND customer_id <> $2)",
        {req.Name, customerID});
    if (!taken) return std::unexpected(taken.error());
    return !taken->empty() && (*taken)[0][0].as<bool>();
  };

  std::string siteDomain;
  const std::uint64_t siteID = req.SiteID.value_or(0);
  // The site and subscription the request names, read under the claim.
  auto checkSiteAndSubscription = [&](db::Tx& tx, std::uint64_t& subscriptionID) -> Status {
    if (siteID != 0) {
      auto site = tx.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
      if (!site) {
        if (!site.error().is(db::kNotFound)) return failWrap("validate site for domain", site.error());
        http::Failure(c, 404, "site not found", "Site nicht gefunden oder nicht verfügbar");
        return std::unexpected(services::claimAnswered());
      }
      siteDomain = site->Domain;
    }
    subscriptionID = req.SubscriptionID;
    if (subscriptionID != 0) {
      auto n = tx.count<models::Subscription>(db::where("id = $1 AND customer_id = $2", subscriptionID, customerID));
      if (!n) return failWrap("validate subscription for domain", n.error());
      if (*n == 0) {
        http::Failure(c, 404, "subscription not found", "Subscription nicht gefunden");
        return std::unexpected(services::claimAnswered());
      }
    } else {
      subscriptionID = getSubscriptionIDForCustomer(tx, customerID);
    }
    return ok();
  };

  models::Domain d;
  d.CustomerID = customerID;
  d.SiteID = req.SiteID;
  d.Name = req.Name;
  d.Status = req.Status.empty() ? "active" : req.Status;
  d.RedirectURL = req.RedirectURL;
  d.RedirectType = req.RedirectType == 0 ? 301 : req.RedirectType;
  d.CatchAllEmail = req.CatchAllEmail;
  d.MailServerID = req.MailServerID;
  d.SSLEnabled = false;
  // The row claims the name before its zone and configuration reach the agents: a
  // concurrent claimant of the name (any route, any server process) waits for this commit
  // and then finds the row. Its steps are recorded with it (services/pending_create.hpp)
  // and dropped once they ran; the settle runs them when a killed server did not.
  // The record names the DNS server its first step calls: a hung one holds only its own
  // records in the settle.
  std::uint64_t dnsServerID = 0;
  if (resolver_)
    if (auto dns = resolver_->ForRoleServer("dns")) dnsServerID = dns->serverID;
  services::PendingRow pending(services::kPendingDomain, dnsServerID, d.Name);
  pending.steps(std::string(kDomainCreateSteps));
  services::Claim claim;
  claim.name(d.Name);
  claimQuotaPlaces(db_, claim, customerID, "domain");
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (!quotaCheck(c, tx, customerID, "perm_create_domains", "domain")) return std::unexpected(services::claimAnswered());
    auto taken = nameTaken(tx);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) {
      if (auto st = checkSiteAndSubscription(tx, d.SubscriptionID); !st) return st;
      // The domain gets a zone: nobody else's name at, above or below it, on both routes.
      // The question of every name table comes after the lookups by key, so a request they
      // refuse never pays for it.
      taken = services::heldAtOrBelowByOtherOwner(tx, req.Name, customerID);
      if (!taken) return std::unexpected(taken.error());
    }
    if (*taken) {
      http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
      return std::unexpected(services::claimAnswered());
    }
    if (auto st = tx.insert(d); !st) return st;
    return pending.hold(tx, d);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    log::error("failed to create domain in DB", {{"error", claimed.error()}, {"name", d.Name}});
    return domainWriteInternalError(c);
  }

  const auto steps = runCreateSteps(c.Request().cancel, d, pending, kDomainCreateSteps);

  log::info("domain created", {{"domain_id", d.ID}, {"name", d.Name}, {"customer_id", customerID}});
  LogAction(db_, c, "create", "domain", d.ID, d.Name, "");
  if (events_)
    events_->EmitWebhook("domain.created", http::GetUserID(c).value_or(0), {{"domain_id", d.ID}, {"name", d.Name}});
  auto item = domainrules::domainListItem(d, customer->FirstName + " " + customer->LastName, siteDomain,
                                          domainMailServerName(db_, d.MailServerID));
  // A zone the DNS server could not take now is not missing without a word: the answer says
  // it comes later, and the domain's record keeps the step for the settle.
  item["zone_pending"] = steps.zoneLeft;
  // The row stands, but the site does not answer for the name yet: the pending record keeps
  // the step, and the settle sends the configuration again until it arrives.
  if (!steps.site) {
    item["site_config_pending"] = true;
    return http::Success(c, 202, std::move(item),
                         "Domain angelegt; die Konfiguration der Site hat den Server noch nicht erreicht und wird "
                         "erneut gesendet");
  }
  http::Success(c, 201, std::move(item),
                steps.zoneLeft ? "Domain angelegt; die DNS-Zone wird nachgeholt, sobald der DNS-Server frei ist"
                               : "Domain erfolgreich angelegt");
}

namespace {

// A zone step refused for load (the DNS server's places, the database's pool or a claim's
// wait), or for the removal of the name's old zone still under way: nothing was made, and a
// later try will do.
bool zoneRefusedForLoad(const Error& e) {
  return e.is(agent::kServerBusy) || e.is(db::kPoolBusy) || e.is(services::kClaimBusy) ||
         e.is(kZoneRemovalUnderWay);
}

bool hasStep(std::string_view steps, std::string_view step) {
  for (const auto& s : splitCommaList(steps))
    if (s == step) return true;
  return false;
}

}  // namespace

// The steps of a new domain after its row, those `steps` names: its zone, its redirect host
// or its site's new server name, then (detached) the site's certificate and the DKIM key; the
// record goes once they ran, or keeps the steps left for the settle: a zone the DNS server
// refused for load, a site configuration that did not arrive (due at once: the settle's next
// pass runs them). Run again by the settle after a kill or for those steps: each step keeps
// what is there already.
DomainHandler::CreateSteps DomainHandler::runCreateSteps(const CancelToken& cancel, const models::Domain& d,
                                                         services::PendingRow pending, std::string_view steps) {
  CreateSteps r;
  if (dns_ && hasStep(steps, "zone")) {
    // The DNS server is shared: its calls for this domain are those of the domain's server.
    agent::CallOrigin origin(resolver_ ? resolver_->BoundOf(domainServerID(d)) : nullptr);
    if (auto st = dns_->AutoCreateZoneForDomain(cancel, d.CustomerID, d.Name, AutoZone::FollowSetting, d.ID); !st) {
      r.zoneLeft = zoneRefusedForLoad(st.error());
      log::warn(r.zoneLeft ? "dns auto-zone creation left for later" : "dns auto-zone creation failed (non-fatal)",
                {{"domain", d.Name}, {"error", st.error()}});
    }
  }
  if (hasStep(steps, "redirect") && d.Status == "redirect" && !d.RedirectURL.empty()) applyRedirectVhost(cancel, d);
  const std::uint64_t siteID = d.SiteID.value_or(0);
  const bool resend = hasStep(steps, "site") && siteID != 0 && d.Status != "redirect";
  if (resend)
    r.site = resendSite(cancel, siteID, d.Name, "reconfigure after domain add failed",
                        "nginx reconfigured after domain add");
  const bool dkim = hasStep(steps, "dkim");
  std::string left = r.zoneLeft ? "zone" : "";
  if (!r.site) left += left.empty() ? "site" : ",site";
  if (!resend && !dkim) {
    (void)pending.recordSteps(db_, left, std::chrono::milliseconds(0));
    return r;
  }
  backgroundPool().submit([self = *this, d, resend, dkim, left, pending]() mutable {
    if (resend) services::ReissueSSLForSite(self.db_, self.resolver_, *d.SiteID);
    if (dkim && self.resolver_) self.generateDKIM(d);
    (void)pending.recordSteps(self.db_, left, std::chrono::milliseconds(0));
  });
  return r;
}

services::PendingKind DomainHandler::domainPendingKind(std::shared_ptr<DomainHandler> self) {
  return services::finishingKind(
      services::kPendingDomain, [self](db::DB db, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        auto d = db.find<models::Domain>(rec.RowID);
        if (!d) return d.error().is(db::kNotFound) ? ok() : Status(std::unexpected(d.error()));
        // A zone whose own create is still pending is settled first (undone, or finished).
        auto zone = db.count<models::PendingCreate>(db::where(
            "kind = $1 AND lower(name) = lower($2)", std::string(services::kPendingDNSZone),
            dnsrules::canonicalZoneName(d->Name)));
        if (!zone) return std::unexpected(zone.error());
        if (*zone > 0) return fail("the domain's zone is still pending");
        services::PendingRow steps(services::kPendingDomain, rec.ServerID, d->Name);
        // A zone left again for load keeps the record for a later pass; a site configuration
        // is sent again until its server answers, but one the server refuses is not asked
        // again (the domain's own row, or a delete, is what changes it).
        const auto r = self->runCreateSteps(t, *d, steps, rec.Steps);
        if (!r.site && agent::refusalOf(r.site.error()))
          log::error("domain create: the site's configuration was refused; not sent again",
                     {{"domain", d->Name}, {"error", r.site.error()}});
        else if (!r.site)
          return std::unexpected(r.site.error());
        if (r.zoneLeft) return fail("the DNS server refused the domain's zone for load");
        return ok();
      });
}

// ---- update ----

void DomainHandler::updateDomain(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  domainUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  auto d = customerID == 0
               ? db_.find<models::Domain>(id)
               : db_.first<models::Domain>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!d) {
    if (d.error().is(db::kNotFound)) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    log::error("failed to fetch domain for update", {{"error", d.error()}, {"domain_id", id}});
    return domainWriteInternalError(c);
  }
  // New redirect settings are checked, and so is the whole redirect when a change leaves it
  // on. A target stored before these rules may be sent back unchanged, so an unrelated
  // update still succeeds; the redirect host is never given it (applyRedirectVhost).
  const bool urlChanged = req.RedirectURL && *req.RedirectURL != d->RedirectURL;
  const bool typeChanged = req.RedirectType && *req.RedirectType != d->RedirectType;
  const bool statusChanged = req.Status && *req.Status != d->Status;
  if (urlChanged && domainRedirectURLRefused(c, *req.RedirectURL)) return;
  if (typeChanged && domainRedirectTypeRefused(c, *req.RedirectType)) return;
  if ((urlChanged || typeChanged || statusChanged) && req.Status.value_or(d->Status) == "redirect") {
    const std::string& url = req.RedirectURL ? *req.RedirectURL : d->RedirectURL;
    if (!url.empty() && (domainRedirectURLRefused(c, url) ||
                         domainRedirectTypeRefused(c, req.RedirectType.value_or(d->RedirectType))))
      return;
  }

  std::string siteDomain;
  const std::uint64_t siteID = req.SiteID.value_or(0);
  if (siteID != 0) {
    auto site = customerID == 0
                    ? db_.find<models::Site>(siteID)
                    : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
    if (!site) {
      if (site.error().is(db::kNotFound))
        return http::Failure(c, 404, "site not found", "Site nicht gefunden oder nicht verfügbar");
      log::error("failed to validate site for domain update", {{"error", site.error()}, {"site_id", siteID}});
      return domainWriteInternalError(c);
    }
    // An administrator binds a domain to its own customer's sites only: another customer's
    // site would serve it and take its certificate.
    if (site->CustomerID != d->CustomerID)
      return http::Failure(c, 400, "site belongs to another customer",
                           "Die Site gehört einem anderen Kunden");
    siteDomain = site->Domain;
  }

  const std::string oldStatus = d->Status;
  const std::uint64_t oldSiteID = d->SiteID.value_or(0);
  d->SiteID = req.SiteID;
  // Customers do not choose the mail server: theirs stays as stored.
  if (customerID == 0) d->MailServerID = req.MailServerID;
  if (req.Status) d->Status = *req.Status;
  if (req.RedirectURL) d->RedirectURL = *req.RedirectURL;
  if (req.RedirectType) d->RedirectType = *req.RedirectType;
  if (req.CatchAllEmail) d->CatchAllEmail = *req.CatchAllEmail;
  if (auto st = db_.update(*d); !st) {
    if (st.error().is(db::kNotFound)) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    log::error("failed to update domain", {{"error", st.error()}, {"domain_id", id}});
    return domainWriteInternalError(c);
  }

  const auto& cancel = c.Request().cancel;
  if (d->Status == "redirect" && !d->RedirectURL.empty()) {
    applyRedirectVhost(cancel, *d);
  } else if (oldStatus == "redirect" && d->Status != "redirect") {
    if (auto client = agentForDomain(*d))
      if (auto st = client->DeleteRedirectVhost(cancel, d->Name); !st)
        log::warn("failed to delete redirect vhost", {{"domain", d->Name}, {"error", st.error()}});
  }
  if (siteID != 0 && d->Status != "redirect")
    (void)resendSite(cancel, siteID, d->Name, "reconfigure after domain update failed (non-fatal)",
               "nginx reconfigured after domain update");
  // The site the domain left would otherwise keep serving the name.
  if (oldSiteID != 0 && oldSiteID != siteID)
    (void)resendSite(cancel, oldSiteID, d->Name, "reconfigure after domain update failed (non-fatal)",
               "nginx reconfigured after domain update");

  log::info("domain updated", {{"domain_id", d->ID}});
  std::string name = " ";
  if (auto cust = db_.find<models::Customer>(d->CustomerID)) name = cust->FirstName + " " + cust->LastName;
  http::Success(c, 200, domainrules::domainListItem(*d, name, siteDomain, domainMailServerName(db_, d->MailServerID)),
                "Domain erfolgreich aktualisiert");
}

// ---- deletion ----

void DomainHandler::deleteDomain(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  auto d = customerID == 0
               ? db_.find<models::Domain>(id)
               : db_.first<models::Domain>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!d) {
    if (d.error().is(db::kNotFound)) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    log::error("failed to fetch domain for deletion", {{"error", d.error()}, {"domain_id", id}});
    return domainWriteInternalError(c);
  }
  // Its name and its addresses stay the creates' under way until they answered.
  auto creating = services::createUnderWayInDomain(db_, d->ID, d->Name);
  if (!creating) {
    log::error("failed to check pending creates of a domain", {{"error", creating.error()}, {"domain_id", id}});
    return domainWriteInternalError(c);
  }
  if (*creating) return http::Busy(c);
  const auto& cancel = c.Request().cancel;
  // Everything of the name goes while the row still holds it, each object before its row:
  // removed after it, an object would be the one a next owner of the name made meanwhile,
  // and one left behind would serve the next owner's name (its mail to our destinations).
  // What the servers refuse keeps the domain, for a retry.
  if (email_) {
    auto left = email_->removeDomainMail(cancel, *d);
    if (!left) {
      log::error("failed to read the mail of a domain to delete", {{"error", left.error()}, {"domain_id", id}});
      return domainWriteInternalError(c);
    }
    if (!left->empty()) {
      std::string list;
      for (const auto& l : *left) list += (list.empty() ? "" : "; ") + l;
      return http::Failure(c, 502, "domain mail not removed",
                           "E-Mail-Objekte der Domain konnten nicht entfernt werden, die Domain bleibt: " + list);
    }
  }
  // Only a zone of this domain's own: another owner's zone of the name is theirs.
  if (dns_ && resolver_) {
    auto zone = dns_->removeDomainZone(cancel, d->CustomerID, d->Name);
    using ZR = DNSHandler::ZoneRemoval;
    if (zone.outcome == ZR::Busy) return http::Busy(c);
    if (zone.outcome == ZR::Refused)
      return http::Failure(c, 502, "dns zone not removed: " + zone.error.msg,
                           "Die DNS-Zone der Domain konnte nicht entfernt werden, die Domain bleibt");
    // UnderWay: the zone's row holds the name until the settle confirmed its removal.
  }
  // The row goes with no mail row of its name left: a mail create that came in meanwhile
  // keeps the domain for a retry.
  auto gone = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.remove<models::Domain>(d->ID); !r) return std::unexpected(r.error());
    if (!email_) return ok();
    std::int64_t rows = 0;
    for (auto n : {tx.count<models::Mailbox>(db::where("lower(domain) = lower($1)", d->Name)),
                   tx.count<models::Forwarder>(db::where("lower(split_part(source, '@', -1)) = lower($1)", d->Name)),
                   tx.count<models::CatchAll>(db::where("lower(domain) = lower($1)", d->Name))}) {
      if (!n) return std::unexpected(n.error());
      rows += *n;
    }
    if (rows > 0) return fail("mail of the domain added meanwhile", std::string(services::kClaimBusy));
    return ok();
  });
  if (!gone) {
    if (gone.error().is(services::kClaimBusy)) return http::Busy(c);
    log::error("failed to delete domain from DB", {{"error", gone.error()}, {"domain_id", id}});
    return domainWriteInternalError(c);
  }
  // Rows of the domain that hold no object of the mail server's.
  (void)db_.removeWhere<models::DomainSpamSettings>(db::where("domain_id = $1", d->ID));
  if (const std::uint64_t siteID = d->SiteID.value_or(0); siteID != 0) {
    services::ReconfigureSiteForDomainChange(db_, resolver_, siteID, d->Name, "delete");
    backgroundPool().submit([db = db_, resolver = resolver_, siteID]() mutable {
      services::ReissueSSLForSite(db, resolver, siteID);
    });
  }

  log::info("domain deleted", {{"domain_id", d->ID}});
  LogAction(db_, c, "delete", "domain", d->ID, "", "");
  if (events_)
    events_->EmitWebhook("domain.deleted", http::GetUserID(c).value_or(0), {{"domain_id", d->ID}, {"name", d->Name}});
  http::Success(c, 200, nullptr, "Domain erfolgreich gelöscht");
}

}  // namespace hd::handlers
