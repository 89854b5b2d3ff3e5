/*
 * Turns calls for Joomla and PrestaShop installations and for the web application firewall into
 * single requests to the agent. Each operation builds a request record, names a fixed path and
 * hands both to a shared helper: `ops::exec` where only success matters, `ops::fetch` where the
 * answer is returned, with `ops::pick` or `ops::member` reducing it to one value. The operations
 * keep no state and reach the connection through `self()`. `JoomlaGetDetails` is the exception to
 * the pattern, as it repairs the answer before decoding it.
 */
#include "agent/ops_apps.hpp"

#include "agent/ops_call.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// The cast is unchecked and holds only because `Client` inherits this class through `Operations`.
// An `AppOperations` object that is not part of a `Client` must never call an operation.
const Client& AppOperations::self() const { return static_cast<const Client&>(*this); }

// Only four forms count as true: the boolean, the integer 1, "1" and "true". So 2, "True", "yes"
// and null all give false, and no input is an error. Both integer kinds are tested because a JSON
// value may hold its number as either.
bool FlexBool(const boost::json::value& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() == 1;
  if (v.is_uint64()) return v.get_uint64() == 1;
  if (v.is_string()) return v.get_string() == "1" || v.get_string() == "true";
  return false;  // 1.0 and every other form, as the raw JSON text is not exactly "1"
}

namespace {

// Fills the record by position and copies the three texts. All have the same type, so swapped
// arguments still compile and would point the agent at the wrong place; keep the order user,
// document root, Joomla path.
JoomlaDetailsRequest common(std::string_view user, std::string_view documentRoot, std::string_view joomlaPath) {
  return {std::string(user), std::string(documentRoot), std::string(joomlaPath)};
}

}  // namespace

// An installation can outlast the short class, hence `ops::Long`, the 4-hour time-out. Of the
// whole answer only the installed version is handed back; an error passes through in its place.
Result<std::string> AppOperations::JoomlaInstall(const CancelToken& c, const JoomlaInstallRequest& req) const {
  return ops::pick(ops::fetch<JoomlaInstallResponse>(self(), c, "POST", path("/api/v1/joomla"), req, ops::Long),
                  &JoomlaInstallResponse::JoomlaVersion);
}

// The one operation here sent as DELETE. The installation is still named in the body, not in the
// address, so the body must not be dropped.
Status AppOperations::JoomlaUninstall(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                      std::string_view joomlaPath) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/joomla"), common(user, documentRoot, joomlaPath));
}

// Works in three steps whose order matters: fetch the answer as plain JSON, rewrite each
// template's "home" as a real boolean, then decode into the record. Fetching `JoomlaDetails`
// directly would fail on a template whose flag came as "1".
Result<JoomlaDetails> AppOperations::JoomlaGetDetails(const CancelToken& c, std::string_view user,
                                                      std::string_view documentRoot,
                                                      std::string_view joomlaPath) const {
  auto raw = ops::fetch<boost::json::value>(self(), c, "POST", path("/api/v1/joomla/details"),
                                            common(user, documentRoot, joomlaPath));
  if (!raw) return std::unexpected(raw.error());
  // "home" comes as 1, "1", true, "true" or anything else; read it before the strict decode.
  if (auto* d = raw->if_object()) {
    // A missing or differently shaped "templates" is left as it is, so that the decode below
    // decides whether it is acceptable.
    if (auto* ts = d->if_contains("templates"); ts && ts->is_array()) {
      // The change is made in place in `raw`: "home": "1" becomes true and "home": 0 becomes
      // false. The `contains` test is needed because `at` throws on a missing key; a template
      // without the member stays without it.
      for (auto& t : ts->get_array())
        if (auto* o = t.if_object(); o && o->contains("home")) (*o)["home"] = FlexBool(o->at("home"));
    }
  }
  JoomlaDetails out;
  // This decode runs outside the common call, so the usual "agent: decode response" text is added
  // by hand and callers see the same wording for either failure.
  if (auto st = wire::decode(*raw, out, "data"); !st) return failWrap("agent: decode response", st.error());
  return out;
}

