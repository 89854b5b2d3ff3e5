/*
 * Answers the extension routes by turning rows, manifests and settings into JSON and by handing
 * changes to the lifecycle operations. Most routes take the id from the path, make their calls in
 * turn and return at the first failure, so a request gets one answer. What is installed and
 * enabled comes from the rows, what runs comes from the registry; the two can differ, and each
 * route reads the one it needs. The helpers in exth absorb stored texts that are empty or don't
 * parse, so one odd row doesn't spoil a list.
 */
#include "handlers/extension/extension.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "db/record.hpp"
#include "extensions/lifecycle.hpp"
#include "extensions/registry.hpp"
#include "http/binding.hpp"
#include "http/envelope.hpp"
#include "models/panel.hpp"

namespace hd::handlers {

struct installExtensionRequest {
  std::string Path;
};
HD_BINDING(installExtensionRequest, (Path, "path", "required"))

namespace {
namespace exth {

namespace json = boost::json;

constexpr std::string_view kMissingID = "Extension-ID fehlt";

// The language-map rule: "" -> {}, a JSON object of texts -> itself, the literal null ->
// null, anything else -> {"en": text}.
json::value decodeI18n(const std::string& text) {
  if (text.empty()) return json::object{};
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (!ec) {
    if (v.is_null()) return nullptr;
    if (v.is_object()) {
      bool texts = true;
      // One value that is no text disqualifies the whole object: {"en": "Backup", "de": 3} is not
      // returned as a map, its raw string becomes the "en" text instead. An empty object passes,
      // since the loop finds nothing against it.
      for (const auto& kv : v.as_object()) texts = texts && kv.value().is_string();
      if (texts) return v;
    }
  }
  // Reached by plain names too: Backup is no JSON, fails to parse and becomes {"en": "Backup"}.
  // The text 42 does parse, but as a number, and is wrapped in the same way.
  return json::object{{"en", text}};
}

// The stored manifest as an object; nullopt when it is no (non-empty) JSON object.
std::optional<json::object> decodeManifest(const std::string& text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object() || v.as_object().empty()) return std::nullopt;
  return std::move(v.as_object());
}

std::string secondsUTC(TimePoint t) {
  std::string out;
  appendRFC3339UTC(out, t, 0);
  return out;
}

// The administrators' view of a row, with name and description taken from its own columns. The
// "manifest" key is left out, not set to null, when the stored text gives no usable object.
json::object extensionDTO(const models::Extension& e) {
  json::object o;
  o["id"] = e.ID;
  o["name"] = decodeI18n(e.Name);
  o["description"] = decodeI18n(e.Description);
  o["version"] = e.Version;
  o["type"] = e.Type;
  o["author"] = e.Author;
  o["enabled"] = e.Enabled;
  o["installed_at"] = secondsUTC(e.InstalledAt);
  if (auto m = decodeManifest(e.Manifest)) o["manifest"] = std::move(*m);
  return o;
}

// An unset list gives [], the same as an empty one, so a reader can loop over it without testing
// for null.
json::array stringArray(const extensions::TextList& l) {
  json::array a;
  if (l)
    for (const auto& s : *l) a.emplace_back(s);
  return a;
}

// An unset text becomes {}, so a client can look up a language in it without a null test.
json::value localizedOrEmpty(const extensions::LocalizedText& t) {
  return t ? extensions::LocalizedJSON(t) : json::value(json::object{});
}

// The view for signed-in users: name, sidebar and permissions come from the parsed manifest, id,
// type and version from the row. "sidebar" and "permissions" are absent when the manifest declares
// none, so their presence is what tells a client to use them.
json::object activeDTO(const models::Extension& e, const extensions::Manifest& m) {
  json::object o;
  o["id"] = e.ID;
  o["name"] = localizedOrEmpty(m.Name);
  o["type"] = e.Type;
  o["version"] = e.Version;
  if (const auto& s = m.UI.Sidebar) {
    o["sidebar"] = json::object{{"icon", s->Icon},         {"label", localizedOrEmpty(s->Label)}, {"path", s->Path},
                                {"position", s->Position}, {"roles", stringArray(s->Roles)}};
  }
  if (!m.Permissions.PackageKey.empty())
    o["permissions"] = json::object{{"package_key", m.Permissions.PackageKey}, {"default", m.Permissions.Default}};
  return o;
}

json::object toolkitJSON(const extensions::ToolkitPackageSettings& t) {
  json::object o;
  o["extension_id"] = t.ExtensionID;
  o["title"] = localizedOrEmpty(t.Title);
  o["description"] = localizedOrEmpty(t.Description);
  o["permission"] = json::object{{"field", t.Permission.Field}, {"label", localizedOrEmpty(t.Permission.Label)}};
  // Here unset and empty stay distinct: no limits at all gives null, a list without entries gives
  // [].
  if (t.Limits) {
    json::array a;
    for (const auto& l : *t.Limits)
      a.emplace_back(json::object{{"field", l.Field}, {"label", localizedOrEmpty(l.Label)}, {"zero_unlimited", l.ZeroUnlimited}});
    o["limits"] = std::move(a);
  } else {
    o["limits"] = nullptr;
  }
  return o;
}

// The path id, or nothing after answering 400 "missing_id".
std::optional<std::string> pathID(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) {
    http::Failure(c, 400, "missing_id", kMissingID);
    return std::nullopt;
  }
  return id;
}

// A body that is one JSON object whose values are all texts.
std::optional<std::map<std::string, std::string>> settingsBody(std::string_view body) {
  boost::system::error_code ec;
  // Unlike the catalogue's firstValue, json::parse takes the body as a whole: anything but white
  // space after the object is an error.
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& kv : v.as_object()) {
    // A single number, boolean or null refuses the whole body, so a caller never saves only part
    // of what was sent. An empty object passes and gives an empty map.
    if (!kv.value().is_string()) return std::nullopt;
    out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

}  // namespace exth
}  // namespace

