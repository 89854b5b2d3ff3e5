// The backup worker's cycles against the test database and fake agents: queuing due
// schedules, the limits, what a job sends, its events, and jobs that end abnormally.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/scheduler.hpp"
#include "core/worker_pool.hpp"
#include "fake-agent/backups.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "integration/services/workers_fixture.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"

namespace hd::test::workers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using handlers::BackupWorker;
using handlers::backupPool;

// Goes to the worker and also to each BackupSecrets a test builds. Both need the same text, since
// the tests hand the worker repository keys made by their own BackupSecrets and compare the
// password it sends with theirs.
constexpr std::string_view kBackupWorkerSecret = "workers-test-secret";  // WorkerTest::key is its digest

// Dereferences the parse result unchecked, so the literal passed must be well-formed.
TimePoint backupAt(const char* rfc3339) { return *parseRFC3339(rfc3339); }

// Drives the worker by hand: a test stores rows, calls createDueJobs or executePendingJobs itself,
// and waits for backupPool() before it reads the rows again. Jobs run as tasks on that pool, so a
// row read earlier could still be pending or running.
class BackupWorkerTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip raised in the base SetUp only returns from that function, so it has to be asked for
    // here before the database is touched.
    if (IsSkipped()) return;
    // RESTART IDENTITY sets the ids of the emptied tables back to 1 for each test.
    ASSERT_TRUE(db().exec("TRUNCATE backup_schedules, backup_jobs, databases, domains, panel_settings, "
                          "notification_settings, webhook_endpoints, webhook_deliveries RESTART IDENTITY CASCADE"));
  }
  void TearDown() override {
    // Pool tasks outlive the call that started them. They must be done before the notifier is
    // taken away and the base fixture is torn down.
    backupPool().waitIdle();
    services::setCurrentNotifier(nullptr);
    WorkerTest::TearDown();
  }

  // Builds a new worker on each call. With the default token nothing can cancel its jobs; a test
  // that wants to stop a run keeps a token of its own and passes it in.
  std::shared_ptr<BackupWorker> worker(db::DB d = db(), CancelToken stop = CancelToken()) {
    return std::make_shared<BackupWorker>(d, std::string(kBackupWorkerSecret), stop);
  }

  // A customer schedule of `subscriptionID` (0: none), daily at 3.
  models::BackupSchedule addSchedule(std::uint64_t subscriptionID, std::optional<std::uint64_t> customerID,
                                     const std::function<void(models::BackupSchedule&)>& edit = {}) {
    models::BackupSchedule s;
    s.SubscriptionID = subscriptionID;
    s.CustomerID = customerID;
    s.Name = "nightly";
    s.Scope = "full";
    s.Frequency = "daily";
    s.Hour = 3;
    // The edit runs before the insert, so the stored row and the returned copy both carry its
    // changes.
    if (edit) edit(s);
    EXPECT_TRUE(db().insert(s));
    // An inactive schedule gets a second write, so that the row ends inactive whatever the insert
    // stored for the column.
    if (!s.Active) {
      EXPECT_TRUE(db().updateColumns<models::BackupSchedule>(s.ID, {{"active", false}}));
    }
    return s;
  }

  // Writes a job row as given, without a customer or a backup type. The schedule id need not
  // exist: tests pass unknown ids to get jobs whose schedule is gone.
  std::uint64_t addJob(std::uint64_t scheduleID, std::string status, TimePoint created = hd::now()) {
    models::BackupJob j;
    j.ScheduleID = scheduleID;
    j.Status = std::move(status);
    j.CreatedAt = created;
    EXPECT_TRUE(db().insert(j));
    return j.ID;
  }

  // Both the query result and the row are dereferenced unchecked, so the id must be that of a
  // stored job.
  models::BackupJob job(std::uint64_t id) { return *db().find<models::BackupJob>(id); }

  std::vector<models::BackupJob> jobsOf(std::uint64_t scheduleID) {
    // Ordered by id, so index 0 is the job that was inserted first.
    return *db().list<models::BackupJob>(db::where("schedule_id = $1", scheduleID).orderBy("id"));
  }

  std::int64_t countStatus(std::string_view status) {
    return *db().count<models::BackupJob>(db::where("status = $1", std::string(status)));
  }

  // A subscription of a new customer with one site per server id given.
  struct Hosted {
    std::uint64_t customerID = 0;
    models::Subscription sub;
    std::vector<models::Site> sites;
  };
  // An id may be repeated: {1, 1} gives two sites on server 1. It also needs no server row, which
  // the limits test uses with ids from 100 up.
  Hosted hosted(std::initializer_list<std::uint64_t> servers) {
    Hosted h;
    h.customerID = addCustomer();
    h.sub = addSubscription(h.customerID, addPackage(), std::nullopt);
    for (auto srv : servers) {
      auto site = addSite(h.sub.ID, srv);
      // The owner is written to the row and to the copy alike, so the sites returned match what
      // the worker will read.
      EXPECT_TRUE(db().updateColumns<models::Site>(site.ID, {{"customer_id", h.customerID}}));
      site.CustomerID = h.customerID;
      h.sites.push_back(site);
    }
    return h;
  }

  // One job of `s`, run to its end by a cycle.
  models::BackupJob runOnce(const models::BackupSchedule& s) {
    // The job bypasses createDueJobs, so the customer and the backup type are copied from the
    // schedule here.
    models::BackupJob queued;
    queued.ScheduleID = s.ID;
    queued.CustomerID = s.CustomerID;
    queued.BackupType = s.BackupType;
    EXPECT_TRUE(db().insert(queued));
    auto id = queued.ID;
    // The cycle takes up whatever is pending, not just this job, so a test should leave no other
    // pending rows behind when it calls this.
    worker()->executePendingJobs();
    backupPool().waitIdle();
    return job(id);
  }

  // The last body the agent got for a backup run.
  json::object lastRun(std::size_t agentIndex = 0) {
    auto got = agent(agentIndex).requests("POST", "/api/v1/backup/run");
    // Without a request the result is an empty object: reading a key with at() then throws, while
    // operator[] yields null.
    if (got.empty()) return {};
    return got.back().json().as_object();
  }
};

