/*
 * Reads and updates the PHP limits stored on a site row and resets the OPcache through the agent
 * of the site's server. Each route first turns the request into a site: administrator routes by id
 * alone, customer routes through claims, customer row, package permission and ownership. These
 * lookups answer a refusal themselves and return nullopt, so a caller just stops. An update goes
 * body, size check, row, column write, agent, answer; the row is written before the agent hears of
 * it. A reset writes nothing to the database.
 */
#include "handlers/phpconfig/phpconfig.hpp"

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

// Body of the update route. The sizes stay text in PHP's own notation, such as "128M"; the two
// times are plain numbers and stay 0 when the body leaves them out.
struct phpConfigInput {
  std::string MemoryLimit;
  std::string UploadMaxFilesize;
  std::string PostMaxSize;
  int MaxExecutionTime = 0;
  int MaxInputTime = 0;
};
// The empty rules on the two times make them optional. An omitted time is then written as 0 over
// the stored value, so a caller has to send all five limits to keep them.
HD_BINDING(phpConfigInput, (MemoryLimit, "memory_limit", "required"),
           (UploadMaxFilesize, "upload_max_filesize", "required"), (PostMaxSize, "post_max_size", "required"),
           (MaxExecutionTime, "max_execution_time", ""), (MaxInputTime, "max_input_time", ""))

namespace {

namespace json = boost::json;

// Without a worker setting of its own a site runs the pool size PHP-FPM sites start with.
constexpr std::int64_t kPHPConfigDefaultChildren = 10;

// Built from the struct in memory, so the update route answers with the values it has just
// assigned, without reading the row again.
json::object phpConfigDTO(const models::Site& s) {
  json::object o;
  o["site_id"] = s.ID;
  o["memory_limit"] = s.PHPMemoryLimit;
  o["upload_max_filesize"] = s.PHPUploadMaxSize;
  o["post_max_size"] = s.PHPPostMaxSize;
  o["max_execution_time"] = s.PHPMaxExecTime;
  o["max_input_time"] = s.PHPMaxInputTime;
  return o;
}

void phpConfigSiteMissing(http::Context& c) { http::Failure(c, 404, "not_found", "Site nicht gefunden"); }

}  // namespace

// The order decides the answer: 401 without claims, 404 without a customer row, then the
// permission gate, and only then the id and the site. A customer without the permission therefore
// learns nothing about which ids exist.
std::optional<models::Site> PHPConfigHandler::customerSite(http::Context& c) {
  const auto* claims = http::GetClaims(c);
  if (!claims) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  auto customer = db_.first<models::Customer>(db::where("user_id = $1", claims->UserID));
  if (!customer) {
    http::Failure(c, 404, "customer_not_found", "Kunden-Profil nicht gefunden");
    return std::nullopt;
  }
  if (!quotaCheck(c, db_, customer->ID, "perm_manage_php_settings", "")) return std::nullopt;
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  // Ownership is part of the query, so another customer's site gives the same 404 as an id that
  // does not exist.
  auto site = db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", *id, customer->ID));
  if (!site) {
    phpConfigSiteMissing(c);
    return std::nullopt;
  }
  return std::move(*site);
}

// Takes a site by id without looking at claims or owner, so only administrator routes may call it.
std::optional<models::Site> PHPConfigHandler::adminSite(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return std::nullopt;
  auto site = db_.find<models::Site>(*id);
  if (!site) {
    phpConfigSiteMissing(c);
    return std::nullopt;
  }
  return std::move(*site);
}

void PHPConfigHandler::AdminGetPHPConfig(http::Context& c) {
  if (auto site = adminSite(c)) http::Success(c, 200, phpConfigDTO(*site), "OK");
}

void PHPConfigHandler::CustomerGetPHPConfig(http::Context& c) {
  if (auto site = customerSite(c)) http::Success(c, 200, phpConfigDTO(*site), "OK");
}

