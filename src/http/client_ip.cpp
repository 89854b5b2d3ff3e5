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

// Client from one forwarding header, or nullopt when it is absent or unusable. Read from the
// right, as far as trusted proxies wrote it: an entry that is not an address stops the walk
// (every proxy appends the address it saw, so what the client wrote stands left of the
// client's own entry and cannot replace it, nor send the request to X-Real-IP, which the
// client may have written too); the header is unusable only when its right-most entry is not
// an address.
std::optional<std::string> fromList(std::string_view list, const TrustedProxies& trusted) {
  if (trim(list).empty()) return std::nullopt;
  std::vector<std::string_view> parts;
  while (true) {
    auto comma = list.find(',');
    parts.push_back(trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::optional<IPAddr> leftmost;  // the left-most address of the walk
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    auto ip = ParseIP(*it);
    if (!ip) break;
    if (!trusted.Contains(*ip)) return ip->String();
    leftmost = *ip;
  }
  if (!leftmost) return std::nullopt;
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
