// The agent's routes: the one place where areas register theirs. An area adds a function
// `register<Area>Routes(Router&)` in its own file, keeps its in-memory data in a struct of
// its own (reached with `call.state.get<AreaState>()`), and is listed below.
#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

namespace {

void registerHealthRoutes(Router& r) {
  // Public, like the real agent's probe; the version is what `GetAgentVersion` reads.
  r.add(
      "GET", "/health",
      [](Call& c) {
        boost::json::object d;
        d["status"] = "ok";
        d["version"] = c.version;
        return Reply::data(std::move(d));
      },
      true);
}

}  // namespace

void registerRoutes(Router& r) {
  registerHealthRoutes(r);
}

}  // namespace hd::fake
