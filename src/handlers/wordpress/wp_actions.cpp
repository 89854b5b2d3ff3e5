// Operations on an existing WordPress installation: updates, the auto-update switches,
// the login link, the admin password reset, and the plugin and theme actions by slug.
#include <array>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "core/log.hpp"
#include "handlers/audit_log/log_action.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/binding.hpp"
#include "http/claims.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

// Runs work on an installation that already exists, nearly always through its server's agent.
// openTarget finds the installation under the customer filter and has already answered when it
// yields nothing, so a handler then just returns. Operations with a body bind and check it in the
// callback openTarget runs before the agent is involved. An agent failure becomes a 502 carrying
// the agent's message, a success a 200. The auto-update switches are the exception: they touch the
// database row and need no agent.
struct wpUpdateExtensionsRequest {
  // The optional keeps an absent list apart from an empty one; the agent request receives
  // whichever it is.
  std::optional<std::vector<std::string>> Slugs;
};
HD_BINDING(wpUpdateExtensionsRequest, (Slugs, "slugs", ""))

struct wpAutoUpdateRequest {
  // The stored values are never loaded into this struct and the handler writes the three together,
  // so a switch left out of the body does not keep its old setting.
  bool AutoUpdateCore = false;
  bool AutoUpdatePlugins = false;
  bool AutoUpdateThemes = false;
};
HD_BINDING(wpAutoUpdateRequest, (AutoUpdateCore, "auto_update_core", ""),
           (AutoUpdatePlugins, "auto_update_plugins", ""), (AutoUpdateThemes, "auto_update_themes", ""))

struct wpSlugRequest {
  std::string Slug;
  // Read for the toggle row alone; the other actions ignore it.
  std::string Action;
  // Reaches the agent for the two install actions; elsewhere false is sent whatever the body says.
  bool Activate = false;
};
HD_BINDING(wpSlugRequest, (Slug, "slug", "required"), (Action, "action", ""), (Activate, "activate", ""))

using SlugCall = Status (agent::WordPressOperations::*)(const CancelToken&, const agent::WPPluginActionRequest&) const;

// One row per plugin or theme action: the agent call, the keys it adds to the common body
// besides "slug", and its answers.
struct WPSlugAction {
  // One signature for the whole table: a new action needs an agent method of exactly this shape.
  SlugCall call;
  // When set, the body's action is checked and forwarded. When not, an empty string is sent and a
  // stray action in the body is ignored, not refused.
  bool sendsAction;
  bool sendsActivate;
  std::string_view ok;
  std::string_view failed;
};
// The values are positions in kWPSlugActions, so both must keep the same order: kActivate is 3 and
// picks the fourth row, WPActivateTheme.
enum WPSlugActionIndex : std::size_t { kToggle, kInstallPlugin, kDeletePlugin, kActivate, kInstallTheme, kDeleteTheme };
// The size is fixed by hand. With fewer rows than 6 this would still compile, and the remaining
// rows would hold a null call.
constexpr std::array<WPSlugAction, 6> kWPSlugActions{{
    {&agent::WordPressOperations::WPTogglePlugin, true, false, "OK", "Plugin-Aktion fehlgeschlagen"},
    {&agent::WordPressOperations::WPInstallPlugin, false, true, "Plugin installiert", "Plugin-Installation fehlgeschlagen"},
    {&agent::WordPressOperations::WPDeletePlugin, false, false, "Plugin gelöscht", "Plugin konnte nicht gelöscht werden"},
    {&agent::WordPressOperations::WPActivateTheme, false, false, "Theme aktiviert", "Theme konnte nicht aktiviert werden"},
    {&agent::WordPressOperations::WPInstallTheme, false, true, "Theme installiert", "Theme-Installation fehlgeschlagen"},
    {&agent::WordPressOperations::WPDeleteTheme, false, false, "Theme gelöscht",
     "Theme konnte nicht gelöscht werden (aktives Theme kann nicht gelöscht werden)"},
}};

}  // namespace

