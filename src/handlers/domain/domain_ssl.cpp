// Certificates of domains: the Let's Encrypt switch, the wildcard certificate through the
// PowerDNS challenge and the uploaded custom certificate, each installed by the agent of
// the web server that serves the domain; the registry refresh, the mail SNI copy and the
// HTTPS re-send follow the switch.
#include <arpa/inet.h>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/mail_address.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/domain/domain.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/acme_dns.hpp"
#include "services/cert_pem.hpp"
#include "services/dns_client.hpp"
#include "services/domain_change.hpp"
#include "services/name_ownership.hpp"
#include "services/site_config.hpp"
#include "services/tls_registry.hpp"

namespace hd::handlers {

// The uploaded PEM texts. The binding insists on certificate and key; the chain may be left out
// and is then empty.
struct customSSLRequest {
  std::string CertPEM;
  std::string KeyPEM;
  std::string ChainPEM;
};
HD_BINDING(customSSLRequest, (CertPEM, "cert_pem", "required"), (KeyPEM, "key_pem", "required"),
           (ChainPEM, "chain_pem", ""))

namespace {

// Resolves the customer behind a customer route. customerID is set only when this returns true; on
// false the caller returns at once and adds no answer of its own.
bool sslCustomerRoute(http::Context& c, db::DB& db, std::uint64_t& customerID) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return false;
  }
  auto id = resolveCustomerID(c, db);
  if (!id) return false;
  customerID = *id;
  return true;
}

// A customer's certificates are the package's "perm_manage_ssl": the package of the domain's
// own subscription when the path names one of the customer's domains (another subscription
// must not lend its right), else of the customer's first.
bool sslPermitted(http::Context& c, db::DB& db, std::uint64_t customerID) {
  // 0 stands for "no subscription named". It stays 0 when the path's id is unusable or the domain
  // is not this customer's; the route parses the id again afterwards and refuses a bad one.
  std::uint64_t subscriptionID = 0;
  if (auto id = http::parseIntParam(c.Param("id"), 0); id > 0)
    if (auto d = db.first<models::Domain>(db::where("id = $1 AND customer_id = $2", id, customerID)))
      subscriptionID = d->SubscriptionID;
  return quotaCheck(c, db, customerID, "perm_manage_ssl", "", subscriptionID);
}

// A customerID of 0 is the administrators' call and drops the owner condition. For a customer the
// owner is part of the query, so another customer's domain gives the same not-found error as a
// missing one.
Result<models::Domain> sslLoadDomain(db::DB& db, std::uint64_t id, std::uint64_t customerID) {
  if (customerID == 0) return db.first<models::Domain>(db::where("id = $1", id));
  return db.first<models::Domain>(db::where("id = $1 AND customer_id = $2", id, customerID));
}

// Tells a missing row (404) from a failed read (500).
bool sslNotFound(const Error& e) { return e.kind == db::kNotFound; }

// Empty when the customer cannot be read. setDomainSSL tests only a non-empty address, so an empty
// one goes on to the agent as it is.
std::string sslCustomerEmail(db::DB& db, std::uint64_t customerID) {
  auto cust = db.find<models::Customer>(customerID);
  return cust ? cust->Email : std::string();
}

// The job owns its copies of the database handle and the resolver and runs with no cancel token,
// so the end of the request does not stop it.
void sslReconcileDetached(db::DB db, agent::ResolverPtr resolver) {
  backgroundPool().submit([db = std::move(db), resolver = std::move(resolver)] {
    services::TLSReconciler(db, resolver).ReconcileAll(CancelToken::none());
  });
}

// The site's full configuration with the HTTPS redirect on, through `client`; whether it
// reached the agent.
Status sslResendSiteHTTPS(db::DB& db, const agent::ClientPtr& client, const CancelToken& cancel, models::Site& site,
                          const char* failedMsg) {
  // The flag is stored before the agent is looked at, so it is kept even when nothing can be sent
  // now. The caller's site is changed too, because the request below is built from it.
  if (!site.RedirectHTTPToHTTPS) {
    (void)db.updateFields<models::Site>(site.ID, {{"redirect_http_to_http_s", true}});
    site.RedirectHTTPToHTTPS = true;
  }
  // A missing agent counts as a failure, which both callers turn into the 502 of
  // sslSiteNotConfigured.
  if (!client) return fail("no agent for the site's server");
  auto req = services::buildSiteReconfigureRequest(db, site);
  // Set on the request itself, so the redirect is sent even if storing the flag failed.
  req.RedirectHTTPToHTTPS = true;
  auto st = client->ReconfigureSite(cancel, site.LinuxUsername, req);
  if (!st) log::warn(failedMsg, {{"site_id", site.ID}, {"error", st.error()}});
  return st;
}

