/*
 * Parses, prints and compares addresses and networks in one 16-byte form. ParseIP stores IPv4
 * behind the ::ffff prefix, so equality and masking work on the same bytes for both families, and
 * an IPv4 network prefix counts from bit 96. String() turns the mapped form back into dotted text,
 * which CanonicalIP and ClientNetwork return.
 */
#include "http/ip.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace hd::http {

namespace {
constexpr std::array<std::uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isV4Mapped(const std::array<std::uint8_t, 16>& b) { return std::memcmp(b.data(), kV4Prefix.data(), 12) == 0; }
}  // namespace

std::optional<IPAddr> ParseIP(std::string_view text) {
  // 45 characters is the longest IPv6 text; with the NUL that inet_pton needs it fills buf
  // exactly.
  if (text.empty() || text.size() > 45) return std::nullopt;
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  if (std::strlen(buf) != text.size()) return std::nullopt;  // embedded NUL
  IPAddr a;
  if (text.find(':') == std::string_view::npos) {
    in_addr v4{};
    if (inet_pton(AF_INET, buf, &v4) != 1) return std::nullopt;
    std::memcpy(a.bytes.data(), kV4Prefix.data(), 12);
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  a.v4 = isV4Mapped(a.bytes);
  return a;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4 || isV4Mapped(bytes)) {
    inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IPAddr::IsLoopback() const {
  if (isV4Mapped(bytes)) return bytes[12] == 127;
  static constexpr std::array<std::uint8_t, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool IPNet::Contains(const IPAddr& a) const {
  // An IPv4 network holds only IPv4 (and IPv4-mapped) addresses, an IPv6 network only
  // IPv6 addresses.
  if (v4 != isV4Mapped(a.bytes)) return false;
  // A /20 IPv4 network gives 116 bits: 14 whole bytes are compared, then the top 4 bits of byte 14
  // under mask 0xf0.
  int bits = v4 ? prefix + 96 : prefix;
  int full = bits / 8;
  if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<std::size_t>(full)) != 0) return false;
  int rest = bits % 8;
  // Also keeps the index below in range: with 128 bits full is 16, one past the last byte.
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIP(text.substr(0, slash));
  if (!addr) return std::nullopt;
  auto p = text.substr(slash + 1);
  if (p.empty() || p.size() > 3) return std::nullopt;
  int prefix = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
  }
  // "0" is a valid prefix, "08" is not.
  if (p.size() > 1 && p[0] == '0') return std::nullopt;
  // An IPv4-mapped IPv6 text ("::ffff:10.0.0.0/104") is an IPv6 network.
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  if (prefix > (v4 ? 32 : 128)) return std::nullopt;
  IPNet n;
  n.v4 = v4;
  n.prefix = prefix;
  n.base = *addr;
  int bits = v4 ? prefix + 96 : prefix;
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(bits - i * 8, 0, 8);
    n.base.bytes[static_cast<std::size_t>(i)] &= static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
  }
  return n;
}

std::optional<std::string> CanonicalIP(std::string_view text) {
  auto a = ParseIP(text);
  if (!a) return std::nullopt;
  return a->String();
}

std::string ClientNetwork(std::string_view ip) {
  auto a = ParseIP(ip);
  if (!a) return std::string(ip);
  if (a->v4 || isV4Mapped(a->bytes)) return a->String();
  // Clears the lower 64 bits: 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64.
  std::fill(a->bytes.begin() + 8, a->bytes.end(), 0);
  return a->String() + "/64";
}

}  // namespace hd::http
