// The administrators' IP whitelist guard (first on "/api/v1/admin").
//
// While "panel_ip_whitelist_enabled" is "true" (guard_settings.hpp), a client address
// (http/client_ip.hpp) passes when it is "127.0.0.1" or "::1" or matches an entry of
// "panel_ip_whitelist"; otherwise WARN "IP whitelist: access denied" and 403
// {"error": "IP-Zugriff verweigert", "message": "Your IP address is not on the whitelist"}.
// An enabled, empty list therefore admits only the loopback addresses.
#pragma once
#include <string_view>

#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::middleware {

http::HandlerFunc IPWhitelist(db::DB db);

// Whether `clientIP` matches an entry of `list`. Entries are separated by commas, CRs and
// LFs and trimmed of white space (Unicode's, as trimSpace); empty ones are
// skipped. An entry with "/" is a CIDR network (an invalid one matches nothing); one that
// parses as an address matches the same address (IPv4 equal to its IPv4-mapped form);
// anything else, or a client address that does not parse, compares as exact text.
bool whitelistAllows(std::string_view list, std::string_view clientIP);

}  // namespace hd::middleware
