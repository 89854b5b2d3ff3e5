// The DNS client against a private dnsmasq: the pointing check and the host lookup, their
// texts, refusals, time limits and cancellation.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "services/dns_client.hpp"
#include "services/domain_change.hpp"
#include "support/dns_server.hpp"
#include "support/eventually.hpp"

namespace hd::services {
namespace {

class DNSClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dns_ = new test::TestDNSServer({
        "--host-record=v4.test,192.0.2.10",
        "--host-record=v6.test,2001:db8::10",
        "--host-record=both.test,192.0.2.20,2001:db8::20",
        "--host-record=two.test,192.0.2.31",
        "--host-record=two.test,192.0.2.32",
        "--txt-record=bare.test,no addresses",
        // Authoritative for "test": a name without addresses answers NODATA, an unknown
        // one NXDOMAIN; every other name is refused (no upstream).
        "--auth-server=ns.test,127.0.0.1",
        "--auth-zone=test",
    });
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    if (!dns_->running()) GTEST_SKIP() << "dnsmasq (" << test::kDnsmasqBinary << ") not available";
    ::setenv("DNS_CHECK_RESOLVER", dns_->address().c_str(), 1);
    ::setenv("DNS_HOST_RESOLVER", dns_->address().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("DNS_CHECK_RESOLVER", test::kDeadDNSResolver, 1);
    ::setenv("DNS_HOST_RESOLVER", test::kDeadDNSResolver, 1);
  }
  static test::TestDNSServer* dns_;
};
test::TestDNSServer* DNSClientTest::dns_ = nullptr;

bool dnsTestHostsFileHasLocalhost() {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);)
    if (line.starts_with("127.0.0.1") && line.find("localhost") != std::string::npos) return true;
  return false;
}

std::string dnsTestOutcome(const Status& st) { return st ? "ok" : st.error().msg; }

