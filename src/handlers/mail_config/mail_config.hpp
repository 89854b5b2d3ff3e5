// Administrators' relay to one managed server's mail system: its configuration (an object
// whose keys the agent defines) and its queue. Nothing is stored; the agent's own error
// texts are logged, never answered. Failures carry the German text in "error" and an
// empty "message".
//
// The server is the one named by the query parameter "server_id", else the active server
// with the lowest id. A "server_id" naming no active server is refused (502) before any
// call, so a typo never flushes or empties another server's queue.
#pragma once
#include <memory>

#include "agent/resolver.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class MailConfigHandler {
 public:
  explicit MailConfigHandler(std::shared_ptr<agent::Resolver> resolver) : resolver_(std::move(resolver)) {}

  void GetConfig(http::Context& c);
  void UpdateConfig(http::Context& c);
  void GetQueue(http::Context& c);
  void FlushQueue(http::Context& c);
  void DeleteQueueEntry(http::Context& c);
  void DeleteAllQueue(http::Context& c);

 private:
  // The agent of the route's server; nullptr after answering 502 or 503.
  agent::ClientPtr resolveAgent(http::Context& c);

  std::shared_ptr<agent::Resolver> resolver_;
};

}  // namespace hd::handlers
