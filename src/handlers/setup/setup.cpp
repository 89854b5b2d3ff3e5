/*
 * Creates the first administrator of a fresh panel, stores its basic settings and starts the host
 * configuration that follows. Complete decides inside one transaction, and an outcome variable
 * carries the result out to select the HTTP answer. Settings are written and tasks handed to
 * spawn_ only after the insert has committed; the tasks reach the agent through the resolver. The
 * guard, the status answer and the transaction rest on the same administrator count, and the
 * recovery methods share one forwarding helper.
 */
#include "handlers/setup/setup.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include <boost/json.hpp>

#include "agent/client.hpp"
#include "core/bcrypt.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/worker_pool.hpp"
#include "handlers/common/validators.hpp"
#include "handlers/server_settings/server_settings.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/accounts.hpp"
#include "models/hosting.hpp"
#include "services/password_policy.hpp"

namespace hd::handlers {

// Only email and password are required. For the other fields Complete uses a fallback, skips the
// setting or skips the host step when they are empty.
struct setupCompleteRequest {
  std::string Email;
  std::string Password;
  std::string PanelName;
  std::string PanelURL;
  std::string AdminEmail;
  std::string SSLDefaultEmail;
  std::string DefaultLocale;
  std::string MailHostname;
};
HD_BINDING(setupCompleteRequest, (Email, "email", "required"), (Password, "password", "required"),
           (PanelName, "panel_name", ""), (PanelURL, "panel_url", ""), (AdminEmail, "admin_email", ""),
           (SSLDefaultEmail, "ssl_default_email", ""), (DefaultLocale, "default_locale", ""),
           (MailHostname, "mail_hostname", ""))

namespace {

namespace json = boost::json;

// Serialises completions: the administrator count and the insert happen under it.
constexpr std::int64_t kSetupLockKey = 0x68647365747570;  // "hdsetup"

// The servers whose agent runs on the panel host itself.
constexpr const char* kLocalServers = "agent_url LIKE '%127.0.0.1%' OR agent_url LIKE '%localhost%'";

// Shared by SetupGuard and Complete, so a request that loses the race inside the transaction gets
// the same 403 as one stopped by the guard.
void refuseConfigured(http::Context& c) {
  c.AbortWithStatusJSON(403, http::Envelope(nullptr, "already configured", "Das Panel ist bereits eingerichtet"));
}

// Takes a Session so that it runs on the plain database as well as inside Complete's transaction,
// where the count must happen under the lock.
Result<std::int64_t> countAdmins(db::Session& s) {
  return s.count<models::User>(db::where("role = $1", "admin"));
}

// The column is passed as a name, so callers give fixed literals. The result is dropped: a failed
// update does not stop the setup.
void setLocalServers(db::DB& db, const char* column, std::string_view value) {
  (void)db.updateFieldsWhere<models::Server>(db::where(kLocalServers), {{column, std::string(value)}});
}

// Runs in a detached task, so there is no request whose cancellation it could follow.
Status obtainSSL(const agent::Client& cl, std::string_view domain, std::string_view email) {
  agent::ObtainSSLRequest req;
  req.Domain = std::string(domain);
  req.Email = std::string(email);
  return cl.ObtainSSL(CancelToken::none(), req);
}

// The fallback is built from the host being certified, so without a given address the panel and
// the mail host can end up with different contacts.
std::string certificateEmail(std::string_view given, std::string_view hostname) {
  return given.empty() ? "admin@" + std::string(hostname) : std::string(given);
}

}  // namespace

// ---- host addresses ----

Result<std::vector<http::IPAddr>> listHostAddresses() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return failf("list network interfaces: {}", std::strerror(errno));
  std::vector<http::IPAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address; ifa_addr is then null and must not be
    // dereferenced.
    if (!i->ifa_addr) continue;
    http::IPAddr a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a.bytes[10] = a.bytes[11] = 0xff;
      std::memcpy(a.bytes.data() + 12, &sin->sin_addr, 4);
      a.v4 = true;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      // An IPv6 socket address can carry a mapped IPv4 one; marking it as v4 makes the IPv4 ranges
      // apply to it.
      a.v4 = std::memcmp(a.bytes.data(), kMapped, 12) == 0;
    } else {
      // Other families, such as Linux's link-layer entries, carry no IP address.
      continue;
    }
    out.push_back(a);
  }
  // The loop has no early return, so this one call releases the list. The collected addresses are
  // copies and outlive it.
  freeifaddrs(list);
  return out;
}

