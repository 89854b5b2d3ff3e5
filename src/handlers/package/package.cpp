/*
 * Serves the endpoints that list, create, change and delete hosting packages, and checks a
 * package's feature flags against a reseller's plan. A table of member pointers maps body keys to
 * package fields, so parsing, defaulting and merging are loops over that table and a new field
 * mainly needs a new row. Create reads the body onto a package holding the column defaults, while
 * Update reads it onto a zeroed package and then merges the given keys into the stored row. Update
 * and Delete load the row through the same ownership check first. Helpers returning nullopt or
 * true have already sent the answer, so their callers simply return.
 */
#include "handlers/package/package.hpp"

#include <array>
#include <limits>
#include <map>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/site/site_rules.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;
using models::Package;
using models::ResellerPlan;

// One key of the package that the bodies accept. Create, the update's merge, the plan
// check and the reading of the body all go through this table.
struct pkgField {
  std::string_view key;
  // One of the three member pointers is set per row and the others stay null. The loops test flag,
  // then number, and treat what remains as text, so a row with none set would dereference a null
  // member pointer.
  bool Package::*flag = nullptr;
  std::int64_t Package::*number = nullptr;
  std::string Package::*text = nullptr;
  // Tells an explicit 0 or empty text that means "use the default" from one that is a real value:
  // 0 for disk_alert_pct is replaced on creation, 0 for max_sites is stored as 0.
  bool zeroIsDefault = false;  // on creation 0 or "" takes the column default
  // A number the agent receives (a 32-bit field there) is held to what it means.
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Both bounds are inclusive and apply to values read from a body; the full int64 range means no
  // check in effect.
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
};

constexpr pkgField pkgFlag(std::string_view k, bool Package::*m) { return {k, m, nullptr, nullptr, false}; }
constexpr pkgField pkgNumber(std::string_view k, std::int64_t Package::*m, bool zeroIsDefault = false) {
  return {k, nullptr, m, nullptr, zeroIsDefault};
}
// For numbers with a bounded range. With the maximum of 100000, default_cpu_quota_percent accepts
// 100000 and refuses 100001 as "invalid default_cpu_quota_percent".
constexpr pkgField pkgAgentNumber(std::string_view k, std::int64_t Package::*m, std::int64_t min, std::int64_t max,
                                  bool zeroIsDefault = false) {
  return {k, nullptr, m, nullptr, zeroIsDefault, min, max};
}
// Text rows pass true for zeroIsDefault, so an empty string on creation falls back to the column
// default.
constexpr pkgField pkgText(std::string_view k, std::string Package::*m) { return {k, nullptr, nullptr, m, true}; }

// Loops that need just the flags stop at this index, so it must equal the number of pkgFlag rows
// and those rows must stay at the front of the table.
constexpr std::size_t kPkgFlagCount = 34;
// Lets php_workers arrive as 0 or negative without an error, because Create and Update raise such
// values to 1 afterwards.
constexpr std::int64_t kPkgNoMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kPkgMaxInt32 = std::numeric_limits<std::int32_t>::max();
// 100 percent stands for one core, so 100000 / 100 gives the thousand cores.
constexpr std::int64_t kPkgMaxCPUPercent = 100000;       // a thousand cores
constexpr std::int64_t kPkgMaxBandwidthMbps = 1000000;  // a terabit