// The certificate is on the server and stays recorded (its renewal keeps it), but the site
// does not serve it: the answer says so instead of success.
void sslSiteNotConfigured(http::Context& c, const Error& e) {
  http::Failure(c, 502, e.msg,
                "Zertifikat ausgestellt, aber die Konfiguration der Site hat den Server nicht erreicht — bitte erneut "
                "versuchen");
}

}  // namespace

// ---- routes ----

#define HD_DOMAIN_SSL_ROUTES(Name, Call)                  \
  void DomainHandler::Admin##Name(http::Context& c) {     \
    auto id = http::parseIDParam(c, "id");                \
    if (!id) return;                                      \
    const std::uint64_t customerID = 0;                   \
    Call;                                                 \
  }                                                       \
  void DomainHandler::Customer##Name(http::Context& c) {  \
    std::uint64_t customerID = 0;                         \
    if (!sslCustomerRoute(c, db_, customerID)) return;    \
    if (!sslPermitted(c, db_, customerID)) return;        \
    auto id = http::parseIDParam(c, "id");                \
    if (!id) return;                                      \
    Call;                                                 \
  }

// Each of these lines defines an Admin and a Customer route. The call's text is pasted into both
// bodies and may use c, id and customerID; the Admin body has customerID 0, which lifts the owner
// condition in sslLoadDomain. In the Customer body the package's permission is checked before the
// id is parsed.
HD_DOMAIN_SSL_ROUTES(EnableSSL, setDomainSSL(c, *id, customerID, true))
HD_DOMAIN_SSL_ROUTES(DisableSSL, setDomainSSL(c, *id, customerID, false))
HD_DOMAIN_SSL_ROUTES(EnableWildcardSSL, enableWildcardSSL(c, *id, customerID))
HD_DOMAIN_SSL_ROUTES(InstallCustomSSL, installCustomSSL(c, *id, customerID))

#undef HD_DOMAIN_SSL_ROUTES

// ---- the Let's Encrypt switch ----

