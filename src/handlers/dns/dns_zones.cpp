// Zone creation, the lookups every zone route shares, the three lists with the import of
// zones that exist only on the DNS server, and deletion.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <optional>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/worker_pool.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "handlers/dns/zone_serials.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/panel.hpp"
#include "services/claim.hpp"
#include "agent/dns_zone_list.hpp"
#include "agent/recoverable.hpp"
#include "agent/refusal.hpp"
#include "services/pending_create.hpp"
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

}  // namespace

// ---- shared pieces ----

agent::ClientPtr DNSHandler::dnsClient(Error* err, std::uint64_t* serverID) {
  if (!resolver_) {
    if (err) *err = Error("no resolver");
    return nullptr;
  }
  auto client = resolver_->ForRoleServer("dns");
  if (!client) {
    if (err) *err = client.error();
    return nullptr;
  }
  if (serverID) *serverID = client->serverID;
  return client->client;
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

Status DNSHandler::makePendingZone(const CancelToken& cancel, agent::Client& client, services::PendingRow& pending,
                                   const std::string& zone, const std::string& kind, std::string steps) {
  agent::RecoverableCreate op{.create = {},
                              .remove = [&](const CancelToken& t) { return client.DNSDeleteZone(t, zone); },
                              .what = zone};
  if (auto made = client.DNSCreateZone(cancel, zone, kind); !made) {
    // Only this request's row goes; a zone the server answered for is not ours. One that went
    // unanswered stays with its row for the settle: the server may still be making it.
    const bool unanswered = agent::mayHaveReached(made.error());
    pending.abandon(db_, unanswered, unanswered);
    return std::unexpected(made.error());
  }
  pending.steps(std::move(steps));
  if (auto kept = pending.complete(db_); !kept) {
    if (kept.error().is(db::kNotFound)) {
      pending.undoLostRow(db_, op);
      return kept;
    }
    if (!kept.error().is(services::kTakenBySettle)) pending.abandon(db_, !agent::undoForLostRow(kept.error(), op));
    return fail(fmt::format("{}: {}", kZoneNotKept, kept.error().msg), std::string(kZoneNotKept));
  }
  return ok();
}

services::PendingKind DNSHandler::zonePendingKind(std::shared_ptr<DNSHandler> self) {
  auto kind = services::pendingKind<models::DNSZone>(
      services::kPendingDNSZone,
      [self](db::DB, agent::Resolver& r, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        // The server the create called; records of earlier versions name none.
        Error err;
        agent::ClientPtr client;
        if (rec.ServerID != 0) {
          auto named = r.ForServer(rec.ServerID);
          if (!named && named.error().is(db::kNotFound)) return ok();  // it left with its zones
          if (!named) return std::unexpected(named.error());
          client = *named;
        } else {
          client = self->dnsClient(&err);
        }
        if (!client) return std::unexpected(err);
        auto gone = client->DNSDeleteZone(t, rec.Name);
        if (!gone && dnsrules::agentZoneMissing(gone.error())) return ok();
        return gone;
      },
      [self](db::DB db, const models::PendingCreate& rec, const CancelToken& t) -> Status {
        auto row = db.find<models::DNSZone>(rec.RowID);
        if (!row) return row.error().is(db::kNotFound) ? ok() : Status(std::unexpected(row.error()));
        Error err;
        auto client = self->dnsClient(&err);
        if (!client) return std::unexpected(err);
        // The domain row of the zone's name, for the spelling the template's records use.
        std::string domain(dnsrules::withoutFinalDot(row->ZoneName));
        if (auto d = db.first<models::Domain>(
                db::where("customer_id = $1 AND lower(name) = lower($2)", row->CustomerID, domain)))
          domain = d->Name;
        self->finishZone(t, *client, *row, domain, rec.Steps.find("template") != std::string::npos, false);
        return ok();
      });
  kind.role = std::string(services::kRoleDNS);
  // A zone row of the name, stored with or without its final dot.
  kind.nameHeld = [](db::Session& d, const models::PendingCreate& rec) -> Result<bool> {
    auto n = d.count<models::DNSZone>(db::where("lower(zone_name) IN (lower($1), lower($2))", rec.Name,
                                                std::string(dnsrules::withoutFinalDot(rec.Name))));
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  };
  return kind;
}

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
  std::uint64_t dnsServerID = 0;
  auto client = dnsClient(&resolveErr, &dnsServerID);
  if (!client) {
    log::error("dns create zone failed in PowerDNS", {{"zone", zone}, {"error", resolveErr}});
    return http::Failure(c, 500, "PowerDNS error: " + resolveErr.msg, "Internal Server Error");
  }

  // The row claims the name before the DNS server hears of it, so the loser of a race never
  // reaches the server and never removes the winner's zone. It commits pending and nothing
  // is held while the server works (services/pending_create.hpp): a server killed meanwhile
  // leaves the pair for the settle, which deletes the zone and then the row, or (killed
  // after the zone was made) sets its SOA and NS sets.
  models::DNSZone row;
  row.CustomerID = customerID;
  row.ZoneName = zone;
  row.Kind = zoneKind;
  // The record names the DNS server: a hung one holds only its own records in the settle.
  services::PendingRow pending(services::kPendingDNSZone, dnsServerID, zone);
  services::Claim claim;
  claim.name(zone);
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto t = zoneTaken(tx, true);
    if (!t) return std::unexpected(t.error());
    if (*t != Taken::No) {
      refuseTaken(*t);
      return std::unexpected(services::claimAnswered());
    }
    if (auto st = tx.insert(row); !st) return st;
    return pending.hold(tx, row);
  });
  if (!claimed) {
    if (claimed.error().is(services::kClaimAnswered)) return;
    if (claimed.error().is(db::kDuplicateKey)) return refuseTaken(Taken::Zone);
    log::error("dns zone DB create failed", {{"zone", zone}, {"error", claimed.error()}});
    return http::Failure(c, 500, "failed to persist zone", "Internal Server Error");
  }

  const auto& cancel = c.Request().cancel;
  if (auto made = makePendingZone(cancel, *client, pending, zone, zoneKind); !made) {
    log::error("dns create zone failed in PowerDNS", {{"zone", zone}, {"error", made.error()}});
    if (made.error().is(db::kNotFound)) return http::Failure(c, 404, "zone not found", "Not Found");
    if (made.error().is(kZoneNotKept)) return internalErrorDNSZones(c);
    // A zone of the name the DNS server has and no row holds: named, not a server error.
    if (auto r = agent::refusalOf(made.error()); r && r->status == 409)
      return http::Failure(c, 409, "zone already exists on the DNS server: " + zone,
                           "Die Zone besteht bereits auf dem DNS-Server");
    return http::Failure(c, 500, "PowerDNS error: " + made.error().msg, "Internal Server Error");
  }

  auto cfg = loadDNSConfig();
  if (!cfg.Nameservers.empty())
    if (auto st = bootstrapZone(cancel, *client, zone, cfg); !st)
      log::warn("dns zone SOA/NS bootstrap failed", {{"zone", zone}, {"error", st.error()}});
  (void)pending.recordSteps(db_, "");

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

