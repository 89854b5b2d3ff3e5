#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "services/importer/host_key_store.hpp"
#include "services/importer/ssh_client.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/ssh_server.hpp"
#include "support/test_env.hpp"

namespace hd::services::importer {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;

constexpr const char* kFirstUse = "import: SSH host key recorded on first use";

std::string sshClientTestRead(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool sshdSaw(test::TestSSHServer& sshd, const std::string& needle) {
  auto lines = sshd.log();
  return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(needle) != std::string::npos; });
}

class SSHClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::TestSSHServer::skipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(sshd.running());
    char tmpl[] = "/tmp/hdknown.XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    storeDir = tmpl;
  }
  void TearDown() override {
    if (!storeDir.empty()) fs::remove_all(storeDir);
  }

  Result<SSHClient> dialPassword(const std::string& password, SSHLimits limits = {},
                                 const CancelToken& cancel = CancelToken::none()) {
    return SSHClient::NewSSHClientPassword(store(), cancel, "127.0.0.1", sshd.portText(), sshd.user(), password,
                                           limits);
  }
  const HostKeyStore& store() {
    if (!keys) keys = std::make_unique<HostKeyStore>(storeDir / "import");
    return *keys;
  }
  std::string dialPrefix() const { return "SSH dial 127.0.0.1:" + sshd.portText() + ": "; }

  test::TestSSHServer sshd;
  fs::path storeDir;
  std::unique_ptr<HostKeyStore> keys;
};

TEST_F(SSHClientTest, PasswordLogins) {
  auto good = dialPassword(sshd.password());
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_EQ(good->user(), sshd.user());
  EXPECT_EQ(good->run("echo hello").value_or("?"), "hello\n");

  auto bad = dialPassword(sshd.password() + "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, dialPrefix() + "login rejected");
}

TEST_F(SSHClientTest, EveryKeyForm) {
  for (auto form : {"openssh-ed25519", "openssh-rsa", "openssh-ecdsa", "pkcs1-rsa", "pkcs8-rsa", "pkcs8-ed25519",
                    "sec1-ec"}) {
    auto key = test::makeSSHTestKey(form);
    sshd.authorize(key.publicLine);
    auto c = SSHClient::NewSSHClientKey(store(), CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(),
                                        key.privateKey);
    ASSERT_TRUE(c) << form << ": " << c.error().msg;
    EXPECT_EQ(c->run("echo ok").value_or("?"), "ok\n") << form;
  }
  // A key sshd does not know is rejected like a wrong password.
  auto stranger = test::makeSSHTestKey("openssh-ed25519");
  auto c = SSHClient::NewSSHClientKey(store(), CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(),
                                      stranger.privateKey);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().msg, dialPrefix() + "login rejected");
}

