/*
 * Keeps one tree of path segments per HTTP method and finds a request's route by walking it with
 * the decoded segments. Groups only gather a path prefix and a handler list; registration copies
 * both into a Route that the engine owns, while tree nodes merely point to it. Body rules and
 * serving use the same matchNode(), so the limit applied to a body belongs to the route that later
 * handles it. Registration has to be finished before requests are served, as the trees are read
 * without a lock.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/request_scope.hpp"
#include "http/url.hpp"

namespace hd::http {

namespace {

// Also the limit for requests that match no route.
constexpr std::size_t kDefaultMaxBody = 10u << 20;
constexpr std::string_view kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

// Segments after the leading "/": "/" -> {""}, "/a/b/" -> {"a", "b", ""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> segs;
  // `p` must begin with '/', which the callers ensure; an empty view must not get here.
  p.remove_prefix(1);
  while (true) {
    auto slash = p.find('/');
    // A trailing "/" yields an empty last segment, which makes "/a" and "/a/" different routes.
    segs.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return segs;
}

// "/api/v1" + "/sites" -> "/api/v1/sites"; keeps a trailing "/" of the relative part.
std::string joinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = std::string(base) + "/" + std::string(rel);
  std::string out;
  out.reserve(joined.size());
  for (char c : joined) {
    // Collapses runs of slashes, so the separator added above does no harm: "/" and "/sites" join
    // to "///sites" and come out as "/sites".
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  if (out.size() > 1 && out.back() == '/' && rel.back() != '/') out.pop_back();
  return out;
}

}  // namespace

// One position in a path. The Route pointers don't own; the routes live in Engine::routes_.
struct Engine::Node {
  // The transparent comparator lets add() look up a string_view without building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string paramName;
  Route* catchAll = nullptr;
  std::string catchAllName;
  Route* route = nullptr;
};

namespace {

using Node = Engine::Node;

// Tries the kinds in order of precedence and backtracks when a deeper segment fails. `params` may
// be null when only the route is wanted; after a match it holds the values in pattern order.
const Route* matchNode(const Node& n, const std::vector<std::string>& segs, std::size_t i,
                       std::vector<PathParam>* params) {
  if (i == segs.size()) return n.route;
  const std::string& seg = segs[i];
  if (auto it = n.statics.find(seg); it != n.statics.end()) {
    if (auto r = matchNode(*it->second, segs, i + 1, params)) return r;
  }
  if (n.param && !seg.empty()) {
    if (params) params->push_back({n.paramName, seg});
    if (auto r = matchNode(*n.param, segs, i + 1, params)) return r;
    // Takes back the value of the failed branch, so it does not show up beside those of the branch
    // that matches.
    if (params) params->pop_back();
  }
  if (n.catchAll) {
    if (params) {
      std::string rest;
      for (std::size_t k = i; k < segs.size(); ++k) {
        rest += '/';
        rest += segs[k];
      }
      params->push_back({n.catchAllName, std::move(rest)});
    }
    return n.catchAll;
  }
  return nullptr;
}

// Decoded segments of a path as received; nullopt for a malformed escape.
std::optional<std::vector<std::string>> decodeSegments(std::string_view raw) {
  std::vector<std::string> out;
  for (auto s : splitPath(raw)) {
    // Decoding comes after splitting; the other way round, an escaped slash would create a new
    // segment.
    auto d = unescape(s, false);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

// The path of an absolute-form target ("http://host/p" -> "/p"); the path itself otherwise.
std::optional<std::string_view> originPath(std::string_view target) {
  if (target.starts_with('/')) return target;
  auto scheme = target.find("://");
  // Targets such as "*" or "host:443" have no path, and Serve() answers them with 400.
  if (scheme == std::string_view::npos) return std::nullopt;
  auto slash = target.find('/', scheme + 3);
  if (slash == std::string_view::npos) return std::string_view("/");
  return target.substr(slash);
}

void writeBadRequest(ResponseWriter& w) {
  w.send(400, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}}, "400 Bad Request");
}

}  // namespace

RouteRef& RouteRef::MaxBody(std::size_t bytes) {
  // Changes the registered routes in place; after Any() this covers every method it made.
  for (auto* r : routes_) r->maxBody = bytes;
  return *this;
}

RouteRef& RouteRef::StreamBody() {
  for (auto* r : routes_) r->streamBody = true;
  return *this;
}

RouterGroup RouterGroup::groupWith(std::string_view relativePath, HandlersChain extra) const {
  // Copies the handlers as they are now, so a later Use() on the parent does not reach this group.
  HandlersChain h = handlers_;
  for (auto& f : extra) h.push_back(std::move(f));
  return RouterGroup(engine_, joinPaths(base_, relativePath), std::move(h));
}

RouteRef RouterGroup::handle(std::string_view method, std::string_view path, HandlersChain h) {
  // The route gets its own copy of the chain, group handlers first, so Use() affects only routes
  // registered after it.
  HandlersChain full = handlers_;
  for (auto& f : h) full.push_back(std::move(f));
  return RouteRef({engine_->add(std::string(method), joinPaths(base_, path), std::move(full))});
}

RouteRef RouterGroup::any(std::string_view path, HandlersChain h) {
  HandlersChain full = handlers_;
  for (auto& f : h) full.push_back(std::move(f));
  std::vector<Route*> made;
  auto pattern = joinPaths(base_, path);
  for (auto m : kAnyMethods) made.push_back(engine_->add(std::string(m), pattern, full));
  return RouteRef(std::move(made));
}

// The engine is its own root group: engine_ points to the object itself, so a copy would register
// its routes in the original.
Engine::Engine(TrustedProxies trusted) : RouterGroup(this, "/", {}), trusted_(std::move(trusted)) {}

// Defined here because destroying trees_ needs the complete Node type.
Engine::~Engine() = default;

Route* Engine::add(std::string method, const std::string& pattern, HandlersChain chain) {
  if (pattern.empty() || pattern[0] != '/')
    throw std::logic_error(fmt::format("route {} {}: path must begin with '/'", method, pattern));
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  auto route = std::make_unique<Route>(Route{method, pattern, std::move(chain), kDefaultMaxBody});
  Node* n = root.get();
  auto segs = splitPath(pattern);
  for (std::size_t i = 0; i < segs.size(); ++i) {
    auto seg = segs[i];
    if (seg.starts_with(':')) {
      auto name = seg.substr(1);
      if (name.empty()) throw std::logic_error(fmt::format("route {} {}: unnamed parameter", method, pattern));
      // A position has one parameter node shared by all routes through it, so "/a/:id" and
      // "/a/:name/x" conflict even though their ends differ.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->paramName = name;
      } else if (n->paramName != name) {
        throw std::logic_error(fmt::format("route {} {}: ':{}' conflicts with ':{}'", method, pattern, name, n->paramName));
      }
      n = n->param.get();
    } else if (seg.starts_with('*')) {
      auto name = seg.substr(1);
      if (name.empty() || i + 1 != segs.size())
        throw std::logic_error(fmt::format("route {} {}: catch-all must be named and last", method, pattern));
      if (n->catchAll) throw std::logic_error(fmt::format("route {} {}: registered twice", method, pattern));
      n->catchAll = route.get();
      n->catchAllName = name;
      routes_.push_back(std::move(route));
      // The pointer stays valid as routes_ grows, since the vector moves only the owning pointers
      // and not the routes.
      return routes_.back().get();
    } else {
      auto it = n->statics.find(seg);
      if (it == n->statics.end()) it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      n = it->second.get();
    }
  }
  if (n->route) throw std::logic_error(fmt::format("route {} {}: registered twice", method, pattern));
  n->route = route.get();
  routes_.push_back(std::move(route));
  return routes_.back().get();
}

// Splits the path without decoding it, so a slash inside a segment cannot be expressed here,
// unlike in BodyRuleFor().
std::optional<std::string> Engine::Match(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || !path.starts_with('/')) return std::nullopt;
  std::vector<std::string> segs;
  for (auto s : splitPath(path)) segs.emplace_back(s);
  if (auto r = matchNode(*tree->second, segs, 0, nullptr)) return r->pattern;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Engine::Routes() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : routes_) out.emplace_back(r->method, r->pattern);
  return out;
}

std::size_t Engine::BodyLimitFor(std::string_view method, std::string_view rawPath) const {
  return BodyRuleFor(method, rawPath).limit;
}

BodyRule Engine::BodyRuleFor(std::string_view method, std::string_view rawPath) const {
  auto tree = trees_.find(method);
  auto path = originPath(rawPath);
  // A request that cannot be matched still has a limit, as its body may arrive before Serve()
  // answers it.
  if (tree == trees_.end() || !path) return kDefaultMaxBody;
  auto segs = decodeSegments(*path);
  if (!segs) return kDefaultMaxBody;
  if (auto r = matchNode(*tree->second, *segs, 0, nullptr)) return BodyRule(r->maxBody, r->streamBody);
  return kDefaultMaxBody;
}

std::vector<std::string> Engine::StreamedPrefixes() const {
  std::vector<std::string> out;
  for (const auto& r : routes_) {
    if (!r->streamBody) continue;
    auto cut = r->pattern.find_first_of(":*");
    // A pattern without parameters is kept whole, since substr() then runs to the end.
    std::string prefix = r->pattern.substr(0, cut);
    // A streamed Any() registers nine routes with one pattern, which should give a single prefix.
    if (std::find(out.begin(), out.end(), prefix) == out.end()) out.push_back(std::move(prefix));
  }
  return out;
}

void useBodyRules(ServerOptions& opts, std::shared_ptr<const Engine> engine) {
  // The floor and the prefixes are computed once, here, so routes and their limits must be final.
  // They are also read before the lambda takes over `engine`, which leaves the pointer empty; the
  // lambda then keeps the engine alive.
  opts.bodyLimitFloor = engine->SmallestBodyLimit();
  opts.streamedPrefixes = engine->StreamedPrefixes();
  opts.spoolStreamedBodies = true;
  opts.bodyLimit = [e = std::move(engine)](std::string_view method, std::string_view path) {
    return e->BodyRuleFor(method, path);
  };
}

std::size_t Engine::SmallestBodyLimit() const {
  // Starts from the default, as unmatched requests use it: raising every route's limit does not
  // raise the floor.
  std::size_t least = kDefaultMaxBody;
  for (const auto& r : routes_) least = std::min(least, r->maxBody);
  return least;
}

void Engine::Serve(Request& req, ResponseWriter& w) const {
  // The request's pooled connection lives here between its statements (see request_scope.hpp).
  RequestScope scope;
  auto raw = originPath(req.path);
  if (!raw) return writeBadRequest(w);
  auto segs = decodeSegments(*raw);
  if (!segs) return writeBadRequest(w);

  Context c(req, w, this);
  {
    // Handlers see the path joined from decoded segments: "/a%20b/" becomes "/a b/".
    std::string decoded;
    decoded.reserve(raw->size());
    for (const auto& s : *segs) {
      decoded += '/';
      decoded += s;
    }
    c.setPath(std::move(decoded));
  }

  if (auto tree = trees_.find(req.method); tree != trees_.end()) {
    std::vector<PathParam> params;
    if (auto r = matchNode(*tree->second, *segs, 0, &params)) {
      c.setRoute(&r->chain, r->pattern, std::move(params));
      c.Next();
      // The guards' pass ends unanswered when every guard let the request in.
      if (!req.guardsOnly || c.Written()) c.finish();
      return;
    }
    // Same route with or without a trailing "/": redirect before any layer runs.
    if (req.method != "CONNECT" && *raw != "/") {
      // Built from the path as received, so the Location keeps its percent escapes. "/" is left
      // out above because removing its slash would leave nothing.
      std::string alt(*raw);
      if (alt.back() == '/') alt.pop_back();
      else alt += '/';
      auto altSegs = decodeSegments(alt);
      // Never answer with a scheme-relative Location ("//host").
      if (altSegs && !alt.starts_with("//") && matchNode(*tree->second, *altSegs, 0, nullptr)) {
        if (!req.query.empty()) alt += "?" + req.query;
        // 307 makes the client repeat the same method and body, which 301 does not guarantee.
        w.send(req.method == "GET" ? 301 : 307, {{"Location", alt}}, {});
        return;
      }
    }
  }

  // Serve() runs on many threads, and the first request without a match builds the chain for all
  // of them. It copies the global layers at that moment, so a later Use() would not reach the 404
  // answer.
  std::call_once(notFoundOnce_, [this] {
    notFoundChain_ = handlers_;
    notFoundChain_.push_back([](Context& ctx) {
      if (!ctx.Written()) ctx.Data(404, "text/plain", "404 page not found");
    });
  });
  c.setRoute(&notFoundChain_, {}, {});
  c.Next();
  c.finish();
}

}  // namespace hd::http
