// The extension administrator routes, the active list and the status answer, through the
// real router and guards.
#include "extensions/lifecycle.hpp"
#include "integration/extensions/api_fixture.hpp"

namespace hd::test {
namespace {

// Checks the answers of the extension routes by sending requests as an administrator, a reseller
// and a customer and comparing status, message and JSON with fixed values. A case first puts rows
// and directories in place with install(), bends single columns through the two helpers here, then
// goes through call() of the base fixture. Stored state sits in the database and running state in
// registry_, and the two can differ, so several cases look at both after a request. Rows and
// running extensions carry over from one request to the next within a case, which makes the order
// of calls matter.
class ExtensionAdminAPITest : public ExtensionAPITest {
 protected:
  // The assertion needs a void function and ends only this helper when it fails, so the calling
  // test runs on with the column unchanged.
  void setRow(const std::string& id, const std::string& column, const std::string& value) {
    ASSERT_TRUE(db().updateFields<models::Extension>(id, {{column, value}}));
  }
  // The copy an installation would have stored, from the extension directory.
  void storeManifest(const std::string& id) {
    // Both the pointer to the parse result and the file are taken for granted here, so the
    // extension directory must already hold a readable manifest.json.
    setRow(id, "manifest", extensions::MarshalManifest(*extensions::ParseManifest(extDir(id) + "/manifest.json")));
  }
};

// Missing is an id without a row, Installed has a row but was not started, and Running was started
// through the registry.
enum class ExtState { Missing, Installed, Running };

TEST_F(ExtensionAdminAPITest, EachRouteAnswersForAMissingAnInstalledAndARunningExtension) {
  install("idle", "http", {}, "null", false);
  install("live", "http", {}, "null", false);
  // The table asks GET /settings of idle but not of live, so idle is the one given a stored
  // manifest.
  storeManifest("idle");
  // live is stored as disabled and started directly, which shows that running does not depend on
  // the enabled column.
  ASSERT_TRUE(registry_->StartExtension("live"));
  auto id = [](ExtState s) { return s == ExtState::Missing ? "gone" : s == ExtState::Installed ? "idle" : "live"; };
  struct Row {
    const char* method;
    const char* suffix;
    const char* body;
    ExtState state;
    int status;
    const char* message;
  };
  // The rows run top to bottom against the same state. For an id without a row the routes differ:
  // reading it gives 404, reading its settings or enabling it gives 500, while saving settings,
  // disabling and deleting answer 200.
  const Row rows[] = {
      {"GET", "", "", ExtState::Missing, 404, "Extension gone nicht gefunden"},
      {"GET", "", "", ExtState::Installed, 200, "OK"},
      {"GET", "", "", ExtState::Running, 200, "OK"},
      {"GET", "/settings", "", ExtState::Missing, 500, "Einstellungsdefinitionen konnten nicht geladen werden"},
      {"GET", "/settings", "", ExtState::Installed, 200, "OK"},
      {"PUT", "/settings", R"({"a":"1"})", ExtState::Missing, 200, "Einstellungen gespeichert — Extension neu gestartet"},
      {"PUT", "/settings", R"({"a":"1"})", ExtState::Running, 200, "Einstellungen gespeichert — Extension neu gestartet"},
      {"POST", "/disable", "", ExtState::Missing, 200, "Extension deaktiviert"},
      {"POST", "/enable", "", ExtState::Missing, 500, "Extension konnte nicht aktiviert werden"},
      {"POST", "/enable", "", ExtState::Running, 200, "Extension aktiviert"},
      {"DELETE", "", "", ExtState::Missing, 200, "Extension deinstalliert"},
  };
  for (const auto& r : rows) {
    std::string target = std::string("/api/v1/admin/extensions/") + id(r.state) + r.suffix;
    auto a = call(admin_, r.method, target, r.body);
    EXPECT_EQ(a.status, r.status) << r.method << ' ' << target << ' ' << a.raw;
    // message() reads the body as an object and would throw on anything else, so the text is
    // compared only when there is an object. The status above is checked either way.
    if (a.body.is_object()) {
      EXPECT_EQ(a.message(), r.message) << r.method << ' ' << target;
    }
  }
  // By now the table has saved settings for live, which restarts it, and enabled it while it was
  // running. It must still be reported as running after both.
  auto got = call(admin_, "GET", "/api/v1/admin/extensions/live");
  EXPECT_TRUE(got.data().at("running").as_bool());
  EXPECT_FALSE(call(admin_, "GET", "/api/v1/admin/extensions/idle").data().at("running").as_bool());
  // Disabling an unknown id echoes that id with enabled false, as it would for a real one.
  EXPECT_EQ(call(admin_, "POST", "/api/v1/admin/extensions/gone/disable").data(),
            boost::json::parse(R"({"id":"gone","enabled":false})"));
}

TEST_F(ExtensionAdminAPITest, TheDTOReadsNamesDescriptionsAndManifestsLeniently) {
  install("plain", "http", {}, "null", false);
  // Three stored texts that are not JSON objects: a bare name, an empty description and a broken
  // manifest. Each is read by its own rule below.
  setRow("plain", "name", "Just text");
  setRow("plain", "description", "");
  setRow("plain", "manifest", "not json");
  install("nulled", "http", {}, "null", false);
  setRow("nulled", "description", "null");
  setRow("nulled", "manifest", R"({"id":"nulled","b":1,"a":[2]})");

  auto list = call(admin_, "GET", "/api/v1/admin/extensions");
  ASSERT_EQ(list.status, 200) << list.raw;
  // An exact count, so a row left behind by another case would fail here.
  ASSERT_EQ(list.data().as_array().size(), 2u);
  auto one = call(admin_, "GET", "/api/v1/admin/extensions/plain").data().at("extension").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : one) keys.emplace_back(kv.key());
  // A boost::json::object keeps insertion order, so this pins the order of the keys as well as the
  // set. The manifest key is absent because the stored text does not parse.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "version", "type", "author", "enabled", "installed_at"}));
  // Text that is not JSON becomes the English entry of a language map.
  EXPECT_EQ(one.at("name"), boost::json::parse(R"({"en":"Just text"})"));
  EXPECT_EQ(one.at("description"), boost::json::object{});
  // Ten characters of date, a T, eight of time and a Z make 20, so fractions of a second or a
  // numeric offset would change the length.
  std::string at(one.at("installed_at").as_string());
  EXPECT_EQ(at.size(), 20u) << at;  // 2025-03-01T14:05:09Z
  EXPECT_EQ(at.back(), 'Z');

