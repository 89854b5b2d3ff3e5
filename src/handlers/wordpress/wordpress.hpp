// The WordPress tool: one `WordPressHandler`, built once, shared by every request. Every
// operation is a method `(Context&, customerID)`: 0 from the administrator routes (any
// installation), the caller's customer from the customer routes, which reach it through
// one line over `runAsCustomer` (lookup, gate, call). The frame every operation builds on
// (agent lookups, loader, answer object, lists and details) is the installers' shared one
// (installer/install_tool.hpp), filled in by the WordPress table in wordpress.cpp.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/ops_wordpress.hpp"
#include "agent/resolver.hpp"
#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "db/db.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/install_tool.hpp"
#include "handlers/installer/installer_frame.hpp"
#include "handlers/installer/installer_tasks.hpp"
#include "handlers/installer/plugin_directory.hpp"
#include "models/sites.hpp"
#include "services/pending_create.hpp"

namespace hd::handlers {

using LoadedWordPress = LoadedInstall<models::WordPressInstallation>;

inline constexpr std::string_view kWordPressNotFound = "WordPress-Installation nicht gefunden";

// The in-process lock key of one installation path of a site: an install holds it from
// its path check to its row's insert, the scan from its lookup to its write, so neither
// makes a second row for one path (with `services::DatabaseNameLock`).
std::string wordpressPathLockKey(std::uint64_t siteID, std::string_view wpPath);

// "wp_path" as stored: "" becomes "/", a leading "/" is added; nullopt unless it has the
// form of `isInstallPath` (it goes into the site URL and the agent's commands).
std::optional<std::string> normalizeWPPath(std::string_view path);

// The tools that pass one request through to the agent (wp_tools.cpp), one table row each.
enum WPTool : std::size_t {
  kWPSecurityScan, kWPVerifyChecksums, kWPHarden, kWPMaintenanceMode, kWPDebugMode, kWPUploadPlugin,
  kWPUploadTheme, kWPListUsers, kWPCreateUser, kWPDeleteUser, kWPUpdateUserPassword, kWPDBOptimize,
  kWPCacheStatus, kWPCacheSetup, kWPCacheFlush, kWPDBImport, kWPRunCLI, kWPRollbackCore, kWPToolCount
};

// The site's automatic WordPress databases (the 26 names of `autoDatabaseNames`), by id.
Result<std::vector<models::Database>> wordpressAutoDatabases(db::DB& db, std::uint64_t customerID,
                                                             std::uint64_t siteID);

// Staging copies: the host of a target URL (`stagingTargetHost`); the copy's directory
// `dirName` (`newStagingDirName`) beside a document root; a stagingId read leniently
// ("12abc" is 12), nullopt when it does not begin with a digit.
std::string wordpressStagingHost(std::string_view targetURL);
std::string wordpressStagingPath(std::string_view documentRoot, std::string_view dirName);
std::optional<std::uint64_t> parseStagingID(std::string_view text);
// The settle of a staging copy no server saw to its end: the copy at its recorded target
// removed, then its row (services/pending_create.hpp).
services::PendingKind wordpressClonePendingKind();

class WordPressHandler : public InstallToolHandler<models::WordPressInstallation> {
 public:
  using Operation = void (WordPressHandler::*)(http::Context&, std::uint64_t);
  static constexpr Toolkit kToolkit{"perm_wordpress_toolkit", "wordpress"};

  // `stop` ends the background refreshes with the process; `tasks` runs long installer work.
  WordPressHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop = CancelToken(),
                   std::shared_ptr<InstallerTasks> tasks = nullptr);
  // Before the first request (the public directory unless told otherwise).
  void SetPluginDirectory(PluginDirectoryOptions opts) { directory_ = PluginDirectory(std::move(opts)); }

  // Live details with the plugins' and themes' risk data; the counts, updates and
  // vulnerabilities written back in one statement. Errors "no agent" and "agent
  // WPGetDetails: ...".
  Result<boost::json::object> refreshFromAgent(http::Context& c, LoadedWordPress& l) override;

