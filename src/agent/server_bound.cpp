#include "agent/server_bound.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/request_scope.hpp"

namespace hd::agent {

namespace {

std::mutex& limitsMutex() {
  static std::mutex mu;
  return mu;
}

ServerLimits& currentLimits() {
  static ServerLimits limits;
  return limits;
}

bool isReadMethod(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

ServerLimits serverLimits() {
  std::lock_guard lk(limitsMutex());
  return currentLimits();
}

void setServerLimits(ServerLimits limits) {
  std::lock_guard lk(limitsMutex());
  currentLimits() = limits;
}

ServerBound::Place& ServerBound::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Place gone(std::move(*this));
    bound_ = std::move(o.bound_);
    write_ = o.write_;
  }
  return *this;
}

ServerBound::Place::~Place() {
  if (bound_) bound_->leave(write_);
}

Error ServerBound::busy(std::string_view why) {
  RequestScope::noteShortage(RequestScope::Shortage::Server, name_);
  return Error(fmt::format("server {} is busy: {}", name_, why), std::string(kServerBusy));
}

Result<ServerBound::Place> ServerBound::enter(const CancelToken& cancel, std::string_view method) {
  const bool write = !isReadMethod(method);
  const ServerLimits limits = serverLimits();
  const std::size_t places = write ? limits.writes : limits.reads;
  auto w = std::make_shared<Waiter>();
  w->write = write;
  {
    std::lock_guard lk(mu_);
    auto& taken = write ? writes_ : reads_;
    const bool ahead = std::any_of(line_.begin(), line_.end(), [&](const Waiter* x) { return x->write == write; });
    if (taken < places && !ahead) {
      ++taken;
      return Place(shared_from_this(), write);
    }
    if (line_.size() >= limits.waiting)
      return std::unexpected(busy(fmt::format("{} calls waiting for a place", line_.size())));
    line_.push_back(w.get());
  }
  // The token wakes the wait; its callback keeps what it touches alive.
  const auto id = cancel.onCancel([self = shared_from_this(), w] {
    std::lock_guard lk(self->mu_);
    w->cv.notify_all();
  });
  auto deadline = std::chrono::steady_clock::now() + limits.wait;
  if (auto d = cancel.deadline(); d && *d < deadline) deadline = *d;
  std::unique_lock lk(mu_);
  w->cv.wait_until(lk, deadline, [&] { return w->granted || cancel.cancelled(); });
  const bool granted = w->granted;
  if (!granted) std::erase(line_, w.get());
  lk.unlock();
  cancel.removeCallback(id);
  if (granted) return Place(shared_from_this(), write);
  if (cancel.cancelled()) {
    if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d)
      return fail("context deadline exceeded");
    return fail("context canceled");
  }
  return std::unexpected(busy(fmt::format("no {} place free within {} ms", write ? "write" : "read", limits.wait.count())));
}

void ServerBound::leave(bool write) {
  std::lock_guard lk(mu_);
  // The place passes to the first caller of its class in line, else it is free.
  auto next = std::find_if(line_.begin(), line_.end(), [&](const Waiter* x) { return x->write == write; });
  if (next != line_.end()) {
    Waiter* w = *next;
    line_.erase(next);
    w->granted = true;
    w->cv.notify_all();
    return;
  }
  auto& taken = write ? writes_ : reads_;
  if (taken > 0) --taken;
}

ServerBound::Load ServerBound::load() const {
  std::lock_guard lk(mu_);
  return {writes_, reads_, line_.size()};
}

}  // namespace hd::agent
