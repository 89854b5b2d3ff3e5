// The notification worker against a real SMTP server and a manual clock: the windows of
// checks A to C, the quota levels of D, the server-disk and service checks, the once-per-
// UTC-day rule (failed sends count) and the hourly schedule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/rfc3339.hpp"
#include "core/scheduler.hpp"
#include "core/worker_pool.hpp"
#include "db/id_batches.hpp"
#include "integration/auth/smtp_capture.hpp"
#include "integration/services/workers_fixture.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"
#include "services/delivery_lanes.hpp"
#include "services/notification_worker.hpp"
#include "services/notifier.hpp"
#include "services/notifier_slot.hpp"

namespace hd::test::workers {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAdmin = "admin@panel.example";
// The recipient SMTPCapture is told to refuse; making it the administrator's address is how a test
// gets a failed send.
constexpr const char* kRefused = "refused@example.com";

// The SMTP server is shared by the suite, while tables, seeded defaults, settings and notifier are
// set up afresh for each test. Tests judge a run mainly by its log rows, and read the captured
// mails where the content matters.
class NotificationWorkerTest : public WorkerTest {
 protected:
  static void SetUpTestSuite() {
    // A static method here hides the one of the base class, so the base setup has to be called by
    // name.
    DBTest::SetUpTestSuite();
    smtp_ = std::make_unique<SMTPCapture>("nw", "nw-pw", kRefused);
  }
  static void TearDownTestSuite() {
    smtp_.reset();
    DBTest::TearDownTestSuite();
  }
  void SetUp() override {
    WorkerTest::SetUp();
    // A skip in the base SetUp returns from that function alone; without this check the code below
    // would go on in a test already marked as skipped.
    if (IsSkipped()) return;
    ASSERT_TRUE(smtp_->ready());
    // Emptying the log also clears the once-per-day memory of the checks, which would otherwise
    // carry over between tests that share the same t0.
    ASSERT_TRUE(db().exec("TRUNCATE domains, panel_settings, notification_settings, email_templates, "
                          "notification_logs RESTART IDENTITY CASCADE"));
    notifier = services::NewNotifier(db(), key);
    // Has to follow the truncation, which removed templates and settings. flags() updates existing
    // rows, so it depends on the rows seeded here.
    notifier->SeedDefaults();
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(smtp_->port()));
    set("smtp_user", "nw");
    set("smtp_password", "nw-pw");
    set("smtp_from", "panel@panel.example");
    set("admin_email", kAdmin);
    services::setCurrentNotifier(notifier);
    smtp_->clear();
  }
  void TearDown() override {
    // Cleared before the base teardown, so that the slot does not keep this test's notifier for
    // the next test.
    services::setCurrentNotifier(nullptr);
    WorkerTest::TearDown();
  }

  // An upsert, so a test may override what SetUp stored, as the failed-send test does with
  // admin_email.
  void set(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db().exec("INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, now(), "
                          "now()) ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
                          {k, v}));
  }
  // Changes the two named flags and leaves the reseller flag as seeded.
  void flags(const std::string& event, bool admin, bool customer) {
    ASSERT_TRUE(db().updateFieldsWhere<models::NotificationSetting>(
        db::where("event_key = $1", event), {{"notify_admin", admin}, {"notify_customer", customer}}));
  }
  // A customer with a login user; its contact address is "<name>@customer.example".
  std::uint64_t customer(const std::string& name) {
    models::User u;
    // The login address differs from the contact address set below, so a recipient in the log
    // shows which of the two was used.
    u.Email = name + "@login.example";
    u.Role = "customer";
    u.Language = "en";
    EXPECT_TRUE(db().insert(u));
    auto id = addCustomer(std::nullopt, u.ID);
    EXPECT_TRUE(db().updateColumns<models::Customer>(
        id, {{"first_name", name}, {"last_name", "Kunde"}, {"email", name + "@customer.example"}}));
    return id;
  }
  // By default the quota is 0, which raises no quota mail, and a null expiry keeps the
  // subscription out of the expiry checks. A test thus switches on just the check it is about.
  models::Subscription expiringSub(std::uint64_t cust, std::optional<TimePoint> expires, std::int64_t quota = 0,
                                   std::int64_t used = 0) {
    auto sub = addSubscription(cust, addPackage([&](models::Package& p) { p.DiskQuotaMB = quota; }), std::nullopt);
    EXPECT_TRUE(db().updateColumns<models::Subscription>(sub.ID, {{"expires_at", expires}, {"disk_usage_mb", used}}));
    return sub;
  }
  void domain(std::uint64_t cust, const std::string& name, TimePoint expiry) {
    models::Domain d;
    d.CustomerID = cust;
    d.Name = name;
    d.SSLEnabled = true;
    d.SSLExpiry = expiry;
    ASSERT_TRUE(db().insert(d));
  }
  services::NotificationRun run() { return services::runNotificationChecks(db(), *notifier); }
  // "event recipient [item]" of every log row, in order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto all = db().list<models::NotificationLog>(db::all().orderBy("id")).value();
    for (const auto& r : all)
      out.push_back(r.EventKey + " " + r.Recipient + (r.Item ? " " + *r.Item : ""));
    return out;
  }
  // The rows once the emitter's background sends of check D are done, those that should
  // not come included.
  std::vector<std::string> rowsAfterEmitter() {
    // Without the wait, a test that expects no mail could pass simply because the mail had not
    // been logged yet.
    backgroundPool().waitIdle();
    return rows();
  }

  static inline std::unique_ptr<SMTPCapture> smtp_;
  std::shared_ptr<services::Notifier> notifier;
  // Ten in the morning UTC leaves room for steps of an hour or two within the same UTC day.
  TimePoint t0 = *parseRFC3339("2025-06-10T10:00:00Z");
};

