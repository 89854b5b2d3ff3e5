/*
 * Runs a private dnsmasq for tests and offers a UDP socket that stays silent. TestDNSServer picks
 * a free port, starts the process and publishes the port only once the server has bound it, so a
 * port of zero means "not running". SilentDNSServer binds a socket and leaves whatever arrives in
 * the kernel's queue, where asked() can see it.
 */
#include "support/dns_server.hpp"

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <thread>

#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {

namespace {

// Binds and closes at once, so the answer holds only for that moment. It serves two ends: finding
// a free port, and telling that dnsmasq has taken one.
bool dnsTestPortBindable(unsigned short port, int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Below the kernel's ephemeral range, so another test's outgoing sockets cannot take the
// port between the check and dnsmasq binding it.
unsigned short dnsTestFreePort() {
  // Seeded from process id and time, so that test processes running side by side tend to try
  // different ports.
  static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(std::time(nullptr)));
  for (int attempt = 0; attempt < 200; ++attempt) {
    // Gives 20000 to 31999. Both socket types are tried because DNS is served over UDP and TCP on
    // the same port number.
    auto p = static_cast<unsigned short>(20000 + rng() % 12000);
    if (dnsTestPortBindable(p, SOCK_DGRAM) && dnsTestPortBindable(p, SOCK_STREAM)) return p;
  }
  return 0;
}

}  // namespace

void keepDNSLocal() {
  ::setenv("DNS_CHECK_RESOLVER", kDeadDNSResolver, 0);
  ::setenv("DNS_HOST_RESOLVER", kDeadDNSResolver, 0);
}

struct TestDNSServer::Impl {
  std::filesystem::path dir;
  std::unique_ptr<ChildProcess> proc;
};

TestDNSServer::TestDNSServer(const std::vector<std::string>& records) : impl_(std::make_unique<Impl>()) {
  // A missing binary, a failed mkdtemp or no free port leaves port_ at 0 without throwing; callers
  // ask running().
  if (!std::filesystem::exists(kDnsmasqBinary)) return;
  char tmpl[] = "/tmp/hddns.XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  impl_->dir = tmpl;
  for (int attempt = 0; attempt < 5 && !port_; ++attempt) {
    auto port = dnsTestFreePort();
    if (!port) return;
    std::vector<std::string> argv = {kDnsmasqBinary, "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--conf-file=/dev/null", "--log-facility=-",
                                     "--pid-file=" + (impl_->dir / "pid").string(),
                                     "--listen-address=127.0.0.1", "--bind-interfaces",
                                     "--port=" + std::to_string(port)};
    argv.insert(argv.end(), records.begin(), records.end());
    auto proc = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/bin"});
    // Up once it says so and its UDP port is taken; a failed start (the port raced away)
    // ends the process and the next port is tried.
    if (!proc->waitForLine("started, version", std::chrono::seconds(10))) continue;
    if (eventually([&] { return !dnsTestPortBindable(port, SOCK_DGRAM); }, std::chrono::seconds(2))) port_ = port;
    // Only a server that came up is kept. Otherwise proc is destroyed at the end of this round and
    // the loop tries another port.
    if (port_) impl_->proc = std::move(proc);
  }
}

TestDNSServer::~TestDNSServer() {
  // The process ends before its folder, which holds the pid file, is removed.
  if (impl_->proc) {
    impl_->proc->signal(SIGTERM);
    impl_->proc->wait(std::chrono::seconds(5));
  }
  if (!impl_->dir.empty()) std::filesystem::remove_all(impl_->dir);
}

SilentDNSServer::SilentDNSServer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 here, so the kernel chooses one and getsockname reads it back. port_ is set
  // only if every step succeeded.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

bool SilentDNSServer::asked() const {
  int pending = 0;
  // FIONREAD reports the bytes waiting to be read without taking them, so repeated calls keep
  // giving the same answer.
  return fd_ >= 0 && ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
}

SilentDNSServer::~SilentDNSServer() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace hd::test
