// Agent operations on sites and the web server: virtual hosts, suspension, redirect hosts,
// nginx directives, PHP, OPcache, Composer, git, cron jobs, protected directories, error
// pages, quotas and slices, traffic, web statistics, screenshots and site commands.
#pragma once
#include "agent/ops_base.hpp"

namespace hd::agent {

// A forward declaration is enough, as this header names the type only inside return types. Code
// that calls GetScreenshot or GetWebStatsReport needs the full definition.
class AnswerBytes;  // agent/answer_bound.hpp

// Body of CreateSite. wireFields pairs members with their JSON names and kinds, and that list
// decides what is sent: a member added without an entry there stays out of the request. Entries
// with omitEmpty are left out while empty or 0; the others go out even with their default value.
struct CreateSiteRequest {
  std::string Username{};
  std::string Domain{};
  std::string DocumentRoot{};
  std::string PHPVersion{};
  int PHPWorkers = 0;
  // Has no omitEmpty, so false is sent explicitly. ReconfigureSiteRequest uses an optional here,
  // to be able to say nothing about it.
  bool SSHEnabled = false;
  bool RedirectHTTPToHTTPS = false;
  std::string Webserver{};
  std::string PHPHandler{};
  // The type, port and command of the app are each left out when unset, so a site without an app
  // sends none of the three.
  std::string AppType{};
  int AppPort = 0;
  // The command as the user typed it. CreateSite runs its copy through unitFileCommand, so text
  // converted beforehand would be converted twice.
  std::string AppCommand{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateSiteRequest;
    return fields(field("username", &R::Username, kind::login), field("domain", &R::Domain, kind::dnsName),
                  field("document_root", &R::DocumentRoot, kind::relPath), field("php_version", &R::PHPVersion, kind::word),
                  field("php_workers", &R::PHPWorkers, omitEmpty), field("ssh_enabled", &R::SSHEnabled),
                  field("redirect_http_to_https", &R::RedirectHTTPToHTTPS),
                  field("webserver", &R::Webserver, kind::word, omitEmpty), field("php_handler", &R::PHPHandler, kind::word, omitEmpty),
                  field("app_type", &R::AppType, kind::word, omitEmpty), field("app_port", &R::AppPort, kind::port, omitEmpty),
                  field("app_command", &R::AppCommand, kind::siteAppCommand, omitEmpty));
  }
};

// The site's complete web-server configuration.
struct ReconfigureSiteRequest {
  std::string Domain{};
  std::vector<std::string> Aliases{};
  std::string PreviewDomain{};
  std::string DocumentRoot{};
  std::string PHPVersion{};
  // The three Old values name what is being replaced. A rename from a.example to b.example has
  // Domain "b.example" and OldDomain "a.example"; values left empty are not sent.
  std::string OldPHPVersion{};
  std::string OldDomain{};
  std::string OldDocumentRoot{};
  int PHPWorkers = 0;
  bool RedirectHTTPToHTTPS = false;
  std::optional<bool> SSHEnabled{};  // sent only when present, then also when false
  std::string PHPHandler{};
  // The Perf switches and numbers go out on each call, false and 0 included, since they have no
  // omitEmpty. A caller changing one setting fills in the others with their current values, or the
  // defaults here are sent in their place.
  bool PerfOpcacheEnabled = false;
  int PerfOpcacheMemory = 0;
  bool PerfGzipEnabled = false;
  int PerfGzipLevel = 0;
  int PerfBrowserCacheTTL = 0;
  bool PerfXmlrpcBlocked = false;
  int PerfClientMaxBodySize = 0;
  // Unlike the Perf numbers, 0 is left out, so a cleared limit and one never set give the same
  // body.
  int BandwidthLimitMbps = 0;
  // An empty list is left out, so a list that was just emptied looks on the wire like one that was
  // never given. The same holds for DenyIPs and Aliases.
  std::vector<std::string> AllowIPs{};
  std::vector<std::string> DenyIPs{};
  std::string AppType{};
  int AppPort = 0;
  std::string AppCommand{};
  bool WAFEnabled = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ReconfigureSiteRequest;
    return fields(
        field("domain", &R::Domain, kind::dnsName), field("aliases", &R::Aliases, kind::dnsName, omitEmpty),
        field("preview_domain", &R::PreviewDomain, kind::dnsName, omitEmpty), field("document_root", &R::DocumentRoot, kind::relPath),
        field("php_version", &R::PHPVersion, kind::word), field("old_php_version", &R::OldPHPVersion, kind::word, omitEmpty),
        field("old_domain", &R::OldDomain, kind::dnsName, omitEmpty), field("old_document_root", &R::OldDocumentRoot, kind::relPath, omitEmpty),
        field("php_workers", &R::PHPWorkers, omitEmpty), field("redirect_http_to_https", &R::RedirectHTTPToHTTPS),
        field("ssh_enabled", &R::SSHEnabled, omitEmpty), field("php_handler", &R::PHPHandler, kind::word, omitEmpty),
        field("perf_opcache_enabled", &R::PerfOpcacheEnabled), field("perf_opcache_memory", &R::PerfOpcacheMemory),
        field("perf_gzip_enabled", &R::PerfGzipEnabled), field("perf_gzip_level", &R::PerfGzipLevel),
        field("perf_browser_cache_ttl", &R::PerfBrowserCacheTTL), field("perf_xmlrpc_blocked", &R::PerfXmlrpcBlocked),
        field("perf_client_max_body_size", &R::PerfClientMaxBodySize),
        field("bandwidth_limit_mbps", &R::BandwidthLimitMbps, omitEmpty), field("allow_ips", &R::AllowIPs, kind::address, omitEmpty),
        field("deny_ips", &R::DenyIPs, kind::address, omitEmpty), field("app_type", &R::AppType, kind::word, omitEmpty),
        field("app_port", &R::AppPort, kind::port, omitEmpty), field("app_command", &R::AppCommand, kind::siteAppCommand, omitEmpty),
        field("waf_enabled", &R::WAFEnabled));
  }
};

