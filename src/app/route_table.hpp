// The route table's mechanism: every route below "/api/v1" is registered through a
// RouteTable, behind exactly one of the six guard chains.
//
// Each area has one registration function (src/app/routes/) that adds its rows:
//
//   auto sites = t.customerGroup("/sites");                 // + its twin "/api/v1/admin/sites"
//   sites.GET("", HD_TWIN(w.site, SiteHandler, List));      // CustomerList and AdminList
//   sites.POST("/:id/nginx-directives/validate", HD_SHARED(w.site, SiteHandler, ValidateNginxDirectives));
//   t.group("/admin/sites", Chain::Admin).POST("/:id/enable", HD_ROUTE(w.site, SiteHandler, AdminEnable));
//   t.group("/reseller", Chain::Reseller).GET("/me", HD_ROUTE(w.reseller, ResellerHandler, ResellerMe));
//   t.group("", Chain::SignedIn).ANY("/ext/:extensionId/*path", proxy).StreamBody().MaxBody(http::kNoBodyLimit);
//
// A row's body rule follows its registration: .MaxBody(bytes) (default 10 MiB) and
// .StreamBody() for a handler that pulls the body itself (router.hpp).
//
// Twin rule: a customer route of a twin group has an administrator route with the same
// method and the same path below "/api/v1/admin", handled by the same type's method whose
// name has "Admin" in place of the leading "Customer" (HD_TWIN spells both from one name,
// so the two tables cannot drift); a method without that prefix serves both (HD_SHARED).
// A signed-in route below a twin group's prefix can only be registered through
// customerGroup(), so no customer route can lack its twin; a mistake throws
// std::logic_error at start-up, like the router's own registration errors.
#pragma once
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"

namespace hd::app {

enum class Chain { Public, Setup, SignedIn, Reseller, Webhook, Admin };

// The guards of each chain, in the order they run:
//   Public    MaintenanceMode, CallerLimit (the caller is its address)
//   Setup     MaintenanceMode, SetupGuard
//   SignedIn  Auth, MaintenanceMode, CallerLimit
//   Reseller  Auth, MaintenanceMode, RequireRole("reseller"), CallerLimit
//   Webhook   Auth, MaintenanceMode, RequireRole("admin", "reseller"), CallerLimit
//   Admin     IPWhitelist, Auth, MaintenanceMode, RequireRole("admin"), CallerLimit
struct GuardChains {
  http::HandlersChain Public, Setup, SignedIn, Reseller, Webhook, Admin;
  const http::HandlersChain& of(Chain c) const;
};

// The customer groups whose routes all have an administrator twin (relative to "/api/v1").
inline constexpr std::array<std::string_view, 15> kTwinGroups{
    "/sites", "/waf",  "/domains", "/domain-aliases", "/subdomains",     "/databases", "/ftp",    "/email",
    "/cron",  "/backup", "/dns",   "/protected-dirs", "/error-documents", "/wordpress", "/joomla"};

// The handlers of a route and its administrator twin.
struct TwinHandlers {
  http::HandlerFunc customer;
  http::HandlerFunc admin;
};

template <class T, class P>
TwinHandlers twin(void (T::*customer)(http::Context&), void (T::*admin)(http::Context&), P obj) {
  return {http::bind(customer, obj), http::bind(admin, obj)};
}
template <class T, class P>
TwinHandlers shared(void (T::*method)(http::Context&), P obj) {
  auto h = http::bind(method, obj);
  return {h, h};
}

// `Type::Customer<Name>` for the customer route and `Type::Admin<Name>` for its twin.
#define HD_TWIN(obj, Type, Name) ::hd::app::twin(&Type::Customer##Name, &Type::Admin##Name, (obj))
// One method (not beginning with "Customer") for both routes.
#define HD_SHARED(obj, Type, Method) ::hd::app::shared(&Type::Method, (obj))
// A plain route's handler.
#define HD_ROUTE(obj, Type, Method) ::hd::http::bind(&Type::Method, (obj))

class RouteTable;

// One registered route, as the API description's derived answers need it.
struct TableRow {
  std::string method;   // GET, POST, PUT, PATCH, DELETE or ANY
  std::string pattern;  // relative to "/api/v1", with ":name" and "*name" parameters
  Chain chain;
};
using TableRows = std::shared_ptr<std::vector<TableRow>>;

// Routes below one prefix, all behind one chain.
class RouteGroup {
 public:
  // `method` is GET, POST, PUT, PATCH, DELETE or ANY (the nine methods).
  http::RouteRef handle(std::string_view method, std::string_view path, http::HandlerFunc h);
  http::RouteRef GET(std::string_view path, http::HandlerFunc h) { return handle("GET", path, std::move(h)); }
  http::RouteRef POST(std::string_view path, http::HandlerFunc h) { return handle("POST", path, std::move(h)); }
  http::RouteRef PUT(std::string_view path, http::HandlerFunc h) { return handle("PUT", path, std::move(h)); }
  http::RouteRef PATCH(std::string_view path, http::HandlerFunc h) { return handle("PATCH", path, std::move(h)); }
  http::RouteRef DELETE(std::string_view path, http::HandlerFunc h) { return handle("DELETE", path, std::move(h)); }
  http::RouteRef ANY(std::string_view path, http::HandlerFunc h) { return handle("ANY", path, std::move(h)); }

