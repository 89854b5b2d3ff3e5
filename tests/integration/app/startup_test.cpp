// Black-box start-up and shutdown of the server binary.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

// Runs the server binary as a child process against a scratch database of its own and judges it
// from outside, by its log lines, its HTTP replies and its exit code. A test picks a port, passes
// it in the child's environment and waits for a known log line before going on. The "HTTP server
// listening" line is written just before the socket listens, so tests that need a reply then poll
// /health until one arrives. Log contents are compared after the child has exited, or through
// waitForLine while it still runs.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp with db_ still empty. GoogleTest calls TearDown even then, so
    // the emptiness check there keeps it from dropping a database that was never created.
    if (!haveTestDB()) GTEST_SKIP() << "no test database";
    db_ = createScratchDB("startup");
  }
  void TearDown() override {
    if (!db_.empty()) dropDB(db_);
  }
  std::string db_;
};

// Pulls the msg text out of each JSON log line by plain search; lines without one are left out, so
// indexes here are not line numbers. The marker is 7 characters long: in {"msg":"abc"} it is found
// at 1, the text starts at 8, the closing quote is at 11 and the length is 11 - 1 - 7 = 3. An
// escaped quote inside a message would end the text early.
std::vector<std::string> msgs(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (auto& l : lines) {
    auto p = l.find("\"msg\":\"");
    if (p == std::string::npos) continue;
    auto e = l.find('"', p + 7);
    out.push_back(l.substr(p + 7, e - p - 7));
  }
  return out;
}

TEST_F(Startup, ServesHealthAndStopsGracefullyOnSIGTERM) {
  auto port = freePort();
  ChildProcess p({test::serverBinary()}, serverEnv(db_, port));
  auto listening = p.waitForLine("HTTP server listening");
  ASSERT_TRUE(listening) << ::testing::PrintToString(p.lines());
  EXPECT_NE(listening->find("\"addr\":\":" + std::to_string(port) + "\""), std::string::npos);

  SimpleResponse r;
  // Any status ends the polling, so a wrong one fails at the check below instead of using up the
  // wait.
  eventually([&] { return (r = httpRequest(port, "GET", "/health")).status != 0; });
  EXPECT_EQ(r.status, 200);
  std::string want = fmt::format(R"({{"data":{{"status":"ok","version":"{}"}},"error":null,"message":"OK"}})",
                                 HOSTDECK_VERSION);
  EXPECT_EQ(r.body, want);

  // Waiting for the log line between the two signals makes sure the first has been taken up. Sent
  // back to back, two pending SIGTERMs could merge into one and the second would test nothing.
  p.signal(SIGTERM);
  EXPECT_TRUE(p.waitForLine("shutdown signal received"));
  p.signal(SIGTERM);  // a second signal changes nothing
  EXPECT_EQ(p.wait(), 0);
  auto m = msgs(p.lines());
  // Index of the first occurrence, or m.size() when the message is absent. A missing left side
  // therefore fails an EXPECT_LT, but a missing right side would pass it.
  auto pos = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) - m.begin(); };
  // Rules out the absent case for the last message. The chain listening < shutdown < stopped
  // further down then proves the other two present as well, and m.front() has an element to read.
  ASSERT_LT(pos("server stopped gracefully"), static_cast<long>(m.size())) << ::testing::PrintToString(m);
  EXPECT_EQ(m.front(), "starting Velmora Hostdeck management-api");
  EXPECT_LT(pos("database connected"), pos("HTTP server listening"));
  // The workers run before the first connection is accepted.
  for (auto w : {"traffic worker started", "metrics worker started", "disk usage worker started"})
    EXPECT_LT(pos(w), pos("HTTP server listening")) << w;
  EXPECT_LT(pos("notification defaults seeded"), pos("HTTP server listening"));
  EXPECT_LT(pos("HTTP server listening"), pos("shutdown signal received"));
  EXPECT_LT(pos("shutdown signal received"), pos("server stopped gracefully"));
  // JSON lines only, beside the database layer's own plain-text lines outside production
  // (a statement slower than 200 ms on a loaded machine).
  for (auto& l : p.lines())
    if (l.find(" [db] ") == std::string::npos) {
      EXPECT_EQ(l.front(), '{') << l;
    }
}

