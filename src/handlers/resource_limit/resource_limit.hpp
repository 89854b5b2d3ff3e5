// Resource limits of a subscription's Linux user (CPU, memory, block I/O, tasks): one stored
// row per subscription, made by the first update, and the agent's resource slice that every
// update pushes. Administrators act on any subscription, a reseller only on those of its
// own customers (verifyResellerOwnsSubscription answers 401/403/404/403 otherwise, before
// any agent call), and its write finds the subscription only while it is still one of the
// reseller's customers' (404 after a move).
#pragma once
#include <cstdint>
#include <optional>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class ResourceLimitHandler {
 public:
  ResourceLimitHandler(db::DB db, agent::ResolverPtr resolver);

  void Get(http::Context& c);
  void Update(http::Context& c);
  void ResellerGet(http::Context& c);
  void ResellerUpdate(http::Context& c);

 private:
  // The reseller's id when the subscription is one of its customers'; else answered.
  std::optional<std::uint64_t> verifyResellerOwnsSubscription(http::Context& c, std::int64_t subID);
  // The update; `resellerID` set: the subscription's customer must be that reseller's when
  // the limits are written, not only when they were asked for.
  void update(http::Context& c, std::optional<std::uint64_t> resellerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
