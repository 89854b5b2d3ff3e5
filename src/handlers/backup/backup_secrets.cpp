#include "handlers/backup/backup_secrets.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/context.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

namespace {

constexpr std::size_t kRepoKeyBytes = 32;

std::string secretsSetting(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

std::string deriveResticPassword(std::string_view secret, std::uint64_t customerID) {
  return crypto::hexEncode(crypto::hmacSHA256(secret, fmt::format("{}{}", kRepoPasswordLabel, customerID)));
}

std::map<std::string, std::string> loadBackupGlobals(db::Session& db) {
  std::map<std::string, std::string> out;
  if (auto rows = db.list<models::PanelSetting>(db::where("\"key\" LIKE $1", "backup_%")))
    for (auto& r : *rows) out[std::move(r.Key)] = std::move(r.Value);
  return out;
}

Result<std::string> customerRepoUser(db::Session& db, std::uint64_t customerID) {
  if (customerID > static_cast<std::uint64_t>(INT64_MAX)) return fail(std::string(db::kNotFound), std::string(db::kNotFound));
  auto cust = db.find<models::Customer>(customerID);
  if (!cust) return std::unexpected(cust.error());
  auto site = db.first<models::Site>(db::where("customer_id = $1", customerID).orderBy("id"));
  if (site) return site->LinuxUsername;
  if (!site.error().is(db::kNotFound)) return std::unexpected(site.error());
  return fmt::format("web{}", customerID);
}

std::optional<std::string> resolveCustomerUsername(http::Context& c, db::Session& db, std::uint64_t customerID) {
  auto name = customerRepoUser(db, customerID);
  if (name) return *name;
  if (!name.error().is(db::kNotFound)) log::error("backup: customer lookup failed", {{"customer_id", customerID}, {"error", name.error()}});
  boost::json::object o;
  o.emplace("error", "customer not found");
  o.emplace("message", "Not Found");
  c.JSON(404, o);
  return std::nullopt;
}

Result<std::string> BackupSecrets::generateRepoKey() const {
  if (key_.empty()) return fail("encryption key not configured");
  auto raw = crypto::randomBytes(kRepoKeyBytes);
  if (!raw) return failWrap("generate random key", raw.error());
  auto sealed = crypto::Encrypt(key_, crypto::hexEncode(*raw));
  if (!sealed) return failWrap("encrypt repo key", sealed.error());
  return *sealed;
}

Result<std::string> BackupSecrets::resticPassword(const models::BackupSchedule& s, PasswordRule rule) const {
  // A key that does not open (the signing secret changed) falls silently to the derivation.
  if (!s.RepoKeyEnc.empty() && !key_.empty())
    if (auto plain = crypto::Decrypt(key_, s.RepoKeyEnc)) return *plain;
  if (rule == PasswordRule::Worker && !s.CustomerID)
    return failf("server-wide schedule {} has no RepoKeyEnc; cannot derive restic password", s.ID);
  if (secret_.empty())
    return failf("no encryption key and no JWT_SECRET configured — cannot derive restic password for schedule {}", s.ID);
  return deriveResticPassword(secret_, s.CustomerID.value_or(0));
}

std::string BackupSecrets::seal(std::string_view plain, std::string_view warning) const {
  if (plain.empty() || key_.empty()) return {};
  auto sealed = crypto::Encrypt(key_, plain);
  if (sealed) return *sealed;
  log::warn(warning, {{"error", sealed.error()}});
  return {};
}

std::string BackupSecrets::encryptS3SecretKey(std::string_view plain) const {
  return seal(plain, "could not encrypt S3 secret key");
}

std::string BackupSecrets::encryptFTPPassword(std::string_view plain) const {
  return seal(plain, "could not encrypt FTP password");
}

std::string BackupSecrets::resolveS3SecretKey(const models::BackupSchedule& s) const {
  if (s.S3SecretKeyEnc.empty() || key_.empty()) return {};
  auto plain = crypto::Decrypt(key_, s.S3SecretKeyEnc);
  return plain ? *plain : std::string();
}

std::string BackupSecrets::resolveFTPPassword(const models::BackupSchedule& s, PasswordRule rule) const {
  if (!s.FTPPasswordEnc.empty() && !key_.empty()) {
    if (auto plain = crypto::Decrypt(key_, s.FTPPasswordEnc)) return *plain;
    log::warn(rule == PasswordRule::Worker ? "failed to decrypt FTPPasswordEnc in worker; falling back to legacy field"
                                           : "failed to decrypt FTPPasswordEnc; falling back to legacy field",
              {{"schedule_id", s.ID}});
  }
  return s.FTPPassword;
}

std::string BackupSecrets::decryptGlobalSetting(std::string_view stored) const {
  if (key_.empty()) return std::string(stored);
  return openSetting(key_, stored);
}

BackupTarget BackupSecrets::fillTarget(const models::BackupSchedule& s, const std::map<std::string, std::string>& g,
                                       TargetFill fill, PasswordRule rule) const {
  BackupTarget t;
  t.S3Endpoint = s.S3Endpoint;
  t.S3Bucket = s.S3Bucket;
  t.S3Path = s.S3Path;
  t.S3AccessKey = s.S3AccessKey;
  t.S3SecretKey = resolveS3SecretKey(s);
  t.FTPHost = s.FTPHost;
  t.FTPUser = s.FTPUser;
  t.FTPPassword = resolveFTPPassword(s, rule);
  t.FTPPath = s.FTPPath;
  t.FTPPort = s.FTPPort;
  auto orSetting = [&](std::string& field, const char* key, bool sealed) {
    if (!field.empty()) return;
    auto v = secretsSetting(g, key);
    field = sealed ? decryptGlobalSetting(v) : v;
  };
  if (s.Target == "s3") {
    orSetting(t.S3Endpoint, "backup_s3_endpoint", false);
    orSetting(t.S3Bucket, "backup_s3_bucket", false);
    orSetting(t.S3Path, "backup_s3_path", false);
    orSetting(t.S3AccessKey, "backup_s3_access_key", true);
    orSetting(t.S3SecretKey, "backup_s3_secret_key", true);
  } else if (s.Target == "ftp" && fill == TargetFill::S3AndFTP) {
    orSetting(t.FTPHost, "backup_ftp_host", false);
    orSetting(t.FTPUser, "backup_ftp_user", false);
    orSetting(t.FTPPassword, "backup_ftp_password", true);
    orSetting(t.FTPPath, "backup_ftp_path", false);
  }
  return t;
}

}  // namespace hd::handlers