TEST_F(BackupWorkerTest, DueSchedulesQueueOnePerPeriodAndRetryOnlyInsideTheirHour) {
  auto srv = addServer(0, "web");
  auto h = hosted({srv.ID});
  auto daily = addSchedule(h.sub.ID, h.customerID);
  auto off = addSchedule(h.sub.ID, h.customerID, [](auto& s) { s.Active = false; });
  auto panel = addSchedule(0, std::nullopt, [](auto& s) {
    s.BackupType = "panel";
    s.Frequency = "hourly";
  });
  auto w = worker();

  // One minute before the schedule's hour: nothing may be queued yet.
  w->createDueJobs(backupAt("2026-03-04T02:59:00Z"));
  EXPECT_TRUE(jobsOf(daily.ID).empty());

  w->createDueJobs(backupAt("2026-03-04T03:01:00Z"));
  // A minute later the job from 03:01 is still pending and already counts as this day's run, so no
  // second one is added.
  w->createDueJobs(backupAt("2026-03-04T03:02:00Z"));
  auto queued = jobsOf(daily.ID);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].Status, "pending");
  EXPECT_EQ(queued[0].CustomerID, h.customerID);
  EXPECT_EQ(queued[0].BackupType, "customer");
  EXPECT_TRUE(jobsOf(off.ID).empty());
  // Three calls, at 02:59, 03:01 and 03:02, have left this hourly schedule with a single job.
  auto panelJobs = jobsOf(panel.ID);
  ASSERT_EQ(panelJobs.size(), 1u);
  EXPECT_EQ(panelJobs[0].BackupType, "panel");
  EXPECT_FALSE(panelJobs[0].CustomerID);

  // Rows were created "now": the periods below are those of the real day, so the test
  // moves the rows' creation into the period it looks at.
  ASSERT_TRUE(db().exec("UPDATE backup_jobs SET created_at = '2026-03-04T03:01:00Z'"));
  // A failed job no longer counts as the day's run, so at 03:30, still within hour 3, the schedule
  // is due again and gets its second row.
  ASSERT_TRUE(db().exec("UPDATE backup_jobs SET status = 'failed'"));
  w->createDueJobs(backupAt("2026-03-04T03:30:00Z"));
  EXPECT_EQ(jobsOf(daily.ID).size(), 2u);  // a failed run is retried in the same hour
  // The retry just queued is pending and bears the real time. Unless it too is moved and failed,
  // it would count as the day's run, and the 04:00 check would pass for the wrong reason.
  ASSERT_TRUE(db().exec("UPDATE backup_jobs SET created_at = '2026-03-04T03:30:00Z', status = 'failed'"));
  w->createDueJobs(backupAt("2026-03-04T04:00:00Z"));
  EXPECT_EQ(jobsOf(daily.ID).size(), 2u);  // but not after it
}

