// Status, single actions, package updates and the changelog of the system page.
#include "handlers/system/system.hpp"

#include <chrono>
#include <optional>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/worker_pool.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "handlers/common/agent_choice.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "models/row_counts.hpp"
#include "models/sites.hpp"
#include "services/http_client.hpp"

namespace hd::handlers {

struct unbanRequest {
  std::string Jail;
  std::string IP;
};
// Both fields are required, so a body lacking either is answered with 400 before the agent is
// asked to lift a ban.
HD_BINDING(unbanRequest, (Jail, "jail", "required"), (IP, "ip", "required"))

struct updateSettingsRequest {
  std::string Mode;
  std::string Channel;
};
// Neither field is required: an empty one tells UpdateSettings to leave that setting alone, so a
// caller can change just one of them.
HD_BINDING(updateSettingsRequest, (Mode, "mode", ""), (Channel, "channel", ""))

namespace {

namespace json = boost::json;

// The answers of this page that carry no "data" key.
void systemBare(http::Context& c, int status, std::string_view error, std::string_view message) {
  json::object o;
  o["error"] = error;
  o["message"] = message;
  c.JSON(status, o);
}

// Logs the failure and passes the agent's own message on to the caller inside a 500 answer.
void systemAgentError(http::Context& c, std::string_view logText, const Error& err) {
  log::error(logText, {{"error", err}});
  systemBare(c, 500, fmt::format("agent error: {}", err.msg), "Internal Server Error");
}

// A value that cannot be encoded becomes null, and the answer around it remains a success.
template <class T>
json::value systemWire(const T& v) {
  auto e = agent::wire::encode(v);
  return e ? std::move(*e) : json::value(nullptr);
}

// A failed count reads as 0, which OnboardingStatus then shows as a step not yet done.
template <class R>
std::int64_t systemCount(db::DB& db, db::Query q = db::all()) {
  auto n = db.count<R>(q);
  return n ? *n : 0;
}

// A missing or unreadable row gives the default; a stored empty value stays empty.
std::string systemSetting(db::DB& db, std::string_view key, std::string_view def) {
  auto row = db.first<models::PanelSetting>(db::where("key = $1", std::string(key)));
  return row ? row->Value : std::string(def);
}

agent::ClientPtr systemDefault(agent::Resolver& r) { return r.DefaultClient(); }

}  // namespace

// Picks the agent for the request, with `change` telling reads from actions that alter the server.
// When it returns null the 503 answer has already been written, so a caller must return at once
// and write nothing more.
agent::ClientPtr SystemHandler::requireAgentSys(http::Context& c, bool change) {
  auto client = agentForServerParam(c, resolver_.get(), change ? AgentUse::Change : AgentUse::Read, systemDefault);
  if (!client) systemBare(c, 503, "no server configured", "Service Unavailable");
  return client;
}

void SystemHandler::Stats(http::Context& c) {
  // Kept by triggers as rows are written (row_counts.hpp): a few rows, not ten table scans.
  // One read gives every figure: a failed one is an error, never a dashboard of zeros.
  auto counts = models::readRowCounts(db_);
  if (!counts) {
    log::error("system stats: failed to read row counts", {{"error", counts.error()}});
    return http::Failure(c, 500, http::kDatabaseError, "Internal Server Error");
  }
  const auto& n = *counts;
  json::object d;
  d["customers"] = models::rowCount(n, "customers");
  d["sites"] = models::rowCount(n, "sites");
  d["domains"] = models::rowCount(n, "domains");
  d["databases"] = models::rowCount(n, "databases");
  d["subscriptions"] = models::rowCount(n, "subscriptions");
  // The third argument narrows the count to one status; without it, as in the line above, the
  // total is read.
  d["active_subs"] = models::rowCount(n, "subscriptions", "active");
  d["suspended_subs"] = models::rowCount(n, "subscriptions", "suspended");
  d["mailboxes"] = models::rowCount(n, "mailboxes");
  d["ftp_accounts"] = models::rowCount(n, "ftp_accounts");
  d["cron_jobs"] = models::rowCount(n, "cron_jobs");
  http::Success(c, 200, std::move(d), "OK");
}

void SystemHandler::OnboardingStatus(http::Context& c) {
  auto counts = models::readRowCounts(db_);
  const models::RowCounts none;
  // Unlike Stats, a failed read is taken as no rows at all, so the steps appear undone. `none` is
  // a named object because `n` refers to it for the rest of the method.
  const auto& n = counts ? *counts : none;
  const bool pkg = systemCount<models::Package>(db_) > 0;
  const bool cust = models::rowCount(n, "customers") > 0;
  const bool sub = models::rowCount(n, "subscriptions") > 0;
  json::object d;
  d["has_package"] = pkg;
  d["has_customer"] = cust;
  d["has_subscription"] = sub;
  d["has_site"] = models::rowCount(n, "sites") > 0;
  // Server 1 does not count as remote, the same line that TriggerUpgrade draws with its id > 1.
  d["has_remote_server"] = systemCount<models::Server>(db_, db::where("id > 1 AND active = $1", true)) > 0;
  // Sites and remote servers are reported but not needed: a package, a customer and a subscription
  // complete the onboarding.
  d["completed"] = pkg && cust && sub;
  http::Success(c, 200, std::move(d), "OK");
}

// The pattern of the reading routes below: choose the agent, stop if there is none, make one call
// under the request's cancel token, then answer with the encoded result or a logged 500.
void SystemHandler::Metrics(http::Context& c) {
  auto client = requireAgentSys(c, false);
  if (!client) return;
  auto r = client->GetSystemMetrics(c.Request().cancel);
  if (!r) return systemAgentError(c, "system metrics fetch failed", r.error());
  http::Success(c, 200, systemWire(*r), "OK");
}

void SystemHandler::Services(http::Context& c) {
  auto client = requireAgentSys(c, false);
  if (!client) return;
  auto r = client->GetServices(c.Request().cancel);
  if (!r) return systemAgentError(c, "system services fetch failed", r.error());
  http::Success(c, 200, systemWire(*r), "OK");
}

void SystemHandler::Fail2ban(http::Context& c) {
  auto client = requireAgentSys(c, false);
  if (!client) return;
  auto r = client->GetFail2ban(c.Request().cancel);
  if (!r) return systemAgentError(c, "fail2ban status fetch failed", r.error());
  http::Success(c, 200, systemWire(*r), "OK");
}

void SystemHandler::Unban(http::Context& c) {
  // The agent is chosen before the body is read, so without one the answer is 503 even when the
  // body is invalid.
  auto client = requireAgentSys(c, true);
  if (!client) return;
  unbanRequest req;
  if (auto st = http::bindJSON(c, req); !st) return systemBare(c, 400, st.error().msg, "Bad Request");
  if (auto st = client->UnbanIP(c.Request().cancel, req.Jail, req.IP); !st) {
    log::error("fail2ban unban failed", {{"jail", req.Jail}, {"ip", req.IP}, {"error", st.error()}});
    return systemBare(c, 500, fmt::format("agent error: {}", st.error().msg), "Internal Server Error");
  }
  http::Success(c, 200, nullptr, "OK");
}

void SystemHandler::OPcacheStatus(http::Context& c) {
  auto client = requireAgentSys(c, false);
  if (!client) return;
  auto r = client->GetOPcacheStatus(c.Request().cancel, c.Param("version"));
  if (!r) return systemAgentError(c, "opcache status fetch failed", r.error());
  http::Success(c, 200, systemWire(*r), "OK");
}

// Counts as a change when the agent is chosen, unlike OPcacheStatus, and answers with null data
// because there is nothing to show.
void SystemHandler::OPcacheReset(http::Context& c) {
  auto client = requireAgentSys(c, true);
  if (!client) return;
  if (auto st = client->ResetOPcache(c.Request().cancel, c.Param("version")); !st)
    return systemAgentError(c, "opcache reset failed", st.error());
  http::Success(c, 200, nullptr, "OK");
}

// Chooses the agent directly instead of through requireAgentSys, because its refusals go through
// http::Failure with texts of their own. An agent error is a 502 here, where the other actions
// give 500.
void SystemHandler::Reboot(http::Context& c) {
  auto client = agentForServerParam(c, resolver_.get(), AgentUse::Change, systemDefault);
  if (!client) return http::Failure(c, 503, "no agent configured", "Kein Agent verfügbar");
  if (auto st = client->Reboot(c.Request().cancel); !st) {
    log::error("reboot request to agent failed", {{"error", st.error()}});
    return http::Failure(c, 502, st.error().msg, "Neustart konnte nicht ausgelöst werden");
  }
  http::Success(c, 200, nullptr, "Neustart wird durchgeführt");
}

void SystemHandler::UpdateStatus(http::Context& c) {
  // Takes no server parameter into account: the versions come from the default agent.
  agent::ClientPtr client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return http::Failure(c, 502, "agent not available", "");
  auto v = client->GetPackageVersions(c.Request().cancel);
  // A failed read is still a 200, but its data holds just an "error" key, so a reader has to look
  // for that key before using the version fields.
  if (!v) {
    log::warn("failed to get package versions", {{"error", v.error()}});
    return http::Success(c, 200, json::object{{"error", v.error().msg}}, "OK");
  }
  // Tests for a difference, not for a higher version: 1.4.0 against 1.5.0 gives true in either
  // direction. An empty string on either side means unknown and gives false.
  auto differs = [](const std::string& installed, const std::string& available) {
    return !installed.empty() && !available.empty() && installed != available;
  };
  json::object d;
  d["panel_installed"] = v->HostdeckInstalled;
  d["panel_available"] = v->HostdeckAvailable;
  d["agent_installed"] = v->AgentInstalled;
  d["agent_available"] = v->AgentAvailable;
  d["update_available"] =
      differs(v->HostdeckInstalled, v->HostdeckAvailable) || differs(v->AgentInstalled, v->AgentAvailable);
  // Without a stored row the mode is "manual" and the channel "stable", the values a new
  // installation shows until UpdateSettings saves others.
  d["update_mode"] = systemSetting(db_, "update_mode", "manual");
  d["update_channel"] = systemSetting(db_, "update_channel", "stable");
  http::Success(c, 200, std::move(d), "OK");
}

void SystemHandler::TriggerUpgrade(http::Context& c) {
  if (!resolver_) return http::Failure(c, 502, "no agent resolver", "");
  // Answered before any upgrade starts, so the caller learns the outcome of the upgrades from the
  // log, not from this answer.
  http::Success(c, 200, json::object{{"status", "upgrading"}},
                "Upgrade gestartet — Panel wird nach dem Update automatisch neu gestartet.");
  // Runs after the answer and outlives the request: copies of the handles only.
  backgroundPool().submit([db = db_, resolver = resolver_]() mutable {
    // The request's own token belongs to a request that is already answered, so the job uses one
    // that is not tied to it.
    const CancelToken bg = CancelToken::none();
    auto servers = db.list<models::Server>(db::where("active = $1 AND id > 1", true).orderBy("id ASC"));
    if (servers) {
      for (const auto& s : *servers) {
        auto client = resolver->ForServer(s.ID);
        // A server whose agent cannot be reached is logged and skipped, and the others still get
        // their upgrade. The error may be read only when the result holds no client, hence the
        // choice in the log call.
        if (!client || !*client) {
          log::warn("upgrade: failed to resolve agent",
                    {{"server", s.Name}, {"error", client ? Error("no client") : client.error()}});
          continue;
        }
        if (auto st = (*client)->UpgradePackages(bg); !st)
          log::warn("upgrade: remote agent upgrade failed", {{"server", s.Name}, {"error", st.error()}});
        else
          log::info("upgrade: remote agent upgraded", {{"server", s.Name}});
      }
    }
    // The panel's server comes last because its upgrade restarts the panel, which would end this
    // job with remote servers still waiting. This step runs even if the server list could not be
    // read.
    auto panel = resolver->DefaultClient();
    if (!panel) return;
    log::info("upgrade: upgrading panel server...");
    if (auto st = panel->UpgradePackages(bg); !st) log::error("upgrade: panel upgrade failed", {{"error", st.error()}});
  });
}

void SystemHandler::UpdateSettings(http::Context& c) {
  updateSettingsRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "");
  // The mode is stored first and then passed to the agent of each active server, one after the
  // other, within the request.
  if (!req.Mode.empty()) {
    if (auto st = upsertSetting(db_, "update_mode", req.Mode); !st)
      log::error("failed to save update mode", {{"error", st.error()}});
    // Only the exact text "auto" switches automatic updates on; any other mode switches them off
    // on the servers.
    const bool enabled = req.Mode == "auto";
    auto servers = db_.list<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
    if (servers && resolver_) {
      for (const auto& s : *servers) {
        auto client = resolver_->ForServerRow(s);
        if (!client || !*client) continue;
        if (auto st = (*client)->ConfigureAutoUpdates(c.Request().cancel, enabled); !st)
          log::warn("failed to configure auto-updates on server", {{"server", s.Name}, {"error", st.error()}});
      }
    }
  }
  // The channel is only stored here; no agent is told about it.
  if (!req.Channel.empty()) {
    if (auto st = upsertSetting(db_, "update_channel", req.Channel); !st)
      log::error("failed to save update channel", {{"error", st.error()}});
  }
  http::Success(c, 200, nullptr, "Update-Einstellungen gespeichert");
}

