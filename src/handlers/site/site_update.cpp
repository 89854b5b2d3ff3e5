// The site update: the new values are checked and written to the row (only the columns the
// update sets), the site's complete configuration is re-sent, and a refusal puts the row
// (and a rename's dependent rows) back. A rename has the site's WordPress installations
// rewritten to the new address in the background.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "handlers/site/app_ports.hpp"
#include "handlers/site/site.hpp"
#include "handlers/site/site_rules.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

// The optional fields tell a key that is absent (leave the column alone) from one sent as false or
// 0. DocumentRoot and PHPVersion are required, so a client sends them with every update, even when
// it changes something else.
struct siteUpdateRequest {
  std::optional<std::string> Domain;
  std::string DocumentRoot;
  std::string PHPVersion;
  std::optional<std::int64_t> PHPWorkers;
  std::optional<bool> SSHEnabled;
  std::optional<bool> RedirectHTTPToHTTPS;
  std::optional<std::string> PHPHandler;
  std::optional<std::string> AppType;
  std::optional<std::int64_t> AppPort;
  std::optional<std::string> AppCommand;
  std::optional<bool> PerfOpcacheEnabled;
  std::optional<std::int64_t> PerfOpcacheMemory;
  std::optional<bool> PerfGzipEnabled;
  std::optional<std::int64_t> PerfGzipLevel;
  std::optional<std::int64_t> PerfBrowserCacheTTL;
  std::optional<bool> PerfXMLRPCBlocked;
  std::optional<std::int64_t> PerfClientMaxBodySize;
  std::optional<bool> WafEnabled;

  // Whether any key from php_workers through waf_enabled came with the body.
  bool touchesServerSettings() const {
    // Tests presence, not difference: "ssh_enabled": false or an unchanged value counts and causes
    // a re-send. A setting added to the struct must be added here as well, or a body that carries
    // only that one would change the row without reaching the server. Domain, root and PHP version
    // are missing because updateSite compares them itself.
    return PHPWorkers || SSHEnabled || RedirectHTTPToHTTPS || PHPHandler || AppType || AppPort || AppCommand ||
           PerfOpcacheEnabled || PerfOpcacheMemory || PerfGzipEnabled || PerfGzipLevel || PerfBrowserCacheTTL ||
           PerfXMLRPCBlocked || PerfClientMaxBodySize || WafEnabled;
  }
};
HD_BINDING(siteUpdateRequest, (Domain, "domain", ""), (DocumentRoot, "document_root", "required"),
           (PHPVersion, "php_version", "required"), (PHPWorkers, "php_workers", ""),
           (SSHEnabled, "ssh_enabled", ""), (RedirectHTTPToHTTPS, "redirect_http_to_https", ""),
           (PHPHandler, "php_handler", ""), (AppType, "app_type", ""), (AppPort, "app_port", ""),
           (AppCommand, "app_command", ""), (PerfOpcacheEnabled, "perf_opcache_enabled", ""),
           (PerfOpcacheMemory, "perf_opcache_memory", ""), (PerfGzipEnabled, "perf_gzip_enabled", ""),
           (PerfGzipLevel, "perf_gzip_level", ""), (PerfBrowserCacheTTL, "perf_browser_cache_ttl", ""),
           (PerfXMLRPCBlocked, "perf_xmlrpc_blocked", ""), (PerfClientMaxBodySize, "perf_client_max_body_size", ""),
           (WafEnabled, "waf_enabled", ""))

namespace {

void siteUpdateInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

// The columns an update sets, with the values to write and the kept values that a refused
// re-send writes back. Nothing else of the row is touched either way, so a preview, access
// lists or a state change made meanwhile survive both.
class siteColumnChanges {
 public:
  // Both sites are held by reference and must outlive this object. `kept` has to be a separate
  // copy, because set() overwrites the fields of `site`.
  siteColumnChanges(models::Site& site, const models::Site& kept) : site_(site), kept_(kept) {}

  // Records a new value for one column and applies it to the site at once, so later steps of the
  // update see it. The column name comes from the model's table, which keeps field and column
  // together.
  template <class T>
  void set(T models::Site::*member, T value) {
    std::string col(models::Site::table().columnOf(member));
    // Setting a field again replaces its earlier entries. Each column thus appears once in either
    // list, as an SQL UPDATE may not assign the same column twice.
    std::erase_if(write_, [&](const db::Set& s) { return s.column == col; });
    std::erase_if(restore_, [&](const db::Set& s) { return s.column == col; });
    write_.emplace_back(col, value);
    // Taken from kept_ and not from site_, so the original value is restored even after a second
    // set() of the same field.
    restore_.emplace_back(col, kept_.*member);
    site_.*member = std::move(value);
  }
  const db::Sets& write() const { return write_; }
  const db::Sets& restore() const { return restore_; }

