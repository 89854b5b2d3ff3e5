#include "handlers/subscription/provisioner.hpp"

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/call_origin.hpp"
#include "agent/recoverable.hpp"
#include "agent/refusal.hpp"
#include "core/bcrypt.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/backup/auto_schedule.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/customer/secure_password.hpp"
#include "handlers/subscription/provisioning_defaults.hpp"
#include "services/claim.hpp"
#include "services/linux_user.hpp"
#include "services/name_lock.hpp"
#include "services/name_ownership.hpp"
#include "services/pending_create.hpp"
#include "services/placement.hpp"
#include "services/quota.hpp"
#include "services/site_config.hpp"
#include "services/tls_registry.hpp"
#include "core/worker_pool.hpp"

namespace hd::handlers {

namespace {

constexpr std::string_view kProvDefaultPHPVersion = "8.4";
constexpr auto kProvUndoTimeout = std::chrono::seconds(30);

// What a provisioning adds to its reseller's pool. Each kind the reseller's plan limits is
// counted under its pool key (`pool:<reseller>:<kind>`, services/claim.hpp) inside the
// provisioning's claim, so two provisionings at once never both take a pool's last place.
std::vector<std::string_view> provPoolKinds(bool newCustomer, bool subscription, bool withDomain) {
  std::vector<std::string_view> kinds;
  if (newCustomer) kinds.push_back("customer");
  if (subscription) kinds.push_back("subscription");
  if (withDomain) {
    kinds.push_back("site");
    kinds.push_back("domain");
  }
  return kinds;
}

// Only the kinds with a limit: without one the count decides nothing, and the key would make
// every provisioning of the reseller wait for the one before (its agent calls included).
void provClaimPool(db::Session& db, services::Claim& claim, std::optional<std::uint64_t> resellerID,
                   const std::vector<std::string_view>& kinds) {
  if (!resellerID) return;
  services::QuotaChecker rules(db);
  for (auto kind : kinds)
    if (rules.PoolLimits(*resellerID, kind)) claim.pool(*resellerID, kind);
}

// Asked under the claim, before the first row: a full pool refuses with kErrQuotaExceeded.
Status provPoolRoom(db::Session& tx, std::optional<std::uint64_t> resellerID,
                    const std::vector<std::string_view>& kinds) {
  if (!resellerID) return ok();
  services::QuotaChecker checker(tx);
  for (auto kind : kinds)
    if (auto s = checker.CheckResellerPool(*resellerID, kind); !s) return s;
  return ok();
}

// Empty takes the default; anything else is one of the sites' own versions.
bool provPHPVersionValid(std::string_view v) { return v.empty() || sitePHPVersions.contains(v); }

// A lookup of the customer or package the request names: a missing row is the caller's
// mistake (`kind`), any other failure stays the database's.
std::unexpected<Error> provMissing(const Error& e, std::string_view kind) {
  if (e.is(db::kNotFound)) return fail(std::string(kind), std::string(kind));
  return failWrap(kind, e);
}

std::optional<TimePoint> provExpiry(const models::Package& pkg) {
  if (pkg.ValidityPeriodDays <= 0) return std::nullopt;
  return hd::now() + std::chrono::hours(24 * pkg.ValidityPeriodDays);
}

// A site, domain row or alias with the name, or a zone of another customer (compared
// without regard to case; zones are stored with a trailing dot).
Result<bool> provDomainInUse(db::Session& db, std::string_view domain, std::uint64_t customerID) {
  auto r = db.query(
      "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(domain) = lower($1))"
      " OR EXISTS (SELECT 1 FROM domains WHERE lower(name) = lower($1))"
      " OR EXISTS (SELECT 1 FROM domain_aliases WHERE lower(name) = lower($1))"
      " OR EXISTS (SELECT 1 FROM dns_zones WHERE lower(zone_name) IN (lower($1), lower($1) || '.')"
      " AND customer_id IS DISTINCT FROM $2)",
      {std::string(domain), customerID});
  if (!r) return std::unexpected(r.error());
  return !r->empty() && (*r)[0][0].as<bool>();
}
}  // namespace

// One provisioning's inputs, what it wrote and what it did on the agents.
struct Provisioner::Sequence {
  bool newCustomer = false;  // CreateCustomerWithSubscription
  std::uint64_t customerID = 0;
  models::Package pkg;
  std::string domain;
  std::string phpVersion;
  std::optional<std::uint64_t> serverID, ipAddressID, mailServerID;
  std::string acmeEmail;

