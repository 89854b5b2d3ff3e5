// The import plan's JSON form: what the API and stored sessions carry.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "services/importer/plesk/plan.hpp"

namespace hd::services::plesk {
namespace {

namespace json = boost::json;

// One customer with one site, holding one entry in each list that the round trip reads back. What
// is left unset counts too: the rows on omitted keys rely on the server, the alias fields and the
// identities staying at their defaults.
ImportPlan importPlanSample() {
  ImportPlan p;
  p.Source = "ssh";
  // A time in whole seconds keeps the later equality check independent of how finely the text form
  // writes fractions.
  p.CreatedAt = TimePoint(std::chrono::seconds(1'700'000'000));
  p.Warnings = {"stub customer"};
  CustomerPlan c;
  c.PleskLogin = "jdoe";
  c.Email = "j@example.com";
  c.ParentLogin = "res1";
  c.PackageID = 3;
  SitePlan s;
  s.Domain = "example.com";
  s.DocRoot = "/var/www/vhosts/example.com/httpdocs";
  s.Databases = {{"wp", "wpuser", "secret", false}};
  MailboxPlan m;
  m.Address = "info@example.com";
  m.PasswordPlain = "pw";
  m.QuotaMB = 100;
  // 5.5 has an exact binary form, so the round trip can be compared with plain equality.
  m.SpamScore = 5.5;
  s.Mailboxes = {m};
  s.FTPAccounts = {{"ftp1", "", true, "/"}};
  s.DNSRecords = {{"A", "www", "192.0.2.1", 3600}};
  s.CronJobs = {{"0 * * * *", "php cron.php"}};
  // The statement texts in this dump and the Roundcube one are what the round-trip test searches
  // for in the output; change them together with those searches.
  s.SQLDumps = {{"wp", "CREATE TABLE t (x int);"}};
  s.RoundcubeDump = "INSERT INTO identities VALUES (1);";
  s.RoundcubeContacts = {{"Ann", "Ann", "Lee", "ann@example.org", "", ""}};
  // The braces copy the site into the customer, and the next line copies the customer into the
  // plan, so both must be complete by then.
  c.Sites = {s};
  p.Customers = {c};
  return p;
}

// ASSERT can't be used in a function that returns a value. A failed conversion is therefore
// recorded by EXPECT and answered with an empty object, on which the caller's first at() throws.
json::object importPlanObject(const ImportPlan& p) {
  auto v = toJSON(p);
  EXPECT_TRUE(v) << (v ? "" : v.error().msg);
  return v ? v->as_object() : json::object{};
}

// The plan goes to text and back, and the fields are compared with the sample's values. Dump
// contents are the intended loss: the entry and its database name survive, the SQL does not.
TEST(ImportPlanJSON, RoundTripKeepsEverythingButDumpContents) {
  auto p = importPlanSample();
  auto text = planToText(p);
  ASSERT_TRUE(text);
  auto back = planFromText(*text);
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->Source, "ssh");
  EXPECT_EQ(back->CreatedAt, p.CreatedAt);
  EXPECT_EQ(back->Warnings, p.Warnings);
  ASSERT_EQ(back->Customers.size(), 1u);
  const auto& c = back->Customers[0];
  EXPECT_EQ(c.ParentLogin, "res1");
  EXPECT_EQ(c.PackageID, std::optional<std::uint64_t>(3));
  // A server that was never set must come back absent and not as 0.
  EXPECT_FALSE(c.ServerID);
  const auto& s = c.Sites.at(0);
  EXPECT_EQ(s.Databases.at(0).Password, "secret");
  EXPECT_EQ(s.Mailboxes.at(0).SpamScore, 5.5);
  EXPECT_EQ(s.FTPAccounts.at(0).HomeDir, "/");
  EXPECT_EQ(s.DNSRecords.at(0).TTL, 3600);
  EXPECT_EQ(s.CronJobs.at(0).Command, "php cron.php");
  EXPECT_EQ(s.RoundcubeContacts.at(0).Surname, "Lee");
  // Dumps lose their content, keep their database name.
  ASSERT_EQ(s.SQLDumps.size(), 1u);
  EXPECT_EQ(s.SQLDumps[0].DBName, "wp");
  EXPECT_EQ(s.SQLDumps[0].Content, "");
  EXPECT_EQ(s.RoundcubeDump, "");
  // The text is searched as well, because empty fields in the plan read back would not show
  // whether the SQL had been written out and then dropped on reading.
  EXPECT_EQ(text->find("CREATE TABLE"), std::string::npos);
  EXPECT_EQ(text->find("INSERT INTO"), std::string::npos);
}

// Which keys disappear is decided key by key. An empty parent login is left out but an empty email
// is written; a spam score of 0 is left out but a false needs_reset is written. Package 0 is a
// value and differs from an absent package. The forwarders list is written even when empty, the
// identities list is not.
TEST(ImportPlanJSON, OmittedKeys) {
  struct Case {
    const char* name;
    // An empty function means the sample already is in the state that the row describes.
    std::function<void(ImportPlan&)> fill;
    const char* object;  // "customer", "site", "mailbox", "ftp"
    const char* key;
    bool present;
  } cases[] = {
      {"parent login empty", [](ImportPlan& p) { p.Customers[0].ParentLogin.clear(); }, "customer", "parent_login", false},
      {"package absent", [](ImportPlan& p) { p.Customers[0].PackageID.reset(); }, "customer", "package_id", false},
      {"package 0 present", [](ImportPlan& p) { p.Customers[0].PackageID = 0; }, "customer", "package_id", true},
      {"server absent", [](ImportPlan&) {}, "customer", "server_id", false},
      {"email empty kept", [](ImportPlan& p) { p.Customers[0].Email.clear(); }, "customer", "email", true},
      {"not an alias", [](ImportPlan&) {}, "site", "is_alias", false},
      {"alias", [](ImportPlan& p) { p.Customers[0].Sites[0].IsAlias = true; }, "site", "is_alias", true},
      {"alias_of empty", [](ImportPlan&) {}, "site", "alias_of", false},
      {"no identities", [](ImportPlan&) {}, "site", "roundcube_identities", false},
      {"contacts", [](ImportPlan&) {}, "site", "roundcube_contacts", true},
      {"lists always written", [](ImportPlan&) {}, "site", "forwarders", true},
      {"dump content never", [](ImportPlan&) {}, "site", "roundcube_dump", false},
      {"plain password", [](ImportPlan&) {}, "mailbox", "password_plain", true},
      {"no hash", [](ImportPlan&) {}, "mailbox", "dovecot_hash", false},
      {"no sieve", [](ImportPlan&) {}, "mailbox", "sieve_script", false},
      {"spam score zero", [](ImportPlan& p) { p.Customers[0].Sites[0].Mailboxes[0].SpamScore = 0; }, "mailbox",
       "spam_score", false},
      {"needs_reset false written", [](ImportPlan&) {}, "mailbox", "needs_reset", true},
      {"ftp password empty", [](ImportPlan&) {}, "ftp", "password", false},
  };
  for (const auto& tc : cases) {
    // Each row edits a new sample, so no change carries over to the next one.
    auto p = importPlanSample();
    tc.fill(p);
    auto o = importPlanObject(p);
    const auto& cust = o.at("customers").as_array().at(0).as_object();
    const auto& site = cust.at("sites").as_array().at(0).as_object();
    // A pointer is used because it is moved to the object the row names; assigning through a
    // reference would overwrite the customer instead. It points into o, which lives until the end
    // of the iteration.
    const json::object* obj = &cust;
    std::string which = tc.object;
    if (which == "site") obj = &site;
    if (which == "mailbox") obj = &site.at("mailboxes").as_array().at(0).as_object();
    if (which == "ftp") obj = &site.at("ftp_accounts").as_array().at(0).as_object();
    EXPECT_EQ(obj->contains(tc.key), tc.present) << tc.name;
  }
}

// A null list and a missing one both read as empty. Keys the reader doesn't know, such as "extra"
// and "future_key", are skipped whatever kind of value they hold, so a plan with additional keys
// still loads.
TEST(ImportPlanJSON, NullAndAbsentListsAreEmptyUnknownKeysIgnored) {
  auto p = planFromText(R"({"customers": [{"plesk_login": "a", "sites": null, "extra": 1,
      "sites_x": [1]}, {"plesk_login": "b", "sites": [{"domain": "b.test", "databases": null,
      "mailboxes": [], "future_key": {"x": 1}}]}], "warnings": null})");
  ASSERT_TRUE(p) << p.error().msg;
  ASSERT_EQ(p->Customers.size(), 2u);
  EXPECT_TRUE(p->Customers[0].Sites.empty());
  EXPECT_TRUE(p->Warnings.empty());
  // at() throws if the second customer's site was not read, where plain indexing would run past
  // the end.
  EXPECT_TRUE(p->Customers[1].Sites.at(0).Databases.empty());

