/*
 * Turns typed site calls into HTTP requests to the agent and the answers into typed results. An
 * operation builds its path from a template, puts the remaining arguments in the query or in a
 * body struct, and hands both to ops::exec when only success matters, ops::fetch for a decoded
 * struct or list, or ops::member for one member of the answer. The path is itself a Result, passed
 * on unopened to these helpers; the two operations that return raw bytes open it and drive the
 * client's send themselves. No state is kept between calls, and the client is reached through
 * self().
 */
#include "agent/ops_sites.hpp"

#include "agent/ops_call.hpp"
#include "agent/value_kinds.hpp"

namespace hd::agent {

using ops::Object;
using ops::path;

// Downcasts to the Client this object is a base of, so the operations can have their own class and
// still send through it. The cast is unchecked: on an object that is not part of a Client it would
// be undefined behaviour. Client's full definition must be visible here, or the cast does not
// compile.
const Client& SiteOperations::self() const { return static_cast<const Client&>(*this); }

namespace paths {
// The result can be an error instead of a path, so a caller tests it before use. User "web1" gives
// /api/v1/sites/web1/nginx-directives.
Result<std::string> SiteNginxDirectives(std::string_view user) {
  return path("/api/v1/sites/{user}/nginx-directives", {user});
}
Result<std::string> PHPVersionModules(std::string_view version) {
  return path("/api/v1/php-versions/{version}/modules", {version});
}
Result<std::string> PHPVersion(std::string_view version) { return path("/api/v1/php-versions/{version}", {version}); }
}  // namespace paths

// The command is the user's; the unit file holds it with its "%" doubled.
Status SiteOperations::CreateSite(const CancelToken& c, const CreateSiteRequest& req) const {
  // Works on a copy, so the caller's req keeps the user's own text and a repeated call does not
  // double a "%" twice. "date +%F" is sent as "date +%%F".
  CreateSiteRequest sent = req;
  sent.AppCommand = unitFileCommand(req.AppCommand);
  return ops::exec(self(), c, "POST", path("/api/v1/sites"), sent);
}

Status SiteOperations::ReconfigureSite(const CancelToken& c, std::string_view user,
                                       const ReconfigureSiteRequest& req) const {
  // Same conversion as in CreateSite. Without it, one command would reach the agent in two
  // different forms, depending on which call carried it.
  ReconfigureSiteRequest sent = req;
  sent.AppCommand = unitFileCommand(req.AppCommand);
  return ops::exec(self(), c, "PUT", path("/api/v1/sites/{user}/reconfigure", {user}), sent);
}

Status SiteOperations::DeleteSite(const CancelToken& c, std::string_view user) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/sites/{user}", {user}));
}

// The values fill the placeholders from left to right. Both are string_view, so a swapped pair
// would still compile; "web1" and "a.example" give /api/v1/sites/web1/vhost/a.example.
Status SiteOperations::RemoveVhost(const CancelToken& c, std::string_view user, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/sites/{user}/vhost/{domain}", {user, domain}));
}

// The user goes in the path and the domain in the body, copied because SiteDomainRequest owns its
// text.
Status SiteOperations::SuspendSite(const CancelToken& c, std::string_view user, std::string_view domain) const {
  return ops::exec(self(), c, "POST", path("/api/v1/sites/{user}/suspend", {user}), SiteDomainRequest{std::string(domain)});
}

Status SiteOperations::RestoreSite(const CancelToken& c, std::string_view user, std::string_view domain) const {
  return ops::exec(self(), c, "POST", path("/api/v1/sites/{user}/restore", {user}), SiteDomainRequest{std::string(domain)});
}

Status SiteOperations::EnableSite(const CancelToken& c, std::string_view user) const {
  return ops::exec(self(), c, "POST", path("/api/v1/sites/{user}/enable", {user}));
}

Status SiteOperations::DisableSite(const CancelToken& c, std::string_view user) const {
  return ops::exec(self(), c, "POST", path("/api/v1/sites/{user}/disable", {user}));
}

