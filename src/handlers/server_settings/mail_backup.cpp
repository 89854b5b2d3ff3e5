// The mail service settings and the backup defaults: two "object of strings" groups of
// panel settings. Mail settings are pushed to the default agent after they are stored;
// backup secrets are sealed, shown masked, and a mask posted back keeps the stored value.
#include <algorithm>
#include <array>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"

namespace hd::handlers {
namespace {
namespace mailbk {

// Used twice: GetMailSettings shows these values where no row exists, and isMailKey takes the
// names as the list of keys that may be stored. A new mail setting needs an entry here and a
// larger array size.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kMailDefaults{{
    {"mail_spam_reject_threshold", "15"},
    {"mail_spam_header_threshold", "6"},
    {"mail_spam_greylist_threshold", "4"},
    {"mail_message_size_limit_mb", "50"},
    {"mail_max_recipients", "100"},
    {"mail_dkim_enabled", "true"},
    {"mail_imap_enabled", "true"},
    {"mail_pop3_enabled", "true"},
    {"mail_submission_enabled", "true"},
    {"mail_smtps_enabled", "true"},
    {"mail_inbound_whitelist_enabled", "false"},
    {"mail_inbound_whitelist_hosts", ""},
}};

// The keys UpdateBackupSettings stores; others are skipped. A new key that holds a secret must
// also be added to isBackupSecret, or it would be stored unsealed and shown unmasked.
constexpr std::array<std::string_view, 16> kBackupKeys{
    "backup_default_target",  "backup_local_path",        "backup_s3_endpoint",       "backup_s3_bucket",
    "backup_s3_access_key",   "backup_s3_secret_key",     "backup_s3_path",           "backup_ftp_host",
    "backup_ftp_port",        "backup_ftp_user",          "backup_ftp_password",      "backup_ftp_path",
    "backup_default_retention", "backup_default_frequency", "backup_default_hour",    "backup_auto_schedule"};

// The backup routes' own mask: eight U+2022 bullets.
constexpr std::string_view kBackupMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

bool isMailKey(std::string_view key) {
  return std::any_of(kMailDefaults.begin(), kMailDefaults.end(), [&](const auto& d) { return d.first == key; });
}

// Decides both directions: these keys are sealed on write and masked on read. TestBackupConnection
// names the same two fields itself, so a third secret needs a change there too.
bool isBackupSecret(std::string_view key) { return key == "backup_s3_secret_key" || key == "backup_ftp_password"; }

// Either mask keeps the stored secret: a form may post back what this route or the
// general listing showed.
bool isAnyMask(std::string_view v) { return v == kBackupMask || v == kSecretMask; }

void refuseMB(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

}  // namespace mailbk
}  // namespace

// The fields are all text, the port included, and none is required by the binding. They are passed
// on without a check that they fit the target.
struct backupTestRequest {
  std::string Target, S3Endpoint, S3Bucket, S3AccessKey, S3SecretKey, S3Path;
  std::string FTPHost, FTPPort, FTPUser, FTPPassword, FTPPath, LocalPath;
};
HD_BINDING(backupTestRequest, (Target, "target", ""), (S3Endpoint, "s3_endpoint", ""),
           (S3Bucket, "s3_bucket", ""), (S3AccessKey, "s3_access_key", ""), (S3SecretKey, "s3_secret_key", ""),
           (S3Path, "s3_path", ""), (FTPHost, "ftp_host", ""), (FTPPort, "ftp_port", ""), (FTPUser, "ftp_user", ""),
           (FTPPassword, "ftp_password", ""), (FTPPath, "ftp_path", ""), (LocalPath, "local_path", ""))

// ---- mail ----

