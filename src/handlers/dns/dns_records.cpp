// A zone's record sets and its DNSSEC state: passed through to the DNS agent, nothing
// stored; a zone the DNS server does not answer for is reported, its row kept.
#include <boost/json/object.hpp>

#include "agent/refusal.hpp"
#include "core/log.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/dns_records.hpp"
#include "services/name_ownership.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

struct dnsRecordReq {
  std::string Content;
  bool Disabled = false;
};
HD_BINDING(dnsRecordReq, (Content, "content", ""), (Disabled, "disabled", ""))

struct dnsRRsetReq {
  std::string Name;
  std::string Type;
  std::int64_t TTL = 0;
  std::string ChangeType;
  std::vector<dnsRecordReq> Records;
};
HD_BINDING(dnsRRsetReq, (Name, "name", ""), (Type, "type", ""), (TTL, "ttl", ""), (ChangeType, "changetype", ""),
           (Records, "records", ""))

struct dnsPatchReq {
  std::vector<dnsRRsetReq> RRsets;
};
HD_BINDING(dnsPatchReq, (RRsets, "rrsets", "required"))

struct setDNSSECBody {
  bool Enabled = false;
};
HD_BINDING(setDNSSECBody, (Enabled, "enabled", ""))

namespace {

// The agent client or the resolver's error, as a failed call of the operation.
template <class T, class F>
Result<T> withDNSClientRecords(agent::ClientPtr client, const Error& resolveErr, F&& call) {
  if (!client) return std::unexpected(resolveErr);
  return call(*client);
}

}  // namespace

void DNSHandler::getZoneRecords(http::Context& c, const models::DNSZone& zone) {
  Error err;
  auto client = dnsClient(&err);
  auto got = withDNSClientRecords<agent::DNSZone>(
      client, err, [&](agent::Client& a) { return a.DNSGetZone(c.Request().cancel, zone.ZoneName); });
  if (got) {
    auto data = agent::wire::encode(*got);
    if (!data) return http::Failure(c, 500, "internal server error", "Internal Server Error");
    return http::Success(c, 200, std::move(*data), "OK");
  }
  if (dnsrules::agentZoneMissing(got.error())) {
    // Not made yet: its create is under way, and the row is its own.
    auto creating = services::createUnderWay(db_, services::kPendingDNSZone, zone.ID);
    if (!creating) {
      log::error("failed to check a pending zone create", {{"zone", zone.ZoneName}, {"error", creating.error()}});
      return http::Failure(c, 500, "internal server error", "Internal Server Error");
    }
    if (*creating) return http::Busy(c);
    // Reported, never acted on: a DNS server's passing 404 is no proof, and the row holds the
    // name (removed, the zone still on the server would stay unmanaged and its name free for
    // a second owner). The zone's delete route removes the row.
    log::warn("dns zone not found on the DNS server; its row stays", {{"zone", zone.ZoneName}, {"zone_id", zone.ID}});
    return http::Failure(c, 404, "zone not found on the DNS server",
                         "Die DNS-Zone fehlt auf dem DNS-Server; der Eintrag bleibt bestehen");
  }
  log::error("dns get zone failed", {{"zone", zone.ZoneName}, {"error", got.error()}});
  http::Failure(c, 500, "PowerDNS error: " + got.error().msg, "Internal Server Error");
}

