/*
 * Turns a scripted cPanel server into an import plan and checks the result, without opening a
 * connection. ScriptedShell maps whole command strings to output and records what it is asked to
 * run; fillSource loads it with the replies for two accounts, and analyzeCpanelShell then reads
 * them through that shell. Because replies are found by exact text, the fixtures pin the wording
 * of the commands while the assertions pin the plan. Replies must be stored before the analysis
 * starts, under the prefix that the shell's login gives. The parser tests call the text functions
 * directly.
 */
#include "services/importer/cpanel/analyze.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/text.hpp"

namespace hd::services::cpanel {
namespace {

// Answers by exact command text; anything else fails like a non-zero exit.
class ScriptedShell : public plesk::PleskShell {
 public:
  // The trailing space belongs to the prefix, so it can be joined straight onto a command: "sudo "
  // + "cat ..." for admin, "" + "cat ..." for root.
  explicit ScriptedShell(std::string login) : sudo_(login == "root" ? "" : "sudo ") {}
  Result<std::string> run(std::string_view command, std::size_t) override {
    // Recorded before the lookup, so commands that fail are also covered by the checks over ran.
    ran.emplace_back(command);
    auto it = answers.find(std::string(command));
    // An unknown command is an error, while a stored empty string is a success; the "test -f"
    // replies rely on that difference.
    if (it == answers.end()) return fail("exit status 1");
    return it->second;
  }
  std::string sudoPrefix() const override { return sudo_; }
  // The key must equal the analysis's command character by character, prefix and redirect
  // included. A path not registered here behaves like a file that cannot be read.
  void file(const std::string& path, std::string content) {
    answers[fmt::format("{}cat {} 2>/dev/null", sudo_, shellQuote(path))] = std::move(content);
  }
  std::map<std::string, std::string> answers;
  std::vector<std::string> ran;

