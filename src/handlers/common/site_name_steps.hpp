// The routes' steps of a further host name a site answers under (domain aliases,
// subdomains), for TwinRoutes. The row is the record of truth: background steps that follow
// a creation or deletion are logged and never undo it. A deletion removes the row and
// answers; detached tasks on the background pool undo the name's DNS, re-send the site and
// reissue its certificate. Customer routes act on the rows of the caller's customer row
// (none: 403 "customer not found", the list answers an empty array). Included by the
// area's source, whose `Area` derives from SiteNameSteps<Area, Record> and adds what differs:
//
//   static constexpr SiteNameTexts texts{"alias-delete", "Alias gelöscht"};
//   static constexpr SiteNameColumn nameColumn{"domain_aliases", "name"};
//   static constexpr std::string_view pendingKind = services::kPendingDomainAlias;  // its create's steps
//   static constexpr SiteNameList list{"alias_search", {"customer_id", "domain_id"}};  // the administrators' list
//   static void create(http::Context&, db::DB&, const agent::ResolverPtr&, std::optional<std::uint64_t> customerID);
//   static std::uint64_t siteOf(db::DB&, const Record&);        // 0: none
//   static std::string hostName(const Record&);
//   static void removeDNS(db::DB, agent::ResolverPtr, Record);  // run on the background pool
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "agent/resolver.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/twin_routes_impl.hpp"
#include "http/context.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "services/pending_create.hpp"

namespace hd::agent {
struct DNSRRset;
}

namespace hd::handlers {

struct SiteNameTexts {
  std::string_view deleteReason;  // the site re-send's reason after a deletion
  std::string_view deleted;       // the deletion's answer
};

// ---- the steps without the record type (site_name_steps.cpp) ----

// The caller's customer row (user_id), without an answer.
std::optional<std::uint64_t> siteNameCustomerOf(const http::Context& c, db::DB& db);
// An id given as query text; a value that is no id matches nothing.
bool parseSiteNameQueryID(std::string_view text, std::uint64_t& out);
// The area's own name column ("domain_aliases", "name"): a fixed identifier, never input.
struct SiteNameColumn {
  std::string_view table;
  std::string_view column;
};
// Whether the name is free: no row of the area's own carries it yet (any owner, the
// caller's too; ignoring case and one final dot) and no other owner holds it (not theirs,
// not below one of theirs, not above one: an alias gets a zone of its own). False after answering 409 "domain already in use", or 500 when
// a check fails (logged as `logText`, the name under `logKey`).
bool siteNameFree(http::Context& c, db::Session& db, const std::string& name, std::uint64_t owner, SiteNameColumn own,
                  std::string_view logText, std::string_view logKey);
// The administrators' list of an area's rows: its search rows (list_search.hpp, the name
// column under the table's name) and the id filters the query may give, of which the first
// is the customer's, which the search rows carry too.
struct SiteNameList {
  std::string_view searchRows;
  std::array<std::string_view, 2> filters;  // empty ones left out
};
// The list's total and the statement of its page, newest first: narrowed by the query's id
// filters and "%search%" over the name column (wildcards in the text act as such). A search
// counts its search rows through their trigram index and finds the page among its hits
// (`db::newestAmongHits`: a bounded walk of their order, else the hits by id), so neither the
// count nor a page walks the whole table; with a filter beyond the
// customer's that filter's own index bounds the rows instead. `none`: a filter that is no id
// (an empty page, total 0). A failed count leaves the total 0.
struct SiteNamePage {
  bool none = false;
  std::int64_t total = 0;
  db::Query page;
};
SiteNamePage siteNameListPage(const http::Context& c, db::DB& db, const http::PaginationParams& p, SiteNameColumn own,
                              const SiteNameList& list);
// On the background pool: the site's full re-send after a change of its names, then the
// reissue of its certificate.
void resendSiteForName(db::DB db, agent::ResolverPtr resolver, std::uint64_t siteID, std::string name,
                       std::string_view reason);
// The A record set of a host name ("name." form) pointing at `ip`; an empty `ip` deletes it.
agent::DNSRRset hostARecordSet(std::string name, const std::string& ip);

template <class Area, class R>
struct SiteNameSteps {
  using Record = R;

