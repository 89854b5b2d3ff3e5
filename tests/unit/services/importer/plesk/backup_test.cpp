/*
 * Builds backup archives in memory, streams them into AnalyzeBackup and checks the import plan or
 * the error. Small helpers make the stream and a standard per-client archive, which several tests
 * reuse with other prefixes, limits or additions; the remaining tests write their entries by hand.
 * Two directory layouts are covered, one with a document per client and domain and one with a
 * migration dump that points to its domain documents. The later tests deal with refused names,
 * size limits, temporary files and cancelling. Two of them change state of the whole process, a
 * file size limit and TMPDIR, and have to put it back before they assert on the result.
 */
#include "services/importer/plesk/backup.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "support/tar_gz.hpp"
#include "support/zip.hpp"

namespace hd::services::plesk {
namespace {
using hd::test::tarArchive;
using hd::test::tarDir;
using hd::test::TarEntry;
using hd::test::tarFile;
using hd::test::tarGz;
using hd::test::zipArchive;

// The stream handed over in pieces of `chunk` bytes.
services::ArchiveSource backupChunks(const std::string& data, std::size_t chunk = 4096) {
  // The position sits behind a shared pointer so that copies of the returned function go on from
  // one common place instead of each starting again at 0.
  auto pos = std::make_shared<std::size_t>(0);
  // Captures the archive by reference and hands out views into it, so the string must outlive the
  // source and stay unchanged while it is read.
  return [&data, pos, chunk]() -> Result<std::string_view> {
    // At the end of the data n becomes 0 and the view is empty, which is how the end of the stream
    // shows. A chunk of 0 would therefore look like an empty archive.
    std::size_t n = std::min(chunk, data.size() - *pos);
    std::string_view out(data.data() + *pos, n);
    *pos += n;
    return out;
  };
}

// The analysis is finished when this returns, so a temporary archive passed by the caller lives
// long enough for the views into it. With the default options dumps are listed without their
// contents.
Result<ImportPlan> analyzeBackupText(const std::string& archive, BackupOptions opt = {}, std::size_t chunk = 4096) {
  return AnalyzeBackup(backupChunks(archive, chunk), opt, CancelToken::none());
}

// The template starts with pname, so the arguments are passed to it in another order than the
// parameters have. Values go in unescaped and must not contain markup characters. The login is a
// fixed "x" that differs from the directory names, so a test can tell which of the two becomes the
// customer's login.
std::string backupClientInfo(std::string_view fname, std::string_view lname, std::string_view pname) {
  return fmt::format(
      "<data><gen_info><login>x</login><pname>{}</pname><fname>{}</fname><lname>{}</lname>"
      "<email>a@b.example</email></gen_info></data>",
      pname, fname, lname);
}

// Each element is there to select one outcome. The mailboxes hold a plain password, two kinds of
// crypt hash, a sealed value and none at all, combined with usable and unusable quotas. The
// databases cover two users, a hashed password and no user; the FTP logins cover plain and hashed.
// Neither DNS record names a TTL, and PHP is given twice.
const char* kBackupDomainInfo = R"(<?xml version="1.0"?>
<data>
 <gen_info><name>ex.example</name></gen_info>
 <hosting><vrt_hst>
  <property><name>php</name><value>7.4</value></property>
  <property><name>php_handler_id</name><value>plesk-php81-fastcgi</value></property>
 </vrt_hst></hosting>
 <mail>
  <mailname><name>info</name><password>secret</password><mailbox><quota>1048576</quota></mailbox>
   <alias><name>office</name></alias></mailname>
  <mailname><name>sha</name><password>$6$salt$hash</password><mailbox><quota>1000</quota></mailbox></mailname>
  <mailname><name>md5</name><password>$1$salt$hash</password><mailbox><quota>-1</quota></mailbox></mailname>
  <mailname><name>aes</name><password>$AES-128-CBC$aXY=$Y3Q=</password><mailbox><quota>x</quota></mailbox></mailname>
  <mailname><name>none</name><mailbox><quota>0</quota></mailbox></mailname>
  <redirect><name>sales</name><redirect>boss@elsewhere.example</redirect></redirect>
 </mail>
 <databases>
  <database><name>shop</name><user><login>shopuser</login><password>dbpass</password></user>
   <user><login>second</login><password>x</password></user></database>
  <database><name>hashed</name><user><login>h</login><password>$2y$hash</password></user></database>
  <database><name>lonely</name></database>
 </databases>
 <dns><zone><record><type>a</type><host>www</host><val>192.0.2.1</val></record>
  <record><type>mx</type><host></host><val>mail.ex.example</val></record></zone></dns>
 <ftpusers><ftpuser><login>ftp1</login><password>ftppw</password><home>/httpdocs</home></ftpuser>
  <ftpuser><login>ftp2</login><password>{SHA}x</password><home>/</home></ftpuser></ftpusers>
 <cron><job><minute>5</minute><hour>*</hour><dom>*</dom><month>*</month><dow>1</dow><command>php run.php</command></job></cron>
</data>)";

// A per-client backup with one client, one domain, its SQL zip, web files and a mail directory.
std::vector<TarEntry> backupClientEntries(std::string_view prefix = "") {
  // The prefix goes before each entry name, "./" for example. Of the three zip members two end in
  // .sql and one does not. The web archive is random data, which hardly compresses, and its 300000
  // bytes are what exceeds the unpacked-bytes limit in the Failures test.
  std::string p(prefix);
  return {
      tarDir(p + "clients"),
      tarFile(p + "clients/alice/info.xml", backupClientInfo("Alice", "Smith", "Alice Co")),
      tarFile(p + "clients/alice/domains/ex.example/info.xml", kBackupDomainInfo),
      tarFile(p + "clients/alice/domains/ex.example/databases/shop.zip",
              zipArchive({{"dump/shop.sql", "CREATE TABLE t(i int);"}, {"readme.txt", "x"}, {"more.sql", "--"}})),
      tarFile(p + "clients/alice/domains/ex.example/content.tgz", hd::test::randomBytes(300000)),
      tarFile(p + "clients/alice/domains/ex.example/mail/info/cur/1", "mail"),
  };
}

TEST(AnalyzeBackup, PerClientLayoutFillsTheSite) {
  BackupOptions opt;
  // Needed for the check of the dump text below; without it the Content fields stay empty.
  opt.keepDumpContents = true;
  auto plan = analyzeBackupText(tarGz(backupClientEntries()), opt);
  ASSERT_TRUE(plan) << plan.error().msg;
  EXPECT_EQ(plan->Source, "upload");
  // Every password the run replaces is named.
  const std::string why = ": the backup holds it only as a hash or sealed, or not at all; a new one is set";
  // The order is mailboxes, databases, then FTP. The mailboxes sha and md5 are not named because a
  // mailbox can take over a crypt hash, while a database user or FTP login needs the plain text.
  // The database without a user and the unused second user of shop give no warning either.
  EXPECT_EQ(plan->Warnings, (std::vector<std::string>{"password of mailbox aes@ex.example not carried over" + why,
                                                      "password of mailbox none@ex.example not carried over" + why,
                                                      "password of database user h not carried over" + why,
                                                      "password of FTP login ftp2 not carried over" + why}));
  ASSERT_EQ(plan->Customers.size(), 1u);
  const auto& c = plan->Customers[0];
  // The login comes from the directory name; the document itself says "x".
  EXPECT_EQ(c.PleskLogin, "alice");
  EXPECT_EQ(c.FirstName, "Alice");
  EXPECT_EQ(c.Company, "Alice Co");
  ASSERT_EQ(c.Sites.size(), 1u);
  const auto& s = c.Sites[0];
  EXPECT_EQ(s.Domain, "ex.example");
  EXPECT_EQ(s.PhpVersion, "8.1");  // the last property, the handler mapped to its version

  struct Box {
    const char* address;
    std::int64_t quota;
    const char* plain;
    const char* hash;
    bool reset;
  };
  // Quotas are divided by 1024 and truncated, so 1048576 gives 1024 and 1000 gives 0. The values
  // -1, "x" and 0 all give 512. A crypt hash gets the scheme name in front that matches its $6$ or
  // $1$ marker, and needs no reset.
  const Box boxes[] = {
      {"info@ex.example", 1024, "secret", "", false},
      {"sha@ex.example", 0, "", "{SHA512-CRYPT}$6$salt$hash", false},
      {"md5@ex.example", 512, "", "{MD5-CRYPT}$1$salt$hash", false},
      {"aes@ex.example", 512, "", "", true},  // encrypted without the key: a reset, never a hash
      {"none@ex.example", 512, "", "", true},
  };
  ASSERT_EQ(s.Mailboxes.size(), std::size(boxes));
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    SCOPED_TRACE(boxes[i].address);
    EXPECT_EQ(s.Mailboxes[i].Address, boxes[i].address);
    EXPECT_EQ(s.Mailboxes[i].QuotaMB, boxes[i].quota);
    EXPECT_EQ(s.Mailboxes[i].PasswordPlain, boxes[i].plain);
    EXPECT_EQ(s.Mailboxes[i].DovecotHash, boxes[i].hash);
    EXPECT_EQ(s.Mailboxes[i].NeedsReset, boxes[i].reset);
  }
  // The alias office becomes a forwarder to its own mailbox and comes before the redirect.
  ASSERT_EQ(s.Forwarders.size(), 2u);
  EXPECT_EQ(s.Forwarders[0].Source, "office@ex.example");
  EXPECT_EQ(s.Forwarders[0].Destination, "info@ex.example");
  EXPECT_EQ(s.Forwarders[1].Destination, "boss@elsewhere.example");

