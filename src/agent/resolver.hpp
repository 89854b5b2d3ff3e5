// Finds the agent of a server, a role or a domain's mail and hands back its pooled client.
// One resolver per process, built at start with the database handle, the pool and the
// field-encryption key (server rows keep the agent token sealed).
#pragma once
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/pool.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"

namespace hd::models {
struct Server;
}

namespace hd::agent {

// A pooled client with the id of the server it talks to.
struct ServerClient {
  ClientPtr client;  // nullptr: no server
  std::uint64_t serverID = 0;
};

class Resolver {
 public:
  Resolver(db::DB db, PoolPtr pool, crypto::Key key);

  // Drops the server's pooled client so the next lookup builds one from the current row
  // (after a new agent address, token or certificate fingerprint was stored).
  void InvalidateServer(std::uint64_t serverID);

  // Errors: "server %d not found: <cause>", "server %d (<name>) is inactive".
  Result<ClientPtr> ForServer(std::uint64_t serverID);
  // The lowest-id active server with `role` or "standalone" as a whole element of its
  // comma-separated roles (blanks trimmed; "mail" never finds "mail_gateway"). Error:
  // "no active server with role \"<role>\": <cause>".
  Result<ClientPtr> ForRole(std::string_view role);
  // The same with the server's id, for callers that record which server they call.
  Result<ServerClient> ForRoleServer(std::string_view role);
  // The domain's own mail server when it names one, else the "mail_gateway" role.
  // Error: "domain %d not found: <cause>", or those of ForServer / ForRole.
  Result<ClientPtr> ForDomainMail(std::uint64_t domainID);
  // As ForServer for a row the caller has read already (listings resolve many servers
  // without a query each).
  Result<ClientPtr> ForServerRow(const models::Server& s);
  // The bound of the server's calls (agent/server_bound.hpp), named as its client names it,
  // to state it as the origin of calls to a shared server (agent/call_origin.hpp); nullptr
  // when the server is not found.
  ServerBoundPtr BoundOf(std::uint64_t serverID);
  // The lowest-id active server's client; nullptr when there is none or the read fails.
  ClientPtr DefaultClient();
  // The same with its server's id, for callers that record which server did the work.
  ServerClient DefaultServerClient();

  const PoolPtr& pool() const { return pool_; }

 private:
  ClientPtr clientFor(const models::Server& s);
  // The lowest-id active server with `role` or "standalone".
  Result<models::Server> roleServer(std::string_view role);
  // Once a server's bound is made (its first use since the start): the DNS server, while
  // another server's customers' zones go to it, counts as serving others from then on, so its
  // own customers' calls leave those customers their places before the first of them comes.
  void noteSharedDNS(const models::Server& s);

  db::DB db_;
  PoolPtr pool_;
  crypto::Key key_;
};

using ResolverPtr = std::shared_ptr<Resolver>;

ResolverPtr NewResolver(db::DB db, PoolPtr pool, crypto::Key key);

}  // namespace hd::agent
