// The agent of a managed server for a request, shared by every handler that acts on one
// server's agent (sites, subscriptions, error pages, protected directories, ...).
//
//   auto client = agentForServerID(c, resolver_.get(), site.ServerID);
//   if (!client) return;   // answered
//
// When the resolver cannot give the server's client (no row, inactive server) it logs
// ERROR "failed to resolve agent" with "error" and "server_id" and answers 502 {data null,
// error the resolver's text, message "Server nicht erreichbar"}. A handler built without a
// resolver gets the same answer with the error "no agent resolver", never a silent 200.
// An area whose log line names itself passes its own text (`logText`).
#pragma once
#include <cstdint>
#include <string_view>

#include "agent/resolver.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

agent::ClientPtr agentForServerID(http::Context& c, agent::Resolver* resolver, std::uint64_t serverID,
                                  std::string_view logText = "failed to resolve agent");

}  // namespace hd::handlers