  models::Subscription sub;
  models::Site site;
  models::Domain dom;
  models::FTPAccount ftp;
  std::string ftpPassword;
  // The package asked for a certificate and the main domain has none: why.
  std::string sslFailure;

  // Chosen under the claim.
  const models::Customer* madeCustomer = nullptr;  // the customer this call made
  std::optional<models::Server> server;
  std::string username, homeDir, docRoot;
  agent::ClientPtr siteAgent;
  // The site and FTP login the agent is asked for, held pending on the subscription (or the
  // new customer) until they are made.
  std::optional<services::PendingRow> pending;

  struct Undo {
    agent::ClientPtr client;
    std::function<Status(const agent::Client&, const CancelToken&)> op;
  };
  std::vector<Undo> undo;
};

Status deleteSubscriptionRows(db::Tx& tx, std::uint64_t subscriptionID) {
  const db::Params one{subscriptionID};
  for (std::string_view t : {"error_documents", "wordpress_installations", "subdomains", "protected_dirs"})
    if (auto r = tx.exec(fmt::format("DELETE FROM {} WHERE site_id IN (SELECT id FROM sites WHERE "
                                     "subscription_id = $1)", t), one); !r)
      return std::unexpected(r.error());
  const char* stmts[] = {
      "DELETE FROM cron_jobs WHERE subscription_id = $1",
      "DELETE FROM backup_jobs WHERE schedule_id IN (SELECT id FROM backup_schedules WHERE subscription_id = $1)",
      "DELETE FROM backup_schedules WHERE subscription_id = $1",
      "DELETE FROM ftp_accounts WHERE subscription_id = $1",
      "DELETE FROM forwarders WHERE subscription_id = $1",
      "DELETE FROM catch_alls WHERE subscription_id = $1",
      "DELETE FROM domain_spam_settings WHERE domain_id IN (SELECT id FROM domains WHERE subscription_id = $1)",
      "DELETE FROM mailboxes WHERE subscription_id = $1",
      "DELETE FROM dns_zones WHERE subscription_id = $1",
      "DELETE FROM databases WHERE subscription_id = $1",
      "DELETE FROM domain_aliases WHERE subscription_id = $1",
      "DELETE FROM subdomains WHERE subscription_id = $1",
      "DELETE FROM traffic_records WHERE subscription_id = $1",
      "DELETE FROM domains WHERE subscription_id = $1",
      "DELETE FROM sites WHERE subscription_id = $1",
      "DELETE FROM resource_limits WHERE subscription_id = $1",
      "DELETE FROM subscriptions WHERE id = $1",
  };
  for (const char* q : stmts)
    if (auto r = tx.exec(q, one); !r) return std::unexpected(r.error());
  return ok();
}

namespace {

// What a provisioning no server saw to its end wrote: the subscription with its rows, or
// the customer it made with its login and subscriptions.
Result<std::int64_t> provRemoveSubscription(db::Tx& tx, std::uint64_t subscriptionID) {
  auto n = tx.count<models::Subscription>(db::where("id = $1", subscriptionID));
  if (!n) return std::unexpected(n.error());
  if (auto st = deleteSubscriptionRows(tx, subscriptionID); !st) return std::unexpected(st.error());
  return *n;
}

Result<std::int64_t> provRemoveCustomer(db::Tx& tx, std::uint64_t customerID) {
  auto subs = tx.list<models::Subscription>(db::where("customer_id = $1", customerID));
  if (!subs) return std::unexpected(subs.error());
  for (const auto& sub : *subs)
    if (auto st = deleteSubscriptionRows(tx, sub.ID); !st) return std::unexpected(st.error());
  auto customer = tx.find<models::Customer>(customerID);
  if (!customer) {
    if (customer.error().is(db::kNotFound)) return 0;
    return std::unexpected(customer.error());
  }
  if (auto r = tx.remove<models::Customer>(customerID); !r) return std::unexpected(r.error());
  if (auto r = tx.remove<models::User>(customer->UserID); !r) return std::unexpected(r.error());
  return 1;
}

services::PendingKind::Undo provUndoSite() {
  return services::undoOnServer([](agent::Client& client, const models::PendingCreate& rec, const CancelToken& t) {
    // The FTP login of the user may never have been made.
    (void)client.DeleteFTPAccount(t, rec.Name);
    return client.DeleteSite(t, rec.Name);
  });
}

}  // namespace

std::vector<services::PendingKind> provisioningPendingKinds() {
  services::PendingKind sub;
  sub.kind = std::string(services::kPendingSubscription);
  sub.removeRow = provRemoveSubscription;
  sub.undo = provUndoSite();
  services::PendingKind customer;
  customer.kind = std::string(services::kPendingNewCustomer);
  customer.removeRow = provRemoveCustomer;
  customer.undo = provUndoSite();
  return {std::move(sub), std::move(customer)};
}

Provisioner::Provisioner(db::DB db, agent::ResolverPtr resolver, crypto::Key fieldKey)
    : db_(std::move(db)), resolver_(std::move(resolver)), fieldKey_(std::move(fieldKey)), random_(crypto::randomBytes) {}

agent::ClientPtr Provisioner::agentForServer(std::optional<std::uint64_t> serverID) const {
  if (!resolver_ || !serverID) return nullptr;
  auto c = resolver_->ForServer(*serverID);
  if (!c) {
    log::warn("provisioner: failed to resolve agent for server", {{"error", c.error()}, {"server_id", *serverID}});
    return nullptr;
  }
  return *c;
}

agent::ClientPtr Provisioner::agentForRole(std::string_view role) const {
  if (!resolver_) return nullptr;
  auto c = resolver_->ForRole(role);
  if (!c) {
    log::warn("provisioner: failed to resolve agent for role", {{"error", c.error()}, {"role", role}});
    return nullptr;
  }
  return *c;
}

Result<ProvisionResult> Provisioner::CreateCustomerWithSubscription(const CancelToken& cancel,
                                                                    const CreateCustomerRequest& req) {
  auto password = generateSecurePassword(16, random_, "shuffle");
  if (!password) return failWrap("generate password", password.error());
  auto hash = bcrypt::Hash(*password, 10);
  if (!hash) return failWrap("hash password", hash.error());

  ProvisionResult res;
  Sequence seq;
  seq.newCustomer = true;
  seq.domain = std::string(trimSpace(req.Domain));
  const bool withDomain = req.PackageID && !seq.domain.empty();
  if (withDomain && !isDomainValid(seq.domain)) return fail(std::string(kProvisionInvalidDomain), std::string(kProvisionInvalidDomain));
  if (withDomain && isPublicSuffix(seq.domain)) return fail(std::string(kProvisionPublicSuffix), std::string(kProvisionPublicSuffix));
  if (withDomain && !provPHPVersionValid(req.PHPVersion))
    return fail(std::string(kProvisionInvalidPHPVersion), std::string(kProvisionInvalidPHPVersion));

  bool provisioned = false;
  if (withDomain)
    if (auto s = removeLeftoverSites(cancel, seq.domain); !s) return std::unexpected(s.error());
  // The name's claim (services/claim.hpp) is held until the rows are committed, before any
  // agent call: a second claimant of the name waits and then finds the rows.
  services::Claim claim;
  if (withDomain) claim.name(seq.domain);
  const auto poolKinds = provPoolKinds(true, req.PackageID.has_value(), withDomain);
  provClaimPool(db_, claim, req.ResellerID, poolKinds);
  auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (auto room = provPoolRoom(tx, req.ResellerID, poolKinds); !room) return room;
    // The package before the name: a refused request pays the cheap read only.
    std::optional<models::Package> pkg;
    if (req.PackageID) {
      auto found = tx.find<models::Package>(*req.PackageID);
      if (!found) return provMissing(found.error(), kProvisionPackageNotFound);
      pkg = std::move(*found);
    }
    if (withDomain) {
      // The customer is new, so every zone of that name belongs to another one.
      auto used = provDomainInUse(tx, seq.domain, 0);
      if (!used) return std::unexpected(used.error());
      if (*used) return fail(std::string(kProvisionDomainInUse), std::string(kProvisionDomainInUse));
      if (auto s = services::refuseLeftoverSites(tx, seq.domain); !s) return s;
    }
    res.User.Email = req.Email;
    res.User.Password = *hash;
    res.User.Role = "customer";
    res.User.Active = true;
    if (auto s = tx.insert(res.User); !s) return failWrap("create user", s.error());
    res.Customer.UserID = res.User.ID;
    res.Customer.ResellerID = req.ResellerID;
    res.Customer.FirstName = req.FirstName;
    res.Customer.LastName = req.LastName;
    res.Customer.Company = req.Company;
    res.Customer.Email = req.Email;
    res.Customer.Active = true;
    res.Customer.PackageID = req.PackageID;
    if (auto s = tx.insert(res.Customer); !s) return failWrap("create customer", s.error());
    if (!pkg) return ok();
    if (seq.domain.empty()) {
      models::Subscription sub;
      sub.CustomerID = res.Customer.ID;
      sub.PackageID = pkg->ID;
      sub.Status = "active";
      sub.ExpiresAt = provExpiry(*pkg);
      if (auto s = tx.insert(sub); !s) return failWrap("create subscription", s.error());
      res.Subscription = std::move(sub);
      return ok();
    }
    seq.customerID = res.Customer.ID;
    seq.pkg = std::move(*pkg);
    seq.phpVersion = req.PHPVersion.empty() ? std::string(kProvDefaultPHPVersion) : req.PHPVersion;
    seq.serverID = req.ServerID;
    seq.ipAddressID = req.IPAddressID;
    seq.mailServerID = req.MailServerID;
    seq.acmeEmail = req.Email;
    seq.madeCustomer = &res.Customer;
    if (auto s = reserve(tx, seq); !s) return s;
    provisioned = true;
    return ok();
  });
  if (!st) return std::unexpected(st.error());
  if (provisioned)
    if (auto s = build(cancel, seq); !s) return std::unexpected(s.error());
  if (provisioned) {
    res.Subscription = seq.sub;
    res.Site = seq.site;
    res.Domain = seq.dom;
    res.FTPAccount = seq.ftp;
    res.FTPPassword = seq.ftpPassword;
    res.SSLFailure = seq.sslFailure;
  }
  log::info("customer provisioned", {{"customer_id", res.Customer.ID},
                                     {"email", res.Customer.Email},
                                     {"subscription", res.Subscription.has_value()}});
  res.Password = std::move(*password);
  return res;
}