Result<std::string> AppOperations::JoomlaGenerateLoginURL(const CancelToken& c, std::string_view user,
                                                          std::string_view documentRoot,
                                                          std::string_view joomlaPath) const {
  return ops::pick(ops::fetch<JoomlaLoginResponse>(self(), c, "POST", path("/api/v1/joomla/autologin"),
                                                   common(user, documentRoot, joomlaPath)),
                  &JoomlaLoginResponse::RedirectURL);
}

// The request carries no password; the new one is known only from the answer. If the answer is
// lost on the way, the caller cannot tell what the password is now.
Result<std::string> AppOperations::JoomlaResetAdminPassword(const CancelToken& c, std::string_view user,
                                                            std::string_view documentRoot,
                                                            std::string_view joomlaPath) const {
  return ops::pick(ops::fetch<JoomlaResetPasswordResponse>(self(), c, "POST", path("/api/v1/joomla/reset-password"),
                                                           common(user, documentRoot, joomlaPath)),
                  &JoomlaResetPasswordResponse::NewPassword);
}

Status AppOperations::JoomlaUpdateCore(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                       std::string_view joomlaPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/update-core"), common(user, documentRoot, joomlaPath));
}

Status AppOperations::JoomlaUpdateExtensions(const CancelToken& c, const JoomlaUpdateRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/update-extensions"), req);
}

// Toggle, install and remove take the same request record and differ only in the path. Nothing in
// the type stops a record meant for one action from being sent to another, so check the path when
// copying one of these.
Status AppOperations::JoomlaToggleExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/extension/toggle"), req);
}

Status AppOperations::JoomlaInstallExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/extension/install"), req);
}

Status AppOperations::JoomlaRemoveExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/extension/remove"), req);
}

// `client` is a plain value sent along with the template's number; it has nothing to do with the
// `Client` class that carries the call.
Status AppOperations::JoomlaActivateTemplate(const CancelToken& c, const JoomlaDetailsRequest& at,
                                             std::int64_t templateID, std::string_view client) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/template/activate"),
                   JoomlaTemplateRequest{at, templateID, std::string(client)});
}

// There are two things to test before using the list: the result may be an error, and a successful
// result may hold no list at all, which is distinct from an empty one.
Result<std::optional<std::vector<boost::json::object>>> AppOperations::JoomlaListUsers(
    const CancelToken& c, std::string_view user, std::string_view documentRoot, std::string_view joomlaPath) const {
  return ops::fetch<std::optional<std::vector<boost::json::object>>>(self(), c, "POST", path("/api/v1/joomla/users"),
                                                                     common(user, documentRoot, joomlaPath));
}

// Five texts in a row go into the record by position. `name` comes before `username`, and swapping
// them, or the email and the password, compiles without a warning.
Status AppOperations::JoomlaCreateUser(const CancelToken& c, const JoomlaDetailsRequest& at, std::string_view name,
                                       std::string_view username, std::string_view email, std::string_view password,
                                       std::string_view group) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/users/create"),
                   JoomlaCreateUserRequest{at, std::string(name), std::string(username), std::string(email),
                                           std::string(password), std::string(group)});
}

Status AppOperations::JoomlaDeleteUser(const CancelToken& c, const JoomlaDetailsRequest& at,
                                       std::int64_t userID) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/users/delete"), JoomlaUserRequest{at, userID});
}

// Here the caller chooses the password, unlike in `JoomlaResetAdminPassword`, so nothing but
// success or failure comes back.
Status AppOperations::JoomlaUpdateUserPassword(const CancelToken& c, const JoomlaDetailsRequest& at,
                                               std::int64_t userID, std::string_view password) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/users/update-password"),
                   JoomlaUserPasswordRequest{at, userID, std::string(password)});
}

// Reads the single member "language" without a record of its own. The reading path ends in "/get";
// the bare "/language" path belongs to the setter below, so the two must not be mixed up.
Result<std::string> AppOperations::JoomlaGetLanguage(const CancelToken& c, std::string_view user,
                                                     std::string_view documentRoot,
                                                     std::string_view joomlaPath) const {
  return ops::member<"language", std::string>(self(), c, "POST", path("/api/v1/joomla/language/get"),
                                              common(user, documentRoot, joomlaPath));
}

