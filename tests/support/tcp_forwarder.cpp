/*
 * Relays TCP connections from a loopback port to a target, with one thread accepting and one more
 * per connection. A byte in the wake_ pipe ends them all: it is never read, so the pipe stays
 * readable for each poll(). mu_ guards the lists of descriptors and threads, and cut() and
 * restore() are to be called in turn.
 */
#include "support/tcp_forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace hd::test {

TCPForwarder::TCPForwarder(std::string targetHost, unsigned short targetPort)
    : host_(std::move(targetHost)), targetPort_(targetPort) {
  listen();
}

TCPForwarder::~TCPForwarder() { stopAll(); }

void TCPForwarder::listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // port_ is 0 the first time, so the system picks a port, which is read back below; restore()
  // then binds that same number.
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("forwarder: cannot listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  if (::pipe(wake_) != 0) throw std::runtime_error("forwarder: pipe");
  std::lock_guard lk(mu_);
  listener_ = fd;
  stopping_ = false;
  threads_.emplace_back([this, fd] { acceptLoop(fd); });
}

void TCPForwarder::acceptLoop(int listener) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 || p[1].revents) return;
    int in = ::accept(listener, nullptr, nullptr);
    if (in < 0) continue;
    int out = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    t.sin_port = htons(targetPort_);
    ::inet_pton(AF_INET, host_.c_str(), &t.sin_addr);
    if (::connect(out, reinterpret_cast<sockaddr*>(&t), sizeof t) != 0) {
      ::close(in);
      ::close(out);
      continue;
    }
    std::lock_guard lk(mu_);
    // Checked under the lock that stopAll() holds while taking the threads, so no pump is started
    // after that and left unjoined.
    if (stopping_) {
      ::close(in);
      ::close(out);
      return;
    }
    // The descriptors are closed by stopAll() after the joins, so their numbers cannot be reused
    // while a pump still polls them.
    fds_.push_back(in);
    fds_.push_back(out);
    threads_.emplace_back([this, in, out] { pump(in, out); });
  }
}

void TCPForwarder::pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0 || p[2].revents) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      // End of stream or an error on one side ends both directions; half-closed connections are
      // not kept.
      if (n <= 0) {
        done = true;
        break;
      }
      int to = i == 0 ? b : a;
      // write() may take only part of the buffer, so the rest is sent in further rounds.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  // Both sides see the connection end, as when the server goes away.
  ::shutdown(a, SHUT_RDWR);
  ::shutdown(b, SHUT_RDWR);
}

void TCPForwarder::stopAll() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    // The pipe is already closed after a cut, which makes the destructor's call do nothing.
    if (wake_[1] < 0) return;
    stopping_ = true;
    char x = 0;
    (void)!::write(wake_[1], &x, 1);
    threads.swap(threads_);
  }
  // Joined without the lock, because acceptLoop() may be waiting for it.
  for (auto& t : threads) t.join();
  std::lock_guard lk(mu_);
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void TCPForwarder::cut() { stopAll(); }

void TCPForwarder::restore() { listen(); }

}  // namespace hd::test