TEST_F(DNSClientTest, CheckDNSPointsToServer) {
  struct Case {
    const char* host;
    const char* expected;
    const char* want;  // "ok", or the error text (a prefix when it ends in "*")
  };
  const Case cases[] = {
      {"v4.test", "192.0.2.10", "ok"},
      {"v6.test", "2001:db8::10", "ok"},
      {"both.test", "2001:db8::20", "ok"},
      {"both.test", "192.0.2.20", "ok"},
      {"V4.Test.", "192.0.2.10", "ok"},
      // The world's view, not the host's: the hosts file is not read.
      {"localhost", "127.0.0.1", "DNS-Auflösung fehlgeschlagen für localhost: lookup localhost: *"},
      {"v4.test", "192.0.2.99", "v4.test zeigt auf 192.0.2.10, erwartet wird 192.0.2.99"},
      {"both.test", "192.0.2.99", "both.test zeigt auf 192.0.2.20, 2001:db8::20, erwartet wird 192.0.2.99"},
      {"bare.test", "192.0.2.10", "kein A-Record gefunden für bare.test"},
      {"gone.test", "192.0.2.10", "DNS-Auflösung fehlgeschlagen für gone.test: lookup gone.test: no such host"},
      {"elsewhere.example", "192.0.2.10", "DNS-Auflösung fehlgeschlagen für elsewhere.example: lookup elsewhere.example: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = dnsTestOutcome(checkDNSPointsToServer(CancelToken(), c.host, c.expected));
    std::string want = c.want;
    if (want.ends_with('*')) EXPECT_TRUE(got.starts_with(want.substr(0, want.size() - 1))) << got;
    else EXPECT_EQ(got, want);
  }
}

TEST_F(DNSClientTest, CheckFailsWhenTheResolverCannotBeReached) {
  struct Case {
    std::string resolver;
    const char* want;
  };
  const Case cases[] = {
      {test::kDeadDNSResolver, "DNS-Auflösung fehlgeschlagen für v4.test: lookup v4.test: "},
      {"not-an-address", "DNS-Auflösung fehlgeschlagen für v4.test: DNS_CHECK_RESOLVER: invalid resolver address"},
      {"127.0.0.1:70000", "DNS-Auflösung fehlgeschlagen für v4.test: DNS_CHECK_RESOLVER: invalid resolver port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolver);
    ::setenv("DNS_CHECK_RESOLVER", c.resolver.c_str(), 1);
    auto got = dnsTestOutcome(checkDNSPointsToServer(CancelToken(), "v4.test", "192.0.2.10"));
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

TEST_F(DNSClientTest, HostLookupUsesTheNamedServer) {
  EXPECT_EQ(resolveFirstA("v4.test"), "192.0.2.10");
  EXPECT_EQ(resolveFirstA("v6.test"), "2001:db8::10");
  EXPECT_EQ(resolveFirstA("both.test"), "192.0.2.20");  // IPv4 first
  EXPECT_EQ(resolveFirstA("gone.test"), "");
  EXPECT_EQ(resolveFirstA("bare.test"), "");
  EXPECT_EQ(resolveFirstA("203.0.113.5"), "203.0.113.5");
  EXPECT_EQ(resolveFirstA("127.1"), "127.0.0.1");
  EXPECT_EQ(resolveFirstA("0x7f000001"), "127.0.0.1");
  EXPECT_EQ(resolveFirstA("2001:DB8:0::1"), "2001:db8::1");

  auto two = lookupHostAddresses("two.test");
  ASSERT_TRUE(two) << two.error().msg;
  EXPECT_EQ(*two, (std::vector<std::string>{"192.0.2.31", "192.0.2.32"}));
  auto both = lookupHostAddresses("both.test");
  ASSERT_TRUE(both) << both.error().msg;
  EXPECT_EQ(*both, (std::vector<std::string>{"192.0.2.20", "2001:db8::20"}));

  // The hosts file answers before any name server, with and without a named one (so this
  // stays off the network).
  if (dnsTestHostsFileHasLocalhost()) {
    for (bool named : {true, false}) {
      SCOPED_TRACE(named);
      if (!named) ::unsetenv("DNS_HOST_RESOLVER");
      auto local = lookupHostAddresses("localhost");
      ASSERT_TRUE(local) << local.error().msg;
      EXPECT_NE(std::find(local->begin(), local->end(), "127.0.0.1"), local->end());
    }
  }
  ::setenv("DNS_HOST_RESOLVER", "bogus", 1);  // refused rather than falling back to the host's resolver
  auto bad = lookupHostAddresses("v4.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "DNS_HOST_RESOLVER: invalid resolver address \"bogus\"");
}

TEST_F(DNSClientTest, TimeLimitsAndCancellation) {
  test::SilentDNSServer silent;
  auto server = parseDNSServer(silent.address());
  ASSERT_TRUE(server);

  // A shortened overall limit ends the lookup however many attempts remain.
  DNSClient limited(*server, DNSLimits{.Attempt = std::chrono::milliseconds(100), .Tries = 50,
                                       .Total = std::chrono::milliseconds(400)});
  auto started = std::chrono::steady_clock::now();
  auto r = limited.Lookup(CancelToken(), "v4.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Attempts run out before the overall limit: the resolver's own time-out.
  DNSClient fewTries(*server, DNSLimits{.Attempt = std::chrono::milliseconds(50), .Tries = 1, .Total = std::chrono::seconds(30)});
  r = fewTries.Lookup(CancelToken(), "v4.test");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("lookup v4.test: ")) << r.error().msg;

  // The caller's token ends a lookup that has no limit of its own, at once: fired once the
  // query is out (a server of its own, so the earlier queries do not count).
  test::SilentDNSServer quiet;
  auto quietServer = parseDNSServer(quiet.address());
  ASSERT_TRUE(quietServer);
  DNSClient unlimited(*quietServer, DNSLimits{.Attempt = std::chrono::seconds(30), .Tries = 5, .Total = std::nullopt});
  CancelToken cancel;
  std::thread canceller([&] {
    EXPECT_TRUE(test::eventually([&] { return quiet.asked(); }));
    cancel.cancel();
  });
  started = std::chrono::steady_clock::now();
  r = unlimited.Lookup(cancel, "v4.test");
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // And the pointing check reports it in its own words.
  ::setenv("DNS_CHECK_RESOLVER", silent.address().c_str(), 1);
  CancelToken fired;
  fired.cancel();
  EXPECT_EQ(dnsTestOutcome(checkDNSPointsToServer(fired, "v4.test", "192.0.2.10")),
            "DNS-Auflösung fehlgeschlagen für v4.test: context canceled");
}

}  // namespace
}  // namespace hd::services
