// Creating, reading, deleting and re-passwording customer databases through the route
// table, against a fake agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/crypto.hpp"
#include "fake-agent/databases.hpp"
#include "integration/handlers/database/database_fixture.hpp"
#include "models/panel.hpp"
#include "models/sites.hpp"
#include "services/db_password.hpp"
#include "services/name_lock.hpp"
#include "services/pending_create.hpp"
#include "support/agent_limits.hpp"
#include "support/eventually.hpp"

namespace hd::test::databases {
namespace {

using namespace std::chrono_literals;

// Route-table helpers that return the answer unchecked, so one call serves successes and refusals
// alike, plus two counters. The tests hold both counters against each other: a refused creation
// should leave no row behind, and the agent should hear of a database only where the case says so.
class DatabaseCreate : public DatabaseTest {
 protected:
  Answer create(const std::string& token, const std::string& body) { return as(token, "POST", "/api/v1/databases", body); }
  Answer adminCreate(const std::string& body) { return as(adminToken(), "POST", "/api/v1/admin/databases", body); }
  // Compares with =, so the underscores in a name are plain characters here, not LIKE wildcards.
  // The name goes into the SQL text as it is; pass one without quotes.
  std::int64_t rowsNamed(const std::string& name) {
    return countRows(fmt::format("SELECT count(*) FROM databases WHERE name = '{}'", name));
  }
  // Counts the calls that reached the agent, also those it answered with an error, since its
  // request log was last cleared.
  std::size_t agentCreates() { return agent->requests("POST", "/api/v1/databases").size(); }
};

// The length has to be checked as well: find_first_not_of returns npos for an empty string, so the
// alphabet test alone would accept one.
bool fromAlphabet(std::string_view pw) {
  return pw.size() == services::kDBPasswordLength &&
         pw.find_first_not_of(services::kDBPasswordAlphabet) == std::string_view::npos;
}

TEST_F(DatabaseCreate, CustomerCreatesOnTheServerOfItsSite) {
  auto t = addTenant();
  // Has to exist before the creation, because the log checks further down read what was written
  // during that request.
  LogCapture logs;
  auto a = create(t.token, R"({"name_suffix": "shop"})");
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.message(), "Datenbank erfolgreich angelegt");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  const auto& d = a.data().as_object();
  std::string name = fmt::format("c{}_shop", t.customer.ID);
  EXPECT_EQ(text(d.at("name")), name);
  EXPECT_EQ(text(d.at("db_user")), name);
  EXPECT_EQ(d.at("customer_id").to_number<std::uint64_t>(), t.customer.ID);
  // The plain password from the answer is the reference for the rest of the test: the agent must
  // have received the same one, the sealed column must open to it, and no log line may contain it.
  std::string password(d.at("generated_password").as_string());
  EXPECT_TRUE(fromAlphabet(password)) << password;
  // An exact count, so a field added to the answer fails here even while the ones read above are
  // still right.
  EXPECT_EQ(d.size(), 6u);

  auto calls = agent->requests("POST", "/api/v1/databases");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text(calls[0].json().at("db_password")), password);
  EXPECT_EQ(text(calls[0].json().at("db_user")), name);

  auto row = db().first<models::Database>(db::where("name = $1", name));
  ASSERT_TRUE(row);
  // The request named neither a site nor a subscription; the server and the subscription in the
  // row were both found from the tenant's own data.
  EXPECT_EQ(row->ServerID, std::optional<std::uint64_t>(1));
  EXPECT_EQ(row->SubscriptionID, t.subscriptionID);
  auto opened = crypto::Decrypt(w->encKey, row->DBPasswordEnc);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, password);
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE action = 'create' AND resource_type = 'database'"), 1);
  EXPECT_TRUE(logs.contains("\"database created\""));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(password), std::string::npos) << l;

  // The read shows the row without its password.
  auto got = as(t.token, "GET", fmt::format("/api/v1/databases/{}", row->ID));
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.data().at("has_password"), true);
  EXPECT_EQ(text(got.data().at("customer_name")), t.customer.FirstName + " " + t.customer.LastName);
  // Searches the whole raw body instead of one field, so the sealed password would be found under
  // whatever key it appeared.
  EXPECT_EQ(got.raw.find(row->DBPasswordEnc), std::string::npos);
}

