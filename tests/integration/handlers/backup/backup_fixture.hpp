// The backup schedule routes through the real route table, on the database handler tests'
// fixture: a migrated database, a fake agent as server 1, tenants with a subscription and
// a site.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "integration/handlers/database/database_fixture.hpp"
#include "models/panel.hpp"

namespace hd::test::backups {

using databases::Answer;
using databases::LogCapture;
using databases::Tenant;
using databases::text;

class BackupTest : public databases::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    auto r = db().exec(
        "TRUNCATE backup_schedules, webhook_endpoints, webhook_deliveries, domains, domain_aliases, dns_zones, "
        "ftp_accounts RESTART IDENTITY");
    ASSERT_TRUE(r) << r.error().msg;
  }
  void TearDown() override {
    (void)db().exec("DROP FUNCTION IF EXISTS backup_test_fail() CASCADE");
    DatabaseTest::TearDown();
  }

  models::BackupSchedule stored(std::uint64_t id) {
    auto s = db().find<models::BackupSchedule>(id);
    EXPECT_TRUE(s) << s.error().msg;
    return s ? *s : models::BackupSchedule{};
  }
  std::int64_t schedules() { return countRows("SELECT count(*) FROM backup_schedules"); }
  static std::uint64_t idOf(const Answer& a) { return a.data().at("id").to_number<std::uint64_t>(); }

  // A schedule row written directly (kinds and states the routes would not make).
  std::uint64_t addSchedule(std::optional<std::uint64_t> customerID, std::string type = "customer",
                            std::optional<std::uint64_t> node = std::nullopt, std::uint64_t subscriptionID = 0) {
    models::BackupSchedule s;
    s.CustomerID = customerID;
    s.BackupType = std::move(type);
    s.NodeServerID = node;
    s.SubscriptionID = subscriptionID;
    s.Name = "direct";
    s.Scope = s.BackupType == "customer" ? "full" : s.BackupType;
    s.Frequency = "daily";
    auto st = db().insert(s);
    EXPECT_TRUE(st) << st.error().msg;
    return s.ID;
  }

  // Statements separated by ";", each run on its own.
  void sql(std::string_view statements) {
    while (!statements.empty()) {
      auto end = statements.find(';');
      auto one = statements.substr(0, end);
      statements = end == std::string_view::npos ? std::string_view() : statements.substr(end + 1);
      if (one.find_first_not_of(' ') == std::string_view::npos) continue;
      auto r = db().exec(std::string(one));
      ASSERT_TRUE(r) << one << ": " << r.error().msg;
    }
  }

  // A trigger that fails every insert into backup_schedules.
  void failScheduleInserts() {
    ASSERT_TRUE(db().exec("CREATE OR REPLACE FUNCTION backup_test_fail() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
    ASSERT_TRUE(db().exec("CREATE TRIGGER backup_test_fail BEFORE INSERT ON backup_schedules FOR EACH ROW "
                          "EXECUTE FUNCTION backup_test_fail()"));
  }
};

}  // namespace hd::test::backups
