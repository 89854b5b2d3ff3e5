/*
 * Carries out the file manager and site log calls against the agent. Ordinary calls build an
 * address with path() and pass it to ops::exec, ops::fetch or ops::member, depending on whether
 * the caller needs a status, a decoded answer or one member of it. DownloadFile and UploadFile use
 * send() directly because they stream a body, and so they judge the HTTP status themselves.
 */
#include "agent/ops_files.hpp"

#include "agent/ops_call.hpp"
#include "agent/ops_multipart.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// Compiles only because Client derives from FileOperations. The cast is not checked at run time,
// so these methods may be called only on an object that really is a Client.
const Client& FileOperations::self() const { return static_cast<const Client&>(*this); }

namespace {

// form() sorts the keys and escapes the values: user "web1" and path "/a b" give
// "path=%2Fa+b&username=web1".
std::string userAndPath(std::string_view user, std::string_view p) {
  return Query().add("username", user).add("path", p).form();
}

// Encoding the list can fail, hence the Result. The error is returned bare, and the caller adds
// the context.
Result<Object> strings(std::string_view user, std::string_view key, const std::vector<std::string>& list) {
  auto v = wire::encode(list);
  if (!v) return std::unexpected(v.error());
  return Object{{"username", user}, {key, std::move(*v)}};
}

}  // namespace

Result<std::vector<FileEntry>> FileOperations::ListFiles(const CancelToken& c, std::string_view user,
                                                         std::string_view p) const {
  // path() can fail, and its result is handed on as it is; only DownloadLogURL unpacks it here.
  return ops::fetch<std::vector<FileEntry>>(self(), c, "GET", path("/api/v1/filemanager/list", {}, userAndPath(user, p)));
}

Result<std::string> FileOperations::ReadFile(const CancelToken& c, std::string_view user, std::string_view p) const {
  // The whole file arrives as one JSON string in memory, so DownloadFile suits large files better.
  return ops::member<"content", std::string>(self(), c, "GET",
                                             path("/api/v1/filemanager/read", {}, userAndPath(user, p)));
}

Status FileOperations::WriteFile(const CancelToken& c, std::string_view user, std::string_view p,
                                 std::string_view content) const {
  // The struct bounds the content at 32 * 1024 * 1024 = 33554432; UploadFile is the streaming way
  // for more.
  FMWriteRequest req{std::string(user), std::string(p), std::string(content)};
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/write"), req);
}

Status FileOperations::FMkdir(const CancelToken& c, std::string_view user, std::string_view p) const {
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/mkdir"), FMMkdirRequest{std::string(user), std::string(p)});
}

Status FileOperations::RenameFile(const CancelToken& c, std::string_view user, std::string_view from,
                                  std::string_view to) const {
  FMRenameRequest req{std::string(user), std::string(from), std::string(to)};
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/rename"), req);
}

Status FileOperations::ChmodFile(const CancelToken& c, std::string_view user, std::string_view p,
                                 std::uint32_t mode) const {
  // The value is the bits themselves, so callers write the octal literal 0644 (decimal 420). A
  // plain 644 would be octal 1204, a different set of bits.
  FMChmodRequest req{std::string(user), std::string(p), mode};
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/chmod"), req);
}

Status FileOperations::DeleteFile(const CancelToken& c, std::string_view user, std::string_view p) const {
  // User and path fit in the query here; BulkDelete needs a body for its list.
  return ops::exec(self(), c, "DELETE", path("/api/v1/filemanager", {}, userAndPath(user, p)));
}

Result<boost::json::object> FileOperations::BulkDelete(const CancelToken& c, std::string_view user,
                                                       const std::vector<std::string>& paths) const {
  auto body = strings(user, "paths", paths);
  if (!body) return failWrap("agent: marshal request body", body.error());
  // The agent's answer is passed on as raw JSON, so what it says about the paths is for the caller
  // to read.
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/filemanager/bulk-delete"), *body);
}

Status FileOperations::CopyFile(const CancelToken& c, std::string_view user, std::string_view from,
                                std::string_view to) const {
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/copy"),
                   Object{{"username", user}, {"from", from}, {"to", to}});
}

Status FileOperations::MoveFile(const CancelToken& c, std::string_view user, std::string_view from,
                                std::string_view to) const {
  return ops::exec(self(), c, "POST", path("/api/v1/filemanager/move"),
                   Object{{"username", user}, {"from", from}, {"to", to}});
}

