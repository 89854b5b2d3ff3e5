// The routes' steps of a record kept per site that is also one setting on the site's server,
// made by its agent (error documents, protected directories), for TwinRoutes: agent first,
// row second, neither undone. Customer routes act only on rows of the caller's customer
// record (401 without claims, then resolveCustomerID). A row whose site is gone is deleted
// without an agent call. Included by the area's source, whose `Area` derives from
// SiteRecordSteps<Area, Record, Request> and adds what differs. The record has ID, CustomerID,
// SubscriptionID, SiteID, Active, CreatedAt and UpdatedAt; the bound creation body CustomerID
// and SiteID.
//
//   static constexpr SiteRecordTexts texts{...};
//   static const SiteRecordList& listTable();
//   static void fields(boost::json::object&, const Record&);   // between "domain" and "active"
//   static bool check(http::Context&, db::DB&, std::uint64_t customerID, const Request&);  // false: answered
//   static Status createOnAgent(const agent::Client&, const CancelToken&, const models::Site&, const Request&);
//   static constexpr bool kSiteSubscription;  // a new row's subscription: the site's before the customer's
//   static void fill(Record&, const Request&);   // the row's own fields from the body
//   static void logCreated(const Record&);
//   static Status deleteOnAgent(const agent::Client&, const CancelToken&, const models::Site&, const Record&);
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/site_record_list.hpp"
#include "handlers/common/twin_routes_impl.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

// The words the steps' log lines and answers are made of, e.g. for error documents "failed
// to load site for error document", 404 "error document not found", "agent CreateErrorDoc
// failed", 502 "Agent konnte das Fehlerdokument nicht einrichten", 201 "Fehlerdokument
// erfolgreich eingerichtet".
struct SiteRecordTexts {
  std::string_view logName;  // in the log lines of failed steps: "error document"
  std::string_view name;     // "<name> not found", "<name> deleted"
  std::string_view agentOp;  // "agent Create<agentOp> failed", "agent Delete<agentOp> failed"
  std::string_view object;   // "Agent konnte <object> nicht einrichten" / "... nicht entfernen"
  std::string_view title;    // "<title> nicht gefunden", "<title> erfolgreich eingerichtet" / "... entfernt"
};

inline void siteRecordInternal(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

template <class Area, class R, class Req>
struct SiteRecordSteps {
  using Record = R;
  using Request = Req;

  static std::optional<std::uint64_t> callerCustomer(http::Context& c, db::DB& db) {
    if (!http::GetClaims(c)) {
      http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
      return std::nullopt;
    }
    return resolveCustomerID(c, db);
  }

  // One entry of the lists and the creation's answer.
  static boost::json::object item(const Record& r, std::string_view customerName, std::string_view domain) {
    boost::json::object o;
    o.reserve(10);
    o["id"] = r.ID;
    o["customer_id"] = r.CustomerID;
    o["customer_name"] = customerName;
    o["site_id"] = r.SiteID;
    o["domain"] = domain;
    Area::fields(o, r);
    o["active"] = r.Active;
    o["created_at"] = formatRFC3339UTC(r.CreatedAt);
    o["updated_at"] = formatRFC3339UTC(r.UpdatedAt);
    return o;
  }

  static void list(http::Context& c, db::DB& db, std::optional<std::uint64_t> customerID) {
    listSiteRecords<Record>(c, db, customerID, Area::listTable(), item, siteRecordInternal);
  }
  static void adminList(http::Context& c, db::DB& db) { list(c, db, std::nullopt); }
  static void customerList(http::Context& c, db::DB& db) {
    if (auto customerID = callerCustomer(c, db)) list(c, db, *customerID);
  }

  // Administrators (no caller) name the customer in the body.
  static void create(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver,
                     std::optional<std::uint64_t> caller) {
    constexpr const SiteRecordTexts& t = Area::texts;
    Request req;
    if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
    if (!caller && req.CustomerID == 0)
      return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
    const std::uint64_t customerID = caller ? *caller : req.CustomerID;
    if (!Area::check(c, db, customerID, req)) return;
    auto site = db.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
    if (!site) {
      if (site.error().kind == db::kNotFound) return http::Failure(c, 404, "site not found", "Website nicht gefunden");
      log::error("failed to load site for " + std::string(t.logName), {{"error", site.error()}});
      return siteRecordInternal(c);
    }
    if (site->ServerID != 0) {
      auto client = agentForServerID(c, resolver.get(), site->ServerID);
      if (!client) return;
      if (auto st = Area::createOnAgent(*client, c.Request().cancel, *site, req); !st) {
        log::error("agent Create" + std::string(t.agentOp) + " failed", {{"error", st.error()}, {"site_id", site->ID}});
        return http::Failure(c, 502, st.error().msg, "Agent konnte " + std::string(t.object) + " nicht einrichten");
      }
    }
    Record rec;
    rec.SubscriptionID = Area::kSiteSubscription && site->SubscriptionID != 0
                             ? site->SubscriptionID
                             : getSubscriptionIDForCustomer(db, customerID);
    rec.CustomerID = customerID;
    rec.SiteID = site->ID;
    Area::fill(rec, req);
    rec.Active = true;
    if (auto st = db.insert(rec); !st) {
      log::error("failed to create " + std::string(t.logName) + " record", {{"error", st.error()}});
      return siteRecordInternal(c);
    }
    Area::logCreated(rec);
    http::Success(c, 201, item(rec, "", site->Domain), std::string(t.title) + " erfolgreich eingerichtet");
  }

  static void remove(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver, std::uint64_t id,
                     std::optional<std::uint64_t> customerID) {
    constexpr const SiteRecordTexts& t = Area::texts;
    auto rec = customerID ? db.first<Record>(db::where("id = $1 AND customer_id = $2", id, *customerID))
                          : db.find<Record>(id);
    if (!rec) {
      if (rec.error().kind == db::kNotFound)
        return http::Failure(c, 404, std::string(t.name) + " not found", std::string(t.title) + " nicht gefunden");
      log::error("failed to fetch " + std::string(t.logName) + " for deletion", {{"error", rec.error()}, {"id", id}});
      return siteRecordInternal(c);
    }
    auto site = db.find<models::Site>(rec->SiteID);
    if (!site && site.error().kind != db::kNotFound) {
      log::error("failed to load site for " + std::string(t.logName) + " deletion",
                 {{"error", site.error()}, {"site_id", rec->SiteID}});
      return siteRecordInternal(c);
    }
    // Without its site there is no virtual host left to change: the row alone goes.
    if (site && site->ServerID != 0) {
      auto client = agentForServerID(c, resolver.get(), site->ServerID);
      if (!client) return;
      if (auto st = Area::deleteOnAgent(*client, c.Request().cancel, *site, *rec); !st) {
        log::error("agent Delete" + std::string(t.agentOp) + " failed", {{"error", st.error()}, {"id", rec->ID}});
        return http::Failure(c, 502, st.error().msg, "Agent konnte " + std::string(t.object) + " nicht entfernen");
      }
    }
    if (auto st = db.remove<Record>(rec->ID); !st) {
      log::error("failed to delete " + std::string(t.logName) + " record", {{"error", st.error()}, {"id", rec->ID}});
      return siteRecordInternal(c);
    }
    log::info(std::string(t.name) + " deleted", {{"id", rec->ID}});
    http::Success(c, 200, nullptr, std::string(t.title) + " erfolgreich entfernt");
  }
};

}  // namespace hd::handlers