  ASSERT_EQ(s.Databases.size(), 3u);
  // Of the two users of shop the first is taken.
  EXPECT_EQ(s.Databases[0].User, "shopuser");
  EXPECT_EQ(s.Databases[0].Password, "dbpass");
  EXPECT_TRUE(s.Databases[1].NeedsReset);
  EXPECT_TRUE(s.Databases[1].Password.empty());
  EXPECT_TRUE(s.Databases[2].User.empty());
  // No user means no password to replace, so an empty password alone does not ask for a reset.
  EXPECT_FALSE(s.Databases[2].NeedsReset);

  ASSERT_EQ(s.DNSRecords.size(), 2u);
  // Record types are put in upper case in this layout, and a record without a TTL gets 3600.
  EXPECT_EQ(s.DNSRecords[0].Type, "A");
  EXPECT_EQ(s.DNSRecords[1].Type, "MX");
  EXPECT_EQ(s.DNSRecords[1].TTL, 3600);
  ASSERT_EQ(s.FTPAccounts.size(), 2u);
  EXPECT_EQ(s.FTPAccounts[0].Password, "ftppw");
  EXPECT_TRUE(s.FTPAccounts[1].NeedsReset);
  ASSERT_EQ(s.CronJobs.size(), 1u);
  // The five time fields are joined in crontab order: minute, hour, day of month, month, day of
  // week.
  EXPECT_EQ(s.CronJobs[0].Schedule, "5 * * * 1");

