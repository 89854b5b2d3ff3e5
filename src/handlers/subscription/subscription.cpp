/*
 * Answers the administrator's requests on single subscriptions: create, show, suspend, unsuspend,
 * renew, change package and delete. Creation is handed to the Provisioner, and its errors are
 * turned into HTTP answers here. The other handlers work on the rows themselves, and suspend,
 * unsuspend and renew then apply the package's suspended-site policy through one shared loop that
 * calls the agent of each site's server. In that loop a refusing agent only raises the "failed"
 * count, while the row change stands. Deletion runs the other way round: agents first, rows last,
 * so that the rows are still there to repeat it from.
 */
#include "handlers/subscription/subscription.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/email/mail_rules.hpp"
#include "core/mail_address.hpp"
#include "handlers/subscription/provisioner.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "services/pending_create.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/quota.hpp"

namespace hd::handlers {

// One body serves both ways of creating. The name, company, email and reseller fields are read
// only for a new customer, and CustomerID only for an existing one. The ids are optional so that a
// field left out reaches the Provisioner as "not given" and not as id 0.
struct subscriptionCreateRequest {
  std::optional<std::uint64_t> CustomerID;
  std::string FirstName, LastName, Company, Email;
  std::optional<std::uint64_t> ResellerID;
  std::uint64_t PackageID = 0;
  std::string Domain, PHPVersion;
  std::optional<std::uint64_t> ServerID, IPAddressID, MailServerID;
};
// Only package_id is marked required, because which other fields are needed depends on the path.
// AdminCreate tests the names and the email itself once it knows that a new customer is wanted.
HD_BINDING(subscriptionCreateRequest, (CustomerID, "customer_id", ""), (FirstName, "first_name", ""),
           (LastName, "last_name", ""), (Company, "company", ""), (Email, "email", ""),
           (ResellerID, "reseller_id", ""), (PackageID, "package_id", "required"), (Domain, "domain", ""),
           (PHPVersion, "php_version", ""), (ServerID, "server_id", ""), (IPAddressID, "ip_address_id", ""),
           (MailServerID, "mail_server_id", ""))

struct subscriptionRenewRequest {
  // 0 or less means that the caller named no period; AdminRenew then takes the package's.
  std::int64_t Days = 0;
};
HD_BINDING(subscriptionRenewRequest, (Days, "days", ""))

struct subscriptionChangePackageRequest {
  std::uint64_t PackageID = 0;
};
HD_BINDING(subscriptionChangePackageRequest, (PackageID, "package_id", "required"))

namespace {

namespace bjson = boost::json;
using models::Package;
using models::Site;
using models::Subscription;

// Values of the package's SuspendedSiteStatus that call for agent work. An empty value is treated
// like "disabled" when suspending and when bringing back, and the two directions must keep
// agreeing on that, or sites switched off by one would not be switched on by the other.
constexpr std::string_view kSubPolicyDisabled = "disabled";
constexpr std::string_view kSubPolicySuspendedPage = "suspended_page";

// The path id as a signed decimal; anything else is 0, which matches no row.
std::int64_t subPathID(const http::Context& c) { return http::parseIntParam(c.Param("id"), 0); }

// The sign is tested before the cast, since -1 would otherwise become 18446744073709551615. A
// missing row and a failed read both come back as nullopt, so callers answer 404 for either.
std::optional<Subscription> subLoad(db::DB& db, std::int64_t id) {
  if (id <= 0) return std::nullopt;
  auto s = db.find<Subscription>(static_cast<std::uint64_t>(id));
  if (!s) return std::nullopt;
  return *s;
}

// An empty result does not stop the callers: AdminGet shows no limits, and suspend, unsuspend and
// renew change rows but call no agent, as there is no policy to follow.
std::optional<Package> subPackage(db::DB& db, std::uint64_t id) {
  auto p = db.find<Package>(id);
  if (!p) return std::nullopt;
  return *p;
}

// A failed read gives an empty list, which callers cannot tell from a subscription without sites.
std::vector<Site> subSites(db::DB& db, std::uint64_t subID) {
  auto s = db.list<Site>(db::where("subscription_id = $1", subID));
  return s ? std::move(*s) : std::vector<Site>{};
}

// Sites carry their own Linux user; the subscription's only stands in for one without.
const std::string& subSiteUser(const Site& site, const Subscription& sub) {
  return site.LinuxUsername.empty() ? sub.LinuxUsername : site.LinuxUsername;
}

void subNotFound(http::Context& c, std::string_view message = "") { http::Failure(c, 404, "not found", message); }

// Runs `step` for each site on the agent of the site's own server (a subscription's sites
// can live on several). A site whose server cannot be resolved is logged and counted as
// failed, as is a failed step; the count goes into the answer.
template <class Step>
std::int64_t subForEachSiteAgent(agent::Resolver* resolver, const std::vector<Site>& sites, Step&& step) {
  // Clients are kept by server id for the length of one call, failures included. With three sites
  // on server 7 and no agent to be had for it, the resolver is asked once, the warning is logged
  // three times and the count rises by 3.
  std::unordered_map<std::uint64_t, Result<agent::ClientPtr>> clients;
  std::int64_t failed = 0;
  for (const auto& site : sites) {
    auto it = clients.find(site.ServerID);
    if (it == clients.end()) {
      // Without a resolver each lookup becomes an error value, so the sites are counted as failed
      // and the caller needs no null test of its own.
      Result<agent::ClientPtr> got = resolver ? resolver->ForServer(site.ServerID) : fail("no agent resolver");
      it = clients.emplace(site.ServerID, std::move(got)).first;
    }
    // Two cases end here: the lookup failed, or it succeeded with a null client. The dereference
    // after this block relies on both being ruled out.
    if (!it->second || !*it->second) {
      log::warn("failed to resolve agent for site",
                {{"site_id", site.ID},
                 {"server_id", site.ServerID},
                 {"error", it->second ? Error("no agent client") : it->second.error()}});
      ++failed;
      continue;
    }
    // The step returns true on success and does its own logging, since only it knows which agent
    // call was made. A failure does not end the loop, so the remaining sites still get their turn.
    if (!step(**it->second, site)) ++failed;
  }
  return failed;
}

// Brings the given sites back under `policy`: "suspended_page" takes the suspended page
// down, "disabled" (or no value) enables the site again; "active" needs nothing.
std::int64_t subBringBack(agent::Resolver* resolver, const CancelToken& cancel, const std::string& policy,
                          const Subscription& sub, const std::vector<Site>& sites) {
  // Values other than the two policies and the empty one return before any agent is resolved. This
  // mirrors AdminSuspend, which leaves the sites alone under such a value, so there is nothing to
  // take back.
  if (policy != kSubPolicySuspendedPage && !policy.empty() && policy != kSubPolicyDisabled) return 0;
  return subForEachSiteAgent(resolver, sites, [&](const agent::Client& client, const Site& site) {
    const auto& user = subSiteUser(site, sub);
    if (policy == kSubPolicySuspendedPage) {
      auto s = client.RestoreSite(cancel, user, site.Domain);
      if (!s) log::warn("agent restore site failed", {{"domain", site.Domain}, {"error", s.error()}});
      return s.has_value();
    }
    // EnableSite is addressed by the Linux user alone, whereas RestoreSite also needs the domain.
    // Sites that fall back to the subscription's user therefore send the same call once per site.
    auto s = client.EnableSite(cancel, user);
    if (!s) log::warn("agent enable site failed", {{"username", user}, {"error", s.error()}});
    return s.has_value();
  });
}

// The table name is formatted into the statement because a placeholder can stand for a value but
// not for an identifier. Pass literals only, never request data. A failed query counts as 0.
std::int64_t subCount(db::DB& db, std::string_view table, std::uint64_t subID) {
  auto n = db.query(fmt::format("SELECT COUNT(*) FROM {} WHERE subscription_id = $1", table), {subID});
  return n && !n->empty() ? (*n)[0][0].as<std::int64_t>() : 0;
}

}  // namespace

SubscriptionHandler::SubscriptionHandler(db::DB db, std::shared_ptr<Provisioner> provisioner,
                                         agent::ResolverPtr resolver)
    : db_(std::move(db)), provisioner_(std::move(provisioner)), resolver_(std::move(resolver)) {}

// Creates a subscription for an existing customer or together with a new one. Both paths share the
// two lambdas below: failed() answers for a Provisioner error, created() records a success. The
// new passwords are part of the 201 answer.
void SubscriptionHandler::AdminCreate(http::Context& c) {
  subscriptionCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  // The existing-customer path is chosen by the key's presence, 0 (and null) included.
  bjson::object raw;
  // The body is bound a second time as a plain object because the optional CustomerID is empty
  // both for a missing key and for null. {"customer_id": null} thus takes the existing-customer
  // path with id 0 and does not create a new customer.
  bool existing = http::bindJSON(c, raw).has_value() && raw.contains("customer_id");

  // Turns the errors a caller can act on into their own status and text. What matches none of them
  // falls through to the general 500, so a new Provisioner error needs its own line here to be
  // told apart.
  auto failed = [&](const Error& e) {
    if (e.is(kProvisionInvalidDomain)) return http::Failure(c, 400, "invalid domain", "Ungültiges Domain-Format");
    if (e.is(kProvisionPublicSuffix)) return Refuse(c, kPublicSuffixDomain);
    if (e.is(kProvisionInvalidPHPVersion)) return Refuse(c, kInvalidPHPVersion);
    if (e.is(kProvisionDomainInUse))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    if (e.is(kProvisionCustomerNotFound)) return http::Failure(c, 404, "customer not found", "");
    // Nothing is kept: a retry makes one row and one site, or the settle ends an unanswered one.
    if (e.is(kProvisionSiteNotCreated))
      return http::Failure(c, 502, "site not created", "Die Site konnte auf dem Server nicht angelegt werden");
    if (e.is(kProvisionPackageNotFound)) return http::Failure(c, 404, "package not found", "");
    if (e.is(kProvisionLeftoverRemains)) {
      log::error("provisioning refused", {{"error", e}});
      return http::Failure(c, 502, "leftover site could not be removed",
                           "Eine frühere Site dieser Domain konnte nicht entfernt werden");
    }
    // The customer's reseller's pool is full (counted under the pool's claim).
    if (e.is(services::kErrQuotaExceeded)) return http::Failure(c, 409, "quota_exceeded", e.msg);
    // A row of the same name written at the same moment (the unique index's refusal).
    if (e.is(db::kDuplicateKey))
      return http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
    // The cause may carry statement text: it goes to the log only.
    log::error("provisioning failed", {{"error", e}});
    http::Failure(c, 500, "Erstellung fehlgeschlagen", "");
  };
  // Called only after the Provisioner has succeeded, so a refused creation leaves no "create"
  // entry in the audit log and raises no webhook. The acting user is sent as 0 when the request
  // carries no user id.
  auto created = [&](std::uint64_t subID, const std::string& domain) {
    LogAction(db_, c, "create", "subscription", subID, domain, "");
    if (events_)
      events_->EmitWebhook("subscription.created", http::GetUserID(c).value_or(0),
                           {{"subscription_id", subID}, {"main_domain", domain}});
  };

  if (existing) {
    AddSubscriptionRequest a;
    a.CustomerID = req.CustomerID.value_or(0);
    a.PackageID = req.PackageID;
    a.Domain = req.Domain;
    a.PHPVersion = req.PHPVersion;
    a.ServerID = req.ServerID;
    a.IPAddressID = req.IPAddressID;
    a.MailServerID = req.MailServerID;
    auto r = provisioner_->AddSubscriptionToCustomer(c.Request().cancel, a);
    if (!r) {
      log::error("failed to add subscription", {{"error", r.error()}});
      return failed(r.error());
    }
    created(r->Subscription.ID, r->Subscription.MainDomain);
    bjson::object data{{"subscription_id", r->Subscription.ID},
                       {"main_domain", r->Subscription.MainDomain},
                       {"status", r->Subscription.Status},
                       {"ftp_password", r->FTPPassword},
                       {"ssl_enabled", r->Domain.SSLEnabled}};
    // A certificate failure does not undo the creation: the answer stays 201, and ssl_error
    // appears only when there is a reason to report.
    if (!r->SSLFailure.empty()) data["ssl_error"] = r->SSLFailure;
    return http::Success(c, 201, std::move(data), "Subscription erstellt");
  }

  if (req.Email.empty() || req.FirstName.empty() || req.LastName.empty())
    return http::Failure(c, 400, "Für neue Kunden sind first_name, last_name und email erforderlich", "");
  // The customer routes' one address rule (core/mail_address.hpp): the certificate takes no other.
  if (!isPersonMailAddress(req.Email)) return http::Failure(c, 400, "invalid email", "Ungültige E-Mail-Adresse");
  // Tested ahead of the Provisioner because failed() answers a duplicate key with the text for a
  // taken domain; an address already in use needs its own message.
  if (auto u = db_.first<models::User>(db::where("email = $1", req.Email)); u)
    return http::Failure(c, 409, "E-Mail wird bereits verwendet", "");

  CreateCustomerRequest n;
  n.FirstName = req.FirstName;
  n.LastName = req.LastName;
  n.Company = req.Company;
  n.Email = req.Email;
  n.ResellerID = req.ResellerID;
  n.PackageID = req.PackageID;
  n.Domain = req.Domain;
  n.PHPVersion = req.PHPVersion;
  n.ServerID = req.ServerID;
  n.IPAddressID = req.IPAddressID;
  n.MailServerID = req.MailServerID;
  auto r = provisioner_->CreateCustomerWithSubscription(c.Request().cancel, n);
  if (!r) {
    log::error("failed to create customer with subscription", {{"error", r.error()}});
    return failed(r.error());
  }
  std::uint64_t subID = r->Subscription ? r->Subscription->ID : 0;
  std::string domain = r->Subscription ? r->Subscription->MainDomain : std::string();
  created(subID, domain);
  bjson::object data{{"subscription_id", subID},
                     {"main_domain", domain},
                     {"status", r->Subscription ? r->Subscription->Status : std::string()},
                     {"customer_id", r->Customer.ID},
                     {"generated_password", r->Password},
                     {"ftp_password", r->FTPPassword},
                     {"ssl_enabled", r->Domain && r->Domain->SSLEnabled}};
  if (!r->SSLFailure.empty()) data["ssl_error"] = r->SSLFailure;
  http::Success(c, 201, std::move(data), "Kunde und Subscription erstellt");
}

// Shows one subscription with its package's limits beside its current counts. A package that
// cannot be loaded does not fail the request: the name is then empty and limits is an empty
// object.
void SubscriptionHandler::AdminGet(http::Context& c) {
  auto sub = subLoad(db_, subPathID(c));
  if (!sub) return subNotFound(c);
  auto pkg = subPackage(db_, sub->PackageID);
  bjson::object limits;
  if (pkg) {
    limits["max_sites"] = pkg->MaxSites;
    limits["max_domains"] = pkg->MaxDomains;
    limits["max_databases"] = pkg->MaxDatabases;
    limits["max_mailboxes"] = pkg->MaxMailboxes;
    limits["max_ftp_accounts"] = pkg->MaxFTPAccounts;
    limits["max_cron_jobs"] = pkg->MaxCronJobs;
    limits["disk_quota_mb"] = pkg->DiskQuotaMB;
  }
  bjson::object o;
  o["id"] = sub->ID;
  o["customer_id"] = sub->CustomerID;
  o["package_id"] = sub->PackageID;
  o["package_name"] = pkg ? pkg->Name : std::string();
  o["status"] = sub->Status;
  o["linux_username"] = sub->LinuxUsername;
  o["home_dir"] = sub->HomeDir;
  o["main_domain"] = sub->MainDomain;
  o["expires_at"] = sub->ExpiresAt ? bjson::value(formatRFC3339UTC(*sub->ExpiresAt)) : bjson::value(nullptr);
  o["created_at"] = formatRFC3339UTC(sub->CreatedAt);
  o["sites_count"] = subCount(db_, "sites", sub->ID);
  o["domains_count"] = subCount(db_, "domains", sub->ID);
  o["databases_count"] = subCount(db_, "databases", sub->ID);
  o["mailboxes_count"] = subCount(db_, "mailboxes", sub->ID);
  o["ftp_count"] = subCount(db_, "ftp_accounts", sub->ID);
  o["cronjobs_count"] = subCount(db_, "cron_jobs", sub->ID);
  o["limits"] = std::move(limits);
  http::Success(c, 200, std::move(o), "OK");
}

// Writes the status first and then works through the sites. An agent failure does not take the
// status back; the answer is still 200, and "failed" tells how many sites were not switched.
void SubscriptionHandler::AdminSuspend(http::Context& c) {
  auto id = subPathID(c);
  auto sub = subLoad(db_, id);
  if (!sub) return subNotFound(c);
  auto pkg = subPackage(db_, sub->PackageID);
  if (auto s = db_.updateFields<Subscription>(sub->ID, {{"status", "suspended"}}); !s)
    return http::Failure(c, 500, s.error().msg, "");

  std::int64_t failed = 0;
  if (pkg) {
    // An empty policy is read as "disabled". Any value other than the two known ones, such as
    // "active", skips the agents, so the subscription is suspended while its sites keep running
    // and "failed" stays 0.
    std::string policy = pkg->SuspendedSiteStatus.empty() ? std::string(kSubPolicyDisabled) : pkg->SuspendedSiteStatus;
    if (policy == kSubPolicyDisabled || policy == kSubPolicySuspendedPage)
      failed = subForEachSiteAgent(resolver_.get(), subSites(db_, sub->ID), [&](const agent::Client& client, const Site& site) {
        const auto& user = subSiteUser(site, *sub);
        // Disabling is addressed by the Linux user alone; the suspended page also needs the
        // domain. subBringBack holds the matching reverse calls, so a policy added here needs its
        // counterpart there.
        if (policy == kSubPolicyDisabled) {
          auto s = client.DisableSite(c.Request().cancel, user);
          if (!s) log::warn("agent disable site failed", {{"username", user}, {"error", s.error()}});
          return s.has_value();
        }
        auto s = client.SuspendSite(c.Request().cancel, user, site.Domain);
        if (!s) log::warn("agent suspend site failed", {{"domain", site.Domain}, {"error", s.error()}});
        return s.has_value();
      });
  }
  log::info("subscription suspended", {{"id", sub->ID}, {"policy", pkg ? pkg->SuspendedSiteStatus : std::string()}});
  LogAction(db_, c, "suspend", "subscription", static_cast<std::uint64_t>(id), "", "");
  if (events_) {
    events_->EmitWebhook("subscription.suspended", http::GetUserID(c).value_or(0),
                         {{"subscription_id", sub->ID}, {"main_domain", sub->MainDomain}});
    events_->Notify("subscription_suspended", sub->CustomerID, "de", {{"main_domain", sub->MainDomain}});
  }
  http::Success(c, 200, bjson::object{{"failed", failed}}, "Subscription suspended");
}

// Sets the status to active whatever it was before, then undoes the suspension policy on the sites
// still marked active. The policy is read from the package as it is now, not as it was when the
// subscription was suspended.
void SubscriptionHandler::AdminUnsuspend(http::Context& c) {
  auto id = subPathID(c);
  auto sub = subLoad(db_, id);
  if (!sub) return subNotFound(c);
  auto pkg = subPackage(db_, sub->PackageID);
  if (auto s = db_.updateFields<Subscription>(sub->ID, {{"status", "active"}}); !s)
    return http::Failure(c, 500, s.error().msg, "");

  std::int64_t failed = 0;
  if (pkg) {
    // Sites marked inactive (by the expiry or by hand) stay off.
    std::vector<Site> active;
    // The returned vector is a temporary that lives until the loop ends, so its elements can be
    // moved out.
    for (auto& site : subSites(db_, sub->ID))
      if (site.Active) active.push_back(std::move(site));
    failed = subBringBack(resolver_.get(), c.Request().cancel, pkg->SuspendedSiteStatus, *sub, active);
  }
  log::info("subscription unsuspended", {{"id", sub->ID}});
  LogAction(db_, c, "unsuspend", "subscription", static_cast<std::uint64_t>(id), "", "");
  http::Success(c, 200, bjson::object{{"failed", failed}}, "Subscription activated");
}

// Sets a new expiry counted from now, not from the old one: with 10 days left, a renewal of 30
// days ends 30 days from today, not 40. An expired subscription is also made active again, along
// with its inactive sites.
void SubscriptionHandler::AdminRenew(http::Context& c) {
  subscriptionRenewRequest req;
  if (!http::bindJSON(c, req)) req.Days = 0;  // an unreadable body counts as no days
  auto id = subPathID(c);
  auto sub = subLoad(db_, id);
  if (!sub) return subNotFound(c, "Subscription nicht gefunden");
  auto pkg = subPackage(db_, sub->PackageID);

  std::int64_t days = req.Days;
  // The requested days win, then the package's validity period; with neither, the answer is 400. A
  // request of 0 under a package of 365 gives 365, and a request of 50000 is cut to 36500. The
  // log, audit entry and answer carry the number after the cut.
  if (days < 1 && pkg) days = pkg->ValidityPeriodDays;
  if (days < 1) return http::Failure(c, 400, "no_validity_period", "Kein Gültigkeitszeitraum definiert");
  days = std::min(days, kMaxRenewDays);
  const TimePoint expires = hd::now() + std::chrono::hours(24) * days;

  // Expiry and, where needed, status are collected here and written by one update, so the row
  // cannot end up active with its old expiry.
  db::Sets sets{{"expires_at", expires}};
  bool reactivated = false;
  std::int64_t failed = 0;
  // Only "expired" is lifted. A suspended subscription gets the new expiry but stays suspended,
  // and the answer's status is then null.
  if (sub->Status == "expired") {
    reactivated = true;
    sets.emplace_back("status", "active");
    std::vector<Site> back;
    for (auto& site : subSites(db_, sub->ID)) {
      // Sites already active are passed over, so only those switched on here are sent to an agent.
      // The copies pushed into the list still say inactive, which does no harm because
      // subBringBack does not look at that field.
      if (site.Active) continue;
      (void)db_.updateFields<Site>(site.ID, {{"active", true}});
      back.push_back(std::move(site));
    }
    if (pkg) failed = subBringBack(resolver_.get(), c.Request().cancel, pkg->SuspendedSiteStatus, *sub, back);
  }
  if (auto s = db_.updateFields<Subscription>(sub->ID, sets); !s) return http::Failure(c, 500, s.error().msg, "");
  log::info("subscription renewed", {{"id", sub->ID}, {"days", days}, {"expires_at", formatRFC3339UTC(expires)}});
  LogAction(db_, c, "renew", "subscription", static_cast<std::uint64_t>(id), "", fmt::format("{} days", days));
  http::Success(c, 200,
                bjson::object{{"expires_at", formatRFC3339UTC(expires)},
                              {"status", reactivated ? bjson::value("active") : bjson::value(nullptr)},
                              {"failed", failed}},
                fmt::format("Subscription um {} Tage verlängert", days));
}

// Changes only the package reference; no site or agent is touched. The package is looked up first,
// so an unknown package gives 400 even when the subscription does not exist either.
void SubscriptionHandler::AdminChangePackage(http::Context& c) {
  subscriptionChangePackageRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  if (auto p = db_.find<Package>(req.PackageID); !p) return http::Failure(c, 400, "package not found", "");
  auto id = subPathID(c);
  if (id <= 0) return subNotFound(c);
  auto n = db_.updateFields<Subscription>(static_cast<std::uint64_t>(id), {{"package_id", req.PackageID}});
  if (!n) return http::Failure(c, 500, n.error().msg, "");
  // The update reports how many rows it changed, and 0 means that no subscription has this id.
  // That spares a separate load before the write.
  if (*n == 0) return subNotFound(c);
  log::info("subscription package changed", {{"subscription_id", id}, {"new_package_id", req.PackageID}});
  http::Success(c, 200, nullptr, "Package changed");
}

// Deletes in a fixed order: refuse while a create is under way, then the sites' servers, then mail
// and DNS, and the rows last. The rows hold the names the agents need, so removing them earlier
// would leave nothing to repeat the deletion from.
void SubscriptionHandler::AdminDelete(http::Context& c) {
  auto id = subPathID(c);
  auto sub = subLoad(db_, id);
  if (!sub) return subNotFound(c);
  // Its rows stay their creates' while these are at their agents or have steps to run: an
  // undo to come must not meet the objects of a second owner of the names. A record whose
  // create is over and whose undo the agent keeps refusing does not hold the administrator:
  // it stays to the settle, which removes the object only while no row holds its name.
  auto creating = services::createUnderWayBelow(db_, "subscription_id", sub->ID, false);
  // A check that could not be made ends the request; it must not pass for "nothing under way", or
  // rows could go while a create still counts on them.
  if (!creating) {
    log::error("failed to check pending creates of a subscription", {{"error", creating.error()}, {"id", sub->ID}});
    return http::Failure(c, 500, "internal server error", "");
  }
  if (*creating) return http::Busy(c);
  const auto& cancel = c.Request().cancel;
  auto sites = subSites(db_, sub->ID);
  auto dbs = db_.list<models::Database>(db::where("subscription_id = $1", sub->ID));
  auto ftps = db_.list<models::FTPAccount>(db::where("subscription_id = $1", sub->ID));

  // Server resources first. An unreachable server ends the request (502) before any row
  // goes, so the deletion can be repeated once the server is back.
  for (const auto& site : sites) {
    // agentForServerID has already answered when it returns nothing, hence the bare return. Sites
    // earlier in the list may be gone from their servers by then. A repeat sends their removals
    // again, and an agent's refusal is only logged, so it gets past them.
    auto client = agentForServerID(c, resolver_.get(), site.ServerID);
    if (!client) return;
    // Databases and FTP accounts are listed per subscription, not per site, so each site's server
    // is sent the whole list: two sites and three databases make six DeleteDatabase calls. Errors
    // do not stop the deletion.
    if (dbs)
      for (const auto& d : *dbs)
        if (auto s = client->DeleteDatabase(cancel, d.Name, d.DBUser); !s)
          log::warn("subscription delete: agent db removal failed", {{"db", d.Name}, {"error", s.error()}});
    if (ftps)
      for (const auto& f : *ftps) (void)client->DeleteFTPAccount(cancel, f.Username);
    if (auto s = client->DeleteSite(cancel, site.LinuxUsername); !s)
      log::warn("agent delete site failed", {{"username", site.LinuxUsername}, {"error", s.error()}});
  }
  // A subscription without sites never enters the loop above, so the resolver needs its own test
  // here. Unlike an unreachable site server, a mail or DNS agent that cannot be resolved does not
  // end the request; its part is skipped and the rows still go.
  if (resolver_) {
    if (auto boxes = db_.list<models::Mailbox>(db::where("subscription_id = $1", sub->ID)))
      for (const auto& m : *boxes) {
        // The mailbox row names its domain by text, while ForDomainMail wants the id, so the
        // domain row is looked up first. Without one there is no server to ask, and the mailbox is
        // passed over. This has to happen before the rows are deleted.
        auto dom = db_.first<models::Domain>(db::where("name = $1", m.Domain));
        if (!dom) continue;
        auto client = resolver_->ForDomainMail(dom->ID);
        if (client) (void)(*client)->DeleteMailbox(cancel, m.Email);
      }
    auto fwd = db_.list<models::Forwarder>(db::where("subscription_id = $1", sub->ID));
    auto catchAlls = db_.list<models::CatchAll>(db::where("subscription_id = $1", sub->ID));
    (void)removeMailRules(db_, *resolver_, cancel, fwd ? *fwd : std::vector<models::Forwarder>{},
                          catchAlls ? *catchAlls : std::vector<models::CatchAll>{});
    // The "dns" agent is resolved only when there are zones to remove, and once for all of them.
    if (auto zones = db_.list<models::DNSZone>(db::where("subscription_id = $1", sub->ID)); zones && !zones->empty())
      if (auto client = resolver_->ForRole("dns"))
        for (const auto& z : *zones) (void)(*client)->DNSDeleteZone(cancel, z.ZoneName);
  }

  // One transaction covers the rows, so a failure part-way keeps them all, and the request can be
  // repeated.
  auto s = db_.transaction([&](db::Tx& tx) { return deleteSubscriptionRows(tx, sub->ID); });
  if (!s) {
    log::error("failed to delete subscription", {{"error", s.error()}, {"id", sub->ID}});
    return http::Failure(c, 500, "internal server error", "");
  }
  log::info("subscription deleted", {{"id", sub->ID}, {"domain", sub->MainDomain}});
  // The main domain comes from the copy loaded at the start; the row it was read from no longer
  // exists.
  LogAction(db_, c, "delete", "subscription", static_cast<std::uint64_t>(id), sub->MainDomain, "");
  http::Success(c, 200, nullptr, "Subscription deleted");
}

}  // namespace hd::handlers
