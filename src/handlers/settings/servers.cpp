// The managed-server registry: list with live agent state, create, update, delete, agent
// update, placement suggestions and stored metrics.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/settings/server_roles.hpp"
#include "handlers/settings/settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/placement.hpp"
#include "services/site_config.hpp"

namespace hd::handlers {

// Name, host name, agent address and token are required. The other texts may stay empty, and
// CreateServer then fills in defaults for roles, web server and the two tool paths.
struct serverCreateRequest {
  std::string Name;
  std::string Hostname;
  std::string AgentURL;
  std::string AgentToken;
  std::string Webserver;
  std::string Roles;
  std::int64_t MaxAccounts = 0;
  std::string PanelURL;
  std::string PhpMyAdminPath;
  std::string RoundcubePath;
};
HD_BINDING(serverCreateRequest, (Name, "name", "required"), (Hostname, "hostname", "required"),
           (AgentURL, "agent_url", "required"), (AgentToken, "agent_token", "required"),
           (Webserver, "webserver", ""), (Roles, "roles", ""), (MaxAccounts, "max_accounts", ""),
           (PanelURL, "panel_url", ""), (PhpMyAdminPath, "phpmyadmin_path", ""),
           (RoundcubePath, "roundcube_path", ""))

struct serverUpdateRequest {
  // In this request an empty plain string means that the field is left alone, so such a field
  // cannot be cleared through it. The optional members tell "not sent" from a sent empty text,
  // false or 0.
  std::string Name;
  std::string Hostname;
  std::string MailHostname;
  std::string AgentURL;
  std::string AgentToken;
  // Without the optional, a request that leaves out "active" would look like one that sends false
  // and would switch the server off.
  std::optional<bool> Active;
  std::string Webserver;
  std::string Roles;
  std::optional<std::int64_t> MaxAccounts;
  std::optional<std::string> PanelURL;
  std::optional<std::string> PhpMyAdminPath;
  std::optional<std::string> RoundcubePath;
  std::string PanelSSLMode;
  std::string PanelSSLCert;
  std::string PanelSSLKey;
  std::string MailSSLMode;
  std::string MailSSLCert;
  std::string MailSSLKey;
};
HD_BINDING(serverUpdateRequest, (Name, "name", ""), (Hostname, "hostname", ""), (MailHostname, "mail_hostname", ""),
           (AgentURL, "agent_url", ""), (AgentToken, "agent_token", ""), (Active, "active", ""),
           (Webserver, "webserver", ""), (Roles, "roles", ""), (MaxAccounts, "max_accounts", ""),
           (PanelURL, "panel_url", ""), (PhpMyAdminPath, "phpmyadmin_path", ""),
           (RoundcubePath, "roundcube_path", ""), (PanelSSLMode, "panel_ssl_mode", ""),
           (PanelSSLCert, "panel_ssl_cert", ""), (PanelSSLKey, "panel_ssl_key", ""),
           (MailSSLMode, "mail_ssl_mode", ""), (MailSSLCert, "mail_ssl_cert", ""),
           (MailSSLKey, "mail_ssl_key", ""))

namespace {

// Covers all agent calls of one listing together, not each call by itself.
constexpr std::chrono::seconds kServersListAgentDeadline{3};
// Upper bound for agent calls at the same time, with the request's own thread counted in.
constexpr std::size_t kServersListParallel = 16;

// What the answer shows beyond the server row. The default values describe a server about which
// nothing is known, which is what create and update pass.
struct serverLiveState {
  std::string agentVersion;
  std::string referenceVersion;
  // Borrowed, not owned: the metrics must outlive the call that builds the JSON. Null means that
  // there are none.
  const models::ServerMetrics* metrics = nullptr;
  std::int64_t siteCount = 0;
};

// The answer record of list, create and update, keys in their fixed order. Tokens, keys and
// certificates never appear.
boost::json::object serversItemJSON(const models::Server& s, const serverLiveState& live, bool full) {
  boost::json::object o;
  o["id"] = s.ID;
  o["name"] = s.Name;
  o["hostname"] = s.Hostname;
  // Without full, the keys stay in the answer but carry empty text or false, so clients see the
  // same shape from list, create and update.
  o["mail_hostname"] = full ? s.MailHostname : "";
  o["agent_url"] = s.AgentURL;
  // An empty column is shown as nginx, the same default that UpdateServer uses when it compares
  // web servers.
  o["webserver"] = s.Webserver.empty() ? "nginx" : s.Webserver;
  o["panel_ssl_mode"] = full ? s.PanelSSLMode : "";
  o["mail_ssl_mode"] = full ? s.MailSSLMode : "";
  // Reports only whether a certificate is stored, not its text.
  o["has_panel_cert"] = full && !s.PanelSSLCert.empty();
  o["has_mail_cert"] = full && !s.MailSSLCert.empty();
  o["roles"] = s.Roles;
  o["max_accounts"] = s.MaxAccounts;
  o["panel_url"] = s.PanelURL;
  o["phpmyadmin_path"] = s.PhpMyAdminPath;
  o["roundcube_path"] = s.RoundcubePath;
  o["agent_version"] = live.agentVersion;
  // A server counts as reachable if its agent gave a version, so create and update, which do not
  // ask the agent, report false.
  o["reachable"] = !live.agentVersion.empty();
  // Tests for difference, not for order. With reference 2.1 an agent on 2.0 is flagged and one on
  // 2.1 is not; if either version is unknown, the answer is false.
  o["update_available"] =
      !live.referenceVersion.empty() && !live.agentVersion.empty() && live.referenceVersion != live.agentVersion;
  o["active"] = s.Active;
  // Supplies default figures when no metrics exist. It is a named local because m may refer to it
  // until the object is complete.
  const models::ServerMetrics zero;
  const models::ServerMetrics& m = live.metrics ? *live.metrics : zero;
  o["cpu_usage_pct"] = m.CPUUsagePct;
  o["memory_usage_pct"] = m.MemoryUsagePct;
  o["disk_usage_pct"] = m.DiskUsagePct;
  o["disk_total_gb"] = m.DiskTotalGB;
  o["disk_free_gb"] = m.DiskFreeGB;
  o["account_count"] = live.siteCount;
  return o;
}

// Trust on first use: the fingerprint of whatever answers at `url` now.
Result<std::string> serversFetchPin(std::string_view url) { return agent::FetchFingerprint(url); }

}  // namespace

// Loads servers, metrics and site counts, asks the agents for their versions in parallel, then
// joins it all by server id in id order. Only a failed server query ends the request; missing
// metrics, counts or versions leave defaults in the item.
void SettingsHandler::ListServers(http::Context& c) {
  auto servers = db_.list<models::Server>(db::all().orderBy("id ASC"));
  if (!servers) {
    log::error("failed to list servers", {{"error", servers.error()}});
    return http::Failure(c, 500, "internal server error", "Serverliste konnte nicht geladen werden");
  }
  std::unordered_map<std::uint64_t, models::ServerMetrics> metrics;
  if (auto rows = db_.list<models::ServerMetrics>()) {
    for (auto& m : *rows) metrics.emplace(m.ServerID, std::move(m));
  }
  // A count per listed server through the sites' server index: the list costs its servers'
  // sites, never a pass over every site.
  std::unordered_map<std::uint64_t, std::int64_t> siteCounts;
  std::vector<std::uint64_t> ids;
  ids.reserve(servers->size());
  for (const auto& s : *servers) ids.push_back(s.ID);
  // The subquery yields a row with 0 for a server without sites, where a plain join would drop it.
  if (auto rows = db_.query("SELECT x.id, (SELECT count(*) FROM sites WHERE sites.server_id = x.id) "
                            "FROM unnest($1::bigint[]) AS x(id)",
                            {db::idArray(ids)})) {
    for (const auto& r : *rows) siteCounts[r[0].as<std::uint64_t>()] = r[1].as<std::int64_t>();
  }

  // One deadline for every agent call of this listing; the calls run side by side so one
  // hung agent costs the deadline once, not every server after it.
  const CancelToken deadline = c.Request().cancel.withTimeout(kServersListAgentDeadline);
  // One slot per server, at the same index as in servers. Each slot is written by a single worker,
  // so the threads need no lock for it.
  std::vector<std::string> versions(servers->size());
  if (resolver_ && !servers->empty()) {
    // Clients are resolved here, before the threads start, so the resolver is used from this
    // thread alone. A server whose client cannot be made keeps a null entry and is skipped.
    std::vector<agent::ClientPtr> clients(servers->size());
    for (std::size_t i = 0; i < servers->size(); ++i)
      if (auto cl = resolver_->ForServerRow((*servers)[i])) clients[i] = *cl;
    // Hands out the indexes: each worker takes the next free one, so a slow agent holds up one
    // worker and the others go on.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
      // fetch_add returns the value before the increment. With 3 servers the workers draw 0, 1 and
      // 2 between them, and a worker that draws 3 or more stops.
      for (std::size_t i; (i = next.fetch_add(1)) < clients.size();) {
        if (!clients[i]) continue;
        // On error or timeout the slot stays empty, which the answer shows as not reachable.
        if (auto v = clients[i]->GetAgentVersion(deadline)) versions[i] = std::move(*v);
      }
    };
    // At least 1, as the list is not empty here, so n - 1 below cannot wrap around. With 5 servers
    // there are 4 extra threads plus this one; with 40 there are 15 plus this one.
    const std::size_t n = std::min(kServersListParallel, servers->size());
    // Must stay declared after clients, next and work. The jthreads join when the block ends,
    // before those locals are destroyed and before versions is read below.
    std::vector<std::jthread> threads;
    threads.reserve(n - 1);
    for (std::size_t t = 1; t < n; ++t) threads.emplace_back(work);
    work();
  }
  // The reference is the first active server's agent (normally the panel's own host).
  std::string reference;
  // The search stops at the first active server even if its agent did not answer. The reference is
  // then empty and no server is marked as having an update.
  for (std::size_t i = 0; i < servers->size(); ++i)
    if ((*servers)[i].Active) {
      reference = versions[i];
      break;
    }

