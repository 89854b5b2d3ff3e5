// Manifest files: what parses, what validates, and the stored copy's exact form.
#include <gtest/gtest.h>

#include "extensions/manifest.hpp"

namespace hd::extensions {
namespace {

// A manifest text with `extra` spliced in as further top-level members (or replacing the
// base ones when they name the same key, the later one counts in the decoder).
std::string withBase(const std::string& backend, const std::string& extra = {}) {
  // Both arguments are raw JSON and are pasted in unquoted. The comma is written only when there
  // is an extra member, as a trailing one would make the text invalid and turn every outcome into
  // a parse error.
  return R"({"id":"demo-ext","name":{"en":"Demo"},"version":"1.0","type":"http","backend":)" + backend +
         (extra.empty() ? "" : "," + extra) + "}";
}
// Holds just the two fields an http manifest must have in its backend, so a case using it fails
// only for the reason it names.
const std::string kHTTPBackend = R"({"entrypoint":"node server.js","health_check":"/health"})";

struct Case {
  const char* name;
  std::string text;
  const char* outcome;  // "" valid, else the start of the parse or validation error
};

// Runs each text through parsing and then validation and compares the first error. The two stages
// have different prefixes: a wrong JSON type fails as "parse manifest JSON: ", while a missing or
// malformed value parses and fails as "manifest: ".
TEST(ManifestTest, FilesAndOutcomes) {
  // The id is pasted without escaping, so it must hold no quote or backslash. The other fields are
  // valid, which leaves the id as the only possible cause of an error.
  auto idCase = [](const std::string& id) {
    return R"({"id":")" + id + R"(","name":{"en":"x"},"version":"1","type":"http","backend":)" + kHTTPBackend + "}";
  };
  // Must be declared before the cases and stay unchanged while they run: they keep its c_str()
  // pointer, not a copy.
  const std::string kBadID = "manifest: id must be lowercase alphanumeric with hyphens, 3-64 chars";
  // The id limits are tested on both sides: 2 fails, 3 and 64 pass, 65 fails. Hyphens may double
  // inside an id but not stand at either end. Several checks are shallow on purpose of the format:
  // a name needs an entry but its text may be empty, and an entrypoint of blanks passes untrimmed.
  // A setting's label is a map of languages, whereas an option's label is a plain string, and each
  // refuses the other's form.
  const Case cases[] = {
      {"minimal http", withBase(kHTTPBackend), ""},
      {"unknown keys ignored", withBase(kHTTPBackend, R"("extra":{"deep":[1,2]},"zzz":true)"), ""},
      {"hooks for events never fired", withBase(kHTTPBackend, R"("hooks":{"on_unheard_of":true})"), ""},
      {"empty id", idCase(""), "manifest: id is required"},
      {"id of 2", idCase("ab"), kBadID.c_str()},
      {"id of 3", idCase("abc"), ""},
      {"id of 64", idCase(std::string(64, 'a')), ""},
      {"id of 65", idCase(std::string(65, 'a')), kBadID.c_str()},
      {"id leading hyphen", idCase("-abc"), kBadID.c_str()},
      {"id trailing hyphen", idCase("abc-"), kBadID.c_str()},
      {"id upper case", idCase("aBc"), kBadID.c_str()},
      {"id underscore", idCase("a_bc"), kBadID.c_str()},
      {"id double hyphen", idCase("a--b"), ""},
      {"id with slash", idCase("a/bc"), kBadID.c_str()},
      {"name empty object", R"({"id":"abc","name":{},"version":"1","type":"http","backend":)" + kHTTPBackend + "}",
       "manifest: name is required"},
      {"name entry with empty text", R"({"id":"abc","name":{"de":""},"version":"1","type":"http","backend":)" + kHTTPBackend + "}", ""},
      {"no version", R"({"id":"abc","name":{"en":"x"},"type":"http","backend":)" + kHTTPBackend + "}",
       "manifest: version is required"},
      {"type upper case", R"({"id":"abc","name":{"en":"x"},"version":"1","type":"HTTP","backend":)" + kHTTPBackend + "}",
       "manifest: type must be 'native' or 'http'"},
      {"native without binary", R"({"id":"abc","name":{"en":"x"},"version":"1","type":"native","backend":{"health_check":"/h"}})",
       "manifest: native extensions must specify backend.binary"},
      {"native without socket", R"({"id":"abc","name":{"en":"x"},"version":"1","type":"native","backend":{"binary":"b","health_check":"/h"}})", ""},
      {"http without entrypoint", withBase(R"({"binary":"b","health_check":"/h"})"),
       "manifest: http extensions must specify backend.entrypoint"},
      {"http entrypoint of blanks", withBase(R"({"entrypoint":"   ","health_check":"/h"})"), ""},
      {"no health check", withBase(R"({"entrypoint":"x"})"), "manifest: backend.health_check is required"},
      {"port as string", withBase(R"({"entrypoint":"x","health_check":"/h","port":"80"})"), "parse manifest JSON: "},
      {"name as string", R"({"id":"abc","name":"x","version":"1","type":"http","backend":)" + kHTTPBackend + "}",
       "parse manifest JSON: "},
      {"description as string", withBase(kHTTPBackend, R"("description":"plain")"), "parse manifest JSON: "},
      {"setting label as string", withBase(kHTTPBackend, R"("settings":[{"key":"k","label":"plain"}])"),
       "parse manifest JSON: "},
      {"option label plain", withBase(kHTTPBackend, R"("settings":[{"key":"k","options":[{"value":"a","label":"A"}]}])"), ""},
      {"option label localized", withBase(kHTTPBackend, R"("settings":[{"key":"k","options":[{"value":"a","label":{"en":"A"}}]}])"),
       "parse manifest JSON: "},
      {"hook value not bool", withBase(kHTTPBackend, R"("hooks":{"on_login":"yes"})"), "parse manifest JSON: "},
      {"not an object", "[1,2]", "parse manifest JSON: "},
      {"not JSON", "{id:", "parse manifest JSON: "},
  };
  for (const auto& c : cases) {
    // Adds the case name to any failure below, since the checks themselves print only the error
    // text.
    SCOPED_TRACE(c.name);
    auto m = ParseManifestText(c.text);
    // Stays empty when both stages pass. Validation is reached only after a successful parse, as
    // there is no manifest to look at otherwise.
    std::string got;
    if (!m) got = m.error().msg;
    else if (auto v = ValidateManifest(*m); !v) got = v.error().msg;
    // The valid case needs its own branch: every string starts with "", so the prefix check alone
    // would let an unexpected error pass.
    if (std::string(c.outcome).empty()) EXPECT_EQ(got, "");
    else EXPECT_TRUE(got.starts_with(c.outcome)) << got;
  }
}

// ParseManifest takes a path where ParseManifestText takes the contents. A file that cannot be
// opened has to be told apart from one with bad contents by its "read manifest: " prefix; the rest
// of the message is left open.
TEST(ManifestTest, ReadErrors) {
  auto m = ParseManifest("/nonexistent/dir/manifest.json");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().msg.starts_with("read manifest: ")) << m.error().msg;
}

// Parsing alone demands no required field: this text has no name, version or backend and still
// succeeds, since such gaps are left to ValidateManifest.
TEST(ManifestTest, StoredCopyOfMinimalFileHasEveryKeyInItsEmptyForm) {
  auto m = ParseManifestText(R"({"zzz":1,"id":"abc","type":"http"})");
  ASSERT_TRUE(m);
  // Compared byte for byte, so key order counts too. Absent strings become "", the port 0 and
  // flags false, while absent maps, lists and optional parts become null. The unknown "zzz" is
  // lost. There is no "package_settings" key at all, unlike its neighbours in "ui", which are
  // written as null.
  EXPECT_EQ(MarshalManifest(*m),
            R"({"id":"abc","name":null,"description":null,"version":"","author":"","type":"http",)"
            R"("min_panel_version":"","license":"",)"
            R"("backend":{"binary":"","entrypoint":"","language":"","socket":"","port":0,"health_check":""},)"
            R"("frontend":{"bundle":"","locales_dir":""},"hooks":null,)"
            R"("ui":{"sidebar":null,"dashboard_widget":null,"settings_tab":null},"settings":null,)"
            R"("permissions":{"package_key":"","default":false},"database":{"migrations":"","prefix":""}})");
}

// Two orders are at work: object fields follow a fixed sequence, and free maps such as names,
// labels, hooks and "visible_when" are sorted by key, so "de" precedes "en". Lists keep the order
// of the file, because there the order carries meaning.
TEST(ManifestTest, StoredCopyOrdersKeysAndSortsMaps) {
  // Keys deliberately out of order in the file; the copy follows the format's order.
  auto m = ParseManifestText(R"({
    "database":{"prefix":"p_","migrations":"m"},
    "settings":[{"default":"d","key":"api_key","label":{"en":"Key","de":"Schlüssel"},"type":"text",
                 "visible_when":{"z":"1","a":"2"},"options":[]},
                {"key":"mode","options":[{"label":"A","value":"a"}]}],
    "hooks":{"on_site_created":true,"on_login":false},
    "ui":{"package_settings":{"limits":[{"zero_unlimited":true,"field":"f"}],"permission":{"label":{"en":"P"},"field":"pf"}},
          "sidebar":{"roles":["admin"],"icon":"i"}},
    "permissions":{"default":true,"package_key":"pk"},
    "name":{"en":"Demo","de":"Demo DE"},"id":"demo-ext","version":"1","type":"native",
    "backend":{"port":8080,"binary":"bin/ext","socket":"/run/x.sock","health_check":"/h"}})");
  ASSERT_TRUE(m) << m.error().msg;
  // A hook counts only when it is present and true: "on_login" is listed as false and
  // "on_customer_created" is not listed, and both give false.
  EXPECT_TRUE(m->subscribes("on_site_created"));
  EXPECT_FALSE(m->subscribes("on_login"));
  EXPECT_FALSE(m->subscribes("on_customer_created"));
  // The first setting's empty "options" list and the second one's absent "visible_when" are both
  // left out, whereas a missing label is written as null. Inside "package_settings" the unset
  // title and description are null as well.
  EXPECT_EQ(MarshalManifest(*m),
            R"({"id":"demo-ext","name":{"de":"Demo DE","en":"Demo"},"description":null,"version":"1","author":"",)"
            R"("type":"native","min_panel_version":"","license":"",)"
            R"("backend":{"binary":"bin/ext","entrypoint":"","language":"","socket":"/run/x.sock","port":8080,"health_check":"/h"},)"
            R"("frontend":{"bundle":"","locales_dir":""},"hooks":{"on_login":false,"on_site_created":true},)"
            R"("ui":{"sidebar":{"icon":"i","label":null,"path":"","position":"","roles":["admin"]},)"
            R"("dashboard_widget":null,"settings_tab":null,)"
            R"("package_settings":{"title":null,"description":null,"permission":{"field":"pf","label":{"en":"P"}},)"
            R"("limits":[{"field":"f","label":null,"zero_unlimited":true}]}},)"
            R"("settings":[{"key":"api_key","type":"text","label":{"de":"Schlüssel","en":"Key"},"default":"d",)"
            R"("visible_when":{"a":"2","z":"1"}},)"
            R"({"key":"mode","type":"","label":null,"default":"","options":[{"value":"a","label":"A"}]}],)"
            R"("permissions":{"package_key":"pk","default":true},"database":{"migrations":"m","prefix":"p_"}})");
  // The copy reads back to the same copy.
  auto again = ParseManifestText(MarshalManifest(*m));
  // This also proves that the parser accepts the nulls the writer produces, for instance for
  // "description" and "label". Without that, a stored copy could not be loaded again.
  ASSERT_TRUE(again);
  EXPECT_EQ(MarshalManifest(*again), MarshalManifest(*m));
}

}  // namespace
}  // namespace hd::extensions
