// What follows a change of a site's host names (a domain, alias or subdomain added or
// removed, an application installed): the site's virtual host re-sent with its extra
// names, the site's certificate requested again for the names that point where the
// primary domain points, and the DNS checks behind that. None of these reports to its
// caller: failures are logged (or end the step silently) and the caller's answer stands.
//
//   services::ReconfigureSiteForDomainChange(db, resolver, site.ID, "shop.example", "delete");
//   backgroundPool().submit([db, resolver, id] { services::ReissueSSLForSite(db, resolver, id); });
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"

namespace hd::services {

// Fires "on_domain_changed" (also without an agent), then sends the site's full
// configuration (buildSiteReconfigureRequest) to the agent of its server, else of the role
// "web". Nothing at all without a resolver; a missing site is logged.
void ReconfigureSiteForDomainChange(db::Session& db, const agent::ResolverPtr& resolver, std::uint64_t siteID,
                                    std::string_view changedDomain, std::string_view action);

// Requests the site's certificate again when its primary domain row has SSL on and its
// customer an e-mail address: the primary domain plus its SSL domains, alias names and
// active subdomains, each kept only when it points where the primary domain resolves.
void ReissueSSLForSite(db::Session& db, const agent::ResolverPtr& resolver, std::uint64_t siteID);

// The addresses of `host` through the host lookup of dns_client.hpp (IPv4 then IPv6, as
// text), without a time limit of its own.
Result<std::vector<std::string>> lookupHostAddresses(std::string_view host);

// The first address of `host`, or "" when it does not resolve.
std::string resolveFirstA(std::string_view host);

// Whether `host` has `expected` among its addresses, asked of the check resolver
// (dns_client.hpp) within 10 s and the caller's token. Errors (German, shown to customers):
// "DNS-Auflösung fehlgeschlagen für <host>: <cause>", "<host> zeigt auf <a, b>, erwartet
// wird <expected>", "kein A-Record gefunden für <host>".
Status checkDNSPointsToServer(const CancelToken& cancel, std::string_view host, std::string_view expected);
// The same decision on given lookup results (the part without the network).
Status judgeDNSAnswer(std::string_view host, const Result<std::vector<std::string>>& addresses,
                      std::string_view expected);

}  // namespace hd::services
