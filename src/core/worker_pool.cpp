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
      std::thread t([this] { run(); });  // it takes the lock first: it is listed before it can end
      live_.emplace(t.get_id(), std::move(t));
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
  // This thread is joined by the next one that ends or by shutdown(); it joins those that
  // ended before it, so at most the last ones wait to be joined.
  std::vector<std::thread> before = std::move(ended_);
  ended_.clear();
  if (auto self = live_.extract(std::this_thread::get_id())) ended_.push_back(std::move(self.mapped()));
  exited_.notify_all();
  lk.unlock();
  for (auto& t : before) t.join();
}

void WorkerPool::joinEnded(std::unique_lock<std::mutex>& lk) {
  std::vector<std::thread> ended = std::move(ended_);
  ended_.clear();
  lk.unlock();
  for (auto& t : ended) t.join();
}

void WorkerPool::shutdown() {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  exited_.wait(lk, [&] { return threads_ == 0; });
  joinEnded(lk);
}

bool WorkerPool::shutdownFor(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  if (!exited_.wait_for(lk, limit, [&] { return threads_ == 0; })) return false;
  joinEnded(lk);  // every thread has left its tasks: the joins wait only for their ends
  return true;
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
