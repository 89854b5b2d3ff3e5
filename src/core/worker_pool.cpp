#include "core/worker_pool.hpp"

#include <cstdio>
#include <exception>

namespace hd {

WorkerPool::WorkerPool(std::size_t maxThreads, std::chrono::milliseconds idleTimeout)
    : max_(maxThreads ? maxThreads : 1), idle_(idleTimeout) {}

WorkerPool::~WorkerPool() { shutdown(); }

bool WorkerPool::submit(std::function<void()> task, bool* waits) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    if (waiting_ >= queue_.size()) {
      wake = true;
    } else if (threads_ < max_) {
      ++threads_;
      std::thread([this] { run(); }).detach();
    } else if (waits) {
      *waits = true;
    }
  }
  // Woken after the lock is free, so the worker does not wake only to wait for it.
  if (wake) cv_.notify_one();
  return true;
}

void WorkerPool::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    bool got = cv_.wait_for(lk, idle_, [&] { return !queue_.empty() || stopping_; });
    --waiting_;
    if (queue_.empty()) {
      if (stopping_ || !got) break;
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "worker task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "worker task failed: unknown exception\n");
    }
    task = nullptr;
    lk.lock();
    if (--running_ == 0 && queue_.empty()) idleCv_.notify_all();
  }
  --threads_;
  exited_.notify_all();
}

void WorkerPool::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lk, [&] { return threads_ == 0; });
}

bool WorkerPool::shutdownFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  return exited_.wait_for(lk, limit, [&] { return threads_ == 0; });
}

void WorkerPool::waitIdle() {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return queue_.empty() && running_ == 0; });
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

WorkerPool& backgroundPool() {
  static WorkerPool* pool = new WorkerPool(kBackgroundWorkers, std::chrono::seconds(30));  // lives until exit
  return *pool;
}

}  // namespace hd
