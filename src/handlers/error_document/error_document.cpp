#include "handlers/error_document/error_document.hpp"

#include <algorithm>
#include <array>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/common/site_texts.hpp"
#include "handlers/common/site_record_list.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/sites.hpp"

namespace hd::handlers {

struct errorDocCreateRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t SiteID = 0;
  std::int64_t StatusCode = 0;
  std::string DocumentPath;
};
HD_BINDING(errorDocCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", "required"),
           (StatusCode, "status_code", "required"), (DocumentPath, "document_path", "required"))

namespace {

namespace json = boost::json;

constexpr std::array<std::int64_t, 5> kErrorDocStatusCodes = {403, 404, 500, 502, 503};

void errorDocInternal(http::Context& c) {
  http::Failure(c, 500, "internal server error", "An unexpected error occurred");
}

std::optional<std::uint64_t> errorDocCustomer(http::Context& c, db::DB& db) {
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  return resolveCustomerID(c, db);
}

json::object errorDocListItem(const models::ErrorDocument& d, std::string_view customerName, std::string_view domain) {
  json::object o;
  o.reserve(10);
  o["id"] = d.ID;
  o["customer_id"] = d.CustomerID;
  o["customer_name"] = customerName;
  o["site_id"] = d.SiteID;
  o["domain"] = domain;
  o["status_code"] = d.StatusCode;
  o["document_path"] = d.DocumentPath;
  o["active"] = d.Active;
  o["created_at"] = formatRFC3339UTC(d.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(d.UpdatedAt);
  return o;
}

}  // namespace

void ErrorDocumentHandler::AdminList(http::Context& c) { list(c, std::nullopt); }

void ErrorDocumentHandler::CustomerList(http::Context& c) {
  auto customerID = errorDocCustomer(c, db_);
  if (!customerID) return;
  list(c, *customerID);
}

void ErrorDocumentHandler::list(http::Context& c, std::optional<std::uint64_t> customerID) {
  static const SiteRecordList spec{"error_documents", {"error_documents.document_path", "sites.domain"}, {},
                                   errorDocumentSortColumns, "error documents"};
  listSiteRecords<models::ErrorDocument>(c, db_, customerID, spec, errorDocListItem, errorDocInternal);
}

void ErrorDocumentHandler::AdminCreate(http::Context& c) {
  errorDocCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (req.CustomerID == 0) return http::Failure(c, 400, "customer_id required", "Bitte einen Kunden auswählen");
  createErrorDocument(c, req.CustomerID, req);
}

void ErrorDocumentHandler::CustomerCreate(http::Context& c) {
  auto customerID = errorDocCustomer(c, db_);
  if (!customerID) return;
  errorDocCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  createErrorDocument(c, *customerID, req);
}

void ErrorDocumentHandler::createErrorDocument(http::Context& c, std::uint64_t customerID,
                                               const errorDocCreateRequest& req) {
  if (std::find(kErrorDocStatusCodes.begin(), kErrorDocStatusCodes.end(), req.StatusCode) == kErrorDocStatusCodes.end())
    return http::Failure(c, 400, "invalid status_code", "Ungültiger Statuscode. Erlaubt: 403, 404, 500, 502, 503");
  // The path becomes part of an error_page directive on the server.
  if (!isSafeSitePath(req.DocumentPath, true)) return http::Failure(c, 400, "invalid path", "Ungültige Anfrage");
  auto site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", req.SiteID, customerID));
  if (!site) {
    if (site.error().kind == db::kNotFound)
      return http::Failure(c, 404, "site not found", "Website nicht gefunden");
    log::error("failed to load site for error document", {{"error", site.error()}});
    return errorDocInternal(c);
  }
  if (site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    agent::CreateErrorDocRequest body{site->LinuxUsername, static_cast<int>(req.StatusCode), req.DocumentPath};
    if (auto st = client->CreateErrorDoc(c.Request().cancel, body); !st) {
      log::error("agent CreateErrorDoc failed", {{"error", st.error()}, {"site_id", site->ID}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte das Fehlerdokument nicht einrichten");
    }
  }
  models::ErrorDocument doc;
  doc.SubscriptionID = getSubscriptionIDForCustomer(db_, customerID);
  doc.CustomerID = customerID;
  doc.SiteID = site->ID;
  doc.StatusCode = req.StatusCode;
  doc.DocumentPath = req.DocumentPath;
  doc.Active = true;
  if (auto st = db_.insert(doc); !st) {
    log::error("failed to create error document record", {{"error", st.error()}});
    return errorDocInternal(c);
  }
  log::info("error document created", {{"id", doc.ID}, {"status_code", doc.StatusCode}, {"site_id", doc.SiteID}});
  http::Success(c, 201, errorDocListItem(doc, "", site->Domain), "Fehlerdokument erfolgreich eingerichtet");
}

void ErrorDocumentHandler::AdminDelete(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteErrorDocument(c, *id, std::nullopt);
}

void ErrorDocumentHandler::CustomerDelete(http::Context& c) {
  auto customerID = errorDocCustomer(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  deleteErrorDocument(c, *id, *customerID);
}

void ErrorDocumentHandler::deleteErrorDocument(http::Context& c, std::uint64_t id,
                                               std::optional<std::uint64_t> customerID) {
  auto doc = customerID ? db_.first<models::ErrorDocument>(db::where("id = $1 AND customer_id = $2", id, *customerID))
                        : db_.find<models::ErrorDocument>(id);
  if (!doc) {
    if (doc.error().kind == db::kNotFound)
      return http::Failure(c, 404, "error document not found", "Fehlerdokument nicht gefunden");
    log::error("failed to fetch error document for deletion", {{"error", doc.error()}, {"id", id}});
    return errorDocInternal(c);
  }
  auto site = db_.find<models::Site>(doc->SiteID);
  if (!site && site.error().kind != db::kNotFound) {
    log::error("failed to load site for error document deletion", {{"error", site.error()}, {"site_id", doc->SiteID}});
    return errorDocInternal(c);
  }
  // Without its site there is no virtual host left to change: the row alone goes.
  if (site && site->ServerID != 0) {
    auto client = agentForServerID(c, resolver_.get(), site->ServerID);
    if (!client) return;
    if (auto st = client->DeleteErrorDoc(c.Request().cancel, site->LinuxUsername, static_cast<int>(doc->StatusCode));
        !st) {
      log::error("agent DeleteErrorDoc failed", {{"error", st.error()}, {"id", doc->ID}});
      return http::Failure(c, 502, st.error().msg, "Agent konnte das Fehlerdokument nicht entfernen");
    }
  }
  if (auto st = db_.remove<models::ErrorDocument>(doc->ID); !st) {
    log::error("failed to delete error document record", {{"error", st.error()}, {"id", doc->ID}});
    return errorDocInternal(c);
  }
  log::info("error document deleted", {{"id", doc->ID}});
  http::Success(c, 200, nullptr, "Fehlerdokument erfolgreich entfernt");
}

}  // namespace hd::handlers