Result<boost::json::object> FileOperations::FixPermissions(const CancelToken& c, std::string_view user,
                                                           std::string_view p) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/filemanager/fix-permissions"),
                                         Object{{"username", user}, {"path", p}});
}

Result<std::int64_t> FileOperations::DiskUsage(const CancelToken& c, std::string_view user) const {
  return ops::member<"bytes", std::int64_t>(self(), c, "GET",
                                            path("/api/v1/filemanager/disk", {}, Query().add("username", user).form()));
}

Result<std::unique_ptr<Response>> FileOperations::DownloadFile(const CancelToken& c, std::string_view user,
                                                               std::string_view p) const {
  Request r;
  // userAndPath() has already escaped its values. Escaping the result again would turn each "%"
  // into "%25".
  r.path = "/api/v1/filemanager/download?" + userAndPath(user, p);
  auto res = self().send(c, std::move(r));
  if (!res) {
    // Separates a request that could not be built from one that failed under way, so the message
    // shows which it was.
    if (res.error().is(kBuildFailed)) return failWrap("agent: build download request", res.error());
    return failWrap("agent: download request", res.error());
  }
  int status = (*res)->status();
  // The response leaves here only for a 2xx status. For any other, such as 404, an excerpt goes
  // into the error and the response is destroyed on return.
  if (status >= 200 && status <= 299) return res;
  return failf("agent: download returned HTTP {}: {}", status, errorExcerpt(**res));
}

Status FileOperations::UploadFile(const CancelToken& c, std::string_view user, std::string_view directory,
                                  std::string_view fileName, DataSource data) const {
  // Made first because it can fail and is needed three times: in the Content-Type header, the part
  // header and the closing line. All three must match, or the agent cannot find where the file
  // ends.
  auto boundary = multipart::newBoundary();
  if (!boundary) return failWrap("agent: build upload request", boundary.error());
  Request r;
  r.method = "POST";
  r.path = "/api/v1/filemanager/upload?" + userAndPath(user, directory);
  r.timeout = TimeoutClass::Idle;  // a large file over a slow link takes what it takes
  r.headers.emplace_back("Content-Type", multipart::contentType(*boundary));
  // The order is fixed: part header, file data, closing boundary. `data` is moved into the
  // request, so another try after a failure needs a new DataSource.
  r.bodyReader = multipart::chain(multipart::fileHeader(*boundary, "files", fileName, true), std::move(data),
                                  multipart::closing(*boundary));
  auto res = self().send(c, std::move(r));
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("agent: build upload request", res.error());
    return failWrap("agent: upload request", res.error());
  }
  int status = (*res)->status();
  if (status >= 200 && status <= 299) return ok();
  return failf("agent: upload returned HTTP {}: {}", status, errorExcerpt(**res));
}

Result<LogTailResponse> FileOperations::TailLog(const CancelToken& c, std::string_view user, std::string_view domain,
                                                std::string_view logType, int lines, std::string_view filter,
                                                std::string_view status) const {
  // form() sorts the keys, so the order of the add() calls does not matter. Without filter and
  // status, 100 lines give "domain=example.com&lines=100&type=access".
  auto q = Query()
               .add("domain", domain)
               .add("type", logType)
               .add("lines", std::to_string(lines))
               .addIf(!filter.empty(), "filter", filter)
               .addIf(!status.empty(), "status", status)
               .form();
  // The user fills the path placeholder, while `q` is already escaped and is passed as finished
  // text.
  return ops::fetch<LogTailResponse>(self(), c, "GET", path("/api/v1/logs/{user}", {user}, q));
}

Result<std::vector<LogRotationEntry>> FileOperations::LogRotation(const CancelToken& c, std::string_view user,
                                                                  std::string_view domain,
                                                                  std::string_view logType) const {
  auto q = Query().add("domain", domain).add("type", logType).form();
  return ops::fetch<std::vector<LogRotationEntry>>(self(), c, "GET", path("/api/v1/logs/{user}/rotation", {user}, q));
}

Result<std::string> FileOperations::DownloadLogURL(std::string_view user, std::string_view domain,
                                                   std::string_view logType, int fileNumber) const {
  auto q = Query()
               .add("domain", domain)
               .add("type", logType)
               .addIf(fileNumber > 0, "file", std::to_string(fileNumber))
               .form();
  auto p = path("/api/v1/logs/{user}/download", {user}, q);
  // Passed on before joining, so a failure never yields a bare base address.
  if (!p) return std::unexpected(p.error());
  // Joined without a separator, because the template brings its own leading slash.
  return self().BaseURL() + *p;
}

}  // namespace hd::agent
