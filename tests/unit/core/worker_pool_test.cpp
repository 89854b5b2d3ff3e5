// The worker pool's shutdown against a thread's exit handlers: OpenSSL frees a thread's
// state in one when the thread ends, and the process's exit cleanup must not come first.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/worker_pool.hpp"
#include "support/eventually.hpp"

namespace hd {
namespace {

using namespace std::chrono_literals;

// A thread-exit handler held until the test lets it go.
std::atomic<bool> handlerEntered{false}, handlerReleased{false}, handlerDone{false};

void heldExitHandler(void*) {
  handlerEntered = true;
  test::eventually([] { return handlerReleased.load(); });
  handlerDone = true;
}

TEST(WorkerPool, ShutdownReturnsOnlyAfterItsThreadsExitHandlersRan) {
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, heldExitHandler), 0);
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;  // a short one ends the thread before the shutdown
  };
  const Case cases[] = {{"a thread the shutdown ends", 60s}, {"a thread that ended idle", 1ms}};
  for (const auto& c : cases) {
    handlerEntered = handlerReleased = handlerDone = false;
    WorkerPool pool(1, c.idle);
    ASSERT_TRUE(pool.submit([key] { pthread_setspecific(key, &handlerEntered); }));
    pool.waitIdle();
    if (c.idle < 1s) {
      ASSERT_TRUE(test::eventually([] { return handlerEntered.load(); })) << c.name;
    }
    std::thread release([] {
      test::eventually([] { return handlerEntered.load(); });
      handlerReleased = true;
    });
    pool.shutdown();
    EXPECT_TRUE(handlerDone) << c.name;
    release.join();
  }
  pthread_key_delete(key);
}

}  // namespace
}  // namespace hd