bool isPublicHostAddress(const http::IPAddr& a) {
  if (a.IsLoopback()) return false;
  const auto& b = a.bytes;
  if (a.v4) {
    std::uint8_t b0 = b[12], b1 = b[13];
    if (b0 == 127 || (b0 == 169 && b1 == 254)) return false;
    // The /12 fixes the upper four bits of the second byte: 172.31 gives 31 & 0xf0 = 16 and is
    // private, 172.32 gives 32 and is not.
    if (b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168)) return false;
    return true;
  }
  // The /10 fixes the top two bits of the second byte: 0xbf & 0xc0 is 0x80 and matches, 0xc0 stays
  // 0xc0 and does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if ((b[0] & 0xfe) == 0xfc) return false;                   // fc00::/7
  return true;
}

std::string panelHostname(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  if (auto p = url.find(':'); p != std::string_view::npos) url = url.substr(0, p);
  if (auto p = url.find('/'); p != std::string_view::npos) url = url.substr(0, p);
  return std::string(url);
}

// ---- background work ----

void autoDetectIPs(db::DB db, const SetupHandler::AddressSource& addresses) {
  // Each new address needs an owning server, and the one with the lowest id takes them all.
  // Without a server nothing is registered.
  auto server = db.first<models::Server>(db::all().orderBy("id ASC"));
  if (!server) return;
  auto found = addresses();
  if (!found) return;
  for (const auto& a : *found) {
    if (!isPublicHostAddress(a)) continue;
    std::string text = a.String();
    auto n = db.count<models::IPAddress>(db::where("address = $1", text));
    // A failed count is treated like a hit: the address is skipped rather than possibly registered
    // twice.
    if (!n || *n > 0) continue;
    models::IPAddress row;
    row.ServerID = server->ID;
    row.Address = text;
    row.Type = "shared";
    row.Active = true;
    if (db.insert(row)) log::info("auto-detected IP registered", {{"address", text}, {"server_id", server->ID}});
  }
}

void reconfigurePanelDomain(db::DB db, const agent::ResolverPtr& resolver, std::string_view panelURL,
                            std::string_view email) {
  std::string host = panelHostname(panelURL);
  if (host.empty() || host == "localhost") return;
  auto client = resolver ? resolver->DefaultClient() : nullptr;
  if (!client) return;

  log::info("setup: configuring panel nginx", {{"hostname", host}});
  // The order matters: if the site cannot be configured no certificate is requested, and without a
  // certificate panel_ssl_mode keeps its old value.
  if (auto st = client->ReconfigurePanelNginx(CancelToken::none(), host); !st) {
    log::error("setup: panel nginx failed", {{"error", st.error()}});
    return;
  }
  if (auto st = obtainSSL(*client, host, certificateEmail(email, host)); !st) {
    log::warn("setup: panel SSL failed (can retry later)", {{"hostname", host}, {"error", st.error()}});
    return;
  }
  log::info("setup: panel SSL obtained", {{"hostname", host}});
  setLocalServers(db, "panel_ssl_mode", "letsencrypt");
  // Once more, so the panel's site takes up the new certificate.
  (void)client->ReconfigurePanelNginx(CancelToken::none(), host);
}

void setupMailHostname(db::DB db, const agent::ResolverPtr& resolver, std::string_view hostname,
                       std::string_view email) {
  auto client = resolver ? resolver->DefaultClient() : nullptr;
  if (!client) return;
  std::string certEmail = certificateEmail(email, hostname);

  log::info("setup: configuring mail hostname", {{"hostname", hostname}});
  // Unlike in the panel's task, a failed certificate does not end the work: the mail host name is
  // still configured, and just the mail_ssl_mode update is left out.
  if (auto st = obtainSSL(*client, hostname, certEmail); !st) {
    log::warn("setup: mail SSL failed (can retry later)", {{"hostname", hostname}, {"error", st.error()}});
  } else {
    log::info("setup: mail SSL obtained");
    setLocalServers(db, "mail_ssl_mode", "letsencrypt");
  }
  if (auto st = client->ConfigureMailHostname(CancelToken::none(), hostname); !st)
    log::warn("setup: mail config failed", {{"hostname", hostname}, {"error", st.error()}});
  else
    log::info("setup: mail configured");
}