// Names no site user: the host is identified by its domain, which is also the only key
// DeleteRedirectVhost takes.
struct CreateRedirectVhostRequest {
  std::string Domain{};
  std::vector<std::string> Aliases{};
  std::string RedirectURL{};
  // The default 0 would be sent as it stands, so the caller has to set a status such as 301 or
  // 302.
  int RedirectType = 0;  // the HTTP status of the redirect
  bool SSLEnabled = false;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateRedirectVhostRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("aliases", &R::Aliases, kind::dnsName, omitEmpty),
                  field("redirect_url", &R::RedirectURL, kind::line(2048)), field("redirect_type", &R::RedirectType),
                  field("ssl_enabled", &R::SSLEnabled));
  }
};

// RunSiteCLI fills this by position, so the member order matters: Binary and Cwd are both strings,
// and exchanging them would still compile.
struct RunSiteCLIRequest {
  std::string Binary{};
  // Starts with the first argument after the program: "php -v" is Binary "php" and Args {"-v"}.
  std::vector<std::string> Args{};
  std::string Cwd{};
  int TimeoutSeconds = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunSiteCLIRequest;
    return fields(field("binary", &R::Binary, kind::word), field("args", &R::Args, kind::line(4096)), field("cwd", &R::Cwd, kind::path),
                  field("timeout_seconds", &R::TimeoutSeconds));
  }
};

struct RunSiteCLIResponse {
  std::string Stdout{};
  std::string Stderr{};
  // RunSiteCLI does not look at this value, so a command that fails can still arrive in a
  // successful Result. The caller tests both.
  int ExitCode = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = RunSiteCLIResponse;
    return fields(field("stdout", &R::Stdout), field("stderr", &R::Stderr), field("exit_code", &R::ExitCode));
  }
};

