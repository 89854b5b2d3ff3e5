// Custom error pages: one row per page and one setting on the site's server, made by its
// agent (agent first, row second, neither undone).
//
//   list     GET /admin/error-documents, GET /error-documents ("subscription_id" filter)
//   create   POST /admin/error-documents (for the body's "customer_id"), POST /error-documents
//   delete   DELETE /admin/error-documents/:id, DELETE /error-documents/:id
//
// Customer routes see and delete only rows of the caller's customer record. Status codes:
// 403, 404, 500, 502, 503. The document path is a plain path inside the site (letters,
// digits and "._-/~" after a leading "/", no ".."): nginx takes nothing in it for a variable
// or capture. A row whose site is gone is deleted without an agent call.
#pragma once
#include "handlers/common/twin_routes.hpp"

namespace hd::handlers {

struct ErrorDocumentArea;  // error_document.cpp
using ErrorDocumentHandler = TwinRoutes<ErrorDocumentArea>;

}  // namespace hd::handlers