Status AppOperations::JoomlaSetLanguage(const CancelToken& c, const JoomlaDetailsRequest& at,
                                        std::string_view language) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/language"), JoomlaLanguageRequest{at, std::string(language)});
}

// Switching on and off share one path; only the flag in the body tells them apart.
Status AppOperations::JoomlaMaintenanceMode(const CancelToken& c, const JoomlaDetailsRequest& at, bool enable) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/maintenance-mode"), JoomlaSwitchRequest{at, enable});
}

Status AppOperations::JoomlaCacheClean(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                       std::string_view joomlaPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/cache-clean"), common(user, documentRoot, joomlaPath));
}

Status AppOperations::JoomlaDBOptimize(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                       std::string_view joomlaPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/db-optimize"), common(user, documentRoot, joomlaPath));
}

// Sends the path of the SQL file, not its contents, so the file must already be where the agent
// can read it under that path.
Status AppOperations::JoomlaDBImport(const CancelToken& c, const JoomlaDetailsRequest& at,
                                     std::string_view sqlPath) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/db-import"), JoomlaSQLImportRequest{at, std::string(sqlPath)});
}

// Returns the dump as one result; for a large database `JoomlaExportDBTo` passes it on in pieces
// instead.
Result<ExportedDump> AppOperations::JoomlaExportDB(const CancelToken& c, std::string_view user,
                                                   std::string_view documentRoot,
                                                   std::string_view joomlaPath) const {
  return ops::exportDB(self(), c, "/api/v1/joomla/export-db", common(user, documentRoot, joomlaPath));
}

// Uses the same endpoint as `JoomlaExportDB`. The sink may already have taken part of the dump
// when an error is returned, so the caller must discard what it wrote unless the call succeeds.
Result<std::string> AppOperations::JoomlaExportDBTo(const CancelToken& c, const JoomlaDetailsRequest& at,
                                                    const DumpSink& sink) const {
  return ops::exportDumpTo(self(), c, "/api/v1/joomla/export-db", at, sink);
}

// From here to `JoomlaPushToLive` the answers are returned as plain JSON objects. Their members
// are not checked against a record, so callers must test for each one they read, and a member the
// agent adds reaches them without a change here.
Result<boost::json::object> AppOperations::JoomlaSecurityScan(const CancelToken& c, std::string_view user,
                                                              std::string_view documentRoot,
                                                              std::string_view joomlaPath) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/joomla/security-scan"),
                                         common(user, documentRoot, joomlaPath));
}

Result<boost::json::object> AppOperations::JoomlaHarden(const CancelToken& c, const JoomlaHardenRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/joomla/harden"), req);
}

Result<boost::json::object> AppOperations::JoomlaRunCLI(const CancelToken& c, const JoomlaCommandRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/joomla/cli"), req);
}

// Cloning and pushing to live both pass `ops::Long`, as their running time depends on the size of
// the site; the scan, hardening and command calls above do not.
Result<boost::json::object> AppOperations::JoomlaClone(const CancelToken& c, const JoomlaCloneRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/joomla/clone"), req, ops::Long);
}

Result<boost::json::object> AppOperations::JoomlaPushToLive(const CancelToken& c,
                                                            const JoomlaPushRequest& req) const {
  return ops::fetch<boost::json::object>(self(), c, "POST", path("/api/v1/joomla/push-to-live"), req,
                                         ops::Long);
}

// Takes the staging copy's parts one by one instead of a `JoomlaDetailsRequest`. Since this
// deletes things and all four values are texts, the order of path, database name, nginx
// configuration and Linux user has to match the record exactly.
Status AppOperations::JoomlaDeleteStaging(const CancelToken& c, std::string_view stagingPath,
                                          std::string_view stagingDBName, std::string_view nginxConfigPath,
                                          std::string_view linuxUsername) const {
  return ops::exec(self(), c, "POST", path("/api/v1/joomla/delete-staging"),
                   DeleteStagingRequest{std::string(stagingPath), std::string(stagingDBName),
                                              std::string(nginxConfigPath), std::string(linuxUsername)});
}

