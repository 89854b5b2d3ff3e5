// Manual backup runs, trigger-all and the job routes through the real router, with a fake
// agent as server 1.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "http/router.hpp"
#include "unit/http/recorder.hpp"
#include "handlers/backup/auto_schedule.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "integration/handlers/backup/backup_route_fixture.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"

namespace hd::test::backups {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Exercises backup runs from the HTTP request to the stored job, against a fake agent that records
// what it is asked and gives scripted answers. A trigger route answers with a job ID while the run
// goes on in the backup pool, so the tests wait for the pool before they read the job or the
// agent's requests. The first group covers outcomes, refusals, limits, lists and clean-up; the
// second covers schedules that share a repository, stored target fields and the panel's own
// credentials.
class BackupJobRoutes : public BackupRouteTest {};

// Follows one run through its three results: the body sent to the agent, the finished job row, and
// the older job whose snapshot the agent no longer lists. Two sites, a database and two domains
// give every list in the body something to hold.
TEST_F(BackupJobRoutes, ManualRunCoversTheScheduleAndRecordsItsResult) {
  auto t = addTenant();
  auto second = addSite(t.customer.ID, t.subscriptionID, 1);
  addDatabaseRow(t.customer.ID, "shop", 1, t.subscriptionID);
  addDomain(t, "plain.example", false);
  addDomain(t, "secure.example", true);
  auto s = addSchedule(t, [](auto& s) { s.Retention = 2; });
  auto stale = addJob(s.ID, t.customer.ID, "success", "gone01");  // no longer in the repository

  auto a = as(adminToken(), "POST", fmt::format("/api/v1/admin/backup/schedules/{}/trigger", s.ID));
  ASSERT_EQ(a.status, 202) << a.raw;
  // The answer carries the ID of a job that is already stored but may not be finished. It is the
  // handle for reading the result later.
  auto jobID = a.data().at("job_id").to_number<std::uint64_t>();
  EXPECT_EQ(a.data().at("status"), "running");
  EXPECT_EQ(a.message(), fmt::format("Backup job #{} gestartet", jobID));
  // The run happens in the pool after the answer. Without this wait the request list could still
  // be empty and the job still "running".
  handlers::backupPool().waitIdle();

  auto body = agent->requests("POST", "/api/v1/backup/run").at(0).json().as_object();
  auto firstUser = db().find<models::Site>(t.siteID)->LinuxUsername;
  auto secondUser = db().find<models::Site>(second)->LinuxUsername;
  EXPECT_EQ(body["usernames"], (json::array{json::value(firstUser), json::value(secondUser)}));
  // The single name repeats the first entry of "usernames", next to the full list.
  EXPECT_EQ(body["linux_username"], json::value(firstUser));
  EXPECT_EQ(body["databases"], (json::array{"shop"}));
  EXPECT_EQ(body["ssl_domains"], (json::array{"secure.example"}));
  EXPECT_EQ(body["restic_password"], json::value(*w->backup->secrets().resticPassword(s)));

  auto j = job(jobID);
  EXPECT_EQ(j.Status, "success");
  EXPECT_FALSE(j.SnapshotID.empty());
  EXPECT_GT(j.SizeBytes, 0);
  // The details are compared whole. "plain.example" is listed for mail but not for SSL, and the
  // retention of 2 set above appears as the number of snapshots. The agent's log follows under the
  // result heading.
  EXPECT_EQ(j.Details, "Scope: full\nDatenbanken: shop\nMail-Domains: plain.example, secure.example\n"
                       "SSL-Domains: secure.example\nZiel: local\nAufbewahrung: 2 Snapshots\n\n── Ergebnis ──\n"
                       "snapshot " + j.SnapshotID + " saved\n");
  EXPECT_TRUE(job(stale).PrunedAt);  // reconciled with the answer's list
  EXPECT_FALSE(j.PrunedAt);
}

// Looks at the runs after which older jobs must not be marked as pruned. An older successful job
// is placed before each run and has to stay untouched, because the agent gave either a prune
// error, no snapshot list, or no result at all.
TEST_F(BackupJobRoutes, ManualRunOutcomes) {
  struct Case {
    const char* name;
    fake::Reply reply;
    std::string status, pruneError, errorPrefix;
    bool staleKept;
  };
  auto answer = [](json::object o) { return fake::Reply::data(std::move(o)); };
  // The first row answers with an empty snapshot list as well as a prune error. Taken at its word,
  // that list would mark every older job as gone, so the error has to win.
  const Case cases[] = {
      {"prune failed: no reconciliation",
       answer({{"snapshot_id", "n1"}, {"size_bytes", 5}, {"log", ""}, {"current_snapshots", json::array{}},
               {"prune_error", "repository locked"}}),
       "prune_failed", "repository locked", "", true},
      {"no list in the answer: no reconciliation",
       answer({{"snapshot_id", "n2"}, {"size_bytes", 5}, {"log", ""}, {"prune_error", ""}}), "success", "", "", true},
      {"agent error", fake::Reply::error(500, "disk full"), "failed", "",
       "agent: request POST /api/v1/backup/run returned HTTP 500", true},
  };
  auto t = addTenant();
  auto s = addSchedule(t);
  for (const auto& c : cases) {
    // Each round needs a snapshot ID of its own; the first five letters of the case name provide
    // it: "old-prune", "old-no li" and "old-agent".
    auto stale = addJob(s.ID, t.customer.ID, "success", "old-" + std::string(c.name).substr(0, 5));
    agent->script("POST", "/api/v1/backup/run", c.reply);
    auto a = as(adminToken(), "POST", fmt::format("/api/v1/admin/backup/schedules/{}/trigger", s.ID));
    ASSERT_EQ(a.status, 202) << c.name << a.raw;
    handlers::backupPool().waitIdle();
    auto j = job(a.data().at("job_id").to_number<std::uint64_t>());
    EXPECT_EQ(j.Status, c.status) << c.name;
    EXPECT_EQ(j.PruneError, c.pruneError) << c.name;
    // Only the beginning is compared, since the agent error goes on with text this test does not
    // fix. For the rows with an empty prefix this check says nothing.
    EXPECT_EQ(j.ErrorMsg.substr(0, c.errorPrefix.size()), c.errorPrefix) << c.name << ": " << j.ErrorMsg;
    if (c.status != "failed") {
      EXPECT_FALSE(j.SnapshotID.empty()) << c.name;
      // With an empty or absent log the result heading is left out too, so the details end with
      // the retention line.
      EXPECT_EQ(j.Details, "Scope: full\nZiel: local\nAufbewahrung: 7 Snapshots") << c.name;  // empty log
    }
    EXPECT_EQ(!job(stale).PrunedAt, c.staleKept) << c.name;
  }
}

// A manual run still waiting on its agent when the server stops: the stop ends the agent
// call at once and the job is recorded failed, not left running.
TEST_F(BackupJobRoutes, AManualRunEndedByShutdownIsRecordedFailed) {
  CancelToken stop;
  // The token has to be in place before the trigger, so that the run started below is tied to it.
  w->backup->SetTaskStop(stop);
  auto t = addTenant();
  auto s = addSchedule(t);
  auto never = std::make_shared<fake::ReplyGate>();  // the late answer never comes while the test runs
  agent->script("POST", "/api/v1/backup/run", fake::Reply::data(json::object{{"snapshot_id", "late"}}).heldBy(never));
  auto a = as(adminToken(), "POST", fmt::format("/api/v1/admin/backup/schedules/{}/trigger", s.ID));
  ASSERT_EQ(a.status, 202) << a.raw;
  auto jobID = a.data().at("job_id").to_number<std::uint64_t>();
  // The stop must hit a call that is already under way. Waiting until the reply has reached the
  // gate rules out a run cancelled before it asked the agent.
  EXPECT_TRUE(eventually([&] { return never->reached() == 1; }));
  ASSERT_EQ(agent->requests("POST", "/api/v1/backup/run").size(), 1u);

  stop.cancel();
  // The gate is never opened, so the pool can become idle only if the cancelled token ends the
  // waiting call.
  handlers::backupPool().waitIdle();
  auto j = job(jobID);  // had the call gone on, the agent's late answer would have made it a success
  EXPECT_EQ(j.Status, "failed");
  EXPECT_FALSE(j.ErrorMsg.empty());
  EXPECT_TRUE(j.FinishedAt);
  EXPECT_TRUE(j.SnapshotID.empty());
}

TEST_F(BackupJobRoutes, RefusalsLeaveNoJob) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSchedule(t);
  auto others = addSchedule(other);

