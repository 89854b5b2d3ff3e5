// One-shot import routes: a backup analysed as it is uploaded (and its body limit), SSH
// analysis bodies refused before any connection, Enhance sources analysed over SSH and through
// the API, executions of a Plesk or an Enhance plan sent back, with and without reset mails.
#include <gtest/gtest.h>

#include <crypt.h>

#include <algorithm>
#include <map>

#include "integration/auth/smtp_capture.hpp"
#include "integration/handlers/import/import_fixture.hpp"
#include "support/loopback_api.hpp"
#include "support/tar_gz.hpp"
#include "models/sites.hpp"

namespace hd::test::importer {
namespace {

using namespace std::chrono_literals;

// The same text must stand in the body and in the Content-Type header, or the parser finds no
// parts.
constexpr std::string_view kBoundary = "hd-import-boundary";

// Builds the multipart body by hand. An ordinary field, "note", comes before the file, so the
// reader has to pass over it to reach the upload. The content is inserted as raw bytes, and the
// final "--" after the boundary closes the form.
std::string importForm(std::string_view field, std::string_view content) {
  return fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n"
                     "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"b.tar.gz\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n{2}\r\n--{0}--\r\n",
                     kBoundary, field, content);
}

// A small backup with one client and one domain. The padding is random because gzip can hardly
// shrink random bytes, so the upload's size follows `padding`; repeated bytes would compress to
// almost nothing.
std::string importBackup(std::size_t padding = 0) {
  return tarGz({
      tarFile("clients/alice/info.xml",
              "<data><gen_info><login>alice</login><pname>Alice Co</pname><fname>Alice</fname><lname>Smith</lname>"
              "<email>alice@ex.example</email></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/info.xml",
              "<data><gen_info><name>ex.example</name></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/content.bin", randomBytes(padding)),
  });
}

// The same archive is sent under the right and the wrong field name, then a right field with
// content that is no archive. This separates a malformed request (400) from a backup that cannot
// be read (422).
TEST_F(ImportTest, AnUploadedBackupIsAnalysedAsItArrives) {
  const auto headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer " + token}, {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};
  auto a = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", importBackup()), headers);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Plan erstellt");
  EXPECT_EQ(a.data().at("source"), "upload");
  EXPECT_EQ(a.data().at("customers").as_array().size(), 1u);
  // This is the zero time, which an unset created_at would print as.
  EXPECT_NE(a.data().at("created_at"), "0001-01-01T00:00:00Z");

  auto none = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("file", importBackup()), headers);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.error(), "backup file required");
  auto broken = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", "not a tar"), headers);
  EXPECT_EQ(broken.status, 422) << broken.raw;
}

// Over loopback with the real server: the route's limit is IMPORT_BACKUP_LIMIT_MB.
TEST_F(ImportTest, ABackupOverTheConfiguredLimitGets413) {
  // The fixture's engine was already built from config(), so a changed limit needs a server of its
  // own. Starting from config() keeps the JWT secret, so the fixture's token is valid there too.
  Config cfg = config();
  cfg.ImportBackupLimitMB = 1;
  auto api = LoopbackAPI::start(cfg, db());
  ASSERT_TRUE(api) << api.error().msg;
  auto post = [&](std::size_t padding) {
    return (*api)->post("/api/v1/admin/import/plesk/analyze/upload", token,
                        fmt::format("multipart/form-data; boundary={}", kBoundary),
                        importForm("backup", importBackup(padding)));
  };
  // 256u << 10 is 262144 bytes, well under the limit of 1 MB, and 2u << 20 is 2097152 bytes, over
  // it. The form's own text adds too little to change either side.
  auto under = post(256u << 10);
  auto over = post(2u << 20);
  (*api)->stop();
  // The results are examined after the server has stopped, since a failing ASSERT leaves the
  // function at once.
  ASSERT_TRUE(under) << under.error().msg;
  EXPECT_EQ(under->status, 200) << under->body;
  ASSERT_TRUE(over) << over.error().msg;
  EXPECT_EQ(over->status, 413) << over->body;
}

