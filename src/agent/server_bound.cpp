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

// The request workers' budget for calls to managed servers: what all servers' request calls
// hold of it, and the servers that hold any. Each server's count of its request calls
// (ServerBound::requestCalls_) is guarded by this lock too, so a share and the budget are
// decided in one step.
struct RequestBudget {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t held = 0;     // places of the budget taken (calls in flight or in a server's line)
  std::size_t waiting = 0;  // calls waiting for a place of the budget
  std::size_t servers = 0;  // servers with request calls, in flight or waiting
};

RequestBudget& requestBudget() {
  static RequestBudget b;
  return b;
}

// Calls waiting for a place of the budget: a quarter of it, at least one, so the waits too
// hold a bounded number of workers.
std::size_t budgetLine(const ServerLimits& l) { return std::max<std::size_t>(1, l.requestBudget / 4); }

// The places of the budget a call may take: the last eighth (at least one) only a server's
// first call, so a healthy server, whose calls end at once, finds a place however many hung
// servers hold the rest.
std::size_t budgetFor(const ServerLimits& l, bool first) {
  const std::size_t reserve = std::max<std::size_t>(1, l.requestBudget / 8);
  return first || l.requestBudget <= reserve ? l.requestBudget : l.requestBudget - reserve;
}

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
    origin_ = std::move(o.origin_);
    kind_ = o.kind_;
    worker_ = o.worker_;
  }
  return *this;
}

ServerBound::Place::~Place() {
  if (!bound_) return;
  bound_->leave(kind_);
  if (origin_) bound_->origins_.leave(origin_.get(), static_cast<std::size_t>(kind_));
  if (worker_) (origin_ ? origin_ : bound_)->leaveBudget();
}

Error ServerBound::busy(std::string_view why) {
  RequestScope::noteShortage(RequestScope::Shortage::Server, name_);
  return Error(fmt::format("server {} is busy: {}", name_, why), std::string(kServerBusy));
}

std::size_t ServerBound::shareOf(const ServerLimits& limits, std::size_t others) {
  // With n servers holding calls, this one counted, each may hold the budget over n + 1:
  // their shares together leave a share free for a server that joins.
  return std::min(limits.requestCalls, std::max<std::size_t>(1, limits.requestBudget / (others + 2)));
}

Status ServerBound::enterBudget(const CancelToken& cancel, const ServerLimits& limits,
                                std::chrono::steady_clock::time_point deadline) {
  auto& b = requestBudget();
  auto take = [&] {
    if (requestCalls_++ == 0) ++b.servers;
    ++b.held;
  };
  std::size_t cap = 0;
  {
    std::lock_guard lk(b.mu);
    const std::size_t others = b.servers - (requestCalls_ > 0 ? 1 : 0);
    if (requestCalls_ >= shareOf(limits, others))
      return std::unexpected(busy(fmt::format("{} request workers wait on its calls", requestCalls_)));
    cap = budgetFor(limits, requestCalls_ == 0);
    if (b.held < cap) {
      take();
      return ok();
    }
    if (b.waiting >= budgetLine(limits))
      return std::unexpected(busy("the request workers for managed servers are taken"));
    // Counted among the server's calls while it waits: its worker is held meanwhile.
    if (requestCalls_++ == 0) ++b.servers;
    ++b.waiting;
  }
  const auto id = cancel.onCancel([&b] {
    std::lock_guard lk(b.mu);
    b.cv.notify_all();
  });
  std::unique_lock lk(b.mu);
  const bool got =
      b.cv.wait_until(lk, deadline, [&] { return b.held < cap || cancel.cancelled(); }) && !cancel.cancelled();
  --b.waiting;
  if (got) {
    ++b.held;
  } else if (--requestCalls_ == 0) {
    --b.servers;
  }
  lk.unlock();
  cancel.removeCallback(id);
  if (got) return ok();
  if (cancel.cancelled()) {
    if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d) return fail("context deadline exceeded");
    return fail("context canceled");
  }
  return std::unexpected(busy(fmt::format("the request workers for managed servers stayed taken for {} ms",
                                          limits.wait.count())));
}