namespace {

// The most zone names of a caller whose serials alone are kept (a few MB of names).
constexpr std::size_t kShownNames = 20000;
// The most zones of a caller whose serials are asked zone by zone: the DNS server's list of
// every zone would make one tenant's short list cost the whole server's zones each time.
constexpr std::size_t kAskedOneByOne = 25;

}  // namespace

namespace {

// The administrators' import of the DNS server's zones, one at a time in the process, run in
// the background: a list of a million unknown zones takes longer than a request should wait,
// so the list waits at most zoneImportWait() for it and then answers what the rows hold while
// it goes on. A list arriving while one runs joins it instead of starting another.
struct ZoneImport {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t started = 0, ended = 0;  // runs begun and ended
  std::shared_ptr<const ZoneSerials> serials;  // of the last run that ended; null: it failed
};
ZoneImport& zoneImport() {
  static ZoneImport imp;
  return imp;
}
std::atomic<std::int64_t> zoneImportWaitMs{20'000};

Result<ZoneListPass> importZones(db::DB& db, const agent::Client& client, const CancelToken& cancel,
                                 ZoneSerials& serials, bool untilIdle) {
  // Each batch of the agent's zones is imported by one statement while the list is read, so
  // the import keeps pace with the list under its time limit. A zone is new when no row
  // knows it (a row of the name with or without one final dot, of the agent's name or of the
  // name less its dot); of a name reported twice in one batch (with and without its dot) the
  // first counts, and later batches find the earlier ones' rows. Its row holds what a
  // record's insert writes, owned by the domain of the same name with the lowest id (none: 0
  // and 0); a name another writer took meanwhile is left to it. A failed statement ends the
  // import; the serials are still read.
  static const std::string importSQL =
      "WITH listed AS ("
      " SELECT DISTINCT ON (a.bare) a.bare, a.kind, a.i"
      " FROM unnest($1::text[], $2::text[], $3::text[]) WITH ORDINALITY AS a(name, bare, kind, i)"
      " WHERE NOT EXISTS (SELECT 1 FROM dns_zones z WHERE z.zone_name IN (a.name, a.name || '.', a.bare, a.bare || '.'))"
      " ORDER BY a.bare, a.i),"
      " added AS ("
      " INSERT INTO dns_zones (created_at, updated_at, subscription_id, customer_id, server_id, zone_name, kind)"
      " SELECT $4::timestamptz, $4::timestamptz, coalesce(d.subscription_id, 0), coalesce(d.customer_id, 0),"
      " NULL::bigint, l.bare, l.kind"
      " FROM listed l LEFT JOIN LATERAL ("
      "  SELECT customer_id, subscription_id FROM domains WHERE name = l.bare ORDER BY id LIMIT 1) d ON true"
      " ORDER BY l.i"
      " ON CONFLICT (zone_name) DO NOTHING"
      " RETURNING zone_name, customer_id)"
      " SELECT a.zone_name, a.customer_id FROM added a JOIN listed l ON l.bare = a.zone_name ORDER BY l.i";
  std::int64_t imported = 0, batches = 0;
  bool stopped = false;
  std::vector<std::string> reported, bare, kinds;
  auto importBatch = [&](const ListedZones& zones) {
    if (stopped) return;
    reported.clear();
    bare.clear();
    kinds.clear();
    for (std::size_t i = 0; i < zones.size(); ++i) {
      std::string b(dnsrules::withoutFinalDot(zones.names[i]));
      if (b.empty()) continue;
      reported.push_back(zones.names[i]);
      bare.push_back(std::move(b));
      kinds.push_back(zones.kinds[i]);
    }
    if (reported.empty()) return;
    // The stamps a record's insert writes: the clock's now, to the microsecond.
    const TimePoint now = std::chrono::time_point_cast<std::chrono::microseconds>(hd::now());
    auto added = db.query(importSQL, {db::textArray(reported), db::textArray(bare), db::textArray(kinds), now});
    if (!added) {
      log::warn("dns sync: failed to import zones", {{"error", added.error()}});
      stopped = true;
      return;
    }
    if (added->empty()) return;
    imported += static_cast<std::int64_t>(added->size());
    ++batches;
    log::info("dns sync: imported zones from PowerDNS",
              {{"batch", batches}, {"zones", static_cast<std::int64_t>(added->size())}, {"imported", imported},
               {"first", std::string((*added)[0][0].c_str())}});
  };
  auto pass = readZoneList(client, cancel, nullptr, serials, importBatch, untilIdle);
  if (imported > 0) log::info("dns sync completed", {{"imported", imported}, {"batches", batches}});
  return pass;
}

}  // namespace

void setZoneImportWait(std::chrono::milliseconds wait) { zoneImportWaitMs = wait.count(); }
std::chrono::milliseconds zoneImportWait() { return std::chrono::milliseconds(zoneImportWaitMs.load()); }

Result<ZoneListPass> DNSHandler::syncZonesFromPowerDNS(const agent::Client& client, const CancelToken& cancel,
                                                       ZoneSerials& serials) {
  return importZones(db_, client, cancel, serials, false);
}

// The rows of `from` ("FROM ... WHERE <the list's rows>", its parameters in `params`), in
// zone-name order, read a batch at a time after the last name written (the name is unique,
// so no row is read twice or left out) and written as they come. Only a failure before the
// first chunk can still be answered as one (logged as `failedLog` unless empty, 500); a later
// one cuts the answer off. The administrators' list passes the serials of every zone
// (`every`, read with its import); the others show the caller's zones only: a caller with a
// few zones asks for each of them instead of the server's every zone, one with more takes
// the set of every zone's serials the process shares (ZoneSerialsStore), and one without
// zones costs no agent call.
void DNSHandler::streamZones(http::Context& c, const std::string& from, db::Params params, bool withCustomer,
                             const ZoneSerials* every, std::string_view failedLog, std::string_view message) {
  auto failed = [&](const Error& e) {
    if (!failedLog.empty()) log::error(failedLog, {{"error", e}});
    internalErrorDNSZones(c);
  };
  // The caller's names, up to kShownNames: a reseller holding more keeps every zone the
  // DNS server reports, as the administrators' list does, rather than a set of its names
  // that grows with its zones.
  std::optional<std::unordered_set<std::string>> shown;
  if (!every) {
    auto names = db_.query("SELECT z.zone_name " + from + fmt::format(" LIMIT {}", kShownNames + 1), params);
    if (!names) return failed(names.error());
    if (names->size() <= kShownNames) {
      shown.emplace();
      for (const auto& r : *names) shown->insert(r[0].c_str());
    }
  }
  std::optional<ZoneSerials> own;
  std::shared_ptr<const ZoneSerials> kept;
  if (!every) {
    own = [&]() -> ZoneSerials {
      ZoneSerials found;
      if (shown && shown->empty()) return found;
      std::uint64_t serverID = 0;
      auto client = dnsClient(nullptr, &serverID);
      if (!client) return found;
      if (!shown || shown->size() > kAskedOneByOne) {
        // The process's set of the server's every zone, read once for all such lists; this
        // list's own read only when the budget cannot hold that set. The read is not this
        // caller's to cancel: lists waiting for it would lose it, and it may outlive this
        // list in the background; its time limit bounds it.
        auto got = ZoneSerialsStore::shared().get(serverID, [client]() -> std::shared_ptr<const ZoneSerials> {
          auto all = std::make_shared<ZoneSerials>(0);
          auto listed = readZoneList(*client, CancelToken::none(), nullptr, *all);
          if (!listed) {
            log::warn("dns list: failed to read the DNS server's zones", {{"error", listed.error()}});
            return nullptr;
          }
          return all;
        });
        if (!got.dropped) {
          kept = std::move(got.serials);
          return found;
        }
        auto listed = readZoneList(*client, c.Request().cancel, shown ? &*shown : nullptr, found);
        if (!listed) log::warn("dns list: failed to read the DNS server's zones", {{"error", listed.error()}});
        return found;
      }
      // A zone the server does not have shows no serial, as one missing from its list; a
      // server that fails leaves the rest without serials, as a failed list does.
      for (const auto& name : *shown) {
        auto z = client->DNSGetZone(c.Request().cancel, name);
        if (!z) {
          if (dnsrules::agentZoneMissing(z.error())) continue;
          break;
        }
        found.add(z->Name, z->Serial);
      }
      found.seal();
      return found;
    }();
  }
  const ZoneSerials& serials = every ? *every : kept ? *kept : *own;
  const std::string columns = "SELECT " + db::selectColumns<models::DNSZone>("z") + " " + from;
  const std::string tail = fmt::format(" ORDER BY z.zone_name LIMIT {}", kZoneBatch);
  const std::string firstSQL = columns + tail;
  const std::string nextSQL = columns + fmt::format(" AND z.zone_name > ${}", params.size() + 1) + tail;

  http::SuccessListStream out(c);
  std::string last;
  for (bool first = true;; first = false) {
    db::Params p = params;
    if (!first) p.emplace_back(last);
    auto rows = db_.queryRecords<models::DNSZone>(first ? firstSQL : nextSQL, p);
    if (!rows) {
      if (!out.started()) return failed(rows.error());
      if (!failedLog.empty()) log::error(failedLog, {{"error", rows.error()}});
      return out.abandon();
    }
    for (const auto& z : *rows) {
      auto item = json::serialize(dnsZoneListItem(z, withCustomer ? z.CustomerID : 0, serials.of(z.ZoneName)));
      if (!out.item(item)) return out.abandon();
    }
    if (rows->size() < kZoneBatch) break;
    last = rows->back().ZoneName;
  }
  out.end(message);
}

void DNSHandler::AdminList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  // One streamed read of the DNS server's zones serves the import and the serials, and
  // refreshes the set the other long lists share. It runs in the background (see ZoneImport);
  // a list it outlasts answers the rows as they stand, without serials, and says so.
  std::shared_ptr<const ZoneSerials> every;
  bool underWay = false;
  std::uint64_t serverID = 0;
  if (auto client = dnsClient(nullptr, &serverID)) {
    RequestScope::release();  // nothing held while the import is waited for
    auto& imp = zoneImport();
    std::unique_lock lock(imp.m);
    if (imp.started == imp.ended) {
      ++imp.started;
      imp.serials.reset();  // the store keeps the last set; this one only for its run's lists
      const bool queued = backgroundPool().submit([db = db_, client, serverID]() mutable {
        const std::uint64_t changes = agent::zoneChanges();
        const TimePoint at = hd::now();
        auto all = std::make_shared<ZoneSerials>();
        std::shared_ptr<const ZoneSerials> got;
        if (auto pass = importZones(db, *client, CancelToken::none(), *all, true); !pass) {
          log::warn("dns sync: failed to read the DNS server's zones", {{"error", pass.error()}});
        } else {
          got = all;
          ZoneSerialsStore::shared().put(serverID, changes, at, all);
        }
        auto& imp = zoneImport();
        std::lock_guard done(imp.m);
        imp.serials = std::move(got);
        ++imp.ended;
        imp.cv.notify_all();
      });
      if (!queued) ++imp.ended;
    }
    const std::uint64_t run = imp.started;
    if (imp.cv.wait_for(lock, zoneImportWait(), [&] { return imp.ended >= run; }))
      every = imp.serials;
    else
      underWay = true;
  }
  static const ZoneSerials none;
  streamZones(c, "FROM dns_zones z WHERE true", {}, true, every ? every.get() : &none, "dns admin list failed",
              underWay ? kZoneImportUnderWay : "OK");
}

