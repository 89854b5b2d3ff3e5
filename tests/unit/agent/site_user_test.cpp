// The last check of an agent request: a site's Linux user or an FTP login that is a reserved
// account never leaves the panel, wherever the request carries it; other users (short ones a
// site was stored with too) and other kinds of names (database users, mail logins,
// applications' users) pass.
#include "agent/site_user.hpp"

#include <gtest/gtest.h>

#include "core/linux_user.hpp"

namespace hd::agent {
namespace {

Request siteUserRequest(std::string method, std::string path, std::optional<std::string> json = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  if (json) {
    r.body = std::move(*json);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  return r;
}

TEST(AgentSiteUser, ReservedSiteUsersAreRefusedWhereverTheRequestCarriesThem) {
  struct Case {
    Request req;
    std::string refused;  // the reserved name ("-": an empty one), or empty when the request may go
  };
  const std::vector<Case> cases = {
      {siteUserRequest("POST", "/api/v1/sites", R"({"username":"root","domain":"x.example"})"), "root"},
      {siteUserRequest("POST", "/api/v1/sites", R"({"username":"shop1a2b","domain":"x.example"})"), ""},
      {siteUserRequest("DELETE", "/api/v1/sites/www-data"), "www-data"},
      {siteUserRequest("PUT", "/api/v1/sites/v%6Dail/reconfigure", "{}"), "vmail"},
      {siteUserRequest("GET", "/api/v1/sites/shop/disk-usage"), ""},
      {siteUserRequest("GET", "/api/v1/logs/postgres?type=access"), "postgres"},
      {siteUserRequest("GET", "/api/v1/traffic/ab"), ""},
      {siteUserRequest("DELETE", "/api/v1/sites/a1"), ""},
      {siteUserRequest("GET", "/api/v1/filemanager/list?username=a1&path=%2F"), ""},
      {siteUserRequest("GET", "/api/v1/filemanager/list?username=&path=%2F"), "-"},
      {siteUserRequest("DELETE", "/api/v1/sites/"), "-"},
      {siteUserRequest("PUT", "/api/v1/phpconfig/systemd-network", "{}"), "systemd-network"},
      {siteUserRequest("POST", "/api/v1/cron/install", R"({"job_id":1,"username":"root","schedule":"* * * * *"})"),
       "root"},
      {siteUserRequest("GET", "/api/v1/filemanager/list?username=root&path=%2F"), "root"},
      {siteUserRequest("GET", "/api/v1/filemanager/list?username=shop&path=%2F"), ""},
      {siteUserRequest("POST", "/api/v1/filemanager/write", R"({"username":"_apt","path":"/x"})"), "_apt"},
      {siteUserRequest("POST", "/api/v1/wordpress/details", R"({"linux_username":"mysql"})"), "mysql"},
      {siteUserRequest("POST", "/api/v1/system/rsync", R"({"dest_path":"/var/www/customers/root/","owner_user":"root"})"),
       "root"},
      {siteUserRequest("POST", "/api/v1/system/rsync",
                       R"({"dest_path":"/var/vmail/x.example/a/Maildir/","owner_user":"vmail"})"),
       ""},
      {siteUserRequest("POST", "/api/v1/system/rsync",
                       R"({"dest_path":"/var/vmail/../www/customers/a/","owner_user":"vmail"})"),
       "vmail"},
      {siteUserRequest("POST", "/api/v1/system/courier-to-dovecot",
                       R"({"maildir_path":"/var/vmail/x.example/a/Maildir","owner_user":"vmail"})"),
       ""},
      {siteUserRequest("POST", "/api/v1/system/run-command",
                       R"({"command":"sudo -u 'root' php '/var/www/customers/a/public_html/cli/joomla.php'"})"),
       "root"},
      {siteUserRequest("POST", "/api/v1/system/run-command", R"({"command":"sudo -u nginx wp --path=/x option get"})"),
       "nginx"},
      {siteUserRequest("POST", "/api/v1/system/run-command", R"({"command":"sudo -u 'shop' wp --path=/x"})"), ""},
      // FTP logins are held to the same accounts.
      {siteUserRequest("POST", "/api/v1/ftp/accounts", R"({"username":"Root","password":"p","home_dir":"/x"})"),
       "Root"},
      {siteUserRequest("DELETE", "/api/v1/ftp/accounts/vmail"), "vmail"},
      {siteUserRequest("PUT", "/api/v1/ftp/accounts/_apt/password", R"({"password":"p"})"), "_apt"},
      {siteUserRequest("POST", "/api/v1/ftp/accounts", R"({"username":"ab","password":"p","home_dir":"/x"})"), ""},
      {siteUserRequest("PUT", "/api/v1/ftp/accounts/shop_ftp/password", R"({"password":"p"})"), ""},
      // Not a site's Linux user: database users, Joomla logins, mail accounts.
      {siteUserRequest("POST", "/api/v1/databases", R"({"db_name":"d","db_user":"root"})"), ""},
      {siteUserRequest("POST", "/api/v1/joomla/users/create", R"({"linux_username":"shop","username":"admin"})"), ""},
      {siteUserRequest("POST", "/api/v1/ratelimit", R"({"username":"mail","max_per_hour":5})"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.req.method + " " + tc.req.path + " " + tc.req.body.value_or(""));
    auto why = reservedSiteUser(tc.req);
    if (tc.refused.empty()) {
      EXPECT_FALSE(why) << *why;
    } else {
      ASSERT_TRUE(why);
      EXPECT_EQ(*why, *refuseReservedLinuxUser(tc.refused == "-" ? "" : tc.refused));
    }
  }
}

// Reserved accounts are refused everywhere; names shorter than 3 only when new.
TEST(AgentSiteUser, TheReservedAccounts) {
  for (const char* name : {"root", "ROOT", "daemon", "www-data", "vmail", "opendkim", "postgres", "redis", "nginx",
                           "systemd-resolve", "_apt", "messagebus", "sshd", "postfix", "dovecot", "mysql", "nobody",
                           "velmora", "velmora-agent"}) {
    EXPECT_TRUE(isReservedLinuxUser(name)) << name;
    EXPECT_TRUE(isUnfitNewLinuxUser(name)) << name;
  }
  for (const char* name : {"ab", "a1", "x"}) {
    EXPECT_FALSE(isReservedLinuxUser(name)) << name;
    EXPECT_TRUE(isUnfitNewLinuxUser(name)) << name;
  }
  EXPECT_TRUE(isReservedLinuxUser("")) << "a request without a user reaches every customer's home";
  for (const char* name : {"shop", "web_1_abcd", "root1a2b", "wwwdata", "systemdx", "shop_example", "abc"}) {
    EXPECT_FALSE(isReservedLinuxUser(name)) << name;
    EXPECT_FALSE(isUnfitNewLinuxUser(name)) << name;
  }
  EXPECT_EQ(refuseReservedLinuxUser("root"), "reserved Linux user \"root\"");
  EXPECT_FALSE(refuseReservedLinuxUser("shop"));
}

}  // namespace
}  // namespace hd::agent
