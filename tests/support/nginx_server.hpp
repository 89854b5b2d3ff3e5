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
#pragma once
#include <memory>
#include <string>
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

  NginxSite();  // makes the scratch folder and both homes; starts nothing
  ~NginxSite();  // stops nginx and removes the scratch folder
  NginxSite(const NginxSite&) = delete;
  NginxSite& operator=(const NginxSite&) = delete;

  // Whether nginx can run here at all.
  static bool available();

  // (Re)starts nginx with `directives` placed in the site's server block, beside its root.
  // "" once it listens, else nginx's own complaint (a configuration it refuses) or why it
  // did not come up.
  std::string start(const std::string& directives);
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

 private:
  std::string dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

}  // namespace hd::test