Result<AddSubscriptionResult> Provisioner::AddSubscriptionToCustomer(const CancelToken& cancel,
                                                                     const AddSubscriptionRequest& req) {
  auto customer = db_.find<models::Customer>(req.CustomerID);
  if (!customer) return provMissing(customer.error(), kProvisionCustomerNotFound);
  auto pkg = db_.find<models::Package>(req.PackageID);
  if (!pkg) return provMissing(pkg.error(), kProvisionPackageNotFound);

  AddSubscriptionResult res;
  Sequence seq;
  seq.domain = std::string(trimSpace(req.Domain));
  if (seq.domain.empty()) {
    res.Subscription.CustomerID = customer->ID;
    res.Subscription.PackageID = pkg->ID;
    res.Subscription.Status = "active";
    res.Subscription.ExpiresAt = provExpiry(*pkg);
    const auto poolKinds = provPoolKinds(false, true, false);
    services::Claim claim;
    provClaimPool(db_, claim, customer->ResellerID, poolKinds);
    auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
      if (auto room = provPoolRoom(tx, customer->ResellerID, poolKinds); !room) return room;
      return tx.insert(res.Subscription);
    });
    if (!st) {
      if (st.error().is(services::kErrQuotaExceeded)) return std::unexpected(st.error());
      return failWrap("create subscription", st.error());
    }
    log::info("billing-only subscription added to existing customer",
              {{"customer_id", customer->ID}, {"subscription_id", res.Subscription.ID}});
    return res;
  }
  if (!isDomainValid(seq.domain)) return fail(std::string(kProvisionInvalidDomain), std::string(kProvisionInvalidDomain));
  if (isPublicSuffix(seq.domain)) return fail(std::string(kProvisionPublicSuffix), std::string(kProvisionPublicSuffix));
  if (!provPHPVersionValid(req.PHPVersion))
    return fail(std::string(kProvisionInvalidPHPVersion), std::string(kProvisionInvalidPHPVersion));

  seq.customerID = customer->ID;
  seq.pkg = std::move(*pkg);
  seq.phpVersion = req.PHPVersion.empty() ? std::string(kProvDefaultPHPVersion) : req.PHPVersion;
  seq.serverID = req.ServerID;
  seq.ipAddressID = req.IPAddressID;
  seq.mailServerID = req.MailServerID;
  seq.acmeEmail = customer->Email;
  if (auto s = removeLeftoverSites(cancel, seq.domain); !s) return std::unexpected(s.error());
  services::Claim claim;
  claim.name(seq.domain);
  const auto poolKinds = provPoolKinds(false, true, true);
  provClaimPool(db_, claim, customer->ResellerID, poolKinds);
  auto st = claim.run(db_, [&](db::Tx& tx) -> Status {
    if (auto room = provPoolRoom(tx, customer->ResellerID, poolKinds); !room) return room;
    auto used = provDomainInUse(tx, seq.domain, seq.customerID);
    if (!used) return std::unexpected(used.error());
    if (*used) return fail(std::string(kProvisionDomainInUse), std::string(kProvisionDomainInUse));
    if (auto s = services::refuseLeftoverSites(tx, seq.domain); !s) return s;
    return reserve(tx, seq);
  });
  if (!st) return std::unexpected(st.error());
  if (auto s = build(cancel, seq); !s) return std::unexpected(s.error());
  log::info("subscription added to existing customer",
            {{"customer_id", seq.customerID}, {"subscription_id", seq.sub.ID}, {"domain", seq.domain}});
  res.Subscription = std::move(seq.sub);
  res.Site = std::move(seq.site);
  res.Domain = std::move(seq.dom);
  res.FTPAccount = std::move(seq.ftp);
  res.FTPPassword = std::move(seq.ftpPassword);
  res.SSLFailure = std::move(seq.sslFailure);
  return res;
}

