// Packages, subscriptions and their per-subscription records, and the managed servers with
// their IP pool and latest metrics.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

struct Package : StampedRecord, PlanLimits {
  std::string Name;
  std::string OwnerType = "admin";
  std::optional<std::uint64_t> OwnerID;
  std::int64_t DiskQuotaMB = 0;
  std::int64_t MaxMailboxQuotaMB = 512;
  std::int64_t MaxMailQuotaTotalMB = 0;
  std::int64_t MaxDBQuotaMB = 0;
  std::int64_t MaxFTPAccounts = 0;
  std::int64_t MaxCronJobs = 0;
  std::int64_t MaxBackupCount = 0;
  std::int64_t MaxWordPressInstalls = 0;
  std::int64_t MaxJoomlaInstalls = 0;
  std::int64_t MaxPrestaShopInstalls = 0;
  std::int64_t PHPWorkers = 1;
  bool PermCreateDomains = true;
  bool PermCreateSubdomains = true;
  bool PermCreateDatabases = true;
  bool PermCreateMailboxes = true;
  bool PermCreateForwarders = true;
  bool PermCreateFTP = true;
  bool PermCreateCronjobs = true;
  bool PermManageDNS = true;
  bool PermManageBackup = true;
  bool PermCustomBackupTarget = false;
  bool PermManageSSL = true;
  bool PermManagePHPSettings = true;
  bool PermManagePHPVersion = true;
  bool PermAccessFilemanager = true;
  bool PermAccessPhpMyAdmin = true;
  bool PermAccessWebmail = true;
  bool PermAccessLogs = true;
  bool PermCreateDomainAliases = true;
  bool PermManageSpamFilter = false;
  bool PermManageHtpasswd = true;
  bool PermAccessWebStats = false;
  bool PermWordPressToolkit = false;
  bool PermJoomlaToolkit = false;
  bool PermPreviewURL = true;
  std::string ExtensionPermissions = "{}";  // JSON object text: permission key -> bool
  bool PermGitDeploy = false;
  bool PermComposer = false;
  bool PermNodejsPython = false;
  bool PermWAF = false;
  std::string DefaultPHPVersion = "8.4";
  std::string AllowedPHPVersions = "8.1,8.2,8.3,8.4";
  bool SSLEnabled = true;
  bool RedirectHTTPToHTTPS = false;
  bool SSHAccess = false;
  bool CGIEnabled = false;
  std::string SuspendedSiteStatus = "disabled";
  bool MailEnabled = true;
  std::int64_t MaxOutgoingPerHour = 0;
  std::int64_t MaxOutgoingPerMailboxPerHour = 0;
  std::int64_t MaxOutgoingPerDomainPerHour = 0;
  std::string OverusePolicy = "block";
  std::int64_t DiskAlertPct = 80;
  std::int64_t ValidityPeriodDays = 0;
  std::int64_t DefaultCPUQuotaPercent = 0;
  std::int64_t DefaultMemoryMaxMB = 0;
  std::int64_t DefaultTasksMax = 512;
  std::int64_t MaxTrafficGB = 0;
  std::int64_t BandwidthLimitMbps = 0;
  bool BackupEnabled = false;

  // The 31 fixed keys answer their flag; every other key is an extension permission.
  bool HasPermission(std::string_view key) const;
  // False for empty, "{}", unreadable text, or a key that is absent or not true.
  bool HasExtensionPermission(std::string_view key) const;
  static const db::Table<Package>& table();
};

struct Subscription : StampedRecord {
  std::uint64_t CustomerID = 0;
  std::uint64_t PackageID = 0;
  std::optional<std::uint64_t> ServerID;
  std::optional<std::uint64_t> MailServerID;
  std::optional<std::uint64_t> IPAddressID;
  std::string Status = "active";
  std::string LinuxUsername;
  std::string HomeDir;
  std::string MainDomain;
  std::int64_t DiskUsageMB = 0;
  std::optional<TimePoint> ExpiresAt;

  static const db::Table<Subscription>& table();
};

struct ResourceLimit : StampedRecord {
  std::uint64_t SubscriptionID = 0;
  std::int64_t CPUQuotaPercent = 0;
  std::int64_t MemoryMaxMB = 0;
  std::int64_t IOReadBPS = 0;
  std::int64_t IOWriteBPS = 0;
  std::int64_t TasksMax = 512;

  static const db::Table<ResourceLimit>& table();
};

struct TrafficRecord : CreatedRecord {
  std::uint64_t SubscriptionID = 0;
  TimePoint Date{};
  std::int64_t InboundBytes = 0;
  std::int64_t OutboundBytes = 0;
  std::int64_t Requests = 0;

  static const db::Table<TrafficRecord>& table();
};

struct Server : StampedRecord {
  std::string Name;
  std::string Hostname;
  std::string AgentURL;
  std::string AgentToken;  // sealed with the field encryption
  std::string PanelURL;
  std::string PhpMyAdminPath = "/phpmyadmin";
  std::string RoundcubePath = "/roundcube";
  std::string MailHostname;
  std::string PanelSSLMode = "letsencrypt";
  std::string PanelSSLCert;
  std::string PanelSSLKey;  // sealed
  std::string MailSSLMode = "letsencrypt";
  std::string MailSSLCert;
  std::string MailSSLKey;  // sealed
  std::string Webserver = "nginx";
  std::string Roles = "standalone";
  std::int64_t MaxAccounts = 0;
  std::int64_t MaxSites = 0;
  std::int64_t MaxMailboxes = 0;
  std::int64_t MaxDatabases = 0;
  std::int64_t MaxDiskGB = 0;
  std::string AgentTLSFingerprint;
  std::string InstallToken;  // lower-case SHA-256 hex of the install link's token
  bool Active = true;

  // Roles split at commas, trimmed, empty parts dropped; "standalone" when none remain.
  std::vector<std::string> RoleList() const;
  bool HasRole(std::string_view role) const;
  bool IsStandalone() const;
  static const db::Table<Server>& table();
};

// SQL condition on the servers table: its "roles" holds one of the names of the text array
// parameter $`param` as a whole element of the comma list, blanks trimmed, so that "mail"
// never matches "mail_gateway" or "mail_storage". Every role test in SQL uses it:
//   db::where(fmt::format("active = $1 AND {}", serverRolesSQL(2)), true, db::textArray({"web", "standalone"}))
std::string serverRolesSQL(int param);

struct IPAddress : StampedRecord {
  std::uint64_t ServerID = 0;
  std::string Address;
  std::string Type = "shared";
  std::optional<std::uint64_t> ResellerID;
  std::optional<std::uint64_t> SubscriptionID;
  std::string NATAddress;
  std::string Comment;
  bool Active = true;

  static const db::Table<IPAddress>& table();
};

struct ServerMetrics {
  std::uint64_t ID = 0;
  std::uint64_t ServerID = 0;
  double CPUUsagePct = 0;
  double MemoryUsagePct = 0;
  double DiskUsagePct = 0;
  double DiskTotalGB = 0;
  double DiskFreeGB = 0;
  std::int64_t AccountCount = 0;
  double Load1 = 0;
  TimePoint CollectedAt{};

  static const db::Table<ServerMetrics>& table();
};

}  // namespace hd::models
