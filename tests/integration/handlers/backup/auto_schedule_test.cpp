// The automatic backup schedule of a new subscription: its fields from the "backup_"
// settings, and provisioning through the administrators' subscription route, where a
// failing insert costs the schedule only.
#include <gtest/gtest.h>

#include <map>

#include "handlers/backup/auto_schedule.hpp"
#include "handlers/backup/backup.hpp"
#include "integration/handlers/backup/backup_fixture.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"

namespace hd::test::backups {
namespace {

// Checks which schedule a new subscription gets, first by calling the creating function directly
// and then through the administrators' subscription route. The direct tests empty the schedule and
// settings tables before each case, write settings, create the schedule and read back what was
// stored. The provisioning tests build on the same helpers and add a tenant whose package is used
// again for further subscriptions. They also compare the stored schedule with the password the
// worker would use, and make the insert fail to see what survives.
class AutoSchedule : public BackupTest {
 protected:
  void setting(const std::string& key, const std::string& value) {
    models::PanelSetting s;
    s.Key = key;
    s.Value = value;
    auto st = db().upsert(s, "key", {"value"});
    ASSERT_TRUE(st) << st.error().msg;
  }
  // A failed query is reported as a test failure and yields an empty list, so callers can check
  // the size without looking at an error first.
  std::vector<models::BackupSchedule> all() {
    auto rows = db().list<models::BackupSchedule>();
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::BackupSchedule>{};
  }
};

TEST_F(AutoSchedule, FieldsFromTheSettings) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> settings;
    std::uint64_t subscription;
    bool created;
    // The expected hour is the subscription ID modulo 6, plus 1: ID 6 gives 1, 7 gives 2, 11 gives
    // 6 and 12 is back at 1. Hours therefore stay between 1 and 6 and spread the runs over the
    // early morning.
    std::int64_t hour = 0;
    std::int64_t retention = 7;
  };
  // Without the switch setting a schedule is made; once the setting exists, the values tried here
  // other than "true" turn it off, the empty text included. A retention that is no number, or 0,
  // falls back to 7.
  const std::vector<Case> cases = {
      {"no settings", {}, 6, true, 1},
      {"hour by id, not by setting", {{"backup_default_hour", "5"}}, 7, true, 2},
      {"id 11", {}, 11, true, 6},
      {"id 12", {}, 12, true, 1},
      {"switched off", {{"backup_auto_schedule", "false"}}, 6, false},
      {"TRUE is not true", {{"backup_auto_schedule", "TRUE"}}, 6, false},
      {"1 is not true", {{"backup_auto_schedule", "1"}}, 6, false},
      {"empty is not true", {{"backup_auto_schedule", ""}}, 6, false},
      {"retention abc", {{"backup_default_retention", "abc"}}, 6, true, 1, 7},
      {"retention 14", {{"backup_default_retention", "14"}}, 6, true, 1, 14},
      {"retention 0", {{"backup_default_retention", "0"}}, 6, true, 1, 7},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Emptied for each case, since a setting left from the previous one would change the result
    // and an old schedule would change the row count.
    ASSERT_TRUE(db().exec("TRUNCATE backup_schedules, panel_settings RESTART IDENTITY"));
    for (const auto& [k, v] : tc.settings) setting(k, v);
    // The call also succeeds when the schedule is switched off, so success alone does not say that
    // a row exists; the count below does.
    ASSERT_TRUE(handlers::CreateAutoBackupSchedule(db(), w->encKey, 3, tc.subscription, "shop.example"));
    auto rows = all();
    ASSERT_EQ(rows.size(), tc.created ? 1u : 0u);
    if (!tc.created) continue;
    const auto& s = rows[0];
    EXPECT_EQ(s.Hour, tc.hour);
    EXPECT_EQ(s.Retention, tc.retention);
    EXPECT_EQ(s.Name, "Auto-Backup shop.example");
    EXPECT_EQ(s.CustomerID, 3u);
    EXPECT_EQ(s.SubscriptionID, tc.subscription);
    EXPECT_EQ(s.Scope, "full");
    EXPECT_EQ(s.Frequency, "daily");
    EXPECT_EQ(s.Target, "local");
    EXPECT_EQ(s.BackupType, "customer");
    EXPECT_EQ(s.Weekday, 0);
    EXPECT_EQ(s.MonthDay, 1);
    EXPECT_EQ(s.FTPPort, 21);
    EXPECT_TRUE(s.Active);
    // No key is stored with the schedule. Its repository password is derived instead, as the
    // provisioning test below checks.
    EXPECT_EQ(s.RepoKeyEnc, "");
  }
}