Status Provisioner::reserve(db::Tx& tx, Sequence& seq) const {
  const std::string& domain = seq.domain;
  const auto& pkg = seq.pkg;

  // The domain gets a site, a zone and its records: nobody else's name at, above or below it
  // (the customer is known here, also a new one). Before any agent call.
  auto held = services::heldAtOrBelowByOtherOwner(tx, domain, seq.customerID);
  if (!held) return failWrap("check domain", held.error());
  if (*held) return fail(std::string(kProvisionDomainInUse), std::string(kProvisionDomainInUse));

  // 1-2. Server and address, read through the transaction.
  auto& server = seq.server;
  if (seq.serverID) {
    if (auto s = tx.find<models::Server>(*seq.serverID)) server = std::move(*s);
  } else {
    services::PlacementService placement(tx);
    if (auto s = placement.SelectWebServer()) server = std::move(*s);
  }
  std::optional<std::uint64_t> ipID = seq.ipAddressID;
  if (!ipID && server)
    if (auto ip = findPublicIPv4(tx, server->ID, server->Name)) ipID = ip->ID;

  // A new suffix while the name is reserved or taken anywhere a Linux user name is kept.
  // The user is also the FTP login made below: its key is held (as the FTP routes hold it)
  // and the draw asked again under it, so a login of that name made meanwhile elsewhere is
  // seen rather than taken over.
  std::string& username = seq.username;
  username.clear();
  for (int attempt = 0; attempt < 3 && username.empty(); ++attempt) {
    auto picked = services::pickLinuxUser(tx, [&] { return generateLinuxUsername(domain, random_); });
    if (!picked) return failWrap("generate Linux user", picked.error());
    if (auto l = services::lockClaimKeys(tx, {services::ftpLockKey(*picked)}); !l) return l;
    auto held = services::ftpLoginHolder(tx, *picked);
    if (!held) return std::unexpected(held.error());
    if (*held == services::FTPLoginHolder::None) username = std::move(*picked);
  }
  if (username.empty()) return fail("generate Linux user: every drawn name was taken meanwhile");
  seq.homeDir = services::siteHomeDir(username);
  seq.docRoot = seq.homeDir + "/public_html";

  // 3. Subscription.
  auto& sub = seq.sub;
  sub.CustomerID = seq.customerID;
  sub.PackageID = pkg.ID;
  if (server) sub.ServerID = server->ID;
  sub.MailServerID = seq.mailServerID;
  sub.IPAddressID = ipID;
  sub.Status = "active";
  sub.LinuxUsername = username;
  sub.HomeDir = seq.homeDir;
  sub.MainDomain = domain;
  sub.ExpiresAt = provExpiry(pkg);
  if (auto s = tx.insert(sub); !s) return failWrap("create subscription", s.error());

  // 6-7. Site and domain rows.
  auto& site = seq.site;
  site.SubscriptionID = sub.ID;
  site.CustomerID = seq.customerID;
  if (server) site.ServerID = server->ID;
  site.LinuxUsername = username;
  site.Domain = domain;
  site.DocumentRoot = seq.docRoot;
  site.PHPVersion = seq.phpVersion;
  // What the agent gets now and with every later re-send of the site (the certificate's
  // reconfigure among them).
  if (pkg.PHPWorkers > 0) site.PHPWorkers = pkg.PHPWorkers;
  site.Active = true;
  if (auto s = tx.insert(site); !s) return failWrap("create site", s.error());
  auto& dom = seq.dom;
  dom.SubscriptionID = sub.ID;
  dom.CustomerID = seq.customerID;
  dom.SiteID = site.ID;
  dom.Name = domain;
  dom.MailServerID = seq.mailServerID;
  if (auto s = tx.insert(dom); !s) return failWrap("create domain", s.error());

  // 10-12. FTP account's row.
  auto ftpPassword = randomHex(12, random_);
  if (!ftpPassword) return failWrap("generate ftp password", ftpPassword.error());
  seq.ftpPassword = std::move(*ftpPassword);
  auto& ftp = seq.ftp;
  ftp.SubscriptionID = sub.ID;
  ftp.CustomerID = seq.customerID;
  ftp.Username = username;
  ftp.HomeDir = seq.homeDir;
  ftp.Active = true;
  if (auto s = tx.insert(ftp); !s) return failWrap("create ftp account", s.error());

  // 16. The automatic backup schedule, under a savepoint of its own: a failed insert is
  // logged there and rolled back, and the account commits without it.
  (void)tx.savepoint(
      [&](db::Tx& sp) { return CreateAutoBackupSchedule(sp, fieldKey_, seq.customerID, sub.ID, domain); });

  // The rows commit before the agent hears of the user, held pending while it makes the site
  // and FTP login: a server killed meanwhile leaves them to the settle, which removes both
  // objects, then the rows (services/pending_create.hpp).
  seq.siteAgent = agentForServer(sub.ServerID);
  if (!seq.siteAgent) return ok();
  if (seq.madeCustomer) {
    seq.pending.emplace(services::kPendingNewCustomer, sub.ServerID.value_or(0), username, domain);
    return seq.pending->hold(tx, *seq.madeCustomer, provRemoveCustomer);
  }
  seq.pending.emplace(services::kPendingSubscription, sub.ServerID.value_or(0), username, domain);
  return seq.pending->hold(tx, sub, provRemoveSubscription);
}

