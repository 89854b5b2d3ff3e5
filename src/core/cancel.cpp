/*
 * Keeps cancellation in a State that copies of a token share. Firing marks it under the mutex,
 * wakes sleepers and then runs the registered callbacks; a child hangs on its parent through one
 * such callback. A passed deadline runs no callback: it is noticed when cancelled() or sleepFor()
 * compares it with the steady clock.
 */
#include "core/cancel.hpp"

#include <algorithm>

#include "core/request_scope.hpp"

namespace hd {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  bool never = false;
  std::optional<SteadyPoint> deadline;
  std::size_t nextId = 1;
  std::vector<std::pair<std::size_t, std::function<void()>>> callbacks;
  std::shared_ptr<State> parent;
  std::size_t parentCallback = 0;

  ~State() {
    // Without this, a long-lived parent would gather one dead callback for each finished child.
    if (parent && parentCallback) CancelToken(parent).removeCallback(parentCallback);
  }

  void fire() {
    std::vector<std::pair<std::size_t, std::function<void()>>> cbs;
    {
      std::lock_guard lk(mu);
      if (fired) return;
      fired = true;
      cbs.swap(callbacks);
    }
    cv.notify_all();
    // Runs with the mutex released: a callback may come back to this token, as a child's
    // destructor does through removeCallback().
    for (auto& [id, fn] : cbs) fn();
  }
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

CancelToken CancelToken::none() {
  auto s = std::make_shared<State>();
  s->never = true;
  return CancelToken(std::move(s));
}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
  }
  if (!s_->never) {
    // Weak, since the child already owns its parent and a strong pointer here would keep both
    // alive in a cycle. If the parent has fired, onCancel() fires the child at once and returns 0.
    std::weak_ptr<State> weak = c;
    c->parent = s_;
    c->parentCallback = onCancel([weak] {
      if (auto p = weak.lock()) p->fire();
    });
  }
  return CancelToken(std::move(c));
}

CancelToken CancelToken::withDeadline(SteadyPoint d) const {
  CancelToken c = child();
  std::lock_guard lk(c.s_->mu);
  // The earlier deadline wins: asking for 5 s under a parent with 2 s left still gives 2 s.
  if (!c.s_->deadline || d < *c.s_->deadline) c.s_->deadline = d;
  return c;
}

void CancelToken::cancel() const { s_->fire(); }

bool CancelToken::cancelled() const {
  std::lock_guard lk(s_->mu);
  if (s_->fired) return true;
  return s_->deadline && std::chrono::steady_clock::now() >= *s_->deadline;
}

std::optional<CancelToken::SteadyPoint> CancelToken::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool CancelToken::sleepFor(std::chrono::steady_clock::duration d) const {
  RequestScope::release();
  auto until = std::chrono::steady_clock::now() + d;
  std::unique_lock lk(s_->mu);
  // With the deadline 1 s away and a `d` of 3 s, the wait ends after 1 s and returns false.
  bool deadlineFirst = s_->deadline && *s_->deadline < until;
  auto limit = deadlineFirst ? *s_->deadline : until;
  s_->cv.wait_until(lk, limit, [&] { return s_->fired; });
  if (s_->fired) return false;
  return !(deadlineFirst && std::chrono::steady_clock::now() >= limit);
}

std::size_t CancelToken::onCancel(std::function<void()> fn) const {
  std::unique_lock lk(s_->mu);
  if (s_->fired) {
    lk.unlock();
    fn();
    return 0;
  }
  auto id = s_->nextId++;
  s_->callbacks.emplace_back(id, std::move(fn));
  return id;
}

void CancelToken::removeCallback(std::size_t id) const {
  if (!id) return;
  std::lock_guard lk(s_->mu);
  std::erase_if(s_->callbacks, [id](auto& p) { return p.first == id; });
}

}  // namespace hd
