// A site's own nginx directives: the agent places them into the virtual host and checks
// them; the row keeps the copy last accepted. Customers' texts pass the tenant check
// (nginx/directive_check.hpp) before any agent sees them.
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/common/customer_id.hpp"
#include "handlers/site/site.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"
#include "nginx/directive_check.hpp"

namespace hd::handlers {

// Body of both write routes. Unlike siteDirectivesCheck below, the field carries no required mark.
struct siteDirectivesWrite {
  std::string Directives;
};
HD_BINDING(siteDirectivesWrite, (Directives, "directives", ""))

struct siteDirectivesCheck {
  std::string Directives;
};
HD_BINDING(siteDirectivesCheck, (Directives, "directives", "required"))

namespace {

namespace json = boost::json;

// Builds the data object that both read routes return, so admins and customers get the same shape.
// The text is copied into the object, so the view need only live for the call.
json::object siteDirectivesData(std::string_view text) {
  json::object o;
  o["directives"] = text;
  return o;
}

// Claims and the caller's customer; a request without claims is answered 401.
std::optional<std::uint64_t> siteDirectivesCustomer(http::Context& c, db::DB& db) {
  // Callers return without writing anything when they get nullopt, so every path to nullopt must
  // already have answered the request.
  if (!http::GetClaims(c)) {
    http::Failure(c, 401, "not authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  return resolveCustomerID(c, db);
}

// A customerID of 0 means no owner restriction and finds the site by id alone. With any other
// value the owner is part of the condition, so another customer's site gives the same 404 as an id
// that does not exist.
std::optional<models::Site> siteDirectivesLoad(http::Context& c, db::DB& db, std::uint64_t id,
                                               std::uint64_t customerID) {
  auto site = customerID == 0
                  ? db.find<models::Site>(id)
                  : db.first<models::Site>(db::where("id = $1 AND customer_id = $2", id, customerID));
  if (!site) {
    http::Failure(c, 404, "not found", "");
    return std::nullopt;
  }
  return std::move(*site);
}

}  // namespace

void SiteHandler::AdminGetNginxDirectives(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto site = siteDirectivesLoad(c, db_, *id, 0);
  if (!site) return;
  // If no client comes back the request ends here. The stored copy stands in only when the path
  // cannot be built or the GET fails.
  auto client = agentForServerID(c, resolver_.get(), site->ServerID);
  if (!client) return;
  agent::wire::Envelope<agent::NginxDirectives> env;
  auto path = agent::paths::SiteNginxDirectives(site->LinuxUsername);
  if (path) {
    if (auto st = client->DoJSON(c.Request().cancel, "GET", *path, nullptr, &env); st)
      return http::Success(c, 200, siteDirectivesData(env.data.Directives), "OK");
  }
  // The agent's copy is preferred; when it cannot be read the stored one stands in.
  http::Success(c, 200, siteDirectivesData(site->NginxDirectives), "OK");
}

// Answers from the row without asking the agent, so it needs no reachable server. The customer
// sees the text as submitted, whereas the agent may hold the version with the match limit added by
// setNginxDirectives.
void SiteHandler::CustomerGetNginxDirectives(http::Context& c) {
  auto customerID = siteDirectivesCustomer(c, db_);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  auto site = siteDirectivesLoad(c, db_, *id, *customerID);
  if (!site) return;
  http::Success(c, 200, siteDirectivesData(site->NginxDirectives), "OK");
}

// The 0 lifts the owner condition and also skips the tenant check and the match limit, so an
// administrator's text goes to the agent unchanged.
void SiteHandler::AdminSetNginxDirectives(http::Context& c) { setNginxDirectives(c, 0); }

void SiteHandler::CustomerSetNginxDirectives(http::Context& c) {
  auto customerID = siteDirectivesCustomer(c, db_);
  if (!customerID) return;
  setNginxDirectives(c, *customerID);
}

// Shared write path. The order matters: the agent must accept the text before the row is updated,
// so a refused text leaves the last accepted copy in the row.
void SiteHandler::setNginxDirectives(http::Context& c, std::uint64_t customerID) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  siteDirectivesWrite req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  auto site = siteDirectivesLoad(c, db_, *id, customerID);
  if (!site) return;
  // A customer's patterns reach nginx under the panel's own match limit; the record keeps
  // the text as the customer wrote it.
  std::string toAgent = req.Directives;
  if (customerID != 0) {
    if (auto refusal = nginx::checkCustomerDirectives(req.Directives)) {
      log::warn("nginx directives validation failed", {{"site_id", site->ID}, {"error", *refusal}});
      return http::Failure(c, 400, *refusal, "Nginx-Konfiguration ungültig");
    }
    // When limitedDirectives returns no text, the submitted one is sent as it is. Only toAgent
    // changes; req.Directives must stay intact because it is what the row stores further down.
    toAgent = nginx::limitedDirectives(req.Directives).value_or(req.Directives);
  }
  auto client = agentForServerID(c, resolver_.get(), site->ServerID);
  if (!client) return;
  agent::NginxDirectives body{std::move(toAgent)};
  auto path = agent::paths::SiteNginxDirectives(site->LinuxUsername);
  // A path that cannot be built becomes a failed Status without calling the agent, so it takes the
  // same 400 branch as a refusal by the agent.
  Status st = path ? client->DoJSON(c.Request().cancel, "PUT", *path, body, nullptr) : Status(std::unexpected(path.error()));
  if (!st) {
    log::warn("nginx directives validation failed", {{"site_id", site->ID}, {"error", st.error()}});
    return http::Failure(c, 400, st.error().msg, "Nginx-Konfiguration ungültig");
  }
  if (auto w = db_.updateFields<models::Site>(site->ID, {{"nginx_directives", req.Directives}}); !w) {
    // The agent holds the new text already; the caller must not be told all is well.
    log::error("failed to store nginx directives", {{"site_id", site->ID}, {"error", w.error()}});
    return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  log::info("nginx directives updated", {{"site_id", site->ID}});
  http::Success(c, 200, nullptr, "Nginx-Direktiven gespeichert");
}

// Dry run of the write: it asks for a verdict and stores nothing. The site is loaded for the
// ownership condition and to find the server whose agent judges the text.
void SiteHandler::ValidateNginxDirectives(http::Context& c) {
  auto id = http::parseIDParam(c, "id");
  if (!id) return;
  siteDirectivesCheck req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  std::uint64_t customerID = 0;
  const auto* claims = http::GetClaims(c);
  // Claims with any role but admin are narrowed to the caller's customer, which also switches on
  // the tenant check below.
  if (claims && claims->Role != "admin") {
    auto resolved = resolveCustomerID(c, db_);
    if (!resolved) return;
    customerID = *resolved;
  }
  auto site = siteDirectivesLoad(c, db_, *id, customerID);
  if (!site) return;
  std::string toAgent = req.Directives;
  if (customerID != 0) {
    if (auto refusal = nginx::checkCustomerDirectives(req.Directives)) {
      // A refusal is a successful answer to the question asked, so it goes out as 200 with valid
      // set to false, where the write route answers 400.
      json::object d;
      d["valid"] = false;
      d["error"] = *refusal;
      return http::Success(c, 200, std::move(d), "OK");
    }
    // Same rewriting as in setNginxDirectives, so the verdict is about the text a write would
    // really send.
    toAgent = nginx::limitedDirectives(req.Directives).value_or(req.Directives);
  }
  auto client = agentForServerID(c, resolver_.get(), site->ServerID);
  if (!client) return;
  auto verdict = client->ValidateNginxDirectives(c.Request().cancel, toAgent);
  // Reached when the agent gave no verdict at all; a negative verdict is reported below with
  // status 200.
  if (!verdict) return http::Failure(c, 500, verdict.error().msg, "Agent nicht erreichbar");
  json::object d;
  d["valid"] = verdict->Valid;
  d["error"] = verdict->Error;
  http::Success(c, 200, std::move(d), "OK");
}

}  // namespace hd::handlers
