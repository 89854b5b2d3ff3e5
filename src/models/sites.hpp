// Sites and the records that hang on sites or subscriptions. A subscription_id of 0 means
// the row belongs to no subscription.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "db/record.hpp"
#include "models/record_base.hpp"

namespace hd::models {

// The initializers are what a new record starts with: server 1, PHP 8.3 under fpm, active.
// Changing one does not alter rows already stored. The strings without one start empty, so the
// Linux user, domain and document root have to be set before a site is stored.
struct Site : SubscriptionRecord {
  std::uint64_t ServerID = 1;
  std::string LinuxUsername;
  std::string Domain;
  std::string DocumentRoot;
  std::string PHPVersion = "8.3";
  std::string PHPHandler = "fpm";
  std::string PHPMemoryLimit = "128M";
  std::string PHPUploadMaxSize = "64M";
  // PHP measures the whole request against this limit, so a value below PHPUploadMaxSize would cap
  // uploads too: 32M here would stop a 50M file that the 64M upload limit allows.
  std::string PHPPostMaxSize = "64M";
  std::int64_t PHPMaxExecTime = 300;
  std::int64_t PHPMaxInputTime = 300;
  std::int64_t PHPWorkers = 5;
  bool SSHEnabled = false;
  bool RedirectHTTPToHTTPS = false;
  std::string NginxDirectives;
  bool PerfOpcacheEnabled = true;
  std::int64_t PerfOpcacheMemory = 128;
  bool PerfGzipEnabled = true;
  std::int64_t PerfGzipLevel = 5;
  std::int64_t PerfBrowserCacheTTL = 365;
  bool PerfXMLRPCBlocked = true;
  std::int64_t PerfClientMaxBodySize = 512;
  bool WafEnabled = false;
  std::string IPAllowList;
  std::string IPDenyList;
  std::string AppType = "php";
  // 0 is no port an application can be reached on, so it stands for none set.
  std::int64_t AppPort = 0;
  std::string AppCommand;
  // At most 16 characters, the size its column declares.
  std::string PreviewHash;
  bool Active = true;

  static const db::Table<Site>& table();
};

struct ProtectedDir : SiteRecord {
  std::string Path;
  std::string Realm;
  bool Active = true;

  static const db::Table<ProtectedDir>& table();
};

struct ErrorDocument : SiteRecord {
  // 0 is not an HTTP status; set a real one before storing.
  std::int64_t StatusCode = 0;
  std::string DocumentPath;
  bool Active = true;

  static const db::Table<ErrorDocument>& table();
};

// Built on StampedRecord and not SubscriptionRecord, so it declares its own SubscriptionID. That
// must be set before storing, as the column is unique.
struct WebStatsConfig : StampedRecord {
  std::uint64_t SubscriptionID = 0;
  bool Enabled = false;
  std::string ReportPath;
  // Empty until a time is set, which a plain TimePoint could not tell from a real one.
  std::optional<TimePoint> LastGenerated;

  static const db::Table<WebStatsConfig>& table();
};

struct FTPAccount : SubscriptionRecord {
  std::string Username;
  std::string HomeDir;
  bool Active = true;

  static const db::Table<FTPAccount>& table();
};

struct CronJob : SiteRecord {
  std::string Label;
  std::string Schedule;
  std::string Command;
  bool Active = true;

  static const db::Table<CronJob>& table();
};

struct Database : SubscriptionRecord {
  // Optional, where Site starts with server 1: a database can be stored with no server named.
  std::optional<std::uint64_t> ServerID;
  std::string Name;
  std::string DBUser;
  std::string DBPasswordEnc;  // sealed with the field encryption

  static const db::Table<Database>& table();
};

// What an installation of either tool at a site records alike.
struct InstallationRecord : SiteRecord {
  std::string SiteTitle;
  std::string SiteURL;
  std::string AdminUser;
  std::string AdminEmail;
  std::string AdminPasswordEnc;  // sealed
  bool AutoUpdateCore = false;
  std::string Status = "active";
  // The id of another installation, empty when there is none; 0 would count as a value.
  std::optional<std::uint64_t> StagingOfID;
  std::string StagingPath;
  std::string StagingDomain;
  std::string StagingNginxConfig;
  std::string StagingDBName;
};

struct WordPressInstallation : InstallationRecord {
  std::string WPPath = "/";
  std::string WPVersion;
  bool AutoUpdatePlugins = false;
  bool AutoUpdateThemes = false;
  // These counts are stored figures that start at 0, so a 0 may also mean that nothing has been
  // counted yet.
  std::int64_t PluginCount = 0;
  std::int64_t ThemeCount = 0;
  std::int64_t PluginUpdates = 0;
  std::int64_t ThemeUpdates = 0;
  std::int64_t VulnerabilityCount = 0;
  std::string MigratedFrom;

  // Gives the table's name without building its column description; table() takes the name from
  // here, so the two cannot differ.
  static std::string_view TableName() { return "wordpress_installations"; }
  static const db::Table<WordPressInstallation>& table();
};

struct JoomlaInstallation : InstallationRecord {
  std::string JoomlaPath = "/";
  std::string JoomlaVersion;
  bool AutoUpdateExtensions = false;
  std::int64_t ExtensionCount = 0;
  std::int64_t TemplateCount = 0;
  std::int64_t ExtensionUpdates = 0;

  static const db::Table<JoomlaInstallation>& table();
};

}  // namespace hd::models
