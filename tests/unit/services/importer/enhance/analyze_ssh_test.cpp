// The Enhance analysis over a scripted source: the psql commands as sent, the rows as read,
// and the plan they make.
#include "services/importer/enhance/analyze_ssh.hpp"

#include <gtest/gtest.h>

#include <map>

namespace hd::services::enhance {
namespace {

// Answers psql statements by their text; a statement without an answer fails like psql does.
class ScriptedOrchd : public plesk::PleskShell {
 public:
  explicit ScriptedOrchd(std::string login) : login_(std::move(login)) {}
  // Answers are keyed by the bare statement and wrapped with psqlCommand for the comparison, so
  // tests need not repeat the sudo and psql text.
  Result<std::string> run(std::string_view command, std::size_t) override {
    ran.emplace_back(command);
    for (const auto& [stmt, out] : answers)
      if (psqlCommand(stmt) == command) return out;
    // The "SSH run" opening matters: the failure test expects it right after the "query ...: "
    // label. The {:?} format prints the command quoted and escaped.
    return fail(fmt::format("SSH run {:?}: exit status 1 (stderr: relation does not exist)", command));
  }
  // Empty for root, yet the commands are expected to start with sudo for both logins, because they
  // switch to the postgres user.
  std::string sudoPrefix() const override { return login_ == "root" ? "" : "sudo "; }
  std::map<std::string, std::string> answers;
  std::vector<std::string> ran;

