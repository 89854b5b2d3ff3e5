// A private DNS server for tests: dnsmasq on a loopback port, answering only the records
// it is given (no upstream: every other name is refused), and a UDP port that swallows
// queries without answering.
//
//   test::TestDNSServer dns({"--host-record=shop.test,192.0.2.10", "--txt-record=bare.test,x"});
//   ::setenv("DNS_CHECK_RESOLVER", dns.address().c_str(), 1);
#pragma once
#include <memory>
#include <string>
#include <vector>

namespace hd::test {

inline constexpr const char* kDnsmasqBinary = "/usr/sbin/dnsmasq";

class TestDNSServer {
 public:
  // `records`: dnsmasq options such as "--host-record=name,addr[,addr]" or "--address=/name/addr".
  explicit TestDNSServer(const std::vector<std::string>& records);
  ~TestDNSServer();
  TestDNSServer(const TestDNSServer&) = delete;
  TestDNSServer& operator=(const TestDNSServer&) = delete;

  bool running() const { return port_ != 0; }
  unsigned short port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// A loopback UDP socket that receives queries and never answers them.
class SilentDNSServer {
 public:
  SilentDNSServer();
  ~SilentDNSServer();
  SilentDNSServer(const SilentDNSServer&) = delete;
  SilentDNSServer& operator=(const SilentDNSServer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Whether a query has arrived (none is ever read, so they stay queued).
  bool asked() const;

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A loopback address and port where nothing listens (queries are refused by the kernel).
inline constexpr const char* kDeadDNSResolver = "127.0.0.1:9";
// Points DNS_CHECK_RESOLVER and DNS_HOST_RESOLVER there unless already set, so no test
// reaches a public resolver. Called by the database fixture and for every server started.
void keepDNSLocal();

}  // namespace hd::test
