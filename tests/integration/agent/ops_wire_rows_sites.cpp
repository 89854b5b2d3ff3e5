// Wire rows: sites and system operations.
#include "integration/agent/ops_wire_rows.hpp"

namespace hd::agent::wirecase {

// Builds a table of agent client cases, one row for each call under test. A row names the case,
// gives the HTTP method, path and body the call should put on the wire, and holds a lambda that
// makes the call on a given client. Where the reply matters, a chained data or reply sets what
// comes back, and want states the result as JSON text when it differs from that data. Both
// functions append to the caller's vector and leave its existing rows alone. The lambdas capture
// nothing and run after the row is built, so their inputs are literals or names at namespace
// scope.
void siteRows(std::vector<Row>& rows) {
  // Two kinds of unset member behave differently here. SSHEnabled is not set in the call, yet the
  // body carries "ssh_enabled":false, while the unset worker count, web server, handler and app
  // members leave no key at all.
  rows.push_back(W("CreateSite, optional members empty", "POST", "/api/v1/sites",
                   R"({"username":"web1","domain":"example.com","document_root":"/var/www/web1/public_html","php_version":"8.3","ssh_enabled":false,"redirect_http_to_https":true})",
                   [](const Client& c) {
                     // Designated initializers must follow the declaration order of the members.
                     // The ones skipped, such as the worker count between PHPVersion and
                     // RedirectHTTPToHTTPS, take their default values.
                     return c.CreateSite(bg, {.Username = "web1", .Domain = "example.com", .DocumentRoot = kDocRoot,
                                              .PHPVersion = "8.3", .RedirectHTTPToHTTPS = true});
                   }));
  // Counterpart of the row above: with a non-empty value in each optional member, the keys that
  // were left out there all have to appear.
  rows.push_back(W("CreateSite, every member", "POST", "/api/v1/sites",
                   R"({"username":"app1","domain":"app.example.com","document_root":"/var/www/app1","php_version":"8.2","php_workers":4,"ssh_enabled":true,"redirect_http_to_https":false,"webserver":"nginx","php_handler":"fpm","app_type":"node","app_port":3000,"app_command":"npm start"})",
                   [](const Client& c) {
                     // The values are positional, so their order is the member order: 4 is
                     // php_workers, true is ssh_enabled and false is redirect_http_to_https. The
                     // two flags differ, so exchanging them would change the body.
                     return c.CreateSite(bg, {"app1", "app.example.com", "/var/www/app1", "8.2", 4, true, false, "nginx",
                                              "fpm", "node", 3000, "npm start"});
                   }));
  // SSHEnabled is left unset and its key is absent from the body, whereas perf_xmlrpc_blocked and
  // waf_enabled are also left unset here and still go out as false. A missing ssh_enabled
  // therefore means "not stated", which is distinct from false.
  rows.push_back(W("ReconfigureSite, ssh_enabled absent", "PUT", "/api/v1/sites/web1/reconfigure",
                   R"({"domain":"example.com","aliases":["www.example.com"],"document_root":"/var/www/web1/public_html","php_version":"8.3","redirect_http_to_https":true,"perf_opcache_enabled":true,"perf_opcache_memory":128,"perf_gzip_enabled":true,"perf_gzip_level":5,"perf_browser_cache_ttl":86400,"perf_xmlrpc_blocked":false,"perf_client_max_body_size":64,"waf_enabled":false})",
                   [](const Client& c) {
                     ReconfigureSiteRequest r;
                     r.Domain = "example.com";
                     // A non-empty list is what brings the aliases key into the body. The next row
                     // sets no aliases and expects no such key.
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
  // Sets the members the previous row leaves out, and leaves out the performance numbers that row
  // sets. Those numbers still appear, as "perf_opcache_memory":0 or "perf_gzip_level":0, so zero
  // is written for them, while an unset php_workers or app_port is dropped in the previous row.
  rows.push_back(W("ReconfigureSite, ssh_enabled false and the old values", "PUT", "/api/v1/sites/web1/reconfigure",
                   R"({"domain":"example.com","preview_domain":"web1.preview.example.net","document_root":"/var/www/web1/public_html","php_version":"8.3","old_php_version":"8.2","old_domain":"old.example.com","old_document_root":"/var/www/web1/old","php_workers":2,"redirect_http_to_https":false,"ssh_enabled":false,"php_handler":"fpm","perf_opcache_enabled":false,"perf_opcache_memory":0,"perf_gzip_enabled":false,"perf_gzip_level":0,"perf_browser_cache_ttl":0,"perf_xmlrpc_blocked":true,"perf_client_max_body_size":0,"bandwidth_limit_mbps":100,"allow_ips":["192.0.2.1"],"deny_ips":["198.51.100.0/24"],"app_type":"php","app_port":9000,"app_command":"php-fpm","waf_enabled":true})",
                   [](const Client& c) {
                     ReconfigureSiteRequest r;
                     r.Domain = "example.com";
                     r.PreviewDomain = "web1.preview.example.net";
                     r.DocumentRoot = kDocRoot;
                     r.PHPVersion = "8.3";
                     // The three old values travel beside the new ones in the same request, here
                     // 8.2 next to 8.3. They are absent from the previous row's body because
                     // nothing sets them there.
                     r.OldPHPVersion = "8.2";
                     r.OldDomain = "old.example.com";
                     r.OldDocumentRoot = "/var/www/web1/old";
                     r.PHPWorkers = 2;
                     // Assigning false is what puts "ssh_enabled":false into the body. Without
                     // this line the key would be missing, as in the previous row.
                     r.SSHEnabled = false;
                     r.PHPHandler = "fpm";
                     r.PerfXmlrpcBlocked = true;
                     r.BandwidthLimitMbps = 100;
                     // Both address lists are plain strings on the wire. A single address and a
                     // CIDR range are passed through in the form given.
                     r.AllowIPs = {"192.0.2.1"};
                     r.DenyIPs = {"198.51.100.0/24"};
                     r.AppType = "php";
                     r.AppPort = 9000;
                     r.AppCommand = "php-fpm";
                     r.WAFEnabled = true;
                     return c.ReconfigureSite(bg, "web1", r);
                   }));
  // The account and the host name are both path segments, so this DELETE has no body and no query.
  rows.push_back(W("RemoveVhost", "DELETE", "/api/v1/sites/web1/vhost/www.example.com", none,
                   [](const Client& c) { return c.RemoveVhost(bg, "web1", "www.example.com"); }));
  // The account goes in the path and the domain in the body. Restore follows the same pattern,
  // while disable and enable act on the account alone and send no body.
  rows.push_back(W("SuspendSite", "POST", "/api/v1/sites/web1/suspend", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.SuspendSite(bg, "web1", "example.com"); }));
  rows.push_back(W("RestoreSite", "POST", "/api/v1/sites/web1/restore", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.RestoreSite(bg, "web1", "example.com"); }));
  rows.push_back(W("DisableSite", "POST", "/api/v1/sites/web1/disable", none,
                   [](const Client& c) { return c.DisableSite(bg, "web1"); }));
  rows.push_back(W("EnableSite", "POST", "/api/v1/sites/web1/enable", none,
                   [](const Client& c) { return c.EnableSite(bg, "web1"); }));
  // The call unwraps the bytes member, so the wanted result is a bare number and not the object.
  // 5368709120 is 5 * 1024^3, which does not fit in 32 bits, so a narrower integer anywhere on the
  // way would change it.
  rows.push_back(W("GetDiskUsage", "GET", "/api/v1/sites/web1/disk-usage", none,
                   [](const Client& c) { return c.GetDiskUsage(bg, "web1"); })
                     .data(R"({"bytes":5368709120})")
                     .want("5368709120"));
  // The command's own exit code of 3 and its stderr text are part of the returned data, so a
  // failed command still comes back as a result the caller can inspect.
  rows.push_back(W("RunSiteCLI", "POST", "/api/v1/sites/web1/cli",
                   R"({"binary":"wp","args":["plugin","list"],"cwd":"/var/www/web1/public_html","timeout_seconds":120})",
                   [](const Client& c) { return c.RunSiteCLI(bg, "web1", "wp", {"plugin", "list"}, kDocRoot, 120); })
                     .data(R"({"stdout":"akismet","stderr":"warn","exit_code":3})"));
  // Empty arguments are sent as "args":[] and a zero timeout as "timeout_seconds":0. Neither key
  // is dropped, unlike the empty optional members of the site requests.
  rows.push_back(W("RunSiteCLI without arguments", "POST", "/api/v1/sites/web1/cli",
                   R"({"binary":"composer","args":[],"cwd":"/","timeout_seconds":0})",
                   [](const Client& c) { return c.RunSiteCLI(bg, "web1", "composer", {}, "/", 0); })
                     .data(R"({"stdout":"x","stderr":"","exit_code":0})"));
  // A GET carries the domain in the query string. The two POST calls that follow put the same
  // value in a JSON body.
  rows.push_back(W("ComposerGetStatus", "GET", "/api/v1/sites/web1/composer/status?domain=example.com", none,
                   [](const Client& c) { return c.ComposerGetStatus(bg, "web1", "example.com"); })
                     .data(R"({"composer_json":true,"composer_lock":false,"vendor_installed":true,"composer_available":true,"document_root":"/var/www/web1/public_html"})"));
  rows.push_back(W("ComposerInstall", "POST", "/api/v1/sites/web1/composer/install", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.ComposerInstall(bg, "web1", "example.com"); })
                     .data(R"({"output":"Installing dependencies"})"));
  rows.push_back(W("ComposerUpdate", "POST", "/api/v1/sites/web1/composer/update", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.ComposerUpdate(bg, "web1", "example.com"); })
                     .data(R"({"output":"Updating dependencies"})"));
  // The last two arguments are branch and token. Passed as empty strings they leave no keys in the
  // body, and the branch "main" in the reply is a value the request did not contain.
  rows.push_back(W("GitInit without branch and token", "POST", "/api/v1/sites/web1/git/init",
                   R"({"domain":"example.com","repo_url":"https://git.example.com/site.git"})",
                   [](const Client& c) { return c.GitInit(bg, "web1", "example.com", "https://git.example.com/site.git", "", ""); })
                     .data(R"({"enabled":true,"repo_url":"https://git.example.com/site.git","branch":"main","last_commit":{"hash":"a1b2","message":"init"},"updated_at":"2024-05-01T10:00:00Z"})"));
  // With both values given, the keys follow repo_url in the body. The reply holds just "enabled",
  // so decoding has to accept a status without the repository, branch, commit and time members.
  rows.push_back(W("GitInit with branch and token", "POST", "/api/v1/sites/web1/git/init",
                   R"({"domain":"example.com","repo_url":"https://git.example.com/site.git","branch":"develop","token":"ghp_secret"})",
                   [](const Client& c) {
                     // Branch comes before token. Both are strings, so exchanging them would
                     // compile and send each under the other's key.
                     return c.GitInit(bg, "web1", "example.com", "https://git.example.com/site.git", "develop", "ghp_secret");
                   })
                     .data(R"({"enabled":true})"));
  // The nested last_commit has a hash and no message, so a partly filled commit must decode as
  // well.
  rows.push_back(W("GitStatus", "GET", "/api/v1/sites/web1/git/status?domain=example.com", none,
                   [](const Client& c) { return c.GitStatus(bg, "web1", "example.com"); })
                     .data(R"({"enabled":true,"repo_url":"r","branch":"b","last_commit":{"hash":"h"},"updated_at":"u"})"));
  // A positive limit is added after the domain as limit=20. The reply is a bare array, and its two
  // entries have distinct values in each field.
  rows.push_back(W("GitLog with a limit", "GET", "/api/v1/sites/web1/git/log?domain=example.com&limit=20", none,
                   [](const Client& c) { return c.GitLog(bg, "web1", "example.com", 20); })
                     .data(R"([{"hash":"h1","message":"m1","author":"a1","date":"d1"},{"hash":"h2","message":"m2","author":"a2","date":"d2"}])"));
  // A limit of 0 means that no limit is stated: the key is left out and not sent as limit=0.
  rows.push_back(W("GitLog without a limit", "GET", "/api/v1/sites/web1/git/log?domain=example.com", none,
                   [](const Client& c) { return c.GitLog(bg, "web1", "example.com", 0); })
                     .data(R"([{"hash":"h1","message":"m1","author":"a1","date":"d1"}])"));
  // The commit is unwrapped from the reply object. The wanted value is JSON text, so a string
  // result needs its own quotes inside the raw literal.
  rows.push_back(W("GitDeploy", "POST", "/api/v1/sites/web1/git/deploy", R"({"domain":"example.com"})",
                   [](const Client& c) { return c.GitDeploy(bg, "web1", "example.com"); })
                     .data(R"({"commit":"9f8e7d"})")
                     .want(R"("9f8e7d")"));
  // The domain is passed in the query here, although the deploy call above sends it in a body. The
  // delete calls for htpasswd and error documents use a body instead.
  rows.push_back(W("GitDelete", "DELETE", "/api/v1/sites/web1/git?domain=example.com", none,
                   [](const Client& c) { return c.GitDelete(bg, "web1", "example.com"); }));
  // The path argument is encoded for a query: "/blog/a b" becomes %2Fblog%2Fa+b, with each slash
  // as %2F and the space as a plus sign. The reply is set raw because the endpoint returns image
  // bytes and no JSON, and those bytes are the result.
  rows.push_back(W("GetScreenshot with a path", "GET", "/api/v1/sites/web1/screenshot?domain=example.com&path=%2Fblog%2Fa+b",
                   none, [](const Client& c) { return c.GetScreenshot(bg, "web1", "example.com", "/blog/a b"); })
                     .reply(fake::Reply::raw(200, "PNGBYTES", "image/png"))
                     .want(R"("PNGBYTES")"));
  // The path "/" is treated as the default and produces no path key, so the query ends after the
  // domain.
  rows.push_back(W("GetScreenshot of the root", "GET", "/api/v1/sites/web1/screenshot?domain=example.com", none,
                   [](const Client& c) { return c.GetScreenshot(bg, "web1", "example.com", "/"); })
                     .reply(fake::Reply::raw(200, "PNG", "image/png"))
                     .want(R"("PNG")"));
  // A false ssl_enabled would still be written, as the next row shows, but an empty alias list is
  // not.
  rows.push_back(W("CreateRedirectVhost", "POST", "/api/v1/redirect-vhost",
                   R"({"domain":"old.example.com","redirect_url":"https://example.com","redirect_type":301,"ssl_enabled":true})",
                   [](const Client& c) {
                     // The empty braces in second place are the alias list. They are needed to
                     // hold the position, since the redirect URL, type and flag follow by order.
                     return c.CreateRedirectVhost(bg, {"old.example.com", {}, "https://example.com", 301, true});
                   }));
  // The alias list is filled this time and its key appears between domain and redirect_url. The
  // trailing slash of the target URL is kept as given.
  rows.push_back(W("CreateRedirectVhost with aliases", "POST", "/api/v1/redirect-vhost",
                   R"({"domain":"old.example.com","aliases":["www.old.example.com"],"redirect_url":"https://example.com/","redirect_type":302,"ssl_enabled":false})",
                   [](const Client& c) {
                     return c.CreateRedirectVhost(bg, {"old.example.com", {"www.old.example.com"}, "https://example.com/", 302, false});
                   }));
  rows.push_back(W("DeleteRedirectVhost", "DELETE", "/api/v1/redirect-vhost/old.example.com", none,
                   [](const Client& c) { return c.DeleteRedirectVhost(bg, "old.example.com"); }));
  // Rejected directives are an ordinary result: valid is false and the reason is in error, whose
  // escaped quotes must survive decoding. The reply is canned, so its text does not depend on the
  // directive sent.
  rows.push_back(W("ValidateNginxDirectives", "POST", "/api/v1/nginx/validate-directives", R"({"directives":"gzip on;"})",
                   [](const Client& c) { return c.ValidateNginxDirectives(bg, "gzip on;"); })
                     .data(R"({"valid":false,"error":"unknown directive \"gzp\""})"));
  rows.push_back(W("GetPHPVersions", "GET", "/api/v1/php-versions", none,
                   [](const Client& c) { return c.GetPHPVersions(bg); })
                     .data(R"(["8.2","8.3"])"));
  // The account is in the path and is not repeated in the body, which holds the settings alone.
  rows.push_back(W("UpdatePHPConfig", "PUT", "/api/v1/phpconfig/web1",
                   R"({"php_version":"8.3","document_root":"/var/www/web1/public_html","max_children":10,"memory_limit":"256M","upload_max_filesize":"64M","post_max_size":"64M","max_execution_time":60,"max_input_time":120})",
                   [](const Client& c) {
                     // The values are positional. The last two are max_execution_time 60 and
                     // max_input_time 120, kept different so that an exchange would show in the
                     // body.
                     return c.UpdatePHPConfig(bg, "web1", {"8.3", kDocRoot, 10, "256M", "64M", "64M", 60, 120});
                   }));
  // The PHP version is a path segment. The reply mixes whole counters with fractional values such
  // as 98.9, so the two percentages need a floating-point type.
  rows.push_back(W("GetOPcacheStatus", "GET", "/api/v1/opcache/8.3/status", none,
                   [](const Client& c) { return c.GetOPcacheStatus(bg, "8.3"); })
                     .data(R"({"enabled":true,"memory_used":1024,"memory_free":2048,"memory_wasted":16,"waste_percentage":0.5,"cached_scripts":300,"cache_hits":9000,"cache_misses":100,"hit_rate":98.9})"));
  rows.push_back(W("ResetOPcache", "POST", "/api/v1/opcache/8.3/reset", none,
                   [](const Client& c) { return c.ResetOPcache(bg, "8.3"); }));
  // The job id is sent as a number, not a string. The removal in the next row puts the same id, 7,
  // into the path and needs no body.
  rows.push_back(W("InstallCronJob", "POST", "/api/v1/cron/install",
                   R"({"job_id":7,"username":"web1","schedule":"*/5 * * * *","command":"php cron.php"})",
                   [](const Client& c) { return c.InstallCronJob(bg, {7, "web1", "*/5 * * * *", "php cron.php"}); }));
  rows.push_back(W("RemoveCronJob", "DELETE", "/api/v1/cron/7", none,
                   [](const Client& c) { return c.RemoveCronJob(bg, 7); }));
  rows.push_back(W("CreateHtpasswd", "POST", "/api/v1/htpasswd",
                   R"({"username":"web1","domain":"example.com","path":"/admin","realm":"Restricted","users":[{"username":"alice","password":"s3cret"}]})",
                   [](const Client& c) {
                     // The outer braces in last place are the user list and the inner pair is one
                     // user with name and password. A second user would be another inner pair.
                     return c.CreateHtpasswd(bg, {"web1", "example.com", "/admin", "Restricted", {{"alice", "s3cret"}}});
                   }));
  // This DELETE identifies its target in a JSON body, account plus protected path. The URL stays
  // the same as for creation.
  rows.push_back(W("DeleteHtpasswd", "DELETE", "/api/v1/htpasswd", R"({"username":"web1","path":"/admin"})",
                   [](const Client& c) { return c.DeleteHtpasswd(bg, "web1", "/admin"); }));
  rows.push_back(W("CreateErrorDoc", "POST", "/api/v1/errordocs",
                   R"({"username":"web1","status_code":404,"document_path":"/errors/404.html"})",
                   [](const Client& c) { return c.CreateErrorDoc(bg, {"web1", 404, "/errors/404.html"}); }));
  rows.push_back(W("DeleteErrorDoc", "DELETE", "/api/v1/errordocs", R"({"username":"web1","status_code":404})",
                   [](const Client& c) { return c.DeleteErrorDoc(bg, "web1", 404); }));
  // The soft limit comes before the hard one, here 1024 and then 1100, both in megabytes as the
  // key names state.
  rows.push_back(W("SetDiskQuota", "POST", "/api/v1/quota", R"({"username":"web1","soft_mb":1024,"hard_mb":1100})",
                   [](const Client& c) { return c.SetDiskQuota(bg, {"web1", 1024, 1100}); }));
  // The values are positional, with read before write. 52428800 is 50 * 1024^2 and 26214400 is 25
  // * 1024^2, so the I/O limits are in bytes per second while the memory limit of 2048 is in
  // megabytes.
  rows.push_back(W("CreateSlice", "POST", "/api/v1/slices",
                   R"({"username":"web1","cpu_quota_percent":200,"memory_max_mb":2048,"io_read_bps":52428800,"io_write_bps":26214400,"tasks_max":512})",
                   [](const Client& c) { return c.CreateSlice(bg, {"web1", 200, 2048, 52428800, 26214400, 512}); }));
  // The outbound count of 5000000000 is larger than 2^32 (4294967296), so traffic counters need 64
  // bits.
  rows.push_back(W("GetTraffic", "GET", "/api/v1/traffic/web1", none,
                   [](const Client& c) { return c.GetTraffic(bg, "web1"); })
                     .data(R"({"inbound_bytes":1000,"outbound_bytes":5000000000,"requests":77})"));
  rows.push_back(W("GetWebStatsDomains", "GET", "/api/v1/stats/web1/domains", none,
                   [](const Client& c) { return c.GetWebStatsDomains(bg, "web1"); })
                     .data(R"(["example.com","shop.example.com"])"));
  // Here the account is in the body, unlike in the other two stats calls, which have it in the
  // path. The result is the report path alone, unwrapped from its object.
  rows.push_back(W("GenerateWebStats", "POST", "/api/v1/stats/generate", R"({"username":"web1","domain":"example.com"})",
                   [](const Client& c) { return c.GenerateWebStats(bg, "web1", "example.com"); })
                     .data(R"({"report_path":"/var/www/web1/stats/index.html"})")
                     .want(R"("/var/www/web1/stats/index.html")"));
  // The report is HTML and is returned as text without JSON decoding. That is why the reply is set
  // raw with its own content type.
  rows.push_back(W("GetWebStatsReport", "GET", "/api/v1/stats/web1/report?domain=example.com", none,
                   [](const Client& c) { return c.GetWebStatsReport(bg, "web1", "example.com"); })
                     .reply(fake::Reply::raw(200, "<html>report</html>", "text/html"))
                     .want(R"("<html>report</html>")"));
  // An empty domain removes the whole query, including the question mark, and does not leave
  // "domain=" behind.
  rows.push_back(W("GetWebStatsReport without a domain", "GET", "/api/v1/stats/web1/report", none,
                   [](const Client& c) { return c.GetWebStatsReport(bg, "web1", ""); })
                     .reply(fake::Reply::raw(200, "<html/>", "text/html"))
                     .want(R"("<html/>")"));
  // Optional keys are decided per element: the first site has an empty wp_path and no such key,
  // the second has "/wp" and keeps it.
  rows.push_back(W("RefreshScreenshots", "POST", "/api/v1/screenshots/refresh",
                   R"({"sites":[{"username":"web1","domain":"example.com"},{"username":"web2","domain":"shop.example.com","wp_path":"/wp"}]})",
                   [](const Client& c) {
                     return c.RefreshScreenshots(bg, {{"web1", "example.com", ""}, {"web2", "shop.example.com", "/wp"}});
                   }));
  rows.push_back(W("PUT nginx-directives (DoJSON)", "PUT", "/api/v1/sites/web1/nginx-directives",
                   R"({"directives":"gzip on;"})",
                   [](const Client& c) {
                     // The path builder returns a wrapped result that is dereferenced here to get
                     // the path itself. The final nullptr says that no result is to be decoded
                     // from the reply.
                     return c.DoJSON(bg, "PUT", *paths::SiteNginxDirectives("web1"), NginxDirectives{"gzip on;"}, nullptr);
                   }));
  // getData takes the builder's result as it is, without the dereference needed for a direct
  // DoJSON call, and decodes the data into the type named in the template argument.
  rows.push_back(W("GET nginx-directives (DoJSON)", "GET", "/api/v1/sites/web1/nginx-directives", none,
                   [](const Client& c) { return getData<NginxDirectives>(c, paths::SiteNginxDirectives("web1")); })
                     .data(R"({"directives":"gzip on;"})"));
  rows.push_back(W("GET php-versions/available (DoJSON)", "GET", "/api/v1/php-versions/available", none,
                   [](const Client& c) {
                     // This path is a constant and not the result of a builder, so it is turned
                     // into a std::string before it is handed to getData.
                     return getData<std::vector<std::string>>(c, std::string(paths::PHPVersionsAvailable));
                   })
                     .data(R"(["8.3","8.4"])"));
  rows.push_back(W("GET php-versions modules (DoJSON)", "GET", "/api/v1/php-versions/8.3/modules", none,
                   [](const Client& c) { return getData<std::vector<std::string>>(c, paths::PHPVersionModules("8.3")); })
                     .data(R"(["curl","gd"])"));
  // Uses DoJSONLong in place of DoJSON. The arguments have the same shape, and the expected
  // request is stated in the same way.
  rows.push_back(W("POST php-versions/install (DoJSONLong)", "POST", "/api/v1/php-versions/install", R"({"version":"8.4"})",
                   [](const Client& c) {
                     return c.DoJSONLong(bg, "POST", paths::PHPVersionInstall, PHPVersionInstallRequest{"8.4"}, nullptr);
                   }));
  // The first nullptr stands for no request body and the second for no result.
  rows.push_back(W("DELETE php-versions (DoJSON)", "DELETE", "/api/v1/php-versions/8.4", none,
                   [](const Client& c) { return c.DoJSON(bg, "DELETE", *paths::PHPVersion("8.4"), nullptr, nullptr); }));
  rows.push_back(W("DeleteSite", "DELETE", "/api/v1/sites/app1", none,
                   [](const Client& c) { return c.DeleteSite(bg, "app1"); }));
}

// Appends the rows for system, agent, server, web, security, firewall and recovery calls in the
// same form as the site rows. Most use a typed client method. Those marked DoJSON or DoRaw in
// their names go through the general entry points with a path constant, and they differ in what
// they hand back: DoJSON callers get decoded data, while DoRaw callers get the complete reply
// body.
void systemRows(std::vector<Row>& rows) {
  // The fractional samples, such as 12.5, 0.25 and 0.125, are exact in binary floating point, so
  // they can be decoded and written again without rounding digits. The disk member is a list, with
  // one entry per mounted device.
  rows.push_back(W("GetSystemMetrics", "GET", "/api/v1/system/metrics", none,
                   [](const Client& c) { return c.GetSystemMetrics(bg); })
                     .data(R"({"collected_at":"2024-05-01T10:00:00Z","cpu":{"usage_pct":12.5,"cores":8},"memory":{"total_bytes":16,"used_bytes":8,"free_bytes":4,"buffers_bytes":2,"cached_bytes":2,"usage_pct":50.5},"disk":[{"device":"/dev/sda1","mount_point":"/","total_bytes":100,"used_bytes":40,"free_bytes":60,"usage_pct":40.5}],"load":{"load1":0.5,"load5":0.25,"load15":0.125},"uptime_seconds":3600})"));
  rows.push_back(W("GetServices", "GET", "/api/v1/system/services", none,
                   [](const Client& c) { return c.GetServices(bg); })
                     .data(R"([{"name":"nginx","active":true,"status":"active","sub_state":"running"}])"));
  // Each jail carries a total count next to the list of addresses banned now. The two need not
  // agree: here the total is 3 and the list has one address.
  rows.push_back(W("GetFail2ban", "GET", "/api/v1/system/fail2ban", none,
                   [](const Client& c) { return c.GetFail2ban(bg); })
                     .data(R"([{"jail":"sshd","total_banned":3,"currently_banned_ips":["203.0.113.7"]}])"));
  rows.push_back(W("UnbanIP", "POST", "/api/v1/system/fail2ban/unban", R"({"jail":"postfix","ip":"198.51.100.23"})",
                   [](const Client& c) { return c.UnbanIP(bg, "postfix", "198.51.100.23"); }));
  // The list is unwrapped from the repairs member, so the wanted result is the bare array.
  rows.push_back(W("RepairSystem", "POST", "/api/v1/system/repair", none,
                   [](const Client& c) { return c.RepairSystem(bg); })
                     .data(R"({"repairs":["nginx reloaded","pool recreated"]})")
                     .want(R"(["nginx reloaded","pool recreated"])"));
  rows.push_back(W("ListOrphans", "POST", "/api/v1/system/orphans", R"({"known_usernames":["web1","app1"]})",
                   [](const Client& c) {
                     // Names are gathered through a builder obtained from the request type, and
                     // its finished value is what the call accepts.
                     auto known = ListOrphansRequest::knownUsernamesText();
                     // The order of adding is the order in the array, so web1 comes before app1 in
                     // the body.
                     for (const char* n : {"web1", "app1"}) known.add(n);
                     // Finishing consumes the builder, hence the move, and it must not be used
                     // afterwards. The finished value is wrapped and is dereferenced to pass it
                     // on.
                     return c.ListOrphans(bg, *std::move(known).finish());
                   })
                     .data(R"([{"username":"old","has_dir":true,"has_user":false,"pool_files":["/etc/php/pool.d/old.conf"],"dir_size":4096,"dir_mode":"0750","dir_owner":"old","home_dir":"/var/www/old"}])"));
  rows.push_back(W("CleanupOrphan", "POST", "/api/v1/system/orphans/cleanup", R"({"username":"olduser1"})",
                   [](const Client& c) { return c.CleanupOrphan(bg, "olduser1"); }));
  rows.push_back(W("RunCommand", "POST", "/api/v1/system/run-command", R"({"command":"systemctl reload nginx"})",
                   [](const Client& c) { return c.RunCommand(bg, "systemctl reload nginx"); }));
  // Sends the same kind of request to the same path as RunCommand. The difference is that this
  // call hands back stdout, stderr and the exit code, here 2 with an error text.
  rows.push_back(W("RunCommandWithOutput", "POST", "/api/v1/system/run-command", R"({"command":"ls /nope"})",
                   [](const Client& c) { return c.RunCommandWithOutput(bg, "ls /nope"); })
                     .data(R"({"stdout":"","stderr":"No such file","exit_code":2})"));
  // Password login: the key and the owner are empty and leave no keys in the body.
  rows.push_back(W("RsyncFiles with a password", "POST", "/api/v1/system/rsync",
                   R"({"source_host":"old.example.com","source_user":"root","source_path":"/home/web1/","dest_path":"/var/www/web1/","ssh_password":"pw"})",
                   [](const Client& c) {
                     // Seven positional strings, the last three being password, encoded key and
                     // owner. Unused ones must be given as empty strings to keep the others in
                     // place.
                     return c.RsyncFiles(bg, {"old.example.com", "root", "/home/web1/", "/var/www/web1/", "pw", "", ""});
                   }));
  // The reverse case: the password is empty and dropped, while ssh_key_b64 and owner_user appear.
  rows.push_back(W("RsyncFiles with a key and owner", "POST", "/api/v1/system/rsync",
                   R"({"source_host":"old.example.com","source_user":"root","source_path":"/a","dest_path":"/b","ssh_key_b64":"a2V5","owner_user":"web1"})",
                   [](const Client& c) { return c.RsyncFiles(bg, {"old.example.com", "root", "/a", "/b", "", "a2V5", "web1"}); }));
  rows.push_back(W("ConvertCourierToDovecot", "POST", "/api/v1/system/courier-to-dovecot",
                   R"({"maildir_path":"/var/mail/example.com/info","owner_user":"vmail"})",
                   [](const Client& c) { return c.ConvertCourierToDovecot(bg, {"/var/mail/example.com/info", "vmail"}); }));
  // Two host names travel as one string separated by a space. The client does not split them into
  // a list.
  rows.push_back(W("ReconfigurePanelNginx", "POST", "/api/v1/system/panel-nginx",
                   R"({"hostname":"panel.example.com panel.example.net"})",
                   [](const Client& c) { return c.ReconfigurePanelNginx(bg, "panel.example.com panel.example.net"); }));
  rows.push_back(W("ConfigureMailHostname", "POST", "/api/v1/system/mail-hostname", R"({"hostname":"mail.example.com"})",
                   [](const Client& c) { return c.ConfigureMailHostname(bg, "mail.example.com"); }));
  // The three empty strings are filter, since and until, and they add no keys to the query.
  rows.push_back(W("GetSystemLogs with type and lines only", "GET", "/api/v1/system-logs?type=nginx&lines=200", none,
                   [](const Client& c) { return c.GetSystemLogs(bg, "nginx", 200, "", "", ""); })
                     .data(R"({"entries":[{"raw":"line","level":"error"}],"type":"nginx","total":1})"));
  // Values are encoded for the query: a space becomes a plus sign, a slash %2F and a colon %3A,
  // while hyphens stay. So "GET /a b" turns into GET+%2Fa+b. The keys follow the argument order.
  rows.push_back(W("GetSystemLogs with every key", "GET",
                   "/api/v1/system-logs?type=mail+log&lines=50&filter=GET+%2Fa+b&since=2024-05-01T00%3A00%3A00Z&until=2024-05-02",
                   none,
                   [](const Client& c) {
                     return c.GetSystemLogs(bg, "mail log", 50, "GET /a b", "2024-05-01T00:00:00Z", "2024-05-02");
                   })
                     .data(R"({"entries":[],"type":"mail log","total":0})"));
  // The roles are one comma-separated string in the request, although the reply lists them as an
  // array. The empty last argument drops mail_hostname.
  rows.push_back(W("ApplyRoles", "POST", "/api/v1/agent/apply-roles", R"({"roles":"web,dns","webserver":"nginx"})",
                   [](const Client& c) { return c.ApplyRoles(bg, "web,dns", "nginx", ""); })
                     .data(R"({"applied":["web","dns"],"restarted":2})"));
  // Now the web server is the empty argument and its key is dropped. The reply has no restarted
  // member, so decoding must cope without it.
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
  // The payload is binary and is sent as the body itself, hence the octet-stream type. The literal
  // is split after \x7f because the E that follows is a hex digit and would join the escape. The
  // length 7 is explicit since the data contains a zero byte, at which a plain C string would end:
  // one byte for \x7f, three for ELF, then 0, 1 and 2.
  rows.push_back(W("PushUpdate", "POST", "/api/v1/agent/update", std::string("\x7f" "ELF\0\x01\x02", 7),
                   [](const Client& c) { return c.PushUpdate(bg, std::string_view("\x7f" "ELF\0\x01\x02", 7)); })
                     .type("application/octet-stream"));
  // The health path lies outside /api/v1. The version is taken out of the reply and the status is
  // not part of the result.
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
  // The settings are passed as a parsed JSON object and not as a typed request, so the caller
  // decides which keys are sent. An explicit "http2":false stays in the body.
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
  // The text sits at the top level of the reply and not under data, so the complete reply is set
  // raw. The result is the message string.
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
  // A rule has no id in the path. To delete it, the same four fields that were used to add it are
  // sent in the body.
  rows.push_back(W("DeleteFirewallRule", "DELETE", "/api/v1/firewall/rules",
                   R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})",
                   [](const Client& c) { return c.DeleteFirewallRule(bg, parse(R"({"port":"8080","protocol":"tcp","action":"allow","source":"any"})")); }));
  rows.push_back(W("ToggleFirewall", "POST", "/api/v1/firewall/toggle", R"({"enabled":true})",
                   [](const Client& c) { return c.ToggleFirewall(bg, true); }));
  rows.push_back(W("Fail2banListJails", "GET", "/api/v1/fail2ban/jails", none,
                   [](const Client& c) { return c.Fail2banListJails(bg); })
                     .data(R"([{"name":"sshd","enabled":true,"maxretry":5,"bantime":600,"findtime":600,"active_bans":2}])"));
  // One member is set, so one key is sent. The rest stay unset and are absent, which leaves them
  // unstated in the request.
  rows.push_back(W("Fail2banUpdateJail with maxretry only", "PUT", "/api/v1/fail2ban/jails/sshd", R"({"maxretry":3})",
                   [](const Client& c) { return c.Fail2banUpdateJail(bg, "sshd", {.MaxRetry = 3}); }));
  rows.push_back(W("Fail2banUpdateJail with enabled false and zeros", "PUT", "/api/v1/fail2ban/jails/recidive",
                   R"({"enabled":false,"bantime":0,"findtime":0})",
                   [](const Client& c) {
                     // Assigned false and zeros count as set and are written out, while the unset
                     // MaxRetry has no key. The members thus tell "unset" from "zero", and testing
                     // them for truth would lose these values.
                     return c.Fail2banUpdateJail(bg, "recidive", {.Enabled = false, .BanTime = 0, .FindTime = 0});
                   }));
  // In a path segment the colons of the IPv6 address stay as they are. In the query of
  // GetSystemLogs the same character is sent as %3A.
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
  // Both thresholds are strings on the wire, "5" and "12", not numbers.
  rows.push_back(W("POST rspamd-apply (DoJSON)", "POST", "/api/v1/system/rspamd-apply",
                   R"({"mail_spam_add_header_threshold":"5","mail_spam_reject_threshold":"12"})",
                   [](const Client& c) {
                     // The map iterates in key order and not in the order written here, so
                     // mail_spam_add_header_threshold comes first although it is listed second.
                     // The expected body has the same order.
                     std::map<std::string, std::string> s{{"mail_spam_reject_threshold", "12"},
                                                          {"mail_spam_add_header_threshold", "5"}};
                     return c.DoJSON(bg, "POST", paths::RspamdApply, s, nullptr);
                   }));
  rows.push_back(W("POST mail-inbound-whitelist (DoJSON)", "POST", "/api/v1/system/mail-inbound-whitelist",
                   R"({"enabled":"true","hosts":"mx1.example.net"})",
                   [](const Client& c) {
                     // The first member is the string "true" and not a boolean, and the body shows
                     // it in quotes.
                     return c.DoJSON(bg, "POST", paths::MailInboundWhitelist,
                                     MailInboundWhitelistRequest{"true", "mx1.example.net"}, nullptr);
                   }));
  // DoRaw returns the reply body whole: the data wrapper and the extra note beside it are both
  // part of the wanted result. A call that unwraps data would lose the note.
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
  // Empty strings are written out in this request, as in "ftp_host":"", in contrast to the
  // optional members of the site and rsync requests. The port is the string "21", while
  // node_server_id is a number.
  rows.push_back(W("POST recovery/restore-node (DoRaw)", "POST", "/api/v1/recovery/restore-node",
                   R"({"target":"s3","s3_endpoint":"s3.example.com","s3_bucket":"b","s3_path":"p","s3_access_key":"ak","s3_secret_key":"sk","ftp_host":"","ftp_port":"21","ftp_user":"","ftp_password":"","ftp_path":"","restic_password":"rp","snapshot_id":"abc","node_server_id":4})",
                   [](const Client& c) {
                     // Fourteen positional values: target, five for S3, five for FTP, then the
                     // restic password, snapshot id and node id. The empty strings keep the FTP
                     // places, with "21" as the port in second position.
                     RestoreNodeRequest r{"s3", "s3.example.com", "b", "p", "ak", "sk", "", "21", "", "", "", "rp", "abc", 4};
                     // DoRaw takes a JSON object, so the typed request is encoded first and its
                     // object is passed on. The encoded temporary lives until the end of the full
                     // expression, which covers the call.
                     return c.DoRaw(bg, "POST", paths::RecoveryRestoreNode, wire::encode(r)->as_object());
                   })
                     .reply(fake::Reply::raw(200, R"({"data":{"started":true}})"))
                     .want(R"({"data":{"started":true}})"));
  // std::nullopt stands for no body here, where DoJSON uses nullptr. The state object stays nested
  // under data in the result.
  rows.push_back(W("GET recovery/state (DoRaw)", "GET", "/api/v1/recovery/state", none,
                   [](const Client& c) { return c.DoRaw(bg, "GET", paths::RecoveryState, std::nullopt); })
                     .reply(fake::Reply::raw(200, R"({"data":{"state":{"phase":"done","finished_at":"2024-05-01T10:00:00Z","snapshot_id":"abc"}}})"))
                     .want(R"({"data":{"state":{"phase":"done","finished_at":"2024-05-01T10:00:00Z","snapshot_id":"abc"}}})"));
}

}  // namespace hd::agent::wirecase
