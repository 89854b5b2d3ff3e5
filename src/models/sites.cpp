/*
 * Describes how the site records map to database tables: each table() pairs a record's members
 * with column names, constraints and indexes. A description is a function-local static, so it is
 * built once, on the first call, even when threads race for it, and the returned reference stays
 * valid from then on. In a field the second argument is the column and the third the name used
 * outside the database; `hidden` in its place keeps a sealed password from having one. The two
 * installation tables are put together from shared column groups, the others are written out in
 * full.
 */
#include "models/sites.hpp"

#include "models/record_columns.hpp"

namespace hd::models {

using db::field;
using db::hidden;

// Four columns have another name outside the database, and SQL written by hand needs the column's:
// php_upload_max_size (php_upload_max_filesize outside), php_max_exec_time
// (php_max_execution_time), redirect_http_to_http_s (redirect_http_to_https) and
// perf_xml_rpc_blocked (perf_xmlrpc_blocked). The sites table also carries reseller_id, which
// triggers maintain; it is left out here so that answers do not show it and the application does
// not write it.
const db::Table<Site>& Site::table() {
  using S = Site;
  // The id and time columns are listed one by one here, not through stampedColumns, so that
  // created_at can take its index. linux_username and domain are each unique over the whole table,
  // not per customer or server: a second site with a domain already stored is refused by the
  // database. subscription_id has no notNull because a site may belong to no subscription.
  static const db::Table<S> t("Site", "sites", {
      idColumn<S>(),
      field(&S::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&S::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&S::ServerID, "server_id", "server_id").notNull().withDefault().index(),
      field(&S::LinuxUsername, "linux_username", "linux_username").notNull().unique(),
      field(&S::Domain, "domain", "domain").notNull().unique(),
      field(&S::DocumentRoot, "document_root", "document_root").notNull(),
      field(&S::PHPVersion, "php_version", "php_version").notNull().withDefault(),
      field(&S::PHPHandler, "php_handler", "php_handler").notNull().withDefault(),
      field(&S::PHPMemoryLimit, "php_memory_limit", "php_memory_limit").notNull().withDefault(),
      field(&S::PHPUploadMaxSize, "php_upload_max_size", "php_upload_max_filesize").notNull().withDefault(),
      field(&S::PHPPostMaxSize, "php_post_max_size", "php_post_max_size").notNull().withDefault(),
      field(&S::PHPMaxExecTime, "php_max_exec_time", "php_max_execution_time").notNull().withDefault(),
      field(&S::PHPMaxInputTime, "php_max_input_time", "php_max_input_time").notNull().withDefault(),
      field(&S::PHPWorkers, "php_workers", "php_workers").notNull().withDefault(),
      field(&S::SSHEnabled, "ssh_enabled", "ssh_enabled").notNull().withDefault(),
      field(&S::RedirectHTTPToHTTPS, "redirect_http_to_http_s", "redirect_http_to_https").notNull().withDefault(),
      field(&S::NginxDirectives, "nginx_directives", "nginx_directives"),
      field(&S::PerfOpcacheEnabled, "perf_opcache_enabled", "perf_opcache_enabled").notNull().withDefault(),
      field(&S::PerfOpcacheMemory, "perf_opcache_memory", "perf_opcache_memory").notNull().withDefault(),
      field(&S::PerfGzipEnabled, "perf_gzip_enabled", "perf_gzip_enabled").notNull().withDefault(),
      field(&S::PerfGzipLevel, "perf_gzip_level", "perf_gzip_level").notNull().withDefault(),
      field(&S::PerfBrowserCacheTTL, "perf_browser_cache_ttl", "perf_browser_cache_ttl").notNull().withDefault(),
      field(&S::PerfXMLRPCBlocked, "perf_xml_rpc_blocked", "perf_xmlrpc_blocked").notNull().withDefault(),
      field(&S::PerfClientMaxBodySize, "perf_client_max_body_size", "perf_client_max_body_size")
          .notNull().withDefault(),
      field(&S::WafEnabled, "waf_enabled", "waf_enabled").notNull().withDefault(),
      field(&S::IPAllowList, "ip_allow_list", "ip_allow_list").withDefault(),
      field(&S::IPDenyList, "ip_deny_list", "ip_deny_list").withDefault(),
      field(&S::AppType, "app_type", "app_type").notNull().withDefault(),
      field(&S::AppPort, "app_port", "app_port").notNull().withDefault(),
      field(&S::AppCommand, "app_command", "app_command").withDefault(),
      field(&S::PreviewHash, "preview_hash", "preview_hash").size(16).withDefault(),
      field(&S::Active, "active", "active").notNull().withDefault(),
      createdAtColumn<S>().index(),  // the lists' default order
      updatedAtColumn<S>(),
  });
  return t;
}

// The ids of the subscription, customer and site are each indexed, so the rows of any one of these
// owners can be found without reading the whole table. Path is not declared unique, so the table
// itself accepts two rows for the same directory of a site.
const db::Table<ProtectedDir>& ProtectedDir::table() {
  using P = ProtectedDir;
  static const db::Table<P> t("ProtectedDir", "protected_dirs", stampedColumns<P>({
      field(&P::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&P::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&P::SiteID, "site_id", "site_id").notNull().index(),
      field(&P::Path, "path", "path").notNull(),
      field(&P::Realm, "realm", "realm").notNull(),
      field(&P::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// status_code and document_path are NOT NULL without a declared default, so an insert has to
// supply both. As with the protected directories, nothing here limits a site to one row per status
// code.
const db::Table<ErrorDocument>& ErrorDocument::table() {
  using E = ErrorDocument;
  static const db::Table<E> t("ErrorDocument", "error_documents", stampedColumns<E>({
      field(&E::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&E::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&E::SiteID, "site_id", "site_id").notNull().index(),
      field(&E::StatusCode, "status_code", "status_code").notNull(),
      field(&E::DocumentPath, "document_path", "document_path").notNull(),
      field(&E::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// The unique subscription_id makes this at most one row per subscription, so a second insert for
// the same one fails and a change has to update the row there is. The table has no customer or
// site column; the owner is found through the subscription.
const db::Table<WebStatsConfig>& WebStatsConfig::table() {
  using W = WebStatsConfig;
  static const db::Table<W> t("WebStatsConfig", "web_stats_configs", stampedColumns<W>({
      field(&W::SubscriptionID, "subscription_id", "subscription_id").notNull().unique(),
      field(&W::Enabled, "enabled", "enabled").notNull().withDefault(),
      field(&W::ReportPath, "report_path", "report_path"),
      field(&W::LastGenerated, "last_generated", "last_generated"),
  }));
  return t;
}

// The username is unique across all customers, not within one, and its column is declared with
// size 64. There is no site_id: an account hangs on a customer and perhaps a subscription. The
// table name also stands in kCountedTables of row_counts.cpp, so a rename has to be made there
// too.
const db::Table<FTPAccount>& FTPAccount::table() {
  using F = FTPAccount;
  static const db::Table<F> t("FTPAccount", "ftp_accounts", stampedColumns<F>({
      field(&F::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&F::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&F::Username, "username", "username").size(64).notNull().unique(),
      field(&F::HomeDir, "home_dir", "home_dir").notNull(),
      field(&F::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// A job always names a customer and a site, while its subscription may be missing. cron_jobs is a
// counted table as well, so each statement that inserts or deletes jobs also writes to
// table_row_counts.
const db::Table<CronJob>& CronJob::table() {
  using C = CronJob;
  static const db::Table<C> t("CronJob", "cron_jobs", stampedColumns<C>({
      field(&C::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&C::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&C::SiteID, "site_id", "site_id").notNull().index(),
      field(&C::Label, "label", "label").notNull(),
      field(&C::Schedule, "schedule", "schedule").notNull(),
      field(&C::Command, "command", "command").notNull(),
      field(&C::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// The name alone is unique, not the pair of server and name, so two servers cannot both have a
// database called "shop". server_id may be NULL here, unlike in sites. Like sites, this table has
// a reseller_id column kept by triggers and not declared.
const db::Table<Database>& Database::table() {
  using D = Database;
  static const db::Table<D> t("Database", "databases", {
      idColumn<D>(),
      field(&D::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&D::CustomerID, "customer_id", "customer_id").notNull().index(),
      field(&D::ServerID, "server_id", "server_id").index().omitNull(),
      field(&D::Name, "name", "name").notNull().unique(),
      field(&D::DBUser, "db_user", "db_user").notNull(),
      field(&D::DBPasswordEnc, "db_password_enc", hidden),
      createdAtColumn<D>().index(),  // the lists' default order
      updatedAtColumn<D>(),
  });
  return t;
}

namespace {

// The columns of InstallationRecord both tools' tables hold alike, in their order: the owners
// first, then the site and its administrator after the tool's path and version, then the
// state and the staging copy after the tool's own switches and counts.
template <class R>
std::vector<db::Col<R>> installOwnerColumns() {
  // All three owners are NOT NULL, so unlike in sites or cron_jobs the subscription column refuses
  // NULL too. Each group is a template because a table takes columns of its own record type R, not
  // of the common base.
  return {
      field(&R::SiteID, "site_id", "site_id").notNull().index(),
      field(&R::SubscriptionID, "subscription_id", "subscription_id").notNull().index(),
      field(&R::CustomerID, "customer_id", "customer_id").notNull().index(),
  };
}
// The administrator's name and address have no declared default and must come with the insert; the
// title and URL may be missing. A change here alters the tables of both tools.
template <class R>
std::vector<db::Col<R>> installAdminColumns() {
  return {
      field(&R::SiteTitle, "site_title", "site_title"),
      field(&R::SiteURL, "site_url", "site_url"),
      field(&R::AdminUser, "admin_user", "admin_user").notNull(),
      field(&R::AdminEmail, "admin_email", "admin_email").notNull(),
      field(&R::AdminPasswordEnc, "admin_password_enc", hidden),
      field(&R::AutoUpdateCore, "auto_update_core", "auto_update_core").notNull().withDefault(),
  };
}
// staging_of_id is NULL on a row that refers to no other installation. Its index finds the copies
// of a given installation.
template <class R>
std::vector<db::Col<R>> installStagingColumns() {
  return {
      field(&R::Status, "status", "status").notNull().withDefault(),
      field(&R::StagingOfID, "staging_of_id", "staging_of_id").index(),
      field(&R::StagingPath, "staging_path", "staging_path"),
      field(&R::StagingDomain, "staging_domain", "staging_domain"),
      field(&R::StagingNginxConfig, "staging_nginx_config", "staging_nginx_config"),
      field(&R::StagingDBName, "staging_db_name", "staging_db_name"),
  };
}

}  // namespace

const db::Table<WordPressInstallation>& WordPressInstallation::table() {
  using W = WordPressInstallation;
  // joinColumns takes the groups in the order written, so the tool's own columns fall between the
  // shared ones. A column meant for both tools belongs in a shared group, and its member in
  // InstallationRecord; one added in the braces here exists for WordPress only.
  static const db::Table<W> t("WordPressInstallation", std::string(TableName()), stampedColumns<W>(joinColumns<W>({
      installOwnerColumns<W>(),
      {
          field(&W::WPPath, "wp_path", "wp_path").notNull().withDefault(),
          field(&W::WPVersion, "wp_version", "wp_version"),
      },
      installAdminColumns<W>(),
      {
          field(&W::AutoUpdatePlugins, "auto_update_plugins", "auto_update_plugins").notNull().withDefault(),
          field(&W::AutoUpdateThemes, "auto_update_themes", "auto_update_themes").notNull().withDefault(),
          field(&W::PluginCount, "plugin_count", "plugin_count").notNull().withDefault(),
          field(&W::ThemeCount, "theme_count", "theme_count").notNull().withDefault(),
          field(&W::PluginUpdates, "plugin_updates", "plugin_updates").notNull().withDefault(),
          field(&W::ThemeUpdates, "theme_updates", "theme_updates").notNull().withDefault(),
          field(&W::VulnerabilityCount, "vulnerability_count", "vulnerability_count").notNull().withDefault(),
      },
      installStagingColumns<W>(),
      {field(&W::MigratedFrom, "migrated_from", "migrated_from")},
  })));
  return t;
}

// Follows the WordPress layout with the same three shared groups, but counts extensions and
// templates and has no vulnerability or migration columns.
const db::Table<JoomlaInstallation>& JoomlaInstallation::table() {
  using J = JoomlaInstallation;
  static const db::Table<J> t("JoomlaInstallation", "joomla_installations", stampedColumns<J>(joinColumns<J>({
      installOwnerColumns<J>(),
      {
          field(&J::JoomlaPath, "joomla_path", "joomla_path").notNull().withDefault(),
          field(&J::JoomlaVersion, "joomla_version", "joomla_version"),
      },
      installAdminColumns<J>(),
      {
          field(&J::AutoUpdateExtensions, "auto_update_extensions", "auto_update_extensions").notNull().withDefault(),
          field(&J::ExtensionCount, "extension_count", "extension_count").notNull().withDefault(),
          field(&J::TemplateCount, "template_count", "template_count").notNull().withDefault(),
          field(&J::ExtensionUpdates, "extension_updates", "extension_updates").notNull().withDefault(),
      },
      installStagingColumns<J>(),
  })));
  return t;
}

}  // namespace hd::models
