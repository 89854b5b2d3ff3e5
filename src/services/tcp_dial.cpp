/*
 * Opens outgoing TCP connections under one absolute deadline. dialTCP resolves the host and hands
 * each address to tcpDialOne, which starts a non-blocking connect and lets waitFd wait for its
 * outcome. The socket is owned by a UniqueFd throughout, so a failed attempt's descriptor is
 * closed by the next assignment or at the end of the scope.
 */
#include "services/tcp_dial.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "services/dns_client.hpp"

namespace hd::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Connects to one address; "" on success.
std::string tcpDialOne(UniqueFd& sock, const std::string& addr, unsigned short port,
                       SteadyClock::time_point deadline, const CancelToken& cancel) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (inet_pton(AF_INET, addr.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, addr.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr) == 1) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return "dial tcp: bad address " + addr;
  }
  // The assignment closes the socket of the address tried before.
  sock = UniqueFd(::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fmt::format("socket: {}", std::strerror(errno));
  std::string target = ss.ss_family == AF_INET6 ? "[" + addr + "]:" + std::to_string(port)
                                                 : addr + ":" + std::to_string(port);
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  if (errno != EINPROGRESS) return "dial tcp " + target + ": connect: " + std::strerror(errno);
  int w = waitFd(sock.get(), POLLOUT, deadline, &cancel);
  if (w < 0) return "dial tcp " + target + ": operation was canceled";
  if (w == 0) return "dial tcp " + target + ": i/o timeout";
  // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
  // which.
  int err = 0;
  socklen_t el = sizeof err;
  ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &el);
  if (err != 0) return "dial tcp " + target + ": connect: " + std::strerror(err);
  return {};
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without the self-check, a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int waitFd(int fd, short events, SteadyClock::time_point deadline, const CancelToken* cancel) {
  for (;;) {
    if (cancel && cancel->cancelled()) return -1;
    auto now = SteadyClock::now();
    if (now >= deadline) return 0;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    // Short slices keep the token responsive: with 250 ms left the waits are about 100, 100 and 50
    // ms.
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r > 0) return 1;
    // A signal only restarts the loop. Other poll errors count as ready, so the caller's next
    // socket call has to bring out the error.
    if (r < 0 && errno != EINTR) return 1;
  }
}

Result<UniqueFd> dialTCP(const CancelToken& cancel, std::string_view host, unsigned short port,
                         SteadyClock::time_point deadline) {
  auto addrs = lookupHost(cancel.withDeadline(deadline), host);
  if (!addrs) return fail("dial tcp: " + addrs.error().msg);
  if (addrs->empty()) return failf("dial tcp: lookup {}: no such host", host);
  UniqueFd sock;
  std::string err;
  for (const auto& a : *addrs) {
    err = tcpDialOne(sock, a, port, deadline, cancel);
    if (err.empty()) return sock;
    // The deadline is shared, not per address: a first address that stays silent uses it up and
    // the others are not tried. err then holds that last attempt's text.
    if (cancel.cancelled() || SteadyClock::now() >= deadline) break;
  }
  return fail(err);
}

}  // namespace hd::services