// Two agent calls in a row: the update decides the answer, the details read afterwards just brings
// wp_version up to date.
void WordPressHandler::handleUpdateCore(http::Context& c, std::uint64_t customerID) {
  auto t = openTarget(c, customerID);
  if (!t) return;
  const auto& cancel = c.Request().cancel;
  const auto& b = t->common;
  // Returning here leaves the row untouched, so it keeps showing the version from before the
  // attempt.
  if (auto st = t->agent->WPUpdateCore(cancel, b.LinuxUsername, b.DocumentRoot, b.WPPath); !st)
    return http::Failure(c, 502, st.error().msg, "Core-Update fehlgeschlagen");
  // The new version, when it can be read; the next refresh corrects it otherwise.
  if (auto d = t->agent->WPGetDetails(cancel, b.LinuxUsername, b.DocumentRoot, b.WPPath))
    (void)db_.updateFields<models::WordPressInstallation>(t->l.rec.ID, {{"wp_version", d->WPVersion}});
  // Reached even when the version could not be read or stored, because the update itself has
  // succeeded.
  http::Success(c, 200, nullptr, "Core aktualisiert");
}

// Plugins and themes differ in the agent call and the texts; `themes` picks both, so the slug
// check cannot drift apart between them.
void WordPressHandler::runExtensionUpdate(http::Context& c, std::uint64_t customerID, bool themes) {
  wpUpdateExtensionsRequest body;
  auto t = openTarget(c, customerID, [&](http::Context& cc, LoadedWordPress&) {
    // A missing or unbindable body updates with no slugs (null to the agent).
    if (!http::bindJSON(cc, body)) body.Slugs.reset();
    // One bad slug refuses the whole request before anything is updated. With no list the loop
    // runs zero times.
    for (const auto& slug : body.Slugs.value_or(std::vector<std::string>{})) {
      if (!isToolName(slug)) {
        http::Failure(cc, 400, "invalid slug", "Ungültige Anfrage");
        // False tells openTarget that the answer is written; it then yields nullopt and no second
        // answer follows.
        return false;
      }
    }
    return true;
  });
  if (!t) return;
  agent::WPUpdateRequest req{t->common.LinuxUsername, t->common.DocumentRoot, t->common.WPPath, body.Slugs};
  auto st = themes ? t->agent->WPUpdateThemes(c.Request().cancel, req) : t->agent->WPUpdatePlugins(c.Request().cancel, req);
  if (!st) return http::Failure(c, 502, st.error().msg, themes ? "Theme-Update fehlgeschlagen" : "Plugin-Update fehlgeschlagen");
  http::Success(c, 200, nullptr, themes ? "Themes aktualisiert" : "Plugins aktualisiert");
}

void WordPressHandler::handleUpdatePlugins(http::Context& c, std::uint64_t customerID) {
  runExtensionUpdate(c, customerID, false);
}
void WordPressHandler::handleUpdateThemes(http::Context& c, std::uint64_t customerID) {
  runExtensionUpdate(c, customerID, true);
}

// Fetches a login link from the agent, records who asked for it, then hands it out. The audit
// entry is made before the answer and not for a failed call.
void WordPressHandler::handleAutoLogin(http::Context& c, std::uint64_t customerID) {
  auto t = openTarget(c, customerID);
  if (!t) return;
  const auto& b = t->common;
  const auto& rec = t->l.rec;
  auto url = t->agent->WPGenerateLoginURL(c.Request().cancel, b.LinuxUsername, b.DocumentRoot, b.WPPath);
  if (!url) {
    log::error("wordpress autologin: agent call failed", {{"install_id", rec.ID}, {"error", url.error()}});
    return http::Failure(c, 502, url.error().msg, "Auto-Login konnte nicht generiert werden");
  }
  // Claims can be null; the audit entry then names actor 0. User 7 on an administrator route gives
  // "actor_user_id=7 customer_filter=0".
  const auto* claims = http::GetClaims(c);
  LogAction(db_, c, "wp_autologin", "wordpress", rec.ID, rec.SiteURL,
            fmt::format("actor_user_id={} customer_filter={}", claims ? claims->UserID : 0, customerID));
  // The log names the installation but not the link, which would let a reader of the log sign in.
  log::info("wordpress autologin URL issued", {{"install_id", rec.ID}});
  // The answer carries a login link, so no browser or proxy may keep a copy.
  c.Header("Cache-Control", "no-store");
  http::Success(c, 200, boost::json::object{{"redirect_url", *url}}, "OK");
}

