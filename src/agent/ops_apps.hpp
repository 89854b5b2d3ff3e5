// Agent operations on Joomla installations and PrestaShop shops (addressed like WordPress:
// Linux user, absolute document root, path below it) and on the web application firewall.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// The common body of nearly every Joomla request.
struct JoomlaDetailsRequest {
  // The three location members that JoomlaTemplateRequest, JoomlaCreateUserRequest and the App*
  // aliases inherit. A member added here, with its entry in wireFields, reaches those bodies too,
  // but not JoomlaInstallRequest, JoomlaUpdateRequest or JoomlaExtensionActionRequest, which
  // declare the same three themselves.
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string JoomlaPath{};
  // Ties a JSON key to a member pointer and, for requests, to the kind its value must hold at the
  // client. Static and constexpr, so a derived record can splice the result into its own
  // description without an object.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaDetailsRequest;
    // The keys are the contract with the agent and are independent of the C++ names: renaming a
    // member is harmless, changing a string here changes the request.
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("joomla_path", &R::JoomlaPath, kind::relPath));
  }
};

// Does not derive from JoomlaDetailsRequest, so a change to the location keys or their kinds must
// be repeated here by hand.
struct JoomlaInstallRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string JoomlaPath{};
  std::string DBName{};
  std::string DBUser{};
  // Described with configSecret, whose limit is taken from kind::secret.max: changing the bound of
  // kind::secret moves this one as well. AdminPass uses kind::secret itself, so the two passwords
  // are held to different kinds.
  std::string DBPassword{};
  std::string SiteURL{};
  std::string SiteName{};
  // Sent as "admin_user", separately from AdminUsername below, which goes out as "admin_username".
  // Both hold kind::login and neither is filled from the other here, so the caller sets the two.
  std::string AdminUser{};
  std::string AdminUsername{};
  std::string AdminEmail{};
  std::string AdminPass{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaInstallRequest;
    // No entry has omitEmpty, so a member left unset is still part of the request as an empty
    // string rather than a missing key.
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("joomla_path", &R::JoomlaPath, kind::relPath), field("db_name", &R::DBName, kind::login), field("db_user", &R::DBUser, kind::login),
                  field("db_password", &R::DBPassword, kind::configSecret(kind::secret.max)), field("site_url", &R::SiteURL, kind::url),
                  field("site_name", &R::SiteName, kind::configText(kConfigTextBytes)), field("admin_user", &R::AdminUser, kind::login),
                  field("admin_username", &R::AdminUsername, kind::login), field("admin_email", &R::AdminEmail, kind::personAddress),
                  field("admin_pass", &R::AdminPass, kind::secret));
  }
};

struct JoomlaUpdateRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string JoomlaPath{};
  // An engaged but empty vector is a different value from nullopt, so a caller must not use {} to
  // mean "no list given". The entry below has no omitEmpty, which keeps the key in the body in
  // both cases.
  std::optional<std::vector<std::int64_t>> ExtensionIDs{};  // null when the caller gave no list
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaUpdateRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("joomla_path", &R::JoomlaPath, kind::relPath), field("extension_ids", &R::ExtensionIDs));
  }
};

// The toggle sends the id (and "enable" when switching on), the install slug and url,
// the removal the id.
struct JoomlaExtensionActionRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string JoomlaPath{};
  // Zero doubles as "not set": omitEmpty drops the key then, so an id of 0 cannot be sent through
  // this record.
  std::int64_t ExtensionID = 0;
  std::string Slug{};
  std::string URL{};  // the package address to install from
  // False is expressed by leaving the key out. Switching extension 42 off sends the location and
  // "extension_id": 42; switching it on adds "enable": true.
  bool Enable = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaExtensionActionRequest;
    // One record serves three operations because omitEmpty removes what an operation leaves unset.
    // The location entries lack it and are sent regardless. Dropping omitEmpty from an entry would
    // add an empty slug, an empty url, a zero id or a false flag to requests that do not use it.
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("joomla_path", &R::JoomlaPath, kind::relPath), field("extension_id", &R::ExtensionID, omitEmpty),
                  field("slug", &R::Slug, kind::word, omitEmpty), field("url", &R::URL, kind::url, omitEmpty),
                  field("enable", &R::Enable, omitEmpty));
  }
};

