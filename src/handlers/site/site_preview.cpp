// Preview addresses and IP access rules, both stored in the site's row and put into effect
// by re-sending the site's complete configuration, and the thumbnail passed through from
// the agent.
#include <boost/json/object.hpp>

#include "agent/answer_bound.hpp"
#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/quota_check.hpp"
#include "handlers/site/site.hpp"
#include "handlers/site/site_rules.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

// A key left out of the body stays an empty string, and setAccessRules writes both lists on each
// call, so a body that carries only ip_allow_list clears the stored ip_deny_list. Clients must
// send both lists to keep both.
struct siteAccessRulesRequest {
  std::string IPAllowList;
  std::string IPDenyList;
};
HD_BINDING(siteAccessRulesRequest, (IPAllowList, "ip_allow_list", ""), (IPDenyList, "ip_deny_list", ""))

namespace {

namespace json = boost::json;

void sitePreviewNotFound(http::Context& c) { http::Failure(c, 404, "not found", ""); }

// The claims and the caller's customer of the preview routes; answered when absent.
std::optional<std::uint64_t> sitePreviewCustomer(http::Context& c, db::DB& db) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "unauthorized", "Nicht autorisiert");
    return std::nullopt;
  }
  return resolveCustomerID(c, db);
}

// The claims and the caller's customer of the access-rule routes. The signed-in chain
// always leaves claims; should none be there, the answer is a 401 rather than none.
std::optional<std::uint64_t> siteRulesCustomer(http::Context& c, db::DB& db) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  return resolveCustomerID(c, db);
}

json::object sitePreviewData(std::string_view hash, std::string_view domain) {
  json::object o;
  o["preview_hash"] = hash;
  o["preview_domain"] = domain;
  return o;
}

}  // namespace

// Sends the whole configuration of `site` to its agent. False means that no agent client was
// obtained, and callers then return without a success answer. A site with server 0 has nothing to
// configure and counts as done. A refusal by the agent is logged and still returns true, so the
// row keeps its new value and the caller reports success; updateSite, in contrast, puts its row
// back.
bool SiteHandler::triggerReconfigure(http::Context& c, const models::Site& site) {
  if (site.ServerID == 0) return true;
  auto client = agentForServerID(c, resolver_.get(), site.ServerID);
  if (!client) return false;
  // The request is built from the object passed in, so a caller must first set the new value on
  // its own copy; otherwise the previous state would be sent again.
  auto req = services::buildSiteReconfigureRequest(db_, site);
  if (auto st = client->ReconfigureSite(c.Request().cancel, site.LinuxUsername, req); !st)
    log::error("agent reconfigure failed during preview toggle", {{"site_id", site.ID}, {"error", st.error()}});
  return true;
}

// ---- preview ----

void SiteHandler::AdminEnablePreview(http::Context& c) { enablePreview(c, 0); }
void SiteHandler::AdminDisablePreview(http::Context& c) { disablePreview(c, 0); }

void SiteHandler::CustomerEnablePreview(http::Context& c) {
  auto customerID = sitePreviewCustomer(c, db_);
  if (!customerID) return;
  // Only switching on asks for this permission. CustomerDisablePreview leaves the check out, so a
  // customer whose package no longer includes previews can still turn one off.
  if (!quotaCheck(c, db_, *customerID, "perm_preview_url", "")) return;
  enablePreview(c, *customerID);
}

void SiteHandler::CustomerDisablePreview(http::Context& c) {
  auto customerID = sitePreviewCustomer(c, db_);
  if (!customerID) return;
  disablePreview(c, *customerID);
}

// Shared by both routes; a customerID of 0 marks the administrator's. The hash goes to the row
// first and to the server second, so a failed write leaves the server untouched.
void SiteHandler::enablePreview(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  models::Site site;
  models::Customer customer;
  if (!fetchSiteWithCustomer(c, *id, customerID, site, customer)) return;

  // A site with a hash keeps it: repeated calls answer with the same address, and nothing is
  // written or re-sent.
  if (!site.PreviewHash.empty())
    return http::Success(c, 200, sitePreviewData(site.PreviewHash, services::buildPreviewDomain(db_, site.PreviewHash)),
                         "Preview ist bereits aktiv");

  // The hash is 8 hex characters, for example "0aff1003" for the bytes 0a ff 10 03. An error here
  // ends the call before the row is changed.
  auto hash = siterules::generatePreviewHash();
  if (!hash) {
    log::error("failed to generate preview hash", {{"error", hash.error()}});
    return http::Failure(c, 500, hash.error().msg, "Fehler beim Generieren der Preview-URL");
  }
  // Only this one column is written, so changes made to other columns since the site was read are
  // not overwritten.
  if (auto st = db_.updateFields<models::Site>(site.ID, {{"preview_hash", *hash}}); !st) {
    log::error("failed to save preview hash", {{"error", st.error()}, {"site_id", site.ID}});
    return http::Failure(c, 500, st.error().msg, "Fehler beim Speichern");
  }
  // The local copy has to follow the row, because the domain below and the configuration sent by
  // triggerReconfigure are both taken from it.
  site.PreviewHash = *hash;
  const std::string domain = services::buildPreviewDomain(db_, site.PreviewHash);
  if (!triggerReconfigure(c, site)) return;
  log::info("preview enabled", {{"site_id", site.ID}, {"preview_hash", site.PreviewHash}, {"preview_domain", domain}});
  http::Success(c, 200, sitePreviewData(site.PreviewHash, domain), "Preview aktiviert");
}