// The 34 fixed flags first.
constexpr std::array kPkgFields{
    pkgFlag("perm_create_domains", &Package::PermCreateDomains),
    pkgFlag("perm_create_subdomains", &Package::PermCreateSubdomains),
    pkgFlag("perm_create_databases", &Package::PermCreateDatabases),
    pkgFlag("perm_create_mailboxes", &Package::PermCreateMailboxes),
    pkgFlag("perm_create_forwarders", &Package::PermCreateForwarders),
    pkgFlag("perm_create_ftp", &Package::PermCreateFTP),
    pkgFlag("perm_create_cronjobs", &Package::PermCreateCronjobs),
    pkgFlag("perm_manage_dns", &Package::PermManageDNS),
    pkgFlag("perm_manage_backup", &Package::PermManageBackup),
    pkgFlag("perm_custom_backup_target", &Package::PermCustomBackupTarget),
    pkgFlag("perm_manage_ssl", &Package::PermManageSSL),
    pkgFlag("perm_manage_php_settings", &Package::PermManagePHPSettings),
    pkgFlag("perm_manage_php_version", &Package::PermManagePHPVersion),
    pkgFlag("perm_access_filemanager", &Package::PermAccessFilemanager),
    pkgFlag("perm_access_phpmyadmin", &Package::PermAccessPhpMyAdmin),
    pkgFlag("perm_access_webmail", &Package::PermAccessWebmail),
    pkgFlag("perm_access_logs", &Package::PermAccessLogs),
    pkgFlag("perm_create_domain_aliases", &Package::PermCreateDomainAliases),
    pkgFlag("perm_manage_spam_filter", &Package::PermManageSpamFilter),
    pkgFlag("perm_manage_htpasswd", &Package::PermManageHtpasswd),
    pkgFlag("perm_access_web_stats", &Package::PermAccessWebStats),
    pkgFlag("perm_wordpress_toolkit", &Package::PermWordPressToolkit),
    pkgFlag("perm_joomla_toolkit", &Package::PermJoomlaToolkit),
    pkgFlag("perm_preview_url", &Package::PermPreviewURL),
    pkgFlag("perm_git_deploy", &Package::PermGitDeploy),
    pkgFlag("perm_composer", &Package::PermComposer),
    pkgFlag("perm_nodejs_python", &Package::PermNodejsPython),
    pkgFlag("perm_waf", &Package::PermWAF),
    pkgFlag("ssl_enabled", &Package::SSLEnabled),
    pkgFlag("redirect_http_to_https", &Package::RedirectHTTPToHTTPS),
    pkgFlag("ssh_access", &Package::SSHAccess),
    pkgFlag("cgi_enabled", &Package::CGIEnabled),
    pkgFlag("mail_enabled", &Package::MailEnabled),
    pkgFlag("backup_enabled", &Package::BackupEnabled),
    pkgNumber("disk_quota_mb", &Package::DiskQuotaMB),
    pkgNumber("max_sites", &Package::MaxSites),
    pkgNumber("max_domains", &Package::MaxDomains),
    pkgNumber("max_subdomains", &Package::MaxSubdomains),
    pkgNumber("max_domain_aliases", &Package::MaxDomainAliases),
    pkgNumber("max_databases", &Package::MaxDatabases),
    pkgNumber("max_mailboxes", &Package::MaxMailboxes),
    pkgNumber("max_mailbox_quota_mb", &Package::MaxMailboxQuotaMB, true),
    pkgNumber("max_mail_quota_total_mb", &Package::MaxMailQuotaTotalMB),
    pkgNumber("max_db_quota_mb", &Package::MaxDBQuotaMB),
    pkgNumber("max_ftp_accounts", &Package::MaxFTPAccounts),
    pkgNumber("max_cron_jobs", &Package::MaxCronJobs),
    pkgNumber("max_backup_count", &Package::MaxBackupCount),
    pkgNumber("max_wordpress_installs", &Package::MaxWordPressInstalls),
    pkgNumber("max_joomla_installs", &Package::MaxJoomlaInstalls),
    pkgNumber("max_prestashop_installs", &Package::MaxPrestaShopInstalls),
    pkgAgentNumber("php_workers", &Package::PHPWorkers, kPkgNoMin, siterules::kMaxPHPWorkers),  // below 1: 1
    pkgNumber("max_outgoing_per_hour", &Package::MaxOutgoingPerHour),
    pkgNumber("max_outgoing_per_mailbox_per_hour", &Package::MaxOutgoingPerMailboxPerHour),
    pkgNumber("max_outgoing_per_domain_per_hour", &Package::MaxOutgoingPerDomainPerHour),
    pkgNumber("disk_alert_pct", &Package::DiskAlertPct, true),
    pkgNumber("validity_period_days", &Package::ValidityPeriodDays),
    pkgAgentNumber("default_cpu_quota_percent", &Package::DefaultCPUQuotaPercent, 0, kPkgMaxCPUPercent),
    pkgAgentNumber("default_memory_max_mb", &Package::DefaultMemoryMaxMB, 0, kPkgMaxInt32),
    pkgAgentNumber("default_tasks_max", &Package::DefaultTasksMax, 0, kPkgMaxInt32, true),
    pkgNumber("max_traffic_gb", &Package::MaxTrafficGB),
    pkgAgentNumber("bandwidth_limit_mbps", &Package::BandwidthLimitMbps, 0, kPkgMaxBandwidthMbps),
    pkgText("default_php_version", &Package::DefaultPHPVersion),
    pkgText("allowed_php_versions", &Package::AllowedPHPVersions),
    pkgText("suspended_site_status", &Package::SuspendedSiteStatus),
    pkgText("overuse_policy", &Package::OverusePolicy),
};
// Flags, numbers and texts in that order. The assertion covers the total alone: a number row
// placed among the flags would still compile, yet the flag loops would then take it for a flag.
static_assert(kPkgFields.size() == 34 + 27 + 4);

