// The agent's routes: the one place where areas register theirs. An area adds a function
// `register<Area>Routes(Router&)` in its own file, keeps its in-memory data in a struct of
// its own (reached with `call.state.get<AreaState>()`), and is listed below.
#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

void registerSiteRoutes(Router& r);       // routes_sites.cpp
void registerSystemRoutes(Router& r);     // routes_system.cpp
void registerFileRoutes(Router& r);       // routes_files.cpp
void registerDatabaseRoutes(Router& r);   // routes_databases.cpp
void registerMailRoutes(Router& r);       // routes_mail.cpp
void registerDNSRoutes(Router& r);        // routes_dns.cpp
void registerWordPressRoutes(Router& r);  // routes_wordpress.cpp
void registerAppRoutes(Router& r);        // routes_apps.cpp
void registerBackupRoutes(Router& r);     // routes_backup.cpp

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
  registerSiteRoutes(r);
  registerSystemRoutes(r);
  registerFileRoutes(r);
  registerDatabaseRoutes(r);
  registerMailRoutes(r);
  registerDNSRoutes(r);
  registerWordPressRoutes(r);
  registerAppRoutes(r);
  registerBackupRoutes(r);
}

}  // namespace hd::fake