// The wanted member is named as a template argument, so this single number needs no answer struct.
Result<std::int64_t> SiteOperations::GetDiskUsage(const CancelToken& c, std::string_view user) const {
  return ops::member<"bytes", std::int64_t>(self(), c, "GET", path("/api/v1/sites/{user}/disk-usage", {user}));
}

Result<RunSiteCLIResponse> SiteOperations::RunSiteCLI(const CancelToken& c, std::string_view user,
                                                      std::string_view binary, const std::vector<std::string>& args,
                                                      std::string_view cwd, int timeoutSeconds) const {
  // Filled by position, in the member order of RunSiteCLIRequest. The arguments stay a list, so "a
  // b" remains one argument and no quoting is added here. timeoutSeconds only travels in this
  // body; the client's own wait is set by ops::Long below.
  RunSiteCLIRequest req{std::string(binary), args, std::string(cwd), timeoutSeconds};
  return ops::fetch<RunSiteCLIResponse>(self(), c, "POST", path("/api/v1/sites/{user}/cli", {user}), req, ops::Long);
}

// A GET without a body, so the domain travels in the query, as in status?domain=a.example.
// ComposerInstall and ComposerUpdate send the same value in the body.
Result<ComposerStatus> SiteOperations::ComposerGetStatus(const CancelToken& c, std::string_view user,
                                                         std::string_view domain) const {
  return ops::fetch<ComposerStatus>(self(), c, "GET",
                                    path("/api/v1/sites/{user}/composer/status", {user}, Query().add("domain", domain).form()));
}

Result<ComposerRunResult> SiteOperations::ComposerInstall(const CancelToken& c, std::string_view user,
                                                          std::string_view domain) const {
  return ops::fetch<ComposerRunResult>(self(), c, "POST", path("/api/v1/sites/{user}/composer/install", {user}),
                                       SiteDomainRequest{std::string(domain)});
}

Result<ComposerRunResult> SiteOperations::ComposerUpdate(const CancelToken& c, std::string_view user,
                                                         std::string_view domain) const {
  return ops::fetch<ComposerRunResult>(self(), c, "POST", path("/api/v1/sites/{user}/composer/update", {user}),
                                       SiteDomainRequest{std::string(domain)});
}

Result<agent::GitStatus> SiteOperations::GitInit(const CancelToken& c, std::string_view user, std::string_view domain,
                                                 std::string_view repoURL, std::string_view branch,
                                                 std::string_view token) const {
  // Four strings filled by position: two of them swapped would compile and be sent under each
  // other's names.
  GitInitRequest req{std::string(domain), std::string(repoURL), std::string(branch), std::string(token)};
  return ops::fetch<agent::GitStatus>(self(), c, "POST", path("/api/v1/sites/{user}/git/init", {user}), req);
}

Result<agent::GitStatus> SiteOperations::GitStatus(const CancelToken& c, std::string_view user,
                                                   std::string_view domain) const {
  return ops::fetch<agent::GitStatus>(self(), c, "GET",
                                      path("/api/v1/sites/{user}/git/status", {user}, Query().add("domain", domain).form()));
}

Result<std::vector<GitCommit>> SiteOperations::GitLog(const CancelToken& c, std::string_view user,
                                                      std::string_view domain, int limit) const {
  // For domain "a.example", a limit of 20 gives domain=a.example&limit=20; 0 or a negative limit
  // gives the domain alone and leaves the number of commits to the agent.
  auto q = Query().add("domain", domain).addIf(limit > 0, "limit", std::to_string(limit)).form();
  return ops::fetch<std::vector<GitCommit>>(self(), c, "GET", path("/api/v1/sites/{user}/git/log", {user}, q));
}

Result<std::string> SiteOperations::GitDeploy(const CancelToken& c, std::string_view user,
                                              std::string_view domain) const {
  return ops::member<"commit", std::string>(self(), c, "POST", path("/api/v1/sites/{user}/git/deploy", {user}),
                                            SiteDomainRequest{std::string(domain)});
}

