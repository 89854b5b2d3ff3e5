/*
 * Turns a request into a site the caller may use, and that site into the agent client of its
 * server. siteForRoute fixes the order: customer, permission gate, site id, site row. A step that
 * fails has written the answer itself, so callers only need to stop on an empty result. Between
 * siteForRoute and loadSite, customer id 0 means no restriction to a customer, as administrator
 * routes need.
 */
#include "handlers/site_tool/frame.hpp"

#include "agent/client.hpp"
#include "agent/resolver.hpp"
#include "core/log.hpp"
#include "handlers/quota_check.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

namespace {

// Ids are unsigned here, but the bound is the largest signed 64-bit value: 9223372036854775807
// passes, 9223372036854775808 does not and is never put into a query.
bool siteToolStorableID(std::uint64_t id) { return id <= static_cast<std::uint64_t>(INT64_MAX); }

void siteToolAnswer(http::Context& c, const SiteToolAnswer& a) { http::Failure(c, a.status, a.error, a.message); }

}  // namespace

// texts_ is a reference, so the texts must outlive the frame. The constants in the header do; a
// temporary would not.
SiteToolFrame::SiteToolFrame(db::DB db, std::shared_ptr<agent::Resolver> resolver, const SiteToolTexts& texts)
    : AgentHandler(std::move(db), std::move(resolver)), texts_(texts) {}

std::optional<std::uint64_t> SiteToolFrame::resolveCustomerID(http::Context& c) {
  const http::Claims* claims = http::GetClaims(c);
  if (!claims) {
    siteToolAnswer(c, texts_.noClaims);
    return std::nullopt;
  }
  // Starting as not found lets an id that skips the query take the same path as a user without a
  // customer row.
  Result<models::Customer> cust = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (siteToolStorableID(claims->UserID)) cust = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (cust) return cust->ID;
  if (cust.error().is(db::kNotFound)) {
    siteToolAnswer(c, texts_.noCustomer);
  } else {
    log::error("failed to resolve customer from user id", {{"user_id", claims->UserID}, {"error", cust.error()}});
    http::Failure(c, 500, "internal server error", "Datenbankfehler");
  }
  return std::nullopt;
}

std::optional<models::Site> SiteToolFrame::loadSite(http::Context& c, std::uint64_t siteID, std::uint64_t customerID) {
  Result<models::Site> site = fail(std::string(db::kNotFound), std::string(db::kNotFound));
  if (siteToolStorableID(siteID)) {
    // The customer is part of the query, so another customer's site looks just like a missing one
    // and gets the same 404. Passing 0 drops that condition.
    site = customerID == 0 ? db_.first<models::Site>(db::where("id = $1", siteID))
                           : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, customerID));
  }
  if (site) return std::move(*site);
  if (!site.error().is(db::kNotFound) && texts_.reportLoadErrors) {
    log::error("failed to load site", {{"error", site.error()}});
    http::Failure(c, 500, site.error().msg, "Datenbankfehler");
  } else {
    http::Failure(c, 404, "not found", "Site nicht gefunden");
  }
  return std::nullopt;
}

std::optional<models::Site> SiteToolFrame::siteForRoute(http::Context& c, bool adminRoute) {
  std::uint64_t customerID = 0;
  if (!adminRoute) {
    auto id = resolveCustomerID(c);
    if (!id) return std::nullopt;
    // Before the site id is read: a customer without the permission learns nothing of sites.
    if (!quotaCheck(c, db_, *id, texts_.permission, "")) return std::nullopt;
    customerID = *id;
  }
  auto siteID = http::parseIDParam(c, "id");
  if (!siteID) return std::nullopt;
  return loadSite(c, *siteID, customerID);
}

std::shared_ptr<agent::Client> SiteToolFrame::agentFor(http::Context& c, const models::Site& site) {
  return agentForServerID(c, site.ServerID);
}

}  // namespace hd::handlers
