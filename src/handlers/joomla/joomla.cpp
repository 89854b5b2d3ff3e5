/*
 * Fills the installers' shared frame with what is particular to Joomla: tables, messages, pairs of
 * column and member, and agent calls. The constructor hands this table to the base class, which
 * works from it. A live refresh reads the details from the agent, stores the derived figures on
 * the row and answers with the full lists. The figures come from one function that the table also
 * names, so both uses write the same columns.
 */
#include "handlers/joomla/joomla.hpp"

#include <chrono>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/installer/install_list.hpp"
#include "http/context.hpp"

namespace hd::handlers {

namespace {

// The refreshed figures as one statement's columns.
db::Sets joomlaFigures(const agent::JoomlaDetails& d) {
  // The row keeps counts, not the lists themselves: 12 extensions are stored as 12, and their
  // names appear only in the live answer.
  return {{"joomla_version", d.JoomlaVersion},
          {"site_title", d.SiteTitle},
          {"site_url", d.SiteURL},
          {"extension_count", static_cast<std::int64_t>(d.Extensions.size())},
          {"template_count", static_cast<std::int64_t>(d.Templates.size())},
          {"extension_updates", installUpdatesOf(d.Extensions)}};
}

}  // namespace

// Both lists are encoded before anything is stored, so a failure up to that point leaves the row's
// figures untouched. The core update is answered but is not among the stored figures.
Result<boost::json::object> JoomlaHandler::refreshFromAgent(http::Context& c, LoadedJoomla& l) {
  auto at = openLiveRead(l);
  if (!at) return std::unexpected(at.error());
  auto d = at->agent->JoomlaGetDetails(c.Request().cancel, l.site->LinuxUsername, at->root, l.rec.JoomlaPath);
  if (!d) return failWrap("agent JoomlaGetDetails", d.error());
  auto extensions = agent::wire::encode(d->Extensions);
  auto templates = agent::wire::encode(d->Templates);
  if (!extensions || !templates) return failWrap("agent JoomlaGetDetails", extensions ? templates.error() : extensions.error());

  auto sets = joomlaFigures(*d);
  storeFigures(l.rec, sets);
  return boost::json::object{{"joomla_version", d->JoomlaVersion}, {"site_url", d->SiteURL},
                             {"site_title", d->SiteTitle},         {"core_update", d->CoreUpdate},
                             {"extensions", std::move(*extensions)}, {"templates", std::move(*templates)}};
}

// ---- lists and details ----

namespace {

// Must stay above `kJoomlaTool`, whose initializer uses it: objects of one source file are
// initialized in the order of their definitions.
const InstallListTable kJoomlaList{
    "joomla_installations",
    "joomla_search",
    {"sites.domain", "joomla_installations.joomla_version", "joomla_installations.site_title"},
    {"sites.domain", "joomla_installations.site_title"},
    joomlaSortColumns};

using JoomlaRecord = models::JoomlaInstallation;
// The entries go by position. Several neighbours are plain strings, so two of them swapped would
// still compile and show up only as a wrong text or name at run time.
const InstallToolTable<JoomlaRecord> kJoomlaTool{
    kJoomlaNotFound,
    JoomlaHandler::kToolkit,
    kJoomlaList,
    "failed to get live joomla details",
    {"joomla_path", &JoomlaRecord::JoomlaPath},
    {"joomla_version", &JoomlaRecord::JoomlaVersion},
    {{"auto_update_extensions", &JoomlaRecord::AutoUpdateExtensions}},
    {{"extension_count", &JoomlaRecord::ExtensionCount},
     {"template_count", &JoomlaRecord::TemplateCount},
     {"extension_updates", &JoomlaRecord::ExtensionUpdates}},
    {},
    {&JoomlaRecord::ExtensionCount, &JoomlaRecord::TemplateCount},
    installFiguresRead<&agent::AppOperations::JoomlaGetDetails, joomlaFigures>,
    "joomla",
    "Joomla entfernt",
    "jm",
    &agent::AppOperations::JoomlaUninstall,
    "joomla ",
    "JoomlaDeleteStaging",
    [](const agent::Client& a, const CancelToken& cancel, const JoomlaRecord& copy, std::string_view user) {
      // Everything the removal needs comes from the copy's own row, apart from the system user.
      return a.JoomlaDeleteStaging(cancel, copy.StagingPath, copy.StagingDBName, copy.StagingNginxConfig, user);
    }};

}  // namespace

JoomlaHandler::JoomlaHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop,
                             std::shared_ptr<InstallerTasks> tasks)
    : InstallToolHandler(kJoomlaTool, std::move(db), std::move(resolver), std::move(encKey), std::move(stop),
                         std::move(tasks)) {}

}  // namespace hd::handlers
