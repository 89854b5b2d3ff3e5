// The WordPress tools that only pass a request through to the agent: security scan,
// checksum check, hardening, maintenance and debug modes, plugin and theme uploads from a
// ZIP on the server, users, cache, database import and optimisation, the command line and
// the core rollback. One table row per operation; nothing is stored, and no body (user
// passwords among them) is ever logged.
#include <array>
#include <functional>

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

// A file on the managed server the caller names: inside the site's home (`out` carries the
// site's Linux user already).
bool wpServerPathOK(http::Context& c, const object& out, std::string_view path) {
  if (isPathInSiteHome(out.at("linux_username").as_string(), path)) return true;
  http::Failure(c, 400, "invalid path", "");
  return false;
}

// A value the agent puts into a command; false: answered 400 naming the key.
bool wpValueOK(http::Context& c, bool ok, std::string_view key) {
  if (ok) return true;
  http::Failure(c, 400, fmt::format("invalid {}", key), "");
  return false;
}

// Each body puts its keys into the agent's object; false: it answered (400).
struct wpHardenBody {
  std::optional<std::vector<std::string>> Actions;
  bool put(http::Context& c, object& out) const {
    boost::json::array actions;
    for (const auto& a : *Actions) {
      if (!wpValueOK(c, isToolName(a), "actions")) return false;
      actions.emplace_back(a);
    }
    out["actions"] = std::move(actions);
    return true;
  }
};
HD_BINDING(wpHardenBody, (Actions, "actions", "required"))

struct wpSwitchBody {
  bool Enable = false;
  bool put(http::Context&, object& out) const { return out["enable"] = Enable, true; }
};
HD_BINDING(wpSwitchBody, (Enable, "enable", ""))

struct wpZipBody {
  std::string ZipPath;
  bool Activate = false;
  bool put(http::Context& c, object& out) const {
    if (!wpServerPathOK(c, out, ZipPath)) return false;
    out["zip_path"] = ZipPath;
    out["activate"] = Activate;
    return true;
  }
};
HD_BINDING(wpZipBody, (ZipPath, "zip_path", "required"), (Activate, "activate", ""))

// The bodies of one required text key and the check its value must pass (`check(c, out,
// value)`: false once answered).
#define HD_WP_TEXT_BODY(Name, key, check)                                  \
  struct Name {                                                            \
    std::string Value;                                                     \
    bool put(http::Context& c, object& out) const {                        \
      if (!check(c, out, Value)) return false;                             \
      return out[key] = Value, true;                                       \
    }                                                                      \
  };                                                                       \
  HD_BINDING(Name, (Value, key, "required"))
bool wpPluginOK(http::Context& c, const object&, std::string_view v) { return wpValueOK(c, isToolName(v), "plugin"); }
bool wpVersionOK(http::Context& c, const object&, std::string_view v) {
  return wpValueOK(c, isDottedVersion(v), "version");
}
// The command stays one line and one value for the agent; what it may not do is act on
// another installation or load code from elsewhere.
bool wpCommandOK(http::Context& c, const object&, std::string_view v) {
  if (auto refused = refusedCLICommand(v)) {
    http::Failure(c, 400, *refused, "");
    return false;
  }
  return true;
}
HD_WP_TEXT_BODY(wpPluginBody, "plugin", wpPluginOK)
HD_WP_TEXT_BODY(wpSQLPathBody, "sql_path", wpServerPathOK)
HD_WP_TEXT_BODY(wpCommandBody, "command", wpCommandOK)
HD_WP_TEXT_BODY(wpVersionBody, "version", wpVersionOK)
#undef HD_WP_TEXT_BODY

struct wpCreateUserBody {
  std::string Username, Email, Password, Role;
  bool put(http::Context& c, object& out) const {
    // An empty role leaves the choice to the agent.
    if (!Role.empty() && !wpValueOK(c, isToolName(Role), "role")) return false;
    // The kinds of an install's administrator: the agent hands these to wp-cli, which reads a
    // leading "--" as its own option ("--exec=...").
    if (!wpValueOK(c, !agent::refuseValue(agent::kind::login, Username), "username") ||
        !wpValueOK(c, !agent::refuseValue(agent::kind::mailAddress, Email), "email") ||
        !wpValueOK(c, !agent::refuseValue(agent::kind::secret, Password), "password"))
      return false;
    out["username"] = Username;
    out["email"] = Email;
    out["password"] = Password;
    out["role"] = Role;
    return true;
  }
};
HD_BINDING(wpCreateUserBody, (Username, "username", ""), (Email, "email", ""), (Password, "password", ""),
           (Role, "role", ""))

