// DNS zones in PowerDNS on the server with the role "dns" (reached only through its agent),
// mirrored by "dns_zones" rows that tie each zone to a customer; the templates whose records
// a new domain's zone receives; repairs of existing zones.
//
//   zones     POST/GET /admin/dns/zones, /dns/zones; GET /reseller/dns/zones;
//             GET/DELETE .../zones/:id; PATCH .../zones/:id/records; GET/PUT .../zones/:id/dnssec
//   repairs   POST /admin/dns/zones/:id/bootstrap, /bootstrap-all, /create-missing
//   templates /admin/dns/templates[/:id[/records]]
//
// Every zone route first needs a DNS agent (503 "no dns server configured" without one); the
// template routes do not. Customer routes see only zones of their own customer record (403
// "access denied" otherwise, before any agent call); they create zones of kind Native or
// Master only, none at, above or below a name another owner holds (409 "domain already in
// use"), and publish no record set for a name another owner holds inside their zone (400).
// Zone names are stored in two forms: canonical ("example.com.", lower case) for zones made
// here, without the final dot for zones imported from the DNS server; each step says which
// form it compares or sends.
//
// For the domains area: AutoCreateZoneForDomain makes a new domain's zone with its SOA and
// NS record sets and the default template's records (its failure is the caller's to log).
//
// Agent calls use the 30-second class under the request's cancel token (or the caller's).
// The handler holds no mutable state.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "models/domains.hpp"
#include "services/pending_create.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class ZoneSerials;
struct ZoneListPass;

// The DNS settings: rows "dns_%" of panel_settings, read when a zone is made or repaired.
struct DNSConfig {
  std::vector<std::string> Nameservers;  // reading order; each ends in "."
  std::int64_t DefaultTTL = 3600;
  std::int64_t Refresh = 10800;
  std::int64_t Retry = 3600;
  std::int64_t Expire = 604800;
  std::int64_t Minimum = 3600;
};

// Whether the automatic zone of a domain follows "dns_auto_create_zones" or is made anyway
// (an administrator's explicit repair).
enum class AutoZone { FollowSetting, Always };

// A zone made on the DNS server whose row could not be kept afterwards (the zone is removed
// again, or left to the settle).
inline constexpr std::string_view kZoneNotKept = "zone row not kept";
// A domain's zone whose name a zone row of the same customer holds while its removal is
// under way (the customer deleted the domain and added it again before the settle confirmed
// the old zone gone): nothing is made now; the zone is the domain's settle's to make once
// the old row went.
inline constexpr std::string_view kZoneRemovalUnderWay = "zone removal under way";

// The message of the administrators' zone list answered while the import of the DNS
// server's zones goes on in the background (its rows as they stand, no serials).
inline constexpr std::string_view kZoneImportUnderWay = "import of the DNS server's zones under way";
// How long the administrators' list waits for that import (20 s; tests shorten it).
void setZoneImportWait(std::chrono::milliseconds wait);
std::chrono::milliseconds zoneImportWait();

class DNSHandler {
 public:
  DNSHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  // Zones: creation, lists, deletion.
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

  // Record sets and DNSSEC, passed through to the agent.
  void AdminGetZone(http::Context& c);
  void CustomerGetZone(http::Context& c);
  void AdminPatchRecords(http::Context& c);
  void CustomerPatchRecords(http::Context& c);
  void AdminGetDNSSEC(http::Context& c);
  void CustomerGetDNSSEC(http::Context& c);
  void AdminSetDNSSEC(http::Context& c);
  void CustomerSetDNSSEC(http::Context& c);

  // Templates.
  void AdminListTemplates(http::Context& c);
  void AdminCreateTemplate(http::Context& c);
  void AdminGetTemplate(http::Context& c);
  void AdminUpdateTemplate(http::Context& c);
  void AdminDeleteTemplate(http::Context& c);
  void AdminSetTemplateRecords(http::Context& c);

  // Repairs.
  void AdminBootstrap(http::Context& c);
  void AdminBootstrapAll(http::Context& c);
  void AdminCreateMissingZones(http::Context& c);