TEST_F(BackupWorkerTest, AnyCountingJobOfThePeriodIsItsRun) {
  auto weekly = addSchedule(0, addCustomer(), [](auto& s) {
    s.Frequency = "weekly";
    // Weekdays count from Sunday as 0, so 3 is Wednesday, the day of the time passed in below.
    s.Weekday = 3;
    s.Hour = 1;
  });
  struct Case {
    const char* status;
    const char* created;
    // Includes the row the test adds itself: 1 means nothing was queued, 2 means the schedule was
    // still due. The last case lies one second before the week's start at Sunday 00:00:00, so it
    // leaves this week without a run and ends with 2.
    std::size_t jobsAfter;
  };
  // Wednesday 2026-03-04, 01:10; the week began on Sunday 2026-03-01.
  const Case cases[] = {
      {"success", "2026-03-02T09:00:00Z", 1},       // a manual run on Monday
      {"running", "2026-03-01T00:00:00Z", 1},       // the very start of the week
      {"prune_failed", "2026-03-02T09:00:00Z", 2},  // does not count
      {"success", "2026-02-28T23:59:59Z", 2},       // last week's
  };
  for (const auto& c : cases) {
    // Each case needs an empty table, or a job queued by the case before would count as this
    // week's run.
    ASSERT_TRUE(db().exec("TRUNCATE backup_jobs RESTART IDENTITY"));
    addJob(weekly.ID, c.status, backupAt(c.created));
    worker()->createDueJobs(backupAt("2026-03-04T01:10:00Z"));
    EXPECT_EQ(jobsOf(weekly.ID).size(), c.jobsAfter) << c.status << " " << c.created;
  }
}

TEST_F(BackupWorkerTest, LimitsCountRunningJobsInAllAndPerServerSite) {
  // Running rows are made directly: no task ends them during the test.
  auto other = hosted({7});
  auto otherSchedule = addSchedule(other.sub.ID, other.customerID);

  // At most 10 jobs run at once. With 7 running, 10 - 7 = 3 places are free, so of 8 pending jobs
  // 5 stay. With none running, 10 of 12 start and 2 stay. The last case adds 12 running manual
  // jobs and expects the same numbers, so those take no place in the total or on their servers.
  struct Case {
    const char* name;
    int runningElsewhere;  // running jobs without subscription (server 0)
    int pending;           // each on a server of its own
    std::int64_t stillPending;
    int manualRunning = 0;  // manual runs still running, one on each of the first pending jobs' servers
  };
  const Case cases[] = {
      {"10 running: nothing starts", 10, 4, 4},
      {"7 running: 3 of 6 read start", 7, 8, 5},
      {"none running: 10 start", 0, 12, 2},
      {"12 manual runs hang: 10 start all the same", 0, 12, 2, 12},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().exec("TRUNCATE backup_jobs RESTART IDENTITY"));
    // No schedule has this id, so no server can be found for these jobs: they fill the overall
    // limit and leave the limit per server alone.
    for (int i = 0; i < c.runningElsewhere; ++i) addJob(otherSchedule.ID + 1000, "running");
    for (int i = 0; i < c.pending; ++i) {
      // A separate server id for each job keeps the limit per server out of play. How a started
      // job ends does not matter here; the test looks at how many stay pending.
      auto h = hosted({static_cast<std::uint64_t>(100 + i)});
      auto scheduleID = addSchedule(h.sub.ID, h.customerID).ID;
      addJob(scheduleID, "pending");
      if (i < c.manualRunning) {
        auto manual = addJob(scheduleID, "running");
        // The manual run is put on the same server as the pending job, so it would hold that job
        // back if manual runs counted there.
        ASSERT_TRUE(db().updateColumns<models::BackupJob>(manual, {{"manual", true}, {"server_id", 100 + i}}));
      }
    }
    // Drops the lines of earlier cases, so that the one found below belongs to this cycle.
    clearLogs();
    worker()->executePendingJobs();
    backupPool().waitIdle();
    EXPECT_EQ(countStatus("pending"), c.stillPending) << c.name;
    auto started = logs("backup worker: started jobs");
    // The line is written just when a cycle starts something, and its count is the number of jobs
    // that left pending: 8 - 5 = 3 in the second case.
    if (c.stillPending == c.pending) {
      EXPECT_TRUE(started.empty()) << c.name;
    } else {
      ASSERT_EQ(started.size(), 1u) << c.name;
      EXPECT_EQ(started[0].at("count").as_int64(), c.pending - c.stillPending) << c.name;
    }
  }
}