  // ---- operations on an installation ----
  // The common shape of an operation on an existing installation: path id, installation
  // with the customer filter, `beforeAgent` (the body of an operation that binds one;
  // false: it answered), the site, its agent, the document root and the common body. The
  // request's turn is given back before it returns, so the caller goes straight to the
  // agent. nullopt: answered.
  struct Target {
    LoadedWordPress l;
    agent::ClientPtr agent;
    agent::WPDetailsRequest common;  // linux_username, document_root, wp_path
    const InstallSite& site() const { return *l.site; }
  };
  using BeforeAgent = std::function<bool(http::Context&, LoadedWordPress&)>;
  std::optional<Target> openTarget(http::Context& c, std::uint64_t customerID, const BeforeAgent& beforeAgent = {});

  void handleCreate(http::Context& c, std::uint64_t customerID);
  void handleDelete(http::Context& c, std::uint64_t customerID);
  void handleRefresh(http::Context& c, std::uint64_t customerID);
  void handleUpdateCore(http::Context& c, std::uint64_t customerID);
  void handleUpdatePlugins(http::Context& c, std::uint64_t customerID);
  void handleUpdateThemes(http::Context& c, std::uint64_t customerID);
  void handleAutoLogin(http::Context& c, std::uint64_t customerID);
  void handleResetPassword(http::Context& c, std::uint64_t customerID);
  void handleUpdateAutoUpdate(http::Context& c, std::uint64_t customerID);
  void handleTogglePlugin(http::Context& c, std::uint64_t customerID);
  void handleInstallPlugin(http::Context& c, std::uint64_t customerID);
  void handleDeletePlugin(http::Context& c, std::uint64_t customerID);
  void handleActivateTheme(http::Context& c, std::uint64_t customerID);
  void handleInstallTheme(http::Context& c, std::uint64_t customerID);
  void handleDeleteTheme(http::Context& c, std::uint64_t customerID);
  void handleMigrate(http::Context& c, std::uint64_t customerID);
  void handleExportDB(http::Context& c, std::uint64_t customerID);
  void handleClone(http::Context& c, std::uint64_t customerID);
  void handleGetStaging(http::Context& c, std::uint64_t customerID);
  void handleDeleteStaging(http::Context& c, std::uint64_t customerID);
  void handlePushToLive(http::Context& c, std::uint64_t customerID);

  // The migration's upload and the export's dump: their size limit and where their
  // temporary files go ("" for TMPDIR). Before the first request.
  void SetTransferLimits(std::uint64_t maxBytes, std::string tempDir = {}) {
    transferLimit_ = maxBytes;
    transferTempDir_ = std::move(tempDir);
  }

  // The automatic database of an install on `site`, reserved in the install's claim
  // (answers its refusal itself).
  std::optional<AutoDatabase> provisionWordPressDB(http::Context& c, db::Tx& tx, const models::Site& site);
  // The same outside an install's claim (a migration's fresh database), under its names' keys.
  std::optional<AutoDatabase> provisionClaimedWordPressDB(http::Context& c, const agent::Client& agent,
                                                          const models::Site& site, const CancelToken& cancel);

