// An elastic pool of threads: grows when every worker is busy (up to `maxThreads`, then
// tasks queue), and a worker that stays idle for `idleTimeout` ends. Used for request
// handlers, which may block for hours on an agent, and as the bounded executor of
// detached background tasks.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace hd {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads = 1024,
                      std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; returns false after shutdown() began. Exceptions escaping a task are
  // caught and written to standard error. `*waits` (when given) is set to true when every
  // thread was busy and the pool at its bound: the task waits for one to finish.
  bool submit(std::function<void()> task, bool* waits = nullptr);

  // Refuses new tasks, lets queued and running ones finish, joins every thread: on return
  // each has ended, its thread-exit handlers (OpenSSL's per-thread state) included.
  void shutdown();
  // shutdown() that waits at most `limit`: false when tasks were still running then.
  bool shutdownFor(std::chrono::milliseconds limit);
  // Waits until no task is queued or running (tests, before their database goes).
  void waitIdle();

  std::size_t threads() const;

 private:
  void run();
  // Joins the threads that have left run(), outside the lock.
  void joinEnded(std::unique_lock<std::mutex>& lk);

  const std::size_t max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::condition_variable idleCv_;
  std::size_t running_ = 0;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  // Every thread is joined, by shutdown() or by the next thread that ends: a thread that has
  // left run() is still running its thread-exit handlers, which must not meet the process's
  // end (OpenSSL's exit cleanup drops their keys, and the state they free is then lost).
  std::unordered_map<std::thread::id, std::thread> live_;
  std::vector<std::thread> ended_;
  std::size_t waiting_ = 0;
  bool stopping_ = false;
};

// The process-wide bounded executor for detached background tasks (e.g. the API key's
// last-used update); never a raw thread per task.
inline constexpr std::size_t kBackgroundWorkers = 64;
WorkerPool& backgroundPool();

}  // namespace hd
