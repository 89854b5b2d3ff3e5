#include "app/router.hpp"

#include "app/api_document.hpp"
#include "app/guard_chains.hpp"
#include "app/wiring.hpp"
#include "handlers/swagger/swagger.hpp"
#include "http/middleware.hpp"
#include "http/routes.hpp"

namespace hd::app {

Result<std::shared_ptr<http::Engine>> buildRouter(const Config& cfg, const db::DB& database, Scheduler* workers,
                                                  std::shared_ptr<services::Notifier> notifier,
                                                  std::shared_ptr<extensions::Registry> extensions) {
  auto engine = std::make_shared<http::Engine>(http::TrustedProxies::FromEnv());
  if (auto s = http::installGlobalLayers(*engine, http::buildCORSOrigins(cfg.PanelBaseURL, database.pool())); !s)
    return std::unexpected(s.error());

  // The served description: the carried one with the answers of each route's frame added.
  auto document = std::make_shared<std::string>();
  handlers::RegisterSwaggerRoutes(*engine, document);
  auto wiring = buildWiring(cfg, database, workers, std::move(notifier), std::move(extensions));
  if (!wiring) return std::unexpected(wiring.error());
  // Public files: no maintenance guard, no authentication.
  engine->GET("/api/v1/logos/:filename", http::bind(&handlers::LogoUploadHandler::ServeLogo, (*wiring)->logo));
  engine->GET("/health", http::healthHandler);

  // Every route below "/api/v1" runs behind one of the six guard chains.
  RouteTable table(engine->Group("/api/v1"),
                   guardChains(cfg.JWTSecret, database,
                               http::bind(&handlers::SetupHandler::SetupGuard, (*wiring)->setup)));
  registerRouteTable(table, **wiring);
  *document = servedDocument(embedded::kOpenAPIDocument, table.rows());

  return engine;
}

}  // namespace hd::app
