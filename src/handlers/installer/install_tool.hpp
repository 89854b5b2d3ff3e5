// The handler frame the WordPress and Joomla tools share, over the tool's installation record
// `R`: agent lookups, the loader, the answer object, the lists and details, the operation
// target, the background refresh of never-read records and the customer twin of an
// operation. What differs between the tools (texts, keys, columns, the agent's read) is
// written down once per tool as an `InstallToolTable<R>`; the live refresh is the tool's own.
//
//   class JoomlaHandler : public InstallToolHandler<models::JoomlaInstallation> { ... };
//   JoomlaHandler::JoomlaHandler(...) : InstallToolHandler(kJoomlaTool, std::move(db), ...) {}
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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

namespace hd::handlers {

struct InstallListTable;

// One key of the answer object and the record's field behind it.
template <class V, class R>
struct InstallKey {
  std::string_view key;
  V R::*field;
};

template <class R>
struct InstallToolTable {
  std::string_view notFound;  // 404 message: "WordPress-Installation nicht gefunden"
  Toolkit kit;
  const InstallListTable& list;
  // The WARN line of a detail whose live read failed (the customer route's adds
  // " (customer)").
  std::string_view detailFailureLog;
  // The answer object's own keys: path and version after "site_domain"; switches and
  // counts after "auto_update_core"; the origin after "staging_of_id".
  InstallKey<std::string, R> path;
  InstallKey<std::string, R> version;
  std::vector<InstallKey<bool, R>> switches;
  std::vector<InstallKey<std::int64_t, R>> counts;
  std::vector<InstallKey<std::string, R>> origin;
  // A listed record with both of these below 1 was never read from its agent.
  std::array<std::int64_t R::*, 2> uncached;
  // The figures the lists' background refresh writes, read through the agent at the
  // installation's place; nullopt when the read fails (`installFiguresRead`).
  std::optional<db::Sets> (*backgroundFigures)(const agent::Client& agent, const CancelToken& cancel,
                                               std::string_view user, std::string_view root, std::string_view path);
  // Removal: the tool in its log lines ("wordpress"), the answer's message, the code of its
  // automatic databases ("wp"), the agent's uninstall at the installation's place.
  std::string_view logName;
  std::string_view removed;
  std::string_view dbCode;
  Status (agent::Client::*uninstall)(const CancelToken& cancel, std::string_view user, std::string_view root,
                                     std::string_view path) const;
  // Staging copies: the log lines' word before "staging" ("joomla " or none), the name of
  // the agent's call that removes a copy, and that call (directory, database and vhost of
  // the copy, as the site's user).
  std::string_view stagingLog;
  std::string_view deleteStagingCall;
  Status (*deleteStaging)(const agent::Client& agent, const CancelToken& cancel, const R& copy,
                          std::string_view user);
};

// Entries of an agent's list (plugins, themes, extensions) whose "update" is exactly "available".
template <class Entries>
std::int64_t installUpdatesOf(const Entries& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries)
    if (e.Update == "available") ++n;
  return n;
}

// A tool's details read through its agent (`Call`, at user, root and path), as the figures
// `Figures` takes from the answer; nullopt when the read fails.
template <auto Call, auto Figures>
std::optional<db::Sets> installFiguresRead(const agent::Client& agent, const CancelToken& cancel,
                                           std::string_view user, std::string_view root, std::string_view path) {
  auto d = (agent.*Call)(cancel, user, root, path);
  if (!d) return std::nullopt;
  return Figures(*d);
}

// What the tools read of a site they install on.
inline InstallSite installSiteOf(const models::Site& site) {
  return {site.ID, site.ServerID, site.LinuxUsername, site.DocumentRoot, site.Domain};
}
// A new installation row on `site`: its site, subscription and customer; the tool fills in
// the rest.
template <class R>
R newInstallRow(const models::Site& site) {
  R row;
  row.SiteID = site.ID;
  row.SubscriptionID = site.SubscriptionID;
  row.CustomerID = site.CustomerID;
  return row;
}

// An installation reached through its site's agent; the site is loaded.
template <class R>
struct InstallTarget {
  LoadedInstall<R> l;
  agent::ClientPtr agent;
  const InstallSite& site() const { return *l.site; }
};

template <class R>
class InstallToolHandler {
 public:
  using Loaded = LoadedInstall<R>;

  // `stop` ends the background refreshes with the process; `tasks` runs long installer work.
  InstallToolHandler(const InstallToolTable<R>& tool, db::DB db, agent::ResolverPtr resolver, crypto::Key encKey,
                     CancelToken stop, std::shared_ptr<InstallerTasks> tasks);
  virtual ~InstallToolHandler() = default;

  // ---- lists and details ----
  void AdminList(http::Context& c);
  void CustomerList(http::Context& c);
  void AdminGet(http::Context& c);
  void CustomerGet(http::Context& c);

