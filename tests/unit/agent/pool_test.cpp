#include <gtest/gtest.h>

#include <thread>

#include "agent/pool.hpp"

namespace hd::agent {
namespace {

TEST(AgentPool, ConcurrentFirstLookupsShareOneClient) {
  auto pool = NewPool();
  constexpr int kThreads = 16;
  std::vector<ClientPtr> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      got[i] = pool->Get(7, "https://agent.example:50000", "token-" + std::to_string(i), "");
    });
  go = true;
  for (auto& t : threads) t.join();
  for (const auto& c : got) EXPECT_EQ(c.get(), got[0].get());
}

TEST(AgentPool, KeyedByIDUntilInvalidated) {
  auto pool = NewPool();
  auto a = pool->Get(2, "https://a.example:50000", "old", "");
  auto again = pool->Get(2, "https://b.example:50000", "new", "ab");
  EXPECT_EQ(again.get(), a.get());
  EXPECT_EQ(again->Token(), "old");
  EXPECT_NE(pool->Get(3, "https://a.example:50000", "old", "").get(), a.get());

  pool->Invalidate(2);
  pool->Invalidate(99);  // no entry: nothing happens
  auto fresh = pool->Get(2, "https://b.example:50000", "new", "ab");
  EXPECT_NE(fresh.get(), a.get());
  EXPECT_EQ(fresh->Token(), "new");
  EXPECT_EQ(fresh->BaseURL(), "https://b.example:50000");
  EXPECT_EQ(fresh->tlsConfig().mode, TLSConfig::Mode::Pinned);
}

}  // namespace
}  // namespace hd::agent
