#include "http/routes.hpp"

#include "app/wiring.hpp"
#include "handlers/swagger/swagger.hpp"
#include "http/health.hpp"
#include "http/middleware.hpp"
#include "middleware/chains.hpp"

namespace hd::http {

void healthHandler(Context& c) { c.Data(200, "application/json; charset=utf-8", healthBody()); }

Status installGlobalLayers(Engine& engine, std::vector<std::string> corsOrigins) {
  auto cors = CORS(std::move(corsOrigins));
  if (!cors) return std::unexpected(cors.error());
  engine.Use(Recovery(), requestLogger(), securityHeaders(), std::move(*cors));
  return ok();
}

Result<std::shared_ptr<Engine>> buildRouter(const Config& cfg, const db::DB& database) {
  auto engine = std::make_shared<Engine>(TrustedProxies::FromEnv());
  if (auto s = installGlobalLayers(*engine, buildCORSOrigins(cfg.PanelBaseURL, database.pool())); !s)
    return std::unexpected(s.error());

  handlers::RegisterSwaggerRoutes(*engine, embedded::kOpenAPIDocument);
  engine->GET("/health", healthHandler);

  auto wiring = app::buildWiring(cfg, database);
  if (!wiring) return std::unexpected(wiring.error());

  // Every route below "/api/v1" runs behind one of the six guard chains.
  app::RouteTable table(engine->Group("/api/v1"),
                        middleware::guardChains(cfg.JWTSecret, database,
                                                http::bind(&handlers::SetupHandler::SetupGuard, (*wiring)->setup)));
  app::registerRouteTable(table, **wiring);

  return engine;
}

}  // namespace hd::http
