// Zone creation, the lookups every zone route shares, the three lists with the import of
// zones that exist only on the DNS server, and deletion.
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers {

struct dnsCreateZoneReq {
  std::uint64_t CustomerID = 0;
  std::string ZoneName;
  std::string Kind;
};
HD_BINDING(dnsCreateZoneReq, (CustomerID, "customer_id", ""), (ZoneName, "zone_name", "required"), (Kind, "kind", ""))

namespace {

namespace json = boost::json;
using dnsrules::canonicalZoneName;

// The zone item of creation and the lists; "serial" is left out when 0.
json::object dnsZoneListItem(const models::DNSZone& z, std::uint64_t customerID, std::uint32_t serial) {
  json::object o;
  o["id"] = z.ID;
  o["customer_id"] = customerID;
  o["zone_name"] = z.ZoneName;
  o["kind"] = z.Kind;
  if (serial != 0) o["serial"] = serial;
  o["created_at"] = formatRFC3339UTC(z.CreatedAt);
  return o;
}

void internalErrorDNSZones(http::Context& c) { http::Failure(c, 500, "internal server error", "Internal Server Error"); }

// The stored names with and without one final dot.
std::unordered_set<std::string> knownZoneNames(const std::vector<std::string>& stored) {
  std::unordered_set<std::string> known;
  known.reserve(stored.size() * 2);
  for (const auto& n : stored) {
    known.insert(n);
    if (!n.empty() && n.back() == '.') known.insert(n.substr(0, n.size() - 1));
  }
  return known;
}

}  // namespace

// ---- shared pieces ----

agent::ClientPtr DNSHandler::dnsClient(Error* err) {
  if (!resolver_) {
    if (err) *err = Error("no resolver");
    return nullptr;
  }
  auto client = resolver_->ForRole("dns");
  if (!client) {
    if (err) *err = client.error();
    return nullptr;
  }
  return *client;
}

bool DNSHandler::requireAgentDNS(http::Context& c) {
  if (dnsClient()) return true;
  http::Failure(c, 503, "no dns server configured", "Kein DNS-Server konfiguriert");
  return false;
}

DNSConfig DNSHandler::loadDNSConfig() {
  std::vector<std::pair<std::string, std::string>> rows;
  if (auto got = db_.list<models::PanelSetting>(db::where("\"key\" LIKE 'dns_%'")))
    for (auto& r : *got) rows.emplace_back(std::move(r.Key), std::move(r.Value));
  return dnsrules::parseDNSConfig(rows);
}

bool DNSHandler::resolveDNSCustomerID(http::Context& c, std::uint64_t userID, std::uint64_t& customerID) {
  auto cust = db_.first<models::Customer>(db::where("user_id = $1", userID));
  if (!cust) {
    if (cust.error().is(db::kNotFound)) http::Failure(c, 404, "customer profile not found", "Not Found");
    else internalErrorDNSZones(c);
    return false;
  }
  customerID = cust->ID;
  return true;
}

bool DNSHandler::resolveZone(http::Context& c, models::DNSZone& zone) {
  auto id = dnsrules::parseID(c.Param("id"));
  if (!id) {
    http::Failure(c, 400, "invalid id", "Bad Request");
    return false;
  }
  auto got = db_.find<models::DNSZone>(*id);
  if (!got) {
    if (got.error().is(db::kNotFound)) http::Failure(c, 404, "zone not found", "Not Found");
    else internalErrorDNSZones(c);
    return false;
  }
  zone = std::move(*got);
  return true;
}

bool DNSHandler::resolveOwnedZone(http::Context& c, models::DNSZone& zone) {
  if (!resolveZone(c, zone)) return false;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Unauthorized");
    return false;
  }
  std::uint64_t customerID = 0;
  if (!resolveDNSCustomerID(c, claims->UserID, customerID)) return false;
  if (zone.CustomerID != customerID) {
    http::Failure(c, 403, "access denied", "Forbidden");
    return false;
  }
  return true;
}

bool DNSHandler::zoneChangePermitted(http::Context& c, const models::DNSZone& zone) {
  // Whichever route made the zone (the domain route's too), as the creation of a zone is; a
  // customer's other subscription must not lend its right to this one.
  return quotaCheck(c, db_, zone.CustomerID, "perm_manage_dns", "", zone.SubscriptionID);
}

// ---- creation ----