  auto other = call(admin_, "GET", "/api/v1/admin/extensions/nulled").data().at("extension").as_object();
  // A stored JSON null comes through as null, unlike the empty text above, which becomes an empty
  // object.
  EXPECT_TRUE(other.at("description").is_null());
  // Equality of Boost.JSON objects ignores key order, so this compares content and does not prove
  // that b still precedes a.
  EXPECT_EQ(other.at("manifest"), boost::json::parse(R"({"id":"nulled","b":1,"a":[2]})"));

  // The active list and the permission listing leave an unreadable manifest out.
  ASSERT_TRUE(db().updateFields<models::Extension>(std::string("plain"), {{"enabled", true}}));
  // Capturing starts here so that the count below covers the active list and not the earlier reads
  // of the same broken manifest.
  LogCapture logs;
  auto active = call(customer_, "GET", "/api/v1/extensions/active");
  ASSERT_EQ(active.status, 200) << active.raw;
  // Empty for two reasons: plain is enabled but has no readable manifest, and nulled has a
  // readable one but is disabled.
  EXPECT_TRUE(active.data().as_array().empty());
  EXPECT_EQ(logs.withMsg("extensions: failed to parse manifest for active list").size(), 1u);
}

TEST_F(ExtensionAdminAPITest, InstallAnswersTheRecordAndTheActiveListShowsTheManifest) {
  std::string dir = root_ + "/src/menu";
  fs::create_directories(dir);
  std::ofstream(dir + "/manifest.json") << R"({"id":"menu","name":{"en":"Menu"},"version":"3","type":"http",
    "backend":{"entrypoint":"./x","health_check":"/health"},
    "ui":{"sidebar":{"icon":"box","label":{"en":"Box"},"path":"/box","position":"bottom","roles":["admin"]}},
    "permissions":{"package_key":"ext_menu","default":true}})";
  auto bad = call(admin_, "POST", "/api/v1/admin/extensions/install", R"({"path":""})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "invalid_request");
  // The path is spliced into the JSON text unescaped, which works as long as the directory holds
  // no quote or backslash.
  auto a = call(admin_, "POST", "/api/v1/admin/extensions/install", R"({"path":")" + dir + R"("})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Extension installiert");
  const auto& d = a.data().as_object();
  EXPECT_EQ(d.at("name").as_string(), R"({"en":"Menu"})");  // the record's text, not an object
  EXPECT_TRUE(d.at("manifest").is_string());
  EXPECT_FALSE(d.at("enabled").as_bool());
  // The second attempt is refused by id, and the error names the id from the manifest, not the
  // path that was sent.
  auto twice = call(admin_, "POST", "/api/v1/admin/extensions/install", R"({"path":")" + dir + R"("})");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.error(), "extension menu is already installed");

  // menu is still disabled at this point, so the permission listing does not wait for an extension
  // to be enabled. Its label is taken from the manifest's name.
  auto perms = call(admin_, "GET", "/api/v1/admin/extensions/permissions");
  EXPECT_EQ(perms.data(), boost::json::parse(R"([{"extension_id":"menu","key":"ext_menu","default":true,"label":{"en":"Menu"}}])"));
  // Writing the column starts no process, and none could be started from ./x. The active list
  // shows the extension all the same, so it goes by the stored flag.
  ASSERT_TRUE(db().updateFields<models::Extension>(std::string("menu"), {{"enabled", true}}));
  auto active = call(reseller_, "GET", "/api/v1/extensions/active");
  // The sidebar moves from under ui to the top level, and the backend part of the manifest is not
  // handed out. Its roles list names admin, yet a reseller still receives the entry.
  EXPECT_EQ(active.data(), boost::json::parse(R"([{"id":"menu","name":{"en":"Menu"},"type":"http","version":"3",
    "sidebar":{"icon":"box","label":{"en":"Box"},"path":"/box","position":"bottom","roles":["admin"]},
    "permissions":{"package_key":"ext_menu","default":true}}])"));
  EXPECT_EQ(call(admin_, "GET", "/api/v1/admin/packages/toolkit-fields").data(), boost::json::array{});
}

