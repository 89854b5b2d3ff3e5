/*
 * Supplies what is particular to error pages, while SiteRecordSteps and TwinRoutes carry the
 * routes themselves. On a create, the bound body is vetted by check, sent to the site's agent by
 * createOnAgent and copied into the row by fill; fields turns a row back into JSON. The struct's
 * own members are static and keep nothing between requests.
 */
#include "handlers/error_document/error_document.hpp"

#include <boost/json/object.hpp>

#include "handlers/common/site_record_steps.hpp"
#include "handlers/common/site_texts.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/quota_check.hpp"

namespace hd::handlers {

struct errorDocCreateRequest {
  std::uint64_t CustomerID = 0;
  std::uint64_t SiteID = 0;
  std::int64_t StatusCode = 0;
  std::string DocumentPath;
};
HD_BINDING(errorDocCreateRequest, (CustomerID, "customer_id", ""), (SiteID, "site_id", "required"),
           (StatusCode, "status_code", "required"), (DocumentPath, "document_path", "required"))

struct ErrorDocumentArea : SiteRecordSteps<ErrorDocumentArea, models::ErrorDocument, errorDocCreateRequest> {
  static constexpr bool kSiteSubscription = false;
  static constexpr SiteRecordTexts texts{"error document", "error document", "ErrorDoc", "das Fehlerdokument",
                                         "Fehlerdokument"};

  static const SiteRecordList& listTable() {
    static const SiteRecordList list{"error_documents", {"error_documents.document_path", "sites.domain"}, {},
                                     errorDocumentSortColumns, "error documents"};
    return list;
  }

  static void fields(boost::json::object& o, const Record& d) {
    o["status_code"] = d.StatusCode;
    o["document_path"] = d.DocumentPath;
  }

  // Answers the 400 itself before returning false, so a caller must not write a second answer. The
  // database and the id go unused because both tests need only the body.
  static bool check(http::Context& c, db::DB&, std::uint64_t, const Request& req) {
    if (!isErrorDocumentCode(req.StatusCode)) {
      http::Failure(c, 400, "invalid status_code", "Ungültiger Statuscode. Erlaubt: 403, 404, 500, 502, 503");
      return false;
    }
    // The path becomes the target of an error_page directive, where nginx would expand a
    // variable or capture at request time.
    if (isPlainSitePath(req.DocumentPath)) return true;
    http::Failure(c, 400, "invalid path", "Ungültige Anfrage");
    return false;
  }

  static void fill(Record& doc, const Request& req) {
    doc.StatusCode = req.StatusCode;
    doc.DocumentPath = req.DocumentPath;
  }

  static Status createOnAgent(const agent::Client& client, const CancelToken& cancel, const models::Site& site,
                              const Request& req) {
    return client.CreateErrorDoc(
        cancel, agent::CreateErrorDocRequest{site.LinuxUsername, static_cast<int>(req.StatusCode), req.DocumentPath});
  }

  static void logCreated(const Record& doc) {
    log::info("error document created", {{"id", doc.ID}, {"status_code", doc.StatusCode}, {"site_id", doc.SiteID}});
  }

  static Status deleteOnAgent(const agent::Client& client, const CancelToken& cancel, const models::Site& site,
                              const Record& doc) {
    // The agent gets the user name and the status code but not the path, so it can tell the pages
    // of one site apart only by their code.
    return client.DeleteErrorDoc(cancel, site.LinuxUsername, static_cast<int>(doc.StatusCode));
  }
};

// The header merely declares ErrorDocumentArea, so the route members are generated here, where the
// type is complete, for files that see just the alias.
template class TwinRoutes<ErrorDocumentArea>;

}  // namespace hd::handlers
