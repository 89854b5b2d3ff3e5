// WordPress migration from a backup, the database export and the staging copies through the
// real route table, against the test database and the fake agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "fake-agent/wp_sites.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/installer/staging_target.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "integration/handlers/installers/installers_fixture.hpp"
#include "models/domains.hpp"
#include "services/name_ownership.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"
#include "support/loopback_api.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::installers {
namespace {

using namespace std::chrono_literals;

// Runs the long WordPress jobs (migration from a backup, database export, staging clone, deletion
// and push to live) against scripted agent replies, and reads the result from the answer, the
// agent's recorded requests and the database rows. Migration bodies are built as multipart text
// and served straight to the engine, except in one test that uses a real server over loopback.
// Where a job must be caught while it runs, a ReplyGate holds the agent's reply until the test
// opens it. Both fixtures wait for installerTasks to go idle before the base teardown, because a
// job may outlast its request.
constexpr std::string_view kBoundary = "wpMigrateBoundary7";

struct FormPart {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file part
};

// Builds the body by hand: each part opens with "--" and the boundary, then come its headers, an
// empty line, the value and a line break; the end mark has two more dashes. Values go in
// unchanged, so none may contain the boundary. An empty filename makes a plain field.
std::string form(const std::vector<FormPart>& parts) {
  std::string out;
  for (const auto& p : parts) {
    out += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"", kBoundary, p.name);
    // The disposition line above is left without its line break so that the file name can still
    // join it; the empty line that ends the headers follows for both kinds of part.
    if (!p.filename.empty()) out += fmt::format("; filename=\"{}\"\r\nContent-Type: application/octet-stream", p.filename);
    out += "\r\n\r\n" + p.value + "\r\n";
  }
  return out + fmt::format("--{}--\r\n", kBoundary);
}

// Repeatable bytes whose 4096-byte blocks differ from their neighbours, so a lost or swapped block
// changes the hash. The first term repeats every 256 bytes; i / 4096 shifts it by one per block:
// s[0] is 0 and s[4096] is 1. The whole pattern starts again after 256 blocks, which is 1 MiB.
std::string backupBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  return s;
}

// Gives each test a spool directory of its own, so that a test can claim that nothing was left in
// it.
class WordPressTransfer : public InstallersTest {
 protected:
  void SetUp() override {
    InstallersTest::SetUp();
    // A skip raised in the base SetUp only leaves that function, so it has to be asked for here
    // before w is used.
    if (IsSkipped()) return;
    // Process id and clock ticks keep test runs apart; in a shared directory the checks for an
    // empty spool would see foreign files.
    spool = std::filesystem::temp_directory_path() /
            fmt::format("wp-spool-{}-{}", ::getpid(), std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(spool);
    // The limit is in bytes: 4096 shifted by 20 is 4 GiB. The ull suffix matters, since this value
    // does not fit a 32-bit int.
    w->wordpress->SetTransferLimits(4096ull << 20, spool.string());
  }
  void TearDown() override {
    // A job still running may hold files in the spool, so it has to end before the directory is
    // removed. After a skipped SetUp w can be null.
    if (w) w->installerTasks->waitIdle();
    std::filesystem::remove_all(spool);
    InstallersTest::TearDown();
  }

  // The stem of an installation's database names: customer 3 with site 7 gives c3_wp7. Further
  // databases append a letter, starting with b.
  std::string base(const Tenant& t) { return fmt::format("c{}_wp{}", t.customer.ID, t.siteID); }
  // Fetches the row again on each call, so a test can follow a job's status; a copy taken earlier
  // does not change with it.
  models::WordPressInstallation row(std::uint64_t id) { return db().find<models::WordPressInstallation>(id).value(); }

  // Kept apart from migrate() so that a test can attach its own cancel token before the request is
  // served.
  http::Request migrateRequest(const Tenant& t, std::uint64_t id, const std::string& body) {
    return http::testing::makeRequest(
        "POST", fmt::format("/api/v1/wordpress/{}/migrate", id),
        {{"Authorization", "Bearer " + t.token},
         {"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}},
        body, "192.0.2.20");
  }
  // Serves the request on the calling thread, so it returns when the handler has answered; tests
  // that need to look in between run it through std::async.
  Answer migrate(const Tenant& t, std::uint64_t id, const std::string& body) {
    auto rec = http::testing::serve(*engine, migrateRequest(t, id, body));
    Answer a;
    a.status = rec.status;
    a.raw = rec.body;
    // With an error code the parser does not throw on a body that is not JSON. The answer then
    // keeps its raw text for the failure output and its body stays as constructed.
    boost::json::error_code ec;
    auto v = boost::json::parse(rec.body, ec);
    if (!ec) a.body = std::move(v);
    return a;
  }
  // The default content is 7 bytes long, the size the successful migration expects to find at the
  // agent.
  std::string fullForm(const std::string& file = "TARBALL") {
    return form({{"old_url", "http://old.example.com", ""},
                 {"new_url", "https://new.example.com", ""},
                 {"file", file, "site.tar.gz"}});
  }
  // Counts this process's open descriptors that point into the spool. Linux still shows the old
  // path for a file that was unlinked while open, so this finds files that a look into the
  // directory would miss; the tests therefore check both.
  std::size_t openSpoolFiles() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      // A descriptor can be closed between listing and reading its link; such an entry is passed
      // over and does not end the test.
      std::error_code ec;
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(spool.string())) ++n;
    }
    return n;
  }

  std::filesystem::path spool;
};

