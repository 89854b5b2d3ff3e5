// The outgoing HTTP client for services outside the panel (webhook receivers, catalogues,
// AI providers' model lists). One libcurl exchange per call; nothing is shared between
// calls, so one client serves any number of threads.
//
//   services::HTTPClient client({.timeout = std::chrono::seconds(10), .bodyCap = 4096});
//   services::HTTPRequest req{.method = "POST", .url = url, .headers = {{"Content-Type", "application/json"}},
//                             .body = payload};
//   auto resp = client.Do(req);                     // the client's defaults
//   auto resp2 = client.Do(req, opts);              // or options for this call only
//   if (!resp) ... resp.error().is(services::kHTTPBuildFailed) / kHTTPAddressRefused ...
//
// Per call:
// - `timeout` bounds the whole exchange: name lookup, connect, TLS, sending, the answer's
//   head and its body. Past it the call fails.
// - `bodyCap` bytes of the answer body are kept; reading stops there and the connection is
//   dropped. That is no failure: the answer comes back with `truncated` set.
// - `maxRedirects` 0 answers a 3xx as it is; n > 0 follows up to n redirects (http and
//   https only, or https only with `httpsRedirectsOnly`; 301/302/303 turn a POST into a
//   GET, as browsers do). Every https hop has its certificate and host name checked.
// - `caBundlePEM`, when set, is the only trust store of the call (PEM certificates)
//   instead of the system's.
// - `allowAddress`, when set, is asked for every address a connection is opened to, after
//   name resolution and for every redirect, so neither a DNS answer nor a Location header
//   can slip past it. A refused address fails the call with "destination address not
//   allowed" (kind kHTTPAddressRefused). `IsPublicAddress` is the usual rule for targets
//   that a tenant chooses.
// - `cancel` ends the call at once when it fires ("context canceled").
// - `unixSocket` dials that socket path for the exchange (local extensions).
// - Streaming (the extension proxy): with `onHead` set, the final answer's status and
//   headers go to it once, before its first body byte, and the body goes to `onBody` as
//   it arrives instead of into the response (`bodyCap` does not apply); content codings
//   are passed through undecoded. Either returning false ends the exchange with
//   "aborted by receiver". `bodySource` sends a request body pulled in chunks.
// - `idleTimeout` ends an exchange in which no byte moved for that long (0: never);
//   `timeout` 0 sets no limit on the whole exchange.
// - `plainHeaders`: the request goes out with its own headers only (no Accept or
//   Content-Type of the client's); `pathAsIs` sends the URL's path unnormalised.
// - `reuseConnections` keeps connections to plain-HTTP targets (not Unix sockets) for
//   later calls that set it as well.
// Environment proxies are never used. TLS is verified against the system's CA store, at
// least TLS 1.2. Nothing is logged here.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "http/ip.hpp"

namespace hd::services {

// Error kinds.
inline constexpr std::string_view kHTTPBuildFailed = "http client: request could not be built";
inline constexpr std::string_view kHTTPAddressRefused = "http client: destination address not allowed";

struct HTTPCallOptions {
  std::chrono::milliseconds timeout{30'000};
  std::size_t bodyCap = 1u << 20;
  int maxRedirects = 0;
  bool httpsRedirectsOnly = false;  // a Location to plain http fails the call
  std::string caBundlePEM;
  std::function<bool(const http::IPAddr&)> allowAddress;  // empty: every address
  CancelToken cancel = CancelToken::none();
  // When set, every connection goes to this Unix-domain socket instead of the URL's host
  // (which is still sent as Host, e.g. "http://unix/health"); `allowAddress` is not asked.
  std::string unixSocket;

  std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)> onHead;
  std::function<bool(std::string_view chunk)> onBody;
  // Fills `buf` with up to `cap` bytes of the request body; 0 at its end, -1 on failure
  // (the exchange ends). With it, `HTTPRequest::body` is not sent.
  std::function<std::ptrdiff_t(char* buf, std::size_t cap)> bodySource;
  std::optional<std::uint64_t> bodySourceLength;  // sent as Content-Length; else chunked
  std::chrono::milliseconds idleTimeout{0};
  bool plainHeaders = false;
  bool pathAsIs = false;
  bool reuseConnections = false;
};

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST, PUT and PATCH
};