Status Provisioner::build(const CancelToken& cancel, Sequence& seq) const {
  db::DB db = db_;
  const std::string& domain = seq.domain;
  const std::string& username = seq.username;
  const auto& pkg = seq.pkg;
  auto& sub = seq.sub;
  auto& site = seq.site;
  auto& dom = seq.dom;
  const auto& siteAgent = seq.siteAgent;
  const models::Server* srv = seq.server ? &*seq.server : nullptr;
  const std::string serverName = srv ? srv->Name : "";

  // 4-5. Site on the agent, then its FTP login: what the pending record names.
  if (siteAgent) {
    agent::CreateSiteRequest ar;
    ar.Username = username;
    ar.Domain = domain;
    ar.DocumentRoot = seq.docRoot;
    ar.PHPVersion = seq.phpVersion;
    ar.PHPWorkers = static_cast<int>(pkg.PHPWorkers);
    ar.SSHEnabled = pkg.SSHAccess;
    ar.RedirectHTTPToHTTPS = pkg.RedirectHTTPToHTTPS;
    auto deleteSite = [username](const agent::Client& c, const CancelToken& t) { return c.DeleteSite(t, username); };
    if (auto st = siteAgent->CreateSite(cancel, ar); !st) {
      // For a new customer and an existing one alike: the rows must not claim a site the
      // agent does not have. Refused, they go with their record; unanswered, the site may
      // exist all the same, and rows and record wait for the settle, which removes it first.
      log::error("agent create site failed", {{"domain", domain}, {"server", serverName}, {"error", st.error()}});
      const bool mayRemain = agent::mayHaveReached(st.error());
      if (seq.pending) seq.pending->abandon(db, mayRemain, mayRemain);
      return fail(fmt::format("{}: {}", kProvisionSiteNotCreated, st.error().msg), std::string(kProvisionSiteNotCreated));
    }
    seq.undo.push_back({siteAgent, deleteSite});
    agent::CreateFTPAccountRequest fr;
    fr.Username = username;
    fr.Password = seq.ftpPassword;
    fr.HomeDir = seq.homeDir;
    if (auto st = siteAgent->CreateFTPAccount(cancel, fr); !st)
      log::warn("agent create FTP failed", {{"username", username}, {"error", st.error()}});
    else
      seq.undo.push_back({siteAgent, [username](const agent::Client& c, const CancelToken& t) {
                            return c.DeleteFTPAccount(t, username);
                          }});
  }
  if (seq.pending) {
    auto kept = seq.pending->complete(db);
    if (!kept) {
      // Deleted during the calls, or not writable: the objects go, then rows and record.
      log::error("provisioning rows not kept: removing the agent's objects",
                 {{"domain", domain}, {"username", username}, {"error", kept.error()}});
      seq.pending->abandon(db, !undo(seq));
      return std::unexpected(kept.error());
    }
    seq.undo.clear();
  }

  // The rows are whole from here on; the remaining steps are the account's extras, each
  // logged when it fails, their rows written in short transactions of their own.
  // 8. DNS zone and default records.
  if (auto dnsAgent = agentForRole("dns")) {
    // The DNS server is shared: its calls for this account are those of the account's server.
    agent::CallOrigin dnsOrigin(resolver_ && sub.ServerID ? resolver_->BoundOf(*sub.ServerID) : nullptr);
    const std::string zoneName = domain + ".";
    auto created = dnsAgent->DNSCreateZone(cancel, zoneName, "Native");
    const bool conflict = !created && isZoneConflict(&created.error());
    if (!created && !conflict) {
      log::warn("agent create DNS zone failed", {{"domain", domain}, {"error", created.error()}});
    } else {
      auto zoneRow = db.transaction([&](db::Tx& tx) -> Status {
        auto n = tx.count<models::DNSZone>(db::where("zone_name = $1", zoneName));
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return ok();
        models::DNSZone z;
        z.SubscriptionID = sub.ID;
        z.CustomerID = seq.customerID;
        z.ZoneName = zoneName;
        return tx.insert(z);
      });
      if (!zoneRow) log::warn("panel DNS zone record create failed", {{"domain", domain}, {"error", zoneRow.error()}});
      if (conflict) log::info("DNS zone already exists in PowerDNS, reusing", {{"domain", domain}});

      const std::string address = getSubscriptionIP(db, sub, srv);
      if (!isIPv4(address))
        log::warn("A records left out: address is no IPv4 address", {{"domain", domain}, {"address", address}});
      auto rrsets = defaultDNSRecords(domain, address, getMailGatewayHostname(db, srv), getMailGatewayIP(db, srv),
                                      {getServerPublicIPv6(db, srv), getMailGatewayIPv6(db, srv)});
      if (auto st = dnsAgent->DNSPatchRecords(cancel, zoneName, rrsets); !st && !seq.newCustomer)
        log::warn("DNS patch records failed", {{"domain", domain}, {"error", st.error()}});
    }
  }

  // 9. Certificate.
  if (siteAgent && pkg.SSLEnabled) {
    agent::ObtainSSLRequest sr;
    sr.Domain = domain;
    sr.Email = seq.acmeEmail;
    if (auto st = siteAgent->ObtainSSL(cancel, sr); !st) {
      log::warn("auto-SSL failed, can be retried manually", {{"domain", domain}, {"error", st.error()}});
      seq.sslFailure = st.error().msg;
    } else {
      log::info("auto-SSL certificate obtained", {{"domain", domain}});
      auto flags = [&]() -> bool {
        auto s = db.transaction([&](db::Tx& tx) -> Status {
          auto r1 = tx.updateFields<models::Domain>(dom.ID, {{"ssl_enabled", true}});
          if (!r1) return std::unexpected(r1.error());
          auto r2 = tx.updateFields<models::Site>(site.ID, {{"redirect_http_to_http_s", true}});
          if (!r2) return std::unexpected(r2.error());
          return ok();
        });
        if (!s) {
          log::warn("SSL flags update failed", {{"error", s.error()}, {"domain", domain}});
          seq.sslFailure = "certificate obtained, not recorded: " + s.error().msg;
          return false;
        }
        dom.SSLEnabled = true;
        site.RedirectHTTPToHTTPS = true;
        return true;
      };
      bool flagsOK = true;
      if (seq.newCustomer) flagsOK = flags();
      std::optional<std::uint64_t> regServer;
      if (srv) regServer = srv->ID;
      if (auto st = services::TLSRegistry(db).RefreshFromAgent(cancel, siteAgent, domain, regServer); !st)
        log::warn("tls registry refresh failed", {{"domain", domain}, {"error", st.error()}});
      backgroundPool().submit([db, resolver = resolver_] {
        services::TLSReconciler(db, resolver).ReconcileAll(CancelToken::none());
      });
      if (!seq.newCustomer) flagsOK = flags();
      if (seq.newCustomer || flagsOK) {
        auto rr = services::buildSiteReconfigureRequest(db, site);
        rr.RedirectHTTPToHTTPS = true;
        if (auto st = siteAgent->ReconfigureSite(cancel, username, rr); !st)
          log::warn("reconfigure after auto-SSL failed", {{"domain", domain}, {"error", st.error()}});
      }
    }
  }

  // 13-15. Limits.
  if (siteAgent && pkg.DiskQuotaMB > 0) {
    agent::SetDiskQuotaRequest qr{username, pkg.DiskQuotaMB, pkg.DiskQuotaMB};
    if (auto st = siteAgent->SetDiskQuota(cancel, qr); !st)
      log::warn("agent set disk quota failed", {{"username", username}, {"error", st.error()}});
  }
  if (pkg.MaxOutgoingPerHour > 0)
    if (auto mailAgent = agentForRole("mail_gateway"))
      if (auto st = mailAgent->SetMailRateLimit(cancel, username, static_cast<int>(pkg.MaxOutgoingPerHour)); !st)
        log::warn("agent set mail rate limit failed", {{"username", username}, {"error", st.error()}});
  if (siteAgent && (pkg.DefaultCPUQuotaPercent > 0 || pkg.DefaultMemoryMaxMB > 0 || pkg.DefaultTasksMax > 0)) {
    agent::CreateSliceRequest cr;
    cr.Username = username;
    cr.CPUQuotaPercent = static_cast<int>(pkg.DefaultCPUQuotaPercent);
    cr.MemoryMaxMB = pkg.DefaultMemoryMaxMB;
    cr.TasksMax = static_cast<int>(pkg.DefaultTasksMax);
    if (auto st = siteAgent->CreateSlice(cancel, cr); !st)
      log::warn("agent create slice failed", {{"username", username}, {"error", st.error()}});
  }
  return ok();
}

