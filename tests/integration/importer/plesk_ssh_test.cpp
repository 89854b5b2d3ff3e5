#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "services/importer/host_key_store.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "support/log_capture.hpp"
#include "support/plesk_source.hpp"
#include "support/ssh_server.hpp"
#include "support/ssh_source_test.hpp"

namespace hd::services::plesk {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace hd::test;

// Null values and empty lists and objects left out, so a plan compares by what it holds.
boost::json::value pleskPrune(const boost::json::value& v) {
  if (v.is_object()) {
    boost::json::object out;
    for (const auto& [k, x] : v.as_object()) {
      auto p = pleskPrune(x);
      if (p.is_null() || (p.is_array() && p.as_array().empty())) continue;
      out[k] = std::move(p);
    }
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    for (const auto& x : v.as_array()) out.push_back(pleskPrune(x));
    return out;
  }
  return v;
}

class PleskSSHTest : public test::SSHSourceTest {
 protected:
  void richSource() {
    for (const auto& [path, content] : test::richPleskSource().files) sshd.writeFile(path, content);
    for (const auto& [statement, out] : test::richPleskSource().answers) sshd.answer(statement, out);
  }

  Result<ImportPlan> analyze(importer::SSHLimits limits = {}) {
    return AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), sshd.password(), {},
                      limits);
  }
};

constexpr const char* kRichPlan = R"({
  "source": "ssh",
  "warnings": ["domain stray.example: client 77 not found"],
  "customers": [
    {"plesk_login": "res1", "first_name": "Rita", "last_name": "Reseller", "company": "Reseller GmbH",
     "email": "rita@res.example", "is_reseller": true},
    {"plesk_login": "cust1", "first_name": "Carl", "last_name": "Otto Muster", "company": "Cust AG",
     "email": "carl@cust.example", "is_reseller": false, "parent_login": "res1",
     "sites": [
       {"domain": "shop.example", "php_version": "8.1", "doc_root": "/var/www/vhosts/shop.example/httpdocs",
        "web_files_ref": "ssh://127.0.0.1/var/www/vhosts/shop.example/httpdocs", "mail_files_ref": "",
        "mailboxes": [
          {"address": "info@shop.example", "password_plain": "S3cret!pass", "needs_reset": false,
           "quota_mb": 1024, "spam_score": 3.5},
          {"address": "Sales@shop.example", "dovecot_hash": "{SHA256-CRYPT}$5$salt$hash", "needs_reset": false,
           "quota_mb": 512, "sieve_script": "require \"fileinto\";\n"},
          {"address": "old@shop.example", "dovecot_hash": "{SHA512-CRYPT}$6$x$y", "needs_reset": false, "quota_mb": 0}],
        "roundcube_identities": [{"email": "info@shop.example", "name": "Info Team", "reply_to": "reply@shop.example",
                                  "bcc": "", "signature": "Regards", "is_default": 1, "html_signature": 0}],
        "roundcube_contacts": [{"name": "Bob B", "first_name": "Bob", "surname": "B", "email": "bob@x.example",
                                "organization": "Org", "phone": "123"}],
        "forwarders": [{"source": "info@shop.example", "destination": "a@x.example"},
                       {"source": "info@shop.example", "destination": "b@x.example"}],
        "databases": [{"name": "shopdb", "user": "shopuser", "password": "S3cret!pass", "needs_reset": false},
                      {"name": "shopdb", "user": "second", "password": "", "needs_reset": true},
                      {"name": "emptydb", "user": "", "password": "", "needs_reset": true}],
        "dns_records": [{"type": "MX", "host": "@", "value": "10 mail.shop.example.", "ttl": 3600},
                        {"type": "A", "host": "www", "value": "192.0.2.1", "ttl": 300}],
        "ftp_accounts": [{"login": "ftpuser", "password": "ftppw", "needs_reset": false,
                          "home_dir": "/var/www/vhosts/shop.example/httpdocs/sub"}],
        "cron_jobs": [{"schedule": "*/5 * * * *", "command": "php /var/www/vhosts/shop.example/httpdocs/cron.php"}]},
       {"domain": "same-root.example", "php_version": "", "doc_root": "/var/www/vhosts/shop.example/httpdocs",
        "is_alias": true, "alias_of": "shop.example", "mail_files_ref": "",
        "web_files_ref": "ssh://127.0.0.1/var/www/vhosts/same-root.example/httpdocs"},
       {"domain": "nohost.example", "php_version": "", "doc_root": "", "is_alias": true, "alias_of": "shop.example",
        "mail_files_ref": "", "web_files_ref": "ssh://127.0.0.1/var/www/vhosts/nohost.example/httpdocs"},
       {"domain": "plesk-alias.example", "php_version": "",
        "doc_root": "/var/www/vhosts/plesk-alias.example/httpdocs", "is_alias": true, "alias_of": "shop.example",
        "mail_files_ref": "", "web_files_ref": "ssh://127.0.0.1/var/www/vhosts/plesk-alias.example/httpdocs"}]},
    {"plesk_login": "cust2", "first_name": "Solo", "last_name": "Ltd", "company": "Solo Ltd",
     "email": "solo@solo.example", "is_reseller": false, "parent_login": "res2",
     "sites": [
       {"domain": "solo.example", "php_version": "", "doc_root": "/var/www/vhosts/solo.example/httpdocs",
        "mail_files_ref": "", "web_files_ref": "ssh://127.0.0.1/var/www/vhosts/solo.example/httpdocs",
        "mailboxes": [{"address": "plainbox@solo.example", "password_plain": "$1$abc", "needs_reset": false,
                       "quota_mb": 512}],
        "ftp_accounts": [{"login": "ftp2", "needs_reset": true, "home_dir": "/"}]}]},
    {"plesk_login": "res2", "first_name": "Lars", "last_name": "Late", "company": "Late Reseller",
     "email": "lars@late.example", "is_reseller": true},
    {"plesk_login": "orphan", "first_name": "Olga", "last_name": "", "company": "Orphan Inc",
     "email": "olga@orphan.example", "is_reseller": false},
    {"plesk_login": "nodoms", "first_name": "Empty", "last_name": "Co", "company": "Empty Co",
     "email": "e@empty.example", "is_reseller": false}
  ]
})";