  boost::json::array items;
  items.reserve(servers->size());
  for (std::size_t i = 0; i < servers->size(); ++i) {
    const auto& s = (*servers)[i];
    serverLiveState live;
    live.agentVersion = versions[i];
    live.referenceVersion = reference;
    // Points into the metrics map, which is not changed any more, so the pointer holds until the
    // item is built.
    if (auto it = metrics.find(s.ID); it != metrics.end()) live.metrics = &it->second;
    if (auto it = siteCounts.find(s.ID); it != siteCounts.end()) live.siteCount = it->second;
    items.emplace_back(serversItemJSON(s, live, true));
  }
  http::Success(c, 200, std::move(items), "OK");
}

// Refuses a second gateway, seals the token, tries to pin the agent's certificate, and only then
// inserts the row. The agent learns its roles in the background, so the answer does not wait for
// that.
void SettingsHandler::CreateServer(http::Context& c) {
  serverCreateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Set before the gateway check, because standalone claims the gateway too and a request without
  // roles must be tested like one that names it.
  if (req.Roles.empty()) req.Roles = "standalone";
  // The new server has no id yet, so 0 is passed as the id to leave out of the count.
  if (mailGatewayTaken(db_, req.Roles, 0))
    return http::Failure(c, 409, "mail_gateway_exists", kMailGatewayExistsMessage);

  models::Server s;
  s.Name = req.Name;
  s.Hostname = req.Hostname;
  s.AgentURL = req.AgentURL;
  s.Roles = req.Roles;
  s.MaxAccounts = req.MaxAccounts;
  s.PanelURL = req.PanelURL;
  s.Webserver = req.Webserver.empty() ? "nginx" : req.Webserver;
  s.PhpMyAdminPath = req.PhpMyAdminPath.empty() ? "/phpmyadmin" : req.PhpMyAdminPath;
  s.RoundcubePath = req.RoundcubePath.empty() ? "/roundcube" : req.RoundcubePath;
  s.Active = true;

  // The row receives the sealed token. If sealing fails, the request ends before the agent is
  // contacted or a row exists.
  auto sealed = crypto::Encrypt(key_, req.AgentToken);
  if (!sealed) {
    log::error("failed to create server", {{"error", sealed.error()}});
    return http::Failure(c, 500, "internal server error", "Server konnte nicht angelegt werden");
  }
  s.AgentToken = std::move(*sealed);

  // Pinning is optional at this point: an agent that is not running yet does not prevent the
  // server from being registered.
  if (auto fp = serversFetchPin(s.AgentURL); !fp) {
    log::warn("could not fetch agent TLS fingerprint (TOFU); continuing without pinning",
              {{"server", s.AgentURL}, {"error", fp.error()}});
  } else if (!fp->empty()) {
    s.AgentTLSFingerprint = *fp;
    log::info("agent TLS fingerprint fetched via TOFU", {{"server", s.AgentURL}, {"fingerprint", *fp}});
  }

  if (auto st = db_.insert(s); !st) {
    log::error("failed to create server", {{"error", st.error()}});
    return http::Failure(c, 500, "internal server error", "Server konnte nicht angelegt werden");
  }
  log::info("server created", {{"server_id", s.ID}, {"name", s.Name}, {"roles", s.Roles}});
  if (resolver_) startApplyRoles(s.ID, "create");
  http::Success(c, 201, serversItemJSON(s, {}, false), "Server angelegt");
}

