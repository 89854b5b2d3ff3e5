// The engine's frame: its global layers and the health probe. The application's routes are
// assembled on top of it in app/router.hpp.
#pragma once
#include <string>
#include <vector>

#include "core/error.hpp"
#include "http/router.hpp"

namespace hd::http {

// The engine's global layers (recovery, request log, security headers, CORS) with the
// given origins; the router's first step, shared with the benchmark servers.
Status installGlobalLayers(Engine& engine, std::vector<std::string> corsOrigins);

// GET "/health".
void healthHandler(Context& c);

}  // namespace hd::http
