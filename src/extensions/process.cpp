/*
 * Spawns a child through posix_spawnp and follows it to its end on a waiter thread. Start prepares
 * argv, environment, signal state and descriptors, and hands the new pid to that thread, which
 * notices the exit, reaps the child and wakes those who wait. The stop methods share two flags
 * with it under one mutex: BeginStop marks the stop and signals, WaitUntil and Wait sleep until
 * the child is reaped. Stop chains them as SIGTERM, grace, SIGKILL, wait.
 */
#include "extensions/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/request_scope.hpp"

namespace hd::extensions {

// Held by shared_ptr in both the Process and its waiter thread, so the thread works without
// touching the Process object. `mu` guards both flags.
struct Process::State {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;   // reaped
  bool stopping = false;
};

namespace {
namespace proc {

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {}", ::strsignal(WTERMSIG(status)));
  return fmt::format("status {}", status);
}

// The pointers refer into the strings of `v`, so `v` must stay alive and unchanged until the spawn
// call has returned. The closing null ends the array, as exec requires.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace proc
}  // namespace

Result<std::shared_ptr<Process>> Process::Start(const Launch& launch, ExitHook onExit) {
  std::string program = launch.program;
  if (program.empty()) return fail("exec: no command");
  // A relative path with a slash is tied to the extension's directory: "bin/run" in "/srv/x"
  // becomes "/srv/x/bin/run". A bare word stays as it is for the PATH search.
  if (program.find('/') != std::string::npos && program.front() != '/') program = launch.dir + "/" + program;

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), launch.args.begin(), launch.args.end());
  std::vector<std::string> env = launch.env;
  auto cargv = proc::cstrings(argv);
  auto cenv = proc::cstrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // Fresh signal state (the server ignores SIGPIPE and blocks nothing the child should).
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child leader of a new group whose id equals its pid, which is what lets
  // kill(-pid) reach its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_addchdir_np(&fa, launch.dir.c_str());
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // Descriptor 2 copies 1, so this must follow the open of 1.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failf("fork/exec {}: {}", program, std::strerror(rc));

  std::shared_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->state_ = std::make_shared<State>();
  p->waiter_ = std::thread([pid, st = p->state_, onExit = std::move(onExit)] {
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the zombie, so the pid stays reserved until the lock
    // below is held.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    int status = 0;
    bool stopped;
    {
      std::lock_guard lk(st->mu);
      // Still unreaped, so the group id cannot have been reused: clear out what the child
      // left running (a stop must leave nothing serving the port or socket).
      if (st->stopping) ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      st->exited = true;
      stopped = st->stopping;
    }
    st->cv.notify_all();
    // Called after the lock is released, so a hook may query exited() without deadlocking.
    if (!stopped && onExit) onExit(pid, proc::describeStatus(status));
  });
  return p;
}

bool Process::exited() const {
  std::lock_guard lk(state_->mu);
  return state_->exited;
}

void Process::BeginStop(int sig) {
  std::lock_guard lk(state_->mu);
  if (state_->exited) return;
  // Set before the signal and under the lock, so the waiter sees the end as a requested stop and
  // skips the exit hook.
  state_->stopping = true;
  ::kill(-pid_, sig);
}

bool Process::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  RequestScope::release();
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_until(lk, deadline, [&] { return state_->exited; });
}

void Process::Wait() {
  RequestScope::release();
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->exited; });
}

void Process::Stop(std::chrono::milliseconds grace) {
  BeginStop(SIGTERM);
  if (WaitUntil(std::chrono::steady_clock::now() + grace)) return;
  BeginStop(SIGKILL);
  Wait();
}

Process::~Process() {
  // With zero grace, SIGKILL follows SIGTERM almost at once. The join is needed because destroying
  // a joinable std::thread terminates the program.
  if (!exited()) Stop(std::chrono::milliseconds(0));
  if (waiter_.joinable()) waiter_.join();
}

}  // namespace hd::extensions