  // ---- frame ----
  // The agent of a server for a request: 502 "Server nicht erreichbar" (logged) when it
  // cannot be had, and nullptr.
  agent::ClientPtr agentForServerID(http::Context& c, std::uint64_t serverID);
  // The same without answer or log line (background work, the refresh).
  agent::ClientPtr agentForServerIDBackground(std::uint64_t serverID);
  // The installation with its site and customer; 404 / 500 answered and nullopt.
  std::optional<Loaded> loadInstall(http::Context& c, std::uint64_t id, std::uint64_t customerID);
  // The same for the path's "id" (400 answered when it is no id).
  std::optional<Loaded> loadInstallByPath(http::Context& c, std::uint64_t customerID);
  // The site of an operation that reaches the agent; 404 answered when its row is gone.
  const InstallSite* requireSite(http::Context& c, const Loaded& l) {
    return requireInstallSite(c, l, tool_.notFound);
  }
  // The answer object; "admin_password" only with `withPassword` and when it decrypts.
  boost::json::object toDTO(const Loaded& l, bool withPassword = false) const;
  // Live details from the agent (silent lookup, bound to the request), figures written
  // back; errors "no agent" and the agent's leave the record untouched. Answers nothing.
  virtual Result<boost::json::object> refreshFromAgent(http::Context& c, Loaded& l) = 0;
  // The refresh route's answer: the answer object with "live_details", or 502 "Agent
  // nicht erreichbar" when the live read fails.
  void answerRefreshed(http::Context& c, Loaded& l);
  // The caller's customer: 401 "not authenticated", 403 "no customer".
  std::optional<std::uint64_t> resolveCustomerID(http::Context& c);
  // The customer twin of `op`: lookup, toolkit gate (and the install count when
  // `counted`), then `op` with the customer's id.
  template <class H>
  void asCustomer(http::Context& c, void (H::*op)(http::Context&, std::uint64_t), Counted counted = Counted::No) {
    runAsCustomer(c, db_, tool_.kit, static_cast<H*>(this), op, counted);
  }

  // ---- operations on an installation ----
  // The road of an operation to the agent: the path's id, the installation under the
  // customer filter, `beforeSite` (it may answer for an installation without its site),
  // the site, `beforeAgent`, the site's agent. Each step answers itself (a hook returns
  // false once it answered); nullopt then.
  using BeforeSite = std::function<bool(http::Context&, Loaded&)>;
  std::optional<InstallTarget<R>> openInstallTarget(http::Context& c, std::uint64_t customerID,
                                                    const BeforeSite& beforeSite = {},
                                                    const std::function<bool()>& beforeAgent = {});

  // The delete route: the agent uninstalls, the site's automatic databases go when no other
  // installation of the tool is left on it, then the row. An installation whose site is
  // gone loses its row alone, without an agent call. Failures of the agent's steps are
  // logged and passed over.
  void removeInstallation(http::Context& c, std::uint64_t customerID);

  // ---- staging copies ----
  // The copies of the path's installation: 200 with their list.
  void answerStagingCopies(http::Context& c, std::uint64_t customerID);
  // Removes the copy `stagingID` of `parent` (404 "Staging-Umgebung nicht gefunden" when
  // it is no copy of it) through the agent, then its row.
  void removeStagingCopy(http::Context& c, const Loaded& parent, std::uint64_t stagingID);
  // The road of a push to live: the path's installation, which must be a staging copy
  // (400 "not a staging install"), the installation it copies, `readBody` (false: it
  // answered), that installation's site and agent. nullopt once answered.
  struct PushTarget {
    Loaded copy;
    Loaded live;
    agent::ClientPtr agent;
    const InstallSite& site() const { return *live.site; }
  };
  std::optional<PushTarget> openPushTarget(http::Context& c, std::uint64_t customerID,
                                           const std::function<bool()>& readBody);

  // ---- discovery ----
  // The agent a scan asks about `site` (its document root `root`); nullptr, logged under
  // `scanLog` ("wp scan") and skipped, when the site has no server, when its user or root
  // holds a NUL (no shell word keeps it whole; `nulSkip` is the line's reason) or when its
  // agent cannot be had.
  agent::ClientPtr scanAgentFor(const models::Site& site, std::string_view root, std::string_view scanLog,
                                std::string_view nulSkip);

  // ---- background work of the lists (on backgroundPool(), under the stop token) ----
  // The shown records never read from their agent, read now, one at a time.
  void refreshUncachedCounts(std::vector<Loaded> records);

 protected:
  // After a list's page is answered: the tool's own background work on the shown records.
  virtual void onListShown(const std::vector<Loaded>&) {}

  // The agent and document root of a live read bound to the request, the request's turn
  // given back; "no agent" when the site or its agent cannot be had.
  struct LiveRead {
    agent::ClientPtr agent;
    std::string root;
  };
  Result<LiveRead> openLiveRead(const Loaded& l);
  // A live read's figures written in one statement ("site_title", "site_url",
  // "updated_at", the tool table's version column and counts), then into the loaded record; a failed
  // write leaves the record as it was.
  void storeFigures(R& rec, const db::Sets& sets);

  const InstallToolTable<R>& tool_;
  db::DB db_;
  agent::ResolverPtr resolver_;
  crypto::Key encKey_;
  CancelToken stop_;
  std::shared_ptr<InstallerTasks> tasks_;
  std::shared_ptr<RefreshClaims> refreshing_ = std::make_shared<RefreshClaims>();

 private:
  void answerDetail(http::Context& c, std::uint64_t customerID, std::string_view failureLog);
};

// Instantiated once, in install_tool.cpp.
extern template class InstallToolHandler<models::WordPressInstallation>;
extern template class InstallToolHandler<models::JoomlaInstallation>;
}  // namespace hd::handlers
