// The pure rules of the DNS handler: settings parsing, zone names, the SOA and NS record
// sets, template rendering and the reading of agent failures. No database, no agent.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/ops_dns.hpp"
#include "core/clock.hpp"
#include "handlers/dns/dns.hpp"
#include "models/domains.hpp"

namespace hd::handlers::dnsrules {

// A path id: unsigned decimal digits only, within 64 bits.
std::optional<std::uint64_t> parseID(std::string_view text);

// A decimal integer with an optional leading "+" or "-" and nothing else; nullopt when it
// does not parse or leaves 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text);

// The settings from (key, value) rows in reading order, starting from the defaults.
DNSConfig parseDNSConfig(const std::vector<std::pair<std::string, std::string>>& rows);

// White space trimmed, lower case, one final "." (an empty name becomes ".").
std::string canonicalZoneName(std::string_view name);
// A canonical name that a new zone may carry: without its final dot, a valid site domain.
bool isValidZoneName(std::string_view canonical);
// `name` less one final ".".
std::string_view withoutFinalDot(std::string_view name);
// `name` with a final "." when it has none.
std::string withFinalDot(std::string_view name);

// Ten digits: the local date of `t` as YYYYMMDD, then "00".
std::string zoneSerial(TimePoint t);

// The SOA set (first nameserver as primary) and the NS set of `zone`; empty without
// nameservers.
std::vector<agent::DNSRRset> soaNSRRsets(std::string_view zone, const DNSConfig& cfg, std::string_view serial);

// The record sets of template records for `zone` (canonical) and `domain`, with "{ip}" as
// `ip`. Records with an unresolved placeholder are skipped (and logged); records of one
// owner name and type share one set (template order, TTL of the first), since the DNS
// server refuses two sets of one name and type in one change.
std::vector<agent::DNSRRset> renderTemplateRecords(std::string_view zone, std::string_view domain,
                                                   std::string_view ip, std::int64_t defaultTTL,
                                                   const std::vector<models::DNSTemplateRecord>& records);

// Whether an agent failure says the zone does not exist: its answer had status 404 or the
// words "Not Found". A "404" elsewhere (in the zone's name, in a transport error) does not count.
bool agentZoneMissing(const Error& err);

}  // namespace hd::handlers::dnsrules