// Returns the agent's whole answer, whereas `JoomlaInstall` keeps only the version.
Result<PSInstallResponse> AppOperations::PSInstall(const CancelToken& c, const PSInstallRequest& req) const {
  return ops::fetch<PSInstallResponse>(self(), c, "POST", path("/api/v1/prestashop"), req, ops::Long);
}

Result<std::vector<PSScanResult>> AppOperations::PSScan(const CancelToken& c, const PSScanRequest& req) const {
  return ops::fetch<std::vector<PSScanResult>>(self(), c, "POST", path("/api/v1/prestashop/scan"), req);
}

Result<PSDetails> AppOperations::PSDetailsCall(const CancelToken& c, const PSDetailsRequest& req) const {
  return ops::fetch<PSDetails>(self(), c, "POST", path("/api/v1/prestashop/details"), req);
}

// As with `JoomlaListUsers`, success may still mean that no list was given, so test the optional
// before using it. `PSScan` above returns a plain vector and has no such case.
Result<std::optional<std::vector<PSModule>>> AppOperations::PSModulesList(const CancelToken& c,
                                                                          const PSDetailsRequest& req) const {
  return ops::fetch<std::optional<std::vector<PSModule>>>(self(), c, "POST", path("/api/v1/prestashop/modules/list"), req);
}

// Picks out `AdminPath`, where the Joomla counterpart picks `RedirectURL`; do not treat the two
// results as interchangeable.
Result<std::string> AppOperations::PSAutoLogin(const CancelToken& c, const PSDetailsRequest& req) const {
  return ops::pick(ops::fetch<PSAutoLoginResponse>(self(), c, "POST", path("/api/v1/prestashop/autologin"), req),
                  &PSAutoLoginResponse::AdminPath);
}

// Deletion is a POST to a path of its own, not a DELETE on the installation path as in
// `JoomlaUninstall`.
Status AppOperations::PSDelete(const CancelToken& c, const PSDetailsRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/prestashop/delete"), req);
}

Result<WAFLogsResponse> AppOperations::GetWAFLogs(const CancelToken& c, std::string_view domain, int limit,
                                                  int offset) const {
  // An empty domain leaves the filter out instead of sending a blank one. The limit and offset are
  // sent as given, without a range check: the third page of 50 entries is limit 50, offset 100.
  auto q = Query()
               .addIf(!domain.empty(), "domain", domain)
               .add("limit", std::to_string(limit))
               .add("offset", std::to_string(offset))
               .ordered();
  return ops::fetch<WAFLogsResponse>(self(), c, "GET", path("/api/v1/waf/logs", {}, q));
}

// The user fills the {user} placeholder and is escaped as one path segment, so a slash in it
// cannot lead to another endpoint.
Result<WAFExclusionsResponse> AppOperations::GetWAFExclusions(const CancelToken& c, std::string_view user) const {
  return ops::fetch<WAFExclusionsResponse>(self(), c, "GET", path("/api/v1/waf/exclusions/{user}", {user}));
}

Result<WAFExclusionsResponse> AppOperations::SaveWAFExclusions(const CancelToken& c, std::string_view user,
                                                               const std::vector<std::int64_t>& ruleIDs) const {
  // The list is encoded here because the body is put together by hand. A failure returns before
  // anything is sent, with the same text the common call uses for a body it cannot encode.
  auto ids = wire::encode(ruleIDs);
  if (!ids) return failWrap("agent: marshal request body", ids.error());
  // The encoded list is moved into the body, so `ids` must not be used afterwards. The answer has
  // the same type as that of `GetWAFExclusions`.
  return ops::fetch<WAFExclusionsResponse>(self(), c, "POST", path("/api/v1/waf/exclusions/{user}", {user}),
                                           Object{{"rule_ids", std::move(*ids)}});
}

}  // namespace hd::agent