void DNSHandler::patchRecords(http::Context& c, const models::DNSZone& zone, bool customerRoute) {
  dnsPatchReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  // A zone still pending may yet be removed by the settle: its records wait for it.
  auto creating = services::createUnderWay(db_, services::kPendingDNSZone, zone.ID);
  if (!creating) {
    log::error("failed to check a pending zone create", {{"zone", zone.ZoneName}, {"error", creating.error()}});
    return http::Failure(c, 500, "internal server error", "Internal Server Error");
  }
  if (*creating) return http::Busy(c);
  // Re-serialised: only the five keys of a record set reach the agent.
  std::vector<agent::DNSRRset> sets;
  sets.reserve(req.RRsets.size());
  for (auto& in : req.RRsets) {
    agent::DNSRRset& out = sets.emplace_back();
    out.Name = std::move(in.Name);
    out.Type = std::move(in.Type);
    out.TTL = in.TTL;
    out.ChangeType = std::move(in.ChangeType);
    for (auto& r : in.Records) out.Records.push_back({std::move(r.Content), r.Disabled});
  }
  // Checked whole before the agent: a name outside the zone would publish a name the DNS
  // server answers for in another customer's zone, a line break a record of its own.
  for (const auto& set : sets)
    if (auto why = services::checkRRset(set, zone.ZoneName)) return http::Failure(c, 400, *why, "Bad Request");
  // A name given to another owner since this zone was made is theirs to publish, also
  // through a delegation, DNAME or wildcard above it; its old sets here may still be deleted.
  if (customerRoute) {
    std::vector<services::ZoneOwnerName> published;
    for (const auto& set : sets)
      if (set.ChangeType != "DELETE") published.push_back({set.Name, services::rrsetReachesBelow(set, zone.ZoneName)});
    auto held = services::heldInZoneByOtherOwner(db_, published, zone.ZoneName, zone.CustomerID);
    if (!held) {
      log::error("dns record ownership check failed", {{"zone", zone.ZoneName}, {"error", held.error()}});
      return http::Failure(c, 500, "internal server error", "Internal Server Error");
    }
    if (*held)
      return http::Failure(c, 400, "record name held by another owner: " + published[**held].name, "Bad Request");
  }
  Error err;
  auto client = dnsClient(&err);
  Status st = client ? client->DNSPatchRecords(c.Request().cancel, zone.ZoneName, sets) : std::unexpected(err);
  if (!st) {
    // A change the DNS server refuses as invalid is the caller's to fix, not a failure.
    if (auto r = agent::refusalOf(st.error()); r && (r->status == 400 || r->status == 422))
      return http::Failure(c, 400, r->text, "Bad Request");
    log::error("dns patch records failed", {{"zone", zone.ZoneName}, {"error", st.error()}});
    return http::Failure(c, 500, "PowerDNS error: " + st.error().msg, "Internal Server Error");
  }
  http::Success(c, 200, nullptr, "OK");
}

void DNSHandler::getDNSSEC(http::Context& c, const models::DNSZone& zone) {
  Error err;
  auto client = dnsClient(&err);
  auto got = withDNSClientRecords<agent::DNSSECStatus>(client, err, [&](agent::Client& a) {
    return a.DNSGetDNSSEC(c.Request().cancel, dnsrules::withFinalDot(zone.ZoneName));
  });
  if (!got) {
    log::error("dns get dnssec failed", {{"zone", zone.ZoneName}, {"error", got.error()}});
    return http::Failure(c, 502, got.error().msg, "DNSSEC status query failed");
  }
  boost::json::array ds;
  for (const auto& r : got->DSRecords) ds.emplace_back(r);
  http::Success(c, 200, boost::json::object{{"enabled", got->Enabled}, {"ds_records", std::move(ds)}}, "OK");
}

void DNSHandler::setDNSSEC(http::Context& c, const models::DNSZone& zone) {
  setDNSSECBody req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  Error err;
  auto client = dnsClient(&err);
  Status st = client ? client->DNSSetDNSSEC(c.Request().cancel, dnsrules::withFinalDot(zone.ZoneName), req.Enabled)
                     : std::unexpected(err);
  if (!st) {
    log::error("dns set dnssec failed", {{"zone", zone.ZoneName}, {"enabled", req.Enabled}, {"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "DNSSEC operation failed");
  }
  http::Success(c, 200, nullptr, "OK");
}

// Each route: the DNS agent guard, the zone lookup of its audience, the shared operation.
#define HD_DNS_ZONE_ROUTE(Name, op)                 \
  void DNSHandler::Admin##Name(http::Context& c) {    \
    if (!requireAgentDNS(c)) return;                  \
    models::DNSZone zone;                             \
    if (resolveZone(c, zone)) op(c, zone);            \
  }                                                   \
  void DNSHandler::Customer##Name(http::Context& c) { \
    if (!requireAgentDNS(c)) return;                  \
    models::DNSZone zone;                             \
    if (resolveOwnedZone(c, zone)) op(c, zone);       \
  }

HD_DNS_ZONE_ROUTE(GetZone, getZoneRecords)
HD_DNS_ZONE_ROUTE(GetDNSSEC, getDNSSEC)
HD_DNS_ZONE_ROUTE(SetDNSSEC, setDNSSEC)

#undef HD_DNS_ZONE_ROUTE

void DNSHandler::AdminPatchRecords(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  models::DNSZone zone;
  if (resolveZone(c, zone)) patchRecords(c, zone, false);
}

void DNSHandler::CustomerPatchRecords(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  models::DNSZone zone;
  if (!resolveOwnedZone(c, zone)) return;
  if (!zoneChangePermitted(c, zone)) return;
  patchRecords(c, zone, true);
}

}  // namespace hd::handlers
