#include "services/server_fanout.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/refusal.hpp"
#include "core/log.hpp"

namespace hd::services {

void sideBySide(std::size_t groups, const FanoutWidth& width, const std::function<void(std::size_t)>& fn) {
  using Clock = std::chrono::steady_clock;
  if (groups == 0) return;
  const std::size_t answering = std::max<std::size_t>(width.answering, 1);
  const std::size_t most = answering + width.slow;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t next = 0, live = 0;
  std::deque<std::optional<Clock::time_point>> since;  // per thread: the start of its group under way
  std::exception_ptr failed;
  // Under the lock: threads whose group is under way for less than slowAfter, and threads
  // between groups (about to take one), but for `self`.
  auto answeringNow = [&](Clock::time_point now, std::size_t self) {
    std::size_t n = 0;
    for (std::size_t k = 0; k < since.size(); ++k)
      if (k != self && since[k] && now - *since[k] < width.slowAfter) ++n;
    return n;
  };
  auto work = [&](std::size_t self) {
    std::unique_lock lk(mu);
    // A thread that was slow leaves once enough others answer: the threads that answer stay
    // within their number.
    while (next < groups && answeringNow(Clock::now(), self) < answering) {
      const std::size_t g = next++;
      since[self] = Clock::now();
      cv.notify_all();  // the coordinator learns when it turns slow
      lk.unlock();
      try {
        fn(g);
      } catch (...) {
        lk.lock();
        if (!failed) failed = std::current_exception();
        break;
      }
      lk.lock();
      since[self].reset();
    }
    since[self].reset();
    --live;
    cv.notify_all();
  };
  std::vector<std::thread> threads;
  {
    std::unique_lock lk(mu);
    while (next < groups) {
      const auto now = Clock::now();
      std::size_t busy = 0;
      std::optional<Clock::time_point> turnsSlow;
      for (const auto& s : since) {
        if (!s) continue;
        ++busy;
        if (now - *s < width.slowAfter) turnsSlow = std::min(turnsSlow.value_or(*s + width.slowAfter), *s + width.slowAfter);
      }
      const std::size_t idle = live - std::min(live, busy);
      if (answeringNow(now, since.size()) + idle < answering && live < most) {
        since.emplace_back();
        ++live;
        threads.emplace_back(work, since.size() - 1);
        continue;
      }
      if (turnsSlow) cv.wait_until(lk, *turnsSlow);
      else cv.wait(lk);
    }
    cv.wait(lk, [&] { return live == 0; });
  }
  for (auto& t : threads) t.join();
  if (failed) std::rethrow_exception(failed);
}

void ServerPass::failed(const Error& e) {
  if (unanswered_ || run_.cancelled() || agent::refusalOf(e)) return;
  unanswered_ = true;
  log::warn("server did not answer; its other items wait for the next run",
            {{"worker", worker_}, {"server_id", serverID_}, {"error", e}});
}

}  // namespace hd::services
