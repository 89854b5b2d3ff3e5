// Creation and deletion of sites: the row is claimed pending, then the agent makes the site
// (Linux user, home, virtual host) with nothing held, then the row is kept or removed.
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "agent/recoverable.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "extensions/hooks.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/agent_for_server.hpp"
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
#include "models/hosting.hpp"
#include "services/events.hpp"
#include "services/claim.hpp"
#include "services/linux_user.hpp"
#include "services/pending_create.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

// Turns a create or delete request into matching changes in the database and on the site's server.
// Both create routes bind the same body and meet in createSite, where the route flag decides which
// package permissions and port limits apply; both delete routes meet in deleteSite. Creation
// settles everything it can refuse before it writes, then repeats the quota and domain checks
// inside the claim's transaction, because the early answers may be stale by then. Deletion runs
// the other way round, agent first and row last, so an unforced failure leaves a row to retry
// with. Audit entry, webhook and extension hook follow only a completed change.
struct siteCreateRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t SubscriptionID = 0;
  std::string Domain;
  std::string DocumentRoot;
  std::string PHPVersion;
  std::string PHPHandler;
  std::string AppType;
  std::int64_t AppPort = 0;
  std::string AppCommand;
};
// Only the domain and the PHP version are required by the binding. customer_id cannot be, because
// the customer route takes it from the caller instead of the body; AdminCreate checks it by hand.
HD_BINDING(siteCreateRequest, (CustomerID, "customer_id", ""), (SubscriptionID, "subscription_id", ""),
           (Domain, "domain", "required"), (DocumentRoot, "document_root", ""),
           (PHPVersion, "php_version", "required"), (PHPHandler, "php_handler", ""), (AppType, "app_type", ""),
           (AppPort, "app_port", ""), (AppCommand, "app_command", ""))

namespace {

// The one 500 answer of creation and deletion. It carries no cause, so callers log the error with
// its ids before they call it.
void siteCreateInternalError(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

// The types that run a process of their own behind the virtual host. They are the ones given a
// port when none is named, and on the customer route they need a permission.
bool siteCreateIsAppType(std::string_view t) { return t == "nodejs" || t == "python"; }

// Steps 1 and 2 of both creation routes: the body and its PHP version.
bool bindSiteCreate(http::Context& c, siteCreateRequest& req) {
  // On false the refusal has already been written, so a caller must return without answering
  // again.
  if (auto st = http::bindJSON(c, req); !st) {
    http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
    return false;
  }
  if (!sitePHPVersions.contains(req.PHPVersion)) {
    Refuse(c, kInvalidPHPVersion);
    return false;
  }
  // The type names the agent's template and is judged by the permission gate: only the
  // four names as written, the same set the update keeps to.
  if (req.AppType.empty()) req.AppType = "php";
  if (req.AppType != "php" && req.AppType != "static" && !siteCreateIsAppType(req.AppType)) {
    http::Failure(c, 400, "invalid app_type", "Ungültiger Anwendungstyp. Erlaubt: php, nodejs, python, static");
    return false;
  }
  return true;
}

}  // namespace

services::PendingKind sitePendingKind() {
  // The undo deletes by rec.Name, which for this kind is the Linux user and not the domain. It has
  // to match the name createSite gives its PendingRow.
  auto kind = services::pendingKind<models::Site>(
      services::kPendingSite,
      services::undoOnServer([](agent::Client& client, const models::PendingCreate& rec, const CancelToken& t) {
        return client.DeleteSite(t, rec.Name);
      }));
  // The Linux user of another site or subscription, or an FTP login of its name.
  kind.nameHeld = [](db::Session& d, const models::PendingCreate& rec) -> Result<bool> {
    // One query folds the three owners of a Linux name into a single boolean. Both sides are
    // lower-cased, so an FTP login "WEB_7_ab" counts as holding "web_7_ab".
    auto r = d.query(
        "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(linux_username) = lower($1))"
        " OR EXISTS (SELECT 1 FROM subscriptions WHERE linux_username <> '' AND lower(linux_username) = lower($1))"
        " OR EXISTS (SELECT 1 FROM ftp_accounts WHERE lower(username) = lower($1))",
        {rec.Name});
    // A failed read is passed on as an error and not as "free", since a false "free" would let the
    // user of another owner be removed.
    if (!r) return std::unexpected(r.error());
    return !r->empty() && (*r)[0][0].as<bool>();
  };
  return kind;
}

// ---- routes ----

void SiteHandler::AdminCreate(http::Context& c) {
  siteCreateRequest req;
  if (!bindSiteCreate(c, req)) return;
  // Zero is what the field holds when the body leaves customer_id out, so this catches both a
  // missing and an explicit 0.
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createSite(c, req.CustomerID, req, false);
}

void SiteHandler::CustomerCreate(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  // resolveCustomerID writes the refusal itself when it finds no customer, hence the bare return.
  // It runs before the body is read, so a caller without a customer record gets that answer
  // whatever was sent.
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  siteCreateRequest req;
  if (!bindSiteCreate(c, req)) return;
  // Overwrites whatever customer_id the body named, so a customer cannot create a site for someone
  // else by sending another id.
  req.CustomerID = *customerID;
  createSite(c, *customerID, req, true);
}

void SiteHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  // Customer 0 tells deleteSite to skip the ownership condition. Only this route may pass it.
  deleteSite(c, *id, 0);
}

