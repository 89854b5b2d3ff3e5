// What every handler that drives agents holds: the database handle and the agent resolver,
// and for the areas that raise events the emitter. A handler type derives from it:
//
//   class CronHandler : public AgentHandler {
//    public:
//     CronHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver);
//     ...
//   };
//
// It also declares the types handler headers name without needing them whole.
#pragma once
#include <cstdint>
#include <memory>

#include "db/db.hpp"

namespace hd::http {
class Context;
}
namespace hd::agent {
class Client;
class Resolver;
}  // namespace hd::agent
namespace hd::services {
class EventEmitter;
}

namespace hd::handlers {

class AgentHandler {
 public:
  // The agent of an active server, or nullptr after answering 502 "Server nicht erreichbar"
  // (agent_for_server.hpp).
  std::shared_ptr<agent::Client> agentForServerID(http::Context& c, std::uint64_t serverID);

 protected:
  AgentHandler(db::DB db, std::shared_ptr<agent::Resolver> resolver)
      : db_(std::move(db)), resolver_(std::move(resolver)) {}

  db::DB db_;
  std::shared_ptr<agent::Resolver> resolver_;
};

// An agent handler whose area raises events ("database.created", ...); none set: not raised.
class EventingAgentHandler : public AgentHandler {
 public:
  void SetEvents(std::shared_ptr<const services::EventEmitter> events) { events_ = std::move(events); }

 protected:
  using AgentHandler::AgentHandler;

  std::shared_ptr<const services::EventEmitter> events_;
};

}  // namespace hd::handlers
