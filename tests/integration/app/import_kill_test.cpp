// kill -9 of the server binary while an import run waits on the agent, then a restart on the
// same database and the same plan run again: the run takes up the customer, subscription and
// site the killed one made and completes what is missing, one of each.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/crypto.hpp"
#include "fake-agent/mail.hpp"
#include "fake-agent/register.hpp"
#include "handlers/auth/tokens.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/pending.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

// Fixture that gives each test its own scripted agent, an admin's bearer token and a package for
// the plan to point at. The test body starts and stops the server processes itself, so the
// database and the agent outlive a kill and carry the state from one run to the next. Results are
// checked on both sides: count reads the database, while agentHoldsDatabase asks the agent.
class KilledImport : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be checked
    // again here before the database is used.
    if (IsSkipped()) return;
    auto a = fake::FakeAgent::start({.token = "import-kill-token"});
    ASSERT_TRUE(a) << a.error().msg;
    agent_ = std::move(*a);
    ASSERT_TRUE(fake::registerServer(db(), *agent_, crypto::DeriveKey("test-secret")));
    models::User admin;
    admin.Email = "import-kill-admin@example.com";
    admin.Role = "admin";
    admin.Active = true;
    admin.Language = "en";
    ASSERT_TRUE(db().insert(admin));
    // The token is made after the insert and kept for the whole test, so the same header must be
    // accepted by both server processes.
    auto token = handlers::generateToken(db(), "test-secret", admin);
    ASSERT_TRUE(token) << token.error().msg;
    auth_ = "Authorization: Bearer " + *token;
    models::Package pkg;
    pkg.Name = "imported";
    ASSERT_TRUE(db().insert(pkg));
    packageID_ = pkg.ID;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when agent_ may still be null.
    if (agent_) agent_->stop();
  }

  // The plan as its analysis answered it (its created_at names its runs).
  std::string executeBody() const {
    // Doubled braces are fmt escapes for literal ones; the single {} takes the package id. Nothing
    // else varies, so each call sends an identical plan.
    return fmt::format(
        R"({{"send_notifications":false,"plan":{{"source":"upload","created_at":"2026-12-17T10:00:00.123456789Z",)"
        R"("customers":[{{"plesk_login":"kim","email":"kim@example.org","package_id":{},"sites":[{{)"
        R"("domain":"kim.example","databases":[{{"name":"kimdb","user":"kimuser","password":"Db-Pass-1"}}],)"
        R"("mailboxes":[{{"address":"info@kim.example","password_plain":"Mail-Pass-1","quota_mb":100}}]}}]}}]}}}})",
        packageID_);
  }
  SimpleResponse execute(unsigned short port) {
    return httpRequest(port, "POST", "/api/v1/admin/import/plesk/execute", executeBody(),
                       {auth_, "Content-Type: application/json"}, std::chrono::minutes(2));
  }
  std::int64_t count(const std::string& sql) {
    auto r = db().query(sql);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    // A failed query gives -1, which no expected count equals. The SQL must return at least one
    // row, as a bare count(*) does.
    return r ? (*r)[0][0].as<std::int64_t>() : -1;
  }
  bool agentHoldsDatabase(const std::string& name) {
    auto names = agent::NewClient(agent_->baseURL(), agent_->token(), "")->ListDatabases(CancelToken::none());
    EXPECT_TRUE(names) << names.error().msg;
    // A failed listing also returns false, but the expectation above has already failed the test,
    // so an EXPECT_FALSE on this result cannot hide it.
    return names && std::count(names->begin(), names->end(), name) == 1;
  }

  std::unique_ptr<fake::FakeAgent> agent_;
  std::string auth_;
  std::uint64_t packageID_ = 0;
};

TEST_F(KilledImport, TheSamePlanAgainCompletesWhatTheKilledRunLeft) {
  // Killed once the agent made the site's database and holds its answer.
  auto gate = std::make_shared<fake::ReplyGate>();
  // afterWork puts the hold after the agent's own work, so the database exists there while the
  // server still waits for the reply.
  agent_->script("POST", "/api/v1/databases", fake::Reply::data(nullptr).heldBy(gate).afterWork());
  {
    auto port = freePort();
    ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
    ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
    // The request blocks while the gate is shut, so it needs its own thread. Its result is dropped
    // because the kill cuts it off.
    std::thread request([&] { (void)execute(port); });
    // This must not be an ASSERT: returning early would destroy a joinable thread, which ends the
    // whole test program.
    EXPECT_TRUE(eventually([&] { return gate->reached() == 1; }, std::chrono::seconds(60)));
    p.signal(SIGKILL);
    // The process is reaped before the gate opens, so the held answer can't reach a live server
    // and let the run go on.
    p.wait();
    gate->open();
    request.join();
  }
  // Without this, the repeated run's database create would meet the scripted reply instead of the
  // agent's normal one.
  agent_->clearScripts();
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM subscriptions WHERE main_domain = 'kim.example'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mailboxes"), 0) << "killed before the mailbox";

  // The restart settles the database's create; the plan again completes the rest.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = settle_at - interval '1 hour' WHERE settle_at IS NOT NULL"));
  auto port = freePort();
  ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
  // Settling has to finish before the agent is asked, or the next check would race with it.
  ASSERT_TRUE(p.waitForLine("pending creates settled")) << ::testing::PrintToString(p.lines());
  // Settling took away the database the killed run had made, which is why the next run reports
  // databases_created as 1 and not 0.
  EXPECT_FALSE(agentHoldsDatabase("kimdb"));
  auto again = execute(port);
  ASSERT_EQ(again.status, 200) << again.body;
  auto data = boost::json::parse(again.body).at("data");
  // Customer and site count 0 because the killed run's rows are reused; the database and the
  // mailbox were still missing, so each counts 1.
  EXPECT_EQ(data.at("customers_created"), 0);
  EXPECT_EQ(data.at("sites_created"), 0);
  EXPECT_EQ(data.at("databases_created"), 1);
  EXPECT_EQ(data.at("mailboxes_created"), 1);
  EXPECT_TRUE(data.at("warnings").is_null()) << again.body;

  EXPECT_EQ(count("SELECT count(*) FROM users WHERE role = 'customer'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM users WHERE email LIKE '%import.internal'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM customers"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM subscriptions WHERE main_domain = 'kim.example'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sites WHERE domain = 'kim.example'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM domains WHERE name = 'kim.example'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM databases WHERE name = 'kimdb'"), 1);
  EXPECT_TRUE(agentHoldsDatabase("kimdb"));
  EXPECT_EQ(count("SELECT count(*) FROM mailboxes WHERE email = 'info@kim.example'"), 1);
  EXPECT_TRUE(fake::mailHoldings(*agent_).mailboxes.contains("info@kim.example"));
  EXPECT_EQ(count("SELECT count(*) FROM pending_creates"), 0);

  // Once more: everything stands, nothing is made or sent.
  agent_->clearRequests();
  auto third = execute(port);
  ASSERT_EQ(third.status, 200) << third.body;
  auto thirdData = boost::json::parse(third.body).at("data");
  for (const char* key : {"customers_created", "sites_created", "databases_created", "mailboxes_created"})
    EXPECT_EQ(thirdData.at(key), 0) << key;
  for (const char* path : {"/api/v1/sites", "/api/v1/databases", "/api/v1/email/mailboxes"})
    EXPECT_TRUE(agent_->requests("POST", path).empty()) << path;
  p.signal(SIGTERM);
  p.wait();
}

}  // namespace
}  // namespace hd::test
