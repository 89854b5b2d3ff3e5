// Start-up settings read once from the environment.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace hd {

// Threads that run request handlers unless HTTP_WORKERS says otherwise: the server's own
// default too, so a server built without the configuration has the same bound. Most of a
// request's time is waiting (on a managed server, a claim, a client) and a waiting thread
// costs its touched stack, not CPU; the handlers that run at once are bounded apart
// (ServerOptions::maxActiveRequests, the database pool's size). So the workers are many and
// the callers' and servers' shares cut from them fit honest crowds (a reseller's office, a
// hundred customers of one server) while floods and hung servers still hold only their
// part. The pool starts threads as requests need them; idle ones end.
inline constexpr std::uint64_t kDefaultHTTPWorkers = 256;

struct Config {
  std::string DBHost;
  std::string DBPort;
  std::string DBUser;
  std::string DBPassword;
  std::string DBName;
  std::string DBSSLMode;
  std::string JWTSecret;
  std::string ServerPort;
  std::string AppEnv;
  std::string PhpMyAdminURL;
  std::string RoundcubeURL;
  std::string SMTPHost;
  std::string SMTPPort;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string SMTPFrom;
  std::string PanelBaseURL;
  std::string ChangelogURL;  // CHANGELOG_URL: the vendor's changelog feed; empty: the built-in address
  // WP_PLUGIN_DIRECTORY_URL: base address of the WordPress plugin directory API; empty: the public one.
  std::string WPPluginDirectoryURL;
  // Not read from the environment: where logos are stored; empty is the production
  // directory (tests give a temporary one).
  std::string LogoDir;
  // Largest file-manager upload body in MiB (FILEMANAGER_UPLOAD_LIMIT_MB): beyond it 413.
  std::uint64_t FileManagerUploadLimitMB = 1024;
  // Largest uploaded Plesk backup body in MiB (IMPORT_BACKUP_LIMIT_MB): beyond it 413.
  std::uint64_t ImportBackupLimitMB = 10240;
  // Largest WordPress backup upload (the migration's form) and database export in MiB
  // (WP_TRANSFER_LIMIT_MB): a larger upload gets 413, a larger export fails.
  std::uint64_t WPTransferLimitMB = 4096;
  // Threads that run request handlers (HTTP_WORKERS): beyond them requests queue.
  std::uint64_t HTTPWorkers = kDefaultHTTPWorkers;

  Status validate() const;
  // The keyword/value connection string, values as stored; for display and logging only.
  // Connections are opened through connParams(), which cannot be steered by a value.
  std::string DSN() const;
  bool IsProduction() const { return AppEnv == "production"; }
};

inline constexpr const char* kDefaultPanelBaseURL = "http://localhost:3000";
inline constexpr std::uint64_t kMaxFileManagerUploadLimitMB = 1u << 20;  // 1 TiB
inline constexpr std::uint64_t kMinHTTPWorkers = 8;
inline constexpr std::uint64_t kMaxHTTPWorkers = 4096;

// Reads a variable; nullopt when absent or empty.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

Result<Config> Load();
Result<Config> Load(const EnvLookup& env);

}  // namespace hd
