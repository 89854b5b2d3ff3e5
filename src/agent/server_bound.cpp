#include "agent/server_bound.hpp"

#include <algorithm>
#include <atomic>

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

// Calls on request threads to every server together, in flight and waiting.
std::atomic<std::size_t> allRequestCalls{0};

std::size_t placesOf(const ServerLimits& l, ServerBound::Kind kind) {
  switch (kind) {
    case ServerBound::Kind::Read: return l.reads;
    case ServerBound::Kind::Write: return l.writes;
    case ServerBound::Kind::Long: return l.longCalls;
  }
  return 0;
}

const char* kindName(ServerBound::Kind kind) {
  switch (kind) {
    case ServerBound::Kind::Read: return "read";
    case ServerBound::Kind::Write: return "write";
    case ServerBound::Kind::Long: return "long call";
  }
  return "";
}

}  // namespace

ServerLimits serverLimits() {
  std::lock_guard lk(limitsMutex());
  return currentLimits();
}

void setServerLimits(ServerLimits limits) {
  std::lock_guard lk(limitsMutex());
  currentLimits() = limits;
}

ServerBound::Kind ServerBound::kindOf(std::string_view method, bool longCall) {
  if (longCall) return Kind::Long;
  return method == "GET" || method == "HEAD" ? Kind::Read : Kind::Write;
}

ServerBound::Place& ServerBound::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Place gone(std::move(*this));
    bound_ = std::move(o.bound_);
    kind_ = o.kind_;
    worker_ = o.worker_;
  }
  return *this;
}

ServerBound::Place::~Place() {
  if (bound_) bound_->leave(kind_, worker_);
}

Error ServerBound::busy(std::string_view why) {
  RequestScope::noteShortage(RequestScope::Shortage::Server, name_);
  return Error(fmt::format("server {} is busy: {}", name_, why), std::string(kServerBusy));
}

Result<ServerBound::Place> ServerBound::enter(const CancelToken& cancel, Kind kind) {
  const ServerLimits limits = serverLimits();
  const std::size_t places = placesOf(limits, kind);
  // An installer thread's call for a request that waits on it holds that request's worker.
  const bool worker = RequestScope::current() != nullptr || RequestScope::ShortageRelay::active();
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  {
    std::lock_guard lk(mu_);
    // Past its share a server may borrow idle workers, up to twice its share, while the
    // calls of all servers together hold less than that: a burst on one server is served,
    // and once the workers fill every server is held to its own share.
    if (worker && requestCalls_ >= limits.requestCalls &&
        (requestCalls_ >= 2 * limits.requestCalls || allRequestCalls.load() >= 2 * limits.requestCalls))
      return std::unexpected(busy(fmt::format("{} request workers wait on its calls", requestCalls_)));
    const bool ahead = std::any_of(line_.begin(), line_.end(), [&](const Waiter* x) { return x->kind == kind; });
    if (taken(kind) < places && !ahead) {
      ++taken(kind);
      if (worker) countRequestCall(+1);
      return Place(shared_from_this(), kind, worker);
    }
    if (line_.size() >= limits.waiting)
      return std::unexpected(busy(fmt::format("{} calls waiting for a place", line_.size())));
    line_.push_back(w.get());
    if (worker) countRequestCall(+1);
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
  if (!granted) {
    std::erase(line_, w.get());
    if (worker) countRequestCall(-1);
  }
  lk.unlock();
  cancel.removeCallback(id);
  if (granted) return Place(shared_from_this(), kind, worker);
  if (cancel.cancelled()) {
    if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d)
      return fail("context deadline exceeded");
    return fail("context canceled");
  }
  return std::unexpected(busy(fmt::format("no {} place free within {} ms", kindName(kind), limits.wait.count())));
}

void ServerBound::countRequestCall(int by) {
  requestCalls_ += by;
  if (by > 0) allRequestCalls.fetch_add(1);
  else allRequestCalls.fetch_sub(1);
}

std::size_t ServerBound::allServersRequestCalls() { return allRequestCalls.load(); }

void ServerBound::leave(Kind kind, bool worker) {
  std::lock_guard lk(mu_);
  if (worker && requestCalls_ > 0) countRequestCall(-1);
  // The place passes to the first caller of its class in line, else it is free.
  auto next = std::find_if(line_.begin(), line_.end(), [&](const Waiter* x) { return x->kind == kind; });
  if (next != line_.end()) {
    Waiter* w = *next;
    line_.erase(next);
    w->granted = true;
    w->cv.notify_all();
    return;
  }
  if (taken(kind) > 0) --taken(kind);
}

ServerBound::Load ServerBound::load() const {
  std::lock_guard lk(mu_);
  return {taken_[static_cast<int>(Kind::Write)], taken_[static_cast<int>(Kind::Read)], taken_[static_cast<int>(Kind::Long)],
          line_.size(), requestCalls_};
}

}  // namespace hd::agent