// Plan switch against package flag, in the order the check walks them.
struct pkgFeature {
  // Pairs a switch of the plan with the package flag it governs; the name goes into the message
  // shown to the reseller.
  bool ResellerPlan::*allow;
  bool Package::*flag;
  std::string_view name;
};
constexpr std::array<pkgFeature, 16> kPkgFeatures{{
    {&ResellerPlan::AllowDNS, &Package::PermManageDNS, "DNS-Verwaltung"},
    {&ResellerPlan::AllowBackup, &Package::PermManageBackup, "Backup"},
    {&ResellerPlan::AllowSSL, &Package::PermManageSSL, "SSL-Verwaltung"},
    {&ResellerPlan::AllowSSH, &Package::SSHAccess, "SSH-Zugang"},
    {&ResellerPlan::AllowCGI, &Package::CGIEnabled, "CGI-Scripts"},
    {&ResellerPlan::AllowMail, &Package::MailEnabled, "E-Mail-Dienst"},
    {&ResellerPlan::AllowCronjobs, &Package::PermCreateCronjobs, "Cronjobs"},
    {&ResellerPlan::AllowFilemanager, &Package::PermAccessFilemanager, "Datei-Manager"},
    {&ResellerPlan::AllowPhpMyAdmin, &Package::PermAccessPhpMyAdmin, "phpMyAdmin"},
    {&ResellerPlan::AllowWebmail, &Package::PermAccessWebmail, "Webmail"},
    {&ResellerPlan::AllowPHPSettings, &Package::PermManagePHPSettings, "PHP-Settings"},
    {&ResellerPlan::AllowPHPVersion, &Package::PermManagePHPVersion, "PHP-Version"},
    {&ResellerPlan::AllowLogs, &Package::PermAccessLogs, "Logs"},
    {&ResellerPlan::AllowSpamFilter, &Package::PermManageSpamFilter, "Spam-Filter"},
    {&ResellerPlan::AllowHtpasswd, &Package::PermManageHtpasswd, "Passwortgeschützte Verzeichnisse"},
    {&ResellerPlan::AllowWebStats, &Package::PermAccessWebStats, "Web-Statistiken"},
}};

// A body key names a field exactly, else without regard to ASCII case (as the request
// binder matches keys).
const json::value* pkgLookup(const json::object& body, std::string_view key) {
  // The exact spelling wins, so with both "Max_Sites" and "max_sites" in a body the second is
  // used. Without an exact match the first key that differs in case alone is taken.
  if (auto it = body.find(key); it != body.end()) return &it->value();
  for (const auto& kv : body)
    if (http::binding::keyMatches(key, std::string_view(kv.key().data(), kv.key().size()))) return &kv.value();
  return nullptr;
}

// Compares without regard to case, so that a body key such as "perm_Manage_DNS", which pkgLookup
// already reads as the fixed flag, is not stored a second time as an extension permission.
bool pkgNamesFlag(std::string_view key) {
  for (std::size_t i = 0; i < kPkgFlagCount; ++i)
    if (http::binding::keyMatches(kPkgFields[i].key, key)) return true;
  return false;
}

