#include "handlers/joomla/joomla.hpp"

#include <chrono>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/rfc3339.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/installer/install_list.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

JoomlaHandler::JoomlaHandler(db::DB db, agent::ResolverPtr resolver, crypto::Key encKey, CancelToken stop,
                             std::shared_ptr<InstallerTasks> tasks)
    : db_(std::move(db)),
      resolver_(std::move(resolver)),
      encKey_(std::move(encKey)),
      stop_(std::move(stop)),
      tasks_(std::move(tasks)) {}

agent::ClientPtr JoomlaHandler::joomlaAgentForServerID(http::Context& c, std::uint64_t serverID) {
  return agentForServerID(c, resolver_.get(), serverID);
}

agent::ClientPtr JoomlaHandler::joomlaAgentForServerIDBackground(std::uint64_t serverID) {
  return silentAgentForServer(resolver_.get(), serverID);
}

std::optional<LoadedJoomla> JoomlaHandler::loadJoomlaInstall(http::Context& c, std::uint64_t id,
                                                             std::uint64_t customerID) {
  return loadInstallation<models::JoomlaInstallation>(c, db_, id, customerID, kJoomlaNotFound);
}

std::optional<std::uint64_t> JoomlaHandler::resolveJoomlaCustomerID(http::Context& c) {
  return resolveToolCustomerID(c, db_, kNoCustomer);
}

boost::json::object JoomlaHandler::toJoomlaDTO(const LoadedJoomla& l, bool withPassword) const {
  const auto& r = l.rec;
  boost::json::object o;
  o["id"] = r.ID;
  o["site_id"] = r.SiteID;
  o["subscription_id"] = r.SubscriptionID;
  o["customer_id"] = r.CustomerID;
  o["customer_name"] = installCustomerName(l.customer);
  o["site_domain"] = l.site ? l.site->Domain : std::string();
  o["joomla_path"] = r.JoomlaPath;
  o["joomla_version"] = r.JoomlaVersion;
  o["site_title"] = r.SiteTitle;
  o["site_url"] = r.SiteURL;
  o["admin_user"] = r.AdminUser;
  o["admin_email"] = r.AdminEmail;
  if (withPassword && !r.AdminPasswordEnc.empty()) {
    if (auto pw = crypto::Decrypt(encKey_, r.AdminPasswordEnc); pw && !pw->empty()) o["admin_password"] = *pw;
  }
  o["auto_update_core"] = r.AutoUpdateCore;
  o["auto_update_extensions"] = r.AutoUpdateExtensions;
  o["extension_count"] = r.ExtensionCount;
  o["template_count"] = r.TemplateCount;
  o["extension_updates"] = r.ExtensionUpdates;
  o["status"] = r.Status;
  o["staging_of_id"] = r.StagingOfID ? boost::json::value(*r.StagingOfID) : boost::json::value(nullptr);
  o["created_at"] = formatRFC3339UTC(r.CreatedAt);
  o["updated_at"] = formatRFC3339UTC(r.UpdatedAt);
  return o;
}

namespace {

// Extensions whose "update" is exactly "available".
std::int64_t joomlaUpdatesOf(const std::vector<agent::JoomlaExtension>& entries) {
  std::int64_t n = 0;
  for (const auto& e : entries)
    if (e.Update == "available") ++n;
  return n;
}

// The refreshed figures as one statement's columns.
db::Sets joomlaFigures(const agent::JoomlaDetails& d) {
  return {{"joomla_version", d.JoomlaVersion},
          {"site_title", d.SiteTitle},
          {"site_url", d.SiteURL},
          {"extension_count", static_cast<std::int64_t>(d.Extensions.size())},
          {"template_count", static_cast<std::int64_t>(d.Templates.size())},
          {"extension_updates", joomlaUpdatesOf(d.Extensions)}};
}

}  // namespace

