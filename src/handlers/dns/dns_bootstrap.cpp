// Repairs: writing a zone's SOA and NS record sets again from the current settings (one
// zone or all), and creating the zones of domains that have none.
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

void refuseNoNameservers(http::Context& c) {
  http::Failure(c, 422, "no nameservers configured in DNS settings", "Unprocessable Entity");
}

}  // namespace

Status DNSHandler::bootstrapZone(const CancelToken& cancel, agent::Client& client, std::string_view zone,
                                 const DNSConfig& cfg) {
  return client.DNSPatchRecords(cancel, zone, dnsrules::soaNSRRsets(zone, cfg, dnsrules::zoneSerial(hd::now())));
}

void DNSHandler::AdminBootstrap(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  models::DNSZone zone;
  if (!resolveZone(c, zone)) return;
  auto cfg = loadDNSConfig();
  if (cfg.Nameservers.empty()) return refuseNoNameservers(c);
  Error err;
  auto client = dnsClient(&err);
  Status st = client ? bootstrapZone(c.Request().cancel, *client, zone.ZoneName, cfg) : std::unexpected(err);
  if (!st) {
    log::error("dns bootstrap zone failed", {{"zone", zone.ZoneName}, {"error", st.error()}});
    return http::Failure(c, 500, "PowerDNS error: " + st.error().msg, "Internal Server Error");
  }
  log::info("dns zone bootstrapped", {{"zone", zone.ZoneName}});
  http::Success(c, 200, nullptr, "SOA und NS-Records aktualisiert");
}

void DNSHandler::AdminBootstrapAll(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  auto cfg = loadDNSConfig();
  if (cfg.Nameservers.empty()) return refuseNoNameservers(c);
  auto zones = db_.list<models::DNSZone>();
  if (!zones) return http::Failure(c, 500, "internal server error", "Internal Server Error");

  Error err;
  auto client = dnsClient(&err);
  json::array failed;
  for (const auto& z : *zones) {
    Status st = client ? bootstrapZone(c.Request().cancel, *client, z.ZoneName, cfg) : std::unexpected(err);
    if (!st) {
      log::error("dns bulk bootstrap failed", {{"zone", z.ZoneName}, {"error", st.error()}});
      failed.emplace_back(z.ZoneName);
      continue;
    }
    log::info("dns zone bootstrapped (bulk)", {{"zone", z.ZoneName}});
  }
  if (!failed.empty()) {
    auto error = fmt::format("{} Zone(n) fehlgeschlagen", failed.size());
    json::object data{{"failed", std::move(failed)}, {"total", zones->size()}};
    return c.JSON(207, http::Envelope(std::move(data), error, "Partial Success"));
  }
  http::Success(c, 200, json::object{{"updated", zones->size()}}, fmt::format("{} Zone(n) aktualisiert", zones->size()));
}

void DNSHandler::AdminCreateMissingZones(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  std::unordered_set<std::string> known;
  if (auto rows = db_.query("SELECT zone_name FROM dns_zones")) {
    known.reserve(rows->size() * 2);
    for (const auto& r : *rows) {
      std::string name = r[0].c_str();
      known.insert(std::string(dnsrules::withoutFinalDot(name)));
      known.insert(std::move(name));
    }
  } else {
    return http::Failure(c, 500, "internal server error", "Internal Server Error");
  }
  auto domains = db_.list<models::Domain>();
  if (!domains) return http::Failure(c, 500, "internal server error", "Internal Server Error");

  std::int64_t created = 0, failedCount = 0;
  json::array warnings;
  for (const auto& d : *domains) {
    if (known.contains(dnsrules::canonicalZoneName(d.Name)) || known.contains(d.Name)) continue;
    // An explicit repair: made even while automatic zones are switched off.
    auto st = AutoCreateZoneForDomain(c.Request().cancel, d.CustomerID, d.Name, AutoZone::Always);
    if (st) {
      ++created;
      continue;
    }
    ++failedCount;
    warnings.emplace_back(fmt::format("{}: {}", d.Name, st.error().msg));
    log::warn("dns create-missing zone failed", {{"domain", d.Name}, {"error", st.error()}});
  }

  auto message = fmt::format("{} Zone(n) erstellt", created);
  if (failedCount > 0) message += fmt::format(", {} fehlgeschlagen", failedCount);
  int status = failedCount == 0 ? 200 : (created > 0 ? 207 : 500);
  json::value warningList = warnings.empty() ? json::value(nullptr) : json::value(std::move(warnings));
  json::object data{{"created", created}, {"failed", failedCount}, {"warnings", std::move(warningList)}};
  c.JSON(status, http::Envelope(std::move(data), std::nullopt, message));
}

}  // namespace hd::handlers
