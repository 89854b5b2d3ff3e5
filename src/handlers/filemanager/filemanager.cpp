/*
 * Turns HTTP calls on a site's files into calls on the agent of that site's server. Each route
 * starts with siteForRoute, which looks up the site, checks the caller's role and then the package
 * permission. A nullopt, false or null client from a helper means the answer has already been
 * given, so the route must return without writing another. Most routes check their input before
 * asking for an agent; BulkDelete, CopyFile, MoveFile and FixPermissions ask for the agent first,
 * which decides the error a caller sees when both are wrong. File contents travel in pieces in
 * ReadFile, Download and Upload, while WriteFile holds its text in memory.
 */
#include "handlers/filemanager/filemanager.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "agent/value_kinds.hpp"
#include "agent/refusal.hpp"
#include "agent/resolver.hpp"
#include "agent/string_member.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "http/exchange.hpp"
#include "http/multipart.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

// Only the path carries the "required" rule. Content has none, so a body without "content" leaves
// it empty and the write goes out with an empty text.
struct fmWriteReq {
  std::string Path;
  std::string Content;
};
HD_BINDING(fmWriteReq, (Path, "path", "required"), (Content, "content", ""))

struct fmMkdirReq {
  std::string Path;
};
HD_BINDING(fmMkdirReq, (Path, "path", "required"))

struct fmRenameReq {
  std::string From;
  std::string To;
};
HD_BINDING(fmRenameReq, (From, "from", "required"), (To, "to", "required"))

struct fmChmodReq {
  // The mode is a plain number, and JSON has no octal notation: a client that wants rw-r--r--
  // (octal 644) has to send 420, which is 6*64 + 4*8 + 4.
  std::string Path;
  std::uint32_t Mode = 0;
};
HD_BINDING(fmChmodReq, (Path, "path", "required"), (Mode, "mode", "required"))

struct fmBulkDeleteReq {
  std::vector<std::string> Paths;
};
HD_BINDING(fmBulkDeleteReq, (Paths, "paths", "required"))

struct fmTransferReq {
  std::string From;
  std::string To;
};
HD_BINDING(fmTransferReq, (From, "from", "required"), (To, "to", "required"))

struct fmFixPermissionsReq {
  // The path has no rule because an empty one is meaningful here: it stands for the whole home.
  std::string Path;
};
HD_BINDING(fmFixPermissionsReq, (Path, "path", ""))

namespace {

// Size of the one buffer Download reuses, so its memory use does not grow with the file; a file of
// 1 MiB takes at least 16 reads.
constexpr std::size_t kFMDownloadChunk = 64 * 1024;

// The routes' own refusals: "error" and "message", no "data".
void fmRefuse(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.JSON(status, boost::json::object{{"error", error}, {"message", message}});
}
// The answers of BulkDelete, CopyFile, MoveFile and FixPermissions: "error" alone.
void fmErrorOnly(http::Context& c, int status, std::string_view error) {
  c.JSON(status, boost::json::object{{"error", error}});
}
// Used once the agent call has failed and the caller has logged it. A 404 from the agent is not
// singled out here, so List, ReadFile and Download ask fmAgentNotFound before they come to this
// point or to their own 500.
void fmAgentFailure(http::Context& c, const Error& e) {
  // An answer past its operation's bound is the agent's fault, as any bad gateway's.
  if (e.is(agent::kAnswerTooLarge)) return fmRefuse(c, 502, "agent error: " + e.msg, "Bad Gateway");
  fmRefuse(c, 500, "agent error: " + e.msg, "Internal Server Error");
}
// The agent's 404 for a path the caller named: the caller's mistake, answered with the
// agent's own text.
std::optional<std::string> fmAgentNotFound(const Error& e) {
  // An error that carries no refusal by the agent, or one with another status, gives nullopt, and
  // the route goes on to log it and answer it as a failure. The text is moved out of the local
  // refusal, so the result does not depend on the error object.
  auto r = agent::refusalOf(e);
  if (!r || r->status != 404) return std::nullopt;
  return std::move(r->text);
}

constexpr std::string_view kFMInvalidPath = "invalid path";

// Stops at the first bad path and does not say which it was; the answer is the same for either.
// The views point into the request's strings and are used only during the call.
bool fmAllSafe(std::initializer_list<std::string_view> paths) {
  for (auto p : paths)
    if (!isSafeFileManagerPath(p)) return false;
  return true;
}

}  // namespace

