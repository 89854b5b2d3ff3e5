/*
 * Turns manifest text into a `Manifest`, checks it, and writes it back as the JSON kept in the
 * extension's row. Reading runs from `ParseManifest` through `ParseManifestText` into `decode`,
 * whose small typed readers each fetch one member and throw `KindError` on a wrong kind; the
 * exception is turned into an error result before it leaves. Validation is a separate step that
 * the caller runs on the decoded value. `MarshalManifest` is the counterpart of `decode`: its
 * output is parsed again later, so a member added to one must be added to the other under the same
 * key.
 */
#include "extensions/manifest.hpp"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace hd::extensions {

namespace json = boost::json;

namespace {
namespace mfst {

// Decoding fails on the first value of the wrong JSON kind; null counts as absent.
struct KindError {
  // Holds the message without the "parse manifest JSON: " prefix, which `ParseManifestText` puts
  // in front.
  std::string msg;
};

// Signed, unsigned and floating-point numbers are three kinds in Boost.JSON; all of them end in
// the default branch as "number".
const char* kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    default: return "number";
  }
}

// Never returns, so callers can use the typed getter right after the check. A "port" given as "80"
// yields "cannot unmarshal string into field backend.port of type int".
[[noreturn]] void wrongKind(const json::value& v, const std::string& path, const char* want) {
  throw KindError{"cannot unmarshal " + std::string(kindName(v)) + " into field " + path + " of type " + want};
}

// Builds the dotted name used in error texts: an empty path with "id" gives "id", and "ui.sidebar"
// with "icon" gives "ui.sidebar.icon".
std::string sub(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Leaves `out` untouched when the member is absent or null, so the default set in the struct
// stays. The boolean and integer readers do the same.
void text(const json::object& o, std::string_view key, const std::string& path, std::string& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (!v->is_string()) wrongKind(*v, sub(path, key), "string");
  out = std::string(v->get_string());
}

void boolean(const json::object& o, std::string_view key, const std::string& path, bool& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  if (!v->is_bool()) wrongKind(*v, sub(path, key), "bool");
  out = v->get_bool();
}

void integer(const json::object& o, std::string_view key, const std::string& path, std::int64_t& out) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return;
  // The parser stores integers that fit as signed and uses the unsigned kind for larger ones. A
  // number written with a fraction or exponent, such as 80.0, is a double and is refused even
  // though its value is whole.
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->get_uint64());
  } else {
    wrongKind(*v, sub(path, key), "int");
  }
}

// The object at `key`, or null when absent or null.
const json::object* object(const json::object& o, std::string_view key, const std::string& path) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) wrongKind(*v, sub(path, key), "object");
  // Points into the parsed tree, so it is valid only while the root value lives; `decode` copies
  // everything it keeps.
  return &v->get_object();
}

const json::array* array(const json::object& o, std::string_view key, const std::string& path) {
  const auto* v = o.if_contains(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) wrongKind(*v, sub(path, key), "array");
  return &v->get_array();
}

// Reads an object of strings or booleans. A null value keeps its key, with "" or false. Errors
// name the map and not the inner key: {"hooks": {"x": 1}} reports field "hooks" of type bool.
template <class T>
void stringMap(const json::object& o, std::string_view key, const std::string& path,
               std::optional<std::map<std::string, T>>& out) {
  const auto* obj = object(o, key, path);
  if (!obj) return;
  std::map<std::string, T> m;
  for (const auto& [k, v] : *obj) {
    if constexpr (std::is_same_v<T, bool>) {
      if (v.is_null()) m[std::string(k)] = false;
      else if (v.is_bool()) m[std::string(k)] = v.get_bool();
      else wrongKind(v, sub(path, key), "bool");
    } else {
      if (v.is_null()) m[std::string(k)] = "";
      else if (v.is_string()) m[std::string(k)] = std::string(v.get_string());
      else wrongKind(v, sub(path, key), "string");
    }
  }
  // Assigned only when the member was present, so {} gives an empty map while an absent or null
  // member leaves `out` without a value.
  out = std::move(m);
}

void localized(const json::object& o, std::string_view key, const std::string& path, LocalizedText& out) {
  stringMap(o, key, path, out);
}

void textList(const json::object& o, std::string_view key, const std::string& path, TextList& out) {
  const auto* a = array(o, key, path);
  if (!a) return;
  std::vector<std::string> list;
  for (const auto& v : *a) {
    // A null element becomes an empty string instead of being dropped, so the list keeps its
    // length and positions.
    if (v.is_null()) list.emplace_back();
    else if (v.is_string()) list.emplace_back(v.get_string());
    else wrongKind(v, sub(path, key), "string");
  }
  out = std::move(list);
}