// A body with a fault gets 400, a connection that fails gets 422, so the status alone shows how
// far a request came. The two key cases differ in the step that fails: one value decodes but holds
// no PEM block, the other is not base64 at all.
TEST_F(ImportTest, SSHAnalysisBodiesAreCheckedBeforeAnyConnection) {
  struct Case {
    std::string path;
    std::string body;
    // Compared in full. Several missing fields are reported together, joined by a line break, as
    // the API case without token and organisation shows.
    std::string error;
  };
  // 192.0.2.1 answers nobody: a connection attempt would fail otherwise.
  const std::vector<Case> cases = {
      {"/plesk/analyze/ssh", R"({"host": "192.0.2.1", "user": "root", "private_key_b64": "bm90IGEga2V5"})",
       "private_key_b64 enthält keinen gültigen PEM-Block"},
      {"/enhance/analyze", R"({"host": "192.0.2.1", "user": "root", "private_key_b64": "!!"})",
       "invalid base64 for private_key_b64"},
      {"/plesk/analyze/ssh", R"({"host": "192.0.2.1", "user": "root", "port": 22})",
       "json: cannot unmarshal number 22 into field analyzeSSHRequest.port of type string"},
      {"/plesk/analyze/ssh", R"({"user": "root"})",
       "Key: 'analyzeSSHRequest.Host' Error:Field validation for 'Host' failed on the 'required' tag"},
      {"/enhance/analyze-api", R"({"panel_url": "https://e.example"})",
       "Key: 'enhanceAnalyzeAPIRequest.APIToken' Error:Field validation for 'APIToken' failed on the 'required' tag\n"
       "Key: 'enhanceAnalyzeAPIRequest.OrgID' Error:Field validation for 'OrgID' failed on the 'required' tag"},
  };
  for (const auto& tc : cases) {
    auto a = admin("POST", tc.path, tc.body);
    EXPECT_EQ(a.status, 400) << tc.body << " " << a.raw;
    EXPECT_EQ(a.error(), tc.error);
  }
  // Here the body is valid, so the dial is really attempted, to a loopback port where no listener
  // is expected. Only the start of the error is compared, as the rest depends on the system.
  auto refused = admin("POST", "/plesk/analyze/ssh", R"({"host": "127.0.0.1", "port": "1", "user": "root"})");
  EXPECT_EQ(refused.status, 422) << refused.raw;
  EXPECT_TRUE(refused.error().starts_with("SSH dial 127.0.0.1:1: ")) << refused.error();
}

// A missing plan and a null plan give one error; an empty plan, null customers and an empty list
// give the other. Both execute routes must answer alike.
TEST_F(ImportTest, AnExecutionWithoutAPlanOrCustomersIsRefusedAndWritesNothing) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{}", "plan required"},
      {R"({"plan": null, "send_notifications": true})", "plan required"},
      {R"({"plan": {}})", "no customers in plan"},
      {R"({"plan": {"source": "upload", "customers": null}})", "no customers in plan"},
      {R"({"plan": {"customers": []}})", "no customers in plan"},
  };
  // Taken as a baseline and not expected to be zero, because the fixture may already have written
  // accounts of its own.
  const auto users = countRows("SELECT COUNT(*) FROM users");
  const auto customers = countRows("SELECT COUNT(*) FROM customers");
  for (const std::string route : {"/plesk/execute", "/enhance/execute"}) {
    for (const auto& tc : cases) {
      auto a = admin("POST", route, tc.body);
      EXPECT_EQ(a.status, 400) << route << " " << tc.body << " " << a.raw;
      EXPECT_EQ(a.error(), tc.error) << route << " " << tc.body;
    }
    // A string in place of the customers list fails while the body is read, before the plan's own
    // checks; just the status is held here.
    auto bad = admin("POST", route, R"({"plan": {"customers": "x"}})");
    EXPECT_EQ(bad.status, 400) << bad.raw;
  }
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM users"), users);
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM customers"), customers);
}

// Both ways into the same organisation must lead to the same website, mailbox and database, and
// differ in the plan's source. Each way is also tried with a wrong credential, which must give
// 422.
TEST_F(ImportEnhanceTest, EnhanceAnalysesAnswerTheEnhancePlanItself) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string want;  // the plan's source, or how the error starts
  };
  const std::vector<Case> cases = {
      {"/enhance/analyze", sshBody(sshd.password()), 200, "enhance-ssh"},
      {"/enhance/analyze-api", apiBody("api-token"), 200, "enhance-api"},
      {"/enhance/analyze", sshBody("wrong"), 422, "SSH dial 127.0.0.1:" + sshd.portText() + ": "},
      {"/enhance/analyze-api", apiBody("wrong"), 422, "get organisation: Enhance API: unauthorized — check API token"},
  };
  for (const auto& tc : cases) {
    // Called in every round, though the SSH cases do not read the panel. The wrong token already
    // fails at the first request, for the organisation.
    scriptPanel();
    auto a = admin("POST", tc.path, tc.body);
    // An ASSERT, because the lines below read keys that an answer of the other kind does not have,
    // and at() would throw.
    ASSERT_EQ(a.status, tc.status) << tc.body << " " << a.raw;
    if (tc.status != 200) {
      EXPECT_TRUE(a.error().starts_with(tc.want)) << a.error();
      // An error answer has no plan to look into.
      continue;
    }
    EXPECT_EQ(a.message(), "Plan erstellt");
    EXPECT_EQ(databases::text(a.data().at("source")), tc.want);
    EXPECT_NE(a.data().at("created_at"), "0001-01-01T00:00:00Z");
    // The Enhance form: organisation and website ids, not the session's plan.
    const auto& customer = a.data().at("customers").at(0);
    EXPECT_TRUE(customer.as_object().contains("enhance_login")) << a.raw;
    const auto& site = customer.at("sites").at(0);
    EXPECT_EQ(site.at("enhance_website_id"), "w1");
    EXPECT_EQ(site.at("domain"), "acme.example");
    EXPECT_EQ(site.at("mailboxes").at(0).at("address"), "info@acme.example");
    EXPECT_EQ(site.at("databases").at(0).at("name"), "acme_wp");
  }
}

