/*
 * Lets administrators list, create, change and delete reseller plans. Create and update bind the
 * same request type and pass it through planApply, which copies it onto a fresh plan or onto the
 * stored one. Two tables of member pointers drive that copy: one for numbers, which are
 * overwritten on each write, and one for switches, which are written only when the body gives
 * them. Update and delete read the plan id from the path, where unusable text becomes 0.
 */
#include "handlers/reseller_plan/reseller_plan.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

// The field types carry the rules. A plain number cannot tell a missing key from 0, so both store
// 0; a switch is optional because "false" and "not given" must lead to different results.
struct resellerPlanRequest {
  std::string Name;
  std::int64_t MaxCustomers = 0, MaxSubscriptions = 0, MaxSites = 0, MaxDomains = 0, MaxSubdomains = 0,
               MaxDomainAliases = 0, MaxDatabases = 0, MaxMailboxes = 0, MaxMailboxQuotaMB = 0, MaxFTPAccounts = 0,
               MaxCronJobs = 0, MaxBackupCount = 0, MaxDedicatedIPs = 0, DiskQuotaMB = 0;
  std::string OverusePolicy;
  // Absent and null alike mean "not given": keep (update) or the column default (create).
  std::optional<bool> CanCreatePlans, AllowOverselling, AllowDNS, AllowBackup, AllowSSL, AllowSSH, AllowCGI,
      AllowMail, AllowCronjobs, AllowFilemanager, AllowPhpMyAdmin, AllowWebmail, AllowPHPSettings, AllowPHPVersion,
      AllowLogs, AllowSpamFilter, AllowHtpasswd, AllowWebStats;
  std::string AllowedPHPVersions;
  std::int64_t MaxOutgoingPerHourLimit = 0, MaxOutgoingPerDomainPerHourLimit = 0;
};
// Only the name is required. A field without an entry here is not filled from the body and keeps
// its initial value, which for a number means that updates would reset the column to 0.
HD_BINDING(resellerPlanRequest, (Name, "name", "required"), (MaxCustomers, "max_customers", ""),
           (MaxSubscriptions, "max_subscriptions", ""), (MaxSites, "max_sites", ""), (MaxDomains, "max_domains", ""),
           (MaxSubdomains, "max_subdomains", ""), (MaxDomainAliases, "max_domain_aliases", ""),
           (MaxDatabases, "max_databases", ""), (MaxMailboxes, "max_mailboxes", ""),
           (MaxMailboxQuotaMB, "max_mailbox_quota_mb", ""), (MaxFTPAccounts, "max_ftp_accounts", ""),
           (MaxCronJobs, "max_cron_jobs", ""), (MaxBackupCount, "max_backup_count", ""),
           (MaxDedicatedIPs, "max_dedicated_ips", ""), (DiskQuotaMB, "disk_quota_mb", ""),
           (OverusePolicy, "overuse_policy", ""), (CanCreatePlans, "can_create_plans", ""),
           (AllowOverselling, "allow_overselling", ""), (AllowDNS, "allow_dns", ""), (AllowBackup, "allow_backup", ""),
           (AllowSSL, "allow_ssl", ""), (AllowSSH, "allow_ssh", ""), (AllowCGI, "allow_cgi", ""),
           (AllowMail, "allow_mail", ""), (AllowCronjobs, "allow_cronjobs", ""),
           (AllowFilemanager, "allow_filemanager", ""), (AllowPhpMyAdmin, "allow_phpmyadmin", ""),
           (AllowWebmail, "allow_webmail", ""), (AllowPHPSettings, "allow_php_settings", ""),
           (AllowPHPVersion, "allow_php_version", ""), (AllowLogs, "allow_logs", ""),
           (AllowSpamFilter, "allow_spam_filter", ""), (AllowHtpasswd, "allow_htpasswd", ""),
           (AllowWebStats, "allow_web_stats", ""), (AllowedPHPVersions, "allowed_php_versions", ""),
           (MaxOutgoingPerHourLimit, "max_outgoing_per_hour_limit", ""),
           (MaxOutgoingPerDomainPerHourLimit, "max_outgoing_per_domain_per_hour_limit", ""))