  ASSERT_EQ(s.SQLDumps.size(), 2u);  // zip-directory order, the text member skipped
  // The database name is the member's file name without directory and extension: dump/shop.sql
  // gives shop.
  EXPECT_EQ(s.SQLDumps[0].DBName, "shop");
  EXPECT_EQ(s.SQLDumps[0].Content, "CREATE TABLE t(i int);");
  EXPECT_EQ(s.SQLDumps[1].DBName, "more");
  // These are references to archive entries, not contents. The mail reference ends in a slash
  // because it names a directory, found here through a single file beneath it.
  EXPECT_EQ(s.WebFilesRef, "clients/alice/domains/ex.example/content.tgz");
  EXPECT_EQ(s.MailFilesRef, "clients/alice/domains/ex.example/mail/");
}

// The archive's "type" decides plain or hash, whatever the value looks like; without it the
// value's form does. A reference to U+0000 no longer cuts the value holding it.
TEST(AnalyzeBackup, PasswordTypesAndNULReferences) {
  // The values are chosen to look like something other than their type: "$ecret" and "{ftp}pw"
  // begin like hashes but are marked plain. The redirect holds a decimal and a hexadecimal
  // reference to U+0000, so both spellings are covered.
  const char* domain = R"(<data><mail>
  <mailname><name>dollar</name><password type="plain">$ecret</password></mailname>
  <mailname><name>brace</name><password type="plain">{Tr0ub4dor}&amp;3</password></mailname>
  <mailname><name>sha</name><password type="crypt">$6$salt$hash</password></mailname>
  <mailname><name>sealed</name><password type="sym">$AES-128-CBC$aXY=$Y3Q=</password></mailname>
  <mailname><name>empty</name><password type="plain"></password></mailname>
  <redirect><name>sales</name><redirect>a@x.example&#0;,b@y.example&#x000;</redirect></redirect>
 </mail>
 <databases><database><name>shop</name><user><login>u1</login><password type="plain">$dbpass</password></user>
  <user><login>u2</login><password type="crypt">plainlooking</password></user></database></databases>
 <ftpusers><ftpuser><login>f1</login><password type="plain">{ftp}pw</password></ftpuser>
  <ftpuser><login>f2</login><password type="crypt">$1$s$h</password></ftpuser></ftpusers>
</data>)";
  auto plan = analyzeBackupText(tarGz({tarFile("clients/alice/info.xml", backupClientInfo("A", "B", "")),
                                       tarFile("clients/alice/domains/ex.example/info.xml", domain)}));
  ASSERT_TRUE(plan) << plan.error().msg;
  const auto& s = plan->Customers.at(0).Sites.at(0);
  struct Box {
    const char* plain;
    const char* hash;
    bool reset;
  };
  // The &amp; in the second password is decoded to a plain ampersand. The sealed value has no key
  // here and the last one is empty, so both end as a reset with nothing carried over.
  const Box boxes[] = {
      {"$ecret", "", false}, {"{Tr0ub4dor}&3", "", false}, {"", "{SHA512-CRYPT}$6$salt$hash", false},
      {"", "", true},        {"", "", true},
  };
  ASSERT_EQ(s.Mailboxes.size(), std::size(boxes));
  for (std::size_t i = 0; i < std::size(boxes); ++i) {
    SCOPED_TRACE(s.Mailboxes[i].Address);
    EXPECT_EQ(s.Mailboxes[i].PasswordPlain, boxes[i].plain);
    EXPECT_EQ(s.Mailboxes[i].DovecotHash, boxes[i].hash);
    EXPECT_EQ(s.Mailboxes[i].NeedsReset, boxes[i].reset);
  }
  ASSERT_EQ(s.Forwarders.size(), 1u);
  // Each NUL reference becomes U+FFFD, and the text after the first one survives, including the
  // second address.
  EXPECT_EQ(s.Forwarders[0].Destination, "a@x.example\uFFFD,b@y.example\uFFFD");
  ASSERT_EQ(s.Databases.at(0).User, "u1");
  EXPECT_EQ(s.Databases[0].Password, "$dbpass");
  EXPECT_FALSE(s.Databases[0].NeedsReset);
  ASSERT_EQ(s.FTPAccounts.size(), 2u);
  EXPECT_EQ(s.FTPAccounts[0].Password, "{ftp}pw");
  // An FTP login has no place for a hash, so a crypt value leaves the password empty and asks for
  // a reset.
  EXPECT_TRUE(s.FTPAccounts[1].NeedsReset);
  EXPECT_TRUE(s.FTPAccounts[1].Password.empty());
}