void ExtensionHandler::AdminList(http::Context& c) {
  auto rows = db_.list<models::Extension>(db::Query{}.orderBy("installed_at DESC"));
  if (!rows) {
    log::error("extensions: list failed", {{"error", rows.error()}});
    return http::Failure(c, 500, rows.error().msg, "Fehler beim Laden der Extensions");
  }
  boost::json::array out;
  for (const auto& e : *rows) out.emplace_back(exth::extensionDTO(e));
  http::Success(c, 200, std::move(out), "OK");
}

void ExtensionHandler::AdminGet(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  auto row = db_.find<models::Extension>(*id);
  if (!row) {
    int status = row.error().is(db::kNotFound) ? 404 : 500;
    return http::Failure(c, status, "not_found", fmt::format("Extension {} nicht gefunden", *id));
  }
  // Read from the registry, apart from the row's "enabled": an extension that is enabled but
  // failed to start shows up here as not running.
  bool running = registry_->GetRunning(*id) != nullptr;
  http::Success(c, 200, boost::json::object{{"extension", exth::extensionDTO(*row)}, {"running", running}}, "OK");
}

void ExtensionHandler::AdminInstall(http::Context& c) {
  installExtensionRequest req;
  if (auto st = http::bindJSON(c, req); !st) return http::Failure(c, 400, "invalid_request", "Pfad zur Extension fehlt");
  auto row = extensions::Install(db_, encKey_, req.Path);
  if (!row) {
    log::error("extensions: install failed", {{"path", req.Path}, {"error", row.error()}});
    return http::Failure(c, 400, row.error().msg, "Extension konnte nicht installiert werden");
  }
  // The new row goes out as db::toJSON renders it, not in the extensionDTO shape that the list and
  // the single read use.
  http::Success(c, 200, db::toJSON(*row), "Extension installiert");
}

