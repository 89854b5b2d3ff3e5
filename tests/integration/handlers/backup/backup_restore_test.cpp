// Restores and the restore job route through the real router, with a fake agent as server 1
// whose repositories check each snapshot's password.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "fake-agent/backups.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "http/router.hpp"
#include "integration/handlers/backup/backup_route_fixture.hpp"
#include "models/sites.hpp"
#include "unit/http/recorder.hpp"

namespace hd::test::backups {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Drives the restore routes over HTTP and checks three things for each request: the answer, the
// rows in backup_jobs and the calls the fake agent recorded. An accepted restore answers 202 at
// once and then runs on handlers::backupPool(), so a test must call waitIdle() before it reads the
// job's result or the agent's log. A refusal is proved by both counts standing still:
// restoreRows() for the table and restoreCalls() for the agent.
class BackupRestoreRoutes : public BackupRouteTest {
 protected:
  // Taken from the handler's own secrets, so a snapshot seeded under this password is one that the
  // route can open for the same schedule. The result is dereferenced unchecked: the schedule must
  // have a password.
  std::string password(const models::BackupSchedule& s) { return *w->backup->secrets().resticPassword(s); }
  // For schedule 7 this gives /api/v1/admin/backup/schedules/7/restore with admin set, and
  // /api/v1/backup/schedules/7/restore without it.
  static std::string restorePath(std::uint64_t scheduleID, bool admin) {
    return fmt::format("/api/v1/{}backup/schedules/{}/restore", admin ? "admin/" : "", scheduleID);
  }
  // Counts by type, so the backup jobs a test adds as a backdrop do not disturb the number.
  std::int64_t restoreRows() { return countRows("SELECT count(*) FROM backup_jobs WHERE type = 'restore'"); }
  // The restore calls that reached the agent.
  std::vector<fake::RecordedRequest> restoreCalls() {
    std::vector<fake::RecordedRequest> out;
    // Goes by the end of the path, because the middle names the repository's user and differs per
    // customer. The result covers the whole test so far, so a loop has to compare it with a count
    // taken before its request.
    for (auto& r : agent->requests())
      if (r.path.ends_with("/restore")) out.push_back(std::move(r));
    return out;
  }
  // For 202 answers only: a refusal carries no job_id, and at() throws on a missing key. Tests
  // therefore check the status first.
  static std::uint64_t jobIDOf(const Answer& a) { return a.data().at("job_id").to_number<std::uint64_t>(); }
  void settings(std::initializer_list<std::pair<std::string, std::string>> rows) {
    for (const auto& [k, v] : rows) {
      models::PanelSetting p;
      p.Key = k;
      p.Value = v;
      // ASSERT_TRUE needs a function returning void and leaves only this helper when it fails: the
      // remaining rows are skipped, but the calling test goes on.
      ASSERT_TRUE(db().insert(p));
    }
  }
};

// Every refusal answers before any row or agent call, in the order the checks run: the
// agent, the body, the type, the schedule's customer, the customer row.
TEST_F(BackupRestoreRoutes, RefusalsAnswerInOrderWithoutJobOrAgentCall) {
  auto t = addTenant();
  auto s = addSchedule(t);
  // Customer-less schedule: the administrators' route answers it with 501, the customer route with
  // 403.
  auto wide = addSchedule(t, [](auto& s) {
    s.CustomerID.reset();
    s.SubscriptionID = 0;
  });
  auto ghost = addSchedule(t, [](auto& s) {
    s.CustomerID = 424242;  // its customer row is gone
    s.SubscriptionID = 0;
  });
  auto admin = adminToken();
  // Passes the body and type checks, so that a refusal of this body must come from a later check.
  const std::string good = R"({"snapshot_id":"5a0001","type":"full"})";

  struct Case {
    const char* name;
    std::string token, path, body;
    int status;
    std::string error, message;
  };
  // Some rows carry two faults at once to pin the order of the checks. "type before customer"
  // sends the type "Full" to the schedule without a customer: the answer must be 400 for the type,
  // not the 501 that the same schedule gives for a good body.
  const Case cases[] = {
      {"no body", admin, restorePath(s.ID, true), "", 400, "request body is empty", "Bad Request"},
      {"no snapshot id", t.token, restorePath(s.ID, false), R"({"type":"full"})", 400,
       "Key: 'restoreReq.SnapshotID' Error:Field validation for 'SnapshotID' failed on the 'required' tag",
       "Bad Request"},
      {"type in other case", t.token, restorePath(s.ID, false), R"({"snapshot_id":"5a0001","type":"Full"})", 400,
       "invalid restore type", "Bad Request"},
      {"a scope that is no restore type", admin, restorePath(s.ID, true), R"({"snapshot_id":"5a0001","type":"panel"})",
       400, "invalid restore type", "Bad Request"},
      {"type before customer", admin, restorePath(wide.ID, true), R"({"snapshot_id":"5a0001","type":"Full"})", 400,
       "invalid restore type", "Bad Request"},
      {"schedule without customer", admin, restorePath(wide.ID, true), good, 501,
       "server-wide restore not yet implemented", "Server-weite Wiederherstellung ist noch nicht implementiert"},
      {"schedule without customer, customer route", t.token, restorePath(wide.ID, false), good, 403, "access denied",
       "Forbidden"},
      {"customer row missing", admin, restorePath(ghost.ID, true), good, 404, "customer not found", "Not Found"},
      {"administrator on the customer route", admin, restorePath(s.ID, false), good, 404,
       "customer profile not found", "Not Found"},
  };
  for (const auto& c : cases) {
    auto a = as(c.token, "POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.name;
    EXPECT_EQ(a.message(), c.message) << c.name;
    // A refusal has no "data" key at all, so there is no job_id a client could go on to poll.
    EXPECT_FALSE(a.obj().contains("data")) << c.name;
  }

  // A failing insert: 500, nothing started.
  ASSERT_TRUE(db().exec("CREATE OR REPLACE FUNCTION restore_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
  // The trigger raises before the row is written, so the insert fails in the database itself while
  // every check ahead of it passes. This reaches the handler's error path without a special
  // handler.
  ASSERT_TRUE(db().exec("CREATE TRIGGER restore_test_fail BEFORE INSERT ON backup_jobs FOR EACH ROW "
                        "EXECUTE FUNCTION restore_test_fail()"));
  // The database's text "refused by test" must not reach the client; the answer holds only the
  // general 500 wording.
  auto insert = as(t.token, "POST", restorePath(s.ID, false), good);
  EXPECT_EQ(insert.status, 500) << insert.raw;
  EXPECT_EQ(insert.error(), "internal server error");
  EXPECT_EQ(insert.message(), "Internal Server Error");
  // Only the trigger goes. The function stays behind, which CREATE OR REPLACE above copes with if
  // the test runs again on the same database.
  ASSERT_TRUE(db().exec("DROP TRIGGER restore_test_fail ON backup_jobs"));

  // No agent comes first, even before a body that would not bind.
  ASSERT_TRUE(db().exec("TRUNCATE servers"));
  // Both bodies would be refused with 400 while an agent is there. With the servers table empty
  // they must give 503, which shows that the agent is looked up before the body is read.
  for (const char* body : {"", R"({"snapshot_id":"5a0001","type":"Full"})"}) {
    auto a = as(t.token, "POST", restorePath(s.ID, false), body);
    EXPECT_EQ(a.status, 503) << a.raw;
    EXPECT_EQ(a.error(), "agent not available");
    EXPECT_EQ(a.message(), "Service Unavailable");
  }
  // Covers all the requests above, including the failed insert.
  EXPECT_EQ(restoreRows(), 0);
  EXPECT_TRUE(restoreCalls().empty());
}

// Calls AdminRestore on a handler built with an empty field key and an empty signing secret. The
// restic password is then not to be had, and the request must end before a job row is written or
// the agent is called.
TEST_F(BackupRestoreRoutes, WithoutAPasswordSourceNothingIsStarted) {
  auto t = addTenant();
  auto s = addSchedule(t);
  // A handler that holds neither the field key nor the signing secret.
  auto bare = std::make_shared<handlers::BackupHandler>(db(), w->resolver, crypto::Key{}, "");
  // A router of its own with this single route, so that the request reaches the bare handler and
  // not the fixture's, and needs no token.
  http::Engine e;
  e.Group("").POST("/restore/:id", http::bind(&handlers::BackupHandler::AdminRestore, bare));
  auto rec = http::testing::serve(e, http::testing::makeRequest("POST", fmt::format("/restore/{}", s.ID),
                                                                {{"Content-Type", "application/json"}},
                                                                R"({"snapshot_id":"5a0001","type":"full"})"));
  EXPECT_EQ(rec.status, 500);
  // Compared as a whole string: the order of the keys counts, and an added key such as "data"
  // would fail the test.
  EXPECT_EQ(rec.body,
            R"({"error":"backup encryption key unavailable","message":"Backup-Passwort konnte nicht ermittelt werden"})");
  EXPECT_EQ(restoreRows(), 0);
  EXPECT_TRUE(restoreCalls().empty());
}

// A customer restores only into its own account: other customers' schedules, databases,
// mail domains and jobs are out of reach, and no refusal reaches the agent.
TEST_F(BackupRestoreRoutes, TenantsStayInTheirOwnAccount) {
  auto a = addTenant();
  auto b = addTenant();
  auto sa = addSchedule(a);
  auto sb = addSchedule(b);
  // Each customer gets one database and one mail domain, so that a selection can mix an own name
  // with a foreign one.
  addDatabaseRow(a.customer.ID, "a_shop", 1, a.subscriptionID);
  addDatabaseRow(b.customer.ID, "b_shop", 1, b.subscriptionID);
  addDomain(a, "a.example", true);
  addDomain(b, "b.example", true);
  // Seeded under the password of A's schedule, which lets the one permitted restore below end in
  // "success" instead of failing at the fake repository.
  fake::seedSnapshot(*agent, a.customer.ID, "a0a0a0", password(sa));
  auto admin = adminToken();

  auto foreign = as(b.token, "POST", restorePath(sa.ID, false), R"({"snapshot_id":"a0a0a0","type":"full"})");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.error(), "access denied");

  struct Case {
    const char* name;
    std::string body, error;
  };
  // One bad name spoils the whole selection: "a_shop" is A's own, but together with "b_shop" the
  // request is refused, not cut down to the valid part. Names are checked even where the type has
  // no use for them, as with "web" and a database. A snapshot id must be lower-case hex of at most
  // 64 characters, hence the 65 times "a".
  const Case refused[] = {
      {"another customer's database", R"({"snapshot_id":"a0a0a0","type":"db","selected_databases":["a_shop","b_shop"]})",
       "invalid restore selection"},
      {"another customer's mail domain", R"({"snapshot_id":"a0a0a0","type":"mail","selected_mail_domains":["b.example"]})",
       "invalid restore selection"},
      {"a name nobody holds, with a type that does not use it",
       R"({"snapshot_id":"a0a0a0","type":"web","selected_databases":["gone"]})", "invalid restore selection"},
      {"a restic keyword as the id", R"({"snapshot_id":"latest","type":"web"})", "invalid snapshot_id"},
      {"an option as the id", R"({"snapshot_id":"--host=x","type":"web"})", "invalid snapshot_id"},
      {"upper-case hex", R"({"snapshot_id":"A0A0A0","type":"web"})", "invalid snapshot_id"},
      {"longer than a full id", R"({"snapshot_id":")" + std::string(65, 'a') + R"(","type":"web"})",
       "invalid snapshot_id"},
  };
  // Both routes must refuse alike. An administrator is not the owner either, so the names are
  // measured against the schedule's customer and not against the caller.
  for (const auto& c : refused)
    for (bool adminRoute : {false, true}) {
      auto r = as(adminRoute ? admin : a.token, "POST", restorePath(sa.ID, adminRoute), c.body);
      EXPECT_EQ(r.status, 400) << c.name << (adminRoute ? " (admin)" : "") << ": " << r.raw;
      EXPECT_EQ(r.error(), c.error) << c.name;
      EXPECT_EQ(r.message(), "Bad Request") << c.name;
    }
  EXPECT_EQ(restoreRows(), 0);
  EXPECT_TRUE(restoreCalls().empty());

  // A's own names pass, and A's job is A's alone.
  auto started = as(a.token, "POST", restorePath(sa.ID, false),
                    R"({"snapshot_id":"a0a0a0","type":"full","selected_databases":["a_shop"],)"
                    R"("selected_mail_domains":["a.example"],"file_paths":["public_html/.config"]})");
  ASSERT_EQ(started.status, 202) << started.raw;
  EXPECT_EQ(started.message(), "Restore gestartet");
  EXPECT_EQ(json::serialize(started.obj().at("error")), "null");
  auto jobID = jobIDOf(started);
  // The 202 says only that the restore was queued. Without this wait the agent's log could still
  // be empty on the next line.
  handlers::backupPool().waitIdle();
  ASSERT_EQ(restoreCalls().size(), 1u);
  EXPECT_EQ(restoreCalls()[0].json().at("customer_id"), a.customer.ID);

  // Both jobs hang on B's schedule, but wideJob has no customer. B is refused it below all the
  // same, so access follows the customer on the job and not the owner of its schedule.
  auto backupJob = addJob(sb.ID, b.customer.ID, "success", "b0b0b0");
  auto wideJob = addJob(sb.ID, std::nullopt, "success", "c0c0c0");
  struct Read {
    const char* name;
    std::string token, target;
    int status;
    std::string error, message;
  };
  // The accepted reads expect "<null>" because their error is null in the answer. The row with
  // ?x=/admin/ guards the choice of route: if it were made by searching the whole target for
  // "/admin/", B could read A's job by adding a query.
  const Read reads[] = {
      {"owner", a.token, fmt::format("/api/v1/backup/restore-jobs/{}", jobID), 200, "<null>", "OK"},
      {"another customer", b.token, fmt::format("/api/v1/backup/restore-jobs/{}", jobID), 403, "forbidden",
       "Forbidden"},
      {"a job without customer", b.token, fmt::format("/api/v1/backup/restore-jobs/{}", wideJob), 403, "forbidden",
       "Forbidden"},
      {"an /admin/ query does not make the admin route", b.token,
       fmt::format("/api/v1/backup/restore-jobs/{}?x=/admin/", jobID), 403, "forbidden", "Forbidden"},
      {"administrator, a restore job", admin, fmt::format("/api/v1/admin/backup/restore-jobs/{}", jobID), 200,
       "<null>", "OK"},
      {"administrator, a backup job", admin, fmt::format("/api/v1/admin/backup/restore-jobs/{}", backupJob), 200,
       "<null>", "OK"},
      {"administrator on the customer route", admin, fmt::format("/api/v1/backup/restore-jobs/{}", jobID), 404,
       "customer profile not found", "Not Found"},
      {"id not a number", admin, "/api/v1/admin/backup/restore-jobs/12a", 400, "invalid id", "Bad Request"},
      {"no such job", a.token, "/api/v1/backup/restore-jobs/999999", 404, "job not found", "Not Found"},
  };
  for (const auto& r : reads) {
    auto got = as(r.token, "GET", r.target);
    EXPECT_EQ(got.status, r.status) << r.name << ": " << got.raw;
    EXPECT_EQ(got.error(), r.error) << r.name;
    EXPECT_EQ(got.message(), r.message) << r.name;
    // A refused read must not let out any field of the job, not even in part.
    if (r.status == 403 || r.status == 400) {
      EXPECT_EQ(json::serialize(got.data()), "null") << r.name;
    }
  }
  // "type" tells a restore from a backup, while "restore_type" holds the type the request asked
  // for, here "full".
  auto own = as(a.token, "GET", fmt::format("/api/v1/backup/restore-jobs/{}", jobID));
  EXPECT_EQ(own.data().at("type"), "restore");
  EXPECT_EQ(own.data().at("restore_type"), "full");
  EXPECT_EQ(own.data().at("status"), "success");
  EXPECT_EQ(own.data().at("snapshot_id"), "a0a0a0");
  // Still the one call from the start: reading jobs does not touch the agent.
  EXPECT_EQ(restoreCalls().size(), 1u);
}

// While a job of the schedule is open the customer waits; administrators are not held back.
TEST_F(BackupRestoreRoutes, ACustomerRestoresOneJobOfAScheduleAtATime) {
  auto t = addTenant();
  auto s = addSchedule(t);
  // An open backup job, not a restore: restoreRows() is still 0 after the refusal. The schedule is
  // therefore blocked by jobs of either kind.
  addJob(s.ID, t.customer.ID, "running", "");
  const std::string body = R"({"snapshot_id":"5a0001","type":"web"})";
  auto busy = as(t.token, "POST", restorePath(s.ID, false), body);
  EXPECT_EQ(busy.status, 409) << busy.raw;
  EXPECT_EQ(busy.error(), "job already running");
  EXPECT_EQ(busy.message(), "Für diesen Zeitplan läuft bereits ein Backup-Auftrag");
  EXPECT_EQ(restoreRows(), 0);
  // Sent while the same job is still "running" and with the same body, so the route is the only
  // difference from the refused request.
  EXPECT_EQ(as(adminToken(), "POST", restorePath(s.ID, true), body).status, 202);
  handlers::backupPool().waitIdle();
  EXPECT_EQ(restoreRows(), 1);
  EXPECT_EQ(restoreCalls().size(), 1u);
}

// A customer's file paths lie at or below its own homes (its sites' and its subscriptions'),
// read as the agent reads them: every path from the snapshot's root, so a relative one is
// taken from the repository user's home and sent absolute. A refused path, as "file_path" or
// in "file_paths", is named in the answer and reaches neither the job table nor the agent;
// the administrators' route keeps its wider rule.
TEST_F(BackupRestoreRoutes, ACustomerRestoresOnlyPathsInItsOwnHomes) {
  auto a = addTenant();
  auto b = addTenant();
  auto s = addSchedule(a);
  // Reads the user from the site's row, as the home directories below are built from it. The site
  // must exist, since the result of find() is dereferenced unchecked.
  auto user = [&](std::uint64_t siteID) { return db().find<models::Site>(siteID)->LinuxUsername; };
  const std::string homeA = "/var/www/customers/" + user(a.siteID);
  // A second site of the same customer has a user and home of its own; the check must accept the
  // homes of all its sites, not just that of the first.
  const std::string secondHomeA = "/var/www/customers/" + user(addSite(a.customer.ID, a.subscriptionID, 1));
  const std::string homeB = "/var/www/customers/" + user(b.siteID);
  // Placed outside /var/www/customers on purpose: a path below it can pass only through the
  // subscription's home_dir, not through a site's home.
  ASSERT_TRUE(db().exec("UPDATE subscriptions SET home_dir = '/srv/www/a-main' WHERE id = $1",
                        {db::toValue(a.subscriptionID)}));
  // Names the user of the first site. The loop expects each accepted restore here, also when the
  // path lies in the second site's or the subscription's home.
  const std::string agentPath = "/api/v1/backup/" + user(a.siteID) + "/restore";
  auto admin = adminToken();

  // Outside is a well-formed path that lies in none of the customer's homes, Invalid a path
  // refused for its form, and Sent a path that reaches the agent. The form comes first: homeA +
  // "/../x" lies outside too, but is answered as invalid.
  enum Outcome { Outside, Invalid, Sent };
  struct Case {
    std::string name, value;
    Outcome outcome;
    std::string sent = {};        // what the agent receives
    bool asFilePath = false;      // "file_path" instead of an entry of "file_paths"
    bool adminRoute = false;
  };
  // The home must match on a whole segment: homeA + "x/y" begins with the same characters and is
  // still outside. Dot segments are refused, not resolved, and so are empty segments, a trailing
  // slash, blanks and line feeds. A line feed would also add a line to the job's summary, which is
  // built line by line.
  const Case cases[] = {
      {"another tenant's home", homeB, Outside},
      {"a file of another tenant", homeB + "/public_html/index.php", Outside},
      {"the system's files", "/etc/passwd", Outside},
      {"the system's files as file_path", "/etc/passwd", Outside, "", true},
      {"the root", "/", Outside},
      {"all customers' homes", "/var/www/customers", Outside},
      {"a name that only begins like the home", homeA + "x/y", Outside},
      {"above a subscription's home", "/srv/www", Outside},
      {"climbing from the home", "../" + homeB.substr(homeB.rfind('/') + 1), Invalid},
      {"climbing inside the path", "public_html/../../x", Invalid},
      {"climbing an absolute path", homeA + "/../x", Invalid},
      {"a leading //", "//etc/passwd", Invalid},
      {"an empty segment", homeA + "//x", Invalid},
      {"a trailing /", "public_html/", Invalid},
      {"a . segment", homeA + "/./x", Invalid},
      {"a leading . segment", "./public_html", Invalid},
      {"an empty entry", "", Invalid},
      {"a blank", homeA + "/a b", Invalid},
      {"a line feed", homeA + "/x\n/etc/passwd", Invalid},
      {"a climbing file_path", "../x", Invalid, "", true},
      // Controls: the caller's own homes, absolute and relative.
      {"a file in the home", homeA + "/public_html/index.php", Sent, homeA + "/public_html/index.php"},
      {"the home itself", homeA, Sent, homeA},
      {"a relative path", "public_html/wp-config.php", Sent, homeA + "/public_html/wp-config.php"},
      {"a relative file_path", "public_html/.htaccess", Sent, homeA + "/public_html/.htaccess", true},
      {"the customer's second site", secondHomeA + "/public_html", Sent, secondHomeA + "/public_html"},
      {"a subscription's home", "/srv/www/a-main/httpdocs/x", Sent, "/srv/www/a-main/httpdocs/x"},
      {"an administrator names any path", "/etc/passwd", Sent, "/etc/passwd", false, true},
      {"an administrator's climbing path", "public_html/../../x", Invalid, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object body{{"snapshot_id", "5a0001"}, {"type", "file"}};
    if (c.asFilePath) body["file_path"] = c.value;
    else body["file_paths"] = json::array{json::value(c.value)};
    // Taken anew for each case, because the accepted cases leave their rows and calls behind.
    const auto rows = restoreRows();
    const auto calls = restoreCalls().size();
    auto r = as(c.adminRoute ? admin : a.token, "POST", restorePath(s.ID, c.adminRoute), json::serialize(body));
    // Waits after refusals too: a restore started by mistake would otherwise reach the agent only
    // after the counts below were compared.
    handlers::backupPool().waitIdle();
    if (c.outcome == Sent) {
      ASSERT_EQ(r.status, 202) << r.raw;
      auto sent = agent->requests("POST", agentPath);
      // The left side counts calls to this customer's path, the right side counts restore calls to
      // any path. They agree only while every restore so far went to agentPath.
      ASSERT_EQ(sent.size(), calls + 1);
      // A path given as "file_path" arrives in "file_paths" as well. For "public_html/.htaccess"
      // both fields hold homeA + "/public_html/.htaccess".
      EXPECT_EQ(json::serialize(sent.back().json().at("file_paths")), json::serialize(json::array{json::value(c.sent)}));
      EXPECT_EQ(sent.back().json().at("file_path"), json::value(c.asFilePath ? c.sent : ""));
      // The summary shows the path as it was sent, not as it was typed, so a relative path appears
      // with its home in front.
      EXPECT_EQ(job(jobIDOf(r)).Details, "Snapshot: 5a0001\nTyp: file\nDateien: " + c.sent);
      continue;
    }
    EXPECT_EQ(r.status, 400) << r.raw;
    // A customer's answer repeats the path as typed, for example "file path outside the customer's
    // home: /etc/passwd"; for the empty entry nothing follows the colon. An administrator gets the
    // fixed text "invalid file path" without the value.
    const std::string named = c.outcome == Outside ? "file path outside the customer's home: " : "invalid file path: ";
    EXPECT_EQ(r.error(), c.adminRoute ? std::string("invalid file path") : named + c.value);
    EXPECT_EQ(r.message(), "Bad Request");
    EXPECT_EQ(restoreRows(), rows);
    EXPECT_EQ(restoreCalls().size(), calls);
  }
}

// One restore of a customer's account at a time, on both routes and over all its schedules,
// while one runs, and after the process was killed under one for as long as the agent may
// still be at it: the agent call's time-out class from the interrupted restore's start. The
// customer's job route deletes no such row. The clock is moved, never slept on.
TEST_F(BackupRestoreRoutes, OneRestoreOfAnAccountAtATimeAlsoAfterAKill) {
  // Cut to whole seconds because the test later compares a formatted time and a Retry-After in
  // seconds exactly; a fraction left in the clock could shift either of them.
  auto clock = std::make_shared<ManualClock>(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  setClock(clock);
  // The clock is set for the whole process. A destructor puts it back even when an ASSERT leaves
  // the test early, so that later tests do not run on a clock that stands still.
  struct ResetClock {
    ~ResetClock() { setClock(nullptr); }
  } resetClock;
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSchedule(t);
  auto second = addSchedule(t, [](auto& s) { s.Name = "weekly"; });
  auto foreign = addSchedule(other);
  const std::string body = R"({"snapshot_id":"5a0001","type":"web"})";
  // The same constant that bounds the agent call, so the cases below move with it when it changes.
  const auto limit = agent::kLongTimeout;
  auto restoreRow = [&](std::uint64_t scheduleID, std::uint64_t customerID, std::string status, std::string error,
                        std::chrono::nanoseconds ago, std::string type = "restore") {
    return addJob(scheduleID, customerID, std::move(status), "5a0000", [&](models::BackupJob& j) {
      j.Type = type;
      j.ErrorMsg = error;
      // Set back from the moved clock, not from the real one, so the age of the row is exact to
      // the second.
      j.StartedAt = hd::now() - ago;
    });
  };
  const std::string interrupted(handlers::kInterruptedRestoreError);

  // The job that may hold the restore back, on another schedule of the customer.
  struct Case {
    const char* name;
    const char* status;
    std::string errorMsg;
    std::chrono::milliseconds startedAgo;
    std::string refusal;  // empty: started
    const char* type = "restore";
    bool otherCustomer = false;
    bool customerDeletes = false;  // the customer first deletes the job through its job route
  };
  // The two interrupted rows around the limit fix the boundary: at limit - 1s the restore is
  // refused, at exactly the limit it starts. Only the error text separates an interrupted restore
  // from one that failed by itself and holds nothing back. A "running" row blocks no longer than
  // the limit either, so a row nobody closed cannot lock the account for good.
  const Case cases[] = {
      {"a restore runs", "running", "", 0s, "restore already running"},
      {"one was interrupted just now", "failed", interrupted, 0s, "interrupted restore may still be running"},
      {"one was interrupted a second short of the limit", "failed", interrupted, limit - 1s,
       "interrupted restore may still be running"},
      {"one was interrupted the limit ago", "failed", interrupted, limit, ""},
      {"one failed on its own", "failed", "agent: no", 0s, ""},
      {"a row left running past the limit", "running", "", limit + 1s, ""},
      {"another customer's restore runs", "running", "", 0s, "", "restore", true},
      {"a backup of another schedule runs", "running", "", 0s, "", "backup"},
      {"a running restore the customer deleted", "running", "", 0s, "restore already running", "restore", false, true},
      {"an interrupted restore the customer deleted", "failed", interrupted, 0s,
       "interrupted restore may still be running", "restore", false, true},
      {"a failed restore the customer deleted", "failed", "agent: no", 0s, "", "restore", false, true},
  };
  auto admin = adminToken();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the case's own job as the only row, which the count of 1 after a refusal depends on.
    ASSERT_TRUE(db().exec("TRUNCATE backup_jobs"));
    // For another customer the type is not passed on, so such a row is a restore whatever the case
    // says.
    const auto holder = c.otherCustomer ? restoreRow(foreign.ID, other.customer.ID, c.status, c.errorMsg, c.startedAgo)
                                        : restoreRow(second.ID, t.customer.ID, c.status, c.errorMsg, c.startedAgo, c.type);
    if (c.customerDeletes) {
      // The doubled braces are fmt's escape: for job 7 the body is {"ids":[7]}.
      auto d = as(t.token, "DELETE", "/api/v1/backup/jobs", fmt::format(R"({{"ids":[{}]}})", holder));
      EXPECT_EQ(d.status, 200) << d.raw;
      // The route answers 200 either way and tells the outcome by the count. A row that holds
      // restores back is kept and gives 0; one that failed by itself is deleted and gives 1. If
      // the first kind could be deleted, a customer could lift the block that way.
      EXPECT_EQ(d.data().at("deleted"), json::value(c.refusal.empty() ? 1 : 0)) << d.raw;
    }
    // Where restores are allowed, both routes start one in turn. The wait after each request ends
    // the first before the second is sent; still open, it would hold the second back.
    for (bool adminRoute : {false, true}) {
      const auto calls = restoreCalls().size();
      auto r = as(adminRoute ? admin : t.token, "POST", restorePath(s.ID, adminRoute), body);
      handlers::backupPool().waitIdle();
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 202) << r.raw;
        EXPECT_EQ(restoreCalls().size(), calls + 1);
        continue;
      }
      EXPECT_EQ(r.status, 409) << r.raw;
      EXPECT_EQ(r.error(), c.refusal);
      // The message names the job in the way, such as #7, although it belongs to another schedule
      // than the one requested.
      EXPECT_NE(r.message().find(fmt::format("#{}", holder)), std::string::npos) << r.message();
      EXPECT_EQ(restoreCalls().size(), calls);
      // The one row is the holder itself: the refusal added none, and the customer's delete did
      // not remove it.
      EXPECT_EQ(restoreRows(), 1);
    }
  }

  // The kill: the restore's row is left "running"; the next start marks it interrupted.
  ASSERT_TRUE(db().exec("TRUNCATE backup_jobs"));
  const auto killed = restoreRow(s.ID, t.customer.ID, "running", "", 0s);
  // Worked out before the clock moves: the start of the killed restore plus the limit. Each
  // refusal below must name this same moment, however late it is asked.
  const auto until = formatRFC3339UTC(hd::now() + limit);
  // Stands in for the next start of the process: the sweep turns the "running" row into a failed
  // one with the interrupted text and leaves its start time to count from.
  handlers::BackupWorker(db(), std::string(databases::kSecret), CancelToken::none()).failInterrupted();
  EXPECT_EQ(job(killed).ErrorMsg, interrupted);
  struct Step {
    std::chrono::milliseconds advance;
    int status;
    std::string retryAfter;
  };
  // The advances add up. At 0s the whole limit is left, 14400 seconds or four hours; after limit -
  // 1s one second is left; one more second reaches the limit exactly and the restore starts.
  const Step steps[] = {{0s, 409, "14400"}, {limit - 1s, 409, "1"}, {1s, 202, ""}};
  for (const auto& st : steps) {
    clock->advance(st.advance);
    // A new token for each step, since the clock jumps by hours and one issued before may have
    // expired by then.
    t.token = tokenFor(t.user);
    const auto calls = restoreCalls().size();
    auto r = as(t.token, "POST", restorePath(s.ID, false), body);
    handlers::backupPool().waitIdle();
    EXPECT_EQ(r.status, st.status) << r.raw;
    if (st.status == 409) {
      EXPECT_EQ(r.error(), "interrupted restore may still be running");
      EXPECT_EQ(r.message(), fmt::format("Die Wiederherstellung #{} wurde unterbrochen und kann auf dem Server noch "
                                         "laufen; bitte ab {} erneut versuchen",
                                         killed, until));
      EXPECT_EQ(r.header("Retry-After").value_or(""), st.retryAfter);
    }
    EXPECT_EQ(restoreCalls().size(), calls + (st.status == 202 ? 1 : 0));
  }
}

// What reaches the agent and what the job's summary says, per selection, on the
// administrators' route (its file paths are taken as written). The customer has no site, so
// the repository's user is "web" followed by its id.
TEST_F(BackupRestoreRoutes, SelectionsBuildTheAgentRequestAndTheSummary) {
  auto t = addTenant(0);
  auto admin = adminToken();
  auto s = addSchedule(t);
  addDatabaseRow(t.customer.ID, "shop", 1, t.subscriptionID);
  addDatabaseRow(t.customer.ID, "blog", 1, t.subscriptionID);
  addDomain(t, "plain.example", false);
  addDomain(t, "secure.example", true);
  // For customer 7 this is /api/v1/backup/web7/restore.
  const std::string path = fmt::format("/api/v1/backup/web{}/restore", t.customer.ID);

  struct Case {
    const char* name;
    std::string body;
    // Compared as text to keep null and [] apart: a list the request leaves out is sent as null,
    // an empty one stays [].
    std::string filePaths, mailDomains, sslDomains, databases;  // serialised JSON
    std::string summary;
  };
  // The type decides which lists are filled, and a list it does not cover is null. Without a
  // selection, "full" and "ssl" take all that the customer has, but only secure.example, added
  // with the flag set, counts for SSL. A "file_path" joins "file_paths" at the end unless it is
  // there already: /c with [/a] gives [/a,/c], while /a with [/a,/b] changes nothing.
  const Case cases[] = {
      {"full without selections", R"({"snapshot_id":"5a0002","type":"full"})", "null",
       R"(["plain.example","secure.example"])", R"(["secure.example"])", R"(["shop","blog"])",
       "Snapshot: 5a0002\nTyp: full\nDatenbanken: shop, blog\nMail-Domains: plain.example, secure.example\n"
       "SSL-Domains: secure.example"},
      {"mail with one domain", R"({"snapshot_id":"5a0002","type":"mail","selected_mail_domains":["secure.example"]})",
       "null", R"(["secure.example"])", "null", "null", "Snapshot: 5a0002\nTyp: mail\nMail-Domains: secure.example"},
      {"db with one database", R"({"snapshot_id":"5a0002","type":"db","selected_databases":["blog"]})", "null", "null",
       "null", R"(["blog"])", "Snapshot: 5a0002\nTyp: db\nDatenbanken: blog"},
      {"ssl", R"({"snapshot_id":"5a0002","type":"ssl"})", "null", "null", R"(["secure.example"])", "null",
       "Snapshot: 5a0002\nTyp: ssl\nSSL-Domains: secure.example"},
      {"file path already listed", R"({"snapshot_id":"5a0002","type":"file","file_path":"/a","file_paths":["/a","/b"]})",
       R"(["/a","/b"])", "null", "null", "null", "Snapshot: 5a0002\nTyp: file\nDateien: /a, /b"},
      {"file path appended", R"({"snapshot_id":"5a0002","type":"file","file_path":"/c","file_paths":["/a"]})",
       R"(["/a","/c"])", "null", "null", "null", "Snapshot: 5a0002\nTyp: file\nDateien: /a, /c"},
      {"file path alone", R"({"snapshot_id":"5a0002","type":"file","file_path":"/c"})", R"(["/c"])", "null", "null",
       "null", "Snapshot: 5a0002\nTyp: file\nDateien: /c"},
      {"no file key", R"({"snapshot_id":"5a0002","type":"file"})", "null", "null", "null", "null",
       "Snapshot: 5a0002\nTyp: file"},
      {"an empty list stays empty", R"({"snapshot_id":"5a0002","type":"web","file_paths":[]})", "[]", "null", "null",
       "null", "Snapshot: 5a0002\nTyp: web"},
  };
  for (const auto& c : cases) {
    // An empty log keeps the summary as the job's details.
    agent->script("POST", path, fake::Reply::data(json::object{{"snapshot_id", "5a0002"}, {"log", ""}}));
    auto a = as(admin, "POST", restorePath(s.ID, true), c.body);
    ASSERT_EQ(a.status, 202) << c.name << ": " << a.raw;
    handlers::backupPool().waitIdle();
    auto calls = agent->requests("POST", path);
    ASSERT_FALSE(calls.empty()) << c.name;
    // The log grows with each case, so the last call is the one this case made.
    auto body = calls.back().json().as_object();
    EXPECT_EQ(json::serialize(body.at("file_paths")), c.filePaths) << c.name;
    EXPECT_EQ(json::serialize(body.at("mail_domains")), c.mailDomains) << c.name;
    EXPECT_EQ(json::serialize(body.at("ssl_domains")), c.sslDomains) << c.name;
    EXPECT_EQ(json::serialize(body.at("selected_databases")), c.databases) << c.name;
    EXPECT_EQ(body.at("customer_id"), t.customer.ID) << c.name;
    EXPECT_EQ(body.at("target"), "local") << c.name;
    EXPECT_EQ(body.at("restic_password"), json::value(password(s))) << c.name;
    auto j = job(jobIDOf(a));
    EXPECT_EQ(j.Status, "success") << c.name;
    EXPECT_EQ(j.Details, c.summary) << c.name;
    EXPECT_EQ(j.Type, "restore");
    EXPECT_EQ(j.BackupType, "customer");
    EXPECT_EQ(*j.CustomerID, t.customer.ID);
    EXPECT_TRUE(j.StartedAt && j.FinishedAt) << c.name;
  }
}

// An S3 schedule on the panel's target gets the panel's whole S3 target; one with a bucket
// of its own gets its own fields alone. FTP values never travel.
TEST_F(BackupRestoreRoutes, S3FieldsComeFromTheSettingsOnlyAsAWhole) {
  auto t = addTenant();
  // Has a bucket and a secret key but no endpoint and no access key. These gaps show whether the
  // handler fills single fields from the settings.
  auto own = addSchedule(t, [&](auto& s) {
    s.Target = "s3";
    s.S3Bucket = "own-bucket";
    s.S3SecretKeyEnc = w->backup->secrets().encryptS3SecretKey("own-secret");
  });
  // No bucket of its own, which is what makes it use the panel's target.
  auto panel = addSchedule(t, [](auto& s) { s.Target = "s3"; });
  auto ftp = addSchedule(t, [](auto& s) {
    s.Target = "ftp";
    s.FTPHost = "ftp.example";
  });
  // Written before the first restore, so the panel's values are there to be mixed in if the
  // handler did so. The access key is stored encrypted and must reach the agent in plain form.
  settings({{"backup_s3_bucket", "global-bucket"},
                {"backup_s3_endpoint", "s3.example"},
                {"backup_s3_access_key", w->backup->secrets().encryptS3SecretKey("global-access")}});
  auto user = db().find<models::Site>(t.siteID)->LinuxUsername;
  const std::string path = "/api/v1/backup/" + user + "/restore";

  ASSERT_EQ(as(t.token, "POST", restorePath(own.ID, false), R"({"snapshot_id":"5a0002","type":"web"})").status, 202);
  handlers::backupPool().waitIdle();
  auto body = agent->requests("POST", path).back().json().as_object();
  EXPECT_EQ(body.at("target"), "s3");
  EXPECT_EQ(body.at("s3_bucket"), "own-bucket");
  // Empty although the settings hold both values: the panel's access key sent along with a
  // customer's own bucket would pair credentials with the wrong target.
  EXPECT_EQ(body.at("s3_endpoint"), "");
  EXPECT_EQ(body.at("s3_access_key"), "");
  EXPECT_EQ(body.at("s3_secret_key"), "own-secret");

  ASSERT_EQ(as(t.token, "POST", restorePath(panel.ID, false), R"({"snapshot_id":"5a0002","type":"web"})").status, 202);
  handlers::backupPool().waitIdle();
  body = agent->requests("POST", path).back().json().as_object();
  EXPECT_EQ(body.at("s3_bucket"), "global-bucket");
  EXPECT_EQ(body.at("s3_endpoint"), "s3.example");
  EXPECT_EQ(body.at("s3_access_key"), "global-access");

  ASSERT_EQ(as(t.token, "POST", restorePath(ftp.ID, false), R"({"snapshot_id":"5a0002","type":"web"})").status, 202);
  handlers::backupPool().waitIdle();
  body = agent->requests("POST", path).back().json().as_object();
  EXPECT_EQ(body.at("target"), "ftp");
  EXPECT_EQ(body.at("s3_bucket"), "");
  // Looks at the names of the keys, so an FTP field fails the test even when its value is empty.
  for (const auto& [k, v] : body) EXPECT_FALSE(k.starts_with("ftp_")) << k;
}

// Follows one request through both ends of the background task. An error from the agent makes the
// job "failed" and leaves the summary in Details; a success with a log puts the log there instead.
TEST_F(BackupRestoreRoutes, TheTaskRecordsTheAgentsAnswer) {
  auto t = addTenant();
  auto s = addSchedule(t);
  auto user = db().find<models::Site>(t.siteID)->LinuxUsername;
  const std::string path = "/api/v1/backup/" + user + "/restore";
  const std::string body = R"({"snapshot_id":"5a0001","type":"web"})";
  const std::string summary = "Snapshot: 5a0001\nTyp: web";

  // The agent fails: "failed" with its error, the summary kept.
  agent->script("POST", path, fake::Reply::error(500, "restic: repository locked"));
  auto a = as(t.token, "POST", restorePath(s.ID, false), body);
  ASSERT_EQ(a.status, 202) << a.raw;
  handlers::backupPool().waitIdle();
  auto failed = job(jobIDOf(a));
  EXPECT_EQ(failed.Status, "failed");
  // rfind with position 0 finds the text only at the very start, so this checks a prefix and
  // leaves open what follows the status code.
  EXPECT_EQ(failed.ErrorMsg.rfind("agent: request POST " + path + " returned HTTP 500", 0), 0u) << failed.ErrorMsg;
  EXPECT_EQ(failed.Details, summary);
  EXPECT_TRUE(failed.FinishedAt);

  // A log replaces the summary.
  fake::seedSnapshot(*agent, t.customer.ID, "5a0001", password(s));
  a = as(t.token, "POST", restorePath(s.ID, false), body);
  ASSERT_EQ(a.status, 202) << a.raw;
  handlers::backupPool().waitIdle();
  auto done = job(jobIDOf(a));
  EXPECT_EQ(done.Status, "success");
  EXPECT_EQ(done.Details, "restored web from 5a0001\n");
  EXPECT_EQ(done.ErrorMsg, "");
}

// Snapshots the worker made restore under the password they were made with: an automatic
// schedule's derived one, and a repository key set later.
TEST_F(BackupRestoreRoutes, WorkerSnapshotsRestoreUnderTheirOwnPassword) {
  // The worker has its own copy of the secret. Worker and handler each derive the password of a
  // schedule without a key, and a restore works only if both come to the same one.
  auto worker = std::make_shared<handlers::BackupWorker>(db(), std::string(databases::kSecret), CancelToken::none());
  auto runByWorker = [&](const models::BackupSchedule& s, const Tenant& t) {
    auto id = addJob(s.ID, t.customer.ID, "running", "");
    // Runs on this thread, not in the pool, so the job can be read back straight away. The row has
    // to exist before, since the worker fills in its result and the snapshot id.
    worker->executeJob(job(id));
    auto j = job(id);
    EXPECT_EQ(j.Status, "success") << j.ErrorMsg;
    return j.SnapshotID;
  };
  // Uses only the id of the schedule it is given, so the handler works from the row in the
  // database. That is why an outdated copy will do here.
  auto restore = [&](const models::BackupSchedule& s, const Tenant& t, const std::string& snapshot) {
    auto a = as(t.token, "POST", restorePath(s.ID, false),
                fmt::format(R"({{"snapshot_id":"{}","type":"full"}})", snapshot));
    EXPECT_EQ(a.status, 202) << a.raw;
    handlers::backupPool().waitIdle();
    return job(jobIDOf(a));
  };

  auto automatic = addTenant();
  auto autoSchedule = addSchedule(automatic, [](auto& s) { s.Name = "Auto-Backup auto.example"; });  // no key
  auto snap = runByWorker(autoSchedule, automatic);
  auto restored = restore(autoSchedule, automatic, snap);
  EXPECT_EQ(restored.Status, "success") << restored.ErrorMsg;

  auto rekeyed = addTenant();
  auto s = addSchedule(rekeyed);
  auto set = as(rekeyed.token, "PUT", fmt::format("/api/v1/backup/schedules/{}/encryption-key", s.ID),
                R"({"encryption_key":"a-new-repository-key-of-the-customer"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  // Read again from the database: s was loaded before the key was set, and a worker given that
  // copy would make the snapshot under the old password.
  snap = runByWorker(*db().find<models::BackupSchedule>(s.ID), rekeyed);
  restored = restore(s, rekeyed, snap);
  EXPECT_EQ(restored.Status, "success") << restored.ErrorMsg;
  // The key must travel exactly as the customer set it. Success alone would show only that worker
  // and handler agree with each other.
  EXPECT_EQ(restoreCalls().back().json().at("restic_password"), "a-new-repository-key-of-the-customer");
}

// A restore runs under the process's stop, not the request's: a stop ends it "failed", and a
// row left "running" by a process that died is closed by the worker's start-up sweep.
TEST_F(BackupRestoreRoutes, AStoppedRestoreDoesNotStayRunning) {
  auto t = addTenant();
  auto s = addSchedule(t);
  CancelToken stop;
  // The handler keeps to the token it is given here, and cancel() below acts through the same one,
  // so the stop reaches a restore that is already waiting for the agent.
  w->backup->SetTaskStop(stop);
  auto user = db().find<models::Site>(t.siteID)->LinuxUsername;
  // The late answer keeps the agent call open long enough for the test to see "running" and then
  // to stop it. Without the delay the restore could finish first.
  agent->script("POST", "/api/v1/backup/" + user + "/restore",
                fake::Reply::data(json::object{{"log", "late"}}).after(30s));
  auto a = as(t.token, "POST", restorePath(s.ID, false), R"({"snapshot_id":"5a0001","type":"web"})");
  ASSERT_EQ(a.status, 202) << a.raw;
  EXPECT_EQ(job(jobIDOf(a)).Status, "running");  // the answer did not wait for the agent
  stop.cancel();
  handlers::backupPool().waitIdle();
  EXPECT_EQ(job(jobIDOf(a)).Status, "failed");
  // The same text the start-up sweep writes. Later restores of the account are held back by it, so
  // a stopped restore counts as one the agent may still be working on.
  EXPECT_EQ(job(jobIDOf(a)).ErrorMsg, handlers::kInterruptedRestoreError);

  // One open row of each kind, because the sweep gives restores and backups different texts, and
  // only the restore's text holds back further restores.
  auto left = addJob(s.ID, t.customer.ID, "running", "", [](auto& j) { j.Type = "restore"; });
  auto leftRun = addJob(s.ID, t.customer.ID, "running", "");
  handlers::BackupWorker(db(), std::string(databases::kSecret), CancelToken::none()).failInterrupted();
  EXPECT_EQ(job(left).Status, "failed");
  EXPECT_EQ(job(left).ErrorMsg, handlers::kInterruptedRestoreError);
  EXPECT_EQ(job(leftRun).Status, "failed");
  EXPECT_EQ(job(leftRun).ErrorMsg, handlers::kInterruptedJobError);
}

}  // namespace
}  // namespace hd::test::backups
