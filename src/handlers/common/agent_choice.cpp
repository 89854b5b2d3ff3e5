/*
 * Tries the server named in the request first and asks the fallback only when that gives no client
 * and `use` allows it.
 */
#include "handlers/common/agent_choice.hpp"

#include <charconv>
#include <optional>
#include <string>

#include "http/context.hpp"

namespace hd::handlers {

namespace {

// The whole text must be an unsigned number: "7x", "-1" and a value beyond 64 bits all give
// nullopt.
std::optional<std::uint64_t> agentChoiceServerID(const std::string& text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

agent::ClientPtr agentForServerParam(const http::Context& c, agent::Resolver* resolver, AgentUse use,
                                     const std::function<agent::ClientPtr(agent::Resolver&)>& fallback) {
  if (!resolver) return nullptr;
  auto param = c.GetQuery("server_id");
  if (param && !param->empty()) {
    if (auto id = agentChoiceServerID(*param)) {
      // A result can succeed and still hold a null client, so both are checked.
      if (auto client = resolver->ForServer(*id); client && *client) return *client;
    }
    if (use == AgentUse::Change) return nullptr;
  }
  return fallback(*resolver);
}

}  // namespace hd::handlers
