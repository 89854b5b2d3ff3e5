// A call that may deadlock, run so that a regression fails its test instead of hanging the run.
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include <gtest/gtest.h>

namespace hd::test {

// Runs `fn` on a thread of its own and returns what it returns. One that has not returned
// within `limit` fails the test and ends the process: its thread holds whatever it waits on
// (a lock every later call needs), so no later test could run.
template <class Fn>
auto within(std::chrono::milliseconds limit, const std::string& what, Fn fn) -> std::invoke_result_t<Fn&> {
  using R = std::invoke_result_t<Fn&>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not return within " << limit.count() << " ms: it waits for itself";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return done.get();
}

}  // namespace hd::test