TEST_F(DatabaseCreate, RefusalsLeaveNothingBehind) {
  auto t = addTenant();
  auto other = addTenant();
  auto bare = addTenant(0);  // no site anywhere
  // Starts the agent's log afresh, so that the zero count after the loop speaks for these cases
  // alone.
  agent->clearRequests();
  struct Case {
    std::string label;
    std::string token;
    std::string body;
    int status;
    std::string error;
    std::string message;
  };
  // The two sides of the limit: 49 is the first length refused, 48 the last one accepted. The
  // shorter one is used after the loop.
  std::string suffix48(48, 'a'), suffix49(49, 'a');
  // A site of another customer and a site that does not exist get the same status, error and text,
  // so the answer does not tell a customer which ids are in use.
  const std::string foreign = "Site oder Subscription gehört nicht zum Kunden";
  std::vector<Case> cases = {
      {"49 characters", t.token, fmt::format(R"({{"name_suffix": "{}"}})", suffix49), 400, "invalid name_suffix",
       "Datenbankname muss mit einem Buchstaben beginnen und darf nur Buchstaben, Ziffern und Unterstriche "
       "enthalten (max. 48 Zeichen)"},
      {"hyphen", t.token, R"({"name_suffix": "my-db"})", 400, "invalid name_suffix",
       "Datenbankname muss mit einem Buchstaben beginnen und darf nur Buchstaben, Ziffern und Unterstriche "
       "enthalten (max. 48 Zeichen)"},
      {"empty suffix", t.token, R"({"name_suffix": ""})", 400,
       "Key: 'databaseCreateRequest.NameSuffix' Error:Field validation for 'NameSuffix' failed on the 'required' tag",
       "Ungültige Anfrage"},
      {"foreign site", t.token, fmt::format(R"({{"name_suffix": "x1", "site_id": {}}})", other.siteID), 403,
       "permission_denied", foreign},
      {"missing site", t.token, R"({"name_suffix": "x2", "site_id": 999999})", 403, "permission_denied", foreign},
      {"foreign subscription", t.token,
       fmt::format(R"({{"name_suffix": "x3", "subscription_id": {}}})", other.subscriptionID), 403, "permission_denied",
       foreign},
      {"no server", bare.token, R"({"name_suffix": "x4"})", 502, "no server", "Kein Server für diese Datenbank gefunden"},
      {"admin without customer", adminToken(), R"({"name_suffix": "x5"})", 400, "customer_id required",
       "Bitte einen Kunden auswählen"},
      // The gate comes first: an unknown customer has no subscription.
      {"admin, unknown customer", adminToken(), R"({"name_suffix": "x6", "customer_id": 424242})", 403,
       "no_subscription", "Keine aktive Subscription vorhanden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is more than a description: one that starts with "admin" sends the case to the
    // admin route. Keep that in mind when adding or renaming a case.
    std::string target = c.label.starts_with("admin") ? "/api/v1/admin/databases" : "/api/v1/databases";
    auto a = as(c.token, "POST", target, c.body);
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error(), c.error);
    EXPECT_EQ(a.message(), c.message);
    EXPECT_TRUE(a.data().is_null());
  }
  // Checked once for all cases together. With no row left and no create call on the agent, even
  // the 502 for the missing server was decided before an agent was asked.
  EXPECT_EQ(countRows("SELECT count(*) FROM databases"), 0);
  EXPECT_EQ(agentCreates(), 0u);

  // 48 characters pass.
  auto ok = create(t.token, fmt::format(R"({{"name_suffix": "{}"}})", suffix48));
  EXPECT_EQ(ok.status, 201) << ok.raw;
}