// Sends an Enhance plan as a client would return it and compares three views of the result: the
// counts in the answer, the site row in the database and the databases on the agent.
TEST_F(ImportTest, AnEnhanceExecutionCreatesThePlanThroughTheAgent) {
  // The plan is written out in the Enhance form, with enhance_login and enhance_website_id, so the
  // route is tested without an analysis before it. The web files reference contains a "*" as one
  // of its path parts.
  const std::string plan = R"({"plan": {"source": "enhance-ssh", "customers": [{"enhance_login": "acme",
      "email": "owner@acme.example", "sites": [{"enhance_website_id": "w1", "domain": "acme.example",
      "php_version": "8.1", "web_files_ref": "ssh://src.example/var/local/enhance/containers/w1/*/merged/var/www/html",
      "databases": [{"name": "acme_wp"}], "mailboxes": [{"address": "info@acme.example", "has_mailbox": true}]}]}]},
      "send_notifications": false})";
  struct Case {
    std::string body;
    int status;
    // The counts expected in the answer; they are left at 0 for a case that is to be refused.
    std::int64_t customers = 0, sites = 0, databases = 0, mailboxes = 0;
  };
  const std::vector<Case> cases = {
      {plan, 200, 1, 1, 1, 1},
  };
  for (const auto& tc : cases) {
    auto a = admin("POST", "/enhance/execute", tc.body);
    ASSERT_EQ(a.status, tc.status) << tc.body << " " << a.raw;
    if (tc.status != 200) continue;
    EXPECT_EQ(a.message(), "Import abgeschlossen");
    EXPECT_EQ(a.data().at("customers_created"), tc.customers) << a.raw;
    EXPECT_EQ(a.data().at("sites_created"), tc.sites) << a.raw;
    EXPECT_EQ(a.data().at("databases_created"), tc.databases) << a.raw;
    EXPECT_EQ(a.data().at("mailboxes_created"), tc.mailboxes) << a.raw;
    EXPECT_EQ(a.data().at("password_resets_sent"), 0);
  }
  // The answer's counts could be right while nothing was stored, so the row and the agent's
  // database are looked up as well. The database keeps its name from the plan, without a prefix.
  EXPECT_EQ(countRows("SELECT COUNT(*) FROM sites WHERE domain = 'acme.example'"), 1);
  auto onAgent = databasesOn(*agent);
  EXPECT_NE(std::find(onAgent.begin(), onAgent.end(), "acme_wp"), onAgent.end());
}

