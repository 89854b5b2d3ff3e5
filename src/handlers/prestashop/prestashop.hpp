// The PrestaShop tool: one `PrestaShopInstallHandler`, built once, shared by every request.
// The system keeps no record of shops: every route finds its site by the caller's role
// (administrator: any; reseller: its customers' sites; customer: its own, behind the
// "perm_prestashop_toolkit" gate), hands the work to the site's agent and answers from
// what it says. An install answers 202 at once and runs as a detached job on the
// installers' pool ("queued" instead of "installing" while every thread of it is busy); its
// progress lives only in psInstallStatus() (registries.hpp), one entry per site, read
// through GET "/api/v1/prestashop/install-status".
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "models/sites.hpp"

namespace hd::http {
class Context;
}

namespace hd::handlers {

// ---- rules of the routes, free of any request ----

// The shop's public address: "https://" and the site's domain, then "/" and "ps_path"
// without its leading and trailing "/" unless "ps_path" is empty or "/".
std::string psShopURL(std::string_view domain, std::string_view psPath);
// The shop's directory on the server: the document root itself for an empty or "/"
// "ps_path", else the root without trailing "/", "/", and "ps_path" without outer "/".
std::string psShopDirectory(std::string_view absDocRoot, std::string_view psPath);
// A module name as the agent's console takes it (`isToolName`).
bool isValidPSModuleName(std::string_view name);
// "ps_path" names what the agent installs into, deletes or runs commands in: empty (the
// document root) or an installation path (`isInstallPath`).
bool isSafePSPath(std::string_view psPath);
// Whether two "ps_path" values name one directory (outer "/" do not count).
bool psSamePlace(std::string_view a, std::string_view b);
// The status route's "site_id": leading blanks skipped, the decimal digits that follow
// read, anything after them ignored; nullopt when no digit comes first or the number
// does not fit.
std::optional<std::uint64_t> parsePSStatusSiteID(std::string_view raw);

// A site the caller may work on, with its server's agent.
struct PSSite {
  models::Site site;
  agent::ClientPtr agent;
};

// What the install job needs (prestashop.cpp); the request has answered by the time it runs.
struct PSInstallJob;

class PrestaShopInstallHandler {
 public:
  static constexpr std::string_view kPermission = "perm_prestashop_toolkit";

  PrestaShopInstallHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey,
                           std::shared_ptr<InstallerTasks> tasks);

  void Install(http::Context& c);
  void InstallStatus(http::Context& c);
  void Scan(http::Context& c);
  void Details(http::Context& c);
  void Modules(http::Context& c);
  void ToggleModule(http::Context& c);
  void AutoLogin(http::Context& c);
  void Delete(http::Context& c);

  // The whole site rule for the shop routes: "site_id" read from the body (left for the
  // route's own bind), the site in the caller's limits, the gate, the agent. Answers 400,
  // 403, 404 or 502 itself and gives nullopt.
  std::optional<PSSite> resolveSite(http::Context& c);
  // The site by the caller's role and, for a customer, the gate (no agent): 403
  // "not_a_customer", 404 "not_found", the gate's refusal; answered and nullopt.
  std::optional<models::Site> findSite(http::Context& c, std::uint64_t siteID);
  // The agent of the site's server: 502 "no_agent" with `message` and nullptr.
  agent::ClientPtr siteAgent(http::Context& c, const models::Site& site, std::string_view message);
  // One installation per place: no live WordPress or Joomla row and no shop the agent's
  // scan finds at "ps_path" of the site, else 409 (502 when the scan fails); answered and
  // false on a refusal. The request's turn is given back for the scan.
  bool psPlaceFree(http::Context& c, const agent::Client& agent, const models::Site& site, std::string_view psPath);

  // The detached install: agent install on the 4-hour class under `stop`; on failure the
  // made database is dropped (under a token of its own) and the entry reads "error: ...";
  // on success the site's virtual host is sent again, a certificate requested when asked,
  // and the entry reads "done:<admin folder>". Either end starts the entry's retention.
  void runInstall(const CancelToken& stop, const PSInstallJob& job);

 private:
  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key encKey_;
  std::shared_ptr<InstallerTasks> tasks_;
};

}  // namespace hd::handlers
