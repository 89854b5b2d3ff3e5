/*
 * Works out what a new hosting account needs before agents are called: a Linux user name made from
 * the domain, the addresses and mail host to publish, and the record sets of a fresh DNS zone. The
 * lookups only read the database, and those returning text give an empty string when nothing fits.
 * defaultDNSRecords touches no database: it turns such texts into record sets and leaves out
 * address records whose text is empty. No state is kept between calls.
 */
#include "handlers/subscription/provisioning_defaults.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/log.hpp"

namespace hd::handlers {

namespace {

// Addresses that are never published: private-looking and IPv6.
constexpr std::string_view kProvPublicAddressCond =
    "address NOT LIKE '10.%' AND address NOT LIKE '172.%' AND address NOT LIKE '192.168.%' AND address NOT LIKE '%:%'";

// Takes the lowest id among the server's active addresses, so repeated calls agree while the rows
// stay the same. `extra` becomes part of the SQL text itself, so it must be a fixed condition and
// never outside input.
std::optional<models::IPAddress> provFirstAddress(db::Session& db, std::uint64_t serverID, std::string_view extra) {
  auto row = db.first<models::IPAddress>(
      db::where(fmt::format("server_id = $1 AND active = $2 AND {}", extra), serverID, true).orderBy("id ASC"));
  if (!row) return std::nullopt;
  return std::move(*row);
}

agent::DNSRRset provRRset(std::string name, std::string type, std::string content) {
  agent::DNSRRset rr;
  rr.Name = std::move(name);
  rr.Type = std::move(type);
  rr.TTL = 3600;
  rr.ChangeType = "REPLACE";
  rr.Records.push_back(agent::DNSRecord{std::move(content), false});
  return rr;
}

}  // namespace

std::string generateLinuxUsername(std::string_view domain) { return generateLinuxUsername(domain, crypto::randomBytes); }

// Keeps at most 12 ASCII letters and digits of the first label and appends a random suffix:
// "My-Shop.example.com" gives "myshop" plus the suffix. A label with none of these characters
// falls back to "web".
std::string generateLinuxUsername(std::string_view domain, const services::RandomSource& source) {
  auto label = domain.substr(0, domain.find('.'));
  std::string stem;
  for (char ch : label) {
    // ASCII only: a byte of a multi-byte letter (the Kelvin sign among them) is dropped.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) stem.push_back(ch);
    // Counts kept characters only, so dropped hyphens don't use up the length.
    if (stem.size() == 12) break;
  }
  if (stem.empty()) stem = "web";
  if (auto suffix = randomHex(2, source)) stem += *suffix;
  return stem;
}

bool isIPv4(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view doesn't promise.
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return true;
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return false;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(buf, kMapped, sizeof kMapped) == 0;
}

std::optional<models::IPAddress> findPublicIPv4(db::Session& db, std::uint64_t serverID, std::string_view serverName) {
  auto ip = provFirstAddress(db, serverID, fmt::format("type = 'shared' AND {}", kProvPublicAddressCond));
  if (!ip) {
    log::warn("no public IPv4 available on server", {{"server", serverName}});
    return std::nullopt;
  }
  log::info("auto-assigned IPv4", {{"ip", ip->Address}, {"server", serverName}});
  return ip;
}

std::optional<models::Server> findMailGateway(db::Session& db) {
  // The role conditions take their placeholder numbers, 2 and 3, from the order of the arguments
  // after `true`; moving one means renumbering. A standalone server is passed over even when it
  // also has the gateway role.
  auto gw = db.first<models::Server>(
      db::where("active = $1 AND " + models::serverRolesSQL(2) + " AND NOT " + models::serverRolesSQL(3), true,
                db::textArray({"mail_gateway"}), db::textArray({"standalone"}))
          .orderBy("id ASC"));
  if (!gw) return std::nullopt;
  return std::move(*gw);
}

// The subscription's own address wins; if its row is gone, the server's first public IPv4 is used.
// The last resort is a host name, so callers can't assume an address: defaultDNSRecords tests for
// one before writing A records.
std::string getSubscriptionIP(db::Session& db, const models::Subscription& sub, const models::Server* server) {
  if (sub.IPAddressID)
    if (auto ip = db.find<models::IPAddress>(*sub.IPAddressID)) return ip->Address;
  if (server) {
    if (auto ip = provFirstAddress(db, server->ID, kProvPublicAddressCond)) return ip->Address;
    return server->Hostname;
  }
  return "";
}

std::string getMailGatewayHostname(db::Session& db, const models::Server* server) {
  if (auto gw = findMailGateway(db)) return gw->Hostname;
  return server ? server->Hostname : "";
}

// A gateway with neither a public address nor an IPv4 literal as host name is skipped in favour of
// `server`.
std::string getMailGatewayIP(db::Session& db, const models::Server* server) {
  auto fromServer = [&](const models::Server& s) -> std::string {
    if (auto ip = provFirstAddress(db, s.ID, kProvPublicAddressCond)) return ip->Address;
    return isIPv4(s.Hostname) ? s.Hostname : "";
  };
  if (auto gw = findMailGateway(db))
    if (auto ip = fromServer(*gw); !ip.empty()) return ip;
  return server ? fromServer(*server) : "";
}

std::string getServerPublicIPv6(db::Session& db, const models::Server* server) {
  if (!server) return "";
  auto ip = provFirstAddress(db, server->ID, "address LIKE '%:%' AND address NOT LIKE 'fe80%'");
  return ip ? ip->Address : "";
}

// Unlike the IPv4 lookup, an existing gateway without IPv6 gives an empty string and `server`
// isn't tried.
std::string getMailGatewayIPv6(db::Session& db, const models::Server* server) {
  if (auto gw = findMailGateway(db)) return getServerPublicIPv6(db, &*gw);
  return getServerPublicIPv6(db, server);
}

std::vector<agent::DNSRRset> defaultDNSRecords(std::string_view domain, std::string_view address,
                                               std::string_view mailHost, std::string_view mailIPv4,
                                               const std::vector<std::string>& ipv6) {
  const std::string fqdn = fmt::format("{}.", domain);
  // Position decides the meaning: first the site's IPv6, second the mail server's. To pass only
  // the latter, put an empty string first.
  const std::string s6 = !ipv6.empty() ? ipv6[0] : "";
  const std::string g6 = ipv6.size() > 1 ? ipv6[1] : "";

  std::string mx = mailHost.empty() ? fmt::format("mail.{}", domain) : std::string(mailHost);
  // back() is safe to call here because an empty mailHost has already become "mail." plus the
  // domain.
  if (mx.back() != '.') mx += '.';

  std::string spf = "v=spf1 a mx";
  if (!mailIPv4.empty()) spf += fmt::format(" ip4:{}", mailIPv4);
  else if (!mailHost.empty()) spf += fmt::format(" a:{}", mailHost);
  if (!g6.empty()) spf += fmt::format(" ip6:{}", g6);
  spf += " ~all";

  std::vector<agent::DNSRRset> out;
  // A host name or an IPv6 address as A content makes the DNS server refuse the whole patch.
  if (isIPv4(address)) {
    out.push_back(provRRset(fqdn, "A", std::string(address)));
    out.push_back(provRRset("www." + fqdn, "A", std::string(address)));
  }
  out.push_back(provRRset(fqdn, "MX", "10 " + mx));
  out.push_back(provRRset(fqdn, "TXT", fmt::format("\"{}\"", spf)));
  out.push_back(provRRset("_dmarc." + fqdn, "TXT", fmt::format("\"v=DMARC1; p=none; rua=mailto:postmaster@{}\"", domain)));
  out.push_back(provRRset(fqdn, "CAA", fmt::format("0 issue \"{}\"", kDefaultCAAIssuer)));
  bool mailCNAME = false;
  if (!mailIPv4.empty()) {
    out.push_back(provRRset("mail." + fqdn, "A", std::string(mailIPv4)));
  } else if (!mailHost.empty()) {
    std::string target(mailHost);
    if (target.back() != '.') target += '.';
    out.push_back(provRRset("mail." + fqdn, "CNAME", target));
    mailCNAME = true;
  }
  if (!s6.empty()) {
    out.push_back(provRRset(fqdn, "AAAA", s6));
    out.push_back(provRRset("www." + fqdn, "AAAA", s6));
  }
  // A CNAME admits no other record of the same name.
  if (!g6.empty() && !mailCNAME) out.push_back(provRRset("mail." + fqdn, "AAAA", g6));
  return out;
}

// Recognises the conflict by case-sensitive text, so rewording the error messages changes the
// result. Null means there was no error.
bool isZoneConflict(const Error* err) {
  if (!err) return false;
  const auto& m = err->msg;
  return m.find("HTTP 409") != std::string::npos || m.find("Conflict") != std::string::npos ||
         m.find("already exists") != std::string::npos;
}

}  // namespace hd::handlers