TEST_F(PleskSSHTest, ARichSourceBecomesItsPlan) {
  auto dial = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), "wrong", {});
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().msg, "SSH dial 127.0.0.1:" + sshd.portText() + ": login rejected");

  richSource();
  test::LogCapture logs;
  auto plan = analyze();
  ASSERT_TRUE(plan) << plan.error().msg;
  auto json = toJSON(*plan);
  ASSERT_TRUE(json);
  json->as_object().erase("created_at");  // the callers stamp it
  EXPECT_EQ(pleskPrune(*json), pleskPrune(boost::json::parse(kRichPlan)))
      << boost::json::serialize(pleskPrune(*json));

  // Mail files are read under the lower-cased name, quoted, without sudo; the keys with it.
  auto reads = sshd.catLog();
  EXPECT_NE(std::find(reads.begin(), reads.end(), "/var/qmail/mailnames/shop.example/sales/.dovecot.sieve"),
            reads.end());
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "/etc/psa/private/secret_key"), 1);
  // A key login gives the same plan; a password sent beside the key is not used.
  auto key = test::makeSSHTestKey("openssh-ed25519");
  sshd.authorize(key.publicLine);
  auto byKey = AnalyzeSSH(*keys, CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(), "wrong",
                          key.privateKey);
  ASSERT_TRUE(byKey) << byKey.error().msg;
  auto keyJSON = toJSON(*byKey);
  ASSERT_TRUE(keyJSON);
  keyJSON->as_object().erase("created_at");
  EXPECT_EQ(pleskPrune(*keyJSON), pleskPrune(*json));

  // No password, private key, source key or decrypted secret in any log line.
  auto all = logs.all();
  auto keyBody = key.privateKey.substr(key.privateKey.find('\n') + 1, 40);
  for (auto secret : {sshd.password(), keyBody, std::string(kSourceKey), std::string("S3cret!pass")})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Without the Plesk tool the MySQL client answers, its password read on the source into its
// environment: never an argument, never in a text or log of ours.
TEST_F(PleskSSHTest, TheMySQLAlternatives) {
  const std::string shadow = "Shadow-Secret-42";
  sshd.removeTool("plesk");
  sshd.writeFile("/etc/psa/.psa.shadow", shadow + "\n");
  for (const auto& [statement, out] : richPleskSource().answers) sshd.answer(statement, "");
  sshd.answer(kClients, "1\ta\tA Co\tAnna A\ta@a.example\tclient\t0\n");
  test::LogCapture logs;
  auto plan = analyze();
  ASSERT_TRUE(plan) << plan.error().msg;
  EXPECT_EQ(plan->Customers.size(), 1u);
  auto calls = sshd.mysqlLog();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], "argv: [-uadmin] [psa] [-Ne] [" + kClients + "] pwd:env=" + shadow);
  for (const auto& call : calls) EXPECT_EQ(call.substr(0, call.find(" pwd:")).find(shadow), std::string::npos);
  EXPECT_TRUE(plan->Warnings.empty());
  EXPECT_EQ(logs.all().find(shadow), std::string::npos);

  // No admin password: the login's own access, without user or password.
  fs::remove(sshd.root() / "etc/psa/.psa.shadow");
  sshd.allowOwnMySQLAccess();
  auto own = analyze();
  ASSERT_TRUE(own) << own.error().msg;
  EXPECT_EQ(own->Customers.size(), 1u);
  EXPECT_EQ(sshd.mysqlLog().back().rfind("argv: [psa] [-Ne] [", 0), 0u) << sshd.mysqlLog().back();
}

