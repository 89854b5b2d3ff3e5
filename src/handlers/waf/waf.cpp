/*
 * Relays firewall log and exclusion requests to the agent responsible for a site. Each handler
 * runs a chain of steps (customer gate where needed, parameters, site, agent, agent call), and a
 * step that fails sends the error response itself and returns an empty value, so the handler only
 * has to return. Logs are asked for by the site's domain, exclusions by its Linux user name. Agent
 * failures are logged and answered 502 with the agent's message, while the agent's result is
 * passed on as JSON.
 */
#include "handlers/waf/waf.hpp"

#include <charconv>
#include <limits>
#include <vector>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/agent_for_server.hpp"
#include "handlers/quota_check.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"

namespace hd::handlers {

struct adminSaveExclusionsRequest {
  std::vector<std::int64_t> RuleIDs;
};
HD_BINDING(adminSaveExclusionsRequest, (RuleIDs, "rule_ids", "required"))

namespace {

namespace json = boost::json;

// The whole text must be a decimal number: empty text, "12abc", "-1" and values beyond 64 bits
// give nullopt. Comparing p with the end is what refuses trailing characters, since from_chars
// stops at the first one without an error.
std::optional<std::uint64_t> wafSiteID(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

struct wafPage {
  int limit = 50;
  int offset = 0;
};

wafPage wafPaging(const http::Context& c) {
  wafPage p;
  const auto limit = http::parseIntParam(c.Query("limit"), 50);
  // A value out of range is replaced by the default, not clamped: limit=5000 gives 50, not 1000.
  // The range checks also keep the narrowing casts from changing the value.
  if (limit >= 1 && limit <= 1000) p.limit = static_cast<int>(limit);
  const auto offset = http::parseIntParam(c.Query("offset"), 0);
  if (offset >= 0 && offset <= std::numeric_limits<int>::max()) p.offset = static_cast<int>(offset);
  return p;
}

template <class T>
json::value wafWire(const T& v) {
  // A result that cannot be encoded becomes JSON null, and the request still succeeds.
  auto e = agent::wire::encode(v);
  return e ? std::move(*e) : json::value(nullptr);
}

// Returns false once a 400 has been sent. The list is written to out only after every id has
// passed, so a single bad id rejects the whole request.
bool wafBindRuleIDs(http::Context& c, std::vector<std::int64_t>& out) {
  adminSaveExclusionsRequest req;
  if (auto st = http::bindJSON(c, req); !st) {
    http::Failure(c, 400, "invalid_body", "rule_ids ist erforderlich");
    return false;
  }
  // Rule ids start at 1 and are 32-bit numbers; the agent writes each into the firewall's
  // configuration.
  for (std::int64_t id : req.RuleIDs)
    if (id < 1 || id > std::numeric_limits<std::int32_t>::max()) {
      http::Failure(c, 400, "invalid_rule_id", "Regel-IDs müssen positive Zahlen sein");
      return false;
    }
  out = std::move(req.RuleIDs);
  return true;
}

}  // namespace

// Covers both a handler without a resolver and a resolver without a default agent: each gives 503
// and a null pointer.
agent::ClientPtr WAFHandler::defaultAgent(http::Context& c) {
  agent::ClientPtr client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) http::Failure(c, 503, "no_agent", "Kein Agent konfiguriert");
  return client;
}

agent::ClientPtr WAFHandler::resolveAgentForSite(http::Context& c, const models::Site& site) {
  // ServerID 0 stands for a site tied to no server; it uses the default agent.
  if (site.ServerID == 0) return defaultAgent(c);
  return agentForServerID(c, resolver_.get(), site.ServerID, "failed to resolve agent for WAF");
}

std::optional<std::uint64_t> WAFHandler::customerGate(http::Context& c) {
  auto userID = http::GetUserID(c);
  // Both the claims and the user id must be present before the customer is looked up.
  if (!http::GetClaims(c) || !userID) {
    http::Failure(c, 401, "not_authenticated", "Authentifizierung erforderlich");
    return std::nullopt;
  }
  auto cust = db_.first<models::Customer>(db::where("user_id = $1", *userID));
  if (!cust) {
    http::Failure(c, 404, "customer_not_found", "Kunden-Profil nicht gefunden");
    return std::nullopt;
  }
  // The permission is checked against the customer found here, before a handler reads the
  // requested site.
  if (!quotaCheck(c, db_, cust->ID, "perm_waf", "")) return std::nullopt;
  return cust->ID;
}

std::optional<models::Site> WAFHandler::loadSite(http::Context& c, std::uint64_t siteID,
                                                 std::optional<std::uint64_t> customerID) {
  // For a customer the owner is part of the query, so someone else's site gives the same 404 as
  // one that does not exist. A nullopt customer lifts that restriction and is passed by the admin
  // handlers only.
  auto site = customerID ? db_.first<models::Site>(db::where("id = $1 AND customer_id = $2", siteID, *customerID))
                         : db_.find<models::Site>(siteID);
  if (site) return std::move(*site);
  if (site.error().is(db::kNotFound)) {
    http::Failure(c, 404, "not_found", "Site nicht gefunden");
  } else {
    log::error("failed to read site for WAF", {{"site_id", siteID}, {"error", site.error()}});
    http::Failure(c, 500, "internal server error", "An unexpected error occurred");
  }
  return std::nullopt;
}

void WAFHandler::AdminGetLogs(http::Context& c) {
  const wafPage page = wafPaging(c);
  std::string domain = c.Query("domain");
  agent::ClientPtr client;
  // A site_id takes precedence: the site's own domain replaces the "domain" parameter, and its
  // server decides the agent. A site_id that is present but empty is refused with 400 rather than
  // ignored.
  if (auto sid = c.GetQuery("site_id")) {
    auto id = wafSiteID(*sid);
    if (!id) return http::Failure(c, 400, "invalid_site_id", "Ungültige Site-ID");
    auto site = loadSite(c, *id, std::nullopt);
    if (!site) return;
    domain = site->Domain;
    client = resolveAgentForSite(c, *site);
  } else {
    // Without a site there is no server to derive, so the default agent is asked, with the domain
    // filter as given, possibly empty.
    client = defaultAgent(c);
  }
  if (!client) return;
  auto logs = client->GetWAFLogs(c.Request().cancel, domain, page.limit, page.offset);
  if (!logs) {
    log::error("agent GetWAFLogs failed", {{"error", logs.error()}});
    return http::Failure(c, 502, logs.error().msg, "Agent-Fehler beim Log-Abruf");
  }
  http::Success(c, 200, wafWire(*logs), "OK");
}

void WAFHandler::AdminGetExclusions(http::Context& c) {
  auto id = http::parseIDParam(c, "site_id");
  if (!id) return;
  auto site = loadSite(c, *id, std::nullopt);
  if (!site) return;
  auto client = resolveAgentForSite(c, *site);
  if (!client) return;
  auto ex = client->GetWAFExclusions(c.Request().cancel, site->LinuxUsername);
  if (!ex) {
    log::error("agent GetWAFExclusions failed", {{"site_id", *id}, {"error", ex.error()}});
    return http::Failure(c, 502, ex.error().msg, "Agent-Fehler");
  }
  http::Success(c, 200, wafWire(*ex), "OK");
}

void WAFHandler::AdminSaveExclusions(http::Context& c) {
  auto id = http::parseIDParam(c, "site_id");
  if (!id) return;
  std::vector<std::int64_t> ruleIDs;
  // The body is validated before the site is read, so a malformed list reaches neither the
  // database nor the agent.
  if (!wafBindRuleIDs(c, ruleIDs)) return;
  auto site = loadSite(c, *id, std::nullopt);
  if (!site) return;
  auto client = resolveAgentForSite(c, *site);
  if (!client) return;
  auto ex = client->SaveWAFExclusions(c.Request().cancel, site->LinuxUsername, ruleIDs);
  if (!ex) {
    log::error("agent SaveWAFExclusions failed", {{"site_id", *id}, {"error", ex.error()}});
    return http::Failure(c, 502, ex.error().msg, "Agent-Fehler beim Speichern");
  }
  // The response carries what the agent returned from the save, not the list that was sent.
  http::Success(c, 200, wafWire(*ex), "Ausnahmen gespeichert");
}

void WAFHandler::CustomerGetLogs(http::Context& c) {
  auto customerID = customerGate(c);
  if (!customerID) return;
  auto sid = c.GetQuery("site_id");
  // Customers must name a site. The log's domain comes from the site row they own, and a "domain"
  // parameter is not read here, so it cannot select another customer's log.
  if (!sid) return http::Failure(c, 400, "missing_site_id", "site_id ist erforderlich");
  auto id = wafSiteID(*sid);
  if (!id) return http::Failure(c, 400, "invalid_site_id", "Ungültige Site-ID");
  auto site = loadSite(c, *id, customerID);
  if (!site) return;
  auto client = resolveAgentForSite(c, *site);
  if (!client) return;
  const wafPage page = wafPaging(c);
  auto logs = client->GetWAFLogs(c.Request().cancel, site->Domain, page.limit, page.offset);
  if (!logs) {
    log::error("agent GetWAFLogs (customer) failed", {{"site_id", *id}, {"error", logs.error()}});
    return http::Failure(c, 502, logs.error().msg, "Agent-Fehler beim Log-Abruf");
  }
  http::Success(c, 200, wafWire(*logs), "OK");
}

void WAFHandler::CustomerGetExclusions(http::Context& c) {
  auto customerID = customerGate(c);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "site_id");
  if (!id) return;
  // Passing customerID limits the lookup to the caller's own sites; the agent call then uses the
  // Linux user name from that row, never one from the request.
  auto site = loadSite(c, *id, customerID);
  if (!site) return;
  auto client = resolveAgentForSite(c, *site);
  if (!client) return;
  auto ex = client->GetWAFExclusions(c.Request().cancel, site->LinuxUsername);
  if (!ex) {
    log::error("agent GetWAFExclusions (customer) failed", {{"site_id", *id}, {"error", ex.error()}});
    return http::Failure(c, 502, ex.error().msg, "Agent-Fehler");
  }
  http::Success(c, 200, wafWire(*ex), "OK");
}

void WAFHandler::CustomerSaveExclusions(http::Context& c) {
  // Without "perm_waf" the request ends here, before its body is parsed.
  auto customerID = customerGate(c);
  if (!customerID) return;
  auto id = http::parseIDParam(c, "site_id");
  if (!id) return;
  std::vector<std::int64_t> ruleIDs;
  if (!wafBindRuleIDs(c, ruleIDs)) return;
  auto site = loadSite(c, *id, customerID);
  if (!site) return;
  auto client = resolveAgentForSite(c, *site);
  if (!client) return;
  auto ex = client->SaveWAFExclusions(c.Request().cancel, site->LinuxUsername, ruleIDs);
  if (!ex) {
    log::error("agent SaveWAFExclusions (customer) failed", {{"site_id", *id}, {"error", ex.error()}});
    return http::Failure(c, 502, ex.error().msg, "Agent-Fehler beim Speichern");
  }
  http::Success(c, 200, wafWire(*ex), "Ausnahmen gespeichert");
}

}  // namespace hd::handlers