Status SiteOperations::GitDelete(const CancelToken& c, std::string_view user, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/sites/{user}/git", {user}, Query().add("domain", domain).form()));
}

Result<AnswerBytes> SiteOperations::GetScreenshot(const CancelToken& c, std::string_view user, std::string_view domain,
                                                  std::string_view shotPath) const {
  // The parameter is called shotPath because one named path would hide the ops::path function used
  // below. "/blog" is added to the query next to the domain; "" and "/" are not.
  auto q = Query().add("domain", domain).addIf(!shotPath.empty() && shotPath != "/", "path", shotPath).ordered();
  auto p = path("/api/v1/sites/{user}/screenshot", {user}, q);
  if (!p) return std::unexpected(p.error());
  // Taken before the path is moved into the request; afterwards *p is a moved-from string and the
  // limit would be worked out from the wrong text.
  const std::size_t limit = answerLimit("GET", *p);
  Request r;
  r.path = std::move(*p);
  auto res = self().send(c, std::move(r));
  if (!res) {
    // A request that could not be built keeps its error as it is; any other send error gets the
    // prefix.
    if (res.error().is(kBuildFailed)) return std::unexpected(res.error());
    return failWrap("agent screenshot request", res.error());
  }
  // A reference into what res holds, so res must stay alive until the body has been read.
  Response& resp = **res;
  // Exactly 200: a 204 or 206 falls through to the error below.
  if (resp.status() == 200) return readBounded(resp, limit);
  return failf("agent screenshot HTTP {}: {}", resp.status(), errorExcerpt(resp));
}

Status SiteOperations::CreateRedirectVhost(const CancelToken& c, const CreateRedirectVhostRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/redirect-vhost"), req);
}

Status SiteOperations::DeleteRedirectVhost(const CancelToken& c, std::string_view domain) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/redirect-vhost/{domain}", {domain}));
}

Result<NginxValidation> SiteOperations::ValidateNginxDirectives(const CancelToken& c,
                                                                std::string_view directives) const {
  return ops::fetch<NginxValidation>(self(), c, "POST", path("/api/v1/nginx/validate-directives"),
                                     NginxDirectives{std::string(directives)});
}

Result<std::vector<std::string>> SiteOperations::GetPHPVersions(const CancelToken& c) const {
  return ops::fetch<std::vector<std::string>>(self(), c, "GET", path("/api/v1/php-versions"));
}

Status SiteOperations::UpdatePHPConfig(const CancelToken& c, std::string_view user,
                                       const UpdatePHPConfigRequest& req) const {
  return ops::exec(self(), c, "PUT", path("/api/v1/phpconfig/{user}", {user}), req);
}

Result<OPcacheStatus> SiteOperations::GetOPcacheStatus(const CancelToken& c, std::string_view version) const {
  return ops::fetch<OPcacheStatus>(self(), c, "GET", path("/api/v1/opcache/{version}/status", {version}));
}

Status SiteOperations::ResetOPcache(const CancelToken& c, std::string_view version) const {
  return ops::exec(self(), c, "POST", path("/api/v1/opcache/{version}/reset", {version}));
}

// The command is the user's; the crontab holds it with each "%" cron would cut at escaped.
Status SiteOperations::InstallCronJob(const CancelToken& c, const InstallCronJobRequest& req) const {
  InstallCronJobRequest sent = req;
  sent.Command = crontabCommand(req.Command);
  return ops::exec(self(), c, "POST", path("/api/v1/cron/install"), sent);
}

Status SiteOperations::RemoveCronJob(const CancelToken& c, std::uint64_t jobID) const {
  // The temporary text lives until the whole call ends, long enough for path to read it. Job 42
  // gives /api/v1/cron/42.
  return ops::exec(self(), c, "DELETE", path("/api/v1/cron/{id}", {std::to_string(jobID)}));
}