 private:
  models::Site& site_;
  const models::Site& kept_;
  db::Sets write_, restore_;
};

// Whether a site may not be renamed to `domain`: another site has it, or another owner holds
// it, a name above or below it.
Result<bool> renameTaken(db::Session& db, const std::string& domain, const models::Site& site) {
  // The site's own row is left out, so a change of letter case alone does not collide with itself.
  // Both sides are lowered, so "Shop.example" and "shop.example" count as the same name.
  auto others = db.count<models::Site>(db::where("lower(domain) = lower($1) AND id <> $2", domain, site.ID));
  if (!others) return std::unexpected(others.error());
  if (*others > 0) return true;
  return services::heldAtOrBelowByOtherOwner(db, domain, site.CustomerID);
}

void renameRefused(http::Context& c, const std::string& domain) {
  http::Failure(c, 409, "domain_taken", fmt::format("Die Domain {} wird bereits von einer anderen Site verwendet", domain));
}

// What a rename changed besides the site row, read before the change so a refused re-send
// can put it back.
struct siteRenameUndo {
  // Installation IDs with their full former URLs. Replacing the new name by the old one would not
  // be a reliable undo, since a URL may have contained the new name before.
  std::vector<std::pair<std::uint64_t, std::string>> wordpressURLs;
  // The domain rows that bore the old name. The undo goes by ID, so a row that already had the new
  // name is not renamed along with them.
  std::vector<std::uint64_t> domainIDs;
  // Set only if the update really changed the subscription's main domain; otherwise the undo
  // leaves the subscription alone.
  bool mainDomain = false;
};

// The types for which updateSite asks for a permission on the customer route and makes sure that
// the site has a port.
bool siteUpdateIsAppType(std::string_view t) { return t == "nodejs" || t == "python"; }

bool siteUpdateAppTypeKnown(std::string_view t) {
  return t == "php" || t == "nodejs" || t == "python" || t == "static";
}

}  // namespace

void SiteHandler::AdminUpdate(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  updateSite(c, *id, 0);
}

void SiteHandler::CustomerUpdate(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  updateSite(c, *id, *customerID);
}

// The package restricts versions only if it can be found and names some. A missing subscription, a
// missing package or an empty list allows the version. The caller has already checked it against
// sitePHPVersions.
bool SiteHandler::isAllowedPHPVersion(std::uint64_t subscriptionID, std::string_view version) {
  auto sub = db_.find<models::Subscription>(subscriptionID);
  if (!sub) return true;
  auto pkg = db_.find<models::Package>(sub->PackageID);
  if (!pkg || pkg->AllowedPHPVersions.empty()) return true;
  auto allowed = splitCommaList(pkg->AllowedPHPVersions);
  return std::find(allowed.begin(), allowed.end(), version) != allowed.end();
}