// ---- handler ----

SetupHandler::SetupHandler(db::DB db, agent::ResolverPtr resolver)
    : db_(std::move(db)),
      resolver_(std::move(resolver)),
      spawn_([](std::function<void()> task) { backgroundPool().submit(std::move(task)); }),
      addresses_(listHostAddresses) {}

bool SetupHandler::needsSetup() {
  auto n = countAdmins(db_);
  // A failed count yields false, so database trouble closes the setup routes instead of opening
  // them.
  return n && *n == 0;
}

// This is a first check only: two requests can both pass it before either inserts, which is why
// Complete counts again under its lock.
void SetupHandler::SetupGuard(http::Context& c) {
  if (!needsSetup()) refuseConfigured(c);
}

void SetupHandler::Status(http::Context& c) {
  json::object data;
  data["needs_setup"] = needsSetup();
  data["db_connected"] = true;
  http::Success(c, 200, std::move(data), "OK");
}

// The checks answered with 400 run before the transaction, so a rejected request never takes the
// setup lock.
void SetupHandler::Complete(http::Context& c) {
  setupCompleteRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  if (!isValidSetupEmail(req.Email)) return http::Failure(c, 400, "invalid email", "Ungültige E-Mail-Adresse");
  if (auto st = services::ValidatePassword(db_, req.Password); !st)
    return http::Failure(c, 400, st.error().msg, st.error().msg);

  enum class Outcome { Created, Configured, EmailTaken, LookupFailed, HashFailed, InsertFailed };
  // The lambda's error rolls the transaction back, while this variable tells the switch why. It
  // starts as InsertFailed so that a failing lock query, which sets nothing, still ends in a 500.
  Outcome outcome = Outcome::InsertFailed;
  models::User admin;
  auto txn = db_.transaction([&](db::Tx& tx) -> hd::Status {
    // Waits for a competing completion to end; PostgreSQL releases the lock at commit or rollback.
    // It must come before the count, so that at the default isolation level the waiting request
    // sees the administrator just committed.
    if (auto r = tx.query("SELECT pg_advisory_xact_lock($1)", {db::toValue(kSetupLockKey)}); !r)
      return std::unexpected(r.error());
    auto admins = countAdmins(tx);
    // A failed count refuses too: an administrator is created only when the count is known to be
    // zero.
    if (!admins || *admins > 0) {
      outcome = Outcome::Configured;
      return fail("already configured");
    }
    // No administrator exists at this point, but a user with another role may already hold the
    // address.
    auto existing = tx.first<models::User>(db::where("email = $1", req.Email));
    if (existing) {
      outcome = Outcome::EmailTaken;
      return fail("email already in use");
    }
    // A missing row is the wanted case here; any other error means the lookup itself failed and
    // says nothing about the address.
    if (!existing.error().is(db::kNotFound)) {
      outcome = Outcome::LookupFailed;
      log::error("setup: failed to check existing email", {{"error", existing.error()}});
      return std::unexpected(existing.error());
    }
    auto hash = bcrypt::Hash(req.Password);
    if (!hash) {
      outcome = Outcome::HashFailed;
      log::error("setup: failed to hash password");
      return std::unexpected(hash.error());
    }
    admin.Email = req.Email;
    admin.Password = *hash;
    admin.Role = "admin";
    admin.Active = true;
    outcome = Outcome::InsertFailed;
    if (auto st = tx.insert(admin); !st) {
      log::error("setup: failed to create admin user", {{"error", st.error()}});
      return st;
    }
    outcome = Outcome::Created;
    return ok();
  });
  if (!txn && outcome == Outcome::Created) outcome = Outcome::InsertFailed;  // the commit failed

  switch (outcome) {
    case Outcome::Created: break;
    case Outcome::Configured: return refuseConfigured(c);
    case Outcome::EmailTaken:
      return http::Failure(c, 409, "email already in use", "Diese E-Mail-Adresse ist bereits vergeben");
    case Outcome::LookupFailed:
    case Outcome::HashFailed: return http::Failure(c, 500, "internal server error", "An unexpected error occurred");
    case Outcome::InsertFailed:
      return http::Failure(c, 500, "internal server error", "Admin-Konto konnte nicht erstellt werden");
  }

  // From here on nothing fails the request.
  const std::pair<std::string_view, std::string> settings[] = {
      {"panel_name", req.PanelName},
      {"panel_url", req.PanelURL},
      {"admin_email", req.AdminEmail.empty() ? req.Email : req.AdminEmail},
      {"ssl_default_email", req.SSLDefaultEmail.empty() ? req.Email : req.SSLDefaultEmail},
      {"default_locale", req.DefaultLocale.empty() ? std::string("de") : req.DefaultLocale},
  };
  // An omitted panel name or URL is skipped, not stored as empty; the other three have fallbacks.
  for (const auto& [key, value] : settings)
    if (!value.empty()) (void)upsertSetting(db_, key, value);

  log::info("setup completed", {{"admin_id", admin.ID}, {"email", admin.Email}, {"panel_url", req.PanelURL}});

  // The task may outlive the request, so it captures its own copies and not this.
  spawn_([db = db_, addresses = addresses_] { autoDetectIPs(db, addresses); });

  if (!req.MailHostname.empty()) {
    (void)upsertSetting(db_, "mail_hostname", req.MailHostname);
    // Written ahead of the agent work, so the name is recorded even when that work fails.
    setLocalServers(db_, "mail_hostname", req.MailHostname);
  }

  if (!req.PanelURL.empty() || !req.MailHostname.empty()) {
    // One task for both steps keeps them in sequence. The strings are copied because req is gone
    // once Complete returns, and the steps take views into these copies. An empty email is passed
    // on as it is, and certificateEmail then derives one for each host.
    spawn_([db = db_, resolver = resolver_, panelURL = req.PanelURL, mailHost = req.MailHostname,
            email = req.SSLDefaultEmail] {
      if (!panelURL.empty()) reconfigurePanelDomain(db, resolver, panelURL, email);
      if (!mailHost.empty()) setupMailHostname(db, resolver, mailHost, email);
    });
  }

  json::object data;
  data["admin_id"] = admin.ID;
  data["email"] = admin.Email;
  data["panel_url"] = req.PanelURL;
  http::Success(c, 200, std::move(data), "Panel erfolgreich eingerichtet");
}

