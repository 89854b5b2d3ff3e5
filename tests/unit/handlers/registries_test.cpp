#include <gtest/gtest.h>

#include <memory>

#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "handlers/common/registries.hpp"

namespace hd::handlers {
namespace {

using namespace std::chrono_literals;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<ManualClock>(TimePoint(std::chrono::milliseconds(1'700'000'000'123)));
    setClock(clock_);
  }
  void TearDown() override { setClock(nullptr); }
  std::shared_ptr<ManualClock> clock_;
};

TEST_F(RegistryTest, WebmailTokenIsUsableOnceAndUntilItsExpiry) {
  WebmailTokenRegistry r;
  auto issue = [&] { return r.issue({7, "info@example.com", "/roundcube", now() + kWebmailTokenTTL}); };

  auto t1 = issue();
  ASSERT_TRUE(t1);
  EXPECT_EQ(t1->size(), 40u);
  EXPECT_EQ(t1->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto e = r.consume(*t1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->mailboxID, 7u);
  EXPECT_EQ(e->mailboxEmail, "info@example.com");
  EXPECT_FALSE(r.consume(*t1));  // spent

  auto t2 = issue();
  clock_->advance(60s);
  EXPECT_TRUE(r.consume(*t2));  // exactly at the expiry is still in time

  auto t3 = issue();
  clock_->advance(60s + 1ns);
  EXPECT_FALSE(r.consume(*t3));
  EXPECT_EQ(r.size(), 0u);  // an expired token is removed when presented
  EXPECT_FALSE(r.consume("unknown"));
}

TEST_F(RegistryTest, SweepRemovesOnlyExpiredTokens) {
  WebmailTokenRegistry r;
  auto old = r.issue({1, "a@x.de", "/rc", now() + kWebmailTokenTTL});
  clock_->advance(45s);
  auto fresh = r.issue({2, "b@x.de", "/rc", now() + kWebmailTokenTTL});
  clock_->advance(16s);
  EXPECT_EQ(r.sweep(), 1u);
  EXPECT_FALSE(r.consume(*old));
  EXPECT_TRUE(r.consume(*fresh));
}

TEST_F(RegistryTest, PHPInstallJobLifecycle) {
  PHPInstallJobRegistry r;
  auto id = r.add("8.3", 2);
  EXPECT_EQ(id, "php-8.3-1700000000123");
  ASSERT_TRUE(r.update(id, [](phpInstallJob& j) {
    j.Completed = 1;
    j.CurrentServer = "web-2";
  }));
  auto j = r.get(id);
  ASSERT_TRUE(j);
  EXPECT_EQ(boost::json::serialize(j->ToJSON()),
            R"({"id":"php-8.3-1700000000123","version":"8.3","status":"running","total_servers":2,"completed":1,)"
            R"("current_server":"web-2","started_at":"2023-11-14T22:13:20.123Z"})");

  r.update(id, [](phpInstallJob& j) { j.Errors.push_back("web-2: failed"); });
  r.finish(id, "completed_with_errors");
  EXPECT_EQ(r.get(id)->ToJSON().at("errors").as_array().size(), 1u);
  clock_->advance(5min - 1ms);
  EXPECT_EQ(r.sweep(), 0u);
  EXPECT_TRUE(r.get(id));
  clock_->advance(1ms);
  EXPECT_FALSE(r.get(id));  // gone at five minutes, sweep or not
  EXPECT_EQ(r.sweep(), 1u);
  EXPECT_FALSE(r.update(id, [](phpInstallJob&) {}));
}

// The PrestaShop status table's rules: one running install per key, retention counted
// from the end of the task that wrote the entry last.
TEST_F(RegistryTest, JobRegistryKeepsALaterRunningEntry) {
  PSInstallStatusRegistry r{kPSInstallRetention};
  auto notRunning = [](const std::string* live) { return !live || *live != "installing"; };
  ASSERT_TRUE(r.putIf(7, "installing", notRunning));
  EXPECT_FALSE(r.putIf(7, "installing", notRunning));  // refused, entry unchanged
  EXPECT_EQ(r.get(7), "installing");

  r.finish(7, [](std::string& s) { s = "done:admin1"; });
  clock_->advance(4min);
  ASSERT_TRUE(r.putIf(7, "installing", notRunning));  // a finished entry may be replaced
  clock_->advance(2min);                              // past the first task's retention
  EXPECT_EQ(r.sweep(), 0u);
  EXPECT_EQ(r.get(7), "installing");

  r.finish(7, [](std::string& s) { s = "error: boom"; });
  clock_->advance(5min - 1ms);
  EXPECT_EQ(r.get(7), "error: boom");
  clock_->advance(1ms);
  EXPECT_FALSE(r.get(7));
  EXPECT_EQ(r.sweep(), 1u);

  // A reservation dropped by its own request goes at once; another entry is left alone.
  r.put(8, "installing");
  EXPECT_FALSE(r.eraseIf(8, [](const std::string& s) { return s == "done:x"; }));
  EXPECT_TRUE(r.eraseIf(8, [](const std::string& s) { return s == "installing"; }));
  EXPECT_FALSE(r.get(8));
}

TEST(RegistrySweeper, StopsPromptly) {
  auto start = std::chrono::steady_clock::now();
  { RegistrySweeper s(std::chrono::milliseconds(10)); std::this_thread::sleep_for(30ms); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace hd::handlers