TEST(AnalyzeBackup, PlainTarGzipAndTinyPiecesGiveOnePlan) {
  auto entries = backupClientEntries();
  auto gz = analyzeBackupText(tarGz(entries));
  ASSERT_TRUE(gz) << gz.error().msg;
  auto want = planToText(*gz);
  // The first pair changes the packing and keeps the piece size; the second keeps the packing and
  // delivers single bytes. With those the two gzip marker bytes arrive in separate pieces, so
  // recognising the format and reading tar headers must not rely on how the stream is cut.
  for (auto [data, chunk] : {std::pair{tarArchive(entries), std::size_t{4096}}, std::pair{tarGz(entries), std::size_t{1}}}) {
    auto plan = analyzeBackupText(data, {}, chunk);
    ASSERT_TRUE(plan) << plan.error().msg;
    // Comparing the text form covers the whole plan, not just chosen fields.
    EXPECT_EQ(*planToText(*plan), *want);
  }
  // Without being asked, dumps keep their names only.
  EXPECT_TRUE(gz->Customers[0].Sites[0].SQLDumps[0].Content.empty());
  EXPECT_EQ(gz->Customers[0].Sites[0].SQLDumps[0].DBName, "shop");
}

TEST(AnalyzeBackup, DotSlashNamesReadInThePerClientLayout) {
  auto plan = analyzeBackupText(tarGz(backupClientEntries("./")));
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Customers.size(), 1u);
  // The reference keeps the "./", so it still equals the entry's name in the archive.
  EXPECT_EQ(plan->Customers[0].Sites[0].WebFilesRef, "./clients/alice/domains/ex.example/content.tgz");
}

