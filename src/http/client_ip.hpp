// The client address every part of the system attributes a request to (request log, IP
// whitelist, brute-force lock, audit log, login records).
//
// It is the connection's peer address, unless the peer is a trusted proxy. Only then are
// "X-Forwarded-For" (all its lines, read as one comma-separated list) and after it
// "X-Real-IP" consulted: the right-most entry that is not itself a trusted proxy is the
// client, the left-most when all entries are trusted proxies. The list is read from the
// right only up to an entry that is not an IP address (what a client wrote in front of its
// proxy's entries never names the client, nor sends the request on to X-Real-IP); a header
// whose right-most entry is not an address is skipped. Without a usable header the peer is
// the client.
//
// Trusted proxies come from the environment variable TRUSTED_PROXIES, a comma-separated
// list of addresses and CIDR networks. Unset, it means the loopback addresses 127.0.0.1
// and ::1 (a reverse proxy on the panel host itself); set but empty, no proxy is trusted.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"
#include "http/ip.hpp"

namespace hd::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries that are neither an address nor a network are skipped and returned in
  // `rejected` so that start-up can report them.
  static TrustedProxies Parse(std::string_view list, std::vector<std::string>* rejected = nullptr);
  // From TRUSTED_PROXIES, logging a warning for every unusable entry.
  static TrustedProxies FromEnv();
  static TrustedProxies Loopback();

  bool Contains(const IPAddr& a) const;
  bool empty() const { return nets_.empty(); }

 private:
  std::vector<IPNet> nets_;
};

// The client address of a request from `peer` (already canonical text) with `headers`.
std::string ResolveClientIP(std::string_view peer, const Headers& headers, const TrustedProxies& trusted);

}  // namespace hd::http
