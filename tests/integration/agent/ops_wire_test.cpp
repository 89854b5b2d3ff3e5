// Every agent operation through the client against the fake agent: the request as it goes
// on the wire (method, path, raw query, headers, body) against the form written out here,
// the fake agent's own answer (a 2xx with a non-empty result), and the decoding of a
// scripted answer. Rows run in order on one agent, so later reads see earlier writes.
#include <gtest/gtest.h>

#include <set>

#include "agent/client.hpp"
#include "fake-agent/fake_agent.hpp"

namespace hd::agent {
namespace {

constexpr const char* kToken = "ops-wire-token";
const CancelToken bg = CancelToken::none();

using Obj = boost::json::object;

Obj parse(std::string_view text) { return boost::json::parse(text).as_object(); }

template <class T>
std::string show(const T& v) {
  if constexpr (std::is_same_v<T, ExportedDump>) {
    return v.Dump + "|" + v.ContentDisposition;
  } else {
    auto j = wire::encode(v);
    return j ? wire::serialize(*j) : "<no wire form>";
  }
}

struct Outcome {
  Status st;
  std::optional<std::string> shown;  // the result's JSON form; none for operations without one
  bool empty = false;                // the result equals its type's empty value
};

using Call = std::function<Outcome(const Client&)>;

template <class F>
Call wrap(F f) {
  return [f](const Client& c) -> Outcome {
    auto r = f(c);
    using R = decltype(r);
    if constexpr (std::is_same_v<R, Status>) {
      return {r, std::nullopt, false};
    } else {
      using T = typename R::value_type;
      if (!r) return {std::unexpected(r.error()), std::nullopt, false};
      auto s = show(*r);
      return {ok(), s, s == show(T{})};
    }
  };
}

struct Row {
  std::string name;
  Call call;
  std::string method;
  std::string target;               // path, then "?" and the raw query when there is one
  std::optional<std::string> body;  // exact bytes; none: no body and no Content-Type
  std::optional<std::string> data_;  // the "data" of the scripted answer; none: no result
  std::optional<std::string> want_;  // the decoded result; none: the same as data_
  std::optional<fake::Reply> reply_;
  std::string type_ = "application/json";

  Row& data(std::string d) { data_ = std::move(d); return *this; }
  Row& want(std::string w) { want_ = std::move(w); return *this; }
  Row& reply(fake::Reply r) { reply_ = std::move(r); return *this; }
  Row& type(std::string t) { type_ = std::move(t); return *this; }
};

template <class F>
Row W(std::string name, std::string method, std::string target, std::optional<std::string> body, F f) {
  return Row{std::move(name), wrap(f), std::move(method), std::move(target), std::move(body), {}, {}, {}};
}

const std::optional<std::string> none;

// DoJSON / DoJSONLong / DoRaw on the endpoints without a named operation.
template <class T>
Result<T> getData(const Client& c, const Result<std::string>& p) {
  if (!p) return std::unexpected(p.error());
  wire::Envelope<T> env;
  if (auto st = c.DoJSON(bg, "GET", *p, nullptr, &env); !st) return std::unexpected(st.error());
  return env.data;
}

const std::string kDocRoot = "/var/www/web1/public_html";
const std::string kWP = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","wp_path":"")";
const std::string kJ = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","joomla_path":"cms")";
const std::string kPS = R"("linux_username":"web1","document_root":"/var/www/web1/public_html","ps_path":"shop")";

JoomlaDetailsRequest at() { return {"web1", kDocRoot, "cms"}; }
PSDetailsRequest shop() { return {"web1", kDocRoot, "shop"}; }

void siteRows(std::vector<Row>& rows) {
  rows.push_back(W("CreateSite, optional members empty", "POST", "/api/v1/sites",
                   R"({"username":"web1","domain":"example.com","document_root":"/var/www/web1/public_html","php_version":"8.3","ssh_enabled":false,"redirect_http_to_https":true})",
                   [](const Client& c) {
                     return c.CreateSite(bg, {.Username = "web1", .Domain = "example.com", .DocumentRoot = kDocRoot,
                                              .PHPVersion = "8.3", .RedirectHTTPToHTTPS = true});
                   }));
  rows.push_back(W("CreateSite, every member", "POST", "/api/v1/sites",
                   R"({"username":"app1","domain":"app.example.com","document_root":"/var/www/app1","php_version":"8.2","php_workers":4,"ssh_enabled":true,"redirect_http_to_https":false,"webserver":"nginx","php_handler":"fpm","app_type":"node","app_port":3000,"app_command":"npm start"})",
                   [](const Client& c) {
                     return c.CreateSite(bg, {"app1", "app.example.com", "/var/www/app1", "8.2", 4, true, false, "nginx",
                                              "fpm", "node", 3000, "npm start"});
                   }));
  rows.push_back(W("ReconfigureSite, ssh_enabled absent", "PUT", "/api/v1/sites/web1/reconfigure",
                   R"({"domain":"example.com","aliases":["www.example.com"],"document_root":"/var/www/web1/public_html","php_version":"8.3","redirect_http_to_https":true,"perf_opcache_enabled":true,"perf_opcache_memory":128,"perf_gzip_enabled":true,"perf_gzip_level":5,"perf_browser_cache_ttl":86400,"perf_xmlrpc_blocked":false,"perf_client_max_body_size":64,"waf_enabled":false})",
                   [](const Client& c) {
                     ReconfigureSiteRequest r;
                     r.Domain = "example.com";
                     r.Aliases = {"www.example.com"};
                     r.DocumentRoot = kDocRoot;
                     r.PHPVersion = "8.3";
                     r.RedirectHTTPToHTTPS = true;
                     r.PerfOpcacheEnabled = true;
                     r.PerfOpcacheMemory = 128;
                     r.PerfGzipEnabled = true;
                     r.PerfGzipLevel = 5;
                     r.PerfBrowserCacheTTL = 86400;
                     r.PerfClientMaxBodySize = 64;
                     return c.ReconfigureSite(bg, "web1", r);
                   }));
  rows.push_back(W("ReconfigureSite, ssh_enabled false and the old values", "PUT", "/api/v1/sites/web1/reconfigure",
                   R"({"domain":"example.com","preview_domain":"web1.preview.example.net","document_root":"/var/www/web1/public_html","php_version":"8.3","old_php_version":"8.2","old_domain":"old.example.com","old_document_root":"/var/www/web1/old","php_workers":2,"redirect_http_to_https":false,"ssh_enabled":false,"php_handler":"fpm","perf_opcache_enabled":false,"perf_opcache_memory":0,"perf_gzip_enabled":false,"perf_gzip_level":0,"perf_browser_cache_ttl":0,"perf_xmlrpc_blocked":true,"perf_client_max_body_size":0,"bandwidth_limit_mbps":100,"allow_ips":["192.0.2.1"],"deny_ips":["198.51.100.0/24"],"app_type":"php","app_port":9000,"app_command":"php-fpm","waf_enabled":true})",
                   [](const Client& c) {
                     ReconfigureSiteRequest r;
                     r.Domain = "example.com";
                     r.PreviewDomain = "web1.preview.example.net";
                     r.DocumentRoot = kDocRoot;
                     r.PHPVersion = "8.3";
                     r.OldPHPVersion = "8.2";
                     r.OldDomain = "old.example.com";
                     r.OldDocumentRoot = "/var/www/web1/old";
                     r.PHPWorkers = 2;
                     r.SSHEnabled = false;
                     r.PHPHandler = "fpm";
                     r.PerfXmlrpcBlocked = true;
                     r.BandwidthLimitMbps = 100;
                     r.AllowIPs = {"192.0.2.1"};
                     r.DenyIPs = {"198.51.100.0/24"};
                     r.AppType = "php";
                     r.AppPort = 9000;
                     r.AppCommand = "php-fpm";
                     r.WAFEnabled = true;
                     return c.ReconfigureSite(bg, "web1", r);
                   }));
  rows.push_back(W("RemoveVhost", "DELETE", "/api/v1/sites/web1/vhost/www.example.com", none,
                   [](const Client& c) { return c.RemoveVhost(bg, "web1", "www.example.com"); }));
  rows.push_back(W("SuspendSite", "POST", "/api/v1/sites/web1/suspend", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.SuspendSite(bg, "web1", "example.com"); }));
  rows.push_back(W("RestoreSite", "POST", "/api/v1/sites/web1/restore", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.RestoreSite(bg, "web1", "example.com"); }));
  rows.push_back(W("DisableSite", "POST", "/api/v1/sites/web1/disable", none,
                   [](const Client& c) { return c.DisableSite(bg, "web1"); }));
  rows.push_back(W("EnableSite", "POST", "/api/v1/sites/web1/enable", none,
                   [](const Client& c) { return c.EnableSite(bg, "web1"); }));
  rows.push_back(W("GetDiskUsage", "GET", "/api/v1/sites/web1/disk-usage", none,
                   [](const Client& c) { return c.GetDiskUsage(bg, "web1"); })
                     .data(R"({"bytes":5368709120})")
                     .want("5368709120"));
  rows.push_back(W("RunSiteCLI", "POST", "/api/v1/sites/web1/cli",
                   R"({"binary":"wp","args":["plugin","list"],"cwd":"/var/www/web1/public_html","timeout_seconds":120})",
                   [](const Client& c) { return c.RunSiteCLI(bg, "web1", "wp", {"plugin", "list"}, kDocRoot, 120); })
                     .data(R"({"stdout":"akismet","stderr":"warn","exit_code":3})"));
  rows.push_back(W("RunSiteCLI without arguments", "POST", "/api/v1/sites/web1/cli",
                   R"({"binary":"composer","args":[],"cwd":"/","timeout_seconds":0})",
                   [](const Client& c) { return c.RunSiteCLI(bg, "web1", "composer", {}, "/", 0); })
                     .data(R"({"stdout":"x","stderr":"","exit_code":0})"));
  rows.push_back(W("ComposerGetStatus", "GET", "/api/v1/sites/web1/composer/status?domain=example.com", none,
                   [](const Client& c) { return c.ComposerGetStatus(bg, "web1", "example.com"); })
                     .data(R"({"composer_json":true,"composer_lock":false,"vendor_installed":true,"composer_available":true,"document_root":"/var/www/web1/public_html"})"));
  rows.push_back(W("ComposerInstall", "POST", "/api/v1/sites/web1/composer/install", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.ComposerInstall(bg, "web1", "example.com"); })
                     .data(R"({"output":"Installing dependencies"})"));
  rows.push_back(W("ComposerUpdate", "POST", "/api/v1/sites/web1/composer/update", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.ComposerUpdate(bg, "web1", "example.com"); })
                     .data(R"({"output":"Updating dependencies"})"));
  rows.push_back(W("GitInit without branch and token", "POST", "/api/v1/sites/web1/git/init",
                   R"({"domain":"example.com","repo_url":"https://git.example.com/site.git"})",
                   [](const Client& c) { return c.GitInit(bg, "web1", "example.com", "https://git.example.com/site.git", "", ""); })
                     .data(R"({"enabled":true,"repo_url":"https://git.example.com/site.git","branch":"main","last_commit":{"hash":"a1b2","message":"init"},"updated_at":"2024-05-01T10:00:00Z"})"));
  rows.push_back(W("GitInit with branch and token", "POST", "/api/v1/sites/web1/git/init",
                   R"({"domain":"example.com","repo_url":"https://git.example.com/site.git","branch":"develop","token":"ghp_secret"})",
                   [](const Client& c) {
                     return c.GitInit(bg, "web1", "example.com", "https://git.example.com/site.git", "develop", "ghp_secret");
                   })
                     .data(R"({"enabled":true})"));
  rows.push_back(W("GitStatus", "GET", "/api/v1/sites/web1/git/status?domain=example.com", none,
                   [](const Client& c) { return c.GitStatus(bg, "web1", "example.com"); })
                     .data(R"({"enabled":true,"repo_url":"r","branch":"b","last_commit":{"hash":"h"},"updated_at":"u"})"));
  rows.push_back(W("GitLog with a limit", "GET", "/api/v1/sites/web1/git/log?domain=example.com&limit=20", none,
                   [](const Client& c) { return c.GitLog(bg, "web1", "example.com", 20); })
                     .data(R"([{"hash":"h1","message":"m1","author":"a1","date":"d1"},{"hash":"h2","message":"m2","author":"a2","date":"d2"}])"));
  rows.push_back(W("GitLog without a limit", "GET", "/api/v1/sites/web1/git/log?domain=example.com", none,
                   [](const Client& c) { return c.GitLog(bg, "web1", "example.com", 0); })
                     .data(R"([{"hash":"h1","message":"m1","author":"a1","date":"d1"}])"));
  rows.push_back(W("GitDeploy", "POST", "/api/v1/sites/web1/git/deploy", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.GitDeploy(bg, "web1", "example.com"); })
                     .data(R"({"commit":"9f8e7d"})")
                     .want(R"("9f8e7d")"));
  rows.push_back(W("GitDelete", "DELETE", "/api/v1/sites/web1/git?domain=example.com", none,
                   [](const Client& c) { return c.GitDelete(bg, "web1", "example.com"); }));
  rows.push_back(W("GetScreenshot with a path", "GET", "/api/v1/sites/web1/screenshot?domain=example.com&path=%2Fblog%2Fa+b",
                   none, [](const Client& c) { return c.GetScreenshot(bg, "web1", "example.com", "/blog/a b"); })
                     .reply(fake::Reply::raw(200, "PNGBYTES", "image/png"))
                     .want(R"("PNGBYTES")"));
  rows.push_back(W("GetScreenshot of the root", "GET", "/api/v1/sites/web1/screenshot?domain=example.com", none,
                   [](const Client& c) { return c.GetScreenshot(bg, "web1", "example.com", "/"); })
                     .reply(fake::Reply::raw(200, "PNG", "image/png"))
                     .want(R"("PNG")"));
  rows.push_back(W("CreateRedirectVhost", "POST", "/api/v1/redirect-vhost",
                   R"({"domain":"old.example.com","redirect_url":"https://example.com","redirect_type":301,"ssl_enabled":true})",
                   [](const Client& c) {
                     return c.CreateRedirectVhost(bg, {"old.example.com", {}, "https://example.com", 301, true});
                   }));
  rows.push_back(W("CreateRedirectVhost with aliases", "POST", "/api/v1/redirect-vhost",
                   R"({"domain":"old.example.com","aliases":["www.old.example.com"],"redirect_url":"https://example.com/","redirect_type":302,"ssl_enabled":false})",
                   [](const Client& c) {
                     return c.CreateRedirectVhost(bg, {"old.example.com", {"www.old.example.com"}, "https://example.com/", 302, false});
                   }));
  rows.push_back(W("DeleteRedirectVhost", "DELETE", "/api/v1/redirect-vhost/old.example.com", none,
                   [](const Client& c) { return c.DeleteRedirectVhost(bg, "old.example.com"); }));
  rows.push_back(W("ValidateNginxDirectives", "POST", "/api/v1/nginx/validate-directives", R"({"directives":"gzip on;"})",
                   [](const Client& c) { return c.ValidateNginxDirectives(bg, "gzip on;"); })
                     .data(R"({"valid":false,"error":"unknown directive \"gzp\""})"));
  rows.push_back(W("GetPHPVersions", "GET", "/api/v1/php-versions", none,
                   [](const Client& c) { return c.GetPHPVersions(bg); })
                     .data(R"(["8.2","8.3"])"));
  rows.push_back(W("UpdatePHPConfig", "PUT", "/api/v1/phpconfig/web1",
                   R"({"php_version":"8.3","document_root":"/var/www/web1/public_html","max_children":10,"memory_limit":"256M","upload_max_filesize":"64M","post_max_size":"64M","max_execution_time":60,"max_input_time":120})",
                   [](const Client& c) {
                     return c.UpdatePHPConfig(bg, "web1", {"8.3", kDocRoot, 10, "256M", "64M", "64M", 60, 120});
                   }));
  rows.push_back(W("GetOPcacheStatus", "GET", "/api/v1/opcache/8.3/status", none,
                   [](const Client& c) { return c.GetOPcacheStatus(bg, "8.3"); })
                     .data(R"({"enabled":true,"memory_used":1024,"memory_free":2048,"memory_wasted":16,"waste_percentage":0.5,"cached_scripts":300,"cache_hits":9000,"cache_misses":100,"hit_rate":98.9})"));
  rows.push_back(W("ResetOPcache", "POST", "/api/v1/opcache/8.3/reset", none,
                   [](const Client& c) { return c.ResetOPcache(bg, "8.3"); }));
  rows.push_back(W("InstallCronJob", "POST", "/api/v1/cron/install",
                   R"({"job_id":7,"username":"web1","schedule":"*/5 * * * *","command":"php cron.php"})",
                   [](const Client& c) { return c.InstallCronJob(bg, {7, "web1", "*/5 * * * *", "php cron.php"}); }));
  rows.push_back(W("RemoveCronJob", "DELETE", "/api/v1/cron/7", none,
                   [](const Client& c) { return c.RemoveCronJob(bg, 7); }));
  rows.push_back(W("CreateHtpasswd", "POST", "/api/v1/htpasswd",
                   R"({"username":"web1","domain":"example.com","path":"/admin","realm":"Restricted","users":[{"username":"alice","password":"s3cret"}]})",
                   [](const Client& c) {
                     return c.CreateHtpasswd(bg, {"web1", "example.com", "/admin", "Restricted", {{"alice", "s3cret"}}});
                   }));
  rows.push_back(W("DeleteHtpasswd", "DELETE", "/api/v1/htpasswd", R"({"username":"web1","path":"/admin"})",
                   [](const Client& c) { return c.DeleteHtpasswd(bg, "web1", "/admin"); }));
  rows.push_back(W("CreateErrorDoc", "POST", "/api/v1/errordocs",
                   R"({"username":"web1","status_code":404,"document_path":"/errors/404.html"})",
                   [](const Client& c) { return c.CreateErrorDoc(bg, {"web1", 404, "/errors/404.html"}); }));
  rows.push_back(W("DeleteErrorDoc", "DELETE", "/api/v1/errordocs", R"({"username":"web1","status_code":404})",
                   [](const Client& c) { return c.DeleteErrorDoc(bg, "web1", 404); }));
  rows.push_back(W("SetDiskQuota", "POST", "/api/v1/quota", R"({"username":"web1","soft_mb":1024,"hard_mb":1100})",
                   [](const Client& c) { return c.SetDiskQuota(bg, {"web1", 1024, 1100}); }));
  rows.push_back(W("CreateSlice", "POST", "/api/v1/slices",
                   R"({"username":"web1","cpu_quota_percent":200,"memory_max_mb":2048,"io_read_bps":52428800,"io_write_bps":26214400,"tasks_max":512})",
                   [](const Client& c) { return c.CreateSlice(bg, {"web1", 200, 2048, 52428800, 26214400, 512}); }));
  rows.push_back(W("GetTraffic", "GET", "/api/v1/traffic/web1", none,
                   [](const Client& c) { return c.GetTraffic(bg, "web1"); })
                     .data(R"({"inbound_bytes":1000,"outbound_bytes":5000000000,"requests":77})"));
  rows.push_back(W("GetWebStatsDomains", "GET", "/api/v1/stats/web1/domains", none,
                   [](const Client& c) { return c.GetWebStatsDomains(bg, "web1"); })
                     .data(R"(["example.com","shop.example.com"])"));
  rows.push_back(W("GenerateWebStats", "POST", "/api/v1/stats/generate", R"({"username":"web1","domain":"example.com"})",
                   [](const Client& c) { return c.GenerateWebStats(bg, "web1", "example.com"); })
                     .data(R"({"report_path":"/var/www/web1/stats/index.html"})")
                     .want(R"("/var/www/web1/stats/index.html")"));
  rows.push_back(W("GetWebStatsReport", "GET", "/api/v1/stats/web1/report?domain=example.com", none,
                   [](const Client& c) { return c.GetWebStatsReport(bg, "web1", "example.com"); })
                     .reply(fake::Reply::raw(200, "<html>report</html>", "text/html"))
                     .want(R"("<html>report</html>")"));
  rows.push_back(W("GetWebStatsReport without a domain", "GET", "/api/v1/stats/web1/report", none,
                   [](const Client& c) { return c.GetWebStatsReport(bg, "web1", ""); })
                     .reply(fake::Reply::raw(200, "<html/>", "text/html"))
                     .want(R"("<html/>")"));
  rows.push_back(W("RefreshScreenshots", "POST", "/api/v1/screenshots/refresh",
                   R"({"sites":[{"username":"web1","domain":"example.com"},{"username":"web2","domain":"shop.example.com","wp_path":"/wp"}]})",
                   [](const Client& c) {
                     return c.RefreshScreenshots(bg, {{"web1", "example.com", ""}, {"web2", "shop.example.com", "/wp"}});
                   }));
  rows.push_back(W("PUT nginx-directives (DoJSON)", "PUT", "/api/v1/sites/web1/nginx-directives",
                   R"({"directives":"gzip on;"})",
                   [](const Client& c) {
                     return c.DoJSON(bg, "PUT", *paths::SiteNginxDirectives("web1"), NginxDirectives{"gzip on;"}, nullptr);
                   }));
  rows.push_back(W("GET nginx-directives (DoJSON)", "GET", "/api/v1/sites/web1/nginx-directives", none,
                   [](const Client& c) { return getData<NginxDirectives>(c, paths::SiteNginxDirectives("web1")); })
                     .data(R"({"directives":"gzip on;"})"));
  rows.push_back(W("GET php-versions/available (DoJSON)", "GET", "/api/v1/php-versions/available", none,
                   [](const Client& c) {
                     return getData<std::vector<std::string>>(c, std::string(paths::PHPVersionsAvailable));
                   })
                     .data(R"(["8.3","8.4"])"));
  rows.push_back(W("GET php-versions modules (DoJSON)", "GET", "/api/v1/php-versions/8.3/modules", none,
                   [](const Client& c) { return getData<std::vector<std::string>>(c, paths::PHPVersionModules("8.3")); })
                     .data(R"(["curl","gd"])"));
  rows.push_back(W("POST php-versions/install (DoJSONLong)", "POST", "/api/v1/php-versions/install", R"({"version":"8.4"})",
                   [](const Client& c) {
                     return c.DoJSONLong(bg, "POST", paths::PHPVersionInstall, PHPVersionInstallRequest{"8.4"}, nullptr);
                   }));
  rows.push_back(W("DELETE php-versions (DoJSON)", "DELETE", "/api/v1/php-versions/8.4", none,
                   [](const Client& c) { return c.DoJSON(bg, "DELETE", *paths::PHPVersion("8.4"), nullptr, nullptr); }));
  rows.push_back(W("DeleteSite", "DELETE", "/api/v1/sites/app1", none,
                   [](const Client& c) { return c.DeleteSite(bg, "app1"); }));
}

