// kill -9 of the server binary while an agent create is under way, then a restart on the same
// database: the agent holds what the killed request created, no row does. The retry of a
// database or mailbox create succeeds (the leftover is replaced), the retry of a killed
// provisioning or site create removes the Linux user the killed one left before it makes its
// own, so one user serves the domain without any administrator's step, and a killed mailbox
// create is listed by the mailbox repair once it cannot be under way any more and removed
// there. The retries wait for answers, not for a time: the server's own waits are bounded
// (a key still held answers 409 "busy", which the retry repeats), the client's limit is not
// what ends them.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/bcrypt.hpp"
#include "core/crypto.hpp"
#include "fake-agent/mail.hpp"
#include "fake-agent/register.hpp"
#include "fake-agent/sites.hpp"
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

class KillRecovery : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    auto a = fake::FakeAgent::start({.token = "kill-token"});
    ASSERT_TRUE(a) << a.error().msg;
    agent_ = std::move(*a);
    auto server = fake::registerServer(db(), *agent_, crypto::DeriveKey("test-secret"));
    ASSERT_TRUE(server) << server.error().msg;
    serverID_ = server->ID;

    models::User admin;
    admin.Email = "kill-admin@example.com";
    admin.Role = "admin";
    admin.Active = true;
    admin.Language = "en";
    ASSERT_TRUE(db().insert(admin));
    auto token = handlers::generateToken(db(), "test-secret", admin);
    ASSERT_TRUE(token) << token.error().msg;
    auth_ = "Authorization: Bearer " + *token;

    models::User owner;
    owner.Email = "kill-owner@example.com";
    owner.Role = "customer";
    owner.Active = true;
    owner.Language = "en";
    ASSERT_TRUE(db().insert(owner));
    customer_.UserID = owner.ID;
    customer_.Email = owner.Email;
    ASSERT_TRUE(db().insert(customer_));
    package_.Name = "kill";
    package_.PermCreateDatabases = true;
    package_.MaxDatabases = 10;
    package_.PermCreateMailboxes = true;
    package_.MaxMailboxes = 10;
    package_.PermCreateDomains = true;
    ASSERT_TRUE(db().insert(package_));
    models::Subscription s;
    s.CustomerID = customer_.ID;
    s.PackageID = package_.ID;
    s.ServerID = serverID_;
    s.LinuxUsername = "killsite";
    s.MainDomain = "killsite.example";
    ASSERT_TRUE(db().insert(s));
    site_.CustomerID = customer_.ID;
    site_.SubscriptionID = s.ID;
    site_.ServerID = serverID_;
    site_.Domain = "killsite.example";
    site_.LinuxUsername = "killsite";
    site_.DocumentRoot = "public_html";
    ASSERT_TRUE(db().insert(site_));
  }
  void TearDown() override {
    if (agent_) agent_->stop();
  }

  SimpleResponse post(unsigned short port, const std::string& target, const std::string& body) {
    return httpRequest(port, "POST", target, body, {auth_, "Content-Type: application/json"}, std::chrono::minutes(2));
  }
  // A retry after the restart, sent again while the server answers "busy" (409, 503).
  SimpleResponse retry(unsigned short port, const std::string& target, const std::string& body) {
    SimpleResponse r;
    EXPECT_TRUE(eventually(
        [&] {
          r = post(port, target, body);
          return r.body.find("\"error\":\"busy\"") == std::string::npos;
        },
        std::chrono::minutes(2)))
        << r.body << activity();
    return r;
  }
  // Sends the request to a fresh server and kills it with SIGKILL once the agent holds the
  // call `path` (which has done its work), then lets the agent answer into the void.
  void killDuring(const std::string& path, const std::string& target, const std::string& body) {
    auto gate = std::make_shared<fake::ReplyGate>();
    agent_->script("POST", path, fake::Reply::data(nullptr).heldBy(gate).afterWork());
    auto port = freePort();
    ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
    ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
    std::thread request([&] { (void)post(port, target, body); });
    EXPECT_TRUE(eventually([&] { return gate->reached() == 1; }, std::chrono::seconds(60)))
        << "the create " << target << " never reached the agent: " << activity();
    p.signal(SIGKILL);
    p.wait();
    gate->open();
    request.join();
  }
  // What the database's sessions are doing, for a create that waits.
  std::string activity() {
    auto r = db().query("SELECT coalesce(string_agg(state || ': ' || left(query, 80), ' | '), '') FROM pg_stat_activity "
                        "WHERE datname = current_database() AND pid <> pg_backend_pid()");
    return r ? std::string((*r)[0][0].c_str()) : r.error().msg;
  }
  // The site users the agent holds beside the fixture's own.
  std::vector<std::string> newSiteUsers() {
    return agent_->withState([&](fake::State& s) {
      std::vector<std::string> out;
      for (const auto& u : fake::siteUsers(s))
        if (u != "killsite") out.push_back(u);
      return out;
    });
  }

  std::unique_ptr<fake::FakeAgent> agent_;
  std::uint64_t serverID_ = 0;
  std::string auth_;
  models::Customer customer_;
  models::Package package_;
  models::Site site_;
};

