#include "agent/server_bound.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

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
// hold of it, and the servers that hold any. Each server's count of its request calls and
// what its calls tell of it (ServerBound::requestCalls_ and below) are guarded by this lock
// too, so a share, the slow servers' part and the budget are decided in one step.
struct RequestBudget {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t held = 0;     // places of the budget taken (calls in flight or in a server's line)
  std::size_t waiting = 0;  // calls waiting for a place of the budget
  std::vector<ServerBound*> active;  // servers with request calls, in flight or waiting
  // Servers called for other servers' customers with places of the budget taken outside the
  // slow part (ServerBound::foreignFast_): counted in it once they may hang.
  std::vector<ServerBound*> callees;
  // Short calls on request workers holding places of the budget, which it may cut.
  std::vector<std::shared_ptr<ServerBound::WorkerCall>> calls;
  // The tokens of calls cut, fired once the lock is released (core/cancel.hpp): another call
  // waiting for the budget may hold a wake-up, which takes this lock, on one of them.
  std::vector<CancelToken> cut;
  // Fires the cut calls' tokens; never under the lock.
  void fireCut() {
    std::vector<CancelToken> tokens;
    {
      std::lock_guard lk(mu);
      tokens.swap(cut);
    }
    for (const auto& t : tokens) t.cancel();
  }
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
std::size_t budgetReserve(const ServerLimits& l) { return std::max<std::size_t>(1, l.requestBudget / 8); }

std::size_t budgetFor(const ServerLimits& l, bool first) {
  const std::size_t reserve = budgetReserve(l);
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

// The request calls of one caller (RequestScope::currentCaller: a user, or a reseller's
// customers as their family) on one server, and whose each call's count is, found again by
// the call when its place ends.
struct CallerCalls {
  std::mutex mu;
  std::map<std::pair<const ServerBound*, std::string>, std::size_t> held;
  std::unordered_map<const ServerBound::WorkerCall*, std::pair<const ServerBound*, std::string>> byCall;
};

CallerCalls& callerCalls() {
  static CallerCalls c;
  return c;
}

void dropCallerCall(const ServerBound* server, const std::string& caller) {
  auto& cc = callerCalls();
  std::lock_guard lk(cc.mu);
  if (auto it = cc.held.find({server, caller}); it != cc.held.end() && --it->second == 0) cc.held.erase(it);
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
    call_ = std::move(o.call_);
    kind_ = o.kind_;
    worker_ = o.worker_;
    slow_ = o.slow_;
    trial_ = o.trial_;
    newcomer_ = o.newcomer_;
    answered_ = o.answered_;
    start_ = o.start_;
  }
  return *this;
}

ServerBound::Place::~Place() {
  if (!bound_) return;
  bound_->leave(kind_, origin_.get(), newcomer_);
  bound_->ended(*this);
  if (!call_) return;
  auto& cc = callerCalls();
  std::unique_lock lk(cc.mu);
  auto it = cc.byCall.find(call_.get());
  if (it == cc.byCall.end()) return;
  const auto [server, caller] = std::move(it->second);
  cc.byCall.erase(it);
  lk.unlock();
  dropCallerCall(server, caller);
}

void ServerBound::Place::answered() {
  if (!bound_ || answered_) return;
  answered_ = true;
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  bound_->answeredAt_ = hd::now();
  bound_->unanswered_ = false;
  // A call waiting for an answer of its server may go on.
  if (b.waiting > 0) b.cv.notify_all();
}

void ServerBound::Place::headersArrived() {
  if (kind_ == Kind::Long) answered();
}

bool ServerBound::Place::cut() const {
  if (!call_) return false;
  std::lock_guard lk(requestBudget().mu);
  return call_->cut;
}

Error ServerBound::Place::cutError() const {
  return Error(fmt::format("server {} answers too slowly: the call was ended to give its request worker back",
                           bound_ ? bound_->name() : std::string()));
}

bool ServerBound::Place::serverSlow() const {
  if (!bound_) return false;
  const ServerLimits limits = serverLimits();
  std::lock_guard lk(requestBudget().mu);
  const TimePoint now = hd::now();
  return bound_->slowAt(limits, now) && !bound_->untriedAt(limits, now);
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

bool ServerBound::slowAt(const ServerLimits& limits, TimePoint now) const {
  if (!answeredAt_ || unanswered_) return true;
  if (shortStarts_.empty() || *shortStarts_.begin() + limits.slowAfter > now) return false;
  // A call outstanding past slowAfter on a server that answered within the last slowAfter:
  // busy (its calls queue on a loaded machine), not hung.
  return *answeredAt_ + limits.slowAfter <= now;
}

bool ServerBound::slowNow(const ServerLimits& limits) const {
  std::lock_guard lk(requestBudget().mu);
  return slowAt(limits, hd::now());
}

bool ServerBound::untriedAt(const ServerLimits& limits, TimePoint now) const {
  return !answeredAt_ && !unanswered_ && (shortStarts_.empty() || *shortStarts_.begin() + limits.slowAfter > now);
}

void ServerBound::started(Kind kind, TimePoint at) {
  if (kind == Kind::Long) return;  // installs and transfers last hours by design
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  shortStarts_.insert(at);
}

namespace {

// A budget's place given back (under the budget's lock).
void dropBudget(RequestBudget& b, ServerBound* s, std::size_t& requestCalls, std::size_t& held,
                std::size_t& heldSlow, std::size_t& heldTrial, bool slow, bool trial) {
  if (held > 0) --held;
  if (slow && heldSlow > 0) --heldSlow;
  if (trial && heldTrial > 0) --heldTrial;
  if (requestCalls > 0 && --requestCalls == 0) std::erase(b.active, s);
  if (b.held > 0) --b.held;
}

}  // namespace

void ServerBound::ended(const Place& p) {
  const ServerLimits limits = serverLimits();
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  if (p.kind_ != Kind::Long)
    if (auto it = shortStarts_.find(p.start_); it != shortStarts_.end()) shortStarts_.erase(it);
  // A call given up quickly (a cancelled request, a refused connection) says nothing of a hang.
  if (!p.answered_ && hd::now() - p.start_ >= limits.slowAfter) unanswered_ = true;
  if (p.call_) std::erase(b.calls, p.call_);
  // A cut call gave its place of the budget back when it was cut.
  if (p.worker_ && !(p.call_ && p.call_->cut)) {
    ServerBound* payer = p.origin_ ? p.origin_.get() : this;
    dropBudget(b, payer, payer->requestCalls_, payer->held_, payer->heldSlow_, payer->heldTrial_, p.slow_, p.trial_);
    if (p.origin_ && !p.slow_) dropForeign();
  }
  // Waiters may be bound by different parts of the budget: each looks.
  if (b.waiting > 0) b.cv.notify_all();
}

void ServerBound::dropForeign() {
  if (foreignFast_ > 0 && --foreignFast_ == 0) std::erase(requestBudget().callees, this);
}

bool ServerBound::unbacked() const {
  return !shortStarts_.empty() && (!answeredAt_ || *answeredAt_ < *shortStarts_.rbegin());
}

std::size_t ServerBound::cutSlowCalls(const ServerLimits& limits, std::size_t excess, TimePoint now) {
  auto& b = requestBudget();
  std::size_t cut = 0;
  for (; cut < excess; ++cut) {
    // The newest first: the calls that waited least on their server, whose requests began last.
    WorkerCall* newest = nullptr;
    for (const auto& c : b.calls)
      if (!c->cut && !c->trial && c->callee->slowAt(limits, now) && (!newest || c->start > newest->start))
        newest = c.get();
    if (!newest) break;
    newest->cut = true;
    ServerBound* payer = newest->payer;
    dropBudget(b, payer, payer->requestCalls_, payer->held_, payer->heldSlow_, payer->heldTrial_, newest->slow,
               newest->trial);
    if (payer != newest->callee && !newest->slow) newest->callee->dropForeign();
    b.cut.push_back(newest->cancel);  // its transfer wakes once the lock is released
  }
  return cut;
}

void ServerBound::leaveBudget(bool slow, bool trial, ServerBound* callee) {
  auto& b = requestBudget();
  std::lock_guard lk(b.mu);
  dropBudget(b, this, requestCalls_, held_, heldSlow_, heldTrial_, slow, trial);
  if (callee && !slow) callee->dropForeign();
  if (b.waiting > 0) b.cv.notify_all();
}

Status ServerBound::enterBudget(const CancelToken& cancel, const ServerLimits& limits,
                                std::chrono::steady_clock::time_point deadline, TimePoint start, bool& slow,
                                bool& trial, ServerBound& callee) {
  // A call this server pays for another's (its customer's zone on the DNS server): the
  // called server's state says whether it may hang.
  const bool own = &callee == this;
  auto& b = requestBudget();
  auto join = [&] {
    if (requestCalls_++ == 0) b.active.push_back(this);
  };
  auto take = [&](bool inSlowPart, bool untried = false) {
    ++held_;
    if (inSlowPart) ++heldSlow_;
    if (untried) ++heldTrial_;
    ++b.held;
    if (own) lastRequestStart_ = hd::now();
    if (!own && !inSlowPart && callee.foreignFast_++ == 0) b.callees.push_back(&callee);
    slow = inSlowPart;
    trial = untried;
  };
  // What slow servers' calls hold now (a server that turned slow counts all its calls but an
  // untried one's, which stays in the last eighth), untried servers' calls, and the other
  // servers holding calls, slow and not.
  struct Census {
    std::size_t slowHeld = 0, trialHeld = 0, slowOthers = 0, healthyOthers = 0;
  };
  auto census = [&](TimePoint now) {
    Census c;
    for (const ServerBound* s : b.active) {
      const bool sl = s->slowAt(limits, now);
      c.slowHeld += sl ? s->held_ - s->heldTrial_ : s->heldSlow_;
      c.trialHeld += s->heldTrial_;
      // A server whose calls all sit in the slow part (calls it pays for on a hung server)
      // shares that part, not the rest of the budget.
      if (s != this) ++(sl || s->requestCalls_ <= s->heldSlow_ ? c.slowOthers : c.healthyOthers);
    }
    // Calls other servers pay for on a server that hangs, or may have just hung, taken
    // while it answered: they hold workers for a server that does not answer. (Counted with
    // their payer too when that one is slow: the part errs towards refusing slow calls.)
    for (const ServerBound* s : b.callees)
      if (s->slowAt(limits, now) || s->unbacked()) c.slowHeld += s->foreignFast_;
    return c;
  };
  // Calls held none of which the server answered since the newest began: it may have hung.
  // A call for another server's customer: the called server's calls outstanding, of any
  // thread, none answered since the newest began.
  auto backed = [&] {
    if (!own) return !callee.unbacked();
    return held_ == 0 || (answeredAt_ && *answeredAt_ >= lastRequestStart_);
  };
  const std::size_t slowPart = std::min(limits.slowCalls, budgetFor(limits, false));
  // Calls cut here have their tokens fired once the lock is released, on every return
  // (declared before the lock: destroyed after it).
  struct FireCut {
    RequestBudget& b;
    ~FireCut() { b.fireCut(); }
  } fireCut{b};
  std::unique_lock lk(b.mu);
  const Census c = census(start);
  if (slowAt(limits, start) || (!own && callee.slowAt(limits, start))) {
    // Slow servers share their part among themselves and never wait: a wait would hold a
    // worker for a server that does not answer.
    const std::size_t share =
        std::min(limits.requestCalls, std::max<std::size_t>(1, limits.slowCalls / (c.slowOthers + 2)));
    if (requestCalls_ >= share)
      return std::unexpected(busy(fmt::format("{} request workers wait on its calls", requestCalls_)));
    if (c.slowHeld < slowPart && b.held < budgetFor(limits, false)) {
      join();
      take(true);
      return ok();
    }
    // Hung servers may hold the slow part for good: a server not tried yet sends its one call
    // in the last eighth, which all untried servers' calls share.
    // A call paid for another server's customer: each of the two that is slow must be untried.
    const bool untried = own ? untriedAt(limits, start)
                             : (!slowAt(limits, start) || untriedAt(limits, start)) &&
                                   (!callee.slowAt(limits, start) || callee.untriedAt(limits, start));
    // A trial that passed slowAfter unanswered has told what it was for: its server hangs.
    // Its place of the reserve goes to the next untried server, which may answer.
    auto cutStaleTrials = [&] {
      std::size_t cut = 0;
      for (const auto& wc : b.calls) {
        if (wc->cut || !wc->trial || !wc->callee->slowAt(limits, start) || wc->callee->untriedAt(limits, start))
          continue;
        wc->cut = true;
        ServerBound* payer = wc->payer;
        dropBudget(b, payer, payer->requestCalls_, payer->held_, payer->heldSlow_, payer->heldTrial_, wc->slow,
                   wc->trial);
        if (payer != wc->callee && !wc->slow) wc->callee->dropForeign();
        b.cut.push_back(wc->cancel);  // fired once the lock is released, as cutSlowCalls' are
        ++cut;
      }
      return cut;
    };
    const bool trialRoom = c.trialHeld < budgetReserve(limits) ||
                           (requestCalls_ == 0 && untried && cutStaleTrials() > 0 &&
                            census(start).trialHeld < budgetReserve(limits));
    if (requestCalls_ == 0 && untried && trialRoom) {
      // The budget spent while slow servers' calls hold past their part: the newest is cut.
      while (b.held >= limits.requestBudget && census(start).slowHeld > slowPart &&
             cutSlowCalls(limits, 1, start) == 1) {
      }
      if (b.held < limits.requestBudget) {
        join();
        take(false, true);
        return ok();
      }
    }
    return std::unexpected(
        busy(fmt::format("it answers slowly, and slow servers' calls hold {} request workers", c.slowHeld)));
  }
  if (requestCalls_ >= shareOf(limits, c.healthyOthers))
    return std::unexpected(busy(fmt::format("{} request workers wait on its calls", requestCalls_)));
  // A place now: a backed call within the budget (its last eighth only for a first call), an
  // unbacked one within the slow servers' part.
  auto placed = [&](const Census& now) {
    if (backed()) {
      if (b.held >= budgetFor(limits, held_ == 0)) return false;
      take(false);
      return true;
    }
    if (now.slowHeld >= slowPart || b.held >= budgetFor(limits, false)) return false;
    take(true);
    return true;
  };
  // Slow servers' calls held past their part (taken while their servers looked healthy) are
  // cut, the newest first, one at a time, for a backed call that finds the budget spent.
  auto placedOrCut = [&](TimePoint now) {
    for (;;) {
      const Census at = census(now);
      if (placed(at)) return true;
      if (!backed() || at.slowHeld <= slowPart || cutSlowCalls(limits, 1, now) == 0) return false;
    }
  };
  if (placedOrCut(start)) {
    join();
    return ok();
  }
  if (b.waiting >= budgetLine(limits))
    return std::unexpected(busy("the request workers for managed servers are taken"));
  // Counted among the server's calls while it waits: its worker is held meanwhile.
  join();
  ++b.waiting;
  // Registered outside the lock: a token that has fired runs the callback at once, here.
  lk.unlock();
  const auto id = cancel.onCancel([&b] {
    std::lock_guard lk(b.mu);
    b.cv.notify_all();
  });
  lk.lock();
  bool got = false;
  // Held calls turn slow as time passes, not only as places change: looked at again now and
  // then, so a call cut past slowAfter frees its place for this one then, not at its deadline.
  const auto slice = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(100), limits.slowAfter / 10);
  while (!cancel.cancelled() && !(got = placedOrCut(hd::now())) && std::chrono::steady_clock::now() < deadline) {
    if (!b.cut.empty()) {
      lk.unlock();
      b.fireCut();
      lk.lock();
      continue;
    }
    b.cv.wait_until(lk, std::min(deadline, std::chrono::steady_clock::now() + slice));
  }
  --b.waiting;
  if (!got) {
    if (--requestCalls_ == 0) std::erase(b.active, this);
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

Result<ServerBound::Place> ServerBound::enter(const CancelToken& cancel, Kind kind) {
  // A request whose client has gone takes no place and leaves every count as it was.
  if (cancel.cancelled()) {
    if (auto d = cancel.deadline(); d && std::chrono::steady_clock::now() >= *d) return fail("context deadline exceeded");
    return fail("context canceled");
  }
  const ServerLimits limits = serverLimits();
  const std::size_t places = placesOf(limits, kind);
  // An installer thread's call for a request that waits on it holds that request's worker.
  const bool worker = RequestScope::current() != nullptr || RequestScope::ShortageRelay::active();
  // One caller (a reseller's customers: their family) holds at most half the server's share
  // of the request workers, in flight and waiting, so the server's other customers keep the
  // rest. The count goes with the call's place once it has one, else back here.
  struct CallerHold {
    const ServerBound* server = nullptr;
    std::string caller;
    ~CallerHold() {
      if (server) dropCallerCall(server, caller);
    }
  } callerHold;
  if (const auto caller = RequestScope::currentCaller(); worker && !caller.empty()) {
    const std::size_t part = std::max<std::size_t>(1, limits.requestCalls / 2);
    std::size_t held = 0;
    {
      auto& cc = callerCalls();
      std::lock_guard lk(cc.mu);
      auto& n = cc.held[{this, std::string(caller)}];
      held = n;
      if (n < part) ++n;
    }
    if (held >= part) return std::unexpected(busy(fmt::format("its caller's {} calls wait on it", held)));
    callerHold.server = this;
    callerHold.caller = std::string(caller);
  }
  // A call for another server's customer is that server's (agent/call_origin.hpp): asked
  // before the budget, counted after its wait.
  ServerBoundPtr origin = CallOrigin::current();
  if (origin.get() == this) origin = nullptr;
  const auto k = static_cast<std::size_t>(kind);
  bool newcomer = false;
  bool healthyOrigin = false;
  if (origin) {
    healthyOrigin = !origin->slowNow(limits);
    std::lock_guard lk(mu_);
    servesOthers_ = true;
    // Past its share or the origins' part, refused at once unless another origin holds more:
    // then it waits its turn (asked again once the budget is had).
    serveLine(kind, places);
    newcomer = healthyOrigin && origins_.holds(origin.get(), k) == 0;
    if (!mayTake(kind, places, origin.get(), newcomer))
      if (auto why = origins_.blocked(origin.get(), origin->name(), k, places, newcomer);
          !why.empty() && !origins_.behindOthers(origin.get(), k))
        return std::unexpected(busy(why));
  }
  auto deadline = std::chrono::steady_clock::now() + limits.wait;
  if (auto d = cancel.deadline(); d && *d < deadline) deadline = *d;
  ServerBound& payer = origin ? *origin : *this;
  bool slow = false, trial = false;
  if (worker)
    if (auto st = payer.enterBudget(cancel, limits, deadline, hd::now(), slow, trial, *this); !st)
      return std::unexpected(st.error());
  // The budget's place goes with the server's place, or back when none is had.
  struct BudgetHeld {
    ServerBound* bound;
    bool held;
    bool slow;
    bool trial;
    ServerBound* callee = nullptr;  // the server called, when it is not the payer
    ~BudgetHeld() {
      if (held) bound->leaveBudget(slow, trial, callee);
    }
  } budgetHeld{&payer, worker, slow, trial};
  if (origin) budgetHeld.callee = this;
  auto granted = [&] {
    budgetHeld.held = false;
    const TimePoint at = hd::now();
    started(kind, at);
    Place p(shared_from_this(), origin, kind, worker, slow, trial, newcomer, at);
    // A short call on a request worker may be cut once its server is slow (cutSlowCalls).
    if (worker) p.call_ = std::make_shared<WorkerCall>(WorkerCall{cancel, this, &payer, slow, trial, at});
    if (worker && kind != Kind::Long) {
      std::lock_guard lk(requestBudget().mu);
      requestBudget().calls.push_back(p.call_);
    }
    // The caller's count ends with the place.
    if (callerHold.server) {
      auto& cc = callerCalls();
      std::lock_guard lk(cc.mu);
      cc.byCall.emplace(p.call_.get(), std::pair(std::exchange(callerHold.server, nullptr), std::move(callerHold.caller)));
    }
    return p;
  };
  auto w = std::make_shared<Waiter>();
  w->kind = kind;
  w->origin = origin.get();
  bool free = false;
  {
    std::lock_guard lk(mu_);
    // First come, first served among the callers who may take a place: one in line who may
    // goes first; those who may not (their party's part taken) do not hold others back.
    serveLine(kind, places);
    if (origin) newcomer = healthyOrigin && origins_.holds(origin.get(), k) == 0;
    w->newcomer = newcomer;
    if (mayTake(kind, places, w->origin, newcomer)) {
      takePlace(kind, w->origin, newcomer);
      free = true;
    } else {
      std::string why;
      if (origin) {
        why = origins_.blocked(origin.get(), origin->name(), k, places, newcomer);
        if (!why.empty() && !origins_.behindOthers(origin.get(), k)) return std::unexpected(busy(why));
      }
      if (auto full = lineRoom(limits, kind, w->origin); !full.empty()) return std::unexpected(busy(full));
      w->refusal = why.empty() ? fmt::format("{} calls waiting for a place", line_.size()) : std::move(why);
      if (origin) origins_.wait(origin.get(), k);
      line_.push_back(w.get());
    }
  }
  if (free) return granted();
  // The token wakes the wait; its callback keeps what it touches alive.
  const auto id = cancel.onCancel([self = shared_from_this(), w] {
    std::lock_guard lk(self->mu_);
    w->cv.notify_all();
  });
  std::unique_lock lk(mu_);
  w->cv.wait_until(lk, deadline, [&] { return w->granted || w->displaced || cancel.cancelled(); });
  const bool inLine = !w->granted && !w->displaced;
  if (inLine) {
    std::erase(line_, w.get());
    if (origin) origins_.unwait(origin.get(), k);
  }
  lk.unlock();
  cancel.removeCallback(id);
  if (w->granted) return granted();
  if (w->displaced) return std::unexpected(busy(w->refusal));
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

bool ServerBound::mayTake(Kind kind, std::size_t places, const ServerBound* origin, bool newcomer) const {
  if (taken(kind) >= places) return false;
  // A server that serves no one else: its calls use every place.
  if (!servesOthers_) return true;
  // Every other call leaves the newcomers' places free; the own calls leave the origins' kept
  // places, the origins' calls hold their part and their shares.
  if (!newcomer && taken(kind) + 1 + OriginShares::newcomers(places) > places) return false;
  if (!origin) return ownTaken(kind) + OriginShares::kept(places) < places;
  return origins_.blocked(origin, {}, static_cast<std::size_t>(kind), places, newcomer).empty();
}

void ServerBound::takePlace(Kind kind, const ServerBound* origin, bool newcomer) {
  ++taken(kind);
  if (origin) {
    origins_.take(origin, static_cast<std::size_t>(kind), newcomer);
  } else {
    ++ownTaken(kind);
  }
}

void ServerBound::serveLine(Kind kind, std::size_t places) {
  const auto k = static_cast<std::size_t>(kind);
  auto may = [&](const Waiter* w) { return w->kind == kind && mayTake(kind, places, w->origin, w->newcomer); };
  for (;;) {
    auto first = std::ranges::find_if(line_, may);
    if (first == line_.end()) return;
    // Among origins' calls, the one of the origin with the fewest calls in flight, then the
    // one served longest ago, then the first in line.
    auto chosen = first;
    if ((*first)->origin)
      for (auto it = std::next(first); it != line_.end(); ++it)
        if ((*it)->origin && may(*it) && origins_.before((*it)->origin, (*chosen)->origin, k)) chosen = it;
    Waiter* w = *chosen;
    line_.erase(chosen);
    if (w->origin) origins_.unwait(w->origin, k);
    takePlace(kind, w->origin, w->newcomer);
    w->granted = true;
    w->cv.notify_all();
  }
}

std::string ServerBound::lineRoom(const ServerLimits& limits, Kind kind, const ServerBound* origin) {
  // Once the server serves others, each party leaves a quarter of the line to the other.
  const std::size_t partyLine = limits.waiting - std::min(limits.waiting, std::max<std::size_t>(1, limits.waiting / 4));
  const auto inParty = [&] {
    return static_cast<std::size_t>(
        std::ranges::count_if(line_, [&](const Waiter* x) { return (x->origin == nullptr) == (origin == nullptr); }));
  };
  const bool lineFull = line_.size() >= limits.waiting;
  if (!origin) {
    if (lineFull) return fmt::format("{} calls waiting for a place", line_.size());
    if (servesOthers_)
      if (const std::size_t own = inParty(); own >= partyLine)
        return fmt::format("{} of its own calls waiting for a place", own);
    return {};
  }
  const auto k = static_cast<std::size_t>(kind);
  const std::size_t waitingOrigins = inParty();
  if (!lineFull && waitingOrigins < partyLine) return {};
  // Full: an origin's first call takes the place of the newest waiting call of the origin
  // holding the most, if that one holds two or more.
  const std::string full = fmt::format("{} calls waiting for a place", line_.size());
  if (origins_.holds(origin, k) != 0) return full;
  auto victim = line_.rend();
  std::size_t most = 1;
  for (auto it = line_.rbegin(); it != line_.rend(); ++it)
    if ((*it)->kind == kind && (*it)->origin && (*it)->origin != origin)
      if (const std::size_t h = origins_.holds((*it)->origin, k); h > most) {
        most = h;
        victim = it;
      }
  if (victim == line_.rend()) return full;
  Waiter* v = *victim;
  line_.erase(std::next(victim).base());
  origins_.unwait(v->origin, k);
  v->displaced = true;  // refused for the reason it waits, as before origins could wait
  v->cv.notify_all();
  return {};
}

void ServerBound::leave(Kind kind, const ServerBound* origin, bool newcomer) {
  const std::size_t places = placesOf(serverLimits(), kind);
  std::lock_guard lk(mu_);
  if (taken(kind) > 0) --taken(kind);
  if (origin) {
    origins_.leave(origin, static_cast<std::size_t>(kind), newcomer);
  } else if (ownTaken(kind) > 0) {
    --ownTaken(kind);
  }
  // The place passes to the first caller of its class in line who may take it, else it is free.
  serveLine(kind, places);
}

void ServerBound::noteServesOthers() {
  std::lock_guard lk(mu_);
  servesOthers_ = true;
}

ServerBound::Load ServerBound::load() const {
  Load l;
  {
    std::lock_guard lk(mu_);
    l = {taken_[static_cast<int>(Kind::Write)], taken_[static_cast<int>(Kind::Read)], taken_[static_cast<int>(Kind::Long)],
         line_.size(), 0};
    l.servesOthers = servesOthers_;
  }
  const ServerLimits limits = serverLimits();
  std::lock_guard lk(requestBudget().mu);
  l.requestCalls = requestCalls_;
  l.slow = slowAt(limits, hd::now());
  return l;
}

std::size_t ServerBound::originCalls(const ServerBound& origin, Kind kind) const {
  std::lock_guard lk(mu_);
  return origins_.holds(&origin, static_cast<std::size_t>(kind));
}

}  // namespace hd::agent
