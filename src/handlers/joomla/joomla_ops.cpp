// The Joomla operations that address one installation and make one agent call: login and
// users, updates, maintenance and security, extensions, templates and language, database
// tools and the console. Each names its texts and body position once in the table below.
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/installer/spooled_export.hpp"
#include "handlers/joomla/joomla_op.hpp"
#include "http/claims.hpp"
#include "services/http_client.hpp"
#include "services/name_ownership.hpp"

namespace hd::handlers {

// ---- request bodies ----

struct joomlaCreateUserBody {
  // The handler checks none of these itself: they go to the agent as bound, and what the agent
  // refuses comes back as a 502.
  std::string Name, Username, Email, Password, Group;
};
HD_BINDING(joomlaCreateUserBody, (Name, "name", ""), (Username, "username", ""), (Email, "email", ""),
           (Password, "password", ""), (Group, "group", ""))

struct joomlaUserBody {
  // Two routes share this body. Deleting a user reads only the id; changing a password reads both
  // fields.
  std::int64_t UserID = 0;
  std::string Password;
};
HD_BINDING(joomlaUserBody, (UserID, "user_id", ""), (Password, "password", ""))

struct joomlaUpdateExtensionsRequest {
  // Optional, so that a request without a list stays distinct from one with an empty list. The
  // handler hands the value to the agent as it stands and leaves the difference for the agent to
  // interpret.
  std::optional<std::vector<std::int64_t>> ExtensionIDs;
};
HD_BINDING(joomlaUpdateExtensionsRequest, (ExtensionIDs, "extension_ids", ""))

struct joomlaAutoUpdateRequest {
  // Both flags are written to the row on each save, so this is no partial update: a flag left at
  // its false default overwrites a stored true.
  bool AutoUpdateCore = false;
  bool AutoUpdateExtensions = false;
};
HD_BINDING(joomlaAutoUpdateRequest, (AutoUpdateCore, "auto_update_core", ""),
           (AutoUpdateExtensions, "auto_update_extensions", ""))

struct joomlaEnableBody {
  // The default is the off state, so a body that binds without this key switches maintenance mode
  // off.
  bool Enable = false;
};
HD_BINDING(joomlaEnableBody, (Enable, "enable", ""))

struct joomlaHardenBody {
  // Each name must also pass isToolName in handleJoomlaHarden, as the binding rule says nothing
  // about the content of the entries.
  std::vector<std::string> Actions;
};
HD_BINDING(joomlaHardenBody, (Actions, "actions", "required"))

struct joomlaExtensionActionRequest {
  // Union of the keys of three routes: toggle uses id and enable, remove uses id, install uses
  // slug and url. ExtensionKeys selects which of them reach the agent, so a surplus key in a
  // request has no effect.
  std::int64_t ExtensionID = 0;
  std::string Slug, URL;
  bool Enable = false;
};
HD_BINDING(joomlaExtensionActionRequest, (ExtensionID, "extension_id", ""), (Slug, "slug", ""), (URL, "url", ""),
           (Enable, "enable", ""))

struct joomlaTemplateBody {
  std::int64_t TemplateID = 0;
  std::string Client;
};
HD_BINDING(joomlaTemplateBody, (TemplateID, "template_id", "required"), (Client, "client", ""))

struct joomlaLanguageBody {
  std::string Language;
};
HD_BINDING(joomlaLanguageBody, (Language, "language", "required"))

struct joomlaImportBody {
  std::string SQLPath;
};
HD_BINDING(joomlaImportBody, (SQLPath, "sql_path", "required"))

struct joomlaCommandBody {
  std::string Command;
};
HD_BINDING(joomlaCommandBody, (Command, "command", "required"))

namespace {

// ---- each operation's texts and body position ----
constexpr JoomlaOpShape kAutoLoginOp{"Auto-Login konnte nicht generiert werden"};
constexpr JoomlaOpShape kResetPasswordOp{"Passwort-Reset fehlgeschlagen"};
constexpr JoomlaOpShape kListUsersOp{"Benutzer laden fehlgeschlagen"};
constexpr JoomlaOpShape kCreateUserOp{"Benutzer erstellen fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kDeleteUserOp{"Benutzer löschen fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kUserPasswordOp{"Passwort ändern fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kUpdateCoreOp{"Core-Update fehlgeschlagen"};
// Lenient, so a request whose body cannot be bound still starts the update, with whatever had been
// read by then. A strict position here would turn such requests into a 400.
constexpr JoomlaOpShape kUpdateExtensionsOp{"Erweiterungsupdate fehlgeschlagen", BodyAt::BeforeAgentLenient};
constexpr JoomlaOpShape kMaintenanceOp{"Wartungsmodus fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kCacheCleanOp{"Cache-Bereinigung fehlgeschlagen"};
constexpr JoomlaOpShape kSecurityScanOp{"Sicherheitsscan fehlgeschlagen"};
constexpr JoomlaOpShape kHardenOp{"Hardening fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kToggleOp{"Erweiterungs-Aktion fehlgeschlagen", BodyAt::BeforeAgent};
// Just the JSON binding runs before the agent lookup. The slug and URL checks sit inside the call,
// so an unreachable server is still answered ahead of a refused slug or URL.
constexpr JoomlaOpShape kInstallExtensionOp{"Erweiterungsinstallation fehlgeschlagen", BodyAt::BeforeAgent};
constexpr JoomlaOpShape kRemoveExtensionOp{"Erweiterung konnte nicht entfernt werden", BodyAt::BeforeAgent};
constexpr JoomlaOpShape kTemplateOp{"Template konnte nicht aktiviert werden", BodyAt::BeforeAgent};
// The third value replaces kJoomlaBadRequest. handleJoomlaSetLanguage reuses it for its own
// refusal, so a body that fails to bind and a malformed locale carry the same message.
constexpr JoomlaOpShape kSetLanguageOp{"Sprache konnte nicht geändert werden", BodyAt::BeforeAgent, ""};
constexpr JoomlaOpShape kGetLanguageOp{""};
constexpr JoomlaOpShape kDBOptimizeOp{"DB-Optimierung fehlgeschlagen"};
// handleJoomlaExportDB takes just the failure text from this entry. It does not go through
// runJoomlaOp, so the body position has no effect.
constexpr JoomlaOpShape kExportOp{"DB-Export fehlgeschlagen"};
constexpr JoomlaOpShape kImportOp{"DB-Import fehlgeschlagen", BodyAt::AfterAgent};
constexpr JoomlaOpShape kCLIOp{"Joomla-CLI fehlgeschlagen", BodyAt::AfterAgent};

// For agent calls that return no data: success becomes a 200 with null data and the given text,
// while an error travels on for runJoomlaOp to answer as 502. A call that needs another status has
// to build its answer itself.
Result<JoomlaAnswer> joomlaAnswerWith(Status st, std::string_view message) {
  if (!st) return std::unexpected(st.error());
  return joomlaAnswer(std::string(message));
}

// Trailing slashes are removed in either mode, leading ones only on request: "/shop/" gives "shop"
// with leading set and "/shop" without. Input made up of slashes alone ends up empty.
std::string joomlaTrimSlashes(std::string_view s, bool leading) {
  if (leading)
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// The handler's openInstallTarget does the work and runs beforeAgent; this only repacks its
// result. A null result means the response has already been written, so callers must return
// without answering again.
std::optional<JoomlaTarget> openJoomlaTarget(JoomlaHandler& h, http::Context& c, std::uint64_t customerID,
                                             const std::function<bool()>& beforeAgent) {
  auto t = h.openInstallTarget(c, customerID, {}, beforeAgent);
  if (!t) return std::nullopt;
  // Fetched before the return statement, which moves members out of the target that site() is
  // called on.
  InstallSite s = t->site();
  return JoomlaTarget{std::move(t->l), std::move(s), std::move(t->agent)};
}

// ---- texts ----

std::string joomlaLoginURL(std::string_view siteURL, std::string_view domain, std::string_view joomlaPath,
                           std::string_view agentURL) {
  // The stored site URL wins. Trimming its end keeps the "/administrator" suffix below from
  // producing a double slash, and a URL of nothing but slashes counts as missing.
  std::string base = joomlaTrimSlashes(siteURL, false);
  if (base.empty()) {
    base = "https://" + std::string(domain);
    if (!joomlaPath.empty() && joomlaPath != "/") base += "/" + joomlaTrimSlashes(joomlaPath, true);
  }
  // Only the query from the key onward is taken from the agent's link; its scheme, host and path
  // are replaced by the base. A link ending in "login.php?vl_token=abc&x=1" becomes base +
  // "/administrator/vl_autologin.php?vl_token=abc&x=1". The keys are tried in this order, so
  // vl_token wins when both occur, and parameters in front of the match are dropped.
  for (std::string_view key : {"vl_token=", "vl_autologin="}) {
    if (auto at = agentURL.find(key); at != std::string_view::npos)
      return base + "/administrator/vl_autologin.php?" + std::string(agentURL.substr(at));
  }
  // Without a known key in the link, the user lands on the plain administrator page instead of
  // getting an error.
  return base + "/administrator/";
}

// The day in the name follows the server's local time zone, so around midnight it can differ from
// the UTC date.
std::string joomlaExportFileName(std::string_view domain, TimePoint at) {
  // to_time_t accepts only system_clock's own duration, hence the cast for a TimePoint that may
  // use another resolution.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
  // localtime_r fills this local struct; plain localtime shares one static buffer, which parallel
  // exports could overwrite for each other.
  std::tm local{};
  ::localtime_r(&t, &local);
  return fmt::format("joomla_db_{}_{:%Y-%m-%d}.sql", domain, local);
}

// ---- administrator login and users ----

void JoomlaHandler::handleJoomlaAutoLogin(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kAutoLoginOp, [&](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    const auto& r = j.target.l.rec;
    auto link = j.agent.JoomlaGenerateLoginURL(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    // Logged here because runJoomlaOp puts the error into the response only; the log line ties it
    // to the installation.
    if (!link) {
      log::error("joomla autologin: agent call failed", {{"install_id", r.ID}, {"error", link.error().msg}});
      return std::unexpected(link.error());
    }
    // The audit entry records actor 0 when the request carries no user id; a missing id does not
    // stop the login.
    const std::uint64_t actor = http::GetUserID(c).value_or(0);
    // Written once the agent has delivered a link, so a failed call leaves no audit entry from
    // here. It names both the acting user and the customer filter the route ran under.
    LogAction(db_, c, "joomla_autologin", "joomla", r.ID, r.SiteURL,
              fmt::format("actor_user_id={} customer_filter={}", actor, customerID));
    auto url = joomlaLoginURL(r.SiteURL, j.target.site.Domain, r.JoomlaPath, *link);
    // The URL itself stays out of the log, because whoever holds it could use the login token in
    // it.
    log::info("joomla autologin URL issued", {{"install_id", r.ID}});
    return joomlaAnswer("OK", boost::json::object{{"redirect_url", url}});
  });
}

void JoomlaHandler::handleJoomlaResetPassword(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kResetPasswordOp, [&](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    auto pw = j.agent.JoomlaResetAdminPassword(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    // Nothing is stored when the agent fails, so the previously saved password stays in the row.
    if (!pw) return std::unexpected(pw.error());
    const auto id = j.target.l.rec.ID;
    // Storing is best effort. The agent has already changed the password in Joomla, so a failed
    // encryption or update must not turn the answer into an error; the row then keeps the old
    // value.
    if (auto sealed = crypto::Encrypt(encKey_, *pw))
      (void)db_.updateFields<models::JoomlaInstallation>(id, {{"admin_password_enc", *sealed}});
    log::info("joomla admin password reset via panel", {{"install_id", id}});
    // The plain password is returned whether or not it was stored. If storing failed, this
    // response is the one place where this handler delivers it.
    return joomlaAnswer("Passwort zurückgesetzt", boost::json::object{{"new_password", *pw}});
  });
}

void JoomlaHandler::handleJoomlaListUsers(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kListUsersOp, [](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    auto users = j.agent.JoomlaListUsers(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    if (!users) return std::unexpected(users.error());
    if (!*users) return joomlaAnswer("OK");  // the agent sent no list: null, not []
    boost::json::array list;
    // The outer dereference opens the Result, the inner one the list that was checked above. A
    // list that is present but empty is answered as [].
    for (auto& u : **users) list.emplace_back(std::move(u));
    return joomlaAnswer("OK", std::move(list));
  });
}

void JoomlaHandler::handleJoomlaCreateUser(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaCreateUserBody>(
      *this, c, customerID, kCreateUserOp, [](const JoomlaCall& j, const joomlaCreateUserBody& b) -> Result<JoomlaAnswer> {
        auto st = j.agent.JoomlaCreateUser(j.cancel, j.at, b.Name, b.Username, b.Email, b.Password, b.Group);
        if (!st) return std::unexpected(st.error());
        // Built by hand because joomlaAnswerWith always answers 200, and a created user is
        // reported as 201.
        return joomlaAnswer("Joomla-Benutzer erstellt", nullptr, 201);
      });
}

void JoomlaHandler::handleJoomlaDeleteUser(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaUserBody>(*this, c, customerID, kDeleteUserOp,
                              [](const JoomlaCall& j, const joomlaUserBody& b) -> Result<JoomlaAnswer> {
                                return joomlaAnswerWith(j.agent.JoomlaDeleteUser(j.cancel, j.at, b.UserID),
                                                  "Joomla-Benutzer gelöscht");
                              });
}

void JoomlaHandler::handleJoomlaUpdateUserPassword(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaUserBody>(
      *this, c, customerID, kUserPasswordOp, [](const JoomlaCall& j, const joomlaUserBody& b) -> Result<JoomlaAnswer> {
        // The new password goes to the agent alone. Unlike the administrator reset, this route
        // writes nothing to the installation's row.
        return joomlaAnswerWith(j.agent.JoomlaUpdateUserPassword(j.cancel, j.at, b.UserID, b.Password), "Passwort aktualisiert");
      });
}

// ---- updates, maintenance, security ----

void JoomlaHandler::handleJoomlaUpdateCore(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kUpdateCoreOp, [&](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    auto st = j.agent.JoomlaUpdateCore(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    if (!st) return std::unexpected(st.error());
    // The new version alone; title, address and counts are the refresh's.
    if (auto d = j.agent.JoomlaGetDetails(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath))
      (void)db_.updateFields<models::JoomlaInstallation>(j.target.l.rec.ID, {{"joomla_version", d->JoomlaVersion}});
    // Reached even if reading the version or saving it failed, because the update itself has
    // succeeded. The stored joomla_version then stays behind until something writes it again.
    return joomlaAnswer("Core aktualisiert");
  });
}

void JoomlaHandler::handleJoomlaUpdateExtensions(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaUpdateExtensionsRequest>(
      *this, c, customerID, kUpdateExtensionsOp,
      [](const JoomlaCall& j, const joomlaUpdateExtensionsRequest& b) -> Result<JoomlaAnswer> {
        agent::JoomlaUpdateRequest req{j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath, b.ExtensionIDs};
        return joomlaAnswerWith(j.agent.JoomlaUpdateExtensions(j.cancel, req), "Erweiterungen aktualisiert");
      });
}

void JoomlaHandler::handleJoomlaAutoUpdate(http::Context& c, std::uint64_t customerID) {
  // This route changes database settings only, so it skips runJoomlaOp and works without a
  // reachable agent. loadInstallByPath writes the response itself when it returns nothing, and it
  // runs first, so a missing installation is answered before a bad body.
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  joomlaAutoUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, kJoomlaBadRequest);
  auto st = db_.updateFields<models::JoomlaInstallation>(
      l->rec.ID, {{"auto_update_core", req.AutoUpdateCore}, {"auto_update_extensions", req.AutoUpdateExtensions}});
  // A failed write is the panel's own error and gives 500, in contrast to the 502 of a failed
  // agent call.
  if (!st) return http::Failure(c, 500, st.error().msg, "Datenbankfehler");
  log::info("joomla auto-update settings saved",
            {{"install_id", l->rec.ID}, {"core", req.AutoUpdateCore}, {"extensions", req.AutoUpdateExtensions}});
  http::Success(c, 200, nullptr, "Auto-Update-Einstellungen gespeichert");
}

void JoomlaHandler::handleJoomlaMaintenanceMode(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaEnableBody>(
      *this, c, customerID, kMaintenanceOp, [](const JoomlaCall& j, const joomlaEnableBody& b) -> Result<JoomlaAnswer> {
        // The text follows the requested state, not one read back from the site.
        return joomlaAnswerWith(j.agent.JoomlaMaintenanceMode(j.cancel, j.at, b.Enable),
                          b.Enable ? "Wartungsmodus aktiviert" : "Wartungsmodus deaktiviert");
      });
}

void JoomlaHandler::handleJoomlaCacheClean(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kCacheCleanOp, [](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    return joomlaAnswerWith(j.agent.JoomlaCacheClean(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath),
                      "Cache geleert");
  });
}

void JoomlaHandler::handleJoomlaSecurityScan(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kSecurityScanOp, [](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    auto r = j.agent.JoomlaSecurityScan(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    if (!r) return std::unexpected(r.error());
    // The scan result is moved into the answer's data without being interpreted, so its shape is
    // whatever the agent client returns.
    return joomlaAnswer("OK", std::move(*r));
  });
}

void JoomlaHandler::handleJoomlaHarden(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaHardenBody>(
      *this, c, customerID, kHardenOp, [](const JoomlaCall& j, const joomlaHardenBody& b) -> Result<JoomlaAnswer> {
        agent::JoomlaHardenRequest req{j.at, {}};
        for (const auto& a : b.Actions) {
          // One bad name refuses the whole request. The loop finishes before the agent is called,
          // so no part of the list is applied when a later entry fails.
          if (!isToolName(a)) return joomlaRefusal(400, "invalid actions", std::string(kJoomlaBadRequest));
          req.Actions.push_back(a);
        }
        auto r = j.agent.JoomlaHarden(j.cancel, req);
        if (!r) return std::unexpected(r.error());
        return joomlaAnswer("Hardening angewandt", std::move(*r));
      });
}

// ---- extensions, templates, language ----

namespace {

// The three extension routes read one body; each passes on only its own keys.
struct ExtensionKeys {
  // A key left false is not copied, and the agent request keeps its own default for that field.
  bool id = false, enable = false, source = false;
};
using ExtensionCall = Status (agent::AppOperations::*)(const CancelToken&,
                                                       const agent::JoomlaExtensionActionRequest&) const;

// What an extension install may name: a slug the agent's console takes, and a package URL
// the agent fetches from inside the managed server's network with its own resolver, so for
// a customer only one whose host passes the strict public rule, has a dot and no final dot,
// and is no managed server's or the panel's own host, by name or by address. The URL is sent with its host in the
// checked ASCII form. Empty values are not sent.
std::expected<std::string, JoomlaAnswer> joomlaExtensionSource(http::Context& c, db::Session& db,
                                                               const joomlaExtensionActionRequest& b,
                                                               std::uint64_t customerID) {
  // Shared refusal for URLs: whichever check turns one down, the caller gets the same 400 and
  // text.
  auto invalid = [] { return std::unexpected(joomlaRefusal(400, "invalid url", std::string(kJoomlaBadRequest))); };
  if (!b.Slug.empty() && !isToolName(b.Slug))
    return std::unexpected(joomlaRefusal(400, "invalid slug", std::string(kJoomlaBadRequest)));
  // An install may name just a slug, so a missing URL is a valid result and not an error. The host
  // checks below have nothing to examine then.
  if (b.URL.empty()) return std::string();
  auto fetch = agentFetchURL(b.URL);
  if (!fetch) return invalid();
  // An id of 0 skips the host checks but not agentFetchURL above, so the URL must still parse in
  // an accepted form.
  if (customerID != 0) {
    const std::string& host = fetch->host;
    // A bracketed host is an IPv6 literal, which normally has no dots, so the dot rules skip it
    // and the checks below decide. Otherwise "intranet" fails for lack of a dot and "example.com."
    // for its final one.
    if (!host.starts_with('[') && (host.find('.') == std::string::npos || host.ends_with('.'))) return invalid();
    if (services::HostReachesNonPublic(c.Request().cancel, host, {.strict = true})) return invalid();
    auto own = services::isServerOrPanelHost(db, host);
    // A lookup that cannot be completed refuses the install with 500. Treating the error as "not
    // our host" would let an unchecked URL through.
    if (!own) return std::unexpected(joomlaRefusal(500, own.error().msg, "Datenbankfehler"));
    if (*own) return invalid();
    // The name comparison misses another name that leads to the same machine, so the host is also
    // compared by the addresses it reaches.
    auto ownAddress = services::reachesServerOrPanelAddress(c.Request().cancel, db, host);
    if (!ownAddress) return std::unexpected(joomlaRefusal(500, ownAddress.error().msg, "Datenbankfehler"));
    if (*ownAddress) return invalid();
  }
  // Returns the URL that belongs to the checked host, not the caller's raw text, so the agent gets
  // the form the checks looked at. The explicit move is needed because a member of a local object
  // is not moved implicitly on return.
  return std::move(fetch->url);
}

// The caller must pass db whenever keys.source is set, since it is dereferenced without a test.
// The lambda can capture by reference because runJoomlaOp calls it before returning.
void runExtensionAction(JoomlaHandler& h, http::Context& c, std::uint64_t customerID, const JoomlaOpShape& shape,
                        ExtensionKeys keys, ExtensionCall call, std::string_view success, db::Session* db = nullptr) {
  runJoomlaOp<joomlaExtensionActionRequest>(
      h, c, customerID, shape, [&](const JoomlaCall& j, const joomlaExtensionActionRequest& b) -> Result<JoomlaAnswer> {
        std::string url;
        if (keys.source) {
          auto source = joomlaExtensionSource(c, *db, b, customerID);
          // The error here is itself a JoomlaAnswer, so it is returned as a value. runJoomlaOp
          // then answers with its own 400 or 500; wrapping it as unexpected would make it a 502.
          if (!source) return source.error();
          url = std::move(*source);
        }
        agent::JoomlaExtensionActionRequest req;
        req.LinuxUsername = j.at.LinuxUsername;
        req.DocumentRoot = j.at.DocumentRoot;
        req.JoomlaPath = j.at.JoomlaPath;
        if (keys.id) req.ExtensionID = b.ExtensionID;
        if (keys.enable) req.Enable = b.Enable;
        if (keys.source) {
          req.Slug = b.Slug;
          req.URL = std::move(url);
        }
        // The member pointer picks the agent operation, so toggle, install and remove share the
        // code above and differ in their arguments alone.
        return joomlaAnswerWith((j.agent.*call)(j.cancel, req), success);
      });
}

}  // namespace

void JoomlaHandler::handleJoomlaToggleExtension(http::Context& c, std::uint64_t customerID) {
  runExtensionAction(*this, c, customerID, kToggleOp, {.id = true, .enable = true},
                     &agent::AppOperations::JoomlaToggleExtension, "OK");
}

void JoomlaHandler::handleJoomlaInstallExtension(http::Context& c, std::uint64_t customerID) {
  // The one extension route that sets source, and therefore the one that has to supply the
  // database session.
  runExtensionAction(*this, c, customerID, kInstallExtensionOp, {.source = true},
                     &agent::AppOperations::JoomlaInstallExtension, "Erweiterung installiert", &db_);
}

void JoomlaHandler::handleJoomlaRemoveExtension(http::Context& c, std::uint64_t customerID) {
  runExtensionAction(*this, c, customerID, kRemoveExtensionOp, {.id = true},
                     &agent::AppOperations::JoomlaRemoveExtension, "Erweiterung entfernt");
}

void JoomlaHandler::handleJoomlaActivateTemplate(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaTemplateBody>(
      *this, c, customerID, kTemplateOp, [](const JoomlaCall& j, const joomlaTemplateBody& b) -> Result<JoomlaAnswer> {
        // The template id and client go on as bound; whether they fit together is left to the
        // agent.
        return joomlaAnswerWith(j.agent.JoomlaActivateTemplate(j.cancel, j.at, b.TemplateID, b.Client), "Template aktiviert");
      });
}

void JoomlaHandler::handleJoomlaSetLanguage(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaLanguageBody>(
      *this, c, customerID, kSetLanguageOp, [](const JoomlaCall& j, const joomlaLanguageBody& b) -> Result<JoomlaAnswer> {
        // Checked before the agent call, so a malformed locale gives 400 and leaves the site's
        // language untouched.
        if (!isLocaleName(b.Language)) return joomlaRefusal(400, "invalid language", std::string(kSetLanguageOp.badBody));
        if (auto st = j.agent.JoomlaSetLanguage(j.cancel, j.at, b.Language); !st) return std::unexpected(st.error());
        // Echoes the requested language; the setting is not read back from the agent.
        return joomlaAnswer("Sprache geändert", boost::json::object{{"language", b.Language}});
      });
}

void JoomlaHandler::handleJoomlaGetLanguage(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kGetLanguageOp, [](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    auto lang = j.agent.JoomlaGetLanguage(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath);
    if (!lang) return std::unexpected(lang.error());
    return joomlaAnswer("OK", boost::json::object{{"language", *lang}});
  });
}

// ---- database tools and console ----

void JoomlaHandler::handleJoomlaDBOptimize(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp(*this, c, customerID, kDBOptimizeOp, [](const JoomlaCall& j, const NoBody&) -> Result<JoomlaAnswer> {
    return joomlaAnswerWith(j.agent.JoomlaDBOptimize(j.cancel, j.at.LinuxUsername, j.at.DocumentRoot, j.at.JoomlaPath),
                      "Datenbank optimiert");
  });
}

void JoomlaHandler::handleJoomlaExportDB(http::Context& c, std::uint64_t customerID) {
  // Runs the opening steps directly because a successful answer is a file download, which
  // runJoomlaOp's JSON envelope cannot carry.
  auto t = openJoomlaTarget(*this, c, customerID);
  if (!t) return;
  const auto at = t->at();
  // Spooled to an unlinked file and answered once whole: parallel large dumps never sit in memory.
  auto dump = spoolAgentExport(
      [&](const agent::DumpSink& sink) { return t->agent->JoomlaExportDBTo(c.Request().cancel, at, sink); }, {},
      transferLimit_);
  // The dump is complete or has failed before any of it is sent, so a failure can still be
  // answered as a regular 502 and not as a truncated file.
  if (!dump) return http::Failure(c, 502, dump.error().msg, kExportOp.failure);
  answerSpooledExportAs(c, *dump, "application/sql",
                        fmt::format("attachment; filename=\"{}\"", joomlaExportFileName(t->site.Domain, hd::now())));
}

void JoomlaHandler::handleJoomlaDBImport(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaImportBody>(
      *this, c, customerID, kImportOp, [&](const JoomlaCall& j, const joomlaImportBody& b) -> Result<JoomlaAnswer> {
        // The file must lie in the home of the site's own Linux user. The test needs that user's
        // name, so it runs inside the call, once the target is known, and still ahead of the
        // import.
        if (!isPathInSiteHome(j.at.LinuxUsername, b.SQLPath))
          return joomlaRefusal(400, "invalid path", std::string(kJoomlaBadRequest));
        return joomlaAnswerWith(j.agent.JoomlaDBImport(j.cancel, j.at, b.SQLPath), "Datenbank importiert");
      });
}

void JoomlaHandler::handleJoomlaRunCLI(http::Context& c, std::uint64_t customerID) {
  runJoomlaOp<joomlaCommandBody>(
      *this, c, customerID, kCLIOp, [](const JoomlaCall& j, const joomlaCommandBody& b) -> Result<JoomlaAnswer> {
        // One line, and nothing that points the console at another installation or other code.
        if (auto refused = refusedCLICommand(b.Command))
          return joomlaRefusal(400, *refused, std::string(kJoomlaBadRequest));
        // The command travels with the installation's address in one request, and the agent's
        // result becomes the answer's data unchanged.
        auto r = j.agent.JoomlaRunCLI(j.cancel, {j.at, b.Command});
        if (!r) return std::unexpected(r.error());
        return joomlaAnswer("OK", std::move(*r));
      });
}

}  // namespace hd::handlers
