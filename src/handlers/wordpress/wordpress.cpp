/*
 * Supplies the WordPress side of a tool handler whose common work lies in InstallToolHandler,
 * which is driven by the table kWordPressTool. A live read asks the site's agent for details,
 * enriches plugins and themes through directory_, stores the resulting figures and returns the
 * full lists. The table's own figures read shares wpFigures with it but does without the
 * vulnerability count. Screenshot refreshes run apart from this, as background tasks grouped by
 * server.
 */
#include "handlers/wordpress/wordpress.hpp"

#include <chrono>
#include <map>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/installer/install_list.hpp"
#include "http/context.hpp"

namespace hd::handlers {

namespace {

// The figures of a read, as the lists' background refresh writes them.
db::Sets wpFigures(const agent::WPDetails& d) {
  // Each key names the field to store. The sizes are cast because they are unsigned, while the
  // values are stored as signed 64-bit integers. The vulnerability count is left out because it
  // needs enriched plugins, which a plain read does not have.
  return {{"wp_version", d.WPVersion},
          {"site_title", d.SiteTitle},
          {"site_url", d.SiteURL},
          {"plugin_count", static_cast<std::int64_t>(d.Plugins.size())},
          {"theme_count", static_cast<std::int64_t>(d.Themes.size())},
          {"plugin_updates", installUpdatesOf(d.Plugins)},
          {"theme_updates", installUpdatesOf(d.Themes)}};
}

// Known vulnerabilities over the enriched plugins (themes do not count).
std::int64_t wpVulnerabilitiesOf(const boost::json::array& plugins) {
  // A plugin without "risk", or whose "vulnerabilities" is no array, adds nothing: one plugin with
  // two entries and one without "risk" give 2. Elements and any "risk" present must be objects,
  // since as_object throws otherwise.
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

// Errors from opening the read or from the agent return before storeFigures, so a failed read
// leaves the stored figures as they were. The request's cancel token goes to the agent call and to
// both enrichments.
Result<boost::json::object> WordPressHandler::refreshFromAgent(http::Context& c, LoadedWordPress& l) {
  auto at = openLiveRead(l);
  if (!at) return std::unexpected(at.error());
  auto d = at->agent->WPGetDetails(c.Request().cancel, l.site->LinuxUsername, at->root, l.rec.WPPath);
  if (!d) return failWrap("agent WPGetDetails", d.error());
  auto plugins = directory_.enrich(d->Plugins, c.Request().cancel);
  auto themes = directory_.enrich(d->Themes, c.Request().cancel);

  // The request's read adds the vulnerabilities.
  auto sets = wpFigures(*d);
  // Must run before the return statement, which moves plugins into the answer.
  sets.emplace_back("vulnerability_count", wpVulnerabilitiesOf(plugins));
  storeFigures(l.rec, sets);
  return boost::json::object{{"wp_version", d->WPVersion}, {"site_url", d->SiteURL},
                             {"site_title", d->SiteTitle}, {"core_update", d->CoreUpdate},
                             {"plugins", std::move(plugins)}, {"themes", std::move(themes)}};
}

// ---- lists and details ----

namespace {

// Stays above kWordPressTool, which takes it in: objects in one source file are initialised in the
// order of their definition. Columns carry their table name because sites and
// wordpress_installations are used together.
const InstallListTable kWordPressList{
    "wordpress_installations",
    "wordpress_search",
    {"sites.domain", "wordpress_installations.wp_version", "wordpress_installations.site_title"},
    {"sites.domain", "wordpress_installations.site_title"},
    wordpressSortColumns};

using WPRecord = models::WordPressInstallation;
// The entries are positional, so their order must follow the members of InstallToolTable. Names
// are paired with member pointers, which let the shared code reach the fields of WPRecord without
// knowing the type's details.
const InstallToolTable<WPRecord> kWordPressTool{
    kWordPressNotFound,
    WordPressHandler::kToolkit,
    kWordPressList,
    "failed to get live wp details",
    {"wp_path", &WPRecord::WPPath},
    {"wp_version", &WPRecord::WPVersion},
    {{"auto_update_plugins", &WPRecord::AutoUpdatePlugins}, {"auto_update_themes", &WPRecord::AutoUpdateThemes}},
    {{"plugin_count", &WPRecord::PluginCount},
     {"theme_count", &WPRecord::ThemeCount},
     {"plugin_updates", &WPRecord::PluginUpdates},
     {"theme_updates", &WPRecord::ThemeUpdates},
     {"vulnerability_count", &WPRecord::VulnerabilityCount}},
    {{"migrated_from", &WPRecord::MigratedFrom}},
    {&WPRecord::PluginCount, &WPRecord::ThemeCount},
    // without the plugin directory's risk data
    installFiguresRead<&agent::WordPressOperations::WPGetDetails, wpFigures>,
    "wordpress",
    "WordPress entfernt",
    "wp",
    &agent::WordPressOperations::WPUninstall,
    "",
    "WPDeleteStaging",
    [](const agent::Client& a, const CancelToken& cancel, const WPRecord& copy, std::string_view user) {
      // Path, database name and nginx configuration come from the record; the user is passed in by
      // the caller and copied into a string of its own.
      return a.WPDeleteStaging(
          cancel, {copy.StagingPath, copy.StagingDBName, copy.StagingNginxConfig, std::string(user)});
    }};

}  // namespace

WordPressHandler::WordPressHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop,
                                   std::shared_ptr<InstallerTasks> tasks)
    : InstallToolHandler(kWordPressTool, std::move(db), std::move(resolver), std::move(encKey), std::move(stop),
                         std::move(tasks)) {}

void WordPressHandler::refreshScreenshots(const std::vector<LoadedWordPress>& records) {
  // Grouped by server in list order; one call per server, each on a task of its own.
  std::map<std::uint64_t, std::vector<agent::ScreenshotSite>> groups;
  for (const auto& l : records) {
    // Records without a site, user or domain are skipped, as the agent call is built from these
    // values.
    if (!l.site || l.site->LinuxUsername.empty() || l.site->Domain.empty()) continue;
    groups[l.site->ServerID].push_back({l.site->LinuxUsername, l.site->Domain, l.rec.WPPath});
  }
  for (auto& [serverID, sites] : groups) {
    // The task can outlive this call, so it holds its own copies of the resolver and stop token
    // and takes the site list over by move. Records on servers 2, 1 and 2 give two tasks, the one
    // for server 2 with two sites.
    backgroundPool().submit([resolver = resolver_, stop = stop_, serverID, sites = std::move(sites)] {
      // The stop may have come while the task was waiting in the pool.
      if (stop.cancelled()) return;
      auto client = silentAgentForServer(resolver.get(), serverID);
      // Without a client this server's group is dropped; the other servers have tasks of their own
      // and go on.
      if (!client) return;
      if (auto st = client->RefreshScreenshots(stop.child(), sites); !st)
        log::warn("failed to trigger screenshot refresh", {{"server_id", serverID}, {"error", st.error()}});
    });
  }
}

}  // namespace hd::handlers
