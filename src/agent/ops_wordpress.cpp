/*
 * Turns operations on a WordPress installation into HTTP requests to the agent and turns the
 * answers back into typed results. Apart from the database exports and the migration, a method
 * passes the client, the cancel token, a verb, a path and a request record to ops::exec when a
 * Status is enough, or to ops::fetch when the answer carries data; ops::pick then reduces a
 * decoded answer to one member. Addresses that arrive as separate views are packed by common()
 * first. WPMigrateFromBackup instead builds a multipart request, sends it and decodes the answer
 * itself. No state is kept here between calls.
 */
#include "agent/ops_wordpress.hpp"

#include <tuple>

#include "agent/ops_call.hpp"
#include "agent/ops_multipart.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// Downcasts to the Client that this object is a base part of. The cast is unchecked at run time,
// so calling an operation on a WordPressOperations that is not inside a Client is undefined
// behaviour.
const Client& WordPressOperations::self() const { return static_cast<const Client&>(*this); }

namespace {

// Copies the three views into owned strings, so the record does not depend on the caller's
// buffers. The braces fill WPDetailsRequest by position: all three members are strings, so
// reordering them there would still compile and would send the values under the wrong keys.
WPDetailsRequest common(std::string_view user, std::string_view documentRoot, std::string_view wpPath) {
  return {std::string(user), std::string(documentRoot), std::string(wpPath)};
}

}  // namespace

// The answer is decoded as a WPInstallResponse and reduced to its version string. The timeout
// class is passed on as given, since the caller knows how long the install may take.
Result<std::string> WordPressOperations::WPInstall(const CancelToken& c, const WPInstallRequest& req,
                                                   TimeoutClass cls) const {
  return ops::pick(ops::fetch<WPInstallResponse>(self(), c, "POST", path("/api/v1/wordpress"), req, cls),
                  &WPInstallResponse::WPVersion);
}

// Shares its path with WPInstall; the DELETE verb alone tells the two apart. The installation is
// named in the request body, not in the path.
Status WordPressOperations::WPUninstall(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                        std::string_view wpPath) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/wordpress"), common(user, documentRoot, wpPath));
}

// A read, yet sent as a POST, because the address of the installation travels in the body. The
// whole decoded record is returned, so no ops::pick is needed.
Result<WPDetails> WordPressOperations::WPGetDetails(const CancelToken& c, std::string_view user,
                                                    std::string_view documentRoot, std::string_view wpPath) const {
  return ops::fetch<WPDetails>(self(), c, "POST", path("/api/v1/wordpress/details"), common(user, documentRoot, wpPath));
}

// Each call asks the agent anew; no address is cached here.
Result<std::string> WordPressOperations::WPGenerateLoginURL(const CancelToken& c, std::string_view user,
                                                            std::string_view documentRoot,
                                                            std::string_view wpPath) const {
  return ops::pick(ops::fetch<WPLoginResponse>(self(), c, "POST", path("/api/v1/wordpress/autologin"),
                                               common(user, documentRoot, wpPath)),
                  &WPLoginResponse::RedirectURL);
}

// Changes the installation although it returns a value: a caller that drops the result loses the
// password the agent has just set.
Result<std::string> WordPressOperations::WPResetAdminPassword(const CancelToken& c, std::string_view user,
                                                              std::string_view documentRoot,
                                                              std::string_view wpPath) const {
  return ops::pick(ops::fetch<WPResetPasswordResponse>(self(), c, "POST", path("/api/v1/wordpress/reset-password"),
                                                       common(user, documentRoot, wpPath)),
                  &WPResetPasswordResponse::NewPassword);
}

// The body holds the address alone, so no target version can be given here; WPRollbackCore is the
// call that names one.
Status WordPressOperations::WPUpdateCore(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                         std::string_view wpPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/update-core"), common(user, documentRoot, wpPath));
}

// Plugins and themes share the WPUpdateRequest body, so the path is what decides which of the two
// the slugs refer to.
Status WordPressOperations::WPUpdatePlugins(const CancelToken& c, const WPUpdateRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/update-plugins"), req);
}

Status WordPressOperations::WPUpdateThemes(const CancelToken& c, const WPUpdateRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/update-themes"), req);
}

// The wanted change travels in req.Action. That field is marked omitEmpty, so an Action left at ""
// does not appear in the body at all.
Status WordPressOperations::WPTogglePlugin(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/plugin/toggle"), req);
}

// Reads as a plain install when req.Activate is false, because the flag is then left out of the
// body instead of being sent as false.
Status WordPressOperations::WPInstallPlugin(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/plugin/install"), req);
}

Status WordPressOperations::WPDeletePlugin(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/plugin/delete"), req);
}

// No archive bytes travel in this call: the body carries req.ZipPath, so the ZIP has to be in
// place before the call is made.
Status WordPressOperations::WPUploadPlugin(const CancelToken& c, const WPZipRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/plugin/upload"), req);
}

