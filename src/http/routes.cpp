#include "http/routes.hpp"

#include "http/health.hpp"
#include "http/middleware.hpp"

namespace hd::http {

void healthHandler(Context& c) { c.Data(200, "application/json; charset=utf-8", healthBody()); }

Status installGlobalLayers(Engine& engine, std::vector<std::string> corsOrigins) {
  auto cors = CORS(std::move(corsOrigins));
  if (!cors) return std::unexpected(cors.error());
  engine.Use(Recovery(), requestLogger(), securityHeaders(), std::move(*cors));
  return ok();
}

}  // namespace hd::http
