// The executor with a source host: web, mail and database copies, and the WordPress repair
// over scripted command outputs.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "integration/services/import_executor_fixture.hpp"
#include "models/hosting.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using plesk::CustomerPlan;
using plesk::ImportPlan;
using plesk::SitePlan;

// Runs small plans for the one site a.example with a source host set, then checks the requests the
// fake agent recorded, the warnings, the log and the WordPress rows. Each test passes
// importFromSource to run as its setup; without a source host nothing would be copied. Two tests
// loop over a table of cases in one body, so they call SetUp and resetAgent themselves to start
// each case from emptied tables and a new agent.
class ImportExecutorSource : public ImportExecutorTest {
 protected:
  std::vector<json::value> rsyncBodies() {
    std::vector<json::value> out;
    for (const auto& c : calls("POST", "/api/v1/system/rsync")) out.push_back(c.json());
    return out;
  }
};

// A doc root is used as the copy's source when it lies below /var/www/vhosts/, names something
// there and has no ".." step; the other rows fall back to the domain's own httpdocs. So
// /var/www/vhosts/a.example/site is kept, with a slash added, while /home/a/public gives
// /var/www/vhosts/a.example/httpdocs/.
TEST_F(ImportExecutorSource, WebFilesAreCopiedFromTheDocRootOrTheDomainsHttpdocs) {
  struct Case {
    std::string docRoot, source;
  } cases[] = {
      {"/var/www/vhosts/a.example/site", "/var/www/vhosts/a.example/site/"},
      {"/var/www/vhosts/a.example/httpdocs/", "/var/www/vhosts/a.example/httpdocs/"},
      {"/home/a/public", "/var/www/vhosts/a.example/httpdocs/"},
      {"/var/www/vhosts/../../etc", "/var/www/vhosts/a.example/httpdocs/"},
      {"/var/www/vhosts/a.example/../b.example", "/var/www/vhosts/a.example/httpdocs/"},
      {"", "/var/www/vhosts/a.example/httpdocs/"},
      {"/var/www/vhosts/", "/var/www/vhosts/a.example/httpdocs/"},  // never every account of the source
      {"/var/www/vhosts//", "/var/www/vhosts/a.example/httpdocs/"},
  };
  for (const auto& c : cases) {
    // gtest has already run SetUp once. Calling it again empties domains, import_marks and the
    // other tables, so that each case imports a.example as a new site instead of taking up the
    // previous one.
    SetUp();
    resetAgent();
    auto r = run(importOneCustomer({SitePlan{.Domain = "a.example", .DocRoot = c.docRoot}}), importFromSource);
    EXPECT_EQ(r.Warnings, std::vector<std::string>{}) << c.docRoot;
    EXPECT_TRUE(r.WebFileCommands.empty());
    auto bodies = rsyncBodies();
    ASSERT_EQ(bodies.size(), 3u) << c.docRoot;
    EXPECT_EQ(bodies[0], json::parse(R"({"source_host":"src.example","source_user":"root","source_path":")" + c.source +
                                     R"(","dest_path":"/var/www/customers/a_example/public_html/",
                                     "ssh_password":"ssh-secret","owner_user":"a_example"})"))
        << c.docRoot;
    // private and cgi-bin come from the domain's directory on the source even when the web files
    // come from elsewhere, such as /var/www/vhosts/a.example/site.
    EXPECT_EQ(bodies[1].at("source_path"), "/var/www/vhosts/a.example/private/");
    EXPECT_EQ(bodies[1].at("dest_path"), "/var/www/customers/a_example/private/");
    EXPECT_EQ(bodies[2].at("source_path"), "/var/www/vhosts/a.example/cgi-bin/");
  }
}