void ExtensionHandler::AdminUninstall(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  // An id that breaks the naming rule can't belong to an extension, so there is nothing to remove:
  // Uninstall is skipped and the answer is the same success.
  if (extensions::ValidID(*id)) {
    if (auto s = extensions::Uninstall(db_, *registry_, *id); !s) {
      log::error("extensions: uninstall failed", {{"id", *id}, {"error", s.error()}});
      return http::Failure(c, 500, s.error().msg, "Extension konnte nicht deinstalliert werden");
    }
  }
  http::Success(c, 200, nullptr, "Extension deinstalliert");
}

void ExtensionHandler::AdminEnable(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  // Takes both the database and the registry because the stored flag and the running extension
  // have to change together. The answer states the new flag without reading the row again.
  if (auto s = extensions::Enable(db_, *registry_, *id); !s) {
    log::error("extensions: enable failed", {{"id", *id}, {"error", s.error()}});
    return http::Failure(c, 500, s.error().msg, "Extension konnte nicht aktiviert werden");
  }
  http::Success(c, 200, boost::json::object{{"id", *id}, {"enabled", true}}, "Extension aktiviert");
}

void ExtensionHandler::AdminDisable(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  if (auto s = extensions::Disable(db_, *registry_, *id); !s) {
    log::error("extensions: disable failed", {{"id", *id}, {"error", s.error()}});
    return http::Failure(c, 500, s.error().msg, "Extension konnte nicht deaktiviert werden");
  }
  http::Success(c, 200, boost::json::object{{"id", *id}, {"enabled", false}}, "Extension deaktiviert");
}

void ExtensionHandler::AdminGetSettings(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  auto values = extensions::GetSettings(db_, encKey_, *id);
  if (!values) {
    log::error("extensions: get settings failed", {{"id", *id}, {"error", values.error()}});
    return http::Failure(c, 500, values.error().msg, "Einstellungen konnten nicht geladen werden");
  }
  // Values and definitions are two separate reads, and the form needs both, so a failure of either
  // answers 500 instead of half a result.
  auto defs = extensions::GetSettingsDef(db_, *id);
  if (!defs) {
    log::error("extensions: get settings def failed", {{"id", *id}, {"error", defs.error()}});
    return http::Failure(c, 500, defs.error().msg, "Einstellungsdefinitionen konnten nicht geladen werden");
  }
  boost::json::object vals;
  for (const auto& [k, v] : *values) vals[k] = v;
  // Stays null, not [], when the extension defines no settings, which lets a client tell that
  // there is no form to draw.
  boost::json::value definitions = nullptr;
  if (!defs->empty()) {
    boost::json::array a;
    for (const auto& d : *defs) a.emplace_back(extensions::SettingDefJSON(d));
    definitions = std::move(a);
  }
  http::Success(c, 200, boost::json::object{{"values", std::move(vals)}, {"definitions", std::move(definitions)}}, "OK");
}

void ExtensionHandler::AdminSaveSettings(http::Context& c) {
  auto id = exth::pathID(c);
  if (!id) return;
  // Parsed by hand instead of through bindJSON because the keys are chosen by the extension and no
  // fixed struct could name them.
  auto values = exth::settingsBody(c.Body());
  if (!values) return http::Failure(c, 400, "invalid_request", "Ungültige Einstellungen");
  // Must come before the restart below: the extension would otherwise start with the old values
  // and keep them until its next start.
  if (auto s = extensions::SaveSettings(db_, encKey_, *id, *values); !s) {
    log::error("extensions: save settings failed", {{"id", *id}, {"error", s.error()}});
    return http::Failure(c, 500, s.error().msg, "Einstellungen konnten nicht gespeichert werden");
  }
  // A running extension reads its settings only when it starts.
  if (registry_->GetRunning(*id)) {
    // Only an extension that was running gets here. A save does not start a stopped or disabled
    // one; that one takes up the new values whenever it is started next.
    registry_->StopExtension(*id);
    if (auto s = registry_->StartExtension(*id); !s) {
      log::warn("extensions: restart after settings-save failed", {{"id", *id}, {"error", s.error()}});
      // The values stay saved; the extension is stopped, which the answer must not hide.
      return http::Failure(c, 500, s.error().msg, "Einstellungen gespeichert, Extension konnte nicht neu gestartet werden");
    }
  }
  http::Success(c, 200, nullptr, "Einstellungen gespeichert — Extension neu gestartet");
}

