// Routes of the area "Domains, certificates and DNS": DomainHandler, DNSHandler,
// DomainAliasHandler, SubdomainHandler, TLSHealthHandler.
// Customer routes of a twin group are added through t.customerGroup() with HD_TWIN or
// HD_SHARED, which registers their administrator twins as well.
#include "app/routes/areas.hpp"
#include "app/wiring.hpp"
#include "handlers/tls_health/tls_health.hpp"

namespace hd::app {

// Registers domains with their certificate actions, domain aliases, subdomains and DNS zones as
// twin groups, so customers and administrators get them from one line each. Resellers receive only
// lists of domains and zones. Bulk zone work and zone templates are plain administrator routes, as
// is the TLS health check, whose handler is made here.
void registerDomainRoutes([[maybe_unused]] const RouteTable& t, [[maybe_unused]] const Wiring& w) {
  using handlers::DNSHandler;
  using handlers::DomainAliasHandler;
  using handlers::DomainHandler;
  using handlers::SubdomainHandler;
  // mail.cpp opens a group on the same prefix for the DKIM routes, so a new path below "/:id" must
  // not repeat one of those.
  auto domains = t.customerGroup("/domains");
  domains.GET("", HD_TWIN(w.domain, DomainHandler, List));
  domains.POST("", HD_TWIN(w.domain, DomainHandler, Create));
  domains.GET("/:id", HD_TWIN(w.domain, DomainHandler, Get));
  domains.PUT("/:id", HD_TWIN(w.domain, DomainHandler, Update));
  domains.DELETE("/:id", HD_TWIN(w.domain, DomainHandler, Delete));
  domains.POST("/:id/ssl/enable", HD_TWIN(w.domain, DomainHandler, EnableSSL));
  domains.POST("/:id/ssl/enable-wildcard", HD_TWIN(w.domain, DomainHandler, EnableWildcardSSL));
  domains.POST("/:id/ssl/disable", HD_TWIN(w.domain, DomainHandler, DisableSSL));
  domains.POST("/:id/ssl/install-custom", HD_TWIN(w.domain, DomainHandler, InstallCustomSSL));
  t.group("/reseller", Chain::Reseller).GET("/domains", HD_ROUTE(w.domain, DomainHandler, ResellerList));
  // Local to this function, so nothing but the route holds the handler once registration returns.
  // Passing a raw pointer instead would leave the route with a dangling one.
  auto tlsHealth = std::make_shared<handlers::TLSHealthHandler>(w.db);
  t.group("/admin/tls", Chain::Admin).GET("/health", HD_ROUTE(tlsHealth, handlers::TLSHealthHandler, Health));
  // Aliases, like the subdomains below, have no PUT route: changing one means deleting it and
  // creating it again.
  auto aliases = t.customerGroup("/domain-aliases");
  aliases.GET("", HD_TWIN(w.domainAlias, DomainAliasHandler, List));
  aliases.POST("", HD_TWIN(w.domainAlias, DomainAliasHandler, Create));
  aliases.DELETE("/:id", HD_TWIN(w.domainAlias, DomainAliasHandler, Delete));
  auto subdomains = t.customerGroup("/subdomains");
  subdomains.GET("", HD_TWIN(w.subdomain, SubdomainHandler, List));
  subdomains.POST("", HD_TWIN(w.subdomain, SubdomainHandler, Create));
  subdomains.DELETE("/:id", HD_TWIN(w.subdomain, SubdomainHandler, Delete));
  auto dns = t.customerGroup("/dns");
  dns.GET("/zones", HD_TWIN(w.dns, DNSHandler, List));
  dns.POST("/zones", HD_TWIN(w.dns, DNSHandler, Create));
  dns.GET("/zones/:id", HD_TWIN(w.dns, DNSHandler, GetZone));
  dns.DELETE("/zones/:id", HD_TWIN(w.dns, DNSHandler, Delete));
  // Record changes are sent as a PATCH to the zone's "/records" path, while the zone itself has no
  // PUT route.
  dns.PATCH("/zones/:id/records", HD_TWIN(w.dns, DNSHandler, PatchRecords));
  dns.GET("/zones/:id/dnssec", HD_TWIN(w.dns, DNSHandler, GetDNSSEC));
  dns.PUT("/zones/:id/dnssec", HD_TWIN(w.dns, DNSHandler, SetDNSSEC));
  t.group("/reseller/dns", Chain::Reseller).GET("/zones", HD_ROUTE(w.dns, DNSHandler, ResellerList));
  auto admin = t.group("/admin/dns", Chain::Admin);
  // The literal names cannot be mistaken for a zone id: "/zones/bootstrap-all" has two segments,
  // while "/zones/:id/bootstrap" has three.
  admin.POST("/zones/bootstrap-all", HD_ROUTE(w.dns, DNSHandler, AdminBootstrapAll));
  admin.POST("/zones/create-missing", HD_ROUTE(w.dns, DNSHandler, AdminCreateMissingZones));
  admin.POST("/zones/:id/bootstrap", HD_ROUTE(w.dns, DNSHandler, AdminBootstrap));
  admin.GET("/templates", HD_ROUTE(w.dns, DNSHandler, AdminListTemplates));
  admin.POST("/templates", HD_ROUTE(w.dns, DNSHandler, AdminCreateTemplate));
  admin.GET("/templates/:id", HD_ROUTE(w.dns, DNSHandler, AdminGetTemplate));
  admin.PUT("/templates/:id", HD_ROUTE(w.dns, DNSHandler, AdminUpdateTemplate));
  admin.DELETE("/templates/:id", HD_ROUTE(w.dns, DNSHandler, AdminDeleteTemplate));
  // A template and its records are written separately: PUT "/templates/5" reaches
  // AdminUpdateTemplate, PUT "/templates/5/records" reaches this method.
  admin.PUT("/templates/:id/records", HD_ROUTE(w.dns, DNSHandler, AdminSetTemplateRecords));
}

}  // namespace hd::app
