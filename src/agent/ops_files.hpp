// The agent's file manager for a site's Linux user, and the site log views: list, read,
// write, directories, rename, copy, move, delete, modes, disk use, streamed download and
// upload, log tails, rotated logs and the log download address.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

struct FMWriteRequest {
  std::string Username{};
  std::string Path{};
  std::string Content{};  // the whole new file content
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &FMWriteRequest::Username, kind::login), field("path", &FMWriteRequest::Path, kind::filePath),
                  field("content", &FMWriteRequest::Content, kind::content(32 * 1024 * 1024)));
  }
};

struct FMMkdirRequest {
  std::string Username{};
  std::string Path{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &FMMkdirRequest::Username, kind::login), field("path", &FMMkdirRequest::Path, kind::filePath));
  }
};

struct FMRenameRequest {
  std::string Username{};
  std::string From{};
  std::string To{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &FMRenameRequest::Username, kind::login), field("from", &FMRenameRequest::From, kind::filePath),
                  field("to", &FMRenameRequest::To, kind::filePath));
  }
};

struct FMChmodRequest {
  std::string Username{};
  std::string Path{};
  std::uint32_t Mode = 0;  // the permission bits
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &FMChmodRequest::Username, kind::login), field("path", &FMChmodRequest::Path, kind::filePath),
                  field("mode", &FMChmodRequest::Mode, kind::fileMode));
  }
};

struct FileEntry {
  std::string Name{};
  std::string Path{};
  std::string Type{};
  std::int64_t Size = 0;
  std::string Permissions{};
  std::uint32_t Mode = 0;
  std::string ModifiedAt{};
  bool IsText = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = FileEntry;
    return fields(field("name", &R::Name), field("path", &R::Path), field("type", &R::Type), field("size", &R::Size),
                  field("permissions", &R::Permissions), field("mode", &R::Mode),
                  field("modified_at", &R::ModifiedAt), field("is_text", &R::IsText));
  }
};

struct LogTailResponse {
  std::vector<std::string> Lines{};
  std::string Path{};  // the log file read
  std::int64_t Matched = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("lines", &LogTailResponse::Lines), field("path", &LogTailResponse::Path),
                  field("matched", &LogTailResponse::Matched, omitEmpty));
  }
};

struct LogRotationEntry {
  std::string File{};
  std::int64_t Index = 0;
  std::int64_t Size = 0;
  std::string Modified{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("file", &LogRotationEntry::File), field("index", &LogRotationEntry::Index),
                  field("size", &LogRotationEntry::Size), field("modified", &LogRotationEntry::Modified));
  }
};

struct FMPathsRequest {
  std::string Username{};
  std::vector<std::string> Paths{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = FMPathsRequest;
    return fields(field("username", &R::Username, kind::login), field("paths", &R::Paths, kind::filePath));
  }
};

class FileOperations {
 public:
  Result<std::vector<FileEntry>> ListFiles(const CancelToken& c, std::string_view user, std::string_view path) const;
  Result<std::string> ReadFile(const CancelToken& c, std::string_view user, std::string_view path) const;
  Status WriteFile(const CancelToken& c, std::string_view user, std::string_view path, std::string_view content) const;
  Status FMkdir(const CancelToken& c, std::string_view user, std::string_view path) const;
  Status RenameFile(const CancelToken& c, std::string_view user, std::string_view from, std::string_view to) const;
  Status ChmodFile(const CancelToken& c, std::string_view user, std::string_view path, std::uint32_t mode) const;
  Status DeleteFile(const CancelToken& c, std::string_view user, std::string_view path) const;
  Result<boost::json::object> BulkDelete(const CancelToken& c, std::string_view user,
                                         const std::vector<std::string>& paths) const;
  Status CopyFile(const CancelToken& c, std::string_view user, std::string_view from, std::string_view to) const;
  Status MoveFile(const CancelToken& c, std::string_view user, std::string_view from, std::string_view to) const;
  Result<boost::json::object> FixPermissions(const CancelToken& c, std::string_view user, std::string_view path) const;
  Result<std::int64_t> DiskUsage(const CancelToken& c, std::string_view user) const;
  // A 2xx answer returned open, its body unread: the caller forwards "Content-Type",
  // "Content-Disposition" and "Content-Length" and copies the body; the 30 seconds cover it.
  Result<std::unique_ptr<Response>> DownloadFile(const CancelToken& c, std::string_view user,
                                                 std::string_view path) const;
  // Streams `data` as the file `fileName` into `directory`, never holding it whole, on the
  // idle class: 30 seconds without a byte moving end it, however long the whole takes.
  Status UploadFile(const CancelToken& c, std::string_view user, std::string_view directory,
                    std::string_view fileName, DataSource data) const;
  Result<LogTailResponse> TailLog(const CancelToken& c, std::string_view user, std::string_view domain,
                                  std::string_view logType, int lines, std::string_view filter,
                                  std::string_view status) const;
  Result<std::vector<LogRotationEntry>> LogRotation(const CancelToken& c, std::string_view user,
                                                    std::string_view domain, std::string_view logType) const;
  // The full address of a log file; sends nothing. The caller GETs it with "Bearer " and
  // Token(). "file" only when the number is above 0.
  Result<std::string> DownloadLogURL(std::string_view user, std::string_view domain, std::string_view logType,
                                     int fileNumber) const;

 private:
  const Client& self() const;
};

}  // namespace hd::agent