// All eight values are sent on each update, zeros and empty strings included, so start from the
// current settings and not from a default-built object. The user is not among them;
// UpdatePHPConfig takes it separately for the path.
struct UpdatePHPConfigRequest {
  std::string PHPVersion{};
  std::string DocumentRoot{};
  int MaxChildren = 0;
  // The sizes are text in PHP's own notation, such as "256M", not byte counts.
  std::string MemoryLimit{};
  std::string UploadMaxFilesize{};
  // PHP counts an uploaded file as part of the post, so this value has to exceed UploadMaxFilesize
  // for that one to be usable in full: with 64M uploads and a 32M post, uploads stop below 32M.
  std::string PostMaxSize{};
  int MaxExecutionTime = 0;
  int MaxInputTime = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = UpdatePHPConfigRequest;
    return fields(field("php_version", &R::PHPVersion, kind::word), field("document_root", &R::DocumentRoot, kind::relPath),
                  field("max_children", &R::MaxChildren), field("memory_limit", &R::MemoryLimit, kind::word),
                  field("upload_max_filesize", &R::UploadMaxFilesize, kind::word), field("post_max_size", &R::PostMaxSize, kind::word),
                  field("max_execution_time", &R::MaxExecutionTime), field("max_input_time", &R::MaxInputTime));
  }
};

struct InstallCronJobRequest {
  // RemoveCronJob takes the same number. InstallCronJob returns only a Status, so the caller has
  // to keep it.
  std::uint64_t JobID = 0;  // the panel's row id of the job
  std::string Username{};
  std::string Schedule{};  // five cron fields
  // The raw command. InstallCronJob passes a copy through crontabCommand, because cron ends a
  // command at an unescaped "%" and feeds the rest to its standard input.
  std::string Command{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = InstallCronJobRequest;
    return fields(field("job_id", &R::JobID), field("username", &R::Username, kind::login), field("schedule", &R::Schedule, kind::cronSchedule),
                  field("command", &R::Command, kind::cronCommand));
  }
};

// One login of a protected directory. It has its own wireFields, so the users entry of
// CreateHtpasswdRequest needs no kind: the kinds are given here.
struct HtpasswdUser {
  // The name entered at the password prompt, not the site's Linux user, which is
  // CreateHtpasswdRequest::Username.
  std::string Username{};
  std::string Password{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("username", &HtpasswdUser::Username, kind::login), field("password", &HtpasswdUser::Password, kind::secret));
  }
};

struct CreateHtpasswdRequest {
  std::string Username{};  // the site's Linux user
  std::string Domain{};
  // DeleteHtpasswd identifies the protection by this directory and the username, so the same text
  // is needed there.
  std::string Path{};  // the protected directory
  std::string Realm{};
  std::vector<HtpasswdUser> Users{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateHtpasswdRequest;
    return fields(field("username", &R::Username, kind::login), field("domain", &R::Domain, kind::dnsName), field("path", &R::Path, kind::relPath),
                  field("realm", &R::Realm, kind::line(4 * 128)), field("users", &R::Users));
  }
};

struct CreateErrorDocRequest {
  std::string Username{};
  // The status the page is shown for, such as 404. It has no omitEmpty, so a forgotten value goes
  // out as 0.
  int StatusCode = 0;
  std::string DocumentPath{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateErrorDocRequest;
    return fields(field("username", &R::Username, kind::login), field("status_code", &R::StatusCode),
                  field("document_path", &R::DocumentPath, kind::relPath));
  }
};

// Both limits are in megabytes and both are sent each time: raising the soft limit alone means
// repeating the hard one.
struct SetDiskQuotaRequest {
  std::string Username{};
  std::int64_t SoftMB = 0;
  std::int64_t HardMB = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SetDiskQuotaRequest;
    return fields(field("username", &R::Username, kind::login), field("soft_mb", &R::SoftMB), field("hard_mb", &R::HardMB));
  }
};

// The five limits have no omitEmpty, so a caller that wants to set one fills in the other four
// too, or they are sent as 0.
struct CreateSliceRequest {
  std::string Username{};
  int CPUQuotaPercent = 0;
  std::int64_t MemoryMaxMB = 0;
  std::int64_t IOReadBPS = 0;
  std::int64_t IOWriteBPS = 0;
  int TasksMax = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = CreateSliceRequest;
    return fields(field("username", &R::Username, kind::login), field("cpu_quota_percent", &R::CPUQuotaPercent),
                  field("memory_max_mb", &R::MemoryMaxMB), field("io_read_bps", &R::IOReadBPS),
                  field("io_write_bps", &R::IOWriteBPS), field("tasks_max", &R::TasksMax));
  }
};