  // The zone of a new domain (customer, name as stored): created on the DNS agent with its
  // SOA and NS sets, its row, and the default template's records. Success also when a row
  // of the canonical name exists or (FollowSetting) "dns_auto_create_zones" is "false".
  // Errors: "domain is a public suffix" and "domain already in use" (another owner's name at,
  // above or below it; both before any agent call), "no agent configured",
  // "powerdns create zone: <agent error>", "db persist zone: <database error>" (the zone is
  // then deleted from the DNS server again).
  // `askedFor`: the id of the customer's domain row of this name whose claim asked the
  // ownership question a moment ago. While that row stands no other owner can have come to
  // hold a name at, above or below it (every naming route asks, and the row answers), so the
  // zone's claim checks only that it stands instead of asking again, and the records of
  // the template are not asked about either (all of them are the domain's name or below it).
  Status AutoCreateZoneForDomain(const CancelToken& cancel, std::uint64_t customerID, std::string_view domain,
                                 AutoZone mode = AutoZone::FollowSetting, std::uint64_t askedFor = 0);
  // The zone of a domain that goes (`customerID`'s, name as stored), removed only through
  // its own row: a zone row of the name that is that customer's. Its row is held by a
  // removal record (services/pending_create.hpp, kind "dns_zone") while the DNS server is
  // asked; the zone gone (or unknown to the server), row and record go; refused, both stay
  // as they were (`Refused`, with the error); unanswered, the record stays and the settle
  // deletes the zone and then the row, the name held by the row meanwhile (`UnderWay`).
  // `Busy`: a create or removal of the zone row is under way.
  enum class ZoneRemoval { None, Removed, UnderWay, Refused, Busy };
  struct DomainZoneRemoval {
    ZoneRemoval outcome = ZoneRemoval::None;
    Error error;
  };
  DomainZoneRemoval removeDomainZone(const CancelToken& cancel, std::uint64_t customerID, std::string_view domain);
  // Renders the template records for `zone` (canonical) and `domain` and sends them in one
  // patch, but none for a name another owner than `customerID` holds; skipped records and a
  // refused patch are logged, never reported. `asked`: the names were asked about already
  // (see AutoCreateZoneForDomain).
  void applyTemplateRecords(const CancelToken& cancel, std::uint64_t customerID, std::string_view zone,
                            std::string_view domain, const DNSConfig& cfg,
                            const std::vector<models::DNSTemplateRecord>& records, bool asked = false);
  // The address "{ip}" stands for: the active shared address with the lowest id, else the
  // active address with the lowest id, else "".
  std::string resolvePrimaryIP();
  DNSConfig loadDNSConfig();

  // How the settle treats a zone create a killed server left pending: before the zone was
  // made, the zone deleted on the DNS server, then the row; after, its remaining steps
  // (SOA and NS sets, the default template's records).
  static services::PendingKind zonePendingKind(std::shared_ptr<DNSHandler> self);

  // The administrators' read of the DNS server's zones: the serials of every zone into
  // `serials`, the zones no row knows imported a batch at a time as they are read.
  Result<ZoneListPass> syncZonesFromPowerDNS(const agent::Client& client, const CancelToken& cancel,
                                             ZoneSerials& serials);

 private:
  // The zone on the DNS server for a row committed pending (`pending` holds it): kept, its
  // record left with `steps` for the caller to run and drop; refused or failed, the row
  // removed again (a zone the server may have made after all is deleted first). Errors: the
  // agent's, db::kNotFound (the row went during the call), kZoneNotKept.
  Status makePendingZone(const CancelToken& cancel, agent::Client& client, services::PendingRow& pending,
                         const std::string& zone, const std::string& kind, std::string steps = "bootstrap");
  // A new zone's SOA and NS sets and, `withTemplate`, the default template's records (see
  // applyTemplateRecords for `asked`); failures are logged.
  // `domain`: the name the template's records are written for, as the domain row has it.
  void finishZone(const CancelToken& cancel, agent::Client& client, const models::DNSZone& row,
                  std::string_view domain, bool withTemplate, bool asked);
  bool requireAgentDNS(http::Context& c);
  // The DNS server's agent; `serverID`, when given, gets its server's id.
  agent::ClientPtr dnsClient(Error* err = nullptr, std::uint64_t* serverID = nullptr);
  void createZone(http::Context& c, std::uint64_t customerID, std::string_view zoneName, std::string_view kind,
                  bool customerRoute);
  bool resolveDNSCustomerID(http::Context& c, std::uint64_t userID, std::uint64_t& customerID);
  bool resolveZone(http::Context& c, models::DNSZone& zone);
  bool resolveOwnedZone(http::Context& c, models::DNSZone& zone);
  // A customer's change of an owned zone (its records, its removal): the package's
  // "perm_manage_dns", judged on the zone's own subscription where it has one.
  bool zoneChangePermitted(http::Context& c, const models::DNSZone& zone);
  bool resolveTemplate(http::Context& c, models::DNSTemplate& tpl);
  void streamZones(http::Context& c, const std::string& from, db::Params params, bool withCustomer,
                   const ZoneSerials* every, std::string_view failedLog, std::string_view message = "OK");
  void deleteZone(http::Context& c, const models::DNSZone& zone);
  void getZoneRecords(http::Context& c, const models::DNSZone& zone);
  void patchRecords(http::Context& c, const models::DNSZone& zone, bool customerRoute);
  void getDNSSEC(http::Context& c, const models::DNSZone& zone);
  void setDNSSEC(http::Context& c, const models::DNSZone& zone);
  Status bootstrapZone(const CancelToken& cancel, agent::Client& client, std::string_view zone, const DNSConfig& cfg);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