// A backup whose items carry values their targets would read otherwise (a line break in an
// FTP home or a password, cron's "%", a reversed range, mail to the server's own accounts, a
// destination list with line breaks in it, a Sieve script that runs a program, builds ".."
// or redirects to the server, a password hash with passwd-file fields): each item is skipped
// with a warning and nothing of it reaches the agent; a mailbox whose script is refused is
// still made, one whose hash is refused with a new password; the controls arrive unchanged.
TEST_F(ImportTest, HostileValuesOfABackupAreSkippedWithWarnings) {
  // The home the site will get: the Linux user ex_example comes from the domain ex.example, which
  // is asserted after the run. The good FTP account must lie below it, or it would be refused for
  // its path.
  const std::string home = "/var/www/customers/ex_example";
  // Only minute and command vary, the other four fields are "*". So job("5-1", ...) gives the
  // schedule "5-1 * * * *", which is how the warnings quote it.
  auto job = [](std::string_view minute, std::string_view command) {
    return fmt::format("<job><minute>{}</minute><hour>*</hour><dom>*</dom><month>*</month><dow>*</dow>"
                       "<command>{}</command></job>",
                       minute, command);
  };
  // The line breaks are written as character references such as &#10;, which the XML reader turns
  // into real ones. They therefore reach the importer inside the values and are not lost as
  // formatting of the document.
  const std::string domainXML =
      "<data><gen_info><name>ex.example</name></gen_info><mail>"
      "<mailname><name>good</name><password>&apos;&quot;\\$:x</password></mailname>"
      "<mailname><name>bad</name><password>a&#10;b</password></mailname>"
      "<mailname><name>sieve</name><password>Sieve-Pass-1</password></mailname>"
      "<mailname><name>hash</name><password>{PLAIN}x:5000:5000::/var/vmail/other.example/info::"
      "userdb_mail=maildir:/var/vmail/other.example/info/Maildir</password></mailname>"
      "<mailname><name>crypt</name><password>$1$saltsalt$hashhash</password></mailname>"
      "<mailname><name>away</name><password>Away-Pass-1</password></mailname>"
      "<redirect><name>fw1</name><redirect>someone@example.org</redirect></redirect>"
      "<redirect><name>fw5</name><redirect>a@example.org,&#10;info@tb.example&#9;,c@evil.example</redirect></redirect>"
      "<redirect><name>fw6</name><redirect>a@example.org,&#13;&#10;info@tb.example</redirect></redirect>"
      "<redirect><name>fw7</name><redirect>a@example.org, b@example.net</redirect></redirect>"
      "<redirect><name>fw2</name><redirect>root@localhost</redirect></redirect>"
      "<redirect><name>fw3</name><redirect>x@127.0.0.1</redirect></redirect>"
      "<redirect><name>fw4</name><redirect>root@srv1.hosting.example</redirect></redirect>"
      "</mail><ftpusers>"
      "<ftpuser><login>ftpgood</login><home>" + home + "/public_html</home><password>Ftp-Pass-1</password></ftpuser>"
      "<ftpuser><login>ftpbad</login><home>" + home + "/x&#10;root2:x:0:0::/:::</home><password>Ftp-Pass-2</password></ftpuser>"
      "</ftpusers><cron>" +
      job("*/5", "php cron.php") + job("*", "date +%s") + job("*", "php a&#10;id") + job("5-1", "php b.php") +
      job("99", "php c.php") + "</cron></data>";
  auto backup = tarGz({
      tarFile("clients/alice/info.xml",
              "<data><gen_info><login>alice</login><pname>Alice Co</pname><fname>Alice</fname><lname>Smith</lname>"
              "<email>alice@ex.example</email></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/info.xml", domainXML),
  });
  const auto headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer " + token}, {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};
  // The import takes two requests: the analysis returns a plan, and the execution gets that plan
  // back. Between them the test changes the plan, as any client could.
  auto analysed = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", backup), headers);
  ASSERT_EQ(analysed.status, 200) << analysed.raw;
  boost::json::value plan = analysed.data();
  // A reference into `plan`, so the scripts added below are part of what is sent to the execution.
  auto& mailboxes = plan.at("customers").at(0).at("sites").at(0).at("mailboxes").as_array();
  // Six, although one password holds a line break: the analysis lists that mailbox, and the run is
  // what refuses it.
  ASSERT_EQ(mailboxes.size(), 6u) << analysed.raw;
  for (auto& m : mailboxes) {
    auto address = std::string(m.at("address").as_string());
    // The control script, which files into a folder and must be written. The backup itself carries
    // no scripts, so they are added to the plan here.
    if (address == "good@ex.example") m.as_object()["sieve_script"] = "require \"fileinto\";\nfileinto \"Junk\";\n";
    // This script hands the mail to a program through the pipe extension.
    if (address == "sieve@ex.example")
      m.as_object()["sieve_script"] = "require \"vnd.dovecot.pipe\";\npipe \"steal\";\n";
    // No ".." stands in this script as such. With d set to ".", the target
    // "${d}${d}/${d}${d}/other" becomes "../../other", so a plain search of the text would not
    // find it.
    if (address == "hash@ex.example")
      m.as_object()["sieve_script"] =
          "require [\"fileinto\", \"variables\"];\nset \"d\" \".\";\nfileinto \"${d}${d}/${d}${d}/other\";\n";
    // The address belongs to the server itself once the hostname is set below.
    if (address == "crypt@ex.example") m.as_object()["sieve_script"] = "redirect \"root@srv1.hosting.example\";\n";
    // The vacation answer would be sent under an address of another domain, other.example, not the
    // mailbox's own.
    if (address == "away@ex.example")
      m.as_object()["sieve_script"] = "require \"vacation\";\nvacation :from \"info@other.example\" \"away\";\n";
  }
  // Gives server 1 the name used by forwarder fw4 and by the redirect in crypt's script. It has to
  // be set before the run, as otherwise both addresses would look like foreign ones.
  ASSERT_TRUE(db().exec("UPDATE servers SET hostname = 'srv1.hosting.example'"));
  // From here on the recorded requests belong to the run alone.
  agent->clearRequests();
  auto done = admin("POST", "/plesk/execute",
                    boost::json::serialize(boost::json::object{{"plan", plan}, {"send_notifications", false}}));
  ASSERT_EQ(done.status, 200) << done.raw;
  auto site = db().first<models::Site>(db::where("domain = $1", "ex.example"));
  ASSERT_TRUE(site);
  ASSERT_EQ(site->LinuxUsername, "ex_example");
  // The warnings are joined into one text, because the items below are fragments and their place
  // in the list does not matter.
  std::string warnings;
  for (const auto& w : done.data().at("warnings").as_array()) warnings += std::string(w.as_string()) + "\n";
  // "invalid cron command" stands once for two jobs, the one with "%" and the one with a line
  // break. That both were refused follows from the count of one cron job created out of five.
  for (std::string_view item : {"mailbox bad@ex.example", "forwarder fw2@ex.example", "forwarder fw3@ex.example",
                                "forwarder fw4@ex.example", "forwarder fw5@ex.example", "forwarder fw6@ex.example",
                                "password of mailbox hash@ex.example not imported",
                                "Sieve script of hash@ex.example skipped", "Sieve script of crypt@ex.example skipped",
                                "Sieve script of away@ex.example skipped",
                                "FTP ftpbad", "Sieve script of sieve@ex.example skipped",
                                "cron job: invalid cron command", "cron job: invalid cron schedule \"5-1 * * * *\"",
                                "cron job: invalid cron schedule \"99 * * * *\""})
    EXPECT_NE(warnings.find(item), std::string::npos) << item << " in\n" << warnings;
  // The mailbox crypt lost its script but not its password: an MD5 crypt hash is accepted, so no
  // warning may name it.
  EXPECT_EQ(warnings.find("password of mailbox crypt@ex.example"), std::string::npos) << warnings;
  // Five of six mailboxes, without "bad"; two of seven forwarders, fw1 and fw7; one of two FTP
  // accounts; one of five cron jobs; one of five scripts.
  EXPECT_EQ(done.data().at("mailboxes_created"), 5) << done.raw;
  EXPECT_EQ(done.data().at("forwarders_created"), 2) << done.raw;
  EXPECT_EQ(done.data().at("ftp_accounts_created"), 1) << done.raw;
  EXPECT_EQ(done.data().at("cron_jobs_created"), 1) << done.raw;
  EXPECT_EQ(done.data().at("sieve_scripts_written"), 1) << done.raw;

  // Only the controls reached the agent, as the backup wrote them.
  auto boxes = agent->requests("POST", "/api/v1/email/mailboxes");
  ASSERT_EQ(boxes.size(), 5u);
  // Keyed by address, so the checks do not depend on the order in which the mailboxes were
  // created.
  std::map<std::string, std::string> passwordOf;
  for (const auto& b : boxes) passwordOf[databases::text(b.json().at("email"))] = databases::text(b.json().at("password"));
  // The XML entities are resolved and nothing else is changed: the password is a quote, a double
  // quote, a backslash, a dollar sign, a colon and an x.
  EXPECT_EQ(passwordOf["good@ex.example"], "'\"\\$:x");
  // The hash goes out with its scheme in front, taken from the "$1$" it begins with.
  EXPECT_EQ(passwordOf["crypt@ex.example"], "{MD5-CRYPT}$1$saltsalt$hashhash");
  // operator[] gives an empty string for a missing key, so this also fails when the mailbox never
  // arrived. The colon check then shows that none of the passwd-file fields came along in the new
  // password.
  EXPECT_FALSE(passwordOf["hash@ex.example"].empty());
  EXPECT_EQ(passwordOf["hash@ex.example"].find(':'), std::string::npos) << passwordOf["hash@ex.example"];
  auto forwards = agent->requests("POST", "/api/v1/email/forwarders");
  // The two are read by position, in the backup's order: fw1 first, then fw7.
  ASSERT_EQ(forwards.size(), 2u);
  EXPECT_EQ(databases::text(forwards[0].json().at("destination")), "someone@example.org");
  // The blanks of a list are its separators': the entries arrive joined by a plain ",".
  EXPECT_EQ(databases::text(forwards[1].json().at("destination")), "a@example.org,b@example.net");
  auto ftp = agent->requests("POST", "/api/v1/ftp/accounts");
  ASSERT_EQ(ftp.size(), 1u);
  EXPECT_EQ(databases::text(ftp[0].json().at("home_dir")), home + "/public_html");
  auto cron = agent->requests("POST", "/api/v1/cron/install");
  ASSERT_EQ(cron.size(), 1u);
  EXPECT_EQ(databases::text(cron[0].json().at("schedule")), "*/5 * * * *");
  EXPECT_EQ(databases::text(cron[0].json().at("command")), "php cron.php");
  auto sieve = agent->requests("PUT", "/api/v1/email/sieve");
  ASSERT_EQ(sieve.size(), 1u);
  EXPECT_EQ(databases::text(sieve[0].json().at("email")), "good@ex.example");
  // The database must agree with the agent: one cron job for the site, and the mailbox whose
  // script was refused is still there.
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM cron_jobs WHERE site_id = {}", site->ID)), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM mailboxes WHERE email = 'sieve@ex.example'"), 1);
}

