/*
 * Answers which permissions and limits apply to the signed-in user, and offers helpers that build
 * permission sets. An administrator gets the fixed keys switched on except SSH, with empty limits.
 * For other roles the answer follows a chain from user to customer to active subscription to
 * package, and a break in that chain yields the fixed keys switched off and empty limits. Enabled
 * extensions add their own keys after the fixed ones, which therefore take precedence.
 */
#include "handlers/permissions/permissions.hpp"

#include <array>
#include <charconv>
#include <chrono>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/text.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "services/quota.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

// ssh_access last: the administrator gets every key but that one.
constexpr std::array<std::string_view, 28> kPermFixedKeys{
    "perm_create_domains",     "perm_create_subdomains",   "perm_create_databases",      "perm_create_mailboxes",
    "perm_create_forwarders",  "perm_create_ftp",          "perm_create_cronjobs",       "perm_manage_dns",
    "perm_manage_backup",      "perm_manage_ssl",          "perm_manage_php_settings",   "perm_manage_php_version",
    "perm_access_filemanager", "perm_access_phpmyadmin",   "perm_access_webmail",        "perm_access_logs",
    "perm_create_domain_aliases", "perm_manage_spam_filter", "perm_manage_htpasswd",     "perm_access_web_stats",
    "perm_wordpress_toolkit",  "perm_joomla_toolkit",      "perm_git_deploy",            "perm_composer",
    "perm_preview_url",        "mail_enabled",             "ssl_enabled",                "ssh_access",
};

// The usage counts of the limits, as the quota rules count them but with failed WordPress
// installations included.
constexpr std::array<std::string_view, 7> kPermUsageKinds{"site", "domain", "database", "mailbox",
                                                          "ftp",  "cronjob", "wordpress"};

// Granting and denying use the same key list, so a client finds the same fixed keys whichever way
// the answer goes.
json::object permFixed(bool value) {
  json::object o;
  for (auto k : kPermFixedKeys) o[k] = value;
  return o;
}

// The "subscription_id" query value as the database reads a bigint (blanks around it and a
// sign allowed); nullopt for anything else, which can name no subscription.
std::optional<std::int64_t> permParseSubscriptionID(std::string_view text) {
  text = trimASCIISpace(text);
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand: " +42 " gives
  // 42, while "++42" is refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text has to be consumed, so "12abc" is refused instead of being read as 12; a number
  // too large for 64 bits sets the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The boolean members of the package's extension permissions; text that is not a JSON
// object gives none.
std::map<std::string, bool> permPackageExtensionPerms(const std::string& text) {
  // Members that are not booleans are dropped rather than converted, so "perm_x": 1 does not grant
  // anything.
  std::map<std::string, bool> out;
  if (text.empty() || text == "{}") return out;
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return out;
  for (const auto& kv : v.get_object())
    if (kv.value().is_bool()) out[std::string(kv.key())] = kv.value().get_bool();
  return out;
}

// The permission an extension's manifest adds: {"permissions": {"package_key", "default"}}.
struct permManifestKey {
  // Must be non-empty for a result to be returned. `def` stays false when the manifest gives no
  // default.
  std::string key;
  bool def = false;
};
// A single member of the wrong type discards the whole entry, so the extension adds no key at all
// instead of a half-read one.
std::optional<permManifestKey> permReadManifest(const std::string& manifest) {
  if (manifest.empty()) return std::nullopt;
  json::error_code ec;
  json::value v = json::parse(manifest, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::value* perms = v.get_object().if_contains("permissions");
  if (!perms || perms->is_null()) return std::nullopt;
  if (!perms->is_object()) return std::nullopt;
  permManifestKey out;
  if (const json::value* k = perms->get_object().if_contains("package_key"); k && !k->is_null()) {
    if (!k->is_string()) return std::nullopt;
    out.key = std::string(k->get_string());
  }
  if (const json::value* d = perms->get_object().if_contains("default"); d && !d->is_null()) {
    if (!d->is_bool()) return std::nullopt;
    out.def = d->get_bool();
  }
  if (out.key.empty()) return std::nullopt;
  return out;
}

// Cuts the time to its day and rebuilds it with day 1, so the 17th at 15:30 gives the 1st at
// 00:00, in UTC.
TimePoint permMonthStart(TimePoint now) {
  std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(now)};
  return std::chrono::sys_days{day.year() / day.month() / 1};
}

}  // namespace

json::object allPermissionsTrue() {
  json::object o = permFixed(true);
  // Overwrites the value and keeps the key, so the client still sees ssh_access.
  o["ssh_access"] = false;
  return o;
}

json::object allPermissionsFalse() { return permFixed(false); }

