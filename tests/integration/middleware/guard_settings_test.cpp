// The settings caches of the whitelist and maintenance guards: exact "true", lifetimes on
// a clock the test moves, failed reads, and one query for many waiting callers.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "middleware/guard_settings.hpp"
#include "models/panel.hpp"
#include "support/db_fixture.hpp"

namespace hd::middleware {
namespace {

using namespace std::chrono_literals;

// Calls loadIPWhitelist and loadMaintenanceMode directly, without HTTP, and watches when they go
// back to the database. A test writes rows with set, reads once to fill the caches, then changes
// rows or breaks the table and moves a manual clock to the edge of a lifetime. Caches, clock and
// log sink live outside the fixture, so SetUp installs or empties them and TearDown undoes that.
// As set leaves the caches alone, a changed row shows only after a reset or once the lifetime has
// run out.
class GuardSettings : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    clock_ = std::make_shared<ManualClock>();
    setClock(clock_);
    resetGuardCaches();
    for (const char* k : {"maintenance_mode", "panel_ip_whitelist_enabled", "panel_ip_whitelist"}) set(k, std::nullopt);
    log::setSink([this](std::string_view l) {
      // Locked because one test reads settings from many threads, and any of them may log.
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  void TearDown() override {
    log::setSink({});
    // The rename would outlast the test and fail the reads of later ones. It is undone only if
    // breakReads got as far as setting broken_.
    if (broken_) (void)db().exec("ALTER TABLE panel_settings_away RENAME TO panel_settings");
    resetGuardCaches();
    setClock(nullptr);
  }

  void set(const std::string& key, std::optional<std::string> value) {
    ASSERT_TRUE(db().removeWhere<models::PanelSetting>(db::where("key = $1", key)));
    if (!value) return;
    models::PanelSetting s;
    s.Key = key;
    s.Value = *value;
    ASSERT_TRUE(db().insert(s));
  }
  // Makes every settings read fail until TearDown.
  void breakReads() {
    ASSERT_TRUE(db().exec("ALTER TABLE panel_settings RENAME TO panel_settings_away"));
    broken_ = true;
  }
  // Counts failed whitelist reads only; a failed maintenance read does not match this message.
  int errorLines() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_)
      n += l.find(R"("level":"ERROR","msg":"failed to load IP whitelist settings","error":)") != std::string::npos;
    return n;
  }

  std::shared_ptr<ManualClock> clock_;
  bool broken_ = false;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(GuardSettings, OnOnlyForExactTrue) {
  auto w = loadIPWhitelist(db());
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.list, "");
  EXPECT_FALSE(loadMaintenanceMode(db()));