// Runs in a fixed order: check the values and collect the column changes, write them under the
// claim, adapt the rows that depend on the name, re-send, and undo both if the agent refuses. The
// site's row is not written before claim.run, so the returns above it need no undo. A customerID
// of 0 marks the administrator's route, which skips the package checks.
void SiteHandler::updateSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID) {
  const bool customerRoute = customerID != 0;
  siteUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!sitePHPVersions.contains(req.PHPVersion)) return Refuse(c, kInvalidPHPVersion);

  // The customer is part of the condition, so another customer's site is answered like a missing
  // one.
  auto loaded = customerRoute
                    ? db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID))
                    : db_.find<models::Site>(siteID);
  if (!loaded) {
    if (loaded.error().is(db::kNotFound)) return http::Failure(c, 404, "site not found", "Site nicht gefunden");
    log::error("failed to fetch site for update", {{"error", loaded.error()}, {"site_id", siteID}});
    return siteUpdateInternalError(c);
  }
  models::Site site = std::move(*loaded);

  // Asked only on a change: the version is in every body, and a customer without this permission
  // must still be able to update the other settings.
  if (customerRoute && req.PHPVersion != site.PHPVersion) {
    if (!quotaCheck(c, db_, site.CustomerID, "perm_manage_php_version", "", site.SubscriptionID)) return;
    if (!isAllowedPHPVersion(site.SubscriptionID, req.PHPVersion))
      return http::Failure(c, 403, "php_version_not_allowed",
                           fmt::format("PHP {} ist in Ihrem Paket nicht erlaubt", req.PHPVersion));
  }

  // Must be copied before the first changes.set(), which alters `site`. It supplies the values to
  // restore, the comparison that decides on a re-send and the old values the agent is told.
  const models::Site kept = site;
  const std::string oldDomain = site.Domain;
  siteColumnChanges changes(site, kept);
  using S = models::Site;

  bool renamed = false;
  if (req.Domain && !req.Domain->empty() && *req.Domain != site.Domain) {
    std::string domain(trimSpace(*req.Domain));
    if (!isDomainValid(domain)) return Refuse(c, kInvalidDomain);
    if (isPublicSuffix(domain)) return Refuse(c, kPublicSuffixDomain);
    // This early check runs without the name's lock and only spares the remaining work. The check
    // that counts is repeated inside the claim below.
    auto taken = renameTaken(db_, domain, site);
    if (!taken) {
      log::error("failed to check domain ownership", {{"error", taken.error()}, {"domain", domain}});
      return siteUpdateInternalError(c);
    }
    if (*taken) return renameRefused(c, domain);
    changes.set(&S::Domain, domain);
    renamed = true;
  }

  // Applies to an unchanged root too, since the stored text is written into the configuration
  // again; only the rule on its place makes an exception for it.
  if (!siterules::isSafeDocumentRoot(req.DocumentRoot))
    return http::Failure(c, 400, "invalid document_root", "Ungültiger Document-Root");
  // A root stored before the rule stays as it is when sent back unchanged (start-up logs it).
  if (req.DocumentRoot != site.DocumentRoot &&
      !siterules::isDocumentRootAllowed(site.LinuxUsername, req.DocumentRoot, !customerRoute))
    return http::Failure(c, 400, "invalid document_root",
                         siterules::documentRootPlaceMessage(site.LinuxUsername, req.DocumentRoot));
  // Root and version are set even when unchanged, so the list of columns to write is never empty.
  changes.set(&S::DocumentRoot, req.DocumentRoot);
  changes.set(&S::PHPVersion, req.PHPVersion);

  if (req.PHPWorkers) {
    // 0 leaves the pool size to the server's default; a negative one would reach the pool file.
    if (*req.PHPWorkers < 0 || *req.PHPWorkers > siterules::kMaxPHPWorkers)
      return http::Failure(c, 400, "invalid php_workers", "Ungültige Anzahl PHP-Worker");
    std::int64_t workers = *req.PHPWorkers;
    // A customer's number above the package limit is lowered, not refused: 50 with a limit of 20
    // is stored as 20. A limit of 0 means none, and a requested 0 stays 0.
    if (customerRoute)
      if (auto sub = db_.find<models::Subscription>(site.SubscriptionID))
        if (auto pkg = db_.find<models::Package>(sub->PackageID); pkg && pkg->PHPWorkers > 0)
          workers = std::min(workers, pkg->PHPWorkers);
    changes.set(&S::PHPWorkers, workers);
  }
  if (req.SSHEnabled) {
    // Only going from off to on needs the permission. Switching off, or sending true for a site
    // that already has it, passes without a check.
    if (customerRoute && *req.SSHEnabled && !site.SSHEnabled && !quotaCheck(c, db_, site.CustomerID, "ssh_access", ""))
      return;
    changes.set(&S::SSHEnabled, *req.SSHEnabled);
  }
  if (req.RedirectHTTPToHTTPS) changes.set(&S::RedirectHTTPToHTTPS, *req.RedirectHTTPToHTTPS);
  // An unknown handler is ignored and the stored one stays; the request is not refused for it. The
  // same holds for an unknown app type below.
  if (req.PHPHandler && (*req.PHPHandler == "fpm" || *req.PHPHandler == "apache"))
    changes.set(&S::PHPHandler, *req.PHPHandler);
  if (req.AppType && siteUpdateAppTypeKnown(*req.AppType)) {
    // The permission is asked only when the type changes, so a site that already runs as this type
    // can still be updated with the type in the body.
    if (customerRoute && siteUpdateIsAppType(*req.AppType) && *req.AppType != site.AppType &&
        !quotaCheck(c, db_, site.CustomerID, "perm_nodejs_python", "", site.SubscriptionID))
      return;
    changes.set(&S::AppType, *req.AppType);
  }
  // Declared at this level so that the hold lasts until the row is written. Until then the
  // database does not show others that the port is in use.
  PortHold port;
  // Zero and negative values count as no choice and leave the stored port alone.
  if (req.AppPort && *req.AppPort > 0) {
    // Another site's port is taken on both routes; an administrator may choose outside the
    // application range, never a port of the server's own services.
    auto claimed = appPorts().claim(db_, *req.AppPort, site.ID, !customerRoute);
    if (!claimed) {
      log::error("failed to check application port", {{"error", claimed.error()}, {"app_port", *req.AppPort}});
      return siteUpdateInternalError(c);
    }
    if (claimed->outcome == PortClaim::Outcome::Unfit)
      return http::Failure(c, 400, "invalid app_port", "Ungültiger Port");
    if (claimed->outcome == PortClaim::Outcome::Taken)
      return http::Failure(c, 409, "app_port already in use", "Port wird bereits verwendet");
    // The hold moves out of the claim's result, which ends with this block, into the variable that
    // lives until after the write.
    port = std::move(claimed->hold);
    changes.set(&S::AppPort, *req.AppPort);
  }
  if (req.AppCommand) {
    if (!siterules::isSafeAppCommand(*req.AppCommand))
      return http::Failure(c, 400, "invalid app_command", "Ungültiger Befehl");
    changes.set(&S::AppCommand, *req.AppCommand);
  }
  // Must follow the type and port steps, because it reads the values they set. A site switched to
  // "nodejs" without a port gets the next free one here, as does an older application site whose
  // port is still 0; a port chosen above is kept.
  if (siteUpdateIsAppType(site.AppType) && site.AppPort == 0) {
    port = appPorts().next(db_);
    changes.set(&S::AppPort, port.port());
  }

  // False for an absent value as well as one out of range, so both leave the column as it is: a
  // gzip level of 12 is not refused, the stored level stays. Both bounds are included.
  auto inRange = [](const std::optional<std::int64_t>& v, std::int64_t lo, std::int64_t hi) {
    return v && *v >= lo && *v <= hi;
  };
  if (req.PerfOpcacheEnabled) changes.set(&S::PerfOpcacheEnabled, *req.PerfOpcacheEnabled);
  if (inRange(req.PerfOpcacheMemory, 32, 512)) changes.set(&S::PerfOpcacheMemory, *req.PerfOpcacheMemory);
  if (req.PerfGzipEnabled) changes.set(&S::PerfGzipEnabled, *req.PerfGzipEnabled);
  if (inRange(req.PerfGzipLevel, 1, 9)) changes.set(&S::PerfGzipLevel, *req.PerfGzipLevel);
  if (inRange(req.PerfBrowserCacheTTL, 0, 365)) changes.set(&S::PerfBrowserCacheTTL, *req.PerfBrowserCacheTTL);
  if (req.PerfXMLRPCBlocked) changes.set(&S::PerfXMLRPCBlocked, *req.PerfXMLRPCBlocked);
  if (inRange(req.PerfClientMaxBodySize, 1, 2048))
    changes.set(&S::PerfClientMaxBodySize, *req.PerfClientMaxBodySize);

  if (req.WafEnabled) {
    // Asked whenever a customer sends true, even if the firewall is already on; sending false
    // needs no permission.
    if (customerRoute && *req.WafEnabled && !checkPackagePermission(db_, site.SubscriptionID, "perm_waf"))
      return http::Failure(c, 403, "permission_denied", "WAF ist in Ihrem Paket nicht enthalten");
    changes.set(&S::WafEnabled, *req.WafEnabled);
  }

  // A new name is claimed as on a create: asked again and written under the name's lock, so
  // a concurrent claimant of it, a name above or below (any route, any server process)
  // waits for this commit and then finds the row.
  std::int64_t updated = 0;
  services::Claim claim;
  // Without a rename no name is claimed, and the callback goes straight to the write.
  if (renamed) claim.name(site.Domain);
  auto written = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (renamed) {
      // Asked through the transaction, so it also sees a claim that was committed while this one
      // waited for the lock.
      auto taken = renameTaken(tx, site.Domain, site);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) {
        // The answer is sent here, and the error returned next does two things: it ends the
        // transaction without the write and tells the code below not to answer a second time.
        renameRefused(c, site.Domain);
        return std::unexpected(services::claimAnswered());
      }
    }
    auto st = tx.updateFields<S>(site.ID, changes.write());
    if (!st) return std::unexpected(st.error());
    // Handed out of the callback because a row that no longer exists is no error for the update,
    // just a count of 0.
    updated = *st;
    return ok();
  });
  if (!written) {
    // Must be tested first: the response is already written, and each of the branches below would
    // send another.
    if (written.error().is(services::kClaimAnswered)) return;
    // A name that slips past the check but hits a uniqueness rule of the table gets the same 409
    // as one found taken.
    if (written.error().is(db::kDuplicateKey)) return renameRefused(c, site.Domain);
    log::error("failed to update site", {{"error", written.error()}, {"site_id", site.ID}});
    return siteUpdateInternalError(c);
  }
  if (updated == 0) {
    // Deleted since it was read: no agent reconfigure for a site that is gone.
    return http::Failure(c, 404, "site not found", "Site nicht gefunden");
  }
  // Only now does the stored row itself show the port as used. Releasing the hold before the write
  // would open a gap in which another request could get the same port.
  port.release();

  // The rows changed from here on lie outside the claim's transaction, so nothing rolls them back
  // by itself; `undo` gathers what is needed to do it by hand.
  siteRenameUndo undo;
  if (renamed) {
    // The URLs have to be read before the UPDATE that follows, which overwrites them.
    if (auto wps = db_.list<models::WordPressInstallation>(db::where("site_id = $1", site.ID)))
      for (const auto& wp : *wps) undo.wordpressURLs.emplace_back(wp.ID, wp.SiteURL);
    (void)db_.exec(
        "UPDATE wordpress_installations SET site_url = REPLACE(site_url, $1, $2), updated_at = $3 WHERE site_id = $4",
        {oldDomain, site.Domain, hd::now(), site.ID});
    if (auto ds = db_.list<models::Domain>(db::where("site_id = $1 AND name = $2", site.ID, oldDomain))) {
      for (const auto& d : *ds) undo.domainIDs.push_back(d.ID);
      if (!undo.domainIDs.empty())
        (void)db_.updateFieldsWhere<models::Domain>(
            db::where("id = ANY($1::bigint[])", db::idArray(undo.domainIDs)), {{"name", site.Domain}});
    }
    if (site.SubscriptionID != 0) {
      // The condition on the old name leaves a subscription alone whose main domain is another
      // site's name.
      auto n = db_.updateFieldsWhere<models::Subscription>(
          db::where("id = $1 AND main_domain = $2", site.SubscriptionID, oldDomain), {{"main_domain", site.Domain}});
      undo.mainDomain = n && *n > 0;
    }
  }

  const bool resend = renamed || site.DocumentRoot != kept.DocumentRoot || site.PHPVersion != kept.PHPVersion ||
                      req.touchesServerSettings();
  // A site without a server, or a handler without a resolver, keeps the change in the row only.
  if (resend && resolver_ && site.ServerID != 0) {
    auto client = resolver_->ForServer(site.ServerID);
    if (!client) {
      // An agent that cannot be resolved is no refusal: the row keeps the new values and the
      // request still succeeds. Only a failed ReconfigureSite below leads to the undo.
      log::warn("could not resolve agent for reconfigure, skipping",
                {{"error", client.error()}, {"server_id", site.ServerID}});
    } else {
      auto rc = services::buildSiteReconfigureRequest(db_, site);
      // `site` already holds the new values, so the old version, name and root must come from what
      // was kept before the changes.
      rc.OldPHPVersion = kept.PHPVersion;
      if (renamed) rc.OldDomain = oldDomain;
      rc.OldDocumentRoot = services::absoluteDocumentRoot(kept.LinuxUsername, kept.DocumentRoot);
      // Passes the request's optional on, not the stored flag, so the agent can tell "not
      // mentioned" from an explicit on or off.
      rc.SSHEnabled = req.SSHEnabled;
      if (auto st = (*client)->ReconfigureSite(c.Request().cancel, site.LinuxUsername, rc); !st) {
        log::error("agent reconfigure failed — rolling back DB changes", {{"site_id", site.ID}, {"error", st.error()}});
        // Writes back only the columns this update set. If that fails too, it is logged, and the
        // dependent rows are still put back.
        if (auto back = db_.updateFields<S>(site.ID, changes.restore()); !back)
          log::error("failed to roll back site after agent failure", {{"site_id", site.ID}, {"error", back.error()}});
        if (renamed) {
          for (const auto& [id, url] : undo.wordpressURLs)
            (void)db_.updateFields<models::WordPressInstallation>(id, {{"site_url", url}});
          if (!undo.domainIDs.empty())
            (void)db_.updateFieldsWhere<models::Domain>(
                db::where("id = ANY($1::bigint[])", db::idArray(undo.domainIDs)), {{"name", oldDomain}});
          // Restores the main domain only while it still bears the new name, so a change made in
          // the meantime is kept.
          if (undo.mainDomain)
            (void)db_.updateFieldsWhere<models::Subscription>(
                db::where("id = $1 AND main_domain = $2", site.SubscriptionID, site.Domain),
                {{"main_domain", oldDomain}});
        }
        // Returns before the background rewrite is started, so the WordPress contents keep the old
        // address that the rows have again.
        return http::Failure(c, 500, "agent reconfigure failed: " + st.error().msg,
                             "Aktualisierung fehlgeschlagen — Änderungen zurückgenommen");
      }
    }
  }

  // Reached only when the re-send succeeded or was skipped. It needs `kept` for the old scheme, as
  // `site` may have changed its redirect setting in the same update.
  if (renamed) startSearchReplace(site, kept, oldDomain);

  log::info("site updated", {{"site_id", site.ID}});
  // Read again so that the answer shows the row as it now is, including columns this update did
  // not set. If the read fails, the copy in memory is used.
  if (auto fresh = db_.find<S>(site.ID)) site = std::move(*fresh);
  models::Customer customer;
  if (auto got = db_.find<models::Customer>(site.CustomerID)) customer = std::move(*got);
  http::Success(c, 200, siterules::toSiteListItem(site, &customer), "Site erfolgreich aktualisiert");
}

