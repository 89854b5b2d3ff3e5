// The site handler's pure rules: request values that end up in the web server's
// configuration files, the IP lists, preview hashes, Linux user names and the JSON item of a
// site. No database, no request.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers::siterules {

// Application ports the allocator and a customer's own choice may use (both ends included).
inline constexpr std::int64_t kFirstAppPort = 3001;
inline constexpr std::int64_t kLastAppPort = 65534;
// What an administrator's port may be: a TCP port.
inline constexpr std::int64_t kLastTCPPort = 65535;
// A site's PHP-FPM pool size (0: the server's default), for a site and a package alike.
inline constexpr std::int64_t kMaxPHPWorkers = 1000;

// "web_<customer>_" and 4 characters of [a-z0-9], drawn uniformly from `rng`.
std::string drawLinuxUsername(std::uint64_t customerID, std::mt19937_64& rng);

// A document root that nginx reads literally wherever it is written: relative or absolute,
// at most 255 characters of letters, digits and "._-/~" (the plain-path rule of the site's
// other paths), no "." or ".." segment. nginx expands variables in `root` even inside quotes,
// so "$" alone would let a request header choose the directory served.
bool isSafeDocumentRoot(std::string_view root);
// Whether `root` (relative roots count from the site's home) stays inside
// "/var/www/customers/<user>" once "." and ".." are resolved, comparing whole segments.
bool isInsideSiteHome(std::string_view linuxUser, std::string_view root);
// Where a site's document root may lie: strictly below the site's home (at least one segment
// below "/var/www/customers/<user>"), so that nginx's root followed by a URI without a leading
// "/" (one the site's own backend redirects to) still names a file of that home, never a
// sibling home whose user begins with this one. `adminRoute` keeps an administrator's root
// outside every customer's home as it is.
enum class RootPlace { BelowHome, AtHome, OutsideHome };
RootPlace documentRootPlace(std::string_view linuxUser, std::string_view root);
bool isDocumentRootAllowed(std::string_view linuxUser, std::string_view root, bool adminRoute);
// The message of a root isDocumentRootAllowed refuses: at the home, or outside it.
const char* documentRootPlaceMessage(std::string_view linuxUser, std::string_view root);
// An application command a unit file's command line holds once its "%" are doubled
// (agent::unitFileCommand, agent::kind::appCommand): no control character, no trailing "\"
// (a continuation), no leading executable prefix, at most kMaxAppCommand bytes so written.
inline constexpr std::uint32_t kMaxAppCommand = 1024;
bool isSafeAppCommand(std::string_view command);

// A request's IP list: entries trimmed, empty ones skipped; a network in prefix notation
// stays as typed, a bare address gets "/32" (IPv4 or IPv4-mapped) or "/128"; the entries
// joined by ",". Error "invalid IP/CIDR entries: <the bad entries joined by ", ">".
Result<std::string> validateIPList(std::string_view list);

// 8 lower-case hex characters from 4 bytes of the secure random source.
Result<std::string> generatePreviewHash();

// The JSON object of one site in every answer of the site routes. `customer` null gives an
// empty customer_name; `webserver` is left empty except where a list or read fills it.
boost::json::object toSiteListItem(const models::Site& site, const models::Customer* customer,
                                   std::string_view webserver = {});
// The same with the customer's name given as its two parts.
boost::json::object toSiteListItem(const models::Site& site, std::string_view customerName,
                                   std::string_view webserver);

}  // namespace hd::handlers::siterules
