// Repairs: writing a zone's SOA and NS record sets again from the current settings (one
// zone or all), and creating the zones of domains that have none.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <pqxx/result>

#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "db/id_batches.hpp"
#include "handlers/common/sweep_stretch.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

namespace json = boost::json;

// Shared by the two bootstrap routes, which call it before they ask for a DNS client, so an empty
// nameserver list changes no zone.
void refuseNoNameservers(http::Context& c) {
  http::Failure(c, 422, "no nameservers configured in DNS settings", "Unprocessable Entity");
}

}  // namespace

// The SOA and NS sets go out in one patch, with a serial derived from the current time. The
// agent's status is returned as it is; logging and answering are left to the callers.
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
  // Without a client, the error dnsClient left in `err` becomes the status, so one branch answers
  // both a missing agent and a refused patch.
  Status st = client ? bootstrapZone(c.Request().cancel, *client, zone.ZoneName, cfg) : std::unexpected(err);
  if (!st) {
    log::error("dns bootstrap zone failed", {{"zone", zone.ZoneName}, {"error", st.error()}});
    return http::Failure(c, 500, "PowerDNS error: " + st.error().msg, "Internal Server Error");
  }
  log::info("dns zone bootstrapped", {{"zone", zone.ZoneName}});
  http::Success(c, 200, nullptr, "SOA und NS-Records aktualisiert");
}

// Handles one stretch of zones in id order per request. A zone that fails is noted and the loop
// goes on, so the answer can be 207 with the names that failed.
void DNSHandler::AdminBootstrapAll(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  auto stretch = sweepStretch(c);
  if (!stretch) return;
  auto cfg = loadDNSConfig();
  if (cfg.Nameservers.empty()) return refuseNoNameservers(c);
  // The query's stretch of zones: one call each, only their names read.
  auto rows = db_.query(fmt::format("SELECT id, zone_name FROM dns_zones WHERE id > $1 ORDER BY id LIMIT {}",
                                    stretch->limit + 1),
                        {static_cast<std::int64_t>(stretch->after)});
  if (!rows) return http::Failure(c, 500, "internal server error", "Internal Server Error");
  const std::size_t total = std::min<std::size_t>(rows->size(), stretch->limit);
  db::noteSweepBatch(total);
  std::optional<std::uint64_t> next;
  // The cursor is the id of the last zone handled here, not of the extra row: the next request
  // selects `id > $1` and would otherwise skip that row.
  if (rows->size() > stretch->limit) next = (*rows)[static_cast<int>(total) - 1][0].as<std::uint64_t>();
  RequestScope::release();

  Error err;
  // One client serves the whole stretch. If there is none, each zone is recorded as failed with
  // the same error.
  auto client = dnsClient(&err);
  json::array failed;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string zone = (*rows)[static_cast<int>(i)][1].c_str();
    Status st = client ? bootstrapZone(c.Request().cancel, *client, zone, cfg) : std::unexpected(err);
    if (!st) {
      log::error("dns bulk bootstrap failed", {{"zone", zone}, {"error", st.error()}});
      failed.emplace_back(zone);
      continue;
    }
  }
  log::info("dns zones bootstrapped (bulk)",
            {{"zones", static_cast<std::int64_t>(total)}, {"failed", static_cast<std::int64_t>(failed.size())}});
  if (!failed.empty()) {
    // The text is built before `failed` is moved into the answer, because it needs the count.
    auto error = fmt::format("{} Zone(n) fehlgeschlagen", failed.size());
    json::object data{{"failed", std::move(failed)}, {"total", total}};
    // The cursor also goes out with a partial failure. It lies past the failed zones, so
    // continuing from it does not try them again.
    putNextAfterID(data, next);
    return c.JSON(207, http::Envelope(std::move(data), error, "Partial Success"));
  }
  json::object data{{"updated", total}};
  putNextAfterID(data, next);
  http::Success(c, 200, std::move(data), fmt::format("{} Zone(n) aktualisiert", total));
}