 private:
  std::string login_;
};

constexpr const char* kOrg1 = "0b6f0c2e-1111-4a8e-9f10-000000000001";
// The first eight characters return in the login org_7c1d2e3f, which stands in when an
// organisation has no name.
constexpr const char* kOrg2 = "7c1d2e3f-2222-4a8e-9f10-000000000002";

ScriptedOrchd enhanceRichSource(std::string login = "admin") {
  ScriptedOrchd sh(std::move(login));
  // Rows are id, name and email. Empty fields are accepted, as in the second row, but a row with
  // too few fields is skipped without a warning, as are blank lines.
  sh.answers[std::string(kStmtOrgs)] = fmt::format(
      "{}|Acme Web Services|owner@acme.example\n"
      "\n"
      "{}||\n"
      "short|row\n"
      "   \n",
      kOrg1, kOrg2);
  // One row per domain, so w1 comes twice and its first row wins. The w3 row points to an unknown
  // organisation, which does produce a warning.
  sh.answers[std::string(kStmtWebsites)] =
      "w1|" + std::string(kOrg1) + "||php81|acme.example|192.0.2.10\n"
      "w1|" + std::string(kOrg1) + "||php81|www.acme.example|192.0.2.10\n"
      "w2|" + std::string(kOrg2) + "|u2|php85|second.example|\n"
      "w3|missing-org||php82|orphan.example|\n";
  // The fifth field says whether a mailbox exists: t, true and 1 count as yes, f as no. The last
  // field lists forward targets; e3 has no mailbox but still forwards. Rows for the unknown site
  // w9 and the short row e6 vanish without a warning.
  sh.answers[std::string(kStmtEmails)] =
      "e1|w1|info@acme.example|1073741824|t|{}\n"
      "e2|w1|sales@acme.example|0|true|{a@x.example, b@y.example}\n"
      "e3|w1|fw@acme.example|1000|f|{\"c d\"@z.example,,  }\n"
      "e4|w2|x@second.example|abc|1|{}\n"
      "e5|w9|ghost@nowhere.example|5|t|{}\n"
      "e6|w1|short\n";
  sh.answers[std::string(kStmtFTP)] = "f1|acmeftp| /var/www/html |w1\nf2|ghost||w9\n";
  sh.answers[std::string(kStmtDatabases)] = "d1|acme_wp|w1\nd2|ghost|w9\n";
  sh.answers[std::string(kStmtCron)] = "c1|w2|php /var/www/html/cron.php|*/5 * * * *\n";
  return sh;
}

TEST(EnhanceSSHAnalysis, CommandsGoThroughSudoAsPostgresForRootToo) {
  // Each single quote in the statement becomes '"'"': close the quoted word, add a double-quoted
  // quote, open it again.
  EXPECT_EQ(psqlCommand("SELECT 'a', COALESCE(x, '') FROM t"),
            "sudo -u postgres psql -d orchd -t -A -F '|' -c 'SELECT '\"'\"'a'\"'\"', COALESCE(x, '\"'\"''\"'\"') FROM t'");
  for (const char* login : {"root", "admin"}) {
    auto sh = enhanceRichSource(login);
    auto plan = analyzeEnhanceShell(sh, "src.example", CancelToken::none());
    ASSERT_TRUE(plan) << plan.error().msg;
    // One query per statement constant, however many websites there are; rows are joined to their
    // sites afterwards.
    ASSERT_EQ(sh.ran.size(), 6u);
    for (const auto& cmd : sh.ran) EXPECT_TRUE(cmd.starts_with("sudo -u postgres psql -d orchd ")) << cmd;
  }
}

TEST(EnhanceSSHAnalysis, ARichSourceBecomesItsPlan) {
  auto sh = enhanceRichSource();
  auto plan = analyzeEnhanceShell(sh, "2001:db8::5", CancelToken::none());
  ASSERT_TRUE(plan) << plan.error().msg;
  EXPECT_EQ(plan->Source, "enhance-ssh");
  // The analysis leaves the time at its default value.
  EXPECT_EQ(plan->CreatedAt, TimePoint{});
  EXPECT_EQ(plan->Warnings, std::vector<std::string>{"website orphan.example: org missing-org not found"});
  ASSERT_EQ(plan->Customers.size(), 2u);

  const auto& acme = plan->Customers[0];
  EXPECT_EQ(acme.EnhanceOrgID, kOrg1);
  // The login is the name in lower case with underscores for spaces, while the first and last name
  // split at the first space.
  EXPECT_EQ(acme.EnhanceLogin, "acme_web_services");
  EXPECT_EQ(acme.FirstName, "Acme");
  EXPECT_EQ(acme.LastName, "Web Services");
  EXPECT_EQ(acme.Company, "Acme Web Services");
  EXPECT_EQ(acme.Email, "owner@acme.example");
  EXPECT_FALSE(acme.PackageID);
  ASSERT_EQ(acme.Sites.size(), 1u);  // its second domain is not imported
  const auto& s = acme.Sites[0];
  EXPECT_EQ(s.EnhanceWebsiteID, "w1");
  EXPECT_EQ(s.Domain, "acme.example");
  EXPECT_EQ(s.PhpVersion, "8.1");
  EXPECT_EQ(s.DocRoot, "/var/local/enhance/containers/w1/");
  // The host is inserted as passed, and the star stays in the path as a wildcard for the later
  // copy.
  EXPECT_EQ(s.WebFilesRef, "ssh://2001:db8::5/var/local/enhance/containers/w1/*/merged/var/www/html");
  ASSERT_EQ(s.Mailboxes.size(), 2u);
  EXPECT_EQ(s.Mailboxes[0].Address, "info@acme.example");
  EXPECT_EQ(s.Mailboxes[0].QuotaMB, 1024);
  EXPECT_TRUE(s.Mailboxes[0].NeedsReset);
  EXPECT_TRUE(s.Mailboxes[0].HasMailbox);
  // A stored quota of 0 becomes the default of 512 MB.
  EXPECT_EQ(s.Mailboxes[1].QuotaMB, 512);
  // Flattened to pairs so that one comparison covers count, order and content. Each target gets
  // its own forwarder; blank targets are dropped, and the quotes in "c d" stay.
  std::vector<std::pair<std::string, std::string>> fw;
  for (const auto& f : s.Forwarders) fw.emplace_back(f.Source, f.Destination);
  EXPECT_EQ(fw, (std::vector<std::pair<std::string, std::string>>{{"sales@acme.example", "a@x.example"},
                                                                  {"sales@acme.example", "b@y.example"},
                                                                  {"fw@acme.example", "\"c d\"@z.example"}}));
  ASSERT_EQ(s.FTPAccounts.size(), 1u);
  EXPECT_EQ(s.FTPAccounts[0].Login, "acmeftp");
  EXPECT_EQ(s.FTPAccounts[0].HomeDir, " /var/www/html ");  // fields are not trimmed
  EXPECT_TRUE(s.FTPAccounts[0].NeedsReset);
  ASSERT_EQ(s.Databases.size(), 1u);
  EXPECT_EQ(s.Databases[0].Name, "acme_wp");
  // The source row carries no user, so the database name serves as one.
  EXPECT_EQ(s.Databases[0].User, "acme_wp");
  EXPECT_TRUE(s.Databases[0].NeedsReset);
  EXPECT_TRUE(s.CronJobs.empty());

  const auto& empty = plan->Customers[1];
  EXPECT_EQ(empty.EnhanceLogin, "org_7c1d2e3f");
  EXPECT_EQ(empty.FirstName, "");
  EXPECT_EQ(empty.LastName, "");
  EXPECT_EQ(empty.Company, "");
  EXPECT_EQ(empty.Email, "");
  ASSERT_EQ(empty.Sites.size(), 1u);
  EXPECT_EQ(empty.Sites[0].PhpVersion, "8.5");
  EXPECT_EQ(empty.Sites[0].Mailboxes.at(0).QuotaMB, 512);
  EXPECT_EQ(empty.Sites[0].CronJobs.at(0).Schedule, "*/5 * * * *");
  EXPECT_EQ(empty.Sites[0].CronJobs.at(0).Command, "php /var/www/html/cron.php");
}

TEST(EnhanceSSHAnalysis, FailedStatementsBecomeWarningsButOrgsEndIt) {
  auto sh = enhanceRichSource();
  sh.answers.erase(std::string(kStmtWebsites));
  sh.answers.erase(std::string(kStmtCron));
  auto plan = analyzeEnhanceShell(sh, "src.example", CancelToken::none());
  ASSERT_TRUE(plan) << plan.error().msg;
  // Exactly two: the mail, FTP and database rows now have no site to attach to, and that adds no
  // warnings of its own.
  ASSERT_EQ(plan->Warnings.size(), 2u);
  EXPECT_TRUE(plan->Warnings[0].starts_with("query websites: SSH run ")) << plan->Warnings[0];
  EXPECT_TRUE(plan->Warnings[1].starts_with("query cron: SSH run ")) << plan->Warnings[1];
  for (const auto& c : plan->Customers) EXPECT_TRUE(c.Sites.empty());

  // Organisations are the base that sites attach to, so losing this query fails the whole analysis
  // instead of adding a warning.
  sh.answers.erase(std::string(kStmtOrgs));
  auto none = analyzeEnhanceShell(sh, "src.example", CancelToken::none());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().msg.starts_with("query orgs: SSH run ")) << none.error().msg;