// Themes have an endpoint of their own for activation and no toggle; the theme's slug goes in
// req.Slug of the record shared with the plugin calls.
Status WordPressOperations::WPActivateTheme(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/theme/activate"), req);
}

Status WordPressOperations::WPInstallTheme(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/theme/install"), req);
}

Status WordPressOperations::WPDeleteTheme(const CancelToken& c, const WPPluginActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/theme/delete"), req);
}

// Same body as WPUploadPlugin, so a plugin ZIP passed here by mistake is not noticed on this side.
Status WordPressOperations::WPUploadTheme(const CancelToken& c, const WPZipRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/theme/upload"), req);
}

// The users come back as raw JSON objects, one per array element. Callers look up the keys
// themselves and must allow for a key that is absent.
Result<std::vector<boost::json::object>> WordPressOperations::WPListUsers(const CancelToken& c, std::string_view user,
                                                                          std::string_view documentRoot,
                                                                          std::string_view wpPath) const {
  return ops::fetch<std::vector<boost::json::object>>(self(), c, "POST", path("/api/v1/wordpress/users"),
                                                      common(user, documentRoot, wpPath));
}

Status WordPressOperations::WPCreateUser(const CancelToken& c, const WPCreateUserRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/users/create"), req);
}

// The user is named by number, not by login name as in WPCreateUser.
Status WordPressOperations::WPDeleteUser(const CancelToken& c, const WPDeleteUserRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/users/delete"), req);
}

// Yields a Status and no password, in contrast to WPResetAdminPassword.
Status WordPressOperations::WPUpdateUserPassword(const CancelToken& c, const WPUserPasswordRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/users/update-password"), req);
}

Status WordPressOperations::WPDBOptimize(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                         std::string_view wpPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/db-optimize"), common(user, documentRoot, wpPath));
}

Status WordPressOperations::WPDBImport(const CancelToken& c, const WPSQLImportRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/db-import"), req);
}

// Goes through ops::exportDB and not ops::fetch, as the answer is a dump and not a JSON envelope
// to decode.
Result<ExportedDump> WordPressOperations::WPExportDB(const CancelToken& c, std::string_view user,
                                                     std::string_view documentRoot, std::string_view wpPath) const {
  return ops::exportDB(self(), c, "/api/v1/wordpress/export-db", common(user, documentRoot, wpPath));
}

// Posts to the same endpoint as WPExportDB, so a change of the path has to be made in both. The
// address comes as a ready record, which skips common().
Result<std::string> WordPressOperations::WPExportDBTo(const CancelToken& c, const WPDetailsRequest& at,
                                                      const DumpSink& sink) const {
  return ops::exportDumpTo(self(), c, "/api/v1/wordpress/export-db", at, sink);
}

Status WordPressOperations::WPSearchReplace(const CancelToken& c, const WPSearchReplaceRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/search-replace"), req);
}

// Takes the same record type as WPDebugMode; a mix-up of the two calls compiles and differs in the
// path alone.
Status WordPressOperations::WPMaintenanceMode(const CancelToken& c, const WPSwitchRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/maintenance-mode"), req);
}

Status WordPressOperations::WPDebugMode(const CancelToken& c, const WPSwitchRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/debug-mode"), req);
}

Result<boost::json::object> WordPressOperations::WPCacheStatus(const CancelToken& c, std::string_view user,
                                                               std::string_view documentRoot,
                                                               std::string_view wpPath) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/cache-status"),
                                         common(user, documentRoot, wpPath));
}

Status WordPressOperations::WPCacheSetup(const CancelToken& c, const WPCacheSetupRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/cache-setup"), req);
}

Status WordPressOperations::WPCacheFlush(const CancelToken& c, const WPDetailsRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/cache-flush"), req);
}

// The report is handed over as the agent's JSON object, without a type that fixes its keys.
Result<boost::json::object> WordPressOperations::WPSecurityScan(const CancelToken& c, std::string_view user,
                                                                std::string_view documentRoot,
                                                                std::string_view wpPath) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/security-scan"),
                                         common(user, documentRoot, wpPath));
}

Result<boost::json::object> WordPressOperations::WPVerifyChecksums(const CancelToken& c, std::string_view user,
                                                                   std::string_view documentRoot,
                                                                   std::string_view wpPath) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/verify-checksums"),
                                         common(user, documentRoot, wpPath));
}

Result<boost::json::object> WordPressOperations::WPHarden(const CancelToken& c, const WPHardenRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/harden"), req);
}

// The command's outcome is returned as a JSON object. A success of this Result means that the
// agent's answer was decoded; what the command itself reported has to be read from the object.
Result<boost::json::object> WordPressOperations::WPRunCLI(const CancelToken& c, const WPCommandRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/wp-cli"), req);
}

Result<boost::json::object> WordPressOperations::WPRollbackCore(const CancelToken& c,
                                                                const WPRollbackCoreRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/rollback-core"), req);
}

// Only the caller can tell how large the copy is, so the timeout class is forwarded and not chosen
// here.
Result<boost::json::object> WordPressOperations::WPClone(const CancelToken& c, const WPCloneRequest& req,
                                                         TimeoutClass cls) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/clone"), req, cls);
}