Error pkgTypeError(const json::value& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field Package.{} of type {}", hd::json::kindName(v), key, type));
}

// Accepts JSON integers that fit a signed 64-bit field and leaves `out` untouched on failure.
// 9223372036854775808 is one past the maximum and fails, and so does 5.0, since it parses as a
// floating-point value.
Status pkgReadInt(const json::value& v, std::string_view key, std::int64_t& out) {
  if (v.is_int64()) out = v.get_int64();
  else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    out = static_cast<std::int64_t>(v.get_uint64());
  else return std::unexpected(pkgTypeError(v, key, "int64"));
  return ok();
}

// Strict about the type: a number or boolean is not converted to text but reported as a type
// error.
Status pkgReadText(const json::value& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return std::unexpected(pkgTypeError(v, key, "string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return ok();
}

// Reads the body's typed values onto `p`: a key absent or null leaves the field as it is; a
// value of the wrong JSON type fails. On creation `extension_permissions` must be text; on
// update it may also be an object (merged apart, see pkgMergeExtensionPermissions).
Status pkgReadTyped(const json::object& body, Package& p, bool update) {
  // Table order decides which error is reported when several values are bad. On failure `p` may
  // already hold some of the new values, so callers must discard it.
  for (const auto& f : kPkgFields) {
    const json::value* v = pkgLookup(body, f.key);
    if (!v || v->is_null()) continue;
    if (f.flag) {
      if (!v->is_bool()) return std::unexpected(pkgTypeError(*v, f.key, "bool"));
      p.*f.flag = v->get_bool();
    } else if (f.number) {
      if (auto s = pkgReadInt(*v, f.key, p.*f.number); !s) return s;
      // Runs after the value was stored in `p`, and just for keys present in the body. Defaults
      // and stored numbers are therefore not checked against the range.
      if (p.*f.number < f.min || p.*f.number > f.max) return failf("invalid {}", f.key);
    } else if (auto s = pkgReadText(*v, f.key, p.*f.text); !s) {
      return s;
    }
  }
  if (const json::value* v = pkgLookup(body, "name"); v && !v->is_null())
    if (auto s = pkgReadText(*v, "name", p.Name); !s) return s;
  if (const json::value* v = pkgLookup(body, "owner_type"); v && !v->is_null())
    if (auto s = pkgReadText(*v, "owner_type", p.OwnerType); !s) return s;
  if (const json::value* v = pkgLookup(body, "owner_id"); v && !v->is_null()) {
    std::int64_t id = 0;
    // Read as signed and then required to be non-negative, so -1 and values above the int64
    // maximum are both refused, although the error names the type uint64.
    if (!pkgReadInt(*v, "owner_id", id) || id < 0) return std::unexpected(pkgTypeError(*v, "owner_id", "uint64"));
    p.OwnerID = static_cast<std::uint64_t>(id);
  }
  if (const json::value* v = pkgLookup(body, "extension_permissions"); v && !v->is_null()) {
    // Returning early is correct because this is the last key read; a key handled below this block
    // would be skipped for updates that send an object.
    if (update && v->is_object()) return ok();
    if (auto s = pkgReadText(*v, "extension_permissions", p.ExtensionPermissions); !s) return s;
  }
  return ok();
}

// The body as an object, or the reader's error.
Result<json::object> pkgParseBody(const http::Context& c) {
  json::value v;
  if (auto s = http::binding::parseBody(c.Body(), v); !s) return std::unexpected(s.error());
  if (!v.is_object())
    return failf("json: cannot unmarshal {} into value of type Package", hd::json::kindName(v));
  // Moves the object out of the local value, which avoids copying the whole body.
  return std::move(v.as_object());
}

// The stored permissions, replaced by a given object (its boolean members) or text, then
// every other boolean "perm_" key of the body; never a fixed flag; keys sorted.
std::string pkgMergeExtensionPermissions(const std::string& stored, const json::object& body) {
  // Picks one base and then overlays the body's own keys. An object in the body drops the stored
  // text, a text in the body replaces it, and a missing key or null keeps it. With
  // {"perm_a":true,"perm_b":true} stored and {"perm_b":false} as the body, the result is
  // {"perm_a":true,"perm_b":false}.
  std::string text = stored;
  std::map<std::string, bool> perms;
  const json::value* given = pkgLookup(body, "extension_permissions");
  if (given && given->is_object()) {
    for (const auto& kv : given->get_object())
      if (kv.value().is_bool()) perms[std::string(kv.key())] = kv.value().get_bool();
    // Clearing the text keeps the parse below from mixing the stored permissions back in; the
    // given object replaces them entirely.
    text.clear();
  } else if (given && given->is_string()) {
    // An empty text is a request to remove the stored permissions, not to keep them.
    text = given->get_string().empty() ? std::string("{}") : std::string(given->get_string());
  }
  if (!text.empty() && text != "{}") {
    json::error_code ec;
    json::value v = json::parse(text, ec);
    // Text that does not parse, or parses to something other than an object, contributes nothing
    // and raises no error.
    if (!ec && v.is_object())
      for (const auto& kv : v.get_object())
        if (kv.value().is_bool()) perms[std::string(kv.key())] = kv.value().get_bool();
  }
  // Has to run after the base is loaded, so that a key at the top level of the body overrides the
  // same key in the stored or given permissions.
  for (const auto& kv : body) {
    std::string_view key(kv.key().data(), kv.key().size());
    if (key.starts_with("perm_") && kv.value().is_bool() && !pkgNamesFlag(key))
      perms[std::string(key)] = kv.value().get_bool();
  }
  // The base may still contain fixed flag names, since the filter above covers the body's
  // top-level keys alone. Those flags have their own fields, and a copy here could contradict
  // them.
  for (std::size_t i = 0; i < kPkgFlagCount; ++i) perms.erase(std::string(kPkgFields[i].key));
  if (perms.empty()) return "{}";
  json::object out;
  // The map iterates in key order and the JSON object keeps insertion order, which gives the
  // sorted output.
  for (const auto& [k, v] : perms) out[k] = v;
  return json::serialize(out);
}

// A package with every key of the table at its zero value: the typed values of an update.
Package pkgZero() {
  // A new Package starts with the column defaults, so the fields are cleared by hand. Otherwise a
  // flag that defaults to true would look as if the body had asked for it, and Update's plan check
  // would reject a request that never mentioned it.
  Package p;
  for (const auto& f : kPkgFields) {
    if (f.flag) p.*f.flag = false;
    else if (f.number) p.*f.number = 0;
    else (p.*f.text).clear();
  }
  p.OwnerType.clear();
  p.ExtensionPermissions.clear();
  return p;
}

// Keeps the reseller's row together with its plan, so the callers can take owner id and feature
// switches from one result.
struct pkgReseller {
  models::Reseller Reseller;
  std::optional<ResellerPlan> Plan;  // none set, or the row is gone
};

// A plan id whose row no longer exists leaves Plan empty, and the plan check lets an empty plan
// pass everything. A plan lookup that fails for another reason fails the whole call, so an outage
// is not mistaken for "no plan".
Result<pkgReseller> pkgLoadReseller(db::DB& db, const db::Query& q) {
  auto r = db.first<models::Reseller>(q);
  if (!r) return std::unexpected(r.error());
  pkgReseller out{std::move(*r), std::nullopt};
  if (out.Reseller.ResellerPlanID) {
    auto plan = db.find<ResellerPlan>(*out.Reseller.ResellerPlanID);
    if (plan) out.Plan = std::move(*plan);
    else if (!plan.error().is(db::kNotFound)) return std::unexpected(plan.error());
  }
  return out;
}

// Ids beyond the database's bigint range name no package.
Result<Package> pkgFind(db::DB& db, std::uint64_t id) {
  // The largest accepted id is 9223372036854775807; anything above gets the same not-found error
  // as a missing row, without a query.
  if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  return db.find<Package>(id);
}

// True implies that claims exist, which is why callers dereference GetClaims without a null check
// once this has returned true.
bool pkgIsReseller(const http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  return claims && claims->Role == "reseller";
}

void pkgInternal(http::Context& c) { http::Failure(c, 500, "internal server error", ""); }
void pkgNotFound(http::Context& c) { http::Failure(c, 404, "not found", "Paket nicht gefunden"); }

// Loads the package of the path id and, for a reseller, makes sure it is its own. Answers and
// returns nullopt otherwise.
std::optional<Package> pkgLoadOwned(http::Context& c, db::DB& db, std::string_view readonlyMessage) {
  // The checks go from cheap to specific: the id, the row, then ownership. Callers whose role is
  // not "reseller" skip the ownership part and get whichever package the id names.
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  auto pkg = pkgFind(db, *id);
  if (!pkg) {
    if (pkg.error().is(db::kNotFound)) pkgNotFound(c);
    else pkgInternal(c);
    return std::nullopt;
  }
  if (!pkgIsReseller(c)) return std::move(*pkg);
  // Administrator packages appear in the reseller's list, so they get an explicit 403 with the
  // caller's message instead of a 404.
  if (pkg->OwnerType == "admin") {
    http::Failure(c, 403, "readonly", readonlyMessage);
    return std::nullopt;
  }
  auto r = db.first<models::Reseller>(db::where("user_id = $1", http::GetClaims(c)->UserID));
  if (!r) {
    http::Failure(c, 403, "reseller not found", "");
    return std::nullopt;
  }
  // OwnerID refers to the reseller row, not to the user, hence the lookup above. Another
  // reseller's package is answered like a missing one, so the reply does not reveal that the id
  // exists.
  if (pkg->OwnerType != "reseller" || !pkg->OwnerID || *pkg->OwnerID != r->ID) {
    pkgNotFound(c);
    return std::nullopt;
  }
  return std::move(*pkg);
}

// Answers 409 (or 500) when another package already carries `name`.
bool pkgNameTaken(http::Context& c, db::DB& db, const std::string& name) {
  // The search does not exclude a package's own row, so Update must call this just when the name
  // really changes. A failed query also returns true, because the 500 has been sent and the caller
  // has to stop.
  auto other = db.first<Package>(db::where("name = $1", name));
  if (other) {
    http::Failure(c, 409, "name already in use", "Ein Paket mit diesem Namen existiert bereits");
    return true;
  }
  if (!other.error().is(db::kNotFound)) {
    pkgInternal(c);
    return true;
  }
  return false;
}

}  // namespace

std::string planViolationError::text() const { return "Dein Reseller-Plan erlaubt kein(e) " + Feature; }

// Stops at the first conflict in table order: if the plan forbids both DNS and SSH and the package
// sets both flags, "DNS-Verwaltung" is reported. Flags without a row in the feature table, such as
// perm_git_deploy, are not compared.
std::optional<planViolationError> validatePackageAgainstResellerPlan(const Package& pkg, const ResellerPlan* plan) {
  if (!plan) return std::nullopt;
  for (const auto& f : kPkgFeatures)
    if (!(plan->*f.allow) && pkg.*f.flag) return planViolationError{std::string(f.name)};
  return std::nullopt;
}

void PackageHandler::List(http::Context& c) {
  auto pkgs = db_.list<Package>(db::all().orderBy("id ASC"));
  if (!pkgs) {
    log::error("failed to list packages", {{"error", pkgs.error()}});
    return pkgInternal(c);
  }
  // A count per listed package through the subscriptions' package index (never a pass over
  // every subscription); when it fails every count reads 0.
  std::unordered_map<std::uint64_t, std::int64_t> counts;
  std::vector<std::uint64_t> ids;
  ids.reserve(pkgs->size());
  for (const auto& p : *pkgs) ids.push_back(p.ID);
  // The ids travel as one array parameter and unnest turns them into rows, so a single query
  // covers the whole list and a package without subscriptions comes back with 0.
  if (auto rows = db_.query("SELECT x.id, (SELECT count(*) FROM subscriptions s WHERE s.package_id = x.id) "
                            "FROM unnest($1::bigint[]) AS x(id)",
                            {db::idArray(ids)}))
    for (const auto& row : *rows) counts[row[0].as<std::uint64_t>()] = row[1].as<std::int64_t>();
  json::array items;
  items.reserve(pkgs->size());
  for (const auto& p : *pkgs) {
    json::object o = db::toJSON(p);
    auto it = counts.find(p.ID);
    o["subscription_count"] = it == counts.end() ? 0 : it->second;
    items.emplace_back(std::move(o));
  }
  http::Success(c, 200, std::move(items), "OK");
}

void PackageHandler::ResellerList(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "");
  auto r = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!r) return http::Failure(c, 404, "reseller not found", "");
  // The ascending sort on owner_type puts "admin" before "reseller", so the administrator's
  // packages come first.
  auto pkgs = db_.list<Package>(
      db::where("owner_type = $1 OR (owner_type = $2 AND owner_id = $3)", "admin", "reseller", r->ID)
          .orderBy("owner_type ASC, id ASC"));
  if (!pkgs) return pkgInternal(c);
  http::Success(c, 200, db::toJSON(*pkgs), "OK");
}

