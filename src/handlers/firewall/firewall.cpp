#include "handlers/firewall/firewall.hpp"

#include <optional>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/tables.hpp"
#include "handlers/common/agent_choice.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

// Optional, so that a missing "enabled" can be told from false; a plain bool would turn both into
// "switch off".
struct firewallToggleRequest {
  std::optional<bool> Enabled;
};
HD_BINDING(firewallToggleRequest, (Enabled, "enabled", ""))

struct fail2banUpdateReq {
  std::optional<bool> Enabled;
  std::optional<int> MaxRetry;
  std::optional<std::int64_t> BanTime;
  std::optional<std::int64_t> FindTime;
};
HD_BINDING(fail2banUpdateReq, (Enabled, "enabled", ""), (MaxRetry, "maxretry", ""), (BanTime, "bantime", ""),
           (FindTime, "findtime", ""))

namespace {

namespace json = boost::json;

agent::ClientPtr firewallDefault(agent::Resolver& r) { return r.DefaultClient(); }

// A failed role lookup becomes a null client, so requireAgent has one test for every way of having
// no agent.
agent::ClientPtr fail2banDefault(agent::Resolver& r) {
  auto c = r.ForRole("panel");
  return c ? *c : nullptr;
}

// The fail2ban routes' failures carry "error" and "message" only.
void fail2banBare(http::Context& c, int status, std::string_view error, std::string_view message) {
  c.JSON(status, json::object{{"error", error}, {"message", message}});
}

// Shown when no agent is there or its query fails. It has the form of a regular status, so a
// client needs no special case for it.
json::object firewallFallbackStatus() { return json::object{{"active", false}, {"backend", "nftables"}}; }

}  // namespace

agent::ClientPtr FirewallHandler::requireAgent(http::Context& c) {
  // Marked as a change, unlike the two reads below, which pass AgentUse::Read and cope with a null
  // client themselves.
  auto client = agentForServerParam(c, resolver_.get(), AgentUse::Change, firewallDefault);
  if (!client) http::Failure(c, 503, "Kein Agent verbunden", "");
  return client;
}

void FirewallHandler::GetStatus(http::Context& c) {
  auto client = agentForServerParam(c, resolver_.get(), AgentUse::Read, firewallDefault);
  if (!client) return http::Success(c, 200, firewallFallbackStatus(), "");
  auto st = client->GetFirewallStatus(c.Request().cancel);
  // The caller still gets 200 with the fallback, so the log line is the only trace of an agent
  // that failed to answer.
  if (!st) {
    log::error("failed to get firewall status from agent", {{"error", st.error()}});
    return http::Success(c, 200, firewallFallbackStatus(), "");
  }
  http::Success(c, 200, std::move(*st), "");
}

void FirewallHandler::GetRules(http::Context& c) {
  auto client = agentForServerParam(c, resolver_.get(), AgentUse::Read, firewallDefault);
  if (!client) return http::Success(c, 200, json::array(), "");
  auto rules = client->GetFirewallRules(c.Request().cancel);
  if (!rules) {
    log::error("failed to get firewall rules from agent", {{"error", rules.error()}});
    return http::Success(c, 200, json::array(), "");
  }
  auto listed = addProtectedFlag(*rules);
  // An agent without rules is answered with null, whereas the two fallbacks above send an empty
  // array. Clients have to take both as "no rules".
  if (listed.empty()) return http::Success(c, 200, nullptr, "");
  http::Success(c, 200, std::move(listed), "");
}

void FirewallHandler::changeRule(http::Context& c, bool add) {
  auto client = requireAgent(c);
  if (!client) return;
  // Kept as a free JSON object and handed to the agent as bound, so a new rule field needs no
  // change here. The one check made in this function is that the body binds to an object.
  json::object rule;
  if (auto st = http::bindJSON(c, rule); !st) return http::Failure(c, 400, st.error().msg, "");
  auto st = add ? client->AddFirewallRule(c.Request().cancel, rule) : client->DeleteFirewallRule(c.Request().cancel, rule);
  if (!st) {
    log::error(add ? "failed to add firewall rule" : "failed to delete firewall rule", {{"error", st.error()}});
    return http::Failure(c, 500, st.error().msg,
                         add ? "Firewall-Regel konnte nicht erstellt werden" : "Firewall-Regel konnte nicht gelöscht werden");
  }
  // Adding answers 201 and deleting 200; apart from the agent call and the texts, this is the only
  // difference between the two routes.
  if (add) return http::Success(c, 201, nullptr, "Firewall-Regel erstellt");
  http::Success(c, 200, nullptr, "Firewall-Regel gelöscht");
}

