// Cooperative cancellation shared between a request (or background task) and the
// blocking calls it makes: agent calls poll it, waits wake up when it fires.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace hd {

class CancelToken {
 public:
  using SteadyPoint = std::chrono::steady_clock::time_point;

  // A fresh token that fires only when cancel() is called on it (or a parent fires).
  CancelToken();
  // A token that never fires and has no deadline.
  static CancelToken none();

  // A child that fires when this token fires or when `deadline` passes.
  CancelToken withDeadline(SteadyPoint deadline) const;
  CancelToken withTimeout(std::chrono::steady_clock::duration d) const {
    return withDeadline(std::chrono::steady_clock::now() + d);
  }
  // A child that can be cancelled on its own without cancelling this token.
  CancelToken child() const;
  // Never fired holding a lock that a callback of it (or of a child) takes: see onCancel.
  void cancel() const;
  bool cancelled() const;  // fired, or past its deadline
  std::optional<SteadyPoint> deadline() const;

  // Waits up to `d`; returns false when the token fired first.
  bool sleepFor(std::chrono::steady_clock::duration d) const;

  // Runs `fn` once, short, on the firing thread; at once, here, when the token has fired:
  // never registered holding a lock `fn` (or what it calls) takes. An id for removeCallback.
  std::size_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::size_t id) const;

  struct State;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace hd