namespace {

using models::ResellerPlan;
using Req = resellerPlanRequest;

// Ties a request field to the plan column it fills, so planApply can loop instead of naming each
// one. A new number needs the request field, its binding and a row in the table. The table's size
// is written out: raising it without adding the row leaves null member pointers, which planApply
// would follow.
struct planNumber {
  std::int64_t Req::*req;
  std::int64_t ResellerPlan::*plan;
};
// Overwritten on every write.
constexpr std::array<planNumber, 16> kPlanNumbers{{
    {&Req::MaxCustomers, &ResellerPlan::MaxCustomers},
    {&Req::MaxSubscriptions, &ResellerPlan::MaxSubscriptions},
    {&Req::MaxSites, &ResellerPlan::MaxSites},
    {&Req::MaxDomains, &ResellerPlan::MaxDomains},
    {&Req::MaxSubdomains, &ResellerPlan::MaxSubdomains},
    {&Req::MaxDomainAliases, &ResellerPlan::MaxDomainAliases},
    {&Req::MaxDatabases, &ResellerPlan::MaxDatabases},
    {&Req::MaxMailboxes, &ResellerPlan::MaxMailboxes},
    {&Req::MaxMailboxQuotaMB, &ResellerPlan::MaxMailboxQuotaMB},
    {&Req::MaxFTPAccounts, &ResellerPlan::MaxFTPAccounts},
    {&Req::MaxCronJobs, &ResellerPlan::MaxCronJobs},
    {&Req::MaxBackupCount, &ResellerPlan::MaxBackupCount},
    {&Req::MaxDedicatedIPs, &ResellerPlan::MaxDedicatedIPs},
    {&Req::DiskQuotaMB, &ResellerPlan::DiskQuotaMB},
    {&Req::MaxOutgoingPerHourLimit, &ResellerPlan::MaxOutgoingPerHourLimit},
    {&Req::MaxOutgoingPerDomainPerHourLimit, &ResellerPlan::MaxOutgoingPerDomainPerHourLimit},
}};

// Same idea as planNumber, but the request side is optional while the plan side is a plain bool.
// That is why the two kinds cannot share a table.
struct planSwitch {
  std::optional<bool> Req::*req;
  bool ResellerPlan::*plan;
};
// Written only when given.
constexpr std::array<planSwitch, 18> kPlanSwitches{{
    {&Req::CanCreatePlans, &ResellerPlan::CanCreatePlans},
    {&Req::AllowOverselling, &ResellerPlan::AllowOverselling},
    {&Req::AllowDNS, &ResellerPlan::AllowDNS},
    {&Req::AllowBackup, &ResellerPlan::AllowBackup},
    {&Req::AllowSSL, &ResellerPlan::AllowSSL},
    {&Req::AllowSSH, &ResellerPlan::AllowSSH},
    {&Req::AllowCGI, &ResellerPlan::AllowCGI},
    {&Req::AllowMail, &ResellerPlan::AllowMail},
    {&Req::AllowCronjobs, &ResellerPlan::AllowCronjobs},
    {&Req::AllowFilemanager, &ResellerPlan::AllowFilemanager},
    {&Req::AllowPhpMyAdmin, &ResellerPlan::AllowPhpMyAdmin},
    {&Req::AllowWebmail, &ResellerPlan::AllowWebmail},
    {&Req::AllowPHPSettings, &ResellerPlan::AllowPHPSettings},
    {&Req::AllowPHPVersion, &ResellerPlan::AllowPHPVersion},
    {&Req::AllowLogs, &ResellerPlan::AllowLogs},
    {&Req::AllowSpamFilter, &ResellerPlan::AllowSpamFilter},
    {&Req::AllowHtpasswd, &ResellerPlan::AllowHtpasswd},
    {&Req::AllowWebStats, &ResellerPlan::AllowWebStats},
}};

// Create starts from the column defaults, update from the stored plan; the rules are the same.
void planApply(const Req& r, ResellerPlan& p) {
  p.Name = r.Name;
  // The dot in n.plan binds tighter than the pointer-to-member operator, so this reads
  // p.*(n.plan). If a stored plan allows 20 domains and the body sends only max_sites 5, the plan
  // ends with 5 sites and 0 domains.
  for (const auto& n : kPlanNumbers) p.*n.plan = r.*n.req;
  p.AllowedPHPVersions = r.AllowedPHPVersions;
  // An empty policy counts as not given and leaves what the plan already holds: the default on
  // create, the stored value on update.
  if (!r.OverusePolicy.empty()) p.OverusePolicy = r.OverusePolicy;
  // The test is for presence, not for the value. A body with allow_ssh false has a value and
  // switches SSH off; a body without the key leaves it as it was.
  for (const auto& s : kPlanSwitches)
    if (r.*s.req) p.*s.plan = *(r.*s.req);
}

// The path id as a plain decimal number; anything else (or beyond bigint) is 0, no plan.
std::uint64_t planPathID(const http::Context& c) {
  std::string_view text = c.Param("id");
  std::uint64_t id = 0;
  // from_chars skips no spaces and takes no plus sign, and for an unsigned target no minus either,
  // so " 7", "+7" and "-7" fail. Empty text fails as well.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The end pointer must reach the end of the text. Without that test "12a" would parse as 12 and
  // address a plan the caller did not name.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  // The column is a signed bigint, so an id such as 9223372036854775808 fits the unsigned type
  // here but can never be stored.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return id;
}

}  // namespace

