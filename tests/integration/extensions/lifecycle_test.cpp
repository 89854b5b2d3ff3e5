// Installing, enabling, uninstalling extensions and their settings store.
#include "extensions/lifecycle.hpp"

#include "integration/extensions/extension_fixture.hpp"

namespace hd::test {
namespace {

// Drives installing, enabling, disabling and uninstalling of extensions against the fixture's
// database and directory tree, then checks the rows, files and log lines left behind. Manifests
// are written under src, outside the extension root, and reach Install as a directory. Settings
// are read two ways: raw rows show what is stored, while GetSettings or Decrypt shows the plain
// values. Tests that need a process place the extension with the fixture's install and hand the
// registry to Enable, Disable and Uninstall.
class ExtensionLifecycleTest : public ExtensionTest {
 protected:
  // A directory outside the extension root holding `manifest`.
  std::string manifestDir(const std::string& name, const std::string& manifest) {
    std::string dir = root_ + "/src/" + name;
    fs::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a caller hands the directory to Install. A second call with the same name overwrites
    // the manifest.
    std::ofstream(dir + "/manifest.json") << manifest;
    return dir;
  }
  std::vector<models::ExtensionSetting> settingRows(const std::string& id) {
    auto rows = db().list<models::ExtensionSetting>(db::where("extension_id = $1", id));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so needs a void
    // function. After a failed query the caller gets an empty list.
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<models::ExtensionSetting>{};
  }
};

// Four definitions that should give two stored rows: "empty" has an empty default, and the second
// "api_url" repeats a key.
constexpr const char* kShopManifest = R"({"id":"shop","name":{"en":"Shop","de":"Laden"},"version":"1.2",
  "type":"http","author":"A","backend":{"entrypoint":"./bin/ext","health_check":"/health"},
  "settings":[{"key":"api_url","type":"text","label":{"en":"URL"},"default":"https://x"},
              {"key":"empty","type":"text","label":{"en":"E"},"default":""},
              {"key":"api_url","type":"text","label":{"en":"again"},"default":"second"},
              {"key":"mode","type":"select","label":{"en":"M"},"default":"fast"}]})";

TEST_F(ExtensionLifecycleTest, InstallWritesTheRowAndSealsNonEmptyDefaults) {
  LogCapture logs;
  auto row = extensions::Install(db(), key(), manifestDir("shop", kShopManifest));
  ASSERT_TRUE(row) << row.error().msg;
  // The names come back as JSON with sorted keys: the manifest lists "en" first, the row has "de"
  // first.
  EXPECT_EQ(row->Name, R"({"de":"Laden","en":"Shop"})");
  // The manifest has no description, and the column then holds the JSON text null, not an empty
  // string.
  EXPECT_EQ(row->Description, "null");
  EXPECT_FALSE(row->Enabled);
  EXPECT_NE(row->InstalledAt, TimePoint{});
  auto stored = db().find<models::Extension>(std::string("shop"));
  ASSERT_TRUE(stored);
  // The stored copy is the parsed manifest written out again, so the expected text takes the same
  // round trip. The raw constant would differ in its line breaks and spacing.
  EXPECT_EQ(stored->Manifest, extensions::MarshalManifest(*extensions::ParseManifestText(kShopManifest)));

  // The duplicate key is refused by the unique index and logged; the empty default writes nothing.
  auto rows = settingRows("shop");
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> plain;
  for (const auto& r : rows) {
    EXPECT_EQ(r.Value.find("https"), std::string::npos) << "stored in the clear";
    plain[r.Key] = *crypto::Decrypt(key(), r.Value);
  }
  // The first "api_url" wins; the refused duplicate must not replace it with "second".
  EXPECT_EQ(plain, (std::map<std::string, std::string>{{"api_url", "https://x"}, {"mode", "fast"}}));
  auto warned = logs.withMsg("extensions: failed to seed default setting");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].at("key").as_string(), "api_url");
  EXPECT_EQ(logs.withMsg("extensions: installed").size(), 1u);

  // Same id from the same directory. The refusal must come without touching the settings, so the
  // count below is still two.
  auto again = extensions::Install(db(), key(), manifestDir("shop", kShopManifest));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "extension shop is already installed");
  EXPECT_EQ(settingRows("shop").size(), 2u);
}

TEST_F(ExtensionLifecycleTest, InstallRefusesWhatIsNoValidManifest) {
  auto missing = extensions::Install(db(), key(), root_ + "/nowhere");
  ASSERT_FALSE(missing);
  // Only the prefix is compared; it shows that the failure was in reading the file and not in its
  // content.
  EXPECT_TRUE(missing.error().msg.starts_with("parse manifest: read manifest:")) << missing.error().msg;
  // An id of ".." would name the parent directory once joined to a root path, so validation has to
  // stop it before anything is created.
  auto invalid = extensions::Install(db(), key(), manifestDir("bad", R"({"id":"..","name":{"en":"x"}})"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().msg.starts_with("validate manifest: manifest: id must be")) << invalid.error().msg;
}

TEST_F(ExtensionLifecycleTest, AFailedEnableKeepsTheFlagAndAStartedOneSetsIt) {
  install("good", "http", {}, "null", false);
  // With this setting the process ends right after its start, so Enable meets a start that fails.
  install("broken", "http", {{"exit_at_once", "3"}}, "null", false);
  auto& r = registry();
  auto failed = extensions::Enable(db(), r, "broken");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().msg.starts_with("start extension: ")) << failed.error().msg;
  // The flag stays false after a failed start; otherwise a later load of all enabled extensions
  // would try this one again.
  EXPECT_FALSE(db().find<models::Extension>(std::string("broken"))->Enabled);

  ASSERT_TRUE(extensions::Enable(db(), r, "good"));
  EXPECT_TRUE(db().find<models::Extension>(std::string("good"))->Enabled);
  EXPECT_TRUE(r.GetRunning("good"));
  ASSERT_TRUE(extensions::Disable(db(), r, "good"));
  EXPECT_FALSE(db().find<models::Extension>(std::string("good"))->Enabled);
  EXPECT_FALSE(r.GetRunning("good"));
}

