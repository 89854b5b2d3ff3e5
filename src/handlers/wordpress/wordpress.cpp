#include "handlers/wordpress/wordpress.hpp"

#include <chrono>
#include <map>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/tables.hpp"
#include "core/worker_pool.hpp"
#include "handlers/installer/install_list.hpp"
#include "handlers/quota_check.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

WordPressHandler::WordPressHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop,
                                   std::shared_ptr<InstallerTasks> tasks)
    : db_(std::move(db)),
      resolver_(std::move(resolver)),
      encKey_(std::move(encKey)),
      stop_(std::move(stop)),
      tasks_(std::move(tasks)) {}

agent::ClientPtr WordPressHandler::agentForServerID(http::Context& c, std::uint64_t serverID) {
  return handlers::agentForServerID(c, resolver_.get(), serverID);
}

agent::ClientPtr WordPressHandler::agentForServerIDBackground(std::uint64_t serverID) {
  return silentAgentForServer(resolver_.get(), serverID);
}

std::optional<LoadedWordPress> WordPressHandler::loadInstall(http::Context& c, std::uint64_t id,
                                                             std::uint64_t customerID) {
  return loadInstallation<models::WordPressInstallation>(c, db_, id, customerID, kWordPressNotFound);
}

std::optional<std::uint64_t> WordPressHandler::resolveCustomerID(http::Context& c) {
  return resolveToolCustomerID(c, db_, kNoCustomer);
}

boost::json::object WordPressHandler::toDTO(const LoadedWordPress& l, bool withPassword) const {
  const auto& r = l.rec;
  boost::json::object o;
  o["id"] = r.ID;
  o["site_id"] = r.SiteID;
  o["subscription_id"] = r.SubscriptionID;
  o["customer_id"] = r.CustomerID;
  o["customer_name"] = installCustomerName(l.customer);
  o["site_domain"] = l.site ? l.site->Domain : std::string();
  o["wp_path"] = r.WPPath;
  o["wp_version"] = r.WPVersion;
  o["site_title"] = r.SiteTitle;
  o["site_url"] = r.SiteURL;
  o["admin_user"] = r.AdminUser;
  o["admin_email"] = r.AdminEmail;
  if (withPassword && !r.AdminPasswordEnc.empty()) {
    if (auto pw = crypto::Decrypt(encKey_, r.AdminPasswordEnc); pw && !pw->empty()) o["admin_password"] = *pw;
  }
  o["auto_update_core"] = r.AutoUpdateCore;
  o["auto_update_plugins"] = r.AutoUpdatePlugins;
  o["auto_update_themes"] = r.AutoUpdateThemes;
  o["plugin_count"] = r.PluginCount;
  o["theme_count"] = r.ThemeCount;
  o["plugin_updates"] = r.PluginUpdates;
  o["theme_updates"] = r.ThemeUpdates;
  o["vulnerability_count"] = r.VulnerabilityCount;
  o["status"] = r.Status;
  o["staging_of_id"] = r.StagingOfID ? boost::json::value(*r.StagingOfID) : boost::json::value(nullptr);
  o["migrated_from"] = r.MigratedFrom;
  o["created_at"] = formatRFC3339UTC(r.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(r.UpdatedAt);
  return o;
}

namespace {

// Entries whose "update" is exactly "available".
std::int64_t wpUpdatesOf(const std::vector<agent::WPPlugin>& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries)
    if (e.Update == "available") ++n;
  return n;
}

// Known vulnerabilities over the enriched plugins (themes do not count).
std::int64_t wpVulnerabilitiesOf(const boost::json::array& plugins) {
  std::int64_t n = 0;
  for (const auto& p : plugins) {
    const auto* risk = p.as_object().if_contains("risk");
    if (!risk) continue;
    if (const auto* v = risk->as_object().if_contains("vulnerabilities"); v && v->is_array())
      n += static_cast<std::int64_t>(v->as_array().size());
  }
  return n;
}

}  // namespace

Result<boost::json::object> WordPressHandler::refreshFromAgent(http::Context& c, LoadedWordPress& l) {
  if (!l.site) return fail("no agent");
  auto client = agentForServerIDBackground(l.site->ServerID);
  if (!client) return fail("no agent");
  const std::string root = installDocumentRoot(l.rec, *l.site);
  RequestScope::release();
  auto d = client->WPGetDetails(c.Request().cancel, l.site->LinuxUsername, root, l.rec.WPPath);
  if (!d) return failWrap("agent WPGetDetails", d.error());
  auto plugins = directory_.enrich(d->Plugins, c.Request().cancel);
  auto themes = directory_.enrich(d->Themes, c.Request().cancel);

  auto& r = l.rec;
  const auto now = std::chrono::floor<std::chrono::microseconds>(hd::now());
  const std::int64_t pluginUpdates = wpUpdatesOf(d->Plugins), themeUpdates = wpUpdatesOf(d->Themes);
  const std::int64_t vulnerabilities = wpVulnerabilitiesOf(plugins);
  auto st = db_.updateFields<models::WordPressInstallation>(
      r.ID, {{"wp_version", d->WPVersion},
             {"site_title", d->SiteTitle},
             {"site_url", d->SiteURL},
             {"plugin_count", static_cast<std::int64_t>(d->Plugins.size())},
             {"theme_count", static_cast<std::int64_t>(d->Themes.size())},
             {"plugin_updates", pluginUpdates},
             {"theme_updates", themeUpdates},
             {"vulnerability_count", vulnerabilities},
             {"updated_at", TimePoint(now)}});
  if (st) {
    r.WPVersion = d->WPVersion;
    r.SiteTitle = d->SiteTitle;
    r.SiteURL = d->SiteURL;
    r.PluginCount = static_cast<std::int64_t>(d->Plugins.size());
    r.ThemeCount = static_cast<std::int64_t>(d->Themes.size());
    r.PluginUpdates = pluginUpdates;
    r.ThemeUpdates = themeUpdates;
    r.VulnerabilityCount = vulnerabilities;
    r.UpdatedAt = now;
  }
  return boost::json::object{{"wp_version", d->WPVersion}, {"site_url", d->SiteURL},
                             {"site_title", d->SiteTitle}, {"core_update", d->CoreUpdate},
                             {"plugins", std::move(plugins)}, {"themes", std::move(themes)}};
}