// A grant reads the database name as a LIKE pattern: no created name may, read so, reach
// another owner's database, and none another owner's stored name reaches.
TEST_F(DatabaseCreate, NamesThatReadAsPatternsAreRefused) {
  auto t = addTenant();
  auto other = addTenant();
  // For customer 7 this is "c7_", three characters, so the first stored name becomes "c__kept".
  // Read as a pattern it matches "c7_kept", which is why the suffix "kept" is refused with 409
  // although no row has exactly that name.
  const std::string own = fmt::format("c{}_", t.customer.ID);
  // Stored names as an older import left them, of another customer: "c" and as many "_" as
  // the prefix has characters reach t's "...shop"; "legacy_x" is reached by t's "legacy_x".
  addDatabaseRow(other.customer.ID, "c" + std::string(own.size() - 1, '_') + "kept", 1);
  // The opposite direction: here the new name is the pattern. For customer 7, "c7_legacy_x"
  // matches the stored "c7_legacyax", because "_" stands for the "a".
  addDatabaseRow(other.customer.ID, own + "legacyax", 1);
  agent->clearRequests();
  struct Case {
    bool admin;
    std::string suffix;
    int status;  // 400 "invalid name_suffix", 409 "database name already in use", 201
  };
  // Why a suffix must start with a letter: for customer 1, "_shop" gives "c1__shop", which as a
  // pattern matches customer 12's "c12_shop", and "0_shop" gives "c1_0_shop", which matches
  // customer 120's "c120_shop". With a letter first, the character after the id can only be the
  // underscore of the same prefix. Underscores further in, as in "wp_blog", are accepted as long
  // as no stored name of another owner collides.
  const std::vector<Case> cases = {
      {false, "_shop", 400}, {false, "__shop", 400}, {false, "_", 400},        {false, "0_shop", 400},
      {true, "_shop", 400},  {true, "9x", 400},      {false, "kept", 409},     {false, "legacy_x", 409},
      {false, "shop", 201},  {false, "wp_blog", 201}, {false, "shop_2024", 201}, {true, "admin_db", 201},
  };
  std::size_t made = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.suffix);
    const std::string body = tc.admin ? fmt::format(R"({{"customer_id": {}, "name_suffix": "{}"}})", t.customer.ID, tc.suffix)
                                      : fmt::format(R"({{"name_suffix": "{}"}})", tc.suffix);
    auto a = tc.admin ? adminCreate(body) : create(t.token, body);
    ASSERT_EQ(a.status, tc.status) << a.raw;
    if (tc.status == 201) ++made;
    if (tc.status == 400) {
      EXPECT_EQ(a.error(), "invalid name_suffix");
    }
    if (tc.status == 409) {
      EXPECT_EQ(a.error(), "database name already in use");
    }
    // Compared after each case and not only at the end, so a refusal that still reached the agent
    // is reported under its own suffix.
    EXPECT_EQ(agentCreates(), made);
  }
  // The two rows stored at the start belong to the other customer and are not part of this count.
  EXPECT_EQ(countRows(fmt::format("SELECT count(*) FROM databases WHERE customer_id = {}", t.customer.ID)),
            static_cast<std::int64_t>(made));
}

TEST_F(DatabaseCreate, NamesAreUniqueAndCutAt64Bytes) {
  auto t = addTenant();
  auto other = addTenant();
  ASSERT_EQ(create(t.token, R"({"name_suffix": "shop"})").status, 201);
  auto again = create(t.token, R"({"name_suffix": "shop"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.error(), "database name already in use");
  EXPECT_EQ(again.message(), "Dieser Datenbankname ist bereits vergeben");
  // The same suffix is free for another customer, since the id in the prefix makes the full name
  // different.
  EXPECT_EQ(create(other.token, R"({"name_suffix": "shop"})").status, 201);

  // A customer id of 16 digits: "c", the id, "_" and 48 characters make 66 bytes.
  models::Customer big;
  // The id is set by hand to get a prefix this long, so the records a creation depends on are
  // built here too: package, subscription and a site on server 1. They are inserted in this order
  // because each one refers to ids of those before it.
  big.ID = 1234567890123456;
  big.UserID = addUser("customer").ID;
  big.Email = "big@example.com";
  ASSERT_TRUE(db().insert(big));
  models::Package p;
  p.Name = "big";
  ASSERT_TRUE(db().insert(p));
  models::Subscription s;
  s.CustomerID = big.ID;
  s.PackageID = p.ID;
  s.LinuxUsername = "big";
  s.MainDomain = "big.example";
  ASSERT_TRUE(db().insert(s));
  addSite(big.ID, s.ID, 1);
  // 48 characters, so the suffix itself is valid. The prefix takes 1 + 16 + 1 = 18 of the 64 bytes
  // and leaves 46, so exactly the "yz" is cut off; a cut at any other place would show in the
  // name.
  std::string suffix = std::string(46, 'b') + "yz";
  auto a = adminCreate(fmt::format(R"({{"customer_id": {}, "name_suffix": "{}"}})", big.ID, suffix));
  ASSERT_EQ(a.status, 201) << a.raw;
  std::string expected = "c1234567890123456_" + std::string(46, 'b');
  ASSERT_EQ(expected.size(), 64u);
  EXPECT_EQ(text(a.data().at("name")), expected);
  EXPECT_EQ(text(a.data().at("db_user")), expected);
}

TEST_F(DatabaseCreate, AdminSiteThatDoesNotExistFallsBackToTheFirstSite) {
  auto t = addTenant();
  // The customer route answers 403 for this same unknown site id; the admin route ignores it and
  // takes the server of the customer's site.
  auto a = adminCreate(fmt::format(R"({{"customer_id": {}, "name_suffix": "adm", "site_id": 999999}})", t.customer.ID));
  ASSERT_EQ(a.status, 201) << a.raw;
  auto row = db().first<models::Database>(db::where("name = $1", fmt::format("c{}_adm", t.customer.ID)));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ServerID, std::optional<std::uint64_t>(1));
}