TEST_F(BackupWorkerTest, AServerFullThroughATwoSiteJobHoldsItsJobsOnly) {
  auto srv1 = addServer(0, "one");
  auto srv2 = addServer(1, "two");
  auto twoSites = hosted({srv2.ID, srv2.ID});
  auto oneSite = hosted({srv2.ID});
  // The load on the second server is counted by site, not by job: 2 for this one and 1 for the
  // next make 3, which fills it. Counted by job it would be 2.
  addJob(addSchedule(twoSites.sub.ID, twoSites.customerID).ID, "running");  // counts twice
  addJob(addSchedule(oneSite.sub.ID, oneSite.customerID).ID, "running");
  auto onTwo = hosted({srv2.ID});
  auto onOne = hosted({srv1.ID});
  // Being an hour older puts it ahead of the other pending job, so the test also shows that a job
  // held back does not block the ones behind it.
  auto held = addJob(addSchedule(onTwo.sub.ID, onTwo.customerID).ID, "pending", hd::now() - 1h);  // older
  auto runs = addJob(addSchedule(onOne.sub.ID, onOne.customerID).ID, "pending");

  worker()->executePendingJobs();
  backupPool().waitIdle();
  EXPECT_EQ(job(held).Status, "pending");
  EXPECT_EQ(job(runs).Status, "success");
  // Checks the agent as well as the row: the held job must not have reached its server.
  EXPECT_TRUE(agent(1).requests("POST", "/api/v1/backup/run").empty());
}

TEST_F(BackupWorkerTest, DeletedAndSwitchedOffSchedules) {
  addServer(0, "web");
  // The site sits on server 1, the id of the server added just above.
  auto h = hosted({1});
  auto gone = addJob(9999, "pending");
  // Switching a schedule off stops new jobs from being queued; one that is already pending still
  // runs, as the last check shows.
  auto off = addSchedule(h.sub.ID, h.customerID, [](auto& s) { s.Active = false; });
  auto stillRuns = addJob(off.ID, "pending");
  worker()->executePendingJobs();
  backupPool().waitIdle();
  auto g = job(gone);
  EXPECT_EQ(g.Status, "failed");
  // A job whose schedule is gone is closed without a finish time or a message, unlike the failures
  // in JobFailures, which have both.
  EXPECT_FALSE(g.FinishedAt);
  EXPECT_EQ(g.ErrorMsg, "");
  EXPECT_EQ(job(stillRuns).Status, "success");
}

TEST_F(BackupWorkerTest, JobFailures) {
  struct Case {
    const char* name;
    bool withServer;
    bool serverWide;
    std::string error;  // "{id}" stands for the schedule id
  };
  const Case cases[] = {
      {"no active server", false, false, "no active agent server configured for this subscription"},
      {"server-wide without key", true, true,
       "server-wide schedule {id} has no RepoKeyEnc; cannot derive restic password"},
  };
  for (const auto& c : cases) {
    // Servers are cleared too, so the first case really has none, whatever ran before it.
    ASSERT_TRUE(db().exec("TRUNCATE servers, backup_jobs, backup_schedules RESTART IDENTITY CASCADE"));
    if (c.withServer) addServer(0, "web");
    // Server-wide means neither a subscription nor a customer. Such a schedule needs a stored
    // repository key, and none is set here.
    auto s = c.serverWide ? addSchedule(0, std::nullopt) : addSchedule(0, addCustomer());
    auto j = runOnce(s);
    EXPECT_EQ(j.Status, "failed") << c.name;
    auto want = c.error;
    if (auto p = want.find("{id}"); p != std::string::npos) want.replace(p, 4, std::to_string(s.ID));
    EXPECT_EQ(j.ErrorMsg, want) << c.name;
    EXPECT_TRUE(j.FinishedAt) << c.name;
  }
}