  for (std::string v : {"true", "True", "TRUE", " true", "1", ""}) {
    set("panel_ip_whitelist_enabled", v);
    set("panel_ip_whitelist", "10.0.0.0/8\n192.0.2.1");
    set("maintenance_mode", v);
    // The clock stands still here, so without a reset the first value would be served for all the
    // others.
    resetGuardCaches();
    w = loadIPWhitelist(db());
    EXPECT_EQ(w.enabled, v == "true") << v;
    // The list is returned even while the whitelist is off.
    EXPECT_EQ(w.list, "10.0.0.0/8\n192.0.2.1");
    EXPECT_EQ(loadMaintenanceMode(db()), v == "true") << v;
  }
}

TEST_F(GuardSettings, ChangesSeenWhenTheCacheRunsOut) {
  set("panel_ip_whitelist_enabled", "true");
  set("panel_ip_whitelist", "192.0.2.1");
  // Both caches are filled at time 0, and the steps below count from there.
  EXPECT_TRUE(loadIPWhitelist(db()).enabled);
  EXPECT_FALSE(loadMaintenanceMode(db()));

  set("panel_ip_whitelist_enabled", "false");
  set("maintenance_mode", "true");
  // Maintenance lives 30 s: one nanosecond earlier the old value is still served, at exactly 30 s
  // the row is read again.
  clock_->advance(30s - 1ns);
  EXPECT_FALSE(loadMaintenanceMode(db()));
  clock_->advance(1ns);
  EXPECT_TRUE(loadMaintenanceMode(db()));

  clock_->advance(30s - 1ns);  // 60 s after the whitelist read, less a nanosecond
  EXPECT_TRUE(loadIPWhitelist(db()).enabled);
  clock_->advance(1ns);
  EXPECT_FALSE(loadIPWhitelist(db()).enabled);

  // A clock stepped back behind the last read does not stretch the cache.
  set("maintenance_mode", "false");
  // The maintenance value was cached as true at 30 s. Going back an hour puts that read in the
  // future, and the new row must be seen at once.
  clock_->advance(-1h);
  EXPECT_FALSE(loadMaintenanceMode(db()));
}

TEST_F(GuardSettings, FailedReads) {
  set("panel_ip_whitelist_enabled", "true");
  set("panel_ip_whitelist", "192.0.2.1");
  set("maintenance_mode", "true");
  ASSERT_TRUE(loadIPWhitelist(db()).enabled);
  ASSERT_TRUE(loadMaintenanceMode(db()));
  breakReads();

  // Long enough for both lifetimes to end, so both loaders query the renamed table.
  clock_->advance(60s);
  auto w = loadIPWhitelist(db());  // the last good values stay
  EXPECT_TRUE(w.enabled);
  EXPECT_EQ(w.list, "192.0.2.1");
  EXPECT_EQ(errorLines(), 1);
  EXPECT_FALSE(loadMaintenanceMode(db()));  // a failed read is off

  // A failed whitelist read is retried after 10 s, not 60. Just before that no query is made and
  // the error count stays 1; at 10 s it becomes 2.
  clock_->advance(10s - 1ns);
  EXPECT_TRUE(loadIPWhitelist(db()).enabled);
  EXPECT_EQ(errorLines(), 1);
  clock_->advance(1ns);
  EXPECT_TRUE(loadIPWhitelist(db()).enabled);
  EXPECT_EQ(errorLines(), 2);

  // Before any good read a failure leaves the whitelist off.
  resetGuardCaches();
  // The reset also ends the wait for a retry: the clock has not moved, yet a third error is
  // logged.
  w = loadIPWhitelist(db());
  EXPECT_FALSE(w.enabled);
  EXPECT_EQ(w.list, "");
  EXPECT_EQ(errorLines(), 3);
}

TEST_F(GuardSettings, OneQueryForManyWaitingCallers) {
  set("panel_ip_whitelist_enabled", "true");
  set("maintenance_mode", "true");
  std::atomic<int> whitelistReads{0}, maintenanceReads{0};
  db::Options opts;
  // Runs on whichever thread sends the statement, hence the atomic counters. A settings query that
  // mentions maintenance or has LIMIT 1 counts as the maintenance read, any other as the whitelist
  // read.
  opts.onStatement = [&](std::string_view sql) {
    if (sql.find("panel_settings") == std::string_view::npos) return;
    (sql.find("maintenance") != std::string_view::npos || sql.find("LIMIT 1") != std::string_view::npos
         ? maintenanceReads
         : whitelistReads)++;
  };
  // A second handle on the same pool, so the statements of set above are not counted.
  db::DB counting(db().pool(), opts);

  constexpr int kCallers = 16;
  // Holds the threads until all 16 have arrived, so that they meet the empty caches together.
  std::latch start(kCallers);
  std::atomic<int> on{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      on += loadIPWhitelist(counting).enabled;
      on += loadMaintenanceMode(counting);
    });
  for (auto& t : threads) t.join();
  // Each caller adds 1 per loader, 32 in total, so those that only waited also got the loaded
  // value and not a default.
  EXPECT_EQ(on, 2 * kCallers);
  EXPECT_EQ(whitelistReads, 1);
  EXPECT_EQ(maintenanceReads, 1);
}

}  // namespace
}  // namespace hd::middleware
