#include "support/test_env.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/worker_pool.hpp"
#include "db/pool.hpp"
#include "support/dns_server.hpp"

extern char** environ;

namespace hd::test {

namespace {

// Background tasks (webhook deliveries, last-used stamps) still running when a test process
// ends would be reported as leaks: let them finish before the process exits.
class DrainBackgroundTasks : public ::testing::Environment {
 public:
  void TearDown() override { backgroundPool().waitIdle(); }
};
[[maybe_unused]] ::testing::Environment* const kDrainBackgroundTasks =
    ::testing::AddGlobalTestEnvironment(new DrainBackgroundTasks);
std::string envOr(const char* k, const char* def) {
  const char* v = std::getenv(k);
  return v && *v ? v : def;
}
}  // namespace

bool haveTestDB() { return std::getenv("HOSTDECK_TEST_DB_PORT") != nullptr; }

Config testDBConfig(const std::string& dbname) {
  Config c;
  c.DBHost = envOr("HOSTDECK_TEST_DB_HOST", "127.0.0.1");
  c.DBPort = envOr("HOSTDECK_TEST_DB_PORT", "5432");
  c.DBUser = envOr("HOSTDECK_TEST_DB_USER", "postgres");
  c.DBPassword = envOr("HOSTDECK_TEST_DB_PASSWORD", "test");
  c.DBName = dbname;
  c.DBSSLMode = "disable";
  c.JWTSecret = "test-secret";
  c.ServerPort = "0";
  c.AppEnv = "test";
  return c;
}

std::string createScratchDB(const std::string& prefix) {
  static std::atomic<int> seq{0};
  std::string name = fmt::format("{}_{}_{}", prefix, ::getpid(), seq++);
  pqxx::connection c(db::conninfo(testDBConfig("postgres")));
  pqxx::nontransaction tx(c);
  tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name));
  tx.exec("CREATE DATABASE " + tx.quote_name(name));
  return name;
}

void dropDB(const std::string& name) {
  try {
    pqxx::connection c(db::conninfo(testDBConfig("postgres")));
    pqxx::nontransaction tx(c);
    tx.exec("DROP DATABASE IF EXISTS " + tx.quote_name(name) + " WITH (FORCE)");
  } catch (...) {
  }
}

// Between this call and the child's bind the port is free for anyone: an outgoing connection
// of any process on the machine may take it as its source port, and the child's bind then
// fails after its "listening" line. A connection to the port, closed from the port's side
// first, leaves it in TIME_WAIT for a minute, which keeps the kernel from handing it to
// connections and to binds of port 0, while a server that binds it with SO_REUSEADDR (ours,
// the fake agent, nginx, sshd) still may.
unsigned short freePort() {
  int lis = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lis, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lis, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lis, 1) != 0 ||
      ::getsockname(lis, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(lis);
    throw std::runtime_error(fmt::format("freePort: {}", std::strerror(errno)));
  }
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int accepted = -1;
  if (::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) accepted = ::accept(lis, nullptr, nullptr);
  if (accepted >= 0) ::close(accepted);  // first: the TIME_WAIT stays on the port's side
  ::close(client);
  ::close(lis);
  return ntohs(a.sin_port);
}

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> env) {
  // Everything the child needs is built before the fork: other threads of this process (a
  // server under test) may hold the allocator's lock at that moment, and a child that
  // allocates then hangs before it ever runs the program.
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  // Sanitizer settings travel with the child so its reports reach our output.
  for (char** p = environ; *p; ++p)
    if (std::strncmp(*p, "ASAN_", 5) == 0 || std::strncmp(*p, "UBSAN_", 6) == 0 || std::strncmp(*p, "LSAN_", 5) == 0)
      e.push_back(*p);
  e.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(fds[1], 1);  // the duplicates do not carry O_CLOEXEC
    ::dup2(fds[1], 2);
    ::execve(a[0], a.data(), e.data());
    _exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
  ::fcntl(out_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void ChildProcess::pump(std::chrono::milliseconds timeout) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
}

std::optional<std::string> ChildProcess::waitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen].find(needle) != std::string::npos) return lines_[seen];
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return std::nullopt;
    pump(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                                             std::chrono::milliseconds(100)));
    if (!status_) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pump(std::chrono::milliseconds(50));
      }
    } else if (seen == lines_.size()) {
      pump(std::chrono::milliseconds(10));
      if (seen == lines_.size()) return std::nullopt;
    }
  }
}

std::vector<std::string> ChildProcess::lines() {
  pump(std::chrono::milliseconds(0));
  return lines_;
}

void ChildProcess::signal(int sig) { ::kill(pid_, sig); }

bool ChildProcess::exited() {
  int st;
  if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  pump(std::chrono::milliseconds(0));
  return status_.has_value();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pump(std::chrono::milliseconds(50));
      return std::nullopt;
    }
    pump(std::chrono::milliseconds(20));
  }
  pump(std::chrono::milliseconds(50));
  return status_;
}

std::vector<std::string> serverEnv(const std::string& dbname, unsigned short port,
                                   const std::vector<std::string>& extra) {
  auto c = testDBConfig(dbname);
  std::vector<std::string> env = {
      "DB_HOST=" + c.DBHost, "DB_PORT=" + c.DBPort,         "DB_USER=" + c.DBUser,
      "DB_PASSWORD=" + c.DBPassword, "DB_NAME=" + dbname, "JWT_SECRET=test-secret",
      "SERVER_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin",
  };
  // The server asks the test's resolvers, never a public one.
  keepDNSLocal();
  for (const char* k : {"DNS_CHECK_RESOLVER", "DNS_HOST_RESOLVER"}) env.push_back(std::string(k) + "=" + std::getenv(k));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string rawExchange(unsigned short port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  std::string out;
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

SimpleResponse parseResponse(const std::string& raw) {
  SimpleResponse r;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  r.headers = raw.substr(0, end + 2);
  std::string rest = raw.substr(end + 4);
  std::string lower = r.headers;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    std::size_t pos = 0;
    for (;;) {
      auto eol = rest.find("\r\n", pos);
      if (eol == std::string::npos) break;
      std::size_t len = std::strtoul(rest.substr(pos, eol - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      r.body += rest.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
  } else {
    r.body = rest;
  }
  return r;
}

SimpleResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                           const std::string& body, const std::vector<std::string>& headers,
                           std::chrono::milliseconds timeout) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseResponse(rawExchange(port, req, timeout));
}

}  // namespace hd::test
