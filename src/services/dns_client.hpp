// DNS lookups of the server. Two resolvers are used:
// - the host lookup (`lookupHost`): every name the server itself connects to or checks
//   against its own networks; the hosts file, then the name servers and search list of
//   resolv.conf, or in their place the server named by DNS_HOST_RESOLVER ("address[:port]");
// - the check resolver (`checkResolver`): whether a customer's name points at a server, asked
//   of one recursive resolver (DNS_CHECK_RESOLVER, default kDefaultCheckResolver) so the
//   answer is the one the world sees, not the host's local view.
//
//   auto addrs = services::lookupHost(cancel, "mail.example.com");   // {"192.0.2.7", "2001:db8::7"}
//   auto seen = services::checkResolver().Lookup(cancel, "shop.example");
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::services {

inline constexpr const char* kDefaultCheckResolver = "8.8.8.8:53";

// A name server given as "address[:port]": an IPv4 or IPv6 literal ("[v6]:port" with a port).
struct DNSServer {
  std::string Address;
  unsigned short Port = 53;
};
Result<DNSServer> parseDNSServer(std::string_view text);

struct DNSLimits {
  std::chrono::milliseconds Attempt{5000};  // one query to one server, before it is sent again
  int Tries = 2;                            // sends per query and server
  // The whole lookup (IPv4 and IPv6 together); nullopt: only the caller's token ends it.
  std::optional<std::chrono::milliseconds> Total;
};

class DNSClient {
 public:
  // `server` unset: the name servers of the host's resolv.conf. `hostsFile`: the hosts file
  // answers before any name server.
  DNSClient(std::optional<DNSServer> server, DNSLimits limits, bool hostsFile = true);

  // IPv4 and IPv6 addresses of `host` as text, each once, IPv4 first. A name with neither
  // kind of record answers an empty list; a missing name, a refusal, a time-out or the
  // token firing are errors ("lookup <host>: <cause>", "context canceled", "context
  // deadline exceeded"). An address literal, also in the C library's shorthand ("127.1"),
  // is returned in its usual text form without a query.
  Result<std::vector<std::string>> Lookup(const CancelToken& cancel, std::string_view host) const;

  const std::optional<DNSServer>& server() const { return server_; }
  const DNSLimits& limits() const { return limits_; }

 private:
  std::optional<DNSServer> server_;
  DNSLimits limits_;
  bool hostsFile_;
};

// The check resolver: DNS_CHECK_RESOLVER (else kDefaultCheckResolver) and nothing of the
// host's configuration, 5 s per attempt, 10 s in all. Read at each call; an unparsable
// value fails every lookup.
Result<DNSClient> checkResolver();

// The host lookup: DNS_HOST_RESOLVER when set, else the host's resolver; no overall limit
// beyond the caller's token. An unparsable value fails every lookup rather than falling back.
Result<std::vector<std::string>> lookupHost(const CancelToken& cancel, std::string_view host);

// Start-up's check of both resolver variables: an unparsable DNS_CHECK_RESOLVER or
// DNS_HOST_RESOLVER is an error naming the variable ("DNS_HOST_RESOLVER: <cause>").
Status checkResolverSettings();

// How a libcurl exchange dials a URL's host through lookupHost: the CURLOPT_RESOLVE entry
// "host:port:addr[,addr...]" (IPv6 addresses in brackets). Empty for a host that is an
// address literal, which needs none. `host` as libcurl's URL parser gives it.
Result<std::string> curlResolveEntry(const CancelToken& cancel, std::string_view host, std::string_view port);

}  // namespace hd::services
