// kill -9 of the server binary while an agent create is under way, then a restart on the same
// database: the agent holds what the killed request created. A create that holds its row
// pending during the call (databases, mailboxes, forwarders, sites, provisionings, an
// install's automatic database, staging copies, FTP accounts, cron jobs, zones) is settled
// at start once it cannot be under way any more: the object and the row go, and the retry
// makes one of each, so one user serves a domain without any administrator's step. A create
// whose steps were recorded with its row (aliases, subdomains, domains) has them finished,
// and its retry answers 409. The retries wait for answers, not for a time: the server's own
// waits are bounded (a key still held answers 409 "busy", which the retry repeats), the
// client's limit is not what ends them.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/bcrypt.hpp"
#include "core/crypto.hpp"
#include "fake-agent/databases.hpp"
#include "fake-agent/mail.hpp"
#include "fake-agent/register.hpp"
#include "fake-agent/sites.hpp"
#include "fake-agent/wp_sites.hpp"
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
    // The fixture's names are fixed and the servers leave rows: each test starts on its own copy.
    freshDatabase();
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
    package_.PermCreateForwarders = true;
    package_.PermWordPressToolkit = true;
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
    // What an alias's or subdomain's steps need: the site's domain row and its zone, and a
    // public address of the server.
    domain_.Name = "killsite.example";
    domain_.Status = "active";
    domain_.CustomerID = customer_.ID;
    domain_.SubscriptionID = s.ID;
    domain_.SiteID = site_.ID;
    ASSERT_TRUE(db().insert(domain_));
    models::IPAddress ip;
    ip.ServerID = serverID_;
    ip.Address = "203.0.113.10";
    ASSERT_TRUE(db().insert(ip));
    ASSERT_TRUE(agent::NewClient(agent_->baseURL(), agent_->token(), "")
                    ->DNSCreateZone(CancelToken::none(), "killsite.example", "Native"));
    wordpress_.SiteID = site_.ID;
    wordpress_.SubscriptionID = s.ID;
    wordpress_.CustomerID = customer_.ID;
    wordpress_.AdminUser = "admin";
    wordpress_.Status = "active";
    ASSERT_TRUE(db().insert(wordpress_));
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
  // Sends the request to a fresh server and stops it with `sig` once the agent holds the
  // call `path` (which has done its work), then lets the agent answer into the void. The
  // server and the request are waited for on every path.
  void stopDuring(int sig, const std::string& path, const std::string& target, const std::string& body) {
    auto gate = std::make_shared<fake::ReplyGate>();
    agent_->script("POST", path, fake::Reply::data(nullptr).heldBy(gate).afterWork());
    auto port = freePort();
    ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
    ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
    SimpleResponse answer;
    std::thread request([&] { answer = post(port, target, body); });
    const bool reached = eventually([&] { return gate->reached() == 1; }, std::chrono::seconds(60));
    const std::string during = reached ? std::string() : activity();
    p.signal(sig);
    p.wait();
    gate->open();
    request.join();
    EXPECT_TRUE(reached) << "the create " << target << " never reached the agent; it answered " << answer.status
                         << " " << answer.body << "; sessions: " << during
                         << "; server: " << ::testing::PrintToString(p.lines());
  }
  void killDuring(const std::string& path, const std::string& target, const std::string& body) {
    stopDuring(SIGKILL, path, target, body);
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

  enum class Object { Database, Mailbox, Forwarder, StagingCopy, FTPAccount, CronJob, Zone };
  struct Held {
    Object object;
    std::string name;  // the agent's object
    std::string agentPath, target, body;
    bool retried;
  };
  bool agentHolds(Object o, const std::string& name) {
    switch (o) {
      case Object::Database: {
        auto names = agent::NewClient(agent_->baseURL(), agent_->token(), "")->ListDatabases(CancelToken::none());
        EXPECT_TRUE(names) << names.error().msg;
        return names && std::count(names->begin(), names->end(), name) == 1;
      }
      case Object::Mailbox: return fake::mailHoldings(*agent_).mailboxes.contains(name);
      case Object::Forwarder: return fake::mailHoldings(*agent_).forwarders.contains(name);
      case Object::StagingCopy: return stagingCopies().size() == 1;
      case Object::FTPAccount: {
        auto logins = fake::ftpLogins(*agent_);
        return std::count(logins.begin(), logins.end(), name) == 1;
      }
      case Object::CronJob:
        // The job is known by its row's id: the one the agent holds must be the row's.
        return agent_->withState([&](fake::State& s) {
          auto ids = fake::cronJobIDs(s);
          auto row = db().first<models::CronJob>(db::where("command = $1", name));
          return ids.size() == 1 && (!row || ids[0] == row->ID);
        });
      case Object::Zone:
        return static_cast<bool>(
            agent::NewClient(agent_->baseURL(), agent_->token(), "")->DNSGetZone(CancelToken::none(), name));
    }
    return false;
  }
  // The site's staging copies on the agent (directories "staging_..." beside its root).
  std::vector<std::string> stagingCopies() {
    auto roots = fake::wordpressCopiesOf(*agent_, "killsite", "");
    std::erase_if(roots, [](const std::string& r) { return r.find("/staging_") == std::string::npos; });
    return roots;
  }
  // Whether the agent's zone answers `host` with the server's address.
  bool pointed(const std::string& zone, const std::string& host) {
    auto z = agent::NewClient(agent_->baseURL(), agent_->token(), "")->DNSGetZone(CancelToken::none(), zone);
    if (!z) return false;
    return std::any_of(z->RRsets.begin(), z->RRsets.end(), [&](const agent::DNSRRset& r) {
      return r.Name == host + "." && r.Type == "A" && !r.Records.empty() && r.Records[0].Content == "203.0.113.10";
    });
  }
  // Re-sends of the site that carried `name`.
  std::size_t resentWith(const std::string& name) {
    auto calls = agent_->requests("PUT", "/api/v1/sites/killsite/reconfigure");
    return std::count_if(calls.begin(), calls.end(),
                         [&](const fake::RecordedRequest& r) { return r.body.find(name) != std::string::npos; });
  }
  std::int64_t rows(Object o, const std::string& name) {
    switch (o) {
      case Object::Database: return db().count<models::Database>(db::where("name = $1", name)).value_or(-1);
      case Object::Mailbox: return db().count<models::Mailbox>(db::where("email = $1", name)).value_or(-1);
      case Object::Forwarder: return db().count<models::Forwarder>(db::where("source = $1", name)).value_or(-1);
      case Object::StagingCopy:
        return db().count<models::WordPressInstallation>(db::where("staging_domain = $1", name)).value_or(-1);
      case Object::FTPAccount: return db().count<models::FTPAccount>(db::where("username = $1", name)).value_or(-1);
      case Object::CronJob: return db().count<models::CronJob>(db::where("command = $1", name)).value_or(-1);
      case Object::Zone:
        return db().count<models::DNSZone>(db::where("zone_name = $1", name + ".")).value_or(-1);
    }
    return -1;
  }

  std::unique_ptr<fake::FakeAgent> agent_;
  std::uint64_t serverID_ = 0;
  std::string auth_;
  models::Customer customer_;
  models::Package package_;
  models::Site site_;
  models::Domain domain_;
  models::WordPressInstallation wordpress_;
};