struct wpDeleteUserBody {
  std::int64_t UserID = 0;
  std::int64_t ReassignTo = 0;
  bool put(http::Context&, object& out) const {
    out["user_id"] = UserID;
    out["reassign_to"] = ReassignTo;
    return true;
  }
};
HD_BINDING(wpDeleteUserBody, (UserID, "user_id", ""), (ReassignTo, "reassign_to", ""))

struct wpUserPasswordBody {
  std::int64_t UserID = 0;
  std::string Password;
  bool put(http::Context& c, object& out) const {
    if (!wpValueOK(c, !agent::refuseValue(agent::kind::secret, Password), "password")) return false;
    out["user_id"] = UserID;
    out["password"] = Password;
    return true;
  }
};
HD_BINDING(wpUserPasswordBody, (UserID, "user_id", ""), (Password, "password", ""))

// The operation's own keys added to `out`; false: answered (400).
using WPOwnKeys = bool (*)(http::Context&, object& out);
// The agent call with the whole body; the agent's data where the operation answers it.
using WPPassCall = std::function<Result<boost::json::value>(const agent::Client&, const CancelToken&, const object&)>;

// Binds `Body` (400 with the binding's text and an empty message) and puts its keys.
template <class Body>
bool wpKeys(http::Context& c, object& out) {
  Body b;
  if (auto st = http::bindJSON(c, b); !st) {
    http::Failure(c, 400, st.error().msg, "");
    return false;
  }
  return b.put(c, out);
}

Result<boost::json::value> wpAsNull(Status st) {
  if (!st) return std::unexpected(st.error());
  return boost::json::value(nullptr);
}
Result<boost::json::value> wpAsValue(Result<object> r) {
  if (!r) return std::unexpected(r.error());
  return boost::json::value(std::move(*r));
}

using WPOps = agent::WordPressOperations;
WPPassCall wpObjectStatus(Status (WPOps::*op)(const CancelToken&, const object&) const) {
  return [op](const agent::Client& a, const CancelToken& c, const object& b) { return wpAsNull((a.*op)(c, b)); };
}
WPPassCall wpObjectData(Result<object> (WPOps::*op)(const CancelToken&, const object&) const) {
  return [op](const agent::Client& a, const CancelToken& c, const object& b) { return wpAsValue((a.*op)(c, b)); };
}
std::string_view wpStr(const object& b, std::string_view k) { return b.at(k).as_string(); }
using WPCommonCall = Result<object> (WPOps::*)(const CancelToken&, std::string_view, std::string_view,
                                               std::string_view) const;
WPPassCall wpCommonData(WPCommonCall op) {
  return [op](const agent::Client& a, const CancelToken& c, const object& b) {
    return wpAsValue((a.*op)(c, wpStr(b, "linux_username"), wpStr(b, "document_root"), wpStr(b, "wp_path")));
  };
}

struct WPPassThrough {
  WPOwnKeys ownKeys;  // null: no body is read
  WPPassCall call;
  int okStatus;
  std::string_view ok;
  std::string_view okDisabled;  // non-empty: the message when "enable" was false
  std::string_view failed;
};