void SiteHandler::CustomerDelete(http::Context& c) {
  if (!http::GetClaims(c)) return http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
  auto customerID = resolveCustomerID(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  // The resolved customer id goes into the lookup itself, so a foreign site is simply not found.
  deleteSite(c, *id, *customerID);
}

// ---- creation ----

Result<std::string> SiteHandler::generateUniqueUsername(std::uint64_t customerID,
                                                       const std::function<std::string()>& draw) {
  // Not a secret: a plain generator seeded with the time is enough to spread the names.
  std::mt19937_64 rng(static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  // A draw passed in by the caller replaces the random one. The lambda is called again for each
  // candidate, and rng is captured by reference so that successive draws differ.
  auto name = services::pickLinuxUser(db_, [&] { return draw ? draw() : siterules::drawLinuxUsername(customerID, rng); });
  if (!name && name.error().is(services::kNoFreeLinuxUser))
    return failf("could not generate unique linux username for customer {} after 10 attempts", customerID);
  // Errors other than running out of candidates, such as a failed query, come back unchanged.
  return name;
}

// A bare return in here means the helper called just before it (quotaCheck, agentForServerID) has
// already answered the request. Keep that when adding steps, or the client gets two answers or
// none.
void SiteHandler::createSite(http::Context& c, std::uint64_t customerID, siteCreateRequest& req,
                             bool customerRoute) {
  auto customer = db_.find<models::Customer>(customerID);
  if (!customer) {
    if (customer.error().is(db::kNotFound)) return http::Failure(c, 404, "customer not found", "Kunde nicht gefunden");
    log::error("failed to load customer for site creation", {{"error", customer.error()}, {"customer_id", customerID}});
    return siteCreateInternalError(c);
  }

  // Early check that spares the remaining work when the quota is used up. It reserves nothing, so
  // the one inside the claim decides.
  if (!quotaCheck(c, db_, customerID, "perm_create_domains", "site")) return;

  // Everything below uses this trimmed copy. Going back to req.Domain would let " example.org " be
  // stored beside "example.org", because the duplicate check ignores case but not spaces.
  const std::string domain(trimSpace(req.Domain));
  if (!isDomainValid(domain)) return Refuse(c, kInvalidDomain);
  if (isPublicSuffix(domain)) return Refuse(c, kPublicSuffixDomain);

  // Domains are taken whatever their case; a customer also may not take a name another
  // owner's domain or zone carries on the shared servers. The site row asked here for an early
  // answer and again under the name's claim, where it counts; the owners there only
  // (`owners`).
  auto domainTaken = [&](db::Session& db, bool owners) -> Result<bool> {
    // With `owners` false only site rows are compared; with true the names of other owners are
    // searched as well. A site row of any customer counts, the caller's own included, so the same
    // domain cannot be created twice.
    auto taken = db.count<models::Site>(db::where("lower(domain) = lower($1)", domain));
    if (!taken) return std::unexpected(taken.error());
    if (*taken > 0) return true;
    if (!owners) return false;
    return services::heldAtOrBelowByOtherOwner(db, domain, customerID);
  };
  auto inUse = domainTaken(db_, false);
  if (!inUse) {
    log::error("failed to check existing domain", {{"error", inUse.error()}, {"domain", domain}});
    return siteCreateInternalError(c);
  }
  if (*inUse) return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");

  // Drawn this early because the document root is judged against this user's home further down.
  // The name is not reserved until the row is inserted.
  auto username = generateUniqueUsername(customerID);
  if (!username) {
    log::error("failed to generate linux username", {{"error", username.error()}, {"customer_id", customerID}});
    return siteCreateInternalError(c);
  }

  std::uint64_t subscriptionID = req.SubscriptionID;
  if (subscriptionID == 0) {
    // With no subscription named, the customer's own is looked up. The result may still be 0, and
    // the later steps test for that.
    subscriptionID = getSubscriptionIDForCustomer(db_, customerID);
  } else if (customerRoute) {
    auto named = db_.find<models::Subscription>(subscriptionID);
    if (!named && !named.error().is(db::kNotFound)) {
      log::error("failed to load subscription for site creation",
                 {{"error", named.error()}, {"subscription_id", subscriptionID}});
      return siteCreateInternalError(c);
    }
    // An unknown subscription and one of another customer get the same 403, so the answer does not
    // reveal which ids exist.
    if (!named || named->CustomerID != customerID)
      return http::Failure(c, 403, "subscription does not belong to customer", "Forbidden");
  }

  // A customer's version is the package's to grant as on the update: one other than the
  // package's default needs "perm_manage_php_version", and any must be an allowed one. All
  // of it is the package of the subscription the site goes into, never another one's.
  if (customerRoute) {
    // Stays empty when the subscription or package cannot be loaded. The requested version then
    // differs from it and the permission is demanded, so a failed lookup grants nothing.
    std::string defaultVersion;
    if (auto sub = db_.find<models::Subscription>(subscriptionID))
      if (auto pkg = db_.find<models::Package>(sub->PackageID)) defaultVersion = pkg->DefaultPHPVersion;
    // Example: with a package default of 8.2, asking for 8.2 skips this permission and asking for
    // 8.3 needs it. Both must still pass the allowed-version test below.
    if (req.PHPVersion != defaultVersion &&
        !quotaCheck(c, db_, customerID, "perm_manage_php_version", "", subscriptionID))
      return;
    if (!isAllowedPHPVersion(subscriptionID, req.PHPVersion))
      return http::Failure(c, 403, "php_version_not_allowed",
                           fmt::format("PHP {} ist in Ihrem Paket nicht erlaubt", req.PHPVersion));
  }

  // The subscription's server wins. Without one, the active server with the lowest id is used, so
  // the choice is repeatable. The web server name follows the chosen server and stays "nginx" when
  // that server names none.
  std::uint64_t serverID = 0;
  std::string webserver = "nginx";
  if (subscriptionID != 0) {
    if (auto sub = db_.find<models::Subscription>(subscriptionID); sub && sub->ServerID.value_or(0) != 0) {
      serverID = *sub->ServerID;
      if (auto srv = db_.find<models::Server>(serverID); srv && !srv->Webserver.empty()) webserver = srv->Webserver;
    }
  }
  if (serverID == 0) {
    if (auto srv = db_.first<models::Server>(db::where("active = $1", true).orderBy("id ASC"))) {
      serverID = srv->ID;
      if (!srv->Webserver.empty()) webserver = srv->Webserver;
    }
  }
  // Stays null when no server was found. The site is then created as a row only: the leftover
  // checks, the pending record and the agent call are all skipped.
  agent::ClientPtr client;
  if (serverID != 0) {
    client = agentForServerID(c, resolver_.get(), serverID);
    if (!client) return;
  }

  // Any value but "apache" silently becomes "fpm", unlike the application type, where an unknown
  // value is refused.
  std::string phpHandler = req.PHPHandler == "apache" ? "apache" : "fpm";

  // The package's worker count replaces 5 only when it is above zero, so a package with 0 or no
  // package at all still yields 5 workers.
  std::int64_t phpWorkers = 5;
  if (subscriptionID != 0)
    if (auto sub = db_.find<models::Subscription>(subscriptionID))
      if (auto pkg = db_.find<models::Package>(sub->PackageID); pkg && pkg->PHPWorkers > 0) phpWorkers = pkg->PHPWorkers;

  const std::string& appType = req.AppType;
  if (customerRoute && siteCreateIsAppType(appType) &&
      !quotaCheck(c, db_, customerID, "perm_nodejs_python", "", subscriptionID))
    return;
  // A chosen port must be one nobody else uses: any other would put the vhost in front of
  // the agent, a database or another tenant's application. A customer's lies in the
  // application range; an administrator's may lie anywhere but on the server's own services.
  PortHold port;
  // Three cases: a port named in the body is claimed whatever the type, a nodejs or python site
  // without one gets the lowest free port, and a php or static site without one keeps 0.
  std::int64_t appPort = req.AppPort;
  if (appPort != 0) {
    // The 0 exempts no site from the search, since this one has no row yet. The last argument
    // lifts the application range for administrators: 3000 is Unfit on the customer route, while
    // on the admin route only the reserved ports and those in use can stop it.
    auto claimed = appPorts().claim(db_, appPort, 0, !customerRoute);
    if (!claimed) {
      log::error("failed to check application port", {{"error", claimed.error()}, {"app_port", appPort}});
      return siteCreateInternalError(c);
    }
    if (claimed->outcome == PortClaim::Outcome::Unfit)
      return http::Failure(c, 400, "invalid app_port", "Ungültiger Port");
    if (claimed->outcome == PortClaim::Outcome::Taken)
      return http::Failure(c, 409, "app_port already in use", "Port wird bereits verwendet");
    // Moved into the outer variable so that the hold outlives this block. Left in `claimed`, it
    // would be dropped at the closing brace, before the row with the port exists.
    port = std::move(claimed->hold);
  } else if (siteCreateIsAppType(appType)) {
    port = appPorts().next(db_);
    appPort = port.port();
  }
  if (!siterules::isSafeAppCommand(req.AppCommand))
    return http::Failure(c, 400, "invalid app_command", "Ungültiger Befehl");

  std::string documentRoot = req.DocumentRoot.empty() ? "public_html" : req.DocumentRoot;
  // Two separate tests: this one judges the path by itself, the next judges where it lies for the
  // drawn user, with administrators treated differently from customers.
  if (!siterules::isSafeDocumentRoot(documentRoot))
    return http::Failure(c, 400, "invalid document_root", "Ungültiger Document-Root");
  if (!siterules::isDocumentRootAllowed(*username, documentRoot, !customerRoute))
    return http::Failure(c, 400, "invalid document_root", siterules::documentRootPlaceMessage(*username, documentRoot));

  models::Site site;
  site.SubscriptionID = subscriptionID;
  site.CustomerID = customerID;
  // Without a server the field keeps the model's own default instead of being set to an explicit
  // 0.
  site.ServerID = serverID == 0 ? models::Site{}.ServerID : serverID;
  site.LinuxUsername = *username;
  site.Domain = domain;
  site.DocumentRoot = documentRoot;
  site.PHPVersion = req.PHPVersion;
  site.PHPHandler = phpHandler;
  site.PHPWorkers = phpWorkers;
  site.AppType = appType;
  site.AppPort = appPort;
  site.AppCommand = req.AppCommand;
  site.Active = true;
  // The row and its pending record commit under the name's claim before the agent hears of
  // the name, and nothing is held while it works (services/pending_create.hpp): a concurrent
  // claimant of the name (any route, any server process) finds the row, and a server killed
  // meanwhile leaves the pair for the settle, which removes the user the agent may hold,
  // then both.
  services::PendingRow pending(services::kPendingSite, serverID, *username, domain);
  if (client) {
    // Resolves without touching the response, unlike agentForServerID. A server that cannot be
    // resolved becomes a null client, and the failure reaches this request only through the status
    // of removeLeftoverSites.
    auto agentFor = [this](std::uint64_t id) -> agent::ClientPtr {
      auto r = resolver_->ForServer(id);
      return r ? *r : nullptr;
    };
    // Done before the claim because it talks to agents, and no transaction should stay open across
    // a network call. The claim then only verifies that no leftover remains.
    if (auto st = services::removeLeftoverSites(db_, c.Request().cancel, domain, agentFor); !st) {
      if (!st.error().is(services::kLeftoverSiteRemains)) {
        log::error("failed to remove leftover sites", {{"error", st.error()}, {"domain", domain}});
        return siteCreateInternalError(c);
      }
      return http::Failure(c, 502, "leftover site could not be removed",
                           "Eine frühere Site dieser Domain konnte nicht entfernt werden");
    }
  }
  // The claim covers the domain and the customer's quota places, the two things concurrent
  // creations can compete for. The body re-checks both through `tx`; checking through db_ would
  // step outside the transaction.
  services::Claim claim;
  claim.name(domain);
  claimQuotaPlaces(db_, claim, customerID, "site");
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    // quotaCheck has answered the client here, so the body returns claimAnswered: the error ends
    // the run, and the handler below sees it and stays silent.
    if (!quotaCheck(c, tx, customerID, "perm_create_domains", "site")) return std::unexpected(services::claimAnswered());
    auto taken = domainTaken(tx, true);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) {
      http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
      return std::unexpected(services::claimAnswered());
    }
    if (client) {
      if (auto st = services::refuseLeftoverSites(tx, domain); !st) {
        if (!st.error().is(services::kLeftoverSiteRemains)) return st;
        http::Failure(c, 502, "leftover site could not be removed",
                      "Eine frühere Site dieser Domain konnte nicht entfernt werden");
        return std::unexpected(services::claimAnswered());
      }
    }
    // From here on site.ID is set, and the pending record, the log, the audit entry and the
    // response all rely on it.
    if (auto st = tx.insert(site); !st) return st;
    // With no agent to call there is nothing to undo later, so the row is final at commit and
    // needs no pending record.
    if (!client) return ok();
    return pending.hold(tx, site);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    // A key collision that surfaces only at the insert or commit gets the same 409 as the explicit
    // check, not a 500.
    if (claimed.error().is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    log::error("failed to create site in DB", {{"error", claimed.error()}, {"domain", domain}});
    return siteCreateInternalError(c);
  }
  if (client) {
    agent::CreateSiteRequest ar;
    ar.Username = *username;
    ar.Domain = domain;
    ar.DocumentRoot = documentRoot;
    ar.PHPVersion = req.PHPVersion;
    ar.Webserver = webserver;
    ar.PHPHandler = phpHandler;
    ar.AppType = appType;
    // The narrowing cannot lose digits: the value is 0, a port from next (at most 65534) or a
    // claimed one (at most 65535).
    ar.AppPort = static_cast<int>(appPort);
    ar.AppCommand = req.AppCommand;
    // The user was drawn free of every row: a site of it on the agent is a leftover.
    auto made = pending.createOnAgent(
        db_, c.Request().cancel,
        {.create = [&](const CancelToken& t) { return client->CreateSite(t, ar); },
         .remove = [&](const CancelToken& t) { return client->DeleteSite(t, *username); },
         .what = *username});
    // Only Made goes on to the success steps. RowGone means the row disappeared while the agent
    // worked, for example through a concurrent removal, so the client is told that the site does
    // not exist.
    switch (made.outcome) {
      case services::PendingRow::Outcome::Made: break;
      case services::PendingRow::Outcome::AgentFailed:
        log::error("agent CreateSite failed", {{"error", made.error}, {"domain", domain}, {"username", *username}});
        return http::Failure(c, 502, made.error.msg, "Agent konnte die Site nicht anlegen");
      case services::PendingRow::Outcome::RowGone: return http::Failure(c, 404, "site not found", "Site nicht gefunden");
      case services::PendingRow::Outcome::NotKept: return siteCreateInternalError(c);
    }
  }
  // The row with the port is committed by now, so next and claim find the port there and the hold
  // is no longer needed. On the earlier returns the destructor releases it instead.
  port.release();

  log::info("site created", {{"site_id", site.ID}, {"domain", site.Domain}, {"customer_id", customerID}});
  LogAction(db_, c, "create", "site", site.ID, site.Domain, "");
  // The emitter is optional, and a user id of 0 stands in when the request carries none.
  if (events_)
    events_->EmitWebhook("site.created", http::GetUserID(c).value_or(0), {{"site_id", site.ID}, {"domain", site.Domain}});
  extensions::Fire(extensions::kOnSiteCreated, {{"site_id", site.ID},
                                                {"domain", site.Domain},
                                                {"customer_id", site.CustomerID},
                                                {"document_root", site.DocumentRoot},
                                                {"linux_username", site.LinuxUsername}});
  http::Success(c, 201, siterules::toSiteListItem(site, &*customer), "Site erfolgreich angelegt");
}

// ---- deletion ----

void SiteHandler::deleteSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID) {
  // Ownership is part of the query, not a later comparison, so a foreign site and a missing one
  // give the same 404 and no later step sees a foreign row.
  auto site = customerID == 0 ? db_.find<models::Site>(siteID)
                              : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
  if (!site) {
    if (site.error().is(db::kNotFound)) return http::Failure(c, 404, "site not found", "Site nicht gefunden");
    log::error("failed to fetch site for deletion", {{"error", site.error()}, {"site_id", siteID}});
    return siteCreateInternalError(c);
  }
  // The user stays its create's until it answered: that create's undo must not meet a
  // second site of the name.
  auto creating = services::createUnderWay(db_, services::kPendingSite, site->ID);
  if (!creating) {
    log::error("failed to check a pending site create", {{"error", creating.error()}, {"site_id", siteID}});
    return siteCreateInternalError(c);
  }
  if (*creating) return http::Busy(c);

  // A WordPress job in one of these two states still works on the site's files, so deletion waits
  // for it to end.
  auto busy = db_.count<models::WordPressInstallation>(
      db::where("site_id = $1 AND status IN ('migrating', 'installing')", site->ID));
  if (busy && *busy > 0)
    return http::Failure(c, 409, "wordpress_installation_in_progress",
                         "Eine WordPress-Operation ist noch aktiv — Site kann derzeit nicht gelöscht werden");

  // Several sites can share one Linux user. The count leaves out the site being deleted, so 0
  // means that it is the user's last one.
  auto others = db_.count<models::Site>(db::where("linux_username = $1 AND id <> $2", site->LinuxUsername, site->ID));
  const std::int64_t otherSites = others ? *others : 0;

  if (site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    const auto& cancel = c.Request().cancel;
    // With other sites on the user only this domain's virtual host goes, because DeleteSite works
    // on the whole user and would take their files too. Example: two sites on "web_7_ab" lead to
    // RemoveVhost for the first deletion and DeleteSite for the second.
    if (otherSites > 0) {
      log::info("site shares linux user with other sites, keeping files",
                {{"username", site->LinuxUsername}, {"other_sites", otherSites}});
      // A failure here is only logged and the row is still removed, whereas a failed DeleteSite
      // below stops the deletion unless it is forced.
      if (auto st = client->RemoveVhost(cancel, site->LinuxUsername, site->Domain); !st)
        log::warn("agent RemoveVhost failed (non-fatal)", {{"error", st.error()}, {"domain", site->Domain}});
    } else if (auto st = client->DeleteSite(cancel, site->LinuxUsername); !st) {
      log::error("agent DeleteSite failed", {{"error", st.error()}, {"username", site->LinuxUsername}});
      // Only the exact text "true" forces; "1" or "TRUE" does not. A forced deletion drops the row
      // although the user and files may remain on the server.
      if (c.Query("force") != "true")
        return http::Failure(c, 502, st.error().msg,
                             "Agent konnte die Site nicht vollständig entfernen — DB-Eintrag bleibt bestehen. Mit "
                             "?force=true erzwingen (hinterlässt aber Dateien/Linux-User auf dem Server).");
      log::warn("continuing with DB deletion despite agent error (force=true)", {{"username", site->LinuxUsername}});
    }
  }

  // The row goes last because it holds the user and server needed to repeat the agent call. `site`
  // is a loaded copy, so its fields stay usable below for the log, the hook and the webhook.
  if (auto gone = db_.remove<models::Site>(site->ID); !gone) {
    log::error("failed to delete site from DB", {{"error", gone.error()}, {"site_id", site->ID}});
    return siteCreateInternalError(c);
  }

  log::info("site deleted", {{"site_id", site->ID}});
  LogAction(db_, c, "delete", "site", site->ID, "", "");
  extensions::Fire(extensions::kOnSiteDeleted, {{"site_id", site->ID},
                                                {"domain", site->Domain},
                                                {"customer_id", site->CustomerID},
                                                {"linux_username", site->LinuxUsername}});
  if (events_)
    events_->EmitWebhook("site.deleted", http::GetUserID(c).value_or(0),
                         {{"site_id", site->ID}, {"domain", site->Domain}});
  http::Success(c, 200, nullptr, "Site erfolgreich gelöscht");
}

}  // namespace hd::handlers
