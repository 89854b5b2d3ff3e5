// One extension process: started in a process group of its own with an explicit
// environment, a working directory, /dev/null on 0-2 and no other inherited descriptor;
// one waiter thread reaps it. Signals go to the whole group and are sent under the
// waiter's mutex before the child is reaped, so none can reach a recycled pid or group.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace hd::extensions {

class Process {
 public:
  struct Launch {
    std::string program;            // a bare word is looked up on the server's PATH
    std::vector<std::string> args;  // without the program
    std::string dir;                // working directory
    std::vector<std::string> env;   // "NAME=value", exactly the child's environment
  };
  // Called once on the waiter thread when the child ended without being stopped.
  using ExitHook = std::function<void(int pid, const std::string& status)>;

  static Result<std::shared_ptr<Process>> Start(const Launch& launch, ExitHook onExit = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool exited() const;

  // SIGTERM to the group; after `grace` SIGKILL; returns once the child is reaped. Any
  // group member still alive when the child ends gets SIGKILL.
  void Stop(std::chrono::milliseconds grace);
  // The two halves of Stop, for stopping many with one wait.
  void BeginStop(int sig);
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);  // true once reaped
  void Wait();

 private:
  struct State;
  Process() = default;
  int pid_ = -1;
  std::shared_ptr<State> state_;
  std::thread waiter_;
};

}  // namespace hd::extensions