Result<boost::json::object> WordPressOperations::WPPushToLive(const CancelToken& c, const WPPushRequest& req,
                                                              TimeoutClass cls) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/wordpress/push-to-live"), req, cls);
}

Status WordPressOperations::WPDeleteStaging(const CancelToken& c, const DeleteStagingRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/wordpress/delete-staging"), req);
}

Result<WPMigrateResult> WordPressOperations::WPMigrateFromBackup(
    const CancelToken& c, std::string_view user, std::string_view documentRoot, std::string_view wpPath,
    std::string_view oldURL, std::string_view newURL, std::string_view dbName, std::string_view dbUser,
    std::string_view dbPassword, DataSource backup, std::uint64_t backupSize, std::string_view fileName) const {
  // One boundary serves the part headers, the closing line and the Content-Type, so it is made
  // first; without it no form can be written.
  auto boundary = multipart::newBoundary();
  if (!boundary) return failWrap("create form file", boundary.error());
  std::string head;
  // A form, not a JSON record, so the kinds are checked here: the same as an install's fields,
  // which end in the same search-replace and wp-config.php.
  const std::tuple<std::string_view, std::string_view, Kind> fields[] = {
      {"linux_username", user, kind::login},   {"document_root", documentRoot, kind::path},
      {"wp_path", wpPath, kind::relPath},      {"old_url", oldURL, kind::url},
      {"new_url", newURL, kind::url},          {"db_name", dbName, kind::login},
      {"db_user", dbUser, kind::login},        {"db_password", dbPassword, kind::configSecret(kind::secret.max)}};
  // All eight values are checked before any part is written. They are appended to the form
  // verbatim below, so the check has to come first. The first refused value in table order ends
  // the call with its form name in the error, and nothing has been sent by then.
  for (const auto& [name, value, k] : fields)
    if (auto why = refuseValue(k, value)) return std::unexpected(valueRefusal(name, *why));
  // True for "linux_username" alone: fieldHeader must know which part opens the form, and the
  // other seven fields and the file part follow an earlier one.
  bool first = true;
  for (const auto& [name, value, k] : fields) {
    head += multipart::fieldHeader(*boundary, name, first);
    head += value;
    first = false;
  }
  // The file part goes last, so head holds everything that precedes the backup's bytes and tail
  // everything that follows them. That split lets the backup stream between two short strings.
  head += multipart::fileHeader(*boundary, "file", fileName, false);
  std::string tail = multipart::closing(*boundary);

  Request r;
  r.method = "POST";
  r.path = "/api/v1/wordpress/migrate";
  r.timeout = TimeoutClass::Long;
  r.headers.emplace_back("Content-Type", multipart::contentType(*boundary));
  // The agent reads the form with its length known; the backup streams from its source.
  r.bodyLength = head.size() + backupSize + tail.size();
  // A null source is replaced by one that reports its end at once by returning 0 bytes. The
  // announced length still counts backupSize, so the two agree only when the caller passes 0 for
  // it.
  if (!backup) backup = [](char*, std::size_t) -> Result<std::size_t> { return std::size_t{0}; };
  // head and tail are moved away here, so bodyLength has to be computed before this line. With a
  // head of 900 bytes, a backup of 5000 and a tail of 60, the length is 5960, and the chained
  // reader has to deliver just that many.
  r.bodyReader = multipart::chain(std::move(head), std::move(backup), std::move(tail));
  auto res = self().send(c, std::move(r));
  // No answer arrived. Errors marked kBuildFailed get a different prefix, so that a request that
  // could not be made is told apart from one that failed on its way.
  if (!res) {
    if (res.error().is(kBuildFailed)) return failWrap("create request", res.error());
    return failWrap("agent migrate request", res.error());
  }
  int status = (*res)->status();
  // A status of 399 would still go on to the parser, while 400 ends here with an excerpt of the
  // answer in the error. An answer is read either by errorExcerpt or by parseAnswer, not by both.
  if (status >= 400) return failf("agent migrate HTTP {}: {}", status, errorExcerpt(**res));
  // Parsed as it arrives: the text is never held beside its value.
  Response& resp = **res;
  // Two limits apply: one on the size of the answer's text and one, derived from it, on the memory
  // of the parsed value. resp refers to the object held by res, so res has to stay alive until
  // parsing is done.
  auto v = parseAnswer(resp, kDefaultAnswerLimit, parseMemoryLimit(kDefaultAnswerLimit));
  if (!v) return failWrap("parse migrate response", v.error());
  // The agent wraps its result in an envelope; its data member alone is returned. Malformed JSON
  // and JSON of the wrong shape get the same prefix, "parse migrate response", so the inner error
  // is what distinguishes them.
  wire::Envelope<WPMigrateResult> env;
  if (auto st = wire::decode(*v, env); !st) return failWrap("parse migrate response", st.error());
  return std::move(env.data);
}

}  // namespace hd::agent