void systemRows(std::vector<Row>& rows) {
  rows.push_back(W("GetSystemMetrics", "GET", "/api/v1/system/metrics", none,
                   [](const Client& c) { return c.GetSystemMetrics(bg); })
                     .data(R"({"collected_at":"2024-05-01T10:00:00Z","cpu":{"usage_pct":12.5,"cores":8},"memory":{"total_bytes":16,"used_bytes":8,"free_bytes":4,"buffers_bytes":2,"cached_bytes":2,"usage_pct":50.5},"disk":[{"device":"/dev/sda1","mount_point":"/","total_bytes":100,"used_bytes":40,"free_bytes":60,"usage_pct":40.5}],"load":{"load1":0.5,"load5":0.25,"load15":0.125},"uptime_seconds":3600})"));
  rows.push_back(W("GetServices", "GET", "/api/v1/system/services", none,
                   [](const Client& c) { return c.GetServices(bg); })
                     .data(R"([{"name":"nginx","active":true,"status":"active","sub_state":"running"}])"));
  rows.push_back(W("GetFail2ban", "GET", "/api/v1/system/fail2ban", none,
                   [](const Client& c) { return c.GetFail2ban(bg); })
                     .data(R"([{"jail":"sshd","total_banned":3,"currently_banned_ips":["203.0.113.7"]}])"));
  rows.push_back(W("UnbanIP", "POST", "/api/v1/system/fail2ban/unban", R"({"jail":"postfix","ip":"198.51.100.23"})",
                   [](const Client& c) { return c.UnbanIP(bg, "postfix", "198.51.100.23"); }));
  rows.push_back(W("RepairSystem", "POST", "/api/v1/system/repair", none,
                   [](const Client& c) { return c.RepairSystem(bg); })
                     .data(R"({"repairs":["nginx reloaded","pool recreated"]})")
                     .want(R"(["nginx reloaded","pool recreated"])"));
  rows.push_back(W("ListOrphans", "POST", "/api/v1/system/orphans", R"({"known_usernames":["web1","app1"]})",
                   [](const Client& c) { return c.ListOrphans(bg, {"web1", "app1"}); })
                     .data(R"([{"username":"old","has_dir":true,"has_user":false,"pool_files":["/etc/php/pool.d/old.conf"],"dir_size":4096,"dir_mode":"0750","dir_owner":"old","home_dir":"/var/www/old"}])"));
  rows.push_back(W("CleanupOrphan", "POST", "/api/v1/system/orphans/cleanup", R"({"username":"olduser1"})",
                   [](const Client& c) { return c.CleanupOrphan(bg, "olduser1"); }));
  rows.push_back(W("RunCommand", "POST", "/api/v1/system/run-command", R"({"command":"systemctl reload nginx"})",
                   [](const Client& c) { return c.RunCommand(bg, "systemctl reload nginx"); }));
  rows.push_back(W("RunCommandWithOutput", "POST", "/api/v1/system/run-command", R"({"command":"ls /nope"})",
                   [](const Client& c) { return c.RunCommandWithOutput(bg, "ls /nope"); })
                     .data(R"({"stdout":"","stderr":"No such file","exit_code":2})"));
  rows.push_back(W("RsyncFiles with a password", "POST", "/api/v1/system/rsync",
                   R"({"source_host":"old.example.com","source_user":"root","source_path":"/home/web1/","dest_path":"/var/www/web1/","ssh_password":"pw"})",
                   [](const Client& c) {
                     return c.RsyncFiles(bg, {"old.example.com", "root", "/home/web1/", "/var/www/web1/", "pw", "", ""});
                   }));
  rows.push_back(W("RsyncFiles with a key and owner", "POST", "/api/v1/system/rsync",
                   R"({"source_host":"old.example.com","source_user":"root","source_path":"/a","dest_path":"/b","ssh_key_b64":"a2V5","owner_user":"web1"})",
                   [](const Client& c) { return c.RsyncFiles(bg, {"old.example.com", "root", "/a", "/b", "", "a2V5", "web1"}); }));
  rows.push_back(W("ConvertCourierToDovecot", "POST", "/api/v1/system/courier-to-dovecot",
                   R"({"maildir_path":"/var/mail/example.com/info","owner_user":"vmail"})",
                   [](const Client& c) { return c.ConvertCourierToDovecot(bg, {"/var/mail/example.com/info", "vmail"}); }));
  rows.push_back(W("ReconfigurePanelNginx", "POST", "/api/v1/system/panel-nginx",
                   R"({"hostname":"panel.example.com panel.example.net"})",
                   [](const Client& c) { return c.ReconfigurePanelNginx(bg, "panel.example.com panel.example.net"); }));
  rows.push_back(W("ConfigureMailHostname", "POST", "/api/v1/system/mail-hostname", R"({"hostname":"mail.example.com"})",
                   [](const Client& c) { return c.ConfigureMailHostname(bg, "mail.example.com"); }));
  rows.push_back(W("GetSystemLogs with type and lines only", "GET", "/api/v1/system-logs?type=nginx&lines=200", none,
                   [](const Client& c) { return c.GetSystemLogs(bg, "nginx", 200, "", "", ""); })
                     .data(R"({"entries":[{"raw":"line","level":"error"}],"type":"nginx","total":1})"));
  rows.push_back(W("GetSystemLogs with every key", "GET",
                   "/api/v1/system-logs?type=mail+log&lines=50&filter=GET+%2Fa+b&since=2024-05-01T00%3A00%3A00Z&until=2024-05-02",
                   none,
                   [](const Client& c) {
                     return c.GetSystemLogs(bg, "mail log", 50, "GET /a b", "2024-05-01T00:00:00Z", "2024-05-02");
                   })
                     .data(R"({"entries":[],"type":"mail log","total":0})"));
  rows.push_back(W("ApplyRoles", "POST", "/api/v1/agent/apply-roles", R"({"roles":"web,dns","webserver":"nginx"})",
                   [](const Client& c) { return c.ApplyRoles(bg, "web,dns", "nginx", ""); })
                     .data(R"({"applied":["web","dns"],"restarted":2})"));
  rows.push_back(W("ApplyRoles with a mail host name", "POST", "/api/v1/agent/apply-roles",
                   R"({"roles":"mail","mail_hostname":"mx.example.com"})",
                   [](const Client& c) { return c.ApplyRoles(bg, "mail", "", "mx.example.com"); })
                     .data(R"({"applied":["mail"]})"));
  rows.push_back(W("GetPackageVersions", "GET", "/api/v1/agent/package-versions", none,
                   [](const Client& c) { return c.GetPackageVersions(bg); })
                     .data(R"({"hostdeck_installed":"1.0","hostdeck_available":"1.1","agent_installed":"2.0","agent_available":"2.1"})"));
  rows.push_back(W("ConfigureAutoUpdates", "POST", "/api/v1/agent/configure-auto-updates", R"({"enabled":true})",
                   [](const Client& c) { return c.ConfigureAutoUpdates(bg, true); }));
  rows.push_back(W("UpgradePackages", "POST", "/api/v1/agent/upgrade-packages", none,
                   [](const Client& c) { return c.UpgradePackages(bg); }));
  rows.push_back(W("PushUpdate", "POST", "/api/v1/agent/update", std::string("\x7f" "ELF\0\x01\x02", 7),
                   [](const Client& c) { return c.PushUpdate(bg, std::string_view("\x7f" "ELF\0\x01\x02", 7)); })
                     .type("application/octet-stream"));
  rows.push_back(W("GetAgentVersion", "GET", "/health", none, [](const Client& c) { return c.GetAgentVersion(bg); })
                     .data(R"({"status":"ok","version":"2.1.0"})")
                     .want(R"("2.1.0")"));
  rows.push_back(W("GetServerSettings", "GET", "/api/v1/server/settings", none,
                   [](const Client& c) { return c.GetServerSettings(bg); })
                     .data(R"({"hostname":"node1","timezone":"UTC","swap":{"total":1}})"));
  rows.push_back(W("GetServerIPs", "GET", "/api/v1/server/ips", none, [](const Client& c) { return c.GetServerIPs(bg); })
                     .data(R"([{"address":"203.0.113.10","version":"4","interface":"eth0"}])"));
  rows.push_back(W("SetHostname", "PUT", "/api/v1/server/settings/hostname", R"({"hostname":"node1.example.com"})",
                   [](const Client& c) { return c.SetHostname(bg, "node1.example.com"); }));
  rows.push_back(W("SetTimezone", "PUT", "/api/v1/server/settings/timezone", R"({"timezone":"Europe/Berlin"})",
                   [](const Client& c) { return c.SetTimezone(bg, "Europe/Berlin"); }));
  rows.push_back(W("Reboot", "POST", "/api/v1/server/reboot", none, [](const Client& c) { return c.Reboot(bg); }));
  rows.push_back(W("GetWebConfig", "GET", "/api/v1/web/config", none, [](const Client& c) { return c.GetWebConfig(bg); })
                     .data(R"({"webserver":"nginx","client_max_body_size":64})"));
  rows.push_back(W("UpdateWebConfig", "PUT", "/api/v1/web/config", R"({"client_max_body_size":128,"http2":false})",
                   [](const Client& c) { return c.UpdateWebConfig(bg, parse(R"({"client_max_body_size":128,"http2":false})")); }));
  rows.push_back(W("GetSecurityConfig", "GET", "/api/v1/security/config", none,
                   [](const Client& c) { return c.GetSecurityConfig(bg); })
                     .data(R"({"ssh":{"port":22},"unattended_upgrades":true})"));
  rows.push_back(W("UpdateSSHConfig", "PUT", "/api/v1/security/ssh", R"({"port":2222,"password_authentication":false})",
                   [](const Client& c) { return c.UpdateSSHConfig(bg, parse(R"({"port":2222,"password_authentication":false})")); }));
  rows.push_back(W("UpdateUnattendedUpgrades", "PUT", "/api/v1/security/updates", R"({"enabled":false})",
                   [](const Client& c) { return c.UpdateUnattendedUpgrades(bg, false); }));
  rows.push_back(W("SecurityAudit", "GET", "/api/v1/security/audit", none,
                   [](const Client& c) { return c.SecurityAudit(bg); })
                     .data(R"([{"check":"ssh_root_login","status":"warning","message":"root may log in","fix_action":"fix_ssh_root_login"}])"));
  rows.push_back(W("SecurityFix reads the top-level message", "POST", "/api/v1/security/fix", R"({"check":"ssh_root_login"})",
                   [](const Client& c) { return c.SecurityFix(bg, "ssh_root_login"); })
                     .reply(fake::Reply::raw(200, R"({"message":"Root login disabled"})"))
                     .want(R"("Root login disabled")"));
  rows.push_back(W("GetFirewallStatus", "GET", "/api/v1/firewall/status", none,
                   [](const Client& c) { return c.GetFirewallStatus(bg); })
                     .data(R"({"enabled":true,"backend":"nftables"})"));
  rows.push_back(W("GetFirewallRules", "GET", "/api/v1/firewall/rules", none,
                   [](const Client& c) { return c.GetFirewallRules(bg); })
                     .data(R"([{"port":"22","action":"allow"}])"));
  rows.push_back(W("AddFirewallRule", "POST", "/api/v1/firewall/rules",
                   R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})",
                   [](const Client& c) { return c.AddFirewallRule(bg, parse(R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})")); }));
  rows.push_back(W("DeleteFirewallRule", "DELETE", "/api/v1/firewall/rules",
                   R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})",
                   [](const Client& c) { return c.DeleteFirewallRule(bg, parse(R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})")); }));
  rows.push_back(W("ToggleFirewall", "POST", "/api/v1/firewall/toggle", R"({"enabled":true})",
                   [](const Client& c) { return c.ToggleFirewall(bg, true); }));
  rows.push_back(W("Fail2banListJails", "GET", "/api/v1/fail2ban/jails", none,
                   [](const Client& c) { return c.Fail2banListJails(bg); })
                     .data(R"([{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":600,"active_bans":2}])"));
  rows.push_back(W("Fail2banUpdateJail with maxretry only", "PUT", "/api/v1/fail2ban/jails/sshd", R"({"maxretry":3})",
                   [](const Client& c) { return c.Fail2banUpdateJail(bg, "sshd", {.MaxRetry = 3}); }));
  rows.push_back(W("Fail2banUpdateJail with enabled false and zeros", "PUT", "/api/v1/fail2ban/jails/recidive",
                   R"({"enabled":false,"bantime":0,"findtime":0})",
                   [](const Client& c) {
                     return c.Fail2banUpdateJail(bg, "recidive", {.Enabled = false, .BanTime = 0, .FindTime = 0});
                   }));
  rows.push_back(W("Fail2banUnbanIP of an IPv6 address", "DELETE", "/api/v1/fail2ban/jails/sshd/bans/2001:db8::7", none,
                   [](const Client& c) { return c.Fail2banUnbanIP(bg, "sshd", "2001:db8::7"); }));
  rows.push_back(W("PUT mysql-remote (DoJSON)", "PUT", "/api/v1/system/mysql-remote", R"({"enabled":true})",
                   [](const Client& c) { return c.DoJSON(bg, "PUT", paths::MySQLRemote, MySQLRemote{true}, nullptr); }));
  rows.push_back(W("GET mysql-remote (DoJSON)", "GET", "/api/v1/system/mysql-remote", none,
                   [](const Client& c) { return getData<MySQLRemote>(c, std::string(paths::MySQLRemote)); })
                     .data(R"({"enabled":true})"));
  rows.push_back(W("GET rspamd-status (DoJSON)", "GET", "/api/v1/system/rspamd-status", none,
                   [](const Client& c) { return getData<Obj>(c, std::string(paths::RspamdStatus)); })
                     .data(R"({"running":true})"));
  rows.push_back(W("POST rspamd-apply (DoJSON)", "POST", "/api/v1/system/rspamd-apply",
                   R"({"mail_spam_add_header_threshold":"5","mail_spam_reject_threshold":"12"})",
                   [](const Client& c) {
                     std::map<std::string, std::string> s{{"mail_spam_reject_threshold", "12"},
                                                          {"mail_spam_add_header_threshold", "5"}};
                     return c.DoJSON(bg, "POST", paths::RspamdApply, s, nullptr);
                   }));
  rows.push_back(W("POST mail-inbound-whitelist (DoJSON)", "POST", "/api/v1/system/mail-inbound-whitelist",
                   R"({"enabled":"true","hosts":"mx1.example.net"})",
                   [](const Client& c) {
                     return c.DoJSON(bg, "POST", paths::MailInboundWhitelist,
                                     MailInboundWhitelistRequest{"true", "mx1.example.net"}, nullptr);
                   }));
  rows.push_back(W("POST recovery/list-snapshots (DoRaw)", "POST", "/api/v1/recovery/list-snapshots", R"({"target":"local"})",
                   [](const Client& c) { return c.DoRaw(bg, "POST", paths::RecoveryListSnapshots, parse(R"({"target":"local"})")); })
                     .reply(fake::Reply::raw(200, R"({"data":{"snapshots":[]},"note":"kept"})"))
                     .want(R"({"data":{"snapshots":[]},"note":"kept"})"));
  rows.push_back(W("POST recovery/preview (DoRaw)", "POST", "/api/v1/recovery/preview", R"({"snapshot_id":"3f9a1c2e"})",
                   [](const Client& c) { return c.DoRaw(bg, "POST", paths::RecoveryPreview, parse(R"({"snapshot_id":"3f9a1c2e"})")); })
                     .reply(fake::Reply::raw(200, R"({"data":{"sites":3}})"))
                     .want(R"({"data":{"sites":3}})"));
  rows.push_back(W("POST recovery/restore-panel (DoRaw)", "POST", "/api/v1/recovery/restore-panel",
                   R"({"snapshot_id":"3f9a1c2e"})",
                   [](const Client& c) { return c.DoRaw(bg, "POST", paths::RecoveryRestorePanel, parse(R"({"snapshot_id":"3f9a1c2e"})")); })
                     .reply(fake::Reply::raw(200, R"({"data":{"started":true}})"))
                     .want(R"({"data":{"started":true}})"));
  rows.push_back(W("POST recovery/restore-node (DoRaw)", "POST", "/api/v1/recovery/restore-node",
                   R"({"target":"s3","s3_endpoint":"s3.example.com","s3_bucket":"b","s3_path":"p","s3_access_key":"ak","s3_secret_key":"sk","ftp_host":"","ftp_port":"21","ftp_user":"","ftp_password":"","ftp_path":"","restic_password":"rp","snapshot_id":"abc","node_server_id":4})",
                   [](const Client& c) {
                     RestoreNodeRequest r{"s3", "s3.example.com", "b", "p", "ak", "sk", "", "21", "", "", "", "rp", "abc", 4};
                     return c.DoRaw(bg, "POST", paths::RecoveryRestoreNode, wire::encode(r)->as_object());
                   })
                     .reply(fake::Reply::raw(200, R"({"data":{"started":true}})"))
                     .want(R"({"data":{"started":true}})"));
  rows.push_back(W("GET recovery/state (DoRaw)", "GET", "/api/v1/recovery/state", none,
                   [](const Client& c) { return c.DoRaw(bg, "GET", paths::RecoveryState, std::nullopt); })
                     .reply(fake::Reply::raw(200, R"({"data":{"state":{"phase":"done","finished_at":"2024-05-01T10:00:00Z","snapshot_id":"abc"}}})"))
                     .want(R"({"data":{"state":{"phase":"done","finished_at":"2024-05-01T10:00:00Z","snapshot_id":"abc"}}})"));
}

void fileRows(std::vector<Row>& rows) {
  rows.push_back(W("WriteFile", "POST", "/api/v1/filemanager/write",
                   R"({"username":"web1","path":"/public_html/a.txt","content":"hello"})",
                   [](const Client& c) { return c.WriteFile(bg, "web1", "/public_html/a.txt", "hello"); }));
  rows.push_back(W("ListFiles", "GET", "/api/v1/filemanager/list?path=%2Fpublic_html&username=web1", none,
                   [](const Client& c) { return c.ListFiles(bg, "web1", "/public_html"); })
                     .data(R"([{"name":"a.txt","path":"/public_html/a.txt","type":"file","size":5,"permissions":"-rw-r--r--","mode":420,"modified_at":"2024-05-01T10:00:00Z","is_text":true}])"));
  rows.push_back(W("ReadFile", "GET", "/api/v1/filemanager/read?path=%2Fpublic_html%2Fa.txt&username=web1", none,
                   [](const Client& c) { return c.ReadFile(bg, "web1", "/public_html/a.txt"); })
                     .data(R"({"content":"hello"})")
                     .want(R"("hello")"));
  rows.push_back(W("FMkdir", "POST", "/api/v1/filemanager/mkdir", R"({"username":"web1","path":"/public_html/img"})",
                   [](const Client& c) { return c.FMkdir(bg, "web1", "/public_html/img"); }));
  rows.push_back(W("POST filemanager/mkdir (DoJSON)", "POST", "/api/v1/filemanager/mkdir",
                   R"({"username":"web1","path":"/sub.example.com"})",
                   [](const Client& c) {
                     return c.DoJSON(bg, "POST", "/api/v1/filemanager/mkdir", FMMkdirRequest{"web1", "/sub.example.com"}, nullptr);
                   }));
  rows.push_back(W("RenameFile", "POST", "/api/v1/filemanager/rename",
                   R"({"username":"web1","from":"/public_html/a.txt","to":"/public_html/b.txt"})",
                   [](const Client& c) { return c.RenameFile(bg, "web1", "/public_html/a.txt", "/public_html/b.txt"); }));
  rows.push_back(W("CopyFile", "POST", "/api/v1/filemanager/copy",
                   R"({"username":"web1","from":"/public_html/b.txt","to":"/public_html/c.txt"})",
                   [](const Client& c) { return c.CopyFile(bg, "web1", "/public_html/b.txt", "/public_html/c.txt"); }));
  rows.push_back(W("MoveFile", "POST", "/api/v1/filemanager/move",
                   R"({"username":"web1","from":"/public_html/c.txt","to":"/public_html/img/c.txt"})",
                   [](const Client& c) { return c.MoveFile(bg, "web1", "/public_html/c.txt", "/public_html/img/c.txt"); }));
  rows.push_back(W("ChmodFile", "POST", "/api/v1/filemanager/chmod",
                   R"({"username":"web1","path":"/public_html/b.txt","mode":384})",
                   [](const Client& c) { return c.ChmodFile(bg, "web1", "/public_html/b.txt", 0600); }));
  rows.push_back(W("FixPermissions", "POST", "/api/v1/filemanager/fix-permissions",
                   R"({"username":"web1","path":"/public_html"})",
                   [](const Client& c) { return c.FixPermissions(bg, "web1", "/public_html"); })
                     .data(R"({"fixed":4})"));
  rows.push_back(W("DiskUsage", "GET", "/api/v1/filemanager/disk?username=web1", none,
                   [](const Client& c) { return c.DiskUsage(bg, "web1"); })
                     .data(R"({"bytes":8192})")
                     .want("8192"));
  rows.push_back(W("BulkDelete", "POST", "/api/v1/filemanager/bulk-delete",
                   R"({"username":"web1","paths":["/public_html/img/c.txt","/missing"]})",
                   [](const Client& c) { return c.BulkDelete(bg, "web1", {"/public_html/img/c.txt", "/missing"}); })
                     .data(R"({"deleted":1,"failed":["/missing"]})"));
  rows.push_back(W("DeleteFile", "DELETE", "/api/v1/filemanager?path=%2Fpublic_html%2Fb.txt&username=web1", none,
                   [](const Client& c) { return c.DeleteFile(bg, "web1", "/public_html/b.txt"); }));
  rows.push_back(W("TailLog without filter and status", "GET", "/api/v1/logs/web1?domain=example.com&lines=100&type=access",
                   none, [](const Client& c) { return c.TailLog(bg, "web1", "example.com", "access", 100, "", ""); })
                     .data(R"({"lines":["a","b"],"path":"/var/www/web1/logs/access.log"})"));
  rows.push_back(W("TailLog with filter and status", "GET",
                   "/api/v1/logs/web1?domain=example.com&filter=wp-login+php&lines=50&status=404&type=access", none,
                   [](const Client& c) { return c.TailLog(bg, "web1", "example.com", "access", 50, "wp-login php", "404"); })
                     .data(R"({"lines":["x"],"path":"/p","matched":7})"));
  rows.push_back(W("LogRotation", "GET", "/api/v1/logs/web1/rotation?domain=example.com&type=error", none,
                   [](const Client& c) { return c.LogRotation(bg, "web1", "example.com", "error"); })
                     .data(R"([{"file":"error.log.1","index":1,"size":2048,"modified":"2024-05-01"}])"));
}

void databaseRows(std::vector<Row>& rows) {
  rows.push_back(W("CreateDatabase", "POST", "/api/v1/databases",
                   R"({"db_name":"shop","db_user":"shop_user","db_password":"pw"})",
                   [](const Client& c) { return c.CreateDatabase(bg, {"shop", "shop_user", "pw"}); }));
  rows.push_back(W("ListDatabases", "GET", "/api/v1/databases", none, [](const Client& c) { return c.ListDatabases(bg); })
                     .data(R"(["shop","blog"])"));
  rows.push_back(W("ChangeDatabasePassword", "PUT", "/api/v1/databases/shop/password",
                   R"({"db_user":"shop_user","db_password":"pw2"})",
                   [](const Client& c) { return c.ChangeDatabasePassword(bg, "shop", "shop_user", "pw2"); }));
  rows.push_back(W("CreateDBUser", "POST", "/api/v1/databases/shop/users",
                   R"({"username":"reader","password":"pw","host":"%","grants":["SELECT"]})",
                   [](const Client& c) { return c.CreateDBUser(bg, "shop", "reader", "pw", "%", {"SELECT"}); }));
  rows.push_back(W("ListDBUsers", "GET", "/api/v1/databases/shop/users", none,
                   [](const Client& c) { return c.ListDBUsers(bg, "shop"); })
                     .data(R"([{"username":"reader","host":"%","grants":["SELECT"]}])"));
  rows.push_back(W("UpdateDBUserGrants", "PUT", "/api/v1/databases/shop/users/reader",
                   R"({"host":"%","grants":["SELECT","INSERT"]})",
                   [](const Client& c) { return c.UpdateDBUserGrants(bg, "shop", "reader", "%", {"SELECT", "INSERT"}); }));
  rows.push_back(W("ResetDBUserPassword", "POST", "/api/v1/databases/shop/users/reader/password",
                   R"({"host":"%","password":"pw3"})",
                   [](const Client& c) { return c.ResetDBUserPassword(bg, "shop", "reader", "%", "pw3"); }));
  rows.push_back(W("DeleteDBUser with host %", "DELETE", "/api/v1/databases/shop/users/reader?host=%25", none,
                   [](const Client& c) { return c.DeleteDBUser(bg, "shop", "reader", "%"); }));
  rows.push_back(W("DeleteDBUser with host localhost", "DELETE", "/api/v1/databases/shop/users/shop_user?host=localhost",
                   none, [](const Client& c) { return c.DeleteDBUser(bg, "shop", "shop_user", "localhost"); }));
  rows.push_back(W("CreatePhpMyAdminSSOUser", "POST", "/api/v1/databases/phpmyadmin-sso-user", R"({"db_name":"shop"})",
                   [](const Client& c) { return c.CreatePhpMyAdminSSOUser(bg, "shop"); })
                     .data(R"({"username":"pma_0123456789abcdef","password":"tmp","expires_at":"2024-05-01T10:05:00Z"})"));
  rows.push_back(W("DeletePhpMyAdminSSOUser", "DELETE", "/api/v1/databases/phpmyadmin-sso-user/pma_0123456789abcdef",
                   none, [](const Client& c) { return c.DeletePhpMyAdminSSOUser(bg, "pma_0123456789abcdef"); }));
  rows.push_back(W("WriteSignonToken", "POST", "/api/v1/databases/phpmyadmin-signon-token",
                   R"({"token":"tok123","data":"{\"user\":\"pma_x\",\"pass\":\"y\"}"})",
                   [](const Client& c) { return c.WriteSignonToken(bg, "tok123", R"({"user":"pma_x","pass":"y"})"); }));
  rows.push_back(W("ImportDatabaseViaSSH with a password", "POST", "/api/v1/databases/import-ssh",
                   R"({"db_name":"shop","source_host":"old.example.com","source_user":"root","ssh_password":"pw"})",
                   [](const Client& c) { return c.ImportDatabaseViaSSH(bg, {"shop", "old.example.com", "root", "pw", ""}); }));
  rows.push_back(W("ImportDatabaseViaSSH with a key", "POST", "/api/v1/databases/import-ssh",
                   R"({"db_name":"shop","source_host":"old.example.com","source_user":"root","ssh_key_b64":"a2V5"})",
                   [](const Client& c) { return c.ImportDatabaseViaSSH(bg, {"shop", "old.example.com", "root", "", "a2V5"}); }));
  rows.push_back(W("DeleteDatabase", "DELETE", "/api/v1/databases/shop", R"({"db_user":"shop_user"})",
                   [](const Client& c) { return c.DeleteDatabase(bg, "shop", "shop_user"); }));
  rows.push_back(W("CreateFTPAccount", "POST", "/api/v1/ftp/accounts",
                   R"({"username":"ftp1","password":"pw","home_dir":"/var/www/web1"})",
                   [](const Client& c) { return c.CreateFTPAccount(bg, {"ftp1", "pw", "/var/www/web1"}); }));
  rows.push_back(W("ChangeFTPPassword", "PUT", "/api/v1/ftp/accounts/ftp1/password", R"({"password":"pw2"})",
                   [](const Client& c) { return c.ChangeFTPPassword(bg, "ftp1", "pw2"); }));
  rows.push_back(W("DeleteFTPAccount", "DELETE", "/api/v1/ftp/accounts/ftp1", none,
                   [](const Client& c) { return c.DeleteFTPAccount(bg, "ftp1"); }));
}

