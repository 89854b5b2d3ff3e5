// buildRouter: the one place where the engine is assembled, in this order: the global
// layers (recovery, request log, security headers, CORS), the documentation routes, the
// logo files ("/api/v1/logos/:filename"), "/health", then the "/api/v1" group with every area's route table. Nothing is added
// once it returns; the engine is then shared read-only by all request threads.
#pragma once
#include <memory>

#include "core/config.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "http/router.hpp"
#include "services/notifier.hpp"

namespace hd {
class Scheduler;
}
namespace hd::extensions {
class Registry;
}

namespace hd::app {

// `database` is the process's data-layer handle, shared by the handler objects built here.
// The background workers go to `workers` (see buildWiring); `notifier` is the start-up's
// seeded notifier (null: no notification mails); `extensions` the start-up's extension
// registry (null: none). Fails only when CORS is left without a
// usable origin (the process must not start).
Result<std::shared_ptr<http::Engine>> buildRouter(const Config& cfg, const db::DB& database,
                                                  Scheduler* workers = nullptr,
                                                  std::shared_ptr<services::Notifier> notifier = nullptr,
                                                  std::shared_ptr<extensions::Registry> extensions = nullptr);

}  // namespace hd::app
