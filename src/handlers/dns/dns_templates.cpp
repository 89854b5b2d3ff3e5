// DNS templates and the automatic zone of a new domain, which receives the default
// template's records.
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/dns/dns.hpp"
#include "handlers/dns/dns_rules.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "models/pending.hpp"
#include "services/claim.hpp"
#include "services/pending_create.hpp"
#include "services/dns_records.hpp"
#include "services/name_ownership.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers {

// Body of both creation and update. An update writes all three fields over the stored ones, so it
// has to carry the values that should stay.
struct dnsTemplateReq {
  std::string Name;
  std::string Description;
  bool IsDefault = false;
};
HD_BINDING(dnsTemplateReq, (Name, "name", "required"), (Description, "description", ""),
           (IsDefault, "is_default", ""))

struct dnsTemplateRecordReq {
  std::string Name;
  std::string Type;
  // Zero or less is stored as 3600 by AdminSetTemplateRecords.
  std::int64_t TTL = 0;
  std::int64_t Priority = 0;
  std::string Content;
};
HD_BINDING(dnsTemplateRecordReq, (Name, "name", ""), (Type, "type", ""), (TTL, "ttl", ""),
           (Priority, "priority", ""), (Content, "content", ""))

struct dnsTemplateRecordsReq {
  std::vector<dnsTemplateRecordReq> Records;
};
HD_BINDING(dnsTemplateRecordsReq, (Records, "records", "required"))

namespace {

using models::DNSTemplate;
using models::DNSTemplateRecord;

// Writes the answer only; the cause is not logged here.
void internalErrorDNSTemplates(http::Context& c) {
  http::Failure(c, 500, "internal server error", "Internal Server Error");
}

// The template with its records (two queries).
Result<DNSTemplate> loadTemplateWithRecords(db::Session& s, std::uint64_t id) {
  auto tpl = s.find<DNSTemplate>(id);
  if (!tpl) return tpl;
  // A failed read of the records fails the whole load, so a template is not mistaken for one
  // without records.
  if (auto st = db::preload(s, *tpl, &DNSTemplate::Records, &DNSTemplateRecord::TemplateID); !st)
    return std::unexpected(st.error());
  return tpl;
}

// Clears the default flag of every template but `keep` (0: of all).
Status clearDefaultTemplates(db::Tx& tx, std::uint64_t keep) {
  // Creation passes 0 because its row has no id yet, update passes its own id. Both call this
  // before their write and in the same transaction, so a failure of either step leaves the former
  // default in place.
  auto r = tx.updateFieldsWhere<DNSTemplate>(db::where("is_default = true AND id <> $1", keep), {{"is_default", false}});
  if (!r) return std::unexpected(r.error());
  return ok();
}

}  // namespace

// On false the answer has already been written and the caller must simply return; `tpl` is then
// unchanged. Only the template's own row is read, so callers that need its records load them
// separately.
bool DNSHandler::resolveTemplate(http::Context& c, DNSTemplate& tpl) {
  auto id = dnsrules::parseID(c.Param("id"));
  if (!id) {
    http::Failure(c, 400, "invalid id", "Bad Request");
    return false;
  }
  auto got = db_.find<DNSTemplate>(*id);
  if (!got) {
    if (got.error().is(db::kNotFound)) http::Failure(c, 404, "template not found", "Not Found");
    else internalErrorDNSTemplates(c);
    return false;
  }
  tpl = std::move(*got);
  return true;
}

void DNSHandler::AdminListTemplates(http::Context& c) {
  auto tpls = db_.list<DNSTemplate>(db::all().orderBy("name"));
  if (!tpls) return internalErrorDNSTemplates(c);
  if (auto st = db::preload(db_, *tpls, &DNSTemplate::Records, &DNSTemplateRecord::TemplateID); !st)
    return internalErrorDNSTemplates(c);
  http::Success(c, 200, db::toJSON(*tpls), "OK");
}

void DNSHandler::AdminCreateTemplate(http::Context& c) {
  dnsTemplateReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  DNSTemplate tpl;
  tpl.Name = req.Name;
  tpl.Description = req.Description;
  tpl.IsDefault = req.IsDefault;
  // One transaction: a failed insert keeps the previous default.
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // The old defaults are cleared before the insert, because clearing with 0 afterwards would
    // also hit the new row.
    if (tpl.IsDefault)
      if (auto s = clearDefaultTemplates(tx, 0); !s) return s;
    return tx.insert(tpl);
  });
  if (!st) {
    log::error("dns template create failed", {{"error", st.error()}});
    return http::Failure(c, 500, "failed to create template", "Internal Server Error");
  }
  http::Success(c, 201, db::toJSON(tpl), "Created");
}