// Names from the source reach the remote shell only as quoted words, and the plan as they are.
TEST_F(PleskSSHTest, HostileNamesAreQuotedAndKept) {
  // Lower case only: the mail name is looked for lower-cased.
  const std::string marker = "/tmp/hdpwned" + std::to_string(::getpid());
  const std::string evilMail = "../../etc/x'y $(touch " + marker + ")";
  const std::string evilDomain = "d'q;touch " + marker + ";.example";
  sshd.answer(kClients, "1\ta\tA\tA\ta@a.example\tclient\t0\n");
  sshd.answer(kDomains, "5\t" + evilDomain + "\t1\n");
  sshd.answer(kMail, evilMail + "\t5\tpw\tplain\t-1\n");
  auto plan = analyze();
  ASSERT_TRUE(plan) << plan.error().msg;
  const auto& site = plan->Customers[0].Sites[0];
  EXPECT_EQ(site.Domain, evilDomain);
  EXPECT_EQ(site.WebFilesRef, "ssh://127.0.0.1/var/www/vhosts/" + evilDomain + "/httpdocs");
  ASSERT_EQ(site.Mailboxes.size(), 1u);
  EXPECT_EQ(site.Mailboxes[0].Address, evilMail + "@" + evilDomain);
  auto dir = "/var/qmail/mailnames/" + evilDomain + "/../../etc/x'y $(touch " + marker + ")/";
  auto reads = sshd.catLog();
  EXPECT_NE(std::find(reads.begin(), reads.end(), dir + ".spamassassin/user_prefs"), reads.end());
  EXPECT_NE(std::find(reads.begin(), reads.end(), dir + ".dovecot.sieve"), reads.end());
  EXPECT_FALSE(fs::exists(marker));
  fs::remove(marker);
}

// A stalled statement ends the connection: its warning, then each later statement's at once.
// A file too large for a mail setting is left out, and the connection goes on; so does a
// statement whose output passes its cap.
TEST_F(PleskSSHTest, StallsFloodsAndHugeFiles) {
  richSource();
  sshd.writeFile("/var/qmail/mailnames/shop.example/sales/.dovecot.sieve", std::string(2 << 20, 'x'));
  auto huge = analyze();
  ASSERT_TRUE(huge) << huge.error().msg;
  EXPECT_EQ(huge->Customers[1].Sites[0].Mailboxes[1].SieveScript, "");
  EXPECT_EQ(huge->Warnings.size(), 1u);
  EXPECT_EQ(huge->Customers[1].Sites[0].CronJobs.size(), 1u);

  // A statement that floods ends at the statement cap: its warning, and the connection serves
  // the next statements.
  sshd.flood(kForwarders);
  auto flooded = analyze();
  ASSERT_TRUE(flooded) << flooded.error().msg;
  ASSERT_EQ(flooded->Warnings.size(), 2u) << boost::json::serialize(*toJSON(*flooded));
  EXPECT_TRUE(flooded->Warnings[1].starts_with("query forwarders: SSH run \"")) << flooded->Warnings[1];
  EXPECT_TRUE(flooded->Warnings[1].ends_with(": output exceeds 268435456 bytes (stderr: )")) << flooded->Warnings[1];
  EXPECT_EQ(flooded->Customers[1].Sites[0].Forwarders.size(), 0u);
  EXPECT_EQ(flooded->Customers[1].Sites[0].CronJobs.size(), 1u);
  sshd.forget(kForwarders);

  sshd.stall(kForwarders);
  importer::SSHLimits quick;
  quick.idle = 1s;
  auto plan = analyze(quick);
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Warnings.size(), 6u) << boost::json::serialize(*toJSON(*plan));
  EXPECT_TRUE(plan->Warnings[1].starts_with("query forwarders: SSH run \"")) << plan->Warnings[1];
  EXPECT_TRUE(plan->Warnings[1].ends_with(": no output for 1s (stderr: )")) << plan->Warnings[1];
  const char* later[] = {"query databases: ", "query DNS: ", "query FTP: ", "query cron: "};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(plan->Warnings[2 + i], std::string(later[i]) + "new SSH session: connection closed");
  EXPECT_EQ(plan->Customers[1].Sites[0].Mailboxes.size(), 3u);  // read before the stall
}

}  // namespace
}  // namespace hd::services::plesk
