// The generic data layer against a real database, over a few representative records:
// defaults, NULL reading, hidden and omitted fields, time text, the update forms, errors,
// transactions and relation loading.
#include <gtest/gtest.h>

#include <regex>

#include <boost/json.hpp>

#include "core/rfc3339.hpp"
#include "db/db.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"
#include "support/db_fixture.hpp"

namespace hd::test {
namespace {

using namespace hd::models;
namespace json = boost::json;

// Each test builds its own rows through db(). The fixture adds a settable clock and a user with
// the minimum filled in, so a test states only the members it is about.
class RecordLayer : public DBTest {
 protected:
  // Takes the parked clock out again after each test, also when an ASSERT ended it early.
  // Otherwise later tests would stamp their rows with this test's fixed time.
  void TearDown() override { setClock(nullptr); }

  // A clock parked at a fixed time; returns it for advancing.
  std::shared_ptr<ManualClock> fixClock(std::string_view at) {
    // The parse result is dereferenced unchecked, so the argument has to be a well-formed RFC 3339
    // time.
    auto c = std::make_shared<ManualClock>(*parseRFC3339(at));
    setClock(c);
    // The caller and the data layer share this one object, so advancing it moves the time stamps
    // of later writes.
    return c;
  }

  // Sets only address and password and writes nothing; the other members keep their defaults and
  // ID stays 0 until insert. Each stored user needs its own address, since a second insert of the
  // same one fails on idx_users_email.
  User newUser(const std::string& email) {
    User u;
    u.Email = email;
    u.Password = "$2b$10$hash";
    return u;
  }
};

// Uses EXPECT because a function that returns a value cannot hold an ASSERT. When the read fails,
// the test is marked failed and goes on with a default record, so later mismatches can be mere
// consequences of the first.
template <class R>
R mustFind(db::DB& d, std::uint64_t id) {
  auto r = d.find<R>(id);
  EXPECT_TRUE(r) << (r ? "" : r.error().msg);
  return r ? *r : R{};
}

TEST_F(RecordLayer, InsertStoresWhatTheRecordHoldsAndTheDDLCarriesTheDefaults) {
  // Explicit false / 0 / empty survive the insert; untouched members carry the defaults.
  User inactive = newUser("inactive@example.com");
  inactive.Active = false;
  // Insert takes the record by reference and writes the new id back into it; the reload below
  // depends on that.
  ASSERT_TRUE(db().insert(inactive));
  EXPECT_GT(inactive.ID, 0u);
  EXPECT_FALSE(mustFind<User>(db(), inactive.ID).Active);

  Site site;
  site.CustomerID = 7;
  site.LinuxUsername = "web1";
  site.Domain = "one.example";
  site.DocumentRoot = "public_html";
  site.PerfXMLRPCBlocked = false;
  ASSERT_TRUE(db().insert(site));
  auto gotSite = mustFind<Site>(db(), site.ID);
  EXPECT_FALSE(gotSite.PerfXMLRPCBlocked);
  EXPECT_EQ(gotSite.ServerID, 1u);
  EXPECT_EQ(gotSite.PHPVersion, "8.3");
  // Compares the reloaded row with the object in memory, so whatever insert fills in by itself
  // must match what the database stored. Members that toJSON hides are outside this comparison.
  EXPECT_EQ(json::serialize(db::toJSON(gotSite)), json::serialize(db::toJSON(site)));  // full round trip

  BackupSchedule midnight;
  midnight.Name = "nightly";
  midnight.Scope = "full";
  midnight.Frequency = "daily";
  // Midnight is a real value that equals the zero value, so insert must not treat it as unset.
  midnight.Hour = 0;
  ASSERT_TRUE(db().insert(midnight));
  EXPECT_EQ(mustFind<BackupSchedule>(db(), midnight.ID).Hour, 0);

  // Rows written by hand SQL get the declared column defaults.
  struct Case {
    // Has to end in RETURNING id: the loop takes the first cell of the result as the key for the
    // check.
    std::string insert;
    std::function<void(db::DB&, std::uint64_t)> check;
  };
  // These inserts bypass the record classes, so the values read back come from the column
  // definitions and show that both sides agree.
  std::vector<Case> cases = {
      {"INSERT INTO users (email, password) VALUES ('raw@example.com', 'x') RETURNING id",
       [](db::DB& d, std::uint64_t id) {
         auto u = mustFind<User>(d, id);
         EXPECT_EQ(u.Role, "customer");
         EXPECT_EQ(u.Language, "de");
         EXPECT_TRUE(u.Active);
       }},
      {"INSERT INTO packages (name) VALUES ('p') RETURNING id",
       [](db::DB& d, std::uint64_t id) {
         auto p = mustFind<Package>(d, id);
         EXPECT_TRUE(p.PermManageDNS);
         EXPECT_FALSE(p.PermWAF);
         EXPECT_EQ(p.ExtensionPermissions, "{}");
         EXPECT_EQ(p.MaxMailboxQuotaMB, 512);
         EXPECT_EQ(p.AllowedPHPVersions, "8.1,8.2,8.3,8.4");
       }},
      {"INSERT INTO domain_spam_settings (domain_id) VALUES (3) RETURNING id",
       [](db::DB& d, std::uint64_t id) {
         auto s = mustFind<DomainSpamSettings>(d, id);
         EXPECT_EQ(s.RejectThreshold, 15);
         EXPECT_EQ(s.AddHeaderThreshold, 6);
         EXPECT_TRUE(s.GreylistEnabled);
       }},
  };
  for (auto& c : cases) {
    auto r = db().query(c.insert);
    ASSERT_TRUE(r) << r.error().msg;
    c.check(db(), (*r)[0][0].as<std::uint64_t>());
  }
}

TEST_F(RecordLayer, NullReadsAsZeroAndOptionalsAsAbsent) {
  // The NULLs are spelled out because a column left out of the insert would get its declared
  // default instead. A plain integer member then reads as 0 and a plain string as empty.
  auto r = db().query(
      "INSERT INTO sites (customer_id, linux_username, domain, document_root, subscription_id, nginx_directives) "
      "VALUES (1, 'u', 'null.example', 'public_html', NULL, NULL) RETURNING id");
  ASSERT_TRUE(r) << r.error().msg;
  auto site = mustFind<Site>(db(), (*r)[0][0].as<std::uint64_t>());
  EXPECT_EQ(site.SubscriptionID, 0u);
  EXPECT_EQ(site.NginxDirectives, "");

  User u = newUser("nullable@example.com");
  ASSERT_TRUE(db().insert(u));
  auto got = mustFind<User>(db(), u.ID);
  EXPECT_FALSE(got.ResellerID.has_value());
  got.ResellerID = 0;  // a present 0 is not null
  ASSERT_TRUE(db().save(got));
  // Comparing with an optional that holds 0 tells a stored 0 from NULL, which would read back as
  // an empty optional.
  EXPECT_EQ(mustFind<User>(db(), u.ID).ResellerID, std::optional<std::uint64_t>(0));
}

TEST_F(RecordLayer, JSONFormKeepsOrderHidesSecretsAndWritesUTCTimes) {
  // Has to come before the first insert, since the expected texts contain this time. The fraction
  // .120000 is expected as .12, without its trailing zeros.
  fixClock("2024-05-06T07:08:09.120000Z");
  User u = newUser("json@example.com");
  u.TotpSecret = "sealed";
  ASSERT_TRUE(db().insert(u));
  ApiKey key;
  key.UserID = u.ID;
  key.Name = "ci";
  key.KeyHash = "ab";
  key.KeyPrefix = "vhd_1234";
  ASSERT_TRUE(db().insert(key));
  // The two tokens and the panel key get values, so their absence from the JSON below cannot be
  // put down to being empty.
  Server srv;
  srv.Name = "n";
  srv.Hostname = "h";
  srv.AgentURL = "https://h:50000";
  srv.AgentToken = "sealed";
  srv.InstallToken = "hash";
  srv.PanelSSLKey = "sealed";
  ASSERT_TRUE(db().insert(srv));
  CertRegistry cert;
  cert.Domain = "c.example";
  cert.CertPath = "/c";
  cert.KeyPath = "/k";
  ASSERT_TRUE(db().insert(cert));

  struct Case {
    std::string name;
    std::string json;
    std::string want;
  };
  // The comparison is on the serialized text, so key order counts as well as content. In the
  // format strings doubled braces stand for literal ones, and the single pairs take the generated
  // ids.
  Case cases[] = {
      {"user: key order, hidden fields, reseller_id left out when null, RFC 3339 UTC",
       json::serialize(db::toJSON(mustFind<User>(db(), u.ID))),
       fmt::format(R"({{"id":{},"email":"json@example.com","role":"customer","active":true,"totp_enabled":false,)"
                   R"("language":"de","created_at":"2024-05-06T07:08:09.12Z","updated_at":"2024-05-06T07:08:09.12Z"}})",
                   u.ID)},
      {"api key: hidden hash, null times as null",
       json::serialize(db::toJSON(mustFind<ApiKey>(db(), key.ID))),
       fmt::format(R"({{"id":{},"user_id":{},"name":"ci","key_prefix":"vhd_1234","last_used_at":null,)"
                   R"("expires_at":null,"created_at":"2024-05-06T07:08:09.12Z"}})",
                   key.ID, u.ID)},
      {"cert: omitted when null or empty, zero time as year 1",
       json::serialize(db::toJSON(mustFind<CertRegistry>(db(), cert.ID))),
       fmt::format(R"({{"id":{},"domain":"c.example","cert_type":"letsencrypt","cert_path":"/c","key_path":"/k",)"
                   R"("obtained_at":"0001-01-01T00:00:00Z","created_at":"2024-05-06T07:08:09.12Z",)"
                   R"("updated_at":"2024-05-06T07:08:09.12Z"}})",
                   cert.ID)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.json, c.want) << c.name;

  auto serverJSON = db::toJSON(mustFind<Server>(db(), srv.ID));
  for (const char* k : {"agent_token", "install_token", "panel_ssl_cert", "panel_ssl_key", "mail_ssl_cert", "mail_ssl_key"})
    EXPECT_FALSE(serverJSON.contains(k)) << k;
  // The mode fields share a prefix with the hidden certificates and keys but must still be sent:
  // hiding goes by field, not by name pattern.
  EXPECT_TRUE(serverJSON.contains("panel_ssl_mode"));
  EXPECT_TRUE(serverJSON.contains("mail_ssl_mode"));
}

// The cases run in order on one row and build on each other: the language goes from en to fr in
// the first, must still be fr after the third, and is emptied by the last. Reordering them breaks
// the expectations.
TEST_F(RecordLayer, UpdateForms) {
  auto clock = fixClock("2024-01-01T00:00:00Z");
  TimePoint t0 = clock->now();
  User u = newUser("upd@example.com");
  u.Language = "en";
  ASSERT_TRUE(db().insert(u));
  // Moves on from the creation time, so t0 is 00:00 and t1 is 00:01 and a renewed updated_at can
  // be told from the original one.
  clock->advance(std::chrono::minutes(1));
  TimePoint t1 = clock->now();

  struct Case {
    std::string name;
    std::function<Result<std::int64_t>()> run;
    std::function<void(const User&)> check;
  };
  std::vector<Case> cases = {
      {"named fields write the columns and updated_at",
       [&] { return db().updateFields<User>(u.ID, {{"totp_enabled", true}, {"language", "fr"}}); },
       [&](const User& g) {
         EXPECT_TRUE(g.TotpEnabled);
         EXPECT_EQ(g.Language, "fr");
         EXPECT_EQ(g.UpdatedAt, t1);
       }},
      {"column-only update leaves updated_at",
       [&] {
         // The clock now stands at 00:02. Had this update touched updated_at, the check would find
         // 00:02 instead of t1.
         clock->advance(std::chrono::minutes(1));
         // The expression is evaluated by the database on the stored value, here from 0 to 1, with
         // no read beforehand.
         return db().updateColumns<User>(u.ID, {{"password_version", db::Expr("password_version + 1")}});
       },
       [&](const User& g) {
         EXPECT_EQ(g.PasswordVersion, 1);
         EXPECT_EQ(g.UpdatedAt, t1);
       }},
      {"non-zero fields only",
       [&] {
         // A new User already carries defaults such as role customer and language de. They are
         // cleared below because they would count as non-zero and be written, turning fr back into
         // de.
         User patch;
         patch.ID = u.ID;
         patch.Role = "";  // zero: not written
         patch.Active = false;  // zero: not written
         patch.Email = "new@example.com";
         patch.Language = "";
         return db().updateNonZero(patch);
       },
       [&](const User& g) {
         EXPECT_EQ(g.Email, "new@example.com");
         EXPECT_EQ(g.Role, "customer");
         EXPECT_TRUE(g.Active);
         EXPECT_EQ(g.Language, "fr");
         // This write happens at 00:02, so the non-zero form renews updated_at, while the patch's
         // zero CreatedAt leaves the stored one alone.
         EXPECT_GT(g.UpdatedAt, t1);
         EXPECT_EQ(g.CreatedAt, t0);
       }},
      {"save writes zero values",
       [&]() -> Result<std::int64_t> {
         // Save writes the whole record, so it starts from the loaded row; a fresh User would
         // overwrite the other columns with its defaults.
         User g = *db().find<User>(u.ID);
         g.Active = false;
         g.Language = "";
         // Save reports only success or failure, so a count of 1 is returned to fit the signature
         // the other cases share.
         if (auto s = db().save(g); !s) return std::unexpected(s.error());
         return 1;
       },
       [&](const User& g) {
         EXPECT_FALSE(g.Active);
         EXPECT_EQ(g.Language, "");
       }},
  };
  for (auto& c : cases) {
    auto r = c.run();
    // Stops at the first failed update, since the later cases expect its result in the row.
    ASSERT_TRUE(r) << c.name << ": " << r.error().msg;
    c.check(mustFind<User>(db(), u.ID));
  }
}

TEST_F(RecordLayer, StatementsThatMustFail) {
  Site site;
  site.CustomerID = 1;
  site.LinuxUsername = "f1";
  site.Domain = "fail.example";
  site.DocumentRoot = "public_html";
  ASSERT_TRUE(db().insert(site));
  User u = newUser("dup@example.com");
  ASSERT_TRUE(db().insert(u));

  struct Case {
    std::string name;
    std::function<Error()> run;
    std::string want;      // part of the message
    std::string_view kind; // sentinel, or empty
  };
  // Turns an unwanted success into an error whose text matches none of the expected messages, so
  // the case fails in the loop without a separate check.
  auto err = [](auto r) { return r ? Error("unexpected success") : r.error(); };
  std::vector<Case> cases = {
      {"unknown column fails the whole update",
       [&] {
         // Pairs a valid column with an unknown one. The valid half must not be written either,
         // which the check on Active after the loop confirms.
         return err(db().updateFields<Site>(site.ID, {{"active", false}, {"redirect_http_to_https", true}}));
       },
       "column \"redirect_http_to_https\" of relation \"sites\" does not exist", {}},
      {"missing row", [&] { return err(db().find<Site>(site.ID + 1000)); }, "record not found", db::kNotFound},
      {"unique index",
       [&] {
         User again = newUser("dup@example.com");
         return err(db().insert(again));
       },
       "idx_users_email", db::kDuplicateKey},
      {"varchar size",
       [&] {
         FTPAccount f;
         f.CustomerID = 1;
         // A value longer than the column admits must be refused, not cut to fit.
         f.Username = std::string(65, 'a');
         f.HomeDir = "/h";
         return err(db().insert(f));
       },
       "value too long", {}},
      {"update without condition", [&] { return err(db().updateFieldsWhere<Site>(db::all(), {{"active", false}})); },
       "WHERE conditions required", {}},
      {"delete without condition", [&] { return err(db().removeWhere<Site>(db::all())); },
       "WHERE conditions required", {}},
  };
  for (auto& c : cases) {
    Error e = c.run();
    EXPECT_NE(e.msg.find(c.want), std::string::npos) << c.name << ": " << e.msg;
    // Cases without a sentinel are judged by their message alone.
    if (!c.kind.empty()) {
      EXPECT_TRUE(e.is(c.kind)) << c.name;
    }
  }
  EXPECT_TRUE(mustFind<Site>(db(), site.ID).Active);  // nothing of the failed update was written
  // The column for RedirectHTTPToHTTPS is really spelled with http_s at the end, which is why the
  // more natural spelling served as the unknown column above.
  EXPECT_TRUE(db().updateFields<Site>(site.ID, {{"redirect_http_to_http_s", true}}));
  EXPECT_TRUE(mustFind<Site>(db(), site.ID).RedirectHTTPToHTTPS);
}

TEST_F(RecordLayer, TransactionsAndSavepoints) {
  // Counts afresh on each call, outside the transactions, so it sees only what was committed.
  auto users = [&] { return *db().count<User>(db::where("email LIKE $1", "tx%")); };
  auto failed = db().transaction([&](db::Tx& tx) -> Status {
    User a = newUser("tx-a@example.com");
    if (auto s = tx.insert(a); !s) return s;
    // The insert before this succeeded; returning a failed status is enough to undo it, even
    // though the database reported no error.
    return fail("stop");
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(users(), 0);

  auto kept = db().transaction([&](db::Tx& tx) -> Status {
    User b = newUser("tx-b@example.com");
    if (auto s = tx.insert(b); !s) return s;
    // PostgreSQL refuses further statements in a transaction after an error until it is rolled
    // back, at least to a savepoint. Without this one the insert of tx-c would fail too. The inner
    // error is checked but not returned, so the outer transaction can still commit.
    auto inner = tx.savepoint([&](db::Tx& sp) -> Status {
      User dup = newUser("tx-b@example.com");
      return sp.insert(dup);  // unique violation: rolls back to the savepoint only
    });
    EXPECT_TRUE(!inner && inner.error().is(db::kDuplicateKey));
    User c = newUser("tx-c@example.com");
    return tx.insert(c);
  });
  ASSERT_TRUE(kept) << kept.error().msg;
  // tx-b and tx-c remain; the duplicate and the rolled-back tx-a do not.
  EXPECT_EQ(users(), 2);
}

TEST_F(RecordLayer, ListsLoadRelationsWithOneQueryAndSendThem) {
  for (std::string name : {"t1", "t2"}) {
    DNSTemplate t;
    t.Name = name;
    ASSERT_TRUE(db().insert(t));
    // t1 gets two records and t2 none, so the same loop also requires insertAll to accept an empty
    // list.
    std::vector<DNSTemplateRecord> recs(name == "t1" ? 2 : 0);
    for (auto& r : recs) {
      r.TemplateID = t.ID;
      r.Name = "@";
      r.Type = "A";
      r.Content = "{ip}";
    }
    ASSERT_TRUE(db().insertAll(recs));
  }
  std::atomic<int> statements{0};
  // The rows above were written through db(), so the counter sees only the list and the preload.
  db::DB counting = countingDB(statements);
  // The order matters: the checks below take index 0 as t1 and index 1 as t2.
  auto list = counting.list<DNSTemplate>(db::where("name IN ('t1', 't2')").orderBy("name"));
  ASSERT_TRUE(list);
  ASSERT_TRUE(db::preload(counting, *list, &DNSTemplate::Records, &DNSTemplateRecord::TemplateID));
  // One statement for the templates and one for all their records. A query per template would make
  // three here and grow with the list.
  EXPECT_EQ(statements.load(), 2);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Records.size(), 2u);

  auto withRecords = db::toJSON((*list)[0]);
  std::vector<std::string> keys;
  for (auto& kv : withRecords) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "is_default", "records", "created_at",
                                            "updated_at"}));
  // No ttl was set on the records, so 3600 is the default, carried through storage and relation
  // loading.
  EXPECT_EQ(withRecords["records"].as_array()[0].as_object()["ttl"].as_int64(), 3600);
  EXPECT_FALSE(db::toJSON((*list)[1]).contains("records"));  // none loaded: left out
}

TEST_F(RecordLayer, RequestBodiesBindWithoutCaseAndNeverFillHiddenFields) {
  struct Case {
    std::string name;
    std::string body;
    std::function<void(const Package&)> check;
    // A non-empty text marks a body that must be rejected. The loop then skips check, which is
    // null in that case and must not be called.
    std::string err;
  };
  std::vector<Case> cases = {
      {"case-insensitive keys; absent keys keep the defaults",
       R"({"NAME":"basic","Perm_Manage_DNS":false,"max_sites":3})",
       [](const Package& p) {
         EXPECT_EQ(p.Name, "basic");
         EXPECT_FALSE(p.PermManageDNS);
         EXPECT_EQ(p.MaxSites, 3);
         EXPECT_TRUE(p.PermCreateDomains);
         EXPECT_EQ(p.MaxMailboxQuotaMB, 512);
       },
       ""},
      {"the id and the time stamps are the layer's", R"({"id":99,"created_at":"2020-01-01T00:00:00Z","name":"x"})",
       [](const Package& p) {
         EXPECT_EQ(p.ID, 0u);
         EXPECT_EQ(p.CreatedAt, TimePoint{});
       },
       ""},
      {"wrong type", R"({"max_sites":"many"})", nullptr, "cannot unmarshal string into field \"max_sites\""},
  };
  for (auto& c : cases) {
    Package p;
    // Binds onto a fresh Package that already holds its defaults, so a key absent from the body
    // leaves the default in place.
    auto s = db::bindJSON(p, json::parse(c.body));
    if (!c.err.empty()) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_NE(s.error().msg.find(c.err), std::string::npos) << s.error().msg;
      continue;
    }
    ASSERT_TRUE(s) << c.name << ": " << s.error().msg;
    c.check(p);
  }