bool Provisioner::undo(Sequence& seq) const {
  // Fresh tokens: the request's may be the reason the rows were not kept.
  bool all = true;
  for (auto it = seq.undo.rbegin(); it != seq.undo.rend(); ++it) {
    if (auto st = it->op(*it->client, CancelToken().withTimeout(kProvUndoTimeout)); !st) {
      auto refusal = agent::refusalOf(st.error());
      if (refusal && refusal->status == 404) continue;
      log::error("agent rollback failed", {{"error", st.error()}, {"username", seq.username}});
      all = false;
    }
  }
  seq.undo.clear();
  return all;
}

Status Provisioner::removeLeftoverSites(const CancelToken& cancel, const std::string& domain) const {
  return services::removeLeftoverSites(db_, cancel, domain,
                                       [this](std::uint64_t serverID) { return agentForServer(serverID); });
}

boost::json::object toJSON(const ProvisionResult& r) {
  boost::json::object o{{"user", db::toJSON(r.User)}, {"customer", db::toJSON(r.Customer)}};
  if (r.Subscription) o["subscription"] = db::toJSON(*r.Subscription);
  if (r.Site) o["site"] = db::toJSON(*r.Site);
  if (r.Domain) o["domain"] = db::toJSON(*r.Domain);
  if (r.FTPAccount) o["ftp_account"] = db::toJSON(*r.FTPAccount);
  o["generated_password"] = r.Password;
  if (!r.FTPPassword.empty()) o["ftp_password"] = r.FTPPassword;
  if (!r.SSLFailure.empty()) o["ssl_error"] = r.SSLFailure;
  return o;
}

boost::json::object toJSON(const AddSubscriptionResult& r) {
  boost::json::object o{{"subscription", db::toJSON(r.Subscription)},
                        {"site", db::toJSON(r.Site)},
                        {"domain", db::toJSON(r.Domain)},
                        {"ftp_account", db::toJSON(r.FTPAccount)},
                        {"ftp_password", r.FTPPassword}};
  if (!r.SSLFailure.empty()) o["ssl_error"] = r.SSLFailure;
  return o;
}

}  // namespace hd::handlers
