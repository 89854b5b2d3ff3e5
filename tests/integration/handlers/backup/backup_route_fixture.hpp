// The backup routes through the real router: the database routes' fixture (wiring, tenants,
// tokens, a fake agent as server 1) with backup schedules and jobs.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "core/worker_pool.hpp"
#include "handlers/backup/backup_worker.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"

namespace hd::test::backups {

using databases::Answer;
using databases::Tenant;

class BackupRouteTest : public databases::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE backup_schedules, backup_jobs, domains RESTART IDENTITY CASCADE"));
  }
  void TearDown() override {
    handlers::backupPool().waitIdle();
    DatabaseTest::TearDown();
  }

  // A daily "full" schedule of the tenant's subscription.
  models::BackupSchedule addSchedule(const Tenant& t, const std::function<void(models::BackupSchedule&)>& edit = {}) {
    models::BackupSchedule s;
    s.SubscriptionID = t.subscriptionID;
    s.CustomerID = t.customer.ID;
    s.Name = "nightly";
    s.Scope = "full";
    s.Frequency = "daily";
    if (edit) edit(s);
    EXPECT_TRUE(db().insert(s));
    if (!s.Active) {
      EXPECT_TRUE(db().updateColumns<models::BackupSchedule>(s.ID, {{"active", false}}));
    }
    return s;
  }

  std::uint64_t addJob(std::uint64_t scheduleID, std::optional<std::uint64_t> customerID, std::string status,
                       std::string snapshotID, const std::function<void(models::BackupJob&)>& edit = {}) {
    models::BackupJob j;
    j.ScheduleID = scheduleID;
    j.CustomerID = customerID;
    j.Status = std::move(status);
    j.SnapshotID = std::move(snapshotID);
    if (edit) edit(j);
    EXPECT_TRUE(db().insert(j));
    return j.ID;
  }

  models::BackupJob job(std::uint64_t id) { return *db().find<models::BackupJob>(id); }

  void addDomain(const Tenant& t, std::string name, bool ssl) {
    models::Domain d;
    d.SubscriptionID = t.subscriptionID;
    d.CustomerID = t.customer.ID;
    d.Name = std::move(name);
    d.SSLEnabled = ssl;
    EXPECT_TRUE(db().insert(d));
  }
};

}  // namespace hd::test::backups