// A dump with text goes through the agent's import, once per entry in SQLDumps; a database with no
// dump, or with one that has no text, is pulled from the source over SSH. Here withdump takes the
// first way, emptydump and nodump the second.
TEST_F(ImportExecutorSource, MailIsCopiedTwiceFromTheLowerCasedMaildirAndDatabasesOverSSHOnlyWithoutADump) {
  SitePlan site{.Domain = "a.example"};
  site.Mailboxes = {{.Address = "John.Doe@A.example", .PasswordPlain = "pw", .QuotaMB = 10}};
  site.Databases = {{"withdump", "", "pw", false}, {"emptydump", "", "pw", false}, {"nodump", "", "pw", false}};
  site.SQLDumps = {{"withdump", "CREATE TABLE t (x int);"}, {"withdump", "INSERT INTO t VALUES (1);"},
                   {"emptydump", ""}};
  auto r = run(importOneCustomer({site}), importFromSource);
  EXPECT_EQ(r.Warnings, std::vector<std::string>{});

  auto bodies = rsyncBodies();
  ASSERT_EQ(bodies.size(), 5u);  // the mail twice, then web, private, cgi-bin
  // Only the local part is lower-cased, and only on the source side: mail is read from john.doe
  // and written to John.Doe, while A.example keeps its capital in both paths.
  for (int i : {0, 1}) {
    EXPECT_EQ(bodies[i].at("source_path"), "/var/qmail/mailnames/A.example/john.doe/Maildir/");
    EXPECT_EQ(bodies[i].at("dest_path"), "/var/vmail/A.example/John.Doe/Maildir/");
    EXPECT_EQ(bodies[i].at("owner_user"), "vmail");
  }
  auto conv = calls("POST", "/api/v1/system/courier-to-dovecot");
  ASSERT_EQ(conv.size(), 2u);
  EXPECT_EQ(conv[0].json(),
            json::parse(R"({"maildir_path":"/var/vmail/A.example/John.Doe/Maildir","owner_user":"vmail"})"));

  EXPECT_EQ(calls("POST", "/api/v1/databases/withdump/import").size(), 2u) << "both dumps, in plan order";
  EXPECT_TRUE(calls("POST", "/api/v1/databases/emptydump/import").empty());
  auto ssh = calls("POST", "/api/v1/databases/import-ssh");
  ASSERT_EQ(ssh.size(), 2u);
  EXPECT_EQ(ssh[0].json(), json::parse(R"({"db_name":"emptydump","source_host":"src.example","source_user":"root",
                                          "ssh_password":"ssh-secret"})"));
  EXPECT_EQ(ssh[1].json().at("db_name"), "nodump");
}

// The repair's commands for the site a.example (user a_example).
const std::string kWPFind = "find /var/www/customers/a_example/public_html -maxdepth 1 -name wp-config.php";
// Compared with the recorded command as a whole and used as the key of a scripted reply, so a
// change to quoting or flags in the executor must be repeated here. It replaces the source's
// httpdocs path with the new public_html.
const std::string kWPSearchReplace =
    "sudo -u 'a_example' wp --path='/var/www/customers/a_example/public_html' search-replace "
    "'/var/www/vhosts/a.example/httpdocs' '/var/www/customers/a_example/public_html' --all-tables --quiet "
    "2>/dev/null";
std::string importWP(std::string_view args) {
  return "sudo -u a_example wp --path=/var/www/customers/a_example/public_html " + std::string(args);
}