// A customer's own FTP host or S3 endpoint is judged again before every run: one that points
// inside by now (or resolves nowhere here) fails the job with the reason and the agent is not
// asked to send anything. The panel's target, hosts an administrator set (marked, or stored
// before the marks as an internal address) and schedules without a customer go on.
TEST_F(BackupWorkerTest, ARunToACustomerHostThatNowPointsInsideFails) {
  test::TestDNSServer dns({"--host-record=backup.test,93.184.216.50", "--host-record=store.test,93.184.216.51"});
  if (!dns.running()) GTEST_SKIP() << "no dnsmasq";
  addServer(0, "web");
  // A private address on purpose: the schedule with an empty host below falls back to this target
  // and must still run, although its mark says customer.
  models::PanelSetting panelHost;
  panelHost.Key = "backup_ftp_host";
  panelHost.Value = "10.0.0.9";
  ASSERT_TRUE(db().insert(panelHost));
  auto h = hosted({1});
  handlers::BackupSecrets secrets(key, std::string(kBackupWorkerSecret));
  // setBy empty: a row stored before the marks.
  auto ftp = [](std::string host, std::string setBy = "customer") {
    // Captures by value, because the returned function is called after the parameters of the outer
    // one are gone.
    return [host, setBy](models::BackupSchedule& s) {
      s.Target = "ftp";
      s.FTPHost = host;
      s.FTPHostSetBy = setBy;
    };
  };
  auto ownFTP = addSchedule(h.sub.ID, h.customerID, ftp("backup.test"));
  auto ownS3 = addSchedule(h.sub.ID, h.customerID, [](auto& s) {
    s.Target = "s3";
    s.S3Endpoint = "https://store.test:9000";
    s.S3EndpointSetBy = "customer";
    s.S3Bucket = "store-bucket";
  });
  ::setenv("DNS_HOST_RESOLVER", dns.address().c_str(), 1);
  // Both schedules first run with public addresses. Their rows are not changed afterwards, so the
  // later failures can come only from where the names point.
  for (const auto* s : {&ownFTP, &ownS3}) {
    auto j = runOnce(*s);
    EXPECT_EQ(j.Status, "success") << s->Target << ": " << j.ErrorMsg;
  }
  ASSERT_EQ(agent(0).requests("POST", "/api/v1/backup/run").size(), 2u);

  // The names move inside.
  test::TestDNSServer moved({"--host-record=backup.test,10.0.0.7", "--host-record=store.test,fd00::7"});
  ASSERT_TRUE(moved.running());
  ::setenv("DNS_HOST_RESOLVER", moved.address().c_str(), 1);
  struct Case {
    const char* name;
    models::BackupSchedule schedule;
    std::string error;  // empty: the run goes on
  };
  const Case cases[] = {
      {"ftp host moved inside", ownFTP, "ftp_host no longer points at a public address"},
      {"s3 endpoint moved inside", ownS3, "s3_endpoint no longer points at a public address"},
      {"a name stored before the marks, moved inside", addSchedule(h.sub.ID, h.customerID, ftp("backup.test", "")),
       "ftp_host no longer points at a public address"},
      {"a name that resolves nowhere", addSchedule(h.sub.ID, h.customerID, ftp("gone.invalid")),
       "ftp_host no longer points at a public address"},
      {"a customer's private address", addSchedule(h.sub.ID, h.customerID, ftp("10.0.0.7")),
       "ftp_host no longer points at a public address"},
      {"an administrator's private address", addSchedule(h.sub.ID, h.customerID, ftp("10.0.0.5", "admin")), ""},
      {"an administrator's name that points inside", addSchedule(h.sub.ID, h.customerID, ftp("backup.test", "admin")),
       ""},
      {"a private address stored before the marks", addSchedule(h.sub.ID, h.customerID, ftp("10.0.0.6:21", "")), ""},
      {"a public address", addSchedule(h.sub.ID, h.customerID, ftp("93.184.216.52")), ""},
      {"the panel's target", addSchedule(h.sub.ID, h.customerID, ftp("")), ""},
      {"a panel schedule's own host", addSchedule(0, std::nullopt, [&](auto& s) {
         // This leaves the mark at "customer" and the host pointing inside, so what lets the run
         // go on is that the schedule has no customer.
         ftp("backup.test")(s);
         s.BackupType = "panel";
         s.Scope = "panel";
         // Without a key the job would fail before its target mattered, as in the server-wide case
         // of JobFailures.
         s.RepoKeyEnc = *secrets.generateRepoKey();
       }),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake agent keeps all requests of the test, so each case compares with the count before
    // its own run: one more for a run that goes on, none for a refused one.
    const auto sent = agent(0).requests("POST", "/api/v1/backup/run").size();
    auto j = runOnce(c.schedule);
    EXPECT_EQ(j.Status, c.error.empty() ? "success" : "failed") << j.ErrorMsg;
    EXPECT_EQ(j.ErrorMsg, c.error);
    EXPECT_EQ(agent(0).requests("POST", "/api/v1/backup/run").size(), sent + (c.error.empty() ? 1 : 0));
    if (c.error.empty() && !c.schedule.FTPHost.empty()) {
      EXPECT_EQ(std::string_view(lastRun().at("ftp_host").as_string()), c.schedule.FTPHost);
    }
  }
  ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
}

// Rows stored before the marks are marked when the worker starts: an address no customer
// route accepted is the administrator's, any other host the customer's; a mark already
// there stays.
TEST_F(BackupWorkerTest, StartMarksWhoSetTheHostsOfStoredSchedules) {
  struct Case {
    const char* ftpHost;
    const char* s3Endpoint;
    const char* ftpMarked;  // before the start
    const char* ftpMark;
    const char* s3Mark;
  };
  const Case cases[] = {
      {"10.0.0.5", "https://192.168.1.10:9000", "", "admin", "admin"},
      {"ftp://backup@10.0.0.5:2121/x", "[fd00::5]:9000", "", "admin", "admin"},
      {"10.1", "http://127.1/", "", "admin", "admin"},
      {"backup.lan", "https://s3.lan:9000", "", "customer", "customer"},
      {"93.184.216.7", "https://[2a00:1450:4001::7]:9000", "", "customer", "customer"},
      // Accepted by the customer routes until now: the customer's, so its runs are judged.
      {"::ffff:0:a00:5", "https://[64:ff9b:1::a00:5]", "", "customer", "customer"},
      {"", "", "", "customer", "customer"},
      {"10.0.0.5", "", "customer", "customer", "customer"},
  };
  auto customer = addCustomer();
  std::vector<std::uint64_t> ids;
  for (const auto& c : cases)
    ids.push_back(addSchedule(0, customer, [&](models::BackupSchedule& s) {
                    s.FTPHost = c.ftpHost;
                    s.S3Endpoint = c.s3Endpoint;
                    s.FTPHostSetBy = c.ftpMarked;
                  }).ID);
  // Makes the S3 marks NULL, while the unmarked FTP ones are empty strings; both have to be taken
  // as not marked.
  ASSERT_TRUE(db().exec("UPDATE backup_schedules SET s3_endpoint_set_by = NULL"));
  ManualClock clock;
  Scheduler workers(&clock);
  // The manual clock is not moved, so the marks come from the start itself and not from a cycle.
  handlers::StartBackupWorker(workers, db(), std::string(kBackupWorkerSecret), {.period = 24h});
  workers.stop();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].ftpHost);
    auto s = *db().find<models::BackupSchedule>(ids[i]);
    EXPECT_EQ(s.FTPHostSetBy, cases[i].ftpMark);
    EXPECT_EQ(s.S3EndpointSetBy, cases[i].s3Mark);
  }
}

