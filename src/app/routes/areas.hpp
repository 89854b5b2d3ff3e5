// One registration function per area: each adds its routes to the table, behind the
// chains of route_table.hpp, with the handler objects of the wiring. The reference list
// of every route is tools/route-coverage/routes.tsv.
#pragma once

#include "app/route_table.hpp"

namespace hd::app {

struct Wiring;

void registerAccountRoutes(const RouteTable& t, const Wiring& w);
void registerServerRoutes(const RouteTable& t, const Wiring& w);
void registerCustomerRoutes(const RouteTable& t, const Wiring& w);
void registerSiteRoutes(const RouteTable& t, const Wiring& w);
void registerDomainRoutes(const RouteTable& t, const Wiring& w);
void registerMailRoutes(const RouteTable& t, const Wiring& w);
void registerDatabaseRoutes(const RouteTable& t, const Wiring& w);
void registerSiteToolRoutes(const RouteTable& t, const Wiring& w);
void registerApplicationRoutes(const RouteTable& t, const Wiring& w);
void registerBackupRoutes(const RouteTable& t, const Wiring& w);
void registerSettingsRoutes(const RouteTable& t, const Wiring& w);
void registerExtensionRoutes(const RouteTable& t, const Wiring& w);
void registerImportRoutes(const RouteTable& t, const Wiring& w);

}  // namespace hd::app
