// The agent an administrator route acts on, chosen by the query parameter "server_id".
//
// Reads fall back to the route's default agent when the id cannot be used, so a status
// page still shows something. Changes never do: a "server_id" that is present but not a
// number, or names no active server, yields no agent, and the route answers its own
// "no agent" refusal — a typo must not reboot or unfirewall the panel host instead.
#pragma once
#include <functional>

#include "agent/resolver.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

enum class AgentUse { Read, Change };

// `fallback` gives the route's default agent (DefaultClient, ForRole, ...); it is asked only
// when the parameter is absent or empty, or, for reads, when it cannot be used. nullptr
// when there is no resolver or nothing fits.
agent::ClientPtr agentForServerParam(const http::Context& c, agent::Resolver* resolver, AgentUse use,
                                     const std::function<agent::ClientPtr(agent::Resolver&)>& fallback);

}  // namespace hd::handlers