 private:
  friend class RouteTable;
  RouteGroup(http::RouterGroup g, std::string prefix, Chain chain, TableRows rows)
      : g_(std::move(g)), prefix_(std::move(prefix)), chain_(chain), rows_(std::move(rows)) {}
  http::RouterGroup g_;
  std::string prefix_;  // relative to "/api/v1"
  Chain chain_;
  TableRows rows_;
};

// Both registrations of a twin route.
struct TwinRef {
  http::RouteRef customer;
  http::RouteRef admin;
  TwinRef& MaxBody(std::size_t bytes) {
    customer.MaxBody(bytes);
    admin.MaxBody(bytes);
    return *this;
  }
  TwinRef& StreamBody() {
    customer.StreamBody();
    admin.StreamBody();
    return *this;
  }
};

// A customer group (signed-in chain) and its administrator twin group (administrator chain).
class TwinGroup {
 public:
  TwinRef handle(std::string_view method, std::string_view path, TwinHandlers h);
  TwinRef GET(std::string_view path, TwinHandlers h) { return handle("GET", path, std::move(h)); }
  TwinRef POST(std::string_view path, TwinHandlers h) { return handle("POST", path, std::move(h)); }
  TwinRef PUT(std::string_view path, TwinHandlers h) { return handle("PUT", path, std::move(h)); }
  TwinRef PATCH(std::string_view path, TwinHandlers h) { return handle("PATCH", path, std::move(h)); }
  TwinRef DELETE(std::string_view path, TwinHandlers h) { return handle("DELETE", path, std::move(h)); }

 private:
  friend class RouteTable;
  TwinGroup(http::RouterGroup customer, http::RouterGroup admin, std::string prefix, TableRows rows)
      : customer_(std::move(customer)), admin_(std::move(admin)), prefix_(std::move(prefix)), rows_(std::move(rows)) {}
  http::RouterGroup customer_;
  http::RouterGroup admin_;
  std::string prefix_;  // the customer routes', relative to "/api/v1"
  TableRows rows_;
};

class RouteTable {
 public:
  // `api` is the "/api/v1" group, without guards of its own.
  RouteTable(http::RouterGroup api, GuardChains chains);

  // Routes below "/api/v1" + `prefix` ("" for "/api/v1" itself) behind `chain`.
  RouteGroup group(std::string_view prefix, Chain chain) const;
  // One of kTwinGroups: its customer routes and, by the twin rule, their twins.
  TwinGroup customerGroup(std::string_view prefix) const;

  const GuardChains& chains() const { return chains_; }
  // Every route registered through this table (and its groups), in registration order.
  const std::vector<TableRow>& rows() const { return *rows_; }

 private:
  http::RouterGroup with(std::string_view prefix, Chain chain) const;
  http::RouterGroup api_;
  GuardChains chains_;
  TableRows rows_ = std::make_shared<std::vector<TableRow>>();
};

// Whether `path` (relative to "/api/v1") lies in one of kTwinGroups.
bool inTwinGroup(std::string_view path);

}  // namespace hd::app
