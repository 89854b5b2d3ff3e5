// Outgoing TCP connections of the server's own clients: the name through the host lookup
// (dns_client.hpp), then each address in turn until one answers, all within one deadline
// and ended early by the caller's token.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::services {

// An open socket descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Waits for `events` (poll flags) on fd until `deadline` or the token (null: none), polling
// the token every 100 ms: 1 ready, 0 timed out, -1 cancelled.
int waitFd(int fd, short events, std::chrono::steady_clock::time_point deadline, const CancelToken* cancel);

// A non-blocking socket connected to `host` (a name or an address literal) and `port`.
// Errors: "dial tcp: <lookup error>", "dial tcp: lookup <host>: no such host", or the last
// address's "dial tcp <addr>:<port>: connect: <reason>", "...: i/o timeout",
// "...: operation was canceled".
Result<UniqueFd> dialTCP(const CancelToken& cancel, std::string_view host, unsigned short port,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace hd::services