Status SiteOperations::CreateHtpasswd(const CancelToken& c, const CreateHtpasswdRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/htpasswd"), req);
}

Status SiteOperations::DeleteHtpasswd(const CancelToken& c, std::string_view user, std::string_view dir) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/htpasswd"), HtpasswdDeleteRequest{std::string(user), std::string(dir)});
}

Status SiteOperations::CreateErrorDoc(const CancelToken& c, const CreateErrorDocRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/errordocs"), req);
}

Status SiteOperations::DeleteErrorDoc(const CancelToken& c, std::string_view user, int statusCode) const {
  return ops::exec(self(), c, "DELETE", path("/api/v1/errordocs"),
                   ErrorDocDeleteRequest{std::string(user), statusCode});
}

Status SiteOperations::SetDiskQuota(const CancelToken& c, const SetDiskQuotaRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/quota"), req);
}

Status SiteOperations::CreateSlice(const CancelToken& c, const CreateSliceRequest& req) const {
  return ops::exec(self(), c, "POST", path("/api/v1/slices"), req);
}

Result<TrafficData> SiteOperations::GetTraffic(const CancelToken& c, std::string_view user) const {
  return ops::fetch<TrafficData>(self(), c, "GET", path("/api/v1/traffic/{user}", {user}));
}

Result<std::vector<std::string>> SiteOperations::GetWebStatsDomains(const CancelToken& c,
                                                                    std::string_view user) const {
  return ops::fetch<std::vector<std::string>>(self(), c, "GET", path("/api/v1/stats/{user}/domains", {user}));
}

// Only the "report_path" text comes back; the report's content takes a separate call,
// GetWebStatsReport.
Result<std::string> SiteOperations::GenerateWebStats(const CancelToken& c, std::string_view user,
                                                     std::string_view domain) const {
  return ops::member<"report_path", std::string>(self(), c, "POST", path("/api/v1/stats/generate"),
                                                 WebStatsRequest{std::string(user), std::string(domain)});
}

Result<AnswerBytes> SiteOperations::GetWebStatsReport(const CancelToken& c, std::string_view user,
                                                      std::string_view domain) const {
  // An empty domain leaves the query out instead of sending "domain=". The query is assembled as
  // text here, so the value is escaped by hand; a raw "&" in it would start a second parameter.
  auto p = path("/api/v1/stats/{user}/report", {user}, domain.empty() ? "" : "domain=" + escapeQueryValue(domain));
  if (!p) return failWrap("agent: build stats report request", p.error());
  const std::size_t limit = answerLimit("GET", *p);
  Request r;
  r.path = std::move(*p);
  auto res = self().send(c, std::move(r));
  if (!res) {
    // Shares its prefix with the path error above, as both are failures to form the request.
    if (res.error().is(kBuildFailed)) return failWrap("agent: build stats report request", res.error());
    return failWrap("agent: stats report request", res.error());
  }
  Response& resp = **res;
  // Accepts the whole range where GetScreenshot takes 200 alone: 299 is read, 300 becomes an
  // error.
  if (resp.status() >= 200 && resp.status() <= 299) {
    auto text = readBounded(resp, limit);
    if (!text) return failWrap("agent: read stats report", text.error());
    return text;
  }
  return failf("agent: stats report returned HTTP {}: {}", resp.status(), errorExcerpt(resp));
}

Status SiteOperations::RefreshScreenshots(const CancelToken& c, const std::vector<ScreenshotSite>& sites) const {
  // Encoded first and on its own, so an encoding error ends the call before exec and none of the
  // sites is sent. The finished list is then moved, not copied, into the "sites" member.
  auto list = ops::encodeChecked(sites);
  if (!list) return std::unexpected(list.error());
  return ops::exec(self(), c, "POST", path("/api/v1/screenshots/refresh"), Object{{"sites", std::move(*list)}});
}

}  // namespace hd::agent