TEST_F(ExtensionAdminAPITest, SettingsBodiesMustBeObjectsOfTexts) {
  install("conf", "http", {}, "null", false);
  storeManifest("conf");
  // Two objects with values that are not texts, then an empty body, an array and a bare string.
  for (const char* body : {R"({"a":1})", R"({"a":true})", "", "[]", R"("x")"}) {
    auto a = call(admin_, "PUT", "/api/v1/admin/extensions/conf/settings", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.message(), "Ungültige Einstellungen") << body;
  }
  // An empty object is valid input, so having nothing to save is not an error.
  EXPECT_EQ(call(admin_, "PUT", "/api/v1/admin/extensions/conf/settings", "{}").status, 200);
  EXPECT_EQ(call(admin_, "PUT", "/api/v1/admin/extensions/conf/settings", R"({"k":"v"})").status, 200);
  auto got = call(admin_, "GET", "/api/v1/admin/extensions/conf/settings");
  // None of the refused bodies left a value behind: k from the last save is the only one.
  EXPECT_EQ(got.data(), boost::json::parse(R"({"values":{"k":"v"},"definitions":null})"));
}

TEST_F(ExtensionAdminAPITest, SavingRestartsARunningExtensionWithTheNewValues) {
  install("conf", "http", {{"greeting", "old"}}, "null", true);
  ASSERT_TRUE(registry_->StartExtension("conf"));
  auto ok = call(admin_, "PUT", "/api/v1/admin/extensions/conf/settings", R"({"greeting":"new"})");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // The program reports its own environment, where the setting greeting appears as GREETING. The
  // old value was set when the process started, so seeing the new one proves a restart and not
  // just a save.
  auto env = strings(get("conf", "/info"), "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "GREETING=new"), env.end());

  // A restart that fails: the value stays saved and the answer says the extension stopped.
  auto failed = call(admin_, "PUT", "/api/v1/admin/extensions/conf/settings", R"({"exit_at_once":"4"})");
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_EQ(failed.message(), "Einstellungen gespeichert, Extension konnte nicht neu gestartet werden");
  EXPECT_FALSE(registry_->GetRunning("conf"));
  EXPECT_EQ(extensions::GetSettings(db(), key(), "conf")->at("exit_at_once"), "4");
}

TEST_F(ExtensionAdminAPITest, TheStatusAnswerNeverShowsTheKey) {
  // Two blanks count as no key, hence configured false below. The model was never set and is
  // answered as an empty text, not left out.
  install("ai-assistant", "http", {{"ai_api_key", "  "}, {"ai_provider", "p"}}, "null", true);
  auto blank = call(customer_, "GET", "/api/v1/ext/ai-assistant/status");
  ASSERT_EQ(blank.status, 200) << blank.raw;
  EXPECT_EQ(blank.data(), boost::json::parse(R"({"configured":false,"enabled":true,"provider":"p","model":""})"));
  // ai_provider is not in this map, and the next answer still shows p, so saving merges into the
  // stored settings and does not replace them.
  ASSERT_TRUE(extensions::SaveSettings(db(), key(), "ai-assistant", {{"ai_api_key", "sk-secret"}, {"ai_model", "m"}}));
  auto set = call(customer_, "GET", "/api/v1/ext/ai-assistant/status");
  EXPECT_EQ(set.data(), boost::json::parse(R"({"configured":true,"enabled":true,"provider":"p","model":"m"})"));
  // Searches the whole body text, so the key would be found under whatever field it appeared.
  EXPECT_EQ(set.raw.find("sk-secret"), std::string::npos);
  install("other", "http", {}, "null", true);
  // An extension without settings counts as configured, so the key rule seen above does not apply
  // to other.
  EXPECT_TRUE(call(customer_, "GET", "/api/v1/ext/other/status").data().at("configured").as_bool());
  auto none = call(customer_, "GET", "/api/v1/ext/nothing/status");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.message(), "Extension not installed");
}