  // The route pairs: the administrator's calls the operation with 0, the customer's
  // through the gate with the caller's customer.
#define HD_WP_ROUTES(Name, op, counted)                                                        \
  void Admin##Name(http::Context& c) { op(c, 0); }                                             \
  void Customer##Name(http::Context& c) { asCustomer(c, &WordPressHandler::op, counted); }
  HD_WP_ROUTES(Create, handleCreate, Counted::Yes)
  HD_WP_ROUTES(Delete, handleDelete, Counted::No)
  HD_WP_ROUTES(Refresh, handleRefresh, Counted::No)
  HD_WP_ROUTES(UpdateCore, handleUpdateCore, Counted::No)
  HD_WP_ROUTES(UpdatePlugins, handleUpdatePlugins, Counted::No)
  HD_WP_ROUTES(UpdateThemes, handleUpdateThemes, Counted::No)
  HD_WP_ROUTES(AutoLogin, handleAutoLogin, Counted::No)
  HD_WP_ROUTES(ResetPassword, handleResetPassword, Counted::No)
  HD_WP_ROUTES(UpdateAutoUpdate, handleUpdateAutoUpdate, Counted::No)
  HD_WP_ROUTES(TogglePlugin, handleTogglePlugin, Counted::No)
  HD_WP_ROUTES(InstallPlugin, handleInstallPlugin, Counted::No)
  HD_WP_ROUTES(DeletePlugin, handleDeletePlugin, Counted::No)
  HD_WP_ROUTES(ActivateTheme, handleActivateTheme, Counted::No)
  HD_WP_ROUTES(InstallTheme, handleInstallTheme, Counted::No)
  HD_WP_ROUTES(DeleteTheme, handleDeleteTheme, Counted::No)
  // Migration from a backup and the database export.
  HD_WP_ROUTES(Migrate, handleMigrate, Counted::No)
  HD_WP_ROUTES(ExportDB, handleExportDB, Counted::No)
  // Staging copies.
  HD_WP_ROUTES(Clone, handleClone, Counted::No)
  HD_WP_ROUTES(GetStaging, handleGetStaging, Counted::No)
  HD_WP_ROUTES(DeleteStaging, handleDeleteStaging, Counted::No)
  HD_WP_ROUTES(PushToLive, handlePushToLive, Counted::No)
  // The pass-through tools: common shape, body after the agent, the agent's answer.
  void runTool(http::Context& c, std::uint64_t customerID, WPTool which);
#define HD_WP_TOOL(Name, tool)                                                                   \
  void handle##Name(http::Context& c, std::uint64_t customerID) { runTool(c, customerID, tool); } \
  HD_WP_ROUTES(Name, handle##Name, Counted::No)
  HD_WP_TOOL(SecurityScan, kWPSecurityScan)
  HD_WP_TOOL(VerifyChecksums, kWPVerifyChecksums)
  HD_WP_TOOL(Harden, kWPHarden)
  HD_WP_TOOL(MaintenanceMode, kWPMaintenanceMode)
  HD_WP_TOOL(DebugMode, kWPDebugMode)
  HD_WP_TOOL(UploadPlugin, kWPUploadPlugin)
  HD_WP_TOOL(UploadTheme, kWPUploadTheme)
  HD_WP_TOOL(ListUsers, kWPListUsers)
  HD_WP_TOOL(CreateUser, kWPCreateUser)
  HD_WP_TOOL(DeleteUser, kWPDeleteUser)
  HD_WP_TOOL(UpdateUserPassword, kWPUpdateUserPassword)
  HD_WP_TOOL(DBOptimize, kWPDBOptimize)
  HD_WP_TOOL(CacheStatus, kWPCacheStatus)
  HD_WP_TOOL(CacheSetup, kWPCacheSetup)
  HD_WP_TOOL(CacheFlush, kWPCacheFlush)
  HD_WP_TOOL(DBImport, kWPDBImport)
  HD_WP_TOOL(RunWPCLI, kWPRunCLI)
  HD_WP_TOOL(RollbackCore, kWPRollbackCore)
#undef HD_WP_TOOL
#undef HD_WP_ROUTES

  // ---- discovery ----
  // Scans the active sites (all of them; the caller's own) for WordPress at their roots.
  void AdminScanWordPress(http::Context& c);
  void CustomerScanWordPress(http::Context& c);

  // ---- background work of the lists (on backgroundPool(), under the stop token) ----
  void refreshScreenshots(const std::vector<LoadedWordPress>& records);

 protected:
  void onListShown(const std::vector<LoadedWordPress>& shown) override { refreshScreenshots(shown); }

 private:
  void runSlugAction(http::Context& c, std::uint64_t customerID, std::size_t which);
  void runExtensionUpdate(http::Context& c, std::uint64_t customerID, bool themes);
  void scanSites(http::Context& c, std::optional<std::uint64_t> customerID);

  PluginDirectory directory_;
  // Installations a migration or push-to-live is writing; null when taken already,
  // released when the last holder lets go (the detached task).
  std::shared_ptr<void> claimLiveWriter(std::uint64_t installID);
  std::shared_ptr<RefreshClaims> liveWriters_ = std::make_shared<RefreshClaims>();
  std::uint64_t transferLimit_ = 4096ull << 20;
  std::string transferTempDir_;
};

}  // namespace hd::handlers