TEST_F(KillRecovery, CreatesKilledMidwayAreRecoveredAfterARestart) {
  auto mailBody = [&](const std::string& email) {
    return fmt::format(R"({{"customer_id":{},"email":"{}","password":"Kill-Pass-1"}})", customer_.ID, email);
  };
  // Creates that hold their row pending while the agent works: killed during the call, each
  // leaves the row and the agent's object; the settle at the restart removes both, and the
  // retry makes one row and one object.
  const Held held[] = {
      {Object::Database, fmt::format("c{}_killed", customer_.ID), "/api/v1/databases", "/api/v1/admin/databases",
       fmt::format(R"({{"customer_id":{},"site_id":{},"name_suffix":"killed"}})", customer_.ID, site_.ID), true},
      {Object::Mailbox, "lost@killsite.example", "/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes",
       mailBody("lost@killsite.example"), false},
      {Object::Mailbox, "again@killsite.example", "/api/v1/email/mailboxes", "/api/v1/admin/email/mailboxes",
       mailBody("again@killsite.example"), true},
      {Object::Forwarder, "fwd@killsite.example", "/api/v1/email/forwarders", "/api/v1/admin/email/forwarders",
       fmt::format(R"({{"customer_id":{},"source":"fwd@killsite.example","destination":"to@elsewhere.example"}})",
                   customer_.ID),
       true},
      // A copy's target is recorded before the copy: the settle removes the copy, never a second.
      {Object::StagingCopy, "staging-killed.example", "/api/v1/wordpress/clone",
       fmt::format("/api/v1/admin/wordpress/{}/clone", wordpress_.ID), R"({"target_url":"staging-killed.example"})",
       true},
      {Object::FTPAccount, "killftp", "/api/v1/ftp/accounts", "/api/v1/admin/ftp/accounts",
       fmt::format(R"({{"customer_id":{},"site_id":{},"username":"killftp","home_dir":"/var/www/customers/killsite/public_html"}})",
                   customer_.ID, site_.ID),
       true},
      {Object::CronJob, "echo killed", "/api/v1/cron/install", "/api/v1/admin/cron",
       fmt::format(R"({{"customer_id":{},"site_id":{},"label":"k","schedule":"* * * * *","command":"echo killed"}})",
                   customer_.ID, site_.ID),
       true},
      {Object::Zone, "zone-killed.example", "/api/v1/dns/zones", "/api/v1/admin/dns/zones",
       fmt::format(R"({{"customer_id":{},"zone_name":"zone-killed.example"}})", customer_.ID), true},
  };
  for (const auto& h : held) killDuring(h.agentPath, h.target, h.body);
  // Creates that answered before their DNS and site steps: killed during the first of them,
  // each leaves its row with the steps recorded; the settle at the restart runs them, and the
  // retry answers 409: it exists.
  const std::string aliasBody = fmt::format(R"({{"domain_id":{},"name":"alias-killed.example"}})", domain_.ID);
  const std::string subBody2 =
      fmt::format(R"({{"domain_id":{},"site_id":{},"name":"kill"}})", domain_.ID, site_.ID);
  killDuring("/api/v1/dns/zones", "/api/v1/admin/domain-aliases", aliasBody);
  killDuring("/api/v1/filemanager/mkdir", "/api/v1/admin/subdomains", subBody2);
  EXPECT_EQ(db().count<models::PendingCreate>(db::where("kind IN ('domain_alias', 'subdomain') AND steps <> ''"))
                .value_or(-1),
            2);
  // A domain's steps run before and after its answer (zone, site, DKIM key): killed during
  // the last, the settle runs them again.
  const std::string domainBody =
      fmt::format(R"({{"customer_id":{},"name":"dom-killed.example","site_id":{}}})", customer_.ID, site_.ID);
  killDuring("/api/v1/dkim/generate", "/api/v1/admin/domains", domainBody);
  EXPECT_EQ(db().count<models::PendingCreate>(db::where("kind = 'domain' AND name = 'dom-killed.example' AND steps <> ''"))
                .value_or(-1),
            1);
  EXPECT_FALSE(pointed("alias-killed.example", "alias-killed.example")) << "killed before its records";
  EXPECT_FALSE(pointed("killsite.example", "kill.killsite.example"));
  const std::string subBody = fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"killed.example","server_id":{}}})",
                                          customer_.ID, package_.ID, serverID_);
  killDuring("/api/v1/sites", "/api/v1/admin/subscriptions", subBody);
  // A new customer's provisioning killed after its rows committed and its site was made,
  // during the FTP login's call.
  const std::string newBody = fmt::format(
      R"({{"first_name":"K","last_name":"New","email":"kill-new@example.com","package_id":{},"domain":"killed-new.example","server_id":{}}})",
      package_.ID, serverID_);
  killDuring("/api/v1/ftp/accounts", "/api/v1/admin/subscriptions", newBody);
  const std::string siteBody =
      fmt::format(R"({{"customer_id":{},"domain":"killedsite.example","php_version":"8.3"}})", customer_.ID);
  killDuring("/api/v1/sites", "/api/v1/admin/sites", siteBody);
  // An install killed while the agent makes its automatic database.
  const std::string installBody =
      fmt::format(R"({{"site_id":{},"wp_path":"/blog","auto_create_db":true}})", site_.ID);
  const std::string installDB = fmt::format("c{}_wp{}", customer_.ID, site_.ID);
  killDuring("/api/v1/databases", "/api/v1/admin/wordpress", installBody);
  EXPECT_TRUE(agentHolds(Object::Database, installDB));
  EXPECT_EQ(rows(Object::Database, installDB), 1) << "its row holds the name pending";

  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    EXPECT_TRUE(agentHolds(h.object, h.name)) << "the killed create reached the agent";
    EXPECT_EQ(rows(h.object, h.name), 1) << "its row holds the name pending";
    // A zone's record names it as stored, a cron job's the site's user.
    const std::string recorded =
        h.object == Object::Zone ? h.name + "." : h.object == Object::CronJob ? std::string("killsite") : h.name;
    EXPECT_EQ(db().count<models::PendingCreate>(
                  db::where("(name = $1 OR domain = $2) AND row_id <> 0", recorded, h.name))
                  .value_or(-1),
              1);
  }
  auto leftover = newSiteUsers();
  ASSERT_EQ(leftover.size(), 3u) << "the killed provisionings and site create left their users on the agent";
  // Their rows hold the domains pending.
  auto domainRows = [&](const std::string& domain) {
    return db().count<models::Site>(db::where("domain = $1", domain)).value_or(-1) +
           db().count<models::Subscription>(db::where("main_domain = $1", domain)).value_or(-1) +
           db().count<models::Domain>(db::where("name = $1", domain)).value_or(-1) +
           db().count<models::FTPAccount>(db::where("subscription_id IN (SELECT id FROM subscriptions WHERE "
                                                    "main_domain = $1)", domain)).value_or(-1);
  };
  EXPECT_EQ(domainRows("killed.example"), 4) << "subscription, site, domain and FTP login";
  EXPECT_EQ(domainRows("killed-new.example"), 4) << "the new customer's rows too";
  EXPECT_EQ(domainRows("killedsite.example"), 1);
  EXPECT_EQ(db().count<models::PendingCreate>(db::where("domain IN ('killed.example', 'killedsite.example') AND row_id <> 0"))
                .value_or(-1),
            2);

  // The held creates are settled at start once they cannot be under way any more.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = settle_at - interval '1 hour' WHERE settle_at IS NOT NULL"));
  auto port = freePort();
  ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
  ASSERT_TRUE(p.waitForLine("pending creates settled")) << ::testing::PrintToString(p.lines());
  for (const auto& h : held) {
    SCOPED_TRACE(h.name);
    EXPECT_FALSE(agentHolds(h.object, h.name)) << "the settle removed the killed create's object";
    if (h.object == Object::StagingCopy) {
      EXPECT_TRUE(stagingCopies().empty());
    }
    EXPECT_EQ(rows(h.object, h.name), 0);
    if (!h.retried) continue;
    auto retried = retry(port, h.target, h.body);
    EXPECT_EQ(retried.status, h.object == Object::CronJob ? 200 : 201) << retried.body << activity();
    EXPECT_TRUE(agentHolds(h.object, h.name));
    EXPECT_EQ(rows(h.object, h.name), 1);
  }

  // The settle ran the steps the killed alias and subdomain creates left.
  EXPECT_TRUE(pointed("alias-killed.example", "alias-killed.example"));
  EXPECT_TRUE(pointed("alias-killed.example", "www.alias-killed.example"));
  EXPECT_EQ(db().count<models::DNSZone>(db::where("zone_name = 'alias-killed.example'")).value_or(-1), 1);
  EXPECT_TRUE(pointed("killsite.example", "kill.killsite.example"));
  EXPECT_GE(resentWith("alias-killed.example"), 1u);
  EXPECT_GE(agent_->requests("POST", "/api/v1/filemanager/mkdir").size(), 2u) << "the subdomain's directory, again";
  EXPECT_TRUE(eventually([&] { return agent_->requests("POST", "/api/v1/dkim/generate").size() >= 2; }))
      << "the domain's DKIM key, again (the settle's detached step)";
  EXPECT_TRUE(agent::NewClient(agent_->baseURL(), agent_->token(), "")
                  ->DNSGetZone(CancelToken::none(), "dom-killed.example."));
  auto domainAgain = retry(port, "/api/v1/admin/domains", domainBody);
  EXPECT_EQ(domainAgain.status, 409) << domainAgain.body;
  EXPECT_EQ(db().count<models::Domain>(db::where("name = 'dom-killed.example'")).value_or(-1), 1);
  auto aliasAgain = retry(port, "/api/v1/admin/domain-aliases", aliasBody);
  EXPECT_EQ(aliasAgain.status, 409) << aliasAgain.body;
  auto subAgain = retry(port, "/api/v1/admin/subdomains", subBody2);
  EXPECT_EQ(subAgain.status, 409) << subAgain.body;
  EXPECT_EQ(db().count<models::DomainAlias>(db::where("name = 'alias-killed.example'")).value_or(-1), 1);
  EXPECT_EQ(db().count<models::Subdomain>(db::where("full_name = 'kill.killsite.example'")).value_or(-1), 1);

  // The settle removed the killed provisioning's and site create's users with their rows.
  EXPECT_TRUE(newSiteUsers().empty());
  EXPECT_EQ(domainRows("killed.example"), 0);
  EXPECT_EQ(domainRows("killedsite.example"), 0);
  EXPECT_EQ(domainRows("killed-new.example"), 0);
  EXPECT_EQ(db().count<models::User>(db::where("email = 'kill-new@example.com'")).value_or(-1), 0)
      << "the new customer went with its rows";
  // The killed install's database went with its row; the install is marked failed, the
  // customer removes it and installs again: one row and one database.
  EXPECT_FALSE(agentHolds(Object::Database, installDB));
  EXPECT_EQ(rows(Object::Database, installDB), 0);
  auto failed = db().first<models::WordPressInstallation>(db::where("site_id = $1 AND wp_path = '/blog'", site_.ID));
  ASSERT_TRUE(failed) << failed.error().msg;
  EXPECT_EQ(failed->Status, "error");
  auto removed = httpRequest(port, "DELETE", fmt::format("/api/v1/admin/wordpress/{}", failed->ID), {}, {auth_});
  EXPECT_EQ(removed.status, 200) << removed.body;
  auto installed = retry(port, "/api/v1/admin/wordpress", installBody);
  EXPECT_EQ(installed.status, 200) << installed.body;
  EXPECT_TRUE(agentHolds(Object::Database, installDB));
  EXPECT_EQ(rows(Object::Database, installDB), 1);

  // The provisioning's retry, without any step before it.
  auto provisioned = retry(port, "/api/v1/admin/subscriptions", subBody);
  EXPECT_EQ(provisioned.status, 201) << provisioned.body;
  auto siteRetried = retry(port, "/api/v1/admin/sites", siteBody);
  EXPECT_EQ(siteRetried.status, 201) << siteRetried.body;
  auto newRetried = retry(port, "/api/v1/admin/subscriptions", newBody);
  EXPECT_EQ(newRetried.status, 201) << newRetried.body;
  EXPECT_EQ(domainRows("killed-new.example"), 4);
  auto serving = newSiteUsers();
  ASSERT_EQ(serving.size(), 3u) << "one Linux user serves each domain after the retries";
  for (const auto& u : serving) EXPECT_EQ(std::count(leftover.begin(), leftover.end(), u), 0) << u;
  auto orphans = httpRequest(port, "GET", "/api/v1/admin/system/orphans", {}, {auth_});
  ASSERT_EQ(orphans.status, 200) << orphans.body;
  for (const auto& u : leftover) EXPECT_EQ(orphans.body.find("\"" + u + "\""), std::string::npos) << orphans.body;
  EXPECT_EQ(orphans.body.find("\"killsite\""), std::string::npos) << "a user with a row is no orphan";
  // Nothing is left for the mailbox repair.
  auto listed = httpRequest(port, "GET", "/api/v1/admin/system/orphans/mailboxes", {}, {auth_});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body.find("killsite.example"), std::string::npos) << listed.body;
  EXPECT_EQ(db().count<models::PendingCreate>().value_or(-1), 0);
  p.signal(SIGTERM);
  p.wait();
}