void mailRows(std::vector<Row>& rows) {
  rows.push_back(W("CreateMailbox", "POST", "/api/v1/email/mailboxes",
                   R"({"email":"info@example.com","password":"secret","quota_mb":1024})",
                   [](const Client& c) { return c.CreateMailbox(bg, {"info@example.com", "secret", 1024}); }));
  rows.push_back(W("ChangeMailboxPassword", "PUT", "/api/v1/email/mailboxes/info@example.com/password",
                   R"({"password":"new"})",
                   [](const Client& c) { return c.ChangeMailboxPassword(bg, "info@example.com", "new"); }));
  rows.push_back(W("UpdateMailboxQuota", "PUT", "/api/v1/email/mailboxes/info@example.com/quota", R"({"quota_mb":2048})",
                   [](const Client& c) { return c.UpdateMailboxQuota(bg, "info@example.com", 2048); }));
  rows.push_back(W("GetMailboxUsage", "POST", "/api/v1/email/mailboxes/usage", R"({"emails":["info@example.com"]})",
                   [](const Client& c) { return c.GetMailboxUsage(bg, {"info@example.com"}); })
                     .data(R"([{"email":"info@example.com","used_mb":12}])"));
  rows.push_back(W("MigrateMailbox with port 0", "POST", "/api/v1/email/mailboxes/info@example.com/migrate",
                   R"({"source_host":"imap.old.example.com","source_user":"info","source_password":"pw","source_ssl":true})",
                   [](const Client& c) {
                     return c.MigrateMailbox(bg, "info@example.com", "imap.old.example.com", 0, "info", "pw", true);
                   })
                     .data(R"({"job_id":"job-1"})"));
  rows.push_back(W("MigrateMailbox with port 993", "POST", "/api/v1/email/mailboxes/info@example.com/migrate",
                   R"({"source_host":"imap.old.example.com","source_port":993,"source_user":"info","source_password":"pw","source_ssl":false})",
                   [](const Client& c) {
                     return c.MigrateMailbox(bg, "info@example.com", "imap.old.example.com", 993, "info", "pw", false);
                   })
                     .data(R"({"job_id":"job-2"})"));
  rows.push_back(W("MigrateMailboxStatus", "GET", "/api/v1/email/migrate-status/mig-1", none,
                   [](const Client& c) { return c.MigrateMailboxStatus(bg, "mig-1"); })
                     .data(R"({"id":"mig-1","email":"info@example.com","status":"failed","imported":3,"folder":"INBOX","error":"auth failed"})"));
  rows.push_back(W("CreateForwarder", "POST", "/api/v1/email/forwarders",
                   R"({"source":"sales@example.com","destination":"info@example.com,boss@example.org"})",
                   [](const Client& c) { return c.CreateForwarder(bg, "sales@example.com", "info@example.com,boss@example.org"); }));
  rows.push_back(W("DeleteForwarder", "DELETE", "/api/v1/email/forwarders/sales@example.com", none,
                   [](const Client& c) { return c.DeleteForwarder(bg, "sales@example.com"); }));
  rows.push_back(W("CreateCatchAll", "POST", "/api/v1/email/catchalls",
                   R"({"domain":"example.com","destination":"info@example.com"})",
                   [](const Client& c) { return c.CreateCatchAll(bg, "example.com", "info@example.com"); }));
  rows.push_back(W("DeleteCatchAll", "DELETE", "/api/v1/email/catchalls/example.com", none,
                   [](const Client& c) { return c.DeleteCatchAll(bg, "example.com"); }));
  rows.push_back(W("WriteSieveScript", "PUT", "/api/v1/email/sieve",
                   R"({"email":"info@example.com","script":"require \"fileinto\";"})",
                   [](const Client& c) { return c.WriteSieveScript(bg, "info@example.com", "require \"fileinto\";"); }));
  rows.push_back(W("ImportRoundcubeData", "POST", "/api/v1/email/roundcube-import",
                   R"({"sql_dump":"SU5TRVJUIElOVE8gY29udGFjdHMgVkFMVUVTICgxKTs="})",
                   [](const Client& c) { return c.ImportRoundcubeData(bg, "INSERT INTO contacts VALUES (1);"); }));
  rows.push_back(W("GenerateDKIMKey", "POST", "/api/v1/dkim/generate", R"({"domain":"example.com","selector":"default"})",
                   [](const Client& c) { return c.GenerateDKIMKey(bg, "example.com", "default"); })
                     .data(R"({"dns_record":"v=DKIM1; k=rsa; p=MIIB","selector":"s2024","domain":"example.com"})"));
  rows.push_back(W("GetDKIMKey", "GET", "/api/v1/dkim/key?domain=example.com&selector=default", none,
                   [](const Client& c) { return c.GetDKIMKey(bg, "example.com", "default"); })
                     .data(R"({"dns_record":"v=DKIM1; p=x","selector":"default","domain":"example.com"})"));
  rows.push_back(W("GetMailConfig", "GET", "/api/v1/mail/config", none, [](const Client& c) { return c.GetMailConfig(bg); })
                     .data(R"({"message_size_limit":52428800,"tls":"may"})"));
  rows.push_back(W("UpdateMailConfigPut", "PUT", "/api/v1/mail/config", R"({"message_size_limit":104857600})",
                   [](const Client& c) { return c.UpdateMailConfigPut(bg, parse(R"({"message_size_limit":104857600})")); }));
  rows.push_back(W("GetMailQueue", "GET", "/api/v1/mail/queue", none, [](const Client& c) { return c.GetMailQueue(bg); })
                     .data(R"([{"id":"A1","size":10},"odd entry"])"));
  rows.push_back(W("DeleteMailQueueEntry", "DELETE", "/api/v1/mail/queue/4F1B2C3D4E", none,
                   [](const Client& c) { return c.DeleteMailQueueEntry(bg, "4F1B2C3D4E"); }));
  rows.push_back(W("FlushMailQueue", "POST", "/api/v1/mail/queue/flush", none,
                   [](const Client& c) { return c.FlushMailQueue(bg); }));
  rows.push_back(W("DeleteAllMailQueue", "DELETE", "/api/v1/mail/queue", none,
                   [](const Client& c) { return c.DeleteAllMailQueue(bg); }));
  rows.push_back(W("SetDomainSpamSettings", "PUT", "/api/v1/mail/spam-settings",
                   R"({"domain":"example.com","reject_threshold":15.5,"greylist_threshold":4,"add_header_threshold":6.5,"whitelist_senders":"a@example.org","blacklist_senders":"","greylist_enabled":true,"upstream_antispam":false})",
                   [](const Client& c) {
                     return c.SetDomainSpamSettings(bg, {"example.com", 15.5, 4, 6.5, "a@example.org", "", true, false});
                   }));
  rows.push_back(W("DeleteDomainSpamSettings", "DELETE", "/api/v1/mail/spam-settings/example.com", none,
                   [](const Client& c) { return c.DeleteDomainSpamSettings(bg, "example.com"); }));
  rows.push_back(W("GetRBLConfig", "GET", "/api/v1/mail/rbl", none, [](const Client& c) { return c.GetRBLConfig(bg); })
                     .data(R"({"rbls":[{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}]})")
                     .want(R"([{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}])"));
  rows.push_back(W("UpdateRBLConfig", "PUT", "/api/v1/mail/rbl",
                   R"({"rbls":[{"id":"spamhaus","name":"Spamhaus","rbl":"zen.spamhaus.org","symbol":"RBL_SPAMHAUS","enabled":true},{"id":"own","name":"Own","rbl":"bl.example.com","symbol":"RBL_OWN","enabled":false,"custom":true}]})",
                   [](const Client& c) {
                     return c.UpdateRBLConfig(bg, {{"spamhaus", "Spamhaus", "zen.spamhaus.org", "RBL_SPAMHAUS", true, false},
                                                   {"own", "Own", "bl.example.com", "RBL_OWN", false, true}});
                   }));
  rows.push_back(W("SetMailSNI", "POST", "/api/v1/mail/sni",
                   R"({"domain":"example.com","cert_pem":"-----CERT-----","key_pem":"-----KEY-----"})",
                   [](const Client& c) { return c.SetMailSNI(bg, "example.com", "-----CERT-----", "-----KEY-----"); }));
  rows.push_back(W("DeleteMailSNI", "DELETE", "/api/v1/mail/sni/example.com", none,
                   [](const Client& c) { return c.DeleteMailSNI(bg, "example.com"); }));
  rows.push_back(W("ReconcileMailSNI", "POST", "/api/v1/mail/sni/reconcile",
                   R"({"domains":["example.com","mail.example.com"]})",
                   [](const Client& c) { return c.ReconcileMailSNI(bg, {"example.com", "mail.example.com"}); }));
  rows.push_back(W("GatewayAddVirtualUser", "POST", "/api/v1/mail-gateway/virtual-users", R"({"email":"info@example.com"})",
                   [](const Client& c) { return c.GatewayAddVirtualUser(bg, "info@example.com"); }));
  rows.push_back(W("GatewayRemoveVirtualUser", "DELETE", "/api/v1/mail-gateway/virtual-users/info@example.com", none,
                   [](const Client& c) { return c.GatewayRemoveVirtualUser(bg, "info@example.com"); }));
  rows.push_back(W("GatewayAddTransport", "POST", "/api/v1/mail-gateway/transport-map",
                   R"({"domain":"example.com","backend_host":"storage1.example.com","backend_port":24})",
                   [](const Client& c) { return c.GatewayAddTransport(bg, "example.com", "storage1.example.com", 24); }));
  rows.push_back(W("GatewayAddProxyMap", "POST", "/api/v1/mail-gateway/dovecot-proxy-map",
                   R"({"email":"info@example.com","backend_host":"storage1.example.com","backend_port":993})",
                   [](const Client& c) { return c.GatewayAddProxyMap(bg, "info@example.com", "storage1.example.com", 993); }));
  rows.push_back(W("GatewayRemoveProxyMap", "DELETE", "/api/v1/mail-gateway/dovecot-proxy-map/info@example.com", none,
                   [](const Client& c) { return c.GatewayRemoveProxyMap(bg, "info@example.com"); }));
  rows.push_back(W("GatewayReload", "POST", "/api/v1/mail-gateway/reload", none,
                   [](const Client& c) { return c.GatewayReload(bg); }));
  rows.push_back(W("StorageCreateMailbox", "POST", "/api/v1/mail-storage/mailbox",
                   R"({"email":"info@example.com","password":"{SHA512-CRYPT}$6$x","quota_mb":512})",
                   [](const Client& c) { return c.StorageCreateMailbox(bg, {"info@example.com", "{SHA512-CRYPT}$6$x", 512}); }));
  rows.push_back(W("StorageDeleteMailbox", "DELETE", "/api/v1/mail-storage/mailbox/info@example.com", none,
                   [](const Client& c) { return c.StorageDeleteMailbox(bg, "info@example.com"); }));
  rows.push_back(W("SetAutoresponder without dates", "PUT", "/api/v1/mail-storage/autoresponder",
                   R"({"email":"info@example.com","enabled":true,"subject":"Away","body":"Back Monday"})",
                   [](const Client& c) {
                     return c.SetAutoresponder(bg, {"info@example.com", true, "Away", "Back Monday", "", ""});
                   }));
  rows.push_back(W("SetAutoresponder with dates", "PUT", "/api/v1/mail-storage/autoresponder",
                   R"({"email":"info@example.com","enabled":false,"subject":"","body":"","start_at":"2024-07-01","end_at":"2024-07-14"})",
                   [](const Client& c) {
                     return c.SetAutoresponder(bg, {"info@example.com", false, "", "", "2024-07-01", "2024-07-14"});
                   }));
  rows.push_back(W("SetMailRateLimit", "POST", "/api/v1/ratelimit", R"({"username":"web1","max_per_hour":200})",
                   [](const Client& c) { return c.SetMailRateLimit(bg, "web1", 200); }));
  rows.push_back(W("DeleteMailbox", "DELETE", "/api/v1/email/mailboxes/info@example.com", none,
                   [](const Client& c) { return c.DeleteMailbox(bg, "info@example.com"); }));
}

