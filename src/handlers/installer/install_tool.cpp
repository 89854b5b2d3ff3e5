/*
 * Handles list, detail, refresh, removal and staging requests for one tool's installations, taking
 * field names, texts and agent calls from the table behind `tool_`. An operation loads the record
 * under the customer filter, then needs its site, then that site's agent; a step that fails has
 * already answered, so callers simply return on an empty result. Where the site still exists, the
 * agent is asked first and the row deleted afterwards. RequestScope::release() comes before the
 * slow agent calls made here. The admin list also hands its records to a background task, and such
 * tasks share `refreshing_` so that they don't read the same record at once.
 */
#include "handlers/installer/install_tool.hpp"

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/installer/auto_database.hpp"
#include "handlers/installer/install_list.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

// The table is held by reference, so it must outlive the handler; the other arguments are owned by
// it.
template <class R>
InstallToolHandler<R>::InstallToolHandler(const InstallToolTable<R>& tool, db::DB db, agent::ResolverPtr resolver,
                                          crypto::Key encKey, CancelToken stop, std::shared_ptr<InstallerTasks> tasks)
    : tool_(tool),
      db_(std::move(db)),
      resolver_(std::move(resolver)),
      encKey_(std::move(encKey)),
      stop_(std::move(stop)),
      tasks_(std::move(tasks)) {}

template <class R>
agent::ClientPtr InstallToolHandler<R>::agentForServerID(http::Context& c, std::uint64_t serverID) {
  return handlers::agentForServerID(c, resolver_.get(), serverID);
}

template <class R>
agent::ClientPtr InstallToolHandler<R>::agentForServerIDBackground(std::uint64_t serverID) {
  return silentAgentForServer(resolver_.get(), serverID);
}

template <class R>
std::optional<LoadedInstall<R>> InstallToolHandler<R>::loadInstall(http::Context& c, std::uint64_t id,
                                                                   std::uint64_t customerID) {
  return loadInstallation<R>(c, db_, id, customerID, tool_.notFound);
}

template <class R>
std::optional<LoadedInstall<R>> InstallToolHandler<R>::loadInstallByPath(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  return loadInstall(c, *id, customerID);
}

template <class R>
std::optional<std::uint64_t> InstallToolHandler<R>::resolveCustomerID(http::Context& c) {
  return resolveToolCustomerID(c, db_, kNoCustomer);
}

