// The brute-force lock against a migrated database, with rows whose created_at is written
// directly and a clock that stands still: settings, counting, window edges, what a
// success removes.
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"
#include "services/login_protection.hpp"
#include "support/db_fixture.hpp"

namespace hd::services {
namespace {

using namespace std::chrono_literals;

// Drives the lock through LoadLoginProtection, CheckBruteForce and the two record functions, and
// compares their results with rows in the database. Tests place attempts at chosen ages relative
// to now_, which the manual clock also reports, so window arithmetic comes out exact. SetUp
// deletes earlier attempts and both settings, which leaves the defaults of 5 attempts and 15
// minutes that most expected numbers rest on. No cache has to be reset between steps: a changed
// row or a moved clock shows at the next check.
class LoginProtection : public test::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    if (IsSkipped()) return;
    // A whole microsecond, as the database stores it.
    now_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    clock_ = std::make_shared<ManualClock>(now_);
    setClock(clock_);
    // Rows left by other tests could use the same address and would shift the counts.
    ASSERT_TRUE(db().removeWhere<models::LoginAttempt>(db::where("id > 0")));
    setSetting("login_max_attempts", std::nullopt);
    setSetting("login_lockout_minutes", std::nullopt);
  }
  void TearDown() override { setClock(nullptr); }

  void setSetting(const std::string& key, std::optional<std::string> value) {
    ASSERT_TRUE(db().removeWhere<models::PanelSetting>(db::where("key = $1", key)));
    if (!value) return;
    models::PanelSetting s;
    s.Key = key;
    s.Value = *value;
    ASSERT_TRUE(db().insert(s));
  }
  // Inserts the row directly, because RecordLoginAttempt takes no time and removes failures on
  // success.
  void attempt(const std::string& ip, TimePoint at, bool success = false, const std::string& email = "x@example.com") {
    models::LoginAttempt a;
    a.IP = ip;
    a.Email = email;
    a.Success = success;
    a.CreatedAt = at;
    ASSERT_TRUE(db().insert(a));
  }
  // The condition must use $1 for the address. A failed query gives -1, which no expected count
  // equals.
  std::int64_t count(const std::string& cond, const std::string& ip) {
    auto n = db().count<models::LoginAttempt>(db::where(cond, ip));
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  TimePoint now_;
  std::shared_ptr<ManualClock> clock_;
  const std::string ip_ = "203.0.113.5";
};

TEST_F(LoginProtection, SettingsValues) {
  struct Case {
    std::optional<std::string> attempts, minutes;
    std::int64_t wantAttempts, wantMinutes;
  };
  // Accepted are whole numbers from 1 to 100 attempts and 1 to 1440 minutes, with a leading plus
  // allowed. Anything else, such as 0, 101, spaces, a unit or a number too large to hold, gives
  // the default.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 5, 15},
      {"0", "0", 5, 15},
      {"101", "1441", 5, 15},
      {"abc", "", 5, 15},
      {"", "15m", 5, 15},
      {"+7", "+30", 7, 30},
      {" 7", "30 ", 5, 15},
      {"-3", "-1", 5, 15},
      {"1", "1", 1, 1},
      {"100", "1440", 100, 1440},
      {"99999999999999999999", "1e3", 5, 15},
  };
  for (const auto& c : cases) {
    setSetting("login_max_attempts", c.attempts);
    setSetting("login_lockout_minutes", c.minutes);
    auto s = LoadLoginProtection(db());
    EXPECT_EQ(s.MaxAttempts, c.wantAttempts) << c.attempts.value_or("(none)");
    EXPECT_EQ(s.LockoutMinutes, c.wantMinutes) << c.minutes.value_or("(none)");
  }
}

TEST_F(LoginProtection, LockAtTheLimitWithRemainingTime) {
  // Four failures are one short of the default limit of 5.
  for (int i = 0; i < 4; ++i) attempt(ip_, now_ - 2min);
  auto s = CheckBruteForce(db(), ip_);
  EXPECT_FALSE(s.locked);
  EXPECT_EQ(s.remainingSeconds, 0);

  attempt(ip_, now_);
  s = CheckBruteForce(db(), ip_);
  EXPECT_TRUE(s.locked);
  // The lock ends when the oldest counted failure leaves the window: 15 minutes less the 2 already
  // passed, or 780 s.
  EXPECT_EQ(s.remainingSeconds, 13 * 60);  // the oldest is two minutes old
}

