// Configuration of a managed server through its agent: thin pass-throughs, nothing stored.
// Server info, time zone and host name may name a server ("server_id"); every other route
// acts on the default agent (the active server with the lowest id).
#include <charconv>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {
namespace {
namespace psrv {

// The text of most 503 answers here; the MySQL and block-list routes use their own.
constexpr std::string_view kNoAgent = "Kein Agent verbunden";

void refusePS(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }
// The block-list routes answer failures as a bare {"error"} object.
void refuseBare(http::Context& c, int status, std::string_view error) {
  c.JSON(status, boost::json::object{{"error", error}});
}

// "server_id" of a body: decimal text or a JSON number; null or absent is "".
std::string serverIDText(const boost::json::value& v) {
  // A default-constructed JSON value is null, so a member that was not sent ends here as well.
  if (v.is_null()) return {};
  // An empty string passes through as "" and so selects the default agent, just like an absent
  // member.
  if (v.is_string()) return std::string(v.as_string());
  // A number is turned back into text so that both forms take the same parse: 7 and "7" both give
  // "7".
  return boost::json::serialize(v);  // "-1", "1.5", "true": refused by the parse
}

}  // namespace psrv
}  // namespace

// The server id stays a raw JSON value because text and numbers are both accepted; serverIDText
// evens them out before the lookup.
struct timezoneRequest {
  std::string Timezone;
  boost::json::value ServerID;
};
struct hostnameRequest {
  std::string Hostname;
  boost::json::value ServerID;
};
HD_BINDING(timezoneRequest, (Timezone, "timezone", "required"), (ServerID, "server_id", ""))
HD_BINDING(hostnameRequest, (Hostname, "hostname", "required"), (ServerID, "server_id", ""))

struct enabledRequest {
  // Shared by the unattended-upgrades and MySQL routes. The binding does not require the member,
  // so a request in which it is left unset means off.
  bool Enabled = false;
};
HD_BINDING(enabledRequest, (Enabled, "enabled", ""))

struct rblUpdateRequest {
  // Kept raw here; UpdateRBLConfig decodes it into the agent's own entry type, which alone defines
  // what an entry looks like.
  boost::json::value Rbls;
};
HD_BINDING(rblUpdateRequest, (Rbls, "rbls", "required"))

agent::ClientPtr ServerSettingsHandler::resolveAgentByID(http::Context& c, std::string_view serverID) {
  // An empty id means the default agent. Each refusal in this method answers the request before it
  // returns null, so callers just return and must not answer again.
  if (serverID.empty()) {
    auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
    if (!client) psrv::refusePS(c, 503, psrv::kNoAgent);
    return client;
  }
  std::uint64_t id = 0;
  // For an unsigned target from_chars accepts no sign and no leading blank, and a number too large
  // for 64 bits comes back as an error.
  auto [p, ec] = std::from_chars(serverID.data(), serverID.data() + serverID.size(), id);
  // The parse stops at the first foreign character, so "12x" and "1.5" would pass as 12 and 1
  // without the comparison with the end of the text.
  if (ec != std::errc() || p != serverID.data() + serverID.size()) {
    psrv::refusePS(c, 400, "ungültige server_id");
    return nullptr;
  }
  auto client = resolver_ ? resolver_->ForServer(id) : Result<agent::ClientPtr>(fail("no resolver"));
  // A failed lookup by id is a 404 carrying the resolver's message, while the default path above
  // answers 503 when it finds no agent.
  if (!client) {
    psrv::refusePS(c, 404, client.error().msg);
    return nullptr;
  }
  return *client;
}

void ServerSettingsHandler::GetServerInfo(http::Context& c) {
  // The id comes from the query string here; the two setters take it from the body.
  auto client = resolveAgentByID(c, c.Query("server_id"));
  if (!client) return;
  auto settings = client->GetServerSettings(c.Request().cancel);
  if (!settings) {
    log::error("failed to get server settings from agent", {{"error", settings.error()}});
    return psrv::refusePS(c, 500, "Server-Einstellungen konnten nicht abgerufen werden");
  }
  http::Success(c, 200, std::move(*settings), "");
}