const std::array<WPPassThrough, kWPToolCount>& wpTools() {
  static const std::array<WPPassThrough, kWPToolCount> table{{
      // in the order of WPTool
      {nullptr, wpCommonData(&WPOps::WPSecurityScan), 200, "OK", "", "Sicherheitsscan fehlgeschlagen"},
      {nullptr, wpCommonData(&WPOps::WPVerifyChecksums), 200, "OK", "", "Integritätsprüfung fehlgeschlagen"},
      {wpKeys<wpHardenBody>, wpObjectData(&WPOps::WPHarden), 200, "OK", "", "Hardening fehlgeschlagen"},
      {wpKeys<wpSwitchBody>, wpObjectStatus(&WPOps::WPMaintenanceMode), 200, "Wartungsmodus aktiviert",
       "Wartungsmodus deaktiviert", "Wartungsmodus fehlgeschlagen"},
      {wpKeys<wpSwitchBody>, wpObjectStatus(&WPOps::WPDebugMode), 200, "Debug-Modus aktiviert",
       "Debug-Modus deaktiviert", "Debug-Modus fehlgeschlagen"},
      // a ZIP that lies on the server already
      {wpKeys<wpZipBody>, wpObjectStatus(&WPOps::WPUploadPlugin), 200, "Plugin installiert", "",
       "Plugin-Upload fehlgeschlagen"},
      {wpKeys<wpZipBody>, wpObjectStatus(&WPOps::WPUploadTheme), 200, "Theme installiert", "",
       "Theme-Upload fehlgeschlagen"},
      {nullptr,
       [](const agent::Client& a, const CancelToken& c, const object& b) -> Result<boost::json::value> {
         auto users = a.WPListUsers(c, wpStr(b, "linux_username"), wpStr(b, "document_root"), wpStr(b, "wp_path"));
         if (!users) return std::unexpected(users.error());
         boost::json::array out;
         for (auto& u : *users) out.emplace_back(std::move(u));
         return boost::json::value(std::move(out));
       },
       200, "OK", "", "Benutzer laden fehlgeschlagen"},
      {wpKeys<wpCreateUserBody>, wpObjectStatus(&WPOps::WPCreateUser), 201, "WordPress-Benutzer erstellt", "",
       "Benutzer erstellen fehlgeschlagen"},
      {wpKeys<wpDeleteUserBody>, wpObjectStatus(&WPOps::WPDeleteUser), 200, "WordPress-Benutzer gelöscht", "",
       "Benutzer löschen fehlgeschlagen"},
      {wpKeys<wpUserPasswordBody>, wpObjectStatus(&WPOps::WPUpdateUserPassword), 200, "Passwort aktualisiert", "",
       "Passwort ändern fehlgeschlagen"},
      {nullptr,
       [](const agent::Client& a, const CancelToken& c, const object& b) {
         return wpAsNull(a.WPDBOptimize(c, wpStr(b, "linux_username"), wpStr(b, "document_root"), wpStr(b, "wp_path")));
       },
       200, "Datenbank optimiert", "", "DB-Optimierung fehlgeschlagen"},
      {nullptr, wpCommonData(&WPOps::WPCacheStatus), 200, "OK", "", "Cache-Status fehlgeschlagen"},
      {wpKeys<wpPluginBody>, wpObjectStatus(&WPOps::WPCacheSetup), 200, "Cache eingerichtet", "",
       "Cache-Setup fehlgeschlagen"},
      {nullptr, wpObjectStatus(&WPOps::WPCacheFlush), 200, "Cache geleert", "", "Cache-Flush fehlgeschlagen"},
      // an SQL file that lies on the server already
      {wpKeys<wpSQLPathBody>, wpObjectStatus(&WPOps::WPDBImport), 200, "Datenbank importiert", "",
       "DB-Import fehlgeschlagen"},
      // the command goes to the agent as one value, never into a command line here
      {wpKeys<wpCommandBody>, wpObjectData(&WPOps::WPRunCLI), 200, "OK", "", "WP-CLI fehlgeschlagen"},
      {wpKeys<wpVersionBody>, wpObjectData(&WPOps::WPRollbackCore), 200, "WordPress zurückgesetzt", "",
       "Rollback fehlgeschlagen"},
  }};
  return table;
}

}  // namespace

void WordPressHandler::runTool(http::Context& c, std::uint64_t customerID, WPTool which) {
  const auto& op = wpTools()[which];
  auto t = openTarget(c, customerID);
  if (!t) return;
  // The body only now: an unreachable server answers before a bad body does.
  object body = t->commonObject();
  if (op.ownKeys && !op.ownKeys(c, body)) return;
  auto res = op.call(*t->agent, c.Request().cancel, body);
  if (!res) return http::Failure(c, 502, res.error().msg, op.failed);
  std::string_view message = op.ok;
  if (!op.okDisabled.empty() && !body.at("enable").as_bool()) message = op.okDisabled;
  http::Success(c, op.okStatus, std::move(*res), message);
}

}  // namespace hd::handlers