void ServerSettingsHandler::GetMailSettings(http::Context& c) {
  // The answer is built in layers: defaults, stored rows, then the agent's filter status.
  auto rows = db_.list<models::PanelSetting>(db::where("\"key\" LIKE $1", "mail_%"));
  if (!rows) {
    log::error("failed to fetch mail settings", {{"error", rows.error()}});
    return http::Failure(c, 500, "Mail-Einstellungen konnten nicht geladen werden", "");
  }
  boost::json::object out;
  // Defaults go in first so that rows overwrite them: without a row mail_max_recipients reads
  // "100", with a stored "250" it reads "250". A matching row outside the defaults is listed too.
  for (const auto& [k, v] : mailbk::kMailDefaults) out[k] = v;
  for (const auto& r : *rows) out[r.Key] = r.Value;

  if (auto client = resolver_ ? resolver_->DefaultClient() : nullptr) {
    agent::wire::Envelope<boost::json::object> status;
    // The status is an extra. When the call fails, the settings are still answered, just without
    // agent members.
    if (auto st = client->DoJSON(c.Request().cancel, "GET", agent::paths::RspamdStatus, nullptr, &status); !st) {
      log::warn("failed to get rspamd status from agent", {{"error", st.error()}});
    } else {
      for (const auto& kv : status.data) out["agent_" + std::string(kv.key())] = kv.value();
    }
  }
  http::Success(c, 200, std::move(out), "");
}

// Stores first, then pushes to the default agent: the posted object to the filter, and the inbound
// whitelist through its own route. Agent failures are only logged and the answer stays 200,
// because the rows are already written by then.
void ServerSettingsHandler::UpdateMailSettings(http::Context& c) {
  SettingsBody body;
  if (auto st = bindSettingsBody(c, body); !st) return mailbk::refuseMB(c, 400, st.error().msg);
  for (const auto& [key, value] : body) {
    if (!mailbk::isMailKey(key)) continue;
    if (auto st = writeSetting(db_, key, value); !st) {
      log::error("failed to upsert mail setting", {{"error", st.error()}, {"key", key}});
      return mailbk::refuseMB(c, 500, "Mail-Einstellung konnte nicht gespeichert werden");
    }
  }

  // The filter gets the object as posted, members outside the group included, in order.
  boost::json::object posted;
  boost::system::error_code ec;
  // Parses the raw body a second time, since the settings map holds only the bound pairs. If this
  // yields no object, posted stays empty and is sent that way.
  if (auto v = boost::json::parse(c.Body(), ec); !ec && v.is_object()) posted = std::move(v.as_object());
  if (auto client = resolver_ ? resolver_->DefaultClient() : nullptr) {
    if (auto st = client->DoJSON(c.Request().cancel, "POST", agent::paths::RspamdApply, posted, nullptr); !st)
      log::warn("failed to apply rspamd config on agent", {{"error", st.error()}});
  }

  // An absent key and a posted empty string both come back as "", and the code below treats them
  // alike.
  auto postedValue = [&](const char* key) {
    auto it = body.find(key);
    return it == body.end() ? std::string() : it->second;
  };
  std::string enabled = postedValue("mail_inbound_whitelist_enabled");
  std::string hosts = postedValue("mail_inbound_whitelist_hosts");
  if (!enabled.empty() || !hosts.empty()) {
    // The agent takes the switch and the hosts together, so an empty half is filled from storage:
    // posting only the switch as "true" sends it with the stored hosts. This has to follow the
    // writes above, so that storage already holds this request's values.
    if (enabled.empty()) enabled = loadSettingValue("mail_inbound_whitelist_enabled");
    if (hosts.empty()) hosts = loadSettingValue("mail_inbound_whitelist_hosts");
    if (auto client = resolver_ ? resolver_->DefaultClient() : nullptr) {
      const agent::MailInboundWhitelistRequest push{enabled, hosts};
      if (auto st = client->DoJSON(c.Request().cancel, "POST", agent::paths::MailInboundWhitelist, push, nullptr); !st)
        log::warn("failed to apply inbound whitelist on agent", {{"error", st.error()}});
    }
  }
  http::Success(c, 200, nullptr, "Mail-Einstellungen aktualisiert");
}

// ---- backup ----

std::string ServerSettingsHandler::decryptBackupSetting(std::string_view value) const {
  // Uses the same key that UpdateBackupSettings seals with; the two must stay paired for stored
  // secrets to be readable.
  return openSetting(encKey_, value);
}