// The agent sets the new password first and the row follows, so a failed agent call leaves the
// stored password as it was.
void WordPressHandler::handleResetPassword(http::Context& c, std::uint64_t customerID) {
  auto t = openTarget(c, customerID);
  if (!t) return;
  const auto& b = t->common;
  const auto id = t->l.rec.ID;
  auto pw = t->agent->WPResetAdminPassword(c.Request().cancel, b.LinuxUsername, b.DocumentRoot, b.WPPath);
  if (!pw) return http::Failure(c, 502, pw.error().msg, "Passwort-Reset fehlgeschlagen");
  // Shown once here whether or not it can be stored; the stored one stays the old then.
  if (auto sealed = crypto::Encrypt(encKey_, *pw))
    (void)db_.updateFields<models::WordPressInstallation>(id, {{"admin_password_enc", *sealed}});
  log::info("wordpress admin password reset via panel", {{"install_id", id}});
  c.Header("Cache-Control", "no-store");
  http::Success(c, 200, boost::json::object{{"new_password", *pw}}, "Passwort zurückgesetzt");
}

// Uses loadInstallByPath instead of openTarget, so the switches can be saved while the server is
// unreachable. The installation is looked up before the body is bound: an unknown one is refused
// as such even with a bad body.
void WordPressHandler::handleUpdateAutoUpdate(http::Context& c, std::uint64_t customerID) {
  auto l = loadInstallByPath(c, customerID);
  if (!l) return;
  const std::uint64_t id = l->rec.ID;
  wpAutoUpdateRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, st.error().msg, "Ungültige Anfrage");
  auto st = db_.updateFields<models::WordPressInstallation>(id, {{"auto_update_core", req.AutoUpdateCore},
                                                                   {"auto_update_plugins", req.AutoUpdatePlugins},
                                                                   {"auto_update_themes", req.AutoUpdateThemes}});
  // Unlike the version write after a core update, a failed write is an error here, since the row
  // is the whole result.
  if (!st) return http::Failure(c, 500, st.error().msg, "Datenbankfehler");
  log::info("wordpress auto-update settings saved", {{"install_id", id},
                                                     {"core", req.AutoUpdateCore},
                                                     {"plugins", req.AutoUpdatePlugins},
                                                     {"themes", req.AutoUpdateThemes}});
  http::Success(c, 200, nullptr, "Auto-Update-Einstellungen gespeichert");
}

// `which` must be a WPSlugActionIndex value, as the table access does not check its range. The row
// decides what is validated, what is sent and which texts answer.
void WordPressHandler::runSlugAction(http::Context& c, std::uint64_t customerID, std::size_t which) {
  const auto& a = kWPSlugActions[which];
  wpSlugRequest body;
  auto t = openTarget(c, customerID, [&](http::Context& cc, LoadedWordPress&) {
    if (auto st = http::bindJSON(cc, body); !st) {
      http::Failure(cc, 400, st.error().msg, "Ungültige Anfrage");
      return false;
    }
    // Both end up in the agent's command line; an empty action is not sent.
    if (!isToolName(body.Slug) || (a.sendsAction && !body.Action.empty() && !isToolName(body.Action))) {
      // The slug is tested again to choose the message; when both values are bad, the slug is the
      // one named.
      http::Failure(cc, 400, isToolName(body.Slug) ? "invalid action" : "invalid slug", "Ungültige Anfrage");
      return false;
    }
    return true;
  });
  if (!t) return;
  // The fields are filled by position. A plugin install with activate true sends an empty action
  // and true; a toggle sends the body's action and false.
  agent::WPPluginActionRequest req{t->common.LinuxUsername, t->common.DocumentRoot, t->common.WPPath, body.Slug,
                                   a.sendsAction ? body.Action : std::string(), a.sendsActivate && body.Activate};
  // The parentheses are needed: a function call binds tighter than `.*`, so without them this
  // would try to call a.call directly.
  if (auto st = ((*t->agent).*a.call)(c.Request().cancel, req); !st) return http::Failure(c, 502, st.error().msg, a.failed);
  http::Success(c, 200, nullptr, a.ok);
}

// In these six wrappers `id` is the customer filter, 0 for an administrator, and not the
// installation, whose id comes from the path.
void WordPressHandler::handleTogglePlugin(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kToggle); }
void WordPressHandler::handleInstallPlugin(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kInstallPlugin); }
void WordPressHandler::handleDeletePlugin(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kDeletePlugin); }
void WordPressHandler::handleActivateTheme(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kActivate); }
void WordPressHandler::handleInstallTheme(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kInstallTheme); }
void WordPressHandler::handleDeleteTheme(http::Context& c, std::uint64_t id) { runSlugAction(c, id, kDeleteTheme); }

}  // namespace hd::handlers