struct GitInitRequest {
  std::string Domain{};
  std::string RepoURL{};
  // Left out when empty, which leaves the choice of branch to the agent.
  std::string Branch{};
  // Left out when empty, as for a repository that can be read without a login.
  std::string Token{};  // access token for the repository
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GitInitRequest;
    return fields(field("domain", &R::Domain, kind::dnsName), field("repo_url", &R::RepoURL, kind::url), field("branch", &R::Branch, kind::gitRef, omitEmpty),
                  field("token", &R::Token, kind::secret, omitEmpty));
  }
};

// One site of the screenshot refresh.
struct ScreenshotSite {
  std::string Username{};
  std::string Domain{};
  std::string WPPath{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ScreenshotSite;
    return fields(field("username", &R::Username, kind::login), field("domain", &R::Domain, kind::dnsName), field("wp_path", &R::WPPath, kind::relPath, omitEmpty));
  }
};

// The flags are separate so that stages can be told apart: ComposerJSON true with VendorInstalled
// false is a project whose packages are not in place yet.
struct ComposerStatus {
  bool ComposerJSON = false;
  bool ComposerLock = false;
  bool VendorInstalled = false;
  bool ComposerAvailable = false;
  std::string DocumentRoot{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ComposerStatus;
    return fields(field("composer_json", &R::ComposerJSON), field("composer_lock", &R::ComposerLock),
                  field("vendor_installed", &R::VendorInstalled), field("composer_available", &R::ComposerAvailable),
                  field("document_root", &R::DocumentRoot));
  }
};

// Holds the text of the run and no exit code, unlike RunSiteCLIResponse, so a failed run can show
// only through the Result or in the text itself.
struct ComposerRunResult {
  std::string Output{};
  static constexpr auto wireFields() { return wire::fields(wire::field("output", &ComposerRunResult::Output)); }
};

// Figures as the agent reports them. WastePercentage and HitRate arrive ready made; nothing here
// derives them from the counters.
struct OPcacheStatus {
  bool Enabled = false;
  std::int64_t MemoryUsed = 0;
  std::int64_t MemoryFree = 0;
  std::int64_t MemoryWasted = 0;
  double WastePercentage = 0;
  std::int64_t CachedScripts = 0;
  std::int64_t CacheHits = 0;
  std::int64_t CacheMisses = 0;
  double HitRate = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = OPcacheStatus;
    return fields(field("enabled", &R::Enabled), field("memory_used", &R::MemoryUsed),
                  field("memory_free", &R::MemoryFree), field("memory_wasted", &R::MemoryWasted),
                  field("waste_percentage", &R::WastePercentage), field("cached_scripts", &R::CachedScripts),
                  field("cache_hits", &R::CacheHits), field("cache_misses", &R::CacheMisses),
                  field("hit_rate", &R::HitRate));
  }
};

// 64-bit totals, since a signed 32-bit count would end at 2147483647 bytes, about 2 GiB. The
// period they cover is not part of the answer struct.
struct TrafficData {
  std::int64_t InboundBytes = 0;
  std::int64_t OutboundBytes = 0;
  std::int64_t Requests = 0;
  static constexpr auto wireFields() {
    using namespace wire;
    using R = TrafficData;
    return fields(field("inbound_bytes", &R::InboundBytes), field("outbound_bytes", &R::OutboundBytes),
                  field("requests", &R::Requests));
  }
};

// Shares its name with a method of SiteOperations. Inside that class the plain name finds the
// method, so the signatures there write agent::GitStatus for this type.
struct GitStatus {
  bool Enabled = false;
  std::string RepoURL{};
  std::string Branch{};
  // Kept as a JSON object instead of a GitCommit, so a caller looks up its keys itself and must
  // cope with an empty object, which is the default.
  boost::json::object LastCommit{};
  std::string UpdatedAt{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GitStatus;
    return fields(field("enabled", &R::Enabled), field("repo_url", &R::RepoURL, omitEmpty),
                  field("branch", &R::Branch, omitEmpty), field("last_commit", &R::LastCommit, omitEmpty),
                  field("updated_at", &R::UpdatedAt, omitEmpty));
  }
};

