// Per-domain settings of the mail gateway's spam filter: at most one row per domain, the
// built-in defaults while none exists, every saved set pushed to the gateway found by role
// (failures there are logged only: the row is what counts). Customers need the permission
// "perm_manage_spam_filter" of their first active subscription's package, for reading too.
// Every answer carries an empty "message" except the successes of PUT and DELETE.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/resolver.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::models {
struct Domain;
struct DomainSpamSettings;
}  // namespace hd::models

namespace hd::handlers {

// Whether the customer's active subscription with the lowest id has a package granting
// `key`; false when anything is missing or unreadable.
bool hasPermission(db::DB& db, std::uint64_t customerID, std::string_view key);

class SpamSettingsHandler {
 public:
  SpamSettingsHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminGet(http::Context& c);
  void AdminUpdate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerGet(http::Context& c);
  void CustomerUpdate(http::Context& c);
  void CustomerDelete(http::Context& c);

 private:
  std::optional<models::Domain> adminDomain(http::Context& c);
  std::optional<models::Domain> verifyDomainOwnership(http::Context& c);
  void get(http::Context& c, const models::Domain& d);
  void update(http::Context& c, const models::Domain& d);
  void remove(http::Context& c, const models::Domain& d);

  db::DB db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace hd::handlers