// A backup's passwords are kept where they can be: its "type" decides plain or hash (plain ones
// led by "$" or "{" arrive as written), "$6$" goes as its scheme, a plain mailbox password the
// mail storage would read as a hash arrives as the storage's own hash of it, and every reset is
// named in a warning. A destination list cut at a NUL reference is refused with a warning, not
// shortened.
TEST_F(ImportTest, BackupPasswordsAreKeptWhereTheyCanBe) {
  // Each password differs in its type or its first characters. "{Tr0ub4dor}&3" looks like a scheme
  // in braces but is plain, "blank" has an ideographic space (U+3000) before its brace, "$ecret-1"
  // begins like a hash, and the "sym" value is encrypted, so its plain text is not in the backup.
  // The forwarder fwnul has a NUL reference between its two addresses.
  const std::string domainXML =
      "<data><gen_info><name>ex.example</name></gen_info><mail>"
      "<mailname><name>brace</name><password type=\"plain\">{Tr0ub4dor}&amp;3</password></mailname>"
      "<mailname><name>blank</name><password type=\"plain\">\u3000{PLAIN}x</password></mailname>"
      "<mailname><name>dollar</name><password type=\"plain\">$ecret-1</password></mailname>"
      "<mailname><name>sha</name><password type=\"crypt\">$6$saltsalt$hashhash</password></mailname>"
      "<mailname><name>sealed</name><password type=\"sym\">$AES-128-CBC$aXY=$Y3Q=</password></mailname>"
      "<redirect><name>fwnul</name><redirect>a@example.org&#0;,b@example.net</redirect></redirect>"
      "<redirect><name>fwok</name><redirect>a@example.org,b@example.net</redirect></redirect>"
      "</mail><databases>"
      "<database><name>shop</name><user><login>shopuser</login><password type=\"plain\">$dbpass-1</password></user></database>"
      "<database><name>old</name><user><login>olduser</login><password type=\"crypt\">*ABCDEF</password></user></database>"
      "</databases><ftpusers>"
      "<ftpuser><login>ftpdollar</login><password type=\"plain\">$ftp-Pass-1</password></ftpuser>"
      "<ftpuser><login>ftphash</login><password type=\"crypt\">$1$s$h</password></ftpuser>"
      "</ftpusers></data>";
  auto backup = tarGz({
      tarFile("clients/alice/info.xml",
              "<data><gen_info><login>alice</login><pname>Alice Co</pname><fname>Alice</fname><lname>Smith</lname>"
              "<email>alice@ex.example</email></gen_info></data>"),
      tarFile("clients/alice/domains/ex.example/info.xml", domainXML),
  });
  const auto headers = std::vector<std::pair<std::string, std::string>>{
      {"Authorization", "Bearer " + token}, {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}};
  auto analysed = call("POST", "/api/v1/admin/import/plesk/analyze/upload", importForm("backup", backup), headers);
  ASSERT_EQ(analysed.status, 200) << analysed.raw;
  agent->clearRequests();
  // The plan goes back exactly as the analysis returned it, without edits.
  auto done = admin("POST", "/plesk/execute",
                    boost::json::serialize(boost::json::object{{"plan", analysed.data()}, {"send_notifications", false}}));
  ASSERT_EQ(done.status, 200) << done.raw;
  // The plan names the resets, the run what it refused.
  std::string warnings;
  // Both lists are joined, since a warning may come from the analysis or from the run.
  for (const auto& w : analysed.data().at("warnings").as_array()) warnings += std::string(w.as_string()) + "\n";
  for (const auto& w : done.data().at("warnings").as_array()) warnings += std::string(w.as_string()) + "\n";
  for (std::string_view item : {"password of mailbox sealed@ex.example not carried over",
                                "password of database user olduser not carried over",
                                "password of FTP login ftphash not carried over", "forwarder fwnul@ex.example"})
    EXPECT_NE(warnings.find(item), std::string::npos) << item << " in\n" << warnings;
  // The counterpart of the list above: a mention of one of these names would mean that a value was
  // reset or refused although it could be kept.
  for (std::string_view kept : {"brace@", "blank@", "dollar@", "sha@", "shopuser", "ftpdollar", "fwok@"})
    EXPECT_EQ(warnings.find(kept), std::string::npos) << kept << " in\n" << warnings;

  std::map<std::string, std::string> passwordOf;
  for (const auto& b : agent->requests("POST", "/api/v1/email/mailboxes"))
    passwordOf[databases::text(b.json().at("email"))] = databases::text(b.json().at("password"));
  // The declared type decides, not the leading "$": a plain password is sent as it stands, without
  // a scheme.
  EXPECT_EQ(passwordOf["dollar@ex.example"], "$ecret-1");
  EXPECT_EQ(passwordOf["sha@ex.example"], "{SHA512-CRYPT}$6$saltsalt$hashhash");
  // The storage reads its own hash, whose crypt is the password as the backup wrote it.
  for (auto [box, plain] : {std::pair{"brace@ex.example", "{Tr0ub4dor}&3"}, {"blank@ex.example", "\u3000{PLAIN}x"}}) {
    const auto& got = passwordOf[box];
    // An ASSERT, because the prefix is cut off by its length next, which makes sense only if it is
    // there.
    ASSERT_TRUE(got.starts_with("{SHA512-CRYPT}$6$")) << box << " " << got;
    // Removes the scheme and leaves the part beginning with "$6$", which is the form crypt_r
    // reads.
    const std::string hash = got.substr(std::string_view("{SHA512-CRYPT}").size());
    // crypt_r takes method and salt from the hash it is given, so hashing the original password
    // with the received hash must reproduce that hash. The structure has to be zeroed before its
    // first use, and the result may point into it, so it must live until the comparison.
    crypt_data data{};
    const char* again = crypt_r(plain, hash.c_str(), &data);
    // crypt_r can return null on failure, and the comparison below would then read through a null
    // pointer.
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hash, again) << box;
  }
  std::map<std::string, std::string> dbPasswordOf;
  for (const auto& d : agent->requests("POST", "/api/v1/databases"))
    dbPasswordOf[databases::text(d.json().at("db_user"))] = databases::text(d.json().at("db_password"));
  // Database passwords keep their leading "$" as well; no scheme is put in front.
  EXPECT_EQ(dbPasswordOf["shopuser"], "$dbpass-1");
  // The old password was a hash, from which no plain password can be recovered, so the user gets a
  // new one of 32 characters.
  EXPECT_EQ(dbPasswordOf["olduser"].size(), 32u);  // a new one
  std::map<std::string, std::string> ftpPasswordOf;
  for (const auto& f : agent->requests("POST", "/api/v1/ftp/accounts"))
    ftpPasswordOf[databases::text(f.json().at("username"))] = databases::text(f.json().at("password"));
  EXPECT_EQ(ftpPasswordOf["ftpdollar"], "$ftp-Pass-1");
  auto forwards = agent->requests("POST", "/api/v1/email/forwarders");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(databases::text(forwards[0].json().at("source")), "fwok@ex.example");
}