TEST_F(BackupWorkerTest, ScopesDecideWhatTheRunSends) {
  addServer(0, "web");
  // Two sites on one server, to tell the list of all users in "usernames" from the single one in
  // "linux_username".
  auto h = hosted({1, 1});
  // A second customer's rows must never appear.
  auto stranger = hosted({1});
  auto addDB = [&](std::uint64_t sub, std::uint64_t cust, std::string name) {
    models::Database d;
    d.SubscriptionID = sub;
    d.CustomerID = cust;
    d.Name = name;
    d.DBUser = name;
    ASSERT_TRUE(db().insert(d));
  };
  auto addDomain = [&](std::uint64_t sub, std::uint64_t cust, std::string name, bool ssl) {
    models::Domain d;
    d.SubscriptionID = sub;
    d.CustomerID = cust;
    d.Name = name;
    d.SSLEnabled = ssl;
    ASSERT_TRUE(db().insert(d));
  };
  addDB(h.sub.ID, h.customerID, "shop");
  addDB(stranger.sub.ID, stranger.customerID, "alien");
  addDomain(h.sub.ID, h.customerID, "plain.example", false);
  addDomain(h.sub.ID, h.customerID, "secure.example", true);
  addDomain(stranger.sub.ID, stranger.customerID, "alien.example", true);
  const auto u1 = h.sites[0].LinuxUsername, u2 = h.sites[1].LinuxUsername;

  // What each scope is to send. "full" carries both users, with the first repeated as
  // linux_username, while "config" has just the first. Mail domains are listed with or without
  // SSL, but ssl_domains holds only secure.example, the one with SSL enabled.
  struct Case {
    const char* scope;
    const char* kind;
    json::value usernames, linuxUsername, databases, mailDomains, sslDomains;
    bool panelState;
  };
  const Case cases[] = {
      {"db", "customer", nullptr, "", json::array{"shop"}, nullptr, nullptr, false},
      {"config", "customer", nullptr, json::value(u1), nullptr, nullptr, nullptr, false},
      {"full", "customer", json::array{json::value(u1), json::value(u2)}, json::value(u1), json::array{"shop"},
       json::array{"plain.example", "secure.example"}, json::array{"secure.example"}, false},
      {"ssl", "customer", nullptr, "", nullptr, nullptr, json::array{"secure.example"}, false},
      {"panel", "panel", nullptr, "", nullptr, nullptr, nullptr, true},
  };
  handlers::BackupSecrets secrets(key, std::string(kBackupWorkerSecret));
  for (const auto& c : cases) {
    auto s = addSchedule(h.sub.ID, h.customerID, [&](auto& s) {
      s.Scope = c.scope;
      s.BackupType = c.kind;
      // A panel schedule belongs to nobody, so the ids are cleared, and it brings its own
      // repository key, from which its password is derived.
      if (s.BackupType == "panel") {
        s.SubscriptionID = 0;
        s.CustomerID.reset();
        s.RepoKeyEnc = *secrets.generateRepoKey();
      }
    });
    auto j = runOnce(s);
    EXPECT_EQ(j.Status, "success") << c.scope << ": " << j.ErrorMsg;
    // A copy that is not const, so operator[] adds a null for a missing key. A nullptr expectation
    // below is therefore met by an absent field as well as by an explicit null.
    auto body = lastRun();
    EXPECT_EQ(body["scope"], json::value(c.scope));
    EXPECT_EQ(body["usernames"], c.usernames) << c.scope;
    EXPECT_EQ(body["linux_username"], c.linuxUsername) << c.scope;
    EXPECT_EQ(body["databases"], c.databases) << c.scope;
    EXPECT_EQ(body["mail_domains"], c.mailDomains) << c.scope;
    EXPECT_EQ(body["ssl_domains"], c.sslDomains) << c.scope;
    EXPECT_EQ(body["include_panel_state"], json::value(c.panelState)) << c.scope;
    // A job without a customer, as in the panel case, is sent as customer 0.
    EXPECT_EQ(body["customer_id"].to_number<std::uint64_t>(), j.CustomerID.value_or(0)) << c.scope;
    // The password the key route hands out opens the repository the worker wrote.
    EXPECT_EQ(body["restic_password"], json::value(*secrets.resticPassword(s))) << c.scope;
  }
}