void ServerBound::leaveBudget() {
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  if (requestCalls_ > 0 && --requestCalls_ == 0 && b.servers > 0) --b.servers;
  if (b.held > 0) --b.held;
  // Waiters may be bound by different parts of the budget: each looks.
  if (b.waiting > 0) b.cv.notify_all();
}

Result<ServerBound::Place> ServerBound::enter(const CancelToken& cancel, Kind kind) {
  const ServerLimits limits = serverLimits();
  const std::size_t places = placesOf(limits, kind);
  // An installer thread's call for a request that waits on it holds that request's worker.
  const bool worker = RequestScope::current() != nullptr || RequestScope::ShortageRelay::active();
  // A call for another server's customer is that server's (agent/call_origin.hpp): asked
  // before the budget, counted after its wait.
  ServerBoundPtr origin = CallOrigin::current();
  if (origin.get() == this) origin = nullptr;
  const auto k = static_cast<std::size_t>(kind);
  if (origin)
    if (auto refused = origins_.admit(origin.get(), origin->name(), k, places, false); !refused.empty())
      return std::unexpected(busy(refused));
  auto deadline = std::chrono::steady_clock::now() + limits.wait;
  if (auto d = cancel.deadline(); d && *d < deadline) deadline = *d;
  ServerBound& payer = origin ? *origin : *this;
  if (worker)
    if (auto st = payer.enterBudget(cancel, limits, deadline); !st) return std::unexpected(st.error());
  // The budget's place goes with the server's place, or back when none is had; likewise
  // the origin's count.
  struct BudgetHeld {
    ServerBound* bound;
    bool held;
    ServerBound* counted = nullptr;
    const ServerBound* origin = nullptr;
    std::size_t kind = 0;
    ~BudgetHeld() {
      if (held) bound->leaveBudget();
      if (counted) counted->origins_.leave(origin, kind);
    }
  } budgetHeld{&payer, worker};
  if (origin) {
    if (auto refused = origins_.admit(origin.get(), origin->name(), k, places, true); !refused.empty())
      return std::unexpected(busy(refused));
    budgetHeld.counted = this;
    budgetHeld.origin = origin.get();
    budgetHeld.kind = k;
  }
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  {
    std::lock_guard lk(mu_);
    const bool ahead = std::any_of(line_.begin(), line_.end(), [&](const Waiter* x) { return x->kind == kind; });
    if (taken(kind) < places && !ahead) {
      ++taken(kind);
      budgetHeld.held = false;
      budgetHeld.counted = nullptr;
      return Place(shared_from_this(), origin, kind, worker);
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
  std::unique_lock lk(mu_);
  w->cv.wait_until(lk, deadline, [&] { return w->granted || cancel.cancelled(); });
  const bool granted = w->granted;
  if (!granted) std::erase(line_, w.get());
  lk.unlock();
  cancel.removeCallback(id);
  if (granted) {
    budgetHeld.held = false;
    budgetHeld.counted = nullptr;
    return Place(shared_from_this(), origin, kind, worker);
  }
  if (cancel.cancelled()) {
    if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d)
      return fail("context deadline exceeded");
    return fail("context canceled");
  }
  return std::unexpected(busy(fmt::format("no {} place free within {} ms", kindName(kind), limits.wait.count())));
}

std::size_t ServerBound::allServersRequestCalls() {
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  return b.held + b.waiting;
}

void ServerBound::leave(Kind kind) {
  std::lock_guard lk(mu_);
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
  Load l;
  {
    std::lock_guard lk(mu_);
    l = {taken_[static_cast<int>(Kind::Write)], taken_[static_cast<int>(Kind::Read)], taken_[static_cast<int>(Kind::Long)],
         line_.size(), 0};
  }
  std::lock_guard lk(requestBudget().mu);
  l.requestCalls = requestCalls_;
  return l;
}

}  // namespace hd::agent
