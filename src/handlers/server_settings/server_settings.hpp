// ServerSettingsHandler: the administrators' settings groups under "/api/v1/admin/settings"
// (general panel settings, maintenance mode, update channel, DNS defaults, login
// protection, IP whitelist, password policy, mail service, backup defaults), the
// pass-throughs to a managed server's agent (server info, time zone, host name, web, SSH,
// automatic updates, MySQL remote access, block lists; panel_server.cpp), the PHP version
// routes under "/api/v1/admin/php-versions" (php_versions.cpp) and the two public reads
// under "/api/v1/auth" (password policy, default language). Settings are key/value rows of "panel_settings";
// each subsystem reads its own keys from the table, so nothing here caches (the guards'
// caches run out by themselves: 30 s maintenance, 60 s whitelist).
//
// Writes, shared by every group (free functions below, for the other settings groups):
//   writeSetting    group rule: a missing row is created with the value (empty too); an
//                   existing row takes a non-empty value, an empty one keeps what is stored
//   upsertSetting   the general update: stored as sent, empty included
// Keys are written one by one without a transaction; the first failure ends the route and
// what was written before stays. Bodies of "object of strings" bind with
// bindSettingsBody: a number or boolean value is a 400, an empty body answers "EOF".
//
// Secrets ("smtp_password", "backup_s3_secret_key", "backup_ftp_password",
// "acme_pdns_api_key") are stored sealed with the field encryption; readers open them with
// openSetting (a value that does not open is used as it stands), answers show a mask, and
// the mask posted back keeps the stored value (on the backup routes either mask, their
// bullets or the listing's asterisks). Keys starting with "schema_fixup_" are the
// data layer's one-time repair markers: never listed, never written here.
//
// A general update with a non-empty "panel_url" reconfigures the panel host's web server
// in the background (reconfigurePanelNginx): host cut from the address, checked to be a
// DNS name or IPv4 literal, POST "/api/v1/system/panel-nginx" to the default agent, then,
// with an ACME address, ObtainSSL and the same POST again. It reports only to the log and
// ends early when the workers stop (the wiring's stop token).
#pragma once
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

inline constexpr std::string_view kSecretMask = "********";

using SettingsBody = std::map<std::string, std::string>;

// Binds an object of string values; an empty body fails with "EOF".
Status bindSettingsBody(const http::Context& c, SettingsBody& out);
Status writeSetting(db::Session& db, std::string_view key, std::string_view value);
Status upsertSetting(db::Session& db, std::string_view key, std::string_view value);

bool isSecretSettingKey(std::string_view key);
bool isInternalSettingKey(std::string_view key);  // "schema_fixup_..."
// The stored secret opened, or the stored text when it does not open.
std::string openSetting(const crypto::Key& key, std::string_view stored);
// `mask` for a non-empty stored secret, "" for an empty one.
std::string maskSecret(std::string_view stored, std::string_view mask = kSecretMask);

// The panel host as reconfigurePanelNginx takes it from an address; nullopt when it stops
// there: "" (no host, "localhost", a blank; silent) or "invalid" (not a DNS name or IPv4).
struct PanelHost {
  std::string host;
  bool invalid = false;
};
std::optional<PanelHost> reconfigureHostOf(std::string_view url);

class ServerSettingsHandler : public std::enable_shared_from_this<ServerSettingsHandler> {
 public:
  // `stop` fires when the process's workers stop; the background reconfiguration runs
  // under it instead of the request's token.
  ServerSettingsHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop = CancelToken())
      : db_(std::move(db)), resolver_(std::move(resolver)), encKey_(std::move(encKey)), stop_(std::move(stop)) {}

  void GetPanelSettings(http::Context& c);
  void UpdatePanelSettings(http::Context& c);

  void GetMaintenanceMode(http::Context& c);
  void UpdateMaintenanceMode(http::Context& c);
  void GetUpdateChannel(http::Context& c);
  void UpdateUpdateChannel(http::Context& c);

  void GetDNSSettings(http::Context& c);
  void UpdateDNSSettings(http::Context& c);
  void GetLoginProtection(http::Context& c);
  void UpdateLoginProtection(http::Context& c);
  void GetIPWhitelist(http::Context& c);
  void UpdateIPWhitelist(http::Context& c);
  void GetPasswordPolicy(http::Context& c);
  void UpdatePasswordPolicy(http::Context& c);
  void GetPasswordPolicyPublic(http::Context& c);
  void GetDefaultLocalePublic(http::Context& c);

  // Mail service settings ("mail_" keys), pushed to the default agent's mail filter.
  void GetMailSettings(http::Context& c);
  void UpdateMailSettings(http::Context& c);
  // Backup defaults ("backup_" keys) and the agent's connection test of a target.
  void GetBackupSettings(http::Context& c);
  void UpdateBackupSettings(http::Context& c);
  void TestBackupConnection(http::Context& c);

  // Pass-throughs to an agent: server settings, web and SSH configuration, automatic
  // updates, MySQL remote access, the mail filter's block lists.
  void GetServerInfo(http::Context& c);
  void SetTimezone(http::Context& c);
  void SetHostname(http::Context& c);
  void GetWebConfig(http::Context& c);
  void UpdateWebConfig(http::Context& c);
  void GetSecurityConfig(http::Context& c);
  void UpdateSSHConfig(http::Context& c);
  void UpdateUnattendedUpgrades(http::Context& c);
  void GetMySQLRemote(http::Context& c);
  void UpdateMySQLRemote(http::Context& c);
  void GetRBLConfig(http::Context& c);
  void UpdateRBLConfig(http::Context& c);

  // PHP versions: installation over every active server as a job of phpInstallJobs(),
  // the agent's installable versions and a version's modules, removal on the default agent.
  void InstallPHPVersion(http::Context& c);
  void GetPHPInstallJob(http::Context& c);
  void GetAvailablePHPVersions(http::Context& c);
  void GetPHPModules(http::Context& c);
  void RemovePHPVersion(http::Context& c);

  // A stored backup secret opened; "" for "", the stored text when it does not open.
  std::string decryptBackupSetting(std::string_view value) const;

  // The reconfiguration itself, on the caller's thread (the update submits it to
  // backgroundPool()).
  void reconfigurePanelNginx(const std::string& panelURL, std::string email);

 private:
  // A setting's value; "" when the row is missing or cannot be read.
  std::string loadSettingValue(std::string_view key);
  // The agent a request names by "server_id" (text; "" = the default agent). Without one
  // it has answered (503, 400 or 404) and returns nullptr.
  agent::ClientPtr resolveAgentByID(http::Context& c, std::string_view serverID);
  // One server of an installation run after the other; ends the job.
  struct phpTarget {
    std::optional<std::uint64_t> id;  // none: the "localhost" entry (default agent)
    std::string name;
  };
  void runPHPInstall(const std::string& jobID, const std::string& version, const std::vector<phpTarget>& servers);

  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key encKey_;
  CancelToken stop_;
};

}  // namespace hd::handlers
