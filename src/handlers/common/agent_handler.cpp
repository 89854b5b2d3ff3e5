/*
 * Lends handlers the free agentForServerID, qualified below because the member's name hides it.
 */
#include "handlers/common/agent_handler.hpp"

#include "handlers/common/agent_for_server.hpp"

namespace hd::handlers {

std::shared_ptr<agent::Client> AgentHandler::agentForServerID(http::Context& c, std::uint64_t serverID) {
  return handlers::agentForServerID(c, resolver_.get(), serverID);
}

}  // namespace hd::handlers
