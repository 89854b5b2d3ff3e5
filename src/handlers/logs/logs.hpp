// Site logs through the agent of the site's server: the last lines (optionally filtered),
// the rotated files, and one file streamed through as a download; and the system logs of
// a managed server.
//
//   tail       GET /admin/sites/:id/logs, GET /sites/:id/logs        ("type", "lines", "filter", "status")
//   rotation   GET /admin/sites/:id/logs/rotation, GET /sites/:id/logs/rotation
//   download   GET /admin/sites/:id/logs/download, GET /sites/:id/logs/download ("file")
//   system     GET /admin/system/logs (LogsBrowserHandler; "server_id", else the "panel" server)
//
// Customers need "perm_access_logs" in the package of their oldest active subscription.
// A download is copied chunk by chunk from the agent to the caller and never held whole;
// its address and the agent's token are never logged. A site on no server (server_id 0) is
// answered 503 "no_agent".
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "agent/resolver.hpp"
#include "db/db.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

class LogHandler {
 public:
  LogHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void AdminTailLog(http::Context& c);
  void CustomerTailLog(http::Context& c);
  void AdminLogRotation(http::Context& c);
  void CustomerLogRotation(http::Context& c);
  void AdminLogDownload(http::Context& c);
  void CustomerLogDownload(http::Context& c);

 private:
  enum class Action { Tail, Rotation, Download };
  void run(http::Context& c, Action action, bool customerRoute);
  bool requireAgent(http::Context& c);
  void proxyLogDownload(http::Context& c, const agent::Client& client, const models::Site& site,
                        const std::string& logType, int fileNumber);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

class LogsBrowserHandler {
 public:
  LogsBrowserHandler(db::DB db, agent::ResolverPtr resolver) : db_(std::move(db)), resolver_(std::move(resolver)) {}

  void GetLogs(http::Context& c);

 private:
  agent::ClientPtr resolveAgent(http::Context& c);

  db::DB db_;
  agent::ResolverPtr resolver_;
};

}  // namespace hd::handlers
