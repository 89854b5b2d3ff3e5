// The check of a DNS record set before it goes to the DNS server, shared by the zone routes
// of administrators and customers and by the import: the owner name lies in the zone, the
// type is one the DNS server stores, the TTL, the change type and every record's content
// follow their rules. A zone's owner must not publish names of another customer's zone or
// smuggle a second record (a line break) into the server's zone text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ops_dns.hpp"

namespace hd::services {

// The contents of one record set together, in bytes.
inline constexpr std::size_t kMaxRRsetContentBytes = 64 * 1024;
inline constexpr std::int64_t kMaxRecordTTL = 2147483647;  // 2^31 - 1 (RFC 2181)

// Whether an owner name, absolute ("www.example.org.") or without its final dot, is the
// zone's own name or lies below it; compared without regard to case.
bool isNameInZone(std::string_view name, std::string_view zone);

// Whether the DNS server stores records of this type (upper case, as the server spells it).
bool isKnownRecordType(std::string_view type);

// nullopt when the set may be sent for `zone`, else the refusal: "record name outside the
// zone: <name>", "invalid record name: <name>", "unknown record type: <type>", "invalid
// ttl ...", "invalid changetype ...", "control character in ...", "record set too large
// ...", or "invalid <type> record ...". The change type may be empty (the server's
// default), "REPLACE" or "DELETE". A, AAAA, MX, CNAME, NS, SRV, CAA and TXT contents are
// read by their type's own syntax; other types (HINFO, SPF, ...) are held to the general
// rules only: not blank, quotes closed, no trailing escape, no "(" or ")" outside quotes.
std::optional<std::string> checkRRset(const agent::DNSRRset& set, std::string_view zone);

// Whether a set answers for the names below its owner name too: a DNAME, a wildcard ("*."
// first label: the names under the rest), or an NS set away from the zone's own name (a
// delegation; at the zone's own name NS only names the zone's servers).
bool rrsetReachesBelow(const agent::DNSRRset& set, std::string_view zone);

}  // namespace hd::services
