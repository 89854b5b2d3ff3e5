// Subscription administration (below "/api/v1/admin/subscriptions") and the three
// subscription lists (administrator, reseller, customer).
//
// Create delegates to the Provisioner; suspend, unsuspend and renew change the row and then
// the sites under the package's suspended_site_status, each on the agent of the site's own
// server and with its own Linux user (sites can carry a user of their own); a site whose
// server cannot be resolved or whose agent call fails is logged and counted in the answer's
// "failed". Delete removes the server resources first and then every row in one
// transaction, so a failure keeps the rows for a retry; after agentForServerID answered 502
// it stops before any row goes.
#pragma once
#include <memory>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "services/events.hpp"

namespace hd::handlers {

class Provisioner;

// The upper bound of a renewal; keeps now + days well inside the time type.
inline constexpr std::int64_t kMaxRenewDays = 36500;

class SubscriptionHandler {
 public:
  SubscriptionHandler(db::DB db, std::shared_ptr<Provisioner> provisioner, agent::ResolverPtr resolver);

  // Without an emitter no webhook and no notification is raised.
  void SetEvents(std::shared_ptr<services::EventEmitter> e) { events_ = std::move(e); }

  void AdminCreate(http::Context& c);
  void AdminGet(http::Context& c);
  void AdminChangePackage(http::Context& c);
  void AdminDelete(http::Context& c);
  void AdminSuspend(http::Context& c);
  void AdminUnsuspend(http::Context& c);
  void AdminRenew(http::Context& c);

  void AdminList(http::Context& c);
  void ResellerList(http::Context& c);
  void CustomerList(http::Context& c);

 private:
  db::DB db_;
  std::shared_ptr<Provisioner> provisioner_;
  agent::ResolverPtr resolver_;
  std::shared_ptr<services::EventEmitter> events_;
};

}  // namespace hd::handlers
