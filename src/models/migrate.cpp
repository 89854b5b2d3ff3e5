#include "models/migrate.hpp"

#include <algorithm>
#include <map>

#include <fmt/ranges.h>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "db/schema.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "models/customer_usage.hpp"
#include "models/reseller_rows.hpp"
#include "models/import_marks.hpp"
#include "models/index_build.hpp"
#include "models/install_listed.hpp"
#include "models/row_counts.hpp"
#include "models/list_search.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"

namespace hd::models {
namespace {

constexpr std::string_view kLegacyPackageCondition =
    "perm_create_domains = false AND perm_create_subdomains = false AND perm_create_databases = false AND "
    "perm_create_ftp = false AND perm_access_filemanager = false AND perm_manage_dns = false";

constexpr std::string_view kRepairedPermissions[] = {
    "perm_create_domains",     "perm_create_subdomains",    "perm_create_databases",
    "perm_create_mailboxes",   "perm_create_forwarders",    "perm_create_ftp",
    "perm_create_cronjobs",    "perm_manage_dns",           "perm_manage_backup",
    "perm_manage_ssl",         "perm_manage_php_settings",  "perm_manage_php_version",
    "perm_access_filemanager", "perm_access_php_my_admin",  "perm_access_webmail",
    "perm_access_logs",        "perm_create_domain_aliases", "perm_manage_htpasswd",
};

struct LegacyFlag {
  std::string_view column;
  std::string_view key;
};
// Substring searches of the lists (ILIKE '%...%') use trigram indexes where pg_trgm can be
// had; without it (not installed, or not allowed to the panel's role) they scan the table.
// Built CONCURRENTLY (index_build.hpp): writes go on during a first start on a large table.
struct TrigramIndex {
  std::string_view name, table, column;
};
constexpr TrigramIndex kTrigramIndexes[] = {
    {"idx_databases_name_trgm", "databases", "name"},
    {"idx_databases_db_user_trgm", "databases", "db_user"},
    {"idx_customers_first_name_trgm", "customers", "first_name"},
    {"idx_customers_last_name_trgm", "customers", "last_name"},
    {"idx_customers_email_trgm", "customers", "email"},
    {"idx_mailboxes_email_trgm", "mailboxes", "email"},
    {"idx_mailboxes_domain_trgm", "mailboxes", "domain"},
    {"idx_notification_logs_recipient_trgm", "notification_logs", "recipient"},
    {"idx_notification_logs_event_key_trgm", "notification_logs", "event_key"},
    {"idx_notification_logs_subject_trgm", "notification_logs", "subject"},
    {"idx_sites_domain_trgm", "sites", "domain"},
    {"idx_subscriptions_main_domain_trgm", "subscriptions", "main_domain"},
    {"idx_domains_name_trgm", "domains", "name"},
    {"idx_domain_aliases_name_trgm", "domain_aliases", "name"},
    {"idx_subdomains_full_name_trgm", "subdomains", "full_name"},
    {"idx_forwarders_source_trgm", "forwarders", "source"},
    {"idx_forwarders_destination_trgm", "forwarders", "destination"},
    {"idx_resellers_first_name_trgm", "resellers", "first_name"},
    {"idx_resellers_last_name_trgm", "resellers", "last_name"},
    {"idx_resellers_company_trgm", "resellers", "company"},
    {"idx_resellers_email_trgm", "resellers", "email"},
    {"idx_wordpress_installations_site_title_trgm", "wordpress_installations", "site_title"},
    {"idx_wordpress_installations_wp_version_trgm", "wordpress_installations", "wp_version"},
    {"idx_joomla_installations_site_title_trgm", "joomla_installations", "site_title"},
    {"idx_joomla_installations_joomla_version_trgm", "joomla_installations", "joomla_version"},
};

// The trigram indexes still to build, once pg_trgm is there (none without it).
std::vector<StartIndex> trigramIndexes(db::DB& db, const db::Catalog& cat) {
  std::vector<StartIndex> out;
  for (const auto& ix : kTrigramIndexes)
    if (!indexReady(cat, ix.name))
      out.push_back({std::string(ix.table), std::string(ix.name),
                     fmt::format("CREATE INDEX CONCURRENTLY IF NOT EXISTS {} ON {} USING gin ({} gin_trgm_ops)", ix.name,
                                 ix.table, ix.column)});
  if (out.empty()) return out;
  if (auto r = db.exec("CREATE EXTENSION IF NOT EXISTS pg_trgm"); !r) {
    log::warn("migrate: trigram search indexes unavailable", {{"error", r.error()}});
    return {};
  }
  return out;
}

constexpr LegacyFlag kLegacyFlags[] = {
    {"perm_ai_assistant", "perm_ai_assistant"},
    {"perm_presta_shop_toolkit", "perm_prestashop_toolkit"},
    {"perm_prestashop_toolkit", "perm_prestashop_toolkit"},
};

constexpr std::string_view kMarkerLegacyPackages = "schema_fixup_legacy_package_permissions";

struct Fixup {
  std::string_view marker;
  std::string_view sql;
};
constexpr Fixup kStartupFixups[] = {
    // The fallback to server 1 sits outside the subquery: a site without a subscription row
    // (subscription_id 0) would otherwise get NULL, break NOT NULL and fail the whole statement.
    {"schema_fixup_site_servers",
     "UPDATE sites SET server_id = COALESCE((\n\t\tSELECT sub.server_id FROM subscriptions sub WHERE sub.id = "
     "sites.subscription_id\n\t), 1) WHERE server_id = 0 OR server_id = 1"},
    {"schema_fixup_database_servers",
     "UPDATE databases SET server_id = (\n\t\tSELECT s.server_id FROM sites s WHERE s.subscription_id = "
     "databases.subscription_id LIMIT 1\n\t) WHERE server_id IS NULL AND subscription_id > 0"},
    {"schema_fixup_https_redirects",
     "UPDATE sites SET redirect_http_to_http_s = true\n\t\tWHERE redirect_http_to_http_s = false\n\t\tAND id IN "
     "(SELECT site_id FROM domains WHERE ssl_enabled = true AND site_id IS NOT NULL)"},
};

struct ExpressionIndex {
  std::string_view name;
  std::string_view sql;
};
constexpr ExpressionIndex kExtraIndexes[] = {
    {"idx_domains_name_lower", "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_domains_name_lower ON domains (lower(name))"},
    {"idx_dns_zones_zone_name_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_zones_zone_name_lower ON dns_zones (lower(zone_name))"},
    // The other names a customer holds, and the staging hosts of installation copies, read by
    // the test whether a name is held by another owner.
    {"idx_domain_aliases_name_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_domain_aliases_name_lower ON domain_aliases (lower(name))"},
    {"idx_subdomains_full_name_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_subdomains_full_name_lower ON subdomains (lower(full_name))"},
    {"idx_wordpress_installations_staging_domain_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_staging_domain_lower "
     "ON wordpress_installations (lower(staging_domain)) WHERE staging_domain <> ''"},
    {"idx_joomla_installations_staging_domain_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_staging_domain_lower "
     "ON joomla_installations (lower(staging_domain)) WHERE staging_domain <> ''"},
    // Site domains are compared without regard to case.
    {"idx_sites_domain_lower", "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_sites_domain_lower ON sites (lower(domain))"},
    // Resellers' branding domains, held for every customer.
    {"idx_resellers_branding_custom_domain_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_resellers_branding_custom_domain_lower "
     "ON resellers (lower(branding_custom_domain)) WHERE branding_custom_domain <> ''"},
    // The names below a name (services/name_ownership.hpp): the stored names reversed, in
    // byte order, so that the names ending in ".<name>" are one range of each index. None is
    // partial: the planner reads the statistics of an expression index only when it covers
    // the whole table, and without them takes a scan for cheaper.
    {"idx_sites_domain_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_sites_domain_rev ON sites (reverse(lower(domain)) text_pattern_ops)"},
    {"idx_domains_name_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_domains_name_rev ON domains (reverse(lower(name)) text_pattern_ops)"},
    {"idx_domain_aliases_name_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_domain_aliases_name_rev "
     "ON domain_aliases (reverse(lower(name)) text_pattern_ops)"},
    {"idx_subdomains_full_name_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_subdomains_full_name_rev "
     "ON subdomains (reverse(lower(full_name)) text_pattern_ops)"},
    {"idx_dns_zones_zone_name_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_dns_zones_zone_name_rev "
     "ON dns_zones (reverse(lower(zone_name)) text_pattern_ops)"},
    {"idx_wordpress_installations_staging_domain_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_staging_domain_rev "
     "ON wordpress_installations (reverse(lower(staging_domain)) text_pattern_ops)"},
    {"idx_joomla_installations_staging_domain_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_staging_domain_rev "
     "ON joomla_installations (reverse(lower(staging_domain)) text_pattern_ops)"},
    {"idx_resellers_branding_custom_domain_rev",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_resellers_branding_custom_domain_rev "
     "ON resellers (reverse(lower(branding_custom_domain)) text_pattern_ops)"},
    // A new FTP login is compared with the logins and Linux users without regard to case
    // (services/linux_user.hpp, `ftpLoginHolder`).
    {"idx_ftp_accounts_username_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_ftp_accounts_username_lower ON ftp_accounts (lower(username))"},
    {"idx_sites_linux_username_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_sites_linux_username_lower ON sites (lower(linux_username))"},
    // A server's sites' Linux users in name order, one range (the orphan scan's batches).
    {"idx_sites_server_id_linux_username",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_sites_server_id_linux_username ON sites (server_id, linux_username)"},
    {"idx_subscriptions_linux_username_lower",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_subscriptions_linux_username_lower "
     "ON subscriptions (lower(linux_username)) WHERE linux_username <> ''"},
    // A reseller's customers as one range of ids, read from the index alone: every reseller's
    // list starts from them (customer_id IN (SELECT id FROM customers WHERE reseller_id = ...)),
    // and through the one-column index each of them cost a read of its customer row.
    {"idx_customers_reseller_id_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_customers_reseller_id_id ON customers (reseller_id, id)"},
    // A customer's subscriptions with their packages from the index alone (a reseller's list
    // counts its customers' rows through it).
    {"idx_subscriptions_customer_package",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_subscriptions_customer_package ON subscriptions (customer_id, package_id)"},
    // The administrators' unfiltered subscription list: its rows ("listed", install_listed.hpp)
    // in the list's order, so a page far down skips its offset in this index alone.
    {"idx_subscriptions_listed_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_subscriptions_listed_id ON subscriptions (id) WHERE listed"},
    // The lists' default order (created_at, then id), read from the index in either direction
    // instead of sorting every row for a page; a page far down skips its offset in the index
    // alone (db::pageIDsIn).
    {"idx_domains_created_at_id", "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_domains_created_at_id ON domains (created_at, id)"},
    {"idx_sites_created_at_id", "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_sites_created_at_id ON sites (created_at, id)"},
    {"idx_databases_created_at_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_databases_created_at_id ON databases (created_at, id)"},
    {"idx_mailboxes_created_at_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_mailboxes_created_at_id ON mailboxes (created_at, id)"},
    {"idx_forwarders_created_at_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_forwarders_created_at_id ON forwarders (created_at, id)"},
    // The administrators' installation lists: their rows ("listed", see install_listed.hpp)
    // in every order of the sort tables, so the count and a page far down the list read an
    // index alone. A customer's list goes through customer_id.
    {"idx_wordpress_installations_listed_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_listed_id ON wordpress_installations (id) WHERE listed"},
    {"idx_wordpress_installations_listed_created_at",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_listed_created_at "
     "ON wordpress_installations (created_at, id) WHERE listed"},
    {"idx_wordpress_installations_listed_wp_version",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_listed_wp_version "
     "ON wordpress_installations (wp_version, id) WHERE listed"},
    {"idx_wordpress_installations_listed_status",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_listed_status "
     "ON wordpress_installations (status, id) WHERE listed"},
    {"idx_wordpress_installations_listed_site_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_wordpress_installations_listed_site_id "
     "ON wordpress_installations (site_id, id) WHERE listed"},
    {"idx_joomla_installations_listed_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_listed_id ON joomla_installations (id) WHERE listed"},
    {"idx_joomla_installations_listed_created_at",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_listed_created_at "
     "ON joomla_installations (created_at, id) WHERE listed"},
    {"idx_joomla_installations_listed_joomla_version",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_listed_joomla_version "
     "ON joomla_installations (joomla_version, id) WHERE listed"},
    {"idx_joomla_installations_listed_status",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_listed_status "
     "ON joomla_installations (status, id) WHERE listed"},
    {"idx_joomla_installations_listed_site_id",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_joomla_installations_listed_site_id "
     "ON joomla_installations (site_id, id) WHERE listed"},
    // The backup worker's reads of open jobs and of a period's run per schedule.
    {"idx_backup_jobs_open",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_backup_jobs_open ON backup_jobs (created_at, id) "
     "WHERE status IN ('pending', 'running')"},
    {"idx_backup_jobs_schedule_created",
     "CREATE INDEX CONCURRENTLY IF NOT EXISTS idx_backup_jobs_schedule_created ON backup_jobs (schedule_id, created_at)"},
};

// Indexes of the installation lists' earlier queries, replaced by the partial ones above.
constexpr std::string_view kSupersededIndexes[] = {
    "idx_wordpress_installations_created_at_id", "idx_wordpress_installations_wp_version_id",
    "idx_wordpress_installations_status_id",     "idx_wordpress_installations_site_customer",
    "idx_joomla_installations_created_at_id",    "idx_joomla_installations_joomla_version_id",
    "idx_joomla_installations_status_id",        "idx_joomla_installations_site_customer",
};

std::string quoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string quoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Keys among `keys` that already have a marker row.
std::vector<std::string> markersPresent(db::DB& db, const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  auto rows = db.list<PanelSetting>(db::where("\"key\" = ANY($1::text[])", db::textArray(keys)));
  if (rows)
    for (auto& r : *rows) out.push_back(r.Key);
  return out;
}

Status addMarker(db::Tx& tx, std::string_view key) {
  PanelSetting m;
  m.Key = std::string(key);
  m.Value = formatRFC3339UTC(hd::now());
  return tx.insert(m);
}

// One legacy-package grant per database: packages that look as if written before the
// permission flags existed get the 18 base permissions.
void repairLegacyPackages(db::DB& db) {
  if (!markersPresent(db, {std::string(kMarkerLegacyPackages)}).empty()) return;
  std::int64_t count = 0;
  (void)db.transaction([&](db::Tx& tx) -> Status {
    auto n = tx.count<Package>(db::where(std::string(kLegacyPackageCondition)));
    if (!n) return std::unexpected(n.error());
    count = *n;
    if (count > 0) {
      db::Sets sets;
      for (auto col : kRepairedPermissions) sets.emplace_back(std::string(col), true);
      auto r = tx.updateFieldsWhere<Package>(db::where(std::string(kLegacyPackageCondition)), sets);
      if (!r) return std::unexpected(r.error());
    }
    return addMarker(tx, kMarkerLegacyPackages);
  });
  if (count > 0) log::info("migrate: fixed legacy packages with missing permissions", {{"count", count}});
}

// One spelling per host name: unique over the name in lower case without its final dot.
// Rows stored before differing only so stay (each pair is logged for an administrator) and
// are left out of the index, so every new row is still held to the first of them.
struct NormalisedNameIndex {
  std::string_view name, table, column;
};
constexpr NormalisedNameIndex kNormalisedNameIndexes[] = {
    {"idx_sites_domain_norm", "sites", "domain"},
    {"idx_domains_name_norm", "domains", "name"},
    {"idx_domain_aliases_name_norm", "domain_aliases", "name"},
    {"idx_subdomains_full_name_norm", "subdomains", "full_name"},
};

void ensureNormalisedNameIndex(db::DB& db, const db::Catalog& cat, const NormalisedNameIndex& ix) {
  {
    if (cat.indexes.contains(std::string(ix.name))) return;
    const std::string key = fmt::format("lower(rtrim({}, '.'))", ix.column);
    // Most tables hold no pair: the build alone then reads the table once (its SHARE lock
    // keeps a pair from coming meanwhile); only a refused one looks for the pairs.
    auto whole = db.exec(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({})", ix.name, ix.table, key));
    if (whole || !whole.error().is(db::kDuplicateKey)) {
      if (!whole) log::warn("migrate: failed to create index", {{"index", ix.name}, {"error", whole.error()}});
      return;
    }
    auto r = db.transaction([&](db::Tx& tx) -> Status {
      // No write may add a pair between the scan and the build.
      if (auto l = tx.exec(fmt::format("LOCK TABLE {} IN SHARE MODE", ix.table)); !l) return std::unexpected(l.error());
      auto groups = tx.query(fmt::format("SELECT {0}, array_agg(id ORDER BY id)::text FROM {1} GROUP BY {0} "
                                         "HAVING count(*) > 1",
                                         key, ix.table));
      if (!groups) return std::unexpected(groups.error());
      std::vector<std::string> later;
      for (const auto& g : *groups) {
        std::string ids = g[1].c_str();  // "{3,7,9}"
        std::vector<std::string> parts;
        std::size_t start = 1;
        while (start < ids.size()) {
          auto end = ids.find_first_of(",}", start);
          if (end == std::string::npos) break;
          parts.push_back(ids.substr(start, end - start));
          start = end + 1;
        }
        for (std::size_t i = 1; i < parts.size(); ++i) {
          log::warn("migrate: two rows hold one host name; both kept, the later one outside its unique index",
                    {{"table", ix.table}, {"name", g[0].c_str()}, {"kept_id", parts[0]}, {"other_id", parts[i]}});
          later.push_back(parts[i]);
        }
      }
      std::string cond;
      if (!later.empty()) cond = fmt::format(" WHERE id <> ALL ('{{{}}}'::bigint[])", fmt::join(later, ","));
      auto c = tx.exec(fmt::format("CREATE UNIQUE INDEX IF NOT EXISTS {} ON {} ({}){}", ix.name, ix.table, key, cond));
      if (!c) return std::unexpected(c.error());
      return ok();
    });
    if (!r) log::warn("migrate: failed to create index", {{"index", ix.name}, {"error", r.error()}});
  }
}

// A Linux user name is unique only where one is set: billing-only subscriptions have none,
// and a customer may hold several of them. Built in one transaction with the drop of the
// index it replaces, not CONCURRENTLY: the rule holds at every moment.
void ensureLinuxUsernameIndex(db::DB& db, const db::Catalog& cat) {
  if (cat.indexes.contains("idx_subscriptions_linux_username_set")) return;
  auto r = db.transaction([](db::Tx& tx) -> Status {
    if (auto d = tx.exec("DROP INDEX IF EXISTS idx_subscriptions_linux_username"); !d) return std::unexpected(d.error());
    auto c = tx.exec("CREATE UNIQUE INDEX IF NOT EXISTS idx_subscriptions_linux_username_set ON subscriptions "
                     "(linux_username) WHERE linux_username <> ''");
    if (!c) return std::unexpected(c.error());
    return ok();
  });
  if (!r) log::warn("migrate: failed to create index", {{"index", "idx_subscriptions_linux_username_set"}, {"error", r.error()}});
}

// The tables named, the largest first (their pages as last counted): of steps side by side,
// the longest start first, and the short ones fill the gaps at the end.
std::vector<std::string> largestFirst(db::DB& db, std::vector<std::string> tables) {
  auto r = db.query("SELECT c.relname FROM pg_class c WHERE c.relkind = 'r' AND c.relname = ANY($1::text[]) "
                    "AND c.relnamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema()) "
                    "ORDER BY c.relpages DESC, c.relname",
                    {db::textArray(tables)});
  if (!r) return tables;
  std::vector<std::string> out;
  for (const auto& row : *r) out.emplace_back(row[0].c_str());
  for (auto& t : tables)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  return out;
}

}  // namespace

const std::vector<const db::TableDef*>& AllTables() {
  static const std::vector<const db::TableDef*> tables{
      &Package::table(),           &ResellerPlan::table(),       &User::table(),
      &Reseller::table(),          &Customer::table(),           &Server::table(),
      &Subscription::table(),      &Site::table(),               &Domain::table(),
      &Database::table(),          &Mailbox::table(),            &Forwarder::table(),
      &FTPAccount::table(),        &DNSZone::table(),            &DNSTemplate::table(),
      &DNSTemplateRecord::table(), &BackupSchedule::table(),     &BackupJob::table(),
      &CronJob::table(),           &IPAddress::table(),          &ResourceLimit::table(),
      &DomainAlias::table(),       &Subdomain::table(),          &PasswordResetToken::table(),
      &ImpersonationLog::table(),  &ProtectedDir::table(),       &ErrorDocument::table(),
      &TrafficRecord::table(),     &WebStatsConfig::table(),     &PanelSetting::table(),
      &AuditLog::table(),          &NotificationSetting::table(), &EmailTemplate::table(),
      &NotificationLog::table(),   &ServerMetrics::table(),      &WordPressInstallation::table(),
      &JoomlaInstallation::table(), &FeedbackSubmission::table(), &DomainSpamSettings::table(),
      &ApiKey::table(),            &WebhookEndpoint::table(),    &WebhookDelivery::table(),
      &LoginAttempt::table(),      &ImportSession::table(),      &ImportSessionItem::table(),
      &CatchAll::table(),          &Extension::table(),          &ExtensionSetting::table(),
      &CertRegistry::table(),      &PendingCreate::table(),      &ImportMark::table(),
  };
  return tables;
}

Status Migrate(db::DB& db) {
  const auto& tables = AllTables();
  std::vector<std::string> names;
  names.reserve(tables.size());
  for (const auto* t : tables) names.push_back(t->name);

  // 1. Schema: one catalogue read, then only the statements a table still needs.
  auto cat = db::readCatalog(db, names);
  if (!cat) return failf("automigrate failed for *models.{}: {}", tables.front()->type, cat.error().msg);
  StartProgressLog progress(db);
  progress.step("schema");
  for (const auto* t : tables) {
    auto statements = db::planTable(*t, *cat);
    if (statements.empty()) continue;
    auto s = db.transaction([&](db::Tx& tx) -> Status {
      for (const auto& sql : statements)
        if (auto r = tx.exec(sql); !r) return std::unexpected(r.error());
      return ok();
    });
    if (!s) return failf("automigrate failed for *models.{}: {}", t->type, s.error().msg);
  }

  // 2. Legacy packages without permissions (once per database).
  repairLegacyPackages(db);

  // 3. Legacy extension flag columns, only where the catalogue shows one.
  for (const auto& f : kLegacyFlags)
    if (cat->column("packages", f.column)) migrateExtensionPerms(db, f.column, f.key);

  // 4. Backup tables. The schema step already keeps customer_id nullable, so the ALTERs are
  // needed (and sent) only while the catalogue still shows NOT NULL.
  for (std::string_view table : {"backup_schedules", "backup_jobs"}) {
    auto col = cat->column(table, "customer_id");
    if (col && col->notNull)
      (void)db.exec(fmt::format("ALTER TABLE {} ALTER COLUMN customer_id DROP NOT NULL", table));
  }
  (void)db.exec("UPDATE backup_schedules SET backup_type = 'customer' WHERE backup_type IS NULL OR backup_type = ''");
  (void)db.exec("UPDATE backup_jobs SET backup_type = 'customer' WHERE backup_type IS NULL OR backup_type = ''");

  // 5. The installations' and subscriptions' "listed" flag and its triggers, before the
  // indexes that read it.
  if (auto s = ensureListedRows(db, *cat); !s) return failf("automigrate failed for listed rows: {}", s.error().msg);
  for (auto name : kSupersededIndexes)
    if (cat->indexes.contains(name))
      if (auto r = db.exec(fmt::format("DROP INDEX IF EXISTS {}", name)); !r)
        log::warn("migrate: failed to drop index", {{"index", name}, {"error", r.error()}});

  // 5a. The reseller of each row the resellers' lists read (reseller_rows.hpp): column and
  // triggers, then the values of each table, side by side with each other and with the lists'
  // search rows (list_search.hpp: tables, triggers, rows, their indexes), which build indexes
  // of their own tables only. Before every index of the tables filled: each row the fill
  // writes is a new version that each index of its table takes in, and over a million rows an
  // index more during the fill costs more than building it afterwards.
  progress.step("reseller of the listed rows");
  if (auto s = prepareResellerRows(db, *cat); !s) return failf("automigrate failed for reseller rows: {}", s.error().msg);
  auto fills = resellerRowFills(db, &progress);
  if (!fills) return failf("automigrate failed for reseller rows: {}", fills.error().msg);
  {
    std::vector<StartStep> steps{{"search rows of the lists", [&](db::DB& own) -> Status {
                                    if (auto s = ensureListSearch(own, *cat, &progress, "search rows of the lists"); !s)
                                      return failf("automigrate failed for list search rows: {}", s.error().msg);
                                    return ok();
                                  }}};
    for (auto& f : *fills)
      steps.push_back({f.name, [run = f.run](db::DB& own) -> Status {
                         if (auto s = run(own); !s) return failf("automigrate failed for reseller rows: {}", s.error().msg);
                         return ok();
                       }});
    if (auto s = runSideBySide(db, std::move(steps), &progress); !s) return s;
  }
  if (auto moved = moveResellerRows(db); !moved) return failf("automigrate failed for reseller rows: {}", moved.error().msg);

  // 5b. The indexes of the record tables, a table's one after another (two builds of one
  // table wait for each other), the tables side by side: the resellers' indexes, the
  // lower-case name indexes of the ownership check (services/name_ownership.hpp), the
  // subscription lists' grouping index and the lists' order indexes, the unique Linux user
  // names and host names, and the lists' trigram indexes. Nothing else runs meanwhile: a
  // trigger created or a row filled beside a build CONCURRENTLY could wait for it in a cycle.
  progress.step("indexes");
  {
    std::map<std::string, std::vector<StartIndex>, std::less<>> concurrent;
    std::vector<std::string> tables;
    auto add = [&](StartIndex ix) {
      if (!concurrent.contains(ix.table)) tables.push_back(ix.table);
      concurrent[ix.table].push_back(std::move(ix));
    };
    for (auto& ix : resellerRowIndexes()) add(std::move(ix));
    for (const auto& ix : kExtraIndexes) {
      // The table is the word after " ON ".
      const std::string sql(ix.sql);
      const auto on = sql.find(" ON ") + 4;
      add({sql.substr(on, sql.find(' ', on) - on), std::string(ix.name), sql});
    }
    for (auto& ix : trigramIndexes(db, *cat)) add(std::move(ix));
    for (const auto& ix : kNormalisedNameIndexes)
      if (!concurrent.contains(ix.table)) {
        tables.emplace_back(ix.table);
        concurrent[std::string(ix.table)];
      }
    std::vector<StartStep> steps;
    for (const auto& table : largestFirst(db, tables))
      steps.push_back({"indexes of " + table, [&, table](db::DB& own) -> Status {
                         for (const auto& ix : concurrent.at(table)) ensureIndexConcurrently(own, *cat, ix.name, ix.sql);
                         // The unique ones (not CONCURRENTLY, index_build.hpp) after the table's
                         // other builds: each holds a snapshot while it waits for their lock.
                         if (table == "subscriptions") ensureLinuxUsernameIndex(own, *cat);
                         for (const auto& n : kNormalisedNameIndexes)
                           if (n.table == table) ensureNormalisedNameIndex(own, *cat, n);
                         return ok();
                       }});
    if (auto s = runSideBySide(db, std::move(steps), &progress); !s) return s;
  }

  // 8. The customers' usage rows (customer_usage.hpp): table, triggers, rows.
  progress.step("usage rows of the customers");
  if (auto s = ensureCustomerUsage(db, *cat, &progress); !s)
    return failf("automigrate failed for customer usage rows: {}", s.error().msg);

  // 8b. The whole-table row counts of the dashboard (row_counts.hpp): table, triggers, counts.
  progress.step("row counts");
  if (auto s = ensureRowCounts(db, *cat); !s) return failf("automigrate failed for row counts: {}", s.error().msg);

  // 9. Statistics of whatever got an index above, before the first request plans with it.
  progress.step("statistics of new indexes");
  analyseTablesWithNewIndexes(db, *cat);
  return ok();
}

void migrateExtensionPerms(db::DB& db, std::string_view column, std::string_view key) {
  auto exists = db.query(
      "SELECT EXISTS (SELECT 1 FROM information_schema.columns WHERE table_name = 'packages' AND column_name = $1)",
      {std::string(column)});
  if (!exists || exists->empty() || (*exists)[0][0].c_str()[0] != 't') return;
  // A JSON null in the column counts as the empty object, like a missing value.
  auto copied = db.exec(fmt::format(
      "UPDATE packages SET extension_permissions = COALESCE(NULLIF(extension_permissions::jsonb, 'null'::jsonb), "
      "'{{}}'::jsonb) || jsonb_build_object({}, {}) WHERE {} IS NOT NULL",
      quoteLiteral(key), quoteIdent(column), quoteIdent(column)));
  if (!copied) {
    log::warn("migrate: failed to copy legacy extension perm", {{"column", column}, {"error", copied.error()}});
    return;
  }
  auto dropped = db.exec(fmt::format("ALTER TABLE packages DROP COLUMN IF EXISTS {}", quoteIdent(column)));
  if (!dropped) {
    log::warn("migrate: failed to drop legacy extension perm column", {{"column", column}, {"error", dropped.error()}});
    return;
  }
  log::info("migrate: moved legacy extension permission into JSONB", {{"column", column}, {"key", key}});
}

void RunStartupFixups(db::DB& db) {
  std::vector<std::string> keys;
  for (const auto& f : kStartupFixups) keys.emplace_back(f.marker);
  auto done = markersPresent(db, keys);
  for (const auto& f : kStartupFixups) {
    if (std::find(done.begin(), done.end(), f.marker) != done.end()) continue;
    (void)db.transaction([&](db::Tx& tx) -> Status {
      if (auto r = tx.exec(std::string(f.sql)); !r) return std::unexpected(r.error());
      return addMarker(tx, f.marker);
    });
  }
  // At every start: no import run survives a restart, so none of its items may look alive.
  (void)db.exec(
      "UPDATE import_session_items SET status = 'error', error_message = 'interrupted: server restarted', "
      "updated_at = now() WHERE status = 'running'");
}

void SeedDefaultDNSTemplate(db::DB& db) {
  auto n = db.count<DNSTemplate>(db::where("is_default = true"));
  if (n && *n > 0) return;

  DNSTemplate tpl;
  tpl.Name = "Standard";
  tpl.Description = "Standard-Records für neue Domains (A, MX, SPF, DMARC, Webmail, FTP)";
  tpl.IsDefault = true;
  struct Row {
    const char* name;
    const char* type;
    const char* content;
    std::int64_t priority;
  };
  static constexpr Row kRows[] = {
      {"@", "A", "{ip}", 0},
      {"www", "A", "{ip}", 0},
      {"mail", "A", "{ip}", 0},
      {"webmail", "A", "{ip}", 0},
      {"ftp", "A", "{ip}", 0},
      {"@", "MX", "mail.{domain}.", 10},
      {"@", "TXT", "v=spf1 a mx ~all", 0},
      {"_dmarc", "TXT", "v=DMARC1; p=none; rua=mailto:postmaster@{domain}", 0},
      {"autoconfig", "CNAME", "mail.{domain}.", 0},
      {"autodiscover", "CNAME", "mail.{domain}.", 0},
      {"@", "CAA", "0 issue \"letsencrypt.org\"", 0},
  };
  auto s = db.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.insert(tpl); !r) return r;
    tpl.Records.clear();
    for (const auto& row : kRows) {
      DNSTemplateRecord rec;
      rec.TemplateID = tpl.ID;
      rec.Name = row.name;
      rec.Type = row.type;
      rec.TTL = 3600;
      rec.Priority = row.priority;
      rec.Content = row.content;
      tpl.Records.push_back(std::move(rec));
    }
    return tx.insertAll(tpl.Records);
  });
  if (!s) {
    log::error("failed to seed default DNS template", {{"error", s.error()}});
    return;
  }
  log::info("default DNS template seeded", {{"id", tpl.ID}, {"name", tpl.Name}});
}

}  // namespace hd::models
