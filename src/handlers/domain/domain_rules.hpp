// The answer shape of a domain, shared by every domain route, and what a redirect virtual
// host may be given.
#pragma once
#include <cstdint>
#include <string_view>

#include <boost/json/object.hpp>

#include "models/domains.hpp"

namespace hd::handlers::domainrules {

// Keys in this order: id, customer_id, customer_name, site_id (left out when null),
// site_domain, name, status, ssl_enabled, ssl_expiry (left out when null), redirect_url,
// redirect_type, catch_all_email, mail_server_id (null when unset), mail_server_name,
// created_at.
boost::json::object domainListItem(const models::Domain& d, std::string_view customerName,
                                   std::string_view siteDomain, std::string_view mailServerName);

// A redirect target as the redirect host's configuration takes it: an absolute "http://" or
// "https://" URL whose host is a domain name or an IP literal, with an optional port and no
// user info; at most 2048 characters, all of them from RFC 3986's URL characters except "'"
// and ";" (so no blank, control character, quote, backslash, "$", "{", "}" or non-ASCII
// byte). nginx refuses a configuration word longer than 4 KiB.
bool isRedirectTarget(std::string_view url);
// The redirect statuses a redirect host answers with: 301, 302, 307, 308; 0 stands for 301.
bool isRedirectType(std::int64_t type);
// The status the agent is given for a stored type (0 is 301).
int redirectStatus(std::int64_t type);

}  // namespace hd::handlers::domainrules
