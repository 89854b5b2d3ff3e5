/*
 * Answers permission questions about packages and role questions about servers, and describes to
 * the db layer how seven record types map to their tables. A permission key is looked up first
 * among the fixed flags of the package and only then in its JSON text of extension permissions.
 * Role questions in C++ go through one parsed list that is never empty, while queries get the
 * matching test as an SQL fragment. Each table() builds its description on the first call and
 * hands out the same object from then on, so a new stored member needs a line in its table() as
 * well as in the struct.
 */
#include "models/hosting.hpp"

#include <boost/json/parse.hpp>

#include "core/text.hpp"
#include "models/record_columns.hpp"

namespace hd::models {

using db::field;
using db::hidden;

namespace {

// Ties a permission key to the member that stores its flag. A pointer to member holds no package,
// so one constant table serves every Package, and the object is supplied at lookup through
// this->*flag.
struct PermKey {
  std::string_view key;
  bool Package::*flag;
};

// The keys here equal the third argument of field() in Package::table(), not the second, where the
// two differ: "perm_access_phpmyadmin" is a key, "perm_access_php_my_admin" is not. A flag missing
// from this list would be looked up as an extension permission, and its bool member would have no
// say in HasPermission. The last three entries lack the "perm_" prefix, so the prefix can't be
// used to tell fixed keys from extension keys.
constexpr PermKey kPermKeys[] = {
    {"perm_create_domains", &Package::PermCreateDomains},
    {"perm_create_subdomains", &Package::PermCreateSubdomains},
    {"perm_create_databases", &Package::PermCreateDatabases},
    {"perm_create_mailboxes", &Package::PermCreateMailboxes},
    {"perm_create_forwarders", &Package::PermCreateForwarders},
    {"perm_create_ftp", &Package::PermCreateFTP},
    {"perm_create_cronjobs", &Package::PermCreateCronjobs},
    {"perm_manage_dns", &Package::PermManageDNS},
    {"perm_manage_backup", &Package::PermManageBackup},
    {"perm_custom_backup_target", &Package::PermCustomBackupTarget},
    {"perm_manage_ssl", &Package::PermManageSSL},
    {"perm_manage_php_settings", &Package::PermManagePHPSettings},
    {"perm_manage_php_version", &Package::PermManagePHPVersion},
    {"perm_access_filemanager", &Package::PermAccessFilemanager},
    {"perm_access_phpmyadmin", &Package::PermAccessPhpMyAdmin},
    {"perm_access_webmail", &Package::PermAccessWebmail},
    {"perm_access_logs", &Package::PermAccessLogs},
    {"perm_create_domain_aliases", &Package::PermCreateDomainAliases},
    {"perm_manage_spam_filter", &Package::PermManageSpamFilter},
    {"perm_manage_htpasswd", &Package::PermManageHtpasswd},
    {"perm_access_web_stats", &Package::PermAccessWebStats},
    {"perm_wordpress_toolkit", &Package::PermWordPressToolkit},
    {"perm_joomla_toolkit", &Package::PermJoomlaToolkit},
    {"perm_preview_url", &Package::PermPreviewURL},
    {"perm_git_deploy", &Package::PermGitDeploy},
    {"perm_composer", &Package::PermComposer},
    {"perm_nodejs_python", &Package::PermNodejsPython},
    {"perm_waf", &Package::PermWAF},
    {"ssh_access", &Package::SSHAccess},
    {"ssl_enabled", &Package::SSLEnabled},
    {"mail_enabled", &Package::MailEnabled},
};

}  // namespace

// Fixed keys take precedence over extension permissions. With PermWAF false and
// ExtensionPermissions holding {"perm_waf": true}, the key "perm_waf" still answers false, because
// the scan returns the flag as soon as the key matches.
bool Package::HasPermission(std::string_view key) const {
  for (const auto& p : kPermKeys)
    if (p.key == key) return this->*p.flag;
  // Reached only when no fixed key matched, so an unknown or misspelt key ends as false unless the
  // JSON text grants it.
  return HasExtensionPermission(key);
}

// Parses the JSON text anew on each call and keeps nothing between calls, so a change to
// ExtensionPermissions takes effect at once. Each doubtful case answers false, which means a
// permission is granted only by an explicit true.
bool Package::HasExtensionPermission(std::string_view key) const {
  // Shortcut for the default value, which spares the parser. Other spellings of an empty object,
  // such as "{ }", take the long way and end with the same false when the key isn't found.
  if (ExtensionPermissions.empty() || ExtensionPermissions == "{}") return false;
  boost::system::error_code ec;
  // This overload reports bad syntax through ec instead of throwing, so damaged text denies the
  // permission and doesn't break the caller.
  boost::json::value v = boost::json::parse(ExtensionPermissions, ec);
  if (ec) return false;
  if (v.is_null()) return false;
  // Valid JSON may also be an array, a number or a string. Those are turned away here because
  // as_object() below needs an object.
  if (!v.is_object()) return false;
  // A reference into v, so v must outlive it and the iterator taken from it. The check that
  // follows covers the whole object before the key is looked up: {"a": true, "b": 1} denies "a"
  // too, while {"a": true, "b": null} grants it.
  const auto& obj = v.as_object();
  // Every value must be a boolean or null, or the whole object grants nothing.
  for (const auto& kv : obj)
    if (!kv.value().is_bool() && !kv.value().is_null()) return false;
  // Built from pointer and length because a std::string_view need not end in a zero byte, and the
  // library's string_view may be a different type from the standard one.
  auto it = obj.find(boost::json::string_view(key.data(), key.size()));
  // The order matters: the iterator may be read only if the key was found, and get_bool() requires
  // that the value is a bool. A null value passes the check above but stops at is_bool(), so it
  // counts as not granted.
  return it != obj.end() && it->value().is_bool() && it->value().get_bool();
}

// The result is never empty, and HasRole and IsStandalone rely on this. " web, ,mail" gives "web"
// and "mail", while "" or " , " gives just "standalone", so a server with blank Roles counts as
// standalone.
std::vector<std::string> Server::RoleList() const {
  auto out = splitCommaList(Roles);
  if (out.empty()) out.emplace_back("standalone");
  return out;
}

// Builds only the condition text; the caller binds the text array at position param and must have
// the roles column in scope. Unlike HasRole, it does not let "standalone" stand for other roles by
// itself, so a caller who wants that puts "standalone" in the array. An empty roles text yields no
// elements, which makes the condition false.
std::string serverRolesSQL(int param) {
  // With param 2 the text ends in "= ANY($2::text[])". The doubled backslashes leave \t, \r and \n
  // for PostgreSQL, and the E prefix makes it read them as control characters; without it btrim
  // would strip backslashes and the letters t, r and n from the ends of role names.
  return "EXISTS (SELECT 1 FROM unnest(string_to_array(roles, ',')) AS r(name) WHERE btrim(r.name, E' \\t\\r\\n') = "
         "ANY($" + std::to_string(param) + "::text[]))";
}

// A standalone server has every role. With Roles "web,mail", "web" is true and "database" is
// false; with "standalone" or blank Roles any name is true. Names are compared whole and
// case-sensitively. To ask whether the server really is standalone, use IsStandalone.
bool Server::HasRole(std::string_view role) const {
  for (const auto& r : RoleList())
    if (r == role || r == "standalone") return true;
  return false;
}

// True if "standalone" appears anywhere in the list, so "web,standalone" counts as well as blank
// Roles. A list of other roles, however long, gives false.
bool Server::IsStandalone() const {
  for (const auto& r : RoleList())
    if (r == "standalone") return true;
  return false;
}

// Joins three column groups: the package's own first fields, the plan limits that come from the
// PlanLimits base, and the remaining settings. The two names given to field() are independent and
// sometimes differ, as in "max_word_press_installs" and "max_wordpress_installs" or
// "redirect_http_to_http_s" and "redirect_http_to_https", so neither can be derived from the
// other.
const db::Table<Package>& Package::table() {
  using P = Package;
  // A function-local static is initialised once, on the first call, even when threads race for it,
  // and doesn't depend on the start-up order of other source files. The extension_permissions
  // column is jsonb, which accepts only valid JSON: "{}" can be stored as the empty state, an
  // empty string can't.
  static const db::Table<P> t("Package", "packages", stampedColumns<P>(joinColumns<P>({
      {
          field(&P::Name, "name", "name").notNull(),
          field(&P::OwnerType, "owner_type", "owner_type").notNull().withDefault(),
          field(&P::OwnerID, "owner_id", "owner_id").index().omitNull(),
          field(&P::DiskQuotaMB, "disk_quota_mb", "disk_quota_mb").notNull().withDefault(),
      },
      planLimitColumns<P>(),
      {
          field(&P::MaxMailboxQuotaMB, "max_mailbox_quota_mb", "max_mailbox_quota_mb").notNull().withDefault(),
          field(&P::MaxMailQuotaTotalMB, "max_mail_quota_total_mb", "max_mail_quota_total_mb").notNull().withDefault(),
          field(&P::MaxDBQuotaMB, "max_db_quota_mb", "max_db_quota_mb").notNull().withDefault(),
          field(&P::MaxFTPAccounts, "max_ftp_accounts", "max_ftp_accounts").notNull().withDefault(),
          field(&P::MaxCronJobs, "max_cron_jobs", "max_cron_jobs").notNull().withDefault(),
          field(&P::MaxBackupCount, "max_backup_count", "max_backup_count").notNull().withDefault(),
          field(&P::MaxWordPressInstalls, "max_word_press_installs", "max_wordpress_installs").notNull().withDefault(),
          field(&P::MaxJoomlaInstalls, "max_joomla_installs", "max_joomla_installs").notNull().withDefault(),
          field(&P::MaxPrestaShopInstalls, "max_presta_shop_installs", "max_prestashop_installs").notNull().withDefault(),
          field(&P::PHPWorkers, "php_workers", "php_workers").notNull().withDefault(),
          field(&P::PermCreateDomains, "perm_create_domains", "perm_create_domains").notNull().withDefault(),
          field(&P::PermCreateSubdomains, "perm_create_subdomains", "perm_create_subdomains").notNull().withDefault(),
          field(&P::PermCreateDatabases, "perm_create_databases", "perm_create_databases").notNull().withDefault(),
          field(&P::PermCreateMailboxes, "perm_create_mailboxes", "perm_create_mailboxes").notNull().withDefault(),
          field(&P::PermCreateForwarders, "perm_create_forwarders", "perm_create_forwarders").notNull().withDefault(),
          field(&P::PermCreateFTP, "perm_create_ftp", "perm_create_ftp").notNull().withDefault(),
          field(&P::PermCreateCronjobs, "perm_create_cronjobs", "perm_create_cronjobs").notNull().withDefault(),
          field(&P::PermManageDNS, "perm_manage_dns", "perm_manage_dns").notNull().withDefault(),
          field(&P::PermManageBackup, "perm_manage_backup", "perm_manage_backup").notNull().withDefault(),
          field(&P::PermCustomBackupTarget, "perm_custom_backup_target", "perm_custom_backup_target")
              .notNull().withDefault(),
          field(&P::PermManageSSL, "perm_manage_ssl", "perm_manage_ssl").notNull().withDefault(),
          field(&P::PermManagePHPSettings, "perm_manage_php_settings", "perm_manage_php_settings").notNull().withDefault(),
          field(&P::PermManagePHPVersion, "perm_manage_php_version", "perm_manage_php_version").notNull().withDefault(),
          field(&P::PermAccessFilemanager, "perm_access_filemanager", "perm_access_filemanager").notNull().withDefault(),
          field(&P::PermAccessPhpMyAdmin, "perm_access_php_my_admin", "perm_access_phpmyadmin").notNull().withDefault(),
          field(&P::PermAccessWebmail, "perm_access_webmail", "perm_access_webmail").notNull().withDefault(),
          field(&P::PermAccessLogs, "perm_access_logs", "perm_access_logs").notNull().withDefault(),
          field(&P::PermCreateDomainAliases, "perm_create_domain_aliases", "perm_create_domain_aliases")
              .notNull().withDefault(),
          field(&P::PermManageSpamFilter, "perm_manage_spam_filter", "perm_manage_spam_filter").notNull().withDefault(),
          field(&P::PermManageHtpasswd, "perm_manage_htpasswd", "perm_manage_htpasswd").notNull().withDefault(),
          field(&P::PermAccessWebStats, "perm_access_web_stats", "perm_access_web_stats").notNull().withDefault(),
          field(&P::PermWordPressToolkit, "perm_word_press_toolkit", "perm_wordpress_toolkit").notNull().withDefault(),
          field(&P::PermJoomlaToolkit, "perm_joomla_toolkit", "perm_joomla_toolkit").notNull().withDefault(),
          field(&P::PermPreviewURL, "perm_preview_url", "perm_preview_url").notNull().withDefault(),
          field(&P::ExtensionPermissions, "extension_permissions", "extension_permissions")
              .sqlType("jsonb").notNull().withDefault(),
          field(&P::PermGitDeploy, "perm_git_deploy", "perm_git_deploy").notNull().withDefault(),
          field(&P::PermComposer, "perm_composer", "perm_composer").notNull().withDefault(),
          field(&P::PermNodejsPython, "perm_nodejs_python", "perm_nodejs_python").notNull().withDefault(),
          field(&P::PermWAF, "perm_waf", "perm_waf").notNull().withDefault(),
          field(&P::DefaultPHPVersion, "default_php_version", "default_php_version").notNull().withDefault(),
          field(&P::AllowedPHPVersions, "allowed_php_versions", "allowed_php_versions").notNull().withDefault(),
          field(&P::SSLEnabled, "ssl_enabled", "ssl_enabled").notNull().withDefault(),
          field(&P::RedirectHTTPToHTTPS, "redirect_http_to_http_s", "redirect_http_to_https").notNull().withDefault(),
          field(&P::SSHAccess, "ssh_access", "ssh_access").notNull().withDefault(),
          field(&P::CGIEnabled, "cgi_enabled", "cgi_enabled").notNull().withDefault(),
          field(&P::SuspendedSiteStatus, "suspended_site_status", "suspended_site_status").notNull().withDefault(),
          field(&P::MailEnabled, "mail_enabled", "mail_enabled").notNull().withDefault(),
          field(&P::MaxOutgoingPerHour, "max_outgoing_per_hour", "max_outgoing_per_hour").notNull().withDefault(),
          field(&P::MaxOutgoingPerMailboxPerHour, "max_outgoing_per_mailbox_per_hour",
                "max_outgoing_per_mailbox_per_hour").notNull().withDefault(),
          field(&P::MaxOutgoingPerDomainPerHour, "max_outgoing_per_domain_per_hour", "max_outgoing_per_domain_per_hour")
              .notNull().withDefault(),
          field(&P::OverusePolicy, "overuse_policy", "overuse_policy").notNull().withDefault(),
          field(&P::DiskAlertPct, "disk_alert_pct", "disk_alert_pct").notNull().withDefault(),
          field(&P::ValidityPeriodDays, "validity_period_days", "validity_period_days").notNull().withDefault(),
          field(&P::DefaultCPUQuotaPercent, "default_cpu_quota_percent", "default_cpu_quota_percent")
              .notNull().withDefault(),
          field(&P::DefaultMemoryMaxMB, "default_memory_max_mb", "default_memory_max_mb").notNull().withDefault(),
          field(&P::DefaultTasksMax, "default_tasks_max", "default_tasks_max").notNull().withDefault(),
          field(&P::MaxTrafficGB, "max_traffic_gb", "max_traffic_gb").notNull().withDefault(),
          field(&P::BandwidthLimitMbps, "bandwidth_limit_mbps", "bandwidth_limit_mbps").notNull().withDefault(),
          field(&P::BackupEnabled, "backup_enabled", "backup_enabled").notNull().withDefault(),
      },
  })));
  return t;
}

// Customer and package are required, while server, mail server, IP address and expiry are
// std::optional members and therefore carry no notNull().
const db::Table<Subscription>& Subscription::table() {
  using S = Subscription;
  static const db::Table<S> t("Subscription", "subscriptions", stampedColumns<S>({
      field(&S::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&S::PackageID, "package_id", "package_id").notNull().index(),
      field(&S::ServerID, "server_id", "server_id").index().omitNull(),
      field(&S::MailServerID, "mail_server_id", "mail_server_id").index().omitNull(),
      field(&S::IPAddressID, "ip_address_id", "ip_address_id").index().omitNull(),
      field(&S::Status, "status", "status").notNull().withDefault(),
      field(&S::LinuxUsername, "linux_username", "linux_username").notNull(),  // unique when set: see Migrate
      field(&S::HomeDir, "home_dir", "home_dir").notNull(),
      field(&S::MainDomain, "main_domain", "main_domain").notNull(),
      field(&S::DiskUsageMB, "disk_usage_mb", "disk_usage_mb").notNull().withDefault(),
      field(&S::ExpiresAt, "expires_at", "expires_at").omitNull(),
  }));
  return t;
}

// subscription_id is unique, so a subscription has at most one row of limits; changing them means
// updating that row, not inserting another.
const db::Table<ResourceLimit>& ResourceLimit::table() {
  using L = ResourceLimit;
  static const db::Table<L> t("ResourceLimit", "resource_limits", stampedColumns<L>({
      field(&L::SubscriptionID, "subscription_id", "subscription_id").notNull().unique(),
      field(&L::CPUQuotaPercent, "cpu_quota_percent", "cpu_quota_percent").notNull().withDefault(),
      field(&L::MemoryMaxMB, "memory_max_mb", "memory_max_mb").notNull().withDefault(),
      field(&L::IOReadBPS, "io_read_bps", "io_read_bps").notNull().withDefault(),
      field(&L::IOWriteBPS, "io_write_bps", "io_write_bps").notNull().withDefault(),
      field(&L::TasksMax, "tasks_max", "tasks_max").notNull().withDefault(),
  }));
  return t;
}

// Uses createdColumns to match the CreatedRecord base, where the stamped tables use
// stampedColumns. The subscription and the date are indexed separately and neither is unique, so a
// subscription can have many rows.
const db::Table<TrafficRecord>& TrafficRecord::table() {
  using T = TrafficRecord;
  static const db::Table<T> t("TrafficRecord", "traffic_records", createdColumns<T>({
      field(&T::SubscriptionID, "subscription_id", "subscription_id").notNull().index(),
      field(&T::Date, "date", "date").notNull().index(),
      field(&T::InboundBytes, "inbound_bytes", "inbound_bytes").notNull().withDefault(),
      field(&T::OutboundBytes, "outbound_bytes", "outbound_bytes").notNull().withDefault(),
      field(&T::Requests, "requests", "requests").notNull().withDefault(),
  }));
  return t;
}

// Columns given the hidden marker in place of a second name are the agent token, the certificates
// and keys, and the install token. A new secret column needs the same marker. The certificate and
// key columns are also the ones without notNull().
const db::Table<Server>& Server::table() {
  using S = Server;
  static const db::Table<S> t("Server", "servers", stampedColumns<S>({
      field(&S::Name, "name", "name").notNull(),
      field(&S::Hostname, "hostname", "hostname").notNull(),
      field(&S::AgentURL, "agent_url", "agent_url").notNull(),
      field(&S::AgentToken, "agent_token", hidden).notNull(),
      field(&S::PanelURL, "panel_url", "panel_url").notNull().withDefault(),
      field(&S::PhpMyAdminPath, "phpmyadmin_path", "phpmyadmin_path").notNull().withDefault(),
      field(&S::RoundcubePath, "roundcube_path", "roundcube_path").notNull().withDefault(),
      field(&S::MailHostname, "mail_hostname", "mail_hostname").notNull().withDefault(),
      field(&S::PanelSSLMode, "panel_ssl_mode", "panel_ssl_mode").notNull().withDefault(),
      field(&S::PanelSSLCert, "panel_ssl_cert", hidden),
      field(&S::PanelSSLKey, "panel_ssl_key", hidden),
      field(&S::MailSSLMode, "mail_ssl_mode", "mail_ssl_mode").notNull().withDefault(),
      field(&S::MailSSLCert, "mail_ssl_cert", hidden),
      field(&S::MailSSLKey, "mail_ssl_key", hidden),
      field(&S::Webserver, "webserver", "webserver").notNull().withDefault(),
      field(&S::Roles, "roles", "roles").notNull().withDefault(),
      field(&S::MaxAccounts, "max_accounts", "max_accounts").notNull().withDefault(),
      field(&S::MaxSites, "max_sites", "max_sites").notNull().withDefault(),
      field(&S::MaxMailboxes, "max_mailboxes", "max_mailboxes").notNull().withDefault(),
      field(&S::MaxDatabases, "max_databases", "max_databases").notNull().withDefault(),
      field(&S::MaxDiskGB, "max_disk_gb", "max_disk_gb").notNull().withDefault(),
      field(&S::AgentTLSFingerprint, "agent_tls_fingerprint", "agent_tls_fingerprint").notNull().withDefault(),
      field(&S::InstallToken, "install_token", hidden).notNull().withDefault(),
      field(&S::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// The address is unique over the whole table, not per server, so the same address can't be entered
// for two servers. The reseller and subscription references are optional.
const db::Table<IPAddress>& IPAddress::table() {
  using A = IPAddress;
  static const db::Table<A> t("IPAddress", "ip_addresses", stampedColumns<A>({
      field(&A::ServerID, "server_id", "server_id").notNull().index(),
      field(&A::Address, "address", "address").notNull().unique(),
      field(&A::Type, "type", "type").notNull().withDefault(),
      field(&A::ResellerID, "reseller_id", "reseller_id").index().omitNull(),
      field(&A::SubscriptionID, "subscription_id", "subscription_id").index().omitNull(),
      field(&A::NATAddress, "nat_address", "nat_address"),
      field(&A::Comment, "comment", "comment"),
      field(&A::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// The struct has no record base, so id is listed here as the primary key and no column helper is
// wrapped around the list.
const db::Table<ServerMetrics>& ServerMetrics::table() {
  using M = ServerMetrics;
  // With server_id unique there is one row per server at most, so fresh figures have to replace
  // the old ones and no history builds up here. collected_at is the only time in the row.
  static const db::Table<M> t("ServerMetrics", "server_metrics", {
      field(&M::ID, "id", "id").primaryKey(),
      field(&M::ServerID, "server_id", "server_id").notNull().unique(),
      field(&M::CPUUsagePct, "cpu_usage_pct", "cpu_usage_pct"),
      field(&M::MemoryUsagePct, "memory_usage_pct", "memory_usage_pct"),
      field(&M::DiskUsagePct, "disk_usage_pct", "disk_usage_pct"),
      field(&M::DiskTotalGB, "disk_total_gb", "disk_total_gb"),
      field(&M::DiskFreeGB, "disk_free_gb", "disk_free_gb"),
      field(&M::AccountCount, "account_count", "account_count"),
      field(&M::Load1, "load1", "load1"),
      field(&M::CollectedAt, "collected_at", "collected_at"),
  });
  return t;
}

}  // namespace hd::models