void DNSHandler::AdminGetTemplate(http::Context& c) {
  DNSTemplate tpl;
  if (!resolveTemplate(c, tpl)) return;
  auto full = loadTemplateWithRecords(db_, tpl.ID);
  if (!full) return internalErrorDNSTemplates(c);
  http::Success(c, 200, db::toJSON(*full), "OK");
}

void DNSHandler::AdminUpdateTemplate(http::Context& c) {
  DNSTemplate tpl;
  if (!resolveTemplate(c, tpl)) return;
  dnsTemplateReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");
  // The row read above supplies the id and the remaining columns; the body replaces these three.
  tpl.Name = req.Name;
  tpl.Description = req.Description;
  tpl.IsDefault = req.IsDefault;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (tpl.IsDefault)
      if (auto s = clearDefaultTemplates(tx, tpl.ID); !s) return s;
    return tx.update(tpl);
  });
  // The template can be deleted between resolveTemplate and this write, which is a 404 like an
  // unknown id and not a server error.
  if (!st && st.error().is(db::kNotFound)) return http::Failure(c, 404, "template not found", "Not Found");
  if (!st) return http::Failure(c, 500, "failed to update template", "Internal Server Error");
  http::Success(c, 200, db::toJSON(tpl), "OK");
}

// Writes only the template tables: records that zones already received from this template stay on
// the DNS server.
void DNSHandler::AdminDeleteTemplate(http::Context& c) {
  DNSTemplate tpl;
  if (!resolveTemplate(c, tpl)) return;
  // The database has no cascade: the records go with their template, in one transaction.
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    if (auto r = tx.removeWhere<DNSTemplateRecord>(db::where("template_id = $1", tpl.ID)); !r)
      return std::unexpected(r.error());
    if (auto r = tx.remove<DNSTemplate>(tpl.ID); !r) return std::unexpected(r.error());
    return ok();
  });
  if (!st) return http::Failure(c, 500, "failed to delete template", "Internal Server Error");
  http::Success(c, 200, nullptr, "OK");
}

// Replaces the whole list: a record missing from the body is gone afterwards. The rows are built
// before the transaction starts, so it spans only the two statements.
void DNSHandler::AdminSetTemplateRecords(http::Context& c) {
  DNSTemplate tpl;
  if (!resolveTemplate(c, tpl)) return;
  dnsTemplateRecordsReq req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Bad Request");

  std::vector<DNSTemplateRecord> rows;
  rows.reserve(req.Records.size());
  for (auto& in : req.Records) {
    DNSTemplateRecord& r = rows.emplace_back();
    r.TemplateID = tpl.ID;
    r.Name = std::move(in.Name);
    r.Type = std::move(in.Type);
    // Every record saved here therefore has a positive TTL, and renderTemplateRecords does not
    // fall back to the configured default TTL for it.
    r.TTL = in.TTL > 0 ? in.TTL : 3600;
    r.Priority = in.Priority;
    r.Content = std::move(in.Content);
  }
  // Deletion and re-insertion in one transaction, so a failed insert keeps the old records.
  std::string_view failedStep;
  auto st = db_.transaction([&](db::Tx& tx) -> Status {
    // Set ahead of each statement, so that after a failure it names the step that was running; the
    // 500 answer below shows it to the client.
    failedStep = "failed to clear records";
    if (auto r = tx.removeWhere<DNSTemplateRecord>(db::where("template_id = $1", tpl.ID)); !r)
      return std::unexpected(r.error());
    failedStep = "failed to save records";
    // An empty list is a valid way to clear the template, and there is then nothing to insert.
    if (!rows.empty())
      if (auto s = tx.insertAll(rows); !s) return s;
    return ok();
  });
  if (!st) return http::Failure(c, 500, failedStep, "Internal Server Error");

  // Read back from the database, so the answer shows the stored rows and not the request's.
  auto full = loadTemplateWithRecords(db_, tpl.ID);
  if (!full) return internalErrorDNSTemplates(c);
  http::Success(c, 200, db::toJSON(*full), "OK");
}

