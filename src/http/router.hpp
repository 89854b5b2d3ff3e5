// The router: an Engine with route groups and per-group middleware chains (gin-like).
//
// Contract for route registration (all of it happens in buildRouter, before serving;
// the engine is read-only afterwards and shared by every request thread):
// - engine.Use(mw...) installs global layers; call it before registering any route. They
//   run for every request, also for requests that match no route.
// - auto g = engine.Group("/api/v1", guard...) gives a group whose routes run the engine's
//   layers, then the group's guards, then the route's handlers. g.Group("/admin", ...)
//   nests; g.Use(...) adds guards for routes registered through g afterwards.
// - g.GET/POST/PUT/PATCH/DELETE/HEAD/OPTIONS(path, handlers...), g.Any(path, handlers...)
//   (GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE) and
//   g.Handle(method, path, handlers...). A member function of a handler object is
//   registered with http::bind(&SiteHandler::AdminList, handlerPtr).
// - Path patterns: a segment ":name" matches one non-empty segment; "*name" as the last
//   segment matches the rest of the path with its leading "/". Static segments win over
//   ":name", which wins over "*name"; a failed branch falls back to the next kind.
//   Registering the same method and pattern twice, or two different parameter names at
//   the same place, throws std::logic_error (a programming error found at start-up).
// - Matching works on percent-decoded segments ("%2F" stays inside its segment).
// - A request whose path differs from a route of its method only by a trailing "/" is
//   redirected (301 for GET, 307 otherwise) before any layer runs. No match, or a known
//   path with another method, runs the global layers and then answers 404 with the plain
//   text "404 page not found". A path with a malformed percent escape gets 400 at once.
// - Registration returns a RouteRef; .MaxBody(bytes) raises or lowers the request body
//   limit of that route (default 10 MiB; kNoBodyLimit: none, only the read time-out bounds
//   it), for uploads. .StreamBody() makes the route take its body as a stream: the guards
//   run on the headers, then the handler pulls the body with Context::BodyStream(), never
//   holding it as one string. A body over the limit gets the engine's 413 all the same;
//   a body the handler leaves unread is drained up to a bound, else the connection closes.
//   useBodyRules() hands these rules to the server.
#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "http/client_ip.hpp"
#include "http/context.hpp"
#include "http/exchange.hpp"
#include "http/server.hpp"

namespace hd::http {

class Engine;
struct Route;

// The routes made by one registration (Any makes one per method).
class RouteRef {
 public:
  RouteRef() = default;
  explicit RouteRef(std::vector<Route*> routes) : routes_(std::move(routes)) {}
  // Largest request body accepted for these routes (kNoBodyLimit: none).
  RouteRef& MaxBody(std::size_t bytes);
  // These routes' handlers pull the body as a stream (Context::BodyStream()).
  RouteRef& StreamBody();

 private:
  std::vector<Route*> routes_;
};

class RouterGroup {
 public:
  template <class... H>
  RouterGroup Group(std::string_view relativePath, H&&... middleware) const {
    return groupWith(relativePath, chainOf(std::forward<H>(middleware)...));
  }
  template <class... H>
  RouterGroup& Use(H&&... middleware) {
    (handlers_.push_back(HandlerFunc(std::forward<H>(middleware))), ...);
    return *this;
  }

  template <class... H>
  RouteRef Handle(std::string_view method, std::string_view path, H&&... h) {
    return handle(method, path, chainOf(std::forward<H>(h)...));
  }
  template <class... H>
  RouteRef GET(std::string_view path, H&&... h) { return Handle("GET", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef POST(std::string_view path, H&&... h) { return Handle("POST", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef PUT(std::string_view path, H&&... h) { return Handle("PUT", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef PATCH(std::string_view path, H&&... h) { return Handle("PATCH", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef DELETE(std::string_view path, H&&... h) { return Handle("DELETE", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef HEAD(std::string_view path, H&&... h) { return Handle("HEAD", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef OPTIONS(std::string_view path, H&&... h) { return Handle("OPTIONS", path, std::forward<H>(h)...); }
  template <class... H>
  RouteRef Any(std::string_view path, H&&... h) { return any(path, chainOf(std::forward<H>(h)...)); }

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* e, std::string base, HandlersChain handlers)
      : engine_(e), base_(std::move(base)), handlers_(std::move(handlers)) {}

  template <class... H>
  static HandlersChain chainOf(H&&... h) {
    HandlersChain c;
    c.reserve(sizeof...(H));
    (c.push_back(HandlerFunc(std::forward<H>(h))), ...);
    return c;
  }
  RouterGroup groupWith(std::string_view relativePath, HandlersChain extra) const;
  RouteRef handle(std::string_view method, std::string_view path, HandlersChain h);
  RouteRef any(std::string_view path, HandlersChain h);

  Engine* engine_;
  std::string base_;
  HandlersChain handlers_;
};

struct Route {
  std::string method;
  std::string pattern;
  HandlersChain chain;
  std::size_t maxBody;
  bool streamBody = false;
};

class Engine : public RouterGroup {
 public:
  explicit Engine(TrustedProxies trusted = TrustedProxies::Loopback());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves one request; the server engine's Handler.
  void Serve(Request& req, ResponseWriter& w) const;
  // Request body limit for (method, path as received).
  std::size_t BodyLimitFor(std::string_view method, std::string_view rawPath) const;
  // Limit and mode of the request body for (method, path as received); the server's BodyLimit.
  BodyRule BodyRuleFor(std::string_view method, std::string_view rawPath) const;
  // The smallest body limit of any route (the default when none lowers it).
  std::size_t SmallestBodyLimit() const;
  // The static beginnings of the streamed routes' patterns ("/api/v1/ext/" of
  // "/api/v1/ext/:extensionId/*path").
  std::vector<std::string> StreamedPrefixes() const;

  // The pattern of the route that serves (method, decoded path), if any.
  std::optional<std::string> Match(std::string_view method, std::string_view path) const;
  // Every registered route as (method, pattern), in registration order.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  const TrustedProxies& Trusted() const { return trusted_; }

  struct Node;

 private:
  friend class RouterGroup;
  Route* add(std::string method, const std::string& pattern, HandlersChain chain);

  TrustedProxies trusted_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<std::unique_ptr<Route>> routes_;
  // The engine's layers and the 404 answer, built on first use (after registration).
  mutable std::once_flag notFoundOnce_;
  mutable HandlersChain notFoundChain_;
};

// Server options whose body rules come from `engine`: limit and mode per route, the floor
// and the streamed routes' prefixes.
void useBodyRules(ServerOptions& opts, std::shared_ptr<const Engine> engine);

// Adapts a member function of a long-lived handler object to a HandlerFunc. Call it
// qualified (http::bind) so that std::bind is never picked.
template <class T, class P>
HandlerFunc bind(void (T::*method)(Context&), P obj) {
  return [method, obj](Context& c) { ((*obj).*method)(c); };
}
template <class T, class P>
HandlerFunc bind(void (T::*method)(Context&) const, P obj) {
  return [method, obj](Context& c) { ((*obj).*method)(c); };
}

}  // namespace hd::http