// Elements of an array of objects; a null element decodes as an empty one.
template <class T, class F>
void objectList(const json::object& o, std::string_view key, const std::string& path,
                std::optional<std::vector<T>>& out, F decode) {
  const auto* a = array(o, key, path);
  if (!a) return;
  std::vector<T> list;
  // Stands in for null elements: decoding it finds no members, which leaves the item at its
  // defaults.
  static const json::object empty;
  for (const auto& v : *a) {
    if (!v.is_null() && !v.is_object()) wrongKind(v, sub(path, key), "object");
    T item;
    // The path carries no index, so a wrong "key" in any element of "settings" is reported as
    // "settings.key".
    decode(v.is_null() ? empty : v.get_object(), sub(path, key), item);
    list.push_back(std::move(item));
  }
  out = std::move(list);
}

// Picks out the known members by name and ignores others. The first wrong kind ends it by
// exception, so no half-filled manifest is returned.
Manifest decode(const json::value& root) {
  if (!root.is_object()) wrongKind(root, "manifest", "object");
  const auto& o = root.get_object();
  Manifest m;
  // The empty parent path makes `sub` name top-level members without a leading dot.
  const std::string top;
  text(o, "id", top, m.ID);
  localized(o, "name", top, m.Name);
  localized(o, "description", top, m.Description);
  text(o, "version", top, m.Version);
  text(o, "author", top, m.Author);
  text(o, "type", top, m.Type);
  text(o, "min_panel_version", top, m.MinPanelVersion);
  text(o, "license", top, m.License);
  // Without a "backend" object its texts stay empty and the port stays 0; missing required texts
  // are left for `ValidateManifest` to refuse.
  if (const auto* b = object(o, "backend", top)) {
    const std::string p = "backend";
    text(*b, "binary", p, m.Backend.Binary);
    text(*b, "entrypoint", p, m.Backend.Entrypoint);
    text(*b, "language", p, m.Backend.Language);
    text(*b, "socket", p, m.Backend.Socket);
    integer(*b, "port", p, m.Backend.Port);
    text(*b, "health_check", p, m.Backend.HealthCheck);
  }
  if (const auto* f = object(o, "frontend", top)) {
    text(*f, "bundle", "frontend", m.Frontend.Bundle);
    text(*f, "locales_dir", "frontend", m.Frontend.LocalesDir);
  }
  stringMap(o, "hooks", top, m.Hooks);
  if (const auto* ui = object(o, "ui", top)) {
    if (const auto* s = object(*ui, "sidebar", "ui")) {
      const std::string p = "ui.sidebar";
      ManifestSidebar sb;
      text(*s, "icon", p, sb.Icon);
      localized(*s, "label", p, sb.Label);
      text(*s, "path", p, sb.Path);
      text(*s, "position", p, sb.Position);
      textList(*s, "roles", p, sb.Roles);
      // Set even for an empty "sidebar" object, so the stored copy writes that as an object with
      // empty members, and an absent one as null. The widget and the settings tab follow the same
      // rule.
      m.UI.Sidebar = std::move(sb);
    }
    if (const auto* d = object(*ui, "dashboard_widget", "ui")) {
      const std::string p = "ui.dashboard_widget";
      ManifestDashboardWidget w;
      boolean(*d, "enabled", p, w.Enabled);
      localized(*d, "title", p, w.Title);
      text(*d, "size", p, w.Size);
      m.UI.DashboardWidget = std::move(w);
    }
    if (const auto* t = object(*ui, "settings_tab", "ui")) {
      const std::string p = "ui.settings_tab";
      ManifestSettingsTab tab;
      localized(*t, "label", p, tab.Label);
      textList(*t, "roles", p, tab.Roles);
      m.UI.SettingsTab = std::move(tab);
    }
    if (const auto* ps = object(*ui, "package_settings", "ui")) {
      const std::string p = "ui.package_settings";
      ManifestPackageSettings pkg;
      localized(*ps, "title", p, pkg.Title);
      localized(*ps, "description", p, pkg.Description);
      if (const auto* perm = object(*ps, "permission", p)) {
        ManifestPackagePermission pp;
        text(*perm, "field", p + ".permission", pp.Field);
        localized(*perm, "label", p + ".permission", pp.Label);
        pkg.Permission = std::move(pp);
      }
      // `ep` arrives as "ui.package_settings.limits", built by `objectList` from the key and the
      // parent path.
      objectList(*ps, "limits", p, pkg.Limits, [](const json::object& e, const std::string& ep, ManifestPackageLimit& l) {
        text(e, "field", ep, l.Field);
        localized(e, "label", ep, l.Label);
        boolean(e, "zero_unlimited", ep, l.ZeroUnlimited);
      });
      m.UI.PackageSettings = std::move(pkg);
    }
  }
  objectList(o, "settings", top, m.Settings, [](const json::object& e, const std::string& ep, SettingDef& s) {
    text(e, "key", ep, s.Key);
    text(e, "type", ep, s.Type);
    localized(e, "label", ep, s.Label);
    text(e, "default", ep, s.Default);
    // Options nest one level deeper, so `op` is "settings.options" and a wrong label there is
    // reported as "settings.options.label".
    objectList(e, "options", ep, s.Options, [](const json::object& oe, const std::string& op, SettingOption& opt) {
      text(oe, "value", op, opt.Value);
      text(oe, "label", op, opt.Label);
    });
    stringMap(e, "visible_when", ep, s.VisibleWhen);
  });
  if (const auto* p = object(o, "permissions", top)) {
    text(*p, "package_key", "permissions", m.Permissions.PackageKey);
    boolean(*p, "default", "permissions", m.Permissions.Default);
  }
  if (const auto* d = object(o, "database", top)) {
    text(*d, "migrations", "database", m.Database.Migrations);
    text(*d, "prefix", "database", m.Database.Prefix);
  }
  return m;
}

