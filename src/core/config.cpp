/*
 * Builds the start-up settings from an environment lookup that the caller may replace. Load()
 * fills in defaults, then checks the numeric settings and last the required ones, and returns the
 * first error it meets instead of a partly valid Config. Number checks demand that the whole text
 * is consumed, so a value with a unit or a space is refused rather than cut short.
 */
#include "core/config.hpp"

#include <charconv>
#include <cstdlib>

namespace hd {

namespace {
std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to nothing counts as absent, so its default applies.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
}  // namespace

Status Config::validate() const {
  const std::pair<const char*, const std::string*> required[] = {
      {"DB_HOST", &DBHost}, {"DB_USER", &DBUser}, {"DB_PASSWORD", &DBPassword},
      {"DB_NAME", &DBName}, {"JWT_SECRET", &JWTSecret},
  };
  // Reports the first empty value in the order of the list; later ones show up only after it is
  // set.
  for (const auto& [name, value] : required)
    if (value->empty()) return failf("required environment variable {} is not set", name);
  return ok();
}

std::string Config::DSN() const {
  return fmt::format("host={} port={} user={} password={} dbname={} sslmode={} TimeZone=UTC", DBHost, DBPort,
                     DBUser, DBPassword, DBName, DBSSLMode);
}

Result<Config> Load() { return Load(processEnv); }

Result<Config> Load(const EnvLookup& env) {
  auto get = [&](const char* name, std::string def) {
    auto v = env(name);
    // Checks for empty again, because a lookup passed in by a caller need not turn empty into
    // nullopt as processEnv() does.
    return v && !v->empty() ? *v : def;
  };
  // Only the exact text "production" asks for TLS by default; an explicit DB_SSLMODE overrides
  // either choice.
  std::string sslDefault = get("APP_ENV", "development") == "production" ? "require" : "disable";

  Config c;
  c.DBHost = get("DB_HOST", "");
  c.DBPort = get("DB_PORT", "5432");
  c.DBUser = get("DB_USER", "");
  c.DBPassword = get("DB_PASSWORD", "");
  c.DBName = get("DB_NAME", "");
  c.DBSSLMode = get("DB_SSLMODE", sslDefault);
  c.JWTSecret = get("JWT_SECRET", "");
  c.ServerPort = get("SERVER_PORT", "3000");
  c.AppEnv = get("APP_ENV", "development");
  c.PhpMyAdminURL = get("PHPMYADMIN_URL", "/phpmyadmin");
  c.RoundcubeURL = get("ROUNDCUBE_URL", "/webmail");
  c.SMTPHost = get("SMTP_HOST", "");
  c.SMTPPort = get("SMTP_PORT", "587");
  c.SMTPUser = get("SMTP_USER", "");
  c.SMTPPassword = get("SMTP_PASSWORD", "");
  c.SMTPFrom = get("SMTP_FROM", "");
  c.PanelBaseURL = get("PANEL_BASE_URL", kDefaultPanelBaseURL);
  c.ChangelogURL = get("CHANGELOG_URL", "");
  c.WPPluginDirectoryURL = get("WP_PLUGIN_DIRECTORY_URL", "");
  // Body limits in MiB: a whole number from 1 to kMaxFileManagerUploadLimitMB.
  auto mibLimit = [&](const char* name, std::uint64_t& out) -> Status {
    auto v = env(name);
    // Unset leaves `out` alone, so the default in the Config member stays in force.
    if (!v || v->empty()) return ok();
    std::uint64_t mb = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), mb);
    // "512" passes; "512MB" stops before the end, "-1" does not parse as unsigned, and "0" and
    // "1048577" are out of range. `out` is written only after these checks.
    if (ec != std::errc() || end != v->data() + v->size() || mb == 0 || mb > kMaxFileManagerUploadLimitMB)
      return failf("config validation failed: {} must be a whole number of MiB from 1 to {}", name,
                   kMaxFileManagerUploadLimitMB);
    out = mb;
    return ok();
  };
  if (auto st = mibLimit("FILEMANAGER_UPLOAD_LIMIT_MB", c.FileManagerUploadLimitMB); !st)
    return std::unexpected(st.error());
  if (auto st = mibLimit("WP_TRANSFER_LIMIT_MB", c.WPTransferLimitMB); !st) return std::unexpected(st.error());
  if (auto st = mibLimit("IMPORT_BACKUP_LIMIT_MB", c.ImportBackupLimitMB); !st) return std::unexpected(st.error());
  // Checked here, so a port the server could never listen on stops the start before
  // "HTTP server listening" is logged.
  {
    unsigned port = 0;
    const auto& t = c.ServerPort;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), port);
    // "70000" parses but fails the range, and "3000x" leaves a character over. ServerPort itself
    // stays the text as given.
    if (ec != std::errc() || end != t.data() + t.size() || port < 1 || port > 65535)
      return fail("config validation failed: SERVER_PORT must be a whole number from 1 to 65535");
  }
  if (auto v = env("HTTP_WORKERS"); v && !v->empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // Both bounds are allowed: 8 and 4096 pass, 7 and 4097 do not.
    if (ec != std::errc() || end != v->data() + v->size() || n < kMinHTTPWorkers || n > kMaxHTTPWorkers)
      return failf("config validation failed: HTTP_WORKERS must be a whole number from {} to {}", kMinHTTPWorkers,
                   kMaxHTTPWorkers);
    c.HTTPWorkers = n;
  }

  // Comes last, so a malformed number is reported before a missing DB_HOST.
  if (auto v = c.validate(); !v) return failWrap("config validation failed", v.error());
  return c;
}

}  // namespace hd
