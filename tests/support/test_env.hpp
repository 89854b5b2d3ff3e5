// Shared test helpers: the test PostgreSQL started by scripts/test, child processes of the
// server binary, and a raw loopback HTTP client for wire-level checks.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"

namespace hd::test {

// Connection settings of the test PostgreSQL; GTEST_SKIP when none is configured.
bool haveTestDB();
Config testDBConfig(const std::string& dbname = "postgres");
// Creates a fresh empty database with a unique name and returns its name.
std::string createScratchDB(const std::string& prefix);
void dropDB(const std::string& name);

// A TCP port on 127.0.0.1 nobody listens on (right now).
unsigned short freePort();

class ChildProcess {
 public:
  // Starts `argv` with exactly `env` as its environment; its stdout and stderr are captured.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for an output line containing `needle`; returns it, or nullopt on time-out/exit.
  std::optional<std::string> waitForLine(const std::string& needle,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<std::string> lines();  // every stdout line read so far
  void signal(int sig);
  // Exit code, or nullopt if it did not end in time (it is then killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int pid() const { return pid_; }

 private:
  void pump(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int out_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Environment entries for the server binary: the test database plus `extra` ("K=V").
std::vector<std::string> serverEnv(const std::string& dbname, unsigned short port,
                                   const std::vector<std::string>& extra = {});

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes.
std::string rawExchange(unsigned short port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

struct SimpleResponse {
  int status = 0;
  std::string headers;  // raw header block
  std::string body;
};
// One HTTP/1.1 request with "Connection: close"; body decoded from chunked or length.
SimpleResponse httpRequest(unsigned short port, const std::string& method, const std::string& target,
                           const std::string& body = {}, const std::vector<std::string>& headers = {});
SimpleResponse parseResponse(const std::string& raw);

}  // namespace hd::test