TEST_F(SSHClientTest, EncryptedOrBrokenKeysFailBeforeAnyTraffic) {
  struct Case {
    const char* form;
    const char* passphrase;
    std::string text;
  };
  std::vector<Case> cases = {{"openssh-ed25519", "pw", {}}, {"pkcs1-rsa", "pw", {}}, {"pkcs8-ed25519", "pw", {}},
                             {"none", "", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
                             {"none", "", ""}};
  for (auto& c : cases) {
    std::string text = c.text.empty() && std::string_view(c.form) != "none"
                           ? test::makeSSHTestKey(c.form, c.passphrase).privateKey
                           : c.text;
    auto got = SSHClient::NewSSHClientKey(store(), CancelToken::none(), "127.0.0.1", sshd.portText(), sshd.user(),
                                          text);
    ASSERT_FALSE(got) << c.form;
    EXPECT_TRUE(got.error().msg.starts_with("parse private key: ")) << got.error().msg;
    if (*c.passphrase) {
      EXPECT_NE(got.error().msg.find("passphrase"), std::string::npos) << got.error().msg;
    }
  }
  EXPECT_FALSE(sshdSaw(sshd, "Connection from"));
}

TEST_F(SSHClientTest, Commands) {
  auto c = dialPassword(sshd.password());
  ASSERT_TRUE(c) << c.error().msg;
  struct Case {
    const char* command;
    const char* want;  // output, or the error text
    bool ok;
  };
  for (auto t : {
           Case{"printf ' a\\n\\n b \\t'", " a\n\n b \t", true},
           Case{"true", "", true},
           Case{"echo out; echo warn >&2", "out\n", true},
           Case{"false || echo fallback | tr a-z A-Z", "FALLBACK\n", true},
           Case{"exit 1", R"(SSH run "exit 1": exit status 1 (stderr: ))", false},
           Case{"echo partial; echo 'no such table' >&2; exit 3",
                "SSH run \"echo partial; echo 'no such table' >&2; exit 3\": exit status 3 (stderr: no such table\n)",
                false},
           Case{"read x; echo \"got:$x\"", "got:\n", true},  // no standard input
       }) {
    auto got = c->run(t.command);
    ASSERT_EQ(got.has_value(), t.ok) << t.command << ": " << (got ? *got : got.error().msg);
    EXPECT_EQ(got ? *got : got.error().msg, t.want) << t.command;
  }
  // Standard error is kept up to 64 KiB in the error.
  auto loud = c->run("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 2");
  ASSERT_FALSE(loud);
  auto& msg = loud.error().msg;
  ASSERT_NE(msg.find("exit status 2 (stderr: eee"), std::string::npos) << msg.substr(0, 200);
  EXPECT_EQ(msg.substr(msg.find("(stderr: ") + 9), std::string(kStderrKeep, 'e') + ")");
  EXPECT_EQ(c->RunCommand("echo again").value_or("?"), "again\n");
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(c->run("true").error().msg, "new SSH session: connection closed");
}

TEST_F(SSHClientTest, FirstUseRecordsTheKeyAndLaterOnesCheckIt) {
  test::LogCapture logs;
  ASSERT_TRUE(dialPassword(sshd.password()));
  auto first = logs.withMsg(kFirstUse);
  ASSERT_EQ(first.size(), 1u) << logs.all();
  EXPECT_EQ(first[0].at("level").as_string(), "WARN");
  EXPECT_EQ(first[0].at("host").as_string(), "127.0.0.1:" + sshd.portText());
  EXPECT_EQ(first[0].at("key_type").as_string(), "ssh-ed25519");
  EXPECT_EQ(first[0].at("fingerprint").as_string(), sshd.hostKeyFingerprint());

  auto file = storeDir / "import" / "known_hosts";
  auto recorded = sshClientTestRead(file);
  EXPECT_TRUE(recorded.starts_with("[127.0.0.1]:" + sshd.portText() + " ssh-ed25519 ")) << recorded;
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::status(storeDir / "import").permissions() & fs::perms::all, fs::perms(0700));

  ASSERT_TRUE(dialPassword(sshd.password()));
  EXPECT_EQ(logs.withMsg(kFirstUse).size(), 1u);

  // A reinstalled source: another key, of the same type or another, ends the dial before
  // any login, and the record stays.
  for (auto type : {"ed25519", "ecdsa"}) {
    sshd.rotateHostKey(type);
    ASSERT_TRUE(sshd.running());
    auto c = dialPassword(sshd.password());
    ASSERT_FALSE(c) << type;
    EXPECT_TRUE(c.error().msg.starts_with(dialPrefix() + "host key mismatch: ")) << c.error().msg;
    EXPECT_EQ(sshClientTestRead(file), recorded);
    EXPECT_FALSE(sshdSaw(sshd, "Accepted ")) << type;
    EXPECT_FALSE(sshdSaw(sshd, "Failed ")) << type;
  }
  EXPECT_EQ(logs.withMsg(kFirstUse).size(), 1u);
  EXPECT_EQ(logs.all().find(sshd.password()), std::string::npos);
}

TEST_F(SSHClientTest, ConcurrentFirstUsesRecordOneKey) {
  test::LogCapture logs;
  store();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      if (dialPassword(sshd.password())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 6);
  auto text = sshClientTestRead(storeDir / "import" / "known_hosts");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(logs.withMsg(kFirstUse).size(), 1u);
}

