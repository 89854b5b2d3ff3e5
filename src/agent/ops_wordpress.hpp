// Agent operations on WordPress installations. An installation is addressed by the site's
// Linux user, the site's absolute document root and its path below that root.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// The common body of nearly every WordPress request.
struct WPDetailsRequest {
  // The order of these three members is relied on by common(), which fills them by position.
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string WPPath{};
  // Lists the wire name and member of each field, with the kind its value is held to. A member
  // that is missing from the list compiles but never reaches the agent. Derived requests put this
  // tuple in front of their own, so a change here reaches them as well.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPDetailsRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("wp_path", &R::WPPath, kind::relPath));
  }
};

// Repeats the three address members instead of deriving from WPDetailsRequest, as do
// WPUpdateRequest, WPPluginActionRequest and WPSearchReplaceRequest. A change to the address
// fields has to be made in these four as well as in the common record.
struct WPInstallRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string WPPath{};
  std::string DBName{};
  std::string DBUser{};
  // Held to a configSecret, unlike AdminPass, which is a plain secret: the database password ends
  // up in wp-config.php. WPMigrateFromBackup applies the same kind to its own "db_password".
  std::string DBPassword{};
  std::string SiteURL{};
  // The title is bounded by kConfigTextBytes, not by the word or login kinds, as it is free text.
  std::string SiteTitle{};
  std::string AdminUser{};
  std::string AdminEmail{};
  std::string AdminPass{};
  std::string Locale{};
  // Members are bound to wire names by pointer, so their order in the struct is free here; a
  // swapped pointer between two strings would compile and send the wrong value.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPInstallRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("wp_path", &R::WPPath, kind::relPath), field("db_name", &R::DBName, kind::login), field("db_user", &R::DBUser, kind::login),
                  field("db_password", &R::DBPassword, kind::configSecret(kind::secret.max)), field("site_url", &R::SiteURL, kind::url),
                  field("site_title", &R::SiteTitle, kind::configText(kConfigTextBytes)), field("admin_user", &R::AdminUser, kind::login),
                  field("admin_email", &R::AdminEmail, kind::personAddress), field("admin_pass", &R::AdminPass, kind::secret), field("locale", &R::Locale, kind::word));
  }
};

// Body of both WPUpdatePlugins and WPUpdateThemes. It does not say which of the two is meant, so
// the slugs have to fit the method called.
struct WPUpdateRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string WPPath{};
  // The optional keeps "no list given" apart from "an empty list"; setting an empty vector is
  // therefore not the same as leaving the member alone.
  std::optional<std::vector<std::string>> Slugs{};  // null when none were given
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPUpdateRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("wp_path", &R::WPPath, kind::relPath), field("slugs", &R::Slugs, kind::word));
  }
};

// One body for six calls: toggle, install and delete of a plugin, and activate, install and delete
// of a theme. The optional members at the end serve some of them only.
struct WPPluginActionRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string WPPath{};
  // Names a plugin or a theme, depending on the method the record is passed to.
  std::string Slug{};
  std::string Action{};     // set by the toggle
  bool Activate = false;  // set by the installs
  // Both "action" and "activate" are marked omitEmpty, so calls that do not use them send no trace
  // of them. A delete with both at their defaults carries four fields: the three of the address
  // and "slug".
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPPluginActionRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("wp_path", &R::WPPath, kind::relPath), field("slug", &R::Slug, kind::word), field("action", &R::Action, kind::word, omitEmpty),
                  field("activate", &R::Activate, omitEmpty));
  }
};

// Both addresses are held to the url kind, the same as "old_url" and "new_url" in the migration
// form, so a bare text fragment is not what this record is meant for.
struct WPSearchReplaceRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string WPPath{};
  std::string OldURL{};
  std::string NewURL{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPSearchReplaceRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("wp_path", &R::WPPath, kind::relPath), field("old_url", &R::OldURL, kind::url), field("new_url", &R::NewURL, kind::url));
  }
};

