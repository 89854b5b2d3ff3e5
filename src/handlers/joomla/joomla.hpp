// The Joomla tool: one `JoomlaHandler`, built once, shared by every request. Every operation
// is a method `(Context&, customerID)`: 0 from the administrator routes (any installation),
// the caller's customer from the customer routes, which reach it through one line over
// `runAsCustomer` (lookup, gate, call). The frame every operation builds on (agent
// lookups, loader, answer object, lists and details) is the installers' shared one
// (installer/install_tool.hpp), filled in by the Joomla table in joomla.cpp.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "handlers/installer/install_tool.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "models/sites.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

using LoadedJoomla = LoadedInstall<models::JoomlaInstallation>;

inline constexpr std::string_view kJoomlaNotFound = "Joomla-Installation nicht gefunden";

class JoomlaHandler : public InstallToolHandler<models::JoomlaInstallation> {
 public:
  using Operation = void (JoomlaHandler::*)(http::Context&, std::uint64_t);
  static constexpr Toolkit kToolkit{"perm_joomla_toolkit", "joomla"};

  // `stop` ends the background refresh with the process; `tasks` runs long installer work.
  JoomlaHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop = CancelToken(),
                std::shared_ptr<InstallerTasks> tasks = nullptr);

  // Live details with the extensions and templates; the figures written back in one
  // statement. Errors "no agent" and "agent JoomlaGetDetails: ...".
  Result<boost::json::object> refreshFromAgent(http::Context& c, LoadedJoomla& l) override;

  // ---- installation, removal, refresh ----
  void handleJoomlaCreate(http::Context& c, std::uint64_t customerID);
  void handleJoomlaDelete(http::Context& c, std::uint64_t customerID);
  void handleJoomlaRefresh(http::Context& c, std::uint64_t customerID);

  // ---- discovery ----
  void AdminScanJoomla(http::Context& c);
  void CustomerScanJoomla(http::Context& c);
  struct ScanCounts {
    std::int64_t scanned = 0, found = 0, registered = 0;
  };
  // Probes each site's document root through its agent (one site at a time, each failure
  // logged and skipped) and adopts or marks its installation row.
  ScanCounts scanJoomlaSites(const CancelToken& cancel, const std::vector<models::Site>& sites);
  // A scan of the query's stretch of active sites (one customer's, or every one's).
  void scanStretch(http::Context& c, std::optional<std::uint64_t> customerID);
  // Joomla's console output of `command` as the site's user, trimmed; "" when the call fails.
  std::string joomlaCliGet(const CancelToken& cancel, const agent::Client& agent, std::string_view user,
                           std::string_view documentRoot, std::string_view command);

  // ---- administrator login and users ----
  void handleJoomlaAutoLogin(http::Context& c, std::uint64_t customerID);
  void handleJoomlaResetPassword(http::Context& c, std::uint64_t customerID);
  void handleJoomlaListUsers(http::Context& c, std::uint64_t customerID);
  void handleJoomlaCreateUser(http::Context& c, std::uint64_t customerID);
  void handleJoomlaDeleteUser(http::Context& c, std::uint64_t customerID);
  void handleJoomlaUpdateUserPassword(http::Context& c, std::uint64_t customerID);

  // ---- updates, maintenance, security ----
  void handleJoomlaUpdateCore(http::Context& c, std::uint64_t customerID);
  void handleJoomlaUpdateExtensions(http::Context& c, std::uint64_t customerID);
  void handleJoomlaAutoUpdate(http::Context& c, std::uint64_t customerID);
  void handleJoomlaMaintenanceMode(http::Context& c, std::uint64_t customerID);
  void handleJoomlaCacheClean(http::Context& c, std::uint64_t customerID);
  void handleJoomlaSecurityScan(http::Context& c, std::uint64_t customerID);
  void handleJoomlaHarden(http::Context& c, std::uint64_t customerID);

  // ---- extensions, templates, language ----
  void handleJoomlaToggleExtension(http::Context& c, std::uint64_t customerID);
  void handleJoomlaInstallExtension(http::Context& c, std::uint64_t customerID);
  void handleJoomlaRemoveExtension(http::Context& c, std::uint64_t customerID);
  void handleJoomlaActivateTemplate(http::Context& c, std::uint64_t customerID);
  void handleJoomlaSetLanguage(http::Context& c, std::uint64_t customerID);
  void handleJoomlaGetLanguage(http::Context& c, std::uint64_t customerID);

  // ---- database tools and console ----
  void handleJoomlaDBOptimize(http::Context& c, std::uint64_t customerID);
  void handleJoomlaExportDB(http::Context& c, std::uint64_t customerID);
  void handleJoomlaDBImport(http::Context& c, std::uint64_t customerID);
  void handleJoomlaRunCLI(http::Context& c, std::uint64_t customerID);

  // ---- staging ----
  void handleJoomlaClone(http::Context& c, std::uint64_t customerID);
  void handleJoomlaGetStaging(http::Context& c, std::uint64_t customerID);
  void handleJoomlaDeleteStaging(http::Context& c, std::uint64_t customerID);
  void handleJoomlaPushToLive(http::Context& c, std::uint64_t customerID);

  // The database export's size limit (WP_TRANSFER_LIMIT_MB, as the WordPress export's): a
  // larger dump fails with 502. Before the first request.
  void SetTransferLimit(std::uint64_t maxBytes) { transferLimit_ = maxBytes; }

 private:
  std::uint64_t transferLimit_ = 4096ull << 20;
};

// ---- texts the Joomla operations form (pure, for the tests) ----

// The administrator link: the installation's address (site_url without trailing "/", else
// "https://<domain>" and the path) and the agent link's query from "vl_token=" (else
// "vl_autologin="), or the ordinary login page.
std::string joomlaLoginURL(std::string_view siteURL, std::string_view domain, std::string_view joomlaPath,
                           std::string_view agentURL);
// "joomla_db_<domain>_<YYYY-MM-DD>.sql" for the local date of `at`.
std::string joomlaExportFileName(std::string_view domain, TimePoint at);
// A staging target's host: "https://" then "http://" taken off, cut before the first "/".
std::string joomlaStagingDomain(std::string_view targetURL);
// The settle of a staging copy no server saw to its end: the copy at its recorded target
// removed, then its row (services/pending_create.hpp).
services::PendingKind joomlaClonePendingKind();
// The shell lines of discovery: the probe of a document root and one console command as
// the site's user, each outside value one single-quoted word.
std::string joomlaProbeCommand(std::string_view documentRoot);
std::string joomlaConsoleCommand(std::string_view user, std::string_view documentRoot, std::string_view command);
// An installation path as stored: "/" for empty, a leading "/" added; nullopt unless it
// has the form of `isInstallPath`.
std::optional<std::string> cleanJoomlaPath(std::string_view path);

}  // namespace hd::handlers