// Names the key the version travels under. JoomlaInstall gives its own caller the bare version
// string, not this record.
struct JoomlaInstallResponse {
  std::string JoomlaVersion{};
  static constexpr auto wireFields() {
    return wire::fields(wire::field("joomla_version", &JoomlaInstallResponse::JoomlaVersion));
  }
};

struct JoomlaLoginResponse {
  // A login address, returned by JoomlaGenerateLoginURL as a plain string. Response fields here
  // carry no kind, so this description puts no limit on the text.
  std::string RedirectURL{};
  static constexpr auto wireFields() { return wire::fields(wire::field("redirect_url", &JoomlaLoginResponse::RedirectURL)); }
};

struct JoomlaResetPasswordResponse {
  // The request has no member for a wanted password, so this answer is how the caller learns the
  // new one. To set a password of the caller's choice, use JoomlaUpdateUserPassword.
  std::string NewPassword{};  // chosen by the agent
  static constexpr auto wireFields() {
    return wire::fields(wire::field("new_password", &JoomlaResetPasswordResponse::NewPassword));
  }
};

// One entry of JoomlaDetails::Extensions. Enabled and Protected are real booleans, while Update is
// text.
struct JoomlaExtension {
  std::string Name{};
  std::string Element{};
  std::string Type{};
  bool Enabled = false;
  std::string Version{};
  // A word rather than a flag: compare it with "available" instead of testing for a non-empty
  // string.
  std::string Update{};  // "available" when an update exists
  bool Protected = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaExtension;
    return fields(field("name", &R::Name), field("element", &R::Element), field("type", &R::Type),
                  field("enabled", &R::Enabled), field("version", &R::Version), field("update", &R::Update),
                  field("protected", &R::Protected));
  }
};

// The lenient boolean of a template's "home": the number 1, the string "1", true and the
// string "true" read as true, every other JSON value as false; reading never fails.
bool FlexBool(const boost::json::value& v);

// One entry of JoomlaDetails::Templates. ID and Client correspond to the templateID and client
// that JoomlaActivateTemplate takes.
struct JoomlaTemplate {
  std::int64_t ID = 0;
  std::string Template{};
  std::string Title{};
  // The lenient reading has a narrow idea of true: "1" and 1 give true, but 2, "yes" or a language
  // tag such as "en-GB" give false, without an error.
  bool Home = false;  // read with FlexBool
  // Inside this struct the name Client means this string and hides the class hd::agent::Client;
  // write the qualified name if the class is needed here.
  std::string Client{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaTemplate;
    return fields(field("id", &R::ID), field("template", &R::Template), field("title", &R::Title),
                  field("home", &R::Home), field("client", &R::Client));
  }
};

// The full picture of one installation as JoomlaGetDetails returns it. The two lists nest records
// that bring their own wireFields, so a new key of an extension or template is added there, not
// here.
struct JoomlaDetails {
  std::string JoomlaVersion{};
  std::string SiteURL{};
  std::string SiteTitle{};
  std::string AdminUser{};
  std::vector<JoomlaExtension> Extensions{};
  std::vector<JoomlaTemplate> Templates{};
  // Text like JoomlaExtension::Update, not a boolean, so it needs a comparison rather than a truth
  // test.
  std::string CoreUpdate{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaDetails;
    return fields(field("joomla_version", &R::JoomlaVersion), field("site_url", &R::SiteURL),
                  field("site_title", &R::SiteTitle), field("admin_user", &R::AdminUser),
                  field("extensions", &R::Extensions), field("templates", &R::Templates),
                  field("core_update", &R::CoreUpdate));
  }
};

// The location of one shop, shared unchanged by PSDetailsCall, PSModulesList, PSAutoLogin and
// PSDelete. The third key is "ps_path", so it cannot stand in for JoomlaDetailsRequest although
// the members look alike.
struct PSDetailsRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string PSPath{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PSDetailsRequest;
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("ps_path", &R::PSPath, kind::relPath));
  }
};

// Has no "ps_path", because finding the shops is the point of the scan: the paths come back in the
// PSScanResult entries.
struct PSScanRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("linux_username", &PSScanRequest::LinuxUsername, kind::login),
                  field("document_root", &PSScanRequest::DocumentRoot, kind::relPath));
  }
};