void DNSHandler::createZone(http::Context& c, std::uint64_t customerID, std::string_view zoneName,
                            std::string_view kind, bool customerRoute) {
  if (!quotaCheck(c, db_, customerID, "perm_manage_dns", "")) return;
  const std::string zone = canonicalZoneName(zoneName);
  if (!dnsrules::isValidZoneName(zone)) return http::Failure(c, 400, "invalid zone name", "Bad Request");
  if (services::isPublicSuffix(zone)) return Refuse(c, kPublicSuffixDomain);
  // Other kinds make the server copy the zone from elsewhere or hand it on: an
  // administrator's choice.
  if (customerRoute && !kind.empty() && kind != "Native" && kind != "Master")
    return http::Failure(c, 400, "invalid zone kind (Native or Master)", "Bad Request");

  // A zone row of that name (stored with or without the final dot, any case), and for a
  // customer a name another owner holds at or below it: the DNS server is shared, this zone's
  // records would answer for the other's names wherever they have no zone of their own.
  // The row asked here for an early answer and again under the name's claim, where it counts;
  // the owners there only (`owners`).
  enum class Taken { No, Zone, Held };
  auto zoneTaken = [&](db::Session& db, bool owners) -> Result<Taken> {
    auto dup = db.count<models::DNSZone>(
        db::where("lower(zone_name) IN ($1, $2)", zone, std::string(dnsrules::withoutFinalDot(zone))));
    if (!dup) return std::unexpected(dup.error());
    if (*dup > 0) return Taken::Zone;
    // An administrator's zone for a customer keeps the rule; one of no customer's (0) is the
    // panel's own.
    if (!owners || (!customerRoute && customerID == 0)) return Taken::No;
    auto held = services::heldAtOrBelowByOtherOwner(db, zone, customerID);
    if (!held) return std::unexpected(held.error());
    return *held ? Taken::Held : Taken::No;
  };
  auto refuseTaken = [&](Taken t) {
    if (t == Taken::Zone) http::Failure(c, 409, "zone already exists", "Conflict");
    else http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
  };
  auto taken = zoneTaken(db_, false);
  if (!taken) {
    log::error("dns zone ownership check failed", {{"zone", zone}, {"error", taken.error()}});
    return internalErrorDNSZones(c);
  }
  if (*taken != Taken::No) return refuseTaken(*taken);

  const std::string zoneKind = kind.empty() ? "Native" : std::string(kind);
  Error resolveErr;
  auto client = dnsClient(&resolveErr);
  if (!client) {
    log::error("dns create zone failed in PowerDNS", {{"zone", zone}, {"error", resolveErr}});
    return http::Failure(c, 500, "PowerDNS error: " + resolveErr.msg, "Internal Server Error");
  }

  // The row claims the name before the DNS server hears of it, so the loser of a race never
  // reaches the server and never removes the winner's zone.
  models::DNSZone row;
  row.CustomerID = customerID;
  row.ZoneName = zone;
  row.Kind = zoneKind;
  services::Claim claim;
  claim.name(zone);
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto t = zoneTaken(tx, true);
    if (!t) return std::unexpected(t.error());
    if (*t != Taken::No) {
      refuseTaken(*t);
      return std::unexpected(services::claimAnswered());
    }
    return tx.insert(row);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    if (claimed.error().is(db::kDuplicateKey)) return refuseTaken(Taken::Zone);
    log::error("dns zone DB create failed", {{"zone", zone}, {"error", claimed.error()}});
    return http::Failure(c, 500, "failed to persist zone", "Internal Server Error");
  }

  const auto& cancel = c.Request().cancel;
  if (auto made = client->DNSCreateZone(cancel, zone, zoneKind); !made) {
    log::error("dns create zone failed in PowerDNS", {{"zone", zone}, {"error", made.error()}});
    // Only this request's row goes; the server's zone of that name, if any, is not ours.
    if (auto gone = db_.remove<models::DNSZone>(row.ID); !gone)
      log::error("failed to remove refused zone row", {{"zone", zone}, {"error", gone.error()}});
    return http::Failure(c, 500, "PowerDNS error: " + made.error().msg, "Internal Server Error");
  }

  auto cfg = loadDNSConfig();
  if (!cfg.Nameservers.empty())
    if (auto st = bootstrapZone(cancel, *client, zone, cfg); !st)
      log::warn("dns zone SOA/NS bootstrap failed", {{"zone", zone}, {"error", st.error()}});

  http::Success(c, 201, dnsZoneListItem(row, row.CustomerID, 0), "Created");
}

void DNSHandler::AdminCreate(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  dnsCreateZoneReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id is required for admin", "Bad Request");
  createZone(c, req.CustomerID, req.ZoneName, req.Kind, false);
}

void DNSHandler::CustomerCreate(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Unauthorized");
  std::uint64_t customerID = 0;
  if (!resolveDNSCustomerID(c, claims->UserID, customerID)) return;
  dnsCreateZoneReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  createZone(c, customerID, req.ZoneName, req.Kind, true);
}

// ---- lists ----