// Without package permissions, as for the administrator, new keys become true. With them the
// package's own entry decides, and the manifest's default applies where the package has none. If
// the extensions cannot be read, `perms` stays as it is.
void mergeInstalledExtensionPerms(db::Session& db, json::object& perms,
                                  const std::optional<std::map<std::string, bool>>& packagePerms) {
  auto exts = db.list<models::Extension>(db::where("enabled = $1", true).orderBy("id ASC"));
  if (!exts) return;
  for (const auto& e : *exts) {
    auto m = permReadManifest(e.Manifest);
    // A key already present is left alone, so a manifest cannot change a fixed permission, and of
    // two extensions declaring the same key the one with the lower id counts.
    if (!m || perms.contains(m->key)) continue;
    bool value = true;
    if (packagePerms) {
      auto it = packagePerms->find(m->key);
      value = it != packagePerms->end() ? it->second : m->def;
    }
    perms[m->key] = value;
  }
}

void PermissionsHandler::MyPermissions(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");

  json::object data;
  data["role"] = claims->Role;
  if (claims->Role == "admin") {
    json::object perms = allPermissionsTrue();
    mergeInstalledExtensionPerms(db_, perms, std::nullopt);
    data["permissions"] = std::move(perms);
    data["limits"] = json::object();
    return http::Success(c, 200, std::move(data), "OK");
  }
  // Moves `data` into the answer, so it may run once and the handler must return right after it.
  // The role has been set before.
  auto nothing = [&] {
    data["permissions"] = allPermissionsFalse();
    data["limits"] = json::object();
    http::Success(c, 200, std::move(data), "OK");
  };

  auto customer = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!customer) return nothing();
  // The customer condition stays in place when a subscription id is asked for, so another
  // customer's id finds nothing. Without an id the lowest active one is used.
  auto q = db::where("customer_id = $1 AND status = $2", customer->ID, "active");
  if (std::string asked = c.Query("subscription_id"); !asked.empty()) {
    auto id = permParseSubscriptionID(asked);
    if (!id) return nothing();
    // The placeholder number must match the position in the parameter list, where the customer and
    // the status already take the first two places.
    q.cond += " AND id = $3";
    q.params.emplace_back(*id);
  }
  auto sub = db_.first<models::Subscription>(std::move(q).orderBy("id ASC"));
  if (!sub) return nothing();
  auto pkg = db_.find<models::Package>(sub->PackageID);
  if (!pkg) return nothing();

  // Starts with zeros so the indexes below are valid even if counting fails. Positions follow
  // kPermUsageKinds, so reordering that array would put counts under the wrong limits.
  std::vector<std::int64_t> used(kPermUsageKinds.size(), 0);
  if (auto n = services::CountUsage(db_, {sub->ID}, kPermUsageKinds, true)) used = std::move(*n);
  std::int64_t trafficBytes = 0;
  // A sum without grouping returns one row even when no record matches, and COALESCE turns its
  // null into 0.
  if (auto rows = db_.query("SELECT COALESCE(SUM(outbound_bytes), 0) FROM traffic_records "
                            "WHERE subscription_id = $1 AND date >= $2",
                            {sub->ID, permMonthStart(hd::now())});
      rows && !rows->empty())
    trafficBytes = (*rows)[0][0].as<std::int64_t>();

  json::object perms;
  for (auto k : kPermFixedKeys) perms[k] = pkg->HasPermission(k);
  // Has to follow the loop over the fixed keys, because the merge skips just those keys it already
  // finds.
  mergeInstalledExtensionPerms(db_, perms, permPackageExtensionPerms(pkg->ExtensionPermissions));

  json::object limits;
  limits["disk_quota_mb"] = pkg->DiskQuotaMB;
  limits["disk_usage_mb"] = sub->DiskUsageMB;
  limits["max_sites"] = pkg->MaxSites;
  limits["sites_used"] = used[0];
  limits["max_domains"] = pkg->MaxDomains;
  limits["domains_used"] = used[1];
  limits["max_databases"] = pkg->MaxDatabases;
  limits["databases_used"] = used[2];
  limits["max_mailboxes"] = pkg->MaxMailboxes;
  limits["mailboxes_used"] = used[3];
  limits["max_mailbox_quota_mb"] = pkg->MaxMailboxQuotaMB;
  limits["max_ftp_accounts"] = pkg->MaxFTPAccounts;
  limits["ftp_used"] = used[4];
  limits["max_cron_jobs"] = pkg->MaxCronJobs;
  limits["cronjobs_used"] = used[5];
  limits["max_wordpress_installs"] = pkg->MaxWordPressInstalls;
  limits["wordpress_used"] = used[6];
  limits["max_traffic_gb"] = pkg->MaxTrafficGB;
  // Whole mebibytes, rounded down: 1572864 bytes are 1.5 MiB and show as 1. The limit beside it is
  // in gigabytes, so a client has to convert before comparing.
  limits["traffic_used_mb"] = trafficBytes / 1048576;

  data["permissions"] = std::move(perms);
  data["allowed_php_versions"] = pkg->AllowedPHPVersions;
  data["limits"] = std::move(limits);
  http::Success(c, 200, std::move(data), "OK");
}

}  // namespace hd::handlers