void PackageHandler::Create(http::Context& c) {
  auto body = pkgParseBody(c);
  if (!body) return http::Failure(c, 400, body.error().msg, "Ungültige Anfrage");
  // Keys missing from the body keep these defaults, whereas an explicit 0 or empty text overwrites
  // them and is handled by the loop below.
  Package p;  // the column defaults
  if (auto s = pkgReadTyped(*body, p, false); !s) return http::Failure(c, 400, s.error().msg, "Ungültige Anfrage");

  // Untouched reference copy. This must come before the name, worker and plan checks so that they
  // see the final values: disk_alert_pct 0 becomes the default, while max_databases 0 remains 0.
  const Package defaults;
  for (const auto& f : kPkgFields) {
    if (!f.zeroIsDefault) continue;
    if (f.number && p.*f.number == 0) p.*f.number = defaults.*f.number;
    if (f.text && (p.*f.text).empty()) p.*f.text = defaults.*f.text;
  }
  if (p.OwnerType.empty()) p.OwnerType = defaults.OwnerType;
  if (p.ExtensionPermissions.empty()) p.ExtensionPermissions = defaults.ExtensionPermissions;

  if (p.Name.empty()) return http::Failure(c, 400, "name required", "Name ist erforderlich");
  if (pkgNameTaken(c, db_, p.Name)) return;
  // The table sets no lower bound for this field, so 0 or -3 gets here and becomes 1.
  if (p.PHPWorkers < 1) p.PHPWorkers = 1;

  if (pkgIsReseller(c)) {
    // Overwrites whatever owner_type and owner_id the body carried, so a reseller cannot create a
    // package for someone else. For other roles the values from the body stand.
    p.OwnerType = "reseller";
    auto r = pkgLoadReseller(db_, db::where("user_id = $1", http::GetClaims(c)->UserID));
    if (!r) return http::Failure(c, 403, "reseller not found", "");
    p.OwnerID = r->Reseller.ID;
    if (r->Plan && !r->Plan->CanCreatePlans)
      return http::Failure(c, 403, "not_allowed", "Dein Plan erlaubt keine eigenen Pakete");
    // Checks the complete package, so a flag that is on by column default counts even when the
    // body does not mention it. Update compares the requested flags alone.
    if (auto v = validatePackageAgainstResellerPlan(p, r->Plan ? &*r->Plan : nullptr))
      return http::Failure(c, 403, "plan_violation", v->text());
  }

  if (auto s = db_.insert(p); !s) {
    log::error("failed to create package", {{"error", s.error()}, {"name", p.Name}});
    return pkgInternal(c);
  }
  log::info("package created", {{"package_id", p.ID}, {"name", p.Name}});
  LogAction(db_, c, "create", "package", p.ID, p.Name, "");
  http::Success(c, 201, db::toJSON(p), "Paket erstellt");
}