// The body is parsed here for POST, so one that is not a JSON object gets a 400 and never reaches
// the agent.
void SetupHandler::recoveryProxy(http::Context& c, std::string_view method, std::string_view agentPath) {
  auto client = resolver_ ? resolver_->DefaultClient() : nullptr;
  if (!client) return http::Failure(c, 503, "no agent", "Agent nicht verfügbar");

  std::optional<json::object> body;
  if (method == "POST") {
    json::object o;
    if (auto st = http::bindJSON(c, o); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
    body = std::move(o);
  }
  // Follows the request's cancel token, unlike the setup tasks, because a client is waiting for
  // the answer. A failed call gives 502, which keeps it apart from the 503 for a missing agent.
  auto answer = client->DoRaw(c.Request().cancel, method, agentPath, body);
  if (!answer) return http::Failure(c, 502, answer.error().msg, "Recovery-Anfrage fehlgeschlagen");
  c.JSON(200, *answer);
}

void SetupHandler::RecoveryListSnapshots(http::Context& c) {
  recoveryProxy(c, "POST", agent::paths::RecoveryListSnapshots);
}
void SetupHandler::RecoveryPreview(http::Context& c) { recoveryProxy(c, "POST", agent::paths::RecoveryPreview); }
void SetupHandler::RecoveryStartPanel(http::Context& c) {
  recoveryProxy(c, "POST", agent::paths::RecoveryRestorePanel);
}
// Sends no body, as recoveryProxy reads one for POST alone.
void SetupHandler::RecoveryState(http::Context& c) { recoveryProxy(c, "GET", agent::paths::RecoveryState); }

}  // namespace hd::handlers