TEST_F(KillRecovery, CreatesKilledMidwayAreRecoveredAfterARestart) {
  const std::string dbObject = fmt::format("c{}_killed", customer_.ID);
  const std::string dbBody =
      fmt::format(R"({{"customer_id":{},"site_id":{},"name_suffix":"killed"}})", customer_.ID, site_.ID);
  killDuring("/api/v1/databases", "/api/v1/admin/databases", dbBody);
  const std::string subBody = fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"killed.example","server_id":{}}})",
                                          customer_.ID, package_.ID, serverID_);
  killDuring("/api/v1/sites", "/api/v1/admin/subscriptions", subBody);
  const std::string siteBody =
      fmt::format(R"({{"customer_id":{},"domain":"killedsite.example","php_version":"8.3"}})", customer_.ID);
  killDuring("/api/v1/sites", "/api/v1/admin/sites", siteBody);
  auto mailBody = [&](const std::string& email) {
    return fmt::format(R"({{"customer_id":{},"email":"{}","password":"Kill-Pass-1"}})", customer_.ID, email);
  };
  killDuring("/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes", mailBody("lost@killsite.example"));
  killDuring("/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes", mailBody("again@killsite.example"));

  auto client = agent::NewClient(agent_->baseURL(), agent_->token(), "");
  auto held = client->ListDatabases(CancelToken::none());
  ASSERT_TRUE(held) << held.error().msg;
  EXPECT_EQ(std::count(held->begin(), held->end(), dbObject), 1) << "the killed create reached the agent";
  EXPECT_EQ(db().count<models::Database>(db::where("name = $1", dbObject)).value_or(-1), 0);
  auto leftover = newSiteUsers();
  ASSERT_EQ(leftover.size(), 2u) << "the killed provisioning and site create left their users on the agent";
  EXPECT_EQ(db().count<models::Subscription>(db::where("main_domain = $1", std::string("killed.example"))).value_or(-1), 0);
  EXPECT_EQ(db().count<models::Site>(db::where("domain = $1", std::string("killedsite.example"))).value_or(-1), 0);
  auto mail = fake::mailHoldings(*agent_).mailboxes;
  EXPECT_TRUE(mail.contains("lost@killsite.example") && mail.contains("again@killsite.example"));
  EXPECT_EQ(db().count<models::Mailbox>(db::all()).value_or(-1), 0);

  auto port = freePort();
  ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());

  auto retried = retry(port, "/api/v1/admin/databases", dbBody);
  EXPECT_EQ(retried.status, 201) << retried.body << activity();
  held = client->ListDatabases(CancelToken::none());
  ASSERT_TRUE(held);
  EXPECT_EQ(std::count(held->begin(), held->end(), dbObject), 1);
  EXPECT_EQ(db().count<models::Database>(db::where("name = $1", dbObject)).value_or(-1), 1);

  // The provisioning's retry, without any step before it.
  auto provisioned = retry(port, "/api/v1/admin/subscriptions", subBody);
  EXPECT_EQ(provisioned.status, 201) << provisioned.body;
  auto siteRetried = retry(port, "/api/v1/admin/sites", siteBody);
  EXPECT_EQ(siteRetried.status, 201) << siteRetried.body;
  auto serving = newSiteUsers();
  ASSERT_EQ(serving.size(), 2u) << "one Linux user serves each domain after the retries";
  for (const auto& u : serving) EXPECT_EQ(std::count(leftover.begin(), leftover.end(), u), 0) << u;
  auto orphans = httpRequest(port, "GET", "/api/v1/admin/system/orphans", {}, {auth_});
  ASSERT_EQ(orphans.status, 200) << orphans.body;
  for (const auto& u : leftover) EXPECT_EQ(orphans.body.find("\"" + u + "\""), std::string::npos) << orphans.body;
  EXPECT_EQ(orphans.body.find("\"killsite\""), std::string::npos) << "a user with a row is no orphan";

  // The killed mailbox creates: not listed while they might still be under way.
  const std::string leftovers = "/api/v1/admin/system/orphans/mailboxes";
  auto listed = httpRequest(port, "GET", leftovers, {}, {auth_});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("killsite.example"), std::string::npos) << listed.body;
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET created_at = created_at - interval '1 hour'"));
  listed = httpRequest(port, "GET", leftovers, {}, {auth_});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"lost@killsite.example\""), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"again@killsite.example\""), std::string::npos) << listed.body;
  auto cleaned = post(port, leftovers + "/cleanup",
                      fmt::format(R"({{"server_id":{},"email":"lost@killsite.example"}})", serverID_));
  EXPECT_EQ(cleaned.status, 200) << cleaned.body;
  EXPECT_FALSE(fake::mailHoldings(*agent_).mailboxes.contains("lost@killsite.example"));
  // The other one is retried without the repair: the leftover is replaced.
  auto mailRetried = retry(port, "/api/v1/admin/email/mailboxes", mailBody("again@killsite.example"));
  EXPECT_EQ(mailRetried.status, 201) << mailRetried.body;
  listed = httpRequest(port, "GET", leftovers, {}, {auth_});
  EXPECT_EQ(listed.body.find("killsite.example"), std::string::npos) << listed.body;
  EXPECT_EQ(db().count<models::PendingCreate>(db::all()).value_or(-1), 0);
  p.signal(SIGTERM);
  p.wait();
}

}  // namespace
}  // namespace hd::test