// ---- lists and details ----

namespace {

const InstallListSpec kWordPressList{
    "wordpress_installations",
    "wordpress_search",
    {"sites.domain", "wordpress_installations.wp_version", "wordpress_installations.site_title"},
    {"sites.domain", "wordpress_installations.site_title"},
    wordpressSortColumns};

// What the background refreshes need, copied: they outlive the request.
struct WPBackground {
  db::DB db;
  agent::ResolverPtr resolver;
  CancelToken stop;
  std::shared_ptr<RefreshClaims> refreshing;
};

void wpRefreshUncached(WPBackground& bg, const std::vector<LoadedWordPress>& records) {
  for (const auto& l : records) {
    if (bg.stop.cancelled()) return;
    if (l.rec.PluginCount >= 1 || l.rec.ThemeCount >= 1 || !l.site) continue;
    if (!bg.refreshing->claim(l.rec.ID)) continue;  // another list's task is on it
    auto client = silentAgentForServer(bg.resolver.get(), l.site->ServerID);
    if (client) {
      auto d = client->WPGetDetails(bg.stop.child(), l.site->LinuxUsername, installDocumentRoot(l.rec, *l.site),
                                    l.rec.WPPath);
      if (d) {
        (void)bg.db.updateFields<models::WordPressInstallation>(
            l.rec.ID, {{"wp_version", d->WPVersion},
                       {"site_title", d->SiteTitle},
                       {"site_url", d->SiteURL},
                       {"plugin_count", static_cast<std::int64_t>(d->Plugins.size())},
                       {"theme_count", static_cast<std::int64_t>(d->Themes.size())},
                       {"plugin_updates", wpUpdatesOf(d->Plugins)},
                       {"theme_updates", wpUpdatesOf(d->Themes)}});
      }
    }
    bg.refreshing->release(l.rec.ID);
  }
}

}  // namespace

void WordPressHandler::refreshUncachedCounts(std::vector<LoadedWordPress> records) {
  WPBackground bg{db_, resolver_, stop_, refreshing_};
  backgroundPool().submit([bg = std::move(bg), records = std::move(records)]() mutable { wpRefreshUncached(bg, records); });
}

void WordPressHandler::refreshScreenshots(const std::vector<LoadedWordPress>& records) {
  // Grouped by server in list order; one call per server, each on a task of its own.
  std::map<std::uint64_t, std::vector<agent::ScreenshotSite>> groups;
  for (const auto& l : records) {
    if (!l.site || l.site->LinuxUsername.empty() || l.site->Domain.empty()) continue;
    groups[l.site->ServerID].push_back({l.site->LinuxUsername, l.site->Domain, l.rec.WPPath});
  }
  for (auto& [serverID, sites] : groups) {
    backgroundPool().submit([resolver = resolver_, stop = stop_, serverID, sites = std::move(sites)] {
      if (stop.cancelled()) return;
      auto client = silentAgentForServer(resolver.get(), serverID);
      if (!client) return;
      if (auto st = client->RefreshScreenshots(stop.child(), sites); !st)
        log::warn("failed to trigger screenshot refresh", {{"server_id", serverID}, {"error", st.error()}});
    });
  }
}

void WordPressHandler::AdminList(http::Context& c) {
  auto shown = answerInstallList<models::WordPressInstallation>(c, db_, kWordPressList, std::nullopt, {},
                                                                [&](const LoadedWordPress& l) { return toDTO(l); });
  refreshScreenshots(shown);
  refreshUncachedCounts(std::move(shown));
}

void WordPressHandler::CustomerList(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID, kNoCustomerRecord)) return;
  auto shown = answerInstallList<models::WordPressInstallation>(c, db_, kWordPressList, customerID,
                                                                c.Query("subscription_id"),
                                                                [&](const LoadedWordPress& l) { return toDTO(l); });
  refreshScreenshots(shown);
}

void WordPressHandler::answerDetail(http::Context& c, std::uint64_t customerID, std::string_view failureLog) {
  answerInstallDetail(
      c, [&](http::Context& cc, std::uint64_t id) { return loadInstall(cc, id, customerID); },
      [&](const LoadedWordPress& l) { return toDTO(l); },
      [&](http::Context& cc, LoadedWordPress& l) { return refreshFromAgent(cc, l); }, failureLog);
}

void WordPressHandler::AdminGet(http::Context& c) { answerDetail(c, 0, "failed to get live wp details"); }

void WordPressHandler::CustomerGet(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID)) return;
  answerDetail(c, customerID, "failed to get live wp details (customer)");
}

}  // namespace hd::handlers
