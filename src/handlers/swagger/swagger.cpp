/*
 * Answers two documentation routes from memory, one with a fixed HTML page and one with a YAML
 * text handed over at registration. The page's script runs in the browser and fetches the YAML
 * through the second route, so the url inside the page and the path registered below have to stay
 * the same.
 */
#include "handlers/swagger/swagger.hpp"

namespace hd::handlers {

// The CDN origin here and the documentation Content-Security-Policy (http/middleware.hpp)
// must name the same host.
const std::string_view kSwaggerPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1.0">
  <title>Tolvar API</title>
  <link rel="stylesheet" href="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui.css">
  <style>
    body { margin: 0; background: #fafafa; }
    .swagger-ui .topbar { display: none; }
  </style>
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="https://cdn.jsdelivr.net/npm/swagger-ui-dist@5/swagger-ui-bundle.js"></script>
  <script>
    window.onload = function () {
      SwaggerUIBundle({
        url: "/api/docs/openapi.yaml",
        dom_id: "#swagger-ui",
        deepLinking: true,
        layout: "BaseLayout",
        defaultModelsExpandDepth: 1,
        docExpansion: "list",
        filter: true,
        persistAuthorization: true
      });
    };
  </script>
</body>
</html>
)html";

void RegisterSwaggerRoutes(http::RouterGroup& root, std::shared_ptr<const std::string> document) {
  root.GET("/api/docs", [](http::Context& c) {
    c.Data(200, "text/html; charset=utf-8", std::string(kSwaggerPage));
  });
  // The lambda keeps its own share of the string and reads it on each request, so text filled in
  // after registration is what gets served.
  root.GET("/api/docs/openapi.yaml", [document](http::Context& c) {
    c.Data(200, "application/yaml; charset=utf-8", *document);
  });
}

}  // namespace hd::handlers