// The bodies of the operations on one installation: its common members, then the operation's.
// A ZIP that lies on the server already, inside the site's home.
struct WPZipRequest : WPDetailsRequest {
  // Held to the filePath kind, not to relPath as WPPath is.
  std::string ZipPath{};
  // Sent even when false, since its field lacks the omitEmpty that WPPluginActionRequest puts on
  // its own flag.
  bool Activate = false;
  // Hides the base's function of the same name, so the base's fields have to be joined in by hand.
  // The result has five entries: three of the address, then "zip_path" and "activate". Without the
  // tuple_cat the request would name no installation.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPZipRequest;
    return std::tuple_cat(WPDetailsRequest::wireFields(),
                          fields(field("zip_path", &R::ZipPath, kind::filePath), field("activate", &R::Activate)));
  }
};

// wp-cli takes these as arguments: a leading "-" would be read as its own option.
struct WPCreateUserRequest : WPDetailsRequest {
  // As the base is part of the aggregate, braces must nest: the address comes first in its own
  // pair, then Username and the rest.
  std::string Username{};
  std::string Email{};
  // Chosen by the caller and held to the same kind as the administrator's password in
  // WPInstallRequest.
  std::string Password{};
  std::string Role{};  // "" leaves the choice to the agent
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPCreateUserRequest;
    return std::tuple_cat(WPDetailsRequest::wireFields(),
                          fields(field("username", &R::Username, kind::login), field("email", &R::Email, kind::personAddress),
                                 field("password", &R::Password, kind::secret), field("role", &R::Role, kind::word)));
  }
};

// The numbers carry no kind, so their values are not narrowed by the field list; a sensible id is
// up to the caller.
struct WPDeleteUserRequest : WPDetailsRequest {
  // The default 0 is sent like any other number. A caller that forgets to set it gets no complaint
  // from this type.
  std::int64_t UserID = 0;
  // Also sent when left at 0, so the agent sees the key in either case and has to interpret the
  // zero itself.
  std::int64_t ReassignTo = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPDeleteUserRequest;
    return std::tuple_cat(WPDetailsRequest::wireFields(),
                          fields(field("user_id", &R::UserID), field("reassign_to", &R::ReassignTo)));
  }
};

// Adds the plugin's name to the common address; the status and flush calls get by with the address
// alone.
struct WPCacheSetupRequest : WPDetailsRequest {
  std::string Plugin{};
  static constexpr auto wireFields() {
    // The address fields come first and "plugin" fourth, in the same pattern as the other derived
    // requests.
    return std::tuple_cat(WPDetailsRequest::wireFields(),
                          wire::fields(wire::field("plugin", &WPCacheSetupRequest::Plugin, kind::word)));
  }
};

struct WPRollbackCoreRequest : WPDetailsRequest {
  // The version to go back to, as text: held to the word kind and not parsed on this side.
  std::string Version{};
  static constexpr auto wireFields() {
    return std::tuple_cat(WPDetailsRequest::wireFields(),
                          wire::fields(wire::field("version", &WPRollbackCoreRequest::Version, kind::word)));
  }
};

using WPSwitchRequest = AppSwitchRequest<WPDetailsRequest>;
using WPSQLImportRequest = AppSQLImportRequest<WPDetailsRequest>;
using WPUserPasswordRequest = AppUserPasswordRequest<WPDetailsRequest>;
using WPHardenRequest = AppHardenRequest<WPDetailsRequest>;
using WPCommandRequest = AppCommandRequest<WPDetailsRequest>;
using WPCloneRequest = AppCloneRequest<WPDetailsRequest>;
using WPPushRequest = AppPushRequest<WPDetailsRequest>;

// A plugin or a theme.
struct WPPlugin {
  std::string Name{};
  std::string Status{};
  std::string Version{};
  std::string Update{};  // "available" when an update exists
  // Fields of an answer carry no kind, here and in the other answer types below: kinds belong to
  // the values that are sent out. Text from an installation therefore arrives without such a
  // check, and callers that display or reuse it have to treat it accordingly.
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("name", &WPPlugin::Name), field("status", &WPPlugin::Status),
                  field("version", &WPPlugin::Version), field("update", &WPPlugin::Update));
  }
};