// A record whose site or customer is gone still gets a full object: "site_domain" and
// "customer_name" are then empty strings. Keys stay in insertion order, so moving a line changes
// the order in the answer.
template <class R>
boost::json::object InstallToolHandler<R>::toDTO(const Loaded& l, bool withPassword) const {
  const auto& r = l.rec;
  boost::json::object o;
  o["id"] = r.ID;
  o["site_id"] = r.SiteID;
  o["subscription_id"] = r.SubscriptionID;
  o["customer_id"] = r.CustomerID;
  o["customer_name"] = installCustomerName(l.customer);
  o["site_domain"] = l.site ? l.site->Domain : std::string();
  o[tool_.path.key] = r.*tool_.path.field;
  o[tool_.version.key] = r.*tool_.version.field;
  o["site_title"] = r.SiteTitle;
  o["site_url"] = r.SiteURL;
  o["admin_user"] = r.AdminUser;
  o["admin_email"] = r.AdminEmail;
  // A password that can't be decrypted, or decrypts to nothing, leaves the key out instead of
  // failing the whole answer.
  if (withPassword && !r.AdminPasswordEnc.empty()) {
    if (auto pw = crypto::Decrypt(encKey_, r.AdminPasswordEnc); pw && !pw->empty()) o["admin_password"] = *pw;
  }
  o["auto_update_core"] = r.AutoUpdateCore;
  for (const auto& k : tool_.switches) o[k.key] = r.*k.field;
  for (const auto& k : tool_.counts) o[k.key] = r.*k.field;
  o["status"] = r.Status;
  // The key is present for every record: null marks an installation that is no staging copy.
  o["staging_of_id"] = r.StagingOfID ? boost::json::value(*r.StagingOfID) : boost::json::value(nullptr);
  for (const auto& k : tool_.origin) o[k.key] = r.*k.field;
  o["created_at"] = formatRFC3339UTC(r.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(r.UpdatedAt);
  return o;
}

template <class R>
void InstallToolHandler<R>::answerRefreshed(http::Context& c, Loaded& l) {
  auto live = refreshFromAgent(c, l);
  if (!live) return http::Failure(c, 502, live.error().msg, "Agent nicht erreichbar");
  // Built after the refresh, because refreshFromAgent may write new figures into `l`; built
  // earlier, the object would show the old ones beside the live details.
  auto dto = toDTO(l);
  dto["live_details"] = std::move(*live);
  http::Success(c, 200, std::move(dto), "OK");
}

// Both "no agent" returns come before the release, so the turn is given back only when a caller
// has an agent to talk to. The root is computed here as well, which spares callers another look at
// the site.
template <class R>
Result<typename InstallToolHandler<R>::LiveRead> InstallToolHandler<R>::openLiveRead(const Loaded& l) {
  if (!l.site) return fail("no agent");
  auto client = agentForServerIDBackground(l.site->ServerID);
  if (!client) return fail("no agent");
  LiveRead at{std::move(client), installDocumentRoot(l.rec, *l.site)};
  RequestScope::release();
  return at;
}

// The database is written first and the loaded record follows only on success, so the two don't
// drift apart when the statement fails.
template <class R>
void InstallToolHandler<R>::storeFigures(R& rec, const db::Sets& sets) {
  // What a read found out; the installation itself did not change, so updated_at stays.
  if (!db_.template updateColumns<R>(rec.ID, sets)) return;
  for (const auto& s : sets) {
    // Each entry must hold a plain value of the type its column expects: a TimePoint for
    // "updated_at", a string for title, URL and version, a 64-bit integer for the counts. Any
    // other content makes std::get throw, and that after the row was already written.
    const auto& v = std::get<db::Value>(s.value);
    if (s.column == "updated_at") rec.UpdatedAt = std::get<TimePoint>(v);
    else if (s.column == "site_title") rec.SiteTitle = std::get<std::string>(v);
    else if (s.column == "site_url") rec.SiteURL = std::get<std::string>(v);
    else if (s.column == tool_.version.key) rec.*tool_.version.field = std::get<std::string>(v);
    // The table's keys serve as column names here as well as answer keys, so the two must stay
    // equal. A column that matches nothing is stored but not copied into `rec`.
    for (const auto& k : tool_.counts)
      if (s.column == k.key) rec.*k.field = std::get<std::int64_t>(v);
  }
}

template <class R>
std::optional<InstallTarget<R>> InstallToolHandler<R>::openInstallTarget(http::Context& c, std::uint64_t customerID,
                                                                          const BeforeSite& beforeSite,
                                                                          const std::function<bool()>& beforeAgent) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return std::nullopt;
  // Runs before the site is required, which is the one chance to deal with an installation whose
  // site is gone; after requireSite such a record has already been answered with 404.
  if (beforeSite && !beforeSite(c, *l)) return std::nullopt;
  const InstallSite* site = requireSite(c, *l);
  if (!site) return std::nullopt;
  // The last point at which an operation can refuse without an agent having been looked up.
  if (beforeAgent && !beforeAgent()) return std::nullopt;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return std::nullopt;
  // `site` isn't used after this move; the target's site() reads from the record it now owns.
  return InstallTarget<R>{std::move(*l), std::move(client)};
}

