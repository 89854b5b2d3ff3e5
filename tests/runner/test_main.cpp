// The tests' main. Without options it is gtest's own. With --fork-each-test, each selected
// test runs in a child forked from this process before any test code ran: the child is as
// fresh as a process of its own (static state, its suite's database copy, the leak check at
// its exit), but it skips the start of a large sanitizer binary, which cost more than most
// tests. With --fork-suite, the selected tests run together in one such child (one database
// copy, one leak check), which costs a fraction of a child per test; when that child fails in
// any way (a test, a crash, a leak, the time limit), every test is run again in a child of its
// own, to name the failing or leaking test; the suite fails either way.
// ctest runs one such process per suite (tests/suite_tests.cmake).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "leak_roots.hpp"

namespace hd::test {
// tests/support/held_across_check.cpp
void checkNothingHeldAcrossAgentCalls();
}  // namespace hd::test

// The leak checker's entry, present only in sanitizer builds.
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace {

constexpr std::string_view kForkFlag = "--fork-each-test";
constexpr std::string_view kForkSuiteFlag = "--fork-suite";
// A test that runs longer is ended and counted as failed (ctest's limit of one test before).
constexpr int kTestTimeLimitSeconds = 300;
// Exit code of a child whose test was skipped.
constexpr int kSkippedExit = 77;

// gtest's glob: '*' any run, '?' one character.
bool globMatch(std::string_view pat, std::string_view s) {
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p, ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++, mark = i;
    } else if (star != std::string_view::npos) {
      p = star + 1, i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

bool anyGlob(std::string_view list, std::string_view s) {
  while (true) {
    auto colon = list.find(':');
    if (globMatch(list.substr(0, colon), s)) return true;
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

// gtest's filter: positive globs, then '-' and negative globs.
bool filterMatch(std::string_view filter, std::string_view name) {
  auto dash = filter.find('-');
  std::string_view pos = filter.substr(0, dash);
  if (pos.empty()) pos = "*";
  if (!anyGlob(pos, name)) return false;
  return dash == std::string_view::npos || !anyGlob(filter.substr(dash + 1), name);
}

// A process's end (a test child's, or the runner's own): its static destructors, then the
// leak check, then _exit. What exit() would do after that only unregisters the sanitizers'
// globals of every module, a third of a child's cost and over half a second at the runner's
// end; the check itself is the same one the runtime makes at exit. Any other exit still gets
// the leak roots for the runtime's own check.
int fastExitCode = -1;
void endProcess() {
  hd::test::registerLeakRoots();
  if (fastExitCode < 0) return;
  if (__lsan_do_leak_check) __lsan_do_leak_check();  // on a leak it ends the process with its exit code
  std::fflush(nullptr);
  ::_exit(fastExitCode);
}
// Registered before every other static object's destructor, so it runs after all of them.
struct ProcessEndHook {
  ProcessEndHook() { std::atexit(endProcess); }
};
__attribute__((init_priority(101))) ProcessEndHook processEndHook;

std::vector<std::string> selectedTests() {
  const std::string filter = GTEST_FLAG_GET(filter);
  const bool disabledToo = GTEST_FLAG_GET(also_run_disabled_tests);
  std::vector<std::string> names;
  auto* ut = ::testing::UnitTest::GetInstance();
  for (int i = 0; i < ut->total_test_suite_count(); ++i) {
    const auto* suite = ut->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) {
      const auto* t = suite->GetTestInfo(j);
      std::string name = std::string(suite->name()) + "." + t->name();
      bool disabled = std::string_view(suite->name()).starts_with("DISABLED_") ||
                      std::string_view(t->name()).starts_with("DISABLED_");
      if ((!disabled || disabledToo) && filterMatch(filter, name)) names.push_back(std::move(name));
    }
  }
  return names;
}

// Waits for the child's end without polling; kills it at the time limit. Returns the wait status.
int waitChild(pid_t pid, int limitSeconds) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    pollfd p{pfd, POLLIN, 0};
    int r;
    while ((r = ::poll(&p, 1, limitSeconds * 1000)) < 0 && errno == EINTR) {
    }
    if (r == 0) {
      std::fprintf(stderr, "test runner: time limit of %d s reached, ending the test\n", limitSeconds);
      ::kill(pid, SIGKILL);
    }
    ::close(pfd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the tests `filter` selects in a forked child; returns the child's wait status. The
// child exits 0 when they passed, kSkippedExit when every one of them was skipped.
int runInChild(const std::string& filter, int limitSeconds) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    GTEST_FLAG_SET(filter, filter);
    int rc = RUN_ALL_TESTS();
    const auto* ut = ::testing::UnitTest::GetInstance();
    if (rc == 0 && ut->test_to_run_count() > 0 && ut->skipped_test_count() == ut->test_to_run_count())
      rc = kSkippedExit;
    fastExitCode = rc;
    std::exit(rc);  // static destructors run as at any process end; endProcess() follows them
  }
  return waitChild(pid, limitSeconds);
}

int runEachInChild(const std::vector<std::string>& names) {
  using Clock = std::chrono::steady_clock;
  int failed = 0, skipped = 0;
  std::vector<std::pair<std::string, double>> times;
  const auto all = Clock::now();
  for (const auto& name : names) {
    const auto start = Clock::now();
    int status = runInChild(name, kTestTimeLimitSeconds);
    if (status < 0) return 1;
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    times.emplace_back(name, secs);
    const char* outcome = "passed";
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkippedExit) {
      outcome = "skipped";
      ++skipped;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      outcome = "FAILED";
      ++failed;
      if (WIFSIGNALED(status))
        std::printf("test runner: %s ended by signal %d\n", name.c_str(), WTERMSIG(status));
      else
        std::printf("test runner: %s exited with %d\n", name.c_str(), WEXITSTATUS(status));
    }
    std::printf("test runner: %-8s %s (%.2f s)\n", outcome, name.c_str(), secs);
  }
  double total = std::chrono::duration<double>(Clock::now() - all).count();
  std::printf("test runner: %zu tests, %d failed, %d skipped, %.2f s\n", names.size(), failed, skipped, total);
  // ctest counts the entry as skipped only when nothing ran (its SKIP_REGULAR_EXPRESSION).
  if (!names.empty() && skipped == static_cast<int>(names.size())) std::printf("test runner: every test skipped\n");
  std::fflush(stdout);
  return failed ? 1 : 0;
}

// All tests in one child; each in a child of its own when that one fails.
int runSuiteInChild(const std::vector<std::string>& names) {
  if (names.empty()) return runEachInChild(names);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::string filter;
  for (const auto& name : names) filter += (filter.empty() ? "" : ":") + name;
  const int status = runInChild(filter, kTestTimeLimitSeconds * static_cast<int>(names.size()));
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (status >= 0 && WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kSkippedExit)) {
    const bool allSkipped = WEXITSTATUS(status) == kSkippedExit;
    std::printf("test runner: %zu tests in one process, %s, %.2f s\n", names.size(),
                allSkipped ? "every one skipped" : "none failed", secs);
    if (allSkipped) std::printf("test runner: every test skipped\n");
    std::fflush(stdout);
    return 0;
  }
  if (status >= 0 && WIFSIGNALED(status))
    std::printf("test runner: the suite's process ended by signal %d\n", WTERMSIG(status));
  else if (status >= 0)
    std::printf("test runner: the suite's process exited with %d\n", WEXITSTATUS(status));
  std::printf("test runner: running each test in a process of its own\n");
  const int alone = runEachInChild(names);
  // A suite that fails together but passes test by test hides an order fault (a row an
  // earlier test left, a thread it leaked): it fails all the same.
  if (alone == 0)
    std::printf("test runner: FAILED: every test passes alone, but not together in one process\n");
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool forkEach = false, forkSuite = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == kForkFlag)
      forkEach = true;
    else if (argv[i] == kForkSuiteFlag)
      forkSuite = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  ::testing::InitGoogleTest(&argc, argv);
  hd::test::checkNothingHeldAcrossAgentCalls();
  int rc;
  if (!(forkEach || forkSuite) || GTEST_FLAG_GET(list_tests)) {
    rc = RUN_ALL_TESTS();
  } else {
    hd::test::prepareLeakRoots();  // once, inherited by every child
    rc = forkEach ? runEachInChild(selectedTests()) : runSuiteInChild(selectedTests());
  }
  fastExitCode = rc;
  std::exit(rc);
}