  auto denied = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", others.ID));
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.error(), "access denied");
  // An administrator has no customer profile, so the customers' route answers 404 even though the
  // schedule exists; the administrators' route is a separate path.
  auto admin = as(adminToken(), "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID));
  EXPECT_EQ(admin.status, 404);
  EXPECT_EQ(admin.error(), "customer profile not found");

  // Servers are removed only now, so that the two refusals above are about access and not about a
  // missing agent.
  ASSERT_TRUE(db().exec("TRUNCATE servers"));
  auto noAgent = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID));
  EXPECT_EQ(noAgent.status, 503);
  EXPECT_EQ(noAgent.error(), "agent not available");
  // One count for all three refusals: none of them may leave a job row behind, not even a failed
  // one.
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs"), 0);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/backup/run").empty());
}

// The job routes answer every refusal in the whole envelope, their schedule and customer
// lookups' too; the schedule routes keep "error" and "message" only.
TEST_F(BackupJobRoutes, JobRoutesRefuseInTheWholeEnvelope) {
  auto t = addTenant();
  auto s = addSchedule(t);
  auto others = addSchedule(addTenant());
  const std::string admin = adminToken();
  struct Case {
    std::string name, token, method, target, body;
    int status;
    std::string error;
    // True where the refusal must carry a "data" key holding null, false where that key must be
    // absent. The status and the error text are checked in both cases.
    bool envelope;
  };
  const Case cases[] = {
      {"another's schedule", t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", others.ID), "", 403,
       "access denied", true},
      {"trigger without a customer profile", admin, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID),
       "", 404, "customer profile not found", true},
      {"job list without a customer profile", admin, "GET", "/api/v1/backup/jobs", "", 404,
       "customer profile not found", true},
      {"active jobs without a customer profile", admin, "GET", "/api/v1/backup/active-jobs", "", 404,
       "customer profile not found", true},
      {"job delete without a customer profile", admin, "DELETE", "/api/v1/backup/jobs", R"({"ids":[1]})", 404,
       "customer profile not found", true},
      {"clean-up without a customer profile", admin, "DELETE", "/api/v1/backup/jobs/cleanup", "", 404,
       "customer profile not found", true},
      // control: a schedule route's refusal
      {"schedule of another", t.token, "DELETE", fmt::format("/api/v1/backup/schedules/{}", others.ID), "", 403,
       "access denied", false},
  };
  for (const auto& c : cases) {
    auto a = as(c.token, c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    EXPECT_EQ(a.error(), c.error) << c.name;
    ASSERT_TRUE(a.body.is_object()) << c.name;
    // The key's presence is compared, not its value, because a missing "data" and a null one are
    // different answers to a client.
    EXPECT_EQ(a.obj().contains("data"), c.envelope) << c.name << ": " << a.raw;
    if (c.envelope && a.obj().contains("data")) {
      EXPECT_TRUE(a.data().is_null()) << c.name;
    }
  }
}

