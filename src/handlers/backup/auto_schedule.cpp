/*
 * Turns the panel's backup defaults into one schedule row for a new subscription. The settings are
 * read once into a map, and the two small helpers give missing or malformed entries a form that
 * the defaults can catch. The row is then filled, its FTP password sealed again, its repository
 * key taken over from a schedule on the same repository, and the row inserted. Everything runs on
 * the caller's transaction, and the repository lock has to come before the key lookup and the
 * insert.
 */
#include "handlers/backup/auto_schedule.hpp"

#include <charconv>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/backup/backup_secrets.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "models/panel.hpp"

namespace hd::handlers {

namespace {

// A decimal whole number, the whole text; nullopt otherwise.
std::optional<std::int64_t> autoWholeNumber(std::string_view text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that does not fit, so the end pointer must be checked
  // too: "7 days" parses as 7 but ends early and is refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// A missing key and an empty value look the same to callers, which then apply one default for
// both.
std::string autoSetting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

Status CreateAutoBackupSchedule(db::Session& tx, const crypto::Key& key, std::uint64_t customerID,
                                std::uint64_t subscriptionID, std::string_view domain) {
  auto settings = models::LoadBackupSettings(tx);
  // Switched off counts as success, so the caller cannot tell from the result whether a schedule
  // was made.
  if (autoSetting(settings, "backup_auto_schedule") != "true") return ok();

  models::BackupSchedule s;
  s.SubscriptionID = subscriptionID;
  s.CustomerID = customerID;
  s.Name = fmt::format("Auto-Backup {}", domain);
  s.Scope = "full";
  s.Frequency = autoSetting(settings, "backup_default_frequency");
  if (s.Frequency.empty()) s.Frequency = "daily";
  // Spread over the early morning by subscription id; "backup_default_hour" does not apply.
  s.Hour = static_cast<std::int64_t>(subscriptionID % 6) + 1;
  auto retention = autoWholeNumber(autoSetting(settings, "backup_default_retention"));
  // "14" keeps 14, while "0", "-3" and "abc" all give 7.
  s.Retention = retention && *retention >= 1 ? *retention : 7;
  s.Target = autoSetting(settings, "backup_default_target");
  if (s.Target.empty()) s.Target = "local";
  s.S3Bucket = autoSetting(settings, "backup_s3_bucket");
  s.S3Path = autoSetting(settings, "backup_s3_path");
  s.FTPHost = autoSetting(settings, "backup_ftp_host");
  s.FTPUser = autoSetting(settings, "backup_ftp_user");
  s.FTPPath = autoSetting(settings, "backup_ftp_path");
  auto port = autoWholeNumber(autoSetting(settings, "backup_ftp_port"));
  s.FTPPort = port && *port != 0 ? *port : 21;
  // Copied from the panel's settings: the administrator's choice, not the customer's.
  s.FTPHostSetBy = s.S3EndpointSetBy = kHostSetByAdmin;
  s.Active = true;

  // An empty password leaves FTPPasswordEnc unset. A failed sealing is only logged, and the
  // schedule is still created.
  if (auto ftpPassword = openSetting(key, autoSetting(settings, "backup_ftp_password")); !ftpPassword.empty()) {
    if (auto sealed = crypto::Encrypt(key, ftpPassword)) s.FTPPasswordEnc = std::move(*sealed);
    else
      log::warn("auto-backup: could not encrypt FTP password; schedule will have no FTP password",
                {{"error", sealed.error()}});
  }

  // One repository, one password: on a repository the customer's schedules already use, the
  // oldest one's key (or none, when that one derives its password too).
  auto st = lockScheduleRepositories(tx, customerID);
  // From here `st` carries the first failure forward: without the lock there is no lookup, and
  // without the lookup no insert, since the row could then get a key that differs from its
  // repository's.
  if (st) {
    auto mates = repositoryMates(tx, BackupSecrets(key, ""), s, settings);
    if (!mates) st = std::unexpected(mates.error());
    else if (!mates->empty()) s.RepoKeyEnc = mates->front().RepoKeyEnc;
  }
  if (st) st = tx.insert(s);
  if (!st) {
    log::warn("auto-backup schedule creation failed",
              {{"customer_id", customerID}, {"domain", domain}, {"error", st.error()}});
    return st;
  }
  // s.ID is known only after the insert, which fills it in.
  log::info("auto-backup schedule created", {{"customer_id", customerID}, {"domain", domain}, {"schedule_id", s.ID}});
  return ok();
}

}  // namespace hd::handlers
