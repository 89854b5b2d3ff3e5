// The Joomla tool: one `JoomlaHandler`, built once, shared by every request. Every operation
// is a method `(Context&, customerID)`: 0 from the administrator routes (any installation),
// the caller's customer from the customer routes, which reach it through one line over
// `runAsCustomer` (lookup, gate, call). The frame here (agent lookups, loader, answer
// object, refresh) is what every operation builds on.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

using LoadedJoomla = LoadedInstall<models::JoomlaInstallation>;

inline constexpr std::string_view kJoomlaNotFound = "Joomla-Installation nicht gefunden";

class JoomlaHandler {
 public:
  using Operation = void (JoomlaHandler::*)(http::Context&, std::uint64_t);
  static constexpr Toolkit kToolkit{"perm_joomla_toolkit", "joomla"};

  // `stop` ends the background refresh with the process; `tasks` runs long installer work.
  JoomlaHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop = CancelToken(),
                std::shared_ptr<InstallerTasks> tasks = nullptr);

  // ---- lists and details ----
  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);

  // ---- frame ----
  // The agent of a server for a request: 502 "Server nicht erreichbar" (logged) and nullptr
  // when it cannot be had.
  agent::ClientPtr joomlaAgentForServerID(http::Context& c, std::uint64_t serverID);
  // The same without answer or log line.
  agent::ClientPtr joomlaAgentForServerIDBackground(std::uint64_t serverID);
  // The installation with its site and customer; 404 / 500 answered and nullopt.
  std::optional<LoadedJoomla> loadJoomlaInstall(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  // The site of an operation that reaches the agent; 404 answered when its row is gone.
  const InstallSite* requireSite(http::Context& c, const LoadedJoomla& l) {
    return requireInstallSite(c, l, kJoomlaNotFound);
  }
  // The answer object; "admin_password" only with `withPassword` and when it decrypts.
  boost::json::object toJoomlaDTO(const LoadedJoomla& l, bool withPassword = false) const;
  // Live details from the agent (silent lookup, bound to the request), figures written
  // back in one statement; errors "no agent" and "agent JoomlaGetDetails: ..." leave the
  // record untouched. Answers nothing.
  Result<boost::json::object> refreshJoomlaFromAgent(http::Context& c, LoadedJoomla& l);
  // The caller's customer: 401 "not authenticated", 403 "no customer".
  std::optional<std::uint64_t> resolveJoomlaCustomerID(http::Context& c);
  // The customer twin of `op`.
  void asCustomer(http::Context& c, Operation op, Counted counted = Counted::No) {
    runAsCustomer(c, db_, kToolkit, this, op, counted);
  }

  // ---- background work of the administrators' list (backgroundPool(), stop token) ----
  void refreshUncachedJoomlaCounts(std::vector<LoadedJoomla> records);

 private:
  void answerDetail(http::Context& c, std::uint64_t customerID, std::string_view failureLog);

  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key encKey_;
  CancelToken stop_;
  std::shared_ptr<InstallerTasks> tasks_;
  std::shared_ptr<RefreshClaims> refreshing_ = std::make_shared<RefreshClaims>();
};

}  // namespace hd::handlers
