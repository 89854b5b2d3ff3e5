// Password-protected directories of a site: one row per protection and one setting on the
// site's server, made by its agent, which keeps the password file (agent first, row
// second, neither undone). User names and passwords go to the agent only: never stored,
// logged or answered.
//
//   list     GET /admin/protected-dirs, GET /protected-dirs ("subscription_id" filter)
//   create   POST /admin/protected-dirs (for the body's "customer_id"), POST /protected-dirs
//   delete   DELETE /admin/protected-dirs/:id, DELETE /protected-dirs/:id
//
// Both create routes pass the gate "perm_manage_htpasswd" for the customer the protection
// is made for. Paths, realms and user names are checked before the agent sees them. A row
// whose site is gone is deleted without an agent call.
#pragma once
#include <cstdint>
#include <optional>

#include "agent/resolver.hpp"
#include "db/db.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

struct protectedDirCreateRequest;

class ProtectedDirHandler {
 public:
  ProtectedDirHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminCreate(http::Context& c);
  void CustomerCreate(http::Context& c);
  void AdminDelete(http::Context& c);
  void CustomerDelete(http::Context& c);

 private:
  void list(http::Context& c, std::optional<std::uint64_t> customerID);
  void createProtectedDir(http::Context& c, std::uint64_t customerID, const protectedDirCreateRequest& req);
  void deleteProtectedDir(http::Context& c, std::uint64_t id, std::optional<std::uint64_t> customerID);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
