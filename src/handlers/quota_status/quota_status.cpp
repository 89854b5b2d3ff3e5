/*
 * Answers how much of each resource a customer uses, what its package allows and which permissions
 * it grants. Both routes only settle the customer id and leave the rest to one shared builder.
 * That loads the active subscriptions and their packages, chooses whose package sets the limits,
 * counts the usage and puts limit and count side by side. The resource list ties these steps
 * together: its order is the order of the counts and of the answer.
 */
#include "handlers/quota_status/quota_status.hpp"

#include <array>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "services/quota.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

// The resources of the answer, in its order; limits and counting are the quota rules'.
constexpr std::array<std::string_view, 9> kQuotaResources{"site",     "domain", "subdomain", "domain_alias", "database",
                                                          "mailbox",  "ftp",    "cronjob",   "wordpress"};

// Each key is answered with true or false, also when the package does not grant it, so the client
// need not treat a missing key as a refusal.
constexpr std::array<std::string_view, 22> kQuotaFlags{
    "perm_create_domains",     "perm_create_subdomains",   "perm_create_databases", "perm_create_mailboxes",
    "perm_create_forwarders",  "perm_create_ftp",          "perm_create_cronjobs",  "perm_create_domain_aliases",
    "perm_manage_dns",         "perm_manage_backup",       "perm_manage_ssl",       "perm_manage_php_settings",
    "perm_manage_php_version", "perm_manage_spam_filter",  "perm_manage_htpasswd",  "perm_access_filemanager",
    "perm_access_phpmyadmin",  "perm_access_webmail",      "perm_access_logs",      "perm_access_web_stats",
    "perm_wordpress_toolkit",  "perm_preview_url",
};

// Each kind comes with a pointer to the package member that holds its limit. A kind not in the
// table gives 0, which the answer treats as unlimited, so a new resource needs an entry there to
// be limited.
std::int64_t quotaLimit(const models::Package& pkg, std::string_view kind) {
  for (const auto& k : services::packageLimitKinds())
    if (k.kind == kind) return pkg.*k.limit;
  return 0;
}

// The short answer when there is nothing to measure against: "quotas" is an empty list, and
// package name, disk quota and permissions are left out.
void quotaAnswer(http::Context& c, bool hasSubscription) {
  json::object data;
  data["has_subscription"] = hasSubscription;
  data["quotas"] = json::array();
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace

void QuotaStatusHandler::CustomerQuotaStatus(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  auto customer = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!customer) return http::Failure(c, 404, "customer not found", "");
  buildQuotaStatus(c, customer->ID);
}

// The id is not looked up as a customer: an unknown one has no subscriptions and is answered 200
// with "has_subscription" false.
void QuotaStatusHandler::AdminQuotaStatus(http::Context& c) {
  auto id = http::parseIDParam(c, "customer_id");
  if (!id) return;
  buildQuotaStatus(c, *id);
}

void QuotaStatusHandler::buildQuotaStatus(http::Context& c, std::uint64_t customerID) {
  // By id, as the quota gate picks the first active subscription.
  std::vector<models::Subscription> subs;
  // The database's bigint is signed, so an id above its maximum can match no row; the query is
  // skipped and the customer counts as having no subscription.
  if (customerID <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    if (auto rows = db_.list<models::Subscription>(
            db::where("customer_id = $1 AND status = $2", customerID, "active").orderBy("id ASC")))
      subs = std::move(*rows);
  if (subs.empty()) return quotaAnswer(c, false);

  std::vector<std::uint64_t> packageIDs;
  // Two subscriptions on the same package put its id in twice; the ANY condition still returns
  // that row once.
  for (const auto& s : subs) packageIDs.push_back(s.PackageID);
  std::unordered_map<std::uint64_t, models::Package> packages;
  if (auto rows = db_.list<models::Package>(db::where("id = ANY($1::bigint[])", db::idArray(packageIDs))))
    for (auto& p : *rows) packages.emplace(p.ID, std::move(p));
  if (!packages.contains(subs.front().PackageID)) return quotaAnswer(c, true);

  // One subscription when the query names one exactly (decimal text), else all of them.
  const models::Subscription* chosen = nullptr;
  // The texts are compared, not the numbers: for subscription 7 only "7" matches, while "07" or "7
  // " chooses nothing and all are counted.
  if (std::string asked = c.Query("subscription_id"); !asked.empty())
    for (const auto& s : subs)
      if (std::to_string(s.ID) == asked) chosen = &s;
  std::vector<std::uint64_t> counted;
  if (chosen) counted.push_back(chosen->ID);
  else for (const auto& s : subs) counted.push_back(s.ID);
  // The limits come from one package even when several subscriptions are counted: with 4 mailboxes
  // in each of two and a limit of 5 in the first one's package, the answer is 8 used of 5 and no
  // further create.
  auto pkgIt = packages.find(chosen ? chosen->PackageID : subs.front().PackageID);
  if (pkgIt == packages.end()) return quotaAnswer(c, true);
  const models::Package& pkg = pkgIt->second;

  // The zeros stand when the count fails. On success the counts are read by index below, so they
  // have to come back in the order of kQuotaResources, one for each.
  std::vector<std::int64_t> used(kQuotaResources.size(), 0);
  if (auto n = services::CountUsage(db_, counted, kQuotaResources)) used = std::move(*n);

  json::array quotas;
  for (std::size_t i = 0; i < kQuotaResources.size(); ++i) {
    std::int64_t limit = quotaLimit(pkg, kQuotaResources[i]);
    json::object item;
    item["resource"] = kQuotaResources[i];
    item["used"] = used[i];
    // With a limit of 5, 4 used still allows one more and 5 used does not.
    item["limit"] = limit;
    // As the gate decides: a limit of 0 (or less) is unlimited.
    item["can_create"] = limit <= 0 || used[i] < limit;
    quotas.emplace_back(std::move(item));
  }
  json::object perms;
  for (auto k : kQuotaFlags) perms[k] = pkg.HasPermission(k);

  json::object data;
  data["has_subscription"] = true;
  data["package_name"] = pkg.Name;
  data["disk_quota_mb"] = pkg.DiskQuotaMB;
  data["quotas"] = std::move(quotas);
  data["permissions"] = std::move(perms);
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace hd::handlers