TEST_F(BackupJobRoutes, WithoutAnyPasswordSourceTheRunIsRecordedFailed) {
  auto t = addTenant();
  auto s = addSchedule(t);
  // A handler that holds neither the field key nor the signing secret.
  auto bare = std::make_shared<handlers::BackupHandler>(db(), w->resolver, crypto::Key{}, "");
  http::Engine e;
  // The route is mounted on an engine of its own, without the login guard, so the request reaches
  // this handler and not the one in the real router.
  e.Group("").POST("/trigger/:id", http::bind(&handlers::BackupHandler::AdminTrigger, bare));
  auto rec = http::testing::serve(e, http::testing::makeRequest("POST", fmt::format("/trigger/{}", s.ID), {}, ""));
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(rec.body, R"({"data":null,"error":"backup encryption key unavailable",)"
                     R"("message":"Backup-Passwort konnte nicht ermittelt werden"})");
  // Unlike the refusals above, this one leaves a row: the client gets 500, and the job still
  // records why the run could not start and when it ended.
  auto jobs = *db().list<models::BackupJob>();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].Status, "failed");
  EXPECT_TRUE(jobs[0].FinishedAt);
  EXPECT_EQ(jobs[0].ErrorMsg, fmt::format(
      "no encryption key and no JWT_SECRET configured — cannot derive restic password for schedule {}", s.ID));
  EXPECT_TRUE(agent->requests("POST", "/api/v1/backup/run").empty());
}

// A customer's FTP host is judged again when the run starts: a name that pointed outside
// when it was set and points inside now fails the job with the reason, and the agent is
// never asked to send anything there.
TEST_F(BackupJobRoutes, AManualRunToAHostThatMovedInsideIsRecordedFailed) {
  // Two name servers give the same name a public and an internal address. Switching the resolver
  // variable between them plays the part of a changed DNS record.
  test::TestDNSServer before({"--host-record=backup.test,93.184.216.50"});
  test::TestDNSServer after({"--host-record=backup.test,10.0.0.7"});
  if (!before.running() || !after.running()) GTEST_SKIP() << "no dnsmasq";
  // The package has to permit a target of the customer's own, as the schedule below names an FTP
  // host.
  auto t = addTenant(1, [](models::Package& p) { p.PermCustomBackupTarget = true; });
  ::setenv("DNS_HOST_RESOLVER", before.address().c_str(), 1);
  auto made = as(t.token, "POST", "/api/v1/backup/schedules",
                 R"({"name":"n","scope":"full","frequency":"daily","target":"ftp","ftp_host":"backup.test"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  const auto id = made.data().at("id").to_number<std::uint64_t>();

  ::setenv("DNS_HOST_RESOLVER", after.address().c_str(), 1);
  auto a = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", id));
  // The pool is drained before the resolver is pointed elsewhere, so the host is judged against
  // the second server and not against the dead one set next.
  handlers::backupPool().waitIdle();
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
  ASSERT_EQ(a.status, 202) << a.raw;
  auto j = job(a.data().at("job_id").to_number<std::uint64_t>());
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.ErrorMsg, "ftp_host no longer points at a public address");
  EXPECT_TRUE(j.FinishedAt);
  EXPECT_TRUE(agent->requests("POST", "/api/v1/backup/run").empty());

  // An internal host an administrator gave the customer's schedule is the administrator's
  // choice: its runs, from either trigger route, reach the agent.
  auto internal = as(adminToken(), "POST", "/api/v1/admin/backup/schedules",
                     fmt::format(R"({{"customer_id":{},"name":"nas","scope":"full","frequency":"daily",)"
                                 R"("target":"ftp","ftp_host":"10.0.0.5"}})",
                                 t.customer.ID));
  ASSERT_EQ(internal.status, 201) << internal.raw;
  const auto internalID = internal.data().at("id").to_number<std::uint64_t>();
  for (const auto& path : {fmt::format("/api/v1/admin/backup/schedules/{}/trigger", internalID),
                           fmt::format("/api/v1/backup/schedules/{}/trigger", internalID)}) {
    SCOPED_TRACE(path);
    // Each route needs its own kind of token: the administrators' path gets an administrator, the
    // other one the customer who owns the schedule.
    const bool admin = path.starts_with("/api/v1/admin/");
    auto run = as(admin ? adminToken() : t.token, "POST", path);
    handlers::backupPool().waitIdle();
    ASSERT_EQ(run.status, 202) << run.raw;
    auto done = job(run.data().at("job_id").to_number<std::uint64_t>());
    EXPECT_EQ(done.Status, "success") << done.ErrorMsg;
    // The list grows with each round, so the last entry belongs to the run just made. It must
    // carry the internal host unchanged.
    auto sent = agent->requests("POST", "/api/v1/backup/run");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().json().as_object()["ftp_host"], "10.0.0.5");
  }
}

TEST_F(BackupJobRoutes, ACustomerRunsOneJobOfAScheduleAtATime) {
  auto t = addTenant();
  auto s = addSchedule(t);
  // The delay keeps the first run going while the second request is made; with an immediate answer
  // it could have finished and the conflict would not show.
  agent->script("POST", "/api/v1/backup/run",
                fake::Reply::data(json::object{{"snapshot_id", "slow"}}).after(400ms));
  auto first = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID));
  ASSERT_EQ(first.status, 202) << first.raw;
  auto second = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "job already running");
  EXPECT_EQ(second.message(), "Für diesen Zeitplan läuft bereits ein Backup-Auftrag");
  // The refused request stored nothing: the single row is the first run's.
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs"), 1);
  // Administrators are not held back.
  EXPECT_EQ(as(adminToken(), "POST", fmt::format("/api/v1/admin/backup/schedules/{}/trigger", s.ID)).status, 202);
  handlers::backupPool().waitIdle();
  // Once the pool is idle the schedule is free again, so the same customer request that got 409 is
  // now accepted.
  EXPECT_EQ(as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID)).status, 202);
  handlers::backupPool().waitIdle();
}