bool isSafeFileManagerPath(std::string_view path) {
  // The loop reads bytes as unsigned char on purpose. Where plain char is signed, the bytes of a
  // UTF-8 name such as "ü" would be negative, fall below 0x20 and be refused.
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7f) return false;
  std::size_t i = 0;
  // Compares whole segments, not substrings: "a/../b" is cut into "a" and ".." and refused at the
  // second, while "a..b" is a single segment and passes. The bound is <= so that an empty last
  // segment, as in "a/", is still a valid position: there i equals the size, substr gives an empty
  // view, and the missing slash ends the loop. An empty path passes too.
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    if (path.substr(i, end - i) == "..") return false;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return true;
}

FileManagerHandler::FileManagerHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
    : AgentHandler(std::move(db), std::move(resolver)) {}

std::optional<std::uint64_t> FileManagerHandler::resolveFMCustomerID(http::Context& c, std::uint64_t userID) {
  // Starts as "not found", so an id above INT64_MAX, which no signed 64-bit value can hold, skips
  // the query and takes the same 404 branch as an id without a customer. Only a real database
  // error is logged and answered with 500.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (userID <= static_cast<std::uint64_t>(INT64_MAX)) cust = db_.first<models::Customer>(db::where("user_id = $1", userID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    http::Failure(c, 404, "customer profile not found", "Not Found");
  } else {
    log::error("failed to resolve customer from user id", {{"user_id", userID}, {"error", cust.error()}});
    http::Failure(c, 500, "internal server error", "Internal Server Error");
  }
  return std::nullopt;
}

std::optional<models::Site> FileManagerHandler::resolveSite(http::Context& c) {
  auto raw = c.Param("site_id");
  std::uint64_t siteID = 0;
  // The whole parameter must be digits: "12abc" stops at "a", so end is not the end of the text,
  // and "-1" or a number beyond 64 bits sets an error code. All of them are answered with 400
  // before the database is asked.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), siteID);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
    http::Failure(c, 400, "invalid site_id", "Bad Request");
    return std::nullopt;
  }
  Result<models::Site> site = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (siteID <= static_cast<std::uint64_t>(INT64_MAX)) site = db_.find<models::Site>(siteID);
  if (!site) {
    http::Failure(c, 404, "site not found", "Not Found");
    return std::nullopt;
  }
  // The site is looked up before the claims are read, so an unknown site is answered with 404 even
  // to a caller without claims. Everything below relies on claims being non-null.
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Unauthorized");
    return std::nullopt;
  }
  if (claims->Role == "admin") return std::move(*site);
  if (claims->Role == "customer") {
    // The claims hold a user id while the site holds a customer id, so the one has to be
    // translated before the two can be compared. Comparing them directly would match unrelated
    // rows.
    auto customerID = resolveFMCustomerID(c, claims->UserID);
    if (!customerID) return std::nullopt;
    if (site->CustomerID != *customerID) {
      http::Failure(c, 403, "access denied", "Forbidden");
      return std::nullopt;
    }
    return std::move(*site);
  }
  if (claims->Role == "reseller") {
    // Zero means "not the reseller's customer". The count stays zero when the user id is out of
    // range and when the query fails, so an error here refuses access instead of granting it. The
    // subquery turns the caller's user id into the reseller's id, the value reseller_id is
    // compared with.
    std::int64_t owned = 0;
    if (claims->UserID <= static_cast<std::uint64_t>(INT64_MAX)) {
      auto n = db_.count<models::Customer>(
          db::where("id = $1 AND reseller_id = (SELECT id FROM resellers WHERE user_id = $2)", site->CustomerID,
                    claims->UserID));
      if (n) owned = *n;
    }
    if (owned == 0) {
      http::Failure(c, 403, "access denied", "Forbidden");
      return std::nullopt;
    }
    return std::move(*site);
  }
  // Reached for a role outside the three above. A new role gets no access to files until it has
  // its own branch here.
  http::Failure(c, 403, "unknown role", "Forbidden");
  return std::nullopt;
}

