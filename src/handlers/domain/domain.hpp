// Domains: host names of a customer, each served by one of the customer's sites (one more
// server name of its virtual host) or by a redirect virtual host of its own.
//
//   lists, reads   GET /admin/domains, /reseller/domains, /domains; GET .../domains/:id
//   changes        POST /admin/domains, /domains; PUT/DELETE .../domains/:id
//   certificates   POST .../domains/:id/ssl/{enable,disable,enable-wildcard,install-custom}
//                  (domain_ssl.cpp)
//
// A redirect target is an absolute http(s) URL of plain URL characters and the redirect
// type 301, 302, 307 or 308, checked before anything is written; a target stored before
// that check never reaches a redirect host.
//
// The row is written first; zone, virtual host, certificate, DKIM key and clean-up follow
// and never fail the request (logged only). Customer routes see only their own domains
// (another customer's is "domain not found"). Request-bound agent calls carry the
// request's cancel token; detached work runs on the background pool with copied rows.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "models/domains.hpp"
#include "services/pending_create.hpp"

namespace hd::http {
class Context;
}

namespace hd::services {
class EventEmitter;
}

namespace hd::handlers {

// A new domain's steps after its row, in its pending record's words.
inline constexpr std::string_view kDomainCreateSteps = "zone, redirect, site, dkim";

class DNSHandler;
class EmailHandler;
struct domainCreateRequest;

class DomainHandler {
 public:
  DomainHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}
  // Without it a new domain gets no zone and a deleted one keeps its zone.
  void SetDNSHandler(std::shared_ptr<DNSHandler> dns) { dns_ = std::move(dns); }
  // The domain's mail removed with it on the mail agents; without it a delete leaves the mail
  // rows and objects alone.
  void SetEmailHandler(std::shared_ptr<EmailHandler> email) { email_ = std::move(email); }
  // "domain.created" and "domain.deleted"; without it no webhook is raised.
  void SetEvents(std::shared_ptr<const services::EventEmitter> events) { events_ = std::move(events); }

  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);

  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  void AdminEnableSSL(http::Context& c);
  void CustomerEnableSSL(http::Context& c);
  void AdminDisableSSL(http::Context& c);
  void CustomerDisableSSL(http::Context& c);
  void AdminEnableWildcardSSL(http::Context& c);
  void CustomerEnableWildcardSSL(http::Context& c);
  void AdminInstallCustomSSL(http::Context& c);
  void CustomerInstallCustomSSL(http::Context& c);

  // Opens the sealed "acme_pdns_api_key" of the wildcard challenge.
  void SetFieldKey(crypto::Key key) { fieldKey_ = std::move(key); }

  // The agent serving the domain's web traffic: its site's server, else the role "web".
  agent::ClientPtr agentForDomain(const models::Domain& d);
  std::uint64_t domainServerID(const models::Domain& d);
  // Installs or replaces the domain's redirect virtual host; outcome only logged.
  void applyRedirectVhost(const CancelToken& cancel, const models::Domain& d);

  // The address of the domain's site's server: its host name when that is an address
  // literal (canonical form), else the host lookup's first answer; "" when unknown.
  std::string resolveServerIP(const CancelToken& cancel, const models::Domain& d);
  // The domain's mail server, else the roles "mail", "mail_gateway"; nullptr when none.
  agent::ClientPtr mailAgentForDomain(const models::Domain& d);
  // Copies the domain's certificate from its web agent to its mail agent (30 s in all) /
  // removes it there (10 s). Run detached; outcomes only logged; the key is never logged.
  void pushMailSNI(models::Domain d);
  void removeMailSNI(models::Domain d);
  // The new domain's DKIM key on `mailAgentForDomain`'s server, else on the first "web"
  // server; run detached, outcome only logged.
  void generateDKIM(const models::Domain& d);

  // How the settle finishes a domain create a killed server left before its steps ran.
  static services::PendingKind domainPendingKind(std::shared_ptr<DomainHandler> self);

 private:
  // What the create's steps (as its pending record names them) left: the zone for the settle
  // (refused for load), and whether the site's configuration reached its server (ok when the
  // domain has no site or the step was not named).
  struct CreateSteps {
    bool zoneLeft = false;
    Status site;
  };
  CreateSteps runCreateSteps(const CancelToken& cancel, const models::Domain& d, services::PendingRow pending,
                             std::string_view steps);
  bool fetchDomainWithJoins(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void createDomain(http::Context& c, std::uint64_t customerID, domainCreateRequest& req, bool customerRoute);
  void updateDomain(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void deleteDomain(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  // Re-sends the site's full configuration under the request's token when the site is found;
  // whether it reached the agent (a site gone is nothing to send).
  Status resendSite(const CancelToken& cancel, std::uint64_t siteID, const std::string& domain, const char* failedMsg,
                  const char* doneMsg);
  void setDomainSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID, bool on);
  void enableWildcardSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  void installCustomSSL(http::Context& c, std::uint64_t id, std::uint64_t customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
  std::shared_ptr<DNSHandler> dns_;
  std::shared_ptr<EmailHandler> email_;
  std::shared_ptr<const services::EventEmitter> events_;
  crypto::Key fieldKey_{};
};

}  // namespace hd::handlers