  // Here the query succeeds but yields no rows, which is reported with a different message.
  sh.answers[std::string(kStmtOrgs)] = "\n";
  auto empty = analyzeEnhanceShell(sh, "src.example", CancelToken::none());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().msg, "no customers found via SSH on Enhance server");
}

TEST(EnhanceSSHAnalysis, AFiredTokenEndsTheAnalysis) {
  auto sh = enhanceRichSource();
  CancelToken token;
  // Fired before the call while all the replies are in place, so the error can come from the token
  // alone. The empty ran shows that it is checked before the first command.
  token.cancel();
  auto plan = analyzeEnhanceShell(sh, "src.example", token);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, "cancelled");
  EXPECT_TRUE(sh.ran.empty());
}

TEST(EnhanceSSHParsers, PHPVersionsAndQuotas) {
  // The dot goes after the first digit, hence "php100" gives "1.00". A single digit, a missing
  // prefix or upper case falls back to 8.2, even for the dotted "8.1".
  const std::pair<const char*, const char*> php[] = {
      {"php56", "5.6"}, {"php74", "7.4"}, {"php84", "8.4"}, {"php85", "8.5"}, {"php100", "1.00"},
      {"php7", "8.2"},  {"8.1", "8.2"},   {"", "8.2"},      {"PHP81", "8.2"}};
  for (auto [in, want] : php) EXPECT_EQ(MapPHPVersion(in), want) << in;
  // Whole megabytes are rounded down, with 1 as the minimum: 1572864 is 1.5 MB and gives 1, and
  // 1000 bytes also give 1. Leading digits are enough, so "2097152xyz" gives 2. Zero, negative and
  // unreadable values give 512.
  const std::pair<const char*, std::int64_t> quota[] = {
      {"0", 512},  {"-5", 512},       {"abc", 512},        {"", 512},  {"1000", 1}, {"1073741824", 1024},
      {"1572864", 1}, {"3221225472", 3072}, {"2097152xyz", 2}};
  for (auto [in, want] : quota) EXPECT_EQ(quotaMBFromBytes(in), want) << in;
}

}  // namespace
}  // namespace hd::services::enhance