void PackageHandler::Update(http::Context& c) {
  auto stored = pkgLoadOwned(c, db_, "Admin-Pakete können nicht bearbeitet werden");
  if (!stored) return;
  // The engine has read the whole body before the chain runs, so "Body nicht lesbar" cannot
  // arise here.
  auto body = pkgParseBody(c);
  if (!body) return http::Failure(c, 400, body.error().msg, "Ungültige Anfrage");
  // Holds just what the body asks for, on a zeroed base. It serves the type and range checks, the
  // plan check and the merge, but is not itself written to the database.
  Package typed = pkgZero();
  if (auto s = pkgReadTyped(*body, typed, true); !s) return http::Failure(c, 400, s.error().msg, "Ungültige Anfrage");

  // An empty or null name keeps the stored one. An unchanged name skips the uniqueness query,
  // which would otherwise find this very package and answer 409.
  std::string name = typed.Name.empty() ? stored->Name : typed.Name;
  if (name != stored->Name && pkgNameTaken(c, db_, name)) return;

  // A reseller's package stays within its owner's plan whoever edits it; only the flags the
  // body asks for are compared.
  if (stored->OwnerType == "reseller" && stored->OwnerID) {
    if (auto r = pkgLoadReseller(db_, db::where("id = $1", *stored->OwnerID)))
      if (auto v = validatePackageAgainstResellerPlan(typed, r->Plan ? &*r->Plan : nullptr))
        return http::Failure(c, 403, "plan_violation", v->text());
  }

  // Starting from the stored row keeps the fields the body leaves out. Ownership stays as it was
  // too: owner_type and owner_id in the body are checked for their type but not merged.
  Package merged = *stored;
  if (const json::value* v = pkgLookup(*body, "name"); v && !v->is_null()) merged.Name = name;
  for (const auto& f : kPkgFields) {
    const json::value* v = pkgLookup(*body, f.key);
    if (!v) continue;
    if (f.flag) {
      // A null flag leaves the stored value alone. This differs from numbers and texts below,
      // where null writes the zero of `typed`, so "max_sites": null stores 0.
      if (v->is_bool()) merged.*f.flag = v->get_bool();
    } else if (f.number) {
      merged.*f.number = typed.*f.number;
    } else {
      merged.*f.text = typed.*f.text;
    }
  }
  // Comes after the merge, so it also catches a php_workers of null, which was merged as 0.
  if (merged.PHPWorkers < 1) merged.PHPWorkers = 1;
  // Works from the raw body rather than `typed`, because an object and the extra "perm_" keys have
  // no typed field.
  merged.ExtensionPermissions = pkgMergeExtensionPermissions(stored->ExtensionPermissions, *body);

  if (auto s = db_.update(merged); !s) {
    // The row can disappear between loading and writing, and that is reported as 404 rather than
    // as a server error.
    if (s.error().is(db::kNotFound)) return pkgNotFound(c);
    log::error("failed to update package", {{"error", s.error()}, {"package_id", merged.ID}});
    return pkgInternal(c);
  }
  log::info("package updated", {{"package_id", merged.ID}, {"name", merged.Name}});
  LogAction(db_, c, "update", "package", merged.ID, merged.Name, "");
  http::Success(c, 200, db::toJSON(merged), "Paket aktualisiert");
}

void PackageHandler::Delete(http::Context& c) {
  auto pkg = pkgLoadOwned(c, db_, "Admin-Pakete können nicht gelöscht werden");
  if (!pkg) return;
  // Subscriptions refer to the package by id, so a package that is still referenced is refused
  // with 409 before the row is removed.
  auto used = db_.count<models::Subscription>(db::where("package_id = $1", pkg->ID));
  if (used && *used > 0)
    return http::Failure(c, 409, "package_in_use",
                         "Paket wird noch von Subscriptions verwendet und kann nicht gelöscht werden");
  if (auto n = db_.remove<Package>(pkg->ID); !n) {
    log::error("failed to delete package", {{"error", n.error()}, {"package_id", pkg->ID}});
    return pkgInternal(c);
  }
  log::info("package deleted", {{"package_id", pkg->ID}, {"name", pkg->Name}});
  // Id and name come from the copy loaded at the start, since the row itself is gone by now.
  LogAction(db_, c, "delete", "package", pkg->ID, pkg->Name, "");
  http::Success(c, 200, nullptr, "Paket gelöscht");
}

}  // namespace hd::handlers
