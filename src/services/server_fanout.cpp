#include "services/server_fanout.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace hd::services {

void sideBySide(std::size_t groups, std::size_t width, const std::function<void(std::size_t)>& fn) {
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::exception_ptr failed;
  // An exception ends its thread's share and is thrown again once every thread has ended.
  auto work = [&] {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < groups;) fn(i);
    } catch (...) {
      std::lock_guard lk(mu);
      if (!failed) failed = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  const std::size_t threads = std::min(groups, std::max<std::size_t>(width, 1));
  for (std::size_t k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
  for (auto& t : helpers) t.join();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace hd::services