  // Explicitly switched-off permissions survive the insert.
  Package p;
  ASSERT_TRUE(db::bindJSON(p, json::parse(R"({"name":"restricted","perm_manage_dns":false})")));
  ASSERT_TRUE(db().insert(p));
  // This permission is on by default, so a false lost in binding or insert would show up as true.
  EXPECT_FALSE(mustFind<Package>(db(), p.ID).HasPermission("perm_manage_dns"));

  Server srv;
  // Binding succeeds although the body names hidden fields: they are passed over, not rejected,
  // and a different letter case does not get around that.
  ASSERT_TRUE(db::bindJSON(srv, json::parse(R"({"agent_token":"t","Install_Token":"x","name":"n"})")));
  EXPECT_EQ(srv.AgentToken, "");
  EXPECT_EQ(srv.InstallToken, "");
  EXPECT_EQ(srv.Name, "n");
}

TEST_F(RecordLayer, LoadBackupSettingsOverlaysTheDefaults) {
  // The first entry names std::pair so that the element type can be deduced for the others.
  for (auto [k, v] : {std::pair{"backup_default_hour", "5"}, {"backup_s3_bucket", "b"}, {"backup_local_path", ""},
                      {"backupX", "y"}, {"smtp_host", "h"}}) {
    PanelSetting s;
    s.Key = k;
    s.Value = v;
    ASSERT_TRUE(db().insert(s));
  }
  auto got = LoadBackupSettings(db());
  // The whole map is compared, so defaults without a stored row must survive and smtp_host must
  // not appear. An empty stored value still replaces its default, and backupX is taken in although
  // it has no underscore after the prefix.
  auto want = backupSettingDefaults();
  want["backup_default_hour"] = "5";
  want["backup_s3_bucket"] = "b";
  want["backup_local_path"] = "";
  want["backupX"] = "y";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace hd::test