TEST_F(DatabaseCreate, PackageGateRefusesPermissionAndQuota) {
  auto noPerm = addTenant(1, [](models::Package& p) { p.PermCreateDatabases = false; });
  auto a = create(noPerm.token, R"({"name_suffix": "x"})");
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "permission_denied");

  auto oneOnly = addTenant(1, [](models::Package& p) { p.MaxDatabases = 1; });
  ASSERT_EQ(create(oneOnly.token, R"({"name_suffix": "first"})").status, 201);
  // Uses a different suffix from the first one, so the 409 comes from the quota of one and not
  // from a name already in use.
  auto second = create(oneOnly.token, R"({"name_suffix": "second"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.error(), "quota_exceeded");
}

TEST_F(DatabaseCreate, AgentFailuresAndAFailedInsert) {
  auto t = addTenant();
  agent->script("POST", "/api/v1/databases", fake::Reply::error(500, "disk full"));
  auto refused = create(t.token, R"({"name_suffix": "refused"})");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.error(), R"(agent: request POST /api/v1/databases returned HTTP 500: {"error":"disk full"})");
  EXPECT_EQ(refused.message(), "Agent konnte die Datenbank nicht anlegen");
  // The row is written before the agent is called, so a count of zero means it was taken away
  // again after the agent's refusal.
  EXPECT_EQ(countRows("SELECT count(*) FROM databases"), 0);

  // The row cannot be written: it comes first, so the agent never hears of the database.
  ASSERT_TRUE(db().exec("CREATE FUNCTION hd_test_refuse_db() RETURNS trigger LANGUAGE plpgsql AS "
                        "$$ BEGIN RAISE EXCEPTION 'refused by test'; END $$"));
  // Makes each insert into the table fail, whoever sends it, so it may be in place only around the
  // one creation below.
  ASSERT_TRUE(db().exec("CREATE TRIGGER hd_test_refuse_db BEFORE INSERT ON databases FOR EACH ROW "
                        "EXECUTE FUNCTION hd_test_refuse_db()"));
  LogCapture logs;
  auto failed = create(t.token, R"({"name_suffix": "boom"})");
  // The trigger goes before its function, because PostgreSQL refuses to drop a function that a
  // trigger still depends on.
  ASSERT_TRUE(db().exec("DROP TRIGGER hd_test_refuse_db ON databases"));
  ASSERT_TRUE(db().exec("DROP FUNCTION hd_test_refuse_db()"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "internal server error");
  std::string name = fmt::format("c{}_boom", t.customer.ID);
  EXPECT_EQ(agent->requests("POST", "/api/v1/databases").size(), 1u);  // the refused one above
  // No undo is sent either: with the row refused there was nothing on the agent to take back.
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/" + name).empty());
  EXPECT_TRUE(logs.contains("\"failed to create database record\""));
  EXPECT_EQ(databasesOn(*agent), std::vector<std::string>{});

  // An inactive server is named in the answer.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto inactive = create(t.token, R"({"name_suffix": "late"})");
  EXPECT_EQ(inactive.status, 502);
  EXPECT_EQ(inactive.error(), "server 1 (server-1) is inactive");
  EXPECT_EQ(inactive.message(), "Server nicht erreichbar");
}