  auto empty = planFromText(R"({"source": "upload"})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Customers.empty());
}

// The error names the place by keys and list positions: the number 5 as a database name is
// reported at customers[0].sites[0].databases[0].name. Values are not converted to fit, so the
// string "100" is no quota, and a string that isn't a time is refused for created_at.
TEST(ImportPlanJSON, WrongKindIsAnErrorWithItsPath) {
  struct Case {
    const char* text;
    const char* path;
  } cases[] = {
      {R"({"customers": {"a": 1}})", "customers"},
      {R"({"customers": [{"is_reseller": "yes"}]})", "customers[0].is_reseller"},
      {R"({"customers": [{"package_id": -1}]})", "customers[0].package_id"},
      {R"({"customers": [{"sites": [{"databases": [{"name": 5}]}]}]})", "customers[0].sites[0].databases[0].name"},
      {R"({"customers": [{"sites": [{"mailboxes": [{"quota_mb": "100"}]}]}]})",
       "customers[0].sites[0].mailboxes[0].quota_mb"},
      {R"({"created_at": "yesterday"})", "created_at"},
      {R"([1, 2])", ""},
  };
  for (const auto& tc : cases) {
    auto p = planFromText(tc.text);
    // On success there is no error to read, so the test has to stop here before it looks at the
    // message.
    ASSERT_FALSE(p) << tc.text;
    EXPECT_NE(p.error().msg.find(tc.path), std::string::npos) << tc.text << " -> " << p.error().msg;
  }
  // Text that isn't JSON fails in the parser, before there is a key to name, and is recognised by
  // its own prefix.
  auto bad = planFromText("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().msg.starts_with("invalid JSON: ")) << bad.error().msg;
}

// The two lists of a result behave differently when empty: warnings is written as null, while
// web_file_commands is left out. Counts and flags are written even at zero or false.
TEST(ExecuteResultJSON, WarningsNullWhenNoneAndCommandsOmitted) {
  ExecuteResult r;
  auto v = toJSON(r);
  ASSERT_TRUE(v);
  const auto& o = v->as_object();
  EXPECT_TRUE(o.at("warnings").is_null());
  EXPECT_FALSE(o.contains("web_file_commands"));
  EXPECT_EQ(o.at("password_resets_sent").as_int64(), 0);
  EXPECT_EQ(o.at("roundcube_imported").as_bool(), false);
  // The number of keys is checked before the whole text, and a failure prints the object, so an
  // added or lost key is easy to spot.
  EXPECT_EQ(o.size(), 14u) << json::serialize(o);
  // The keys in their order: the shared totals around this executor's own counts.
  EXPECT_EQ(json::serialize(o),
            R"({"customers_created":0,"sites_created":0,"domains_created":0,"databases_created":0,)"
            R"("mailboxes_created":0,"forwarders_created":0,"ftp_accounts_created":0,"dns_zones_created":0,)"
            R"("cron_jobs_created":0,"sieve_scripts_written":0,"spam_settings_created":0,)"
            R"("roundcube_imported":false,"password_resets_sent":0,"warnings":null})");

  // With one entry each, warnings becomes an array and web_file_commands appears.
  r.Warnings = {"w1"};
  r.WebFileCommands = {"rsync x"};
  r.SitesCreated = 2;
  auto w = toJSON(r);
  ASSERT_TRUE(w);
  EXPECT_EQ(json::serialize(w->at("warnings")), R"(["w1"])");
  EXPECT_EQ(json::serialize(w->at("web_file_commands")), R"(["rsync x"])");
  // The value is read back directly, without going through text, and must return the count and the
  // warnings that were set.
  auto back = resultFromJSON(*w);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SitesCreated, 2);
  EXPECT_EQ(back->Warnings, r.Warnings);
}

}  // namespace
}  // namespace hd::services::plesk
