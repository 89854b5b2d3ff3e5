// The disconnect watch's look at a readable connection: only an ended or broken stream
// counts as the client gone; a wake-up without data does not.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "http/peer_state.hpp"

namespace hd::http {
namespace {

TEST(PeekPeer, OnlyAnEndedStreamIsAHangUp) {
  struct Case {
    const char* what;
    std::function<void(int peer)> act;
    PeerState want;
    bool closesPeer = false;
  };
  const Case cases[] = {
      {"open, nothing sent", [](int) {}, PeerState::Nothing},
      {"a next request waiting", [](int p) { ASSERT_EQ(::write(p, "GET", 3), 3); }, PeerState::Data},
      {"closed", [](int p) { ::close(p); }, PeerState::Gone, true},
      {"half-closed after sending", [](int p) {
         ASSERT_EQ(::write(p, "G", 1), 1);
         ::shutdown(p, SHUT_WR);
       }, PeerState::Data},
      {"half-closed", [](int p) { ::shutdown(p, SHUT_WR); }, PeerState::Gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    c.act(fds[1]);
    EXPECT_EQ(peekPeer(fds[0]), c.want);
    if (c.want == PeerState::Data) {
      char b = 0;
      EXPECT_EQ(::read(fds[0], &b, 1), 1) << "the look took nothing off the socket";
    }
    ::close(fds[0]);
    if (!c.closesPeer) ::close(fds[1]);
  }
}

}  // namespace
}  // namespace hd::http