TEST_F(LoginProtection, WindowEdges) {
  struct Case {
    std::string name;
    std::chrono::microseconds oldestAge;  // the other four are written now
    bool locked;
    std::int64_t remaining;
  };
  // Remaining time is rounded up to whole seconds: an age of 0.8 s leaves 899.2 s, reported as
  // 900, and a single microsecond is reported as 1. A locked address therefore never sees 0 here.
  std::vector<Case> cases = {
      {"just now: exactly 900 s left", 0us, true, 900},
      {"899.2 s left", 800ms, true, 900},
      {"one microsecond inside", 15min - 1us, true, 1},
      {"exactly at the window start", 15min, false, 0},  // not counted: four remain
      {"outside", 16min, false, 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db().removeWhere<models::LoginAttempt>(db::where("id > 0")));
    attempt(ip_, now_ - c.oldestAge);
    // Together with the one above this makes exactly five, so the lock depends on whether the
    // oldest still counts.
    for (int i = 0; i < 4; ++i) attempt(ip_, now_);
    auto s = CheckBruteForce(db(), ip_);
    EXPECT_EQ(s.locked, c.locked) << c.name;
    EXPECT_EQ(s.remainingSeconds, c.remaining) << c.name;
  }
}

TEST_F(LoginProtection, OnlyFailuresOfTheAddressCount) {
  // One short of the limit, so a single row counted wrongly below would lock the address.
  for (int i = 0; i < 4; ++i) attempt(ip_, now_ - 1min);
  attempt(ip_, now_, true);
  attempt("203.0.113.6", now_);
  attempt("203.0.113.50", now_);  // a prefix match must not count either
  EXPECT_FALSE(CheckBruteForce(db(), ip_).locked);
}

TEST_F(LoginProtection, TheWindowSlides) {
  attempt(ip_, now_ - 10min);
  for (int i = 0; i < 4; ++i) attempt(ip_, now_ - 5min);
  EXPECT_TRUE(CheckBruteForce(db(), ip_).locked);
  // The oldest is now exactly 15 minutes old and no longer counts, leaving four.
  clock_->advance(5min);  // the oldest leaves the window
  EXPECT_FALSE(CheckBruteForce(db(), ip_).locked);
  RecordLoginAttempt(db(), ip_, "x@example.com", false);  // the next failure locks again
  auto s = CheckBruteForce(db(), ip_);
  EXPECT_TRUE(s.locked);
  // The four older failures are now 10 minutes old, so 5 of the 15 minutes remain.
  EXPECT_EQ(s.remainingSeconds, 5 * 60);  // until the next-oldest leaves
}

TEST_F(LoginProtection, SettingsChangesApplyAtTheNextCheck) {
  for (int i = 0; i < 4; ++i) attempt(ip_, now_ - 1min);
  EXPECT_FALSE(CheckBruteForce(db(), ip_).locked);
  // The same four rows lock or not depending on the limit alone, since the state is worked out
  // anew at each check.
  setSetting("login_max_attempts", "3");
  EXPECT_TRUE(CheckBruteForce(db(), ip_).locked);
  setSetting("login_max_attempts", "10");
  EXPECT_FALSE(CheckBruteForce(db(), ip_).locked);
  // A limit of 4 would lock with the 15-minute window. With one minute the failures sit on the
  // window's start and do not count.
  setSetting("login_max_attempts", "4");
  setSetting("login_lockout_minutes", "1");  // the failures are exactly a minute old
  EXPECT_FALSE(CheckBruteForce(db(), ip_).locked);
}

TEST_F(LoginProtection, SuccessRemovesTheAddressFailuresOnly) {
  attempt(ip_, now_ - 1min, false, "a@example.com");
  attempt(ip_, now_ - 48h, false, "b@example.com");  // outside the window, still removed
  attempt(ip_, now_ - 2min, true);
  attempt("203.0.113.6", now_ - 1min);
  RecordLoginAttempt(db(), ip_, "a@example.com", true);
  EXPECT_EQ(count("ip = $1 AND success = false", ip_), 0);
  EXPECT_EQ(count("ip = $1 AND success = true", ip_), 2);
  EXPECT_EQ(count("ip = $1 AND success = false", "203.0.113.6"), 1);

  // The highest id is the row RecordLoginAttempt has just written.
  auto row = db().first<models::LoginAttempt>(db::where("ip = $1", ip_).orderBy("id DESC"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Email, "a@example.com");
  // The time comes from the manual clock. Equality holds because now_ is a whole second and loses
  // nothing when stored.
  EXPECT_EQ(row->CreatedAt, now_);
}

TEST_F(LoginProtection, APIKeySuccessKeepsFailures) {
  attempt(ip_, now_ - 1min);
  // Unlike a successful login, this leaves the failures in place, so they still count towards a
  // lock. The row it adds has an empty email.
  RecordAPIKeySuccess(db(), ip_);
  EXPECT_EQ(count("ip = $1 AND success = false", ip_), 1);
  EXPECT_EQ(count("ip = $1 AND success = true AND email = ''", ip_), 1);
}

}  // namespace
}  // namespace hd::services
