/*
 * Brings a site's web server configuration and certificate in line after its domains change, and
 * judges whether a name's DNS answer contains an expected address. The two site functions load the
 * site, find its agent and send it one request; they return nothing, so failures end in a log line
 * or a silent return. The certificate path first gathers the site's names, then filters them with
 * the DNS helpers at the end. Those helpers use two resolvers: lookupHost for the expected address
 * and checkResolver for the names being tested.
 */
#include "services/domain_change.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "services/hooks.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/sites.hpp"
#include "services/dns_client.hpp"
#include "services/site_config.hpp"

namespace hd::services {

namespace {

// The agent that serves a site: its server's, else the first one with the role "web".
agent::ClientPtr domainChangeSiteAgent(agent::Resolver& resolver, std::uint64_t serverID) {
  // Both the result and the pointer inside it are tested, so a lookup that succeeds with a null
  // client also falls through to the "web" role.
  if (auto c = resolver.ForServer(serverID); c && *c) return *c;
  if (auto c = resolver.ForRole("web"); c && *c) return *c;
  return nullptr;
}

std::string domainChangeJoin(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

void ReconfigureSiteForDomainChange(db::Session& db, const agent::ResolverPtr& resolver, std::uint64_t siteID,
                                    std::string_view changedDomain, std::string_view action) {
  if (!resolver) return;
  auto site = db.find<models::Site>(siteID);
  if (!site) {
    log::warn("reconfigureSiteForDomainChange: site not found", {{"site_id", siteID}, {"error", site.error()}});
    return;
  }
  // Fired before an agent is looked for, so listeners hear of the change even when no agent is
  // found or the reconfiguration fails. Without a resolver or a site row it is not fired.
  services::Fire(services::kOnDomainChanged, {{"site_id", site->ID},
                                                  {"site_domain", site->Domain},
                                                  {"changed_domain", changedDomain},
                                                  {"action", action},
                                                  {"linux_username", site->LinuxUsername}});
  auto client = domainChangeSiteAgent(*resolver, site->ServerID);
  if (!client) return;
  // The full re-send: a request with only the vhost keys would switch off the site's
  // performance, firewall and application settings.
  auto req = buildSiteReconfigureRequest(db, *site);
  if (auto st = client->ReconfigureSite(CancelToken::none(), site->LinuxUsername, req); !st) {
    log::warn("nginx reconfigure after domain change failed (non-fatal)",
              {{"site_id", siteID}, {"domain", changedDomain}, {"action", action}, {"error", st.error()}});
    return;
  }
  log::info("nginx reconfigured after domain change", {{"site_id", siteID}, {"domain", changedDomain}, {"action", action}});
}

// Goes ahead only if the site's main domain has its own row with SSL enabled and the customer has
// an email address, which the request carries. The remaining names are gathered, stripped of
// duplicates and checked against DNS before the agent is asked for one certificate covering them
// all.
void ReissueSSLForSite(db::Session& db, const agent::ResolverPtr& resolver, std::uint64_t siteID) {
  if (!resolver) return;
  auto site = db.find<models::Site>(siteID);
  if (!site) return;
  auto primary = db.first<models::Domain>(db::where("site_id = $1 AND name = $2", siteID, site->Domain));
  if (!primary || !primary->SSLEnabled) return;
  auto customer = db.find<models::Customer>(primary->CustomerID);
  if (!customer || customer->Email.empty()) return;
  auto client = domainChangeSiteAgent(*resolver, site->ServerID);
  if (!client) return;

  std::vector<std::string> candidates;
  // Further domains count only with SSL enabled. The aliases and active subdomains added below
  // have no such condition.
  if (auto domains = db.list<models::Domain>(db::where("site_id = $1", siteID).orderBy("id ASC")))
    for (const auto& d : *domains)
      if (d.Name != site->Domain && d.SSLEnabled) candidates.push_back(d.Name);
  for (auto& n : loadAliasNamesForSite(db, siteID)) candidates.push_back(std::move(n));
  if (auto subs = db.list<models::Subdomain>(db::where("site_id = $1 AND active = $2", siteID, true).orderBy("id ASC")))
    for (const auto& s : *subs) candidates.push_back(s.FullName);

  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (auto& n : candidates) {
    // The main domain is left out because it travels in req.Domain. The set stores a copy, so `n`
    // can still be moved afterwards: {"b.example", "b.example", "c.example"} becomes {"b.example",
    // "c.example"}.
    if (n.empty() || n == site->Domain || !seen.insert(n).second) continue;
    names.push_back(std::move(n));
  }

  // The main domain's first address serves as the server's address, and names that do not resolve
  // to it are dropped. A failed lookup of an alias drops it too. If the main domain itself gives
  // no address there is nothing to compare with, and all names stay in the request.
  if (std::string ip = resolveFirstA(site->Domain); !ip.empty()) {
    std::vector<std::string> kept;
    for (auto& n : names) {
      if (auto st = checkDNSPointsToServer(CancelToken::none(), n, ip); st) {
        kept.push_back(std::move(n));
      } else {
        log::debug("ssl reissue: skipping alias (DNS mismatch)", {{"alias", n}, {"error", st.error()}});
      }
    }
    names = std::move(kept);
  }

  agent::ObtainSSLRequest req;
  req.Domain = site->Domain;
  req.Email = customer->Email;
  // Copied rather than moved, because the success log below still lists the names.
  req.Aliases = names;
  if (auto st = client->ObtainSSL(CancelToken::none(), req); !st) {
    log::warn("ssl reissue after domain change failed (non-fatal)",
              {{"site_id", siteID}, {"cert_domain", site->Domain}, {"error", st.error()}});
    return;
  }
  log::info("ssl reissued after domain change",
            {{"site_id", siteID}, {"cert_domain", site->Domain}, {"aliases", domainChangeJoin(names, ",")}});
}

Result<std::vector<std::string>> lookupHostAddresses(std::string_view host) {
  return lookupHost(CancelToken::none(), host);
}

// A failed lookup and an empty answer both give an empty string. As Lookup puts IPv4 first, an
// IPv6 address comes back only when the name has no IPv4 one.
std::string resolveFirstA(std::string_view host) {
  auto addrs = lookupHostAddresses(host);
  if (!addrs || addrs->empty()) return {};
  return addrs->front();
}

// One matching address is enough, whatever else the name resolves to. The comparison is by text,
// so `expected` must be in the form Lookup returns: "2001:db8::7" matches, "2001:DB8::7" does not.
// It makes no query itself.
Status judgeDNSAnswer(std::string_view host, const Result<std::vector<std::string>>& addresses,
                      std::string_view expected) {
  if (!addresses) return failf("DNS-Auflösung fehlgeschlagen für {}: {}", host, addresses.error().msg);
  for (const auto& a : *addresses)
    if (a == expected) return {};
  if (addresses->empty()) return failf("kein A-Record gefunden für {}", host);
  return failf("{} zeigt auf {}, erwartet wird {}", host, domainChangeJoin(*addresses, ", "), expected);
}

Status checkDNSPointsToServer(const CancelToken& cancel, std::string_view host, std::string_view expected) {
  auto client = checkResolver();
  // An unusable resolver setting goes through the same judgement as a failed lookup, so callers
  // get one form of message for both.
  if (!client) return judgeDNSAnswer(host, std::unexpected(client.error()), expected);
  return judgeDNSAnswer(host, client->Lookup(cancel, host), expected);
}

}  // namespace hd::services