void DNSHandler::AdminCreateMissingZones(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  auto stretch = sweepStretch(c);
  if (!stretch) return;
  // The domains after the stretch's id a batch at a time, each batch's zone names asked of
  // the rows by name; at most `limit` zones made (one DNS call each) a request.
  std::int64_t created = 0, failedCount = 0;
  // Counts tries, not successes, so failing domains use up the limit too; domains that already
  // have a zone do not.
  std::size_t attempted = 0;
  std::optional<std::uint64_t> next;
  json::array warnings;
  std::vector<std::string> names;
  std::unordered_set<std::string> known;
  struct Missing {
    std::uint64_t id, customerID;
    std::string name;
  };
  std::vector<Missing> missing;
  auto walk = db::walkSweep(
      db_, "SELECT id, name, customer_id FROM domains", "id", "id > $1",
      {static_cast<std::int64_t>(stretch->after)}, [&](const pqxx::result& rows) -> Status {
        names.clear();
        for (const auto& r : rows) {
          std::string name = r[1].c_str();
          std::string canonical = dnsrules::canonicalZoneName(name);
          // Zone rows may be stored with or without the final dot, so each domain is looked up in
          // three forms: "Example.com" asks for "example.com", "example.com." and "Example.com".
          // The dotless form is taken before `canonical` is moved away.
          names.emplace_back(dnsrules::withoutFinalDot(canonical));
          names.push_back(std::move(canonical));
          names.push_back(std::move(name));
        }
        auto held = db_.query("SELECT zone_name FROM dns_zones WHERE zone_name = ANY($1::text[])",
                              {db::textArray(names)});
        if (!held) return std::unexpected(held.error());
        known.clear();
        for (const auto& r : *held) {
          std::string name = r[0].c_str();
          // A row "example.com." is entered with and without its dot, so a domain stored either
          // way finds it. This line must precede the move of `name`.
          known.insert(std::string(dnsrules::withoutFinalDot(name)));
          known.insert(std::move(name));
        }
        missing.clear();
        for (const auto& r : rows) {
          std::string name = r[1].c_str();
          if (known.contains(dnsrules::canonicalZoneName(name)) || known.contains(name)) continue;
          missing.push_back({r[0].as<std::uint64_t>(), r[2].as<std::uint64_t>(0), std::move(name)});
        }
        RequestScope::release();
        for (const auto& d : missing) {
          if (attempted == stretch->limit) {
            // One less than the id, because the next request selects `id > $1`. With a limit of 2
            // and missing domains 5, 9 and 12, the first two are tried and `next` becomes 11, so
            // 12 comes first next time.
            next = d.id - 1;  // this domain and the rest of the batch are the next request's
            // The error only serves to end the walk; `next`, set just before, marks it as a
            // planned stop.
            return fail("stretch full");
          }
          ++attempted;
          // An explicit repair: made even while automatic zones are switched off.
          auto st = AutoCreateZoneForDomain(c.Request().cancel, d.customerID, d.name, AutoZone::Always);
          if (st) {
            // Also counts a domain whose zone row appeared after the batch was checked, since
            // AutoCreateZoneForDomain reports success for an existing row.
            ++created;
            continue;
          }
          ++failedCount;
          warnings.emplace_back(fmt::format("{}: {}", d.name, st.error().msg));
          log::warn("dns create-missing zone failed", {{"domain", d.name}, {"error", st.error()}});
        }
        return {};
      });
  // A failed walk without `next` is a real error. Zones made before it stay, and a repeated
  // request passes over them because their rows are found.
  if (!walk && !next) return http::Failure(c, 500, "internal server error", "Internal Server Error");

  auto message = fmt::format("{} Zone(n) erstellt", created);
  if (failedCount > 0) message += fmt::format(", {} fehlgeschlagen", failedCount);
  // Nothing missing gives 200, 3 created and 1 failed gives 207, and 0 created with 2 failed gives
  // 500; the counts and warnings are sent in each case.
  int status = failedCount == 0 ? 200 : (created > 0 ? 207 : 500);
  json::value warningList = warnings.empty() ? json::value(nullptr) : json::value(std::move(warnings));
  json::object data{{"created", created}, {"failed", failedCount}, {"warnings", std::move(warningList)}};
  putNextAfterID(data, next);
  c.JSON(status, http::Envelope(std::move(data), std::nullopt, message));
}

}  // namespace hd::handlers