void PHPConfigHandler::AdminUpdatePHPConfig(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  phpConfigInput in;
  if (auto st = http::bindJSON(c, in); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  // Runs before the site is loaded: a malformed size is answered 400 even when the id names no
  // site, and one bad value of the three stops the whole update.
  if (!isValidPHPSize(in.MemoryLimit) || !isValidPHPSize(in.UploadMaxFilesize) || !isValidPHPSize(in.PostMaxSize))
    return http::Failure(c, 400, "invalid_size", "Ungültiger Größenwert (z.B. 128M, 1G)");
  auto site = db_.find<models::Site>(*id);
  if (!site) return phpConfigSiteMissing(c);
  // The loaded copy is changed first because the column write, the agent request and the answer
  // all take their values from it.
  site->PHPMemoryLimit = in.MemoryLimit;
  site->PHPUploadMaxSize = in.UploadMaxFilesize;
  site->PHPPostMaxSize = in.PostMaxSize;
  site->PHPMaxExecTime = in.MaxExecutionTime;
  site->PHPMaxInputTime = in.MaxInputTime;
  // Only these five columns: a whole-row save would undo a concurrent change to the site.
  auto w = db_.updateFields<models::Site>(site->ID, {{"php_memory_limit", site->PHPMemoryLimit},
                                                     {"php_upload_max_size", site->PHPUploadMaxSize},
                                                     {"php_post_max_size", site->PHPPostMaxSize},
                                                     {"php_max_exec_time", site->PHPMaxExecTime},
                                                     {"php_max_input_time", site->PHPMaxInputTime}});
  if (!w) return http::Failure(c, 500, "db_error", "PHP-Konfiguration konnte nicht gespeichert werden");
  // The limits are already stored here. When the agent fails, the route answers 502 and the row
  // keeps the new values; sending the same PUT again repeats the push.
  if (!applyToAgent(c, *site)) return;
  http::Success(c, 200, phpConfigDTO(*site), "OK");
}

bool PHPConfigHandler::applyToAgent(http::Context& c, const models::Site& site) {
  // With no server there is nothing to push, which counts as success, so the caller goes on to
  // answer 200.
  if (site.ServerID == 0) return true;
  auto client = agentForServerID(c, resolver_.get(), site.ServerID);
  if (!client) return false;
  // The request carries the PHP version, document root and worker count beside the limits, all
  // taken from the site row and not from the body.
  agent::UpdatePHPConfigRequest req;
  req.PHPVersion = site.PHPVersion;
  req.DocumentRoot = site.DocumentRoot;
  // The site's own worker limit (set from its package), not a fixed pool size.
  req.MaxChildren = static_cast<int>(site.PHPWorkers > 0 ? site.PHPWorkers : kPHPConfigDefaultChildren);
  req.MemoryLimit = site.PHPMemoryLimit;
  req.UploadMaxFilesize = site.PHPUploadMaxSize;
  req.PostMaxSize = site.PHPPostMaxSize;
  req.MaxExecutionTime = static_cast<int>(site.PHPMaxExecTime);
  req.MaxInputTime = static_cast<int>(site.PHPMaxInputTime);
  if (auto st = client->UpdatePHPConfig(c.Request().cancel, site.LinuxUsername, req); !st) {
    log::error("agent UpdatePHPConfig", {{"site_id", site.ID}, {"error", st.error()}});
    http::Failure(c, 502, st.error().msg, "Agent-Fehler beim Aktualisieren der PHP-Konfiguration");
    return false;
  }
  return true;
}

void PHPConfigHandler::AdminOPcacheReset(http::Context& c) {
  if (auto site = adminSite(c)) resetOPcache(c, *site, false);
}

void PHPConfigHandler::CustomerOPcacheReset(http::Context& c) {
  if (auto site = customerSite(c)) resetOPcache(c, *site, true);
}

// The agent gets the PHP version alone, without the site's user or directory. `customerRoute`
// changes just the log text, not the behaviour.
void PHPConfigHandler::resetOPcache(http::Context& c, const models::Site& site, bool customerRoute) {
  if (site.ServerID == 0) return http::Failure(c, 503, "no_agent", "Kein Agent konfiguriert");
  auto client = agentForServerID(c, resolver_.get(), site.ServerID);
  if (!client) return;
  if (auto st = client->ResetOPcache(c.Request().cancel, site.PHPVersion); !st) {
    log::error(customerRoute ? "agent OPcache reset (customer)" : "agent OPcache reset",
               {{"site_id", site.ID}, {"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "Agent-Fehler beim OPcache-Reset");
  }
  http::Success(c, 200, nullptr, "OK");
}

}  // namespace hd::handlers