 private:
  std::string sudo_;
};

// One digit is not enough for a version: "ea-php8" gives an empty string, while "ea-php81" splits
// into 8 and 1. Text already in dotted form passes through.
TEST(CpanelParsers, PHPVersions) {
  const std::pair<const char*, const char*> cases[] = {
      {"ea-php81", "8.1"}, {"alt-php74", "7.4"}, {"8.2", "8.2"}, {"ea-php8", ""}, {"", ""}, {"ea-php", ""}};
  for (auto [in, want] : cases) EXPECT_EQ(normalizePHPVersion(in), want) << in;
}

// Nine lines yield four records. The ftp, x and NS lines give none, and the lower-case "in txt"
// line shows that class and type match in either case.
TEST(CpanelParsers, BINDZone) {
  const char* zone =
      "$TTL 7200\n"
      "; comment\n"
      "www 300 IN A 192.0.2.1\n"
      "@ IN MX 10 mail.ex.example.\n"
      "mail.ex.example. IN A 192.0.2.2 ; trailing\n"
      "ftp CNAME www\n"
      "x IN 300 A 192.0.2.3\n"
      "@ IN NS ns1.example.\n"
      "txt in txt \"v=spf1 -all\"\n";
  auto recs = parseBINDZone(zone, "ex.example");
  struct Want {
    const char* type;
    const char* host;
    const char* value;
    std::int64_t ttl;
  };
  // Relative hosts gain the zone name, "@" becomes the zone itself and a final dot is dropped from
  // hosts, but the MX value keeps its dot and its priority. The www line carries its own 300; the
  // rest inherit 7200 from $TTL.
  const Want want[] = {
      {"A", "www.ex.example", "192.0.2.1", 300},
      {"MX", "ex.example", "10 mail.ex.example.", 7200},
      {"A", "mail.ex.example", "192.0.2.2", 7200},
      {"TXT", "txt.ex.example", "\"v=spf1 -all\"", 7200},
  };
  // Must stop the test on a mismatch, since the loop uses the index of recs to read want.
  ASSERT_EQ(recs.size(), std::size(want));
  for (std::size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(recs[i].Type, want[i].type);
    EXPECT_EQ(recs[i].Host, want[i].host);
    EXPECT_EQ(recs[i].Value, want[i].value);
    EXPECT_EQ(recs[i].TTL, want[i].ttl);
  }
  // A TTL may carry a unit: 1h is 1 * 3600 seconds.
  EXPECT_EQ(parseBINDZone("$TTL 1h\nwww IN A 192.0.2.1\n", "e.example").at(0).TTL, 3600);
}

TEST(CpanelParsers, DatabaseMapAndStatement) {
  // A database counts when its name maps to an object, whose key is the user. "bob_x" maps to a
  // string and is left out, as is the "MYSQL" section.
  auto m = parseCpanelDBMap(
      R"({"MYSQL":{"dbs":{"bob_wp":"bob","bob_shop":"bob"},"dbusers":{}},"bob_wp":{"bob_wpuser":1},"bob_x":"y","bob_shop": {"bob_s":1}})");
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["bob_wp"], "bob_wpuser");
  EXPECT_EQ(m["bob_shop"], "bob_s");
  EXPECT_TRUE(parseCpanelDBMap("[\"a\":{\"b\"").empty());
  // MySQL reads the doubled backslash in the literal as one, so LIKE sees \_ and matches a real
  // underscore: bob_wp fits, bobxwp does not.
  EXPECT_EQ(databaseListStatement("bob"), R"(SHOW DATABASES LIKE 'bob\\_%')");
  // The input ends in a single backslash. It becomes four, and two more escape the underscore that
  // follows, which makes the run of six.
  EXPECT_EQ(databaseListStatement("a_b%c'd\\"), R"(SHOW DATABASES LIKE 'a\\_b\\%c\'d\\\\\\_%')");
}

// A cPanel source with two accounts; the second one's name is hostile.
void fillSource(ScriptedShell& sh, const std::string& evil) {
  const std::string s = sh.sudoPrefix();
  sh.answers[s + "test -f /etc/trueuserdomains"] = "";
  // Three usable domain lines make two accounts, because both bob domains merge. The header, the
  // line without a colon and the line without a domain are skipped.
  sh.answers[s + "cat /etc/trueuserdomains"] =
      "# header\nbob.example : bob\nbob2.example:bob\nnocolon\n:empty\nevil.example: " + evil + "\n";
  // The first address is empty, so the second one becomes bob's Email.
  sh.file("/var/cpanel/users/bob", "CONTACTEMAIL=\nCONTACTEMAIL2=bob@mail.example\n");
  sh.file("/var/cpanel/userdata/bob/bob.example", "---\ndocumentroot: /home/bob/www\nphpversion: ea-php82\n");
  sh.file("/home/bob/etc/bob.example/passwd", "info:x:1\n# c\nsales:y\n");
  // Quotas are in bytes: 5368709120 / 1048576 = 5120 MB, and 1000 bytes become 1 MB rather than 0.
  // The ghost entry has no passwd line and makes no mailbox.
  sh.file("/home/bob/etc/bob.example/quota", "info:1000\nsales:5368709120\nghost:1048576\n");
  sh.file("/etc/valiases/bob.example",
          "*: bob\nteam: a@x.example, b@x.example\npipe: |/bin/prog\nno: :fail: gone\nfull@bob.example: c@x.example\n");
  // The key is built with the same helpers as the command, so a change to their escaping shows in
  // the parser test, not here.
  sh.answers[fmt::format("{}mysql -N -B -e {} 2>/dev/null", s, shellQuote(databaseListStatement("bob")))] =
      "bob_wp\ninformation_schema\nbob_shop\n";
  // bob_shop is missing here, so its user falls back to the account name.
  sh.file("/var/cpanel/databases/bob.json", R"({"bob_wp":{"bob_wpuser":{}}})");
  sh.file("/var/named/bob.example.db", "www 300 IN A 192.0.2.1\n");
  sh.answers[fmt::format("{}cat {} 2>/dev/null || grep -Fw -- {} /etc/pure-ftpd/pureftpd.passwd 2>/dev/null", s,
                         shellQuote("/etc/proftpd/bob"), shellQuote("bob"))] =
      "bob:x:1:1::/home/bob/public_html:/bin/false\nup@bob.example:x:1:1::/home/bob/up\n";
  // One of five lines becomes a job: the variables, the @reboot entry and the cPanel tool are
  // dropped.
  sh.answers[fmt::format("{}crontab -l -u {} 2>/dev/null", s, shellQuote("bob"))] =
      "MAILTO=x\nSHELL=/bin/sh\n@reboot run\n*/5 * * * * php  /home/bob/cron.php\n0 0 * * * /usr/local/cpanel/bin/x\n";
}

TEST(CpanelAnalysis, PlanFromScriptedSource) {
  // Holds no slash, control character or leading dash, so it is accepted as an account name and
  // has to survive quoting instead.
  const std::string evil = "e$(touch x)'_%";
  for (std::string login : {"root", "admin"}) {
    SCOPED_TRACE(login);
    ScriptedShell sh(login);
    fillSource(sh, evil);
    auto plan = analyzeCpanelShell(sh, "203.0.113.5");
    ASSERT_TRUE(plan) << plan.error().msg;
    EXPECT_EQ(plan->Source, "ssh");
    ASSERT_EQ(plan->Customers.size(), 2u);
    const auto& bob = plan->Customers[0];
    EXPECT_EQ(bob.PleskLogin, "bob");
    EXPECT_EQ(bob.Email, "bob@mail.example");
    EXPECT_EQ(bob.FirstName, "bob");
    ASSERT_EQ(bob.Sites.size(), 2u);
    const auto& s = bob.Sites[0];
    EXPECT_EQ(s.DocRoot, "/home/bob/www");
    EXPECT_EQ(s.PhpVersion, "8.2");
    EXPECT_EQ(s.WebFilesRef, "ssh://203.0.113.5/home/bob/www");
    EXPECT_EQ(bob.Sites[1].DocRoot, "/home/bob/public_html");
    ASSERT_EQ(s.Mailboxes.size(), 2u);
    EXPECT_EQ(s.Mailboxes[0].QuotaMB, 1);
    EXPECT_EQ(s.Mailboxes[1].QuotaMB, 5120);
    EXPECT_TRUE(s.Mailboxes[0].NeedsReset);
    ASSERT_EQ(s.Forwarders.size(), 2u);
    EXPECT_EQ(s.Forwarders[0].Source, "team@bob.example");
    // A comma-separated target list stays together in one forwarder.
    EXPECT_EQ(s.Forwarders[0].Destination, "a@x.example, b@x.example");
    ASSERT_EQ(s.Databases.size(), 2u);
    EXPECT_EQ(s.Databases[0].User, "bob_wpuser");
    EXPECT_EQ(s.Databases[1].User, "bob");
    EXPECT_TRUE(s.Databases[1].NeedsReset);
    ASSERT_EQ(s.DNSRecords.size(), 1u);
    ASSERT_EQ(s.FTPAccounts.size(), 2u);
    EXPECT_EQ(s.FTPAccounts[1].HomeDir, "/home/bob/up");
    ASSERT_EQ(s.CronJobs.size(), 1u);
    EXPECT_EQ(s.CronJobs[0].Schedule, "*/5 * * * *");
    EXPECT_EQ(s.CronJobs[0].Command, "php /home/bob/cron.php");

    const auto& e = plan->Customers[1];
    // The plan keeps the raw name; quoting happens where commands are built.
    EXPECT_EQ(e.PleskLogin, evil);
    EXPECT_TRUE(e.FirstName.empty());  // no account file
    // Files that cannot be read add no warning, neither for this account nor for bob's second
    // domain; the failed database listing does.
    ASSERT_EQ(plan->Warnings.size(), 2u);
    EXPECT_TRUE(plan->Warnings[0].starts_with(fmt::format("cannot list databases for {}: ", evil)));
    EXPECT_EQ(plan->Warnings.back(), kPasswordWarning);

    // Every command but the FTP fallback under the prefix; the hostile name only as one quoted word.
    for (const auto& cmd : sh.ran) {
      SCOPED_TRACE(cmd);
      if (login != "root") {
        EXPECT_TRUE(cmd.starts_with("sudo ")) << cmd;
      }
      EXPECT_EQ(cmd.find("sudo grep"), std::string::npos);
      // Works because the name contains a single quote: quoting breaks the text there, so the raw
      // name cannot appear in one piece.
      EXPECT_EQ(cmd.find(evil), std::string::npos);
    }
  }
}

// Names that would change which file is read or what runs: refused with a warning before
// any command holds them, the other accounts analysed as usual.
TEST(CpanelAnalysis, HostileAccountAndDomainNamesNeverReachACommand) {
  struct Case {
    std::string line;     // of /etc/trueuserdomains
    std::string name;     // what must reach no command
    std::string warning;  // how the warning starts
  };
  // The NUL case passes explicit lengths, 16 and 5, because a plain literal would end at the NUL.
  // Control characters are expected in escaped form in the warnings.
  const std::vector<Case> cases = {
      {"x.example: ../../root", "../../root", "account \"../../root\" refused"},
      {"x.example: ev/il", "ev/il", "account \"ev/il\" refused"},
      {"x.example: ..", "..", "account \"..\" refused"},
      {"x.example: -rf", "-rf", "account \"-rf\" refused"},
      {"x.example: ev\til", "ev\til", "account \"ev\\til\" refused"},
      {"x.example: ev\x01il", "ev\x01il", "account \"ev\\x01il\" refused"},
      {std::string("x.example: ev\0il", 16), std::string("ev\0il", 5), "account \"ev\\x00il\" refused"},
      {"x.example: ev\x7fil", "ev\x7fil", "account \"ev\\x7fil\" refused"},
      {"../../etc/shadow: mallory", "../../etc/shadow", "domain \"../../etc/shadow\" of account \"mallory\" refused"},
      {"-x.example: mallory", "-x.example", "domain \"-x.example\" of account \"mallory\" refused"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.line);
    ScriptedShell sh("admin");
    fillSource(sh, "eve");
    // Replaces the list from fillSource, so eve is no longer an account. The tested line appears
    // twice to show that its warning is not repeated.
    sh.answers["sudo cat /etc/trueuserdomains"] = "bob.example: bob\n" + tc.line + "\n" + tc.line + "\n";
    auto plan = analyzeCpanelShell(sh, "203.0.113.5");
    ASSERT_TRUE(plan) << plan.error().msg;
    // In the domain cases mallory is an acceptable name, but losing its sole domain leaves it out
    // of the plan.
    ASSERT_EQ(plan->Customers.size(), 1u);
    EXPECT_EQ(plan->Customers[0].PleskLogin, "bob");
    ASSERT_EQ(plan->Customers[0].Sites.size(), 1u);
    // One warning per name however often it appears, the password warning still last.
    ASSERT_EQ(plan->Warnings.size(), 2u);
    EXPECT_TRUE(plan->Warnings[0].starts_with(tc.warning)) << plan->Warnings[0];
    EXPECT_EQ(plan->Warnings.back(), kPasswordWarning);
    for (const auto& cmd : sh.ran) EXPECT_EQ(cmd.find(tc.name), std::string::npos) << cmd;
  }
  // A dash is fine inside a name and refused at its start; the empty name is refused too.
  EXPECT_TRUE(isSafeSourceName("bob_1.example"));
  EXPECT_TRUE(isSafeSourceName("a-b"));
  EXPECT_FALSE(isSafeSourceName(""));

  // Only hostile names: nothing left to analyse.
  ScriptedShell sh("root");
  sh.answers["test -f /etc/trueuserdomains"] = "";
  // Refusing the sole account ends in the same error as an empty list.
  sh.answers["cat /etc/trueuserdomains"] = "x.example: ../root\n";
  auto plan = analyzeCpanelShell(sh, "h");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, "no cPanel accounts found in /etc/trueuserdomains");
}

TEST(CpanelAnalysis, Failures) {
  // Without any replies the "test -f" check fails first, which gives a different error from a list
  // that exists but names nobody.
  ScriptedShell none("root");
  auto plan = analyzeCpanelShell(none, "h");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, "server does not appear to be a cPanel server (missing /etc/trueuserdomains)");

  ScriptedShell empty("root");
  empty.answers["test -f /etc/trueuserdomains"] = "";
  empty.answers["cat /etc/trueuserdomains"] = "# nothing\n";
  plan = analyzeCpanelShell(empty, "h");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, "no cPanel accounts found in /etc/trueuserdomains");
}

}  // namespace
}  // namespace hd::services::cpanel
