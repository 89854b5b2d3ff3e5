/*
 * Builds the administrator's security report and repairs single checks from it. The audit hands
 * one task per active server to the shared pool; each asks its agent and fills its own slot, and
 * the request waits until all have counted themselves off. The slots are then joined with two
 * checks computed from the panel's stored settings. A fix goes one of two ways: server id 0 writes
 * recommended values into those settings, another id passes the check name to that server's agent.
 * An agent that fails becomes an error entry and does not fail the whole report.
 */
#include "handlers/security/security.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "core/request_scope.hpp"
#include "core/worker_pool.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/hosting.hpp"
#include "services/login_protection.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// ServerID starts at 0 and the binding does not require it; AdminSecurityFix reads 0 as the panel
// itself.
struct securityFixRequest {
  std::string Check;
  std::uint64_t ServerID = 0;
};
HD_BINDING(securityFixRequest, (Check, "check", "required"), (ServerID, "server_id", ""))

namespace {

namespace json = boost::json;

// The names a fix may pass on to an agent. The two panel checks are not among them, so
// "brute_force_protection" sent with server_id 3 is refused with a 400.
constexpr std::string_view kSecurityServerChecks[] = {"ssh_root_login",     "ssh_password_auth", "ssh_port",
                                                      "firewall_active",    "fail2ban_active",   "fail2ban_ssh_jail",
                                                      "unattended_upgrades"};

// One server's outcome: its task sets either checks or error. Unset checks show as null in the
// report, while an empty vector means the agent answered with no checks.
struct securitySlot {
  std::optional<std::vector<agent::SecurityAuditCheck>> checks;
  std::string error;
};

// The fix argument names a settings area and not the check: "login_protection" goes with
// "brute_force_protection". AdminSecurityFix expects the check name.
json::object securityCheckJSON(std::string_view check, std::string_view status, std::string message,
                               std::string_view fix) {
  return json::object{{"check", check}, {"status", status}, {"message", std::move(message)}, {"fix_action", fix}};
}

// Both check names emitted here are matched literally by AdminSecurityFix for server id 0, so a
// rename has to happen in both places.
json::array panelLevelChecks(db::DB& db) {
  json::array out;
  const auto policy = services::LoadPasswordPolicy(db);
  // A length of 11 warns and 12 passes; 12 is also what the fix writes, so a repaired setting
  // passes here.
  if (policy.MinLength < 12)
    out.emplace_back(securityCheckJSON(
        "password_policy_min_length", "warn",
        fmt::format("Password minimum length is {} \u2014 recommend at least 12 characters", policy.MinLength),
        "password_policy"));
  else
    out.emplace_back(securityCheckJSON("password_policy_min_length", "pass",
                                       fmt::format("Password minimum length is {} characters", policy.MinLength),
                                       "password_policy"));
  const auto prot = services::LoadLoginProtection(db);
  // Either value at zero or below counts as switched off: 5 attempts with a lockout of 0 minutes
  // is a fail.
  if (prot.MaxAttempts <= 0 || prot.LockoutMinutes <= 0)
    out.emplace_back(securityCheckJSON("brute_force_protection", "fail", "Login brute-force protection is disabled",
                                       "login_protection"));
  else
    out.emplace_back(securityCheckJSON(
        "brute_force_protection", "pass",
        fmt::format("Login protection active: {} attempts, {} min lockout", prot.MaxAttempts, prot.LockoutMinutes),
        "login_protection"));
  return out;
}

}  // namespace

