#include "http/client_ip.hpp"

#include <cstdlib>

#include "core/log.hpp"

namespace hd::http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every line of header `name`, joined as one list in the order received.
std::string joinedHeader(const Headers& headers, std::string_view name) {
  std::string out;
  for (const auto& h : headers) {
    if (!iequals(h.name, name)) continue;
    if (!out.empty()) out += ',';
    out += h.value;
  }
  return out;
}

// Client from one forwarding header, or nullopt when it is absent or unusable. Read from its
// last entry backwards: each trusted proxy appends the address that called it, so the first
// entry that is not a trusted proxy is the client, and what stands left of it is the client's
// own text, never read (a junk entry there would otherwise switch to a header it sets too).
std::optional<std::string> fromList(std::string_view list, const TrustedProxies& trusted) {
  if (trim(list).empty()) return std::nullopt;
  std::optional<IPAddr> leftmost;
  for (;;) {
    const auto comma = list.rfind(',');
    auto ip = ParseIP(trim(comma == std::string_view::npos ? list : list.substr(comma + 1)));
    if (!ip) return std::nullopt;
    if (!trusted.Contains(*ip)) return ip->String();
    leftmost = ip;
    if (comma == std::string_view::npos) break;
    list = list.substr(0, comma);
  }
  return leftmost->String();
}

}  // namespace

TrustedProxies TrustedProxies::Parse(std::string_view list, std::vector<std::string>* rejected) {
  TrustedProxies t;
  while (!list.empty()) {
    auto comma = list.find(',');
    auto entry = trim(list.substr(0, comma));
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (auto n = ParseCIDR(entry)) {
        t.nets_.push_back(*n);
        continue;
      }
    } else if (auto a = ParseIP(entry)) {
      t.nets_.push_back(IPNet{*a, a->v4 ? 32 : 128, a->v4});
      continue;
    }
    if (rejected) rejected->emplace_back(entry);
  }
  return t;
}

TrustedProxies TrustedProxies::Loopback() { return Parse("127.0.0.1,::1"); }

TrustedProxies TrustedProxies::FromEnv() {
  const char* v = std::getenv("TRUSTED_PROXIES");
  if (!v) return Loopback();
  std::vector<std::string> rejected;
  auto t = Parse(v, &rejected);
  for (const auto& r : rejected) log::warn("ignoring invalid TRUSTED_PROXIES entry", {{"entry", r}});
  return t;
}

bool TrustedProxies::Contains(const IPAddr& a) const {
  for (const auto& n : nets_)
    if (n.Contains(a)) return true;
  return false;
}

std::string ResolveClientIP(std::string_view peer, const Headers& headers, const TrustedProxies& trusted) {
  if (trusted.empty()) return std::string(peer);
  auto peerIP = ParseIP(peer);
  if (!peerIP || !trusted.Contains(*peerIP)) return std::string(peer);
  for (std::string_view name : {"X-Forwarded-For", "X-Real-IP"}) {
    if (auto c = fromList(joinedHeader(headers, name), trusted)) return *c;
  }
  return std::string(peer);
}

}  // namespace hd::http
