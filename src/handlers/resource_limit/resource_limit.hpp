// Resource limits of a subscription's Linux user (CPU, memory, block I/O, tasks): one stored
// row per subscription, made by the first update, and the agent's resource slice that every
// update pushes. Administrators act on any subscription, a reseller only on those of its
// own customers (verifyResellerOwnsSubscription answers 401/403/404/403 otherwise, before
// any agent call).
#pragma once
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
  bool verifyResellerOwnsSubscription(http::Context& c, std::int64_t subID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
