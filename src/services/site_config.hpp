// A site's web-server configuration as its agent receives it. Every re-send of a site
// (update, preview, access rules, domain and alias changes, the web-server switch, repairs,
// certificates) builds its request here from the stored row and adjusts only what its own
// step changes, so no re-send resets settings it did not mean to touch:
//
//   auto req = services::buildSiteReconfigureRequest(db, site);   // every key from the row
//   req.OldDomain = oldDomain;                                     // the caller's additions
//   client->ReconfigureSite(cancel, site.LinuxUsername, req);
//
// The reads behind it never fail the build: a missing subscription or package gives no
// bandwidth limit, a failed alias read no extra names, an unreadable "panel_url" no preview
// address.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ops_sites.hpp"
#include "db/db.hpp"
#include "models/sites.hpp"

namespace hd::services {

// The directory every site's Linux user owns: "/var/www/customers/" + user.
inline constexpr std::string_view kCustomersRoot = "/var/www/customers/";
std::string siteHomeDir(std::string_view linuxUser);

// A customer's web space: the homes of its sites' Linux users, then its subscriptions'
// stored homes (empty ones left out). Empty for a customer without either.
Result<std::vector<std::string>> customerHomeDirs(db::Session& db, std::uint64_t customerID);

// A stored document root as the agent is given it: unchanged when it begins with "/", else
// "/var/www/customers/<user>/<root>" (an empty root gives the home with a trailing "/").
std::string absoluteDocumentRoot(std::string_view linuxUser, std::string_view documentRoot);

// The site's extra server names: the alias names of all its domains, then the names of its
// domain rows other than its own domain; empty names and repeats dropped, first occurrence
// kept. Empty when the site has no domain rows; a failed read contributes nothing.
std::vector<std::string> loadAliasNamesForSite(db::Session& db, std::uint64_t siteID);

// "preview-<hash>.<host>": the host of the "panel_url" setting without its port. Empty for
// an empty hash or an empty or unreadable setting.
std::string buildPreviewDomain(db::Session& db, std::string_view previewHash);
// The same from a given panel address (the pure part).
std::string previewDomainFor(std::string_view panelURL, std::string_view previewHash);

// A stored IP list ("a,b,c") as its entries, trimmed, empty ones dropped; not validated.
std::vector<std::string> parseIPList(std::string_view stored);

// The complete request from the stored row: domain, aliases, preview address, absolute
// document root, PHP version, workers, handler and HTTPS redirect, the performance
// settings, the package's bandwidth limit, the allow and deny lists, the application and
// the WAF switch. The old_* keys and ssh_enabled are left for the caller. A stored
// application command the unit file cannot hold even with its "%" doubled (stored under an
// earlier version's rules) is left out with a warning: it never blocks other settings.
agent::ReconfigureSiteRequest buildSiteReconfigureRequest(db::Session& db, const models::Site& site);

}  // namespace hd::services
