#include "services/dns_records.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace hd::services {
namespace {

// The types the DNS server stores in a zone. Left out: LUA (a program the server runs on
// every query), and the types that exist only in queries or transactions (ANY, AXFR, IXFR,
// MAILA, MAILB, OPT, SIG, TKEY, TSIG).
constexpr std::string_view kRecordTypes[] = {
    "A",     "AAAA",   "AFSDB",      "ALIAS",  "APL",    "CAA",   "CDNSKEY",    "CDS",   "CERT",
    "CNAME", "CSYNC",  "DHCID",      "DLV",    "DNAME",  "DNSKEY", "DS",        "EUI48", "EUI64",
    "HINFO", "HTTPS",  "IPSECKEY",   "KEY",    "KX",     "L32",   "L64",        "LOC",   "LP",
    "MINFO", "MR",     "MX",         "NAPTR",  "NID",    "NS",    "NSEC",       "NSEC3", "NSEC3PARAM",
    "OPENPGPKEY", "PTR", "RKEY",     "RP",     "RRSIG",  "SMIMEA", "SOA",       "SPF",   "SRV",
    "SSHFP", "SVCB",   "TLSA",       "TXT",    "URI",    "ZONEMD"};

std::string dnsLower(std::string_view v) {
  std::string out(v);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string_view dnsWithoutFinalDot(std::string_view v) {
  if (!v.empty() && v.back() == '.') v.remove_suffix(1);
  return v;
}

bool dnsControlChar(unsigned char ch) { return ch < 0x20 || ch == 0x7f; }

bool dnsLabelChar(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
}

// Labels of letters, digits, "-" and "_", 1 to 63 each, at most 253 in all without the
// final dot; `wildcard` lets the first label be "*".
bool dnsNameSyntax(std::string_view name, bool wildcard) {
  name = dnsWithoutFinalDot(name);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  for (bool first = true;; first = false) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return false;
    if (!(first && wildcard && label == "*") && !std::all_of(label.begin(), label.end(), dnsLabelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// A target name in a record's content; "." (no target) only where `rootAllowed`.
bool dnsTargetName(std::string_view v, bool rootAllowed) {
  if (v == ".") return rootAllowed;
  return dnsNameSyntax(v, false);
}

bool dnsNumber(std::string_view v, std::uint32_t max) {
  if (v.empty() || v.size() > 10) return false;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n <= max;
}

std::vector<std::string_view> dnsFields(std::string_view v) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && v[i] == ' ') ++i;
    if (i >= v.size()) break;
    auto end = v.find(' ', i);
    if (end == std::string_view::npos) end = v.size();
    out.push_back(v.substr(i, end - i));
    i = end;
  }
  return out;
}

// Reads one quoted character-string at `v[i]` ('"'), moving `i` past its closing quote;
// its length counts each escape ("\X", "\DDD") as one byte. nullopt when it is not one.
std::optional<std::size_t> dnsQuotedString(std::string_view v, std::size_t& i) {
  if (i >= v.size() || v[i] != '"') return std::nullopt;
  std::size_t len = 0;
  for (++i; i < v.size(); ++i) {
    const char ch = v[i];
    if (ch == '"') {
      ++i;
      return len;
    }
    if (ch == '\\') {
      if (i + 1 >= v.size()) return std::nullopt;
      auto isDigit = [](char d) { return d >= '0' && d <= '9'; };
      if (isDigit(v[i + 1])) {
        if (i + 3 >= v.size() || !isDigit(v[i + 2]) || !isDigit(v[i + 3])) return std::nullopt;
        if ((v[i + 1] - '0') * 100 + (v[i + 2] - '0') * 10 + (v[i + 3] - '0') > 255) return std::nullopt;
        i += 3;
      } else {
        ++i;
      }
    }
    ++len;
  }
  return std::nullopt;  // no closing quote
}

// One or more quoted strings of at most 255 bytes each, separated by blanks.
bool dnsTXTContent(std::string_view v) {
  std::size_t i = 0, strings = 0;
  while (true) {
    while (i < v.size() && v[i] == ' ') ++i;
    if (i >= v.size()) return strings > 0;
    auto len = dnsQuotedString(v, i);
    if (!len || *len > 255) return false;
    ++strings;
    if (i < v.size() && v[i] != ' ') return false;
  }
}

// "<flags> <tag> <quoted value>" (RFC 8659): flags 0-255, a tag of 1 to 15 letters and digits.
bool dnsCAAContent(std::string_view v) {
  auto f = dnsFields(v);
  if (f.size() < 3 || !dnsNumber(f[0], 255)) return false;
  if (f[1].size() > 15 || !std::all_of(f[1].begin(), f[1].end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
      }))
    return false;
  std::size_t i = static_cast<std::size_t>(f[1].data() + f[1].size() - v.data());
  while (i < v.size() && v[i] == ' ') ++i;
  if (!dnsQuotedString(v, i)) return false;
  while (i < v.size() && v[i] == ' ') ++i;
  return i == v.size();
}

// The rules of a type without a syntax of its own: fields, quoted strings closed, no
// backslash left without the character it escapes, and no "(" or ")" outside quotes (in
// the server's zone text they group lines and would swallow what follows).
bool dnsGeneralContent(std::string_view v) {
  bool quoted = false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char ch = v[i];
    if (ch == '\\') {
      if (++i >= v.size()) return false;
    } else if (ch == '"') {
      quoted = !quoted;
    } else if (!quoted && (ch == '(' || ch == ')')) {
      return false;
    }
  }
  return !quoted && !dnsFields(v).empty();
}