// Manual runs hold places of their own: two per customer, three per server, whatever
// their schedules; past them the run is refused with when to try again, and nothing is
// stored. The runs here hang on their agent until the test ends.
TEST_F(BackupJobRoutes, ManualRunsHoldTheirOwnLane) {
  // The four replies share one gate, so a single open() lets go of all the runs waiting on it.
  auto hold = std::make_shared<fake::ReplyGate>();
  for (int i = 0; i < 4; ++i)
    agent->script("POST", "/api/v1/backup/run", fake::Reply::data(json::object{{"snapshot_id", "held"}}).heldBy(hold));
  auto a = addTenant();
  auto b = addTenant();
  auto c = addTenant();
  std::vector<models::BackupSchedule> ofA;
  for (int i = 0; i < 3; ++i) ofA.push_back(addSchedule(a));
  auto ofB = addSchedule(b);
  auto ofC = addSchedule(c);
  struct Case {
    const char* what;
    std::string token;
    std::uint64_t schedule;
    int status;
    const char* message;
  } cases[] = {
      {"the customer's first run (control)", a.token, ofA[0].ID, 202, nullptr},
      {"its second, of another schedule", a.token, ofA[1].ID, 202, nullptr},
      {"its third", a.token, ofA[2].ID, 409, "Für diesen Kunden laufen bereits 2 manuelle Backup-Aufträge"},
      {"another customer on the server", b.token, ofB.ID, 202, nullptr},
      {"a fourth on the server", c.token, ofC.ID, 409, "Auf diesem Server laufen bereits 3 manuelle Backup-Aufträge"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto before = countRows("SELECT count(*) FROM backup_jobs");
    auto r = as(k.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", k.schedule));
    EXPECT_EQ(r.status, k.status) << r.raw;
    if (k.status == 202) {
      // An accepted run adds its row before the answer is given, so the count can be checked while
      // the run still hangs on the agent.
      EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs"), before + 1);
      continue;
    }
    EXPECT_EQ(r.error(), "too many manual backups running");
    EXPECT_EQ(r.message(), k.message);
    EXPECT_EQ(r.header("Retry-After").value_or(""), "60");
    EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs"), before);
  }
  // Two runs of the first customer and one of the second are still open, which is exactly the
  // server's limit.
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs WHERE manual AND status = 'running'"), 3);
  hold->open();
  handlers::backupPool().waitIdle();
  // Ended runs give their places back.
  EXPECT_EQ(as(a.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", ofA[2].ID)).status, 202);
  handlers::backupPool().waitIdle();
}

// Begins with no schedules, where the answer is 200 with nothing queued instead of 202. Of the
// four schedules added afterwards two count: the inactive one and the one without a customer are
// passed over.
TEST_F(BackupJobRoutes, TriggerAllQueuesCustomerSchedulesOnly) {
  auto admin = adminToken();
  auto none = as(admin, "POST", "/api/v1/admin/backup/trigger-all");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(json::serialize(none.data()), R"({"queued":0})");
  EXPECT_EQ(none.message(), "Keine aktiven Backup-Zeitpläne vorhanden");

  auto t = addTenant();
  addSchedule(t);
  addSchedule(t);
  addSchedule(t, [](auto& s) { s.Active = false; });
  addSchedule(t, [](auto& s) { s.CustomerID.reset(); });  // server-wide
  auto a = as(admin, "POST", "/api/v1/admin/backup/trigger-all");
  EXPECT_EQ(a.status, 202);
  EXPECT_EQ(json::serialize(a.data()), R"({"queued":2,"total_schedules":2})");
  EXPECT_EQ(a.message(), "2 Backup-Jobs in die Warteschlange gestellt");
  // Queued jobs are stored as "pending", unlike a single trigger, which answers with a job that is
  // already "running".
  EXPECT_EQ(countRows("SELECT count(*) FROM backup_jobs WHERE status = 'pending'"), 2);
}

TEST_F(BackupJobRoutes, ListsShowTheirOwnJobs) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSchedule(t);
  auto os = addSchedule(other);
  auto mine = addJob(s.ID, t.customer.ID, "success", "a1");
  auto running = addJob(s.ID, t.customer.ID, "running", "");
  auto restore = addJob(s.ID, t.customer.ID, "pending", "", [](auto& j) { j.Type = "restore"; });
  auto panel = addJob(s.ID, t.customer.ID, "failed", "", [](auto& j) { j.BackupType = "panel"; });
  auto theirs = addJob(os.ID, other.customer.ID, "success", "b1");
  auto admin = adminToken();

  // Keeps the order of the answer, so the comparisons below check the sorting as well as the
  // selection.
  auto ids = [](const Answer& a) {
    std::vector<std::uint64_t> out;
    for (const auto& v : a.data().as_array()) out.push_back(v.at("id").to_number<std::uint64_t>());
    return out;
  };
  struct Case {
    std::string token, target;
    std::vector<std::uint64_t> want;
  };
  // The expected lists run from the newest job to the oldest. An empty "schedule_id" filters
  // nothing, while a "customer_id" that is no number matches nothing instead of being ignored.
  // Active means running or pending, and a restore counts as well.
  const Case cases[] = {
      {admin, "/api/v1/admin/backup/jobs", {theirs, panel, restore, running, mine}},
      {admin, fmt::format("/api/v1/admin/backup/jobs?schedule_id={}", os.ID), {theirs}},
      {admin, fmt::format("/api/v1/admin/backup/jobs?customer_id={}&schedule_id=", t.customer.ID),
       {panel, restore, running, mine}},
      {admin, "/api/v1/admin/backup/jobs?customer_id=abc", {}},
      {admin, "/api/v1/admin/backup/active-jobs", {restore, running}},
      {t.token, "/api/v1/backup/jobs", {restore, running, mine}},  // backup type "customer" only
      {t.token, "/api/v1/backup/active-jobs", {restore, running}},
      {other.token, "/api/v1/backup/active-jobs", {}},
  };
  for (const auto& c : cases) {
    auto a = as(c.token, "GET", c.target);
    ASSERT_EQ(a.status, 200) << c.target;
    EXPECT_EQ(ids(a), c.want) << c.target;
  }
  // The last entry is the oldest job, the successful backup added first.
  auto item = as(t.token, "GET", "/api/v1/backup/jobs").data().as_array().back().as_object();
  std::vector<std::string> keys;
  for (const auto& kv : item) keys.emplace_back(kv.key());
  // The exact list and order of the fields a customer sees. A field added to the answer fails here
  // until it is entered, which keeps internal ones such as the prune error from slipping in.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "schedule_id", "customer_id", "backup_type", "type", "restore_type",
                                            "status", "snapshot_id", "size_bytes", "details", "started_at",
                                            "finished_at", "error_msg", "created_at"}));
  EXPECT_TRUE(item["finished_at"].is_null());
}

