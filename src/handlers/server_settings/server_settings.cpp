/*
 * Serves the general panel settings, the maintenance switch and the update channel from key/value
 * rows, and supplies the free functions that bind, store, mask and open such values. A general
 * update passes from the bound string map through an allow-list to upsertSetting, with the panel's
 * host claimed and stored ahead of the other keys and the DNS API key encrypted on the way. Once
 * the rows are written, a non-empty panel address hands reconfigurePanelNginx to the background
 * pool, which checks the host and then drives the default agent. The single-value reads share
 * loadSettingValue and turn its empty result into a default.
 */
#include "handlers/server_settings/server_settings.hpp"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "agent/client.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/validators.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"
#include "services/claim.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {
namespace {
namespace sset {

// Keys listed here are masked by GetPanelSettings. Listing a key does not encrypt it: the sealing
// is done by the route that writes it, as UpdatePanelSettings does for "acme_pdns_api_key".
constexpr std::array<std::string_view, 4> kSecretKeys{"smtp_password", "backup_s3_secret_key", "backup_ftp_password",
                                                      "acme_pdns_api_key"};

// The general update's allow-list besides the nameserver keys.
constexpr std::array<std::string_view, 17> kPanelKeys{
    "admin_email",      "smtp_from",         "panel_url",        "panel_name",        "panel_logo_url",
    "session_timeout",  "default_locale",    "ssl_default_email", "acme_dns_mode",    "acme_pdns_api_url",
    "acme_pdns_api_key", "dns_default_ttl",  "dns_soa_refresh",  "dns_soa_retry",     "dns_soa_expire",
    "dns_soa_minimum",  "force_2fa"};

void refuse(http::Context& c, int status, std::string_view error) { http::Failure(c, status, error, ""); }

bool isDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool isAlnum(char ch) { return isDigit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

bool isIPv4(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && isDigit(s[n]) && n < 4) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255) return false;
    ++parts;
    s.remove_prefix(n);
    // The text may end only after a number. "1.2.3." loses its last dot below, comes round with no
    // digits and fails the n == 0 test; "1.2.3.4." fails on the next line, because four parts are
    // already read.
    if (s.empty()) return parts == 4;
    if (s.front() != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// Letters, digits and inner hyphens per label; at most 253 characters.
bool isDNSName(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes start == size on purpose: after a trailing dot, as in "a.", start is 2 and
  // so is the size, and the extra pass finds an empty label and refuses the name. With a plain
  // "less than" the loop would end and accept it.
  while (start <= s.size()) {
    auto dot = s.find('.', start);
    auto label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), [](char ch) { return isAlnum(ch) || ch == '-'; })) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

}  // namespace sset
}  // namespace

Status bindSettingsBody(const http::Context& c, SettingsBody& out) {
  // A body of nothing but blanks and line breaks counts as empty and does not reach the JSON
  // parser.
  if (c.Body().find_first_not_of(" \t\r\n") == std::string_view::npos) return fail("EOF");
  return http::bindJSON(c, out);
}

// The WHERE clause belongs to the conflict branch, so an empty value leaves an existing row
// untouched, updated_at included, and the call still succeeds. created_at is set on insert and is
// not part of the update.
Status writeSetting(db::Session& db, std::string_view key, std::string_view value) {
  auto now = hd::now();
  auto r = db.exec(
      "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, $3, $3) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at "
      "WHERE EXCLUDED.value <> ''",
      {std::string(key), std::string(value), now});
  if (!r) return std::unexpected(r.error());
  return ok();
}

// Has no such condition, so an empty value overwrites the stored one; this is how a general
// setting can be cleared.
Status upsertSetting(db::Session& db, std::string_view key, std::string_view value) {
  auto now = hd::now();
  auto r = db.exec(
      "INSERT INTO panel_settings (key, value, created_at, updated_at) VALUES ($1, $2, $3, $3) "
      "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = EXCLUDED.updated_at",
      {std::string(key), std::string(value), now});
  if (!r) return std::unexpected(r.error());
  return ok();
}

bool isSecretSettingKey(std::string_view key) {
  return std::find(sset::kSecretKeys.begin(), sset::kSecretKeys.end(), key) != sset::kSecretKeys.end();
}

bool isInternalSettingKey(std::string_view key) { return key.starts_with("schema_fixup_"); }

std::string openSetting(const crypto::Key& key, std::string_view stored) {
  // An empty value means that no secret is set, and it is returned before decryption so that it is
  // not treated as one that fails to open.
  if (stored.empty()) return {};
  auto plain = crypto::Decrypt(key, stored);
  return plain ? *plain : std::string(stored);
}

// An empty result tells the client that no secret is stored, while the mask says there is one
// without showing its length.
std::string maskSecret(std::string_view stored, std::string_view mask) {
  return stored.empty() ? std::string() : std::string(mask);
}

