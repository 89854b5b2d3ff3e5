// The WordPress tools that only pass a request through to the agent: security scan,
// checksum check, hardening, maintenance and debug modes, plugin and theme uploads from a
// ZIP on the server, users, cache, database import and optimisation, the command line and
// the core rollback. One table row per operation; nothing is stored, and no body (user
// passwords among them) is ever logged.
#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/client.hpp"
#include "handlers/installer/install_rules.hpp"
#include "handlers/wordpress/wordpress.hpp"
#include "http/binding.hpp"
#include "http/context.hpp"
#include "http/envelope.hpp"

namespace hd::handlers {

namespace {

using boost::json::object;
using WPAt = agent::WPDetailsRequest;

// A file on the managed server the caller names: inside the site's home.
bool wpServerPathOK(http::Context& c, const WPAt& at, std::string_view path) {
  if (isPathInSiteHome(at.LinuxUsername, path)) return true;
  http::Failure(c, 400, "invalid path", "");
  return false;
}

// A value the agent puts into a command; false: answered 400 naming the key.
bool wpValueOK(http::Context& c, bool ok, std::string_view key) {
  if (ok) return true;
  http::Failure(c, 400, fmt::format("invalid {}", key), "");
  return false;
}

// Each body puts its values into the operation's request (`Request`, the installation's
// common members set already); false: it answered (400).
struct wpHardenBody {
  using Request = agent::WPHardenRequest;
  std::optional<std::vector<std::string>> Actions;
  bool put(http::Context& c, Request& out) const {
    for (const auto& a : *Actions) {
      if (!wpValueOK(c, isToolName(a), "actions")) return false;
      out.Actions.push_back(a);
    }
    return true;
  }
};
HD_BINDING(wpHardenBody, (Actions, "actions", "required"))

struct wpSwitchBody {
  using Request = agent::WPSwitchRequest;
  bool Enable = false;
  bool put(http::Context&, Request& out) const { return out.Enable = Enable, true; }
};
HD_BINDING(wpSwitchBody, (Enable, "enable", ""))

struct wpZipBody {
  using Request = agent::WPZipRequest;
  std::string ZipPath;
  bool Activate = false;
  bool put(http::Context& c, Request& out) const {
    if (!wpServerPathOK(c, out, ZipPath)) return false;
    out.ZipPath = ZipPath;
    out.Activate = Activate;
    return true;
  }
};
HD_BINDING(wpZipBody, (ZipPath, "zip_path", "required"), (Activate, "activate", ""))

// The bodies of one required text key, the request member it fills and the check its value
// must pass (`check(c, at, value)`: false once answered).
#define HD_WP_TEXT_BODY(Name, Req, member, key, check)               \
  struct Name {                                                      \
    using Request = agent::Req;                                      \
    std::string Value;                                               \
    bool put(http::Context& c, Request& out) const {                 \
      if (!check(c, out, Value)) return false;                       \
      return out.member = Value, true;                               \
    }                                                                \
  };                                                                 \
  HD_BINDING(Name, (Value, key, "required"))
bool wpPluginOK(http::Context& c, const WPAt&, std::string_view v) { return wpValueOK(c, isToolName(v), "plugin"); }
bool wpVersionOK(http::Context& c, const WPAt&, std::string_view v) {
  return wpValueOK(c, isDottedVersion(v), "version");
}
// The command stays one line and one value for the agent; what it may not do is act on
// another installation or load code from elsewhere.
bool wpCommandOK(http::Context& c, const WPAt&, std::string_view v) {
  if (auto refused = refusedCLICommand(v)) {
    http::Failure(c, 400, *refused, "");
    return false;
  }
  return true;
}
HD_WP_TEXT_BODY(wpPluginBody, WPCacheSetupRequest, Plugin, "plugin", wpPluginOK)
HD_WP_TEXT_BODY(wpSQLPathBody, WPSQLImportRequest, SQLPath, "sql_path", wpServerPathOK)
HD_WP_TEXT_BODY(wpCommandBody, WPCommandRequest, Command, "command", wpCommandOK)
HD_WP_TEXT_BODY(wpVersionBody, WPRollbackCoreRequest, Version, "version", wpVersionOK)
#undef HD_WP_TEXT_BODY

struct wpCreateUserBody {
  using Request = agent::WPCreateUserRequest;
  std::string Username, Email, Password, Role;
  bool put(http::Context& c, Request& out) const {
    // An empty role leaves the choice to the agent.
    if (!Role.empty() && !wpValueOK(c, isToolName(Role), "role")) return false;
    // The kinds of an install's administrator: the agent hands these to wp-cli, which reads a
    // leading "--" as its own option ("--exec=...").
    if (!wpValueOK(c, !agent::refuseValue(agent::kind::login, Username), "username") ||
        !wpValueOK(c, !agent::refuseValue(agent::kind::mailAddress, Email), "email") ||
        !wpValueOK(c, agent::isPasswordText(Password), "password"))
      return false;
    out.Username = Username;
    out.Email = Email;
    out.Password = Password;
    out.Role = Role;
    return true;
  }
};
HD_BINDING(wpCreateUserBody, (Username, "username", ""), (Email, "email", ""), (Password, "password", ""),
           (Role, "role", ""))

struct wpDeleteUserBody {
  using Request = agent::WPDeleteUserRequest;
  std::int64_t UserID = 0;
  std::int64_t ReassignTo = 0;
  bool put(http::Context&, Request& out) const {
    out.UserID = UserID;
    out.ReassignTo = ReassignTo;
    return true;
  }
};
HD_BINDING(wpDeleteUserBody, (UserID, "user_id", ""), (ReassignTo, "reassign_to", ""))

struct wpUserPasswordBody {
  using Request = agent::WPUserPasswordRequest;
  std::int64_t UserID = 0;
  std::string Password;
  bool put(http::Context& c, Request& out) const {
    if (!wpValueOK(c, agent::isPasswordText(Password), "password")) return false;
    out.UserID = UserID;
    out.Password = Password;
    return true;
  }
};
HD_BINDING(wpUserPasswordBody, (UserID, "user_id", ""), (Password, "password", ""))

Result<boost::json::value> wpAsValue(const Status& st) {
  if (!st) return std::unexpected(st.error());
  return boost::json::value(nullptr);
}
Result<boost::json::value> wpAsValue(Result<object> r) {
  if (!r) return std::unexpected(r.error());
  return boost::json::value(std::move(*r));
}
Result<boost::json::value> wpAsValue(Result<std::vector<object>> r) {
  if (!r) return std::unexpected(r.error());
  boost::json::array out;
  for (auto& u : *r) out.emplace_back(std::move(u));
  return boost::json::value(std::move(out));
}

// What a tool's agent call gave: the data answered (null for none) and, for a switch, the
// state asked for.
struct WPToolResult {
  Result<boost::json::value> data;
  bool enabled = true;
};
// Binds the tool's body, if it has one, and calls the agent; nullopt: answered (400).
using WPToolRun = std::optional<WPToolResult> (*)(http::Context&, const agent::Client&, const CancelToken&,
                                                  const WPAt&);

// `Body` bound (400 with the binding's text and an empty message) and put into its request.
template <class Body, auto op>
std::optional<WPToolResult> wpRunWith(http::Context& c, const agent::Client& a, const CancelToken& cancel,
                                      const WPAt& at) {
  typename Body::Request req{};
  static_cast<WPAt&>(req) = at;
  Body b;
  if (auto st = http::bindJSON(c, b); !st) {
    http::Failure(c, 400, st.error().msg, "");
    return std::nullopt;
  }
  if (!b.put(c, req)) return std::nullopt;
  WPToolResult out{wpAsValue((a.*op)(cancel, req)), true};
  if constexpr (requires(const typename Body::Request& r) { r.Enable; }) out.enabled = req.Enable;
  return out;
}

// A tool of the installation's common members alone: no body is read.
template <auto op>
std::optional<WPToolResult> wpRunCommon(http::Context&, const agent::Client& a, const CancelToken& cancel,
                                        const WPAt& at) {
  if constexpr (requires(const agent::Client& x, const CancelToken& t, const WPAt& w) { (x.*op)(t, w); })
    return WPToolResult{wpAsValue((a.*op)(cancel, at)), true};
  else
    return WPToolResult{wpAsValue((a.*op)(cancel, at.LinuxUsername, at.DocumentRoot, at.WPPath)), true};
}

using WPOps = agent::WordPressOperations;

struct WPPassThrough {
  WPToolRun run;
  int okStatus;
  std::string_view ok;
  std::string_view okDisabled;  // non-empty: the message when "enable" was false
  std::string_view failed;
};

const std::array<WPPassThrough, kWPToolCount>& wpTools() {
  static const std::array<WPPassThrough, kWPToolCount> table{{
      // in the order of WPTool
      {wpRunCommon<&WPOps::WPSecurityScan>, 200, "OK", "", "Sicherheitsscan fehlgeschlagen"},
      {wpRunCommon<&WPOps::WPVerifyChecksums>, 200, "OK", "", "Integritätsprüfung fehlgeschlagen"},
      {wpRunWith<wpHardenBody, &WPOps::WPHarden>, 200, "OK", "", "Hardening fehlgeschlagen"},
      {wpRunWith<wpSwitchBody, &WPOps::WPMaintenanceMode>, 200, "Wartungsmodus aktiviert", "Wartungsmodus deaktiviert",
       "Wartungsmodus fehlgeschlagen"},
      {wpRunWith<wpSwitchBody, &WPOps::WPDebugMode>, 200, "Debug-Modus aktiviert", "Debug-Modus deaktiviert",
       "Debug-Modus fehlgeschlagen"},
      // a ZIP that lies on the server already
      {wpRunWith<wpZipBody, &WPOps::WPUploadPlugin>, 200, "Plugin installiert", "", "Plugin-Upload fehlgeschlagen"},
      {wpRunWith<wpZipBody, &WPOps::WPUploadTheme>, 200, "Theme installiert", "", "Theme-Upload fehlgeschlagen"},
      {wpRunCommon<&WPOps::WPListUsers>, 200, "OK", "", "Benutzer laden fehlgeschlagen"},
      {wpRunWith<wpCreateUserBody, &WPOps::WPCreateUser>, 201, "WordPress-Benutzer erstellt", "",
       "Benutzer erstellen fehlgeschlagen"},
      {wpRunWith<wpDeleteUserBody, &WPOps::WPDeleteUser>, 200, "WordPress-Benutzer gelöscht", "",
       "Benutzer löschen fehlgeschlagen"},
      {wpRunWith<wpUserPasswordBody, &WPOps::WPUpdateUserPassword>, 200, "Passwort aktualisiert", "",
       "Passwort ändern fehlgeschlagen"},
      {wpRunCommon<&WPOps::WPDBOptimize>, 200, "Datenbank optimiert", "", "DB-Optimierung fehlgeschlagen"},
      {wpRunCommon<&WPOps::WPCacheStatus>, 200, "OK", "", "Cache-Status fehlgeschlagen"},
      {wpRunWith<wpPluginBody, &WPOps::WPCacheSetup>, 200, "Cache eingerichtet", "", "Cache-Setup fehlgeschlagen"},
      {wpRunCommon<&WPOps::WPCacheFlush>, 200, "Cache geleert", "", "Cache-Flush fehlgeschlagen"},
      // an SQL file that lies on the server already
      {wpRunWith<wpSQLPathBody, &WPOps::WPDBImport>, 200, "Datenbank importiert", "", "DB-Import fehlgeschlagen"},
      // the command goes to the agent as one value, never into a command line here
      {wpRunWith<wpCommandBody, &WPOps::WPRunCLI>, 200, "OK", "", "WP-CLI fehlgeschlagen"},
      {wpRunWith<wpVersionBody, &WPOps::WPRollbackCore>, 200, "WordPress zurückgesetzt", "", "Rollback fehlgeschlagen"},
  }};
  return table;
}

}  // namespace

void WordPressHandler::runTool(http::Context& c, std::uint64_t customerID, WPTool which) {
  const auto& op = wpTools()[which];
  auto t = openTarget(c, customerID);
  if (!t) return;
  // The body only now: an unreachable server answers before a bad body does.
  auto res = op.run(c, *t->agent, c.Request().cancel, t->common);
  if (!res) return;
  if (!res->data) return http::Failure(c, 502, res->data.error().msg, op.failed);
  std::string_view message = op.ok;
  if (!op.okDisabled.empty() && !res->enabled) message = op.okDisabled;
  http::Success(c, op.okStatus, std::move(*res->data), message);
}

}  // namespace hd::handlers
