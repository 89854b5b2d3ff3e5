// The role rules of the server registry: one mail gateway at a time, no role removed while
// it still serves something, and the background step after a role or web-server change.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.hpp"
#include "db/db.hpp"

namespace hd::handlers {

inline constexpr std::string_view kMailGatewayExistsMessage =
    "Die Rolle Mail Gateway ist bereits einem anderen Server zugewiesen";

// Whether `roles` claims the mail gateway (it names "mail_gateway" or is exactly
// "standalone") while another active server already holds it. A failed count is no hit.
bool mailGatewayTaken(db::Session& db, std::string_view roles, std::uint64_t exceptID);

// The warnings that block removing roles of `oldRoles` that `newRoles` lacks, in the order
// of `oldRoles`; empty when nothing is blocked.
std::vector<std::string> roleRemovalWarnings(db::Session& db, std::uint64_t serverID,
                                             const std::vector<std::string>& oldRoles,
                                             const std::vector<std::string>& newRoles);

struct serverRoleChange {
  std::uint64_t serverID = 0;
  std::string roles;
  std::string mailHostname;
  std::string oldWebserver;
  std::string newWebserver;
};

// On the background executor: tells the agent its roles, then, when the web server
// changed, re-sends every active site of the server's subscriptions one after another.
void startServerRoleChange(db::DB db, agent::ResolverPtr resolver, serverRoleChange change);

}  // namespace hd::handlers