TEST(AnalyzeBackup, StubCustomerAndWarnings) {
  auto brokenZip = zipArchive({{"a.sql", "SELECT 'intact-bytes-here';"}});
  // Finding the text in the zip bytes requires that the member is stored uncompressed. The
  // assertion below stops the test if it is not, before npos is used as an index.
  auto at = brokenZip.find("intact-bytes-here");
  ASSERT_NE(at, std::string::npos);
  brokenZip[at] = 'X';  // the member's checksum no longer matches
  // Three things go wrong here: the client document is cut off, the zip is damaged, and the
  // document of two.example has the wrong root element. Only two.example loses its site;
  // one.example and three.example remain, under a customer made up from the directory name.
  auto plan = analyzeBackupText(tarGz({
      tarFile("clients/bob/info.xml", "<data><gen_info>"),
      tarFile("clients/bob/domains/one.example/info.xml", "<data/>"),
      tarFile("clients/bob/domains/one.example/databases/a.zip", brokenZip),
      tarFile("clients/bob/domains/one.example/mail.tgz", "x"),
      tarFile("clients/bob/domains/one.example/mail/x", "x"),
      tarFile("clients/bob/domains/two.example/info.xml", "<other/>"),
      tarFile("clients/bob/domains/three.example/info.xml", "<data/>"),
  }));
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Customers.size(), 1u);
  const auto& c = plan->Customers[0];
  // The stub needs an address, so one is formed from the login and a fixed internal domain.
  EXPECT_EQ(c.Email, "bob@import.internal");
  ASSERT_EQ(c.Sites.size(), 2u);
  EXPECT_TRUE(c.Sites[0].SQLDumps.empty());
  // Both mail.tgz and a mail directory exist for this domain, and the entry under mail/ that
  // follows does not replace the archive.
  EXPECT_EQ(c.Sites[0].MailFilesRef, "clients/bob/domains/one.example/mail.tgz");
  // The order is part of the check: client document and zip first, then the stub customer, then
  // the domain document. The assertion on the size also guards the indexes below.
  ASSERT_EQ(plan->Warnings.size(), 4u);
  EXPECT_TRUE(plan->Warnings[0].starts_with("could not parse client info at clients/bob/info.xml: ")) << plan->Warnings[0];
  EXPECT_TRUE(plan->Warnings[1].starts_with("could not extract SQL from clients/bob/domains/one.example/databases/a.zip: "))
      << plan->Warnings[1];
  EXPECT_EQ(plan->Warnings[2], "no client info found for login \"bob\" \u2014 stub customer created");
  EXPECT_TRUE(plan->Warnings[3].starts_with("could not parse domain info at clients/bob/domains/two.example/info.xml: "));
}