// Each case scripts the answers to the repair's commands, runs a one-site plan and checks the
// password request, the warnings, the log and the WordPress row. Finding wp-config.php leads to a
// row even when the password part gives up for want of a name, user or password; in this table
// only a refused insert prevents it.
TEST_F(ImportExecutorSource, WordPressRepairFollowsTheCommandsOutputs) {
  const auto found = fake::commandOutput("/var/www/customers/a_example/public_html/wp-config.php\n");
  struct Case {
    std::string name;
    // Command text and the reply it gets. "@reset" is no command: it marks the reply to the
    // agent's password request for wpuser, which has its own path.
    std::vector<std::pair<std::string, fake::Reply>> answers;
    // True when the password request must go out and succeed. The refused change has false here
    // although its request is sent.
    bool resetsPassword;
    std::string warning;     // "" for none
    std::string wantLog;     // a log message the case must write
    bool registers;
    std::string adminUser{}, adminEmail{}, version{};
    bool refuseRow = false;  // the installation's insert fails
  } cases[] = {
      {"no wp-config.php: search-replace only", {}, false, "", "fixWPDatabasePassword: no wp-config.php found", false},
      {"a repaired and registered WordPress",
       {{kWPFind, found},
        {importWP("config get DB_NAME"), fake::commandOutput("wpdb\n")},
        {importWP("config get DB_USER"), fake::commandOutput(" wpuser \n")},
        {importWP("config get DB_PASSWORD"), fake::commandOutput("wp-secret-pw\n")},
        {importWP("core version 2>/dev/null"), fake::commandOutput("6.4.2\n")},
        {importWP("option get siteurl 2>/dev/null"), fake::commandOutput("https://a.example\n")},
        {importWP("option get blogname 2>/dev/null"), fake::commandOutput("My Blog\n")},
        {importWP("user list --role=administrator --field=user_login 2>/dev/null | head -1"),
         fake::commandOutput("boss\nother\n")},
        {importWP("user list --role=administrator --field=user_email 2>/dev/null | head -1"),
         fake::commandOutput("boss@a.example\n")}},
       true, "", "WordPress DB password synchronized", true, "boss", "boss@a.example", "6.4.2"},
      {"no administrator and no version",
       {{kWPFind, found},
        {importWP("config get DB_USER"), fake::commandOutput("", "", 1)},
        {importWP("core version 2>/dev/null"), fake::Reply::error(500, "wp missing")},
        {importWP("user list --role=administrator --field=user_login 2>/dev/null | head -1"), fake::commandOutput("")},
        {importWP("user list --role=administrator --field=user_email 2>/dev/null | head -1"), fake::commandOutput("")}},
       false, "", "fixWPDatabasePassword: could not get DB_USER", true, "admin", "", "unknown"},
      {"no password", {{kWPFind, found}, {importWP("config get DB_USER"), fake::commandOutput("wpuser")},
                       {importWP("config get DB_PASSWORD"), fake::commandOutput("  ")}},
       false, "", "fixWPDatabasePassword: could not get DB_PASSWORD", true},
      {"no name", {{kWPFind, found}, {importWP("config get DB_NAME"), fake::Reply::error(502, "down")},
                   {importWP("config get DB_USER"), fake::commandOutput("wpuser")},
                   {importWP("config get DB_PASSWORD"), fake::commandOutput("pw")}},
       false, "", "fixWPDatabasePassword: could not get DB_NAME, skipping", true},
      {"another customer's database",
       {{kWPFind, found},
        {importWP("config get DB_NAME"), fake::commandOutput("foreigndb")},
        {importWP("config get DB_USER"), fake::commandOutput("foreignuser")},
        {importWP("config get DB_PASSWORD"), fake::commandOutput("pw")}},
       false, "", "fixWPDatabasePassword: database is not the imported customer's", true},
      {"password change refused",
       {{kWPFind, found},
        {importWP("config get DB_NAME"), fake::commandOutput("wpdb")},
        {importWP("config get DB_USER"), fake::commandOutput("wpuser")},
        {importWP("config get DB_PASSWORD"), fake::commandOutput("pw")},
        {"@reset", fake::Reply::error(500, "no such user")}},
       false, "fix WP db password for a.example: ", "", true},
      {"search-replace fails", {{kWPSearchReplace, fake::Reply::error(500, "no wp-cli")}}, false, "",
       "wp search-replace skipped (not WordPress or wp-cli not available)", false},
      {"registration row refused", {{kWPFind, found}}, false, "auto-register WordPress for a.example: ", "", false,
       "", "", "", true},
  };
  int round = 0;
  for (auto& c : cases) {
    // The logs are cleared after SetUp so that the exact message counts below cover just this
    // case.
    SetUp();
    clearLogs();
    // A database row of another customer, which a copied configuration may name.
    models::Database foreign;
    // The row makes foreigndb and foreignuser known to the database, so it is the owner, 999, that
    // tells them from the imported customer's own.
    foreign.CustomerID = 999;
    foreign.Name = "foreigndb";
    foreign.DBUser = "foreignuser";
    ASSERT_TRUE(db().insert(foreign));
    // Has to come before the scripting below, because it also clears scripted answers.
    resetAgent();
    for (auto& [cmd, reply] : c.answers) {
      if (cmd == "@reset") agent().script("POST", "/api/v1/databases/wpdb/users/wpuser/password", reply);
      else fake::answerCommand(agent(), cmd, reply);
    }
    SitePlan site{.Domain = "a.example"};
    // The plan's password differs from the one the scripted configuration gives, so the request
    // body checked below shows which of them was sent. Name and user match the scripted wpdb and
    // wpuser.
    site.Databases = {{"wpdb", "wpuser", "imported-pw", false}};
    site.SQLDumps = {{"wpdb", "SELECT 1;"}};
    auto plan = importOneCustomer({site}, "wp" + std::to_string(++round));
    plesk::ExecuteResult r;
    if (c.refuseRow) {
      // The guard drops its trigger at the end of this block, so the run has to happen inside it;
      // without a named variable the trigger would be gone before the run.
      auto refused = refuseInserts("wordpress_installations");
      r = run(plan, importFromSource);
    } else {
      r = run(plan, importFromSource);
    }

    // The configuration's user is scripted as " wpuser " with a newline; a request under the plain
    // name shows that the output is trimmed.
    auto resets = calls("POST", "/api/v1/databases/wpdb/users/wpuser/password");
    if (c.resetsPassword) {
      ASSERT_EQ(resets.size(), 1u) << c.name;
      EXPECT_EQ(resets[0].json(), json::parse(R"({"host":"localhost","password":"wp-secret-pw"})"));
    } else {
      // A refused change was still asked for once, whereas the other cases stop before any
      // request.
      EXPECT_EQ(resets.size(), c.name == "password change refused" ? 1u : 0u) << c.name;
    }
    EXPECT_TRUE(calls("POST", "/api/v1/databases/foreigndb/users/foreignuser/password").empty());
    if (c.warning.empty()) EXPECT_EQ(r.Warnings, std::vector<std::string>{}) << c.name;
    else EXPECT_TRUE(importHas(r.Warnings, c.warning)) << c.name;
    if (!c.wantLog.empty()) {
      EXPECT_EQ(logs(c.wantLog).size(), 1u) << c.name;
    }

    // search-replace runs whatever the detection says, with every value quoted.
    bool searchReplaced = false;
    for (const auto& call : calls("POST", "/api/v1/system/run-command"))
      if (call.json().at("command") == kWPSearchReplace.c_str()) searchReplaced = true;
    EXPECT_TRUE(searchReplaced) << c.name;
    // Leaves out the one case whose search-replace fails: it expects the skipped message, so there
    // is no completion to find.
    if (c.wantLog.find("search-replace") == std::string::npos) {
      EXPECT_EQ(logs("wp search-replace completed").size(), 1u) << c.name;
    }

    auto wps = rows<models::WordPressInstallation>();
    ASSERT_EQ(wps.size(), c.registers ? 1u : 0u) << c.name;
    // Two cases check the row's contents. With answers, boss is taken from the two lines "boss"
    // and "other"; without them the row falls back to admin, no address and the version unknown.
    if (!c.adminUser.empty()) {
      EXPECT_EQ(wps[0].AdminUser, c.adminUser) << c.name;
      EXPECT_EQ(wps[0].AdminEmail, c.adminEmail) << c.name;
      EXPECT_EQ(wps[0].WPVersion, c.version) << c.name;
      EXPECT_EQ(wps[0].WPPath, "/");
      EXPECT_EQ(wps[0].MigratedFrom, "a.example");
      EXPECT_EQ(wps[0].SiteID, rows<models::Site>().at(0).ID);
    }
    if (c.adminUser == "boss") {
      EXPECT_EQ(wps[0].SiteURL, "https://a.example");
      EXPECT_EQ(wps[0].SiteTitle, "My Blog");
    }
    // The extraction may be logged, but not the password: the whole line is serialised so that
    // each of its fields is searched.
    for (const auto& line : logs("fixWPDatabasePassword: extracted via wp-cli"))
      EXPECT_EQ(json::serialize(line).find("wp-secret-pw"), std::string::npos);
  }
}

}  // namespace
}  // namespace hd::test::workers