struct PSInstallRequest {
  std::string LinuxUsername{};
  std::string DocumentRoot{};
  std::string PSPath{};
  std::string Domain{};
  // The scheme travels as a flag because Domain is a host name without one, unlike the full
  // SiteURL of the Joomla install. Without omitEmpty a false is sent explicitly.
  bool UseHTTPS = false;
  std::string DBName{};
  std::string DBUser{};
  std::string DBPassword{};
  std::string ShopName{};
  std::string AdminEmail{};
  std::string AdminPassword{};
  std::string AdminFirst{};
  std::string AdminLast{};
  std::string Language{};
  std::string Country{};
  std::string Version{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PSInstallRequest;
    // The database password takes its limit from kind::secret.max, and the shop name and both
    // administrator names share kConfigTextBytes, so changing that constant affects three fields
    // here and the Joomla site name.
    return fields(field("linux_username", &R::LinuxUsername, kind::login), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("ps_path", &R::PSPath, kind::relPath), field("domain", &R::Domain, kind::dnsName), field("use_https", &R::UseHTTPS),
                  field("db_name", &R::DBName, kind::login), field("db_user", &R::DBUser, kind::login), field("db_password", &R::DBPassword, kind::configSecret(kind::secret.max)),
                  field("shop_name", &R::ShopName, kind::configText(kConfigTextBytes)), field("admin_email", &R::AdminEmail, kind::personAddress),
                  field("admin_password", &R::AdminPassword, kind::secret), field("admin_first", &R::AdminFirst, kind::configText(kConfigTextBytes)),
                  field("admin_last", &R::AdminLast, kind::configText(kConfigTextBytes)), field("language", &R::Language, kind::word), field("country", &R::Country, kind::word),
                  field("version", &R::Version, kind::word));
  }
};

struct PSInstallResponse {
  std::string Version{};
  // Reported by the agent; PSInstallRequest has no member with which the caller could choose it.
  std::string AdminFolder{};  // the back-office folder
  std::string AdminURL{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("version", &PSInstallResponse::Version), field("admin_folder", &PSInstallResponse::AdminFolder),
                  field("admin_url", &PSInstallResponse::AdminURL));
  }
};

// One shop found by PSScan. It overlaps with PSDetails, but the version key is "ps_version" here
// and "version" there, so one record cannot parse the other's JSON.
struct PSScanResult {
  std::string Path{};
  std::string PSPath{};
  std::string PSVersion{};
  std::string ShopName{};
  std::string AdminFolder{};
  std::string DBName{};
  std::string DBPrefix{};
  std::string ThemeName{};
  std::int64_t ModuleCount = 0;
  // A string that hides the type Status within this struct; it describes the shop and is not the
  // result of the call.
  std::string Status{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PSScanResult;
    return fields(field("path", &R::Path), field("ps_path", &R::PSPath), field("ps_version", &R::PSVersion),
                  field("shop_name", &R::ShopName), field("admin_folder", &R::AdminFolder),
                  field("db_name", &R::DBName), field("db_prefix", &R::DBPrefix), field("theme_name", &R::ThemeName),
                  field("module_count", &R::ModuleCount), field("status", &R::Status));
  }
};

// The answer for a single shop. Beyond what a scan entry holds, it has the shop and back-office
// addresses and the PHP version.
struct PSDetails {
  std::string Version{};
  std::string ShopName{};
  std::string ShopURL{};
  std::string AdminURL{};
  std::string AdminFolder{};
  std::string ThemeName{};
  std::string DBName{};
  std::string DBPrefix{};
  std::string PHPVersion{};
  // Just the number of modules; the modules themselves come from PSModulesList.
  std::int64_t ModuleCount = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = PSDetails;
    return fields(field("version", &R::Version), field("shop_name", &R::ShopName), field("shop_url", &R::ShopURL),
                  field("admin_url", &R::AdminURL), field("admin_folder", &R::AdminFolder),
                  field("theme_name", &R::ThemeName), field("db_name", &R::DBName), field("db_prefix", &R::DBPrefix),
                  field("php_version", &R::PHPVersion), field("module_count", &R::ModuleCount));
  }
};

// Name and TechnicalName travel under separate keys, so code that identifies a module should be
// explicit about which of the two it uses.
struct PSModule {
  std::string Name{};
  std::string TechnicalName{};
  std::string Version{};
  bool Active = false;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("name", &PSModule::Name), field("technical_name", &PSModule::TechnicalName),
                  field("version", &PSModule::Version), field("active", &PSModule::Active));
  }
};

// Holds a path, not a full address like JoomlaLoginResponse::RedirectURL, so the caller has to
// combine it with the shop's address.
struct PSAutoLoginResponse {
  std::string AdminPath{};  // the back-office path
  static constexpr auto wireFields() { return wire::fields(wire::field("admin_path", &PSAutoLoginResponse::AdminPath)); }
};