TEST_F(BackupJobRoutes, DeletingJobs) {
  auto t = addTenant();
  auto other = addTenant();
  auto s = addSchedule(t);
  auto os = addSchedule(other);
  auto mine = addJob(s.ID, t.customer.ID, "running", "");
  auto theirs = addJob(os.ID, other.customer.ID, "success", "x");

  // An empty list, a missing list and an empty body are the same mistake to the route: nothing is
  // deleted and the answer is 400.
  for (const char* bad : {R"({"ids":[]})", R"({})", ""}) {
    auto a = as(t.token, "DELETE", "/api/v1/backup/jobs", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.message(), "invalid request") << bad;
    EXPECT_TRUE(a.data().is_null()) << bad;
  }
  // A customer may name any ID, but only jobs of its own are deleted. The foreign one is passed
  // over without an error, so the count is 1 for two IDs, and a job marked "running" can be
  // deleted too.
  auto own = as(t.token, "DELETE", "/api/v1/backup/jobs", fmt::format(R"({{"ids":[{},{}]}})", mine, theirs));
  EXPECT_EQ(json::serialize(own.data()), R"({"deleted":1})");
  EXPECT_TRUE(db().find<models::BackupJob>(theirs));
  // The customer's deletion writes no audit entry, so the single entry expected below comes from
  // the administrator's.
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs"), 0);

  // 999 does not exist. Both the count and the audit entry name what was really deleted, not what
  // was asked for.
  auto a = as(adminToken(), "DELETE", "/api/v1/admin/backup/jobs", fmt::format(R"({{"ids":[{},999]}})", theirs));
  EXPECT_EQ(json::serialize(a.data()), R"({"deleted":1})");
  auto audit = db().query("SELECT action, resource_type, resource_id, details FROM audit_logs");
  ASSERT_TRUE(audit);
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_STREQ((*audit)[0][0].c_str(), "delete");
  EXPECT_STREQ((*audit)[0][1].c_str(), "backup_jobs");
  // One entry stands for the whole batch, so the resource ID is 0 and the IDs are in the details.
  EXPECT_EQ((*audit)[0][2].as<std::int64_t>(), 0);
  EXPECT_EQ(std::string((*audit)[0][3].c_str()), fmt::format("deleted_ids=[{}]", theirs));
}

TEST_F(BackupJobRoutes, CleanupRemovesOldFinishedJobs) {
  auto t = addTenant();
  auto s = addSchedule(t);
  struct Case {
    const char* query;
    std::int64_t deleted;  // of the rows below
  };
  // Rows: success 2 days old, failed 40 days old, prune_failed and pending 40 days old,
  // and one success 40 days old of another customer.
  const Case cases[] = {
      {"", 1}, {"?days=abc", 2}, {"?days=0", 2}, {"?days=-5", 2}, {"?days=3", 1}, {"?days=60", 0},
  };
  auto other = addTenant();
  auto os = addSchedule(other);
  for (const auto& c : cases) {
    // The rows are written afresh for each query, since the previous clean-up has removed some of
    // them.
    ASSERT_TRUE(db().exec("TRUNCATE backup_jobs"));
    auto old = hd::now() - 40 * 24h;
    addJob(s.ID, t.customer.ID, "success", "", [&](auto& j) { j.CreatedAt = hd::now() - 48h; });
    addJob(s.ID, t.customer.ID, "failed", "", [&](auto& j) { j.CreatedAt = old; });
    addJob(s.ID, t.customer.ID, "prune_failed", "", [&](auto& j) { j.CreatedAt = old; });
    addJob(s.ID, t.customer.ID, "pending", "", [&](auto& j) { j.CreatedAt = old; });
    addJob(os.ID, other.customer.ID, "success", "", [&](auto& j) { j.CreatedAt = old; });
    auto a = as(t.token, "DELETE", std::string("/api/v1/backup/jobs/cleanup") + c.query);
    ASSERT_EQ(a.status, 200) << c.query;
    EXPECT_EQ(a.data().at("deleted").as_int64(), c.deleted) << c.query;
  }
  // Every row left by the last round is now 40 days old. That round deleted nothing, so all five
  // rows are still there.
  ASSERT_TRUE(db().exec("UPDATE backup_jobs SET created_at = now() - interval '40 days'"));
  auto all = as(adminToken(), "DELETE", "/api/v1/admin/backup/jobs/cleanup");
  EXPECT_EQ(all.data().at("deleted").as_int64(), 3);  // both customers' success and failed rows
}

