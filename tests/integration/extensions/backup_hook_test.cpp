// "on_backup_completed" from a timed backup job that succeeded (a panel schedule: no customer).
#include <fmt/format.h>

#include "core/worker_pool.hpp"
#include "fake-agent/register.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "integration/extensions/extension_fixture.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"

namespace hd::test {
namespace {

// Follows a backup job from its database row to the request that a running extension receives.
// Jobs are queued as rows, the worker hands them to the shared pool, and the hook goes out through
// the default registry once that has been set. The pool must be idle before the registry is set
// and before results are read.
class BackupHookTest : public ExtensionTest {};

TEST_F(BackupHookTest, ASucceededJobFiresTheHookWithANullCustomer) {
  install("backup-watch", "http", {}, R"({"on_backup_completed":true})");
  ASSERT_TRUE(registry().StartExtension("backup-watch"));
  // Empties the tables so that jobs left by other tests are not pending when the worker looks for
  // work.
  ASSERT_TRUE(db().exec("TRUNCATE servers, backup_schedules, backup_jobs RESTART IDENTITY CASCADE"));
  auto agent = fake::FakeAgent::start({.token = "hook-token"});
  ASSERT_TRUE(agent);
  models::Server row;
  row.Name = "panel";
  ASSERT_TRUE(fake::registerServer(db(), **agent, key(), row));
  handlers::BackupSecrets secrets(key(), std::string(kSecret));
  models::BackupSchedule s;
  s.BackupType = "panel";
  s.Name = "panel";
  s.Scope = "full";
  s.Frequency = "daily";
  // Encrypted with the same kSecret that the worker is given below.
  s.RepoKeyEnc = *secrets.generateRepoKey();
  ASSERT_TRUE(db().insert(s));
  // Sets no customer on the job, which is what becomes the null customer_id in the hook body.
  auto queue = [&] {
    models::BackupJob j;
    j.ScheduleID = s.ID;
    j.BackupType = "panel";
    EXPECT_TRUE(db().insert(j));
    return j.ID;
  };
  auto worker = std::make_shared<handlers::BackupWorker>(db(), std::string(kSecret), CancelToken());

  queue();  // no registry set yet: nothing is delivered
  worker->executePendingJobs();
  // Without this wait the first job could still be running when the registry is set, and would
  // then fire the hook too.
  handlers::backupPool().waitIdle();
  extensions::SetDefaultRegistry(registry_);
  auto id = queue();
  worker->executePendingJobs();
  handlers::backupPool().waitIdle();

  auto got = hookRequests("backup-watch", 1);
  ASSERT_EQ(got.size(), 1u);
  // Read again after the run, because size and snapshot id are not known when the job is queued.
  auto j = *db().find<models::BackupJob>(id);
  ASSERT_EQ(j.Status, "success") << j.ErrorMsg;
  EXPECT_EQ(got[0].at("path"), "/hooks/on_backup_completed");
  // The body is compared as one text, so key order and spacing count. Doubled braces are how fmt
  // writes a single one.
  EXPECT_EQ(got[0].at("body"), boost::json::value(fmt::format(R"({{"customer_id":null,"job_id":{},"size_bytes":{},"snapshot_id":"{}"}})",
                                           id, j.SizeBytes, j.SnapshotID)));
  (*agent)->stop();
}

}  // namespace
}  // namespace hd::test