// Reads the state letter from /proc/<pid>/stat, which looks like "42 (name) S 1 ...". The name may
// itself contain spaces or parentheses, hence the search for the last ')'; the state stands two
// characters after it. A child that has exited but was not yet waited for still has an entry, with
// state Z, and counts as not running. If the entry is gone, the text is empty and the result is
// false.
bool processRunning(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Out of descriptors, the listener waits instead of spinning and logs the shortage once;
// once connections go away it serves again.
TEST_F(Startup, RunningOutOfDescriptorsPausesTheListener) {
  auto port = freePort();
  // prlimit sets the soft and hard limit and then replaces itself with the server, so the pid and
  // the signals below belong to the server.
  ChildProcess p({"/usr/bin/prlimit", "--nofile=64:64", test::serverBinary()}, serverEnv(db_, port));
  ASSERT_TRUE(p.waitForLine("HTTP server listening")) << ::testing::PrintToString(p.lines());
  // Kept in a local so that both iterators come from one container and limit stays valid while the
  // child goes on logging.
  const auto started = p.lines();
  auto limit = std::find_if(started.begin(), started.end(),
                            [](const std::string& l) { return l.find("\"open file limit\"") != std::string::npos; });
  ASSERT_NE(limit, started.end());
  EXPECT_NE(limit->find("\"limit\":64"), std::string::npos) << *limit;

  SimpleResponse r;  // the line comes just before the socket listens
  eventually([&] { return (r = httpRequest(port, "GET", "/health")).status != 0; });
  ASSERT_EQ(r.status, 200);

  std::vector<int> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // 100 connections exceed the 64 descriptors whatever else the server has open. connect still
  // succeeds for those not accepted, because the kernel completes the handshake while they wait in
  // the listen queue.
  for (int i = 0; i < 100; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  EXPECT_TRUE(p.waitForLine("http: accept paused", std::chrono::seconds(10)));
  // The shortage itself is what is tested: a listener that spun or logged each retry would
  // show it only while the descriptors stay taken, so they stay taken for a stretch of
  // several pauses (the "accept resumed" line below counts them).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(processRunning(p.pid()));

  for (int fd : idle) ::close(fd);
  // r still holds the 200 from before the shortage; clearing it means that only a new reply can
  // satisfy the check.
  r = SimpleResponse{};
  eventually([&] { return (r = httpRequest(port, "GET", "/health")).status == 200; });
  EXPECT_EQ(r.status, 200);
  auto resumed = p.waitForLine("http: accept resumed", std::chrono::seconds(5));
  ASSERT_TRUE(resumed);
  auto pauses = resumed->find("\"pauses\":");
  ASSERT_NE(pauses, std::string::npos) << *resumed;
  // The marker "pauses": is 9 characters long, so atoi starts at the number and stops at the first
  // non-digit.
  EXPECT_GE(std::atoi(resumed->c_str() + pauses + 9), 2) << "the listener retried while out of descriptors";
  EXPECT_TRUE(processRunning(p.pid()));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  // Counts paused and resumed lines together; four leaves room for two such pairs, while a line
  // for each retry would go over it.
  std::size_t acceptLines = 0;
  for (const auto& l : p.lines()) acceptLines += l.find("http: accept") != std::string::npos ? 1 : 0;
  EXPECT_LE(acceptLines, 4u) << ::testing::PrintToString(p.lines());
  EXPECT_LE(p.lines().size(), 100u);
}

TEST_F(Startup, FatalStartErrorsExitWithCodeOne) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string wantMsg;
  };
  auto port = freePort();
  auto noSecret = serverEnv(db_, port);
  std::erase_if(noSecret, [](auto& e) { return e.starts_with("JWT_SECRET="); });
  auto badDB = serverEnv(db_, port, {});
  // Only an entry that is already there is replaced. The new port comes from freePort, so no
  // database is expected to answer on it.
  for (auto& e : badDB)
    if (e.starts_with("DB_PORT=")) e = "DB_PORT=" + std::to_string(freePort());
  Case cases[] = {
      {"missing secret", noSecret, "failed to load configuration"},
      {"unreachable database", badDB, "failed to connect to database"},
  };
  for (auto& tc : cases) {
    ChildProcess p({test::serverBinary()}, tc.env);
    EXPECT_EQ(p.wait(), 1) << tc.name;
    auto lines = p.lines();
    auto m = msgs(lines);
    EXPECT_NE(std::find(m.begin(), m.end(), tc.wantMsg), m.end()) << tc.name << ::testing::PrintToString(lines);
    EXPECT_EQ(std::find(m.begin(), m.end(), "HTTP server listening"), m.end()) << tc.name;
  }
  // msgs drops the other fields of a line, so the detailed reason is checked on the raw line of a
  // further run. waitForLine is called after the exit here and searches what the child has already
  // written.
  ChildProcess p({test::serverBinary()}, noSecret);
  p.wait();
  auto line = p.waitForLine("failed to load configuration");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("config validation failed: required environment variable JWT_SECRET is not set"),
            std::string::npos);

  // A resolver address that cannot be read stops the start, naming its variable.
  for (const std::string var : {"DNS_CHECK_RESOLVER", "DNS_HOST_RESOLVER"}) {
    SCOPED_TRACE(var);
    auto env = serverEnv(db_, port);
    // If serverEnv did not set the variable, this loop would change nothing and the start would
    // not be refused.
    for (auto& e : env)
      if (e.starts_with(var + "=")) e = var + "=resolver.example";
    ChildProcess bad({test::serverBinary()}, env);
    EXPECT_EQ(bad.wait(), 1);
    auto err = bad.waitForLine("failed to load configuration");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("config validation failed: " + var + ": invalid resolver address"), std::string::npos) << *err;
  }
}

TEST_F(Startup, TakenPortIsAServingError) {
  auto port = freePort();
  ChildProcess first({test::serverBinary()}, serverEnv(db_, port));
  ASSERT_TRUE(first.waitForLine("HTTP server listening"));
  // The first server must really answer before the second starts; its log line alone would leave a
  // moment in which the second could take the port.
  EXPECT_TRUE(eventually([&] { return httpRequest(port, "GET", "/health").status != 0; }));
  ChildProcess second({test::serverBinary()}, serverEnv(db_, port));
  EXPECT_EQ(second.wait(), 1);
  auto err = second.waitForLine("HTTP server error");
  ASSERT_TRUE(err) << ::testing::PrintToString(second.lines());
  EXPECT_NE(err->find("address already in use"), std::string::npos) << *err;
  // The failed run logs this line too, as it precedes the attempt to listen. It is no proof that a
  // server is serving.
  EXPECT_TRUE(second.waitForLine("HTTP server listening"));
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace hd::test
