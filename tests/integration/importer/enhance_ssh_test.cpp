// The Enhance analysis over the private sshd: the statements reach psql as written, through
// sudo as postgres, and the connection's failures end the analysis.
#include <gtest/gtest.h>

#include "services/importer/enhance/analyze_ssh.hpp"
#include "support/ssh_source_test.hpp"

namespace hd::services::enhance {
namespace {

// The tests script psql output per statement on the sshd, run the whole analysis through a real
// SSH login and check the resulting plan or error. Because answers are keyed by the statement's
// text, a statement altered by shell quoting on the way would find no answer and fail. An
// unanswered statement ends the analysis for the organisations but only adds a warning for cron.
class EnhanceSSHTest : public test::SSHSourceTest {};

TEST_F(EnhanceSSHTest, StatementsReachPsqlAsWrittenThroughSudoAsPostgres) {
  // Rows are lines with fields split by "|". The apostrophe in the name survives into the login,
  // where only case and spaces change.
  sshd.answer(std::string(kStmtOrgs), "o1|It's Mine|me@x.example\n");
  sshd.answer(std::string(kStmtWebsites), "w1|o1||php83|mine.example|\n");
  sshd.answer(std::string(kStmtEmails), "e1|w1|a@mine.example|0|t|{b@x.example}\n");
  // An empty output is a successful query with no rows and adds no warning, unlike the unanswered
  // cron statement.
  sshd.answer(std::string(kStmtFTP), "");
  sshd.answer(std::string(kStmtDatabases), "d1|mine_db|w1\n");
  // cron is not answered: one warning.
  auto plan = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), sshd.password(), "");
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Customers.size(), 1u);
  const auto& c = plan->Customers[0];
  EXPECT_EQ(c.EnhanceLogin, "it's_mine");
  ASSERT_EQ(c.Sites.size(), 1u);
  EXPECT_EQ(c.Sites[0].PhpVersion, "8.3");
  EXPECT_EQ(c.Sites[0].Mailboxes.size(), 1u);
  EXPECT_EQ(c.Sites[0].Forwarders.at(0).Destination, "b@x.example");
  EXPECT_EQ(c.Sites[0].Databases.at(0).Name, "mine_db");
  EXPECT_EQ(c.Sites[0].WebFilesRef, "ssh://127.0.0.1/var/local/enhance/containers/w1/*/merged/var/www/html");
  ASSERT_EQ(plan->Warnings.size(), 1u);
  EXPECT_TRUE(plan->Warnings[0].starts_with("query cron: SSH run ")) << plan->Warnings[0];
  EXPECT_NE(plan->Warnings[0].find("exit status 1"), std::string::npos) << plan->Warnings[0];
  // One entry per statement: five answered and the failing cron one, all run as postgres.
  EXPECT_EQ(sshd.sudoUserLog(), std::vector<std::string>(6, "postgres"));
}

TEST_F(EnhanceSSHTest, ConnectionFailuresAndAMissingOrgsTableEndIt) {
  auto wrong = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), "wrong", "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().msg.starts_with("SSH dial 127.0.0.1:" + sshd.portText() + ": ")) << wrong.error().msg;

  // The password is empty so that the key is what counts; its parse error is reported without the
  // dial prefix seen above.
  auto badKey = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), "", "not a key");
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().msg.starts_with("parse private key: ")) << badKey.error().msg;

  // The login is correct, but this test answers no statement, so the first query fails and its
  // error is returned instead of a plan.
  auto noOrgs = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), sshd.password(), "");
  ASSERT_FALSE(noOrgs);
  EXPECT_TRUE(noOrgs.error().msg.starts_with("query orgs: SSH run ")) << noOrgs.error().msg;
}

}  // namespace
}  // namespace hd::services::enhance