// Collects the changes in sets and writes them with one call near the end, so a refusal or failed
// encryption on the way leaves the row as it was. The client pool and the agent follow after that
// write.
void SettingsHandler::UpdateServer(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto stored = db_.find<models::Server>(*id);
  if (!stored) {
    if (stored.error().kind == db::kNotFound) return http::Failure(c, 404, "not found", "Server nicht gefunden");
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  serverUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");

  // Logs and also sends the 500 answer, so callers must return right after it.
  auto writeFailed = [&](const Error& e) {
    log::error("failed to update server", {{"error", e}, {"server_id", *id}});
    http::Failure(c, 500, "internal server error", "Server konnte nicht aktualisiert werden");
  };
  // The working copy takes the new values while stored keeps the old ones, which the role and
  // web-server comparisons below still need.
  models::Server s = *stored;
  db::Sets sets;
  // Changes the copy and the column list together. Setting only one would make the values used
  // later in this method differ from what is written.
  auto setText = [&](const char* col, std::string& field, const std::string& v) {
    field = v;
    sets.emplace_back(col, v);
  };
  if (!req.Name.empty()) setText("name", s.Name, req.Name);
  if (!req.Hostname.empty()) setText("hostname", s.Hostname, req.Hostname);
  if (!req.MailHostname.empty()) setText("mail_hostname", s.MailHostname, req.MailHostname);
  if (!req.PanelSSLMode.empty()) setText("panel_ssl_mode", s.PanelSSLMode, req.PanelSSLMode);
  // A certificate goes in with its key; the key is stored sealed (an empty key stays empty).
  auto sealKey = [&](const std::string& key) -> Result<std::string> {
    if (key.empty()) return std::string();
    return crypto::Encrypt(key_, key);
  };
  // The certificate decides: a key sent without one is not looked at. The key is sealed before
  // either column is set, so a failure adds neither.
  if (!req.PanelSSLCert.empty()) {
    auto k = sealKey(req.PanelSSLKey);
    if (!k) return writeFailed(k.error());
    setText("panel_ssl_cert", s.PanelSSLCert, req.PanelSSLCert);
    setText("panel_ssl_key", s.PanelSSLKey, *k);
  }
  if (!req.MailSSLMode.empty()) setText("mail_ssl_mode", s.MailSSLMode, req.MailSSLMode);
  if (!req.MailSSLCert.empty()) {
    auto k = sealKey(req.MailSSLKey);
    if (!k) return writeFailed(k.error());
    setText("mail_ssl_cert", s.MailSSLCert, req.MailSSLCert);
    setText("mail_ssl_key", s.MailSSLKey, *k);
  }
  const bool agentChanged = !req.AgentURL.empty() || !req.AgentToken.empty();
  // Has to run before the fingerprint is fetched, which uses s.AgentURL. If only the token
  // changed, that is still the stored address.
  if (!req.AgentURL.empty()) setText("agent_url", s.AgentURL, req.AgentURL);
  if (!req.AgentToken.empty()) {
    auto sealed = crypto::Encrypt(key_, req.AgentToken);
    if (!sealed) return writeFailed(sealed.error());
    setText("agent_token", s.AgentToken, *sealed);
  }
  if (agentChanged) {
    // A new address or token may mean a new agent: pin what answers there now.
    if (auto fp = serversFetchPin(s.AgentURL); !fp) {
      log::warn("could not refresh agent TLS fingerprint (TOFU); keeping existing",
                {{"server_id", *id}, {"error", fp.error()}});
    } else {
      setText("agent_tls_fingerprint", s.AgentTLSFingerprint, *fp);
      if (!fp->empty())
        log::info("agent TLS fingerprint refreshed via TOFU", {{"server_id", *id}, {"url", s.AgentURL}, {"fingerprint", *fp}});
    }
  }
  if (req.Active) {
    s.Active = *req.Active;
    sets.emplace_back("active", *req.Active);
  }
  if (!req.Roles.empty()) {
    // The server's own id is left out of the count, so the current gateway can send its roles
    // again without a conflict.
    if (mailGatewayTaken(db_, req.Roles, *id))
      return http::Failure(c, 409, "mail_gateway_exists", kMailGatewayExistsMessage);
    // A scratch object, used so that the new text is split in the same way as the stored one.
    models::Server next;
    next.Roles = req.Roles;
    auto warnings = roleRemovalWarnings(db_, *id, stored->RoleList(), next.RoleList());
    if (!warnings.empty()) {
      boost::json::array w;
      for (auto& t : warnings) w.emplace_back(t);
      // Still ahead of the write, so the other fields of a blocked request are not saved either.
      return c.JSON(409, http::Envelope(boost::json::object{{"warnings", std::move(w)}}, "role_removal_blocked",
                                        "Rollen können nicht entfernt werden — aktive Ressourcen vorhanden"));
    }
    setText("roles", s.Roles, req.Roles);
  }
  // Tests whether the value was sent, not whether it is nonzero, so a sent 0 is stored.
  if (req.MaxAccounts) {
    s.MaxAccounts = *req.MaxAccounts;
    sets.emplace_back("max_accounts", *req.MaxAccounts);
  }
  if (!req.Webserver.empty()) setText("webserver", s.Webserver, req.Webserver);
  // Written only when sent (an empty value still clears): a partial update keeps them.
  if (req.PanelURL) setText("panel_url", s.PanelURL, *req.PanelURL);
  if (req.PhpMyAdminPath) setText("phpmyadmin_path", s.PhpMyAdminPath, *req.PhpMyAdminPath);
  if (req.RoundcubePath) setText("roundcube_path", s.RoundcubePath, *req.RoundcubePath);

  // A request without changes skips the write and is still answered with the current row.
  if (!sets.empty()) {
    if (auto st = db_.updateFields<models::Server>(*id, sets); !st) return writeFailed(st.error());
  }
  // Only after the commit: a lookup in between would pool a client for the old row again.
  if (agentChanged && resolver_) resolver_->InvalidateServer(*id);

  // Empty counts as nginx on the old side, so sending "nginx" for a row with an empty column is no
  // change, while sending "apache" is one and causes the sites to be sent again.
  const std::string oldWS = stored->Webserver.empty() ? "nginx" : stored->Webserver;
  const std::string newWS = req.Webserver.empty() ? oldWS : req.Webserver;
  // Compares the texts as they are, so the same roles in another order count as a change and are
  // sent to the agent once more.
  const bool rolesChanged = !req.Roles.empty() && req.Roles != stored->Roles;
  if ((oldWS != newWS || rolesChanged) && resolver_) {
    // Fields that were not sent are filled from the stored row, because the agent call takes
    // roles, web server and mail host name together even when only one of them changed.
    serverRoleChange change{*id, req.Roles.empty() ? stored->Roles : req.Roles,
                            req.MailHostname.empty() ? stored->MailHostname : req.MailHostname, oldWS, newWS};
    startServerRoleChange(db_, resolver_, std::move(change));
  }

  // Reads the row back so that the answer shows what the database holds. If that fails, the merged
  // copy is used, since the update itself has succeeded.
  if (auto fresh = db_.find<models::Server>(*id)) s = std::move(*fresh);
  else log::warn("failed to reload server after update", {{"error", fresh.error()}, {"server_id", *id}});
  http::Success(c, 200, serversItemJSON(s, {}, false), "Server aktualisiert");
}

// Works on the registry alone and does not contact the agent. If the database refuses the removal,
// the request ends in the 500 answer.
void SettingsHandler::DeleteServer(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  if (auto st = db_.remove<models::Server>(*id); !st) {
    log::error("failed to delete server", {{"error", st.error()}, {"server_id", *id}});
    return http::Failure(c, 500, "internal server error", "Server konnte nicht gelöscht werden");
  }
  log::info("server deleted", {{"server_id", *id}});
  http::Success(c, 200, nullptr, "Server gelöscht");
}

// Sends the agent program stored on the panel's host to the chosen server. The file is read into
// memory as a whole and again for each request, so a replaced file is used without a restart.
void SettingsHandler::UpdateServerAgent(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  if (!resolver_) return http::Failure(c, 503, "resolver not configured", "");
  auto client = resolver_->ForServer(*id);
  if (!client) return http::Failure(c, 404, client.error().msg, "");
  // Binary mode keeps the bytes unchanged on platforms that translate line ends in text mode.
  std::ifstream in(agentBinaryPath_, std::ios::binary);
  std::string program;
  if (in) program.assign(std::istreambuf_iterator<char>(in), {});
  // Looked at after reading, so a file that could not be opened is reported here and no empty
  // program is pushed to the agent.
  if (!in.is_open() || in.bad()) {
    log::error("failed to read local agent binary", {{"path", agentBinaryPath_}});
    return http::Failure(c, 500, "Binary nicht lesbar", "");
  }
  if (auto st = (*client)->PushUpdate(c.Request().cancel, program); !st) {
    log::error("failed to push agent update", {{"error", st.error()}, {"server_id", *id}});
    return http::Failure(c, 502, st.error().msg, "Agent-Update fehlgeschlagen");
  }
  log::info("agent update pushed", {{"server_id", *id}});
  http::Success(c, 200, nullptr, "Agent wird aktualisiert");
}

// Suggests servers for the role in the query, or for "web" if none is given. The list keeps the
// order in which the placement service returned it.
void SettingsHandler::ServerSuggestions(http::Context& c) {
  std::string role = c.GetQuery("role").value_or("web");
  services::PlacementService ps(db_, 0);
  auto list = ps.SuggestServers(role);
  if (!list) {
    log::error("failed to get server suggestions", {{"error", list.error()}});
    return http::Failure(c, 500, list.error().msg, "");
  }
  boost::json::array out;
  for (const auto& s : *list) out.emplace_back(services::toJSON(s));
  http::Success(c, 200, std::move(out), "OK");
}

void SettingsHandler::ServerMetricsEndpoint(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto m = db_.first<models::ServerMetrics>(db::where("server_id = $1", *id));
  // A server without stored metrics is a normal case, so the answer is 200 with null data instead
  // of 404.
  if (!m) return http::Success(c, 200, nullptr, "Keine Metriken vorhanden");
  http::Success(c, 200, db::toJSON(*m), "OK");
}

// Queues the first role assignment of a server. Any value of what other than "create" is treated
// as provisioning, which changes the log texts and leaves the pooled client alone.
void SettingsHandler::startApplyRoles(std::uint64_t serverID, std::string_view what) {
  // Reduced to a bool before the task is built, because a captured string_view could outlive the
  // text it points to.
  const bool create = what == "create";
  // Copies the members instead of capturing this, so the task does not depend on the handler still
  // existing.
  auto task = [db = db_, resolver = resolver_, serverID, create]() mutable {
    // For a new server, a client pooled under this id is dropped first, so the lookup below starts
    // from the current row.
    if (create) resolver->InvalidateServer(serverID);
    auto client = resolver->ForServer(serverID);
    if (!client) {
      log::warn(create ? "failed to resolve agent for apply-roles on create"
                       : "failed to resolve agent for apply-roles on provision",
                {{"server_id", serverID}, {"error", client.error()}});
      return;
    }
    // The row is read when the task runs, so the agent gets the roles valid at that time. If the
    // server has been deleted meanwhile, the task ends quietly.
    auto row = db.find<models::Server>(serverID);
    if (!row) return;
    auto res = (*client)->ApplyRoles(CancelToken(), row->Roles, row->Webserver, row->MailHostname);
    if (!res) {
      log::warn(create ? "apply-roles on create failed" : "apply-roles on provision failed (agent may not be ready yet)",
                {{"server_id", serverID}, {"error", res.error()}});
      return;
    }
    log::info(create ? "apply-roles on create completed" : "apply-roles on provision completed",
              {{"server_id", serverID}, {"result", boost::json::serialize(*res)}});
  };
  // A refused task is logged and not queued again; the server row, already stored at this point on
  // create, is not affected.
  if (!backgroundPool().submit(std::move(task))) log::warn("background task refused: shutting down");
}

}  // namespace hd::handlers
