// A loopback TCP forwarder that can be cut and restored, to give a client an outage of its
// peer (a database stopped and started again) without stopping the peer other tests share.
//
//   TCPForwarder fwd("127.0.0.1", 5432);   // listens on 127.0.0.1:fwd.port()
//   fwd.cut();      // closes every forwarded connection and refuses new ones
//   fwd.restore();  // accepts again on the same port
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hd::test {

class TCPForwarder {
 public:
  TCPForwarder(std::string targetHost, unsigned short targetPort);
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  unsigned short port() const { return port_; }
  void cut();
  void restore();

 private:
  void listen();
  void acceptLoop(int listener);
  void pump(int a, int b);
  void stopAll();

  std::string host_;
  unsigned short targetPort_;
  unsigned short port_ = 0;
  std::mutex mu_;
  int listener_ = -1;
  bool stopping_ = false;  // a connection accepted during a cut is closed, not forwarded
  int wake_[2] = {-1, -1};  // written to end the accept loop and every pump
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

}  // namespace hd::test
