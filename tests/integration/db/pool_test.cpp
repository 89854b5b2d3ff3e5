// The connection pool under load: returned connections go to waiting callers, and a
// steady load beyond the idle limit does not open and close connections all the time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <pqxx/pqxx>

#include "db/pool.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

using namespace std::chrono_literals;

db::PoolPtr openPool(db::PoolLimits limits) {
  auto pool = db::Pool::open(db::conninfo(testDBConfig()), limits);
  EXPECT_TRUE(pool) << pool.error().msg;
  return pool ? *pool : nullptr;
}

TEST(Pool, SteadyLoadBeyondTheIdleLimitReusesConnections) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openPool({});
  ASSERT_TRUE(pool);
  std::atomic<int> failures{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 12; ++t)
    load.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto lease = pool->acquire();
        if (!lease) {
          ++failures;
          continue;
        }
        pqxx::nontransaction w(**lease);
        w.exec("SELECT 1");
      }
    });
  for (auto& t : load) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto st = pool->stats();
  // Twelve callers share what the idle limit keeps plus a few: each open used to be
  // followed by a close as soon as more than five were idle.
  EXPECT_LE(st.opened, 12);
  EXPECT_LE(st.idle, 5);
}

TEST(Pool, AFullPoolHandsAReturnedConnectionToAWaiter) {
  if (!haveTestDB()) GTEST_SKIP() << "no test database";
  auto pool = openPool({.maxOpen = 2, .maxIdle = 1, .maxLifetime = 300s});
  ASSERT_TRUE(pool);
  auto a = pool->acquire();
  auto b = pool->acquire();
  ASSERT_TRUE(a && b);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto c = pool->acquire();
    got = c.has_value();
  });
  EXPECT_TRUE(eventually([&] { return pool->stats().waiting == 1; })) << "the third caller never waited";
  EXPECT_FALSE(got.load());
  *a = db::Pool::Lease();  // give one back
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool->stats().opened, 2);
}

}  // namespace
}  // namespace hd::test