// --- the stored copy ---

json::value localizedJSON(const LocalizedText& t) {
  // Absent becomes JSON null and an empty map becomes {}, which `stringMap` reads back as the same
  // two states.
  if (!t) return nullptr;
  json::object o;
  for (const auto& [k, v] : *t) o[k] = v;  // std::map: keys sorted
  return o;
}

json::value listJSON(const TextList& l) {
  if (!l) return nullptr;
  json::array a;
  for (const auto& s : *l) a.emplace_back(s);
  return a;
}

json::object settingJSON(const SettingDef& s) {
  json::object o;
  o["key"] = s.Key;
  o["type"] = s.Type;
  o["label"] = localizedJSON(s.Label);
  o["default"] = s.Default;
  // An empty list is left out just like an absent one, so "options": [] comes back from the stored
  // copy as absent. "visible_when" is treated the same way.
  if (s.Options && !s.Options->empty()) {
    json::array a;
    for (const auto& opt : *s.Options) a.emplace_back(json::object{{"value", opt.Value}, {"label", opt.Label}});
    o["options"] = std::move(a);
  }
  if (s.VisibleWhen && !s.VisibleWhen->empty()) {
    json::object w;
    for (const auto& [k, v] : *s.VisibleWhen) w[k] = v;
    o["visible_when"] = std::move(w);
  }
  return o;
}

// The first three parts are written as null when absent. "package_settings" has no such branch, so
// its key appears only when the manifest has that part.
json::value uiJSON(const ManifestUI& ui) {
  json::object o;
  if (ui.Sidebar) {
    const auto& s = *ui.Sidebar;
    o["sidebar"] = json::object{{"icon", s.Icon}, {"label", localizedJSON(s.Label)}, {"path", s.Path},
                                {"position", s.Position}, {"roles", listJSON(s.Roles)}};
  } else {
    o["sidebar"] = nullptr;
  }
  if (ui.DashboardWidget) {
    const auto& d = *ui.DashboardWidget;
    o["dashboard_widget"] = json::object{{"enabled", d.Enabled}, {"title", localizedJSON(d.Title)}, {"size", d.Size}};
  } else {
    o["dashboard_widget"] = nullptr;
  }
  if (ui.SettingsTab) {
    o["settings_tab"] = json::object{{"label", localizedJSON(ui.SettingsTab->Label)}, {"roles", listJSON(ui.SettingsTab->Roles)}};
  } else {
    o["settings_tab"] = nullptr;
  }
  if (ui.PackageSettings) {
    const auto& p = *ui.PackageSettings;
    json::object ps;
    ps["title"] = localizedJSON(p.Title);
    ps["description"] = localizedJSON(p.Description);
    if (p.Permission)
      ps["permission"] = json::object{{"field", p.Permission->Field}, {"label", localizedJSON(p.Permission->Label)}};
    else
      ps["permission"] = nullptr;
    // Unlike a setting's options, an empty list of limits is kept as [] and only an absent one
    // becomes null.
    if (p.Limits) {
      json::array a;
      for (const auto& l : *p.Limits)
        a.emplace_back(json::object{{"field", l.Field}, {"label", localizedJSON(l.Label)}, {"zero_unlimited", l.ZeroUnlimited}});
      ps["limits"] = std::move(a);
    } else {
      ps["limits"] = nullptr;
    }
    o["package_settings"] = std::move(ps);
  }
  return o;
}

}  // namespace mfst
}  // namespace

// A hook listed with false or null counts as not subscribed, the same as one that is not listed.
// The map's default comparison takes only `std::string` keys, hence the conversion.
bool Manifest::subscribes(std::string_view hook) const {
  if (!Hooks) return false;
  auto it = Hooks->find(std::string(hook));
  return it != Hooks->end() && it->second;
}

