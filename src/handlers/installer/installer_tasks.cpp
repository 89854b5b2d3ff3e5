/*
 * Runs installer work on two worker pools: one whose callers block for the result, one they hand
 * work to and leave. A blocking call takes a turn in reserve(), queues its closure in runErased()
 * and sleeps on a TaskWait until the worker stores the outcome there. The turn count under
 * turnsMu_ limits how many such calls are admitted. The start-up sweep uses no pool and works
 * directly on the two tables.
 */
#include "handlers/installer/installer_tasks.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "db/pool.hpp"
#include "models/sites.hpp"
#include "services/claim.hpp"

namespace hd::handlers {

InstallerTasks::InstallerTasks(CancelToken stop, std::size_t maxThreads, std::size_t maxDetached)
    : stop_(std::move(stop)), maxThreads_(maxThreads), maxDetached_(maxDetached), pool_(maxThreads),
      detached_(maxDetached) {}

InstallerTasks::~InstallerTasks() {
  pool_.shutdown();
  detached_.shutdown();
}

namespace {

// Held by shared_ptr on both sides: the request can wake and return while the worker is still
// leaving finish(), and the mutex must outlive both.
struct TaskWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> failure;
  RequestScope::Shortage shortage = RequestScope::Shortage::None;
  std::string subject;

  void finish(std::optional<Error> e, RequestScope::Shortage s, std::string what) {
    std::lock_guard lk(mu);
    failure = std::move(e);
    shortage = s;
    subject = std::move(what);
    done = true;
    cv.notify_all();
  }
};

// Runs `work`; a throw comes back as the error, logged.
std::optional<Error> runInstallerWork(const std::string& name, const std::function<void(const CancelToken&)>& work,
                                      const CancelToken& stop) {
  // Nothing thrown may pass this point: the task in runErased() would never reach finish(), and
  // its request would wait forever.
  std::optional<Error> failure;
  try {
    work(stop);
  } catch (const std::exception& e) {
    failure = Error(e.what());
  } catch (...) {
    failure = Error("unknown exception");
  }
  if (failure) log::error("installer task failed", {{"task", name}, {"error", *failure}});
  return failure;
}

void logWaitingForThread(std::string_view name, std::size_t threads) {
  log::warn("installer task waiting for a thread", {{"task", name}, {"threads", static_cast<std::uint64_t>(threads)}});
}

}  // namespace

InstallerTasks::Detached InstallerTasks::detach(std::string_view name, std::function<void(const CancelToken&)> work) {
  bool waits = false;
  bool taken = detached_.submit(
      [stop = stop_, name = std::string(name), work = std::move(work)] { (void)runInstallerWork(name, work, stop); },
      &waits);
  if (!taken) return Detached::Refused;
  if (!waits) return Detached::Started;
  logWaitingForThread(name, maxDetached_);
  return Detached::Waiting;
}

// Locks its owner's mutex, so a turn must be gone before the InstallerTasks is. A moved-from or
// default turn has no owner and gives nothing back, so one reservation is not returned twice.
InstallerTasks::Turn::~Turn() {
  if (!owner_) return;
  {
    std::lock_guard lk(owner_->turnsMu_);
    --owner_->turnsTaken_;
  }
  owner_->turnFreed_.notify_one();
}

Result<InstallerTasks::Turn> InstallerTasks::reserve() {
  RequestScope::release();
  std::unique_lock lk(turnsMu_);
  // With 32 threads and 32 turns out, the next caller waits; one turn destroyed makes the count
  // 31, and taking it brings it back to 32.
  if (turnsTaken_ >= maxThreads_) {
    logWaitingForThread("reserve", maxThreads_);
    // Every thread runs other requests' work, which may last hours: the wait for one is
    // bounded like a claim's, and answered 503 "busy".
    if (!turnFreed_.wait_for(lk, services::claimWait(), [&] { return turnsTaken_ < maxThreads_; })) {
      RequestScope::noteShortage(RequestScope::Shortage::Pool);
      return fail("no installer thread free in time", std::string(db::kPoolBusy));
    }
  }
  // Still under the lock of the check, so two callers cannot both take the last turn.
  ++turnsTaken_;
  return Turn(this);
}

Status InstallerTasks::runErased([[maybe_unused]] Turn turn, std::string_view name, std::function<void(const CancelToken&)> work) {
  auto wait = std::make_shared<TaskWait>();
  // A wait inside the work that ran out (a claim's keys, a hold ticket) is the request's
  // answer as if it had waited itself: 409 or 503, never 500.
  auto task = [wait, stop = stop_, name = std::string(name), work = std::move(work)] {
    RequestScope::ShortageRelay relay;
    auto failure = runInstallerWork(name, work, stop);
    wait->finish(std::move(failure), relay.noted(), relay.subject());
  };
  RequestScope::release();
  // With the turn a thread is free, or is just done with the work it ran.
  if (!pool_.submit(std::move(task))) return fail("installer tasks are shutting down");
  std::unique_lock lk(wait->mu);
  // No time limit: the closure built by run<T>() writes to a local of its caller, so returning
  // early would leave the worker writing to a dead stack frame.
  wait->cv.wait(lk, [&] { return wait->done; });
  RequestScope::noteShortage(wait->shortage, wait->subject);
  if (wait->failure) return std::unexpected(*wait->failure);
  return ok();
}

namespace {

template <class R>
std::int64_t sweepTable(db::Session& db) {
  auto n = db.updateFieldsWhere<R>(db::where("status IN ('installing', 'migrating')"), {{"status", "error"}});
  if (!n) {
    log::error("failed to mark interrupted installations", {{"table", R::table().name}, {"error", n.error()}});
    return 0;
  }
  if (*n > 0) log::warn("interrupted installations marked as error", {{"table", R::table().name}, {"count", *n}});
  return *n;
}

}  // namespace

// Must run before new installer work starts, since it cannot tell a live "installing" row from an
// abandoned one. With 2 WordPress rows changed and a failed Joomla update it returns 2.
std::int64_t sweepInterruptedInstalls(db::Session& db) {
  return sweepTable<models::WordPressInstallation>(db) + sweepTable<models::JoomlaInstallation>(db);
}

}  // namespace hd::handlers