TEST_F(NotificationWorkerTest, ExpiryAndCertificateWindows) {
  ClockScope at(t0);
  auto exact = customer("exact");
  // 168 hours are exactly 7 days, and that end belongs to the window; the next subscription
  // expires one second later and is not mailed.
  expiringSub(exact, t0 + 168h);
  expiringSub(customer("later"), t0 + 168h + 1s);
  expiringSub(customer("gone"), t0);                                    // expired: check B
  expiringSub(customer("none"), std::nullopt);
  auto ssl = customer("ssl");
  // 336 hours are 14 days, the last moment inside the certificate window. The 15-day certificate
  // is too far off, and the one that ended an hour ago is not reported as expiring.
  domain(ssl, "in14.example", t0 + 336h);
  domain(ssl, "in15.example", t0 + 360h);
  domain(ssl, "past.example", t0 - 1h);

  run();
  // The order shows the checks running one after the other: expiring, expired, certificates. With
  // the settings as seeded, an expiring subscription is mailed to the administrator alone, the
  // other two events to the customer as well.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "subscription_expiring admin@panel.example",
                        "subscription_expired admin@panel.example",
                        "subscription_expired gone@customer.example",
                        "ssl_expiring ssl@customer.example in14.example",
                        "ssl_expiring admin@panel.example in14.example",
                    }));
  auto mails = smtp_->waitFor(5);
  ASSERT_EQ(mails.size(), 5u);
  // 10 June plus 168 hours is 17 June, the date expected in the mail.
  EXPECT_NE(mails[0].body.find("17.06.2025"), std::string::npos) << mails[0].body;  // expires_at as DD.MM.YYYY
  EXPECT_NE(mails[0].body.find("exact Kunde"), std::string::npos);
}

TEST_F(NotificationWorkerTest, EachItemOncePerUTCDayThenAgainAfterMidnight) {
  ClockScope at(t0);
  auto c = customer("daily");
  expiringSub(c, t0 + 72h);
  domain(c, "one.example", t0 + 48h);
  domain(c, "two.example", t0 + 48h);
  // With the administrator as sole recipient, each domain accounts for one row, so the two domains
  // show that the daily limit applies per item and not per event.
  flags("ssl_expiring", true, false);

  run();
  auto first = rows();
  EXPECT_EQ(first, (std::vector<std::string>{"subscription_expiring admin@panel.example",
                                             "ssl_expiring admin@panel.example one.example",
                                             "ssl_expiring admin@panel.example two.example"}));
  // Almost 14 hours later but still 10 June in UTC: nothing is added.
  at.clock->set(*parseRFC3339("2025-06-10T23:59:00Z"));
  run();
  EXPECT_EQ(rows(), first);

  // Two minutes after the last run the UTC date has changed, and all three items are mailed again,
  // 3 + 3 = 6 rows. The rule follows the calendar day, not a span of 24 hours.
  at.clock->set(*parseRFC3339("2025-06-11T00:01:00Z"));
  run();
  EXPECT_EQ(rows().size(), 6u);
}

TEST_F(NotificationWorkerTest, AFailedSendCountsAsMailedThatDay) {
  ClockScope at(t0);
  set("admin_email", kRefused);
  expiringSub(customer("refused"), t0 + 24h);
  run();
  auto logged = db().list<models::NotificationLog>().value();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Status, "failed");
  EXPECT_EQ(logs("notification worker: failed to send subscription expiry notification").size(), 1u);
  // The failed row of the first run is enough to hold back a second attempt that day, so the count
  // stays at 1.
  run();
  EXPECT_EQ(db().count<models::NotificationLog>().value(), 1);
}

