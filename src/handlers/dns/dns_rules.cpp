/*
 * Text from routes, settings and domain rows is turned into checked values here, and DNS record
 * sets are built from them in memory. A failed parse comes back as an empty optional instead of an
 * error, so callers choose the answer. Zone names are expected in canonical form, lower case with
 * a final dot, before they reach the two record builders, which paste them into owner names and
 * SOA text unchanged. The builders mark their sets REPLACE and leave sending them to the caller.
 */
#include "handlers/dns/dns_rules.hpp"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

#include "agent/refusal.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/validators.hpp"

namespace hd::handlers::dnsrules {

std::optional<std::uint64_t> parseID(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Digits alone can still overflow: 18446744073709551615 parses, while one more makes from_chars
  // report out of range and gives nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  // from_chars takes no leading "+", so the sign is cut off here. A lone sign leaves nothing and
  // is refused below, and "+-5" fails on its second sign in the digit check.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char ch : text)
    if (ch < '0' || ch > '9') return std::nullopt;
  // Parsed with its sign so that the most negative 64-bit value still fits.
  std::string signedText = (negative ? "-" : "") + std::string(text);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return v;
}

DNSConfig parseDNSConfig(const std::vector<std::pair<std::string, std::string>>& rows) {
  DNSConfig cfg;
  struct Numeric {
    std::string_view key;
    std::int64_t DNSConfig::*field;
  };
  static constexpr Numeric kNumeric[] = {
      {"dns_default_ttl", &DNSConfig::DefaultTTL}, {"dns_soa_refresh", &DNSConfig::Refresh},
      {"dns_soa_retry", &DNSConfig::Retry},        {"dns_soa_expire", &DNSConfig::Expire},
      {"dns_soa_minimum", &DNSConfig::Minimum},
  };
  // For a key that occurs twice the later row wins. A value that does not parse leaves the field
  // as it was, at its default or at an earlier row's number.
  for (const auto& [key, value] : rows)
    for (const auto& n : kNumeric)
      if (key == n.key)
        if (auto v = parseDecimal(value)) cfg.*(n.field) = *v;
  cfg.Nameservers = collectNameservers(rows);
  return cfg;
}

std::string canonicalZoneName(std::string_view name) {
  std::string out(trimSpace(name));
  // Only ASCII letters change; other bytes pass through. " Example.COM " becomes "example.com.".
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

bool isValidZoneName(std::string_view canonical) {
  auto bare = withoutFinalDot(canonical);
  return !bare.empty() && isDomainValid(bare);
}

// The result points into the caller's text, which has to outlive it.
std::string_view withoutFinalDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

std::string withFinalDot(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

std::string zoneSerial(TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0, so 125, 2 and 7 give 2025030700. Every call on one
  // local day yields the same serial.
  return fmt::format("{:04}{:02}{:02}00", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::vector<agent::DNSRRset> soaNSRRsets(std::string_view zone, const DNSConfig& cfg, std::string_view serial) {
  // The SOA text below takes front(), which needs at least one nameserver.
  if (cfg.Nameservers.empty()) return {};
  agent::DNSRRset soa;
  soa.Name = std::string(zone);
  soa.Type = "SOA";
  soa.TTL = cfg.DefaultTTL;
  soa.ChangeType = "REPLACE";
  soa.Records.push_back({fmt::format("{} hostmaster.{} {} {} {} {} {}", cfg.Nameservers.front(), zone, serial,
                                     cfg.Refresh, cfg.Retry, cfg.Expire, cfg.Minimum),
                         false});
  agent::DNSRRset ns;
  ns.Name = std::string(zone);
  ns.Type = "NS";
  ns.TTL = cfg.DefaultTTL;
  ns.ChangeType = "REPLACE";
  for (const auto& host : cfg.Nameservers) ns.Records.push_back({host, false});
  return {std::move(soa), std::move(ns)};
}

namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, or the loop would not end.
void replaceAllDNSRules(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

bool equalFoldDNSRules(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<agent::DNSRRset> renderTemplateRecords(std::string_view zone, std::string_view domain,
                                                   std::string_view ip, std::int64_t defaultTTL,
                                                   const std::vector<models::DNSTemplateRecord>& records) {
  std::vector<agent::DNSRRset> sets;
  // Without its final dot the domain fits a template text such as "mail.{domain}.", which would
  // otherwise end in two dots.
  auto domainText = withoutFinalDot(domain);
  for (const auto& r : records) {
    std::string content = r.Content;
    replaceAllDNSRules(content, "{domain}", domainText);
    replaceAllDNSRules(content, "{ip}", ip);
    // Any "{" left over counts as unresolved. A content of just "{ip}" becomes empty when no
    // address is known and is skipped too.
    if (content.empty() || content.find('{') != std::string::npos) {
      log::warn("dns template record skipped (unresolved placeholder)", {{"name", r.Name}, {"content", r.Content}});
      continue;
    }
    std::string owner;
    if (r.Name == "@" || r.Name.empty()) owner = std::string(zone);
    else if (r.Name.back() == '.') owner = r.Name;
    else owner = fmt::format("{}.{}", r.Name, zone);
    // Priority 10 with "mail.example.com." gives "10 mail.example.com.".
    if (r.Priority > 0) content = fmt::format("{} {}", r.Priority, content);

    // Looked up afresh for each record, since adding a set may move the others and leave an older
    // pointer dangling.
    agent::DNSRRset* set = nullptr;
    for (auto& s : sets)
      if (equalFoldDNSRules(s.Name, owner) && equalFoldDNSRules(s.Type, r.Type)) set = &s;
    if (!set) {
      set = &sets.emplace_back();
      set->Name = std::move(owner);
      set->Type = r.Type;
      set->TTL = r.TTL > 0 ? r.TTL : defaultTTL;
      set->ChangeType = "REPLACE";
    }
    set->Records.push_back({std::move(content), false});
  }
  return sets;
}

// Deletion takes true as success, because the zone is gone either way; an error that carries no
// agent answer gives false.
bool agentZoneMissing(const Error& err) {
  auto r = agent::refusalOf(err);
  return r && (r->status == 404 || r->body.find("Not Found") != std::string::npos);
}

}  // namespace hd::handlers::dnsrules
