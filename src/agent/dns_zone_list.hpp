// The DNS server's list of zones read as it arrives: a list of a million zones is tens of
// MiB, past the bound a call's whole answer may take in memory, so it is parsed piece by piece
// under a bound of its own, and only each zone's name, kind and serial are kept, one zone at
// a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::agent {

class Client;

// The most bytes of the list's answer read.
inline constexpr std::uint64_t kZoneListLimit = std::uint64_t{1} << 30;
// A zone whose name (a DNS name with its final dot) is longer than this, or whose kind is
// longer than 64 bytes, is no zone: skipped.
inline constexpr std::size_t kListedNameMax = 255;

struct ListedZone {
  std::string_view name;  // as the server wrote it, final dot included
  std::string_view kind;
  std::uint32_t serial = 0;  // 0 when missing or out of range
};

// What a read took: the answer's bytes, the zones handed on, and the most bytes the parse
// held of one zone (its name, kind and the member's key) — a figure that does not grow with
// the list.
struct ZoneListRead {
  std::uint64_t bytes = 0;
  std::size_t zones = 0;
  std::size_t mostHeld = 0;
};

// GET /api/v1/dns/zones, each zone of the envelope's "data" handed to `fn` as it is parsed;
// the members of a zone other than "name", "kind" and "serial" are skipped unread. Errors as
// a JSON call's ("agent: request GET ... returned HTTP <status>: <excerpt>", "agent: decode
// response: ..."), kind kAnswerTooLarge past `limit` bytes.
// Changes of zones this process asked a DNS server for (a zone made or removed, its records
// or DNSSEC changed, a wildcard certificate's challenge records), counted once each call
// ended however it ended: a list read before the count moved may miss what the call did.
std::uint64_t zoneChanges();
void noteZoneChange();

// With `untilIdle` the read is bound by the idle class (silence) instead of the short class's
// whole time: a reader that writes each batch as it reads (the administrators' import) takes
// as long as the list and its writes take.
Result<ZoneListRead> eachListedZone(const Client& client, const CancelToken& cancel,
                                    const std::function<void(const ListedZone&)>& fn,
                                    std::uint64_t limit = kZoneListLimit, bool untilIdle = false);

}  // namespace hd::agent