TEST_F(AutoSchedule, TargetFromTheSettingsWithTheFTPPasswordResealed) {
  // The setting may hold the password encrypted or in clear. Both have to end as the same
  // schedule, with the password readable under the field key.
  for (const auto& [name, stored] : std::vector<std::pair<std::string, std::string>>{
           {"sealed", *crypto::Encrypt(w->encKey, "ftp-secret")}, {"stored in clear", "ftp-secret"}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(db().exec("TRUNCATE backup_schedules, panel_settings RESTART IDENTITY"));
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"backup_default_target", "ftp"}, {"backup_default_frequency", "weekly"}, {"backup_ftp_host", "ftp.example"},
             {"backup_ftp_user", "u"}, {"backup_ftp_path", "/bk"}, {"backup_ftp_port", "2121"},
             {"backup_ftp_password", stored}, {"backup_s3_bucket", "bucket"}, {"backup_s3_path", "/s3"},
             {"backup_s3_endpoint", "https://s3.example"}, {"backup_s3_access_key", "AK"},
             {"backup_s3_secret_key", "SK"}})
      setting(k, v);
    // Capturing starts before the call, so the search for the password at the end covers what the
    // creation logs.
    LogCapture logs;
    ASSERT_TRUE(handlers::CreateAutoBackupSchedule(db(), w->encKey, 3, 8, "ftp.example"));
    auto rows = all();
    ASSERT_EQ(rows.size(), 1u);
    const auto& s = rows[0];
    EXPECT_EQ(s.Target, "ftp");
    EXPECT_EQ(s.Frequency, "weekly");
    EXPECT_EQ(s.FTPHost, "ftp.example");
    EXPECT_EQ(s.FTPUser, "u");
    EXPECT_EQ(s.FTPPath, "/bk");
    EXPECT_EQ(s.FTPPort, 2121);
    EXPECT_EQ(s.FTPPassword, "");
    // For the clear value this shows it was encrypted; for the sealed one, that it was opened and
    // encrypted anew instead of being copied as it stood.
    EXPECT_NE(s.FTPPasswordEnc, stored);
    EXPECT_EQ(*crypto::Decrypt(w->encKey, s.FTPPasswordEnc), "ftp-secret");
    EXPECT_EQ(s.S3Bucket, "bucket");
    EXPECT_EQ(s.S3Path, "/s3");
    // With FTP as the target the S3 bucket and path are still copied, but the endpoint and both
    // keys are left empty.
    EXPECT_EQ(s.S3Endpoint, "");
    EXPECT_EQ(s.S3AccessKey, "");
    EXPECT_EQ(s.S3SecretKeyEnc, "");
    // What the worker sends: the password opened from the schedule.
    EXPECT_EQ(w->backup->secrets().fillTarget(s, {}, handlers::TargetFill::S3AndFTP, handlers::PasswordRule::Worker)
                  .FTPPassword,
              "ftp-secret");
    EXPECT_TRUE(logs.contains("\"auto-backup schedule created\""));
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("ftp-secret"), std::string::npos) << l;
  }
}

class AutoScheduleProvisioning : public AutoSchedule {
 protected:
  Answer provision(const Tenant& t, const std::string& domain) {
    return as(admin, "POST", "/api/v1/admin/subscriptions",
              fmt::format(R"({{"customer_id":{},"package_id":{},"domain":"{}","server_id":1}})", t.customer.ID,
                          packageOf(t), domain));
  }
  // The package is looked up through the tenant's existing subscription, which has to exist: the
  // result is dereferenced unchecked.
  std::uint64_t packageOf(const Tenant& t) {
    return db().find<models::Subscription>(t.subscriptionID)->PackageID;
  }
  std::string admin;
};

// Two subscriptions of one customer each get a schedule of their own, told apart by domain name
// and tied to the right subscription by its ID. Sorting by name makes the two positions
// predictable.
TEST_F(AutoScheduleProvisioning, EverySubscriptionGetsItsSchedule) {
  admin = adminToken();
  auto t = addTenant(0);
  for (const auto* domain : {"first.example", "second.example"}) {
    auto a = provision(t, domain);
    ASSERT_LT(a.status, 300) << a.raw;
  }
  auto rows = db().list<models::BackupSchedule>(db::all().orderBy("name"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "Auto-Backup first.example");
  EXPECT_EQ((*rows)[1].Name, "Auto-Backup second.example");
  for (const auto& s : *rows) {
    auto sub = db().find<models::Subscription>(s.SubscriptionID);
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->CustomerID, t.customer.ID);
    EXPECT_EQ(s.Hour, static_cast<std::int64_t>(s.SubscriptionID % 6 + 1));
    // The key route answers the password the worker derives for its runs.
    auto key = as(admin, "GET", fmt::format("/api/v1/admin/backup/schedules/{}/encryption-key", s.ID));
    ASSERT_EQ(key.status, 200) << key.raw;
    auto workerPassword = w->backup->secrets().resticPassword(s, handlers::PasswordRule::Worker);
    ASSERT_TRUE(workerPassword);
    EXPECT_EQ(text(key.data().at("encryption_key")), *workerPassword);
    // The derived password depends on the signing secret and the customer, not on the
    // subscription, so both schedules of this customer share it.
    EXPECT_EQ(*workerPassword, handlers::deriveResticPassword(databases::kSecret, t.customer.ID));
  }
}

// The trigger rejects the schedule insert in the database itself, so the route meets a real
// failure halfway through provisioning. The subscription, site, domain and FTP account must all be
// there afterwards, and the request must still succeed.
TEST_F(AutoScheduleProvisioning, AFailingInsertCostsOnlyTheSchedule) {
  admin = adminToken();
  auto t = addTenant(0);
  failScheduleInserts();
  // Requests from setting up the tenant are dropped, so the check at the end sees what
  // provisioning sent.
  agent->clearRequests();
  LogCapture logs;
  auto a = provision(t, "kept.example");
  ASSERT_LT(a.status, 300) << a.raw;
  EXPECT_EQ(schedules(), 0);
  EXPECT_EQ(countRows("SELECT count(*) FROM subscriptions WHERE main_domain = 'kept.example'"), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM sites WHERE domain = 'kept.example'"), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM domains WHERE name = 'kept.example'"), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM ftp_accounts"), 1);
  EXPECT_TRUE(logs.contains("\"auto-backup schedule creation failed\""));
  EXPECT_TRUE(logs.contains("\"domain\":\"kept.example\""));
  // A DELETE to the agent would mean that the route had begun to undo the site because of the
  // missing schedule.
  for (const auto& r : agent->requests()) EXPECT_NE(r.method, "DELETE") << r.path;
}

}  // namespace
}  // namespace hd::test::backups
