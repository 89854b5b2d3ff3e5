// Large agent answers held by one customer, for bench/server_liveness.sh: its managed server's
// agent in a process of its own (what that agent keeps for the answers it sends does not count
// in the server's resident size), and clients that ask for answers and never read them.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fake-agent/fake_agent.hpp"
#include "live_server.hpp"

extern char** environ;

namespace hd::bench {

// The first argument that makes this program serve as the held answers' agent; a second of
// kSteadyReadsArg makes its file reads steady ones.
inline constexpr std::string_view kAgentProcessArg = "agent-process";
inline constexpr std::string_view kSteadyReadsArg = "steady-reads";

// A file read of about 16 MiB (the bound of file contents) sent to its 15th MiB, then nothing
// until past the server's 30 s limit on the call.
inline fake::Reply stalledFileRead() {
  auto r = fake::Reply::generatedJSON((16u << 20) - 32);
  r.streamChunk = 15u << 20;
  r.streamPause = std::chrono::seconds(35);
  return r;
}

// A file read of about 16 MiB sent steadily, 512 KiB every 0.1 s: whole in about 3 s, never a
// pause near the server's 5 s that marks a server slow or a read stalled.
inline fake::Reply steadyFileRead() {
  auto r = fake::Reply::generatedJSON((16u << 20) - 32);
  r.streamChunk = 512u << 10;
  r.streamPause = std::chrono::milliseconds(100);
  return r;
}

// A screenshot of 16 MiB, sent at once.
inline fake::Reply largeScreenshot() {
  auto r = fake::Reply::generated(16u << 20, 64 * 1024, std::chrono::milliseconds(0), "image/png");
  r.streamFill = 'x';
  return r;
}

// This program as that agent: reads its token from stdin's first line, prints "<port>
// <fingerprint>", reads a site's user from the second line, then answers every screenshot of
// that site and every file read as above (stalled, or steady with `steadyReads`; scripts kept in
// stock ahead of the requests) until stdin ends.
inline int serveAgentProcess(bool steadyReads) {
  char token[256] = {}, user[256] = {};
  if (std::scanf("%255s", token) != 1) return 2;
  fake::Options fo;
  fo.token = token;
  fo.threads = 8;
  auto agent = fake::FakeAgent::start(fo);
  if (!agent) {
    std::fprintf(stderr, "agent process: %s\n", agent.error().msg.c_str());
    return 1;
  }
  std::printf("%u %s\n", static_cast<unsigned>((*agent)->port()), (*agent)->fingerprint().c_str());
  std::fflush(stdout);
  if (std::scanf("%255s", user) != 1) return 2;
  const std::string shotPath = fmt::format("/api/v1/sites/{}/screenshot", user), readPath = "/api/v1/filemanager/read";
  std::atomic<bool> stop{false};
  std::thread stock([&] {
    std::size_t shots = 0, reads = 0;
    while (!stop.load()) {
      for (auto n = (*agent)->requests("GET", shotPath).size(); shots < n + 16; ++shots)
        (*agent)->script("GET", shotPath, largeScreenshot());
      for (auto n = (*agent)->requests("GET", readPath).size(); reads < n + 16; ++reads)
        (*agent)->script("GET", readPath, steadyReads ? steadyFileRead() : stalledFileRead());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int c; (c = std::getchar()) != EOF;) {
  }
  stop = true;
  stock.join();
  (*agent)->stop();
  return 0;
}

// The agent above, started as a child of this program; it ends with the object.
class AgentProcess {
 public:
  explicit AgentProcess(const std::string& token, bool steadyReads = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string self = "/proc/self/exe", arg(kAgentProcessArg), steady(kSteadyReadsArg);
    char* argv[] = {self.data(), arg.data(), steadyReads ? steady.data() : nullptr, nullptr};
    if (::posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ) != 0) fail("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild_ = in[1];
    tell(token);
    std::string got;
    for (char c; got.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1;) got += c;
    ::close(out[0]);
    unsigned port = 0;
    char fingerprint[128] = {};
    if (std::sscanf(got.c_str(), "%u %127s", &port, fingerprint) != 2) fail("agent process start");
    port_ = static_cast<unsigned short>(port);
    fingerprint_ = fingerprint;
  }
  ~AgentProcess() {
    ::close(toChild_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // From now on it answers the screenshots of the site of Linux user `siteUser`.
  void answer(const std::string& siteUser) { tell(siteUser); }

  std::string baseURL() const { return fmt::format("https://127.0.0.1:{}", port_); }
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }
  void tell(const std::string& word) {
    const auto line = word + "\n";
    if (::write(toChild_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write");
  }

  pid_t pid_ = 0;
  int toChild_ = -1;
  unsigned short port_ = 0;
  std::string fingerprint_;
};

// Clients of `who` that ask for `target` and never read the answer, from an address of their
// own (127.0.0.2: the server bounds connections per address). Each of `clients` threads has
// one request under way at a time: once its answer begins (the handler is done and the answer
// waits on its reader) the connection is kept unread and the next one opened, so as many are
// held as the server lets in. Until the object ends.
class UnreadAnswers {
 public:
  UnreadAnswers(unsigned short port, const BenchTenant& who, std::string target, int clients)
      : port_(port),
        request_(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\nConnection: close\r\n\r\n",
                             target, who.token)) {
    for (int i = 0; i < clients; ++i) threads_.emplace_back([this] { openOneAfterAnother(); });
  }
  ~UnreadAnswers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (int fd : held_) ::close(fd);
  }
  UnreadAnswers(const UnreadAnswers&) = delete;
  UnreadAnswers& operator=(const UnreadAnswers&) = delete;

  // The status each answer began with; 0: the connection closed without one.
  std::map<int, int> answers() {
    std::lock_guard lk(mu_);
    return answers_;
  }

 private:
  int status(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_.load()) {
      const int n = ::poll(&p, 1, 200);
      if (n < 0) return 0;
      if (n == 0) continue;
      char head[12];
      if (::recv(fd, head, sizeof head, MSG_PEEK | MSG_WAITALL) != static_cast<ssize_t>(sizeof head)) return 0;
      if (std::string_view(head, 9) != "HTTP/1.1 ") return 0;
      return std::atoi(std::string(head + 9, 3).c_str());
    }
    return -1;
  }
  void openOneAfterAnother() {
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    while (!stop_.load()) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int got = 0;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
          ::send(fd, request_.data(), request_.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request_.size()))
        got = status(fd);
      if (got < 0) {  // stopped while waiting
        ::close(fd);
        return;
      }
      {
        std::lock_guard lk(mu_);
        ++answers_[got];
        if (got == 200) {
          held_.push_back(fd);
          continue;
        }
      }
      ::close(fd);
      // Refused or closed: again a little later, as a client would.
      std::this_thread::sleep_for(std::chrono::milliseconds(got == 429 ? 20 : 100));
    }
  }

  unsigned short port_;
  std::string request_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<int, int> answers_;
  std::vector<int> held_;
  std::vector<std::thread> threads_;
};

}  // namespace hd::bench