TEST_F(ExtensionLifecycleTest, UninstallRemovesRowsAndDirectoriesButNeverLeavesTheRoots) {
  install("shop", "http", {{"k", "v"}}, "null", false);
  auto& r = registry();
  // Beside the roots: what ".." or "a/b" would reach, and the target of a link inside.
  fs::create_directories(root_ + "/sentinel");
  // Makes the ids "a" and "a/b" name directories that exist, so that a deletion by either id would
  // be seen.
  fs::create_directories(root_ + "/ext/a/b");
  fs::create_directories(root_ + "/run/shop/data");
  fs::create_directories(root_ + "/outside");
  std::ofstream(root_ + "/outside/keep") << "x";
  // Removing the extension directory must delete the link itself and not follow it; the file
  // "keep" in its target shows the difference.
  fs::create_directory_symlink(root_ + "/outside", extDir("shop") + "/linked");

  LogCapture logs;
  // Each of these ids is answered with success although nothing is removed. The checks below cover
  // both the directories and the log, which must not report an uninstall.
  for (const char* id : {"..", "a/b", "a", "."}) ASSERT_TRUE(extensions::Uninstall(db(), r, id)) << id;
  EXPECT_TRUE(fs::exists(root_ + "/sentinel"));
  EXPECT_TRUE(fs::exists(root_ + "/ext/a/b"));
  EXPECT_TRUE(fs::exists(root_ + "/ext"));
  EXPECT_TRUE(logs.withMsg("extensions: uninstalled").empty());

  ASSERT_TRUE(extensions::Uninstall(db(), r, "missing-one"));  // not installed: no error
  ASSERT_TRUE(extensions::Uninstall(db(), r, "shop"));
  EXPECT_FALSE(db().find<models::Extension>(std::string("shop")));
  EXPECT_TRUE(settingRows("shop").empty());
  EXPECT_FALSE(fs::exists(extDir("shop")));
  EXPECT_FALSE(fs::exists(root_ + "/run/shop"));
  EXPECT_TRUE(fs::exists(root_ + "/outside/keep"));
  EXPECT_TRUE(fs::exists(root_ + "/sentinel"));
  // Two lines: one for "shop" and one for "missing-one", which is logged although it was not
  // installed.
  EXPECT_EQ(logs.withMsg("extensions: uninstalled").size(), 2u);
}

TEST_F(ExtensionLifecycleTest, SettingsAreSealedUpdatedInPlaceAndReadBackPlain) {
  // No extension "any" is installed; saving and reading settings work without its row.
  ASSERT_TRUE(extensions::SaveSettings(db(), key(), "any", {{"a", "1"}, {"b", "secret"}}));
  // The second save repeats both keys. Two rows afterwards mean they were updated, not added, and
  // "a" is now an empty value, which a save keeps while an installation skips empty defaults.
  ASSERT_TRUE(extensions::SaveSettings(db(), key(), "any", {{"a", ""}, {"b", "secret"}}));
  auto rows = settingRows("any");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) EXPECT_EQ(r.Value.find("secret"), std::string::npos);
  auto got = extensions::GetSettings(db(), key(), "any");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::map<std::string, std::string>{{"a", ""}, {"b", "secret"}}));

  // Definitions, unlike values, need the extension's row, so the same id fails here.
  auto none = extensions::GetSettingsDef(db(), "any");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().msg.starts_with("extension not found: ")) << none.error().msg;
}

TEST_F(ExtensionLifecycleTest, SettingsDefinitionsComeFromTheCopyStoredAtInstallation) {
  std::string dir = manifestDir("shop", kShopManifest);
  ASSERT_TRUE(extensions::Install(db(), key(), dir));
  // Replaces the source manifest with one that has no settings. Getting four definitions below
  // proves that this file is not read again.
  std::ofstream(dir + "/manifest.json") << R"({"id":"shop","name":{"en":"x"},"version":"2","type":"http"})";
  auto defs = extensions::GetSettingsDef(db(), "shop");
  ASSERT_TRUE(defs);
  ASSERT_EQ(defs->size(), 4u);
  // The definitions keep the manifest's order and its duplicate: api_url, empty, api_url, mode, so
  // "mode" is at index 3.
  EXPECT_EQ((*defs)[3].Key, "mode");

  // Damages the stored copy directly in the row, which must give an error and not an empty list of
  // definitions.
  ASSERT_TRUE(db().updateFields<models::Extension>(std::string("shop"), {{"manifest", std::string("not json")}}));
  auto broken = extensions::GetSettingsDef(db(), "shop");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().msg.starts_with("parse stored manifest: ")) << broken.error().msg;
}

}  // namespace
}  // namespace hd::test