std::optional<PanelHost> reconfigureHostOf(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  url = url.substr(0, url.find(':'));
  url = url.substr(0, url.find('/'));
  if (url.empty() || url == "localhost" || url.find(' ') != std::string_view::npos) return std::nullopt;
  PanelHost h{std::string(url), false};
  // Text of digits and dots alone is judged as an IPv4 address and not as a name. "1.2.3" would
  // pass isDNSName, but here it is marked invalid.
  bool numeric = std::all_of(url.begin(), url.end(), [](char ch) { return sset::isDigit(ch) || ch == '.'; });
  h.invalid = numeric ? !sset::isIPv4(url) : !sset::isDNSName(url);
  return h;
}

// ---- general settings ----

void ServerSettingsHandler::GetPanelSettings(http::Context& c) {
  auto rows = db_.list<models::PanelSetting>();
  if (!rows) {
    log::error("failed to fetch panel settings", {{"error", rows.error()}});
    return sset::refuse(c, 500, "Panel-Einstellungen konnten nicht geladen werden");
  }
  boost::json::object out;
  for (const auto& r : *rows) {
    if (isInternalSettingKey(r.Key)) continue;
    out[r.Key] = isSecretSettingKey(r.Key) ? maskSecret(r.Value) : r.Value;
  }
  http::Success(c, 200, std::move(out), "");
}

void ServerSettingsHandler::UpdatePanelSettings(http::Context& c) {
  SettingsBody body;
  if (auto st = bindSettingsBody(c, body); !st) return sset::refuse(c, 400, st.error().msg);
  // The panel's new host, and every name below it, is held for everyone from now on: it must
  // not take over a name a customer or reseller already holds at, above or below it. Asked
  // and stored under the host's claim, before any other key, as every route naming a
  // tenant's name asks under its own: a domain given meanwhile is seen here, and a domain
  // create after this sees the host (its zone is made without asking again).
  bool panelHostStored = false;
  // An address from which no host can be taken skips the claim; its value is then stored by the
  // loop below like an ordinary key.
  if (auto url = body.find("panel_url"); url != body.end())
    if (auto host = services::hostOfURL(url->second); !host.empty()) {
      services::Claim claim;
      claim.name(host);
      auto stored = claim.run(db_, [&](db::Tx& tx) -> Status {
        auto held = services::heldByAnyTenant(tx, host);
        if (!held) return std::unexpected(held.error());
        // The conflict answer is sent inside the claim, and the special error tells the code after
        // run() that a response exists. Without that mark a second answer, a 500, would follow the
        // 409.
        if (*held) {
          http::Failure(c, 409, "domain already in use", "Diese Domain ist bereits vergeben");
          return std::unexpected(services::claimAnswered());
        }
        return upsertSetting(tx, url->first, url->second);
      });
      if (!stored) {
        if (stored.error().is(services::kClaimAnswered)) return;
        log::error("failed to check and store the panel's host", {{"error", stored.error()}});
        return sset::refuse(c, 500, "Einstellung konnte nicht gespeichert werden");
      }
      panelHostStored = true;
    }
  for (const auto& [key, value] : body) {
    // This value was already stored under the claim; writing it again here would happen outside
    // that claim.
    if (panelHostStored && key == "panel_url") continue;
    bool listed = std::find(sset::kPanelKeys.begin(), sset::kPanelKeys.end(), key) != sset::kPanelKeys.end();
    // Unknown keys are dropped without an error, so a 200 does not mean that every key sent was
    // stored. The secrets "smtp_password" and "backup_ftp_password" are on neither list and cannot
    // be changed through this route.
    if (!listed && !isNameserverKey(key)) continue;
    std::string stored = value;
    if (key == "acme_pdns_api_key") {
      // The mask is what GetPanelSettings showed, so a form sent back unchanged must not replace
      // the real key with asterisks. An empty value skips the encryption and is stored empty,
      // which clears the key.
      if (value == kSecretMask) continue;
      if (!value.empty()) {
        auto sealed = crypto::Encrypt(encKey_, value);
        if (!sealed) {
          log::error("failed to encrypt panel setting", {{"error", sealed.error()}, {"key", key}});
          return sset::refuse(c, 500, "Einstellung konnte nicht verschlüsselt werden");
        }
        stored = std::move(*sealed);
      }
    }
    if (auto st = upsertSetting(db_, key, stored); !st) {
      log::error("failed to upsert panel setting", {{"error", st.error()}, {"key", key}});
      return sset::refuse(c, 500, "Einstellung konnte nicht gespeichert werden");
    }
  }
  // Comes after the loop, so the address and the other settings are stored before the background
  // task may read them.
  if (auto url = body.find("panel_url"); url != body.end() && !url->second.empty()) {
    // Holds the address from this request, if it sent one; otherwise it stays empty and
    // reconfigurePanelNginx looks in the stored settings.
    auto email = body.contains("ssl_default_email") ? body.at("ssl_default_email") : std::string();
    // The task keeps the handler (when shared) and its own copies of the texts.
    bool queued = backgroundPool().submit([this, self = weak_from_this().lock(), u = url->second,
                                           e = std::move(email)]() mutable { reconfigurePanelNginx(u, std::move(e)); });
    if (!queued) log::warn("panel nginx reconfigure not started: shutting down");
  }
  http::Success(c, 200, nullptr, "Panel-Einstellungen aktualisiert");
}

