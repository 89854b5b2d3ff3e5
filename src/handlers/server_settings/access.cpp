// DNS defaults, login protection, IP whitelist, password policy and the default language.
#include <algorithm>
#include <array>
#include <string>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"
#include "services/login_protection.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// The zero defaults lie below the accepted ranges, so a member the binder leaves untouched is
// refused by UpdateLoginProtection and not stored as 0.
struct loginProtectionRequest {
  std::int64_t MaxAttempts = 0;
  std::int64_t LockoutMinutes = 0;
};
HD_BINDING(loginProtectionRequest, (MaxAttempts, "max_attempts", ""), (LockoutMinutes, "lockout_minutes", ""))

struct ipWhitelistRequest {
  bool Enabled = false;
  std::string IPs;
};
HD_BINDING(ipWhitelistRequest, (Enabled, "enabled", ""), (IPs, "ips", ""))

struct passwordPolicyRequest {
  // Zero is below the accepted minimum of 4, so a length that was not sent cannot pass the check.
  std::int64_t MinLength = 0;
  bool RequireUppercase = false;
  bool RequireLowercase = false;
  bool RequireNumber = false;
  bool RequireSpecial = false;
};
HD_BINDING(passwordPolicyRequest, (MinLength, "min_length", ""), (RequireUppercase, "require_uppercase", ""),
           (RequireLowercase, "require_lowercase", ""), (RequireNumber, "require_number", ""),
           (RequireSpecial, "require_special", ""))

namespace {
namespace sacc {

// The fixed keys UpdateDNSSettings stores; names accepted by isNameserverKey come on top. A new
// DNS setting has to be added here, or its posted value is skipped without an error.
constexpr std::array<std::string_view, 6> kDNSKeys{"dns_default_ttl", "dns_soa_refresh", "dns_soa_retry",
                                                   "dns_soa_expire",  "dns_soa_minimum", "dns_auto_create_zones"};

void refuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }
// GetIPWhitelist compares the stored text with exactly "true", so this spelling must stay as it
// is.
const char* flag(bool b) { return b ? "true" : "false"; }

// Writes the pairs in order with the group rule; false (and answered) on the first failure.
bool writeAll(db::Session& db, http::Context& c, std::initializer_list<std::pair<std::string_view, std::string>> kv,
              std::string_view logMsg, std::string_view answer) {
  // The pairs are written one by one, and no transaction is opened here. After a false return the
  // 500 has been sent, so callers return without answering again.
  for (const auto& [key, value] : kv) {
    if (auto st = writeSetting(db, key, value); !st) {
      log::error(logMsg, {{"error", st.error()}, {"key", key}});
      refuse(c, 500, answer);
      return false;
    }
  }
  return true;
}

}  // namespace sacc
}  // namespace

// Merges two sources into one flat object: the stored rows under their own keys, then the default
// agent's settings under prefixed ones. A failed database read is a 500; a missing or failing
// agent only leaves its members out.
void ServerSettingsHandler::GetDNSSettings(http::Context& c) {
  auto rows = db_.list<models::PanelSetting>(db::where("key LIKE 'dns_%'"));
  if (!rows) {
    log::error("failed to fetch DNS settings", {{"error", rows.error()}});
    return sacc::refuse(c, 500, "DNS-Einstellungen konnten nicht geladen werden");
  }
  boost::json::object out;
  for (const auto& r : *rows) out[r.Key] = r.Value;
  if (auto client = resolver_ ? resolver_->DefaultClient() : nullptr) {
    auto agentSettings = client->GetDNSSettings(c.Request().cancel);
    if (!agentSettings) {
      log::warn("failed to get DNS settings from agent", {{"error", agentSettings.error()}});
    } else {
      // The prefix keeps an agent member apart from a stored row: a member "ttl" is shown as
      // "agent_ttl".
      for (const auto& kv : *agentSettings) out["agent_" + std::string(kv.key())] = kv.value();
    }
  }
  http::Success(c, 200, std::move(out), "");
}

// Stores the recognised keys of a free-form body and answers 200 even when none was recognised.
// The agent is not contacted.
void ServerSettingsHandler::UpdateDNSSettings(http::Context& c) {
  SettingsBody body;
  if (auto st = bindSettingsBody(c, body); !st) return sacc::refuse(c, 400, st.error().msg);
  for (const auto& [key, value] : body) {
    bool listed = std::find(sacc::kDNSKeys.begin(), sacc::kDNSKeys.end(), key) != sacc::kDNSKeys.end();
    // An unknown key is passed over and the rest of the body is still stored.
    if (!listed && !isNameserverKey(key)) continue;
    if (auto st = writeSetting(db_, key, value); !st) {
      log::error("failed to upsert DNS setting", {{"error", st.error()}, {"key", key}});
      return sacc::refuse(c, 500, "DNS-Einstellung konnte nicht gespeichert werden");
    }
  }
  http::Success(c, 200, nullptr, "DNS-Einstellungen aktualisiert");
}

// Uses the same loader as the security audit, so this route and the report judge the same values.
// There is no failure branch because the loader returns plain values.
void ServerSettingsHandler::GetLoginProtection(http::Context& c) {
  auto s = services::LoadLoginProtection(db_);
  http::Success(c, 200, boost::json::object{{"max_attempts", s.MaxAttempts}, {"lockout_minutes", s.LockoutMinutes}},
                "");
}