// The answer of WPGetDetails, handed to the caller whole.
struct WPDetails {
  std::string WPVersion{};
  std::string SiteURL{};
  std::string SiteTitle{};
  std::string AdminUser{};
  // Elements are decoded through WPPlugin's own field list, so a field added there shows up in
  // both this list and Themes.
  std::vector<WPPlugin> Plugins{};
  std::vector<WPPlugin> Themes{};
  std::string CoreUpdate{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WPDetails;
    return fields(field("wp_version", &R::WPVersion), field("site_url", &R::SiteURL),
                  field("site_title", &R::SiteTitle), field("admin_user", &R::AdminUser),
                  field("plugins", &R::Plugins), field("themes", &R::Themes), field("core_update", &R::CoreUpdate));
  }
};

// A wrapper around one member, which gives ops::fetch a type to decode into; WPInstall hands out
// the string alone.
struct WPInstallResponse {
  std::string WPVersion{};  // the installed version
  static constexpr auto wireFields() { return wire::fields(wire::field("wp_version", &WPInstallResponse::WPVersion)); }
};

struct WPLoginResponse {
  // Whoever holds this address can use it to sign in, so it deserves the same care as a password
  // and has no place in a log.
  std::string RedirectURL{};  // signs the administrator in
  static constexpr auto wireFields() { return wire::fields(wire::field("redirect_url", &WPLoginResponse::RedirectURL)); }
};

struct WPResetPasswordResponse {
  // Readable text, passed on to the caller as an ordinary string.
  std::string NewPassword{};  // chosen by the agent
  static constexpr auto wireFields() {
    return wire::fields(wire::field("new_password", &WPResetPasswordResponse::NewPassword));
  }
};

// Decoded by WPMigrateFromBackup itself from the envelope, not through ops::fetch, and returned
// whole.
struct WPMigrateResult {
  std::string WPVersion{};
  std::string SiteTitle{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("wp_version", &WPMigrateResult::WPVersion), field("site_title", &WPMigrateResult::SiteTitle));
  }
};