TEST_F(SSHClientTest, DialFailures) {
  // Refused, an unparsable port, a host with its own port.
  auto closed = SSHClient::NewSSHClientPassword(store(), CancelToken::none(), "127.0.0.1",
                                                std::to_string(test::freePort()), "u", "p");
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().msg.find("connect: Connection refused"), std::string::npos) << closed.error().msg;
  auto port = SSHClient::NewSSHClientPassword(store(), CancelToken::none(), "127.0.0.1", "ssh", "u", "p");
  EXPECT_EQ(port.error().msg, R"(SSH dial 127.0.0.1:ssh: invalid port "ssh")");
  auto hostPort = SSHClient::NewSSHClientPassword(store(), CancelToken::none(), "127.0.0.1:" + sshd.portText(), "",
                                                  "u", "p");
  ASSERT_FALSE(hostPort);
  EXPECT_TRUE(hostPort.error().msg.starts_with("SSH dial 127.0.0.1:" + sshd.portText() + ":22: "))
      << hostPort.error().msg;

  // A listener that accepts and never speaks: the handshake limit ends the dial.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 4);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto silentPort = std::to_string(ntohs(a.sin_port));
  SSHLimits quick;
  quick.handshake = 1s;
  auto started = std::chrono::steady_clock::now();
  auto silent = SSHClient::NewSSHClientPassword(store(), CancelToken::none(), "127.0.0.1", silentPort, "u", "p", quick);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().msg, "SSH dial 127.0.0.1:" + silentPort + ": no handshake and login within 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // The caller's token ends the wait as well, fired once the client waits on the silent
  // server (its connection queued there). The first dial's connection still waits in the
  // queue: taken off first, so the queue shows the second one.
  if (pollfd p{fd, POLLIN, 0}; ::poll(&p, 1, 0) == 1) ::close(::accept(fd, nullptr, nullptr));
  CancelToken cancel;
  std::thread canceller([cancel, fd] {
    EXPECT_TRUE(eventually([fd] {
      pollfd p{fd, POLLIN, 0};
      return ::poll(&p, 1, 0) == 1;
    }));
    cancel.cancel();
  });
  auto cancelled = SSHClient::NewSSHClientPassword(store(), cancel, "127.0.0.1", silentPort, "u", "p");
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().msg, "SSH dial 127.0.0.1:" + silentPort + ": cancelled");
  ::close(fd);
}

TEST_F(SSHClientTest, StallsFloodsAndCancelsEndACommand) {
  SSHLimits quick;
  quick.idle = 1s;
  {
    auto c = dialPassword(sshd.password(), quick);
    ASSERT_TRUE(c) << c.error().msg;
    // Output that keeps coming is no stall; silence is.
    EXPECT_EQ(c->run("for i in 1 2 3; do echo $i; sleep 0.5; done").value_or("?"), "1\n2\n3\n");
    auto stalled = c->run("echo started >&2; sleep 5");
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().msg, R"(SSH run "echo started >&2; sleep 5": no output for 1s (stderr: started
))");
    EXPECT_EQ(c->run("true").error().msg, "new SSH session: connection closed");
  }
  {
    auto c = dialPassword(sshd.password());
    ASSERT_TRUE(c) << c.error().msg;
    auto flood = c->run("yes", kFileOutputCap);
    ASSERT_FALSE(flood);
    EXPECT_EQ(flood.error().msg, R"(SSH run "yes": output exceeds 1048576 bytes (stderr: ))");
    // Only that command ended: the connection serves the next one.
    EXPECT_EQ(c->run("echo next").value_or("?"), "next\n");
    EXPECT_EQ(c->run("head -c 1048576 /dev/zero", kFileOutputCap).value_or("?").size(), kFileOutputCap);
  }
  {
    CancelToken cancel;
    auto c = dialPassword(sshd.password(), {}, cancel);
    ASSERT_TRUE(c) << c.error().msg;
    // Fired once the command runs: it leaves a mark first.
    const std::string mark = fmt::format("/tmp/hd-ssh-cancel-{}", ::getpid());
    std::filesystem::remove(mark);
    std::thread canceller([cancel, mark] {
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(mark); }));
      cancel.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    const std::string command = "touch " + mark + "; sleep 5";
    auto got = c->run(command);
    canceller.join();
    std::filesystem::remove(mark);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg, fmt::format(R"(SSH run "{}": cancelled (stderr: ))", command));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(c->run("true").error().msg, "new SSH session: connection closed");
  }
}

}  // namespace
}  // namespace hd::services::importer