TEST_F(NotificationWorkerTest, DiskQuotaLevels) {
  ClockScope at(t0);
  flags("disk_quota_warning", true, false);
  flags("disk_quota_critical", true, false);
  struct Case {
    std::int64_t used, quota;
    const char* event;  // nullptr: no mail
  };
  // 950 of 1000 is 95 percent and critical; 949 is 94.9 and stays a warning, so the share is not
  // rounded up. 799 is 79.9 percent and below both levels. A quota of 0 raises nothing however
  // much is used.
  for (auto [used, quota, event] : {Case{950, 1000, "disk_quota_critical"}, Case{949, 1000, "disk_quota_warning"},
                                    Case{799, 1000, nullptr}, Case{500, 0, nullptr}, Case{0, 1000, nullptr}}) {
    SCOPED_TRACE(std::to_string(used) + " of " + std::to_string(quota));
    // Removes the subscription of the case before, which the run would otherwise read again.
    // Customers are kept, hence the different name for each case.
    ASSERT_TRUE(db().exec("TRUNCATE notification_logs, subscriptions RESTART IDENTITY CASCADE"));
    auto c = customer("quota" + std::to_string(used) + "x" + std::to_string(quota));
    expiringSub(c, std::nullopt, quota, used);
    run();
    auto got = rowsAfterEmitter();
    if (!event) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Exactly one row: a critical level does not raise the warning as well.
    ASSERT_EQ(got, std::vector<std::string>{std::string(event) + " admin@panel.example"});
    auto row = db().first<models::NotificationLog>().value();
    EXPECT_EQ(row.CustomerID, c);
    run();  // the same level again that day: nothing
    EXPECT_EQ(rowsAfterEmitter().size(), 1u);
  }
}

// Many subscriptions: each check reads them a batch at a time (the most rows it holds at once
// is one batch), and those past the first batches are mailed as the first would be.
TEST_F(NotificationWorkerTest, ManySubscriptionsAreReadABatchAtATime) {
  ClockScope at(t0);
  flags("disk_quota_critical", true, false);
  constexpr int kBulk = 2500;
  // A customer without a login user: its subscriptions are read and never mailed.
  auto quiet = addCustomer();
  // 990 of 1000 is critical, so the bulk rows are candidates for the quota check as well as for
  // the expiry check.
  auto pkg = addPackage([](models::Package& p) { p.DiskQuotaMB = 1000; });
  auto r = db().exec(fmt::format("INSERT INTO subscriptions (customer_id, package_id, status, linux_username, home_dir, "
                                 "main_domain, expires_at, disk_usage_mb, created_at, updated_at) "
                                 "SELECT {}, {}, 'active', 'bulk' || g, '/var/www/bulk' || g, 'bulk' || g || '.example', "
                                 "$1, 990, now(), now() FROM generate_series(1, {}) g",
                                 quiet, pkg, kBulk),
                     {db::Value(t0 + 24h)});
  ASSERT_TRUE(r) << r.error().msg;
  expiringSub(customer("last"), t0 + 24h, 1000, 990);  // in the last batch

  auto read = run();
  EXPECT_EQ(rowsAfterEmitter(), (std::vector<std::string>{"subscription_expiring admin@panel.example",
                                                          "disk_quota_critical admin@panel.example"}));
  // Every one of the 2501 subscriptions is read once by each check, 5002 in total. A row skipped
  // or read twice where two batches meet would change the sum.
  EXPECT_EQ(read.candidates, 2u * (kBulk + 1));  // checks A and D
  EXPECT_LE(read.mostRowsHeld, db::kRowBatch);
}

// One customer's subscriptions in two batches: check D's mails go out in the background, so
// the second batch cannot rely on the first one's log row. The mail lane is held while the
// run reads both batches; the customer is mailed once whatever the lane does meanwhile.
TEST_F(NotificationWorkerTest, ACustomerInTwoBatchesIsMailedOnce) {
  ClockScope at(t0);
  flags("disk_quota_critical", true, false);
  auto twice = customer("twice");
  // With no expiry date, the quota check is the one that can mail this customer.
  expiringSub(twice, std::nullopt, 1000, 990);  // in the first batch
  auto quiet = addCustomer();
  auto pkg = addPackage([](models::Package& p) { p.DiskQuotaMB = 1000; });
  // More filler rows than one batch holds push the customer's second subscription out of the first
  // batch.
  auto r = db().exec(fmt::format("INSERT INTO subscriptions (customer_id, package_id, status, linux_username, home_dir, "
                                 "main_domain, disk_usage_mb, created_at, updated_at) "
                                 "SELECT {}, {}, 'active', 'fill' || g, '/var/www/fill' || g, 'fill' || g || '.example', "
                                 "990, now(), now() FROM generate_series(1, {}) g",
                                 quiet, pkg, db::kRowBatch + 10));
  ASSERT_TRUE(r) << r.error().msg;
  expiringSub(twice, std::nullopt, 1000, 990);  // in the second batch

  // Both places of the mail lane taken until the run has read every batch.
  std::latch release(1);
  // The tasks refer to the latch on this stack frame, so they have to end before the test returns;
  // the wait in rowsAfterEmitter sees to that after the release.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(services::deliveryLanes().submit("mail", [&] { release.wait(); }));
  // Returns although the mail lane is blocked. If the run waited for the quota mails, it would
  // hang here, as the latch opens only afterwards.
  run();
  release.count_down();
  EXPECT_EQ(rowsAfterEmitter(), std::vector<std::string>{"disk_quota_critical admin@panel.example"});
}