// The schedules of one repository (customer, target and location) run under one password:
// a new schedule takes the oldest one's (the automatic schedule's derived password too), a
// key set on one reaches them all, and other repositories keep their own. The fake agent
// refuses a run under another password than the repository's snapshots were made with.
class BackupRepositories : public BackupRouteTest {
 protected:
  // Removes the panel's backup settings, so that a panel target consists of nothing but what the
  // test itself sets.
  void SetUp() override {
    BackupRouteTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("DELETE FROM panel_settings WHERE key LIKE 'backup_%'"));
  }
  // A plain insert is enough here, as SetUp has removed these keys; each key is to be set once per
  // test.
  void setting(std::string key, std::string value) {
    models::PanelSetting p;
    p.Key = std::move(key);
    p.Value = std::move(value);
    ASSERT_TRUE(db().insert(p));
  }
  // The fields are placed directly after the "frequency" value, so a text that is not empty has to
  // begin with a comma. A refused creation is reported and gives 0.
  std::uint64_t create(const Tenant& t, std::string_view fields) {
    auto a = as(t.token, "POST", "/api/v1/backup/schedules",
                fmt::format(R"({{"name":"n","scope":"full","frequency":"daily"{}}})", fields));
    EXPECT_EQ(a.status, 201) << a.raw;
    return a.status == 201 ? a.data().at("id").to_number<std::uint64_t>() : 0;
  }
  // Runs the schedule once; its RunBackup body's password, and whether the job succeeded.
  std::pair<std::string, bool> run(std::uint64_t id) {
    auto a = as(adminToken(), "POST", fmt::format("/api/v1/admin/backup/schedules/{}/trigger", id));
    EXPECT_EQ(a.status, 202) << a.raw;
    handlers::backupPool().waitIdle();
    // Takes the newest run request, so it is the right one only if this run reached the agent. A
    // run refused beforehand would leave an earlier body here, or none at all.
    auto body = agent->requests("POST", "/api/v1/backup/run").back().json();
    auto j = job(a.data().at("job_id").to_number<std::uint64_t>());
    return {std::string(body.at("restic_password").as_string()), j.Status == "success"};
  }
};

TEST_F(BackupRepositories, SchedulesOfOneRepositoryShareItsPassword) {
  setting("backup_s3_endpoint", "s3.panel.example");
  setting("backup_s3_bucket", "panel-bucket");
  auto t = addTenant(1, [](models::Package& p) { p.PermCustomBackupTarget = true; });
  auto other = addTenant();
  // The customer's own S3 target without a bucket; the cases below append one, so their
  // repositories differ only by bucket and path.
  const std::string ownS3 = R"(,"target":"s3","s3_endpoint":"https://93.184.216.30","s3_access_key":"AK","s3_secret_key":"SK")";
  struct Made {
    std::string name;
    std::uint64_t id;
    std::string repository;  // equal texts: one repository
  };
  std::vector<Made> made;
  // The automatic schedule first: no key; the customer's own schedule on its repository
  // derives the same password.
  ASSERT_TRUE(handlers::CreateAutoBackupSchedule(db(), w->encKey, other.customer.ID, other.subscriptionID, "a.example"));
  auto automatic = db().first<models::BackupSchedule>(db::where("customer_id = $1", other.customer.ID));
  ASSERT_TRUE(automatic);
  // Later steps pick schedules by position in this list: 1 is on the other customer's repository,
  // 2 and 3 on the local one, and 8 on "bucket-y". A new entry belongs at the end.
  made.push_back({"automatic", automatic->ID, "other local"});
  made.push_back({"after the automatic one", create(other, ""), "other local"});
  made.push_back({"first local", create(t, ""), "local"});
  made.push_back({"second local", create(t, R"(,"hour":5)"), "local"});
  made.push_back({"panel's s3", create(t, R"(,"target":"s3")"), "panel s3"});
  // Naming the panel's own bucket does not make a repository of its own; the resolved location is
  // what counts. The hour in the rows around this one makes no difference either.
  made.push_back({"panel's s3 named", create(t, R"(,"target":"s3","s3_bucket":"panel-bucket")"), "panel s3"});
  made.push_back({"own bucket", create(t, ownS3 + R"(,"s3_bucket":"bucket-x")"), "x"});
  made.push_back({"same own bucket", create(t, ownS3 + R"(,"s3_bucket":"bucket-x","hour":7)"), "x"});
  made.push_back({"another bucket", create(t, ownS3 + R"(,"s3_bucket":"bucket-y")"), "y"});
  made.push_back({"another path", create(t, ownS3 + R"(,"s3_bucket":"bucket-x","s3_path":"/p")"), "x/p"});

  std::map<std::string, std::string> passwordOf;  // repository -> password
  std::set<std::string> passwords;
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    auto [pw, ok] = run(m.id);
    EXPECT_TRUE(ok);
    // The first schedule of a repository records its password, since emplace leaves an existing
    // entry alone. Each later one is compared with it.
    auto [it, first] = passwordOf.emplace(m.repository, pw);
    EXPECT_EQ(it->second, pw);
    passwords.insert(pw);
  }
  EXPECT_EQ(passwordOf.at("other local"), handlers::deriveResticPassword(databases::kSecret, other.customer.ID));
  // Six repositories must give six different passwords. A smaller set would mean that two of them
  // share one.
  EXPECT_EQ(passwords.size(), passwordOf.size()) << "each repository has a password of its own";

  // The key route writes the key to every schedule on the repository and no other.
  auto set = as(t.token, "PUT", fmt::format("/api/v1/backup/schedules/{}/encryption-key", made[3].id),
                R"({"encryption_key":"one key for the repository"})");
  ASSERT_EQ(set.status, 200) << set.raw;
  // This one is set on the customer's own schedule and has to reach the automatic one, which had
  // no stored key until now.
  auto setOther = as(adminToken(), "PUT", fmt::format("/api/v1/admin/backup/schedules/{}/encryption-key", made[1].id),
                     R"({"encryption_key":"the other customer's key"})");
  ASSERT_EQ(setOther.status, 200) << setOther.raw;
  for (const auto& m : made) {
    SCOPED_TRACE(m.name);
    auto got = w->backup->secrets().resticPassword(*db().find<models::BackupSchedule>(m.id));
    ASSERT_TRUE(got);
    if (m.repository == "local") {
      EXPECT_EQ(*got, "one key for the repository");
    } else if (m.repository == "other local") {
      EXPECT_EQ(*got, "the other customer's key");
    } else {
      EXPECT_EQ(*got, passwordOf.at(m.repository));
    }
  }
  EXPECT_EQ(run(made[2].id).first, "one key for the repository");

  // A schedule moved onto a repository takes that repository's password.
  auto moved = as(t.token, "PUT", fmt::format("/api/v1/backup/schedules/{}", made[8].id),
                  R"({"name":"n","scope":"full","frequency":"daily","target":"local","active":true})");
  ASSERT_EQ(moved.status, 200) << moved.raw;
  EXPECT_EQ(*w->backup->secrets().resticPassword(*db().find<models::BackupSchedule>(made[8].id)),
            "one key for the repository");
}

