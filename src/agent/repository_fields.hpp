// The fields that name and open a backup repository on an S3 or FTP target: bucket, paths,
// access key, secrets and the FTP login. The agent builds its repository location and its
// restic arguments from them, so each has one rule, shared by the schedule routes (400
// "invalid <field>" on the way in) and the backup operations, which refuse a request whose
// value breaks it (stored before the rule, or filled in from the panel's settings) before
// anything is sent:
//
//   if (auto bad = agent::badRepositoryField("s3_bucket", req.S3Bucket)) ...   // a route
//   if (auto st = agent::checkRepositoryFields(req); !st) return st;           // an operation
//
// An empty value always fits: it means the field is not used, or filled in from the settings.
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace hd::agent {

struct RunBackupRequest;
struct BackupSnapshotsRequest;
struct BackupBrowseRequest;
struct BackupRestoreRequest;
struct RestoreNodeRequest;

// Error kind of a request refused by checkRepositoryFields.
inline constexpr std::string_view kRepositoryFieldRefused = "repository field refused";

// Access keys, secrets and FTP logins: at most this many bytes.
inline constexpr std::size_t kRepositoryCredentialMax = 128;
// S3 paths and FTP paths: at most this many bytes.
inline constexpr std::size_t kRepositoryPathMax = 255;

// The S3 naming rule: 3-63 characters of lower-case letters, digits, "." and "-", beginning
// and ending with a letter or digit, no "..", not shaped like an IP address (so never an
// option, a path or a host).
bool isS3BucketName(std::string_view name);
// A path inside the bucket or on the FTP server, as site paths are: the plain path characters
// (core/text.hpp: no "..", no "." or empty segment, no blank or control), not starting with
// "-", at most kRepositoryPathMax bytes; with or without a leading "/" (stored schedules and
// the panel's settings hold both forms, and each names its own repository).
bool isRepositoryPath(std::string_view path);
// An access key, secret or FTP login: the secret kind's rule (agent::isControlFree: no C0,
// DEL, C1 or line separator, valid UTF-8), at most kRepositoryCredentialMax bytes. Quotes,
// "$", ":" and blanks are the owner's business: they travel as JSON data.
bool isRepositoryCredential(std::string_view value);

// Whether `value` breaks the rule of the repository field named `field` by its wire name
// ("s3_bucket", "s3_path", "s3_access_key", "s3_secret_key", "ftp_user", "ftp_password",
// "ftp_path"): the reason, naming the field; nullopt when it fits (empty always does) or the
// name is no repository field.
std::optional<std::string> badRepositoryField(std::string_view field, std::string_view value);

// The first repository field of a request whose value breaks its rule, as an error of kind
// kRepositoryFieldRefused: "<reason>; nothing was sent to the agent".
Status checkRepositoryFields(const RunBackupRequest& req);
Status checkRepositoryFields(const BackupSnapshotsRequest& req);
Status checkRepositoryFields(const BackupBrowseRequest& req);
Status checkRepositoryFields(const BackupRestoreRequest& req);
Status checkRepositoryFields(const RestoreNodeRequest& req);

}  // namespace hd::agent