void FirewallHandler::AddRule(http::Context& c) { changeRule(c, true); }
void FirewallHandler::DeleteRule(http::Context& c) { changeRule(c, false); }

void FirewallHandler::Toggle(http::Context& c) {
  auto client = requireAgent(c);
  if (!client) return;
  firewallToggleRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  // A body without "enabled" must not switch the firewall off.
  if (!req.Enabled) return http::Failure(c, 400, "enabled is required", "");
  const bool enabled = *req.Enabled;
  if (auto st = client->ToggleFirewall(c.Request().cancel, enabled); !st) {
    log::error("failed to toggle firewall", {{"error", st.error()}, {"enabled", enabled}});
    return http::Failure(c, 500, "Firewall konnte nicht umgeschaltet werden", "");
  }
  http::Success(c, 200, nullptr, enabled ? "Firewall aktiviert" : "Firewall deaktiviert");
}

agent::ClientPtr Fail2banHandler::requireAgent(http::Context& c, bool change) {
  // Listing asks for an agent to read from, updating and unbanning for one to change. All three
  // fall back to the agent with the role "panel", not to the firewall's default client.
  auto client = agentForServerParam(c, resolver_.get(), change ? AgentUse::Change : AgentUse::Read, fail2banDefault);
  if (!client) fail2banBare(c, 503, "no agent configured", "Kein Agent konfiguriert");
  return client;
}

void Fail2banHandler::ListJails(http::Context& c) {
  auto client = requireAgent(c, false);
  if (!client) return;
  auto jails = client->Fail2banListJails(c.Request().cancel);
  if (!jails) {
    log::error("fail2ban list jails failed", {{"error", jails.error()}});
    return fail2banBare(c, 502, jails.error().msg, "Fail2ban-Abfrage fehlgeschlagen");
  }
  // Jails that cannot be encoded are answered as null data with status 200, since the agent's call
  // itself succeeded.
  auto enc = agent::wire::encode(*jails);
  http::Success(c, 200, enc ? std::move(*enc) : json::value(nullptr), "OK");
}

void Fail2banHandler::UpdateJail(http::Context& c) {
  auto client = requireAgent(c, true);
  if (!client) return;
  const std::string name(c.Param("name"));
  fail2banUpdateReq req;
  if (auto st = http::bindJSON(c, req); !st) return fail2banBare(c, 400, st.error().msg, "Bad Request");
  // Exactly the keys the request carried travel on.
  agent::Fail2banUpdateJailRequest body;
  body.Enabled = req.Enabled;
  body.MaxRetry = req.MaxRetry;
  body.BanTime = req.BanTime;
  body.FindTime = req.FindTime;
  // A failure here is answered with 502 and the agent's own text in "error", where a firewall
  // change answers 500.
  if (auto st = client->Fail2banUpdateJail(c.Request().cancel, name, body); !st) {
    log::error("fail2ban update jail failed", {{"jail", name}, {"error", st.error()}});
    return fail2banBare(c, 502, st.error().msg, "Fail2ban-Update fehlgeschlagen");
  }
  http::Success(c, 200, nullptr, "OK");
}

void Fail2banHandler::UnbanIP(http::Context& c) {
  auto client = requireAgent(c, true);
  if (!client) return;
  // Jail and address both come from the route and no body is read. They are passed on as text;
  // their form is not checked here, and a refusal by the agent comes back as the 502 below.
  const std::string jail(c.Param("name"));
  const std::string ip(c.Param("ip"));
  if (auto st = client->Fail2banUnbanIP(c.Request().cancel, jail, ip); !st) {
    log::error("fail2ban unban failed", {{"jail", jail}, {"ip", ip}, {"error", st.error()}});
    return fail2banBare(c, 502, st.error().msg, "Unban fehlgeschlagen");
  }
  http::Success(c, 200, nullptr, "OK");
}

}  // namespace hd::handlers