TEST_F(BackupWorkerTest, CustomerScheduleWithoutSubscriptionRunsWhereTheCustomerIsHosted) {
  addServer(0, "first");
  auto second = addServer(1, "second");
  // The site is on the second server. A worker that took the first active server would send the
  // run to agent 0, which must get nothing.
  auto h = hosted({second.ID});
  auto j = runOnce(addSchedule(0, h.customerID));
  EXPECT_EQ(j.Status, "success") << j.ErrorMsg;
  EXPECT_TRUE(agent(0).requests("POST", "/api/v1/backup/run").empty());
  EXPECT_EQ(agent(1).requests("POST", "/api/v1/backup/run").size(), 1u);
  EXPECT_EQ(lastRun(1)["usernames"], (json::array{json::value(h.sites[0].LinuxUsername)}));
}

TEST_F(BackupWorkerTest, AFailedJobRaisesBackupFailedOnlyWithANotifier) {
  auto cust = addCustomer();
  // An endpoint for all events, so the zero deliveries at the end are due to the missing setting
  // for the event and not to a lack of receivers.
  models::WebhookEndpoint hook;
  hook.UserID = 1;
  hook.URL = "http://127.0.0.1:9/hook";
  hook.Events = "*";
  ASSERT_TRUE(db().insert(hook));

  runOnce(addSchedule(0, cust));  // no server: fails, no notifier yet
  backgroundPool().waitIdle();     // a notification raised would be logged by now
  EXPECT_TRUE(logs("notification: no setting for event").empty());

  services::setCurrentNotifier(services::NewNotifier(db(), key));
  runOnce(addSchedule(0, cust));
  // The notification is raised in the background and may come after the job has ended, so its log
  // line is waited for.
  ASSERT_TRUE(awaitLogs("notification: no setting for event", 1));
  EXPECT_EQ(logs("notification: no setting for event")[0].at("event"), "backup_failed");
  EXPECT_EQ(*db().count<models::WebhookDelivery>(), 0);
}

TEST_F(BackupWorkerTest, StartFailsJobsLeftRunning) {
  auto s = addSchedule(0, addCustomer());
  auto leftover = addJob(s.ID, "running");
  auto done = addJob(s.ID, "success");
  ManualClock clock;  // no cycle runs until a test moves it
  {
    Scheduler workers(&clock);
    handlers::StartBackupWorker(workers, db(), std::string(kBackupWorkerSecret), {.period = 24h});
    // Read before the scheduler is stopped, which shows that the start has already closed the
    // leftover by the time it returns. Jobs with another status, like the finished one, are left
    // as they are.
    auto j = job(leftover);
    EXPECT_EQ(j.Status, "failed");
    EXPECT_EQ(j.ErrorMsg, handlers::kInterruptedJobError);
    EXPECT_TRUE(j.FinishedAt);
    EXPECT_EQ(job(done).Status, "success");
    workers.stop();
  }
}