// All rows hit the same installation and nothing is cleared between them, so the checks after the
// loop cover them together: no database row, no agent call, and the status as it was.
TEST_F(WordPressTransfer, MigrationRefusalsMakeNoDatabase) {
  auto t = addToolTenant();
  auto id = addWordPress(t, [](auto& r) { r.Status = "active"; });
  const struct {
    std::string name;
    std::string body;
    std::string contentType;
    int status;
    std::string message;
  } cases[] = {
      {"no new_url", form({{"old_url", "http://a", ""}, {"file", "x", "b.tgz"}}), "", 400,
       "Pflichtfelder: old_url, new_url"},
      {"empty old_url", form({{"old_url", "", ""}, {"new_url", "http://b", ""}, {"file", "x", "b.tgz"}}), "", 400,
       "Pflichtfelder: old_url, new_url"},
      {"malformed form", "not a form at all", "", 400, "Pflichtfelder: old_url, new_url"},
      // Both addresses are stored and re-sent at push-to-live: http(s), no blanks or
      // control characters, at most 2048 bytes.
      {"old_url with a line break", form({{"old_url", "http://a\nb", ""}, {"new_url", "http://b", ""}, {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      {"new_url with SQL", form({{"old_url", "http://a", ""}, {"new_url", "http://b'; DROP TABLE wp_options; --", ""},
                                  {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      {"new_url not http", form({{"old_url", "http://a", ""}, {"new_url", "javascript:alert(1)", ""}, {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      // The agent's URL kind: what a shell would act on is refused before a database is made.
      {"new_url with a command", form({{"old_url", "http://a", ""}, {"new_url", "https://b/$(id)", ""}, {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      {"old_url with backticks", form({{"old_url", "http://a/`id`", ""}, {"new_url", "http://b", ""}, {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      {"new_url of 2049 bytes",
       form({{"old_url", "http://a", ""}, {"new_url", "https://b/" + std::string(2039, 'x'), ""}, {"file", "x", "b.tgz"}}),
       "", 400, std::string(handlers::kInvalidSiteURL)},
      // Controls: the addresses pass and the missing file is what is refused.
      {"no file", form({{"old_url", "http://a", ""}, {"new_url", "http://b", ""}}), "", 400, "Backup-Datei fehlt"},
      {"no file, 2048 bytes", form({{"old_url", "HTTP://a", ""}, {"new_url", "https://b/" + std::string(2038, 'x'), ""}}),
       "", 400, "Backup-Datei fehlt"},
  };
  for (const auto& tc : cases) {
    auto a = migrate(t, id, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.name << ": " << a.raw;
    EXPECT_EQ(a.message(), tc.message) << tc.name;
  }
  // A database made too early by one of the rows would still be there now, because the refusals
  // have nothing to clean up.
  EXPECT_EQ(rows("databases"), 0);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/databases").empty());
  EXPECT_TRUE(fake::migratedBackups(*agent).empty());
  EXPECT_EQ(row(id).Status, "active");
}

// Follows a successful migration into three places: the answer, the installation's row and the
// form the agent received.
TEST_F(WordPressTransfer, MigrationUsesTheNextFreeDatabaseAndRecordsTheMove) {
  auto t = addToolTenant();
  auto id = addWordPress(t, [](auto& r) { r.WPPath = "/blog"; });
  // The plain name and the one with b are taken, so the migration has to go on to c: with c3_wp7
  // and c3_wp7b present it creates c3_wp7c. The same name serves as the database user.
  addDatabaseRow(t.customer.ID, base(t), 1);
  addDatabaseRow(t.customer.ID, base(t) + "b", 1);
  auto a = migrate(t, id, fullForm());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Migration erfolgreich abgeschlossen");
  EXPECT_EQ(text(a.data().at("site_title")), "Migrated WordPress Site");
  EXPECT_EQ(text(a.data().at("wp_version")), "6.4.3");
  // Read after the answer: new_url has become the site's address, old_url is kept as its origin,
  // and title and version are those the agent reported.
  auto rec = row(id);
  EXPECT_EQ(rec.Status, "active");
  EXPECT_EQ(rec.SiteURL, "https://new.example.com");
  EXPECT_EQ(rec.MigratedFrom, "http://old.example.com");
  EXPECT_EQ(rec.SiteTitle, "Migrated WordPress Site");
  EXPECT_EQ(rec.WPVersion, "6.4.3");
  auto got = fake::migratedBackups(*agent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].filename, "site.tar.gz");
  EXPECT_EQ(got[0].size, 7u);
  // Put into a map for lookup by name. A field that was not sent reads as an empty string here, so
  // it fails its comparison without throwing.
  std::map<std::string, std::string> fields(got[0].fields.begin(), got[0].fields.end());
  EXPECT_EQ(fields["db_name"], base(t) + "c");
  EXPECT_EQ(fields["db_user"], base(t) + "c");
  EXPECT_FALSE(fields["db_password"].empty());
  EXPECT_EQ(fields["wp_path"], "/blog");
  EXPECT_EQ(fields["old_url"], "http://old.example.com");
  EXPECT_EQ(countRows("SELECT count(*) FROM databases WHERE name = '" + base(t) + "c'"), 1);
}

// The database is created before the agent is asked to migrate, and a failure there does not take
// it back: the row goes to "error" and the database is still counted. No name was taken
// beforehand, so it has the plain stem.
TEST_F(WordPressTransfer, AgentFailureMarksErrorAndKeepsTheDatabase) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  agent->script("POST", "/api/v1/wordpress/migrate", fake::Reply::error(500, "archive unreadable"));
  auto a = migrate(t, id, fullForm());
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_NE(a.error().find("archive unreadable"), std::string::npos);
  EXPECT_EQ(a.message(), "Migration fehlgeschlagen");
  EXPECT_EQ(row(id).Status, "error");
  EXPECT_EQ(countRows("SELECT count(*) FROM databases WHERE name = '" + base(t) + "'"), 1);
}

TEST_F(WordPressTransfer, LargeBackupStreamsThroughWhole) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  // 41,943,361 bytes in all. The odd 321 at the end keeps the size off block borders, so a last
  // partial block that goes missing would show.
  const auto backup = backupBytes((40u << 20) + 321);  // past the form reader's memory share
  auto a = migrate(t, id, fullForm(backup));
  ASSERT_EQ(a.status, 200) << a.raw;
  auto got = fake::migratedBackups(*agent);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, backup.size());
  // The size alone would not notice exchanged or overwritten blocks; the hash does.
  EXPECT_EQ(got[0].sha256, crypto::sha256Hex(backup));
  auto sent = agent->requests("POST", "/api/v1/wordpress/migrate");
  ASSERT_EQ(sent.size(), 1u);
  // The backup has to go out with its length announced and not in chunks, and the announced length
  // has to equal the body the agent counted.
  EXPECT_FALSE(sent[0].header("Transfer-Encoding"));
  EXPECT_EQ(sent[0].header("Content-Length"), std::to_string(sent[0].bodySize));
  // After the answer the spool must be free in both senses, with no descriptor still open on it
  // and no file left in it.
  EXPECT_EQ(openSpoolFiles(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(spool));
}

// While the agent is held at the gate, the test looks at the stored status and tries two things
// that must be refused: deleting the site and a second migration.
TEST_F(WordPressTransfer, SlowMigrationHoldsTheSiteAndAnswersAtItsEnd) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  auto migrating = std::make_shared<fake::ReplyGate>();
  // The agent receives the request but its reply waits for the gate, so the job stays in the
  // middle for as long as the test needs.
  agent->script("POST", "/api/v1/wordpress/migrate",
                fake::Reply::data(boost::json::object{{"wp_version", "6.6"}, {"site_title", "Moved"}}).heldBy(migrating));
  auto running = std::async(std::launch::async, [&] { return migrate(t, id, fullForm()); });
  // Not an assertion that leaves the test: the future from std::async waits for its thread when
  // destroyed, and leaving here would wait on a gate that nobody has opened.
  EXPECT_TRUE(eventually([&] { return migrating->reached() == 1; }));
  EXPECT_EQ(row(id).Status, "migrating");
  // The site cannot go, and a second writer is refused.
  EXPECT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/sites/{}", t.siteID)).status, 409);
  // A form that would be accepted on its own, so the 409 comes from the running job and not from
  // the body.
  auto second = migrate(t, id, fullForm());
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.error(), "job running");
  EXPECT_EQ(second.message(), "Für diese Installation läuft bereits ein Auftrag");
  // Opened only after the refusals have been collected; earlier, the first migration might already
  // be over and the second request accepted.
  migrating->open();
  auto a = running.get();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(text(a.data().at("site_title")), "Moved");
  EXPECT_EQ(row(id).Status, "active");
  EXPECT_EQ(rows("databases"), 1);  // the refused second migration made none
}

// Once the agent is at work the migration belongs to the panel and not to the connection, so its
// result must reach the row even though the caller has gone.
TEST_F(WordPressTransfer, CallerHangingUpDoesNotStopTheMigration) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  auto migrating = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/wordpress/migrate",
                fake::Reply::data(boost::json::object{{"wp_version", "6.6"}, {"site_title", "Moved"}}).heldBy(migrating));
  auto req = migrateRequest(t, id, fullForm());
  CancelToken hangUp;
  // The request carries the token while the test keeps hangUp, through which it plays the caller
  // closing the connection.
  req.cancel = hangUp;
  // The request is captured by reference and has to outlive the thread; it is declared first, so
  // it is destroyed after the future.
  auto served = std::async(std::launch::async, [&] { return http::testing::serve(*engine, req); });
  EXPECT_TRUE(eventually([&] { return migrating->reached() == 1; }));
  EXPECT_EQ(row(id).Status, "migrating");
  // The gate is still closed, so the cancellation is certain to come before the agent's reply.
  hangUp.cancel();  // while the agent migrates
  migrating->open();
  // The answer goes unused, as there is no caller left to read it. The job may end later than the
  // request, so the row is read only after the tasks are idle.
  served.get();
  w->installerTasks->waitIdle();
  auto rec = row(id);
  EXPECT_EQ(rec.Status, "active");
  EXPECT_EQ(rec.SiteTitle, "Moved");
  EXPECT_EQ(rec.SiteURL, "https://new.example.com");
}

// Over loopback with the real server: the route's limit is WP_TRANSFER_LIMIT_MB.
TEST_F(WordPressTransfer, BackupOverTheLimitGets413) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  Config cfg;
  cfg.JWTSecret = std::string(databases::kSecret);
  // The backup below is 2 MiB, twice this limit, before the form around it is counted.
  cfg.WPTransferLimitMB = 1;
  auto api = LoopbackAPI::start(cfg, db());
  ASSERT_TRUE(api) << api.error().msg;
  auto over = (*api)->post(fmt::format("/api/v1/wordpress/{}/migrate", id), t.token,
                           fmt::format("multipart/form-data; boundary={}", kBoundary), fullForm(backupBytes(2u << 20)));
  (*api)->stop();
  (*api)->wiring().installerTasks->waitIdle();
  // Checked only after the server was stopped and its tasks are idle; leaving the test earlier
  // would skip both steps.
  ASSERT_TRUE(over) << over.error().msg;
  EXPECT_EQ(over->status, 413) << over->body;
  // The refusal has to come before any work on the migration: neither a database nor an upload to
  // the agent may exist.
  EXPECT_EQ(rows("databases"), 0);
  EXPECT_TRUE(fake::migratedBackups(*agent).empty());
}

TEST_F(WordPressTransfer, ExportAnswersTheWholeDumpUnderOurName) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  const auto domain = site(t.siteID).Domain;
  // The file name carries the current date, so the clock is fixed. Noon keeps the day at the 5th
  // in time zones less than 12 hours away.
  auto clock = std::make_shared<ManualClock>(std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + 12h);
  setClock(clock);
  fake::setWordPressExportSize(*agent, 300000);
  auto a = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/export-db", id));
  // The clock is set for the whole process, so it is put back before the first assertion that
  // could end the test.
  setClock(nullptr);
  // On success the raw body is the whole dump, so the failure text is cut to its first 200 bytes.
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 200);
  EXPECT_EQ(a.header("Content-Type"), "application/sql");
  EXPECT_EQ(a.header("Content-Disposition"), fmt::format("attachment; filename=\"wp_db_{}_2026-03-05.sql\"", domain));
  EXPECT_EQ(a.header("Content-Length"), "300000");
  EXPECT_EQ(a.raw.size(), 300000u);
  auto sent = agent->requests("POST", "/api/v1/wordpress/export-db");
  ASSERT_EQ(sent.size(), 1u);
  // Three keys are the common details of the installation, namely Linux user, document root and
  // WordPress path; an export adds none of its own.
  EXPECT_EQ(sent[0].json().as_object().size(), 3u);
}

// The dump is spooled before the caller gets anything, which is why a failure halfway can still
// become a plain 502 with a message.
TEST_F(WordPressTransfer, ExportFailuresSendNoDumpByte) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  const std::string target = fmt::format("/api/v1/wordpress/{}/export-db", id);
  const auto dump = [](std::uint64_t bytes) { return fake::Reply::generated(bytes, 64 * 1024, 0ms, "application/sql"); };
  // The sizes are picked around the borders. The cut comes at 1 MiB plus 17 bytes of a 4 MiB dump,
  // when a good part has already arrived, and the last dump is exactly one byte larger than its
  // limit of 1 MiB.
  const struct {
    std::string name;
    fake::Reply reply;
    std::uint64_t limit;
    std::string error;  // a part of the answer's "error"
  } cases[] = {
      {"agent error", fake::Reply::error(500, "mysqldump died"), 4096ull << 20, "mysqldump died"},
      {"dropped before the answer", fake::Reply::dropConnection(), 4096ull << 20, ""},
      // Half a dump already spooled when the agent goes away: nothing of it may reach the caller.
      {"cut mid-body", dump(4u << 20).cutAfter((1u << 20) + 17), 4096ull << 20, "read export-db response"},
      {"over the limit", dump((1u << 20) + 1), 1u << 20, "spool export: dump exceeds"},
  };
  for (const auto& tc : cases) {
    // Set anew for each row, since the limit is part of the case; the spool directory stays the
    // same.
    w->wordpress->SetTransferLimits(tc.limit, spool.string());
    agent->script("POST", "/api/v1/wordpress/export-db", tc.reply);
    auto a = as(t.token, "POST", target);
    EXPECT_EQ(a.status, 502) << tc.name << ": " << a.raw.substr(0, 200);
    EXPECT_EQ(a.message(), "DB-Export fehlgeschlagen") << tc.name;
    // An empty expectation is found at position 0 of any text, so the row with the dropped
    // connection makes no claim about the wording.
    EXPECT_NE(a.error().find(tc.error), std::string::npos) << tc.name << ": " << a.error();
    EXPECT_NE(a.header("Content-Type"), "application/sql") << tc.name;
    EXPECT_FALSE(a.header("Content-Disposition")) << tc.name;
    EXPECT_EQ(a.raw.find("GET /generated"), std::string::npos) << tc.name;
    // Checked within the loop, so a file left behind is charged to the failure that caused it.
    EXPECT_EQ(openSpoolFiles(), 0u) << tc.name;
    EXPECT_TRUE(std::filesystem::is_empty(spool)) << tc.name;
    agent->clearScripts();
  }
}

// ---- staging copies ----

using boost::json::object;

// Calls the rules as plain functions, without database or agent, to fix their edge cases.
TEST(WordPressStagingRules, HostPathAndStagingID) {
  const std::pair<std::string, std::string> hosts[] = {
      {"https://stage.example.com/shop", "stage.example.com"},
      {"stage.example.com", "stage.example.com"},
      {"http://stage.example.com:8080", "stage.example.com:8080"},
      {"HTTPS://stage.example.com", "HTTPS:"},
      {"http://https://x", "https:"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(handlers::wordpressStagingHost(url), host) << url;
  // A host, alone or after the scheme.
  const std::pair<std::string, bool> targets[] = {
      {"https://stage.example.com", true},
      {"http://stage.example.com/", true},
      {"stage.example.com", true},
      {"stage.example.com/", true},
      {"https://stage.example.com/shop", false},
      {"stage.example.com/shop", false},
      {"https://stage.example.com//", false},
      {"https://stage.example.com/?a=1", false},
      {"https://stage.example.com/\"x", false},
      {"", false},
      {"/", false},
      {"https://", false},
      {"ftp://stage.example.com", false},
  };
  // One slash after the host is allowed and a second one is not; an address without a scheme
  // passes, but a scheme without a host does not.
  for (const auto& [url, ok] : targets) EXPECT_EQ(handlers::isStagingTargetURL(url), ok) << url;
  // The copy goes beside the document root, by exchanging the last part of the path. A trailing
  // slash counts as an empty last part, so /var/www/customers/u1/ with "s" gives a directory
  // inside u1. Doubled slashes and "." are removed first.
  EXPECT_EQ(handlers::wordpressStagingPath("/var/www/customers/u1/public", "staging_1700000000_ab"),
            "/var/www/customers/u1/staging_1700000000_ab");
  EXPECT_EQ(handlers::wordpressStagingPath("/var/www/customers/u1/", "s"), "/var/www/customers/u1/s");
  EXPECT_EQ(handlers::wordpressStagingPath("/var/www//customers/u1/./public", "s"), "/var/www/customers/u1/s");
  // The same instant for both names leaves the 16 hexadecimal digits as the one thing that can
  // tell them apart.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto first = handlers::newStagingDirName(at);
  auto second = handlers::newStagingDirName(at);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(std::regex_match(*first, std::regex("staging_1700000000_[0-9a-f]{16}"))) << *first;
  EXPECT_NE(*first, *second);
  // Leading blanks are skipped and reading stops at the first character that is no digit, so
  // "12abc" is 12. There is no value without leading digits, for a negative number, or for
  // 99999999999999999999, which is more than 64 bits can hold.
  const std::pair<std::string, std::optional<std::uint64_t>> ids[] = {
      {"12", 12}, {"12abc", 12}, {"  7", 7}, {"abc", std::nullopt}, {"-3", std::nullopt}, {"", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& [text, want] : ids) EXPECT_EQ(handlers::parseStagingID(text), want) << text;
}

class WordPressStaging : public InstallersTest {
 protected:
  void TearDown() override {
    // Jobs still use the wiring and the database, so they end before the base class tears down; w
    // can be null after a skipped setup.
    if (w) w->installerTasks->waitIdle();
    InstallersTest::TearDown();
  }
  Answer clone(const Tenant& t, std::uint64_t id, const std::string& body) {
    return as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", id), body);
  }
  models::WordPressInstallation row(std::uint64_t id) { return db().find<models::WordPressInstallation>(id).value(); }
};

// Checks the request to the agent, the answer and the new row against each other, then reads the
// copy back through the staging list.
TEST_F(WordPressStaging, CloneRegistersTheCopy) {
  auto t = addToolTenant();
  // Distinct values show what the copy takes over: the title gets a suffix, the e-mail address is
  // kept, and the path does not follow but becomes "/".
  auto id = addWordPress(t, [](auto& r) {
    r.WPPath = "/blog";
    r.SiteTitle = "Shop";
    r.AdminEmail = "boss@example.com";
  });
  const auto s = site(t.siteID);
  auto a = clone(t, id, R"({"target_url":"https://stage.example.com"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Staging-Kopie erstellt");
  auto copyID = static_cast<std::uint64_t>(a.data().at("staging_id").as_int64());
  auto sent = agent->requests("POST", "/api/v1/wordpress/clone");
  ASSERT_EQ(sent.size(), 1u);
  auto b = sent[0].json().as_object();
  const auto root = handlers::absDocRoot(s.LinuxUsername, s.DocumentRoot);
  EXPECT_EQ(text(b.at("document_root")), root);
  EXPECT_EQ(text(b.at("wp_path")), "/blog");
  EXPECT_EQ(text(b.at("staging_domain")), "stage.example.com");
  EXPECT_EQ(text(b.at("target_url")), "https://stage.example.com");
  EXPECT_EQ(text(b.at("php_version")), s.PHPVersion);
  // Only the beginning is compared, because the directory name ends in the time and random digits.
  // The parent of the document root shows that the copy lies beside the live files and not within
  // them.
  EXPECT_TRUE(text(b.at("target_path")).starts_with(std::filesystem::path(root).lexically_normal().parent_path().string() + "/staging_"));
  auto copy = row(copyID);
  EXPECT_EQ(copy.StagingOfID, id);
  EXPECT_EQ(copy.WPPath, "/");
  EXPECT_EQ(copy.SiteTitle, "Shop (Staging)");
  EXPECT_EQ(copy.AdminEmail, "boss@example.com");
  EXPECT_EQ(copy.StagingDomain, "stage.example.com");
  // The row must name the directory that the caller was told, since later calls for the copy take
  // their document root from it.
  EXPECT_EQ(copy.StagingPath, text(a.data().at("staging_path")));
  EXPECT_EQ(copy.SiteURL, "https://stage.example.com");
  // The copy's row holds no administrator password.
  EXPECT_TRUE(copy.AdminPasswordEnc.empty());

  auto list = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}/staging", id));
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.data().as_array().size(), 1u);
  EXPECT_EQ(text(list.data().as_array()[0].at("site_domain")), "stage.example.com");
  // The list belongs to the live installation. Asked for the copy, the route answers with an empty
  // list and not with an error.
  auto none = as(t.token, "GET", fmt::format("/api/v1/wordpress/{}/staging", copyID));
  EXPECT_EQ(none.status, 200);
  EXPECT_TRUE(none.data().as_array().empty());
}

// The target: scheme and host only, and no host another owner holds: the other tenant's
// names and staging hosts (of either tool), a server's host name, the panel's own host.
TEST_F(WordPressStaging, CloneRefusals) {
  // The first tenant asks for the clones; the names to be refused are set up for the second one,
  // directly in the database.
  auto t = addToolTenant();
  auto other = addToolTenant();
  auto id = addWordPress(t);
  models::Domain taken;
  taken.SubscriptionID = other.subscriptionID;
  taken.CustomerID = other.customer.ID;
  taken.Name = "taken.example.com";
  ASSERT_TRUE(db().insert(taken));
  models::DomainAlias alias;
  alias.DomainID = taken.ID;
  alias.CustomerID = other.customer.ID;
  alias.Name = "alias.example.com";
  ASSERT_TRUE(db().insert(alias));
  addWordPress(other, [](auto& r) { r.StagingDomain = "their-stage.example.com"; });
  addJoomla(other, [](models::JoomlaInstallation& r) { r.StagingDomain = "their-jstage.example.com"; });
  ASSERT_TRUE(db().exec("UPDATE servers SET hostname = 'node1.hoster.example' WHERE id = 1"));
  // Valid for the whole process, so it is put back after the loop. Between the two calls a failed
  // check does not leave the test, so the changed host cannot stay behind.
  services::setPanelHost("https://panel.hoster.example");
  const std::string held = "domain already in use";
  const struct {
    std::string body;
    int status;
    std::string error, message;
  } cases[] = {
      {"{}", 400, "", ""},
      {"", 400, "", ""},
      {R"({"target_url":"HTTPS://stage.example.com"})", 400, "invalid domain", "Ungültiges Domain-Format"},
      {R"({"target_url":"http://stage.example.com:8080"})", 400, "invalid domain", "Ungültiges Domain-Format"},
      {R"({"target_url":"https://x.example.com;rm/"})", 400, "invalid domain", "Ungültiges Domain-Format"},
      {R"({"target_url":"https://stage.example.com?x=1"})", 400, "invalid domain", "Ungültiges Domain-Format"},
      {R"({"target_url":"https://stage.example.com/shop"})", 400, "invalid target_url",
       "Die Staging-Adresse darf nur Schema und Host enthalten"},
      {R"({"target_url":"https://stage.example.com/'x"})", 400, "invalid target_url",
       "Die Staging-Adresse darf nur Schema und Host enthalten"},
      {R"({"target_url":"https://taken.example.com"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://shop.taken.example.com"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://Alias.example.com/"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://their-stage.example.com"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://their-jstage.example.com"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://node1.hoster.example"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"http://panel.hoster.example/"})", 409, held, "Diese Domain ist bereits vergeben"},
      {R"({"target_url":"https://www.panel.hoster.example"})", 409, held, "Diese Domain ist bereits vergeben"},
  };
  for (const auto& tc : cases) {
    auto a = clone(t, id, tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body << ": " << a.raw;
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error) << tc.body;
    }
    EXPECT_EQ(a.message(), tc.message) << tc.body;
  }
  services::setPanelHost(w->cfg.PanelBaseURL);
  // Looks back over the whole table and has to stand before the clone further down, which does
  // reach the agent.
  EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/clone").empty());
  // An administrator acting for the customer keeps the owner rule and takes no name in use.
  auto admin = as(adminToken(), "POST", fmt::format("/api/v1/admin/wordpress/{}/clone", id),
                  R"({"target_url":"https://stage.taken.example.com"})");
  EXPECT_EQ(admin.status, 409) << admin.raw;
  admin = as(adminToken(), "POST", fmt::format("/api/v1/admin/wordpress/{}/clone", id),
             R"({"target_url":"https://taken.example.com"})");
  EXPECT_EQ(admin.status, 409) << admin.raw;
  // A copy's host is held for the other tenant from now on, also for a domain of its own.
  ASSERT_EQ(clone(t, id, R"({"target_url":"https://stage-t.example.com"})").status, 201);
  auto domain = as(other.token, "POST", "/api/v1/domains", R"({"name":"stage-t.example.com"})");
  EXPECT_EQ(domain.status, 409) << domain.raw;
  EXPECT_EQ(domain.error(), held);
}

// Two copies made in the same second get directories of their own.
TEST_F(WordPressStaging, ClonesInOneSecondGetTheirOwnDirectories) {
  // This clock does not run on by itself, so both clones read the same second.
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  auto t = addToolTenant();
  auto id = addWordPress(t);
  auto first = clone(t, id, R"({"target_url":"https://a.example.com"})");
  auto second = clone(t, id, R"({"target_url":"https://b.example.com"})");
  setClock(nullptr);
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_EQ(second.status, 201) << second.raw;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock->now().time_since_epoch()).count();
  const auto a = text(first.data().at("staging_path")), b = text(second.data().at("staging_path"));
  // Both paths contain the same seconds, as checked next, so the difference has to lie in the
  // random part of the name.
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) EXPECT_NE(p.find(fmt::format("/staging_{}_", secs)), std::string::npos) << p;
}

TEST_F(WordPressStaging, CloneAnswersAndFailures) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  // No staging_url from the agent: the host's https address.
  agent->script("POST", "/api/v1/wordpress/clone",
                fake::Reply::data(object{{"staging_path", "/p"}, {"staging_db_name", 5}}).after(1200ms));
  auto a = clone(t, id, R"({"target_url":"https://stage.example.com"})");
  ASSERT_EQ(a.status, 201) << a.raw;  // a slow clone answers at its end
  EXPECT_EQ(text(a.data().at("staging_url")), "https://stage.example.com");
  // The agent sent the number 5 here. A value of the wrong type reads as an empty string and does
  // not spoil a clone that has succeeded.
  EXPECT_EQ(text(a.data().at("staging_db_name")), "");

  agent->script("POST", "/api/v1/wordpress/clone", fake::Reply::error(500, "disk full"));
  auto failed = clone(t, id, R"({"target_url":"https://stage2.example.com"})");
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_EQ(failed.message(), "Staging-Erstellung fehlgeschlagen");
  agent->clearScripts();

  // A row that cannot be written comes first: the agent never copies.
  const auto clones = agent->requests("POST", "/api/v1/wordpress/clone").size();
  // A trigger that raises an error makes just the insert into wordpress_installations fail, while
  // the reads before it still work. The function is created with OR REPLACE because only the
  // trigger is dropped below, and one from an earlier run may exist.
  ASSERT_TRUE(db().exec(
      "CREATE OR REPLACE FUNCTION wp_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'insert refused'; END $$ "
      "LANGUAGE plpgsql"));
  ASSERT_TRUE(db().exec(
      "CREATE TRIGGER wp_insert_refused BEFORE INSERT ON wordpress_installations FOR EACH ROW EXECUTE FUNCTION "
      "wp_refuse()"));
  auto unsaved = clone(t, id, R"({"target_url":"https://stage3.example.com"})");
  // Dropped straight after the request and before any check on its answer; left in place, it would
  // block all later inserts into this table.
  ASSERT_TRUE(db().exec("DROP TRIGGER wp_insert_refused ON wordpress_installations"));
  EXPECT_EQ(unsaved.status, 500) << unsaved.raw;
  EXPECT_EQ(unsaved.message(), "Staging-Eintrag konnte nicht gespeichert werden");
  EXPECT_EQ(agent->requests("POST", "/api/v1/wordpress/clone").size(), clones);
  // Nothing was copied, so there is nothing to clean up at the agent either, and no
  // pending_creates entry may remain.
  EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/delete-staging").empty());
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
}

TEST_F(WordPressStaging, DeleteCases) {
  auto t = addToolTenant();
  auto id = addWordPress(t);
  auto otherLive = addWordPress(t);
  // The third row of the table and a copy of id alone. Its stored database name and nginx file are
  // what the agent must be told to remove.
  auto copy = addWordPress(t, [&](auto& r) {
    r.StagingOfID = id;
    r.StagingPath = "/var/www/customers/u/staging_1";
    r.StagingDBName = "u_stg";
    r.StagingNginxConfig = "/etc/nginx/x.conf";
  });
  // Takes the staging id as text so that malformed ids can be put into the address.
  auto del = [&](std::uint64_t parent, std::string sid) {
    return as(t.token, "DELETE", fmt::format("/api/v1/wordpress/{}/staging/{}", parent, sid));
  };
  EXPECT_EQ(del(id, "abc").message(), "Ungültige Staging-ID");
  // The copy exists and belongs to the same tenant, but not to this installation; the parent in
  // the path has to match too.
  EXPECT_EQ(del(otherLive, std::to_string(copy)).status, 404);
  agent->script("POST", "/api/v1/wordpress/delete-staging", fake::Reply::error(500, "busy"));
  auto failed = del(id, std::to_string(copy));
  EXPECT_EQ(failed.status, 502) << failed.raw;
  EXPECT_EQ(failed.message(), "Staging-Löschung fehlgeschlagen");
  // The row stays when the agent could not delete. It still holds the names needed for another
  // try, which is what happens next.
  EXPECT_EQ(rows("wordpress_installations"), 3);
  agent->clearScripts();
  // The id is read up to the first character that is no digit, so the suffix does not matter and
  // the same copy is found.
  auto ok = del(id, std::to_string(copy) + "abc");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.message(), "Staging-Umgebung gelöscht");
  EXPECT_EQ(rows("wordpress_installations"), 2);
  // The failed attempt was recorded as well, so the last request is the one that belongs to the
  // success.
  auto sent = agent->requests("POST", "/api/v1/wordpress/delete-staging").back().json().as_object();
  EXPECT_EQ(text(sent.at("staging_db_name")), "u_stg");
  EXPECT_EQ(text(sent.at("nginx_config_path")), "/etc/nginx/x.conf");
  EXPECT_EQ(text(sent.at("linux_username")), site(t.siteID).LinuxUsername);
}

// The stored addresses a push re-sends were written by a migration or read from the site
// itself: one that is no site address is not sent.
TEST_F(WordPressStaging, PushToLiveSendsOnlySiteAddresses) {
  auto t = addToolTenant();
  // On a push the live row's address is sent as production_url and the copy's as staging_url; the
  // loop overwrites both for each case.
  auto live = addWordPress(t, [](auto& r) { r.SiteURL = "https://live.example.com"; });
  auto copy = addWordPress(t, [&](auto& r) {
    r.StagingOfID = live;
    r.StagingPath = "/stg";
    r.StagingDBName = "u_stg";
  });
  struct Case {
    std::string production, staging;
    int status;
    std::string error;
  };
  // The first two rows spoil the live address and the next two the copy's, which shows that each
  // is checked and named in the error. Two empty addresses pass: a missing address is no reason to
  // refuse the push.
  const std::vector<Case> cases = {
      {"https://live.example.com\n'; DROP TABLE x; --", "", 409, "invalid production_url"},
      {"https://live.example.com/" + std::string(5000, 'x'), "", 409, "invalid production_url"},
      {"https://live.example.com", "http://stage.example.com/$(id) x", 409, "invalid staging_url"},
      {"https://live.example.com", "ftp://stage.example.com", 409, "invalid staging_url"},
      {"https://live.example.com", "https://stage.example.com", 200, ""},
      {"", "", 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.production + " " + tc.staging);
    // Written straight into the row, so that values are stored which the migration's own check
    // would have turned away.
    ASSERT_TRUE(db().exec("UPDATE wordpress_installations SET site_url = $1 WHERE id = $2",
                          {db::toValue(tc.production), db::toValue(live)}));
    ASSERT_TRUE(db().exec("UPDATE wordpress_installations SET site_url = $1 WHERE id = $2",
                          {db::toValue(tc.staging), db::toValue(copy)}));
    agent->clearRequests();
    auto a = as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/push-to-live", copy), "{}");
    ASSERT_EQ(a.status, tc.status) << a.raw;
    // A refusal has to come before the agent is called, since a push changes the live site.
    EXPECT_EQ(agent->requests("POST", "/api/v1/wordpress/push-to-live").size(), tc.status == 200 ? 1u : 0u);
    if (tc.status == 409) {
      EXPECT_EQ(a.error(), tc.error);
      EXPECT_EQ(a.message(), handlers::kInvalidSiteURL);
    }
  }
}

TEST_F(WordPressStaging, PushToLive) {
  auto t = addToolTenant();
  // A second site of the same customer, whose database name differs from the live site's only in
  // the site id.
  auto site12 = addSite(t.customer.ID, t.subscriptionID, 1);
  auto live = addWordPress(t, [](auto& r) { r.SiteURL = "https://live.example.com"; });
  auto copy = addWordPress(t, [&](auto& r) {
    r.StagingOfID = live;
    r.StagingPath = "/stg";
    r.StagingDBName = "u_stg";
    r.SiteURL = "https://stage.example.com";
  });
  // Only the live site's own names count, never those of another site with a longer id.
  addDatabaseRow(t.customer.ID, fmt::format("c{}_wp{}", t.customer.ID, site12), 1);
  const auto push = [&](std::uint64_t id, const std::string& body) {
    return as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/push-to-live", id), body);
  };
  // The direction is fixed: a push starts from a copy, so the live installation itself is refused.
  EXPECT_EQ(push(live, "{}").message(), "Diese Installation ist keine Staging-Umgebung");
  // A body is required even though all its keys are optional; "{}" is enough and leaves both kinds
  // of sync switched off.
  EXPECT_EQ(push(copy, "").status, 400);
  auto a = push(copy, "{}");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Staging erfolgreich auf Live übertragen");
  EXPECT_EQ(text(a.data().at("production_url")), "https://live.example.com");
  auto sent = agent->requests("POST", "/api/v1/wordpress/push-to-live").back().json().as_object();
  EXPECT_EQ(sent.at("sync_files"), boost::json::value(false));
  EXPECT_EQ(sent.at("sync_db"), boost::json::value(false));
  // The other site's database must not be picked. Site ids can begin alike: c1_wp12 starts with
  // c1_wp1, so comparing just the beginning of the name would send site 12's database for site 1.
  EXPECT_EQ(text(sent.at("production_db")), "");
  EXPECT_EQ(text(sent.at("staging_path")), "/stg");

  // A name with a letter behind the stem belongs to this site as well, even when the plain name
  // does not exist, so this one is now sent as production_db.
  addDatabaseRow(t.customer.ID, fmt::format("c{}_wp{}b", t.customer.ID, t.siteID), 1);
  ASSERT_EQ(push(copy, R"({"sync_db":true})").status, 200);
  sent = agent->requests("POST", "/api/v1/wordpress/push-to-live").back().json().as_object();
  EXPECT_EQ(text(sent.at("production_db")), fmt::format("c{}_wp{}b", t.customer.ID, t.siteID));

  // A push past the short class still answers; a second writer meanwhile is refused.
  auto pushing = std::make_shared<fake::ReplyGate>();
  agent->script("POST", "/api/v1/wordpress/push-to-live", fake::Reply::data(object{{"ok", true}}).heldBy(pushing));
  auto slow = std::async(std::launch::async, [&] { return push(copy, "{}"); });
  // As with the held migration, the test must go on after a failure here, because the gate has to
  // be opened before the waiting thread can end.
  EXPECT_TRUE(eventually([&] { return pushing->reached() == 1; }));
  auto second = push(copy, "{}");
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.message(), "Für diese Installation läuft bereits ein Auftrag");
  pushing->open();
  EXPECT_EQ(slow.get().status, 200);

  agent->script("POST", "/api/v1/wordpress/push-to-live", fake::Reply::error(500, "rsync failed"));
  auto failed = push(copy, "{}");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.message(), "Push to Live fehlgeschlagen");
}

// Past the agent's short class (30 s, shortened here): only the detached 4-hour class under
// the operations' own deadlines (120 s, 180 s) lets them finish. Side by side, so the test
// waits one delay.
TEST_F(WordPressStaging, CloneAndPushLongerThanTheShortClassStillSucceed) {
  // The limit is 3 s and the scripted replies take 6 s, so a call made under the short class would
  // be cut off halfway.
  AgentTimeLimits shortened({.shortClass = 3s});
  auto t = addToolTenant();
  auto live = addWordPress(t, [](auto& r) { r.SiteURL = "https://live.example.com"; });
  auto copy = addWordPress(t, [&](auto& r) {
    r.StagingOfID = live;
    r.StagingPath = "/stg";
    r.SiteURL = "https://stage.example.com";
  });
  agent->script("POST", "/api/v1/wordpress/clone",
                fake::Reply::data(object{{"staging_path", "/var/www/customers/u/staging_9"},
                                         {"staging_url", "https://stage2.example.com"},
                                         {"staging_db_name", "u_stg9"},
                                         {"nginx_config_path", "/etc/nginx/sites-enabled/stage2.example.com.conf"}})
                    .after(6s));
  agent->script("POST", "/api/v1/wordpress/push-to-live",
                fake::Reply::data(object{{"files_synced", true}, {"db_synced", true},
                                         {"production_url", "https://live.example.com"}})
                    .after(6s));
  // The clone is asked of the live installation and the push of its copy, so neither is turned
  // away as a second job on the same installation, and the two can run together.
  auto cloning = std::async(std::launch::async, [&] {
    return clone(t, live, R"({"target_url":"https://stage2.example.com"})");
  });
  auto pushing = std::async(std::launch::async, [&] {
    return as(t.token, "POST", fmt::format("/api/v1/wordpress/{}/push-to-live", copy),
              R"({"sync_files":true,"sync_db":true})");
  });
  auto cloned = cloning.get();
  auto pushed = pushing.get();

  ASSERT_EQ(cloned.status, 201) << cloned.raw;
  EXPECT_EQ(cloned.message(), "Staging-Kopie erstellt");
  // Path, database name, nginx file and address must be those of the agent's late reply, which
  // shows that the row was completed after the wait and not just from the request.
  auto made = row(static_cast<std::uint64_t>(cloned.data().at("staging_id").as_int64()));
  EXPECT_EQ(made.StagingOfID, live);
  EXPECT_EQ(made.StagingDomain, "stage2.example.com");
  EXPECT_EQ(made.StagingPath, "/var/www/customers/u/staging_9");
  EXPECT_EQ(made.StagingDBName, "u_stg9");
  EXPECT_EQ(made.StagingNginxConfig, "/etc/nginx/sites-enabled/stage2.example.com.conf");
  EXPECT_EQ(made.SiteURL, "https://stage2.example.com");

  ASSERT_EQ(pushed.status, 200) << pushed.raw;
  EXPECT_EQ(pushed.message(), "Staging erfolgreich auf Live übertragen");
  EXPECT_EQ(pushed.data().at("files_synced"), boost::json::value(true));
  EXPECT_EQ(pushed.data().at("db_synced"), boost::json::value(true));
  EXPECT_EQ(text(pushed.data().at("production_url")), "https://live.example.com");
  // A clone taken for failed would have been cleaned up at the agent; no such call may appear.
  EXPECT_TRUE(agent->requests("POST", "/api/v1/wordpress/delete-staging").empty());
}

TEST_F(WordPressStaging, OtherTenantsGet404WithoutAgentCall) {
  auto t = addToolTenant();
  auto b = addToolTenant();
  auto live = addWordPress(t);
  auto copy = addWordPress(t, [&](auto& r) { r.StagingOfID = live; });
  agent->clearRequests();
  // The bodies are ones the routes accept from the owner, so each 404 has to come from the
  // ownership of the installation and not from a check of the body.
  const std::vector<std::tuple<std::string, std::string, std::string>> calls = {
      {"POST", fmt::format("/api/v1/wordpress/{}/clone", live), R"({"target_url":"s.example.com"})"},
      {"GET", fmt::format("/api/v1/wordpress/{}/staging", live), ""},
      {"DELETE", fmt::format("/api/v1/wordpress/{}/staging/{}", live, copy), ""},
      {"POST", fmt::format("/api/v1/wordpress/{}/push-to-live", copy), "{}"},
      {"POST", fmt::format("/api/v1/wordpress/{}/export-db", live), ""},
      {"POST", fmt::format("/api/v1/wordpress/{}/users", copy), ""},
  };
  for (const auto& [method, target, body] : calls) {
    auto a = as(b.token, method, target, body);
    EXPECT_EQ(a.status, 404) << method << " " << target << ": " << a.raw;
  }
  // Looks at all paths together: one call to the agent by any of these routes would fail the test.
  EXPECT_TRUE(agent->requests().empty());
}

}  // namespace
}  // namespace hd::test::installers