struct HTTPResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer
  std::string body;  // at most bodyCap bytes
  bool truncated = false;

  // First value of header `name` (case-insensitive); empty when absent.
  std::string_view header(std::string_view name) const;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPCallOptions defaults = {}) : defaults_(std::move(defaults)) {}

  Result<HTTPResponse> Do(const HTTPRequest& req) const { return Do(req, defaults_); }
  Result<HTTPResponse> Do(const HTTPRequest& req, const HTTPCallOptions& opts) const;

  const HTTPCallOptions& defaults() const { return defaults_; }

 private:
  HTTPCallOptions defaults_;
};

// False for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// link-local (169.254/16, fe80::/10), unspecified (0.0.0.0/8, ::), multicast (224/4,
// ff00::/8), reserved and broadcast (192.0.0/24, 198.18/15, 240/4) addresses. An IPv6
// address that carries an IPv4 address (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96,
// 6to4 2002::/16) is judged as that IPv4 address. The ranges are `outgoingAddressRanges()`.
bool IsPublicAddress(const http::IPAddr& a);

// An IPv6 range whose addresses carry an IPv4 address, `offset` bytes into the address.
struct CarrierRange {
  std::string_view cidr;
  int offset = 12;
};

// The ranges the address rules are made of, as CIDR text, so that a test can hold every one
// of them to an address inside it.
struct OutgoingAddressRanges {
  std::vector<std::string_view> refused;        // IsPublicAddress: IPv4 and IPv6
  std::vector<CarrierRange> carriers;           // judged as the IPv4 address they carry
  std::vector<std::string_view> strictRefused;  // the strict rule's, besides the above
  std::vector<std::string_view> strictGlobal;   // inside strictRefused, yet passed by it
  std::string_view strictIPv6Space;             // the strict rule: IPv6 of its own only here
};
const OutgoingAddressRanges& outgoingAddressRanges();

// How `HostReachesNonPublic` judges a host.
struct HostRule {
  // For a host that another machine dials with a resolver of its own (an agent), whose
  // answer the panel never sees. Also counted as non-public: "localhost" and names under
  // ".localhost", an address followed by a dot ("127.0.0.1."), numeric forms a resolver
  // reads as an address ("127.1", "0x7f.0.0.1") judged as that address, every range the
  // IANA special-purpose registries mark as not globally reachable (documentation
  // 192.0.2/24, 198.51.100/24, 203.0.113/24, 2001:db8::/32, 3fff::/20; the IETF protocol
  // assignments 2001::/23 but their globally reachable parts; the deprecated 6to4 relay
  // anycast 192.88.99/24), also as the IPv4 address a carrier form holds, an IPv6 address
  // that carries no IPv4 address outside global unicast 2000::/3 (site-local fec0::/10,
  // discard-only 100::/64, local-use NAT64 64:ff9b:1::/48, segment routing 5f00::/16,
  // IPv4-translated ::ffff:0:0:0/96, ...), and a name that does not resolve here.
  bool strict = false;
};

// Whether a host a tenant names (a name, an IP literal or "[v6]") is, or resolves through
// `lookupHost` to, an address `IsPublicAddress` refuses. Unless `rule.strict`, a name that
// does not resolve here counts as public: the peer that would use it fails on its own.
bool HostReachesNonPublic(const CancelToken& cancel, std::string_view host, HostRule rule = {});

// The address a URL's host names when it is an IP literal, in the form the client dials
// ("127.1" and "0x7f.0.0.1" are 127.0.0.1); nullopt for a host name or an unusable URL.
std::optional<http::IPAddr> URLHostLiteral(std::string_view url);

}  // namespace hd::services