// ---- automatic zones ----

std::string DNSHandler::resolvePrimaryIP() {
  // Shared addresses come first, then any active one, the lowest id deciding in each case. A
  // failed query is treated like no match, so the result may be empty, and rendering then skips
  // records whose whole content is "{ip}".
  if (auto ip = db_.first<models::IPAddress>(db::where("active = true AND type = 'shared'").orderBy("id")))
    return ip->Address;
  if (auto ip = db_.first<models::IPAddress>(db::where("active = true").orderBy("id"))) return ip->Address;
  return {};
}

// Renders the records, drops the sets whose names belong to someone else and sends the rest in one
// patch. Nothing is returned: the zone already exists, so a failure here is logged and the zone
// stays without these records.
void DNSHandler::applyTemplateRecords(const CancelToken& cancel, std::uint64_t customerID, std::string_view zone,
                                      std::string_view domain, const DNSConfig& cfg,
                                      const std::vector<DNSTemplateRecord>& records, bool asked) {
  if (records.empty()) return;
  auto sets = dnsrules::renderTemplateRecords(zone, domain, resolvePrimaryIP(), cfg.DefaultTTL, records);
  // Never a record for a name another owner holds (given to them since the zone's check,
  // unless `asked`); each round asks from the last refused set on.
  for (std::size_t from = 0; !asked;) {
    std::vector<services::ZoneOwnerName> names;
    for (std::size_t i = from; i < sets.size(); ++i)
      names.push_back({sets[i].Name, services::rrsetReachesBelow(sets[i], zone)});
    // If ownership cannot be determined, no record is sent at all, not even those of names that
    // earlier rounds found free.
    auto held = services::heldInZoneByOtherOwner(db_, names, zone, customerID);
    if (!held) {
      log::warn("dns template records left out", {{"zone", zone}, {"error", held.error()}});
      return;
    }
    if (!*held) break;
    // The answer is a position within `names`, which starts at `from`. With five sets and a first
    // answer of 2, set 2 is erased and the next round starts again at 2, now the former set 3;
    // sets 0 and 1 are not asked about twice.
    from += **held;
    log::warn("dns template record left out: name held by another owner", {{"zone", zone}, {"name", sets[from].Name}});
    sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(from));
  }
  if (sets.empty()) return;
  Error err;
  auto client = dnsClient(&err);
  // Without a client, `err` holds the reason, so both failures end in the same warning.
  Status st = client ? client->DNSPatchRecords(cancel, zone, sets) : std::unexpected(err);
  if (!st) log::warn("dns template records apply failed", {{"zone", zone}, {"error", st.error()}});
}

// Shared by AutoCreateZoneForDomain and the settle's completion of an interrupted create, which
// passes `asked` as false to have the owners checked again. The SOA and NS sets come first; their
// failure is logged and does not keep the template from being applied.
void DNSHandler::finishZone(const CancelToken& cancel, agent::Client& client, const models::DNSZone& row,
                            std::string_view domain, bool withTemplate, bool asked) {
  auto cfg = loadDNSConfig();
  if (!cfg.Nameservers.empty())
    if (auto st = bootstrapZone(cancel, client, row.ZoneName, cfg); !st)
      log::warn("dns auto-zone SOA/NS bootstrap failed", {{"zone", row.ZoneName}, {"error", st.error()}});
  if (!withTemplate) return;
  // Should several templates carry the flag, the lowest id wins. Without a default template, or
  // when its records cannot be read, the zone keeps only what the bootstrap gave it.
  auto tpl = db_.first<DNSTemplate>(db::where("is_default = true").orderBy("id"));
  if (tpl && db::preload(db_, *tpl, &DNSTemplate::Records, &DNSTemplateRecord::TemplateID))
    applyTemplateRecords(cancel, row.CustomerID, row.ZoneName, domain, cfg, tpl->Records, asked);
}

