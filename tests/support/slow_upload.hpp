// The slowest uploader there is, for the liveness tests and bench/server_liveness.sh: a
// file-manager upload's head and the start of its body, then a byte whenever `trickle` is
// called (the tests never call it). Header only, so the benchmarks include it without the
// tests' library.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace hd::test {

class SlowUpload {
 public:
  // `tenant`: its site's id (`siteID`) and a bearer token of its user (`token`).
  template <class Tenant>
  SlowUpload(unsigned short port, const Tenant& tenant) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    const auto head = fmt::format(
        "POST /api/v1/filemanager/sites/{}/upload?path=/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Authorization: Bearer {}\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100000\r\n\r\n--b\r\n",
        tenant.siteID, tenant.token);
    open_ = ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  }
  ~SlowUpload() {
    if (fd_ >= 0) ::close(fd_);
  }
  SlowUpload(const SlowUpload&) = delete;
  SlowUpload& operator=(const SlowUpload&) = delete;

  // One more byte of the body; false once the connection is closed.
  bool trickle() {
    if (open_) open_ = ::send(fd_, "x", 1, MSG_NOSIGNAL) == 1;
    return open_;
  }
  // The status of the answer the server sent so far; 0 while none came.
  int status() {
    char buf[4096];
    for (;;) {
      const auto n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) open_ = false;
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    if (got_.size() < 12 || !got_.starts_with("HTTP/1.1 ")) return 0;
    return std::atoi(got_.substr(9, 3).c_str());
  }
  // Its head was sent and the server has not closed the connection (as far as `status` saw).
  bool open() const { return open_; }

 private:
  int fd_;
  bool open_ = false;
  std::string got_;
};

}  // namespace hd::test
