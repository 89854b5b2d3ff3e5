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
#include "core/clock.hpp"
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

  db::DB& database() { return db_; }
  const crypto::Key& encKey() const { return encKey_; }
  InstallerTasks* tasks() const { return tasks_.get(); }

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
// The shell lines of discovery: the probe of a document root and one console command as
// the site's user, each outside value one single-quoted word.
std::string joomlaProbeCommand(std::string_view documentRoot);
std::string joomlaConsoleCommand(std::string_view user, std::string_view documentRoot, std::string_view command);
// An installation path as stored: "/" for empty, a leading "/" added; nullopt unless it
// has the form of `isInstallPath`.
std::optional<std::string> cleanJoomlaPath(std::string_view path);

}  // namespace hd::handlers