void DNSHandler::syncZonesFromPowerDNS(const CancelToken& cancel) {
  auto client = dnsClient();
  if (!client) return;
  auto zones = client->DNSListZones(cancel);
  if (!zones) return;

  auto stored = db_.query("SELECT zone_name FROM dns_zones");
  if (!stored) return;
  std::vector<std::string> names;
  names.reserve(stored->size());
  for (const auto& r : *stored) names.emplace_back(r[0].c_str());
  const auto known = knownZoneNames(names);

  std::vector<std::string> missing;
  std::unordered_map<std::string, std::string> kindOf;
  for (const auto& z : *zones) {
    std::string bare(dnsrules::withoutFinalDot(z.Name));
    if (bare.empty() || known.contains(bare) || known.contains(z.Name)) continue;
    if (kindOf.emplace(bare, z.Kind).second) missing.push_back(std::move(bare));
  }
  if (missing.empty()) return;

  // The owner of each new zone: the domain of the same name with the lowest id, in one query.
  struct Owner {
    std::uint64_t customer = 0, subscription = 0;
  };
  std::unordered_map<std::string, Owner> owners;
  if (auto rows = db_.query(
          "SELECT DISTINCT ON (name) name, customer_id, subscription_id FROM domains "
          "WHERE name = ANY($1::text[]) ORDER BY name, id",
          {db::textArray(missing)})) {
    for (const auto& r : *rows)
      owners[r[0].c_str()] = Owner{r[1].as<std::uint64_t>(0), r[2].is_null() ? 0 : r[2].as<std::uint64_t>(0)};
  }

  std::int64_t imported = 0;
  for (const auto& name : missing) {
    auto owner = owners.contains(name) ? owners[name] : Owner{};
    models::DNSZone row;
    row.CustomerID = owner.customer;
    row.SubscriptionID = owner.subscription;
    row.ZoneName = name;
    row.Kind = kindOf[name];
    if (!db_.insert(row)) continue;
    log::info("dns sync: imported zone from PowerDNS", {{"zone", name}, {"customer_id", row.CustomerID}});
    ++imported;
  }
  if (imported > 0) log::info("dns sync completed", {{"imported", imported}});
}

void DNSHandler::listZones(http::Context& c, const Result<std::vector<models::DNSZone>>& rows, bool withCustomer) {
  // Serials as the DNS server reports them, matched on the stored name exactly.
  std::unordered_map<std::string, std::uint32_t> serials;
  if (auto client = dnsClient())
    if (auto zones = client->DNSListZones(c.Request().cancel)) {
      serials.reserve(zones->size());
      for (const auto& z : *zones) serials[z.Name] = z.Serial;
    }
  json::array items;
  items.reserve(rows->size());
  for (const auto& z : *rows) {
    auto it = serials.find(z.ZoneName);
    items.emplace_back(dnsZoneListItem(z, withCustomer ? z.CustomerID : 0, it == serials.end() ? 0 : it->second));
  }
  http::Success(c, 200, std::move(items), "OK");
}

void DNSHandler::AdminList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  syncZonesFromPowerDNS(c.Request().cancel);
  auto rows = db_.list<models::DNSZone>(db::all().orderBy("zone_name"));
  if (!rows) {
    log::error("dns admin list failed", {{"error", rows.error()}});
    return internalErrorDNSZones(c);
  }
  listZones(c, rows, true);
}

void DNSHandler::ResellerList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Unauthorized");
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  auto rows = db_.queryRecords<models::DNSZone>(
      "SELECT " + db::selectColumns<models::DNSZone>("z") +
          " FROM dns_zones z JOIN customers cu ON cu.id = z.customer_id WHERE cu.reseller_id = $1 ORDER BY z.zone_name",
      {reseller->ID});
  if (!rows) {
    log::error("dns reseller list failed", {{"error", rows.error()}});
    return internalErrorDNSZones(c);
  }
  listZones(c, rows, true);
}

void DNSHandler::CustomerList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Unauthorized");
  std::uint64_t customerID = 0;
  if (!resolveDNSCustomerID(c, claims->UserID, customerID)) return;
  auto rows = db_.list<models::DNSZone>(db::where("customer_id = $1", customerID).orderBy("zone_name"));
  if (!rows) return internalErrorDNSZones(c);
  listZones(c, rows, false);
}

// ---- deletion ----

void DNSHandler::deleteZone(http::Context& c, const models::DNSZone& zone) {
  Error err;
  auto client = dnsClient(&err);
  Status gone = client ? client->DNSDeleteZone(c.Request().cancel, zone.ZoneName) : std::unexpected(err);
  if (!gone) {
    if (dnsrules::agentZoneMissing(gone.error())) {
      log::warn("dns zone not found in PowerDNS (already deleted), cleaning up panel DB", {{"zone", zone.ZoneName}});
    } else {
      log::error("dns delete zone failed in PowerDNS", {{"zone", zone.ZoneName}, {"error", gone.error()}});
      return http::Failure(c, 500, "PowerDNS error: " + gone.error().msg, "Internal Server Error");
    }
  }
  if (auto r = db_.remove<models::DNSZone>(zone.ID); !r) {
    log::error("dns zone DB delete failed", {{"zone", zone.ZoneName}, {"error", r.error()}});
    return internalErrorDNSZones(c);
  }
  http::Success(c, 200, nullptr, "OK");
}

void DNSHandler::AdminDelete(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  models::DNSZone zone;
  if (resolveZone(c, zone)) deleteZone(c, zone);
}

void DNSHandler::CustomerDelete(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  models::DNSZone zone;
  if (resolveOwnedZone(c, zone) && zoneChangePermitted(c, zone)) deleteZone(c, zone);
}

}  // namespace hd::handlers
