// Whether a host serves a certificate for its name on a TLS port right now: TCP connect
// (the host lookup of dns_client.hpp, 5 s, also ended by the caller's token), a handshake
// with the name as SNI and verification off (5 s), then the leaf's CN and DNS SAN names
// compared with the name under Unicode case folding; wildcards are not expanded.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "core/cancel.hpp"

namespace hd::services {

struct TLSProbeResult {
  std::string status;      // "ok", "wrong_cert", "unreachable"
  std::string commonName;  // of the served leaf; "" when none was seen
  std::string error;       // "" on "ok"
};

struct TLSProbeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds handshake{5000};
};

TLSProbeResult probeTLS(const CancelToken& cancel, std::string_view domain, unsigned short port,
                        TLSProbeLimits limits = {});

// Equality under simple Unicode case folding (UTF-8 text).
bool equalFoldUTF8(std::string_view a, std::string_view b);
// The value in double quotes with backslash escapes for quotes, backslashes and control or
// invalid bytes, as the probe's mismatch text shows names.
std::string quoteForMessage(std::string_view s);

}  // namespace hd::services
