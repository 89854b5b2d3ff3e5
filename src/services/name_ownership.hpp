// Whether a domain-like name (a domain, alias, subdomain, zone or site name about to be
// created for a customer) is already held by someone else. Every creation of such a name
// on a customer's behalf asks before writing, so that no customer can take over a name, or
// a name below it, that another owner's domain or DNS zone carries on the shared servers.
//
//   auto held = services::heldByOtherOwner(db, "www.victim.example.", customerID);
//   if (!held) return 500;  if (*held) return 403 "access denied";
//
// Held means: a "domains" row or a "dns_zones" row whose owner ("customer_id") is not
// `customerID` (owner 0, the rows of no customer, counts as another owner) and whose name
// equals the name or one of its parent names ("victim.example", "example"), ignoring case
// and one final dot on either side (zones are stored with and without it). One query,
// served by the lower-case name indexes the migration creates.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

// The name and its parents, lower-cased (ASCII), surrounding blanks and one final dot
// removed: "WWW.Shop.Example." gives "www.shop.example", "shop.example", "example".
// Empty for a name that is empty after that; empty labels ("a..b") are kept as they fall.
std::vector<std::string> nameAndParents(std::string_view name);

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID);

}  // namespace hd::services