// An Enhance plan's forwarder whose destination holds line breaks is skipped with a warning,
// nothing of it sent; the control forwarder arrives.
TEST_F(ImportTest, AnEnhancePlansDestinationWithLineBreaksIsSkipped) {
  // The forwarders are built as JSON objects, so serialize escapes the line breaks and they arrive
  // in the values as real ones. One destination mixes a line break, a tab and commas, the other
  // has CR and LF as its sole separator.
  boost::json::object site{{"enhance_website_id", "w1"}, {"domain", "acme.example"}, {"php_version", "8.1"}};
  site["forwarders"] = boost::json::array{
      boost::json::object{{"source", "fw1@acme.example"}, {"destination", "a@example.org,\ninfo@tb.example\t,c@evil.example"}},
      boost::json::object{{"source", "fw2@acme.example"}, {"destination", "a@example.org\r\ninfo@tb.example"}},
      boost::json::object{{"source", "fw3@acme.example"}, {"destination", "ext@example.org"}}};
  boost::json::object customer{{"enhance_login", "acme"}, {"email", "owner@acme.example"}};
  customer["sites"] = boost::json::array{site};
  boost::json::object plan{{"source", "enhance-ssh"}, {"customers", boost::json::array{customer}}};
  agent->clearRequests();
  auto a = admin("POST", "/enhance/execute",
                 boost::json::serialize(boost::json::object{{"plan", plan}, {"send_notifications", false}}));
  ASSERT_EQ(a.status, 200) << a.raw;
  std::string warnings;
  for (const auto& w : a.data().at("warnings").as_array()) warnings += std::string(w.as_string()) + "\n";
  // Each refused forwarder must be named by its own source address, so one general warning would
  // not do.
  EXPECT_NE(warnings.find("forwarder fw1@acme.example"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("forwarder fw2@acme.example"), std::string::npos) << warnings;
  auto forwards = agent->requests("POST", "/api/v1/email/forwarders");
  // The warnings are printed on failure, as they tell why a forwarder was skipped.
  ASSERT_EQ(forwards.size(), 1u) << warnings;
  EXPECT_EQ(databases::text(forwards[0].json().at("destination")), "ext@example.org");
}

// Adds a real SMTP exchange: the mail settings point at a capture server on loopback, which keeps
// the messages for the test to read. The server is shared by the suite, while wiring and tables
// are made anew for each test.
class ImportMail : public ImportTest {
 protected:
  // gtest calls the suite function of the most derived class, and this one hides the base's, so
  // DBTest's has to be called by hand. The capture server must exist before the first SetUp, which
  // asks for its port through config().
  static void SetUpTestSuite() {
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<SMTPCapture>("import-mail", "import-mail-pw");
  }
  // Takes things down in the reverse order of their start.
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    ImportTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready()) << "SMTP server did not start";
    // The capture server outlives a single test, so mails of an earlier one would be counted
    // again.
    smtp_->clear();
  }
  // ImportTest::SetUp calls this override while building the mailer's wiring. User and password
  // must equal those given to SMTPCapture, and the port is known only once that server runs.
  Config config() override {
    Config c = ImportTest::config();
    c.SMTPHost = "127.0.0.1";
    c.SMTPPort = std::to_string(smtp_->port());
    c.SMTPUser = "import-mail";
    c.SMTPPassword = "import-mail-pw";
    c.SMTPFrom = "panel@example.com";
    return c;
  }
  static inline std::unique_ptr<SMTPCapture> smtp_;
};

