/*
 * Lets an administrator's request pass or refuses it by client address. The guard returns at the
 * first reason to pass, and only what remains is logged and aborted; the list text is parsed anew
 * for each address checked, up to the first match.
 */
#include "middleware/ip_whitelist.hpp"

#include "core/log.hpp"
#include "http/envelope.hpp"
#include "http/ip.hpp"
#include "middleware/guard_settings.hpp"
#include "core/text.hpp"

namespace hd::middleware {
namespace {

bool entryMatches(std::string_view entry, std::string_view clientIP, const std::optional<http::IPAddr>& client) {
  if (entry.find('/') != std::string_view::npos) {
    auto net = http::ParseCIDR(entry);
    return net && client && net->Contains(*client);
  }
  auto addr = http::ParseIP(entry);
  if (addr && client) return *addr == *client;
  return entry == clientIP;
}

}  // namespace

bool whitelistAllows(std::string_view list, std::string_view clientIP) {
  auto client = http::ParseIP(clientIP);
  while (!list.empty()) {
    auto cut = list.find_first_of(",\r\n");
    // Unicode white space too: a list pasted from a web page may carry no-break spaces.
    auto entry = trimSpace(list.substr(0, cut));
    if (!entry.empty() && entryMatches(entry, clientIP, client)) return true;
    // The last entry must end the loop here: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never finish.
    if (cut == std::string_view::npos) break;
    list.remove_prefix(cut + 1);
  }
  return false;
}

http::HandlerFunc IPWhitelist(db::DB db) {
  return [db = std::move(db)](http::Context& c) {
    auto settings = loadIPWhitelist(db);
    if (!settings.enabled) return;
    const std::string& ip = c.ClientIP();
    if (ip == "127.0.0.1" || ip == "::1") return;
    if (whitelistAllows(settings.list, ip)) return;
    log::warn("IP whitelist: access denied", {{"ip", ip}});
    c.AbortWithStatusJSON(403, http::Envelope(nullptr, "IP-Zugriff verweigert", "Your IP address is not on the whitelist"));
  };
}

}  // namespace hd::middleware