TEST_F(NotificationWorkerTest, ServerDiskOncePerDayFromEightyFivePercent) {
  ClockScope at(t0);
  flags("server_disk_warning", true, false);
  struct Case {
    const char* value;
    const char* percent;  // nullptr: no mail
  };
  // 85 is the first value that mails and 84 does not. Blanks and a percent sign around the number
  // are accepted, so " 90%" counts as 90, while a text without a number is passed over.
  for (auto [value, percent] : {Case{"85", "85"}, Case{"84", nullptr}, Case{" 90%", "90"}, Case{"full", nullptr}}) {
    SCOPED_TRACE(value);
    // Restarting the ids gives alpha and beta the same ids in each case, so the settings of the
    // case before are overwritten and none is left behind.
    ASSERT_TRUE(db().exec("TRUNCATE notification_logs, servers RESTART IDENTITY CASCADE"));
    smtp_->clear();
    auto srv = addServer(0, "alpha");
    // A second server with the same value shows that the daily limit covers the event as a whole:
    // after two runs there is still one row, from the first server.
    addServer(0, "beta");
    set("server_disk_percent_" + std::to_string(srv.ID), value);
    set("server_disk_percent_" + std::to_string(srv.ID + 1), value);
    run();
    run();
    if (!percent) {
      EXPECT_TRUE(rows().empty());
      continue;
    }
    EXPECT_EQ(rows(), std::vector<std::string>{"server_disk_warning admin@panel.example"});  // first server only
    auto mails = smtp_->waitFor(1);
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].body.find(std::string(percent) + "%"), std::string::npos) << mails[0].body;
  }
}

TEST_F(NotificationWorkerTest, ServicesDownAtMostHourlyWithTheWholeList) {
  ClockScope at(t0);
  set("services_down", "nginx, mariadb");
  // With the event switched off nothing is logged, so this run does not start the hourly pause and
  // the next one can mail at once.
  run();
  EXPECT_TRUE(rows().empty());  // seeded off for the administrator
  flags("service_down", true, false);
  run();
  // 59 minutes after the mail is still within the hour; the 2 minutes added later make it 61, and
  // the second mail goes out.
  at.clock->advance(59min);
  run();
  EXPECT_EQ(rows().size(), 1u);
  auto mails = smtp_->waitFor(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("nginx, mariadb"), std::string::npos);
  at.clock->advance(2min);
  run();
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(NotificationWorkerTest, SwitchedOffNothingRuns) {
  ClockScope at(t0);
  set("notifications_enabled", "false");
  flags("service_down", true, false);
  set("services_down", "nginx");
  // Due in 24 hours and 99 percent full, this subscription would be mailed by both the expiry and
  // the quota check, and service_down is on too. An empty log can then come only from the main
  // switch.
  expiringSub(customer("off"), t0 + 24h, 1000, 990);
  run();
  EXPECT_TRUE(rowsAfterEmitter().empty());
}

TEST_F(NotificationWorkerTest, RunsAtStartThenHourly) {
  ClockScope at(t0);
  flags("service_down", true, false);
  set("services_down", "nginx");
  // Declared after the clock scope and so destroyed before it, which matters because the scheduler
  // keeps a plain pointer to that clock.
  Scheduler workers(at.clock.get());
  services::StartNotificationWorker(workers, db(), notifier);
  // A sleeping worker has finished its first run, so its rows can be read without a race.
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  EXPECT_EQ(at.clock->sleepers(), std::vector<TimePoint>{t0 + 1h});
  EXPECT_EQ(rows().size(), 1u);
  at.clock->advance(1h);
  ASSERT_TRUE(at.clock->awaitSleepers(1));
  EXPECT_EQ(at.clock->sleepers(), std::vector<TimePoint>{t0 + 2h});
  // The second run comes exactly 60 minutes after the first and mails again, so the pause between
  // two mails has ended once a full hour is over.
  EXPECT_EQ(rows().size(), 2u);
  workers.stop();
  auto started = logs("notification worker started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].at("interval").as_string(), "1h");
}

}  // namespace
}  // namespace hd::test::workers
