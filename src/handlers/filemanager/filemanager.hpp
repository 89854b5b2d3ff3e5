// The file manager of a site: listing, reading and writing text files, directories,
// rename, copy, move, delete, modes, ownership repair, streamed download and upload, disk
// use. One `FileManagerHandler`, built once; it keeps no state. Every route decides who may
// act on the site by the caller's role (administrators every site, resellers the sites of
// their customers, customers their own), refuses path values that hold control characters
// or a ".." segment, and hands the operation to the agent of the site's server together
// with the site's Linux user name.
//
// Uploads: the multipart form is read first (at most 1 MiB in memory, larger files in
// unlinked temporary files), then each file of the field "files" is streamed to the agent
// as its own request, ended only by 30 seconds without a byte moving (however long the whole
// takes); the first failure ends the request.
//
// Answer shapes differ by route on purpose (clients rely on them): the shared steps answer
// the envelope with "data" null; the routes' own refusals carry only "error" and
// "message" (List also "data" null), and BulkDelete, CopyFile, MoveFile and FixPermissions
// answer their failures with "error" alone.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/common/agent_handler.hpp"

namespace hd::models {
struct Site;
}

namespace hd::handlers {

// Whether a file-manager path value may go to the agent: no control character (NUL
// included) and no ".." segment. A leading "/" is allowed (the user's home).
bool isSafeFileManagerPath(std::string_view path);
// The number of "/" in a listing path beyond which it is refused.
inline constexpr std::size_t kFileManagerMaxDepth = 15;

class FileManagerHandler : public AgentHandler {
 public:
  FileManagerHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);
  // Where uploaded files beyond the form's memory share wait (unlinked at once); empty:
  // the system's temporary directory.
  void SetUploadTempDir(std::string dir) { uploadTempDir_ = std::move(dir); }

  void List(http::Context& c);
  void ReadFile(http::Context& c);
  void WriteFile(http::Context& c);
  void Mkdir(http::Context& c);
  void Rename(http::Context& c);
  void DeleteFile(http::Context& c);
  void Chmod(http::Context& c);
  void Download(http::Context& c);
  // The route takes its body as a stream (StreamBody, FILEMANAGER_UPLOAD_LIMIT_MB).
  void Upload(http::Context& c);
  void DiskUsage(http::Context& c);
  void BulkDelete(http::Context& c);
  void CopyFile(http::Context& c);
  void MoveFile(http::Context& c);
  void FixPermissions(http::Context& c);

 private:
  // The site of ":site_id" when the caller may act on it; nullopt after answering.
  std::optional<models::Site> resolveSite(http::Context& c);
  // The customer whose user_id is the caller's; nullopt after answering 404 or 500.
  std::optional<std::uint64_t> resolveFMCustomerID(http::Context& c, std::uint64_t userID);
  // For customers: the package permission "perm_access_filemanager". false after answering.
  bool customerQuotaCheckFM(http::Context& c, const models::Site& site);
  // resolveSite, the gate: the site when the route may go on.
  std::optional<models::Site> siteForRoute(http::Context& c);
  // A change on the site's agent: false once the answer is given (no agent: 502; the call
  // failed: logged as "filemanager <what> failed" and answered like every agent failure).
  bool changeOnAgent(http::Context& c, const models::Site& site, std::string_view what,
                     const std::function<Status(agent::Client&)>& call);
  // Copy or move, the two differing only in the agent call and the message.
  void transfer(http::Context& c, bool move);

  std::string uploadTempDir_;
};

}  // namespace hd::handlers