struct WAFLogEntry {
  // Kept as the text the agent sent; nothing here parses it, so ordering entries by time needs a
  // conversion first.
  std::string Timestamp{};
  std::string ClientIP{};
  std::string Method{};
  std::string URI{};
  std::string Host{};
  // The same integer type as WAFExclusionsResponse::RuleIDs, so the id of a logged rule can go
  // straight into the set given to SaveWAFExclusions.
  std::int64_t RuleID = 0;
  std::string RuleMsg{};
  std::string Severity{};
  std::string Action{};
  std::string MatchedData{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WAFLogEntry;
    return fields(field("timestamp", &R::Timestamp), field("client_ip", &R::ClientIP), field("method", &R::Method),
                  field("uri", &R::URI), field("host", &R::Host), field("rule_id", &R::RuleID),
                  field("rule_msg", &R::RuleMsg), field("severity", &R::Severity), field("action", &R::Action),
                  field("matched_data", &R::MatchedData));
  }
};

struct WAFLogsResponse {
  std::vector<WAFLogEntry> Entries{};
  // Read from its own key rather than counted from Entries, so the two may differ; do not replace
  // it with Entries.size().
  std::int64_t Total = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("entries", &WAFLogsResponse::Entries), field("total", &WAFLogsResponse::Total));
  }
};

// The answer to both GetWAFExclusions and SaveWAFExclusions, so a caller can handle the state
// after saving just as it handles a fresh read.
struct WAFExclusionsResponse {
  std::vector<std::int64_t> RuleIDs{};  // the rules switched off for the site
  std::string Path{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("rule_ids", &WAFExclusionsResponse::RuleIDs), field("path", &WAFExclusionsResponse::Path));
  }
};

// The bodies of the operations on one installation: its common members, then the operation's.
struct JoomlaTemplateRequest : JoomlaDetailsRequest {
  // Sent even when 0, because its entry has no omitEmpty, unlike the id in
  // JoomlaExtensionActionRequest.
  std::int64_t TemplateID = 0;
  std::string Client{};  // "site" or "administrator"
  // Hides the wireFields of the base, so the base's version must be called by name; without that
  // call the request would lose its location.
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaTemplateRequest;
    // Concatenates the three location entries and the two added ones into a flat tuple of five, so
    // the JSON is one level deep. The base's member pointers also apply to the derived object.
    return std::tuple_cat(JoomlaDetailsRequest::wireFields(),
                          fields(field("template_id", &R::TemplateID), field("client", &R::Client, kind::word)));
  }
};

// Three location entries plus five of its own make eight keys. Name and Group are free single
// lines of at most 255, while Username is held to the narrower login kind.
struct JoomlaCreateUserRequest : JoomlaDetailsRequest {
  std::string Name{};
  std::string Username{};
  std::string Email{};
  std::string Password{};
  std::string Group{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = JoomlaCreateUserRequest;
    return std::tuple_cat(JoomlaDetailsRequest::wireFields(),
                          fields(field("name", &R::Name, kind::line(255)), field("username", &R::Username, kind::login),
                                 field("email", &R::Email, kind::personAddress), field("password", &R::Password, kind::secret),
                                 field("group", &R::Group, kind::line(255))));
  }
};

// The location and a user id, which is what JoomlaDeleteUser takes. A password change needs one
// more member and has its own record, JoomlaUserPasswordRequest.
struct JoomlaUserRequest : JoomlaDetailsRequest {
  std::int64_t UserID = 0;
  static constexpr auto wireFields() {
    return std::tuple_cat(JoomlaDetailsRequest::wireFields(),
                          wire::fields(wire::field("user_id", &JoomlaUserRequest::UserID)));
  }
};

// Carries the language tag for JoomlaSetLanguage. The tag must satisfy kind::word, the kind also
// used for slugs.
struct JoomlaLanguageRequest : JoomlaDetailsRequest {
  std::string Language{};
  static constexpr auto wireFields() {
    return std::tuple_cat(JoomlaDetailsRequest::wireFields(),
                          wire::fields(wire::field("language", &JoomlaLanguageRequest::Language, kind::word)));
  }
};