TEST(AnalyzeBackup, MigrationDumpLayout) {
  // The three listed domains differ in what the archive has for them: a good document, none at all
  // and a broken one. The contact has two spaces between the names, which shows where it is split.
  const char* client = R"(<migration-dump><client id="1" name="carol" contact="Carol  Jones">
    <preferences><pinfo name="email">carol@ex.example</pinfo><pinfo name="name"></pinfo></preferences>
    <domains><domain-info name="c.example" guid="g"/><domain-info name="missing.example"/>
     <domain-info name="bad.example"/></domains></client></migration-dump>)";
  // The empty DNS type, the empty forwarding address and the mailbox and forwarding marked
  // enabled="false" must each leave no trace in the plan. The database password is marked crypt,
  // so it cannot be carried over.
  const char* domain = R"(<migration-dump><domain name="c.example">
    <properties><dns-zone><dnsrec type="a" src="www" dst="192.0.2.9"/><dnsrec type="" src="x" dst="y"/></dns-zone></properties>
    <mailsystem><mail>
     <mailname name="m"><mailbox enabled="true" quota="-1"/><password type="plain">pw</password>
      <forwarding enabled="true"><address>x@y.example</address><address></address></forwarding></mailname>
     <mailname name="off"><mailbox enabled="false"/><forwarding enabled="false"><address>z@y.example</address></forwarding></mailname>
    </mail></mailsystem>
    <databases><database name="db1" type="mysql"><dbuser name="u1"><password type="crypt">$x</password></dbuser></database></databases>
   </domain></migration-dump>)";
  // notes.xml has another root element and must be passed over without ending the search for a
  // dump. later.xml is a valid dump, but carol.xml comes before it.
  auto plan = analyzeBackupText(tarGz({
      tarFile("notes.xml", "<backup/>"),
      tarFile("carol.xml", client),
      tarFile("domains/c.example/c.example.xml", domain),
      tarFile("domains/c.example/backup_user-data_1.tgz", "x"),
      tarFile("domains/bad.example/bad.xml", "<migration-dump"),
      tarFile("later.xml", "<migration-dump><client name=\"dave\"/></migration-dump>"),
  }));
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Customers.size(), 1u);  // the first dump ends the analysis
  const auto& c = plan->Customers[0];
  EXPECT_EQ(c.PleskLogin, "carol");
  EXPECT_EQ(c.FirstName, "Carol");
  // The contact is split at the first space, so the second one stays at the front of the last
  // name.
  EXPECT_EQ(c.LastName, " Jones");
  EXPECT_EQ(c.Email, "carol@ex.example");
  ASSERT_EQ(c.Sites.size(), 1u);
  const auto& s = c.Sites[0];
  ASSERT_EQ(s.DNSRecords.size(), 1u);
  // Unlike in the per-client layout, the record type keeps its lower case here.
  EXPECT_EQ(s.DNSRecords[0].Type, "a");
  ASSERT_EQ(s.Mailboxes.size(), 1u);
  // The quota -1 gives 0 in this layout, whereas the per-client documents turn -1 into 512.
  EXPECT_EQ(s.Mailboxes[0].QuotaMB, 0);
  EXPECT_EQ(s.Mailboxes[0].PasswordPlain, "pw");
  ASSERT_EQ(s.Forwarders.size(), 1u);
  EXPECT_EQ(s.Forwarders[0].Source, "m@c.example");
  ASSERT_EQ(s.Databases.size(), 1u);
  EXPECT_EQ(s.Databases[0].User, "u1");
  EXPECT_TRUE(s.Databases[0].NeedsReset);
  EXPECT_EQ(s.WebFilesRef, "domains/c.example/backup_user-data_1.tgz");
  // Only bad.example is reported as unreadable. The domain missing.example, which has no document
  // in the archive, is skipped without a warning.
  ASSERT_EQ(plan->Warnings.size(), 2u);
  EXPECT_TRUE(plan->Warnings[0].starts_with("password of database user u1 not carried over: ")) << plan->Warnings[0];
  EXPECT_TRUE(plan->Warnings[1].starts_with("could not parse domain bad.example: "));
}

