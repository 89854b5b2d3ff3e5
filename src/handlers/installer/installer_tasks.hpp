// The task pools of the application installers: long installer work (an agent install, a
// migration, a staging copy) runs on a bounded pool of its own under the process's stop
// token, never under a request's cancel token, so a caller who hangs up stops nothing
// halfway. The request gives its turn away, waits for the work and answers from its result
// as usual; no job routes, no early 202. A tool whose API answers 202 and reports through a
// status table starts its job with detach() instead.
//
// Work a request waits for and detached work (a shop's install may take hours on the agent)
// have a pool each: however many detached jobs wait on agents, they never hold a thread an
// install of another tool needs. Each pool starts threads as its work needs them, up to its
// bound, and lets them end after a minute without work; past the bound, work waits for a
// thread and says so (WARN "installer task waiting for a thread" with "task" and "threads";
// detach() tells its caller, which reports it in its status).
//
//   auto out = tasks_->run<InstallOutcome>("wordpress install", [&](const CancelToken& stop) {
//     return installOnAgent(stop, ...);   // agent calls under `stop`; never touches the Context
//   });
//   if (!out) return http::Failure(c, 500, out.error().msg, "Interner Fehler");
//
// Work a request waits for takes one of the pool's turns, as many as it has threads; a
// request that writes rows or agent objects before its work reserves the turn first
// (`reserve()`, after its in-process name locks and before its claim), so a pool busy with
// other requests' work (installs of hours) answers it 503 "busy" before anything is left:
//
//   auto turn = tasks_->reserve();             // at most claimWait(), then kPoolBusy (503)
//   if (!turn) return http::Failure(c, 500, turn.error().msg, "...");
//   ... the row, the database ...
//   auto out = tasks_->run<InstallOutcome>(std::move(*turn), "wordpress install", work);
//
// A throw inside the work is logged (ERROR "installer task failed" with "task" and "error")
// and comes back as the error; so does a pool that no longer takes work (shutting down).
// `sweepInterruptedInstalls` runs once at start-up: a row left "installing" or "migrating"
// by a process that ended during the work becomes "error", so it can be removed again.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "core/worker_pool.hpp"
#include "db/db.hpp"

namespace hd::handlers {

class InstallerTasks {
 public:
  static constexpr std::size_t kDefaultThreads = 32;          // work a request waits for
  static constexpr std::size_t kDefaultDetachedThreads = 32;  // detached work
  explicit InstallerTasks(CancelToken stop, std::size_t maxThreads = kDefaultThreads,
                          std::size_t maxDetached = kDefaultDetachedThreads);
  ~InstallerTasks();  // waits for the running work
  InstallerTasks(const InstallerTasks&) = delete;
  InstallerTasks& operator=(const InstallerTasks&) = delete;

  // A turn of the pool: while it is held a thread is free for its work.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Turn& operator=(Turn&& o) noexcept {
      if (this != &o) {
        Turn gone(std::move(*this));
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Turn();

   private:
    friend class InstallerTasks;
    explicit Turn(InstallerTasks* owner) : owner_(owner) {}
    InstallerTasks* owner_ = nullptr;
  };
  // Waits for a turn at most services::claimWait() (after RequestScope::release()); then
  // db::kPoolBusy, noted in the request's scope (its 500 is answered 503 "busy").
  Result<Turn> reserve();

  // Runs `work` on the pool and waits for its result (after RequestScope::release()); without
  // a turn it reserves one first.
  template <class T>
  Result<T> run(Turn turn, std::string_view name, std::function<T(const CancelToken&)> work) {
    std::optional<T> out;
    auto st = runErased(std::move(turn), name, [&](const CancelToken& stop) { out.emplace(work(stop)); });
    if (!st) return std::unexpected(st.error());
    return std::move(*out);
  }
  template <class T>
  Result<T> run(std::string_view name, std::function<T(const CancelToken&)> work) {
    auto turn = reserve();
    if (!turn) return std::unexpected(turn.error());
    return run<T>(std::move(*turn), name, std::move(work));
  }
  Status run(std::string_view name, std::function<void(const CancelToken&)> work) {
    auto turn = reserve();
    if (!turn) return std::unexpected(turn.error());
    return runErased(std::move(*turn), name, std::move(work));
  }

  // Starts `work` on the detached pool and returns at once: a job whose request answers
  // before it ends (it reports through a status table of its own), or the tail of an install
  // its answer does not wait for (a certificate request). A throw is logged as in run().
  enum class Detached {
    Started,   // a thread runs it
    Waiting,   // every thread is busy: it starts when one is free
    Refused,   // the pool no longer takes work (shutting down)
  };
  Detached detach(std::string_view name, std::function<void(const CancelToken&)> work);

  // Fires when the process stops: the token the work runs under.
  const CancelToken& stopToken() const { return stop_; }
  // Waits until no work is queued or running (tests).
  void waitIdle() {
    pool_.waitIdle();
    detached_.waitIdle();
  }

 private:
  Status runErased(Turn turn, std::string_view name, std::function<void(const CancelToken&)> work);
  CancelToken stop_;
  std::size_t maxThreads_, maxDetached_;
  std::mutex turnsMu_;
  std::condition_variable turnFreed_;
  std::size_t turnsTaken_ = 0;
  WorkerPool pool_;
  WorkerPool detached_;
};

// Start-up repair: "installing"/"migrating" rows of both installation tables become
// "error" (WARN "interrupted installations marked as error" with "table" and "count").
// Returns the rows changed; a failed update is logged and counts 0.
std::int64_t sweepInterruptedInstalls(db::Session& db);

}  // namespace hd::handlers
