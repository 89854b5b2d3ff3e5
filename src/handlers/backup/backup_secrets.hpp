// Repository passwords and target credentials of backup schedules: the one place that
// makes, seals, opens and derives them, and that tells which schedules share a repository,
// shared by the schedule routes, manual runs, snapshots, restores and the backup worker.
//
//   BackupSecrets secrets(encKey, cfg.JWTSecret);
//   auto pw = secrets.resticPassword(schedule);                        // the routes' rule
//   auto pw = secrets.resticPassword(schedule, PasswordRule::Worker);  // the worker's rule
//   auto globals = loadBackupGlobals(db);                              // once per request
//   auto t = secrets.fillTarget(schedule, globals, TargetFill::S3AndFTP);
//   lockScheduleRepositories(tx, schedule.CustomerID);                 // then, in that transaction:
//   auto mates = repositoryMates(tx, secrets, schedule, globals);      // same repository, oldest first
//
// A repository key is 32 random bytes as 64 lower-case hex characters, stored sealed in
// repo_key_enc. A schedule without a usable key gets a password derived from the
// token-signing secret and its customer id (0 for none), built on every use and never
// stored. Target secrets are sealed in s3_secret_key_enc and ftp_password_enc; the legacy
// clear ftp_password column is only read as a fallback. Nothing here logs a secret: the
// warnings carry the schedule id and the cause only.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/panel.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

// The label the derived password is keyed over; never change it (it would orphan every
// repository that uses a derived password).
inline constexpr std::string_view kRepoPasswordLabel = "restic:";

// Who asks for a schedule's secrets: the two differ where no key can be had.
//   Routes: a schedule without a customer derives with customer id 0.
//   Worker: a schedule without a customer and without a usable key is an error.
enum class PasswordRule { Routes, Worker };

// Which target groups a caller fills from the panel's settings.
enum class TargetFill { S3Only, S3AndFTP };

// A schedule's target as sent to the agent: its own fields with the secrets opened, or the
// panel's whole target from the "backup_" settings (see fillTarget).
struct BackupTarget {
  std::string S3Endpoint;
  std::string S3Bucket;
  std::string S3Path;
  std::string S3AccessKey;
  std::string S3SecretKey;
  std::string FTPHost;
  std::string FTPUser;
  std::string FTPPassword;
  std::string FTPPath;
  std::int64_t FTPPort = 0;
  bool panels = false;  // the panel's whole target
};

// Where a schedule's repository lies as the agent addresses it: the customer (0: none), the
// target and, for "s3" and "ftp", the location the run is sent to (after the fill-in).
// Schedules with equal addresses share one repository and so one password.
struct RepositoryAddress {
  std::uint64_t customerID = 0;
  std::string target;
  std::string host;  // S3 endpoint or FTP host
  std::string bucket;
  std::string path;
  bool operator==(const RepositoryAddress&) const = default;
};

// Whether the agent may be sent to a host a customer names for its target, an FTP host or
// S3 endpoint as written ("host", "host:port", "[v6]:port", a bare IPv6 address,
// "scheme://user@host:port/path"): false for text that names no host or that another
// reader may take for another host (a backslash anywhere, "://" after anything but a
// scheme, a port that is not a number, a host name of other characters than letters,
// digits, "-", "_" and "."), and for a host that is, or resolves here to, a non-public
// address by the strict rule of `services::HostReachesNonPublic` (a name that does not
// resolve here included).
bool customerTargetHostAllowed(const CancelToken& cancel, std::string_view text);
// Whether the port an FTP host or S3 endpoint names, if any, is one of 1-65535 (for every
// route: the agent's client dials it as written).
bool targetPortFits(std::string_view text);

// Who wrote a schedule's FTP host or S3 endpoint (FTPHostSetBy, S3EndpointSetBy). A write
// through the administrators' routes that changes the host marks it the administrator's,
// one through the customer's routes that changes the host (or the FTP port) marks it the
// customer's; a host posted back unchanged keeps its mark.
inline constexpr std::string_view kHostSetByAdmin = "admin";
inline constexpr std::string_view kHostSetByCustomer = "customer";

// Whether a schedule's `host` marked `setBy` is the administrator's. An unmarked host
// (stored before the marks were kept) is the administrator's when it is an address that
// `services::IsPublicAddress` refuses, since no customer route accepted one; any other is
// the customer's.
bool targetHostSetByAdmin(std::string_view setBy, std::string_view host);

// Marks the unmarked hosts of every schedule by targetHostSetByAdmin, in one statement
// (marks written meanwhile stay). The number of rows marked.
Result<std::int64_t> markStoredTargetHosts(db::Session& db);

