/*
 * Feeds the SSH analysis with canned answers to its statements and checks the plan that comes
 * back. A shell is built from a source description, a statement or file is taken away or replaced,
 * analyzePleskShell runs over it, and the plan is compared as totals, warnings or single fields.
 * The tests separate failures that end the analysis, namely no readable clients or no customers,
 * from those that cost one kind of data and leave a warning. The last two tests pin how a password
 * key, a quota column and a PHP handler name are turned into plan values.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/plesk_source.hpp"

namespace hd::services::plesk {
namespace {
using namespace hd::test;

// Reduces a plan to one line of totals, so a case can state its whole expected effect as a string.
// Customers are counted directly and the rest is summed over their sites, which is why a customer
// without sites still shows: the full source gives customers=6 but sites=5.
std::string pleskSummary(const ImportPlan& p) {
  int sites = 0, roots = 0, aliases = 0, php = 0, mail = 0, ident = 0, contact = 0, fwd = 0, db = 0, dns = 0,
      ftp = 0, cron = 0;
  for (const auto& c : p.Customers)
    for (const auto& s : c.Sites) {
      ++sites;
      // The flags add 0 or 1 per site, so these are counts of sites having the property, while the
      // sizes further down add up the items themselves.
      roots += !s.DocRoot.empty();
      aliases += s.IsAlias;
      php += !s.PhpVersion.empty();
      mail += static_cast<int>(s.Mailboxes.size());
      ident += static_cast<int>(s.RoundcubeIdentities.size());
      contact += static_cast<int>(s.RoundcubeContacts.size());
      fwd += static_cast<int>(s.Forwarders.size());
      db += static_cast<int>(s.Databases.size());
      dns += static_cast<int>(s.DNSRecords.size());
      ftp += static_cast<int>(s.FTPAccounts.size());
      cron += static_cast<int>(s.CronJobs.size());
    }
  return fmt::format("customers={} sites={} roots={} aliases={} php={} mail={} ident={} contact={} fwd={} db={} "
                     "dns={} ftp={} cron={}",
                     p.Customers.size(), sites, roots, aliases, php, mail, ident, contact, fwd, db, dns, ftp, cron);
}

// Each secondary statement failing alone: exactly its warning, everything else as before.
TEST(PleskAnalysis, EachFailedStatementIsOneWarning) {
  // This warning belongs to the domain step and does not depend on the statement taken away. It is
  // missing only in the kDomains case, where no domain row is read that could point to an unknown
  // client.
  const std::string stray = "domain stray.example: client 77 not found";
  struct Case {
    const std::string* statement;
    const char* warning;
    const char* want;
  };
  // The first case takes nothing away and gives the baseline for the others. Losing kDomains
  // empties everything below the customers, as the other rows hang on sites. The three aliases
  // split up: one goes with kAliases, and two go with kDocRoots, which also brings roots to 0.
  for (auto c : {
           Case{nullptr, "",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kDomains, "query domains: ",
                "customers=6 sites=0 roots=0 aliases=0 php=0 mail=0 ident=0 contact=0 fwd=0 db=0 dns=0 ftp=0 cron=0"},
           // Without roots only the Plesk alias is one, and there is no primary domain.
           Case{&kDocRoots, "query hosting/doc_root: ",
                "customers=6 sites=5 roots=0 aliases=1 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kAliases, "query domain_aliases: ",
                "customers=6 sites=5 roots=4 aliases=2 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kPHP, "query PHP versions: ",
                "customers=6 sites=5 roots=4 aliases=3 php=0 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kMail, "query mailboxes: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=0 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kIdentities, "query Roundcube identities: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=0 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kContacts, "query Roundcube contacts: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=0 fwd=2 db=3 dns=2 ftp=2 cron=1"},
           Case{&kForwarders, "query forwarders: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=0 db=3 dns=2 ftp=2 cron=1"},
           Case{&kDatabases, "query databases: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=2 db=0 dns=2 ftp=2 cron=1"},
           Case{&kDNS, "query DNS: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=0 ftp=2 cron=1"},
           Case{&kFTP, "query FTP: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=0 cron=1"},
           Case{&kCron, "query cron: ",
                "customers=6 sites=5 roots=4 aliases=3 php=1 mail=4 ident=1 contact=1 fwd=2 db=3 dns=2 ftp=2 cron=0"},
       }) {
    // A new shell per case keeps a forgotten statement from staying forgotten in the following
    // ones.
    CannedPleskShell shell(richPleskSource());
    if (c.statement) shell.forget(*c.statement);
    auto plan = analyzePleskShell(shell, "src.example");
    // The streamed operands are evaluated only when the assertion fails, so error() is not called
    // on a result that holds a plan.
    ASSERT_TRUE(plan) << c.warning << plan.error().msg;
    EXPECT_EQ(pleskSummary(*plan), c.want) << c.warning;
    std::vector<std::string> want;
    if (!c.statement || *c.statement != kDomains) want.push_back(stray);
    if (c.statement) {
      // The failed command's whole error: command, status and standard error.
      auto failed = shell.run(psaQueryCommand("sudo ", *c.statement), 1);
      std::string text = std::string(c.warning) + failed.error().msg;
      if (*c.statement == kIdentities) text += " (Roundcube DB may not exist)";
      want.push_back(text);  // after the domain step's warning: the steps run in order
    }
    // Comparing the whole vector checks the order and also that no further warning appears.
    EXPECT_EQ(plan->Warnings, want) << c.warning;
  }
}

TEST(PleskAnalysis, ClientStatementsAndTheFatalTexts) {
  // Without the type and parent columns the second statement is read: plain customers only.
  PleskSource plain;
  // In the second row the fourth column is empty, so the name is taken from the third: "B Co"
  // splits into first name "B" and last name "Co".
  plain.answers = {{kClientsPlain, "1\ta\tA Co\tAnna A\ta@a.example\t\t0\n2\tb\tB Co\t\tb@b.example\t\t0\n"}};
  CannedPleskShell shell(plain);
  auto got = analyzePleskShell(shell, "h");
  ASSERT_TRUE(got) << got.error().msg;
  ASSERT_EQ(got->Customers.size(), 2u);
  EXPECT_EQ(got->Source, "ssh");
  EXPECT_FALSE(got->Customers[0].IsReseller);
  EXPECT_EQ(got->Customers[1].FirstName, "B");
  EXPECT_EQ(got->Customers[1].LastName, "Co");

  // Now neither client statement has an answer. That is fatal, unlike a failed secondary
  // statement, and the error reports the fallback, the last one tried.
  shell.forget(kClientsPlain);
  auto none = analyzePleskShell(shell, "h");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "query clients: " + shell.run(psaQueryCommand("sudo ", kClientsPlain), 1).error().msg);

  PleskSource empty;
  // An answer without rows is a success, so the fallback is not tried: kClientsPlain has no answer
  // here either, and trying it would give a "query clients: " error instead.
  empty.answers = {{kClients, "\n"}};
  CannedPleskShell emptyShell(empty);
  EXPECT_EQ(analyzePleskShell(emptyShell, "h").error().msg, "no customers found via SSH");
}

// The source key: at least 16 bytes read, line ends stripped, then the first 16 must remain.
TEST(PleskAnalysis, KeyFileShapes) {
  struct Case {
    const char* keyFile;  // nullptr: none
    bool opened;
  };
  // The second file has 17 bytes and passes the length check, but 14 characters are left once the
  // trailing blanks go, too few for a key. The third has 15 bytes and fails the length check
  // itself.
  for (auto c : {Case{"0123456789abcdefTAIL\n", true}, Case{"0123456789abcd \t\n", false},
                 Case{"0123456789abcde", false}, Case{nullptr, false}}) {
    CannedPleskShell shell(richPleskSource());
    if (c.keyFile) {
      shell.setFile("/etc/psa/private/secret_key", c.keyFile);
    } else {
      shell.removeFile("/etc/psa/private/secret_key");
    }
    auto plan = analyzePleskShell(shell, "h");
    ASSERT_TRUE(plan) << plan.error().msg;
    // Both entries hold the same sealed password. Without a usable key it must end as a reset with
    // empty fields; the sealed text must not turn up as a hash.
    const auto& info = plan->Customers[1].Sites[0].Mailboxes[0];
    const auto& db = plan->Customers[1].Sites[0].Databases[0];
    auto name = c.keyFile ? c.keyFile : "none";
    EXPECT_EQ(info.PasswordPlain, c.opened ? "S3cret!pass" : "") << name;
    EXPECT_EQ(info.NeedsReset, !c.opened) << name;
    EXPECT_EQ(info.DovecotHash, "") << name;
    EXPECT_EQ(db.Password, c.opened ? "S3cret!pass" : "") << name;
    EXPECT_EQ(db.NeedsReset, !c.opened) << name;
    // The one warning is the stray domain that this source also gives in the first test.
    EXPECT_EQ(plan->Warnings.size(), 1u) << name;  // a missing key is no warning
  }
}

// The quota column and the PHP handler as a source prints them.
TEST(PleskAnalysis, QuotasAndPHPHandlers) {
  struct Quota {
    const char* column;
    std::int64_t mb;
  };
  PleskSource src;
  src.answers = {{kClients, "1\ta\tA\tA\ta@a.example\tclient\t0\n"}, {kDomains, "5\td.example\t1\n"}};
  // A positive whole number is divided by 1024 and truncated: 1048576 gives 1024, 2048 gives 2 and
  // 1023 gives 0. Zero, negative, empty or partly numeric values such as "12x" fall back to 512.
  const Quota quotas[] = {{"-1", 512}, {"", 512},   {"abc", 512}, {"0", 512}, {"-5", 512},
                          {"1048576", 1024}, {"2048", 2}, {"1023", 0}, {"1", 0}, {"12x", 512}};
  std::string mail;
  // The second column must equal the domain id 5 from the kDomains row, or the mailboxes would
  // have no site. Row i carries quotas[i], so the results can be compared by index.
  for (std::size_t i = 0; i < std::size(quotas); ++i) mail += fmt::format("m{}\t5\tpw\tplain\t{}\n", i, quotas[i].column);
  src.answers.emplace_back(kMail, mail);
  CannedPleskShell shell(src);
  auto plan = analyzePleskShell(shell, "h");
  ASSERT_TRUE(plan) << plan.error().msg;
  const auto& boxes = plan->Customers[0].Sites[0].Mailboxes;
  ASSERT_EQ(boxes.size(), std::size(quotas));
  for (std::size_t i = 0; i < std::size(quotas); ++i) EXPECT_EQ(boxes[i].QuotaMB, quotas[i].mb) << quotas[i].column;

  struct Handler {
    const char* id;
    const char* version;
  };
  // The digits between "plesk-php" and the next dash are split after the first: 81 gives 8.1 and
  // 810 gives 8.10. A single digit, a missing dash after the digits or text before the prefix
  // gives an empty version.
  for (auto h : {Handler{"plesk-php81-fastcgi", "8.1"}, Handler{"plesk-php74-fpm", "7.4"},
                 Handler{"plesk-php5-fastcgi", ""}, Handler{"fastcgi", ""}, Handler{"plesk-php82", ""},
                 Handler{"x-plesk-php81-fpm", ""}, Handler{"plesk-php810-fpm", "8.10"}})
    EXPECT_EQ(pleskPHPVersion(h.id), h.version) << h.id;
}

}  // namespace
}  // namespace hd::services::plesk
