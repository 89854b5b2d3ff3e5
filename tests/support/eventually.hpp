// Waiting on an event instead of a fixed pause: a slow machine only makes the wait longer,
// never lets a test act before the state it needs.
#pragma once
#include <chrono>
#include <thread>

namespace hd::test {

// Polls `condition` until it holds or `deadline` has passed; returns whether it held. The
// deadline only bounds a failing test, so it is generous.
template <class Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace hd::test