bool dnsContentSyntax(std::string_view type, std::string_view v) {
  unsigned char buf[16];
  if (type == "A") return inet_pton(AF_INET, std::string(v).c_str(), buf) == 1;
  if (type == "AAAA") return inet_pton(AF_INET6, std::string(v).c_str(), buf) == 1;
  if (type == "TXT") return dnsTXTContent(v);
  if (type == "CAA") return dnsCAAContent(v);
  auto f = dnsFields(v);
  if (type == "MX") return f.size() == 2 && dnsNumber(f[0], 65535) && dnsTargetName(f[1], true);
  if (type == "CNAME" || type == "NS") return f.size() == 1 && dnsTargetName(f[0], false);
  if (type == "SRV")
    return f.size() == 4 && dnsNumber(f[0], 65535) && dnsNumber(f[1], 65535) && dnsNumber(f[2], 65535) &&
           dnsTargetName(f[3], true);
  return dnsGeneralContent(v);
}

// A content as shown in a refusal: at most 64 characters.
std::string dnsShown(std::string_view v) {
  constexpr std::size_t kShown = 64;
  return v.size() <= kShown ? std::string(v) : std::string(v.substr(0, kShown)) + "...";
}

}  // namespace

bool isNameInZone(std::string_view name, std::string_view zone) {
  const std::string n = dnsLower(dnsWithoutFinalDot(name)), z = dnsLower(dnsWithoutFinalDot(zone));
  if (z.empty() || n.empty()) return false;
  return n == z || (n.size() > z.size() + 1 && n.ends_with(z) && n[n.size() - z.size() - 1] == '.');
}

bool isKnownRecordType(std::string_view type) {
  return std::ranges::find(kRecordTypes, type) != std::end(kRecordTypes);
}

std::optional<std::string> checkRRset(const agent::DNSRRset& set, std::string_view zone) {
  if (!isNameInZone(set.Name, zone)) return "record name outside the zone: " + set.Name;
  if (!dnsNameSyntax(set.Name, true)) return fmt::format("invalid record name: {:?}", set.Name);
  if (!isKnownRecordType(set.Type)) return fmt::format("unknown record type: {:?}", set.Type);
  const auto what = fmt::format("{} {}", set.Name, set.Type);
  if (set.TTL < 0 || set.TTL > kMaxRecordTTL)
    return fmt::format("invalid ttl of {}: {} (0 to {})", what, set.TTL, kMaxRecordTTL);
  if (!set.ChangeType.empty() && set.ChangeType != "REPLACE" && set.ChangeType != "DELETE")
    return fmt::format("invalid changetype of {}: {:?} (REPLACE or DELETE)", what, set.ChangeType);
  std::size_t total = 0;
  for (const auto& r : set.Records) {
    if (std::any_of(r.Content.begin(), r.Content.end(), [](char ch) { return dnsControlChar(static_cast<unsigned char>(ch)); }))
      return fmt::format("control character in record content of {}", what);
    total += r.Content.size();
    if (total > kMaxRRsetContentBytes)
      return fmt::format("record set too large: {} (at most {} bytes of content)", what, kMaxRRsetContentBytes);
  }
  for (const auto& r : set.Records)
    if (!dnsContentSyntax(set.Type, r.Content))
      return fmt::format("invalid {} record of {}: {:?}", set.Type, set.Name, dnsShown(r.Content));
  return std::nullopt;
}

bool rrsetReachesBelow(const agent::DNSRRset& set, std::string_view zone) {
  const std::string type = dnsLower(set.Type);
  if (type == "dname" || set.Name.starts_with("*.")) return true;
  return type == "ns" && dnsLower(dnsWithoutFinalDot(set.Name)) != dnsLower(dnsWithoutFinalDot(zone));
}

}  // namespace hd::services