using JoomlaSwitchRequest = AppSwitchRequest<JoomlaDetailsRequest>;
using JoomlaSQLImportRequest = AppSQLImportRequest<JoomlaDetailsRequest>;
using JoomlaUserPasswordRequest = AppUserPasswordRequest<JoomlaDetailsRequest>;
using JoomlaHardenRequest = AppHardenRequest<JoomlaDetailsRequest>;
using JoomlaCommandRequest = AppCommandRequest<JoomlaDetailsRequest>;
using JoomlaCloneRequest = AppCloneRequest<JoomlaDetailsRequest>;
using JoomlaPushRequest = AppPushRequest<JoomlaDetailsRequest>;

// Groups the Joomla, PrestaShop and firewall calls without holding data: the methods are const,
// take the CancelToken first and reach the connection through self(). Failure comes back in the
// Status or Result, so callers must check it before using a value.
class AppOperations {
 public:
  // The installed version (4-hour class; the caller bounds it).
  Result<std::string> JoomlaInstall(const CancelToken& c, const JoomlaInstallRequest& req) const;
  // User, document root and path are three adjacent string_views; swapped arguments still compile,
  // so keep this order. The other methods that take the location in parts use the same one.
  Status JoomlaUninstall(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                         std::string_view joomlaPath) const;
  // Returns the extension and template lists along with the site data, so one call is enough to
  // fill a whole view of the installation.
  Result<JoomlaDetails> JoomlaGetDetails(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                         std::string_view joomlaPath) const;
  Result<std::string> JoomlaGenerateLoginURL(const CancelToken& c, std::string_view user,
                                             std::string_view documentRoot, std::string_view joomlaPath) const;
  // Changes the password as a side effect, so calling it again is not a harmless repeat: the
  // result of the latest call is the one to keep.
  Result<std::string> JoomlaResetAdminPassword(const CancelToken& c, std::string_view user,
                                               std::string_view documentRoot, std::string_view joomlaPath) const;
  // Success carries no version number; read JoomlaVersion from a new JoomlaGetDetails to learn
  // what is installed afterwards.
  Status JoomlaUpdateCore(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                          std::string_view joomlaPath) const;
  // Takes the whole record because ExtensionIDs distinguishes nullopt from an empty list, a
  // difference that a plain vector parameter would lose.
  Status JoomlaUpdateExtensions(const CancelToken& c, const JoomlaUpdateRequest& req) const;
  // Reads ExtensionID and Enable from the shared record. A default-constructed Enable means
  // switching off, so set it explicitly to switch on.
  Status JoomlaToggleExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const;
  // Here Slug and URL matter; leave ExtensionID at 0 so that its key stays out of the body.
  Status JoomlaInstallExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const;
  Status JoomlaRemoveExtension(const CancelToken& c, const JoomlaExtensionActionRequest& req) const;
  // The client is needed beside the id and is "site" or "administrator", as in
  // JoomlaTemplateRequest.
  Status JoomlaActivateTemplate(const CancelToken& c, const JoomlaDetailsRequest& at, std::int64_t templateID,
                                std::string_view client) const;
  // The agent's list as sent; nullopt when it sent none.
  Result<std::optional<std::vector<boost::json::object>>> JoomlaListUsers(const CancelToken& c, std::string_view user,
                                                                          std::string_view documentRoot,
                                                                          std::string_view joomlaPath) const;
  // Five string_views in a row, in the member order of JoomlaCreateUserRequest: name, username,
  // email, password, group. The compiler does not notice a swap.
  Status JoomlaCreateUser(const CancelToken& c, const JoomlaDetailsRequest& at, std::string_view name,
                          std::string_view username, std::string_view email, std::string_view password,
                          std::string_view group) const;
  Status JoomlaDeleteUser(const CancelToken& c, const JoomlaDetailsRequest& at, std::int64_t userID) const;
  // Addresses the user by id and takes the password from the caller, whereas
  // JoomlaResetAdminPassword takes neither and returns one the agent chose.
  Status JoomlaUpdateUserPassword(const CancelToken& c, const JoomlaDetailsRequest& at, std::int64_t userID,
                                  std::string_view password) const;
  // The language tag.
  Result<std::string> JoomlaGetLanguage(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                        std::string_view joomlaPath) const;
  Status JoomlaSetLanguage(const CancelToken& c, const JoomlaDetailsRequest& at, std::string_view language) const;
  // JoomlaSwitchRequest has the matching shape, and its "enable" lacks omitEmpty, so switching off
  // is an explicit false rather than a missing key.
  Status JoomlaMaintenanceMode(const CancelToken& c, const JoomlaDetailsRequest& at, bool enable) const;
  Status JoomlaCacheClean(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                          std::string_view joomlaPath) const;
  Status JoomlaDBOptimize(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                          std::string_view joomlaPath) const;
  // The path names a file on the server, inside the site's home, not on the caller's machine; no
  // dump bytes pass through this call.
  Status JoomlaDBImport(const CancelToken& c, const JoomlaDetailsRequest& at, std::string_view sqlPath) const;
  // The raw dump (not an envelope) on the 4-hour class; any status below 400 is success.
  Result<ExportedDump> JoomlaExportDB(const CancelToken& c, std::string_view user, std::string_view documentRoot,
                                      std::string_view joomlaPath) const;
  // The same dump handed to `sink` as it arrives; its "Content-Disposition".
  Result<std::string> JoomlaExportDBTo(const CancelToken& c, const JoomlaDetailsRequest& at,
                                       const DumpSink& sink) const;
  // Hands back the agent's JSON object without a record to describe it, so callers must check that
  // a key exists and has the expected type.
  Result<boost::json::object> JoomlaSecurityScan(const CancelToken& c, std::string_view user,
                                                 std::string_view documentRoot, std::string_view joomlaPath) const;
  // With no actions chosen the list is sent as [], so the key is present either way.
  Result<boost::json::object> JoomlaHarden(const CancelToken& c, const JoomlaHardenRequest& req) const;
  // The command is a single line of at most 4096 passed on as one value, so a caller should not
  // expect several lines to run as a script.
  Result<boost::json::object> JoomlaRunCLI(const CancelToken& c, const JoomlaCommandRequest& req) const;
  // Clone and push on the 4-hour class: the caller's token carries their deadlines.
  Result<boost::json::object> JoomlaClone(const CancelToken& c, const JoomlaCloneRequest& req) const;
  // Overwrites the live installation. SyncFiles and SyncDB choose what is copied and both start as
  // false, so the caller must set at least one for the push to ask for anything.
  Result<boost::json::object> JoomlaPushToLive(const CancelToken& c, const JoomlaPushRequest& req) const;
  // Same order as the members of DeleteStagingRequest, which puts the Linux user last rather than
  // first as in the other calls. The paths are those of the staging copy, not of the live site.
  Status JoomlaDeleteStaging(const CancelToken& c, std::string_view stagingPath, std::string_view stagingDBName,
                             std::string_view nginxConfigPath, std::string_view linuxUsername) const;

