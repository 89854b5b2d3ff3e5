// Whether a domain-like name (a domain, alias, subdomain, zone, site name or staging host
// about to be created for a customer) is already held by someone else. Every creation of
// such a name on a customer's behalf asks before writing, so that no customer can take over
// a name, or a name below it, that another owner carries on the shared servers.
//
//   auto held = services::heldByOtherOwner(db, "www.victim.example.", customerID);
//   if (!held) return 500;  if (*held) return 409 "domain already in use";
//
// Held means the name or one of its parent names ("victim.example", "example"), ignoring
// case and one final dot on either side (zones are stored with and without it), is
//   - a site's domain, a domain, domain alias, subdomain (its full name), DNS zone or
//     staging host of a WordPress or Joomla installation whose owner ("customer_id") is not
//     `customerID` (owner 0, the rows of no customer, counts as another owner), or
//   - a server's host name, mail host name or the host of its panel or agent address, or
//     the panel's own hosts (PANEL_BASE_URL through `setPanelHost`, and the "panel_url"
//     setting, read at each check, under which the sites' previews are served): those
//     belong to no customer and are held for everyone, or
//   - a reseller's branding domain (the host its panel is served under), held for every
//     customer, the reseller's own included; only the branding route of that reseller
//     passes its id as `resellerID`.
// One query, served by the indexes the migration builds: the name and its parents by the
// lower-case name indexes, the names below it by the reversed lower-case name indexes (a
// range of the reversed names: no table is scanned for a suffix). The columns read are
// listed by `heldNameColumns` (a schema test holds every host-name column to it).
//
// Two siblings ask the same of other ranges of names: a zone about to be created also must
// not have another owner's name below it (its records would answer for that name while the
// other owner has no zone of its own there), and a record's owner name is held when it, or
// one of its parents inside the zone, is another owner's (an older parent zone must not
// publish a name given to someone else since), and for a set that answers for the names
// below it too (a delegation, a DNAME, a wildcard) also when one of those is.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

// The name and its parents, lower-cased (ASCII), surrounding blanks and one final dot
// removed: "WWW.Shop.Example." gives "www.shop.example", "shop.example", "example".
// Empty for a name that is empty after that; empty labels ("a..b") are kept as they fall.
std::vector<std::string> nameAndParents(std::string_view name);

// The host of an address such as PANEL_BASE_URL, lower-cased, without scheme, user, port,
// path and final dot: "https://Panel.Example:8443/x" gives "panel.example"; "" when none.
std::string hostOfURL(std::string_view url);

// The panel's own address (PANEL_BASE_URL), set by the wiring at start; its host is held
// for every customer. Empty (the default) holds nothing.
void setPanelHost(std::string_view panelBaseURL);

Result<bool> heldByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID,
                              std::uint64_t resellerID = 0);

// As heldByOtherOwner, and also when any name below `name` is held ("shop.victim.example"
// below "victim.example"), compared literally ("_" and "%" are no wildcards). The question
// of every route that takes a name for a customer or reseller: a zone, a certificate for
// "*.name" or a web-server name there would answer for the other owner's names.
Result<bool> heldAtOrBelowByOtherOwner(db::Session& db, std::string_view name, std::uint64_t customerID,
                                       std::uint64_t resellerID = 0);

// The plan of heldAtOrBelowByOtherOwner's query for these arguments (EXPLAIN ANALYZE, one
// line per row; the panel hosts' check before it is left out): what the index test and the
// benchmark read.
Result<std::string> heldAtOrBelowPlan(db::Session& db, std::string_view name, std::uint64_t customerID,
                                      std::uint64_t resellerID = 0);

// Whether any customer (of any owner, 0 included) or reseller holds the name, a parent of it
// or a name below it: for a new host of the panel itself ("panel_url"), which must not take
// over a tenant's names. The servers' and the panel's own names do not count.
Result<bool> heldByAnyTenant(db::Session& db, std::string_view name);

// A record set's owner name as the zone check reads it; `below`: the set also answers for
// the names under it (NS away from the zone's own name, DNAME, a "*." wildcard, whose names
// are those under the rest of its name: `rrsetReachesBelow` in dns_records.hpp).
struct ZoneOwnerName {
  std::string name;
  bool below = false;
};

// The index in `ownerNames` of the first owner name in `zone` that is held (nullopt: none):
// the name or one of its parents strictly below the zone's own name, and for a `below` name
// also any name under it. The zone's name and those above it belong to the zone's row.
Result<std::optional<std::size_t>> heldInZoneByOtherOwner(db::Session& db, const std::vector<ZoneOwnerName>& ownerNames,
                                                          std::string_view zone, std::uint64_t customerID);

// Whether the name itself (ignoring case and one final dot; its parents do not count) is in
// use by anyone, the asking customer included: every name the held test reads but a zone's
// (a zone alone serves nothing), and the panel's hosts.
// For a name that gets a web-server configuration of its own (a staging host), which would
// otherwise share its file with the live name's.
Result<bool> nameInUse(db::Session& db, std::string_view name);

// Whether the name itself (ignoring case and one final dot) is a managed server's host name,
// mail host name or the host of its panel or agent address, or the panel's own hosts
// (PANEL_BASE_URL's and the "panel_url" setting's): hosts
// whose services listen for the servers themselves, which an agent must not be sent to.
Result<bool> isServerOrPanelHost(db::Session& db, std::string_view name);
// Whether mail to `address` may be passed on as a forwarder's or catch-all's destination: a
// mail address on a public domain name (agent::isPublicMailAddress: no address literal, no
// "localhost", no single label) that is no managed server's or the panel's own host name,
// whose mail would reach the server's own accounts (root, www-data).
Result<bool> isForeignMailDestination(db::Session& db, std::string_view address);
// Whether `host` (a name or an IP literal, "[v6]" too) is, or resolves through the host
// lookup to, an address of one of the hosts isServerOrPanelHost names: another spelling of a
// server (its address, a second name for it), which the server itself dials over its own
// loopback interface, past a firewall that trusts it. No address: false.
Result<bool> reachesServerOrPanelAddress(const CancelToken& cancel, db::Session& db, std::string_view host);

// A column the checks read host names from ("sites", "domain").
struct HeldNameColumn {
  std::string_view table;
  std::string_view column;
};
std::span<const HeldNameColumn> heldNameColumns();

}  // namespace hd::services
