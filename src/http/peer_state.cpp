/*
 * Maps the outcome of a one-byte recv to a peer state, trying again when a signal interrupts it.
 */
#include "http/peer_state.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace hd::http {

PeerState peekPeer(int fd) {
  for (;;) {
    char byte;
    ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return PeerState::Data;
    // Zero means an orderly end of stream, since one byte was asked for.
    if (n == 0) return PeerState::Gone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return PeerState::Nothing;
    return PeerState::Gone;  // reset or another socket error
  }
}

}  // namespace hd::http
