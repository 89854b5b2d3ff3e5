// Backups, panel settings, notifications, webhooks, migration imports and extensions.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::db {
class Session;
}

namespace hd::models {

struct BackupSchedule : StampedRecord {
  std::uint64_t SubscriptionID = 0;
  std::optional<std::uint64_t> CustomerID;
  std::string BackupType = "customer";
  std::optional<std::uint64_t> NodeServerID;
  std::string Name;
  std::string Scope;
  std::string Frequency;
  std::int64_t Hour = 2;
  std::int64_t Weekday = 0;
  std::int64_t MonthDay = 1;
  std::int64_t Retention = 7;
  std::string Target = "local";
  std::string S3Bucket;
  std::string S3Path;
  std::string S3Endpoint;
  std::string S3AccessKey;
  std::string S3SecretKeyEnc;  // sealed with the field encryption
  std::string FTPHost;
  std::int64_t FTPPort = 21;
  std::string FTPUser;
  std::string FTPPassword;  // legacy clear text; emptied whenever a new password is stored
  std::string FTPPasswordEnc;  // sealed
  std::string FTPPath;
  bool Active = true;
  std::string RepoKeyEnc;  // sealed
  // Who wrote ftp_host and s3_endpoint: "admin" or "customer"; empty in rows stored before
  // these columns (handlers/backup/backup_secrets.hpp says how those count).
  std::string FTPHostSetBy;
  std::string S3EndpointSetBy;

  static const db::Table<BackupSchedule>& table();
};

struct BackupJob : CreatedRecord {
  std::uint64_t ScheduleID = 0;
  std::optional<std::uint64_t> CustomerID;
  std::string BackupType = "customer";
  std::optional<std::uint64_t> NodeServerID;
  std::string Type = "backup";
  std::string RestoreType;
  std::string Status = "pending";
  std::string SnapshotID;
  std::int64_t SizeBytes = 0;
  std::string Details;
  std::optional<TimePoint> StartedAt;
  std::optional<TimePoint> FinishedAt;
  std::string ErrorMsg;
  std::optional<TimePoint> PrunedAt;
  std::string PruneError;
  // A run or restore a user started (not the worker): it counts in the manual lane's
  // places, never in the scheduled jobs' (handlers/backup/backup.hpp).
  bool Manual = false;
  // The server a manual job runs on (0: the fallback "web" server).
  std::uint64_t ServerID = 0;

  static const db::Table<BackupJob>& table();
};

// One key/value setting. Secret values are sealed with the field encryption.
struct PanelSetting : StampedRecord {
  std::string Key;
  std::string Value;

  static const db::Table<PanelSetting>& table();
};

struct NotificationSetting : StampedRecord {
  std::string EventKey;
  bool NotifyAdmin = false;
  bool NotifyReseller = false;
  bool NotifyCustomer = false;

  static const db::Table<NotificationSetting>& table();
};

struct EmailTemplate : StampedRecord {
  std::string EventKey;
  std::string Language;
  std::string Subject;
  std::string BodyHTML;
  bool Active = true;

  static const db::Table<EmailTemplate>& table();
};

struct NotificationLog : CreatedRecord {
  std::string Recipient;
  std::string EventKey;
  std::string Subject;
  std::string Status;
  std::string Error;
  // What the mail was about, for the worker's once-a-day rule; never sent.
  std::optional<std::uint64_t> CustomerID;
  std::optional<std::string> Item;

  static const db::Table<NotificationLog>& table();
};

struct WebhookEndpoint : StampedRecord {
  std::uint64_t UserID = 0;
  std::string URL;
  std::string Secret;  // sealed with the field encryption
  std::string Events;
  bool Active = true;
  std::string LastError;

  static const db::Table<WebhookEndpoint>& table();
};

struct WebhookDelivery : CreatedRecord {
  std::uint64_t EndpointID = 0;
  std::string Event;
  std::string Payload;
  std::int64_t StatusCode = 0;
  std::string Response;
  bool Success = false;
  std::int64_t Duration = 0;  // milliseconds

  static const db::Table<WebhookDelivery>& table();
};

struct ImportSessionItem : StampedRecord {
  std::uint64_t SessionID = 0;
  std::string Type;
  std::string SourceName;
  std::string CustomerLogin;
  std::string Status = "pending";
  std::string ErrorMessage;
  std::optional<std::uint64_t> PanelID;
  std::optional<std::uint64_t> ServerID;
  std::optional<std::uint64_t> PackageID;
  std::optional<TimePoint> LastSyncAt;

  static const db::Table<ImportSessionItem>& table();
};

struct ImportSession : StampedRecord {
  std::string Type;
  std::string SourceHost;
  std::string Status = "active";
  std::string CredentialsEnc;  // sealed
  std::string PlanJSON;        // sealed
  bool SendNotifications = false;
  std::optional<std::uint64_t> DefaultPackageID;
  std::optional<std::uint64_t> DefaultServerID;
  std::int64_t TotalCustomers = 0;
  std::int64_t TotalSites = 0;
  std::int64_t TotalMailboxes = 0;
  std::int64_t TotalDatabases = 0;
  std::int64_t MigratedCount = 0;
  std::vector<ImportSessionItem> Items;  // loaded on request (db::preload); sent as "items"

  static const db::Table<ImportSession>& table();
};

// Keyed by the manifest's text id.
struct Extension {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Type;
  std::string Author;
  bool Enabled = false;
  std::string Manifest;
  TimePoint InstalledAt{};
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};

  static const db::Table<Extension>& table();
};

// No time stamps. Values are sealed with the field encryption by the extension code.
struct ExtensionSetting {
  std::uint64_t ID = 0;
  std::string ExtensionID;
  std::string Key;
  std::string Value;

  static const db::Table<ExtensionSetting>& table();
};

// The seven backup defaults, keyed by setting key.
const std::map<std::string, std::string>& backupSettingDefaults();

// The defaults overlaid by every panel setting whose key matches "backup_%" (LIKE, so "_"
// is any character); a failed read gives the defaults.
std::map<std::string, std::string> LoadBackupSettings(db::Session& db);

}  // namespace hd::models
