/*
 * Finds where an ACME DNS challenge record is to be written and returns the PowerDNS address, key
 * and zone name for it. In external mode everything comes from panel settings and the name itself.
 * Otherwise the stored zone picks the agent, and the agent's own configuration supplies address
 * and key. Each step needs the result of the one before, so the first failure ends the lookup,
 * worded for the route or the worker.
 */
#include "services/acme_dns.hpp"

#include <fmt/format.h>

#include "agent/client.hpp"
#include "models/domains.hpp"
#include "models/panel.hpp"

namespace hd::services {
namespace {

std::optional<std::string> acmeSetting(db::Session& db, const char* key) {
  auto row = db.first<models::PanelSetting>(db::where("key = $1", key));
  if (!row) return std::nullopt;
  return row->Value;
}

// Empty labels are kept, so the result has at least one element even for an empty host. A final
// dot gives an empty last label, which is why findChallengeZone strips it first.
std::vector<std::string> acmeSplitLabels(std::string_view host) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      parts.emplace_back(host.substr(start));
      break;
    }
    parts.emplace_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  return parts;
}

}  // namespace

std::string extractZoneName(std::string_view host) {
  auto parts = acmeSplitLabels(host);
  if (parts.size() < 2) return std::string(host) + ".";
  return parts[parts.size() - 2] + "." + parts.back() + ".";
}

Result<std::optional<ChallengeZone>> findChallengeZone(db::Session& db, std::string_view name,
                                                       std::uint64_t customerID) {
  std::string_view n = name;
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  auto labels = acmeSplitLabels(n);
  std::vector<std::string> candidates;
  // The name itself and its parents down to two labels (a one-label name stands alone).
  std::size_t lastStart = labels.size() >= 2 ? labels.size() - 2 : 0;
  // "a.b.example.com" has four labels, so the start runs from 0 to 2 and gives "a.b.example.com",
  // "b.example.com" and "example.com", each also with a final dot because rows are stored either
  // way.
  for (std::size_t i = 0; i <= lastStart; ++i) {
    std::string c;
    for (std::size_t j = i; j < labels.size(); ++j) c += (j > i ? "." : "") + labels[j];
    candidates.push_back(c);
    candidates.push_back(c + ".");
  }
  auto q = customerID == 0
               ? db::where("zone_name = ANY($1::text[])", db::textArray(candidates))
               : db::where("zone_name = ANY($1::text[]) AND customer_id = $2", db::textArray(candidates), customerID);
  auto rows = db.list<models::DNSZone>(std::move(q));
  if (!rows) return std::unexpected(rows.error());
  const models::DNSZone* best = nullptr;
  auto bare = [](const std::string& z) { return z.size() - (!z.empty() && z.back() == '.' ? 1 : 0); };
  // All candidates are endings of the same name, so the longest is the most specific. The final
  // dot is left out of the length: "example.com" and "example.com." both count 11, and the row
  // listed first stays.
  for (const auto& z : *rows)
    if (!best || bare(z.ZoneName) > bare(best->ZoneName)) best = &z;
  // No matching zone is a success holding nullopt; only a failed query is an error, and callers
  // have to test both levels.
  if (!best) return std::optional<ChallengeZone>{};
  return std::optional<ChallengeZone>(ChallengeZone{best->ZoneName, best->ServerID});
}

Result<PDNSAccess> resolvePDNSAccess(db::Session& db, const agent::ResolverPtr& resolver, const crypto::Key& fieldKey,
                                     const CancelToken& cancel, std::string_view domain, std::uint64_t customerID,
                                     PDNSWording wording, std::optional<std::chrono::milliseconds> getConfigLimit) {
  const bool route = wording == PDNSWording::Route;
  // A missing setting compares unequal to "external" and so leads to the panel's own PowerDNS.
  if (acmeSetting(db, "acme_dns_mode") == std::optional<std::string>("external")) {
    auto url = acmeSetting(db, "acme_pdns_api_url").value_or("");
    if (url.empty())
      return fail(route ? "externe ACME-DNS konfiguriert, aber acme_pdns_api_url fehlt"
                        : "acme_pdns_api_url not configured");
    auto sealed = acmeSetting(db, "acme_pdns_api_key").value_or("");
    // Stored sealed by the settings routes; a value that does not open is used as stored.
    std::string key = sealed;
    if (!sealed.empty())
      if (auto plain = crypto::Decrypt(fieldKey, sealed)) key = *plain;
    if (key.empty())
      return fail(route ? "externe ACME-DNS konfiguriert, aber acme_pdns_api_key fehlt"
                        : "acme_pdns_api_key not configured");
    // The zone is cut from the name here without looking at the zone rows, so customerID plays no
    // part in this mode.
    return PDNSAccess{url, key, extractZoneName(domain)};
  }

  auto zone = findChallengeZone(db, domain, customerID);
  if (!zone) return std::unexpected(zone.error());
  if (!*zone)
    return fail(route ? fmt::format("keine DNS-Zone für '{}' gefunden — PowerDNS-Konfiguration nicht ermittelbar",
                                    domain)
                      : fmt::format("no DNS zone for {}", domain));
  std::string zoneName = (*zone)->zoneName;
  if (zoneName.empty() || zoneName.back() != '.') zoneName += '.';

  if (!resolver) return fail(route ? "kein Agent-Resolver verfügbar" : "no DNS agent available");
  agent::ClientPtr client;
  // A null server and a stored 0 both mean that no server is assigned; the agent is then found by
  // role.
  if ((*zone)->serverID.value_or(0) != 0) {
    // When the zone names a server, no other agent is tried in its place. The route reports the
    // reason at once, while the worker keeps an empty client and ends in the general message
    // below.
    auto c = resolver->ForServer(*(*zone)->serverID);
    if (c) client = *c;
    else if (route)
      return failf("DNS-Agent für Server {} nicht erreichbar: {}", *(*zone)->serverID, c.error().msg);
  } else {
    if (auto c = resolver->ForRole("dns"); c && *c) client = *c;
    else client = resolver->DefaultClient();
  }
  if (!client) return fail(route ? "kein DNS-Agent verfügbar" : "no DNS agent available");

  // The limit starts here, so time spent on the queries and on finding the agent does not use it
  // up.
  auto token = getConfigLimit ? cancel.withTimeout(*getConfigLimit) : cancel;
  auto cfg = client->GetPDNSConfig(token);
  if (!cfg)
    return failWrap(route ? "PowerDNS-Konfiguration vom DNS-Agent nicht abrufbar" : "get PowerDNS config", cfg.error());
  if (route && (cfg->PDNSAPIURL.empty() || cfg->PDNSAPIKey.empty()))
    return fail("PowerDNS-API auf dem DNS-Agent nicht konfiguriert");
  return PDNSAccess{cfg->PDNSAPIURL, cfg->PDNSAPIKey, zoneName};
}

}  // namespace hd::services