// A repository field stored before its rule existed, or a panel setting that fills one,
// is refused when a run, restore, live snapshot list or browse would send it: the job ends
// "failed" naming the field and nothing reaches the agent. So is the customer's own S3
// endpoint that points inside by now, judged again before every call as before every run.
// Fitting values, and an administrator's endpoint, still go out.
TEST_F(BackupRepositories, StoredFieldsThatBreakTheirRuleAreNeverSent) {
  auto t = addTenant();
  const auto user = db().find<models::Site>(t.siteID)->LinuxUsername;
  const auto& secrets = w->backup->secrets();
  // A target of the schedule's own, then the field under test.
  auto target = [](std::string kind, std::function<void(models::BackupSchedule&)> more) {
    return [kind, more](models::BackupSchedule& s) {
      s.Target = kind;
      s.S3Bucket = "my-bucket.backups";
      s.FTPHost = "93.184.216.32";
      more(s);
    };
  };
  auto s3 = [&](std::function<void(models::BackupSchedule&)> more) { return target("s3", std::move(more)); };
  auto ftp = [&](std::function<void(models::BackupSchedule&)> more) { return target("ftp", std::move(more)); };
  // The same internal address is used for both origins; only who set it differs, and that alone
  // decides whether it is sent.
  auto endpoint = [&](std::string setBy) {
    return s3([setBy](auto& s) {
      s.S3Endpoint = "10.0.0.5";
      s.S3EndpointSetBy = setBy;
    });
  };
  struct Case {
    std::string name;
    std::function<void(models::BackupSchedule&)> edit;
    std::string refusal;  // how the error begins; empty: sent
  };
  const std::vector<Case> cases = {
      {"a bucket with an option", s3([](auto& s) { s.S3Bucket = "b --password-command=id"; }), "invalid s3_bucket: "},
      {"a path with a line feed", s3([](auto& s) { s.S3Path = "x\n--repo=/var/backups"; }), "invalid s3_path: "},
      {"a climbing path", s3([](auto& s) { s.S3Path = "../../other-tenant"; }), "invalid s3_path: "},
      {"an access key with a line feed", s3([](auto& s) { s.S3AccessKey = "AK\nX"; }), "invalid s3_access_key: "},
      {"a secret with a line feed",
       s3([&](auto& s) { s.S3SecretKeyEnc = secrets.encryptS3SecretKey("SK\n--x"); }), "invalid s3_secret_key: "},
      {"an FTP user with CR LF", ftp([](auto& s) { s.FTPUser = "u\r\nPASS x"; }), "invalid ftp_user: "},
      {"an FTP path that climbs", ftp([](auto& s) { s.FTPPath = "../x"; }), "invalid ftp_path: "},
      {"the customer's own endpoint, inside by now", endpoint(std::string(handlers::kHostSetByCustomer)),
       "s3_endpoint no longer points at a public address"},
      {"the controls", s3([](auto& s) { s.S3Path = "site/daily"; }), ""},
      {"an administrator's endpoint inside", endpoint(std::string(handlers::kHostSetByAdmin)), ""},
  };
  // Counts the agent's requests by the end of their path. Differences between two counts are
  // compared, because the list keeps growing over the cases.
  auto calls = [&](std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& r : agent->requests())
      if (r.path.ends_with(suffix)) ++n;
    return n;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = addSchedule(t, tc.edit);
    // The total of all requests, not just runs, so that a refused case can be shown to have sent
    // nothing of any kind.
    const auto sent = agent->requests().size();
    const auto runs = calls("/api/v1/backup/run"), restores = calls("/api/v1/backup/" + user + "/restore");
    auto run = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", s.ID));
    handlers::backupPool().waitIdle();
    ASSERT_EQ(run.status, 202) << run.raw;
    std::vector<models::BackupJob> jobs{job(run.data().at("job_id").to_number<std::uint64_t>())};
    // Restore, snapshot list and browse are tried for the S3 rows. The FTP rows are checked
    // through the run alone.
    if (s.Target == "s3") {
      auto restore = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/restore", s.ID),
                        R"({"snapshot_id":"5a0001","type":"web"})");
      handlers::backupPool().waitIdle();
      ASSERT_EQ(restore.status, 202) << restore.raw;
      jobs.push_back(job(restore.data().at("job_id").to_number<std::uint64_t>()));
      // The run's snapshot where it was made.
      const auto snapshot = jobs.front().SnapshotID.empty() ? std::string("5a0001") : jobs.front().SnapshotID;
      const Answer live[] = {
          as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/snapshots?refresh=1", s.ID)),
          as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/browse/{}", s.ID, snapshot))};
      for (const auto& a : live) {
        if (tc.refusal.empty()) {
          EXPECT_EQ(a.status, 200) << a.raw;
        } else {
          // The live routes have no job to record the reason in, so the refusal comes back in the
          // answer itself, with the same beginning.
          EXPECT_EQ(a.status, 500) << a.raw;
          EXPECT_TRUE(a.error().starts_with(tc.refusal)) << a.raw;
        }
      }
    }
    if (tc.refusal.empty()) {
      EXPECT_EQ(calls("/api/v1/backup/run"), runs + 1);
      EXPECT_EQ(calls("/api/v1/backup/" + user + "/restore"), restores + 1);
      continue;
    }
    for (const auto& j : jobs) {
      EXPECT_EQ(j.Status, "failed");
      EXPECT_TRUE(j.ErrorMsg.starts_with(tc.refusal)) << j.ErrorMsg;
      // The field rules say in so many words that nothing was sent. The refusal of an endpoint
      // that moved inside is worded differently and is left out of this check.
      if (tc.refusal.starts_with("invalid ")) {
        EXPECT_TRUE(j.ErrorMsg.ends_with("; nothing was sent to the agent")) << j.ErrorMsg;
      }
    }
    EXPECT_EQ(agent->requests().size(), sent);
  }

  // The panel's own settings fill a schedule on its target and are held to the same rules.
  setting("backup_s3_bucket", "Panel Bucket");
  auto panels = addSchedule(t, [](auto& s) { s.Target = "s3"; });
  const auto sent = agent->requests().size();
  auto run = as(t.token, "POST", fmt::format("/api/v1/backup/schedules/{}/trigger", panels.ID));
  handlers::backupPool().waitIdle();
  ASSERT_EQ(run.status, 202) << run.raw;
  EXPECT_TRUE(job(run.data().at("job_id").to_number<std::uint64_t>()).ErrorMsg.starts_with("invalid s3_bucket: "));
  EXPECT_EQ(agent->requests().size(), sent);
}