void ExtensionHandler::AdminListPermissions(http::Context& c) {
  // No filter on "enabled": a disabled extension's permission is listed too, unlike in ListActive.
  auto rows = db_.list<models::Extension>();
  if (!rows) return http::Failure(c, 500, rows.error().msg, "");
  boost::json::array out;
  for (const auto& e : *rows) {
    auto m = extensions::ParseManifestText(e.Manifest);
    // Rows whose manifest doesn't parse, or that declare no package key, have no permission to
    // offer and are passed over.
    if (!m || m->Permissions.PackageKey.empty()) continue;
    out.emplace_back(boost::json::object{{"extension_id", e.ID},
                                         {"key", m->Permissions.PackageKey},
                                         {"default", m->Permissions.Default},
                                         {"label", exth::localizedOrEmpty(m->Name)}});
  }
  http::Success(c, 200, std::move(out), "OK");
}

void ExtensionHandler::AdminToolkitPackageSettings(http::Context& c) {
  boost::json::array out;
  // Comes from the registry alone, without a database read, so what it reports follows the running
  // extensions and not the stored flags.
  for (const auto& t : registry_->ActiveToolkitPackageSettings()) out.emplace_back(exth::toolkitJSON(t));
  http::Success(c, 200, std::move(out), "OK");
}

void ExtensionHandler::ListActive(http::Context& c) {
  // Filters on the stored flag, so an extension that is enabled but not running at the moment is
  // still listed.
  auto rows = db_.list<models::Extension>(db::where("enabled = $1", true));
  if (!rows) {
    log::error("extensions: list active failed", {{"error", rows.error()}});
    return http::Failure(c, 500, rows.error().msg, "Fehler beim Laden aktiver Extensions");
  }
  boost::json::array out;
  for (const auto& e : *rows) {
    auto m = extensions::ParseManifestText(e.Manifest);
    if (!m) {
      log::warn("extensions: failed to parse manifest for active list", {{"id", e.ID}, {"error", m.error()}});
      // A manifest that doesn't parse costs only its own entry; the rest of the list is still
      // served.
      continue;
    }
    out.emplace_back(exth::activeDTO(e, *m));
  }
  http::Success(c, 200, std::move(out), "OK");
}

// Runs for stopped extensions as well, since it needs the row and not a running process. The path
// parameter is "extensionId" here, where the administrators' routes use "id".
void ExtensionHandler::GetExtensionStatus(http::Context& c) {
  std::string id(c.Param("extensionId"));
  auto row = db_.find<models::Extension>(id);
  if (!row) return http::Failure(c, 404, "not_found", "Extension not installed");
  auto settings = extensions::GetSettings(db_, encKey_, id);
  std::map<std::string, std::string> values;
  // Settings that can't be read are not answered as an error: the map stays empty, and provider
  // and model come out as empty texts.
  if (settings) values = std::move(*settings);
  auto value = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  // By default an extension counts as configured as soon as it is enabled. The assistant also
  // needs a key: enabled with a key of two blanks gives "configured" false and "enabled" true. The
  // key itself is not part of the answer.
  bool configured = row->Enabled;
  if (id == "ai-assistant") configured = row->Enabled && !trimSpace(value("ai_api_key")).empty();
  http::Success(c, 200,
                boost::json::object{{"configured", configured},
                                    {"enabled", row->Enabled},
                                    {"provider", value("ai_provider")},
                                    {"model", value("ai_model")}},
                "OK");
}

}  // namespace hd::handlers