void DNSHandler::ResellerList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Unauthorized");
  auto reseller = db_.first<models::Reseller>(db::where("user_id = $1", claims->UserID));
  if (!reseller) return http::Failure(c, 404, "reseller not found", "");
  // Driven from the reseller's customers (their reseller index), each one's zones through the
  // zones' customer index: a batch costs the reseller's zones, never a pass over every zone.
  streamZones(c,
              "FROM dns_zones z WHERE z.customer_id = ANY (ARRAY(SELECT cu.id FROM customers cu "
              "WHERE cu.reseller_id = $1))",
              {db::toValue(reseller->ID)}, true, nullptr, "dns reseller list failed");
}

void DNSHandler::CustomerList(http::Context& c) {
  if (!requireAgentDNS(c)) return;
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) return http::Failure(c, 401, "not authenticated", "Unauthorized");
  std::uint64_t customerID = 0;
  if (!resolveDNSCustomerID(c, claims->UserID, customerID)) return;
  streamZones(c, "FROM dns_zones z WHERE z.customer_id = $1", {db::toValue(customerID)}, false, nullptr, "");
}

// ---- deletion ----

void DNSHandler::deleteZone(http::Context& c, const models::DNSZone& zone) {
  // The name stays the create's until it answered: its undo must not meet a second zone.
  auto creating = services::createUnderWay(db_, services::kPendingDNSZone, zone.ID);
  if (!creating) {
    log::error("failed to check a pending zone create", {{"zone", zone.ZoneName}, {"error", creating.error()}});
    return internalErrorDNSZones(c);
  }
  if (*creating) return http::Busy(c);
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

DNSHandler::DomainZoneRemoval DNSHandler::removeDomainZone(const CancelToken& cancel, std::uint64_t customerID,
                                                           std::string_view domain) {
  const std::string zone = canonicalZoneName(domain);
  auto row = db_.first<models::DNSZone>(db::where("lower(zone_name) IN ($1, $2) AND customer_id = $3", zone,
                                                  std::string(dnsrules::withoutFinalDot(zone)), customerID));
  if (!row) {
    if (row.error().is(db::kNotFound)) return {};  // no zone of its own: another's, or none, stays
    return {ZoneRemoval::Refused, row.error()};
  }
  Error err;
  std::uint64_t serverID = 0;
  auto client = dnsClient(&err, &serverID);
  if (!client) return {ZoneRemoval::Refused, err};
  // The row holds the name until the DNS server confirmed: a delete it leaves unanswered is
  // the settle's to finish, never one that lands on a later owner's zone.
  services::PendingRow removal(services::kPendingDNSZone, serverID, row->ZoneName);
  bool busy = false, gone = false;
  services::Claim claim;
  claim.name(zone);
  auto held = claim.run(db_, [&](db::Tx& tx) -> Status {
    auto underWay = services::createUnderWay(tx, services::kPendingDNSZone, row->ID);
    if (!underWay) return std::unexpected(underWay.error());
    if (*underWay) {
      busy = true;
      return ok();
    }
    auto stands = tx.count<models::DNSZone>(db::where("id = $1", row->ID));
    if (!stands) return std::unexpected(stands.error());
    if (*stands == 0) {
      gone = true;
      return ok();
    }
    return removal.hold(tx, *row);
  });
  if (!held) {
    if (held.error().is(services::kClaimBusy) || held.error().is(services::kLeftoverRemoval))
      return {ZoneRemoval::Busy, held.error()};
    return {ZoneRemoval::Refused, held.error()};
  }
  if (busy) return {ZoneRemoval::Busy, Error{"zone create or removal under way"}};
  if (gone) return {ZoneRemoval::Removed, {}};
  auto st = client->DNSDeleteZone(cancel, row->ZoneName);
  if (st || dnsrules::agentZoneMissing(st.error())) {
    removal.abandon(db_);  // record and row together
    log::info("dns zone of a deleted domain removed", {{"zone", row->ZoneName}, {"zone_id", row->ID}});
    return {ZoneRemoval::Removed, {}};
  }
  if (agent::mayHaveReached(st.error())) {
    // The server may yet delete it: row and record wait for the settle.
    removal.abandon(db_, true, true);
    log::warn("dns zone delete unanswered: left to the settle, the row holds the name",
              {{"zone", row->ZoneName}, {"zone_id", row->ID}, {"error", st.error()}});
    return {ZoneRemoval::UnderWay, st.error()};
  }
  // Refused: the zone and its row stay, the record goes.
  if (auto kept = removal.complete(db_); !kept)
    log::warn("failed to drop a zone removal record", {{"zone", row->ZoneName}, {"error", kept.error()}});
  log::warn("dns zone delete of a deleted domain refused", {{"zone", row->ZoneName}, {"error", st.error()}});
  return {ZoneRemoval::Refused, st.error()};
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
