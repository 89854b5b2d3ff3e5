/*
 * Registers routes with the HTTP router and keeps a parallel list of them for the API description.
 * RouteTable opens router groups with a chain's guards already attached and hands them out as
 * RouteGroup or TwinGroup. Their handle methods append to one vector shared through rows_, so rows
 * made by short-lived groups remain in the table. Misuse throws while the routes are being
 * registered.
 */
#include "app/route_table.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace hd::app {
namespace {

std::string joined(std::string_view prefix, std::string_view path) {
  if (path.empty()) return std::string(prefix);
  if (prefix.empty()) return std::string(path);
  return std::string(prefix) + std::string(path);
}

}  // namespace

const http::HandlersChain& GuardChains::of(Chain c) const {
  switch (c) {
    case Chain::Public: return Public;
    case Chain::Setup: return Setup;
    case Chain::SignedIn: return SignedIn;
    case Chain::Reseller: return Reseller;
    case Chain::Webhook: return Webhook;
    case Chain::Admin: return Admin;
  }
  // Reached only by a value outside the enumerators. Without a default label the compiler can warn
  // when a new Chain has no case.
  throw std::logic_error("unknown guard chain");
}

bool inTwinGroup(std::string_view path) {
  // The slash test keeps longer names out: "/ftp/users" has '/' at index 4 and matches "/ftp",
  // while "/ftpx" has 'x' there and does not.
  for (auto g : kTwinGroups)
    if (path == g || (path.starts_with(g) && path.size() > g.size() && path[g.size()] == '/')) return true;
  return false;
}

http::RouteRef RouteGroup::handle(std::string_view method, std::string_view path, http::HandlerFunc h) {
  // Tests the joined path, so a group opened on "" with the path "/sites/:id" is caught as well as
  // one opened on "/sites".
  if (chain_ == Chain::SignedIn && inTwinGroup(joined(prefix_, path)))
    throw std::logic_error(fmt::format("route {} /api/v1{}: a customer route of a twin group must be registered "
                                       "through customerGroup()",
                                       method, joined(prefix_, path)));
  rows_->push_back({std::string(method), joined(prefix_, path), chain_});
  if (method == "ANY") return g_.Any(path, std::move(h));
  return g_.Handle(method, path, std::move(h));
}

TwinRef TwinGroup::handle(std::string_view method, std::string_view path, TwinHandlers h) {
  if (method == "ANY") throw std::logic_error("twin routes are registered per method");
  rows_->push_back({std::string(method), joined(prefix_, path), Chain::SignedIn});
  // For prefix "/sites" and path "/:id" the two rows are "/sites/:id" and "/admin/sites/:id".
  rows_->push_back({std::string(method), joined(joined("/admin", prefix_), path), Chain::Admin});
  TwinRef r;
  r.customer = customer_.Handle(method, path, std::move(h.customer));
  r.admin = admin_.Handle(method, path, std::move(h.admin));
  return r;
}

RouteTable::RouteTable(http::RouterGroup api, GuardChains chains) : api_(std::move(api)), chains_(std::move(chains)) {}

http::RouterGroup RouteTable::with(std::string_view prefix, Chain chain) const {
  http::RouterGroup g = api_.Group(prefix);
  for (const auto& guard : chains_.of(chain)) g.Use(guard);
  return g;
}

RouteGroup RouteTable::group(std::string_view prefix, Chain chain) const {
  return RouteGroup(with(prefix, chain), std::string(prefix), chain, rows_);
}

TwinGroup RouteTable::customerGroup(std::string_view prefix) const {
  bool known = false;
  for (auto g : kTwinGroups) known = known || g == prefix;
  if (!known) throw std::logic_error(fmt::format("{} is not a customer group with administrator twins", prefix));
  return TwinGroup(with(prefix, Chain::SignedIn), with(joined("/admin", prefix), Chain::Admin), std::string(prefix),
                   rows_);
}

}  // namespace hd::app