  // 4-hour class.
  Result<PSInstallResponse> PSInstall(const CancelToken& c, const PSInstallRequest& req) const;
  // Returns a plain vector, so unlike PSModulesList it gives callers no separate value for a
  // missing list.
  Result<std::vector<PSScanResult>> PSScan(const CancelToken& c, const PSScanRequest& req) const;
  // Cannot simply be called PSDetails: a member function of that name would clash with the type
  // used in its own return type.
  Result<PSDetails> PSDetailsCall(const CancelToken& c, const PSDetailsRequest& req) const;
  // nullopt when the agent sends no list (null or absent "data").
  Result<std::optional<std::vector<PSModule>>> PSModulesList(const CancelToken& c, const PSDetailsRequest& req) const;
  // The back-office path.
  Result<std::string> PSAutoLogin(const CancelToken& c, const PSDetailsRequest& req) const;
  // Takes the same record as the reading calls above, so the method chosen, not the argument, is
  // what makes this a removal.
  Status PSDelete(const CancelToken& c, const PSDetailsRequest& req) const;

  // "domain" only when not empty, then "limit" and "offset".
  Result<WAFLogsResponse> GetWAFLogs(const CancelToken& c, std::string_view domain, int limit, int offset) const;
  // Start from this set when changing a single rule: with 10 and 20 excluded, adding 30 means
  // saving {10, 20, 30}, since saving {30} alone would drop the first two.
  Result<WAFExclusionsResponse> GetWAFExclusions(const CancelToken& c, std::string_view user) const;
  // `ruleIDs` is the complete new set.
  Result<WAFExclusionsResponse> SaveWAFExclusions(const CancelToken& c, std::string_view user,
                                                  const std::vector<std::int64_t>& ruleIDs) const;

 private:
  // Gives the methods the Client they send through. Client is just forward-declared at this point,
  // so a reference can be declared here, but code that uses its members needs the full definition.
  const Client& self() const;
};

}  // namespace hd::agent
