// Sites: a customer's web-server virtual host and the Linux user that owns its files under
// "/var/www/customers/<user>", carried out by the agent of the site's server.
//
//   create, delete   POST /admin/sites, /sites; DELETE .../sites/:id[?force=true]
//   update           PUT .../sites/:id (the row first, then the whole configuration re-sent)
//   lists, reads     GET /admin/sites, /reseller/sites, /sites; GET .../sites/:id
//   states           POST /admin/sites/:id/enable, /disable
//   PHP versions     GET /admin/php-versions, /php-versions
//   preview          POST/DELETE .../sites/:id/preview
//   access rules     GET/PUT .../sites/:id/access-rules
//   thumbnail        GET .../sites/:id/thumbnail (the agent's screenshot as image/jpeg)
//   nginx directives GET/PUT .../sites/:id/nginx-directives, POST .../validate
//
// Customer routes act only on sites of the caller's customer record; another customer's
// site answers 404 before any agent call. Every change that the web server sees is sent as
// the site's complete configuration (services/site_config.hpp). Agent calls use the
// 30-second class under the request's cancel token. The handler holds no mutable state of
// its own; application ports come from the process-wide allocator (app_ports.hpp).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"
#include "services/pending_create.hpp"

namespace hd::http {
class Context;
}

namespace hd::services {
class EventEmitter;
}

namespace hd::handlers {

struct siteCreateRequest;
struct siteUpdateRequest;

// The settle of a site create no server saw to its end: the Linux user removed on its
// agent, then the site's row (services/pending_create.hpp).
services::PendingKind sitePendingKind();

class SiteHandler {
 public:
  SiteHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}
  // Creation and deletion raise "site.created" and "site.deleted" through it (step 6 of the
  // wiring); without one no webhook is raised.
  void SetEvents(std::shared_ptr<const services::EventEmitter> events) { events_ = std::move(events); }

  // Creation and deletion.
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  // Logs once, at start, every site whose stored document root is its home itself (stored
  // before roots had to lie below it); such roots are left as they are.
  void LogDocumentRootsAtHome();

  // Update.
  void AdminUpdate(http::Context& c);
  void CustomerUpdate(http::Context& c);

  // Lists, reads, states, PHP versions.
  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);
  void AdminEnable(http::Context& c);
  void AdminDisable(http::Context& c);
  void PHPVersions(http::Context& c);

  // Preview addresses, access rules, thumbnails.
  void AdminEnablePreview(http::Context& c);
  void AdminDisablePreview(http::Context& c);
  void CustomerEnablePreview(http::Context& c);
  void CustomerDisablePreview(http::Context& c);
  void AdminGetAccessRules(http::Context& c);
  void CustomerGetAccessRules(http::Context& c);
  void AdminSetAccessRules(http::Context& c);
  void CustomerSetAccessRules(http::Context& c);
  void Thumbnail(http::Context& c);

  // Custom nginx directives (site_directives.cpp).
  void AdminGetNginxDirectives(http::Context& c);
  void CustomerGetNginxDirectives(http::Context& c);
  void AdminSetNginxDirectives(http::Context& c);
  void CustomerSetNginxDirectives(http::Context& c);
  void ValidateNginxDirectives(http::Context& c);

  // A free Linux user name "web_<customer>_xxxx" (up to 10 draws from `draw`, default a
  // time-seeded generator); error "could not generate unique linux username for customer
  // %d after 10 attempts".
  Result<std::string> generateUniqueUsername(std::uint64_t customerID,
                                             const std::function<std::string()>& draw = {});

 private:
  void createSite(http::Context& c, std::uint64_t customerID, siteCreateRequest& req, bool customerRoute);
  void deleteSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID);
  void updateSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID);
  bool fetchSiteWithCustomer(http::Context& c, std::uint64_t siteID, std::uint64_t customerID, models::Site& site,
                             models::Customer& customer);
  void setSiteActive(http::Context& c, bool active);
  void enablePreview(http::Context& c, std::uint64_t customerID);
  void disablePreview(http::Context& c, std::uint64_t customerID);
  void getAccessRules(http::Context& c, std::uint64_t customerID);
  void setAccessRules(http::Context& c, std::uint64_t customerID);
  void setNginxDirectives(http::Context& c, std::uint64_t customerID);
  // Re-sends the site's stored configuration. False when the agent could not be resolved
  // (the 502 is then the route's answer); a refused send is only logged.
  bool triggerReconfigure(http::Context& c, const models::Site& site);
  std::string resolveWebserverForSite(const models::Site& site);
  bool isAllowedPHPVersion(std::uint64_t subscriptionID, std::string_view version);
  void startSearchReplace(const models::Site& written, const models::Site& kept, const std::string& oldDomain);

  db::DB db_;
  agent::ResolverPtr resolver_;
  std::shared_ptr<const services::EventEmitter> events_;
};

}  // namespace hd::handlers