// Outcomes go to the log alone, because the request may be answered before this runs. The agent
// calls use stop_ and not a request's token, which lets them outlive the request.
void ServerSettingsHandler::reconfigurePanelNginx(const std::string& panelURL, std::string email) {
  auto host = reconfigureHostOf(panelURL);
  if (!host) return;
  if (host->invalid) {
    log::warn("panel nginx reconfigure skipped: invalid host name");
    return;
  }
  // The contact address is taken from the argument first, then from "ssl_default_email", then from
  // "admin_email". If none is set, the host is still configured and the certificate step is left
  // out.
  if (email.empty()) email = loadSettingValue("ssl_default_email");
  if (email.empty()) email = loadSettingValue("admin_email");
  log::info("reconfiguring panel nginx", {{"host", host->host}});
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) {
    log::warn("no default agent for panel nginx reconfigure");
    return;
  }
  if (auto st = client->ReconfigurePanelNginx(stop_, host->host); !st) {
    log::error("panel nginx reconfigure failed", {{"host", host->host}, {"error", st.error()}});
    return;
  }
  if (email.empty()) return;
  // A failure here leaves the configuration from the first call in place. The second call is made
  // after a certificate was obtained and at no other time.
  if (auto st = client->ObtainSSL(stop_, agent::ObtainSSLRequest{host->host, email, {}}); !st) {
    log::warn("panel SSL obtain failed (will retry manually)", {{"host", host->host}, {"error", st.error()}});
    return;
  }
  log::info("panel SSL certificate obtained", {{"host", host->host}});
  (void)client->ReconfigurePanelNginx(stop_, host->host);
}

std::string ServerSettingsHandler::loadSettingValue(std::string_view key) {
  auto row = db_.first<models::PanelSetting>(db::where("key = $1", key));
  return row ? row->Value : std::string();
}

// ---- maintenance mode and update channel ----

struct maintenanceRequest {
  bool Enabled = false;
};
HD_BINDING(maintenanceRequest, (Enabled, "enabled", ""))

struct updateChannelRequest {
  std::string Channel;
};
HD_BINDING(updateChannelRequest, (Channel, "channel", "required"))

void ServerSettingsHandler::GetMaintenanceMode(http::Context& c) {
  // Compares with the exact text that UpdateMaintenanceMode stores. A missing row or a failed read
  // gives "" and is therefore shown as switched off.
  http::Success(c, 200, boost::json::object{{"enabled", loadSettingValue("maintenance_mode") == "true"}}, "");
}

void ServerSettingsHandler::UpdateMaintenanceMode(http::Context& c) {
  maintenanceRequest req;
  if (auto st = http::bindJSON(c, req); !st) return sset::refuse(c, 400, st.error().msg);
  if (auto st = upsertSetting(db_, "maintenance_mode", req.Enabled ? "true" : "false"); !st) {
    log::error("failed to upsert maintenance mode", {{"error", st.error()}});
    return sset::refuse(c, 500, "Wartungsmodus konnte nicht gespeichert werden");
  }
  log::info("maintenance mode changed", {{"enabled", req.Enabled}});
  http::Success(c, 200, nullptr, "Wartungsmodus aktualisiert");
}

void ServerSettingsHandler::GetUpdateChannel(http::Context& c) {
  auto channel = loadSettingValue("update_channel");
  // With no stored channel, or when the row cannot be read, the answer is "stable".
  http::Success(c, 200, boost::json::object{{"channel", channel.empty() ? "stable" : channel}}, "");
}

void ServerSettingsHandler::UpdateUpdateChannel(http::Context& c) {
  updateChannelRequest req;
  if (auto st = http::bindJSON(c, req); !st) return sset::refuse(c, 400, st.error().msg);
  // The comparison is exact, so "Stable" is refused; GetUpdateChannel can then pass on the stored
  // text as it is.
  if (req.Channel != "stable" && req.Channel != "testing")
    return sset::refuse(c, 400, "channel must be 'stable' or 'testing'");
  if (auto st = upsertSetting(db_, "update_channel", req.Channel); !st) {
    log::error("failed to upsert update channel", {{"error", st.error()}});
    return sset::refuse(c, 500, "Update-Kanal konnte nicht gespeichert werden");
  }
  log::info("update channel changed", {{"channel", req.Channel}});
  http::Success(c, 200, nullptr, "Update-Kanal aktualisiert");
}

}  // namespace hd::handlers
