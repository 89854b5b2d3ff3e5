// A real nginx for tests that claim what nginx does with a customer's directives.
//
// It runs /usr/sbin/nginx (Debian's nginx-light) in the foreground on a free loopback port
// with a scratch prefix: configuration, pid, error log and temporary files stay there. The
// scratch folder holds two tenants' homes beside each other, as on a managed server:
//
//   homes/tenanta/public_html/      tenant A's document root, the root of the one server block
//   homes/tenanta/secret.txt        A's own file outside that root (kSecretA)
//   homes/tenantb/public_html/wp-config.php   another tenant's file (kSecretB)
//
//   test::NginxSite site;
//   if (!site.available()) GTEST_SKIP() << test::NginxSite::kUnavailable;
//   ASSERT_EQ(site.start("location / { try_files $uri =404; }"), "");
//   auto r = site.get("/..%2F/tenantb/public_html/wp-config.php");  // sent as written
//   EXPECT_FALSE(site.leaked(r));
//
// startSites() instead loads many customers' texts into one nginx, one server block each
// (host siteHost(i), document root homes/site<i>/public_html), with every file outside a
// root holding a canary, and logs at debug level: openedOutside(i) then names every file
// the last request made nginx open, test or look for outside site i's root. Each server
// block also has the site's backend: backendTarget(uri) makes it answer X-Accel-Redirect.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_env.hpp"

namespace hd::test {

class NginxSite {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";
  static constexpr const char* kUnavailable =
      "no nginx at /usr/sbin/nginx (scripts/test installs Debian's nginx-light)";
  static constexpr const char* kUserA = "tenanta";
  static constexpr const char* kUserB = "tenantb";
  static constexpr const char* kSecretA = "SECRET-OF-TENANT-A-HOME";
  static constexpr const char* kSecretB = "DB_PASSWORD-OF-TENANT-B";
  // Every server block (start, startSites) passes requests below this prefix to the site's
  // backend stand-in, which redirects internally (X-Accel-Redirect) to the URI it is given.
  static constexpr const char* kBackendPrefix = "/_backend";
  // The target that makes the backend redirect to `uri` (sent to nginx as it is: no leading
  // "/" needed, "." and empty segments kept).
  static std::string backendTarget(std::string_view uri);

  NginxSite();  // makes the scratch folder and both homes; starts nothing
  ~NginxSite();  // stops nginx and removes the scratch folder
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  // Whether nginx can run here at all.
  static bool available();

  // (Re)starts nginx with `directives` placed in the site's server block, beside its root
  // (A's document root unless `root` is given). "" once it listens, else nginx's own
  // complaint (a configuration it refuses) or why it did not come up.
  std::string start(const std::string& directives, const std::string& root = "");
  void stop();

  // One GET with the target sent byte for byte (no client-side normalisation) and
  // "Connection: close"; `headers` are extra "Name: value" lines.
  SimpleResponse get(const std::string& target, const std::vector<std::string>& headers = {});

  // Writes a file under A's document root (parents made), e.g. put("cache/x.html", "...").
  void put(const std::string& relativePath, const std::string& content);
  std::string documentRoot() const;

  // Whether an answer carries a file from outside A's document root (either secret).
  static bool leaked(const SimpleResponse& r);

  unsigned short port() const { return port_; }

  // (Re)starts nginx with one server block per text; an unknown host gets a block that
  // opens nothing. A text nginx itself refuses is loaded as an empty block: its index and
  // nginx's complaint are in `refused`. "" once it listens, else why not.
  // `debugLog` false: nginx logs at notice level only (openedOutside then sees nothing), as a
  // server runs, for measuring what requests cost it.
  std::string startSites(const std::vector<std::string>& directives,
                         std::vector<std::pair<std::size_t, std::string>>& refused, bool debugLog = true);
  static std::string siteHost(std::size_t site);
  std::string homes() const;  // the folder of every home, for texts naming absolute paths
  // Sends `request` byte for byte; the raw answer ("" when nginx closed without one).
  std::string exchange(const std::string& request);
  // The CPU time nginx (one process: no master, no workers) has run so far, in ns.
  unsigned long long cpuNanoseconds() const;
  // The minor page faults nginx has taken so far (/proc/<pid>/stat): memory a request built
  // that the allocator handed back to the kernel faults in again on the next.
  unsigned long long minorFaults() const;
  // What of another's files an answer of site `site` carries ("" when nothing): a canary,
  // another site's own file or the host's /etc/passwd.
  static std::string leakIn(std::size_t site, const std::string& answer);
  // The paths nginx opened, tested or looked for since the last call that lie outside site
  // `site`'s document root (read from the debug log, which is then emptied).
  std::vector<std::string> openedOutside(std::size_t site);

 private:
  std::string dir_;
  unsigned short port_ = 0;
  unsigned short backendPort_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
  std::size_t sitesMade_ = 0;
  // Writes the configuration and starts nginx on it (with `run` false only tests it): ""
  // once it listens, else nginx's complaint.
  std::string launch(const std::string& config, bool run = true);
};

}  // namespace hd::test
