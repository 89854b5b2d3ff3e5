// What a readable connection holds while its request is being handled: bytes of a next
// request, the peer's end of stream, or nothing (a wake-up without data, which the poller
// can report; the client is still there).
#pragma once

namespace hd::http {

enum class PeerState { Nothing, Data, Gone };

// Looks without taking anything off the socket and without blocking.
PeerState peekPeer(int fd);

}  // namespace hd::http