void DomainHandler::setDomainSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID, bool on) {
  // The order matters: the agent acts first, then the row is written, then the redirect host, the
  // site and WordPress follow, and the mail copy runs detached. An agent error therefore leaves
  // the row as it was.
  const auto& cancel = c.Request().cancel;
  auto d = sslLoadDomain(db_, id, customerID);
  if (!d) {
    if (sslNotFound(d.error())) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    log::error("failed to fetch domain for SSL change", {{"error", d.error()}, {"domain_id", id}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  std::string email = sslCustomerEmail(db_, d->CustomerID);
  const bool hasSite = d->SiteID.value_or(0) != 0;
  // Stays empty when the site's row cannot be read although the domain names one, so the later
  // steps test site and not only hasSite.
  std::optional<models::Site> site;
  if (hasSite)
    if (auto s = db_.find<models::Site>(*d->SiteID)) site = std::move(*s);

  auto client = agentForDomain(*d);
  // Only switching on needs an agent. Switching off without one skips the revoke and still updates
  // the row.
  if (on && !client) return http::Failure(c, 502, "no agent", "Kein Agent verfügbar");
  // An address stored before the routes' rule held: the request carries none, so say whose it is.
  if (on && !email.empty() && !isPersonMailAddress(email))
    return http::Failure(c, 400, "customer email not usable for a certificate",
                         "Die E-Mail-Adresse des Kunden ist für ein Zertifikat nicht verwendbar");

  if (client && on) {
    // Without a site the certificate is for the domain alone. With one it is issued under the
    // site's own name and the domain becomes an extra name. Example: for site a.com, switching on
    // b.com while c.com has SSL off gives primary a.com and extra b.com; this loop leaves c.com
    // out.
    std::string primary = d->Name;
    std::vector<std::string> extras;
    if (site) {
      primary = site->Domain;
      if (auto rows = db_.list<models::Domain>(db::where("site_id = $1", site->ID)))
        for (const auto& other : *rows)
          if (other.Name != primary && (other.SSLEnabled || other.ID == d->ID)) extras.push_back(other.Name);
      for (auto& n : services::loadAliasNamesForSite(db_, site->ID)) extras.push_back(std::move(n));
    }
    // An empty address means the server's IP is unknown, as for a domain without a site; the DNS
    // checks are then skipped and the agent is asked directly.
    if (auto ip = resolveServerIP(cancel, *d); !ip.empty()) {
      // The primary name has to point to this server, or the request ends before a certificate is
      // ordered.
      if (auto st = services::checkDNSPointsToServer(cancel, primary, ip); !st) {
        log::warn("DNS pre-check failed for SSL", {{"domain", primary}, {"error", st.error()}});
        return http::Failure(c, 400, fmt::format("{}: {}", primary, st.error().msg),
                             "DNS-Prüfung fehlgeschlagen — der A-Record der Domain zeigt nicht auf diesen Server.");
      }
      std::vector<std::string> kept;
      for (auto& n : extras) {
        // An extra name that fails is dropped instead of ending the request: one name that cannot
        // be validated would make the whole ACME order fail.
        if (auto st = services::checkDNSPointsToServer(cancel, n, ip); !st) {
          log::warn("DNS pre-check failed for alias, skipping from cert", {{"alias", n}, {"error", st.error()}});
          continue;
        }
        kept.push_back(std::move(n));
      }
      extras = std::move(kept);
    }
    agent::ObtainSSLRequest req;
    req.Domain = primary;
    req.Email = email;
    req.Aliases = extras;
    // Returning here keeps ssl_enabled unset for a certificate the agent could not obtain.
    if (auto st = client->ObtainSSL(cancel, req); !st) {
      log::error("agent ObtainSSL failed", {{"error", st.error()}, {"domain", primary}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte SSL nicht aktivieren");
    }
    // Left null when there is no site or its server id is 0, so the registry is not handed 0 as a
    // server.
    std::optional<std::uint64_t> serverID;
    if (site && site->ServerID != 0) serverID = site->ServerID;
    // The certificate is already installed, so a failed refresh is logged and the switch goes on.
    if (auto st = services::TLSRegistry(db_).RefreshFromAgent(cancel, client, primary, serverID); !st)
      log::warn("tls registry refresh failed", {{"domain", primary}, {"error", st.error()}});
    sslReconcileDetached(db_, resolver_);
  } else if (client) {
    agent::RevokeSSLRequest req;
    req.Domain = d->Name;
    // A refused revoke ends the request before the row is written, so the domain stays recorded as
    // having SSL on.
    if (auto st = client->RevokeSSL(cancel, req); !st) {
      log::error("agent RevokeSSL failed", {{"error", st.error()}, {"domain", d->Name}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte SSL nicht widerrufen");
    }
    if (auto st = services::TLSRegistry(db_).Delete(cancel, d->Name); !st)
      log::warn("tls registry delete failed", {{"domain", d->Name}, {"error", st.error()}});
    sslReconcileDetached(db_, resolver_);
  }

  // Switching on also ends a wildcard certificate: the renewal worker would otherwise renew
  // the domain through the wildcard path.
  db::Sets sets{{"ssl_enabled", on}};
  if (on) {
    // An estimate of 90 days (2160 hours) from now, the lifetime of a standard Let's Encrypt
    // certificate; the date is not read from the certificate here.
    sets.emplace_back("ssl_expiry", hd::now() + std::chrono::hours(24 * 90));
    sets.emplace_back("ssl_wildcard", false);
  } else {
    // nullptr stores NULL, and domainListItem then leaves ssl_expiry out of the answer.
    sets.emplace_back("ssl_expiry", nullptr);
  }
  if (auto n = db_.updateFields<models::Domain>(d->ID, sets); !n) {
    log::error("failed to update domain SSL state", {{"error", n.error()}, {"domain_id", d->ID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // The loaded copy has to follow the row: applyRedirectVhost sends its SSLEnabled to the agent,
  // and the detached mail job receives the same copy.
  d->SSLEnabled = on;
  if (on) d->SSLWildcard = false;

  // The redirect host's configuration carries the SSL flag, so it is sent again after a change in
  // either direction. Its outcome is logged and does not alter the answer.
  if (d->Status == "redirect" && !d->RedirectURL.empty()) applyRedirectVhost(cancel, *d);

  // A failure answers 502 and stops here, before WordPress addresses move to https on a site that
  // does not serve it yet. The row already says SSL is on, and the mail copy is not started.
  if (on && site)
    if (auto st = sslResendSiteHTTPS(db_, agentForDomain(*d), cancel, *site, "reconfigure after SSL enable failed"); !st)
      return sslSiteNotConfigured(c, st.error());

  if (hasSite) {
    auto wps = db_.list<models::WordPressInstallation>(db::where("site_id = $1", *d->SiteID));
    // The agent is looked up only if there is an installation to change and the site was read,
    // since its user name and document root go into each request.
    agent::ClientPtr wpClient = (wps && !wps->empty() && site) ? agentForDomain(*d) : nullptr;
    if (wpClient) {
      std::string oldURL = (on ? "http://" : "https://") + d->Name;
      std::string newURL = (on ? "https://" : "http://") + d->Name;
      for (const auto& wp : *wps) {
        // An installation with StagingOfID set keeps its address.
        if (wp.StagingOfID) continue;
        agent::WPSearchReplaceRequest req{site->LinuxUsername, site->DocumentRoot, wp.WPPath, oldURL, newURL};
        // The replacement on the server comes first and site_url is stored only after it succeeds,
        // so the row does not run ahead of the installation. A failure skips this installation and
        // the others still get their turn.
        if (auto st = wpClient->WPSearchReplace(cancel, req); !st) {
          log::warn("failed to update WordPress URL after SSL change", {{"wp_id", wp.ID}, {"error", st.error()}});
          continue;
        }
        (void)db_.updateFields<models::WordPressInstallation>(wp.ID, {{"site_url", newURL}});
        log::info("wordpress URL updated after SSL change", {{"wp_id", wp.ID}, {"old", oldURL}, {"new", newURL}});
      }
    }
  }

  // The job copies the handler and the domain because it may outlive the request. It does not use
  // the request's cancel token; both mail methods set their own time limits.
  backgroundPool().submit([self = *this, copy = *d, on]() mutable {
    if (on) self.pushMailSNI(copy);
    else self.removeMailSNI(copy);
  });
  log::info("domain SSL state changed", {{"domain_id", d->ID}, {"ssl_enabled", on}});
  boost::json::object data{{"id", d->ID}, {"ssl_enabled", on}};
  http::Success(c, 200, std::move(data), on ? "SSL erfolgreich aktiviert" : "SSL erfolgreich deaktiviert");
}

// Each gap on the way (no site, no site row, no server row, a failed or empty lookup) gives an
// empty string, which setDomainSSL takes as "skip the DNS check".
std::string DomainHandler::resolveServerIP(const CancelToken& cancel, const models::Domain& d) {
  if (d.SiteID.value_or(0) == 0) return {};
  auto site = db_.find<models::Site>(*d.SiteID);
  if (!site) return {};
  auto srv = db_.find<models::Server>(site->ServerID);
  if (!srv) return {};
  unsigned char buf[sizeof(in6_addr)];
  char text[INET6_ADDRSTRLEN];
  // Parsing and printing again gives an address one spelling however it was stored:
  // "2001:DB8:0:0::1" comes back from the IPv6 branch as "2001:db8::1". The buffer is sized for
  // IPv6, which also holds an IPv4 address.
  if (inet_pton(AF_INET, srv->Hostname.c_str(), buf) == 1 && inet_ntop(AF_INET, buf, text, sizeof text))
    return text;
  if (inet_pton(AF_INET6, srv->Hostname.c_str(), buf) == 1 && inet_ntop(AF_INET6, buf, text, sizeof text))
    return text;
  // Reached only when the host name is no address literal. Further addresses of the name are
  // ignored.
  auto addrs = services::lookupHost(cancel, srv->Hostname);
  if (!addrs || addrs->empty()) return {};
  return addrs->front();
}

// Goes from the specific to the general: a mail server that is set but yields no client falls
// through to the roles. Each test checks both the lookup's result and the pointer in it.
agent::ClientPtr DomainHandler::mailAgentForDomain(const models::Domain& d) {
  if (!resolver_) return nullptr;
  if (d.MailServerID.value_or(0) != 0)
    if (auto c = resolver_->ForServer(*d.MailServerID); c && *c) return *c;
  if (auto c = resolver_->ForRole("mail"); c && *c) return *c;
  if (auto c = resolver_->ForRole("mail_gateway"); c && *c) return *c;
  return nullptr;
}

// Takes the domain by value since it runs after the request. It needs both agents, one to read
// from and one to write to, and ends without a log line if either is missing.
void DomainHandler::pushMailSNI(models::Domain d) {
  auto mail = mailAgentForDomain(d);
  auto web = agentForDomain(d);
  if (!mail || !web) return;
  // One deadline covers both calls: if reading the certificate takes 25 seconds, 5 are left for
  // the push.
  auto token = CancelToken().withTimeout(std::chrono::seconds(30));
  auto pem = web->GetSSLCert(token, d.Name);
  // An error and an empty certificate both end the copy here, so the mail agent is not sent an
  // empty one.
  if (!pem || pem->CertPEM.empty()) {
    log::warn("mail SNI: could not read cert from web agent",
              {{"domain", d.Name}, {"error", pem ? std::string("empty certificate") : pem.error().msg}});
    return;
  }
  if (auto st = mail->SetMailSNI(token, d.Name, pem->CertPEM, pem->KeyPEM); !st) {
    log::warn("mail SNI: push failed", {{"domain", d.Name}, {"error", st.error()}});
    return;
  }
  log::info("mail SNI: certificate pushed", {{"domain", d.Name}});
}

void DomainHandler::removeMailSNI(models::Domain d) {
  // Needs the mail agent alone, as nothing is read from the web server.
  auto mail = mailAgentForDomain(d);
  if (!mail) return;
  if (auto st = mail->DeleteMailSNI(CancelToken().withTimeout(std::chrono::seconds(10)), d.Name); !st)
    log::warn("mail SNI: remove failed", {{"domain", d.Name}, {"error", st.error()}});
}

// ---- wildcard and custom certificates ----

void DomainHandler::enableWildcardSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  // Ownership of the names, PowerDNS access and the agent are settled before the certificate is
  // requested, and the domain's row is written only once the agent has returned one.
  const auto& cancel = c.Request().cancel;
  auto d = sslLoadDomain(db_, id, customerID);
  if (!d) {
    if (sslNotFound(d.error())) return http::Failure(c, 404, "not found", "Domain nicht gefunden");
    return http::Failure(c, 500, d.error().msg, "Fehler beim Laden der Domain");
  }
  // "*.name" answers for every name below it: none may be another owner's.
  auto held = services::heldAtOrBelowByOtherOwner(db_, d->Name, d->CustomerID);
  // A failed check is an error of its own and does not count as "nobody holds a name".
  if (!held) {
    log::error("failed to check names below the domain", {{"domain", d->Name}, {"error", held.error()}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // Example: with shop.example.com held by another customer, a certificate for "*.example.com"
  // would cover that name too, so the request is refused.
  if (*held) return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
  std::string email = sslCustomerEmail(db_, d->CustomerID);
  // customerID is the route's value, 0 for administrators, unlike the ownership check above, which
  // uses the domain's customer. The result contains the PowerDNS API key, so log the name and the
  // error but not the result.
  auto access = services::resolvePDNSAccess(db_, resolver_, fieldKey_, cancel, d->Name, customerID,
                                            services::PDNSWording::Route);
  if (!access) {
    log::error("failed to resolve PowerDNS config for wildcard SSL", {{"domain", d->Name}, {"error", access.error()}});
    return http::Failure(c, 400, access.error().msg,
                         "PowerDNS-Konfiguration nicht verfügbar. Bitte ACME-DNS-Einstellungen konfigurieren.");
  }
  auto client = agentForDomain(*d);
  if (!client) return http::Failure(c, 502, "no agent", "Kein Agent verfügbar");
  // Limited to five minutes, as a DNS challenge has to wait until its record can be seen by the
  // certificate authority.
  auto got = client->ObtainWildcardSSL(cancel.withTimeout(std::chrono::minutes(5)), d->Name, email, access->apiURL,
                                       access->apiKey, access->zoneName);
  if (!got) {
    log::error("wildcard SSL obtain failed", {{"domain", d->Name}, {"error", got.error()}});
    return http::Failure(c, 502, got.error().msg, "Wildcard-SSL konnte nicht ausgestellt werden");
  }
  // ssl_wildcard sends later renewals through the wildcard path until setDomainSSL clears it. A
  // failed write is only logged, because the certificate is already obtained and the site still
  // has to be configured for it.
  if (auto n = db_.updateFields<models::Domain>(
          d->ID, {{"ssl_enabled", true}, {"ssl_expiry", hd::now() + std::chrono::hours(24 * 90)}, {"ssl_wildcard", true}});
      !n)
    log::error("failed to update domain after wildcard SSL", {{"error", n.error()}});
  // Uses the agent that obtained the certificate. A domain without a site, or whose site cannot be
  // read, skips this step; a failed send answers 502 and the mail copy is not started.
  if (d->SiteID.value_or(0) != 0)
    if (auto site = db_.find<models::Site>(*d->SiteID))
      if (auto st = sslResendSiteHTTPS(db_, client, cancel, *site, "reconfigure after wildcard SSL failed"); !st)
        return sslSiteNotConfigured(c, st.error());
  backgroundPool().submit([self = *this, copy = *d]() mutable { self.pushMailSNI(copy); });
  log::info("wildcard SSL certificate obtained", {{"domain", d->Name}, {"expiry", got->Expiry}});
  // The expiry in the answer is the agent's own, while the row holds the 90-day estimate.
  boost::json::object data{{"id", d->ID}, {"ssl_enabled", true}, {"ssl_wildcard", true}, {"expiry", got->Expiry}};
  http::Success(c, 200, std::move(data), "Wildcard-SSL erfolgreich aktiviert");
}

void DomainHandler::installCustomSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID) {
  // The body is bound before the domain is loaded, so a malformed request gets 400 even for an
  // unknown domain.
  customSSLRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  auto d = sslLoadDomain(db_, id, customerID);
  if (!d) {
    if (sslNotFound(d.error())) return http::Failure(c, 404, "domain not found", "Domain nicht gefunden");
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // The agent installs what it is given for this domain's virtual host: only a key with its
  // certificate for this very name and a chain that certifies it, nothing but PEM, and no
  // name in it another owner holds (administrators act for the domain's customer).
  auto names = services::checkCustomCertificate(req.CertPEM, req.KeyPEM, req.ChainPEM, d->Name);
  // The first check looks at the uploaded texts and the domain's name and yields the certificate's
  // names; the second looks those names up in the database. Both have to pass before the agent
  // sees the key.
  if (!names) return http::Failure(c, 400, names.error().msg, "Ungültiges Zertifikat");
  if (auto st = services::checkCertificateNamesHeld(db_, *names, d->Name, d->CustomerID); !st) {
    // Only a refused name is the uploader's error and gives 400 with its reason. Any other error
    // means the check itself failed, so it is logged and answered with 500.
    if (st.error().is(services::kCertNameRefused))
      return http::Failure(c, 400, st.error().msg, "Ungültiges Zertifikat");
    log::error("failed to check the certificate's names", {{"domain", d->Name}, {"error", st.error()}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  auto client = agentForDomain(*d);
  if (!client) return http::Failure(c, 502, "no agent", "Kein Agent verfügbar");
  agent::InstallCustomSSLRequest ireq;
  ireq.Domain = d->Name;
  ireq.CertPEM = req.CertPEM;
  ireq.KeyPEM = req.KeyPEM;
  ireq.ChainPEM = req.ChainPEM;
  // The row is changed only after the agent has accepted the certificate, so a refusal leaves the
  // stored SSL state alone.
  if (auto st = client->InstallCustomSSL(c.Request().cancel, ireq); !st) {
    log::error("agent InstallCustomSSL failed", {{"error", st.error()}, {"domain", d->Name}});
    return http::Failure(c, 502, st.error().msg, "Agent konnte Custom-SSL nicht installieren");
  }
  db::Sets sets{{"ssl_enabled", true}};
  // The expiry is read from the uploaded certificate, since its lifetime can be of any length. If
  // it cannot be read, the column is left out of the update and keeps its earlier value.
  if (auto expiry = services::parseCertExpiry(req.CertPEM)) sets.emplace_back("ssl_expiry", *expiry);
  if (auto n = db_.updateFields<models::Domain>(d->ID, sets); !n) {
    log::error("failed to update domain SSL state", {{"error", n.error()}, {"domain_id", d->ID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  boost::json::object data{{"id", d->ID}, {"ssl_enabled", true}};
  http::Success(c, 200, std::move(data), "Custom SSL-Zertifikat erfolgreich installiert");
}

}  // namespace hd::handlers
