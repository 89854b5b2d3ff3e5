// One cycle of the expiry worker against the fake agents.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/pool.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "integration/subscription/subscriptions_fixture.hpp"
#include "models/accounts.hpp"
#include "services/expiry_worker.hpp"

namespace hd::test::subscriptions {
namespace {

using ExpiryWorker = SubscriptionsTest;
using namespace std::chrono_literals;

// The table's rows become subscriptions that all exist before one cycle runs, so each result also
// shows that its neighbours did not disturb it. The index names them: row 0 gets exsub0 with site
// ex0 and row 4 gets ex4, the names wantCalls spells out. A row added in the middle shifts these
// names.
TEST_F(ExpiryWorker, CycleTable) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  auto c = customer();
  const auto past = clock->now() - 1s;
  struct Case {
    const char* name;
    std::string policy;
    std::string status;
    std::optional<TimePoint> expires;
    std::uint64_t server;
    std::string wantStatus;
    std::vector<std::string> wantCalls;  // on server 2
    bool siteActiveAfter;
  } cases[] = {
      {"one second past", "disabled", "active", past, 2, "expired", {"POST /api/v1/sites/ex0/disable"}, false},
      {"never expires", "disabled", "active", std::nullopt, 2, "active", {}, true},
      {"suspended stays", "disabled", "suspended", past, 2, "suspended", {}, true},
      {"policy active", "active", "active", past, 2, "expired", {}, true},
      {"suspended page", "suspended_page", "active", past, 2, "expired", {"POST /api/v1/sites/ex4/suspend"}, false},
      {"unknown policy", "odd", "active", past, 2, "expired", {}, false},
      {"inactive server", "disabled", "active", past, 3, "expired", {}, true},
  };
  models::Server down;
  down.ID = 3;
  down.Name = "down";
  down.Hostname = "down.example";
  down.Active = false;
  ASSERT_TRUE(db().insert(down));
  // The update leaves server 3 inactive whatever the insert stored for the flag.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 3"));
  // A failing agent call does not stop the rest of the cycle.
  agents[1]->script("POST", "/api/v1/sites/ex0/disable", fake::Reply::error(500, "busy"));

  // Filled in table order, so the second loop finds a row's subscription and site by the same
  // index.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> made;  // subscription, site
  int i = 0;
  for (const auto& tc : cases) {
    auto s = sub(c.id, policyPackage(tc.policy), "exsub" + std::to_string(i), 2, tc.status);
    // The row without a time keeps its expires_at unset and stands for a subscription that never
    // expires.
    if (tc.expires) {
      ASSERT_TRUE(db().updateFields<models::Subscription>(s.ID, {{"expires_at", *tc.expires}}));
    }
    auto st = site(s, "ex" + std::to_string(i), true, tc.server);
    made.emplace_back(s.ID, st.ID);
    ++i;
  }
  auto resolver = agent::NewResolver(db(), agent::NewPool(), w->encKey);
  db::DB handle = db();
  services::runExpiryCycle(handle, resolver.get(), CancelToken::none());

  std::vector<std::string> all = calls(2);
  i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(db().find<models::Subscription>(made[i].first)->Status, tc.wantStatus);
    // The flag does not simply follow the agent: ex0 is off although its call was answered with
    // 500, and the unknown policy switches the site off without any call. On the inactive server
    // the subscription expires but the site stays on.
    EXPECT_EQ(db().find<models::Site>(made[i].second)->Active, tc.siteActiveAfter);
    for (const auto& want : tc.wantCalls) EXPECT_NE(std::find(all.begin(), all.end(), want), all.end()) << want;
    ++i;
  }
  // The loop above proves only that the wanted calls are there. The total of two, disable for ex0
  // and suspend for ex4, rules out calls for the other rows.
  EXPECT_EQ(all.size(), 2u);
  setClock(nullptr);
}

// One attempt on each side of the 24 hour limit: the one 25 hours old goes, the one 23 hours old
// stays.
TEST_F(ExpiryWorker, LoginAttemptsOlderThanADayGo) {
  auto clock = std::make_shared<ManualClock>();
  setClock(clock);
  for (auto age : {23h, 25h}) {
    models::LoginAttempt la;
    la.Email = "a@b.example";
    la.CreatedAt = clock->now() - age;
    ASSERT_TRUE(db().insert(la));
  }
  db::DB handle = db();
  services::cleanupLoginAttempts(handle);
  auto left = db().list<models::LoginAttempt>();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_GT(left->front().CreatedAt, clock->now() - 24h);
  setClock(nullptr);
}

}  // namespace
}  // namespace hd::test::subscriptions