void ResellerPlanHandler::List(http::Context& c) {
  // Sorted by id because SQL promises no order without it, and the list could otherwise change
  // between two requests.
  auto plans = db_.list<ResellerPlan>(db::all().orderBy("id ASC"));
  if (!plans) {
    log::error("failed to list reseller plans", {{"error", plans.error()}});
    return http::Failure(c, 500, "internal error", "");
  }
  http::Success(c, 200, db::toJSON(*plans), "OK");
}

// Switches and policy missing from the body keep the values a new ResellerPlan starts with, since
// planApply leaves them alone.
void ResellerPlanHandler::Create(http::Context& c) {
  Req req;
  if (auto s = http::bindJSON(c, req); !s) return http::Failure(c, 400, s.error().msg, "");
  ResellerPlan plan;
  planApply(req, plan);
  // The insert fills in plan.ID, which the log entry and the answer below rely on.
  if (auto s = db_.insert(plan); !s) return http::Failure(c, 500, s.error().msg, "");
  log::info("reseller plan created", {{"id", plan.ID}, {"name", plan.Name}});
  http::Success(c, 201, db::toJSON(plan), "Erstellt");
}

// The stored plan is loaded first, both to answer 404 before the body is looked at and to give
// planApply the switches and policy it must keep.
void ResellerPlanHandler::Update(http::Context& c) {
  auto plan = db_.find<ResellerPlan>(planPathID(c));
  if (!plan) return http::Failure(c, 404, "not found", "");
  Req req;
  if (auto s = http::bindJSON(c, req); !s) return http::Failure(c, 400, s.error().msg, "");
  planApply(req, *plan);
  // The plan may be deleted between the load and this write. The update then reports kNotFound,
  // and the client gets the same 404 as for an id that never existed.
  if (auto s = db_.update(*plan); !s)
    return s.error().is(db::kNotFound) ? http::Failure(c, 404, "not found", "") : http::Failure(c, 500, s.error().msg, "");
  http::Success(c, 200, db::toJSON(*plan), "Aktualisiert");
}

void ResellerPlanHandler::Delete(http::Context& c) {
  std::uint64_t id = planPathID(c);
  // A reseller points to its plan by id, so a plan that is still referenced is refused with 409
  // instead of being removed from under it.
  auto users = db_.count<models::Reseller>(db::where("reseller_plan_id = $1", id));
  if (users && *users > 0) return http::Failure(c, 409, "plan in use", "Dieser Plan wird noch von Resellern verwendet");
  if (auto n = db_.remove<ResellerPlan>(id); !n) return http::Failure(c, 500, n.error().msg, "");
  http::Success(c, 200, nullptr, "Gelöscht");
}

}  // namespace hd::handlers