void SiteHandler::startSearchReplace(const models::Site& written, const models::Site& kept,
                                     const std::string& oldDomain) {
  // Everything is captured by value, because the task can run after the request is finished, when
  // the caller's sites and strings no longer exist.
  auto task = [db = db_, resolver = resolver_, written, kept, oldDomain]() mutable {
    auto installs = db.list<models::WordPressInstallation>(db::where("site_id = $1", written.ID));
    if (!installs || installs->empty()) return;
    if (!resolver || written.ServerID == 0) return;
    auto client = resolver->ForServer(written.ServerID);
    if (!client) return;
    // Bound to no request: the rewrite outlives the answer.
    CancelToken cancel;
    const std::string oldURL = (kept.RedirectHTTPToHTTPS ? "https://" : "http://") + oldDomain;
    const std::string newURL = (written.RedirectHTTPToHTTPS ? "https://" : "http://") + written.Domain;
    for (const auto& wp : *installs) {
      agent::WPSearchReplaceRequest r;
      r.LinuxUsername = written.LinuxUsername;
      r.DocumentRoot = services::absoluteDocumentRoot(written.LinuxUsername, written.DocumentRoot);
      // An installation without a path lies in the document root itself, which the request writes
      // as "/".
      r.WPPath = wp.WPPath.empty() ? "/" : wp.WPPath;
      r.OldURL = oldURL;
      r.NewURL = newURL;
      // A failure is logged for its installation, and the loop goes on with the next one.
      if (auto st = (*client)->WPSearchReplace(cancel, r); !st)
        log::warn("wp search-replace after domain change failed", {{"site_id", written.ID}, {"error", st.error()}});
      else
        log::info("wp search-replace completed after domain change",
                  {{"site_id", written.ID}, {"old", oldDomain}, {"new", written.Domain}});
    }
  };
  // If the pool does not take the task, this is only logged: the rename is complete by now and is
  // not undone.
  if (!backgroundPool().submit(std::move(task)))
    log::warn("wp search-replace after domain change not started", {{"site_id", written.ID}});
}

// Only reports and changes nothing. Such roots may have been stored earlier, and updateSite
// accepts them as long as they are sent back unchanged.
void SiteHandler::LogDocumentRootsAtHome() {
  auto sites = db_.list<models::Site>(db::where(
      "document_root IN ('', '/var/www/customers/' || linux_username, '/var/www/customers/' || linux_username || '/')"));
  if (!sites) {
    log::error("failed to list document roots at the home", {{"error", sites.error()}});
    return;
  }
  // The query picks candidates by their text; documentRootPlace decides by resolved segments, the
  // same rule that applies to new roots.
  for (const auto& s : *sites)
    if (siterules::documentRootPlace(s.LinuxUsername, s.DocumentRoot) == siterules::RootPlace::AtHome)
      log::warn("site document root is its home", {{"site_id", s.ID}, {"document_root", s.DocumentRoot}});
}

}  // namespace hd::handlers