const std::string kZone =
    R"({"id":"example.com.","name":"example.com.","kind":"Native","serial":2024050101,"rrsets":[{"name":"example.com.","type":"NS","ttl":3600,"records":[{"content":"ns1.example.com.","disabled":false}]}]})";

void dnsRows(std::vector<Row>& rows) {
  rows.push_back(W("DNSCreateZone", "POST", "/api/v1/dns/zones", R"({"name":"example.com","kind":"Native"})",
                   [](const Client& c) { return c.DNSCreateZone(bg, "example.com", "Native"); })
                     .data(kZone));
  rows.push_back(W("DNSListZones", "GET", "/api/v1/dns/zones", none, [](const Client& c) { return c.DNSListZones(bg); })
                     .data(R"([{"id":"example.com.","name":"example.com.","kind":"Native","serial":4294967295}])"));
  rows.push_back(W("DNSGetZone", "GET", "/api/v1/dns/zones/example.com", none,
                   [](const Client& c) { return c.DNSGetZone(bg, "example.com"); })
                     .data(kZone));
  rows.push_back(W("DNSPatchRecords", "PATCH", "/api/v1/dns/zones/example.com/records",
                   R"({"rrsets":[{"name":"www.example.com.","type":"A","ttl":3600,"changetype":"REPLACE","records":[{"content":"203.0.113.10","disabled":false}]},{"name":"mail.example.com.","type":"A","ttl":300,"records":[{"content":"203.0.113.11","disabled":true}]},{"name":"old.example.com.","type":"CNAME","ttl":3600,"changetype":"DELETE","records":[]}]})",
                   [](const Client& c) {
                     return c.DNSPatchRecords(bg, "example.com",
                                              {{"www.example.com.", "A", 3600, "REPLACE", {{"203.0.113.10", false}}},
                                               {"mail.example.com.", "A", 300, "", {{"203.0.113.11", true}}},
                                               {"old.example.com.", "CNAME", 3600, "DELETE", {}}});
                   }));
  rows.push_back(W("DNSSetDNSSEC on", "PUT", "/api/v1/dns/zones/example.com/dnssec", R"({"enabled":true})",
                   [](const Client& c) { return c.DNSSetDNSSEC(bg, "example.com", true); }));
  rows.push_back(W("DNSGetDNSSEC", "GET", "/api/v1/dns/zones/example.com/dnssec", none,
                   [](const Client& c) { return c.DNSGetDNSSEC(bg, "example.com"); })
                     .data(R"({"enabled":true,"ds_records":["example.com. IN DS 1 13 2 AB"]})"));
  rows.push_back(W("DNSSetDNSSEC off", "PUT", "/api/v1/dns/zones/example.com/dnssec", R"({"enabled":false})",
                   [](const Client& c) { return c.DNSSetDNSSEC(bg, "example.com", false); }));
  rows.push_back(W("GetDNSSettings", "GET", "/api/v1/dns/settings", none, [](const Client& c) { return c.GetDNSSettings(bg); })
                     .data(R"({"pdns_version":"4.7"})"));
  rows.push_back(W("GetPDNSConfig", "GET", "/api/v1/dns/pdns-config", none,
                   [](const Client& c) { return c.GetPDNSConfig(bg); })
                     .data(R"({"pdns_api_url":"http://127.0.0.1:8081/api/v1","pdns_api_key":"k"})"));
  rows.push_back(W("DNSDeleteZone", "DELETE", "/api/v1/dns/zones/example.com", none,
                   [](const Client& c) { return c.DNSDeleteZone(bg, "example.com"); }));
  rows.push_back(W("ObtainSSL without aliases", "POST", "/api/v1/ssl/obtain",
                   R"({"domain":"example.com","email":"admin@example.com"})",
                   [](const Client& c) { return c.ObtainSSL(bg, {"example.com", "admin@example.com", {}}); }));
  rows.push_back(W("ObtainSSL with two aliases", "POST", "/api/v1/ssl/obtain",
                   R"({"domain":"example.com","email":"admin@example.com","aliases":["www.example.com","shop.example.com"]})",
                   [](const Client& c) {
                     return c.ObtainSSL(bg, {"example.com", "admin@example.com", {"www.example.com", "shop.example.com"}});
                   }));
  rows.push_back(W("ObtainWildcardSSL", "POST", "/api/v1/ssl/obtain-wildcard",
                   R"({"domain":"example.org","email":"admin@example.org","pdns_api_url":"http://127.0.0.1:8081/api/v1","pdns_api_key":"k","zone_name":"example.org."})",
                   [](const Client& c) {
                     return c.ObtainWildcardSSL(bg, "example.org", "admin@example.org", "http://127.0.0.1:8081/api/v1", "k",
                                                "example.org.");
                   })
                     .data(R"({"domain":"example.org","wildcard":"*.example.org","cert_path":"/c","key_path":"/k","expiry":"2024-08-01"})"));
  rows.push_back(W("InstallCustomSSL without a chain", "POST", "/api/v1/ssl/install-custom",
                   R"({"domain":"custom.example.com","cert_pem":"CERT","key_pem":"KEY"})",
                   [](const Client& c) { return c.InstallCustomSSL(bg, {"custom.example.com", "CERT", "KEY", ""}); }));
  rows.push_back(W("InstallCustomSSL with a chain", "POST", "/api/v1/ssl/install-custom",
                   R"({"domain":"custom.example.com","cert_pem":"CERT","key_pem":"KEY","chain_pem":"CHAIN"})",
                   [](const Client& c) { return c.InstallCustomSSL(bg, {"custom.example.com", "CERT", "KEY", "CHAIN"}); }));
  rows.push_back(W("InstallServerSSL, Let's Encrypt", "POST", "/api/v1/ssl/install-server",
                   R"({"service":"panel","hostname":"panel.example.com","mode":"letsencrypt","email":"admin@example.com"})",
                   [](const Client& c) {
                     return c.InstallServerSSL(bg, "panel", "panel.example.com", "letsencrypt", "admin@example.com", "C", "K", "X");
                   }));
  rows.push_back(W("InstallServerSSL, custom with an empty chain", "POST", "/api/v1/ssl/install-server",
                   R"({"service":"mail","hostname":"mail.example.com","mode":"custom","email":"","cert_pem":"CERT","key_pem":"KEY","chain_pem":""})",
                   [](const Client& c) {
                     return c.InstallServerSSL(bg, "mail", "mail.example.com", "custom", "", "CERT", "KEY", "");
                   }));
  rows.push_back(W("GetCertInfo", "GET", "/api/v1/ssl/example.com/info", none,
                   [](const Client& c) { return c.GetCertInfo(bg, "example.com"); })
                     .data(R"({"domain":"example.com","cert_type":"letsencrypt","cert_path":"/c","key_path":"/k","san_names":["example.com","www.example.com"],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"2024-07-30T10:00:00.5Z"})"));
  rows.push_back(W("GetCertInfo without an expiry", "GET", "/api/v1/ssl/example.com/info", none,
                   [](const Client& c) { return c.GetCertInfo(bg, "example.com"); })
                     .data(R"({"domain":"example.com","cert_type":"custom","cert_path":"","key_path":"","san_names":[],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"0001-01-01T00:00:00Z"})"));
  rows.push_back(W("ListCerts", "GET", "/api/v1/ssl/list", none, [](const Client& c) { return c.ListCerts(bg); })
                     .data(R"([{"domain":"a.example","cert_type":"custom","cert_path":"/c","key_path":"/k","san_names":["a.example"],"obtained_at":"2024-05-01T10:00:00Z","expires_at":"2025-05-01T10:00:00Z"}])"));
  rows.push_back(W("GetSSLCert", "GET", "/api/v1/ssl/example.com/cert", none,
                   [](const Client& c) { return c.GetSSLCert(bg, "example.com"); })
                     .data(R"({"cert_pem":"CERT","key_pem":"KEY"})"));
  rows.push_back(W("RevokeSSL", "POST", "/api/v1/ssl/revoke", R"({"domain":"custom.example.com"})",
                   [](const Client& c) { return c.RevokeSSL(bg, {"custom.example.com"}); }));
  rows.push_back(W("RunBackup with empty lists", "POST", "/api/v1/backup/run",
                   R"({"scope":"customer","usernames":["web1"],"databases":[],"mail_domains":[],"ssl_domains":[],"linux_username":"web1","customer_id":3,"retention":7,"target":"s3","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk","ftp_host":"","ftp_user":"","ftp_password":"","ftp_path":"","ftp_port":0,"restic_password":"rp","include_panel_state":false,"include_node_state":false,"node_server_id":0})",
                   [](const Client& c) {
                     RunBackupRequest r;
                     r.Scope = "customer";
                     r.Usernames = {"web1"};
                     r.LinuxUsername = "web1";
                     r.CustomerID = 3;
                     r.Retention = 7;
                     r.Target = "s3";
                     r.S3Bucket = "bkp";
                     r.S3Path = "c3";
                     r.S3Endpoint = "s3.example.com";
                     r.S3AccessKey = "ak";
                     r.S3SecretKey = "sk";
                     r.ResticPassword = "rp";
                     return c.RunBackup(bg, r);
                   })
                     .data(R"({"snapshot_id":"5a000001","size_bytes":1048576,"log":"saved","current_snapshots":[{"id":"5a000001","time":"t","hostname":"h","tags":["customer"],"paths":["/var/www/web1"]}],"prune_error":"locked"})"));
  rows.push_back(W("RunBackup answer without current_snapshots", "POST", "/api/v1/backup/run",
                   R"({"scope":"server","usernames":[],"databases":["shop"],"mail_domains":["example.com"],"ssl_domains":["example.com"],"linux_username":"","customer_id":0,"retention":3,"target":"ftp","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":"","ftp_host":"ftp.example.com","ftp_user":"u","ftp_password":"p","ftp_path":"/bk","ftp_port":21,"restic_password":"rp","include_panel_state":true,"include_node_state":true,"node_server_id":2})",
                   [](const Client& c) {
                     RunBackupRequest r;
                     r.Scope = "server";
                     r.Databases = {"shop"};
                     r.MailDomains = {"example.com"};
                     r.SSLDomains = {"example.com"};
                     r.Retention = 3;
                     r.Target = "ftp";
                     r.FTPHost = "ftp.example.com";
                     r.FTPUser = "u";
                     r.FTPPassword = "p";
                     r.FTPPath = "/bk";
                     r.FTPPort = 21;
                     r.ResticPassword = "rp";
                     r.IncludePanelState = true;
                     r.IncludeNodeState = true;
                     r.NodeServerID = 2;
                     return c.RunBackup(bg, r);
                   })
                     .data(R"({"snapshot_id":"x","size_bytes":1,"log":"","prune_error":""})")
                     .want(R"({"snapshot_id":"x","size_bytes":1,"log":"","current_snapshots":[],"prune_error":""})"));
  rows.push_back(W("BackupSnapshots", "POST", "/api/v1/backup/web1/snapshots",
                   R"({"customer_id":3,"target":"s3","restic_password":"rp","s3_bucket":"bkp","s3_path":"c3","s3_endpoint":"s3.example.com","s3_access_key":"ak","s3_secret_key":"sk"})",
                   [](const Client& c) {
                     return c.BackupSnapshots(bg, "web1", 3, "s3", "rp", "bkp", "c3", "s3.example.com", "ak", "sk");
                   })
                     .data(R"([{"id":"5a000001","time":"t","hostname":"h","tags":[],"paths":["/var/www/web1"]}])"));
  rows.push_back(W("BackupBrowse", "POST", "/api/v1/backup/web1/browse",
                   R"({"snapshot_id":"5a000001","path":"/var/www/web1","customer_id":3,"target":"local","restic_password":"rp","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":""})",
                   [](const Client& c) {
                     BackupBrowseRequest r;
                     r.SnapshotID = "5a000001";
                     r.Path = "/var/www/web1";
                     r.CustomerID = 3;
                     r.Target = "local";
                     r.ResticPassword = "rp";
                     return c.BackupBrowse(bg, "web1", r);
                   })
                     .data(R"([{"name":"index.php","path":"/var/www/web1/index.php","type":"file","size":418,"mtime":"m"}])"));
  rows.push_back(W("BackupRestore", "POST", "/api/v1/backup/web1/restore",
                   R"({"snapshot_id":"5a000001","type":"files","file_path":"/var/www/web1/index.php","file_paths":["/a","/b"],"mail_domains":[],"ssl_domains":[],"selected_databases":["shop"],"target":"local","customer_id":3,"restic_password":"rp","s3_bucket":"","s3_path":"","s3_endpoint":"","s3_access_key":"","s3_secret_key":""})",
                   [](const Client& c) {
                     BackupRestoreRequest r;
                     r.SnapshotID = "5a000001";
                     r.Type = "files";
                     r.FilePath = "/var/www/web1/index.php";
                     r.FilePaths = {"/a", "/b"};
                     r.SelectedDatabases = {"shop"};
                     r.Target = "local";
                     r.CustomerID = 3;
                     r.ResticPassword = "rp";
                     return c.BackupRestore(bg, "web1", r);
                   })
                     .data(R"({"snapshot_id":"5a000001","type":"files","log":"restored"})"));
  rows.push_back(W("TestBackupConnection for a local target", "POST", "/api/v1/backup/test",
                   R"({"target":"local","local_path":"/backup"})",
                   [](const Client& c) {
                     TestBackupConnectionRequest r;
                     r.Target = "local";
                     r.LocalPath = "/backup";
                     return c.TestBackupConnection(bg, r);
                   }));
  rows.push_back(W("TestBackupConnection for FTP", "POST", "/api/v1/backup/test",
                   R"({"target":"ftp","ftp_host":"ftp.example.com","ftp_port":"2121","ftp_user":"u","ftp_password":"p","ftp_path":"/bk"})",
                   [](const Client& c) {
                     TestBackupConnectionRequest r;
                     r.Target = "ftp";
                     r.FTPHost = "ftp.example.com";
                     r.FTPPort = "2121";
                     r.FTPUser = "u";
                     r.FTPPassword = "p";
                     r.FTPPath = "/bk";
                     return c.TestBackupConnection(bg, r);
                   }));
}

Obj wpWith(std::string_view extra) { return parse("{" + kWP + (extra.empty() ? "" : "," + std::string(extra)) + "}"); }

void wordpressRows(std::vector<Row>& rows) {
  const std::string common = "{" + kWP + "}";
  rows.push_back(W("WPInstall", "POST", "/api/v1/wordpress",
                   "{" + kWP + R"(,"db_name":"web1_wp","db_user":"web1_wp","db_password":"dbpw","site_url":"https://example.com","site_title":"Blog","admin_user":"admin","admin_email":"admin@example.com","admin_pass":"apw","locale":"de_DE"})",
                   [](const Client& c) {
                     return c.WPInstall(bg, {"web1", kDocRoot, "", "web1_wp", "web1_wp", "dbpw", "https://example.com", "Blog",
                                             "admin", "admin@example.com", "apw", "de_DE"});
                   })
                     .data(R"({"wp_version":"6.5.3"})")
                     .want(R"("6.5.3")"));
  rows.push_back(W("WPGetDetails", "POST", "/api/v1/wordpress/details", common,
                   [](const Client& c) { return c.WPGetDetails(bg, "web1", kDocRoot, ""); })
                     .data(R"({"wp_version":"6.5.3","site_url":"https://example.com","site_title":"Blog","admin_user":"admin","plugins":[{"name":"akismet","status":"active","version":"5.3","update":"available"}],"themes":[{"name":"twentytwentyfour","status":"active","version":"1.0","update":"none"}],"core_update":"none"})"));
  rows.push_back(W("WPGenerateLoginURL", "POST", "/api/v1/wordpress/autologin", common,
                   [](const Client& c) { return c.WPGenerateLoginURL(bg, "web1", kDocRoot, ""); })
                     .data(R"({"redirect_url":"https://example.com/wp-login.php?t=1"})")
                     .want(R"("https://example.com/wp-login.php?t=1")"));
  rows.push_back(W("WPResetAdminPassword", "POST", "/api/v1/wordpress/reset-password", common,
                   [](const Client& c) { return c.WPResetAdminPassword(bg, "web1", kDocRoot, ""); })
                     .data(R"({"new_password":"n3w"})")
                     .want(R"("n3w")"));
  rows.push_back(W("WPUpdateCore", "POST", "/api/v1/wordpress/update-core", common,
                   [](const Client& c) { return c.WPUpdateCore(bg, "web1", kDocRoot, ""); }));
  rows.push_back(W("WPUpdatePlugins without slugs", "POST", "/api/v1/wordpress/update-plugins",
                   "{" + kWP + R"(,"slugs":[]})",
                   [](const Client& c) { return c.WPUpdatePlugins(bg, {"web1", kDocRoot, "", {}}); }));
  rows.push_back(W("WPUpdateThemes", "POST", "/api/v1/wordpress/update-themes",
                   "{" + kWP + R"(,"slugs":["twentytwentythree"]})",
                   [](const Client& c) { return c.WPUpdateThemes(bg, {"web1", kDocRoot, "", {"twentytwentythree"}}); }));
  rows.push_back(W("WPTogglePlugin without an action", "POST", "/api/v1/wordpress/plugin/toggle",
                   "{" + kWP + R"(,"slug":"akismet"})",
                   [](const Client& c) { return c.WPTogglePlugin(bg, {"web1", kDocRoot, "", "akismet", "", false}); }));
  rows.push_back(W("WPTogglePlugin with an action", "POST", "/api/v1/wordpress/plugin/toggle",
                   "{" + kWP + R"(,"slug":"akismet","action":"activate"})",
                   [](const Client& c) { return c.WPTogglePlugin(bg, {"web1", kDocRoot, "", "akismet", "activate", false}); }));
  rows.push_back(W("WPInstallPlugin activated", "POST", "/api/v1/wordpress/plugin/install",
                   "{" + kWP + R"(,"slug":"woocommerce","activate":true})",
                   [](const Client& c) { return c.WPInstallPlugin(bg, {"web1", kDocRoot, "", "woocommerce", "", true}); }));
  rows.push_back(W("WPInstallPlugin not activated", "POST", "/api/v1/wordpress/plugin/install",
                   "{" + kWP + R"(,"slug":"classic-editor"})",
                   [](const Client& c) { return c.WPInstallPlugin(bg, {"web1", kDocRoot, "", "classic-editor", "", false}); }));
  rows.push_back(W("WPDeletePlugin", "POST", "/api/v1/wordpress/plugin/delete", "{" + kWP + R"(,"slug":"hello-dolly"})",
                   [](const Client& c) { return c.WPDeletePlugin(bg, {"web1", kDocRoot, "", "hello-dolly", "", false}); }));
  rows.push_back(W("WPUploadPlugin", "POST", "/api/v1/wordpress/plugin/upload",
                   "{" + kWP + R"(,"zip_path":"/tmp/seo.zip","activate":false})",
                   [](const Client& c) { return c.WPUploadPlugin(bg, wpWith(R"("zip_path":"/tmp/seo.zip","activate":false)")); }));
  rows.push_back(W("WPActivateTheme", "POST", "/api/v1/wordpress/theme/activate",
                   "{" + kWP + R"(,"slug":"twentytwentythree"})",
                   [](const Client& c) { return c.WPActivateTheme(bg, {"web1", kDocRoot, "", "twentytwentythree", "", false}); }));
  rows.push_back(W("WPInstallTheme", "POST", "/api/v1/wordpress/theme/install", "{" + kWP + R"(,"slug":"astra","activate":true})",
                   [](const Client& c) { return c.WPInstallTheme(bg, {"web1", kDocRoot, "", "astra", "", true}); }));
  rows.push_back(W("WPDeleteTheme", "POST", "/api/v1/wordpress/theme/delete", "{" + kWP + R"(,"slug":"twentytwentythree"})",
                   [](const Client& c) { return c.WPDeleteTheme(bg, {"web1", kDocRoot, "", "twentytwentythree", "", false}); }));
  rows.push_back(W("WPUploadTheme", "POST", "/api/v1/wordpress/theme/upload",
                   "{" + kWP + R"(,"zip_path":"/tmp/theme.zip","activate":true})",
                   [](const Client& c) { return c.WPUploadTheme(bg, wpWith(R"("zip_path":"/tmp/theme.zip","activate":true)")); }));
  rows.push_back(W("WPListUsers", "POST", "/api/v1/wordpress/users", common,
                   [](const Client& c) { return c.WPListUsers(bg, "web1", kDocRoot, ""); })
                     .data(R"([{"ID":1,"user_login":"admin"}])"));
  rows.push_back(W("WPCreateUser", "POST", "/api/v1/wordpress/users/create",
                   "{" + kWP + R"(,"username":"ed","email":"ed@example.com","password":"pw","role":"editor"})",
                   [](const Client& c) {
                     return c.WPCreateUser(bg, wpWith(R"("username":"ed","email":"ed@example.com","password":"pw","role":"editor")"));
                   }));
  rows.push_back(W("WPUpdateUserPassword", "POST", "/api/v1/wordpress/users/update-password",
                   "{" + kWP + R"(,"user_id":2,"password":"pw2"})",
                   [](const Client& c) { return c.WPUpdateUserPassword(bg, wpWith(R"("user_id":2,"password":"pw2")")); }));
  rows.push_back(W("WPDeleteUser", "POST", "/api/v1/wordpress/users/delete", "{" + kWP + R"(,"user_id":2,"reassign_to":1})",
                   [](const Client& c) { return c.WPDeleteUser(bg, wpWith(R"("user_id":2,"reassign_to":1)")); }));
  rows.push_back(W("WPDBOptimize", "POST", "/api/v1/wordpress/db-optimize", common,
                   [](const Client& c) { return c.WPDBOptimize(bg, "web1", kDocRoot, ""); }));
  rows.push_back(W("WPDBImport", "POST", "/api/v1/wordpress/db-import", "{" + kWP + R"(,"sql_path":"/tmp/import.sql"})",
                   [](const Client& c) { return c.WPDBImport(bg, wpWith(R"("sql_path":"/tmp/import.sql")")); }));
  rows.push_back(W("WPExportDB", "POST", "/api/v1/wordpress/export-db", common,
                   [](const Client& c) { return c.WPExportDB(bg, "web1", kDocRoot, ""); })
                     .reply([] {
                       auto r = fake::Reply::raw(200, "-- dump\n", "application/sql");
                       r.headers.emplace_back("Content-Disposition", "attachment; filename=\"web1.sql\"");
                       return r;
                     }())
                     .want("-- dump\n|attachment; filename=\"web1.sql\""));
  rows.push_back(W("WPSearchReplace", "POST", "/api/v1/wordpress/search-replace",
                   "{" + kWP + R"(,"old_url":"http://example.com","new_url":"https://example.com"})",
                   [](const Client& c) {
                     return c.WPSearchReplace(bg, {"web1", kDocRoot, "", "http://example.com", "https://example.com"});
                   }));
  rows.push_back(W("WPMaintenanceMode", "POST", "/api/v1/wordpress/maintenance-mode", "{" + kWP + R"(,"enable":true})",
                   [](const Client& c) { return c.WPMaintenanceMode(bg, wpWith(R"("enable":true)")); }));
  rows.push_back(W("WPDebugMode", "POST", "/api/v1/wordpress/debug-mode", "{" + kWP + R"(,"enable":false})",
                   [](const Client& c) { return c.WPDebugMode(bg, wpWith(R"("enable":false)")); }));
  rows.push_back(W("WPCacheSetup", "POST", "/api/v1/wordpress/cache-setup", "{" + kWP + R"(,"plugin":"w3-total-cache"})",
                   [](const Client& c) { return c.WPCacheSetup(bg, wpWith(R"("plugin":"w3-total-cache")")); }));
  rows.push_back(W("WPCacheStatus", "POST", "/api/v1/wordpress/cache-status", common,
                   [](const Client& c) { return c.WPCacheStatus(bg, "web1", kDocRoot, ""); })
                     .data(R"({"plugin":"w3-total-cache","enabled":true})"));
  rows.push_back(W("WPCacheFlush", "POST", "/api/v1/wordpress/cache-flush", common,
                   [](const Client& c) { return c.WPCacheFlush(bg, wpWith("")); }));
  rows.push_back(W("WPSecurityScan", "POST", "/api/v1/wordpress/security-scan", common,
                   [](const Client& c) { return c.WPSecurityScan(bg, "web1", kDocRoot, ""); })
                     .data(R"({"issues":[],"score":100})"));
  rows.push_back(W("WPVerifyChecksums", "POST", "/api/v1/wordpress/verify-checksums", common,
                   [](const Client& c) { return c.WPVerifyChecksums(bg, "web1", kDocRoot, ""); })
                     .data(R"({"success":false,"modified_files":["wp-config-sample.php"]})"));
  rows.push_back(W("WPHarden", "POST", "/api/v1/wordpress/harden", "{" + kWP + R"(,"actions":["disable_xmlrpc"]})",
                   [](const Client& c) { return c.WPHarden(bg, wpWith(R"("actions":["disable_xmlrpc"])")); })
                     .data(R"({"applied":["disable_xmlrpc"]})"));
  rows.push_back(W("WPRunCLI", "POST", "/api/v1/wordpress/wp-cli", "{" + kWP + R"(,"command":"cache flush"})",
                   [](const Client& c) { return c.WPRunCLI(bg, wpWith(R"("command":"cache flush")")); })
                     .data(R"({"output":"Success"})"));
  rows.push_back(W("WPRollbackCore", "POST", "/api/v1/wordpress/rollback-core", "{" + kWP + R"(,"version":"6.4.3"})",
                   [](const Client& c) { return c.WPRollbackCore(bg, wpWith(R"("version":"6.4.3")")); })
                     .data(R"({"version":"6.4.3"})"));
  rows.push_back(W("WPClone", "POST", "/api/v1/wordpress/clone",
                   "{" + kWP + R"(,"target_path":"/var/www/web1/staging","target_url":"https://staging.example.com","staging_domain":"staging.example.com","php_version":"8.3"})",
                   [](const Client& c) {
                     return c.WPClone(bg, wpWith(R"("target_path":"/var/www/web1/staging","target_url":"https://staging.example.com","staging_domain":"staging.example.com","php_version":"8.3")"));
                   })
                     .data(R"({"staging_path":"/var/www/web1/staging","staging_url":"https://staging.example.com","staging_db_name":"web1_stg","nginx_config_path":"/etc/nginx/x.conf"})"));
  rows.push_back(W("WPPushToLive", "POST", "/api/v1/wordpress/push-to-live",
                   "{" + kWP + R"(,"production_url":"https://example.com","staging_path":"/var/www/web1/staging","staging_url":"https://staging.example.com","production_db":"web1_wp","staging_db":"web1_stg","sync_files":true,"sync_db":false})",
                   [](const Client& c) {
                     return c.WPPushToLive(bg, wpWith(R"("production_url":"https://example.com","staging_path":"/var/www/web1/staging","staging_url":"https://staging.example.com","production_db":"web1_wp","staging_db":"web1_stg","sync_files":true,"sync_db":false)"));
                   })
                     .data(R"({"files_synced":true})"));
  rows.push_back(W("WPDeleteStaging", "POST", "/api/v1/wordpress/delete-staging",
                   R"({"staging_path":"/var/www/web1/staging","staging_db_name":"web1_stg","nginx_config_path":"/etc/nginx/x.conf","linux_username":"web1"})",
                   [](const Client& c) {
                     return c.WPDeleteStaging(bg, parse(R"({"staging_path":"/var/www/web1/staging","staging_db_name":"web1_stg","nginx_config_path":"/etc/nginx/x.conf","linux_username":"web1"})"));
                   }));
  rows.push_back(W("WPUninstall", "DELETE", "/api/v1/wordpress", common,
                   [](const Client& c) { return c.WPUninstall(bg, "web1", kDocRoot, ""); }));
}

void appRows(std::vector<Row>& rows) {
  const std::string common = "{" + kJ + "}";
  auto with = [](std::string_view extra) { return "{" + kJ + "," + std::string(extra) + "}"; };
  rows.push_back(W("JoomlaInstall", "POST", "/api/v1/joomla",
                   "{" + kJ + R"(,"db_name":"web1_j","db_user":"web1_j","db_password":"dbpw","site_url":"https://example.com/cms","site_name":"CMS","admin_user":"jadmin","admin_username":"jadmin","admin_email":"admin@example.com","admin_pass":"apw"})",
                   [](const Client& c) {
                     return c.JoomlaInstall(bg, {"web1", kDocRoot, "cms", "web1_j", "web1_j", "dbpw", "https://example.com/cms",
                                                 "CMS", "jadmin", "jadmin", "admin@example.com", "apw"});
                   })
                     .data(R"({"joomla_version":"5.0.3"})")
                     .want(R"("5.0.3")"));
  rows.push_back(W("JoomlaGetDetails reads home leniently", "POST", "/api/v1/joomla/details", common,
                   [](const Client& c) { return c.JoomlaGetDetails(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"joomla_version":"5.0.3","site_url":"u","site_title":"t","admin_user":"jadmin","extensions":[{"name":"n","element":"e","type":"plugin","enabled":true,"version":"1","update":"available","protected":false}],"templates":[{"id":11,"template":"cassiopeia","title":"C","home":"1","client":"site"},{"id":12,"template":"atum","title":"A","home":"yes","client":"administrator"},{"id":13,"template":"x","title":"X","home":1,"client":"site"}],"core_update":"none"})")
                     .want(R"({"joomla_version":"5.0.3","site_url":"u","site_title":"t","admin_user":"jadmin","extensions":[{"name":"n","element":"e","type":"plugin","enabled":true,"version":"1","update":"available","protected":false}],"templates":[{"id":11,"template":"cassiopeia","title":"C","home":true,"client":"site"},{"id":12,"template":"atum","title":"A","home":false,"client":"administrator"},{"id":13,"template":"x","title":"X","home":true,"client":"site"}],"core_update":"none"})"));
  rows.push_back(W("JoomlaGenerateLoginURL", "POST", "/api/v1/joomla/autologin", common,
                   [](const Client& c) { return c.JoomlaGenerateLoginURL(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"redirect_url":"https://example.com/cms/administrator/?t=1"})")
                     .want(R"("https://example.com/cms/administrator/?t=1")"));
  rows.push_back(W("JoomlaResetAdminPassword", "POST", "/api/v1/joomla/reset-password", common,
                   [](const Client& c) { return c.JoomlaResetAdminPassword(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"new_password":"pw"})")
                     .want(R"("pw")"));
  rows.push_back(W("JoomlaUpdateCore", "POST", "/api/v1/joomla/update-core", common,
                   [](const Client& c) { return c.JoomlaUpdateCore(bg, "web1", kDocRoot, "cms"); }));
  rows.push_back(W("JoomlaUpdateExtensions without ids", "POST", "/api/v1/joomla/update-extensions",
                   with(R"("extension_ids":[])"),
                   [](const Client& c) { return c.JoomlaUpdateExtensions(bg, {"web1", kDocRoot, "cms", {}}); }));
  rows.push_back(W("JoomlaToggleExtension on", "POST", "/api/v1/joomla/extension/toggle",
                   with(R"("extension_id":245,"enable":true)"),
                   [](const Client& c) { return c.JoomlaToggleExtension(bg, {"web1", kDocRoot, "cms", 245, "", "", true}); }));
  rows.push_back(W("JoomlaToggleExtension off", "POST", "/api/v1/joomla/extension/toggle", with(R"("extension_id":245)"),
                   [](const Client& c) { return c.JoomlaToggleExtension(bg, {"web1", kDocRoot, "cms", 245, "", "", false}); }));
  rows.push_back(W("JoomlaInstallExtension", "POST", "/api/v1/joomla/extension/install",
                   with(R"("slug":"akeeba","url":"https://example.com/pkg.zip")"),
                   [](const Client& c) {
                     return c.JoomlaInstallExtension(bg, {"web1", kDocRoot, "cms", 0, "akeeba", "https://example.com/pkg.zip", false});
                   }));
  rows.push_back(W("JoomlaRemoveExtension", "POST", "/api/v1/joomla/extension/remove", with(R"("extension_id":1000)"),
                   [](const Client& c) { return c.JoomlaRemoveExtension(bg, {"web1", kDocRoot, "cms", 1000, "", "", false}); }));
  rows.push_back(W("JoomlaActivateTemplate", "POST", "/api/v1/joomla/template/activate",
                   with(R"("template_id":11,"client":"site")"),
                   [](const Client& c) { return c.JoomlaActivateTemplate(bg, at(), 11, "site"); }));
  rows.push_back(W("JoomlaListUsers", "POST", "/api/v1/joomla/users", common,
                   [](const Client& c) { return c.JoomlaListUsers(bg, "web1", kDocRoot, "cms"); })
                     .data(R"([{"id":42,"username":"jadmin"}])"));
  rows.push_back(W("JoomlaCreateUser", "POST", "/api/v1/joomla/users/create",
                   with(R"("name":"Jane","username":"jane","email":"jane@example.com","password":"pw","group":"Registered")"),
                   [](const Client& c) {
                     return c.JoomlaCreateUser(bg, at(), "Jane", "jane", "jane@example.com", "pw", "Registered");
                   }));
  rows.push_back(W("JoomlaUpdateUserPassword", "POST", "/api/v1/joomla/users/update-password",
                   with(R"("user_id":42,"password":"pw2")"),
                   [](const Client& c) { return c.JoomlaUpdateUserPassword(bg, at(), 42, "pw2"); }));
  rows.push_back(W("JoomlaDeleteUser", "POST", "/api/v1/joomla/users/delete", with(R"("user_id":100)"),
                   [](const Client& c) { return c.JoomlaDeleteUser(bg, at(), 100); }));
  rows.push_back(W("JoomlaSetLanguage", "POST", "/api/v1/joomla/language", with(R"("language":"de-DE")"),
                   [](const Client& c) { return c.JoomlaSetLanguage(bg, at(), "de-DE"); }));
  rows.push_back(W("JoomlaGetLanguage", "POST", "/api/v1/joomla/language/get", common,
                   [](const Client& c) { return c.JoomlaGetLanguage(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"language":"de-DE"})")
                     .want(R"("de-DE")"));
  rows.push_back(W("JoomlaMaintenanceMode off", "POST", "/api/v1/joomla/maintenance-mode", with(R"("enable":false)"),
                   [](const Client& c) { return c.JoomlaMaintenanceMode(bg, at(), false); }));
  rows.push_back(W("JoomlaCacheClean", "POST", "/api/v1/joomla/cache-clean", common,
                   [](const Client& c) { return c.JoomlaCacheClean(bg, "web1", kDocRoot, "cms"); }));
  rows.push_back(W("JoomlaDBOptimize", "POST", "/api/v1/joomla/db-optimize", common,
                   [](const Client& c) { return c.JoomlaDBOptimize(bg, "web1", kDocRoot, "cms"); }));
  rows.push_back(W("JoomlaDBImport", "POST", "/api/v1/joomla/db-import", with(R"("sql_path":"/tmp/j.sql")"),
                   [](const Client& c) { return c.JoomlaDBImport(bg, at(), "/tmp/j.sql"); }));
  rows.push_back(W("JoomlaExportDB", "POST", "/api/v1/joomla/export-db", common,
                   [](const Client& c) { return c.JoomlaExportDB(bg, "web1", kDocRoot, "cms"); })
                     .reply(fake::Reply::raw(200, "-- joomla\n", "application/sql"))
                     .want("-- joomla\n|"));
  rows.push_back(W("JoomlaSecurityScan", "POST", "/api/v1/joomla/security-scan", common,
                   [](const Client& c) { return c.JoomlaSecurityScan(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"score":90})"));
  rows.push_back(W("JoomlaHarden", "POST", "/api/v1/joomla/harden", with(R"("actions":["htaccess"])"),
                   [=](const Client& c) { return c.JoomlaHarden(bg, parse(with(R"("actions":["htaccess"])"))); })
                     .data(R"({"applied":["htaccess"]})"));
  rows.push_back(W("JoomlaRunCLI", "POST", "/api/v1/joomla/cli", with(R"("command":"cache:clean")"),
                   [=](const Client& c) { return c.JoomlaRunCLI(bg, parse(with(R"("command":"cache:clean")"))); })
                     .data(R"({"output":"ok"})"));
  rows.push_back(W("JoomlaClone", "POST", "/api/v1/joomla/clone",
                   with(R"("target_path":"/var/www/web1/jstaging","target_url":"https://jstaging.example.com","staging_domain":"jstaging.example.com","php_version":"8.3")"),
                   [=](const Client& c) {
                     return c.JoomlaClone(bg, parse(with(R"("target_path":"/var/www/web1/jstaging","target_url":"https://jstaging.example.com","staging_domain":"jstaging.example.com","php_version":"8.3")")));
                   })
                     .data(R"({"staging_path":"/var/www/web1/jstaging","staging_url":"u","staging_db_name":"d","nginx_config_path":"n"})"));
  rows.push_back(W("JoomlaPushToLive", "POST", "/api/v1/joomla/push-to-live",
                   with(R"("production_url":"https://example.com/cms","staging_path":"/var/www/web1/jstaging","staging_url":"https://jstaging.example.com","production_db":"web1_j","staging_db":"web1_jstg","sync_files":false,"sync_db":true)"),
                   [=](const Client& c) {
                     return c.JoomlaPushToLive(bg, parse(with(R"("production_url":"https://example.com/cms","staging_path":"/var/www/web1/jstaging","staging_url":"https://jstaging.example.com","production_db":"web1_j","staging_db":"web1_jstg","sync_files":false,"sync_db":true)")));
                   })
                     .data(R"({"db_synced":true})"));
  rows.push_back(W("JoomlaDeleteStaging", "POST", "/api/v1/joomla/delete-staging",
                   R"({"staging_path":"/var/www/web1/jstaging","staging_db_name":"web1_jstg","nginx_config_path":"/etc/nginx/j.conf","linux_username":"web1"})",
                   [](const Client& c) {
                     return c.JoomlaDeleteStaging(bg, "/var/www/web1/jstaging", "web1_jstg", "/etc/nginx/j.conf", "web1");
                   }));
  rows.push_back(W("JoomlaUninstall", "DELETE", "/api/v1/joomla", common,
                   [](const Client& c) { return c.JoomlaUninstall(bg, "web1", kDocRoot, "cms"); }));

  rows.push_back(W("PSInstall", "POST", "/api/v1/prestashop",
                   "{" + kPS + R"(,"domain":"example.com","use_https":true,"db_name":"web1_ps","db_user":"web1_ps","db_password":"dbpw","shop_name":"Shop","admin_email":"admin@example.com","admin_password":"apw","admin_first":"Ada","admin_last":"Lovelace","language":"de","country":"DE","version":"8.1.5"})",
                   [](const Client& c) {
                     return c.PSInstall(bg, {"web1", kDocRoot, "shop", "example.com", true, "web1_ps", "web1_ps", "dbpw", "Shop",
                                             "admin@example.com", "apw", "Ada", "Lovelace", "de", "DE", "8.1.5"});
                   })
                     .data(R"({"version":"8.1.5","admin_folder":"admin123","admin_url":"https://example.com/shop/admin123"})"));
  rows.push_back(W("PSScan", "POST", "/api/v1/prestashop/scan",
                   R"({"linux_username":"web1","document_root":"/var/www/web1/public_html"})",
                   [](const Client& c) { return c.PSScan(bg, {"web1", kDocRoot}); })
                     .data(R"([{"path":"/var/www/web1/public_html/shop","ps_path":"shop","ps_version":"8.1.5","shop_name":"Shop","admin_folder":"admin123","db_name":"web1_ps","db_prefix":"ps_","theme_name":"classic","module_count":54,"status":"ok"}])"));
  rows.push_back(W("PSDetailsCall", "POST", "/api/v1/prestashop/details", "{" + kPS + "}",
                   [](const Client& c) { return c.PSDetailsCall(bg, shop()); })
                     .data(R"({"version":"8.1.5","shop_name":"Shop","shop_url":"https://example.com/shop","admin_url":"https://example.com/shop/admin123","admin_folder":"admin123","theme_name":"classic","db_name":"web1_ps","db_prefix":"ps_","php_version":"8.1","module_count":54})"));
  rows.push_back(W("PSModulesList", "POST", "/api/v1/prestashop/modules/list", "{" + kPS + "}",
                   [](const Client& c) { return c.PSModulesList(bg, shop()); })
                     .data(R"([{"name":"Main menu","technical_name":"ps_mainmenu","version":"2.3.3","active":true}])"));
  rows.push_back(W("PSAutoLogin", "POST", "/api/v1/prestashop/autologin", "{" + kPS + "}",
                   [](const Client& c) { return c.PSAutoLogin(bg, shop()); })
                     .data(R"({"admin_path":"/admin123/index.php?t=1"})")
                     .want(R"("/admin123/index.php?t=1")"));
  rows.push_back(W("PSDelete", "POST", "/api/v1/prestashop/delete", "{" + kPS + "}",
                   [](const Client& c) { return c.PSDelete(bg, shop()); }));

  rows.push_back(W("GetWAFLogs without a domain", "GET", "/api/v1/waf/logs?limit=50&offset=0", none,
                   [](const Client& c) { return c.GetWAFLogs(bg, "", 50, 0); })
                     .data(R"({"entries":[{"timestamp":"t","client_ip":"198.51.100.1","method":"GET","uri":"/","host":"example.com","rule_id":942100,"rule_msg":"SQLi","severity":"CRITICAL","action":"blocked","matched_data":"' OR 1=1"}],"total":1})"));
  rows.push_back(W("GetWAFLogs with a domain", "GET", "/api/v1/waf/logs?domain=example.com&limit=20&offset=40", none,
                   [](const Client& c) { return c.GetWAFLogs(bg, "example.com", 20, 0 + 40); })
                     .data(R"({"entries":[],"total":55})"));
  rows.push_back(W("SaveWAFExclusions", "POST", "/api/v1/waf/exclusions/web1", R"({"rule_ids":[942100,920350]})",
                   [](const Client& c) { return c.SaveWAFExclusions(bg, "web1", {942100, 920350}); })
                     .data(R"({"rule_ids":[942100,920350],"path":"/etc/nginx/modsec/web1.conf"})"));
  rows.push_back(W("GetWAFExclusions", "GET", "/api/v1/waf/exclusions/web1", none,
                   [](const Client& c) { return c.GetWAFExclusions(bg, "web1"); })
                     .data(R"({"rule_ids":[942100],"path":"/p"})"));
}

std::vector<Row> catalogue() {
  std::vector<Row> rows;
  siteRows(rows);
  systemRows(rows);
  fileRows(rows);
  databaseRows(rows);
  mailRows(rows);
  dnsRows(rows);
  wordpressRows(rows);
  appRows(rows);
  return rows;
}

std::string targetOf(const fake::RecordedRequest& r) { return r.query.empty() ? r.path : r.path + "?" + r.query; }

void expectWireForm(const Row& row, const fake::RecordedRequest& r) {
  EXPECT_EQ(r.method, row.method);
  EXPECT_EQ(targetOf(r), row.target);
  EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
  if (row.body) {
    EXPECT_EQ(r.header("Content-Type"), row.type_);
    EXPECT_EQ(r.body, *row.body);
  } else {
    EXPECT_FALSE(r.header("Content-Type")) << *r.header("Content-Type");
    EXPECT_EQ(r.body, "");
  }
  static const std::set<std::string> allowed = {"host", "authorization", "content-type", "content-length"};
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(allowed.contains(lower)) << "unexpected header " << k << ": " << v;
  }
}

TEST(AgentOperations, EveryOperationOnTheWireAndAgainstTheFakeAgent) {
  fake::Options o;
  o.token = kToken;
  auto started = fake::FakeAgent::start(o);
  ASSERT_TRUE(started) << started.error().msg;
  auto& agent = **started;
  auto client = NewClient(agent.baseURL(), kToken, "");

  std::set<std::string> names;
  for (const auto& row : catalogue()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second) << "duplicate row name";

    // The fake agent's own answer.
    agent.clearRequests();
    auto live = row.call(*client);
    ASSERT_TRUE(live.st) << live.st.error().msg;
    if (live.shown) {
      EXPECT_FALSE(live.empty) << "the fake agent answered an empty result: " << *live.shown;
    }
    auto sent = agent.requests();
    ASSERT_EQ(sent.size(), 1u);
    expectWireForm(row, sent[0]);

    // A scripted answer, decoded. Operations without a result get an empty body: it is not read.
    agent.clearRequests();
    auto path = row.target.substr(0, row.target.find('?'));
    fake::Reply reply = row.reply_ ? *row.reply_
                       : row.data_ ? fake::Reply::raw(200, "{\"data\":" + *row.data_ + "}")
                                   : fake::Reply::raw(200, "");
    agent.script(row.method, path, reply);
    auto scripted = row.call(*client);
    ASSERT_TRUE(scripted.st) << scripted.st.error().msg;
    ASSERT_EQ(scripted.shown.has_value(), row.data_ || row.reply_);
    if (scripted.shown) {
      EXPECT_EQ(*scripted.shown, row.want_ ? *row.want_ : *row.data_);
    }
    sent = agent.requests();
    ASSERT_EQ(sent.size(), 1u);
    expectWireForm(row, sent[0]);
  }
  agent.clearScripts();
}

}  // namespace
}  // namespace hd::agent
