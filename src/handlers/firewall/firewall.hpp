// FirewallHandler (the packet filter of a managed server) and Fail2banHandler (its jails):
// administrator routes that relay one agent call each, adding the agent choice, the display
// flag of protected rules, the fallback answers and the texts. Neither keeps state or
// writes the audit log.
//
// Agent choice by the query parameter "server_id" (handlers/common/agent_choice.hpp): the
// firewall falls back to the first active server, fail2ban to the first server with the
// role "panel" (or "standalone"); change routes refuse an id they cannot use instead.
#pragma once
#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "http/context.hpp"

namespace hd::handlers {

class FirewallHandler {
 public:
  explicit FirewallHandler(agent::ResolverPtr resolver) : resolver_(std::move(resolver)) {}

  void GetStatus(http::Context& c);
  void GetRules(http::Context& c);
  void AddRule(http::Context& c);
  void DeleteRule(http::Context& c);
  void Toggle(http::Context& c);

 private:
  agent::ClientPtr requireAgent(http::Context& c);
  void changeRule(http::Context& c, bool add);

  agent::ResolverPtr resolver_;
};

class Fail2banHandler {
 public:
  Fail2banHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void ListJails(http::Context& c);
  void UpdateJail(http::Context& c);
  void UnbanIP(http::Context& c);

 private:
  agent::ClientPtr requireAgent(http::Context& c, bool change);

  db::DB db_;  // read only through the resolver
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