// Works in the order agent uninstall, databases, row. The hook passed to openInstallTarget covers
// the case without a site completely, and its false return then ends this method through the empty
// target.
template <class R>
void InstallToolHandler<R>::removeInstallation(http::Context& c, std::uint64_t customerID) {
  const std::string_view tool = tool_.logName;
  auto t = openInstallTarget(c, customerID, [&](http::Context& cc, Loaded& l) {
    // True lets the normal road continue to the site and its agent.
    if (l.site) return true;
    // Its site is gone, and with it the server and files it was on: the row goes alone.
    if (auto st = db_.template remove<R>(l.rec.ID); !st) {
      http::Failure(cc, 500, st.error().msg, "Datenbankfehler");
      return false;
    }
    log::warn(fmt::format("{} delete: site gone, record removed alone", tool),
              {{"install_id", l.rec.ID}, {"site_id", l.rec.SiteID}});
    http::Success(cc, 200, nullptr, tool_.removed);
    return false;
  });
  if (!t) return;
  const auto& rec = t->l.rec;
  const auto& cancel = c.Request().cancel;
  RequestScope::release();
  // The table holds a pointer to a member function, so the same line serves both tools. A failed
  // call is only logged, which lets an installation be removed from the panel even when its server
  // doesn't respond.
  if (auto st = ((*t->agent).*tool_.uninstall)(cancel, t->site().LinuxUsername, installDocumentRoot(rec, t->site()),
                                                rec.*tool_.path.field);
      !st)
    log::warn(fmt::format("{} uninstall on agent failed", tool), {{"install_id", rec.ID}, {"error", st.error()}});

  // The row being removed is still stored at this point, so `id <> $2` keeps it from counting
  // itself. With two installations of the tool on the site the count is 1 and the databases stay;
  // with one it is 0 and they go.
  auto others = db_.template count<R>(db::where("site_id = $1 AND id <> $2", rec.SiteID, rec.ID));
  if (others && *others > 0) {
    log::info(fmt::format("{} delete: keeping databases", tool), {{"remaining_installs", *others}});
  } else {
    auto dbs = installAutoDatabases(db_, rec.CustomerID, tool_.dbCode, rec.SiteID);
    // A failed lookup gives an empty list, so the loop is skipped and the removal goes on to the
    // row.
    for (const auto& d : dbs ? *dbs : std::vector<models::Database>{}) {
      // Repeated in each round, since a database statement lies between one agent call and the
      // next.
      RequestScope::release();
      if (auto st = t->agent->DeleteDatabase(cancel, d.Name, d.DBUser); !st)
        log::warn(fmt::format("{} delete: agent db removal failed", tool), {{"db", d.Name}, {"error", st.error()}});
      if (auto st = db_.template remove<models::Database>(d.ID); !st)
        log::warn(fmt::format("{} delete: panel db record removal failed", tool),
                  {{"db", d.Name}, {"error", st.error()}});
      log::info(fmt::format("{} delete: database removed", tool), {{"db", d.Name}});
    }
  }
  // The row goes last. If this delete fails the record is still there, and a repeated request can
  // run through again because agent failures don't stop it.
  if (auto st = db_.template remove<R>(rec.ID); !st) return http::Failure(c, 500, st.error().msg, "Datenbankfehler");
  log::info(fmt::format("{} removed", tool), {{"install_id", rec.ID}});
  http::Success(c, 200, nullptr, tool_.removed);
}

// ---- staging copies ----

template <class R>
void InstallToolHandler<R>::answerStagingCopies(http::Context& c, std::uint64_t customerID) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  // No customer filter is needed here: the parent was loaded under it. An installation without
  // copies answers 200 with an empty array.
  auto copies = db_.template list<R>(db::where("staging_of_id = $1", l->rec.ID));
  if (!copies) return http::Failure(c, 500, copies.error().msg, "Staging-Umgebungen konnten nicht geladen werden");
  boost::json::array out;
  for (const auto& s : *copies)
    out.emplace_back(boost::json::object{{"id", s.ID},
                                         {"staging_url", s.SiteURL},
                                         {"site_domain", s.StagingDomain},
                                         {"document_root", s.StagingPath},
                                         {"db_name", s.StagingDBName},
                                         {"nginx_config", s.StagingNginxConfig},
                                         {"created_at", formatRFC3339UTC(s.CreatedAt)}});
  http::Success(c, 200, std::move(out), "OK");
}

