/*
 * Shapes a domain's JSON answer and decides which redirect targets and types may be given to a
 * redirect host. The functions keep no state and read no database, so the caller supplies the
 * joined names. The target test narrows step by step: length, characters, host, then whatever
 * stands between the host and the path. redirectStatus does not test its argument, so
 * isRedirectType has to accept a type first.
 */
#include "handlers/domain/domain_rules.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

#include "core/rfc3339.hpp"
#include "handlers/installer/install_rules.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers::domainrules {

boost::json::object domainListItem(const models::Domain& d, std::string_view customerName,
                                   std::string_view siteDomain, std::string_view mailServerName) {
  boost::json::object o;
  o["id"] = d.ID;
  o["customer_id"] = d.CustomerID;
  o["customer_name"] = customerName;
  if (d.SiteID) o["site_id"] = *d.SiteID;
  o["site_domain"] = siteDomain;
  o["name"] = d.Name;
  o["status"] = d.Status;
  o["ssl_enabled"] = d.SSLEnabled;
  if (d.SSLExpiry) o["ssl_expiry"] = formatRFC3339UTC(*d.SSLExpiry);
  o["redirect_url"] = d.RedirectURL;
  o["redirect_type"] = d.RedirectType;
  o["catch_all_email"] = d.CatchAllEmail;
  if (d.MailServerID)
    o["mail_server_id"] = *d.MailServerID;
  else
    o["mail_server_id"] = nullptr;
  o["mail_server_name"] = mailServerName;
  o["created_at"] = formatRFC3339UTC(d.CreatedAt);
  return o;
}

namespace {

// RFC 3986's unreserved and reserved characters and "%", without "'" and ";".
bool redirectURLChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::string_view("-._~:/?#[]@!&()*+,=%").find(ch) != std::string_view::npos;
}

bool redirectHostValid(std::string_view host) {
  unsigned char addr[16];
  // A bracketed host is tested as IPv6 and nothing else, without its brackets: "[::1]" is parsed
  // as "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), addr) == 1;
  if (inet_pton(AF_INET, std::string(host).c_str(), addr) == 1) return true;
  return services::isDomainValid(host);
}

}  // namespace

bool isRedirectTarget(std::string_view url) {
  if (url.empty() || url.size() > 2048) return false;
  for (char ch : url)
    if (!redirectURLChar(ch)) return false;
  auto host = httpURLHost(url);
  if (!host || !redirectHostValid(*host)) return false;
  // The authority is the host, or the host and a port: no user info in front of it.
  auto rest = url.substr(url.find("://") + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (!authority.starts_with(*host)) return false;
  auto port = authority.substr(host->size());
  if (port.empty()) return true;
  // The size counts the colon, so 2 to 6 characters are one to five digits; a bare ":" is refused.
  if (port.front() != ':' || port.size() < 2 || port.size() > 6) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data() + 1, port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80a" parses as 80 and only the end test refuses
  // it; "65536" passes the length test and fails the range.
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

bool isRedirectType(std::int64_t type) {
  return type == 0 || type == 301 || type == 302 || type == 307 || type == 308;
}

int redirectStatus(std::int64_t type) { return type == 0 ? 301 : static_cast<int>(type); }

}  // namespace hd::handlers::domainrules
