// What provisioning makes up on its own: the FTP password, the Linux user name, the
// addresses that go into the default DNS records, the record sets themselves, and the test
// that tells a DNS agent's "zone exists" from a real failure. The login password is the
// shared generateSecurePassword (handlers/customer/secure_password.hpp).
//
// The lookups read through the handle they are given (provisioning passes its open
// transaction, so it never needs a second pooled connection); a failed read counts as
// finding nothing.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ops_dns.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/hosting.hpp"
#include "services/db_password.hpp"

namespace hd::handlers {

// The issuer domain the Let's Encrypt CA publishes for CAA records.
inline constexpr std::string_view kDefaultCAAIssuer = "letsencrypt.org";

// Shared with the import (services/db_password.hpp).
using services::randomHex;

// First label, ASCII-lower-cased, only a-z and 0-9 kept, at most 12, "web" when nothing is
// left, then randomHex(2) (nothing appended when the source fails).
std::string generateLinuxUsername(std::string_view domain);
std::string generateLinuxUsername(std::string_view domain, const services::RandomSource& source);

// Dotted IPv4 text or an IPv4-mapped IPv6 address.
bool isIPv4(std::string_view text);

// The first active "shared" address of the server that is neither private-looking
// ("10.", "172.", "192.168.") nor IPv6; logs which one or that there is none.
std::optional<models::IPAddress> findPublicIPv4(db::Session& db, std::uint64_t serverID, std::string_view serverName);

// The first active server with the "mail_gateway" role that is not standalone.
std::optional<models::Server> findMailGateway(db::Session& db);

std::string getSubscriptionIP(db::Session& db, const models::Subscription& sub, const models::Server* server);
std::string getMailGatewayHostname(db::Session& db, const models::Server* server);
std::string getMailGatewayIP(db::Session& db, const models::Server* server);
std::string getServerPublicIPv6(db::Session& db, const models::Server* server);
std::string getMailGatewayIPv6(db::Session& db, const models::Server* server);

// The default record sets of a new zone, in their fixed order. `ipv6` holds the server's
// address first and the mail gateway's second (either may be empty). Rows for the apex and
// "www." A records are left out when `address` is no IPv4 address; the "mail." AAAA record
// is left out when "mail." is a CNAME.
std::vector<agent::DNSRRset> defaultDNSRecords(std::string_view domain, std::string_view address,
                                               std::string_view mailHost, std::string_view mailIPv4,
                                               const std::vector<std::string>& ipv6);

// "HTTP 409", "Conflict" or "already exists" in the error text.
bool isZoneConflict(const Error* err);

}  // namespace hd::handlers