TEST_F(ExtensionAdminAPITest, OnlyAdministratorsReachTheAdministratorRoutes) {
  install("kept", "http", {{"k", "v"}}, "null", false);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/v1/admin/extensions"},          {"GET", "/api/v1/admin/extensions/kept"},
      {"POST", "/api/v1/admin/extensions/install"}, {"DELETE", "/api/v1/admin/extensions/kept"},
      {"POST", "/api/v1/admin/extensions/kept/enable"}, {"POST", "/api/v1/admin/extensions/kept/disable"},
      {"GET", "/api/v1/admin/extensions/kept/settings"}, {"PUT", "/api/v1/admin/extensions/kept/settings"},
      {"GET", "/api/v1/admin/extensions/permissions"}, {"GET", "/api/v1/admin/packages/toolkit-fields"},
  };
  for (const auto& token : {reseller_, customer_})
    for (const auto& [method, target] : routes) {
      // The body holds texts only, for a setting and for a path, so it would pass as a settings
      // change. The refusal therefore has to come from the guard and not from a check of the body.
      auto a = call(token, method, target, R"({"k":"changed","path":"/tmp"})");
      EXPECT_EQ(a.status, 403) << method << ' ' << target;
    }
  // call() sends no Authorization header for an empty token. Not being signed in gives 401, while
  // a wrong role gives 403.
  EXPECT_EQ(call("", "GET", "/api/v1/admin/extensions").status, 401);
  // The loop included a delete, a disable and a settings change, so the row, the value and the
  // directory must all have survived them.
  EXPECT_TRUE(db().find<models::Extension>(std::string("kept")));
  EXPECT_EQ(extensions::GetSettings(db(), key(), "kept")->at("k"), "v");
  EXPECT_TRUE(fs::exists(extDir("kept")));
}

}  // namespace
}  // namespace hd::test
