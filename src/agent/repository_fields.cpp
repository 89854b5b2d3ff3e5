/*
 * Checks the bucket, path and login values of backup requests. A field's wire name picks its kind,
 * the kind picks one of three predicates, and badRepositoryField words the reason when that
 * predicate fails. The checkRepositoryFields overloads apply this to the field list each request
 * type declares.
 */
#include "agent/repository_fields.hpp"

#include <string>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "agent/ops_dns.hpp"
#include "agent/ops_system.hpp"
#include "agent/value_kinds.hpp"
#include "core/text.hpp"

namespace hd::agent {

namespace {

bool repoFieldLetterOrDigit(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

enum class RepoFieldKind { None, Bucket, Path, Credential };

// Names match exactly and None means unchecked, so a new repository field passes whatever its
// value until its wire name is listed here.
RepoFieldKind repoFieldKindOf(std::string_view field) {
  if (field == "s3_bucket") return RepoFieldKind::Bucket;
  if (field == "s3_path" || field == "ftp_path") return RepoFieldKind::Path;
  if (field == "s3_access_key" || field == "s3_secret_key" || field == "ftp_user" || field == "ftp_password")
    return RepoFieldKind::Credential;
  return RepoFieldKind::None;
}

// Every string member of the request whose wire name is a repository field, in wire order.
template <class R>
Status checkRepoFieldsOf(const R& req) {
  Status st = ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          // The fold below still visits the remaining fields after a failure; this keeps the first
          // reason from being overwritten.
          if (!st) return;
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(req.*(fd.member))>, std::string>) {
            if (auto bad = badRepositoryField(fd.key, req.*(fd.member)))
              st = fail(*bad + "; nothing was sent to the agent", std::string(kRepositoryFieldRefused));
          }
        };
        (one(f), ...);
      },
      R::wireFields());
  return st;
}

}  // namespace

bool isS3BucketName(std::string_view name) {
  if (name.size() < 3 || name.size() > 63) return false;
  if (!repoFieldLetterOrDigit(name.front()) || !repoFieldLetterOrDigit(name.back())) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char ch : name)
    if (!repoFieldLetterOrDigit(ch) && ch != '.' && ch != '-') return false;
  // S3 refuses names shaped like an IP address (a client would take it for a host).
  return !isAddressLiteral(name);
}

bool isRepositoryPath(std::string_view path) {
  return path.size() <= kRepositoryPathMax && !path.starts_with('-') && isPlainPathText(path);
}

bool isRepositoryCredential(std::string_view value) {
  // The limit is in bytes: 65 two-byte characters make 130 and are refused, though they are fewer
  // than 128 characters.
  return value.size() <= kRepositoryCredentialMax && isControlFree(value);
}

std::optional<std::string> badRepositoryField(std::string_view field, std::string_view value) {
  // Comes before the rules because an unused bucket field is empty and would fail the
  // three-character minimum.
  if (value.empty()) return std::nullopt;
  switch (repoFieldKindOf(field)) {
    case RepoFieldKind::Bucket:
      if (isS3BucketName(value)) return std::nullopt;
      return fmt::format(
          "invalid {}: not an S3 bucket name (3-63 lower-case letters, digits, \".\" and \"-\", not an IP address)",
          field);
    case RepoFieldKind::Path:
      if (isRepositoryPath(value)) return std::nullopt;
      return fmt::format(
          "invalid {}: not a plain path (letters, digits and \"._-/~\", no \"..\" or empty segment, no leading \"-\", "
          "at most {} bytes)",
          field, kRepositoryPathMax);
    case RepoFieldKind::Credential:
      if (isRepositoryCredential(value)) return std::nullopt;
      // The reason gives the field and the limit but leaves out the value, which may be a secret
      // key or password.
      return fmt::format("invalid {}: a control character (line separators too) or more than {} bytes", field,
                         kRepositoryCredentialMax);
    case RepoFieldKind::None:
      break;
  }
  return std::nullopt;
}

// The template needs the complete request types, which the header only declares, so it stays here
// behind one overload per type.
Status checkRepositoryFields(const RunBackupRequest& req) { return checkRepoFieldsOf(req); }
Status checkRepositoryFields(const BackupSnapshotsRequest& req) { return checkRepoFieldsOf(req); }
Status checkRepositoryFields(const BackupBrowseRequest& req) { return checkRepoFieldsOf(req); }
Status checkRepositoryFields(const BackupRestoreRequest& req) { return checkRepoFieldsOf(req); }
Status checkRepositoryFields(const RestoreNodeRequest& req) { return checkRepoFieldsOf(req); }

}  // namespace hd::agent