TEST(AnalyzeBackup, RefusedNamesAndDocuments) {
  // Entities are refused, not expanded: the client's document does not parse.
  const char* entity = R"(<?xml version="1.0"?><!DOCTYPE data [<!ENTITY x "Mallory">]><data><gen_info><fname>&x;</fname></gen_info></data>)";
  // Only the two entries under clients/eve are accepted. The others hold a ".." step, a control
  // character or a leading slash in their names and must yield neither a customer nor a site.
  auto plan = analyzeBackupText(tarGz({
      tarFile("clients/eve/info.xml", entity),
      tarFile("clients/eve/domains/e.example/info.xml", "<data/>"),
      tarFile("x/clients/../domains/evil.example/info.xml", "<data/>"),
      tarFile("x/clients/mallory/domains/bad\x01.example/info.xml", "<data/>"),
      tarFile("/clients/root/domains/r.example/info.xml", "<data/>"),
  }));
  ASSERT_TRUE(plan) << plan.error().msg;
  ASSERT_EQ(plan->Customers.size(), 1u);
  EXPECT_EQ(plan->Customers[0].PleskLogin, "eve");
  // The name is empty, so neither the entity's text nor its unexpanded reference reached the plan.
  // The customer exists because the directory name is enough for a stub.
  EXPECT_EQ(plan->Customers[0].FirstName, "");
  ASSERT_EQ(plan->Customers[0].Sites.size(), 1u);
  EXPECT_EQ(plan->Customers[0].Sites[0].Domain, "e.example");
  ASSERT_FALSE(plan->Warnings.empty());
  EXPECT_NE(plan->Warnings[0].find("entities"), std::string::npos) << plan->Warnings[0];
}

TEST(AnalyzeBackup, PHPValues) {
  struct Case {
    const char* value;
    const char* want;
  };
  // A handler name needs two digits between the prefix and the dash, so "plesk-php8-x" gives
  // nothing. A plain "8.0" is kept as it is, but "8.x" is not numeric and is dropped.
  const Case cases[] = {{"plesk-php82-fpm", "8.2"}, {"8.0", "8.0"}, {"fastcgi", ""}, {"plesk-php8-x", ""}, {"8.x", ""}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto doc = fmt::format(
        "<data><hosting><vrt_hst><property><name>php_handler_id</name><value>{}</value></property>"
        "</vrt_hst></hosting></data>",
        tc.value);
    // This archive has no client document, so the customer is a stub; the site and its PHP version
    // are filled all the same.
    auto plan = analyzeBackupText(tarArchive({tarFile("clients/a/domains/a.example/info.xml", doc)}));
    ASSERT_TRUE(plan) << plan.error().msg;
    EXPECT_EQ(plan->Customers[0].Sites[0].PhpVersion, tc.want);
  }
}

