/*
 * Takes an extension from its unpacked directory to a database row and back, and switches the
 * running extension and that row together. Installation parses and validates the manifest, stores
 * a disabled row that carries a copy of it, then seeds the default settings. The later calls work
 * from the id alone: they drive the registry and the row, write sealed setting values, or read the
 * setting definitions out of the stored copy. The order of steps within each call decides what
 * remains when one of them fails.
 */
#include "extensions/lifecycle.hpp"

#include <filesystem>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "extensions/registry.hpp"

namespace hd::extensions {

namespace {
namespace lcy {

// Removes `path` and everything below it. std::filesystem::remove_all never follows a
// symbolic link: a link (also `path` itself) is unlinked, its target stays.
void removeTree(const std::string& id, const std::string& path, std::string_view failMsg) {
  // With an error code the call reports failure instead of throwing, and a path that does not
  // exist is no error, so an extension without a runtime directory logs nothing.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) log::warn(failMsg, {{"id", id}, {"path", path}, {"error", ec.message()}});
}

}  // namespace lcy
}  // namespace

std::string LocalizedJSONText(const LocalizedText& t) { return boost::json::serialize(LocalizedJSON(t)); }

Result<models::Extension> Install(const db::DB& database, const crypto::Key& key, const std::string& dir) {
  db::DB d = database;
  auto m = ParseManifest(dir + "/manifest.json");
  if (!m) return failWrap("parse manifest", m.error());
  if (auto v = ValidateManifest(*m); !v) return failWrap("validate manifest", v.error());
  // Only a row that was found ends the call here. A failed lookup goes on to the insert, which
  // reports its own error.
  if (auto existing = d.find<models::Extension>(m->ID); existing)
    return failf("extension {} is already installed", m->ID);

  models::Extension row;
  row.ID = m->ID;
  row.Name = LocalizedJSONText(m->Name);
  row.Description = LocalizedJSONText(m->Description);
  row.Version = m->Version;
  row.Type = m->Type;
  row.Author = m->Author;
  row.Enabled = false;
  row.Manifest = MarshalManifest(*m);
  row.InstalledAt = hd::now();
  if (auto s = d.insert(row); !s) {
    // Another install of the id got its row in between: the same answer as when it came first.
    if (s.error().is(db::kDuplicateKey)) return failf("extension {} is already installed", m->ID);
    return failWrap("create extension record", s.error());
  }

  if (m->Settings) {
    for (const auto& def : *m->Settings) {
      // A setting without a default gets no row; `SaveSettings` inserts one when a value is first
      // saved.
      if (def.Default.empty()) continue;
      auto sealed = crypto::Encrypt(key, def.Default);
      // Folds sealing and inserting into one status, so that a single warning covers both. A
      // failed seed does not undo the installation, since the extension's row already exists.
      Status st = sealed ? Status(ok()) : Status(std::unexpected(sealed.error()));
      if (sealed) {
        models::ExtensionSetting s;
        s.ExtensionID = row.ID;
        s.Key = def.Key;
        s.Value = *sealed;
        st = d.insert(s);
      }
      if (!st) log::warn("extensions: failed to seed default setting", {{"ext", row.ID}, {"key", def.Key}, {"error", st.error()}});
    }
  }
  log::info("extensions: installed", {{"id", row.ID}, {"version", row.Version}});
  return row;
}

Status Uninstall(const db::DB& database, Registry& reg, const std::string& id) {
  // Such an id can name no extension; it must not reach a path either ("..", "a/b").
  if (!ValidID(id)) return ok();
  db::DB d = database;
  // Stopped first, so that it does not run on while its settings, row and directories disappear.
  reg.StopExtension(id);
  // The settings go before the row: if this fails, the row is still there and the call can be
  // repeated.
  if (auto r = d.removeWhere<models::ExtensionSetting>(db::where("extension_id = $1", id)); !r)
    return failWrap("delete extension settings", r.error());
  if (auto r = d.remove<models::Extension>(id); !r) return failWrap("delete extension record", r.error());
  lcy::removeTree(id, fmt::format("{}/{}", reg.options().extensionRoot, id), "extensions: failed to remove extension directory");
  lcy::removeTree(id, fmt::format("{}/{}", reg.options().runtimeRoot, id), "extensions: failed to remove runtime directory");
  log::info("extensions: uninstalled", {{"id", id}});
  return ok();
}

Status Enable(const db::DB& database, Registry& reg, const std::string& id) {
  db::DB d = database;
  // Started before the row changes, so a failed start leaves `enabled` as it was; if the write
  // then fails, the extension is stopped again to match the row.
  if (auto s = reg.StartExtension(id); !s) return failWrap("start extension", s.error());
  if (auto r = d.updateFields<models::Extension>(id, {{"enabled", true}}); !r) {
    reg.StopExtension(id);
    return failWrap("enable extension in DB", r.error());
  }
  log::info("extensions: enabled", {{"id", id}});
  return ok();
}

Status Disable(const db::DB& database, Registry& reg, const std::string& id) {
  db::DB d = database;
  reg.StopExtension(id);
  if (auto r = d.updateFields<models::Extension>(id, {{"enabled", false}}); !r)
    return failWrap("disable extension in DB", r.error());
  log::info("extensions: disabled", {{"id", id}});
  return ok();
}

Status SaveSettings(const db::DB& database, const crypto::Key& key, std::string_view id,
                    const std::map<std::string, std::string>& values) {
  db::DB d = database;
  for (const auto& [k, v] : values) {
    // Sealed before the lookup but checked after it, because the error text depends on whether the
    // setting is being created or updated.
    auto sealed = crypto::Encrypt(key, v);
    auto row = d.first<models::ExtensionSetting>(db::where("extension_id = $1 AND key = $2", std::string(id), k));
    if (!row && row.error().is(db::kNotFound)) {
      if (!sealed) return failWrap(fmt::format("create setting {}", k), sealed.error());
      models::ExtensionSetting s;
      s.ExtensionID = std::string(id);
      s.Key = k;
      s.Value = *sealed;
      if (auto st = d.insert(s); !st) return failWrap(fmt::format("create setting {}", k), st.error());
      continue;
    }
    if (!row) return failWrap(fmt::format("query setting {}", k), row.error());
    if (!sealed) return failWrap(fmt::format("update setting {}", k), sealed.error());
    if (auto r = d.updateColumns<models::ExtensionSetting>(row->ID, {{"value", *sealed}}); !r)
      return failWrap(fmt::format("update setting {}", k), r.error());
  }
  return ok();
}

// Reads the copy in the row, not the file on disk, so a `manifest.json` edited after installation
// changes nothing here.
Result<std::vector<SettingDef>> GetSettingsDef(const db::DB& database, std::string_view id) {
  db::DB d = database;
  auto row = d.find<models::Extension>(std::string(id));
  if (!row) return failWrap("extension not found", row.error());
  auto m = ParseManifestText(row->Manifest);
  if (!m) return failWrap("parse stored manifest", m.error());
  return m->Settings ? std::move(*m->Settings) : std::vector<SettingDef>{};
}

}  // namespace hd::extensions
