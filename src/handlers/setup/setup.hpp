// First-run setup: while no user has the role "admin" (active or not), the routes below
// "/api/v1/setup" let an installer create the first administrator with the panel's basic
// settings, or bring the panel back from a backup through the panel host's agent.
//
//   GET  /api/v1/setup/status                 Status (public chain: always answers)
//   POST /api/v1/setup/complete               Complete        } setup chain: SetupGuard
//   POST /api/v1/setup/recovery/list-snapshots, /preview,      } answers 403 "already
//        /start-panel; GET /api/v1/setup/recovery/state        } configured" once an
//                                                               } administrator exists
// Completion checks and inserts the administrator in one transaction under an advisory
// lock that also re-counts the administrators, so two concurrent completions cannot both
// create one. Once the row exists nothing fails the request any more: settings, server
// columns and the background work only log. After answering it runs two detached tasks
// on the shared background executor: registering the panel host's public addresses in
// the IP pool, and (one after the other) configuring the panel's web-server host with a
// certificate and the mail host name, on the agent of the first active server.
//
// The recovery routes pass their JSON object through to the agent's recovery endpoints
// and answer the agent's whole answer object, without the envelope.
//
// Tests may replace the executor of the detached tasks and the source of the host's
// addresses (setSpawn, setAddressSource) before the handler serves.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/resolver.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "http/context.hpp"
#include "http/ip.hpp"

namespace hd::handlers {

// The addresses of the host's network interfaces; an interface whose addresses cannot be
// read contributes none, a failure to list the interfaces is an error.
Result<std::vector<http::IPAddr>> listHostAddresses();

// Whether an interface address belongs in the IP pool: not loopback, not link-local
// unicast (169.254.0.0/16, fe80::/10), not private (10/8, 172.16/12, 192.168/16, fc00::/7).
bool isPublicHostAddress(const http::IPAddr& a);

// The host of a panel address: "https://" then "http://" dropped, cut at the first ":"
// and then at the first "/".
std::string panelHostname(std::string_view panelURL);

class SetupHandler {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  using AddressSource = std::function<Result<std::vector<http::IPAddr>>()>;

  SetupHandler(db::DB db, agent::ResolverPtr resolver);

  void setSpawn(Spawn s) { spawn_ = std::move(s); }
  void setAddressSource(AddressSource s) { addresses_ = std::move(s); }

  // True exactly when no user has the role "admin"; false when counting fails.
  bool needsSetup();

  void SetupGuard(http::Context& c);
  void Status(http::Context& c);
  void Complete(http::Context& c);
  void RecoveryListSnapshots(http::Context& c);
  void RecoveryPreview(http::Context& c);
  void RecoveryStartPanel(http::Context& c);
  void RecoveryState(http::Context& c);

 private:
  void recoveryProxy(http::Context& c, std::string_view method, std::string_view agentPath);

  db::DB db_;
  agent::ResolverPtr resolver_;
  Spawn spawn_;
  AddressSource addresses_;
};

// The detached work of a completion (run by Complete after answering; exposed for tests).
void autoDetectIPs(db::DB db, const SetupHandler::AddressSource& addresses);
void reconfigurePanelDomain(db::DB db, const agent::ResolverPtr& resolver, std::string_view panelURL,
                            std::string_view email);
void setupMailHostname(db::DB db, const agent::ResolverPtr& resolver, std::string_view hostname,
                       std::string_view email);

}  // namespace hd::handlers
