/*
 * Declares how panel records map to database tables and supplies the backup settings with their
 * fallbacks. Each table() builds one static description on its first call and hands out a
 * reference to it, so callers share a single object that lives until the program ends. In a field
 * entry the first string is the column name and the second is the outward name; hidden takes the
 * place of the second where the field has none. LoadBackupSettings reads rows through the
 * PanelSetting table and lays them over the built-in defaults.
 */
#include "models/panel.hpp"

#include "db/db.hpp"
#include "models/import_marks.hpp"
#include "models/record_columns.hpp"

namespace hd::models {

using db::field;
using db::hidden;

// The map is built once, on the first call, and shared afterwards as a const reference. Values are
// kept as text, as they are in panel_settings, so "21" or "true" has to be parsed by whoever needs
// a number or a flag.
const std::map<std::string, std::string>& backupSettingDefaults() {
  static const std::map<std::string, std::string> defaults{
      {"backup_default_target", "local"},  {"backup_local_path", "/var/backups/velmora"},
      {"backup_ftp_port", "21"},           {"backup_default_retention", "7"},
      {"backup_default_frequency", "daily"}, {"backup_default_hour", "3"},
      {"backup_auto_schedule", "true"},
  };
  return defaults;
}

// Starts from a copy of the defaults, so the shared map stays untouched, and lets stored rows
// replace entries by key. A stored backup_ftp_port of "2121" replaces "21", while the other six
// defaults remain. An empty stored value also wins over its default, and a matching key that has
// no default is added to the result.
std::map<std::string, std::string> LoadBackupSettings(db::Session& db) {
  auto out = backupSettingDefaults();
  // The pattern keeps unrelated rows of the same table out of the result, such as those under
  // "schema_fixup_". The column name is quoted because key is a keyword in SQL.
  auto rows = db.list<PanelSetting>(db::where("\"key\" LIKE $1", "backup_%"));
  // A failed query is not reported: the result is then the defaults alone, the same as when no row
  // matches.
  if (rows)
    for (auto& r : *rows) out[r.Key] = r.Value;
  return out;
}

// The subscription, customer and node server columns are not marked notNull, so a schedule can be
// stored without them; name, scope and frequency have neither that freedom nor a default and must
// be supplied.
const db::Table<BackupSchedule>& BackupSchedule::table() {
  using B = BackupSchedule;
  // The secret key, both password columns, the repository key and the two set_by columns are
  // hidden. Giving one of them a second string instead would give it an outward name, so keep the
  // marker when editing this list.
  static const db::Table<B> t("BackupSchedule", "backup_schedules", stampedColumns<B>({
      field(&B::SubscriptionID, "subscription_id", "subscription_id").index(),
      field(&B::CustomerID, "customer_id", "customer_id").index(),
      field(&B::BackupType, "backup_type", "backup_type").notNull().withDefault().index(),
      field(&B::NodeServerID, "node_server_id", "node_server_id").index(),
      field(&B::Name, "name", "name").notNull(),
      field(&B::Scope, "scope", "scope").notNull(),
      field(&B::Frequency, "frequency", "frequency").notNull(),
      field(&B::Hour, "hour", "hour").notNull().withDefault(),
      field(&B::Weekday, "weekday", "weekday").notNull().withDefault(),
      field(&B::MonthDay, "month_day", "month_day").notNull().withDefault(),
      field(&B::Retention, "retention", "retention").notNull().withDefault(),
      field(&B::Target, "target", "target").notNull().withDefault(),
      field(&B::S3Bucket, "s3_bucket", "s3_bucket"),
      field(&B::S3Path, "s3_path", "s3_path"),
      field(&B::S3Endpoint, "s3_endpoint", "s3_endpoint"),
      field(&B::S3AccessKey, "s3_access_key", "s3_access_key"),
      field(&B::S3SecretKeyEnc, "s3_secret_key_enc", hidden).notNull().withDefault(),
      field(&B::FTPHost, "ftp_host", "ftp_host"),
      field(&B::FTPPort, "ftp_port", "ftp_port").notNull().withDefault(),
      field(&B::FTPUser, "ftp_user", "ftp_user"),
      field(&B::FTPPassword, "ftp_password", hidden),
      field(&B::FTPPasswordEnc, "ftp_password_enc", hidden).notNull().withDefault(),
      field(&B::FTPPath, "ftp_path", "ftp_path"),
      field(&B::Active, "active", "active").notNull().withDefault(),
      field(&B::RepoKeyEnc, "repo_key_enc", hidden).notNull().withDefault(),
      field(&B::FTPHostSetBy, "ftp_host_set_by", hidden),
      field(&B::S3EndpointSetBy, "s3_endpoint_set_by", hidden),
  }));
  return t;
}

// schedule_id is notNull without a default, so a job row needs a schedule value even when its
// manual flag is set. node_server_id and server_id are separate columns: the first may be null and
// is indexed, the second is notNull with a default and hidden.
const db::Table<BackupJob>& BackupJob::table() {
  using J = BackupJob;
  static const db::Table<J> t("BackupJob", "backup_jobs", createdColumns<J>({
      field(&J::ScheduleID, "schedule_id", "schedule_id").notNull().index(),
      field(&J::CustomerID, "customer_id", "customer_id").index(),
      field(&J::BackupType, "backup_type", "backup_type").notNull().withDefault().index(),
      field(&J::NodeServerID, "node_server_id", "node_server_id").index(),
      field(&J::Type, "type", "type").notNull().withDefault(),
      field(&J::RestoreType, "restore_type", "restore_type"),
      field(&J::Status, "status", "status").notNull().withDefault(),
      field(&J::SnapshotID, "snapshot_id", "snapshot_id"),
      field(&J::SizeBytes, "size_bytes", "size_bytes"),
      field(&J::Details, "details", "details"),
      field(&J::StartedAt, "started_at", "started_at"),
      field(&J::FinishedAt, "finished_at", "finished_at"),
      field(&J::ErrorMsg, "error_msg", "error_msg"),
      field(&J::PrunedAt, "pruned_at", "pruned_at").index(),
      field(&J::PruneError, "prune_error", "prune_error"),
      field(&J::Manual, "manual", hidden).notNull().withDefault(),
      field(&J::ServerID, "server_id", hidden).notNull().withDefault(),
  }));
  return t;
}

// The unique index on key allows one row per setting, which is why LoadBackupSettings can merge
// rows in whatever order they arrive. Keys are limited to 100 characters.
const db::Table<PanelSetting>& PanelSetting::table() {
  using S = PanelSetting;
  static const db::Table<S> t("PanelSetting", "panel_settings", stampedColumns<S>({
      field(&S::Key, "key", "key").size(100).notNull().unique(),
      field(&S::Value, "value", "value"),
  }));
  return t;
}

// The unique event_key gives an event one row, whose three flags switch the admin, reseller and
// customer notices independently.
const db::Table<NotificationSetting>& NotificationSetting::table() {
  using N = NotificationSetting;
  static const db::Table<N> t("NotificationSetting", "notification_settings", stampedColumns<N>({
      field(&N::EventKey, "event_key", "event_key").size(100).notNull().unique(),
      field(&N::NotifyAdmin, "notify_admin", "notify_admin").notNull().withDefault(),
      field(&N::NotifyReseller, "notify_reseller", "notify_reseller").notNull().withDefault(),
      field(&N::NotifyCustomer, "notify_customer", "notify_customer").notNull().withDefault(),
  }));
  return t;
}

// Both columns name the same index, so uniqueness covers the pair: one event may have an "en" and
// a "de" template, but not two "en" ones. The language size of 5 fits "pt-BR" but not "zh-Hans".
const db::Table<EmailTemplate>& EmailTemplate::table() {
  using E = EmailTemplate;
  static const db::Table<E> t("EmailTemplate", "email_templates", stampedColumns<E>({
      field(&E::EventKey, "event_key", "event_key").size(100).notNull().unique("idx_event_lang"),
      field(&E::Language, "language", "language").size(5).notNull().unique("idx_event_lang"),
      field(&E::Subject, "subject", "subject").notNull(),
      field(&E::BodyHTML, "body_html", "body_html").notNull(),
      field(&E::Active, "active", "active").notNull().withDefault(),
  }));
  return t;
}

// The id and creation time are listed one by one here, which lets created_at carry an index of its
// own. customer_id and item are stored but hidden.
const db::Table<NotificationLog>& NotificationLog::table() {
  using N = NotificationLog;
  static const db::Table<N> t("NotificationLog", "notification_logs", {
      idColumn<N>(),
      field(&N::Recipient, "recipient", "recipient").size(255).notNull().index(),
      field(&N::EventKey, "event_key", "event_key").size(100).notNull().index(),
      field(&N::Subject, "subject", "subject").notNull(),
      field(&N::Status, "status", "status").size(20).notNull(),
      field(&N::Error, "error", "error"),
      createdAtColumn<N>().index(),
      field(&N::CustomerID, "customer_id", db::hidden),
      field(&N::Item, "item", db::hidden),
  });
  return t;
}

// The signing value in secret is required yet hidden, whereas last_error has an outward name and
// is left out while it is empty.
const db::Table<WebhookEndpoint>& WebhookEndpoint::table() {
  using W = WebhookEndpoint;
  static const db::Table<W> t("WebhookEndpoint", "webhook_endpoints", stampedColumns<W>({
      field(&W::UserID, "user_id", "user_id").notNull().index(),
      field(&W::URL, "url", "url").notNull(),
      field(&W::Secret, "secret", hidden).notNull(),
      field(&W::Events, "events", "events").notNull(),
      field(&W::Active, "active", "active").notNull().withDefault(),
      field(&W::LastError, "last_error", "last_error").omitEmpty(),
  }));
  return t;
}

// The column is called duration but its outward name is duration_ms. SQL has to use the first,
// consumers of the record see the second.
const db::Table<WebhookDelivery>& WebhookDelivery::table() {
  using W = WebhookDelivery;
  static const db::Table<W> t("WebhookDelivery", "webhook_deliveries", createdColumns<W>({
      field(&W::EndpointID, "endpoint_id", "endpoint_id").notNull().index(),
      field(&W::Event, "event", "event").notNull(),
      field(&W::Payload, "payload", "payload"),
      field(&W::StatusCode, "status_code", "status_code"),
      field(&W::Response, "response", "response"),
      field(&W::Success, "success", "success"),
      field(&W::Duration, "duration", "duration_ms"),
  }));
  return t;
}

// session_id ties an item to its import session and is indexed for finding a session's items. The
// panel, server and package ids and the last sync time are omitted while null, the error message
// while empty.
const db::Table<ImportSessionItem>& ImportSessionItem::table() {
  using I = ImportSessionItem;
  static const db::Table<I> t("ImportSessionItem", "import_session_items", stampedColumns<I>({
      field(&I::SessionID, "session_id", "session_id").notNull().index(),
      field(&I::Type, "type", "type").notNull(),
      field(&I::SourceName, "source_name", "source_name").notNull(),
      field(&I::CustomerLogin, "customer_login", "customer_login"),
      field(&I::Status, "status", "status").notNull().withDefault(),
      field(&I::ErrorMessage, "error_message", "error_message").omitEmpty(),
      field(&I::PanelID, "panel_id", "panel_id").omitNull(),
      field(&I::ServerID, "server_id", "server_id").omitNull(),
      field(&I::PackageID, "package_id", "package_id").omitNull(),
      field(&I::LastSyncAt, "last_sync_at", "last_sync_at").omitNull(),
  }));
  return t;
}

// The three columns share one index, so a mark is unique per plan key, kind and name together. Two
// names under the same plan key and kind fit side by side; repeating all three values is refused.
// row_id is required without a default, so it must be known when the mark is inserted, while done
// can start from its default.
const db::Table<ImportMark>& ImportMark::table() {
  using M = ImportMark;
  static const db::Table<M> t("ImportMark", "import_marks", createdColumns<M>({
      field(&M::PlanKey, "plan_key", "plan_key").notNull().unique("idx_import_marks_plan_key_kind_name"),
      field(&M::Kind, "kind", "kind").notNull().unique("idx_import_marks_plan_key_kind_name"),
      field(&M::Name, "name", "name").notNull().unique("idx_import_marks_plan_key_kind_name"),
      field(&M::RowID, "row_id", "row_id").notNull(),
      field(&M::Done, "done", "done").notNull().withDefault(),
  }));
  return t;
}

// The last entry is a relation to the session's items, not a column of this table. The credentials
// and the plan are hidden.
const db::Table<ImportSession>& ImportSession::table() {
  using S = ImportSession;
  static const db::Table<S> t("ImportSession", "import_sessions", {
      idColumn<S>(),
      field(&S::Type, "type", "type").notNull(),
      field(&S::SourceHost, "source_host", "source_host").notNull(),
      field(&S::Status, "status", "status").notNull().withDefault(),
      field(&S::CredentialsEnc, "credentials_enc", hidden),
      field(&S::PlanJSON, "plan_json", hidden),
      field(&S::SendNotifications, "send_notifications", "send_notifications").notNull().withDefault(),
      field(&S::DefaultPackageID, "default_package_id", "default_package_id").omitNull(),
      field(&S::DefaultServerID, "default_server_id", "default_server_id").omitNull(),
      field(&S::TotalCustomers, "total_customers", "total_customers"),
      field(&S::TotalSites, "total_sites", "total_sites"),
      field(&S::TotalMailboxes, "total_mailboxes", "total_mailboxes"),
      field(&S::TotalDatabases, "total_databases", "total_databases"),
      field(&S::MigratedCount, "migrated_count", "migrated_count"),
      createdAtColumn<S>(),
      updatedAtColumn<S>(),
      db::relation(&S::Items, "items"),
  });
  return t;
}

// The primary key is declared here directly instead of through idColumn. Of the three time
// columns, installed_at alone is marked autoCreateTime.
const db::Table<Extension>& Extension::table() {
  using E = Extension;
  static const db::Table<E> t("Extension", "extensions", {
      field(&E::ID, "id", "id").primaryKey(),
      field(&E::Name, "name", "name").notNull(),
      field(&E::Description, "description", "description"),
      field(&E::Version, "version", "version").notNull(),
      field(&E::Type, "type", "type").notNull(),
      field(&E::Author, "author", "author"),
      field(&E::Enabled, "enabled", "enabled").withDefault(),
      field(&E::Manifest, "manifest", "manifest"),
      field(&E::InstalledAt, "installed_at", "installed_at").autoCreateTime(),
      field(&E::CreatedAt, "created_at", "created_at"),
      field(&E::UpdatedAt, "updated_at", "updated_at"),
  });
  return t;
}

// extension_id has its own index and is also half of the unique pair idx_ext_key. Two extensions
// may therefore use the same key, but one extension cannot hold that key twice.
const db::Table<ExtensionSetting>& ExtensionSetting::table() {
  using S = ExtensionSetting;
  static const db::Table<S> t("ExtensionSetting", "extension_settings", {
      field(&S::ID, "id", "id").primaryKey(),
      field(&S::ExtensionID, "extension_id", "extension_id").notNull().index().unique("idx_ext_key"),
      field(&S::Key, "key", "key").notNull().unique("idx_ext_key"),
      field(&S::Value, "value", "value"),
  });
  return t;
}

}  // namespace hd::models
