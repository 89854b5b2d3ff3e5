// The extension manifest ("manifest.json"): its reader, its checker and the one writer of
// the copy stored in the extension's row.
//
// Absent members stay distinguishable from empty ones (std::optional) because the stored
// copy writes an absent localized text, list or hook object as null but a given empty
// one as {} or [].
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/error.hpp"

namespace hd::extensions {

using LocalizedText = std::optional<std::map<std::string, std::string>>;  // language -> text
using TextList = std::optional<std::vector<std::string>>;

struct ManifestBackend {
  std::string Binary;
  std::string Entrypoint;
  std::string Language;
  std::string Socket;
  std::int64_t Port = 0;
  std::string HealthCheck;
};

struct ManifestFrontend {
  std::string Bundle;
  std::string LocalesDir;
};

struct ManifestSidebar {
  std::string Icon;
  LocalizedText Label;
  std::string Path;
  std::string Position;
  TextList Roles;
};

struct ManifestDashboardWidget {
  bool Enabled = false;
  LocalizedText Title;
  std::string Size;
};

struct ManifestSettingsTab {
  LocalizedText Label;
  TextList Roles;
};

struct ManifestPackagePermission {
  std::string Field;
  LocalizedText Label;
};

struct ManifestPackageLimit {
  std::string Field;
  LocalizedText Label;
  bool ZeroUnlimited = false;
};

struct ManifestPackageSettings {
  LocalizedText Title;
  LocalizedText Description;
  std::optional<ManifestPackagePermission> Permission;
  std::optional<std::vector<ManifestPackageLimit>> Limits;
};

struct ManifestUI {
  std::optional<ManifestSidebar> Sidebar;
  std::optional<ManifestDashboardWidget> DashboardWidget;
  std::optional<ManifestSettingsTab> SettingsTab;
  std::optional<ManifestPackageSettings> PackageSettings;
};

struct SettingOption {
  std::string Value;
  std::string Label;  // a plain text, not a localized one
};

struct SettingDef {
  std::string Key;
  std::string Type;
  LocalizedText Label;
  std::string Default;
  std::optional<std::vector<SettingOption>> Options;
  std::optional<std::map<std::string, std::string>> VisibleWhen;
};

struct ManifestPermissions {
  std::string PackageKey;
  bool Default = false;
};

struct ManifestDatabase {
  std::string Migrations;
  std::string Prefix;
};

struct Manifest {
  std::string ID;
  LocalizedText Name;
  LocalizedText Description;
  std::string Version;
  std::string Author;
  std::string Type;
  std::string MinPanelVersion;
  std::string License;
  ManifestBackend Backend;
  ManifestFrontend Frontend;
  std::optional<std::map<std::string, bool>> Hooks;
  ManifestUI UI;
  std::optional<std::vector<SettingDef>> Settings;
  ManifestPermissions Permissions;
  ManifestDatabase Database;

  // True when "hooks" names `hook` with the value true.
  bool subscribes(std::string_view hook) const;
};

// Reads and decodes the file; no validation. "read manifest: %w", "parse manifest JSON: %w".
Result<Manifest> ParseManifest(const std::string& path);
// The same for a text already in memory (the stored copy); "parse manifest JSON: %w".
Result<Manifest> ParseManifestText(std::string_view text);

// The eight rules in order; the first failure's text.
Status ValidateManifest(const Manifest& m);

// Whether `id` matches the id pattern (3 to 64 of a-z, 0-9, "-", not starting or ending
// with "-").
bool ValidID(std::string_view id);

// The stored copy: every key in the format's order, absent values in their empty form,
// "package_settings", "options" and "visible_when" left out when empty, map keys sorted.
std::string MarshalManifest(const Manifest& m);

// The pieces of the stored copy as JSON: a localized text (null when absent, keys sorted)
// and one settings definition ("options" and "visible_when" left out when empty).
boost::json::value LocalizedJSON(const LocalizedText& t);
boost::json::object SettingDefJSON(const SettingDef& s);

}  // namespace hd::extensions
