// Customer accounts kept by administrators (below "/api/v1/admin/customers"): the list with
// each customer's packages, reseller and resource counts; create (a login with a generated
// password plus the profile, then the welcome mail in the background); read; update;
// suspend and unsuspend (both active flags together); set the login password.
//
// A customer is two rows: the "users" login (role "customer") and the "customers" profile,
// linked by user_id and optionally owned by a "resellers" row through reseller_id. Raising
// users.password_version (set-password, a changed e-mail) ends the customer's sessions.
#pragma once
#include <functional>
#include <memory>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "services/notifier.hpp"

namespace hd::handlers {

class CustomerHandler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  CustomerHandler(db::DB db, agent::ResolverPtr resolver);

  // Without a notifier no welcome mail is sent.
  void SetNotifier(std::shared_ptr<services::Notifier> n) { notifier_ = std::move(n); }
  // Where detached tasks run (backgroundPool() by default; tests run them by hand).
  void setSpawn(Spawn s) { spawn_ = std::move(s); }

  void List(http::Context& c);
  void Create(http::Context& c);
  void Get(http::Context& c);
  void Update(http::Context& c);
  void SetPassword(http::Context& c);
  void Suspend(http::Context& c);
  void Unsuspend(http::Context& c);

 private:
  void setActiveState(http::Context& c, bool active);

  db::DB db_;
  agent::ResolverPtr resolver_;  // for the deletion jobs
  std::shared_ptr<services::Notifier> notifier_;
  Spawn spawn_;
};

}  // namespace hd::handlers