// A create that may have reached the agent and went unanswered is not undone at once (the
// agent may still be making it): its row waits for the settle, which removes the database
// once the agent's work limit passed, and the retry succeeds then. A database of the name on
// the agent that no row owns (a create that never got its row) is replaced. Controls: a
// plain refusal keeps nothing, a plain create sends no undo.
TEST_F(DatabaseCreate, UnansweredCreatesWaitForTheSettleAndLeftoversAreReplaced) {
  auto t = addTenant();
  // Brings the agent's time limits down to one second, so that the reply delayed by 1500 ms counts
  // as unanswered without a long wait. A changed limit has to stay below that delay.
  test::AgentTimeLimits limits({.shortClass = 1s, .idle = 1s});
  // The replies marked afterWork come once the agent has made the database. That is how the
  // timeout and dropped cases can answer 502 and still have the database on the agent.
  struct Case {
    const char* suffix;
    std::optional<fake::Reply> reply;  // scripted for the first create call
    bool leftover;                     // the agent already holds the name
    int status;
    bool undone;                       // DELETE sent for the name
    bool onAgent;                      // the database stays on the agent
  } cases[] = {
      {"refused", fake::Reply::error(500, "disk full"), false, 502, false, false},
      {"timeout", fake::Reply::data(nullptr).after(1500ms).afterWork(), false, 502, false, true},
      {"dropped", fake::Reply::dropConnection().afterWork(), false, 502, false, true},
      {"leftover", std::nullopt, true, 201, true, true},
      {"plain", std::nullopt, false, 201, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::string name = fmt::format("c{}_{}", t.customer.ID, c.suffix);
    // Made directly on the agent, past the route, so no row owns the name. This has to happen
    // before the request that is meant to find it.
    if (c.leftover) createOn(*agent, name);
    if (c.reply) agent->script("POST", "/api/v1/databases", *c.reply);
    auto a = create(t.token, fmt::format(R"({{"name_suffix": "{}"}})", c.suffix));
    EXPECT_EQ(a.status, c.status) << a.raw;
    // Each case has its own name and therefore its own DELETE path, so calls of earlier cases
    // cannot be counted here.
    EXPECT_EQ(agent->requests("DELETE", "/api/v1/databases/" + name).empty(), !c.undone);
    auto held = databasesOn(*agent);
    EXPECT_EQ(std::count(held.begin(), held.end(), name), c.onAgent ? 1 : 0);
    // Row and database stay or go together: a clear refusal leaves neither, while an unanswered
    // creation keeps its row for as long as the database may exist.
    EXPECT_EQ(rowsNamed(name), c.onAgent ? 1 : 0);
  }
  // The retry of an unanswered create succeeds once the settle removed what it left.
  EXPECT_EQ(create(t.token, R"({"name_suffix": "timeout"})").status, 409);
  // Moves the due time into the past instead of waiting for it. Entries without a settle time are
  // left alone.
  ASSERT_TRUE(db().exec("UPDATE pending_creates SET settle_at = now() - interval '1 second' WHERE settle_at IS NOT NULL"));
  // Two entries are settled, those of the timeout and dropped cases; the other three cases left
  // nothing waiting.
  EXPECT_EQ(services::settlePendingCreates(db(), *w->resolver, app::pendingCreateKinds(*w), CancelToken::none()), 2u);
  auto retry = create(t.token, R"({"name_suffix": "timeout"})");
  EXPECT_EQ(retry.status, 201) << retry.raw;
}

// The first creation's row holds the name while its agent works, with nothing held: a second
// creation of the name is refused at once instead of waiting for the first.
TEST_F(DatabaseCreate, ConcurrentCreationsOfOneNameKeepTheWinnersDatabase) {
  auto t = addTenant();
  std::string name = fmt::format("c{}_race", t.customer.ID);
  auto slowAgent = std::make_shared<fake::ReplyGate>();
  fake::setDatabaseCreateGate(*agent, slowAgent);
  // Written by the thread and read only after the join, so it needs no lock.
  Answer first;
  std::thread a([&] { first = create(t.token, R"({"name_suffix": "race"})"); });
  // Once the agent has been reached, the first creation's row is in place, so the second request
  // is sure to be the loser. This must stay an EXPECT: an ASSERT would leave the test with the
  // thread still joinable, and destroying it then ends the whole process.
  EXPECT_TRUE(eventually([&] { return slowAgent->reached() == 1; }));
  auto second = create(t.token, R"({"name_suffix": "race"})");
  // Opened only after the second answer has arrived. Had the second creation waited for the first,
  // it could not have finished while the gate was closed.
  slowAgent->open();
  a.join();
  fake::setDatabaseCreateGate(*agent, nullptr);
  EXPECT_EQ(first.status, 201) << first.raw;
  EXPECT_EQ(second.status, 409) << second.raw;
  EXPECT_EQ(second.error(), "database name already in use");
  EXPECT_EQ(databasesOn(*agent), std::vector<std::string>{name});
  EXPECT_EQ(rowsNamed(name), 1);
  EXPECT_EQ(countRows("SELECT count(*) FROM pending_creates"), 0);
  // The loser must not send an undo: both creations use the same name, so its DELETE would remove
  // the winner's database.
  EXPECT_TRUE(agent->requests("DELETE", "/api/v1/databases/" + name).empty());
}

TEST_F(DatabaseCreate, DeleteAndResetGoToTheAgentFirst) {
  auto t = addTenant();
  auto made = create(t.token, R"({"name_suffix": "keep"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  auto id = made.data().at("id").to_number<std::uint64_t>();
  std::string name(made.data().at("name").as_string());
  // Kept from before the reset, to show that the stored value really was replaced.
  auto oldSealed = db().find<models::Database>(id)->DBPasswordEnc;

  auto reset = as(t.token, "POST", fmt::format("/api/v1/databases/{}/reset-password", id));
  ASSERT_EQ(reset.status, 200) << reset.raw;
  EXPECT_EQ(reset.message(), "Passwort erfolgreich zurückgesetzt");
  EXPECT_EQ(reset.header("Cache-Control"), "no-store");
  std::string password(reset.data().at("generated_password").as_string());
  EXPECT_TRUE(fromAlphabet(password));
  auto sealed = db().find<models::Database>(id)->DBPasswordEnc;
  EXPECT_NE(sealed, oldSealed);
  EXPECT_EQ(*crypto::Decrypt(w->encKey, sealed), password);
  auto change = agent->requests("PUT", "/api/v1/databases/" + name + "/password");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(text(change[0].json().at("db_password")), password);

  // A refused drop keeps the row; an inactive server too.
  agent->script("DELETE", "/api/v1/databases/" + name, fake::Reply::error(500, "locked"));
  auto refused = as(t.token, "DELETE", fmt::format("/api/v1/databases/{}", id));
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.message(), "Agent konnte die Datenbank nicht löschen");
  ASSERT_TRUE(db().exec("UPDATE servers SET active = false WHERE id = 1"));
  auto inactive = as(t.token, "DELETE", fmt::format("/api/v1/databases/{}", id));
  EXPECT_EQ(inactive.status, 502);
  EXPECT_EQ(inactive.message(), "Server nicht erreichbar");
  // One check for both refusals: neither the agent's error nor the inactive server cost the
  // customer the row.
  EXPECT_EQ(rowsNamed(name), 1);
  // The server must be active again, or the final deletion would be turned down the same way as
  // the one before.
  ASSERT_TRUE(db().exec("UPDATE servers SET active = true WHERE id = 1"));

  auto gone = as(t.token, "DELETE", fmt::format("/api/v1/databases/{}", id));
  ASSERT_EQ(gone.status, 200) << gone.raw;
  EXPECT_TRUE(gone.data().is_null());
  EXPECT_EQ(gone.message(), "Datenbank erfolgreich gelöscht");
  EXPECT_EQ(rowsNamed(name), 0);
  EXPECT_EQ(databasesOn(*agent), std::vector<std::string>{});
  EXPECT_EQ(countRows("SELECT count(*) FROM audit_logs WHERE action = 'delete' AND resource_type = 'database' "
                      "AND resource_name = ''"),
            1);
}

// Creation and deletion raise their webhooks for the caller (delivered in the background;
// a tenant's loopback endpoint is refused and recorded with status 0).
TEST_F(DatabaseCreate, CreationAndDeletionRaiseTheirWebhooks) {
  auto t = addTenant();
  models::WebhookEndpoint ep;
  ep.UserID = t.user.ID;
  ep.URL = "http://127.0.0.1:9/hook";
  ep.Events = "database.created,database.deleted";
  ep.Active = true;
  // The endpoint has to be stored before the creation, so that it is there when the first event is
  // raised.
  ASSERT_TRUE(db().insert(ep));
  auto made = create(t.token, R"({"name_suffix": "hooked"})");
  ASSERT_EQ(made.status, 201) << made.raw;
  auto id = made.data().at("id").to_number<std::uint64_t>();
  ASSERT_EQ(as(t.token, "DELETE", fmt::format("/api/v1/databases/{}", id)).status, 200);
  std::vector<std::string> events;
  eventually([&] {
    // Each poll reads the full list again, so the earlier result is dropped first; otherwise the
    // same delivery would be counted twice and end the wait too early.
    events.clear();
    auto rows = db().list<models::WebhookDelivery>(db::where("endpoint_id = $1", ep.ID).orderBy("id"));
    if (rows)
      for (const auto& d : *rows) events.push_back(d.Event);
    return events.size() >= 2;
  });
  // Sorted because the deliveries run in the background and may be recorded in either order. If
  // the wait ran out, this comparison fails and prints the events that did arrive.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"database.created", "database.deleted"}));
}

TEST_F(DatabaseCreate, RowsWithoutServerFindOneThroughTheirSites) {
  auto t = addTenant();
  auto second = startAgent();
  addServer(*second, 2);
  // The subscription's first site is on server 2; the customer's first site on server 1.
  auto subOnly = addTenant(0);
  auto subSite = addSite(subOnly.customer.ID, subOnly.subscriptionID, 2);
  (void)subSite;
  // This row has no server but names a subscription, so the search goes through that
  // subscription's site and ends at server 2.
  auto viaSubscription = addDatabaseRow(subOnly.customer.ID, fmt::format("c{}_a", subOnly.customer.ID), std::nullopt,
                                        subOnly.subscriptionID);
  // Neither server nor subscription (0), which leaves only the customer's own first site, on
  // server 1.
  auto viaCustomer = addDatabaseRow(t.customer.ID, fmt::format("c{}_b", t.customer.ID), std::nullopt, 0);
  auto lost = addTenant(0);
  // No server, no subscription and a customer without sites: every way of finding a server comes
  // up empty.
  auto nowhere = addDatabaseRow(lost.customer.ID, fmt::format("c{}_c", lost.customer.ID), std::nullopt, 0);

  auto admin = adminToken();
  // The 502 is expected here and below. What the test looks at is which of the two agents logged
  // the password change, as that shows the server that was chosen.
  EXPECT_EQ(as(admin, "POST", fmt::format("/api/v1/admin/databases/{}/reset-password", viaSubscription)).status, 502);
  EXPECT_EQ(second->requests("PUT", fmt::format("/api/v1/databases/c{}_a/password", subOnly.customer.ID)).size(), 1u);
  EXPECT_EQ(as(admin, "POST", fmt::format("/api/v1/admin/databases/{}/reset-password", viaCustomer)).status, 502);
  EXPECT_EQ(agent->requests("PUT", fmt::format("/api/v1/databases/c{}_b/password", t.customer.ID)).size(), 1u);
  // With no server to ask, the deletion is refused with the same error and text as a creation
  // without one.
  auto none = as(admin, "DELETE", fmt::format("/api/v1/admin/databases/{}", nowhere));
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(none.error(), "no server");
  EXPECT_EQ(none.message(), "Kein Server für diese Datenbank gefunden");
}

}  // namespace
}  // namespace hd::test::databases
