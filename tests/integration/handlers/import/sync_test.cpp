// Session synchronisation: which items and sessions it serves, the copy requests of site
// files and maildirs, a database dumped over SSH from a scripted source, and refusals of
// rows another customer owns.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "agent/client.hpp"
#include "fake-agent/routes_util.hpp"
#include "integration/handlers/import/import_fixture.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "support/ssh_server.hpp"

namespace hd::test::importer {
namespace {

// The tests prepare a session with migrated or addSession, trigger one item with sync, and then
// read what the fake agent recorded.
class ImportSync : public ImportTest {
 protected:
  // A session whose customer was migrated, so its rows exist.
  models::ImportSession migrated(handlers::sessionCredentials creds, plesk::ImportPlan plan = importShopPlan()) {
    auto s = addSession(plan, std::move(creds));
    // The customer's login is fixed in the path, so a plan passed in must contain the customer
    // acme.
    auto a = admin("POST", fmt::format("/sessions/{}/migrate-customer/acme", s.ID));
    // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function that
    // returns a value.
    EXPECT_EQ(a.status, 200) << a.raw;
    // The migration's own agent requests are dropped, so later counts cover the sync alone.
    agent->clearRequests();
    return s;
  }
  Answer sync(const models::ImportSession& s, std::string_view type, std::string_view name) {
    return admin("POST", fmt::format("/sessions/{}/sync-item/{}", s.ID, item(s.ID, type, name).ID));
  }
  std::vector<fake::RecordedRequest> rsyncs() { return agent->requests("POST", "/api/v1/system/rsync"); }
};

// Three refusals, each reached only when the earlier conditions hold: the item's type, the
// session's type, then an available agent.
TEST_F(ImportSync, OnlySitesMailboxesAndDatabasesOfSSHSessionsAreSynchronised) {
  auto s = addSession(importShopPlan(), {.Type = "plesk_ssh", .Host = "src.example", .Password = "pw"});
  for (const auto& [type, name] : std::vector<std::pair<std::string, std::string>>{{"forwarder", "fw@shop.example"},
                                                                                   {"ftp", "shopftp"},
                                                                                   {"dns_zone", "shop.example"},
                                                                                   {"cronjob", "php cron.php"},
                                                                                   {"customer", "acme"}}) {
    auto a = sync(s, type, name);
    EXPECT_EQ(a.status, 400) << type;
    EXPECT_EQ(a.error(), fmt::format("sync not supported for type \"{}\"", type));
    EXPECT_EQ(item(s.ID, type, name).Status, "pending");
  }
  // A site can be synchronised, so only the session's type is left as the reason to refuse.
  auto api = addSession(importShopPlan(), {.Type = "enhance_api", .Host = "https://e.example"});
  EXPECT_EQ(sync(api, "site", "shop.example").error(), "sync only supported for SSH sessions");

  // Switching off the server leaves a valid item of an SSH session without an agent to serve it.
  ASSERT_TRUE(db().updateColumns<models::Server>(std::uint64_t{1}, {{"active", false}}));
  auto none = sync(s, "site", "shop.example");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.error(), "agent not available");
  // Covers the whole test: none of the refusals above may have reached the agent.
  EXPECT_TRUE(agent->requests().empty());
}

TEST_F(ImportSync, SiteFilesAndMaildirsAreCopiedIntoTheImportsOwnPlaces) {
  struct Case {
    std::string type;
    std::string mailSource;
  };
  // Only the mailbox's source path depends on the panel. The site's request is expected to be the
  // same for both types.
  for (const auto& tc : std::vector<Case>{{"plesk_ssh", "/var/qmail/mailnames/shop.example/info/Maildir/"},
                                          {"cpanel_ssh", "/home/*/mail/shop.example/info/"}}) {
    // Both cases migrate the same plan, so the rows of the first must go before the second can
    // create them again. The sessions are not truncated, which is why the items are looked up by
    // s.ID.
    ASSERT_TRUE(db().exec("TRUNCATE customers, subscriptions, sites, domains, databases, mailboxes, "
                          "forwarders, ftp_accounts, dns_zones, cron_jobs, domain_spam_settings RESTART IDENTITY"));
    // The agent keeps the last case's mailbox; it refuses a second one of that address.
    (void)agent::NewClient(agent->baseURL(), agent->token(), "")->DeleteMailbox(CancelToken::none(), "info@shop.example");
    auto s = migrated({.Type = tc.type, .Host = "src.example", .Port = "2222", .User = "root", .Password = "ssh-pw"});
    auto site = sync(s, "site", "shop.example");
    ASSERT_EQ(site.status, 200) << site.raw;
    EXPECT_EQ(site.message(), "site shop.example synchronisiert");
    auto mail = sync(s, "mailbox", "info@shop.example");
    ASSERT_EQ(mail.status, 200) << mail.raw;
    auto calls = rsyncs();
    // With exactly two requests, the order of the sync calls decides which is which: the site
    // first, the mailbox second.
    ASSERT_EQ(calls.size(), 2u) << tc.type;
    // Whole objects are compared, so an additional key fails as well as a wrong value. The site's
    // Linux user is its domain with the dot replaced, shop.example giving shop_example, and it
    // appears both in the target path and as the owner.
    EXPECT_EQ(calls[0].json(), boost::json::parse(R"({"source_host": "src.example", "source_user": "root",
        "source_path": "/var/www/vhosts/shop.example/httpdocs", "ssh_password": "ssh-pw",
        "dest_path": "/var/www/customers/shop_example/public_html/", "owner_user": "shop_example"})"));
    EXPECT_EQ(calls[1].json(), boost::json::parse(fmt::format(R"({{"source_host": "src.example",
        "source_user": "root", "source_path": "{}", "dest_path": "/var/vmail/shop.example/info/Maildir/",
        "ssh_password": "ssh-pw", "owner_user": "vmail"}})", tc.mailSource)));
    auto it = item(s.ID, "site", "shop.example");
    EXPECT_TRUE(it.LastSyncAt.has_value());
    EXPECT_EQ(it.Status, "done");
    agent->clearRequests();
  }
}

TEST_F(ImportSync, RowsOfAnotherCustomerAreNeverWrittenAndFailuresAreKept) {
  // Another customer holds ab.example, whose Linux user a-b.example would also get, and a
  // database of the plan's name.
  auto other = addTenant(0);
  // Both ab.example and a-b.example lead to the user ab_example, so a lookup by user name alone
  // would find this foreign row and write into it.
  models::Site theirs;
  theirs.CustomerID = other.customer.ID;
  theirs.Domain = "ab.example";
  theirs.LinuxUsername = "ab_example";
  theirs.DocumentRoot = "/var/www/customers/ab_example/public_html";
  ASSERT_TRUE(db().insert(theirs));
  addDatabaseRow(other.customer.ID, "shopdb", 1);

  auto plan = importShopPlan();
  // Has to be added before addSession, which makes the session's items from the plan.
  plan.Customers[0].Sites.push_back({.Domain = "a-b.example"});
  // The customer is deliberately not migrated. The site then meets a foreign user name, the
  // database a foreign row of its own name, and the mailbox no row of this import at all.
  auto s = addSession(plan, {.Type = "plesk_ssh", .Host = "src.example", .User = "root", .Password = "pw"});
  auto site = sync(s, "site", "a-b.example");
  EXPECT_EQ(site.status, 500);
  EXPECT_EQ(site.error(), "site \"a-b.example\" is not part of this import");
  auto database = sync(s, "database", "shopdb");
  EXPECT_EQ(database.error(), "database \"shopdb\" is not part of this import");
  auto mailbox = sync(s, "mailbox", "info@shop.example");
  EXPECT_EQ(mailbox.error(), "mailbox \"info@shop.example\" is not part of this import");
  EXPECT_TRUE(agent->requests().empty());

  // The item keeps the same error text that was answered, but stays pending and without a sync
  // time, so a failure cannot pass for a finished copy.
  auto kept = item(s.ID, "site", "a-b.example");
  EXPECT_EQ(kept.Status, "pending");
  EXPECT_EQ(kept.ErrorMessage, site.error());
  EXPECT_FALSE(kept.LastSyncAt.has_value());

  // The same database was refused above as not part of the import. Without a password the
  // credentials are named instead, so they are checked before the ownership.
  auto bare = addSession(importShopPlan(), {.Type = "plesk_ssh", .Host = "src.example", .User = "root"});
  EXPECT_EQ(sync(bare, "database", "shopdb").error(), "SSH credentials required for database sync");
}

class ImportSyncSSH : public ImportSync {
 protected:
  // Asks for the server's skip reason before the base set-up and checks IsSkipped after it, as a
  // skip there does not end this function.
  void SetUp() override {
    if (auto why = TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ImportSync::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(sshd.running());
  }
  TestSSHServer sshd;
};

TEST_F(ImportSyncSSH, ADatabaseIsDumpedOnTheSourceAndStreamedToTheAgent) {
  // Migration comes first because the database needs a row owned by this import, or the sync would
  // refuse it.
  auto s = migrated({.Type = "plesk_ssh", .Host = "127.0.0.1", .Port = sshd.portText(), .User = sshd.user(),
                     .Password = sshd.password()});
  const std::string dump = "CREATE TABLE t (i int);\nINSERT INTO t VALUES (1);\n";
  sshd.answer("mysqldump shopdb", dump);
  auto a = sync(s, "database", "shopdb");
  // Gathered before the assertion so that a failed sync prints what the SSH server saw.
  std::string sshdLog;
  for (const auto& l : sshd.log()) sshdLog += l + "\n";
  ASSERT_EQ(a.status, 200) << a.raw << "\n" << sshdLog;
  // The brackets separate the arguments, which shows that the database name arrives as one of its
  // own. A single entry also means that the dump ran once.
  EXPECT_EQ(sshd.mysqldumpLog(), std::vector<std::string>{"argv: [--single-transaction] [--routines] [--triggers] [shopdb]"});
  auto imports = agent->requests("POST", "/api/v1/databases/shopdb/import");
  ASSERT_EQ(imports.size(), 1u);
  const auto& body = imports[0].body;
  // Cuts the file out of the multipart body. The first blank line ends the part's headers and the
  // 4 skips its two line breaks, so headers ending at offset 100 put the data at 104. The end is
  // searched from behind, because compressed bytes may themselves contain the boundary's opening
  // characters.
  auto start = body.find("\r\n\r\n") + 4;
  auto sql = fake::util::gunzip(std::string_view(body).substr(start, body.rfind("\r\n--") - start));
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql, dump);

  // The same command now succeeds with no output, which must count as a failure and not as an
  // empty database.
  sshd.answer("mysqldump shopdb", "");
  auto empty = sync(s, "database", "shopdb");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.error(), "empty database dump for shopdb");
  // The requests were not cleared in between, so the one still counted is the first sync's and the
  // empty dump was never sent.
  EXPECT_EQ(agent->requests("POST", "/api/v1/databases/shopdb/import").size(), 1u);
  EXPECT_EQ(item(s.ID, "database", "shopdb").ErrorMessage, "empty database dump for shopdb");
}

}  // namespace
}  // namespace hd::test::importer