TEST(AnalyzeBackup, Failures) {
  // Starts from the default options and lets the passed function alter one limit, so each limit
  // case fails for that limit alone.
  auto withLimits = [](auto change) {
    BackupOptions o;
    change(o.limits);
    o.keepDumpContents = true;
    return o;
  };
  auto big = backupClientEntries();
  struct Case {
    const char* name;
    std::string archive;
    BackupOptions opt;
    std::string want;  // prefix of the error
  };
  // A single byte is too short to recognise the format, and 1024 letters make two tar blocks
  // without a valid header. The broken gzip has a correct start and fails while unpacking. For the
  // limits, the standard archive has six entries, a client document of 139 bytes, a domain
  // document that takes the kept total past 1000, and 300000 bytes of web data.
  const Case cases[] = {
      {"one byte", "\x1f", {}, "read backup header: "},
      {"not an archive", std::string(1024, 'x'), {}, "read backup tar: "},
      {"broken gzip", std::string("\x1f\x8b\x08") + std::string(100, 'x'), {}, "decompress backup: "},
      {"no customers", tarGz({tarFile("readme.txt", "x")}), {},
       "no customers found in backup archive \u2014 is this a valid Plesk backup?"},
      {"entries", tarGz(big), withLimits([](BackupLimits& l) { l.maxEntries = 3; }), "backup has more than 3 entries"},
      {"document", tarGz(big), withLimits([](BackupLimits& l) { l.maxDocumentBytes = 100; }),
       "backup document clients/alice/info.xml exceeds 100 bytes"},
      {"kept", tarGz(big), withLimits([](BackupLimits& l) { l.maxKeptBytes = 1000; }),
       "backup documents and dumps exceed 1000 bytes in total"},
      {"read", tarGz(big), withLimits([](BackupLimits& l) { l.maxReadBytes = 100000; }),
       "backup exceeds 100000 bytes unpacked"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto plan = analyzeBackupText(tc.archive, tc.opt);
    ASSERT_FALSE(plan);
    EXPECT_TRUE(plan.error().msg.starts_with(tc.want)) << plan.error().msg;
  }
}

// A zip member that compresses to almost nothing: its bytes in the temporary file count
// toward the kept limit, so the analysis ends with the zip's own error long before the
// file grows past it. The process may write no file larger than the limit and a margin
// meanwhile: a write past it fails ("File too large") instead of the limit's error.
TEST(AnalyzeBackup, AZipMemberNeverFillsTheTemporaryDirectory) {
  constexpr std::uint64_t kLimit = 1 << 20;
  auto entries = backupClientEntries();
  // 16 MiB of zeros is no valid zip, but the limit is reached while the bytes are being held,
  // before the content matters. As the last entry it is met after the other documents have been
  // counted.
  entries.push_back(tarFile("clients/alice/domains/ex.example/databases/x.zip", std::string(16 << 20, '\0')));
  const auto archive = tarGz(entries);
  // The packed archive is under 512 KiB, so the limit can only be exceeded by unpacked bytes.
  ASSERT_LT(archive.size(), kLimit / 2);
  BackupOptions opt;
  opt.limits.maxKeptBytes = kLimit;

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit capped = old;
  // 1 MiB plus 256 KiB is 1310720 bytes. Only the soft limit is lowered; the hard limit stays, so
  // the old value can be restored without privileges.
  capped.rlim_cur = kLimit + (256 << 10);
  // By default SIGXFSZ ends the process. When it is ignored, a write past the limit returns an
  // error instead, which would then show up in the message.
  auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  // No assertion may stand between setting and restoring the limit: a failing ASSERT returns at
  // once and would leave the cap on for the tests that follow.
  auto plan = analyzeBackupText(archive, opt);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldSignal);

  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, fmt::format("backup zip clients/alice/domains/ex.example/databases/x.zip exceeds {} "
                                          "bytes with the documents and dumps kept",
                                          kLimit));
}

// A zip is held under TMPDIR: one that cannot be written to ends the analysis there.
TEST(AnalyzeBackup, ZipsAreHeldUnderTMPDIR) {
  const char* old = std::getenv("TMPDIR");
  // The value is copied because setenv may change or release the text that getenv pointed to.
  // Afterwards the pointer only tells whether the variable was set.
  const std::string saved = old ? old : "";
  const auto archive = tarGz(backupClientEntries());
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "control: a directory" : "a missing directory");
    // temp_directory_path reads TMPDIR itself, so the variable must have its old value again
    // before the second round gets here. The process id keeps test processes running at the same
    // time apart.
    auto dir = std::filesystem::temp_directory_path() / fmt::format("hd-backup-tmpdir-{}", ::getpid());
    std::filesystem::remove_all(dir);
    if (writable) std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto plan = analyzeBackupText(archive);
    // Restored before the assertions, since a failing ASSERT leaves the function. A variable that
    // was not set is removed instead of being set to an empty string.
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::filesystem::remove_all(dir);
    // The writable round shows that the archive is otherwise fine, so the failure in the other
    // round comes from the missing directory.
    if (writable) {
      EXPECT_TRUE(plan) << plan.error().msg;
    } else {
      ASSERT_FALSE(plan);
      EXPECT_NE(plan.error().msg.find("temporary file: "), std::string::npos) << plan.error().msg;
    }
  }
}

TEST(AnalyzeBackup, StopsWhenCancelled) {
  auto data = tarGz(backupClientEntries());
  CancelToken token;
  token.cancel();
  // Calls AnalyzeBackup directly because the helper passes a token that is never cancelled. This
  // one is cancelled before the start, so a complete archive still gives no plan.
  auto plan = AnalyzeBackup(backupChunks(data), {}, token);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().msg, "analysis cancelled");
}

}  // namespace
}  // namespace hd::services::plesk