void SystemHandler::GetChangelog(http::Context& c) {
  // Trimmed because the lookup below needs an exact key: " 1.2.0 " finds the entry "1.2.0", and a
  // query of spaces counts as no version.
  const std::string version = std::string(trimSpace(c.Query("version")));
  // One GET that ends when it completes or the request is cancelled: no time limit of its own.
  services::HTTPClient client;
  services::HTTPCallOptions opts;
  opts.timeout = std::chrono::milliseconds(0);
  // The cap is 8 MiB, or 8388608 bytes. A longer feed is marked as truncated and then treated as a
  // failed fetch, so a cut text is never parsed.
  opts.bodyCap = 8u << 20;
  opts.maxRedirects = 3;
  opts.cancel = c.Request().cancel;
  services::HTTPRequest req;
  req.url = changelogURL_;
  auto resp = client.Do(req, opts);

  json::object feed;
  bool ok = resp && resp->status == 200 && !resp->truncated;
  if (ok) {
    boost::system::error_code ec;
    json::value v = json::parse(resp->body, ec);
    ok = !ec && v.is_object();
    if (ok) {
      // The feed must be a flat object of strings, and a single other value rejects all of it. The
      // as_string call below relies on this, since it throws on any other kind.
      for (const auto& kv : v.as_object())
        if (!kv.value().is_string()) ok = false;
      if (ok) feed = std::move(v.as_object());
    }
  }
  // Whatever went wrong, the answer is a 200 with an empty object, so the page has no changelog to
  // show instead of an error.
  if (!ok) return http::Success(c, 200, json::object{}, "OK");
  if (version.empty()) return http::Success(c, 200, std::move(feed), "OK");
  json::object d;
  // An unknown version gives an empty body but keeps its name: "9.9.9" without an entry answers
  // with "v9.9.9" and no text.
  auto it = feed.find(version);
  d["body"] = it != feed.end() ? it->value().as_string() : json::string();
  d["name"] = "v" + version;
  http::Success(c, 200, std::move(d), "OK");
}

}  // namespace hd::handlers