// Both ranges are checked before the first write, so a refused request changes nothing.
void ServerSettingsHandler::UpdateLoginProtection(http::Context& c) {
  loginProtectionRequest req;
  if (auto st = http::bindJSON(c, req); !st) return sacc::refuse(c, 400, st.error().msg);
  // The lower bounds of 1 keep this route from storing zero, which the security audit reports as
  // disabled protection.
  if (req.MaxAttempts < 1 || req.MaxAttempts > 100)
    return sacc::refuse(c, 400, "max_attempts must be between 1 and 100");
  // The upper bound is one day: 1440 minutes is accepted, 1441 is refused.
  if (req.LockoutMinutes < 1 || req.LockoutMinutes > 1440)
    return sacc::refuse(c, 400, "lockout_minutes must be between 1 and 1440");
  if (!sacc::writeAll(db_, c,
                      {{"login_max_attempts", std::to_string(req.MaxAttempts)},
                       {"login_lockout_minutes", std::to_string(req.LockoutMinutes)}},
                      "failed to upsert login protection setting", "Login-Schutz konnte nicht gespeichert werden"))
    return;
  log::info("login protection settings updated",
            {{"max_attempts", req.MaxAttempts}, {"lockout_minutes", req.LockoutMinutes}});
  http::Success(c, 200, nullptr, "Login-Schutz aktualisiert");
}

void ServerSettingsHandler::GetIPWhitelist(http::Context& c) {
  auto rows = db_.list<models::PanelSetting>(
      db::where("key IN ('panel_ip_whitelist_enabled', 'panel_ip_whitelist')"));
  if (!rows) {
    log::error("failed to fetch IP whitelist settings", {{"error", rows.error()}});
    return sacc::refuse(c, 500, "IP-Whitelist konnte nicht geladen werden");
  }
  // These values stand when a row does not exist yet: the whitelist reads as off and its list as
  // empty.
  bool enabled = false;
  std::string ips;
  for (const auto& r : *rows) {
    // The query admits two keys, so the else branch can only be the list; a third key in the query
    // would need a branch of its own. Any stored text other than "true" reads as off.
    if (r.Key == "panel_ip_whitelist_enabled") enabled = r.Value == "true";
    else ips = r.Value;
  }
  http::Success(c, 200, boost::json::object{{"enabled", enabled}, {"ips", ips}}, "");
}

void ServerSettingsHandler::UpdateIPWhitelist(http::Context& c) {
  ipWhitelistRequest req;
  if (auto st = http::bindJSON(c, req); !st) return sacc::refuse(c, 400, st.error().msg);
  // Both rows are written on each update, also when the switch is off. The list is stored as
  // posted, and the log entry below carries the switch alone.
  if (!sacc::writeAll(db_, c, {{"panel_ip_whitelist_enabled", sacc::flag(req.Enabled)}, {"panel_ip_whitelist", req.IPs}},
                      "failed to upsert IP whitelist setting", "IP-Whitelist konnte nicht gespeichert werden"))
    return;
  log::info("IP whitelist settings updated", {{"enabled", req.Enabled}});
  http::Success(c, 200, nullptr, "IP-Whitelist aktualisiert");
}

void ServerSettingsHandler::GetPasswordPolicy(http::Context& c) {
  http::Success(c, 200, services::LoadPasswordPolicy(db_).ToJSON(), "");
}

// Delegates, so a member added to the policy's ToJSON appears in the public answer as well.
void ServerSettingsHandler::GetPasswordPolicyPublic(http::Context& c) { GetPasswordPolicy(c); }

void ServerSettingsHandler::UpdatePasswordPolicy(http::Context& c) {
  passwordPolicyRequest req;
  if (auto st = http::bindJSON(c, req); !st) return sacc::refuse(c, 400, st.error().msg);
  // A length of 8 is accepted here, although the security audit warns about anything under 12.
  if (req.MinLength < 4 || req.MinLength > 128) return sacc::refuse(c, 400, "min_length must be between 4 and 128");
  // All five rows are written each time: the request replaces the policy and does not merge into
  // it, so a flag that is false in the request is stored as "false".
  if (!sacc::writeAll(db_, c,
                      {{"password_min_length", std::to_string(req.MinLength)},
                       {"password_require_uppercase", sacc::flag(req.RequireUppercase)},
                       {"password_require_lowercase", sacc::flag(req.RequireLowercase)},
                       {"password_require_number", sacc::flag(req.RequireNumber)},
                       {"password_require_special", sacc::flag(req.RequireSpecial)}},
                      "failed to upsert password policy setting", "Passwort-Richtlinie konnte nicht gespeichert werden"))
    return;
  log::info("password policy updated");
  http::Success(c, 200, nullptr, "Passwort-Richtlinie aktualisiert");
}

void ServerSettingsHandler::GetDefaultLocalePublic(http::Context& c) {
  // An empty result, as from a setting without a value, is answered as "de", so the client gets a
  // usable locale.
  auto locale = loadSettingValue("default_locale");
  http::Success(c, 200, boost::json::object{{"locale", locale.empty() ? "de" : locale}}, "");
}

}  // namespace hd::handlers