Result<Manifest> ParseManifestText(std::string_view text) {
  // Syntax errors come back through `ec` rather than as an exception, and an empty text is one of
  // them.
  boost::system::error_code ec;
  json::value root = json::parse(text, ec);
  if (ec) return fail("parse manifest JSON: " + ec.message());
  try {
    return mfst::decode(root);
  } catch (const mfst::KindError& e) {
    return fail("parse manifest JSON: " + e.msg);
  }
}

Result<Manifest> ParseManifest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // `errno` is read at once, before another library call can overwrite the reason for the failed
  // open.
  if (!in) return failf("read manifest: open {}: {}", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return failf("read manifest: read {}: {}", path, std::strerror(errno));
  return ParseManifestText(ss.str());
}

bool ValidID(std::string_view id) {
  // The first and last characters take one place each and the middle 1 to 62, which gives 3 to 64:
  // "ab" fails and "a-b" passes. Neither "/" nor "." can match, so a valid id is always a single
  // directory name; `Uninstall` relies on this when it builds paths.
  static const std::regex pattern("^[a-z0-9][a-z0-9-]{1,62}[a-z0-9]$");  // compiled once
  return std::regex_match(id.begin(), id.end(), pattern);
}

Status ValidateManifest(const Manifest& m) {
  // Tested before the pattern, which an empty id would fail too, so that a missing id gets its own
  // message.
  if (m.ID.empty()) return fail("manifest: id is required");
  if (!ValidID(m.ID)) return fail("manifest: id must be lowercase alphanumeric with hyphens, 3-64 chars");
  // An absent name and an empty object are refused alike.
  if (!m.Name || m.Name->empty()) return fail("manifest: name is required");
  if (m.Version.empty()) return fail("manifest: version is required");
  if (m.Type != "native" && m.Type != "http") return fail("manifest: type must be 'native' or 'http'");
  // Each type needs its own member: a native extension that gives only an entrypoint fails here,
  // and an http one that gives only a binary fails at the next check. The health check is required
  // for both.
  if (m.Type == "native" && m.Backend.Binary.empty())
    return fail("manifest: native extensions must specify backend.binary");
  if (m.Type == "http" && m.Backend.Entrypoint.empty())
    return fail("manifest: http extensions must specify backend.entrypoint");
  if (m.Backend.HealthCheck.empty()) return fail("manifest: backend.health_check is required");
  return ok();
}

std::string MarshalManifest(const Manifest& m) {
  using namespace mfst;
  // Boost.JSON objects keep insertion order, so the order of these assignments is the order of
  // keys in the stored text.
  json::object o;
  o["id"] = m.ID;
  o["name"] = localizedJSON(m.Name);
  o["description"] = localizedJSON(m.Description);
  o["version"] = m.Version;
  o["author"] = m.Author;
  o["type"] = m.Type;
  o["min_panel_version"] = m.MinPanelVersion;
  o["license"] = m.License;
  o["backend"] = json::object{{"binary", m.Backend.Binary},   {"entrypoint", m.Backend.Entrypoint},
                              {"language", m.Backend.Language}, {"socket", m.Backend.Socket},
                              {"port", m.Backend.Port},         {"health_check", m.Backend.HealthCheck}};
  o["frontend"] = json::object{{"bundle", m.Frontend.Bundle}, {"locales_dir", m.Frontend.LocalesDir}};
  // Keeps absent hooks (null) apart from an empty object, and writes hooks set to false as well,
  // so the copy reads back with the same map.
  if (m.Hooks) {
    json::object h;
    for (const auto& [k, v] : *m.Hooks) h[k] = v;
    o["hooks"] = std::move(h);
  } else {
    o["hooks"] = nullptr;
  }
  o["ui"] = uiJSON(m.UI);
  if (m.Settings) {
    json::array a;
    for (const auto& s : *m.Settings) a.emplace_back(settingJSON(s));
    o["settings"] = std::move(a);
  } else {
    o["settings"] = nullptr;
  }
  o["permissions"] = json::object{{"package_key", m.Permissions.PackageKey}, {"default", m.Permissions.Default}};
  o["database"] = json::object{{"migrations", m.Database.Migrations}, {"prefix", m.Database.Prefix}};
  return json::serialize(o);
}

// Gives other files the same form that the stored copy uses; `LocalizedJSONText` builds the row's
// name and description from it.
boost::json::value LocalizedJSON(const LocalizedText& t) { return mfst::localizedJSON(t); }
boost::json::object SettingDefJSON(const SettingDef& s) { return mfst::settingJSON(s); }

}  // namespace hd::extensions
