// Where the DNS challenge of a wildcard certificate is answered: an outside PowerDNS
// ("acme_dns_mode" exactly "external", with "acme_pdns_api_url" and the sealed
// "acme_pdns_api_key"), or the panel's own PowerDNS behind the agent of the zone's DNS
// server. Shared by the wildcard route (German reasons, shown to the caller) and the
// renewal worker (English reasons, logged only).
//
// In own-PowerDNS mode the zone is the longest of the name and its parent names (down to
// two labels) that has a "dns_zones" row, stored with or without the final dot; a caller
// that passes a customer only accepts that customer's zone, so challenge records never go
// into another customer's zone.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

struct PDNSAccess {
  std::string apiURL;
  std::string apiKey;
  std::string zoneName;  // with its final dot
};

enum class PDNSWording { Route, Worker };

// The last two labels and a final dot ("shop.example.com" -> "example.com."); a name of one
// label gives itself with a dot.
std::string extractZoneName(std::string_view host);

// The DNS zone row that takes the challenge of `name` (see above); nullopt when none.
// `customerID` 0: any owner.
struct ChallengeZone {
  std::string zoneName;  // as stored
  std::optional<std::uint64_t> serverID;
};
Result<std::optional<ChallengeZone>> findChallengeZone(db::Session& db, std::string_view name,
                                                       std::uint64_t customerID);

// `getConfigLimit`: the limit of the GetPDNSConfig call on top of `cancel` (none: `cancel`
// alone). With PDNSWording::Route an agent answer with an empty address or key is refused.
Result<PDNSAccess> resolvePDNSAccess(db::Session& db, const agent::ResolverPtr& resolver, const crypto::Key& fieldKey,
                                     const CancelToken& cancel, std::string_view domain, std::uint64_t customerID,
                                     PDNSWording wording,
                                     std::optional<std::chrono::milliseconds> getConfigLimit = std::nullopt);

}  // namespace hd::services
