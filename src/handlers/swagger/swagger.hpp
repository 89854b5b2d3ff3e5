// The API documentation: the viewer page at GET "/api/docs" and the OpenAPI document
// (src/api/openapi.yaml, embedded at build time) at GET "/api/docs/openapi.yaml".
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "http/router.hpp"

namespace hd::embedded {
extern const std::string_view kOpenAPIDocument;
}

namespace hd::handlers {

// The viewer page, the same for every request.
extern const std::string_view kSwaggerPage;

// Registers both routes on `root`; the document route answers `document` byte for byte.
// The router fills it in once its route table is registered, before anything is served.
void RegisterSwaggerRoutes(http::RouterGroup& root, std::shared_ptr<const std::string> document);

}  // namespace hd::handlers