// A base part of Client that groups its WordPress calls. It has no data members and every method
// is const; all of them reach the connection through self(). Failures come back in the Status or
// Result. String views are needed for the duration of the call only, as the requests are built
// from copies.
class WordPressOperations {
 public:
  // The installed version. A real install outlasts the 30-second class: callers pass the
  // 4-hour class with a deadline of their own.
  Result<std::string> WPInstall(const CancelToken& c, const WPInstallRequest& req,
                                TimeoutClass cls = TimeoutClass::Short) const;
  // Addressed by three separate views of the same type: the compiler does not notice when two of
  // them are swapped.
  Status WPUninstall(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                     std::string_view wpPath) const;
  Result<WPDetails> WPGetDetails(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                 std::string_view wpPath) const;
  // The address that signs the administrator in.
  Result<std::string> WPGenerateLoginURL(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                         std::string_view wpPath) const;
  // The new password the agent chose.
  Result<std::string> WPResetAdminPassword(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                           std::string_view wpPath) const;
  // Reports success or failure only; the version reached can be read afterwards with WPGetDetails.
  Status WPUpdateCore(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                      std::string_view wpPath) const;
  Status WPUpdatePlugins(const CancelToken& c, const WPUpdateRequest& req) const;
  Status WPUpdateThemes(const CancelToken& c, const WPUpdateRequest& req) const;
  // The one plugin call that relies on req.Action.
  Status WPTogglePlugin(const CancelToken& c, const WPPluginActionRequest& req) const;
  Status WPInstallPlugin(const CancelToken& c, const WPPluginActionRequest& req) const;
  Status WPDeletePlugin(const CancelToken& c, const WPPluginActionRequest& req) const;
  // Needs the ZIP to be on the server beforehand, as the body carries its path and not its
  // content.
  Status WPUploadPlugin(const CancelToken& c, const WPZipRequest& req) const;
  Status WPActivateTheme(const CancelToken& c, const WPPluginActionRequest& req) const;
  Status WPInstallTheme(const CancelToken& c, const WPPluginActionRequest& req) const;
  Status WPDeleteTheme(const CancelToken& c, const WPPluginActionRequest& req) const;
  Status WPUploadTheme(const CancelToken& c, const WPZipRequest& req) const;
  // Untyped, so the keys of the objects are a matter between the agent and the caller.
  Result<std::vector<boost::json::object>> WPListUsers(const CancelToken& c, std::string_view user,
                                                       std::string_view documentRoot, std::string_view wpPath) const;
  Status WPCreateUser(const CancelToken& c, const WPCreateUserRequest& req) const;
  // Set both ids in the request: each has a default of 0 that is sent as it stands.
  Status WPDeleteUser(const CancelToken& c, const WPDeleteUserRequest& req) const;
  Status WPUpdateUserPassword(const CancelToken& c, const WPUserPasswordRequest& req) const;
  Status WPDBOptimize(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                      std::string_view wpPath) const;
  Status WPDBImport(const CancelToken& c, const WPSQLImportRequest& req) const;
  // The raw dump (not an envelope) on the 4-hour class; any status below 400 is success.
  Result<ExportedDump> WPExportDB(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                  std::string_view wpPath) const;
  // The same dump handed to `sink` as it arrives; its "Content-Disposition".
  Result<std::string> WPExportDBTo(const CancelToken& c, const WPDetailsRequest& at, const DumpSink& sink) const;
  // Rewrites within the existing installation; to bring in a backup and change its address in one
  // go there is WPMigrateFromBackup.
  Status WPSearchReplace(const CancelToken& c, const WPSearchReplaceRequest& req) const;
  Status WPMaintenanceMode(const CancelToken& c, const WPSwitchRequest& req) const;
  Status WPDebugMode(const CancelToken& c, const WPSwitchRequest& req) const;
  Result<boost::json::object> WPCacheStatus(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                            std::string_view wpPath) const;
  Status WPCacheSetup(const CancelToken& c, const WPCacheSetupRequest& req) const;
  // Takes the address as a ready record, unlike WPCacheStatus, which takes three views.
  Status WPCacheFlush(const CancelToken& c, const WPDetailsRequest& at) const;
  // This and the other calls that return a JSON object leave its reading to the caller.
  Result<boost::json::object> WPSecurityScan(const CancelToken& c, std::string_view user,
                                             std::string_view documentRoot, std::string_view wpPath) const;
  Result<boost::json::object> WPVerifyChecksums(const CancelToken& c, std::string_view user,
                                                std::string_view documentRoot, std::string_view wpPath) const;
  Result<boost::json::object> WPHarden(const CancelToken& c, const WPHardenRequest& req) const;
  Result<boost::json::object> WPRunCLI(const CancelToken& c, const WPCommandRequest& req) const;
  Result<boost::json::object> WPRollbackCore(const CancelToken& c, const WPRollbackCoreRequest& req) const;
  // A copy outlasts the 30-second class: callers pass the 4-hour class with a deadline.
  Result<boost::json::object> WPClone(const CancelToken& c, const WPCloneRequest& req,
                                      TimeoutClass cls = TimeoutClass::Short) const;
  // Defaults to the short class just as WPClone does, so a push that takes longer needs its caller
  // to name another class.
  Result<boost::json::object> WPPushToLive(const CancelToken& c, const WPPushRequest& req,
                                           TimeoutClass cls = TimeoutClass::Short) const;
  Status WPDeleteStaging(const CancelToken& c, const DeleteStagingRequest& req) const;
  // Posts the eight text fields and the backup as the file part "file" on the 4-hour class,
  // the backup streamed from its source with the form's exact Content-Length: the source
  // must yield exactly `backupSize` bytes.
  Result<WPMigrateResult> WPMigrateFromBackup(const CancelToken& c, std::string_view user,
                                              std::string_view documentRoot, std::string_view wpPath,
                                              std::string_view oldURL, std::string_view newURL,
                                              std::string_view dbName, std::string_view dbUser,
                                              std::string_view dbPassword, DataSource backup,
                                              std::uint64_t backupSize, std::string_view fileName) const;

 private:
  // The way from this base part to the Client that sends the requests; defined in the source file,
  // where the full Client type is known.
  const Client& self() const;
};

}  // namespace hd::agent