struct GitCommit {
  std::string Hash{};
  std::string Message{};
  std::string Author{};
  std::string Date{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = GitCommit;
    return fields(field("hash", &R::Hash), field("message", &R::Message), field("author", &R::Author),
                  field("date", &R::Date));
  }
};

// The verdict of ValidateNginxDirectives.
struct NginxValidation {
  // Starts as false, so an object that was never filled reads as a refusal.
  bool Valid = false;
  std::string Error{};
  static constexpr auto wireFields() {
    using namespace wire;
    return fields(field("valid", &NginxValidation::Valid), field("error", &NginxValidation::Error));
  }
};

// Body and answer data of the site nginx-directives endpoint (reached through DoJSON).
struct NginxDirectives {
  // ValidateNginxDirectives sends this struct as well, so a change to the wire name or the kind
  // alters the requests of both endpoints.
  std::string Directives{};
  static constexpr auto wireFields() { return wire::fields(wire::field("directives", &NginxDirectives::Directives, kind::text)); }
};

// Body of the PHP installation endpoint (reached through DoJSONLong).
struct PHPVersionInstallRequest {
  std::string Version{};
  static constexpr auto wireFields() { return wire::fields(wire::field("version", &PHPVersionInstallRequest::Version, kind::word)); }
};

// Paths of the site endpoints without a named operation, values escaped.
namespace paths {
Result<std::string> SiteNginxDirectives(std::string_view user);  // GET, PUT
// A fixed path with no value to escape, hence a constant and not a function returning a Result.
inline constexpr std::string_view PHPVersionsAvailable = "/api/v1/php-versions/available";  // GET
Result<std::string> PHPVersionModules(std::string_view version);                             // GET
Result<std::string> PHPVersion(std::string_view version);                                    // DELETE
inline constexpr std::string_view PHPVersionInstall = "/api/v1/php-versions/install";        // POST, 4 h
}  // namespace paths

// Body shared by SuspendSite, RestoreSite, ComposerInstall, ComposerUpdate and GitDeploy, whose
// user is in the path. A member added here would reach all five endpoints.
struct SiteDomainRequest {
  std::string Domain{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = SiteDomainRequest;
    return fields(field("domain", &R::Domain, kind::dnsName));
  }
};

struct HtpasswdDeleteRequest {
  std::string Username{};
  std::string Path{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = HtpasswdDeleteRequest;
    return fields(field("username", &R::Username, kind::login), field("path", &R::Path, kind::relPath));
  }
};

// The user and the status code together pick the page to remove, so its document path is not
// repeated here.
struct ErrorDocDeleteRequest {
  std::string Username{};
  int StatusCode{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = ErrorDocDeleteRequest;
    return fields(field("username", &R::Username, kind::login), field("status_code", &R::StatusCode));
  }
};

// The user is in the body because GenerateWebStats posts to a path without a placeholder.
struct WebStatsRequest {
  std::string Username{};
  std::string Domain{};
  static constexpr auto wireFields() {
    using namespace wire;
    using R = WebStatsRequest;
    return fields(field("username", &R::Username, kind::login), field("domain", &R::Domain, kind::dnsName));
  }
};