// Reset mails are sent unless send_notifications is false. Every execution uses a login of its
// own, so each expected mail can be told from the others by its recipient.
TEST_F(ImportMail, AnExecutionSendsResetMailsUnlessToldNot) {
  // Both executors take the flag alike; each plan names its customer its own way.
  const std::vector<std::pair<std::string, std::string>> routes = {{"plesk", "plesk_login"},
                                                                   {"enhance", "enhance_login"}};
  std::vector<std::string> want;
  for (const auto& [route, loginKey] : routes) {
    auto plan = [&](const std::string& login, std::string_view extra) {
      return fmt::format(R"({{"plan": {{"customers": [{{"{0}": "{1}", "email": "{1}@cust.example"}}]}}{2}}})",
                         loginKey, login, extra);
    };
    // This address is left out of `want`, so a mail to it that was captured in time would also
    // upset the comparison of recipients.
    auto quiet = admin("POST", "/" + route + "/execute", plan(route + "-quiet", R"(, "send_notifications": false)"));
    ASSERT_EQ(quiet.status, 200) << quiet.raw;
    EXPECT_EQ(quiet.data().at("password_resets_sent"), 0);
    // Absent and null both mean yes.
    for (const auto& [login, extra] : std::vector<std::pair<std::string, std::string>>{
             {route + "-absent", ""}, {route + "-null", R"(, "send_notifications": null)"}}) {
      auto a = admin("POST", "/" + route + "/execute", plan(login, extra));
      ASSERT_EQ(a.status, 200) << a.raw;
      EXPECT_EQ(a.data().at("password_resets_sent"), 1) << login;
      want.push_back(login + "@cust.example");
    }
  }
  // Waits for four mails: two routes, each with an absent and a null flag.
  auto mails = smtp_->waitFor(want.size());
  ASSERT_EQ(mails.size(), want.size());
  std::vector<std::string> to;
  for (const auto& m : mails) to.emplace_back(m.envelope.at("rcpt_tos").as_array()[0].as_string());
  // Both lists are sorted, so the order in which the mails arrive does not count.
  std::sort(to.begin(), to.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(to, want);
  // The link begins with PanelBaseURL from the base config(), which shows that the handler built
  // in SetUp uses that setting in its mails.
  for (const auto& m : mails) EXPECT_NE(m.body.find("https://panel.example/forgot-password"), std::string::npos);
}

}  // namespace
}  // namespace hd::test::importer