// Why a run of schedule `s` may not go to `t`, its target as fillTarget gave it: a customer
// schedule's own FTP host or S3 endpoint, set by the customer, that no longer passes
// customerTargetHostAllowed ("ftp_host no longer points at a public address", "s3_endpoint
// no longer points at a public address"). nullopt to go on; the panel's target, hosts an
// administrator set and schedules without a customer are the administrator's and not judged.
std::optional<std::string> customerTargetRefusal(const CancelToken& cancel, const models::BackupSchedule& s,
                                                 const BackupTarget& t);

// HMAC-SHA256 keyed with `secret` over the label followed by the decimal customer id, as
// 64 lower-case hex characters.
std::string deriveResticPassword(std::string_view secret, std::uint64_t customerID);

// Every "panel_settings" row whose key matches "backup_%", without defaults; a failed read
// gives what was read (normally nothing).
std::map<std::string, std::string> loadBackupGlobals(db::Session& db);

// The repository's user of a customer: the Linux user of its first site (lowest id), else
// "web" followed by its id. Error kind db::kNotFound when the customer does not exist.
Result<std::string> customerRepoUser(db::Session& db, std::uint64_t customerID);
// The same for a route: answers 404 "customer not found" / "Not Found" and gives nullopt
// when the customer does not exist (or cannot be read).
std::optional<std::string> resolveCustomerUsername(http::Context& c, db::Session& db, std::uint64_t customerID);

class BackupSecrets {
 public:
  // `key`: the field-encryption key (empty: none held); `secret`: the configured
  // token-signing secret the derived passwords are keyed with.
  BackupSecrets(crypto::Key key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}

  bool hasKey() const { return !key_.empty(); }
  const crypto::Key& key() const { return key_; }

  // A new repository key, sealed for repo_key_enc. Errors: "encryption key not configured",
  // "generate random key: <cause>", "encrypt repo key: <cause>".
  Result<std::string> generateRepoKey() const;

  // The repository password: the opened repo_key_enc, else the derived one (see
  // PasswordRule). Errors: "no encryption key and no JWT_SECRET configured — cannot derive
  // restic password for schedule <id>" (routes) and "server-wide schedule <id> has no
  // RepoKeyEnc; cannot derive restic password" (worker).
  Result<std::string> resticPassword(const models::BackupSchedule& s, PasswordRule rule = PasswordRule::Routes) const;

  // The stored form of a posted secret: empty for empty text or without a key; empty with
  // a WARN line when sealing fails (the secret is then not stored).
  std::string encryptS3SecretKey(std::string_view plain) const;
  std::string encryptFTPPassword(std::string_view plain) const;

  // The opened secret of a schedule, or empty when there is none or it does not open.
  std::string resolveS3SecretKey(const models::BackupSchedule& s) const;
  // The opened FTP password, else the legacy clear column (WARN when the sealed one does
  // not open).
  std::string resolveFTPPassword(const models::BackupSchedule& s, PasswordRule rule = PasswordRule::Routes) const;

  // A "backup_" setting's value opened when it is sealed, else as stored.
  std::string decryptGlobalSetting(std::string_view stored) const;

  // The schedule's target as sent: for a schedule on the panel's default target ("s3", or
  // "ftp" under S3AndFTP; every field of that target it sets, secrets opened, equals the
  // panel's setting, none set included; an FTP port of 0, the default 21 or the panel's
  // "backup_ftp_port") the panel's whole target (endpoint, bucket, path and keys; host,
  // user, password, path and "backup_ftp_port" when it is a port); otherwise the schedule's
  // own fields alone, never a panel secret.
  BackupTarget fillTarget(const models::BackupSchedule& s, const std::map<std::string, std::string>& globals,
                          TargetFill fill, PasswordRule rule = PasswordRule::Routes) const;

  RepositoryAddress repositoryOf(const models::BackupSchedule& s,
                                 const std::map<std::string, std::string>& globals) const;

 private:
  std::string seal(std::string_view plain, std::string_view warning) const;
  // `own`: the schedule's own fields with its secrets opened.
  bool usesPanelTarget(const models::BackupSchedule& s, const BackupTarget& own,
                       const std::map<std::string, std::string>& globals) const;

  crypto::Key key_;
  std::string secret_;
};

// Serialises the choice of repository passwords of one customer's schedules (nullopt: the
// schedules without a customer) until the transaction ends.
Status lockScheduleRepositories(db::Session& tx, std::optional<std::uint64_t> customerID);

// The other schedules on `s`'s repository (same customer, or none, and equal address),
// oldest first; `s` itself (by id) is left out.
Result<std::vector<models::BackupSchedule>> repositoryMates(db::Session& db, const BackupSecrets& secrets,
                                                            const models::BackupSchedule& s,
                                                            const std::map<std::string, std::string>& globals);

}  // namespace hd::handlers