// A base class of Client that holds the site calls and no data of its own. Operations are const
// and take a CancelToken first; failures come back in the Status or Result. It is not meant to
// exist alone, as each call goes through self(), which assumes a surrounding Client.
class SiteOperations {
 public:
  Status CreateSite(const CancelToken& c, const CreateSiteRequest& req) const;
  // user picks the site and is not part of req, where Domain is the domain the site is to have
  // afterwards.
  Status ReconfigureSite(const CancelToken& c, std::string_view user, const ReconfigureSiteRequest& req) const;
  Status DeleteSite(const CancelToken& c, std::string_view user) const;
  // Addresses one domain of the user; DeleteSite takes no domain and addresses the site as a
  // whole.
  Status RemoveVhost(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Status SuspendSite(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Status RestoreSite(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Status EnableSite(const CancelToken& c, std::string_view user) const;
  Status DisableSite(const CancelToken& c, std::string_view user) const;
  // In bytes, whereas SetDiskQuota takes megabytes; convert before comparing the two.
  Result<std::int64_t> GetDiskUsage(const CancelToken& c, std::string_view user) const;
  // 4-hour class whatever `timeoutSeconds` says; a caller that needs less passes a deadline.
  Result<RunSiteCLIResponse> RunSiteCLI(const CancelToken& c, std::string_view user, std::string_view binary,
                                        const std::vector<std::string>& args, std::string_view cwd,
                                        int timeoutSeconds) const;
  Result<ComposerStatus> ComposerGetStatus(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Result<ComposerRunResult> ComposerInstall(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Result<ComposerRunResult> ComposerUpdate(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Result<agent::GitStatus> GitInit(const CancelToken& c, std::string_view user, std::string_view domain,
                                   std::string_view repoURL, std::string_view branch, std::string_view token) const;
  Result<agent::GitStatus> GitStatus(const CancelToken& c, std::string_view user, std::string_view domain) const;
  // "limit" is sent only when above 0.
  Result<std::vector<GitCommit>> GitLog(const CancelToken& c, std::string_view user, std::string_view domain,
                                        int limit) const;
  Result<std::string> GitDeploy(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Status GitDelete(const CancelToken& c, std::string_view user, std::string_view domain) const;
  // The image bytes of a 200 answer; any other status is an error. Path "" or "/" is not sent.
  Result<AnswerBytes> GetScreenshot(const CancelToken& c, std::string_view user, std::string_view domain,
                                    std::string_view path) const;
  Status CreateRedirectVhost(const CancelToken& c, const CreateRedirectVhostRequest& req) const;
  Status DeleteRedirectVhost(const CancelToken& c, std::string_view domain) const;
  // A successful Result says only that the check took place. The caller must also test Valid, as
  // directives that were refused come back as a value and not as an error.
  Result<NginxValidation> ValidateNginxDirectives(const CancelToken& c, std::string_view directives) const;
  Result<std::vector<std::string>> GetPHPVersions(const CancelToken& c) const;
  Status UpdatePHPConfig(const CancelToken& c, std::string_view user, const UpdatePHPConfigRequest& req) const;
  // Takes a PHP version and no user, as does ResetOPcache, so neither call can be narrowed to one
  // site.
  Result<OPcacheStatus> GetOPcacheStatus(const CancelToken& c, std::string_view version) const;
  Status ResetOPcache(const CancelToken& c, std::string_view version) const;
  Status InstallCronJob(const CancelToken& c, const InstallCronJobRequest& req) const;
  Status RemoveCronJob(const CancelToken& c, std::uint64_t jobID) const;
  Status CreateHtpasswd(const CancelToken& c, const CreateHtpasswdRequest& req) const;
  Status DeleteHtpasswd(const CancelToken& c, std::string_view user, std::string_view path) const;
  Status CreateErrorDoc(const CancelToken& c, const CreateErrorDocRequest& req) const;
  // Removes the error page of one status code of the site.
  Status DeleteErrorDoc(const CancelToken& c, std::string_view user, int statusCode) const;
  Status SetDiskQuota(const CancelToken& c, const SetDiskQuotaRequest& req) const;
  Status CreateSlice(const CancelToken& c, const CreateSliceRequest& req) const;
  Result<TrafficData> GetTraffic(const CancelToken& c, std::string_view user) const;
  Result<std::vector<std::string>> GetWebStatsDomains(const CancelToken& c, std::string_view user) const;
  // The report's path on the server.
  Result<std::string> GenerateWebStats(const CancelToken& c, std::string_view user, std::string_view domain) const;
  // The report (HTML) of any 2xx answer.
  Result<AnswerBytes> GetWebStatsReport(const CancelToken& c, std::string_view user, std::string_view domain) const;
  Status RefreshScreenshots(const CancelToken& c, const std::vector<ScreenshotSite>& sites) const;

 private:
  const Client& self() const;
};

}  // namespace hd::agent