// The tasks refer to this function's locals, so it must not return before the last of them has
// called finish.
void SecurityHandler::AdminSecurityAudit(http::Context& c) {
  const CancelToken deadline = c.Request().cancel.withTimeout(auditDeadline_);
  auto servers = db_.list<models::Server>(db::where("active = $1", true).orderBy("id ASC"));
  if (!servers) {
    log::error("security audit: failed to query servers", {{"error", servers.error()}});
    return http::Failure(c, 500, fmt::format("query servers: {}", servers.error().msg), "Failed to query servers");
  }

  // One task per server on the shared bounded executor; each writes only its own slot and
  // every call shares the request's deadline, so a hung agent costs the deadline once.
  std::vector<securitySlot> slots(servers->size());
  std::mutex mu;
  std::condition_variable done;
  std::size_t pending = servers->size();
  // The notify stays under the lock: once the waiter sees pending at 0 it may return and destroy
  // the mutex and the condition variable.
  auto finish = [&] {
    std::lock_guard lk(mu);
    if (--pending == 0) done.notify_all();
  };
  for (std::size_t i = 0; i < servers->size(); ++i) {
    // The index is captured by value because the loop moves on before a queued task runs.
    auto task = [&, i] {
      const models::Server& s = (*servers)[i];
      securitySlot& slot = slots[i];
      auto client = resolver_ ? resolver_->ForServerRow(s) : Result<agent::ClientPtr>(fail("no agent resolver"));
      if (!client || !*client) {
        slot.error = fmt::format("resolve agent: {}", client ? "no client" : client.error().msg);
      } else if (auto checks = (*client)->SecurityAudit(deadline); !checks) {
        log::warn("security audit: agent call failed",
                  {{"server_id", s.ID}, {"server", s.Name}, {"error", checks.error()}});
        slot.error = fmt::format("agent audit: {}", checks.error().msg);
      } else {
        slot.checks = std::move(*checks);
      }
      // Reached on success and on both failure branches. A branch that returned earlier would
      // leave pending above 0 and the request waiting.
      finish();
    };
    // When the pool refuses the task it runs here on the request's thread, so pending still drops
    // for this server.
    if (!backgroundPool().submit(task)) task();
  }
  {
    RequestScope::release();  // the agents answer on other threads, perhaps slowly
    std::unique_lock lk(mu);
    // With no active servers pending starts at 0 and the predicate lets the wait through at once.
    done.wait(lk, [&] { return pending == 0; });
  }

  json::array list;
  // Slots and servers share the index, so the report keeps the id order whichever agent answers
  // first.
  for (std::size_t i = 0; i < servers->size(); ++i) {
    json::object e;
    e["server_id"] = (*servers)[i].ID;
    e["server_name"] = (*servers)[i].Name;
    if (slots[i].checks) {
      auto enc = agent::wire::encode(*slots[i].checks);
      e["checks"] = enc ? std::move(*enc) : json::value(nullptr);
    } else {
      e["checks"] = nullptr;
    }
    if (!slots[i].error.empty()) e["error"] = slots[i].error;
    list.emplace_back(std::move(e));
  }
  json::object d;
  d["servers"] = std::move(list);
  d["panel_checks"] = panelLevelChecks(db_);
  http::Success(c, 200, std::move(d), "OK");
}

void SecurityHandler::AdminSecurityFix(http::Context& c) {
  securityFixRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");

  if (req.ServerID == 0) {
    std::vector<std::pair<std::string_view, std::string_view>> writes;
    std::string_view message;
    if (req.Check == "brute_force_protection") {
      writes = {{"login_max_attempts", "5"}, {"login_lockout_minutes", "15"}};
      message = "Brute-Force-Schutz aktiviert";
    } else if (req.Check == "password_policy_min_length") {
      writes = {{"password_min_length", "12"}};
      message = "Passwort-Mindestlänge auf 12 gesetzt";
    } else {
      return http::Failure(c, 400, "unknown_check", "Unbekannter Security-Check");
    }
    // Both values or neither: a half-written protection is no protection.
    auto st = db_.transaction([&](db::Tx& tx) -> Status {
      for (const auto& [key, value] : writes)
        if (auto w = upsertSetting(tx, key, value); !w) return w;
      return {};
    });
    if (!st) {
      log::error("security fix: failed to write settings", {{"check", req.Check}, {"error", st.error()}});
      return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
    }
    return http::Success(c, 200, nullptr, message);
  }

  if (std::ranges::find(kSecurityServerChecks, std::string_view(req.Check)) == std::end(kSecurityServerChecks))
    return http::Failure(c, 400, "unknown_check", "Unbekannter Security-Check");
  if (!resolver_) return http::Failure(c, 502, "no agent resolver", "Agent nicht erreichbar");
  auto client = resolver_->ForServer(req.ServerID);
  if (!client || !*client)
    return http::Failure(c, 502, client ? "no client" : client.error().msg, "Agent nicht erreichbar");
  // Runs under the request's own cancel token, without the audit's deadline.
  auto msg = (*client)->SecurityFix(c.Request().cancel, req.Check);
  if (!msg) return http::Failure(c, 502, msg.error().msg, "Fix fehlgeschlagen");
  http::Success(c, 200, nullptr, *msg);
}

}  // namespace hd::handlers
