// The input rules of the site tools: file-manager paths, FTP home directories, the cron
// schedule sent to the agent and the command check, git addresses, branches and log limit.
#include <gtest/gtest.h>

#include "handlers/cron/cron.hpp"
#include "handlers/filemanager/filemanager.hpp"
#include "handlers/ftp/ftp.hpp"
#include "handlers/site_tool/git.hpp"

namespace hd::handlers {
namespace {

using namespace std::string_literals;

TEST(SiteToolRules, FileManagerPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},          {"/", true},          {"/public_html/a.txt", true}, {"a..b/..c", true},
      {".hidden", true},   {"./x", true},        {"..", false},                {"/..", false},
      {"a/../b", false},   {"a/..", false},      {"x\ny", false},              {"x\0y"s, false},
      {"tab\there", false}, {"del\x7f", false}, {"ü/ß.txt", true},
  };
  for (const auto& [path, ok] : cases) EXPECT_EQ(isSafeFileManagerPath(path), ok) << path;
}

TEST(SiteToolRules, FTPHomeDirectoriesByWholeSegments) {
  const std::vector<std::string> bases = {"/var/www/customers/web_1_ab", "/home/sub1", "", "/"};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/var/www/customers/web_1_ab", true},
      {"/var/www/customers/web_1_ab/public_html", true},
      {"//var//www/customers/web_1_ab/", true},
      {"/home/sub1/logs", true},
      {"/var/www/customers/web_1_abc", false},
      {"/var/www/customers", false},
      {"/var/www/customers/web_1_ab/../web_2", false},
      {"/var/www/customers/web_1_ab/./x", false},
      {"var/www/customers/web_1_ab", false},
      {"/", false},
      {"/etc", false},
  };
  for (const auto& [home, ok] : cases) EXPECT_EQ(isFTPHomeWithin(home, bases), ok) << home;
}

TEST(SiteToolRules, CronScheduleAndCommand) {
  EXPECT_EQ(normalizedCronSchedule("*/15 * * * *"), "*/15 * * * *");
  EXPECT_EQ(normalizedCronSchedule(" 0\t3  * *\n* "), "0 3 * * *");
  EXPECT_TRUE(isInstallableCronCommand("cd ~ && php artisan schedule:run >> /dev/null 2>&1"));
  EXPECT_TRUE(isInstallableCronCommand(std::string(1000, 'a')));
  // "%" is written as cron reads it ("\%"): the crontab form holds at most 1,000 bytes.
  EXPECT_TRUE(isInstallableCronCommand("tar czf /backup/$(date +%F).tgz ~/public_html"));
  EXPECT_TRUE(isInstallableCronCommand(std::string(500, '%')));
  for (auto bad : {"a\nb"s, "a\rb"s, "a\0b"s, "a\x1b" "b"s, std::string(1001, 'a'), std::string(501, '%')})
    EXPECT_FALSE(isInstallableCronCommand(bad));
}

TEST(SiteToolRules, GitRepositoryAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://github.com/acme/site.git", true},
      {"http://git.example.com/site", true},
      {"ssh://git@example.com:2222/site.git", true},
      {"git://example.com/site.git", true},
      {"git@github.com:acme/site.git", true},
      {"deploy@10.0.0.5:/srv/repo.git", true},
      {"", false},
      {"/var/www/customers/web_2/repo", false},
      {"../other", false},
      {"file:///etc/passwd", false},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"-uhttps://x", false},
      {"https://", false},
      {"https://-oProxyCommand=x/y", false},
      {"https://example.com/a b", false},
      {"https://example.com/a\tb", false},
      {"git@-oProxyCommand=x:y", false},
      {"@host:path", false},
      {"user@host:", false},
      {"user@host/path", false},
      {"HTTPS://example.com/a.git", false},
      // A user or host that ssh would read as an option.
      {"ssh://a@-oProxyCommand=touch%20x/r", false},
      {"ssh://-oProxyCommand=x@example.com/r", false},
      {"https://user:-x@example.com/r", true},
      {"https://user:tok@github.com/acme/site.git", true},
      {"ssh://git@[2001:db8::1]:22/site.git", true},
      {"ssh://git@[2001:db8::1/site.git", false},
      {"https://example.com:8o/a", false},
      {"https://a_b.example.com/a", false},
      {"git@[::1]:r", false},
      {"https://example.com?x@y/a.git", false},
      {"ssh://git@example.com#@y/a.git", false},
      {"https://example.com/a.git?x@y#z", true},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(isAcceptableGitRepoURL(url), ok) << url;
}

TEST(SiteToolRules, GitBranchesAndLogLimit) {
  const std::vector<std::pair<std::string, bool>> branches = {
      {"", true},        {"main", true},     {"release/2.1", true}, {"feature-x", true},
      {"-f", false},     {"a..b", false},    {"a b", false},        {"a\nb", false},
      {"a~1", false},    {"a^", false},      {"a:b", false},        {"a?", false},
      {"a*", false},     {"a[", false},      {"a\\b", false},
      {"v1.2.3", true},  {"fix/x_y", true},  {"a;id", false},       {"$(id)", false},
      {"a`id`", false},  {"a|b", false},     {"a@{1}", false},      {".hidden", false},
      {"a/.b", false},   {"a.lock", false},  {"a/", false},         {"a//b", false},
      {"@", false},      {"a.", false},      {"a\x7f", false},
  };
  for (const auto& [b, ok] : branches) EXPECT_EQ(isAcceptableGitBranch(b), ok) << b;
  const std::vector<std::pair<std::string, int>> limits = {{"1", 1},    {"100", 100}, {"55", 55}, {"0", 20},
                                                           {"101", 20}, {"-5", 20},   {"x", 20},  {"", 20},
                                                           {"5x", 20},  {" 5", 20}};
  for (const auto& [text, n] : limits) EXPECT_EQ(gitLogLimit(text), n) << text;
}

}  // namespace
}  // namespace hd::handlers
