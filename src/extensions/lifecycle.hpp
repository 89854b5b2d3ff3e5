// What is installed and what is switched on, and the settings store of the extensions.
// The admin routes call these; each database statement stands alone (no transaction), so
// a failure part-way keeps what was written before it.
//
// Setting values are sealed with the field encryption (`Encrypt`) before they are written
// and opened by `GetSettings` (registry.hpp), so every reader gets the plain texts.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "db/db.hpp"
#include "extensions/manifest.hpp"
#include "models/panel.hpp"

namespace hd::extensions {

class Registry;

// Registers the extension whose "manifest.json" lies in `dir`: the row (disabled) and its
// non-empty default settings. Copies no files and starts nothing.
// "parse manifest: %w", "validate manifest: %w", "extension %s is already installed",
// "create extension record: %w".
Result<models::Extension> Install(const db::DB& db, const crypto::Key& key, const std::string& dir);

// Stops the extension, deletes its settings and its row, then removes its directory and
// its runtime directory under the registry's roots (symbolic links inside are removed,
// never followed). An id outside the id pattern does nothing at all.
// "delete extension settings: %w", "delete extension record: %w".
Status Uninstall(const db::DB& db, Registry& reg, const std::string& id);

// "start extension: %w" (the row is not changed), "enable extension in DB: %w".
Status Enable(const db::DB& db, Registry& reg, const std::string& id);
// "disable extension in DB: %w".
Status Disable(const db::DB& db, Registry& reg, const std::string& id);

// Each pair sealed and written (inserted or updated), in no fixed order; the first
// failure ends the call. "create setting %s: %w", "query setting %s: %w",
// "update setting %s: %w".
Status SaveSettings(const db::DB& db, const crypto::Key& key, std::string_view id,
                    const std::map<std::string, std::string>& values);

// The settings definitions of the manifest copy stored at installation (empty when it has
// none). "extension not found: %w", "parse stored manifest: %w".
Result<std::vector<SettingDef>> GetSettingsDef(const db::DB& db, std::string_view id);

// A localized text as stored: a JSON object with the language codes sorted, or "null".
std::string LocalizedJSONText(const LocalizedText& t);

}  // namespace hd::extensions