Result<boost::json::object> JoomlaHandler::refreshJoomlaFromAgent(http::Context& c, LoadedJoomla& l) {
  if (!l.site) return fail("no agent");
  auto client = joomlaAgentForServerIDBackground(l.site->ServerID);
  if (!client) return fail("no agent");
  const std::string root = installDocumentRoot(l.rec, *l.site);
  RequestScope::release();
  auto d = client->JoomlaGetDetails(c.Request().cancel, l.site->LinuxUsername, root, l.rec.JoomlaPath);
  if (!d) return failWrap("agent JoomlaGetDetails", d.error());
  auto extensions = agent::wire::encode(d->Extensions);
  auto templates = agent::wire::encode(d->Templates);
  if (!extensions || !templates) return failWrap("agent JoomlaGetDetails", extensions ? templates.error() : extensions.error());

  auto& r = l.rec;
  const auto now = std::chrono::floor<std::chrono::microseconds>(hd::now());
  auto sets = joomlaFigures(*d);
  sets.emplace_back("updated_at", TimePoint(now));
  if (db_.updateFields<models::JoomlaInstallation>(r.ID, sets)) {
    r.JoomlaVersion = d->JoomlaVersion;
    r.SiteTitle = d->SiteTitle;
    r.SiteURL = d->SiteURL;
    r.ExtensionCount = static_cast<std::int64_t>(d->Extensions.size());
    r.TemplateCount = static_cast<std::int64_t>(d->Templates.size());
    r.ExtensionUpdates = joomlaUpdatesOf(d->Extensions);
    r.UpdatedAt = now;
  }
  return boost::json::object{{"joomla_version", d->JoomlaVersion}, {"site_url", d->SiteURL},
                             {"site_title", d->SiteTitle},         {"core_update", d->CoreUpdate},
                             {"extensions", std::move(*extensions)}, {"templates", std::move(*templates)}};
}

// ---- lists and details ----

namespace {

const InstallListSpec kJoomlaList{
    "joomla_installations",
    "joomla_search",
    {"sites.domain", "joomla_installations.joomla_version", "joomla_installations.site_title"},
    {"sites.domain", "joomla_installations.site_title"},
    joomlaSortColumns};

}  // namespace

void JoomlaHandler::refreshUncachedJoomlaCounts(std::vector<LoadedJoomla> records) {
  backgroundPool().submit([db = db_, resolver = resolver_, stop = stop_, refreshing = refreshing_,
                           records = std::move(records)]() mutable {
    for (const auto& l : records) {
      if (stop.cancelled()) return;
      if (l.rec.ExtensionCount >= 1 || l.rec.TemplateCount >= 1 || !l.site) continue;
      if (!refreshing->claim(l.rec.ID)) continue;  // another list's task is on it
      if (auto client = silentAgentForServer(resolver.get(), l.site->ServerID)) {
        auto d = client->JoomlaGetDetails(stop.child(), l.site->LinuxUsername, installDocumentRoot(l.rec, *l.site),
                                          l.rec.JoomlaPath);
        if (d) (void)db.updateFields<models::JoomlaInstallation>(l.rec.ID, joomlaFigures(*d));
      }
      refreshing->release(l.rec.ID);
    }
  });
}

void JoomlaHandler::AdminList(http::Context& c) {
  auto shown = answerInstallList<models::JoomlaInstallation>(c, db_, kJoomlaList, std::nullopt, {},
                                                             [&](const LoadedJoomla& l) { return toJoomlaDTO(l); });
  refreshUncachedJoomlaCounts(std::move(shown));
}

void JoomlaHandler::CustomerList(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID, kNoCustomerRecord)) return;
  answerInstallList<models::JoomlaInstallation>(c, db_, kJoomlaList, customerID, c.Query("subscription_id"),
                                                [&](const LoadedJoomla& l) { return toJoomlaDTO(l); });
}

void JoomlaHandler::answerDetail(http::Context& c, std::uint64_t customerID, std::string_view failureLog) {
  answerInstallDetail(
      c, [&](http::Context& cc, std::uint64_t id) { return loadJoomlaInstall(cc, id, customerID); },
      [&](const LoadedJoomla& l) { return toJoomlaDTO(l); },
      [&](http::Context& cc, LoadedJoomla& l) { return refreshJoomlaFromAgent(cc, l); }, failureLog);
}

void JoomlaHandler::AdminGet(http::Context& c) { answerDetail(c, 0, "failed to get live joomla details"); }

void JoomlaHandler::CustomerGet(http::Context& c) {
  std::uint64_t customerID = 0;
  if (!passToolGate(c, db_, kToolkit, Counted::No, &customerID)) return;
  answerDetail(c, customerID, "failed to get live joomla details (customer)");
}

}  // namespace hd::handlers