// The panel's target credentials go out only with the panel's whole target: a schedule
// naming a host, bucket, path or port of its own gets its own fields alone, in runs and in
// the live snapshot list.
TEST_F(BackupRepositories, PanelCredentialsTravelOnlyWithThePanelsTarget) {
  const auto& secrets = w->backup->secrets();
  setting("backup_s3_endpoint", "s3.panel.example");
  setting("backup_s3_bucket", "panel-bucket");
  setting("backup_s3_path", "/panel");
  // The panel's secrets are stored encrypted, while the request to the agent is expected to carry
  // them in clear, so the plain texts can be searched for.
  setting("backup_s3_access_key", secrets.encryptS3SecretKey("PANEL-ACCESS"));
  setting("backup_s3_secret_key", secrets.encryptS3SecretKey("PANEL-SECRET"));
  setting("backup_ftp_host", "93.184.216.21");
  setting("backup_ftp_user", "panel");
  setting("backup_ftp_password", secrets.encryptFTPPassword("PANEL-FTP-PW"));
  setting("backup_ftp_path", "/pftp");
  setting("backup_ftp_port", "2121");
  auto t = addTenant();
  struct Case {
    std::string name;
    std::function<void(models::BackupSchedule&)> edit;
    bool panels;  // the panel's whole target
    std::string host;
  };
  const std::vector<Case> cases = {
      {"s3 of the panel", [](auto& s) { s.Target = "s3"; }, true, "s3.panel.example"},
      {"s3, the panel's values copied",
       [](auto& s) {
         s.Target = "s3";
         s.S3Bucket = "panel-bucket";
         s.S3Path = "/panel";
       },
       true, "s3.panel.example"},
      {"s3, a bucket of its own", [](auto& s) { s.Target = "s3"; s.S3Bucket = "mine"; }, false, ""},
      {"s3, an endpoint of its own", [](auto& s) { s.Target = "s3"; s.S3Endpoint = "https://93.184.216.31"; }, false,
       "https://93.184.216.31"},
      {"ftp of the panel", [](auto& s) { s.Target = "ftp"; }, true, "93.184.216.21"},
      {"ftp, a host of its own",
       [](auto& s) {
         s.Target = "ftp";
         s.FTPHost = "93.184.216.32";
         s.FTPPort = 2200;
       },
       false, "93.184.216.32"},
      {"ftp, the panel's host on a port of its own",
       [](auto& s) {
         s.Target = "ftp";
         s.FTPHost = "93.184.216.21";
         s.FTPPort = 2200;
       },
       false, "93.184.216.21"},
      {"ftp, a path of its own", [](auto& s) { s.Target = "ftp"; s.FTPPath = "/elsewhere"; }, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = addSchedule(t, tc.edit);
    (void)run(s.ID);
    auto body = agent->requests("POST", "/api/v1/backup/run").back().json().as_object();
    // The S3 cases add the body of the live list request, so both ways to the agent go through the
    // same checks.
    std::vector<json::object> bodies{body};
    if (s.Target == "s3") {
      auto live = as(t.token, "GET", fmt::format("/api/v1/backup/schedules/{}/snapshots?refresh=1", s.ID));
      EXPECT_EQ(live.status, 200) << live.raw;
      // The snapshot list was the latest call, so the last recorded request is its body.
      bodies.push_back(agent->requests().back().json().as_object());
    }
    for (const auto& b : bodies) {
      // The whole body is searched as text, which finds a panel value in whatever field it turned
      // up.
      const std::string raw = json::serialize(b);
      if (!tc.panels) {
        for (const auto* secret : {"PANEL-ACCESS", "PANEL-SECRET", "PANEL-FTP-PW", "panel-bucket", "/pftp"})
          EXPECT_EQ(raw.find(secret), std::string::npos) << raw;
      }
      EXPECT_EQ(b.at(s.Target == "s3" ? "s3_endpoint" : "ftp_host"), json::value(tc.host)) << raw;
    }
    if (tc.panels && s.Target == "s3") {
      EXPECT_EQ(body.at("s3_secret_key"), "PANEL-SECRET");
      EXPECT_EQ(body.at("s3_path"), "/panel");
    }
    if (s.Target == "ftp") {
      EXPECT_EQ(body.at("ftp_password"), tc.panels ? "PANEL-FTP-PW" : "");
      // The panel's port goes with the panel's host: 2121 for the plain FTP row. The row with the
      // panel's host and port 2200 sends 2200 and an empty password, since the port alone makes it
      // another target.
      EXPECT_EQ(body.at("ftp_port").to_number<std::int64_t>(), tc.panels ? 2121 : s.FTPPort);
    }
  }
}

}  // namespace
}  // namespace hd::test::backups