void ServerSettingsHandler::GetBackupSettings(http::Context& c) {
  auto settings = models::LoadBackupSettings(db_);
  boost::json::object out;
  // Secrets are handed to the mask in their stored form and are not opened for this route.
  for (auto& [k, v] : settings) out[k] = mailbk::isBackupSecret(k) ? maskSecret(v, mailbk::kBackupMask) : v;
  http::Success(c, 200, std::move(out), "");
}

// A posted secret has three outcomes: a mask leaves the row untouched, an empty string is stored
// as it is and clears the secret, and anything else is sealed first. Other listed keys are stored
// as posted.
void ServerSettingsHandler::UpdateBackupSettings(http::Context& c) {
  SettingsBody body;
  if (auto st = bindSettingsBody(c, body); !st) return mailbk::refuseMB(c, 400, st.error().msg);
  for (const auto& [key, value] : body) {
    if (std::find(mailbk::kBackupKeys.begin(), mailbk::kBackupKeys.end(), key) == mailbk::kBackupKeys.end()) continue;
    std::string stored = value;
    if (mailbk::isBackupSecret(key)) {
      // Has to come before the sealing: otherwise the bullets would be encrypted as the new secret
      // and the real one lost.
      if (mailbk::isAnyMask(value)) continue;
      if (!value.empty()) {
        auto sealed = crypto::Encrypt(encKey_, value);
        // Ends the request before this key is written; there is no fallback to storing the plain
        // text.
        if (!sealed) {
          log::error("failed to encrypt backup setting", {{"error", sealed.error()}, {"key", key}});
          return mailbk::refuseMB(c, 500, "Einstellung konnte nicht verschlüsselt werden");
        }
        stored = std::move(*sealed);
      }
    }
    if (auto st = writeSetting(db_, key, stored); !st) {
      log::error("failed to upsert backup setting", {{"error", st.error()}, {"key", key}});
      return mailbk::refuseMB(c, 500, "Backup-Einstellung konnte nicht gespeichert werden");
    }
  }
  http::Success(c, 200, nullptr, "Backup-Einstellungen aktualisiert");
}

// Tries the posted values and not the stored ones, so a form can be tested before it is saved;
// nothing is written. The agent is looked up before the body is read, so without one even a
// malformed body gets the 503.
void ServerSettingsHandler::TestBackupConnection(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return http::Failure(c, 503, "no agent configured", "Kein Agent verfügbar");
  backupTestRequest in;
  if (auto st = http::bindJSON(c, in); !st) return mailbk::refuseMB(c, 400, st.error().msg);
  // Stored settings are loaded only when a mask came back, and only the masked field is replaced:
  // a masked S3 key with a newly typed FTP password takes the first from storage and the second as
  // typed.
  if (mailbk::isAnyMask(in.S3SecretKey) || mailbk::isAnyMask(in.FTPPassword)) {
    auto stored = models::LoadBackupSettings(db_);
    if (mailbk::isAnyMask(in.S3SecretKey)) in.S3SecretKey = decryptBackupSetting(stored["backup_s3_secret_key"]);
    if (mailbk::isAnyMask(in.FTPPassword)) in.FTPPassword = decryptBackupSetting(stored["backup_ftp_password"]);
  }
  // Filled by position. The source fields are all strings, so two swapped ones would still
  // compile; keep the order in step with the agent's struct.
  agent::TestBackupConnectionRequest req{in.Target,  in.S3Endpoint, in.S3Bucket,    in.S3AccessKey,
                                         in.S3SecretKey, in.S3Path, in.FTPHost,     in.FTPPort,
                                         in.FTPUser, in.FTPPassword, in.FTPPath,    in.LocalPath};
  if (auto st = client->TestBackupConnection(c.Request().cancel, req); !st)
    return http::Failure(c, 502, st.error().msg, "Verbindungstest fehlgeschlagen");
  http::Success(c, 200, nullptr, "Verbindung erfolgreich");
}

}  // namespace hd::handlers