// SIGTERM while a create waits at its agent: the drain cancels the call, which is not undone
// then (the agent may still be making the object); row and record stay for the settle, due
// after the agent's own work limit, and the settle after a restart leaves neither, so the
// retry makes one row and one object.
TEST_F(KillRecovery, ACreateCancelledAtShutdownIsLeftToTheSettle) {
  const std::string name = fmt::format("c{}_drained", customer_.ID);
  const std::string body = fmt::format(R"({{"customer_id":{},"site_id":{},"name_suffix":"drained"}})", customer_.ID, site_.ID);
  stopDuring(SIGTERM, "/api/v1/databases", "/api/v1/admin/databases", body);
  if (HasFailure()) return;
  EXPECT_TRUE(agent_->requests("DELETE", "/api/v1/databases/" + name).empty()) << "undone while the agent worked";
  EXPECT_TRUE(agentHolds(Object::Database, name));
  EXPECT_EQ(rows(Object::Database, name), 1);
  EXPECT_EQ(db().count<models::PendingCreate>(db::where("name = $1 AND settle_at > now() + interval '4 minutes'", name))
                .value_or(-1),
            1);
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = settle_at - interval '1 hour' WHERE settle_at IS NOT NULL"));
  const auto port = freePort();
  ChildProcess p({serverBinary()}, serverEnv(dbName(), port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
  ASSERT_TRUE(p.waitForLine("pending creates settled")) << ::testing::PrintToString(p.lines());
  EXPECT_FALSE(agentHolds(Object::Database, name));
  EXPECT_EQ(rows(Object::Database, name), 0);
  auto retried = retry(port, "/api/v1/admin/databases", body);
  EXPECT_EQ(retried.status, 201) << retried.body;
  EXPECT_TRUE(agentHolds(Object::Database, name));
  EXPECT_EQ(rows(Object::Database, name), 1);
  p.signal(SIGTERM);
  p.wait();
}

}  // namespace
}  // namespace hd::test