bool FileManagerHandler::customerQuotaCheckFM(http::Context& c, const models::Site& site) {
  const http::Claims* claims = http::GetClaims(c);
  // Administrators and resellers are not held to the customer's package. Missing claims also pass,
  // which is why this must run after resolveSite, where they have already led to a 401.
  if (!claims || claims->Role != "customer") return true;
  return quotaCheck(c, db_, site.CustomerID, "perm_access_filemanager", "");
}

std::optional<models::Site> FileManagerHandler::siteForRoute(http::Context& c) {
  // The order matters: the permission is looked up for the site's customer, so the caller's right
  // to that site has to be settled first. The short circuit also keeps a second answer from being
  // written after resolveSite has refused.
  auto site = resolveSite(c);
  if (!site || !customerQuotaCheckFM(c, *site)) return std::nullopt;
  return site;
}

// ---- routes whose own checks come before the agent ----

bool FileManagerHandler::changeOnAgent(http::Context& c, const models::Site& site, std::string_view what,
                                       const std::function<Status(agent::Client&)>& call) {
  // The callback runs before this function returns, so the routes' lambdas may capture the
  // request, the site and the context by reference. On true nothing has been answered yet, and the
  // route writes its own success.
  auto client = agentForServerID(c, site.ServerID);
  if (!client) return false;
  if (auto st = call(*client); !st) {
    log::error(fmt::format("filemanager {} failed", what), {{"site_id", site.ID}, {"error", st.error()}});
    fmAgentFailure(c, st.error());
    return false;
  }
  return true;
}

void FileManagerHandler::List(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  std::string path = c.Query("path");
  // Counts every slash, leading and doubled ones included: "/a/b" counts as 2. A path with 15
  // slashes is still listed, one with 16 is refused before the agent is asked.
  if (static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) > kFileManagerMaxDepth)
    return http::Failure(c, 400, "path too deep", "Pfad überschreitet die maximale Tiefe");
  if (!isSafeFileManagerPath(path)) return http::Failure(c, 400, kFMInvalidPath, "Bad Request");
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  auto entries = client->ListFiles(c.Request().cancel, site->LinuxUsername, path);
  if (!entries) {
    if (auto missing = fmAgentNotFound(entries.error())) return http::Failure(c, 404, *missing, "Not Found");
    log::error("filemanager list failed", {{"site_id", site->ID}, {"error", entries.error()}});
    return http::Failure(c, 500, "agent error: " + entries.error().msg, "Internal Server Error");
  }
  boost::json::array out;
  out.reserve(entries->size());
  for (const auto& e : *entries) {
    // An entry that cannot be encoded is left out and the rest are still sent. A directory without
    // entries is answered with an empty array, not with null.
    auto v = agent::wire::encode(e);
    if (v) out.push_back(std::move(*v));
  }
  http::Success(c, 200, std::move(out), "OK");
}