// The body has to be bound before an agent can be resolved, since it names the server. A malformed
// body is therefore a 400 even when no agent is connected.
void ServerSettingsHandler::SetTimezone(http::Context& c) {
  timezoneRequest req;
  if (auto st = http::bindJSON(c, req); !st) return psrv::refusePS(c, 400, st.error().msg);
  auto client = resolveAgentByID(c, psrv::serverIDText(req.ServerID));
  if (!client) return;
  if (auto st = client->SetTimezone(c.Request().cancel, req.Timezone); !st) {
    log::error("failed to set timezone", {{"error", st.error()}, {"timezone", req.Timezone}});
    return psrv::refusePS(c, 500, "Zeitzone konnte nicht gesetzt werden");
  }
  http::Success(c, 200, nullptr, "Zeitzone aktualisiert");
}

// The name is checked before an agent is resolved, so an invalid one gets its 400 without any
// agent call.
void ServerSettingsHandler::SetHostname(http::Context& c) {
  hostnameRequest req;
  if (auto st = http::bindJSON(c, req); !st) return psrv::refusePS(c, 400, st.error().msg);
  // The agent writes the name into the system's files: RFC 1123 labels only, whole name at
  // most 253 characters (a single label is a valid machine name), and the agent's host rule:
  // a last label of digits alone is read as an address.
  if (req.Hostname.size() > 253 || !isHostLabelSequence(req.Hostname) || !agent::isHostName(req.Hostname))
    return psrv::refusePS(c, 400, "ungültiger Hostname");
  auto client = resolveAgentByID(c, psrv::serverIDText(req.ServerID));
  if (!client) return;
  if (auto st = client->SetHostname(c.Request().cancel, req.Hostname); !st) {
    log::error("failed to set hostname", {{"error", st.error()}, {"hostname", req.Hostname}});
    return psrv::refusePS(c, 500, "Hostname konnte nicht gesetzt werden");
  }
  http::Success(c, 200, nullptr, "Hostname aktualisiert");
}

void ServerSettingsHandler::GetWebConfig(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, psrv::kNoAgent);
  auto cfg = client->GetWebConfig(c.Request().cancel);
  // The agent's error goes to the log, and the caller gets a fixed text.
  if (!cfg) {
    log::error("failed to get web config from agent", {{"error", cfg.error()}});
    return psrv::refusePS(c, 500, "Webserver-Konfiguration konnte nicht abgerufen werden");
  }
  http::Success(c, 200, std::move(*cfg), "");
}

// The agent is resolved before the body is bound, so with no agent connected the 503 wins over a
// 400 for a malformed body.
void ServerSettingsHandler::UpdateWebConfig(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, psrv::kNoAgent);
  boost::json::object body;
  if (auto st = http::bindJSON(c, body); !st) return psrv::refusePS(c, 400, st.error().msg);
  // The object is forwarded with whatever members it has. The names are a matter between the
  // caller and the agent, so a new member needs no change here.
  if (auto st = client->UpdateWebConfig(c.Request().cancel, body); !st) {
    log::error("failed to update web config", {{"error", st.error()}});
    return psrv::refusePS(c, 500, "Webserver-Konfiguration konnte nicht aktualisiert werden");
  }
  http::Success(c, 200, nullptr, "Webserver-Konfiguration aktualisiert");
}

void ServerSettingsHandler::GetSecurityConfig(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, psrv::kNoAgent);
  auto cfg = client->GetSecurityConfig(c.Request().cancel);
  if (!cfg) {
    log::error("failed to get security config from agent", {{"error", cfg.error()}});
    return psrv::refusePS(c, 500, "Sicherheits-Konfiguration konnte nicht abgerufen werden");
  }
  http::Success(c, 200, std::move(*cfg), "");
}

// Like UpdateWebConfig, it requires a JSON object and leaves the judgement of its members to the
// agent.
void ServerSettingsHandler::UpdateSSHConfig(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, psrv::kNoAgent);
  boost::json::object body;
  if (auto st = http::bindJSON(c, body); !st) return psrv::refusePS(c, 400, st.error().msg);
  if (auto st = client->UpdateSSHConfig(c.Request().cancel, body); !st) {
    log::error("failed to update SSH config", {{"error", st.error()}});
    return psrv::refusePS(c, 500, "SSH-Konfiguration konnte nicht aktualisiert werden");
  }
  http::Success(c, 200, nullptr, "SSH-Konfiguration aktualisiert");
}