template <class R>
void InstallToolHandler<R>::removeStagingCopy(http::Context& c, const Loaded& parent, std::uint64_t stagingID) {
  // Both conditions matter: the id of a copy that belongs to another installation finds nothing
  // and ends in the 404, so a caller can't reach it through this parent.
  auto copy = db_.template first<R>(db::where("id = $1 AND staging_of_id = $2", stagingID, parent.rec.ID));
  if (!copy) {
    if (copy.error().is(db::kNotFound)) return http::Failure(c, 404, "not found", "Staging-Umgebung nicht gefunden");
    return http::Failure(c, 500, copy.error().msg, "Datenbankfehler");
  }
  // Agent and Linux user come from the parent's site, not from the copy's record.
  const InstallSite* site = requireSite(c, parent);
  if (!site) return;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return;
  RequestScope::release();
  // Unlike removeInstallation, an agent failure stops here with 502 and keeps the row, so the copy
  // stays listed and its removal can be tried again.
  if (auto st = tool_.deleteStaging(*client, c.Request().cancel, *copy, site->LinuxUsername); !st) {
    log::error(fmt::format("agent {} failed", tool_.deleteStagingCall), {{"staging_id", copy->ID}, {"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "Staging-Löschung fehlgeschlagen");
  }
  // The copy is already gone from the server, so a failure to delete its row is logged and the
  // answer stays 200.
  if (auto st = db_.template remove<R>(copy->ID); !st)
    log::error(fmt::format("failed to delete {}staging install record", tool_.stagingLog),
               {{"id", copy->ID}, {"error", st.error()}});
  log::info(fmt::format("{}staging environment deleted", tool_.stagingLog),
            {{"staging_id", copy->ID}, {"parent_id", parent.rec.ID}});
  http::Success(c, 200, nullptr, "Staging-Umgebung gelöscht");
}

// Loads two records under the same customer filter, first the copy named in the path and then the
// live installation it points to. Site and agent are those of the live one, since that is where
// the push arrives.
template <class R>
std::optional<typename InstallToolHandler<R>::PushTarget> InstallToolHandler<R>::openPushTarget(
    http::Context& c, std::uint64_t customerID, const std::function<bool()>& readBody) {
  auto copy = loadInstallByPath(c, customerID);
  if (!copy) return std::nullopt;
  if (!copy->rec.StagingOfID) {
    http::Failure(c, 400, "not a staging install", "Diese Installation ist keine Staging-Umgebung");
    return std::nullopt;
  }
  auto live = loadInstall(c, *copy->rec.StagingOfID, customerID);
  if (!live) return std::nullopt;
  // Called without a check for emptiness, so a caller must pass a real function here, unlike the
  // optional hooks of openInstallTarget. It runs after both loads, so a missing installation is
  // answered before a bad body.
  if (!readBody()) return std::nullopt;
  const InstallSite* site = requireSite(c, *live);
  if (!site) return std::nullopt;
  auto client = agentForServerID(c, site->ServerID);
  if (!client) return std::nullopt;
  return PushTarget{std::move(*copy), std::move(*live), std::move(client)};
}

// ---- discovery ----

template <class R>
agent::ClientPtr InstallToolHandler<R>::scanAgentFor(const models::Site& site, std::string_view root,
                                                     std::string_view scanLog, std::string_view nulSkip) {
  // readScanSites turns a NULL server_id into 0, so this is where sites without a server drop out.
  if (!resolver_ || site.ServerID == 0) {
    log::info(fmt::format("{}: skip site (no resolver or serverID=0)", scanLog),
              {{"site_id", site.ID}, {"domain", site.Domain}});
    return nullptr;
  }
  if (site.LinuxUsername.find('\0') != std::string::npos || root.find('\0') != std::string_view::npos) {
    log::warn(fmt::format("{}: skip site ({})", scanLog, nulSkip), {{"site_id", site.ID}});
    return nullptr;
  }
  auto client = resolver_->ForServer(site.ServerID);
  if (!client) {
    log::warn(fmt::format("{}: cannot resolve agent for site", scanLog), {{"site_id", site.ID}, {"error", client.error()}});
    return nullptr;
  }
  return *client;
}

// ---- lists and details ----

template <class R>
void InstallToolHandler<R>::refreshUncachedCounts(std::vector<Loaded> records) {
  // Copies of what the task needs: it outlives the request.
  backgroundPool().submit([db = db_, resolver = resolver_, stop = stop_, refreshing = refreshing_,
                           uncached = tool_.uncached, figures = tool_.backgroundFigures, path = tool_.path.field,
                           records = std::move(records)]() mutable {
    // The lambda captures copies and shared pointers but not `this`, so it doesn't depend on the
    // handler staying alive.
    for (const auto& l : records) {
      // Checked between records, so shutdown has to wait for one read at most; that read gets a
      // child of the same token.
      if (stop.cancelled()) return;
      // One figure of 1 or more is proof of an earlier read: 0 and 5 is skipped, 0 and 0 is read.
      // A record whose true figures are both 0 is therefore read again with each admin list.
      if (l.rec.*uncached[0] >= 1 || l.rec.*uncached[1] >= 1 || !l.site) continue;
      if (!refreshing->claim(l.rec.ID)) continue;  // another list's task is on it
      if (auto client = silentAgentForServer(resolver.get(), l.site->ServerID)) {
        if (auto sets = figures(*client, stop.child(), l.site->LinuxUsername, installDocumentRoot(l.rec, *l.site),
                                l.rec.*path))
          (void)db.updateColumns<R>(l.rec.ID, *sets);  // a list's read: updated_at stays
      }
      // Reached after a missing agent or a failed read too, otherwise the id would stay claimed
      // and later lists would pass it over.
      refreshing->release(l.rec.ID);
    }
  });
}

template <class R>
void InstallToolHandler<R>::AdminList(http::Context& c) {
  // nullopt means the installations of all customers, and the empty subscription means no filter
  // on it.
  auto shown = answerInstallList<R>(c, db_, tool_.list, std::nullopt, {}, [&](const Loaded& l) { return toDTO(l); });
  onListShown(shown);
  // Must come after onListShown, because the records are moved into the task.
  refreshUncachedCounts(std::move(shown));
}

template <class R>
void InstallToolHandler<R>::CustomerList(http::Context& c) {
  std::uint64_t customerID = 0;
  // Counted::No checks the toolkit permission without the installation count, as looking at a list
  // adds nothing.
  if (!passToolGate(c, db_, tool_.kit, Counted::No, &customerID, kNoCustomerRecord)) return;
  auto shown = answerInstallList<R>(c, db_, tool_.list, customerID, c.Query("subscription_id"),
                                    [&](const Loaded& l) { return toDTO(l); });
  onListShown(shown);
}

template <class R>
void InstallToolHandler<R>::answerDetail(http::Context& c, std::uint64_t customerID, std::string_view failureLog) {
  answerInstallDetail(
      c, [&](http::Context& cc, std::uint64_t id) { return loadInstall(cc, id, customerID); },
      [&](const Loaded& l) { return toDTO(l); }, [&](http::Context& cc, Loaded& l) { return refreshFromAgent(cc, l); },
      failureLog);
}

template <class R>
void InstallToolHandler<R>::AdminGet(http::Context& c) {
  // Customer id 0 switches the customer filter off, so the admin reaches any installation.
  answerDetail(c, 0, tool_.detailFailureLog);
}

template <class R>
void InstallToolHandler<R>::CustomerGet(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, tool_.kit, Counted::No, &customerID)) return;
  // The formatted text is a temporary that lives until this call returns; answerDetail takes a
  // view of it and must not keep that for later.
  answerDetail(c, customerID, fmt::format("{} (customer)", tool_.detailFailureLog));
}

// The member bodies live in this file, so a further record type needs its own line here and the
// matching extern line in the header, or its handler won't link.
template class InstallToolHandler<models::WordPressInstallation>;
template class InstallToolHandler<models::JoomlaInstallation>;

}  // namespace hd::handlers