void FileManagerHandler::ReadFile(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  std::string path = c.Query("path");
  if (!isSafeFileManagerPath(path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  // The answer's text, {"data":{"content": …},…}, made as the agent's answer arrives: the
  // file's text is escaped a piece at a time into bytes that past their memory part lie in a
  // spool file, so a read holds about a chunk however large the file, and no JSON tree.
  agent::AnswerBytes text;
  std::string escaped;
  auto append = [&](std::string_view piece) { return text.append(piece); };
  // The head opens the content string and the tail closes it, with the escaped pieces in between,
  // so the three appends must stay in this order. Each step runs only if the one before succeeded,
  // and the first error ends up in the one check below.
  auto st = append(http::SuccessTextHead() + R"({"content":")");
  if (st)
    st = agent::readFileParts(*client, c.Request().cancel, site->LinuxUsername, path, [&](std::string_view part) {
      escaped.clear();
      hd::json::appendQuoted(escaped, part);
      // Each piece comes back as a quoted JSON string of its own; the first and last byte are cut
      // off so that the pieces join into one string. For the piece a"b the quoted form has 6
      // bytes, "a\"b", and the 4 in the middle are appended.
      return append(std::string_view(escaped).substr(1, escaped.size() - 2));
    });
  if (st) st = append("\"}" + http::SuccessTextTail("OK"));
  // Nothing has been sent to the caller so far, because the text is collected first. A failure
  // halfway through the file can therefore still be answered with a proper status instead of a
  // cut-off body.
  if (!st) {
    if (auto missing = fmAgentNotFound(st.error())) return fmRefuse(c, 404, *missing, "Not Found");
    log::error("filemanager read failed", {{"site_id", site->ID}, {"error", st.error()}});
    return fmAgentFailure(c, st.error());
  }
  c.Data(200, http::kSuccessTextType, text.handOn());
}

void FileManagerHandler::WriteFile(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  fmWriteReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmRefuse(c, 400, st.error().msg, "Bad Request");
  // The path is checked after binding and before an agent is asked for, so a bad body or path is
  // answered with 400 even when the server has no agent.
  if (!isSafeFileManagerPath(req.Path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto call = [&](agent::Client& a) {
    return a.WriteFile(c.Request().cancel, site->LinuxUsername, req.Path, req.Content);
  };
  if (!changeOnAgent(c, *site, "write", call)) return;
  http::Success(c, 200, nullptr, "OK");
}

void FileManagerHandler::Mkdir(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  fmMkdirReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmRefuse(c, 400, st.error().msg, "Bad Request");
  if (!isSafeFileManagerPath(req.Path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto call = [&](agent::Client& a) { return a.FMkdir(c.Request().cancel, site->LinuxUsername, req.Path); };
  if (!changeOnAgent(c, *site, "mkdir", call)) return;
  http::Success(c, 201, nullptr, "Created");
}

void FileManagerHandler::Rename(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  fmRenameReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmRefuse(c, 400, st.error().msg, "Bad Request");
  if (!fmAllSafe({req.From, req.To})) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto call = [&](agent::Client& a) { return a.RenameFile(c.Request().cancel, site->LinuxUsername, req.From, req.To); };
  if (!changeOnAgent(c, *site, "rename", call)) return;
  http::Success(c, 200, nullptr, "OK");
}

void FileManagerHandler::DeleteFile(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  std::string path = c.Query("path");
  // An empty path passes isSafeFileManagerPath, so it needs a check of its own here; without it
  // the delete would go to the agent with no file named.
  if (path.empty()) return fmRefuse(c, 400, "path is required", "Bad Request");
  if (!isSafeFileManagerPath(path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto call = [&](agent::Client& a) { return a.DeleteFile(c.Request().cancel, site->LinuxUsername, path); };
  if (!changeOnAgent(c, *site, "delete", call)) return;
  http::Success(c, 200, nullptr, "OK");
}

void FileManagerHandler::Chmod(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  fmChmodReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmRefuse(c, 400, st.error().msg, "Bad Request");
  if (!isSafeFileManagerPath(req.Path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  // Permission bits only: no set-uid, set-gid or sticky bit on a tenant's file.
  if (agent::refuseNumber(agent::kind::fileMode, req.Mode)) return fmRefuse(c, 400, "invalid mode", "Bad Request");
  // The mode is checked before this call. A client that sends 644 as a decimal number means octal
  // 1204, which includes the sticky bit, and has been refused by then.
  auto call = [&](agent::Client& a) {
    return a.ChmodFile(c.Request().cancel, site->LinuxUsername, req.Path, req.Mode);
  };
  if (!changeOnAgent(c, *site, "chmod", call)) return;
  http::Success(c, 200, nullptr, "OK");
}

void FileManagerHandler::Download(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  std::string path = c.Query("path");
  if (path.empty()) return fmRefuse(c, 400, "path is required", "Bad Request");
  if (!isSafeFileManagerPath(path)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  auto answer = client->DownloadFile(c.Request().cancel, site->LinuxUsername, path);
  if (!answer) {
    if (auto missing = fmAgentNotFound(answer.error())) return fmRefuse(c, 404, *missing, "Not Found");
    log::error("filemanager download failed", {{"site_id", site->ID}, {"error", answer.error()}});
    return fmAgentFailure(c, answer.error());
  }
  // A reference into the answer, which has to stay alive until the last read below.
  auto& res = **answer;
  // A file without a type the agent names is still bytes to save, never an answer without one.
  std::string contentType = res.header("Content-Type").value_or("");
  if (contentType.empty()) contentType = "application/octet-stream";
  if (auto disposition = res.header("Content-Disposition"); disposition && !disposition->empty())
    c.Header("Content-Disposition", *disposition);
  // Stays unset unless the header is one complete number: "120" gives 120, while "120, 120" or an
  // overflowing value gives no length. The stream is then started without a length, not with a
  // wrong one.
  std::optional<std::uint64_t> length;
  if (auto text = res.header("Content-Length"); text && !text->empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size()) length = n;
  }
  // Always 200: a partial answer of the agent (206) is still the whole file to the caller.
  if (!c.Stream(200, contentType, length)) return;
  std::vector<char> buf(kFMDownloadChunk);
  for (;;) {
    auto n = res.read(buf.data(), buf.size());
    if (!n) {
      // Headers are out: the caller must see a truncated answer rather than a complete one.
      log::warn("filemanager download interrupted", {{"site_id", site->ID}, {"error", n.error()}});
      c.abandonStream();
      return;
    }
    // A read of zero bytes is the regular end of the file, and the only way to reach EndStream.
    // Both error exits abandon the stream instead, so a shortened download is not finished like a
    // complete one.
    if (*n == 0) break;
    if (!c.Write(std::string_view(buf.data(), *n))) {
      c.abandonStream();
      return;
    }
  }
  c.EndStream();
}

void FileManagerHandler::Upload(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  std::string dir = c.Query("path");
  // The target directory is checked before the body is read, so a bad one costs no spooling. An
  // empty value passes this check.
  if (!isSafeFileManagerPath(dir)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  http::MultipartOptions spool;
  spool.tempDir = uploadTempDir_;
  auto form = http::ReadMultipartForm(c.BodyStream(), c.GetHeader("Content-Type"), spool);
  if (!form) {
    const auto& e = form.error();
    // Over the limit, malformed or abandoned: the engine answers (413, 400) or the client is gone.
    if (e.is(http::kBodyTooLarge) || e.is(http::kBodyMalformed) || e.is(http::kBodyIncomplete)) return;
    if (http::IsMultipartError(e)) return fmRefuse(c, 400, e.msg, "Bad Request");
    log::error("filemanager upload spool failed", {{"site_id", site->ID}, {"error", e}});
    return fmRefuse(c, 500, "internal server error", "Internal Server Error");
  }
  // These are pointers to the form's files, so the form has to outlive both loops below.
  auto files = form->FilesOf("files");
  if (files.empty()) return fmRefuse(c, 400, "no files provided", "Bad Request");
  // Every name is checked before the first file goes out.
  for (const auto* f : files)
    if (!isSafeFileManagerPath(f->filename)) return fmRefuse(c, 400, kFMInvalidPath, "Bad Request");
  // The files go out one after another, and nothing here takes back those already sent. If the
  // third of five fails, the first two have been handed over and the last two are never tried, yet
  // the caller gets a single error.
  for (const auto* f : files) {
    auto content = f->Open();
    if (!content) return fmRefuse(c, 500, "cannot open uploaded file", "Internal Server Error");
    auto client = agentForServerID(c, site->ServerID);
    if (!client) return;
    // Holds the open file by reference, so it is valid only within this round of the loop. The
    // agent client pulls the bytes through it a buffer at a time.
    agent::DataSource source = [&content](char* buf, std::size_t cap) { return content->Read(buf, cap); };
    if (auto st = client->UploadFile(c.Request().cancel, site->LinuxUsername, dir, f->filename, source); !st) {
      log::error("filemanager upload failed", {{"site_id", site->ID}, {"filename", f->filename}, {"error", st.error()}});
      return fmAgentFailure(c, st.error());
    }
  }
  http::Success(c, 200, nullptr, "OK");
}

void FileManagerHandler::DiskUsage(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  // Takes no path: the figure is for the site's Linux user as a whole.
  auto bytes = client->DiskUsage(c.Request().cancel, site->LinuxUsername);
  if (!bytes) {
    log::error("filemanager disk usage failed", {{"site_id", site->ID}, {"error", bytes.error()}});
    return fmAgentFailure(c, bytes.error());
  }
  http::Success(c, 200, boost::json::object{{"bytes", *bytes}}, "OK");
}

// ---- routes that obtain the agent before they read the body ----

void FileManagerHandler::BulkDelete(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  // Asked for before the body is bound, so without an agent the caller gets that answer even if
  // the body is malformed as well. The same holds for transfer and FixPermissions.
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  fmBulkDeleteReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmErrorOnly(c, 400, st.error().msg);
  // One bad path refuses the whole list before anything is deleted.
  for (const auto& p : req.Paths)
    if (!isSafeFileManagerPath(p)) return fmErrorOnly(c, 400, kFMInvalidPath);
  auto data = client->BulkDelete(c.Request().cancel, site->LinuxUsername, req.Paths);
  if (!data) return fmErrorOnly(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "OK");
}

void FileManagerHandler::CopyFile(http::Context& c) { transfer(c, false); }

void FileManagerHandler::MoveFile(http::Context& c) { transfer(c, true); }

void FileManagerHandler::transfer(http::Context& c, bool move) {
  auto site = siteForRoute(c);
  if (!site) return;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  fmTransferReq req;
  if (auto st = http::bindJSON(c, req); !st) return fmErrorOnly(c, 400, st.error().msg);
  if (!fmAllSafe({req.From, req.To})) return fmErrorOnly(c, 400, kFMInvalidPath);
  const auto& cancel = c.Request().cancel;
  // Both calls take the same arguments in the same order, source before target, and share the
  // checks above and the failure answer below.
  auto st = move ? client->MoveFile(cancel, site->LinuxUsername, req.From, req.To)
                 : client->CopyFile(cancel, site->LinuxUsername, req.From, req.To);
  if (!st) return fmErrorOnly(c, 500, st.error().msg);
  http::Success(c, 200, nullptr, move ? "Verschoben" : "Kopiert");
}

void FileManagerHandler::FixPermissions(http::Context& c) {
  auto site = siteForRoute(c);
  if (!site) return;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  // Never refused: without a readable body the whole home is repaired.
  fmFixPermissionsReq req;
  // A failed bind may have left something in the field; clearing it makes the result the same for
  // every unreadable body. A path that was read still goes through the check below.
  if (!http::bindJSON(c, req)) req.Path.clear();
  if (!isSafeFileManagerPath(req.Path)) return fmErrorOnly(c, 400, kFMInvalidPath);
  auto data = client->FixPermissions(c.Request().cancel, site->LinuxUsername, req.Path);
  if (!data) return fmErrorOnly(c, 500, data.error().msg);
  http::Success(c, 200, std::move(*data), "Berechtigungen korrigiert");
}

}  // namespace hd::handlers
