/*
 * Turns a server id into a client, or logs and answers the request itself so that the caller only
 * has to return.
 */
#include "handlers/common/agent_for_server.hpp"

#include "core/log.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

agent::ClientPtr agentForServerID(http::Context& c, agent::Resolver* resolver, std::uint64_t serverID,
                                  std::string_view logText) {
  // Stays in place when the resolver succeeds but hands back a null client.
  Error err("no agent resolver");
  if (resolver) {
    auto client = resolver->ForServer(serverID);
    if (client && *client) return *client;
    if (!client) err = client.error();
  }
  log::error(logText, {{"error", err}, {"server_id", serverID}});
  http::Failure(c, 502, err.msg, "Server nicht erreichbar");
  return nullptr;
}

}  // namespace hd::handlers