void ServerSettingsHandler::UpdateUnattendedUpgrades(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, psrv::kNoAgent);
  enabledRequest req;
  if (auto st = http::bindJSON(c, req); !st) return psrv::refusePS(c, 400, st.error().msg);
  // Only the bound switch is passed on; other members of the body do not reach the agent, unlike
  // in the web and SSH updates.
  if (auto st = client->UpdateUnattendedUpgrades(c.Request().cancel, req.Enabled); !st) {
    log::error("failed to toggle unattended-upgrades", {{"error", st.error()}, {"enabled", req.Enabled}});
    return psrv::refusePS(c, 500, "Automatische Updates konnten nicht geändert werden");
  }
  http::Success(c, 200, nullptr, "Automatische Updates aktualisiert");
}

// Answers 200 in every case. No agent reads as off without an error, a failed call reads as off
// with the agent's message in the envelope's error, so a caller has to look at the error to tell a
// real "off" from an unknown state.
void ServerSettingsHandler::GetMySQLRemote(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return c.JSON(200, http::Envelope(boost::json::object{{"enabled", false}}, std::nullopt, ""));
  agent::wire::Envelope<boost::json::object> got;
  if (auto st = client->DoJSON(c.Request().cancel, "GET", agent::paths::MySQLRemote, nullptr, &got); !st)
    return c.JSON(200, http::Envelope(boost::json::object{{"enabled", false}}, st.error().msg, ""));
  auto it = got.data.find("enabled");
  // Only a JSON true counts: a missing member or the string "true" reads as off. The kind is
  // tested first because as_bool is meant for booleans alone.
  bool enabled = it != got.data.end() && it->value().is_bool() && it->value().as_bool();
  c.JSON(200, http::Envelope(boost::json::object{{"enabled", enabled}}, std::nullopt, ""));
}

// Binds before it looks for an agent, the reverse of the web and SSH updates, so a malformed body
// is a 400 here even without an agent.
void ServerSettingsHandler::UpdateMySQLRemote(http::Context& c) {
  enabledRequest req;
  if (auto st = http::bindJSON(c, req); !st) return psrv::refusePS(c, 400, st.error().msg);
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refusePS(c, 503, "kein Agent erreichbar");
  boost::json::object body{{"enabled", req.Enabled}};
  // On failure the agent's own message is returned to the caller, and nothing is logged here.
  if (auto st = client->DoJSON(c.Request().cancel, "PUT", agent::paths::MySQLRemote, body, nullptr); !st)
    return psrv::refusePS(c, 500, st.error().msg);
  http::Success(c, 200, nullptr, "MySQL Remote-Zugriff aktualisiert");
}

void ServerSettingsHandler::GetRBLConfig(http::Context& c) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refuseBare(c, 503, "agent not available");
  auto rbls = client->GetRBLConfig(c.Request().cancel);
  boost::json::value list;
  if (rbls) {
    auto enc = agent::wire::encode(*rbls);
    // A list that cannot be encoded is folded into rbls as its error, so the single check below
    // logs and answers both kinds of failure.
    if (enc) list = std::move(*enc);
    else rbls = std::unexpected(enc.error());
  }
  if (!rbls) {
    log::warn("failed to get RBL config from agent", {{"error", rbls.error()}});
    return psrv::refuseBare(c, 500, "could not load RBL configuration");
  }
  http::Success(c, 200, boost::json::object{{"rbls", std::move(list)}}, "");
}

void ServerSettingsHandler::UpdateRBLConfig(http::Context& c) {
  rblUpdateRequest req;
  std::vector<agent::RBLEntry> rbls;
  // The decode runs only after a successful bind. A malformed body and entries of the wrong shape
  // get the same 400, and both are refused before an agent is looked up.
  if (auto st = http::bindJSON(c, req); !st || !agent::wire::decode(req.Rbls, rbls))
    return psrv::refuseBare(c, 400, "invalid request");
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return psrv::refuseBare(c, 503, "agent not available");
  // Sends the decoded entries and not the posted JSON. The panel keeps no copy, so a failure here
  // means there is nothing to roll back on this side.
  if (auto st = client->UpdateRBLConfig(c.Request().cancel, rbls); !st) {
    log::warn("failed to update RBL config on agent", {{"error", st.error()}});
    return psrv::refuseBare(c, 500, "could not save RBL configuration");
  }
  http::Success(c, 200, nullptr, "RBL configuration updated");
}

}  // namespace hd::handlers