// Reverse of enablePreview with the same order: clear the column, clear the local copy, re-send.
// The old hash is not kept, so enabling again draws a new one and gives a new address.
void SiteHandler::disablePreview(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  models::Site site;
  models::Customer customer;
  if (!fetchSiteWithCustomer(c, *id, customerID, site, customer)) return;
  // Without a stored hash there is nothing to take away, so the call succeeds without a write or a
  // re-send.
  if (site.PreviewHash.empty()) return http::Success(c, 200, nullptr, "Preview war nicht aktiv");
  if (auto st = db_.updateFields<models::Site>(site.ID, {{"preview_hash", std::string()}}); !st) {
    log::error("failed to clear preview hash", {{"error", st.error()}, {"site_id", site.ID}});
    return http::Failure(c, 500, st.error().msg, "Fehler beim Speichern");
  }
  site.PreviewHash.clear();
  if (!triggerReconfigure(c, site)) return;
  log::info("preview disabled", {{"site_id", site.ID}});
  http::Success(c, 200, nullptr, "Preview deaktiviert");
}

// ---- access rules ----

void SiteHandler::AdminGetAccessRules(http::Context& c) { getAccessRules(c, 0); }

void SiteHandler::CustomerGetAccessRules(http::Context& c) {
  auto customerID = siteRulesCustomer(c, db_);
  if (!customerID) return;
  getAccessRules(c, *customerID);
}

// With customerID 0 the site is looked up by ID alone. Otherwise the customer is part of the
// condition, so another customer's site gives the same 404 as one that does not exist.
void SiteHandler::getAccessRules(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto site = customerID == 0
                  ? db_.find<models::Site>(*id)
                  : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", *id, customerID));
  if (!site) return sitePreviewNotFound(c);
  json::object data;
  data["ip_allow_list"] = site->IPAllowList;
  data["ip_deny_list"] = site->IPDenyList;
  http::Success(c, 200, std::move(data), "OK");
}

void SiteHandler::AdminSetAccessRules(http::Context& c) { setAccessRules(c, 0); }

void SiteHandler::CustomerSetAccessRules(http::Context& c) {
  auto customerID = siteRulesCustomer(c, db_);
  if (!customerID) return;
  setAccessRules(c, *customerID);
}

// Replaces both lists as a whole. They are checked before the site is looked up, so a bad entry
// gives 400 even for an unknown ID, and neither list is stored unless both are valid.
void SiteHandler::setAccessRules(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  siteAccessRulesRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  auto allow = siterules::validateIPList(req.IPAllowList);
  if (!allow) return http::Failure(c, 400, allow.error().msg, "Invalid IP allow list");
  auto deny = siterules::validateIPList(req.IPDenyList);
  if (!deny) return http::Failure(c, 400, deny.error().msg, "Invalid IP deny list");

  auto site = customerID == 0
                  ? db_.find<models::Site>(*id)
                  : db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", *id, customerID));
  if (!site) return sitePreviewNotFound(c);

  // Lists the row does not hold must not reach the server: the next re-send would drop them.
  if (auto st = db_.updateFields<models::Site>(site->ID, {{"ip_allow_list", *allow}, {"ip_deny_list", *deny}}); !st) {
    log::error("failed to save access rules", {{"error", st.error()}, {"site_id", site->ID}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  // triggerReconfigure reads the lists from this object, so it must match the row just written.
  site->IPAllowList = *allow;
  site->IPDenyList = *deny;
  if (!triggerReconfigure(c, *site)) return;
  log::info("access rules updated", {{"site_id", site->ID}, {"allow", *allow}, {"deny", *deny}});
  http::Success(c, 200, nullptr, "Access rules saved");
}

// ---- thumbnail ----

void SiteHandler::Thumbnail(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  // The lookup has no customer condition because administrators and customers share this route;
  // ownership is checked below, before the agent is contacted.
  auto site = db_.find<models::Site>(*id);
  if (!site) return sitePreviewNotFound(c);
  const http::Claims* claims = http::GetClaims(c);
  // A caller without claims is treated like one who is not an administrator and must resolve to
  // the site's customer. A mismatch is answered with the same 404 as a missing site, so the answer
  // does not tell that the site exists.
  if (!claims || claims->Role != "admin") {
    auto customerID = resolveCustomerID(c, db_);
    if (!customerID) return;
    if (site->CustomerID != *customerID) return sitePreviewNotFound(c);
  }
  auto client = agentForServerID(c, resolver_.get(), site->ServerID);
  if (!client) return;
  // The call carries the request's cancel token, so it is tied to the request and not left to run
  // on its own.
  auto shot = client->GetScreenshot(c.Request().cancel, site->LinuxUsername, site->Domain, c.Query("path"));
  if (!shot) return http::Failure(c, 502, shot.error().msg, "Screenshot nicht verfügbar");
  // The image goes out as the bare body, without the JSON envelope that the error answers use.
  c.Data(200, "image/jpeg", shot->handOn());
}

}  // namespace hd::handlers