// Checks the name, the agent and the setting, claims the name with a pending row, has the DNS
// server create the zone and then fills it. Success also covers the cases where nothing is made:
// the setting is off, or a zone of that name already stands.
Status DNSHandler::AutoCreateZoneForDomain(const CancelToken& cancel, std::uint64_t customerID,
                                           std::string_view domain, AutoZone mode, std::uint64_t askedFor) {
  // A domain stored before suffixes were refused must not become a zone above everyone's.
  if (services::isPublicSuffix(domain)) return fail(std::string(kPublicSuffixDomain.error));
  // Goes into the pending record, so that the settle can later reach the same server.
  std::uint64_t dnsServerID = 0;
  auto client = dnsClient(nullptr, &dnsServerID);
  if (!client) return fail("no agent configured");

  // Only the exact value "false" turns creation off; a missing row, a failed read or other text
  // lets it go on. Other modes do not look at the setting.
  if (mode == AutoZone::FollowSetting)
    if (auto s = db_.first<models::PanelSetting>(db::where("\"key\" = $1", "dns_auto_create_zones"));
        s && s->Value == "false")
      return ok();

  const std::string zone = dnsrules::canonicalZoneName(domain);
  // The row claims the name before the DNS server hears of it; a zone of that name already
  // stored (another request's, maybe a moment ago) is left as it is.
  models::DNSZone row;
  row.CustomerID = customerID;
  row.ZoneName = zone;
  row.Kind = "Native";
  // The claim's function returns ok for these outcomes without having written anything, and the
  // flags carry the reason out to the checks after it.
  bool exists = false, held = false, asked = false, removing = false;
  services::PendingRow pending(services::kPendingDNSZone, dnsServerID, zone);
  services::Claim claim;
  claim.name(zone);
  auto claimed = claim.run(db_, [&](db::Tx& tx) -> Status {
    // Rows may be stored with or without the final dot, so for "Example.com" both "example.com."
    // and "example.com" are looked for.
    auto n = tx.count<models::DNSZone>(
        db::where("lower(zone_name) IN ($1, $2)", zone, std::string(dnsrules::withoutFinalDot(zone))));
    if (!n) return std::unexpected(n.error());
    exists = *n > 0;
    if (exists) {
      // A row of the name the settle is to remove (its removal, or an undone create): kept
      // as made, the domain would be left without a zone once it went.
      auto going = tx.count<models::PendingCreate>(db::where(
          "kind = $1 AND row_id <> 0 AND row_id IN (SELECT id FROM dns_zones WHERE lower(zone_name) IN ($2, $3))",
          std::string(services::kPendingDNSZone), zone, std::string(dnsrules::withoutFinalDot(zone))));
      if (!going) return std::unexpected(going.error());
      removing = *going > 0;
      return ok();
    }
    // The zone would answer for every name in it: none may be another owner's (the routes
    // asked already; the repair of missing zones asks here).
    if (askedFor != 0) {
      // The caller's earlier ownership check counts only while the domain row it was made for
      // still has the same id, customer and name. Otherwise `asked` stays false and the check is
      // made here.
      auto stands = tx.count<models::Domain>(db::where("id = $1 AND customer_id = $2 AND name = $3", askedFor,
                                                       customerID, std::string(domain)));
      if (!stands) return std::unexpected(stands.error());
      asked = *stands > 0;
    }
    if (!asked) {
      auto other = services::heldAtOrBelowByOtherOwner(tx, domain, customerID);
      if (!other) return std::unexpected(other.error());
      held = *other;
      if (held) return ok();
    }
    // Row and pending record commit together: a row without its record could not be finished or
    // undone by the settle if the process stopped before the server answered.
    if (auto st = tx.insert(row); !st) return st;
    return pending.hold(tx, row);
  });
  if (!claimed) return failWrap("db persist zone", claimed.error());
  // Tested before `exists`, which is also true in this case and would report success for a zone
  // about to vanish.
  if (removing) return fail(fmt::format("{}: {}", kZoneRemovalUnderWay, zone), std::string(kZoneRemovalUnderWay));
  if (exists) return ok();
  if (held) return fail("domain already in use");

  // The template's records count as asked only while the claim's answer holds; a settle
  // that finishes the steps later asks again.
  if (auto made = makePendingZone(cancel, *client, pending, zone, "Native", "bootstrap, template"); !made)
    return failWrap("powerdns create zone", made.error());
  // Returns no status, so a zone without its SOA, NS or template records still counts as created.
  // The steps are recorded as empty only afterwards; until then the record names "template", the
  // word the settle looks for when deciding whether to apply the records.
  finishZone(cancel, *client, row, domain, true, asked);
  (void)pending.recordSteps(db_, "");

  log::info("dns auto-zone created", {{"zone", zone}, {"customer_id", customerID}});
  return ok();
}

}  // namespace hd::handlers