  // A creation's first steps: the body bound (400), its "Name" checked by `nameOK` (400
  // `invalidName`) and the domain of its "domain_id", any on administrator routes, the
  // customer's own on customer routes (`missing` "domain not found"). nullopt after answering.
  template <class Request>
  static std::optional<models::Domain> requestedDomain(http::Context& c, db::DB& db, Request& req,
                                                       std::uint64_t customerID, bool (*nameOK)(std::string_view),
                                                       std::string_view invalidName, int missing) {
    if (auto st = http::bindJSON(c, req); !st) {
      http::Failure(c, 400, st.error().msg, "");
      return std::nullopt;
    }
    if (!nameOK(req.Name)) {
      http::Failure(c, 400, invalidName, "");
      return std::nullopt;
    }
    auto domain = customerID == 0 ? db.find<models::Domain>(req.DomainID)
                                  : db.first<models::Domain>(
                                        db::where("id = $1 AND customer_id = $2", req.DomainID, customerID));
    if (domain) return std::move(*domain);
    http::Failure(c, missing, "domain not found", "Domain nicht gefunden");
    return std::nullopt;
  }

  static std::optional<std::uint64_t> callerCustomer(http::Context& c, db::DB& db) {
    auto id = siteNameCustomerOf(c, db);
    if (!id) http::Failure(c, 403, "customer not found", "");
    return id;
  }

  static void customerList(http::Context& c, db::DB& db) {
    auto customerID = siteNameCustomerOf(c, db);
    if (!customerID) return http::Success(c, 200, boost::json::array{}, "OK");
    std::string cond = "customer_id = $1";
    db::Params params{*customerID};
    if (auto sub = c.Query("subscription_id"); !sub.empty()) {
      std::uint64_t id = 0;
      if (!parseSiteNameQueryID(sub, id)) return http::Success(c, 200, boost::json::array{}, "OK");
      params.emplace_back(id);
      cond += " AND subscription_id = $2";
    }
    auto rows = db.list<Record>(db::Query{cond, params, "id DESC", -1, 0});
    http::Success(c, 200, rows ? db::toJSON(*rows) : boost::json::array{}, "OK");
  }

  static void adminList(http::Context& c, db::DB& db) {
    const auto p = http::ParsePagination(c);
    auto q = siteNameListPage(c, db, p, Area::nameColumn, Area::list);
    std::vector<Record> rows;
    if (!q.none)
      if (auto page = db.list<Record>(q.page)) rows = std::move(*page);
    http::Success(c, 200, http::MakePaginatedResponse(db::toJSON(rows), q.total, p).ToJSON(), "OK");
  }

  static void remove(http::Context& c, db::DB& db, const agent::ResolverPtr& resolver, std::uint64_t id,
                     std::optional<std::uint64_t> customerID) {
    auto rec = customerID ? db.first<Record>(db::where("id = $1 AND customer_id = $2", id, *customerID))
                          : db.find<Record>(id);
    if (!rec) return http::Failure(c, 404, "not found", "");
    // While its create's steps run (or wait for the settle) the row stays: those steps would
    // write the name's zone and its row for this owner after the row went, over a next
    // owner's zone of the name.
    auto creating = services::createUnderWay(db, Area::pendingKind, rec->ID);
    if (!creating) return http::Failure(c, 500, "db error", "");
    if (*creating) return http::Busy(c);
    const std::uint64_t siteID = Area::siteOf(db, *rec);
    if (auto gone = db.remove<Record>(rec->ID); !gone) return http::Failure(c, 500, "db error", "");

    backgroundPool().submit([db, resolver, r = *rec] { Area::removeDNS(db, resolver, r); });
    if (siteID != 0) resendSiteForName(db, resolver, siteID, Area::hostName(*rec), Area::texts.deleteReason);
    http::Success(c, 200, nullptr, Area::texts.deleted);
  }
};

}  // namespace hd::handlers