TEST_F(BackupWorkerTest, ARunHeldAtStopEndsFailed) {
  addServer(0, "web");
  auto h = hosted({1});
  auto s = addSchedule(h.sub.ID, h.customerID);
  auto id = addJob(s.ID, "pending");
  // The answer is held back for 30 seconds, far longer than the test should take, so the run ends
  // through the token and not through a reply.
  agent(0).script("POST", "/api/v1/backup/run", agentData(json::object{{"snapshot_id", "late"}}).after(30s));
  CancelToken stop;
  // The test keeps no pointer to this worker: the temporary one is gone after this statement,
  // while the job goes on waiting on the pool.
  worker(db(), stop)->executePendingJobs();
  // Cancelling before the request is out could end the job at an earlier step, with another error
  // than the one checked below.
  EXPECT_TRUE(eventually([&] { return !agent(0).requests("POST", "/api/v1/backup/run").empty(); }));
  stop.cancel();
  backupPool().waitIdle();
  auto j = job(id);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_NE(j.ErrorMsg.find("agent RunBackup: agent: execute request POST /api/v1/backup/run"), std::string::npos)
      << j.ErrorMsg;
  EXPECT_TRUE(j.FinishedAt);
}

TEST_F(BackupWorkerTest, AThrowingTaskEndsFailed) {
  addServer(0, "web");
  auto h = hosted({1});
  auto id = addJob(addSchedule(h.sub.ID, h.customerID).ID, "pending");
  // The log sink runs on the logging thread: a throw there is a fault inside the job's task.
  std::atomic<int> panics{0};
  log::setSink([&](std::string_view line) {
    // The quotes are part of the search, so the text matches as a whole JSON string. The line is
    // written after the agent's run went well, yet the job ends failed, with a general message
    // instead of the exception's text.
    if (line.find("\"backup job succeeded\"") != std::string_view::npos) throw std::runtime_error("sink exploded");
    if (line.find("\"backup job panic\"") != std::string_view::npos) ++panics;
  });
  worker()->executePendingJobs();
  backupPool().waitIdle();
  // The sink refers to locals of this test, so it is removed before they go, and after the pool is
  // idle so that the panic line is still counted.
  log::setSink(nullptr);
  auto j = job(id);
  EXPECT_EQ(j.Status, "failed");
  EXPECT_EQ(j.ErrorMsg, "internal error");
  EXPECT_TRUE(j.FinishedAt);
  EXPECT_EQ(panics.load(), 1);
}

TEST_F(BackupWorkerTest, AFaultEndsOnlyItsCycle) {
  addServer(0, "web");
  auto hourly = [](auto& s) { s.Frequency = "hourly"; };
  addSchedule(0, addCustomer(), hourly);
  std::atomic<bool> armed{true};
  std::mutex mu;
  std::vector<std::string> panics;
  log::setSink([&](std::string_view line) {
    // The order matters: exchange runs only once the text has matched. The other way round, the
    // first line logged, whatever it says, would disarm the fault. As it stands, it throws exactly
    // once.
    if (line.find("\"backup worker: started jobs\"") != std::string_view::npos && armed.exchange(false))
      throw std::runtime_error("sink exploded");
    if (line.find("\"backup worker panic\"") != std::string_view::npos) {
      // Pool tasks log from threads of their own, so the list needs a lock.
      std::lock_guard lk(mu);
      panics.emplace_back(line);
    }
  });
  auto w = worker();
  // By the time the line is logged the job is already started. The throw ends the cycle with one
  // panic line and does not leave runCycle, and the job itself still finishes.
  w->runCycle();
  // The first schedule already has its job for this hour, so a new one gives the second cycle
  // something to queue. That makes one job for each schedule, 2 in all, both successful.
  addSchedule(0, addCustomer(), hourly);
  w->runCycle();  // the next one runs normally
  backupPool().waitIdle();
  log::setSink(nullptr);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics[0].find("sink exploded"), std::string::npos) << panics[0];
  EXPECT_EQ(*db().count<models::BackupJob>(), 2);
  EXPECT_EQ(countStatus("success"), 2);
}

}  // namespace
}  // namespace hd::test::workers
