// IP addresses and CIDR networks as the frame compares them: IPv4 and IPv6, an IPv4
// address equal to its IPv4-mapped IPv6 form. Used for the client address, the trusted
// proxies and the administrators' IP whitelist.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hd::http {

struct IPAddr {
  std::array<std::uint8_t, 16> bytes{};  // IPv4 held in its IPv4-mapped form
  bool v4 = false;                       // written as IPv4 (also for IPv4-mapped IPv6)

  bool operator==(const IPAddr& o) const { return bytes == o.bytes; }
  // Canonical text: dotted IPv4 for IPv4 and IPv4-mapped addresses, RFC 5952 IPv6 otherwise.
  std::string String() const;
  bool IsLoopback() const;
};

// Strict parse: no port, brackets, zone or surrounding blanks; leading zeros refused.
std::optional<IPAddr> ParseIP(std::string_view text);

struct IPNet {
  IPAddr base;       // masked network address
  int prefix = 0;    // in the address family's own bits (0-32 for IPv4, 0-128 for IPv6)
  bool v4 = false;

  bool Contains(const IPAddr& a) const;
};

// "addr/prefix", IPv4 or IPv6; host bits may be set and are masked off.
std::optional<IPNet> ParseCIDR(std::string_view text);

// The canonical text of `text` when it is an IP address, else nullopt.
std::optional<std::string> CanonicalIP(std::string_view text);

// The network one client is held to: an IPv4 address itself, an IPv6 address its /64 (what
// one subscriber is handed: counted by address, it could change address for every request).
// Text that is no address is returned as it is.
std::string ClientNetwork(std::string_view ip);

}  // namespace hd::http
